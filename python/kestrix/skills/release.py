"""Release checks of built artifacts, and the manifest a frozen build should carry.

``verify_artifact`` answers one question about a wheel, an sdist, a directory or a PyInstaller
one-file executable: does it carry exactly the skills that the release manifest admits to it, and
nothing that is packaging junk? Admission is decided by the packaging module's own functions
(``selected_skill_names``, ``skill_allowed``) against the manifest of a reference templates root
(by default the built-in templates of the running installation); the artifact's own templates
must also pass the module's release check (``validate_release_manifest``), which catches a
manifest naming skills that the artifact does not carry.

A release build narrows the manifest it ships to the skills of the artifact it makes, and writes
``NARROWED_MARKER`` beside it. Such a manifest knows nothing of the skills the build dropped, so
it is no reference for any other artifact: ``verify_artifact`` refuses it
(``NarrowedReferenceError``), and ``narrowed_copy_warning`` says when a frozen build collecting
from it would lack skills.

``with_carried_manifest`` narrows the manifest of ``collect_skill_datas`` pairs to the skills they
carry, so that a frozen build does not carry the names and reasons of refused skills.
"""

from __future__ import annotations

import dataclasses
import lzma
import struct
import tarfile
import tempfile
import warnings
import zipfile
import zlib
from collections.abc import Iterable
from pathlib import Path, PurePath, PurePosixPath
from typing import IO, Any, Protocol

from kestrix.skills import packaging
from kestrix.skills.layout import (
    ADMISSION_FLAGS,
    DEFAULT_MAX_SIZE,
    JUNK_DIRECTORY,
    JUNK_NAMES,
    JUNK_SUFFIXES,
    NARROWED_MARKER,
    PACKAGE_TEMPLATES,
    SOURCE_TEMPLATES,
    UNRESTRICTED_PROFILES,
    NarrowedReferenceError,
    Narrowing,
    UnsafeMemberName,
    flag_warnings,
    is_junk,
    manifest_text,
    narrowed_copy_warning,
    narrowed_manifest,
    narrowing_of,
    require_full_reference,
    safe_member_name,
)
from kestrix.skills.layout import below as _below

__all__ = [
    "ADMISSION_FLAGS",
    "CARRIED_MANIFEST_HINT",
    "DEFAULT_MAX_SIZE",
    "DEFAULT_PROFILES",
    "JUNK_DIRECTORY",
    "JUNK_NAMES",
    "JUNK_SUFFIXES",
    "NARROWED_MARKER",
    "PACKAGE_TEMPLATES",
    "SOURCE_TEMPLATES",
    "UNRESTRICTED_PROFILES",
    "ArtifactError",
    "ArtifactTooLargeError",
    "NarrowedReferenceError",
    "NarrowedTemplatesWarning",
    "Narrowing",
    "VerificationReport",
    "artifact_kind",
    "flag_warnings",
    "is_junk",
    "narrowed_copy_warning",
    "narrowing_of",
    "require_full_reference",
    "resolve_target",
    "verify_artifact",
    "with_carried_manifest",
]

WHEEL, SDIST, BINARY, DIRECTORY = "wheel", "sdist", "binary", "directory"
# The profile a release of each artifact is built under, unless the caller says otherwise.
DEFAULT_PROFILES = {SDIST: "python-release", WHEEL: "python-release", BINARY: "binary-minimal"}
# PyInstaller archive entries that are files placed into the bundle as they are.
_PYINSTALLER_DATA_TYPECODES = ("x",)
_CHUNK = 1024 * 1024
_MISSING_DIRECTORY_PROBLEM = "manifest 声明了不存在的模板目录: "
CARRIED_MANIFEST_HINT = (
    "the bundle's manifest names skills that the bundle does not carry: pass the pairs of "
    "collect_skill_datas(...) through kestrix.skills.release.with_carried_manifest(datas, workpath) "
    "in the spec file"
)


class ArtifactError(Exception):
    """The artifact cannot be read, or cannot be told apart."""


class ArtifactTooLargeError(ArtifactError):
    """The artifact's members add up to more than the size limit."""

    def __init__(self, message: str, size: int, limit: int) -> None:
        super().__init__(message)
        self.size = size
        self.limit = limit


class NarrowedTemplatesWarning(UserWarning):
    """Data files collected from a narrowed release copy lack skills that the profile admits."""


