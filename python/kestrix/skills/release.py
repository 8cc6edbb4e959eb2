"""Release checks of built artifacts, and the manifest a frozen build should carry.

``verify_artifact`` answers one question about a wheel, an sdist, a directory or a PyInstaller
one-file executable: does it carry exactly the skills that the release manifest admits to it, and
nothing that is packaging junk? Admission is decided by the packaging module's own functions
(``selected_skill_names``, ``skill_allowed``) against the manifest of a reference templates root
(by default the built-in templates of the running installation); the artifact's own templates
must also pass the module's release check (``validate_release_manifest``), which catches a
manifest naming skills that the artifact does not carry.

``with_carried_manifest`` narrows the manifest of ``collect_skill_datas`` pairs to the skills they
carry, so that a frozen build does not carry the names and reasons of refused skills.
"""

from __future__ import annotations

import dataclasses
import json
import tarfile
import tempfile
import zipfile
from pathlib import Path, PurePath, PurePosixPath
from typing import Any, Iterable

from kestrix.skills import packaging

WHEEL, SDIST, BINARY, DIRECTORY = "wheel", "sdist", "binary", "directory"
UNRESTRICTED_PROFILES = ("dev", "internal")
# The profile a release of each artifact is built under, unless the caller says otherwise.
DEFAULT_PROFILES = {SDIST: "python-release", WHEEL: "python-release", BINARY: "binary-minimal"}
# Where the templates root lies inside a wheel, an installed package or a PyInstaller bundle...
PACKAGE_TEMPLATES = PurePosixPath("kestrix/skills/templates")
# ...and inside a source tree or an sdist (below its top directory).
SOURCE_TEMPLATES = PurePosixPath("python/kestrix/skills/templates")
JUNK_DIRECTORY = "__pycache__"
JUNK_SUFFIXES = (".pyc", ".pyo")
JUNK_NAMES = (".DS_Store",)
# PyInstaller archive entries that are files placed into the bundle as they are.
_PYINSTALLER_DATA_TYPECODES = ("x",)


class ArtifactError(Exception):
    """The artifact cannot be read, or cannot be told apart."""


@dataclasses.dataclass
class VerificationReport:
    """What ``verify_artifact`` found. The lists are sorted; ``ok`` when all four are empty."""

    path: str
    kind: str  # wheel, sdist, binary or directory
    profile: str
    artifact: str
    reference: str  # the templates root whose manifest decided admission
    carried: list[str]  # skill directories the artifact carries
    admitted: list[str]  # skill directories of the reference that the manifest admits
    missing: list[str]  # admitted, not carried
    refused: list[str]  # carried, not admitted
    junk: list[str]  # junk entries of the artifact, as paths inside it
    release_check: list[str]  # problems of the release check of the artifact's own templates

    @property
    def ok(self) -> bool:
        return not (self.missing or self.refused or self.junk or self.release_check)

    def to_dict(self) -> dict[str, Any]:
        report = dataclasses.asdict(self)
        report["ok"] = self.ok
        return report

    def to_text(self) -> str:
        def names(values: list[str]) -> str:
            return ", ".join(values) or "-"

        lines = [
            f"Artifact: {self.path} ({self.kind})",
            f"Checked against: profile {self.profile}, artifact {self.artifact}, manifest of {self.reference}",
            f"Carried skills: {names(self.carried)}",
            f"Admitted skills: {names(self.admitted)}",
            f"Missing (admitted, not carried): {names(self.missing)}",
            f"Refused (carried, not admitted): {names(self.refused)}",
            f"Junk: {names(self.junk)}",
        ]
        if self.release_check:
            lines.append(f"Release check of the carried templates: {len(self.release_check)} problem(s):")
            lines.extend(f"  - {problem}" for problem in self.release_check)
        else:
            lines.append("Release check of the carried templates: no problems.")
        lines.append("Result: " + ("matches the manifest." if self.ok else "does not match the manifest."))
        return "\n".join(lines)


def is_junk(path: PurePath) -> bool:
    """Packaging junk by name alone: anything in a ``__pycache__``, compiled Python, .DS_Store."""
    return JUNK_DIRECTORY in path.parts or path.suffix in JUNK_SUFFIXES or path.name in JUNK_NAMES


def artifact_kind(path: Path) -> str:
    """wheel, sdist or directory by what ``path`` is; any other file is taken for a binary."""
    if path.is_dir():
        return DIRECTORY
    if not path.is_file():
        raise ArtifactError(f"no such file or directory: {path}")
    if path.name.endswith(".whl"):
        return WHEEL
    if path.name.endswith(".tar.gz"):
        return SDIST
    return BINARY


