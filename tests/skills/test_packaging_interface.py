"""What kestrix.skills.packaging looks like from outside: namespace, constants, the exception class,
the function objects, and the argument binding they share."""

import collections
import inspect
import json
import os
import sys
import typing
from pathlib import Path

import pytest
from helpers.callers import Mapping, Text

from kestrix.skills import packaging

MODULE = "kestrix.skills.packaging"

NAMESPACE = [
    "json",
    "os",
    "sys",
    "Path",
    "Any",
    "MANIFEST_FILENAME",
    "PROFILE_ENV",
    "DEFAULT_PROFILE",
    "RELEASE_PROFILE",
    "get_central_skills_dir",
    "_PROFILE_KEYS",
    "SkillReleaseManifestError",
    "get_builtin_templates_dir",
    "load_release_manifest",
    "list_template_dirs",
    "current_profile",
    "_profile_key",
    "skill_allowed",
    "selected_skill_names",
    "prune_templates_dir",
    "collect_skill_datas",
    "validate_release_manifest",
    "_remove_tree",
    "_is_packable_file",
    "_remove_packaging_junk",
]


def _is_dunder(name: str) -> bool:
    return name.startswith("__") and name.endswith("__")


def test_module_docstring():
    assert packaging.__doc__ == (
        "Skill 模板发版准入与收集工具。\n"
        "\n"
        "该模块是 Skill 模板发布范围的单一判断入口，供 setup.py、二进制打包\n"
        "脚本和发版检查脚本复用。\n"
    )


def test_namespace_holds_the_module_names_in_binding_order():
    # The module attributes before them are tested with the start-up, in tests/support.
    assert [name for name in vars(packaging) if not _is_dunder(name)] == NAMESPACE


def test_imported_names_are_the_standard_library_objects():
    assert packaging.json is json
    assert packaging.os is os
    assert packaging.sys is sys
    assert packaging.Path is Path
    assert packaging.Any is typing.Any


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("MANIFEST_FILENAME", "manifest.json"),
        ("PROFILE_ENV", "KESTRIX_SKILL_PROFILE"),
        ("DEFAULT_PROFILE", "dev"),
        ("RELEASE_PROFILE", "python-release"),
    ],
)
def test_string_constants(name, value):
    constant = getattr(packaging, name)
    assert type(constant) is str
    assert constant == value


def test_profile_keys_value_and_insertion_order():
    table = packaging._PROFILE_KEYS
    assert type(table) is dict
    assert list(table.items()) == [
        ("python-release", {"sdist": "source", "wheel": "wheel"}),
        ("binary-minimal", {"binary": "binary"}),
        ("binary-full", {"binary": "binary_full"}),
    ]
    assert list(table["python-release"]) == ["sdist", "wheel"]
    assert all(type(inner) is dict for inner in table.values())
    assert "dev" not in table and "internal" not in table


def test_manifest_error_class():
    error_class = packaging.SkillReleaseManifestError
    assert type(error_class) is type
    assert error_class.__bases__ == (ValueError,)
    assert error_class.__doc__ == "Skill 发版清单错误。"
    assert error_class.__module__ == MODULE
    assert error_class.__qualname__ == error_class.__name__ == "SkillReleaseManifestError"
    assert [name for name in vars(error_class) if not _is_dunder(name)] == []
    error = error_class("未知 Skill 构建 profile: release")
    assert isinstance(error, ValueError)
    assert str(error) == "未知 Skill 构建 profile: release"
    assert error.args == ("未知 Skill 构建 profile: release",)


