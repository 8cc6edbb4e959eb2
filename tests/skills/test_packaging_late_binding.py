"""Every function reads the module-level names it uses at the moment of use, so rebinding a module
attribute from outside changes later calls; a missing name falls back to the built-ins."""

import builtins
import json
import types
from pathlib import Path, PureWindowsPath

import pytest
from helpers.manifests import entry

from kestrix.skills import packaging

ALL_FLAGS = {"source": True, "wheel": True, "binary": True, "binary_full": True}


@pytest.fixture
def templates(make_tree, manifest_writer):
    root = make_tree({"alpha": {"SKILL.md": "a", "data": {"VERSION.json": "{}"}}, "beta": {}})
    manifest_writer(root, {"skills": {"alpha": entry(**ALL_FLAGS), "beta": entry()}})
    return root


def test_replaced_builtin_templates_dir_is_used_by_every_fallback(monkeypatch, templates):
    monkeypatch.setattr(packaging, "get_builtin_templates_dir", lambda: templates)
    assert packaging.load_release_manifest()["skills"]["alpha"]["wheel"] is True
    assert [path.name for path in packaging.list_template_dirs()] == ["alpha", "beta"]
    assert packaging.selected_skill_names(profile="python-release", artifact="wheel") == ["alpha"]
    assert packaging.validate_release_manifest() == []
    assert packaging.skill_allowed("alpha", profile="binary-full", artifact="binary") is True
    assert [Path(source).name for source, _ in packaging.collect_skill_datas()] == [
        "SKILL.md",
        "VERSION.json",
        "manifest.json",
    ]


def test_rebound_profile_variable_is_read(monkeypatch):
    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", "binary-full")
    monkeypatch.setenv("OTHER_PROFILE", " internal ")
    monkeypatch.setattr(packaging, "PROFILE_ENV", "OTHER_PROFILE")
    assert packaging.current_profile() == "internal"


def test_rebound_manifest_filename_is_read_and_collected(monkeypatch, make_tree):
    root = make_tree({"alpha": {"SKILL.md": "a"}, "release.json": '{"skills": {}, "tag": 1}'})
    monkeypatch.setattr(packaging, "MANIFEST_FILENAME", "release.json")
    assert packaging.load_release_manifest(root) == {"skills": {}, "tag": 1}
    assert packaging.collect_skill_datas(profile="dev", templates_dir=root)[-1] == (
        str(root / "release.json"),
        str(Path("kestrix", "skills", "templates")),
    )


def test_rebound_json_decides_which_decoding_error_is_translated(monkeypatch, make_tree):
    root = make_tree({"manifest.json": "{"})
    stand_in = types.SimpleNamespace(loads=json.loads, JSONDecodeError=KeyError)
    monkeypatch.setattr(packaging, "json", stand_in)
    # The parser's error is no longer the module's idea of a decoding error, so it passes through.
    with pytest.raises(json.JSONDecodeError):
        packaging.load_release_manifest(root)
    stand_in.loads = lambda text: {"skills": {"from": "stand-in"}}
    assert packaging.load_release_manifest(root) == {"skills": {"from": "stand-in"}}


def test_rebound_error_class_is_raised(monkeypatch, tmp_path):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(packaging, "SkillReleaseManifestError", Replacement)
    with pytest.raises(Replacement, match="^未找到 Skill 发版清单: "):
        packaging.load_release_manifest(tmp_path)
    with pytest.raises(Replacement, match="^未知 Skill 构建 profile: nightly$"):
        packaging._profile_key("nightly", "wheel")


def test_rebound_profile_table(monkeypatch):
    monkeypatch.setattr(packaging, "_PROFILE_KEYS", {"nightly": {"wheel": "wheel"}, "empty": {}})
    assert packaging._profile_key("nightly", "wheel") == "wheel"
    with pytest.raises(packaging.SkillReleaseManifestError, match="^未知 Skill 构建 profile: python-release$"):
        packaging._profile_key("python-release", "wheel")
    # An empty mapping counts as an unknown profile, not as one without artifacts.
    with pytest.raises(packaging.SkillReleaseManifestError, match="^未知 Skill 构建 profile: empty$"):
        packaging._profile_key("empty", "wheel")


def test_rebound_os_environment(monkeypatch):
    monkeypatch.setattr(packaging, "os", types.SimpleNamespace(environ={"KESTRIX_SKILL_PROFILE": "binary-full"}))
    assert packaging.current_profile() == "binary-full"