def resolve_target(kind: str, profile: str | None, artifact: str | None) -> tuple[str, str]:
    """The (profile, artifact) pair to verify against: the artifact follows from the kind (or from
    a profile that makes one artifact only), the profile from the artifact."""
    if artifact is None:
        if kind != DIRECTORY:
            artifact = kind
        elif profile in UNRESTRICTED_PROFILES:
            artifact = "*"
        else:
            made = list(packaging._PROFILE_KEYS.get(profile or "", {}))
            if len(made) != 1:
                raise ArtifactError("a directory can be any artifact: give the artifact (sdist, wheel or binary) to check it as")
            artifact = made[0]
    if profile is None:
        profile = DEFAULT_PROFILES.get(artifact)
        if profile is None:
            raise ArtifactError(f"no release profile makes the artifact {artifact!r}: name the profile")
    # Refuses an unknown profile, or an artifact that the profile does not make.
    packaging._profile_key(profile, artifact)
    return profile, artifact


def verify_artifact(
    path: str | Path,
    *,
    profile: str | None = None,
    artifact: str | None = None,
    templates_dir: Path | None = None,
) -> VerificationReport:
    """Compare the skills that the artifact at ``path`` carries with those that the manifest of
    ``templates_dir`` (default: the built-in templates) admits to it under ``profile``.

    Raises ``ArtifactError`` when the artifact cannot be read, and the packaging module's
    ``SkillReleaseManifestError`` when the reference manifest cannot be loaded or the profile and
    artifact do not go together."""
    path = Path(path)
    kind = artifact_kind(path)
    profile, artifact = resolve_target(kind, profile, artifact)
    reference = templates_dir or packaging.get_builtin_templates_dir()

    with tempfile.TemporaryDirectory(prefix="kestrix-verify-") as scratch:
        contents = _read_artifact(path, kind, Path(scratch))
        root = contents.templates
        carried = sorted(child.name for child in packaging.list_template_dirs(root) if not is_junk(child))

        reference_dirs = [child.name for child in packaging.list_template_dirs(reference) if not is_junk(child)]
        manifest = None
        if profile not in UNRESTRICTED_PROFILES:
            manifest = packaging.load_release_manifest(reference)
        admitted = [
            name
            for name in packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=reference)
            if name in reference_dirs
        ]

        def allowed(name: str) -> bool:
            return packaging.skill_allowed(
                name, profile=profile, artifact=artifact, manifest=manifest, templates_dir=reference
            )

        refused = [name for name in carried if not allowed(name)]
        missing = [name for name in admitted if name not in carried]
        release_check = _release_check(root, contents.location)

    return VerificationReport(
        path=str(path),
        kind=kind,
        profile=profile,
        artifact=artifact,
        reference=str(reference),
        carried=carried,
        admitted=sorted(admitted),
        missing=sorted(missing),
        refused=sorted(refused),
        junk=_junk_entries(contents.names),
        release_check=release_check,
    )


def _release_check(root: Path, location: str) -> list[str]:
    try:
        problems = packaging.validate_release_manifest(root)
    except packaging.SkillReleaseManifestError as error:
        # The message names the scratch copy; name the place inside the artifact instead.
        return [str(error).replace(str(root), location)]
    except UnicodeDecodeError as error:
        return [f"{location}/{packaging.MANIFEST_FILENAME}: not UTF-8 text: {error.reason}"]
    return problems


def _junk_entries(names: Iterable[PurePosixPath]) -> list[str]:
    """Each junk entry once: a ``__pycache__`` directory rather than every file inside it."""
    entries = set()
    for name in names:
        if JUNK_DIRECTORY in name.parts:
            entries.add(PurePosixPath(*name.parts[: name.parts.index(JUNK_DIRECTORY) + 1]).as_posix())
        elif is_junk(name):
            entries.add(name.as_posix())
    return sorted(entries)


@dataclasses.dataclass
class _Contents:
    templates: Path  # a templates root on disk: the artifact's own, or a copy of it
    location: str  # where that root lies inside the artifact, for messages
    names: list[PurePosixPath]  # every entry of the artifact, for the junk check


def _safe_name(name: str) -> PurePosixPath:
    path = PurePosixPath(name.replace("\\", "/"))
    if path.is_absolute() or ".." in path.parts:
        raise ArtifactError(f"unsafe entry name in the artifact: {name!r}")
    return path


def _place(scratch: Path, below: tuple[str, ...], data: bytes | None) -> None:
    target = scratch.joinpath(*below)
    if data is None:
        target.mkdir(parents=True, exist_ok=True)
    else:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def _below(path: PurePosixPath, root: PurePosixPath) -> tuple[str, ...] | None:
    if path.parts[: len(root.parts)] == root.parts and len(path.parts) > len(root.parts):
        return path.parts[len(root.parts) :]
    return None


