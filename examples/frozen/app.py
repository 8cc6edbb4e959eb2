"""A small program frozen into one file with PyInstaller (see freeze.py beside it).

It uses both native modules the way the command-line tool does and prints, as JSON, what it
finds inside its bundle: where the built-in templates are, which skills they hold, what the
release check says, and a round trip through the registry of systems (stored under
``KESTRIX_CONFIG_DIR``, or ``--config-dir``).
"""

import argparse
import inspect
import json
import os
import sys
from pathlib import Path

from kestrix.auth.core.fleetbook import Fleetbook
from kestrix.auth.exceptions import SystemNotFoundError
from kestrix.skills import packaging

BUILTIN_SYSTEMS = [{"alias": "ops", "system_key": "ops-console", "url": "https://ops.example.internal"}]


def registry_round_trip(config_dir: Path | None) -> dict:
    if config_dir is not None:
        os.environ["KESTRIX_CONFIG_DIR"] = str(config_dir)
    # No base directory: the registry takes kestrix.config.CONFIG_DIR, which it imports from C.
    # This program does not import kestrix.config itself, so that the bundle has it only through
    # the package's PyInstaller hook.
    book = Fleetbook(None, [dict(record) for record in BUILTIN_SYSTEMS])
    book.add_local("prod", "prod-key", "https://prod.example.internal")
    try:
        book.get("no-such-system")
        unknown = "found"
    except SystemNotFoundError:
        unknown = "SystemNotFoundError"
    return {
        "file": str(book._path),
        "aliases": [record["alias"] for record in book.list_all()],
        "prod": book.get("prod"),
        "unknown": unknown,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config-dir", type=Path, default=None)
    args = parser.parse_args()

    templates = packaging.get_builtin_templates_dir()
    files = sorted(path.relative_to(templates).as_posix() for path in templates.rglob("*") if path.is_file())
    print(
        json.dumps(
            {
                "frozen": bool(getattr(sys, "frozen", False)),
                "bundle": getattr(sys, "_MEIPASS", None),
                "templates": str(templates),
                "skills": [path.name for path in packaging.list_template_dirs(templates)],
                "files": files,
                "release_check": packaging.validate_release_manifest(templates),
                "signature": str(inspect.signature(packaging.collect_skill_datas)),
                "registry": registry_round_trip(args.config_dir),
            },
            ensure_ascii=False,
            indent=2,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
