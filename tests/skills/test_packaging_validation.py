"""The release check: problems of a manifest against the skill directories that are present."""

import pytest
from helpers.manifests import entry

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError

COMPLETE = {"SKILL.md": "# skill", "data": {"VERSION.json": "{}"}}


def undeclared(name):
    return "模板目录未在 manifest 声明: " + name


def missing(name):
    return "manifest 声明了不存在的模板目录: " + name


def not_object(name):
    return name + ": manifest 条目必须是对象"


def no_reason(name):
    return name + ": reason 不能为空"


def no_tier(name):
    return name + ": tier 不能为空"


def no_skill_md(name):
    return name + ": 发版准入 Skill 必须包含 SKILL.md"


def no_version(name):
    return name + ": 发版准入 Skill 必须包含 data/VERSION.json"


CASES = {
    "agreement": (
        {"alpha": COMPLETE, "beta": {}},
        {"skills": {"alpha": entry(wheel=True), "beta": entry(wheel=False, source=0)}},
        [],
    ),
    "empty-declaration": (
        {"b": {}, "a": {}, "C": {}, "top.txt": "x"},
        {"skills": {}},
        [undeclared("C"), undeclared("a"), undeclared("b")],
    ),
    "nothing-present": (
        {"notes.txt": "x"},
        {"skills": {"zeta": entry(), "Alpha": 1, "beta": entry(binary=True)}},
        [missing("Alpha"), missing("beta"), missing("zeta")],
    ),
    "hidden-and-cache-directories": (
        {"__pycache__": {}, ".git": {}, "alpha": {}},
        {"skills": {"alpha": entry()}},
        [undeclared(".git"), undeclared("__pycache__")],
    ),
    "names-differing-in-case": (
        {"Foo": COMPLETE},
        {"skills": {"foo": entry(wheel=True)}},
        [undeclared("Foo"), missing("foo")],
    ),
    "entries-that-are-not-objects": (
        {"a": {}, "b": {}, "c": {}},
        {"skills": {"a": ["wheel"], "b": "wheel", "c": True}},
        [not_object("a"), not_object("b"), not_object("c")],
    ),
    "null-entry": ({"a": {}}, {"skills": {"a": None}}, [not_object("a")]),
    "blank-reason-and-tier": (
        {"a": {}, "b": {}, "c": {}},
        {"skills": {"a": {}, "b": {"reason": "   ", "tier": "\t\n"}, "c": {"reason": "", "tier": "x"}}},
        [no_reason("a"), no_tier("a"), no_reason("b"), no_tier("b"), no_reason("c")],
    ),
    "text-fields-of-any-other-value-pass": (
        {"a": {}, "b": {}, "c": {}, "d": {}, "e": {}},
        {
            "skills": {
                "a": {"reason": None, "tier": False},
                "b": {"reason": 0, "tier": 0.0},
                "c": {"reason": [], "tier": {}},
                "d": {"reason": [" "], "tier": {"": ""}},
                "e": {"reason": " x ", "tier": "-"},
            }
        },
        [],
    ),
    "not-admitted-needs-no-files-even-if-the-default-admits": (
        {"a": {}},
        {"default": {"wheel": True, "binary": True}, "skills": {"a": entry(source=False, wheel=0, binary="", binary_full=None)}},
        [],
    ),
    "admitted-without-files": (
        {"a": {}, "b": {"data": {}}, "c": {"SKILL.md": "x"}},
        {"skills": {"a": entry(source=True), "b": entry(binary_full=1), "c": entry(binary="yes")}},
        [no_skill_md("a"), no_version("a"), no_skill_md("b"), no_version("b"), no_version("c")],
    ),
    "any-entry-satisfies-the-file-tests": (
        {"a": {"SKILL.md": {}, "data": {"VERSION.json": {}}}},
        {"skills": {"a": entry(wheel=True)}},
        [],
    ),
    "version-beside-instead-of-under-data": (
        {"a": {"SKILL.md": "x", "VERSION.json": "{}"}},
        {"skills": {"a": entry(wheel=True)}},
        [no_version("a")],
    ),
    "every-per-skill-problem-in-order": (
        {"a": {}},
        {"skills": {"a": {"wheel": True}}},
        [no_reason("a"), no_tier("a"), no_skill_md("a"), no_version("a")],
    ),
    "problem-kinds-in-order-names-in-code-point-order": (
        {"b": {}, "B": {}, "a": {}, "x": {}},
        {"skills": {"b": entry(wheel=True), "a": [], "y": entry(), "B": {"tier": "t"}, "X": entry()}},
        [
            undeclared("x"),
            missing("X"),
            missing("y"),
            no_reason("B"),
            not_object("a"),
            no_skill_md("b"),
            no_version("b"),
        ],
    ),
}


@pytest.mark.parametrize(("layout", "manifest", "expected"), CASES.values(), ids=CASES.keys())
def test_release_check(make_tree, manifest_writer, layout, manifest, expected):
    root = make_tree(layout)
    manifest_writer(root, manifest)
    problems = packaging.validate_release_manifest(root)
    assert type(problems) is list
    assert problems == expected


@pytest.mark.parametrize("exists", [True, False])
def test_missing_manifest_raises_instead_of_reporting(tmp_path, exists):
    root = tmp_path / "templates"
    if exists:
        (root / "alpha").mkdir(parents=True)
    with pytest.raises(Error) as caught:
        packaging.validate_release_manifest(root)
    assert str(caught.value) == "未找到 Skill 发版清单: " + str(root / "manifest.json")


def test_unloadable_manifest_raises_before_the_root_is_listed(monkeypatch, make_tree):
    root = make_tree({"manifest.json": '{"skills": []}', "alpha": {}})

    def must_not_list(root):
        raise AssertionError("listed")

    monkeypatch.setattr(packaging, "list_template_dirs", must_not_list)
    with pytest.raises(Error, match="^Skill 发版清单必须包含 skills 对象$"):
        packaging.validate_release_manifest(root)


@pytest.mark.parametrize("argument", ["missing", None, ""])
def test_release_check_falls_back_to_the_builtin_root(monkeypatch, make_tree, manifest_writer, argument):
    root = make_tree({"stray": {}})
    manifest_writer(root, {"skills": {}})
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(root))
    check = packaging.validate_release_manifest
    assert (check() if argument == "missing" else check(argument)) == [undeclared("stray")]


def test_shipped_templates_pass_the_release_check():
    assert packaging.validate_release_manifest() == []


def test_entry_lookups_pass_the_arguments_the_check_names(monkeypatch, make_tree):
    """Text fields fall back to "", admission flags are asked with the key alone."""
    calls = []

    class Entry(dict):
        def get(self, key, *fallback):
            calls.append((key, *fallback))
            return dict.get(self, key, *fallback)

    root = make_tree({"alpha": COMPLETE})
    entry = Entry(reason="r", tier="t", wheel=True)
    monkeypatch.setattr(packaging, "load_release_manifest", lambda root: {"skills": {"alpha": entry}})
    assert packaging.validate_release_manifest(root) == []
    assert calls == [("reason", ""), ("tier", ""), ("source",), ("wheel",)]