def _read_artifact(path: Path, kind: str, scratch: Path) -> _Contents:
    templates = scratch / "templates"
    templates.mkdir()
    if kind == WHEEL:
        return _read_wheel(path, templates)
    if kind == SDIST:
        return _read_sdist(path, templates)
    if kind == BINARY:
        return _read_binary(path, templates)
    return _read_directory(path)


def _read_wheel(path: Path, templates: Path) -> _Contents:
    try:
        with zipfile.ZipFile(path) as archive:
            names = []
            for info in archive.infolist():
                name = _safe_name(info.filename)
                names.append(name)
                below = _below(name, PACKAGE_TEMPLATES)
                if below is not None:
                    _place(templates, below, None if info.is_dir() else archive.read(info))
    except (zipfile.BadZipFile, OSError) as error:
        raise ArtifactError(f"cannot read the wheel {path}: {error}") from error
    return _Contents(templates, str(PACKAGE_TEMPLATES), names)


def _read_sdist(path: Path, templates: Path) -> _Contents:
    try:
        with tarfile.open(path, "r:*") as archive:
            members = archive.getmembers()
            if not members:
                raise ArtifactError(f"the sdist {path} is empty")
            root = PurePosixPath(_safe_name(members[0].name).parts[0]) / SOURCE_TEMPLATES
            names = []
            for member in members:
                name = _safe_name(member.name)
                names.append(name)
                below = _below(name, root)
                if below is None:
                    continue
                if member.isdir():
                    _place(templates, below, None)
                elif member.isfile():
                    data = archive.extractfile(member)
                    _place(templates, below, data.read() if data is not None else b"")
    except (tarfile.TarError, OSError, EOFError) as error:
        raise ArtifactError(f"cannot read the sdist {path}: {error}") from error
    return _Contents(templates, root.as_posix(), names)


def _read_binary(path: Path, templates: Path) -> _Contents:
    try:
        from PyInstaller.archive.readers import CArchiveReader  # type: ignore[import-untyped]
    except ImportError as error:
        raise ArtifactError(
            f"{path} is not a wheel (.whl), an sdist (.tar.gz) or a directory; reading it as a "
            f"PyInstaller executable needs PyInstaller installed ({error})"
        ) from error
    try:
        reader = CArchiveReader(str(path))
    except Exception as error:  # PyInstaller raises several kinds for "not an archive"
        raise ArtifactError(
            f"{path} is not a wheel (.whl), an sdist (.tar.gz), a directory or a PyInstaller "
            f"executable: {error}"
        ) from error
    names = []
    for entry, details in reader.toc.items():
        if details[-1] not in _PYINSTALLER_DATA_TYPECODES:
            continue
        name = _safe_name(entry)
        names.append(name)
        below = _below(name, PACKAGE_TEMPLATES)
        if below is not None:
            _place(templates, below, reader.extract(entry))
    return _Contents(templates, str(PACKAGE_TEMPLATES), names)


def _read_directory(path: Path) -> _Contents:
    """A templates root itself (it holds the manifest), or a tree holding one where an installed
    package, a source tree or a PyInstaller one-directory build puts it."""
    root = path
    if not (path / packaging.MANIFEST_FILENAME).exists():
        for inner in (PACKAGE_TEMPLATES, SOURCE_TEMPLATES, PurePosixPath("_internal") / PACKAGE_TEMPLATES):
            if path.joinpath(*inner.parts).is_dir():
                root = path.joinpath(*inner.parts)
                break
    names = [PurePosixPath(entry.relative_to(path).as_posix()) for entry in path.rglob("*")]
    return _Contents(root, str(root), names)


def with_carried_manifest(datas: list[tuple[str, str]], build_dir: Path) -> list[tuple[str, str]]:
    """``collect_skill_datas`` pairs with the manifest pair replaced by a manifest that names only
    the skills that the pairs carry; the new manifest is written into ``build_dir``.

    ``collect_skill_datas`` ships the manifest as it is, with every skill's name and reason,
    refused skills included; a bundle should say no more than what it carries."""
    templates = PurePath("kestrix", "skills", "templates")
    carried = set()
    manifest_source = None
    kept_pairs = []
    for source, destination in datas:
        parts = PurePath(destination).parts
        if parts[: len(templates.parts)] == templates.parts:
            below = parts[len(templates.parts) :]
            if not below and PurePath(source).name == packaging.MANIFEST_FILENAME:
                manifest_source = Path(source)
                continue
            if below:
                carried.add(below[0])
        kept_pairs.append((source, destination))
    if manifest_source is None:
        return list(datas)
    manifest = packaging.load_release_manifest(manifest_source.parent)
    narrowed = dict(manifest)
    narrowed["skills"] = {name: entry for name, entry in manifest["skills"].items() if name in carried}
    target = Path(build_dir) / "kestrix-carried-manifest" / packaging.MANIFEST_FILENAME
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(json.dumps(narrowed, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return kept_pairs + [(str(target), str(templates))]