CENTRAL_DOC = (
    "返回跨平台中央 Skills 存储目录。\n"
    "\n"
    "    macOS / Linux : ~/.kestrix/skills/\n"
    "    Windows       : %LOCALAPPDATA%\\kestrix\\skills\\\n"
    "    环境变量 KESTRIX_CENTRAL_SKILLS_DIR 可覆盖（测试隔离用）。\n"
    "    "
)
BUILTIN_DOC = (
    "返回当前运行环境中的内置 Skill 模板目录。\n"
    "\n"
    "    普通 Python 包、PyInstaller onefile 和测试覆盖都通过这个函数解析路径，\n"
    "    避免业务代码直接依赖固定的 __file__ 相对路径。\n"
    "    "
)
PRUNE_DOC = "删除目标模板目录中不允许进入当前产物的 Skill。\n\n    返回被保留的 Skill 名称列表。\n    "
COLLECT_DOC = (
    "返回 PyInstaller datas 兼容的模板文件列表。\n"
    "\n"
    "    每个元素为 (source_file, destination_dir)，destination_dir 保持\n"
    "    kestrix/skills/templates/<skill-name>/... 结构。\n"
    "    "
)
TEMPLATES_DIR = {"templates_dir": "Path | None"}

# name, __doc__, __defaults__, __kwdefaults__, __annotations__ (in order)
FUNCTION_TABLE = [
    ("get_central_skills_dir", CENTRAL_DOC, None, None, {"return": "Path"}),
    ("get_builtin_templates_dir", BUILTIN_DOC, None, None, {"return": "Path"}),
    (
        "load_release_manifest",
        "读取 Skill 发版清单。",
        (None,),
        None,
        {**TEMPLATES_DIR, "return": "dict[str, Any]"},
    ),
    (
        "list_template_dirs",
        "列出模板根目录下所有 Skill 目录。",
        (None,),
        None,
        {**TEMPLATES_DIR, "return": "list[Path]"},
    ),
    (
        "current_profile",
        "读取当前 Skill 构建 profile。",
        ("dev",),
        None,
        {"default": "str", "return": "str"},
    ),
    (
        "_profile_key",
        None,
        None,
        None,
        {"profile": "str", "artifact": "str", "return": "str | None"},
    ),
    (
        "skill_allowed",
        "判断指定 Skill 是否允许进入目标 profile/artifact。",
        None,
        {"manifest": None, "templates_dir": None},
        {
            "skill_name": "str",
            "profile": "str",
            "artifact": "str",
            "manifest": "dict[str, Any] | None",
            "templates_dir": "Path | None",
            "return": "bool",
        },
    ),
    (
        "selected_skill_names",
        "返回目标 profile/artifact 下应包含的 Skill 名称。",
        None,
        {"profile": None, "templates_dir": None},
        {"profile": "str | None", "artifact": "str", "templates_dir": "Path | None", "return": "list[str]"},
    ),
    (
        "prune_templates_dir",
        PRUNE_DOC,
        None,
        {"profile": None, "manifest_templates_dir": None},
        {
            "target_templates_dir": "Path",
            "profile": "str | None",
            "artifact": "str",
            "manifest_templates_dir": "Path | None",
            "return": "list[str]",
        },
    ),
    (
        "collect_skill_datas",
        COLLECT_DOC,
        None,
        {"profile": None, "templates_dir": None},
        {"profile": "str | None", "templates_dir": "Path | None", "return": "list[tuple[str, str]]"},
    ),
    (
        "validate_release_manifest",
        "校验发版清单声明完整性，返回问题列表。",
        (None,),
        None,
        {**TEMPLATES_DIR, "return": "list[str]"},
    ),
    ("_remove_tree", None, None, None, {"path": "Path", "return": "None"}),
    ("_is_packable_file", None, None, None, {"path": "Path", "return": "bool"}),
    ("_remove_packaging_junk", None, None, None, {"root": "Path", "return": "None"}),
]


def test_the_table_covers_every_function():
    function_type = type(packaging.current_profile)
    functions = [name for name in NAMESPACE if type(getattr(packaging, name)) is function_type]
    assert [row[0] for row in FUNCTION_TABLE] == functions


