"""Command-line front of the kestrix native modules.

``kestrix skills report`` shows which skills each release admits and runs the release check;
``kestrix skills datas`` lists the data files of a frozen build; ``kestrix skills verify``
checks a built artifact against the manifest; ``kestrix systems ...`` drives the system registry.

A subcommand is a function ``run(args) -> int`` given to its parser by ``add_action``. It reports an expected failure by raising ``CommandError``
(or an exception registered with ``expected_failure``), prints machine-readable output with
``print_json`` behind ``add_json_option``, and returns one of the ``EXIT_*`` statuses; ``main``
turns every failure into one line on standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Sequence

from kestrix.auth.exceptions import SystemNotFoundError
from kestrix.skills import layout, packaging

DISTRIBUTION = "kestrix-native"

EXIT_OK = 0
#: A negative answer: the release check found problems, an alias is unknown, not stored or
#: protected.
EXIT_NEGATIVE = 1
#: Wrong usage, or input that cannot be read or is invalid.
EXIT_INVALID = 2
#: A fault of the program itself.
EXIT_INTERNAL = 3
#: Standard output was closed early (a shell reports a process killed by SIGPIPE this way).
EXIT_BROKEN_PIPE = 141
EXIT_INTERRUPTED = 130

EXIT_STATUS_HELP = """\
exit status:
  0    success
  1    a negative answer: the release check or verify found problems,
       the alias is unknown, not stored or protected
  2    usage error, or input that cannot be read or is invalid
       (a file that is missing, unreadable, not UTF-8, not valid JSON or of the wrong shape)
  3    unexpected internal error (rerun with --debug for the traceback)
  141  standard output was closed before everything was written (as with SIGPIPE)

