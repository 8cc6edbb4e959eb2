"""No function of the packaging module may keep memory alive per call, on success or on failure.

Every path below is made once per test and reused, so pathlib's interning of path components does
not look like growth (see leakcheck.py).
"""

import types

import pytest
from helpers.callers import Mapping, Text

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError


@pytest.fixture
def world(make_tree, manifest_writer, tmp_path, monkeypatch):
    templates = make_tree(
        {
            "alpha": {"SKILL.md": "a", "data": {"VERSION.json": "{}"}, "sub": {"x.txt": "x"}},
            "beta": {"SKILL.md": "b"},
            "stray": {},
        },
        tmp_path / "templates",
    )
    manifest_writer(
        templates,
        {
            "default": {"binary": False},
            "skills": {
                "alpha": {"tier": "core", "reason": "r", "wheel": True, "binary": True, "binary_full": True},
                "beta": {"tier": "", "wheel": True, "binary_full": True},
                "gone": {"tier": "x", "reason": "y"},
            },
        },
    )
    broken = make_tree({"manifest.json": '{"skills": {},}'}, tmp_path / "broken")
    latin = make_tree({"manifest.json": b'{"skills": {"caf\xe9": {}}}'}, tmp_path / "latin")
    (tmp_path / "plain-file").write_text("x")
    target = tmp_path / "target"
    junk = tmp_path / "junk"

    def fill_target():
        (target / "alpha").mkdir(parents=True, exist_ok=True)
        (target / "stray" / "inner").mkdir(parents=True, exist_ok=True)
        (target / "stray" / "inner" / "f.txt").write_text("x")
        (target / "cached.pyc").write_bytes(b"\0")

    def fill_junk():
        (junk / "skill" / "__pycache__").mkdir(parents=True, exist_ok=True)
        (junk / "skill" / "__pycache__" / "m.pyc").write_bytes(b"\0")
        (junk / "skill" / ".DS_Store").write_bytes(b"\0")
        (junk / "skill" / "SKILL.md").write_text("x")

    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", " binary-full ")
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", str(tmp_path / "central"))
    return types.SimpleNamespace(
        templates=templates,
        broken=broken,
        latin=latin,
        plain_file=tmp_path / "plain-file",
        missing=tmp_path / "missing",
        target=target,
        fill_target=fill_target,
        junk=junk,
        fill_junk=fill_junk,
        tree=tmp_path / "tree",
        manifest=packaging.load_release_manifest(templates),
    )


def _prune(w, **keywords):
    def operation():
        w.fill_target()
        return packaging.prune_templates_dir(w.target, **keywords)

    return operation


def _remove_tree(w):
    def operation():
        (w.tree / "a" / "b").mkdir(parents=True, exist_ok=True)
        (w.tree / "a" / "b" / "f.txt").write_text("x")
        packaging._remove_tree(w.tree)

    return operation


def _junk(w):
    def operation():
        w.fill_junk()
        packaging._remove_packaging_junk(w.junk)

    return operation


# Calls per round. A one-block-per-call leak shows at any of these counts; the counts only keep
# the run short where each call creates and deletes files.
CALLS = 2000
READS = 500
WRITES = 200

p = packaging
MANIFEST_WITHOUT_GET_DEFAULT = {"default": [], "skills": {}}

# case: (make the operation from the fixture's world, calls per round)
SUCCESS = {
    "get_central_skills_dir": (lambda w: p.get_central_skills_dir, CALLS),
    "get_builtin_templates_dir": (lambda w: p.get_builtin_templates_dir, CALLS),
    "load_release_manifest": (lambda w: lambda: p.load_release_manifest(w.templates), READS),
    "list_template_dirs": (lambda w: lambda: p.list_template_dirs(w.templates), READS),
    "current_profile": (lambda w: p.current_profile, CALLS),
    "_profile_key": (lambda w: lambda: p._profile_key("python-release", "wheel"), CALLS),
    "skill_allowed/given": (
        lambda w: lambda: p.skill_allowed("alpha", profile="binary-minimal", artifact="binary", manifest=w.manifest),
        CALLS,
    ),
    "skill_allowed/loaded": (
        lambda w: lambda: p.skill_allowed("stray", profile="binary-minimal", artifact="binary", templates_dir=w.templates),
        READS,
    ),
    "selected_skill_names": (
        lambda w: lambda: p.selected_skill_names(artifact="binary", templates_dir=w.templates),
        READS,
    ),
    "prune_templates_dir": (
        lambda w: _prune(w, profile="python-release", artifact="wheel", manifest_templates_dir=w.templates),
        WRITES,
    ),
    "prune_templates_dir/dev": (lambda w: _prune(w, profile="dev", artifact="wheel"), WRITES),
    "collect_skill_datas": (lambda w: lambda: p.collect_skill_datas(templates_dir=w.templates), READS),
    "validate_release_manifest": (lambda w: lambda: p.validate_release_manifest(w.templates), READS),
    "_remove_tree": (_remove_tree, WRITES),
    "_is_packable_file": (lambda w: lambda: p._is_packable_file(w.templates / "alpha" / "SKILL.md"), CALLS),
    "_remove_packaging_junk": (_junk, WRITES),
}