@dataclasses.dataclass
class VerificationReport:
    """What ``verify_artifact`` found. The lists are sorted; ``ok`` when the first four are empty
    (``warnings`` about the reference manifest and ``hints`` do not decide it)."""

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
    warnings: list[str] = dataclasses.field(default_factory=list)  # flags of the reference manifest
    hints: list[str] = dataclasses.field(default_factory=list)  # the likely fix of a failure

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
        lines.extend(f"Hint: {hint}" for hint in self.hints)
        lines.append("Result: " + ("matches the manifest." if self.ok else "does not match the manifest."))
        return "\n".join(lines)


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
                raise ArtifactError(
                    "a directory can be any artifact: give the artifact (sdist, wheel or binary) to check it as"
                )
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
    max_size: int = DEFAULT_MAX_SIZE,
) -> VerificationReport:
    """Compare the skills that the artifact at ``path`` carries with those that the manifest of
    ``templates_dir`` (default: the built-in templates) admits to it under ``profile``.

    Raises ``ArtifactError`` when the artifact cannot be read (``ArtifactTooLargeError`` when its
    members add up to more than ``max_size`` bytes unpacked), ``NarrowedReferenceError`` when the
    reference manifest is a copy that a release build narrowed, and the packaging module's
    ``SkillReleaseManifestError`` when the reference manifest cannot be loaded or the profile and
    artifact do not go together."""
    path = Path(path)
    kind = artifact_kind(path)
    profile, artifact = resolve_target(kind, profile, artifact)
    reference = templates_dir or packaging.get_builtin_templates_dir()
    require_full_reference(reference)

    with tempfile.TemporaryDirectory(prefix="kestrix-verify-") as scratch:
        contents = _read_artifact(path, kind, Path(scratch), max_size)
        root = contents.templates
        carried = sorted(child.name for child in packaging.list_template_dirs(root) if not is_junk(child))

        reference_dirs = [
            child.name for child in packaging.list_template_dirs(reference) if not is_junk(child)
        ]
        manifest = None
        if profile not in UNRESTRICTED_PROFILES:
            manifest = packaging.load_release_manifest(reference)
        admitted = [
            name
            for name in packaging.selected_skill_names(
                profile=profile, artifact=artifact, templates_dir=reference
            )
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
        warnings=flag_warnings(manifest) if manifest is not None else [],
        hints=_hints(artifact, release_check),
    )


def _hints(artifact: str, release_check: list[str]) -> list[str]:
    # collect_skill_datas ships the manifest it collected from, naming every skill; a bundle that
    # carries fewer then fails its own release check, and the fix is the recipe's helper.
    if artifact == BINARY and any(
        problem.startswith(_MISSING_DIRECTORY_PROBLEM) for problem in release_check
    ):
        return [CARRIED_MANIFEST_HINT]
    return []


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
    templates: Path  # a templates root on disk: the artifact's own, or a stand-in for it
    location: str  # where that root lies inside the artifact, for messages
    names: list[PurePosixPath]  # every entry of the artifact, for the junk check


# What the standard library's archive readers raise for an archive they cannot read: a damaged
# or truncated file, a compression they do not know, data that does not decompress.
_UNREADABLE = (
    zipfile.BadZipFile,
    zipfile.LargeZipFile,
    tarfile.TarError,
    NotImplementedError,
    zlib.error,
    lzma.LZMAError,
    EOFError,
    OSError,
    ValueError,
    struct.error,
)
# The compression methods the zipfile module can read.
_ZIP_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)


def _safe_name(name: str) -> PurePosixPath:
    try:
        return safe_member_name(name)
    except UnsafeMemberName:
        raise ArtifactError(f"unsafe entry name in the artifact: {name!r}") from None


class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...


class _TemplatesCopy:
    """The artifact's templates root as the checks need it on disk: its directories, an empty
    stand-in for each file (the release check tests files for existence only), and the manifest,
    the one file whose content is read, copied in bounded chunks."""

    def __init__(self, root: Path, limit: int) -> None:
        self.root = root
        self.limit = limit

    def directory(self, below: tuple[str, ...]) -> None:
        self.root.joinpath(*below).mkdir(parents=True, exist_ok=True)

    def wants_content(self, below: tuple[str, ...]) -> bool:
        return below == (packaging.MANIFEST_FILENAME,)

    def file(self, below: tuple[str, ...], stream: _Readable | None = None) -> None:
        target = self.root.joinpath(*below)
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(target, "wb") as out:
            if stream is not None and self.wants_content(below):
                _copy_bounded(stream, out, self.limit, "/".join(below))


