"""Skill 模板发版准入与收集工具。

该模块是 Skill 模板发布范围的单一判断入口，供 setup.py、二进制打包
脚本和发版检查脚本复用。
"""

# Twin of kestrix.skills.packaging. Module-level names are looked up in this module's namespace at
# each use, as the native module looks them up in its own; the built-in operations (type tests,
# str(), sorting, truth tests) are the interpreter's. Lines ending in "# type test" are the exact-type
# tests of arguments and results (the benchmark can leave them out).

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Any

from . import binder as _binder
from . import native_origin as _native_origin

# The twin stands in for the installed module: its "templates" directory is the package's.
__file__ = _native_origin("kestrix.skills.packaging")
_function = _binder.functions_of("kestrix.skills.packaging")
_refused = _binder.refused
_unexpected = _binder.unexpected

MANIFEST_FILENAME = "manifest.json"
PROFILE_ENV = "KESTRIX_SKILL_PROFILE"
DEFAULT_PROFILE = "dev"
RELEASE_PROFILE = "python-release"


@_function
def get_central_skills_dir() -> Path:
    """返回跨平台中央 Skills 存储目录。

    macOS / Linux : ~/.kestrix/skills/
    Windows       : %LOCALAPPDATA%\\kestrix\\skills\\
    环境变量 KESTRIX_CENTRAL_SKILLS_DIR 可覆盖（测试隔离用）。
    """
    override = os.environ.get("KESTRIX_CENTRAL_SKILLS_DIR", "").strip()
    if override:
        return Path(override).expanduser()
    if sys.platform == "win32":
        local = os.environ.get("LOCALAPPDATA", "").strip()
        base = Path(local) if local else Path.home()
        return base / "kestrix" / "skills"
    return Path.home() / ".kestrix" / "skills"


_PROFILE_KEYS = {
    "python-release": {"sdist": "source", "wheel": "wheel"},
    "binary-minimal": {"binary": "binary"},
    "binary-full": {"binary": "binary_full"},
}


class SkillReleaseManifestError(ValueError):
    """Skill 发版清单错误。"""

    __module__ = "kestrix.skills.packaging"


@_function
def get_builtin_templates_dir() -> Path:
    """返回当前运行环境中的内置 Skill 模板目录。

    普通 Python 包、PyInstaller onefile 和测试覆盖都通过这个函数解析路径，
    避免业务代码直接依赖固定的 __file__ 相对路径。
    """
    override = os.environ.get("KESTRIX_BUILTIN_TEMPLATES_DIR", "").strip()
    if override:
        return Path(override).expanduser()
    bundle = getattr(sys, "_MEIPASS", None)
    if bundle:
        candidate = Path(bundle) / "kestrix" / "skills" / "templates"
        if candidate.exists():
            return candidate
    return Path(__file__).resolve().parent / "templates"


@_function
def load_release_manifest(templates_dir: Path | None = None) -> dict[str, Any]:
    """读取 Skill 发版清单。"""
    root = templates_dir or get_builtin_templates_dir()
    path = root / MANIFEST_FILENAME
    if not path.exists():
        raise SkillReleaseManifestError("未找到 Skill 发版清单: " + str(path))
    loads = json.loads
    text = path.read_text(encoding="utf-8")
    # Only a parsing error is translated; the class is the one `json` binds when it is matched.
    try:
        manifest = loads(text)
    except json.JSONDecodeError as error:
        raise SkillReleaseManifestError("Skill 发版清单 JSON 无效: " + str(path)) from error
    if not isinstance(manifest, dict):
        raise SkillReleaseManifestError("Skill 发版清单根节点必须是对象")
    if not isinstance(manifest.get("skills"), dict):
        raise SkillReleaseManifestError("Skill 发版清单必须包含 skills 对象")
    if type(manifest) is not dict: raise _unexpected("dict", manifest)  # type test
    return manifest


@_function
def list_template_dirs(templates_dir: Path | None = None) -> list[Path]:
    """列出模板根目录下所有 Skill 目录。"""
    root = templates_dir or get_builtin_templates_dir()
    if not root.exists():
        return []
    directories = [child for child in root.iterdir() if child.is_dir()]
    directories.sort()
    return directories


