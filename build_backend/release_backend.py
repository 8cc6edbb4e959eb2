"""Build backend of kestrix-native: scikit-build-core, with the release manifest applied.

The skill templates ship inside the package, but a release artifact may carry only the skills
that the release manifest (python/kestrix/skills/templates/manifest.json) admits to it. This
backend lets scikit-build-core build as usual and then cuts the artifact down:

* the build profile is ``KESTRIX_SKILL_PROFILE`` (blank or unset: the profile an sdist was built
  with, recorded inside it, else "dev"). Under "dev" and "internal" nothing is changed, so
  development installs keep every skill.
* wheel: the freshly compiled ``kestrix.skills.packaging`` is loaded from the wheel itself, and its
  ``prune_templates_dir`` prunes a copy of the wheel's templates with the source tree's manifest;
  the kept skills (and nothing else under the templates) stay in the wheel, its manifest is
  rewritten to name only them, the module's release check must pass on the result, and RECORD is
  regenerated.
* sdist: no compiled module exists yet, so the same admission rule is evaluated here in Python
  (``admitted_skills``; a test holds it to the native module's answers). Refused skill
  directories are dropped, the manifest names only the kept skills, and the profile is recorded
  so that a wheel built from this sdist gets the same profile by default.
* Beside every manifest it narrows, the backend writes ``release-narrowed.json``: the profile and
  artifact it was narrowed for, and the releases whose admitted skills the narrowed copy still
  holds in full. The release gate (``kestrix skills verify``, ``skills report``) refuses such a
  manifest as its reference, and the frozen-build helpers warn when collecting from one; the
  packaging module and its release check do not read it.
* A profile that cannot make the artifact stops the build with one line naming
  ``KESTRIX_SKILL_PROFILE``, before anything is compiled; so does any other refusal of the
  backend (``ReleaseBuildError``), without a traceback.

Junk (``__pycache__``, ``*.pyc``, ``*.pyo``, ``.DS_Store``) never enters a pruned artifact.
Editable installs serve the source tree live and are passed through untouched.
"""

from __future__ import annotations

import base64
import csv
import functools
import gzip
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import sys
import tarfile
import tempfile
import types
import zipfile
from collections.abc import Callable, Iterable
from pathlib import Path, PurePosixPath
from typing import Any

from scikit_build_core import build as _scikit_build

# Everything scikit-build-core offers is passed through (at the end of this file); the wheel and
# sdist hooks check the profile first, and build_wheel and build_sdist apply the manifest.


