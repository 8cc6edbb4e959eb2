"""``kestrix systems ...``: the registry of systems in one configuration directory."""

from __future__ import annotations

import argparse
import contextlib
import json
import locale
import sys
from pathlib import Path
from typing import Any

from kestrix.auth.exceptions import SystemNotFoundError
from kestrix.cli.output import add_json_option, confirm, format_table, print_json
from kestrix.cli.parsing import LATE_CONFIG_DIR, Actions, add_action
from kestrix.cli.status import (
    EXIT_NEGATIVE,
    EXIT_OK,
    CommandError,
    describe_encode_error,
    json_kind,
    reading,
    storing,
)

# A small stand-in for the tool's own built-in systems, so the registry command has
# something protected to show.
BUILTIN_SYSTEMS = (
    {
        "alias": "ops",
        "system_key": "ops-console",
        "url": "https://ops.example.internal",
        "token_endpoint": "/api/auth/cli-token",
    },
    {
        "alias": "velisk",
        "system_key": "velisk",
        "url": "https://velisk.example.internal",
        "token_endpoint": "/api/auth/cli-token",
    },
)


class Registry:
    """A ``Fleetbook`` over one configuration directory, with the checks the command line adds."""

    def __init__(self, config_dir: Path | None) -> None:
        from kestrix import config
        from kestrix.auth.core.fleetbook import Fleetbook

        directory = Path(config.CONFIG_DIR if config_dir is None else config_dir)
        # A configuration directory holds credentials' addresses: one we create is private.
        # One that already exists is the user's and keeps its mode.
        with contextlib.suppress(FileExistsError):
            directory.mkdir(parents=True, mode=0o700)
        if not directory.is_dir():
            raise CommandError(f"{directory}: not a directory")
        self.builtin = [dict(record) for record in BUILTIN_SYSTEMS]
        # The constructor chmods a base_dir it is given to 0700; given none, it takes the
        # directory from kestrix.config.CONFIG_DIR at construction and leaves its mode alone.
        saved = config.CONFIG_DIR
        config.CONFIG_DIR = directory
        try:
            self.book = Fleetbook(None, self.builtin)
        finally:
            config.CONFIG_DIR = saved
        self.path: Path = directory / "systems.json"

    def stored(self) -> list[dict[str, Any]]:
        """The records of systems.json; a file the registry could not work with is refused."""
        if not self.path.exists():
            return []
        with reading(self.path):
            # The registry's own reading: the default text encoding.
            document = json.loads(self.path.read_text())
        return checked_systems(document, str(self.path), delivered=False)

    def is_builtin(self, record: dict[str, Any]) -> bool:
        # The registry hands back the very built-in record objects it was given.
        return any(record is builtin for builtin in self.builtin)

    def view(self, record: dict[str, Any]) -> dict[str, Any]:
        """A record as shown: every key it has, and its source ("builtin" for built-in ones)."""
        shown = dict(record)
        if self.is_builtin(record):
            shown["source"] = "builtin"
        else:
            shown.setdefault("source", None)
        return shown


def open_registry(args: argparse.Namespace) -> tuple[Registry, list[dict[str, Any]]]:
    """The registry of ``--config-dir`` and its stored records, refused when the registry could
    not work with them."""
    registry = Registry(args.config_dir)
    return registry, registry.stored()


def checked_systems(document: object, shown: str, *, delivered: bool) -> list[dict[str, Any]]:
    """``document`` as a list of system records, or a ``CommandError`` naming ``shown`` and the
    first record that is not one. A delivered record needs a string alias; a stored one needs an
    alias the registry can compare (not an array or an object)."""
    if not isinstance(document, list):
        raise CommandError(f"{shown}: expected a JSON array of systems, found {json_kind(document)}")
    for position, record in enumerate(document, 1):
        if not isinstance(record, dict):
            raise CommandError(f"{shown}: system {position} is {json_kind(record)}, not a JSON object")
        if delivered and not isinstance(record.get("alias"), str):
            raise CommandError(f'{shown}: system {position} has no "alias" string')
        if "alias" not in record:
            raise CommandError(f'{shown}: system {position} has no "alias"')
        if isinstance(record["alias"], (list, dict)):
            raise CommandError(f'{shown}: system {position} has {json_kind(record["alias"])} as its "alias"')
    return document


def check_storable(registry: Registry, records: list[dict[str, Any]]) -> None:
    """Refuse ``records`` before the edit when the store's text encoding cannot hold them (a lone
    surrogate, from a JSON escape or an undecodable argument): the edit would fail at its save."""
    try:
        json.dumps(records, ensure_ascii=False).encode(locale.getpreferredencoding(False))
    except UnicodeEncodeError as error:
        raise CommandError(f"{registry.path}: {describe_encode_error(error)}") from error


def read_delivered(name: str) -> list[dict[str, Any]]:
    """The delivered systems in the UTF-8 JSON file ``name``, or on standard input for ``-``."""
    if name == "-":
        if sys.stdin is None:
            raise CommandError("<stdin>: standard input is closed")
        shown, data = "<stdin>", sys.stdin.buffer.read()
    else:
        shown, data = name, Path(name).read_bytes()
    with reading(shown):
        document = json.loads(data.decode("utf-8"))
    return checked_systems(document, shown, delivered=True)