def _copy_bounded(stream: _Readable, out: IO[bytes], limit: int, name: str) -> None:
    copied = 0
    while chunk := stream.read(_CHUNK):
        copied += len(chunk)
        if copied > limit:
            raise ArtifactTooLargeError(
                f"the member {name} unpacks to more than {limit} bytes", copied, limit
            )
        out.write(chunk)


def _check_size(path: Path, kind: str, size: int, limit: int) -> None:
    if size > limit:
        raise ArtifactTooLargeError(
            f"the {kind} {path} holds more than {limit} bytes unpacked ({size} bytes or more); "
            "refused as too large",
            size,
            limit,
        )


def _read_artifact(path: Path, kind: str, scratch: Path, max_size: int) -> _Contents:
    if kind == DIRECTORY:
        return _read_directory(path)
    templates = scratch / "templates"
    templates.mkdir()
    copy = _TemplatesCopy(templates, max_size)
    try:
        if kind == WHEEL:
            return _read_wheel(path, copy)
        if kind == SDIST:
            return _read_sdist(path, copy)
        return _read_binary(path, copy)
    except ArtifactError:
        raise
    except _UNREADABLE as error:
        raise ArtifactError(f"cannot read the {kind} {path}: {error or type(error).__name__}") from error


def _read_wheel(path: Path, copy: _TemplatesCopy) -> _Contents:
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        _check_size(path, WHEEL, sum(info.file_size for info in infos), copy.limit)
        names = []
        for info in infos:
            name = _safe_name(info.filename)
            names.append(name)
            if info.is_dir():
                below = _below(name, PACKAGE_TEMPLATES)
                if below is not None:
                    copy.directory(below)
                continue
            _check_zip_member(info)
            # Every member is read through, in bounded chunks, so that a damaged one is found;
            # only the manifest is kept.
            below = _below(name, PACKAGE_TEMPLATES)
            with archive.open(info) as stream:
                if below is not None and copy.wants_content(below):
                    copy.file(below, stream)
                    continue
                while stream.read(_CHUNK):
                    pass
            if below is not None:
                copy.file(below)
    return _Contents(copy.root, str(PACKAGE_TEMPLATES), names)


def _check_zip_member(info: zipfile.ZipInfo) -> None:
    # Refused before reading: zipfile would raise RuntimeError (encrypted) or NotImplementedError.
    if info.flag_bits & 0x1:
        raise zipfile.BadZipFile(f"the member {info.filename} is encrypted")
    if info.compress_type not in _ZIP_METHODS:
        raise zipfile.BadZipFile(
            f"the member {info.filename} uses compression method {info.compress_type}, which is not readable"
        )


def _read_sdist(path: Path, copy: _TemplatesCopy) -> _Contents:
    with tarfile.open(path, "r:*") as archive:
        names: list[PurePosixPath] = []
        root: PurePosixPath | None = None
        unpacked = 0
        # Members are taken one at a time, so that an oversized one is refused before its data
        # is decompressed.
        for member in archive:
            unpacked += member.size
            _check_size(path, SDIST, unpacked, copy.limit)
            name = _safe_name(member.name)
            _check_tar_member(member, copy.root)
            if not name.parts:
                # "./", the first member of an archive made with `tar -C dir .`
                continue
            names.append(name)
            if root is None:
                root = PurePosixPath(name.parts[0]) / SOURCE_TEMPLATES
            below = _below(name, root)
            if below is None:
                continue
            if member.isdir():
                copy.directory(below)
            elif member.isfile():
                if copy.wants_content(below):
                    stream = archive.extractfile(member)
                    assert stream is not None  # a regular file member always has data
                    copy.file(below, stream)
                else:
                    copy.file(below)
    if root is None:
        raise ArtifactError(f"the sdist {path} is empty")
    return _Contents(copy.root, root.as_posix(), names)