Add --debug, or set KESTRIX_DEBUG=1, to see the traceback of any failure."""

DATAS_DEFAULT_PROFILE = "binary-minimal"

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


# ---------------------------------------------------------------------------------------------
# Failures


class CommandError(Exception):
    """An expected failure: ``message`` is printed as one line and ``status`` ends the run."""

    def __init__(self, message: str, status: int = EXIT_INVALID) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


Describe = Callable[[Any], str]

# Expected exception class -> (exit status, one-line description). Looked up along the raised
# exception's method resolution order, so the most specific registration wins.
_EXPECTED: dict[type[BaseException], tuple[int, Describe]] = {}


def expected_failure(kind: type[BaseException], status: int, describe: Describe = str) -> None:
    """Report ``kind`` (and its subclasses) as one line and end with ``status``."""
    _EXPECTED[kind] = (status, describe)


def describe_json_error(error: json.JSONDecodeError) -> str:
    return f"invalid JSON at line {error.lineno}, column {error.colno}: {error.msg}"


def describe_decode_error(error: UnicodeDecodeError) -> str:
    data = error.object
    start = error.start
    line = data.count(b"\n", 0, start) + 1
    column = start - (data.rfind(b"\n", 0, start) + 1) + 1
    return (
        f"not {error.encoding} text at line {line}, column {column}: "
        f"byte 0x{data[start]:02x}: {error.reason}"
    )


def describe_os_error(error: OSError) -> str:
    if error.filename is None:
        return str(error)
    where = os.fsdecode(error.filename)
    if error.filename2 is not None:
        where += " -> " + os.fsdecode(error.filename2)
    return f"{where}: {error.strerror or error}"


def describe_manifest_error(error: packaging.SkillReleaseManifestError) -> str:
    # The module's message names the file; the position is on the decoding error it chains.
    cause = error.__cause__
    if isinstance(cause, json.JSONDecodeError):
        return f"{error} (line {cause.lineno}, column {cause.colno}: {cause.msg})"
    return str(error)


expected_failure(OSError, EXIT_INVALID, describe_os_error)
expected_failure(json.JSONDecodeError, EXIT_INVALID, describe_json_error)
expected_failure(UnicodeDecodeError, EXIT_INVALID, describe_decode_error)
expected_failure(packaging.SkillReleaseManifestError, EXIT_INVALID, describe_manifest_error)
expected_failure(SystemNotFoundError, EXIT_NEGATIVE)


def describe_too_large(error: Any) -> str:
    return f"{error}; if the artifact is genuine, raise the limit with --max-size SIZE (now {error.limit} bytes)"


def describe_narrowed_reference(error: layout.NarrowedReferenceError) -> str:
    return (
        f"{error.templates / packaging.MANIFEST_FILENAME} was narrowed by a release build to the skills "
        f"of its {error.narrowing.describe()}, so it says nothing true of other artifacts; name the "
        "manifest of the release's source tree with --templates DIR "
        "(python/kestrix/skills/templates in its checkout)"
    )


expected_failure(layout.NarrowedReferenceError, EXIT_INVALID, describe_narrowed_reference)


def release_checks() -> Any:
    """``kestrix.skills.release``, imported by the commands that read artifacts: it brings the
    archive readers, which no other command should pay for at start-up."""
    from kestrix.skills import release

    if release.ArtifactError not in _EXPECTED:
        expected_failure(release.ArtifactError, EXIT_INVALID)
        expected_failure(release.ArtifactTooLargeError, EXIT_INVALID, describe_too_large)
    return release


@contextlib.contextmanager
def reading(name: str | os.PathLike[str]) -> Iterator[None]:
    """Decoding and JSON errors raised inside the block are reported against the file ``name``."""
    try:
        yield
    except json.JSONDecodeError as error:
        raise CommandError(f"{os.fspath(name)}: {describe_json_error(error)}") from error
    except UnicodeDecodeError as error:
        raise CommandError(f"{os.fspath(name)}: {describe_decode_error(error)}") from error


def json_kind(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a JSON boolean"
    if isinstance(value, (int, float)):
        return "a JSON number"
    if isinstance(value, str):
        return "a JSON string"
    if isinstance(value, list):
        return "a JSON array"
    return "a JSON object"


def read_json_file(name: str) -> tuple[str, Any]:
    """The parsed UTF-8 JSON document of file ``name``, or of standard input for ``-``."""
    if name == "-":
        shown, data = "<stdin>", sys.stdin.buffer.read()
    else:
        shown, data = name, Path(name).read_bytes()
    with reading(shown):
        return shown, json.loads(data.decode("utf-8"))


# ---------------------------------------------------------------------------------------------
# Output


def print_json(data: Any) -> None:
    """``data`` as indented JSON on standard output, one document followed by a newline."""
    encoding = (getattr(sys.stdout, "encoding", None) or "").lower().replace("-", "")
    json.dump(data, sys.stdout, ensure_ascii=not encoding.startswith("utf"), indent=2)
    sys.stdout.write("\n")


def add_json_option(parser: argparse.ArgumentParser, shape: str) -> None:
    """``--json`` on ``parser``; ``shape`` shows the document it prints."""
    parser.add_argument("--json", action="store_true", help=f"print JSON instead of the table: {shape}")


def format_table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    cells = [list(map(str, row)) for row in rows]
    widths = [len(header) for header in headers]
    for row in cells:
        widths = [max(width, len(cell)) for width, cell in zip(widths, row)]
    lines = [list(headers), *cells]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in lines
    )


# ---------------------------------------------------------------------------------------------
# skills


def templates_root(args: argparse.Namespace) -> Path:
    return args.templates or packaging.get_builtin_templates_dir()


def warn(message: str) -> None:
    sys.stdout.flush()
    print(_one_line(f"warning: {message}"), file=sys.stderr)


def warn_about_flags(templates: Path, warnings: list[str]) -> None:
    for text in warnings:
        warn(f"{templates / packaging.MANIFEST_FILENAME}: {text}")


def judged_status(failed: bool, warnings: list[str], strict: bool) -> int:
    return EXIT_NEGATIVE if failed or (strict and warnings) else EXIT_OK


@contextlib.contextmanager
def reading_manifest(templates: Path) -> Iterator[None]:
    # The module lets a manifest that is not UTF-8 fail with a bare UnicodeDecodeError.
    with reading(templates / packaging.MANIFEST_FILENAME):
        yield


def load_manifest(templates: Path) -> None:
    """Load the manifest first, so that its failures are reported against the file."""
    path = templates / packaging.MANIFEST_FILENAME
    with reading_manifest(templates):
        try:
            packaging.load_release_manifest(templates)
        except packaging.SkillReleaseManifestError as error:
            # Some of the module's messages say what is wrong but not where.
            if str(path) in str(error):
                raise
            raise CommandError(f"{path}: {error}") from error


def admission(templates: Path) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    for profile in layout.UNRESTRICTED_PROFILES:
        names = packaging.selected_skill_names(profile=profile, artifact="*", templates_dir=templates)
        rows.append({"profile": profile, "artifact": None, "skills": names})
    for profile, artifacts in packaging._PROFILE_KEYS.items():
        for artifact in artifacts:
            names = packaging.selected_skill_names(
                profile=profile, artifact=artifact, templates_dir=templates
            )
            rows.append({"profile": profile, "artifact": artifact, "skills": names})
    return rows


def skills_report(args: argparse.Namespace) -> int:
    templates = templates_root(args)
    # A narrowed copy would show the skills of one artifact as if they were every release's.
    layout.require_full_reference(templates)
    load_manifest(templates)
    with reading_manifest(templates):
        rows = admission(templates)
        problems = packaging.validate_release_manifest(templates)
        warnings = layout.flag_warnings(packaging.load_release_manifest(templates))
    warn_about_flags(templates, warnings)
    status = judged_status(bool(problems), warnings, args.strict)
    if args.json:
        print_json({"templates": str(templates), "admission": rows, "problems": problems, "warnings": warnings})
        return status
    print(f"Templates: {templates}")
    print()
    table = [
        (row["profile"], row["artifact"] or "(any)", ", ".join(row["skills"]) or "-") for row in rows
    ]
    print(format_table(("PROFILE", "ARTIFACT", "ADMITTED SKILLS"), table))
    print()
    if not problems:
        print("Release check: no problems.")
        return status
    print(f"Release check: {len(problems)} problem(s):")
    for problem in problems:
        print(f"  - {problem}")
    return status


def skills_datas(args: argparse.Namespace) -> int:
    templates = templates_root(args)
    profile = args.profile or DATAS_DEFAULT_PROFILE
    # The unrestricted profiles admit every skill without reading the manifest.
    if packaging._profile_key(profile, "binary") is not None:
        load_manifest(templates)
    with reading_manifest(templates):
        datas = packaging.collect_skill_datas(profile=profile, templates_dir=templates)
    lacking = layout.narrowed_copy_warning(templates, profile)
    if lacking is not None:
        warn(lacking)
    if args.json:
        pairs = [{"source": source, "destination": destination} for source, destination in datas]
        print_json({"templates": str(templates), "profile": profile, "datas": pairs})
    else:
        print(format_table(("SOURCE FILE", "DESTINATION DIRECTORY"), datas))
    return EXIT_OK


def skills_verify(args: argparse.Namespace) -> int:
    templates = templates_root(args)
    with reading_manifest(templates):
        report = release_checks().verify_artifact(
            args.path,
            profile=args.profile,
            artifact=args.artifact,
            templates_dir=args.templates,
            max_size=args.max_size,
        )
    warn_about_flags(templates, report.warnings)
    if args.json:
        print_json(report.to_dict())
    else:
        print(report.to_text())
    return judged_status(not report.ok, report.warnings, args.strict)


_SIZE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def byte_size(text: str) -> int:
    """A size in bytes: a whole number with an optional binary unit (K, M, G, T; KiB ... too)."""
    cleaned = text.strip().lower().removesuffix("b").removesuffix("i")
    number, unit = cleaned.rstrip("kmgt"), cleaned[len(cleaned.rstrip("kmgt")) :]
    if not number.strip().isdigit() or len(unit) > 1:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (for example 512M or 2G)")
    return int(number) * _SIZE_UNITS[unit]


# ---------------------------------------------------------------------------------------------
# systems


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
        if not isinstance(document, list):
            raise CommandError(
                f"{self.path}: expected a JSON array of systems, found {json_kind(document)}"
            )
        for position, record in enumerate(document, 1):
            if not isinstance(record, dict):
                raise CommandError(
                    f"{self.path}: system {position} is {json_kind(record)}, not a JSON object"
                )
            if "alias" not in record:
                raise CommandError(f'{self.path}: system {position} has no "alias"')
            if isinstance(record["alias"], (list, dict)):
                raise CommandError(
                    f'{self.path}: system {position} has {json_kind(record["alias"])} as its "alias"'
                )
        return document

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


def delivered_systems(name: str) -> tuple[str, list[dict[str, Any]]]:
    shown, document = read_json_file(name)
    if not isinstance(document, list):
        raise CommandError(f"{shown}: expected a JSON array of systems, found {json_kind(document)}")
    for position, record in enumerate(document, 1):
        if not isinstance(record, dict):
            raise CommandError(f"{shown}: system {position} is {json_kind(record)}, not a JSON object")
        if not isinstance(record.get("alias"), str):
            raise CommandError(f'{shown}: system {position} has no "alias" string')
    return shown, document


def systems_list(args: argparse.Namespace) -> int:
    registry = Registry(args.config_dir)
    registry.stored()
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
    registry = Registry(args.config_dir)
    registry.stored()
    with reading(registry.path):
        record = registry.book.get(args.alias)
    print(json.dumps(registry.view(record), ensure_ascii=False, indent=2))
    return EXIT_OK


def systems_add(args: argparse.Namespace) -> int:
    registry = Registry(args.config_dir)
    registry.stored()
    with reading(registry.path):
        registry.book.add_local(args.alias, args.system_key, args.url, args.token_endpoint)
    print(f"Saved local system '{args.alias}'.")
    return EXIT_OK


def systems_remove(args: argparse.Namespace) -> int:
    registry = Registry(args.config_dir)
    stored = registry.stored()
    # The registry refuses built-in aliases itself, but says nothing (and rewrites the file)
    # for an alias it does not have.
    if all(record["alias"] != args.alias for record in [*stored, *registry.builtin]):
        raise CommandError(
            f"no stored system '{args.alias}' in {registry.path}; nothing removed", EXIT_NEGATIVE
        )
    with reading(registry.path):
        registry.book.remove(args.alias)
    print(f"Removed '{args.alias}' from the stored systems.")
    return EXIT_OK


def systems_sync(args: argparse.Namespace) -> int:
    _, delivered = delivered_systems(args.file)
    registry = Registry(args.config_dir)
    registry.stored()
    with reading(registry.path):
        registry.book.sync_from_ops(delivered)
    print(f"Synchronised {len(delivered)} delivered system(s).")
    return EXIT_OK


# ---------------------------------------------------------------------------------------------
# The parser

MANIFEST_HELP = """\
A templates root holds one directory per skill and the release manifest manifest.json
(UTF-8 JSON), for example:

  {
    "default": {"source": false, "wheel": false, "binary": false, "binary_full": false},
    "skills": {
      "incident-triage": {"tier": "core", "reason": "first-response checklist",
                          "source": true, "wheel": true, "binary": true, "binary_full": true}
    }
  }"""

VERIFY_HELP = """\
Compare the skills that a built artifact carries with those the manifest of --templates
admits to it, and look for packaging junk (__pycache__, *.pyc, *.pyo, .DS_Store). The
artifact's own templates must also pass the release check. Exit status 1 when anything is
missing, refused, junk or a release-check problem.