@_function
def current_profile(default: str = "dev") -> str:
    """读取当前 Skill 构建 profile。"""
    if type(default) is not str: raise _refused("default", str, default)  # type test
    profile = os.environ.get(PROFILE_ENV, "").strip() or default
    if profile is not None and type(profile) is not str: raise _unexpected("str", profile)  # type test
    return profile


@_function
def _profile_key(profile: str, artifact: str) -> str | None:
    if type(profile) is not str: raise _refused("profile", str, profile)  # type test
    if type(artifact) is not str: raise _refused("artifact", str, artifact)  # type test
    if profile == "dev" or profile == "internal":
        return None
    artifacts = _PROFILE_KEYS.get(profile)
    if not artifacts:
        raise SkillReleaseManifestError("未知 Skill 构建 profile: " + profile)
    key = artifacts.get(artifact)
    if key is None:
        raise SkillReleaseManifestError(
            "profile " + repr(profile) + " 不支持产物类型 " + repr(artifact)
        )
    if type(key) is not str: raise _unexpected("str", key)  # type test
    return key


@_function
def skill_allowed(
    skill_name: str,
    *,
    profile: str,
    artifact: str,
    manifest: dict[str, Any] | None = None,
    templates_dir: Path | None = None,
) -> bool:
    """判断指定 Skill 是否允许进入目标 profile/artifact。"""
    if type(skill_name) is not str: raise _refused("skill_name", str, skill_name)  # type test
    if type(profile) is not str: raise _refused("profile", str, profile)  # type test
    if type(artifact) is not str: raise _refused("artifact", str, artifact)  # type test
    if manifest is not None and type(manifest) is not dict: raise _refused("manifest", dict, manifest)  # type test
    if profile == "dev" or profile == "internal":
        return True
    manifest = manifest or load_release_manifest(templates_dir)
    key = _profile_key(profile, artifact)
    if key is None:
        return True
    fallbacks = manifest.get("default", {})
    entry = manifest.get("skills", {}).get(skill_name, {})
    if not isinstance(entry, dict):
        entry = {}
    # The default's flag is read on every decision, before the entry is consulted.
    return bool(entry.get(key, fallbacks.get(key, False)))


@_function
def selected_skill_names(
    *, profile: str | None = None, artifact: str, templates_dir: Path | None = None
) -> list[str]:
    """返回目标 profile/artifact 下应包含的 Skill 名称。"""
    if profile is not None and type(profile) is not str: raise _refused("profile", str, profile)  # type test
    if type(artifact) is not str: raise _refused("artifact", str, artifact)  # type test
    root = templates_dir or get_builtin_templates_dir()
    profile = profile or current_profile()
    manifest = None
    if not (profile == "dev" or profile == "internal"):
        manifest = load_release_manifest(root)
    names = []
    for directory in list_template_dirs(root):
        if skill_allowed(
            name := directory.name,
            profile=profile,
            artifact=artifact,
            manifest=manifest,
            templates_dir=root,
        ):
            names.append(name)
    return names


@_function
def prune_templates_dir(
    target_templates_dir: Path,
    *,
    profile: str | None = None,
    artifact: str,
    manifest_templates_dir: Path | None = None,
) -> list[str]:
    """删除目标模板目录中不允许进入当前产物的 Skill。

    返回被保留的 Skill 名称列表。
    """
    if profile is not None and type(profile) is not str: raise _refused("profile", str, profile)  # type test
    if type(artifact) is not str: raise _refused("artifact", str, artifact)  # type test
    if not target_templates_dir.exists():
        return []
    _remove_packaging_junk(target_templates_dir)
    resolved_profile = profile or current_profile()
    if resolved_profile == "dev" or resolved_profile == "internal":
        return [directory.name for directory in list_template_dirs(target_templates_dir)]
    manifest_root = manifest_templates_dir or get_builtin_templates_dir()
    allowed = set(
        selected_skill_names(
            profile=resolved_profile, artifact=artifact, templates_dir=manifest_root
        )
    )
    for child in target_templates_dir.iterdir():
        if child.is_dir() and child.name not in allowed:
            _remove_tree(child)
    kept = [name for name in allowed if (target_templates_dir / name).exists()]
    kept.sort()
    return kept