def _check_tar_member(member: tarfile.TarInfo, destination: Path) -> None:
    # The standard library's rule for unpacking data: no link that leaves the destination, no
    # device or FIFO. Nothing is unpacked here, but an artifact that would break it is not one
    # this project makes.
    try:
        tarfile.data_filter(member, str(destination))
    except tarfile.FilterError as error:
        raise ArtifactError(f"unsafe entry in the artifact: {error}") from None


def _read_binary(path: Path, copy: _TemplatesCopy) -> _Contents:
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
    _check_size(path, BINARY, sum(details[2] for details in reader.toc.values()), copy.limit)
    names = []
    for entry, details in reader.toc.items():
        if details[-1] not in _PYINSTALLER_DATA_TYPECODES:
            continue
        name = _safe_name(entry)
        names.append(name)
        below = _below(name, PACKAGE_TEMPLATES)
        if below is None:
            continue
        if copy.wants_content(below):
            with _BinaryEntry(path, reader, entry) as stream:
                copy.file(below, stream)
        else:
            copy.file(below)
    return _Contents(copy.root, str(PACKAGE_TEMPLATES), names)


class _BinaryEntry:
    """One entry of a PyInstaller archive as a stream, decompressed in bounded chunks.

    The reader's own ``extract`` decompresses a whole entry in one call, whatever it unpacks to;
    this reads the entry where the reader's table of contents puts it."""

    def __init__(self, path: Path, reader: Any, entry: str) -> None:
        offset, self._left, _, compressed, _ = reader.toc[entry]
        self._inflate = zlib.decompressobj() if compressed else None
        self._pending = b""
        self._file = open(path, "rb")  # noqa: SIM115 - closed by __exit__
        self._file.seek(reader._start_offset + offset)

    def __enter__(self) -> _BinaryEntry:
        return self

    def __exit__(self, *exception: object) -> None:
        self._file.close()

    def read(self, size: int) -> bytes:
        while not self._pending:
            if self._inflate is not None and self._inflate.unconsumed_tail:
                data = self._inflate.unconsumed_tail
            elif self._left:
                data = self._file.read(min(self._left, _CHUNK))
                if not data:
                    raise EOFError("the PyInstaller archive ends inside an entry")
                self._left -= len(data)
            else:
                return b""
            self._pending = data if self._inflate is None else self._inflate.decompress(data, size)
        chunk, self._pending = self._pending[:size], self._pending[size:]
        return chunk


def _read_directory(path: Path) -> _Contents:
    """A templates root itself (it holds the manifest), or a tree holding one where an installed
    package, a source tree or a PyInstaller one-directory build puts it. Only that root is the
    artifact: a checkout's virtual environments and build folders around it are not."""
    root = path
    if not (path / packaging.MANIFEST_FILENAME).exists():
        for inner in (PACKAGE_TEMPLATES, SOURCE_TEMPLATES, PurePosixPath("_internal") / PACKAGE_TEMPLATES):
            if path.joinpath(*inner.parts).is_dir():
                root = path.joinpath(*inner.parts)
                break
    location = PurePosixPath(root.relative_to(path).as_posix())
    names = [location / entry.relative_to(root).as_posix() for entry in root.rglob("*")]
    return _Contents(root, str(root), names)


def with_carried_manifest(
    datas: list[tuple[str, str]], build_dir: Path, *, profile: str | None = None
) -> list[tuple[str, str]]:
    """``collect_skill_datas`` pairs with the manifest pair replaced by a manifest that names only
    the skills that the pairs carry; the new manifest is written into ``build_dir``.

    ``collect_skill_datas`` ships the manifest as it is, with every skill's name and reason,
    refused skills included; a bundle should say no more than what it carries. When the pairs come
    from a copy of the templates that a release build narrowed and that lacks skills ``profile``
    (None: some binary profile) admits, a ``NarrowedTemplatesWarning`` says so."""
    templates = PurePath(*PACKAGE_TEMPLATES.parts)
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
    warning = narrowed_copy_warning(manifest_source.parent, profile)
    if warning is not None:
        warnings.warn(warning, NarrowedTemplatesWarning, stacklevel=2)
    manifest = packaging.load_release_manifest(manifest_source.parent)
    target = Path(build_dir) / "kestrix-carried-manifest" / packaging.MANIFEST_FILENAME
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(manifest_text(narrowed_manifest(manifest, carried)), encoding="utf-8")
    return [*kept_pairs, (str(target), str(templates))]