The reference is the manifest of --templates, by default the built-in templates of this
installation. An installation from a release wheel or sdist carries a manifest that the release
build narrowed to that artifact's skills; it cannot judge other artifacts, so verify refuses it
(exit status 2): name the release's source manifest with --templates. An admission flag of the
reference that is not a JSON boolean is warned about (--strict: exit status 1).

  ARTIFACT        checked by default as
  *.whl           profile python-release, artifact wheel
  *.tar.gz        profile python-release, artifact sdist
  directory       --artifact needed (or a --profile that makes one artifact only)
  any other file  a PyInstaller one-file executable: profile binary-minimal, artifact binary
                  (reading it needs PyInstaller installed)"""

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
            option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="show the version and exit", **kwargs
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        print(f"{parser.prog} {distribution_version()}")
        parser.exit()


Run = Callable[[argparse.Namespace], int]

_FORMATTER = argparse.RawDescriptionHelpFormatter
# Options that may also follow the action; SUPPRESS keeps the action's default from overwriting a
# value given earlier on the line.
_LATE_DEBUG = argparse.ArgumentParser(add_help=False)
_LATE_DEBUG.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
_CONFIG_DIR_HELP = "directory of systems.json (default: $KESTRIX_CONFIG_DIR or ~/.config/kestrix)"
_LATE_CONFIG_DIR = argparse.ArgumentParser(add_help=False)
_LATE_CONFIG_DIR.add_argument(
    "--config-dir", type=Path, default=argparse.SUPPRESS, metavar="DIR", help=_CONFIG_DIR_HELP
)


def add_action(
    actions: argparse._SubParsersAction[argparse.ArgumentParser],
    name: str,
    run: Run,
    help: str,
    *,
    description: str | None = None,
    parents: Sequence[argparse.ArgumentParser] = (),
) -> argparse.ArgumentParser:
    """A subcommand ``name`` under ``actions`` that ``main`` runs with ``run(args)``; its help
    shows ``description`` as written and the exit statuses, and it takes --debug."""
    command = actions.add_parser(
        name,
        help=help,
        description=description,
        epilog=EXIT_STATUS_HELP,
        formatter_class=_FORMATTER,
        parents=[_LATE_DEBUG, *parents],
    )
    command.set_defaults(run=run)
    return command


def add_skills_actions(actions: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    report = add_action(
        actions,
        "report",
        skills_report,
        "admitted skills per release, and the release check",
        description="The skills each release admits, then the release check of the manifest\n"
        "against the skill directories (exit status 1 when it finds problems). A manifest that a\n"
        "release build narrowed (an installation from a release wheel or sdist) is refused with\n"
        "exit status 2: name the release's source manifest with --templates. Admission flags that\n"
        "are not JSON booleans are warned about (--strict: exit status 1).\n\n" + MANIFEST_HELP,
    )
    datas = add_action(
        actions,
        "datas",
        skills_datas,
        "data files of the frozen binary build",
        description="The (source file, destination directory) pairs that a frozen single-file\n"
        "build carries.\n\n" + MANIFEST_HELP,
    )
    datas.add_argument(
        "--profile", default=None, help=f"build profile (default: {DATAS_DEFAULT_PROFILE})"
    )
    for command in (report, datas):
        command.add_argument(
            "--templates", type=Path, default=None, metavar="DIR", help="templates root (default: built-in)"
        )
    add_json_option(
        report,
        '{"templates": DIR, "admission": [{"profile": P, "artifact": A or null, "skills": [NAME, ...]}, '
        '...], "problems": [TEXT, ...], "warnings": [TEXT, ...]}',
    )
    add_json_option(
        datas,
        '{"templates": DIR, "profile": P, "datas": [{"source": FILE, "destination": DIR}, ...]}',
    )
    verify = add_action(
        actions,
        "verify",
        skills_verify,
        "check that a built artifact carries exactly the skills the manifest admits to it",
        description=VERIFY_HELP,
    )
    verify.add_argument("path", type=Path, metavar="ARTIFACT", help="a wheel, an sdist, a directory or a binary")
    verify.add_argument("--profile", default=None, help="build profile (default: by the artifact)")
    verify.add_argument(
        "--artifact", choices=("sdist", "wheel", "binary"), default=None, help="artifact kind (default: by the file)"
    )
    verify.add_argument(
        "--templates", type=Path, default=None, metavar="DIR",
        help="templates root whose manifest decides (default: built-in; a copy that a release build "
        "narrowed is refused)",
    )
    verify.add_argument(
        "--max-size", type=byte_size, default=layout.DEFAULT_MAX_SIZE, metavar="SIZE",
        help=f"refuse artifacts that unpack to more than SIZE (default: {layout.DEFAULT_MAX_SIZE >> 20}M)",
    )
    add_json_option(
        verify,
        '{"path": ARTIFACT, "kind": K, "profile": P, "artifact": A, "reference": DIR, "carried": [NAME, ...], '
        '"admitted": [...], "missing": [...], "refused": [...], "junk": [PATH, ...], "release_check": [TEXT, ...], '
        '"warnings": [TEXT, ...], "hints": [TEXT, ...], "ok": BOOL}',
    )
    for command in (report, verify):
        command.add_argument(
            "--strict", action="store_true",
            help="exit status 1 also when an admission flag of the manifest is not a JSON boolean",
        )


def add_systems_actions(actions: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    config_dir = [_LATE_CONFIG_DIR]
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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrix",
        description=__doc__.split("\n\n")[0].splitlines()[0],
        epilog=EXIT_STATUS_HELP,
        formatter_class=_FORMATTER,
    )
    parser.add_argument("--version", action=VersionAction)
    parser.add_argument(
        "--debug", action="store_true", help="show the traceback of a failure (also KESTRIX_DEBUG=1)"
    )
    subjects = parser.add_subparsers(dest="subject", required=True, metavar="{skills,systems}")

    skills = subjects.add_parser(
        "skills",
        help="skill templates and their releases",
        description=MANIFEST_HELP,
        epilog=EXIT_STATUS_HELP,
        formatter_class=_FORMATTER,
        parents=[_LATE_DEBUG],
    )
    add_skills_actions(skills.add_subparsers(dest="action", required=True))

    systems = subjects.add_parser(
        "systems",
        help="the registry of systems",
        description=SYSTEMS_HELP,
        epilog=EXIT_STATUS_HELP,
        formatter_class=_FORMATTER,
        parents=[_LATE_DEBUG],
    )
    systems.add_argument("--config-dir", type=Path, default=None, metavar="DIR", help=_CONFIG_DIR_HELP)
    add_systems_actions(systems.add_subparsers(dest="action", required=True))
    return parser


# ---------------------------------------------------------------------------------------------
# Running


def _status_of_exit(exit: SystemExit) -> int:
    if exit.code is None:
        return EXIT_OK
    if isinstance(exit.code, int):
        return exit.code
    print(exit.code, file=sys.stderr)
    return EXIT_INVALID


def _one_line(text: str) -> str:
    return " ".join(text.splitlines()) or "(no message)"


def report_failure(error: Exception, debug: bool) -> int:
    """One line on standard error for ``error`` (the traceback first under --debug); the status."""
    if debug:
        import traceback

        traceback.print_exception(error)
    if isinstance(error, CommandError):
        status, message = error.status, error.message
    else:
        for kind in type(error).__mro__:
            if kind in _EXPECTED:
                status, describe = _EXPECTED[kind]
                message = describe(error)
                break
        else:
            hint = "" if debug else " (rerun with --debug for the traceback)"
            print(
                _one_line(f"error: internal error: {type(error).__name__}: {error}{hint}"),
                file=sys.stderr,
            )
            return EXIT_INTERNAL
    print(_one_line(f"error: {message}"), file=sys.stderr)
    return status


def _silence_stdout() -> None:
    # Python flushes standard output once more at exit; pointing the descriptor at devnull
    # keeps that flush from failing again with "Exception ignored ... BrokenPipeError".
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    debug = debug_from_environment()
    with contextlib.suppress(AttributeError, ValueError):
        # Chinese messages on a terminal whose encoding cannot show them: escape, do not fail.
        sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as exit:
            sys.stdout.flush()
            return _status_of_exit(exit)
        debug = debug or args.debug
        try:
            status: int = args.run(args)
        except BrokenPipeError:
            raise
        except Exception as error:
            status = report_failure(error, debug)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