def _load_layout() -> types.ModuleType:
    """The package's ``kestrix.skills.layout``, loaded from the tree this backend belongs to (the
    checkout, or the unpacked sdist): the rules that the release gate reads artifacts by are the
    ones this backend writes them by. It imports nothing native, so it loads before any compile."""
    path = Path(__file__).resolve().parent.parent / "python" / "kestrix" / "skills" / "layout.py"
    spec = importlib.util.spec_from_file_location("kestrix_release_layout", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load the release layout from {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


layout = _load_layout()

PROFILE_ENV = "KESTRIX_SKILL_PROFILE"
DEFAULT_PROFILE = "dev"
UNRESTRICTED_PROFILES = layout.UNRESTRICTED_PROFILES
MANIFEST_FILENAME = layout.MANIFEST_FILENAME
# The source tree's templates root, relative to the project root (the build's working directory).
SOURCE_TEMPLATES = layout.SOURCE_TEMPLATES
# Where the templates and the packaging module lie inside a wheel.
WHEEL_TEMPLATES = layout.PACKAGE_TEMPLATES
WHEEL_PACKAGING_MODULE = PurePosixPath("kestrix/skills/packaging")
# Written into a pruned sdist: the profile it was built with.
RECORDED_PROFILE_FILE = "kestrix-skill-profile"
NARROWED_MARKER = layout.NARROWED_MARKER
# profile -> artifact -> admission key, as the packaging module's _PROFILE_KEYS.
PROFILE_KEYS = layout.PROFILE_KEYS


ConfigSettings = dict[str, str | list[str]]


class ReleaseBuildError(RuntimeError):
    """The artifact cannot be made to obey the release manifest."""


# -- profile ---------------------------------------------------------------------------------


def build_profile(source_dir: Path = Path()) -> str:
    """The profile of this build: the environment, else the one an sdist recorded, else "dev"."""
    profile = os.environ.get(PROFILE_ENV, "").strip()
    if profile:
        return profile
    recorded = source_dir / RECORDED_PROFILE_FILE
    if recorded.is_file():
        profile = recorded.read_text(encoding="utf-8").strip()
    return profile or DEFAULT_PROFILE


# -- the admission rule, for builds without a compiled module ---------------------------------


def admission_key(profile: str, artifact: str) -> str | None:
    """The manifest flag that decides ``artifact`` under ``profile``; None when all are admitted."""
    if profile in UNRESTRICTED_PROFILES:
        return None
    artifacts = PROFILE_KEYS.get(profile)
    if not artifacts:
        raise ReleaseBuildError("未知 Skill 构建 profile: " + profile)
    key: str | None = artifacts.get(artifact)
    if key is None:
        raise ReleaseBuildError("profile " + repr(profile) + " 不支持产物类型 " + repr(artifact))
    return key


def parse_manifest(text: str, where: str) -> dict[str, Any]:
    """Parse manifest text with the checks the packaging module's loader makes."""
    try:
        manifest = json.loads(text)
    except json.JSONDecodeError as error:
        raise ReleaseBuildError("Skill 发版清单 JSON 无效: " + where) from error
    if not isinstance(manifest, dict):
        raise ReleaseBuildError("Skill 发版清单根节点必须是对象")
    if not isinstance(manifest.get("skills"), dict):
        raise ReleaseBuildError("Skill 发版清单必须包含 skills 对象")
    return manifest


def admitted_skills(
    manifest: dict[str, Any] | None, skill_names: Iterable[str], profile: str, artifact: str
) -> list[str]:
    """The names among ``skill_names`` (skill directory names, in order) that ``profile`` admits
    to ``artifact``: an entry's own flag for the admission key decides, else the "default"
    object's flag, else refusal; an entry that is not an object counts as empty. ``manifest`` may
    be None under "dev" and "internal", which admit everything."""
    names = list(skill_names)
    if profile in UNRESTRICTED_PROFILES:
        return names
    assert manifest is not None
    admitted = []
    for name in names:
        key = admission_key(profile, artifact)
        default = manifest.get("default", {})
        entry = manifest.get("skills", {}).get(name, {})
        if not isinstance(entry, dict):
            entry = {}
        flag = entry[key] if key in entry else default.get(key, False)
        if flag:
            admitted.append(name)
    return admitted


def narrowed_manifest_text(manifest: dict[str, Any], kept: Iterable[str]) -> str:
    """The manifest with its "skills" object cut down to ``kept``; everything else as it was."""
    return str(layout.manifest_text(layout.narrowed_manifest(manifest, kept)))


def narrowed_marker_text(
    profile: str,
    artifact: str,
    complete: Iterable[tuple[str, str]],
    earlier: Iterable[tuple[str, str]] | None = None,
) -> str:
    """The marker written beside a manifest narrowed for ``artifact`` under ``profile``:
    ``complete`` holds the (profile, artifact) pairs whose admitted skills were all kept; a tree
    that was itself narrowed before (``earlier``, its complete pairs) can vouch for no more."""
    pairs = set(complete) if earlier is None else set(complete) & set(earlier)
    return str(layout.marker_text(profile, artifact, pairs))


def recorded_completeness(marker: Path) -> set[tuple[str, str]] | None:
    """The complete pairs of the marker at ``marker``; None when the tree was never narrowed."""
    if not marker.exists():
        return None
    return recorded_completeness_text(marker.read_bytes())


def recorded_completeness_text(data: bytes) -> set[tuple[str, str]]:
    """The complete pairs of a marker's bytes; an unreadable marker vouches for nothing."""
    return set(layout.read_marker(data).complete_for)


is_junk = layout.is_junk


def _safe_relative(name: str) -> PurePosixPath:
    try:
        return layout.safe_member_name(name)  # type: ignore[no-any-return]
    except layout.UnsafeMemberName:
        raise ReleaseBuildError(f"unsafe path in the built artifact: {name!r}") from None


# -- wheel -----------------------------------------------------------------------------------


def _checked_profile(artifact: str) -> str:
    """The build profile, refused up front (before any compile) when it cannot make ``artifact``."""
    profile = build_profile()
    try:
        admission_key(profile, artifact)
    except ReleaseBuildError:
        raise ReleaseBuildError(_unusable_profile_message(profile, artifact)) from None
    return profile


def _unusable_profile_message(profile: str, artifact: str) -> str:
    if os.environ.get(PROFILE_ENV, "").strip():
        origin = f"{PROFILE_ENV}={profile}"
    else:
        origin = f"the profile {profile} recorded in {RECORDED_PROFILE_FILE} ({PROFILE_ENV} is unset)"
    binary_only = [name for name, made in PROFILE_KEYS.items() if artifact not in made]
    what = f"makes no {artifact}" if profile in PROFILE_KEYS else "is not a build profile"
    return (
        f"cannot build the {artifact}: {origin} {what}. Wheels and sdists are built under "
        f"{PROFILE_ENV}=python-release (a release) or dev or internal (every skill; dev when unset); "
        f"{' and '.join(binary_only)} only select the skills of frozen binaries"
    )


def build_wheel(
    wheel_directory: str,
    config_settings: ConfigSettings | None = None,
    metadata_directory: str | None = None,
) -> str:
    profile = _checked_profile("wheel")
    name: str = _scikit_build.build_wheel(wheel_directory, config_settings, metadata_directory)
    if profile not in UNRESTRICTED_PROFILES:
        kept = apply_admission_to_wheel(Path(wheel_directory) / name, profile, Path.cwd() / SOURCE_TEMPLATES)
        _say(f"wheel under profile {profile}: skills {', '.join(kept) or '(none)'}")
    return name


def load_packaging_module(path: Path) -> types.ModuleType:
    """Load a compiled ``kestrix.skills.packaging`` from ``path`` without touching sys.modules."""
    loader = importlib.machinery.ExtensionFileLoader("kestrix.skills.packaging", str(path))
    spec = importlib.util.spec_from_file_location("kestrix.skills.packaging", path, loader=loader)
    assert spec is not None  # a spec is always made when the loader is given
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def apply_admission_to_wheel(wheel: Path, profile: str, manifest_templates_dir: Path) -> list[str]:
    """Cut the built ``wheel`` down, in place, to the skills that ``profile`` admits to the wheel
    by the manifest of ``manifest_templates_dir``. Returns the kept skill names."""
    with zipfile.ZipFile(wheel) as archive:
        infos = archive.infolist()
        with tempfile.TemporaryDirectory(prefix="kestrix-wheel-") as scratch_name:
            scratch = Path(scratch_name)
            packaging = _load_packaging_from_wheel(archive, infos, scratch / "module")
            templates = scratch / "templates"
            _extract_under(archive, infos, WHEEL_TEMPLATES, templates)

            admitted = packaging.selected_skill_names(
                profile=profile, artifact="wheel", templates_dir=manifest_templates_dir
            )
            kept: list[str] = packaging.prune_templates_dir(
                templates, profile=profile, artifact="wheel", manifest_templates_dir=manifest_templates_dir
            )
            lacking = sorted(set(admitted) - set(kept))
            if lacking:
                raise ReleaseBuildError(
                    "the manifest admits these skills to the wheel, but the build did not carry "
                    "them: " + ", ".join(lacking)
                )
            manifest = packaging.load_release_manifest(manifest_templates_dir)
            (templates / MANIFEST_FILENAME).write_text(
                narrowed_manifest_text(manifest, kept), encoding="utf-8"
            )
            complete = {
                (name, made)
                for name, artifacts in PROFILE_KEYS.items()
                for made in artifacts
                if set(
                    packaging.selected_skill_names(
                        profile=name, artifact=made, templates_dir=manifest_templates_dir
                    )
                )
                <= set(kept)
            }
            marker = narrowed_marker_text(
                profile, "wheel", complete, recorded_completeness(manifest_templates_dir / NARROWED_MARKER)
            )
            (templates / NARROWED_MARKER).write_text(marker, encoding="utf-8")
            problems = packaging.validate_release_manifest(templates)
            if problems:
                raise ReleaseBuildError(
                    "release check of the wheel's templates failed: " + "; ".join(problems)
                )

            # What the pruned copy holds is what the wheel's templates become.
            replaced: dict[str, bytes | None] = {}
            for info in infos:
                path = _safe_relative(info.filename)
                if is_junk(path):
                    replaced[info.filename] = None
                elif _is_under(path, WHEEL_TEMPLATES):
                    on_disk = templates.joinpath(*path.parts[len(WHEEL_TEMPLATES.parts) :])
                    if info.is_dir():
                        if not on_disk.is_dir():
                            replaced[info.filename] = None
                    else:
                        replaced[info.filename] = on_disk.read_bytes() if on_disk.is_file() else None
            marker_name = str(WHEEL_TEMPLATES / NARROWED_MARKER)
            added = {}
            if all(info.filename != marker_name for info in infos):
                added[marker_name] = (templates / NARROWED_MARKER).read_bytes()
            partial = _rewrite_wheel(wheel, archive, infos, replaced, added)
    partial.replace(wheel)
    return kept


def _is_under(path: PurePosixPath, root: PurePosixPath) -> bool:
    return layout.below(path, root) is not None


def _load_packaging_from_wheel(
    archive: zipfile.ZipFile, infos: list[zipfile.ZipInfo], into: Path
) -> types.ModuleType:
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        member = str(WHEEL_PACKAGING_MODULE) + suffix
        if any(info.filename == member for info in infos):
            target = into.joinpath(*PurePosixPath(member).parts)
            target.parent.mkdir(parents=True)
            target.write_bytes(archive.read(member))
            try:
                return load_packaging_module(target)
            except ImportError as error:
                raise ReleaseBuildError(
                    f"the packaging module built into the wheel cannot be loaded by this interpreter "
                    f"({error}); build the release wheel with the interpreter it targets"
                ) from error
    raise ReleaseBuildError(
        f"the wheel holds no {WHEEL_PACKAGING_MODULE} extension module for this interpreter"
    )


def _extract_under(
    archive: zipfile.ZipFile, infos: list[zipfile.ZipInfo], root: PurePosixPath, into: Path
) -> None:
    into.mkdir(parents=True)
    for info in infos:
        path = _safe_relative(info.filename)
        if not _is_under(path, root):
            continue
        target = into.joinpath(*path.parts[len(root.parts) :])
        if info.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(archive.read(info))


def _record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")


def _copy_of(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    copy = zipfile.ZipInfo(info.filename, info.date_time)
    copy.compress_type = info.compress_type
    copy.create_system = info.create_system
    copy.external_attr = info.external_attr
    return copy


def _rewrite_wheel(
    wheel: Path,
    archive: zipfile.ZipFile,
    infos: list[zipfile.ZipInfo],
    replaced: dict[str, bytes | None],
    added: dict[str, bytes] | None = None,
) -> Path:
    """Write a new wheel beside ``wheel`` and return its path: ``replaced`` maps member names to
    new bytes, or to None to drop them; other members are copied as they are (names, order, times,
    modes); ``added`` members (name -> bytes) follow, with the time and mode of the templates'
    manifest; and RECORD is made for what remains."""
    record_name = next(
        (info.filename for info in infos if PurePosixPath(info.filename).match("*.dist-info/RECORD")), None
    )
    if record_name is None:
        raise ReleaseBuildError("the wheel has no RECORD")
    partial = wheel.with_name(wheel.name + ".part")
    record = io.StringIO()
    writer = csv.writer(record, delimiter=",", quotechar='"', lineterminator="\n")
    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED) as out:
        for info in infos:
            if info.filename == record_name:
                continue
            if info.filename in replaced:
                data = replaced[info.filename]
                if data is None:
                    continue
            else:
                data = archive.read(info)
            out.writestr(_copy_of(info), data)
            if not info.is_dir():
                writer.writerow((info.filename, _record_hash(data), len(data)))
        model = next(
            (info for info in infos if info.filename == str(WHEEL_TEMPLATES / MANIFEST_FILENAME)), infos[0]
        )
        for name, data in (added or {}).items():
            info = zipfile.ZipInfo(name, model.date_time)
            info.compress_type, info.external_attr = model.compress_type, model.external_attr
            out.writestr(info, data)
            writer.writerow((name, _record_hash(data), len(data)))
        writer.writerow((record_name, "", ""))
        record_info = next(info for info in infos if info.filename == record_name)
        out.writestr(_copy_of(record_info), record.getvalue().encode("utf-8"))
    return partial


# -- sdist -----------------------------------------------------------------------------------


def build_sdist(sdist_directory: str, config_settings: ConfigSettings | None = None) -> str:
    profile = _checked_profile("sdist")
    name: str = _scikit_build.build_sdist(sdist_directory, config_settings)
    if profile not in UNRESTRICTED_PROFILES:
        kept = apply_admission_to_sdist(Path(sdist_directory) / name, profile)
        _say(f"sdist under profile {profile}: skills {', '.join(kept) or '(none)'}")
    return name


def apply_admission_to_sdist(sdist: Path, profile: str) -> list[str]:
    """Cut the built ``sdist`` down, in place, to the skills that ``profile`` admits to the sdist,
    by the manifest inside it. Returns the kept skill names."""
    with tarfile.open(sdist, "r:gz") as archive:
        members = archive.getmembers()
        if not members:
            raise ReleaseBuildError("the sdist is empty")
        top = PurePosixPath(members[0].name).parts[0]
        templates = PurePosixPath(top) / SOURCE_TEMPLATES
        manifest_name = str(templates / MANIFEST_FILENAME)
        by_name = {member.name: member for member in members}
        if manifest_name not in by_name:
            raise ReleaseBuildError("未找到 Skill 发版清单: " + manifest_name)
        manifest = parse_manifest(
            _member_bytes(archive, by_name[manifest_name]).decode("utf-8"), manifest_name
        )

        # Skill directories: the first component below the templates root of any entry that has
        # more below it, or of a directory entry.
        skills = set()
        for member in members:
            path = _safe_relative(member.name)
            if _is_under(path, templates) and not is_junk(path):
                below = path.parts[len(templates.parts) :]
                if len(below) > 1 or member.isdir():
                    skills.add(below[0])
        skill_names = sorted(skills)
        kept = admitted_skills(manifest, skill_names, profile, "sdist")
        # A wheel built from this sdist can carry only what the sdist carries.
        lacking = sorted(set(admitted_skills(manifest, skill_names, profile, "wheel")) - set(kept))
        if lacking:
            raise ReleaseBuildError(
                "the manifest admits these skills to the wheel but not to the sdist, so a wheel "
                "built from the sdist could not carry them: " + ", ".join(lacking)
            )

        new_manifest = narrowed_manifest_text(manifest, kept).encode("utf-8")
        marker_name = str(templates / NARROWED_MARKER)
        complete = {
            (name, made)
            for name, artifacts in PROFILE_KEYS.items()
            for made in artifacts
            if set(admitted_skills(manifest, skill_names, name, made)) <= set(kept)
        }
        earlier = None
        if marker_name in by_name:
            # An sdist of an sdist: what the first narrowing dropped is gone for this one too.
            earlier = recorded_completeness_text(_member_bytes(archive, by_name[marker_name]))
        marker = narrowed_marker_text(profile, "sdist", complete, earlier).encode("utf-8")
        partial = sdist.with_name(sdist.name + ".part")
        timestamp = members[0].mtime
        with (
            open(partial, "wb") as raw,
            gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=9, mtime=timestamp) as compressed,
            tarfile.TarFile(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as out,
        ):
            for member in members:
                path = PurePosixPath(member.name)
                if is_junk(path) or member.name in (f"{top}/{RECORDED_PROFILE_FILE}", marker_name):
                    continue
                if _is_under(path, templates):
                    below = path.parts[len(templates.parts) :]
                    if (len(below) > 1 or member.isdir()) and below[0] not in kept:
                        continue
                if member.name == manifest_name:
                    member.size = len(new_manifest)
                    out.addfile(member, io.BytesIO(new_manifest))
                    beside = tarfile.TarInfo(marker_name)
                    beside.size, beside.mtime, beside.mode = len(marker), timestamp, 0o644
                    out.addfile(beside, io.BytesIO(marker))
                elif member.isfile():
                    out.addfile(member, archive.extractfile(member))
                else:
                    out.addfile(member)
            recorded = tarfile.TarInfo(f"{top}/{RECORDED_PROFILE_FILE}")
            content = (profile + "\n").encode("utf-8")
            recorded.size = len(content)
            recorded.mtime = timestamp
            recorded.mode = 0o644
            out.addfile(recorded, io.BytesIO(content))
    partial.replace(sdist)
    return kept


def _member_bytes(archive: tarfile.TarFile, member: tarfile.TarInfo) -> bytes:
    stream = archive.extractfile(member)
    if stream is None:
        raise ReleaseBuildError(f"{member.name} in the sdist is not a regular file")
    return stream.read()


def _say(message: str) -> None:
    print(f"kestrix-native: {message}", file=sys.stderr)


# -- the hooks -------------------------------------------------------------------------------


def _one_line_refusal[**P, R](hook: Callable[P, R]) -> Callable[P, R]:
    """``hook`` with the backend's refusals ended as one line on standard error, without the
    traceback that a build front end would otherwise show around it."""

    @functools.wraps(hook)
    def run(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return hook(*args, **kwargs)
        except ReleaseBuildError as error:
            raise SystemExit(f"error: kestrix-native: {error}") from None

    return run


def _profile_checked_first[**P, R](hook: Callable[P, R], artifact: str) -> Callable[P, R]:
    def run(*args: P.args, **kwargs: P.kwargs) -> R:
        _checked_profile(artifact)
        return hook(*args, **kwargs)

    return functools.update_wrapper(run, hook)


build_wheel = _one_line_refusal(build_wheel)
build_sdist = _one_line_refusal(build_sdist)
get_requires_for_build_wheel = _one_line_refusal(
    _profile_checked_first(_scikit_build.get_requires_for_build_wheel, "wheel")
)
get_requires_for_build_sdist = _one_line_refusal(
    _profile_checked_first(_scikit_build.get_requires_for_build_sdist, "sdist")
)
if hasattr(_scikit_build, "prepare_metadata_for_build_wheel"):
    prepare_metadata_for_build_wheel = _one_line_refusal(
        _profile_checked_first(_scikit_build.prepare_metadata_for_build_wheel, "wheel")
    )
# Editable installs serve the source tree as it is, under any profile.
get_requires_for_build_editable = _scikit_build.get_requires_for_build_editable
build_editable = _scikit_build.build_editable
if hasattr(_scikit_build, "prepare_metadata_for_build_editable"):
    prepare_metadata_for_build_editable = _scikit_build.prepare_metadata_for_build_editable

__all__ = [
    "build_editable",
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_editable",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
]
__all__ += [
    hook
    for hook in ("prepare_metadata_for_build_wheel", "prepare_metadata_for_build_editable")
    if hook in globals()
]