def systems_list(args: argparse.Namespace) -> int:
    registry, _ = open_registry(args)
    with reading(registry.path):
        records = [registry.view(record) for record in registry.book.list_all()]
    if args.json:
        print_json({"file": str(registry.path), "systems": records})
        return EXIT_OK
    rows = [
        (
            record["alias"],
            record["source"] or "-",
            record.get("system_key", ""),
            record.get("url", ""),
        )
        for record in records
    ]
    print(format_table(("ALIAS", "SOURCE", "SYSTEM KEY", "URL"), rows))
    return EXIT_OK


def systems_get(args: argparse.Namespace) -> int:
    registry, _ = open_registry(args)
    with reading(registry.path):
        record = registry.book.get(args.alias)
    print_json(registry.view(record))
    return EXIT_OK


def systems_add(args: argparse.Namespace) -> int:
    registry, _ = open_registry(args)
    check_storable(
        registry,
        [
            {
                "alias": args.alias,
                "system_key": args.system_key,
                "url": args.url,
                "token_endpoint": args.token_endpoint,
            }
        ],
    )
    with reading(registry.path), storing(registry.path):
        registry.book.add_local(args.alias, args.system_key, args.url, args.token_endpoint)
    confirm(f"Saved local system '{args.alias}'.")
    return EXIT_OK


def systems_remove(args: argparse.Namespace) -> int:
    registry, stored = open_registry(args)
    # The registry refuses built-in aliases itself, but says nothing (and rewrites the file)
    # for an alias it does not have.
    if all(record["alias"] != args.alias for record in [*stored, *registry.builtin]):
        raise CommandError(
            f"no stored system '{args.alias}' in {registry.path}; nothing removed", EXIT_NEGATIVE
        )
    try:
        with reading(registry.path), storing(registry.path):
            registry.book.remove(args.alias)
    except SystemNotFoundError as error:
        raise refusal_of_an_overridden_builtin(error, registry, stored, args.alias) from error
    confirm(f"Removed '{args.alias}' from the stored systems.")
    return EXIT_OK


def refusal_of_an_overridden_builtin(
    error: SystemNotFoundError, registry: Registry, stored: list[dict[str, Any]], alias: str
) -> Exception:
    """The registry's refusal to remove a built-in alias; when a stored record overrides that
    built-in, one more line says so: the listing shows that record, not the built-in."""
    overriding = [record for record in stored if record["alias"] == alias]
    if not overriding:
        return error
    source = overriding[-1].get("source")
    note = (
        f"a stored record ({'source ' + str(source) if source else 'no source'}) in {registry.path} "
        f"overrides the built-in '{alias}'; remove refuses built-in aliases, so the record stays"
    )
    return CommandError(str(error), EXIT_NEGATIVE, notes=(note,))


def systems_sync(args: argparse.Namespace) -> int:
    delivered = read_delivered(args.file)
    registry, _ = open_registry(args)
    check_storable(registry, delivered)
    with reading(registry.path), storing(registry.path):
        registry.book.sync_from_ops(delivered)
    confirm(f"Synchronised {len(delivered)} delivered system(s).")
    return EXIT_OK


SYNC_HELP = """\
The delivered file holds UTF-8 JSON: an array of system objects, each with at least an
"alias" string. The records are stored as delivered, with "source" set to "ops_sync"; they
replace the systems of earlier synchronisations, and local systems keep precedence.
Use - to read the array from standard input.

example (delivered.json):

  [
    {"alias": "staging", "system_key": "stg",
     "url": "https://staging.example.internal",
     "token_endpoint": "/api/auth/cli-token"}
  ]"""

SYSTEMS_HELP = """\
Local and synchronised systems are stored in systems.json (a JSON array of system objects)
in the configuration directory: --config-dir, else $KESTRIX_CONFIG_DIR, else
~/.config/kestrix. A directory that has to be created is created with mode 0700; an existing
one keeps its mode."""


def add_actions(actions: Actions) -> None:
    config_dir = [LATE_CONFIG_DIR]
    listing = add_action(
        actions,
        "list",
        systems_list,
        "all systems, stored ones over built-in ones",
        description="All systems: the built-in ones, then the stored ones; a stored system takes the\n"
        "place of the built-in one with the same alias.",
        parents=config_dir,
    )
    add_json_option(
        listing,
        '{"file": FILE, "systems": [RECORD, ...]}, each record with all its keys and "source": '
        '"builtin", "local", "ops_sync" or null',
    )
    get = add_action(actions, "get", systems_get, "one system as JSON", parents=config_dir)
    get.add_argument("alias")
    add = add_action(actions, "add", systems_add, "add or replace a local system", parents=config_dir)
    add.add_argument("alias")
    add.add_argument("system_key")
    add.add_argument("url")
    add.add_argument("--token-endpoint", default="/api/auth/cli-token")
    remove = add_action(
        actions,
        "remove",
        systems_remove,
        "remove a stored system",
        description="Remove a stored system. Built-in systems are protected; an alias that is\n"
        "not stored is reported (exit status 1) and nothing is written.",
        parents=config_dir,
    )
    remove.add_argument("alias")
    sync = add_action(
        actions,
        "sync",
        systems_sync,
        "replace the synchronised systems with a delivered JSON array",
        description=SYNC_HELP,
        parents=config_dir,
    )
    sync.add_argument("file", metavar="FILE", help="the delivered JSON file, or - for standard input")