@_function
def collect_skill_datas(
    *, profile: str | None = None, templates_dir: Path | None = None
) -> list[tuple[str, str]]:
    """返回 PyInstaller datas 兼容的模板文件列表。

    每个元素为 (source_file, destination_dir)，destination_dir 保持
    kestrix/skills/templates/<skill-name>/... 结构。
    """
    if profile is not None and type(profile) is not str: raise _refused("profile", str, profile)  # type test
    root = templates_dir or get_builtin_templates_dir()
    chosen = profile or "binary-minimal"
    names = selected_skill_names(profile=chosen, artifact="binary", templates_dir=root)
    datas = []
    for name in names:
        skill_dir = root / name
        files = [path for path in skill_dir.rglob("*") if _is_packable_file(path)]
        files.sort()
        for file_path in files:
            relative_parent = file_path.parent.relative_to(root)
            destination = Path("kestrix", "skills", "templates", relative_parent)
            datas.append((str(file_path), str(destination)))
    manifest_file = root / MANIFEST_FILENAME
    if manifest_file.exists():
        destination = Path("kestrix", "skills", "templates")
        datas.append((str(manifest_file), str(destination)))
    return datas


def _is_blank(entry, key) -> bool:
    return not str(entry.get(key, "")).strip()


@_function
def validate_release_manifest(templates_dir: Path | None = None) -> list[str]:
    """校验发版清单声明完整性，返回问题列表。"""
    root = templates_dir or get_builtin_templates_dir()
    skills = load_release_manifest(root)["skills"]
    problems = []
    present = set([directory.name for directory in list_template_dirs(root)])
    declared = set(skills)
    for name in sorted(present - declared):
        problems.append("模板目录未在 manifest 声明: " + name)
    for name in sorted(declared - present):
        problems.append("manifest 声明了不存在的模板目录: " + name)
    for name in sorted(present & declared):
        entry = skills[name]
        if not isinstance(entry, dict):
            problems.append(name + ": manifest 条目必须是对象")
            continue
        if _is_blank(entry, "reason"):
            problems.append(name + ": reason 不能为空")
        if _is_blank(entry, "tier"):
            problems.append(name + ": tier 不能为空")
        # Only the entry's own flags count here; "default" is deliberately not consulted.
        if not any(entry.get(key) for key in ("source", "wheel", "binary", "binary_full")):
            continue
        skill_dir = root / name
        if not (skill_dir / "SKILL.md").exists():
            problems.append(name + ": 发版准入 Skill 必须包含 SKILL.md")
        if not (skill_dir / "data" / "VERSION.json").exists():
            problems.append(name + ": 发版准入 Skill 必须包含 data/VERSION.json")
    return problems


# Removal never reaches through a link: a link, at the top or inside the tree, is removed as a link.
# Which kind of system this is was fixed when the module was built, not looked up.
_WINDOWS = os.name == "nt"


def _is_link(path) -> bool:
    if _WINDOWS and path.is_junction():
        return True
    return path.is_symlink()


def _remove_link(path) -> None:
    # Windows removes a directory link with rmdir, and only the link.
    if _WINDOWS and path.is_dir():
        path.rmdir()
        return
    path.unlink()


@_function
def _remove_tree(path: Path) -> None:
    if _is_link(path):
        _remove_link(path)
        return
    for child in path.iterdir():
        if _is_link(child):
            _remove_link(child)
        elif child.is_dir():
            _remove_tree(child)
        else:
            child.unlink()
    path.rmdir()


@_function
def _is_packable_file(path: Path) -> bool:
    if not path.is_file():
        return False
    if path.name == ".DS_Store":
        return False
    suffix = path.suffix
    if suffix == ".pyc" or suffix == ".pyo":
        return False
    if "__pycache__" in path.parts:
        return False
    return True


@_function
def _remove_packaging_junk(root: Path) -> None:
    # Each pass takes its whole listing before deleting, so the deletions never disturb the walk.
    for entry in list(root.rglob("__pycache__")):
        if entry.is_dir():
            _remove_tree(entry)
    for entry in list(root.rglob("*")):
        if entry.is_file() and not _is_packable_file(entry):
            entry.unlink()
