"""How an action joins the parser: ``add_action`` gives it its help, the exit statuses and the
options that may also follow it."""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence
from pathlib import Path

from kestrix.cli.status import EXIT_STATUS_HELP

Run = Callable[[argparse.Namespace], int]
# What add_subparsers returns.
type Actions = argparse._SubParsersAction[argparse.ArgumentParser]

FORMATTER = argparse.RawDescriptionHelpFormatter
# Options that may also follow the action; SUPPRESS keeps the action's default from overwriting a
# value given earlier on the line.
LATE_DEBUG = argparse.ArgumentParser(add_help=False)
LATE_DEBUG.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
CONFIG_DIR_HELP = "directory of systems.json (default: $KESTRIX_CONFIG_DIR or ~/.config/kestrix)"
LATE_CONFIG_DIR = argparse.ArgumentParser(add_help=False)
LATE_CONFIG_DIR.add_argument(
    "--config-dir", type=Path, default=argparse.SUPPRESS, metavar="DIR", help=CONFIG_DIR_HELP
)


def add_action(
    actions: Actions,
    name: str,
    run: Run,
    help: str,
    *,
    description: str | None = None,
    parents: Sequence[argparse.ArgumentParser] = (),
) -> argparse.ArgumentParser:
    """A subcommand ``name`` under ``actions`` that ``main`` runs with ``run(args)``; its help
    shows ``description`` as written and the exit statuses, and it takes --debug."""
    command: argparse.ArgumentParser = actions.add_parser(
        name,
        help=help,
        description=description,
        epilog=EXIT_STATUS_HELP,
        formatter_class=FORMATTER,
        parents=[LATE_DEBUG, *parents],
    )
    command.set_defaults(run=run)
    return command
