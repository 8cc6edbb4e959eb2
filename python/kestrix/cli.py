"""Command-line front of the kestrix native modules.

``python -m kestrix skills report`` shows which skills each release admits and runs the
release check; ``python -m kestrix skills datas`` lists the data files of a frozen build;
``python -m kestrix skills verify ARTIFACT`` checks a built artifact against the manifest;
``python -m kestrix systems ...`` drives the system registry.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Iterable, Sequence

from kestrix.skills import packaging

UNRESTRICTED_PROFILES = ("dev", "internal")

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


def format_table(headers: Sequence[str], rows: Iterable[Sequence[str]]) -> str:
    rows = [list(map(str, row)) for row in rows]
    widths = [len(header) for header in headers]
    for row in rows:
        widths = [max(width, len(cell)) for width, cell in zip(widths, row)]
    lines = [headers, *rows]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in lines
    )


def admission_rows(templates: Path) -> list[tuple[str, str, str]]:
    rows = []
    for profile in UNRESTRICTED_PROFILES:
        names = packaging.selected_skill_names(profile=profile, artifact="*", templates_dir=templates)
        rows.append((profile, "(any)", ", ".join(names) or "-"))
    for profile, artifacts in packaging._PROFILE_KEYS.items():
        for artifact in artifacts:
            names = packaging.selected_skill_names(
                profile=profile, artifact=artifact, templates_dir=templates
            )
            rows.append((profile, artifact, ", ".join(names) or "-"))
    return rows


def skills_report(templates: Path) -> int:
    print(f"Templates: {templates}")
    print()
    print(format_table(("PROFILE", "ARTIFACT", "ADMITTED SKILLS"), admission_rows(templates)))
    print()
    problems = packaging.validate_release_manifest(templates)
    if not problems:
        print("Release check: no problems.")
        return 0
    print(f"Release check: {len(problems)} problem(s):")
    for problem in problems:
        print(f"  - {problem}")
    return 1


def skills_datas(templates: Path, profile: str | None) -> int:
    datas = packaging.collect_skill_datas(profile=profile, templates_dir=templates)
    print(format_table(("SOURCE FILE", "DESTINATION DIRECTORY"), datas))
    return 0


def skills_verify(args: argparse.Namespace) -> int:
    from kestrix.skills import release

    try:
        report = release.verify_artifact(
            args.path, profile=args.profile, artifact=args.artifact, templates_dir=args.templates
        )
    except (release.ArtifactError, packaging.SkillReleaseManifestError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    if args.json:
        print(json.dumps(report.to_dict(), ensure_ascii=False, indent=2))
    else:
        print(report.to_text())
    return 0 if report.ok else 1


def open_registry(config_dir: Path | None):
    from kestrix.auth.core.fleetbook import Fleetbook

    return Fleetbook(config_dir, [dict(record) for record in BUILTIN_SYSTEMS])


def systems_command(args: argparse.Namespace) -> int:
    from kestrix.auth.exceptions import SystemNotFoundError

    registry = open_registry(args.config_dir)
    try:
        if args.action == "list":
            rows = [
                (record["alias"], record.get("source", "builtin"), record.get("system_key", ""), record.get("url", ""))
                for record in registry.list_all()
            ]
            print(format_table(("ALIAS", "SOURCE", "SYSTEM KEY", "URL"), rows))
        elif args.action == "get":
            print(json.dumps(registry.get(args.alias), ensure_ascii=False, indent=2))
        elif args.action == "add":
            registry.add_local(args.alias, args.system_key, args.url, args.token_endpoint)
            print(f"Saved local system '{args.alias}'.")
        elif args.action == "remove":
            registry.remove(args.alias)
            print(f"Removed '{args.alias}' from the stored systems.")
        elif args.action == "sync":
            delivered = json.loads(Path(args.file).read_text(encoding="utf-8"))
            if not isinstance(delivered, list):
                print("error: the delivered file must hold a JSON list of systems", file=sys.stderr)
                return 2
            registry.sync_from_ops(delivered)
            print(f"Synchronised {len(delivered)} delivered system(s).")
    except SystemNotFoundError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrix", description=__doc__.splitlines()[0])
    subjects = parser.add_subparsers(dest="subject", required=True)

    skills = subjects.add_parser("skills", help="skill templates and their releases")
    skill_actions = skills.add_subparsers(dest="action", required=True)
    report = skill_actions.add_parser("report", help="admitted skills per release, and the release check")
    datas = skill_actions.add_parser("datas", help="data files of the frozen binary build")
    datas.add_argument("--profile", default=None, help="build profile (default: binary-minimal)")
    for command in (report, datas):
        command.add_argument("--templates", type=Path, default=None, help="templates root (default: built-in)")
    verify = skill_actions.add_parser(
        "verify", help="check that a built artifact carries exactly the skills the manifest admits to it"
    )
    verify.add_argument("path", type=Path, metavar="ARTIFACT", help="a wheel, an sdist, a directory or a binary")
    verify.add_argument("--profile", default=None, help="build profile (default: by the artifact)")
    verify.add_argument("--artifact", choices=("sdist", "wheel", "binary"), default=None, help="default: by the file")
    verify.add_argument("--templates", type=Path, default=None, help="templates root whose manifest decides")
    verify.add_argument("--json", action="store_true", help="print the report as JSON")

    systems = subjects.add_parser("systems", help="the registry of systems")
    systems.add_argument("--config-dir", type=Path, default=None, help="directory of systems.json")
    system_actions = systems.add_subparsers(dest="action", required=True)
    system_actions.add_parser("list", help="all systems, stored ones over built-in ones")
    get = system_actions.add_parser("get", help="one system as JSON")
    get.add_argument("alias")
    add = system_actions.add_parser("add", help="add or replace a local system")
    add.add_argument("alias")
    add.add_argument("system_key")
    add.add_argument("url")
    add.add_argument("--token-endpoint", default="/api/auth/cli-token")
    remove = system_actions.add_parser("remove", help="remove a stored system")
    remove.add_argument("alias")
    sync = system_actions.add_parser("sync", help="replace the synchronised systems with a delivered JSON list")
    sync.add_argument("file", type=Path)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.subject == "skills" and args.action == "verify":
        return skills_verify(args)
    if args.subject == "skills":
        templates = args.templates or packaging.get_builtin_templates_dir()
        try:
            if args.action == "report":
                return skills_report(templates)
            return skills_datas(templates, args.profile)
        except packaging.SkillReleaseManifestError as error:
            print(f"error: {error}", file=sys.stderr)
            return 2
    return systems_command(args)
