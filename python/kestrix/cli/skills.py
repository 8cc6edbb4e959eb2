"""``kestrix skills ...``: the admission report and release check, the data files of a frozen
build, and the check of a built artifact."""

from __future__ import annotations

import argparse
import contextlib
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

from kestrix.cli.output import add_json_option, format_table, print_json, warn
from kestrix.cli.parsing import Actions, add_action
from kestrix.cli.status import (
    EXIT_INVALID,
    EXIT_NEGATIVE,
    EXIT_OK,
    CommandError,
    expected_failure,
    is_registered,
    reading,
)
from kestrix.skills import layout, packaging

DATAS_DEFAULT_PROFILE = "binary-minimal"


def release_checks() -> ModuleType:
    """``kestrix.skills.release``, imported by the command that reads artifacts: it brings the
    archive readers, which no other command should pay for at start-up."""
    from kestrix.skills import release

    if not is_registered(release.ArtifactError):
        expected_failure(release.ArtifactError, EXIT_INVALID)
        expected_failure(release.ArtifactTooLargeError, EXIT_INVALID, describe_too_large)
    return release


def describe_too_large(error: Any) -> str:
    return (
        f"{error}; if the artifact is genuine, raise the limit with --max-size SIZE (now {error.limit} bytes)"
    )


def templates_root(args: argparse.Namespace) -> Path:
    return args.templates or packaging.get_builtin_templates_dir()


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
        print_json(
            {"templates": str(templates), "admission": rows, "problems": problems, "warnings": warnings}
        )
        return status
    print(f"Templates: {templates}")
    print()
    table = [(row["profile"], row["artifact"] or "(any)", ", ".join(row["skills"]) or "-") for row in rows]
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


def add_actions(actions: Actions) -> None:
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
    datas.add_argument("--profile", default=None, help=f"build profile (default: {DATAS_DEFAULT_PROFILE})")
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
    verify.add_argument(
        "path", type=Path, metavar="ARTIFACT", help="a wheel, an sdist, a directory or a binary"
    )
    verify.add_argument("--profile", default=None, help="build profile (default: by the artifact)")
    verify.add_argument(
        "--artifact",
        choices=("sdist", "wheel", "binary"),
        default=None,
        help="artifact kind (default: by the file)",
    )
    verify.add_argument(
        "--templates",
        type=Path,
        default=None,
        metavar="DIR",
        help="templates root whose manifest decides (default: built-in; a copy that a release build "
        "narrowed is refused)",
    )
    verify.add_argument(
        "--max-size",
        type=byte_size,
        default=layout.DEFAULT_MAX_SIZE,
        metavar="SIZE",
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
            "--strict",
            action="store_true",
            help="exit status 1 also when an admission flag of the manifest is not a JSON boolean",
        )