# case: (make the operation, the exception every call raises, calls per round)
FAILURE = {
    "get_central_skills_dir/positional": (lambda w: lambda: p.get_central_skills_dir(1), TypeError, CALLS),
    "get_builtin_templates_dir/keyword": (lambda w: lambda: p.get_builtin_templates_dir(x=1), TypeError, CALLS),
    "load_release_manifest/invalid-json": (lambda w: lambda: p.load_release_manifest(w.broken), Error, READS),
    "load_release_manifest/missing": (lambda w: lambda: p.load_release_manifest(w.missing), Error, READS),
    "load_release_manifest/not-utf8": (lambda w: lambda: p.load_release_manifest(w.latin), UnicodeDecodeError, READS),
    "load_release_manifest/str-root": (lambda w: lambda: p.load_release_manifest(str(w.templates)), TypeError, CALLS),
    "list_template_dirs/file": (lambda w: lambda: p.list_template_dirs(w.plain_file), NotADirectoryError, READS),
    "current_profile/subclass": (lambda w: lambda: p.current_profile(Text("dev")), TypeError, CALLS),
    "current_profile/count": (lambda w: lambda: p.current_profile("a", "b"), TypeError, CALLS),
    "_profile_key/unknown": (lambda w: lambda: p._profile_key("release", "wheel"), Error, CALLS),
    "_profile_key/unsupported": (lambda w: lambda: p._profile_key("python-release", "binary"), Error, CALLS),
    "_profile_key/multiple": (lambda w: lambda: p._profile_key("dev", profile="dev"), TypeError, CALLS),
    "skill_allowed/default-without-get": (
        lambda w: lambda: p.skill_allowed("a", profile="python-release", artifact="wheel", manifest=MANIFEST_WITHOUT_GET_DEFAULT),
        AttributeError,
        CALLS,
    ),
    "skill_allowed/dict-subclass": (
        lambda w: lambda: p.skill_allowed("a", profile="dev", artifact="x", manifest=Mapping()),
        TypeError,
        CALLS,
    ),
    "skill_allowed/missing-keyword": (lambda w: lambda: p.skill_allowed("a", artifact="x"), TypeError, CALLS),
    "selected_skill_names/missing-artifact": (lambda w: lambda: p.selected_skill_names(profile="dev"), TypeError, CALLS),
    "selected_skill_names/unsupported": (
        lambda w: lambda: p.selected_skill_names(profile="python-release", artifact="binary", templates_dir=w.templates),
        Error,
        READS,
    ),
    "prune_templates_dir/unknown-profile": (
        lambda w: _prune(w, profile="Dev", artifact="wheel", manifest_templates_dir=w.templates),
        Error,
        WRITES,
    ),
    "prune_templates_dir/unexpected-keyword": (
        lambda w: lambda: p.prune_templates_dir(w.target, artifact="x", bogus=1),
        TypeError,
        CALLS,
    ),
    "collect_skill_datas/unsupported": (
        lambda w: lambda: p.collect_skill_datas(profile="python-release", templates_dir=w.templates),
        Error,
        READS,
    ),
    "collect_skill_datas/positional": (lambda w: lambda: p.collect_skill_datas(w.templates), TypeError, CALLS),
    "validate_release_manifest/invalid-json": (lambda w: lambda: p.validate_release_manifest(w.broken), Error, READS),
    "validate_release_manifest/count": (lambda w: lambda: p.validate_release_manifest(None, None), TypeError, CALLS),
    "_remove_tree/missing": (lambda w: lambda: p._remove_tree(w.missing), FileNotFoundError, READS),
    "_is_packable_file/not-a-path": (lambda w: lambda: p._is_packable_file(object()), AttributeError, CALLS),
    "_remove_packaging_junk/no-argument": (lambda w: lambda: p._remove_packaging_junk(), TypeError, CALLS),
}


@pytest.mark.parametrize(("make", "calls"), SUCCESS.values(), ids=SUCCESS.keys())
def test_success_paths_do_not_leak(world, leak_check, make, calls):
    leak_check(make(world), iterations=calls, warmup=calls // 10)


@pytest.mark.parametrize(("make", "raises", "calls"), FAILURE.values(), ids=FAILURE.keys())
def test_error_paths_do_not_leak(world, leak_check, make, raises, calls):
    leak_check(make(world), raises=raises, iterations=calls, warmup=calls // 10)


def test_every_function_has_both_paths_checked():
    function_type = type(packaging.current_profile)
    functions = {name for name, value in vars(packaging).items() if type(value) is function_type}
    assert len(functions) == 14
    assert {case.split("/")[0] for case in SUCCESS} == functions
    assert {case.split("/")[0] for case in FAILURE} == functions
