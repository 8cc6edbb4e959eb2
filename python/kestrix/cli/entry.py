"""Command-line front of the kestrix native modules.

``kestrix skills report`` shows which skills each release admits and runs the release check;
``kestrix skills datas`` lists the data files of a frozen build; ``kestrix skills verify``
checks a built artifact against the manifest; ``kestrix systems ...`` drives the system registry.

A subcommand is a function ``run(args) -> int`` given to its parser by ``add_action``. It
reports an expected failure by raising ``CommandError`` (or an exception registered with
``expected_failure``), prints machine-readable output with ``print_json`` behind
``add_json_option``, and returns one of the ``EXIT_*`` statuses; ``main`` turns every failure
into one line on standard error.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from kestrix.cli import skills as skills_actions
from kestrix.cli import systems as systems_actions
from kestrix.cli.output import flush_output, one_line, prepare_stdout, silence_stdout
from kestrix.cli.parsing import CONFIG_DIR_HELP, FORMATTER, LATE_DEBUG
from kestrix.cli.status import (
    EXIT_BROKEN_PIPE,
    EXIT_INTERRUPTED,
    EXIT_INVALID,
    EXIT_OK,
    EXIT_STATUS_HELP,
    describe_failure,
)

DISTRIBUTION = "kestrix-native"


def distribution_version() -> str:
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown (not installed)"


def debug_from_environment() -> bool:
    return os.environ.get("KESTRIX_DEBUG", "").strip() not in ("", "0")


class VersionAction(argparse.Action):
    """--version, which asks the installed distribution only when given: reading its metadata
    costs more than the commands themselves."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show the version and exit",
            **kwargs,
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        print(f"{parser.prog} {distribution_version()}")
        parser.exit()


def add_subject(
    subjects: argparse._SubParsersAction[argparse.ArgumentParser], name: str, summary: str, description: str
) -> argparse.ArgumentParser:
    return subjects.add_parser(
        name,
        help=summary,
        description=description,
        epilog=EXIT_STATUS_HELP,
        formatter_class=FORMATTER,
        parents=[LATE_DEBUG],
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrix",
        description=__doc__.split("\n\n")[0].splitlines()[0],
        epilog=EXIT_STATUS_HELP,
        formatter_class=FORMATTER,
    )
    parser.add_argument("--version", action=VersionAction)
    parser.add_argument(
        "--debug", action="store_true", help="show the traceback of a failure (also KESTRIX_DEBUG=1)"
    )
    subjects = parser.add_subparsers(dest="subject", required=True, metavar="{skills,systems}")

    skills = add_subject(
        subjects, "skills", "skill templates and their releases", skills_actions.MANIFEST_HELP
    )
    skills_actions.add_actions(skills.add_subparsers(dest="action", required=True))

    systems = add_subject(subjects, "systems", "the registry of systems", systems_actions.SYSTEMS_HELP)
    systems.add_argument("--config-dir", type=Path, default=None, metavar="DIR", help=CONFIG_DIR_HELP)
    systems_actions.add_actions(systems.add_subparsers(dest="action", required=True))
    return parser


def _status_of_exit(exit: SystemExit) -> int:
    if exit.code is None:
        return EXIT_OK
    if isinstance(exit.code, int):
        return exit.code
    print(exit.code, file=sys.stderr)
    return EXIT_INVALID


def report_failure(error: Exception, debug: bool) -> int:
    """One line on standard error for ``error`` (the traceback first under --debug); the status."""
    if debug:
        import traceback

        traceback.print_exception(error)
    status, lines = describe_failure(error, debug)
    for line in lines:
        print(one_line(line), file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    debug = debug_from_environment()
    prepare_stdout()
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as exit:
            flush_output()
            return _status_of_exit(exit)
        debug = debug or args.debug
        try:
            status: int = args.run(args)
        except BrokenPipeError:
            raise
        except Exception as error:
            status = report_failure(error, debug)
        flush_output()
        return status
    except BrokenPipeError:
        silence_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