@pytest.mark.parametrize(("name", "doc", "defaults", "kwdefaults", "annotations"), FUNCTION_TABLE)
def test_function_attributes(name, doc, defaults, kwdefaults, annotations):
    function = getattr(packaging, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == doc
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ == kwdefaults
    assert list(function.__annotations__.items()) == list(annotations.items())
    assert all(type(text) is str for text in function.__annotations__.values())


@pytest.mark.parametrize(
    ("name", "signature"),
    [
        ("get_central_skills_dir", "() -> 'Path'"),
        ("get_builtin_templates_dir", "() -> 'Path'"),
        ("load_release_manifest", "(templates_dir: 'Path | None' = None) -> 'dict[str, Any]'"),
        ("list_template_dirs", "(templates_dir: 'Path | None' = None) -> 'list[Path]'"),
        ("current_profile", "(default: 'str' = 'dev') -> 'str'"),
        ("_profile_key", "(profile: 'str', artifact: 'str') -> 'str | None'"),
        (
            "skill_allowed",
            "(skill_name: 'str', *, profile: 'str', artifact: 'str', "
            "manifest: 'dict[str, Any] | None' = None, templates_dir: 'Path | None' = None) -> 'bool'",
        ),
        (
            "selected_skill_names",
            "(*, profile: 'str | None' = None, artifact: 'str', "
            "templates_dir: 'Path | None' = None) -> 'list[str]'",
        ),
        (
            "prune_templates_dir",
            "(target_templates_dir: 'Path', *, profile: 'str | None' = None, artifact: 'str', "
            "manifest_templates_dir: 'Path | None' = None) -> 'list[str]'",
        ),
        (
            "collect_skill_datas",
            "(*, profile: 'str | None' = None, templates_dir: 'Path | None' = None) "
            "-> 'list[tuple[str, str]]'",
        ),
        ("validate_release_manifest", "(templates_dir: 'Path | None' = None) -> 'list[str]'"),
        ("_remove_tree", "(path: 'Path') -> 'None'"),
        ("_is_packable_file", "(path: 'Path') -> 'bool'"),
        ("_remove_packaging_junk", "(root: 'Path') -> 'None'"),
    ],
)
def test_inspect_signature(name, signature):
    assert str(inspect.signature(getattr(packaging, name))) == signature


def test_functions_bind_as_methods_when_stored_in_a_class(tmp_path):
    class Checked(type(Path())):
        is_packable = packaging._is_packable_file

    (tmp_path / "SKILL.md").write_text("x")
    assert Checked.is_packable is packaging._is_packable_file
    assert Checked(tmp_path / "SKILL.md").is_packable() is True
    assert Checked(tmp_path / "absent.md").is_packable() is False
    assert Checked.is_packable(tmp_path / "SKILL.md") is True


def test_current_profile_default_is_fixed_at_import(monkeypatch):
    monkeypatch.setattr(packaging, "DEFAULT_PROFILE", "internal")
    assert packaging.current_profile.__defaults__ == ("dev",)
    assert packaging.current_profile() == "dev"


_p = packaging
BINDING_ERRORS = [
    # wrong counts
    (lambda: _p.skill_allowed("a", "b", "c"), "skill_allowed() takes exactly 1 positional argument (3 given)"),
    (lambda: _p.skill_allowed(profile="dev", artifact="x"), "skill_allowed() takes exactly 1 positional argument (0 given)"),
    (lambda: _p.selected_skill_names("x", artifact="wheel"), "selected_skill_names() takes exactly 0 positional arguments (1 given)"),
    (lambda: _p.collect_skill_datas(1), "collect_skill_datas() takes exactly 0 positional arguments (1 given)"),
    (lambda: _p._profile_key("dev"), "_profile_key() takes exactly 2 positional arguments (1 given)"),
    (lambda: _p._profile_key("dev", "x", "y"), "_profile_key() takes exactly 2 positional arguments (3 given)"),
    (lambda: _p._profile_key(artifact="wheel"), "_profile_key() takes exactly 2 positional arguments (0 given)"),
    (lambda: _p._profile_key(profile="dev"), "_profile_key() takes exactly 2 positional arguments (1 given)"),
    (lambda: _p.load_release_manifest(None, None), "load_release_manifest() takes at most 1 positional argument (2 given)"),
    (lambda: _p.list_template_dirs(None, None), "list_template_dirs() takes at most 1 positional argument (2 given)"),
    (lambda: _p.validate_release_manifest(None, None, None), "validate_release_manifest() takes at most 1 positional argument (3 given)"),
    (lambda: _p.current_profile("a", "b"), "current_profile() takes at most 1 positional argument (2 given)"),
    (lambda: _p.prune_templates_dir(), "prune_templates_dir() takes exactly 1 positional argument (0 given)"),
    (lambda: _p.prune_templates_dir(Path(), "x", artifact="wheel"), "prune_templates_dir() takes exactly 1 positional argument (2 given)"),
    (lambda: _p._remove_tree(), "_remove_tree() takes exactly 1 positional argument (0 given)"),
    (lambda: _p._is_packable_file(Path(), Path()), "_is_packable_file() takes exactly 1 positional argument (2 given)"),
    (lambda: _p._remove_packaging_junk(), "_remove_packaging_junk() takes exactly 1 positional argument (0 given)"),
    # functions without parameters: keywords are reported before positional arguments
    (lambda: _p.get_central_skills_dir(1), "get_central_skills_dir() takes no arguments (1 given)"),
    (lambda: _p.get_builtin_templates_dir(1, 2), "get_builtin_templates_dir() takes no arguments (2 given)"),
    (lambda: _p.get_central_skills_dir(home="x"), "get_central_skills_dir() takes no keyword arguments"),
    (lambda: _p.get_builtin_templates_dir(1, home="x"), "get_builtin_templates_dir() takes no keyword arguments"),
    # keywords
    (lambda: _p.load_release_manifest(templates=None), "load_release_manifest() got an unexpected keyword argument 'templates'"),
    (lambda: _p.skill_allowed("a", profile="dev", artifact="x", bogus=1), "skill_allowed() got an unexpected keyword argument 'bogus'"),
    (lambda: _p._profile_key(bogus=1), "_profile_key() got an unexpected keyword argument 'bogus'"),
    (lambda: _p._profile_key("dev", profile="internal"), "_profile_key() got multiple values for keyword argument 'profile'"),
    (lambda: _p.current_profile("a", default="b"), "current_profile() got multiple values for keyword argument 'default'"),
    (lambda: _p._remove_tree(Path(), path=Path()), "_remove_tree() got multiple values for keyword argument 'path'"),
    # missing keyword-only arguments, the first missing in parameter order
    (lambda: _p.skill_allowed("a"), "skill_allowed() needs keyword-only argument profile"),
    (lambda: _p.skill_allowed("a", artifact="wheel"), "skill_allowed() needs keyword-only argument profile"),
    (lambda: _p.skill_allowed("a", profile="dev"), "skill_allowed() needs keyword-only argument artifact"),
    (lambda: _p.selected_skill_names(profile="dev"), "selected_skill_names() needs keyword-only argument artifact"),
    (lambda: _p.prune_templates_dir(Path()), "prune_templates_dir() needs keyword-only argument artifact"),
    # exact-type tests, in parameter order, after binding
    (lambda: _p._profile_key(1, "wheel"), "Argument 'profile' has incorrect type (expected str, got int)"),
    (lambda: _p._profile_key(1, 2), "Argument 'profile' has incorrect type (expected str, got int)"),
    (lambda: _p._profile_key("dev", None), "Argument 'artifact' has incorrect type (expected str, got NoneType)"),
    (lambda: _p.current_profile(None), "Argument 'default' has incorrect type (expected str, got NoneType)"),
    (lambda: _p.skill_allowed(b"a", profile="dev", artifact="x"), "Argument 'skill_name' has incorrect type (expected str, got bytes)"),
    (lambda: _p.skill_allowed("a", profile=None, artifact="x"), "Argument 'profile' has incorrect type (expected str, got NoneType)"),
    (lambda: _p.skill_allowed("a", profile="dev", artifact="x", manifest=[]), "Argument 'manifest' has incorrect type (expected dict, got list)"),
    (lambda: _p.selected_skill_names(profile=None, artifact=None), "Argument 'artifact' has incorrect type (expected str, got NoneType)"),
    (lambda: _p.selected_skill_names(profile=1, artifact="wheel"), "Argument 'profile' has incorrect type (expected str, got int)"),
    (lambda: _p.prune_templates_dir(Path(), profile=b"dev", artifact="wheel"), "Argument 'profile' has incorrect type (expected str, got bytes)"),
    (lambda: _p.collect_skill_datas(profile=0), "Argument 'profile' has incorrect type (expected str, got int)"),
    # binding errors come before type errors
    (lambda: _p.skill_allowed(1, 2), "skill_allowed() takes exactly 1 positional argument (2 given)"),
    (lambda: _p._profile_key(1), "_profile_key() takes exactly 2 positional arguments (1 given)"),
    # subclasses of the built-in types are refused with the same message
    (lambda: _p.skill_allowed("a", profile="dev", artifact=Text("wheel")), "Argument 'artifact' has incorrect type (expected str, got Text)"),
    (lambda: _p.skill_allowed(Text("a"), profile="dev", artifact="wheel"), "Argument 'skill_name' has incorrect type (expected str, got Text)"),
    (lambda: _p.skill_allowed("a", profile="dev", artifact="x", manifest=Mapping(skills={})), "Argument 'manifest' has incorrect type (expected dict, got Mapping)"),
    (lambda: _p.selected_skill_names(profile=Text("dev"), artifact="x"), "Argument 'profile' has incorrect type (expected str, got Text)"),
    (lambda: _p.current_profile(Text("dev")), "Argument 'default' has incorrect type (expected str, got Text)"),
]


@pytest.mark.parametrize(("call", "message"), BINDING_ERRORS)
def test_binding_and_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    is_subclass_case = " got Text)" in message or " got Mapping)" in message
    assert len(getattr(caught.value, "__notes__", [])) == (1 if is_subclass_case else 0)


def test_ordered_dict_manifest_is_refused_as_a_dict_subclass():
    with pytest.raises(TypeError, match=r"^Argument 'manifest' has incorrect type \(expected dict, got ") as caught:
        packaging.skill_allowed("a", profile="dev", artifact="x", manifest=collections.OrderedDict(skills={}))
    assert len(caught.value.__notes__) == 1


def test_type_errors_are_raised_before_the_body_runs(monkeypatch):
    # "dev" would admit without looking at anything; the manifest type is refused regardless.
    def must_not_run(*args, **kwargs):
        raise AssertionError("the body ran")

    monkeypatch.setattr(packaging, "load_release_manifest", must_not_run)
    monkeypatch.setattr(packaging, "_profile_key", must_not_run)
    with pytest.raises(TypeError, match="expected dict, got tuple"):
        packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=())


@pytest.mark.parametrize(
    ("call", "result"),
    [
        (lambda: _p.skill_allowed(skill_name="a", profile="dev", artifact="x"), True),
        (lambda: _p.skill_allowed("a", artifact="x", profile="internal", manifest=None, templates_dir=None), True),
        (lambda: _p.selected_skill_names(artifact="x", templates_dir=Path("/nonexistent")), []),
        (lambda: _p._profile_key(artifact="wheel", profile="python-release"), "wheel"),
        (lambda: _p.current_profile(default="internal"), "internal"),
    ],
)
def test_keyword_forms_bind(call, result):
    assert call() == result
