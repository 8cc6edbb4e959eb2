"""Release admission and collection of the built-in skill templates."""

import json as json
import os as os
import sys as sys
from pathlib import Path as Path
from typing import Any as Any
from typing import Final

MANIFEST_FILENAME: Final = "manifest.json"
PROFILE_ENV: Final = "KESTRIX_SKILL_PROFILE"
DEFAULT_PROFILE: Final = "dev"
RELEASE_PROFILE: Final = "python-release"

# release profile -> artifact -> admission key of a manifest entry
_PROFILE_KEYS: Final[dict[str, dict[str, str]]]

class SkillReleaseManifestError(ValueError): ...

def get_central_skills_dir() -> Path: ...
def get_builtin_templates_dir() -> Path: ...
def load_release_manifest(templates_dir: Path | None = None) -> dict[str, Any]: ...
def list_template_dirs(templates_dir: Path | None = None) -> list[Path]: ...
def current_profile(default: str = "dev") -> str: ...
def _profile_key(profile: str, artifact: str) -> str | None: ...
def skill_allowed(
    skill_name: str,
    *,
    profile: str,
    artifact: str,
    manifest: dict[str, Any] | None = None,
    templates_dir: Path | None = None,
) -> bool: ...
def selected_skill_names(
    *, profile: str | None = None, artifact: str, templates_dir: Path | None = None
) -> list[str]: ...
def prune_templates_dir(
    target_templates_dir: Path,
    *,
    profile: str | None = None,
    artifact: str,
    manifest_templates_dir: Path | None = None,
) -> list[str]: ...
def collect_skill_datas(
    *, profile: str | None = None, templates_dir: Path | None = None
) -> list[tuple[str, str]]: ...
def validate_release_manifest(templates_dir: Path | None = None) -> list[str]: ...
def _remove_tree(path: Path) -> None: ...
def _is_packable_file(path: Path) -> bool: ...
def _remove_packaging_junk(root: Path) -> None: ...
