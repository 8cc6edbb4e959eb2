"""Where the skill templates lie in each release artifact, and the rules every reader and writer
of those artifacts shares: what is junk, which member names are safe, how a manifest is narrowed
to the skills an artifact keeps, and how the narrowed copy is marked.

Plain Python with no native import: the build backend loads this file by path before anything is
compiled, and the command line imports it without the archive readers of ``release``.
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping
from pathlib import Path, PurePath, PurePosixPath
from typing import Any

MANIFEST_FILENAME = "manifest.json"
#: Profiles that admit every skill without reading a manifest.
UNRESTRICTED_PROFILES = ("dev", "internal")
#: The packaging module's ``_PROFILE_KEYS``: profile -> artifact -> the manifest flag that decides.
PROFILE_KEYS: dict[str, dict[str, str]] = {
    "python-release": {"sdist": "source", "wheel": "wheel"},
    "binary-minimal": {"binary": "binary"},
    "binary-full": {"binary": "binary_full"},
}
#: The admission flags of a manifest entry, in the order the release check reads them.
ADMISSION_FLAGS = ("source", "wheel", "binary", "binary_full")

#: The templates root inside a wheel, an installed package or a PyInstaller bundle...
PACKAGE_TEMPLATES = PurePosixPath("kestrix/skills/templates")
#: ...and inside a source tree or an sdist (below its top directory).
SOURCE_TEMPLATES = PurePosixPath("python/kestrix/skills/templates")

#: Written by a release build beside the manifest it narrowed:
#: {"profile": P, "artifact": A, "complete_for": [[profile, artifact], ...]}, the last naming the
#: releases whose every admitted skill the narrowed copy still holds.
NARROWED_MARKER = "release-narrowed.json"

#: Artifacts whose members add up to more than this, unpacked, are refused unless the caller
#: raises the limit: far above any release of this package, far below what a small archive
#: holding one huge compressed member would cost.
DEFAULT_MAX_SIZE = 512 * 1024 * 1024

JUNK_DIRECTORY = "__pycache__"
JUNK_SUFFIXES = (".pyc", ".pyo")
JUNK_NAMES = (".DS_Store",)


def is_junk(path: PurePath) -> bool:
    """Packaging junk by name alone: anything in a ``__pycache__``, compiled Python, .DS_Store."""
    return JUNK_DIRECTORY in path.parts or path.suffix in JUNK_SUFFIXES or path.name in JUNK_NAMES


class UnsafeMemberName(ValueError):
    """An archive member whose name would leave the directory it is unpacked into."""


def safe_member_name(name: str) -> PurePosixPath:
    """The member ``name`` as a relative path. A backslash counts as a separator, since archives
    made on Windows use it and an unpacker there follows it; an absolute name, or one that climbs
    with ``..``, raises ``UnsafeMemberName``."""
    path = PurePosixPath(name.replace("\\", "/"))
    if path.is_absolute() or ".." in path.parts:
        raise UnsafeMemberName(name)
    return path


def below(path: PurePosixPath, root: PurePosixPath) -> tuple[str, ...] | None:
    """The parts of ``path`` under ``root``; None when ``path`` is not strictly inside it."""
    if path.parts[: len(root.parts)] == root.parts and len(path.parts) > len(root.parts):
        return path.parts[len(root.parts) :]
    return None


def narrowed_manifest(manifest: Mapping[str, Any], kept: Iterable[str]) -> dict[str, Any]:
    """``manifest`` with its "skills" object cut down to ``kept``; everything else as it was."""
    keep = set(kept)
    narrowed = dict(manifest)
    narrowed["skills"] = {name: entry for name, entry in manifest["skills"].items() if name in keep}
    return narrowed


def manifest_text(manifest: Mapping[str, Any]) -> str:
    """A manifest as the release road writes it."""
    return json.dumps(manifest, ensure_ascii=False, indent=2) + "\n"


class Narrowing:
    """What ``NARROWED_MARKER`` says: the release a manifest was narrowed for, and the releases
    whose admitted skills the narrowed copy still holds in full."""

    # A plain class: a NamedTuple or a dataclass would cost the command line's start-up more
    # than everything else in this module.
    __slots__ = ("artifact", "complete_for", "profile")

    def __init__(
        self, profile: str | None, artifact: str | None, complete_for: frozenset[tuple[str, str]]
    ) -> None:
        self.profile = profile
        self.artifact = artifact
        self.complete_for = complete_for

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Narrowing):
            return NotImplemented
        return (self.profile, self.artifact, self.complete_for) == (
            other.profile,
            other.artifact,
            other.complete_for,
        )

    def __hash__(self) -> int:
        return hash((self.profile, self.artifact, self.complete_for))

    def __repr__(self) -> str:
        return f"Narrowing({self.profile!r}, {self.artifact!r}, {self.complete_for!r})"

    def describe(self) -> str:
        if self.profile is None or self.artifact is None:
            return "release (the marker does not say which)"
        return f"{self.artifact} under profile {self.profile}"

    def is_complete_for(self, profile: str, artifact: str) -> bool:
        return (profile, artifact) in self.complete_for


def marker_text(profile: str, artifact: str, complete: Iterable[tuple[str, str]]) -> str:
    """The marker written beside a manifest narrowed for ``artifact`` under ``profile``;
    ``complete`` holds the (profile, artifact) pairs whose admitted skills were all kept."""
    pairs = sorted([list(pair) for pair in set(complete)])
    recorded = {"profile": profile, "artifact": artifact, "complete_for": pairs}
    return json.dumps(recorded, indent=2) + "\n"


def read_marker(data: bytes) -> Narrowing:
    """The narrowing a marker's bytes record. A marker that cannot be read still says that the
    manifest was narrowed; it just cannot say for what, so the copy counts as complete for nothing."""
    try:
        recorded = json.loads(data.decode("utf-8"))
    except ValueError:
        recorded = None
    if not isinstance(recorded, dict):
        recorded = {}
    profile, artifact = recorded.get("profile"), recorded.get("artifact")
    complete = set()
    pairs = recorded.get("complete_for")
    for pair in pairs if isinstance(pairs, list) else ():
        if isinstance(pair, list) and len(pair) == 2 and all(isinstance(part, str) for part in pair):
            complete.add((pair[0], pair[1]))
    return Narrowing(
        profile if isinstance(profile, str) else None,
        artifact if isinstance(artifact, str) else None,
        frozenset(complete),
    )


def narrowing_of(templates: Path) -> Narrowing | None:
    """The narrowing recorded beside the manifest of ``templates``, or None for a full manifest."""
    marker = templates / NARROWED_MARKER
    if not marker.exists():
        return None
    try:
        data = marker.read_bytes()
    except OSError:
        data = b""
    return read_marker(data)


class NarrowedReferenceError(Exception):
    """The reference manifest was narrowed by a release build, so it cannot judge artifacts."""

    def __init__(self, templates: Path, narrowing: Narrowing) -> None:
        super().__init__(
            f"{templates / MANIFEST_FILENAME} was narrowed by a release build to the skills "
            f"of its {narrowing.describe()}; it knows nothing of the skills that build dropped, so it "
            "cannot judge an artifact: use the manifest of the release's source tree"
        )
        self.templates = templates
        self.narrowing = narrowing


def require_full_reference(templates: Path) -> None:
    """Raise ``NarrowedReferenceError`` when the manifest of ``templates`` is a narrowed copy."""
    narrowing = narrowing_of(templates)
    if narrowing is not None:
        raise NarrowedReferenceError(templates, narrowing)


def narrowed_copy_warning(templates: Path, profile: str | None) -> str | None:
    """The warning due when a frozen build collects the data files of ``profile`` (None: each
    binary profile) from ``templates`` and those are a narrowed copy lacking skills it admits."""
    narrowing = narrowing_of(templates)
    if narrowing is None:
        return None
    profiles = [profile] if profile else [name for name, made in PROFILE_KEYS.items() if "binary" in made]
    lacking = [name for name in profiles if not narrowing.is_complete_for(name, "binary")]
    if not lacking:
        return None
    return (
        f"{templates} is a release copy narrowed to the skills of its {narrowing.describe()}; it "
        f"lacks skills that {' and '.join(lacking)} admit{'s' if len(lacking) == 1 else ''} to the "
        "binary: collect from the templates of the release's source tree"
    )


def flag_warnings(manifest: object) -> list[str]:
    """One text per admission flag of ``manifest`` that is not a JSON boolean. The packaging
    module reads flags by truthiness (so "false" admits); a release should not rely on that."""
    if not isinstance(manifest, dict):
        return []
    places: list[tuple[str, object]] = [('"default"', manifest.get("default"))]
    skills = manifest.get("skills")
    if isinstance(skills, dict):
        places += [(f"skill {json.dumps(name, ensure_ascii=False)}", entry) for name, entry in skills.items()]
    found = []
    for where, entry in places:
        if not isinstance(entry, dict):
            continue
        for flag in ADMISSION_FLAGS:
            if flag in entry and not isinstance(entry[flag], bool):
                value = entry[flag]
                effect = "admits" if value else "refuses"
                found.append(
                    f'{where}, flag "{flag}": {json.dumps(value, ensure_ascii=False)} is not a JSON '
                    f"boolean (read by truthiness, it {effect})"
                )
    return found