def test_rebound_path_class_builds_the_destinations(monkeypatch, templates):
    monkeypatch.setattr(packaging, "Path", PureWindowsPath)
    datas = packaging.collect_skill_datas(profile="binary-full", templates_dir=templates)
    assert [destination for _, destination in datas] == [
        "kestrix\\skills\\templates\\alpha",
        "kestrix\\skills\\templates\\alpha\\data",
        "kestrix\\skills\\templates",
    ]


def test_rebound_path_class_makes_the_locations(monkeypatch, tmp_path):
    class Marked(type(Path())):
        pass

    monkeypatch.setattr(packaging, "Path", Marked)
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", str(tmp_path))
    assert type(packaging.get_central_skills_dir()) is Marked
    assert type(packaging.get_builtin_templates_dir()) is Marked


def test_rebound_file_moves_the_builtin_templates(monkeypatch, tmp_path):
    monkeypatch.setattr(packaging, "__file__", str(tmp_path / "elsewhere" / "packaging.so"))
    assert packaging.get_builtin_templates_dir() == tmp_path.resolve() / "elsewhere" / "templates"


def test_admission_functions_call_each_other_through_the_namespace(monkeypatch, templates):
    calls = []

    def recording_allowed(name, **keywords):
        calls.append((name, keywords))
        return name == "beta"

    monkeypatch.setattr(packaging, "skill_allowed", recording_allowed)
    assert packaging.selected_skill_names(profile="python-release", artifact="wheel", templates_dir=templates) == ["beta"]
    manifest = packaging.load_release_manifest(templates)
    expected_keywords = {
        "profile": "python-release",
        "artifact": "wheel",
        "manifest": manifest,
        "templates_dir": templates,
    }
    assert calls == [("alpha", expected_keywords), ("beta", expected_keywords)]


def test_selection_uses_the_rebound_lister_loader_and_profile(monkeypatch, templates):
    loads = []

    def counting_loader(root):
        loads.append(root)
        return {"skills": {"zeta": entry(wheel=True)}}

    monkeypatch.setattr(packaging, "load_release_manifest", counting_loader)
    monkeypatch.setattr(packaging, "list_template_dirs", lambda root: [root / "zeta", root / "alpha"])
    monkeypatch.setattr(packaging, "current_profile", lambda: "python-release")
    assert packaging.selected_skill_names(artifact="wheel", templates_dir=templates) == ["zeta"]
    # Loaded once for the whole selection, with the root by position.
    assert loads == [templates]


def test_skill_allowed_uses_the_rebound_loader_and_key(monkeypatch):
    received = []

    def loader(*args):
        received.append(args)
        return {"skills": {"alpha": {"custom": 1}}}

    monkeypatch.setattr(packaging, "load_release_manifest", loader)
    monkeypatch.setattr(packaging, "_profile_key", lambda profile, artifact: "custom")
    assert packaging.skill_allowed("alpha", profile="anything", artifact="x") is True
    assert received == [(None,)]


def test_pruning_removes_through_the_rebound_functions(monkeypatch, make_tree, manifest_writer, tmp_path):
    target = make_tree({"alpha": {}, "beta": {}, "__pycache__": {}}, tmp_path / "target")
    manifest_root = make_tree({"alpha": {}, "beta": {}}, tmp_path / "manifest")
    manifest_writer(manifest_root, {"skills": {"alpha": entry(wheel=True), "beta": entry()}})
    removed, junk_roots = [], []
    monkeypatch.setattr(packaging, "_remove_tree", removed.append)
    monkeypatch.setattr(packaging, "_remove_packaging_junk", junk_roots.append)
    kept = packaging.prune_templates_dir(
        target, profile="python-release", artifact="wheel", manifest_templates_dir=manifest_root
    )
    assert kept == ["alpha"]
    assert junk_roots == [target]
    # The junk remover was replaced, so __pycache__ is rejected like any other directory.
    assert sorted(path.name for path in removed) == ["__pycache__", "beta"]
    assert (target / "beta").is_dir()


def test_remove_tree_recurses_through_the_namespace(monkeypatch, make_tree, tmp_path):
    root = make_tree({"one": {"two": {"file": "x"}}, "file": "x"}, tmp_path / "tree")
    original = packaging._remove_tree
    visited = []

    def recording(path):
        visited.append(path.relative_to(tmp_path).as_posix())
        return original(path)

    monkeypatch.setattr(packaging, "_remove_tree", recording)
    original(root)
    assert visited == ["tree/one", "tree/one/two"]
    assert not root.exists()


def test_hygiene_asks_the_rebound_packable_test(monkeypatch, make_tree, manifest_writer):
    root = make_tree({"alpha": {"keep.txt": "k", "drop.txt": "d"}})
    manifest_writer(root, {"skills": {}})
    monkeypatch.setattr(packaging, "_is_packable_file", lambda path: path.name != "drop.txt")
    assert [Path(source).name for source, _ in packaging.collect_skill_datas(profile="dev", templates_dir=root)] == [
        "keep.txt",
        "manifest.json",
    ]
    packaging._remove_packaging_junk(root)
    assert sorted(path.name for path in root.rglob("*")) == ["alpha", "keep.txt", "manifest.json"]


def test_validation_lists_through_the_rebound_lister(monkeypatch, templates):
    monkeypatch.setattr(packaging, "list_template_dirs", lambda root: [root / "alpha", root / "ghost"])
    assert packaging.validate_release_manifest(templates) == [
        "模板目录未在 manifest 声明: ghost",
        "manifest 声明了不存在的模板目录: beta",
    ]


@pytest.mark.parametrize(
    ("name", "call"),
    [
        ("Path", lambda root: packaging.get_central_skills_dir()),
        ("sys", lambda root: packaging.get_central_skills_dir()),
        ("__file__", lambda root: packaging.get_builtin_templates_dir()),
        ("os", lambda root: packaging.current_profile()),
        ("PROFILE_ENV", lambda root: packaging.current_profile()),
        ("json", lambda root: packaging.load_release_manifest(root)),
        ("_PROFILE_KEYS", lambda root: packaging._profile_key("python-release", "wheel")),
        ("get_builtin_templates_dir", lambda root: packaging.list_template_dirs()),
        ("load_release_manifest", lambda root: packaging.validate_release_manifest(root)),
        ("_is_packable_file", lambda root: packaging._remove_packaging_junk(root)),
        # The recursion into "sub" needs the name.
        ("_remove_tree", lambda root, remove=packaging._remove_tree: remove(root / "tree")),
    ],
)
def test_a_deleted_name_raises_name_error(make_tree, manifest_writer, name, call):
    root = make_tree({"tree": {"sub": {}}, "notes.txt": "x"})
    manifest_writer(root, {"skills": {}})
    del vars(packaging)[name]
    with pytest.raises(NameError) as caught:
        call(root)
    assert str(caught.value) == f"name '{name}' is not defined"


def test_a_deleted_name_falls_back_to_the_builtins(monkeypatch, make_tree):
    root = make_tree({"release.json": '{"skills": {}}'})
    monkeypatch.setattr(builtins, "MANIFEST_FILENAME", "release.json", raising=False)
    del vars(packaging)["MANIFEST_FILENAME"]
    assert packaging.load_release_manifest(root) == {"skills": {}}


def test_rebinding_builtin_operations_has_no_effect(monkeypatch, make_tree, manifest_writer):
    root = make_tree({"b": {}, "a": {}})
    manifest_writer(root, {"skills": {"a": {}, "b": {}, "c": {}}})

    def refuse(*args, **kwargs):
        raise AssertionError("looked up by name")

    with monkeypatch.context() as patch:
        for name in ("sorted", "any", "set"):
            patch.setattr(builtins, name, refuse)
        problems = packaging.validate_release_manifest(root)
    assert problems[0] == "manifest 声明了不存在的模板目录: c"


class Loaded(dict):
    pass


@pytest.mark.parametrize(
    ("name", "replacement", "call", "message"),
    [
        (
            "os",
            types.SimpleNamespace(environ={"KESTRIX_SKILL_PROFILE": b" binary-full "}),
            lambda root: packaging.current_profile(),
            "Expected str, got bytes",
        ),
        (
            "_PROFILE_KEYS",
            {"nightly": {"wheel": 7}},
            lambda root: packaging._profile_key("nightly", "wheel"),
            "Expected str, got int",
        ),
        (
            "json",
            types.SimpleNamespace(loads=lambda text: Loaded(skills={}), JSONDecodeError=ValueError),
            lambda root: packaging.load_release_manifest(root),
            "Expected dict, got Loaded",
        ),
    ],
)
def test_results_of_replaced_collaborators_are_type_checked(monkeypatch, make_tree, name, replacement, call, message):
    root = make_tree({"manifest.json": "{}"})
    monkeypatch.setattr(packaging, name, replacement)
    with pytest.raises(TypeError) as caught:
        call(root)
    assert str(caught.value) == message


def test_profile_table_values_other_than_none_are_returned(monkeypatch):
    monkeypatch.setattr(packaging, "_PROFILE_KEYS", {"nightly": {"wheel": "", "sdist": None}})
    assert packaging._profile_key("nightly", "wheel") == ""
    with pytest.raises(packaging.SkillReleaseManifestError, match="^profile 'nightly' 不支持产物类型 'sdist'$"):
        packaging._profile_key("nightly", "sdist")
