"""Skill directories, admission of one skill, and the admitted names of a build."""

import collections

import pytest
from helpers.manifests import entry

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError


def _wheel(manifest, name="alpha"):
    return packaging.skill_allowed(name, profile="python-release", artifact="wheel", manifest=manifest)


# ---- list_template_dirs ----------------------------------------------------------------------


def test_listing_of_a_missing_root_is_a_new_empty_list(tmp_path):
    first = packaging.list_template_dirs(tmp_path / "absent")
    second = packaging.list_template_dirs(tmp_path / "absent")
    assert first == [] and first is not second


def test_listing_keeps_every_directory_and_no_file(make_tree, manifest_writer):
    root = make_tree(
        {
            "b": {},
            "a": {"SKILL.md": "x"},
            "C": {},
            ".hidden": {},
            "__pycache__": {},
            "notes.txt": "x",
            "a.txt": "x",
        }
    )
    manifest_writer(root, {"skills": {}})
    result = packaging.list_template_dirs(root)
    assert result == [root / ".hidden", root / "C", root / "__pycache__", root / "a", root / "b"]
    assert all(type(path) is type(root) for path in result)


def test_listing_counts_a_link_to_a_directory(make_tree, tmp_path):
    outside = make_tree({}, tmp_path / "outside")
    root = make_tree({"real": {}})
    (root / "linked").symlink_to(outside, target_is_directory=True)
    (root / "dangling").symlink_to(tmp_path / "nothing")
    assert [path.name for path in packaging.list_template_dirs(root)] == ["linked", "real"]


@pytest.mark.parametrize("argument", ["missing", None, ""])
def test_listing_falls_back_to_the_builtin_root(monkeypatch, make_tree, argument):
    root = make_tree({"only": {}})
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(root))
    result = packaging.list_template_dirs() if argument == "missing" else packaging.list_template_dirs(argument)
    assert result == [root / "only"]


def test_listing_a_file_raises_not_a_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        packaging.list_template_dirs(tmp_path / "file")


# ---- skill_allowed -----------------------------------------------------------------------------


@pytest.mark.parametrize("profile", ["dev", "internal"])
@pytest.mark.parametrize("artifact", ["wheel", "binary", "", "anything"])
def test_unrestricted_profiles_admit_without_reading_anything(tmp_path, profile, artifact):
    result = packaging.skill_allowed(
        "no-such-skill", profile=profile, artifact=artifact, templates_dir=tmp_path / "absent"
    )
    assert result is True


@pytest.mark.parametrize(
    ("manifest", "expected"),
    [
        # The entry's own flag wins, even when false.
        ({"default": {"wheel": True}, "skills": {"alpha": entry(wheel=False)}}, False),
        ({"default": {"wheel": False}, "skills": {"alpha": entry(wheel=True)}}, True),
        # Without it the default decides, else the skill is refused.
        ({"default": {"wheel": True}, "skills": {"alpha": entry()}}, True),
        ({"default": {"source": True}, "skills": {"alpha": entry()}}, False),
        ({"skills": {"alpha": entry()}}, False),
        # Flags are read by truth value, whatever the text says.
        ({"skills": {"alpha": entry(wheel="no")}}, True),
        ({"skills": {"alpha": entry(wheel="false")}}, True),
        ({"skills": {"alpha": entry(wheel=2)}}, True),
        ({"skills": {"alpha": entry(wheel=-0.5)}}, True),
        ({"skills": {"alpha": entry(wheel=[0])}}, True),
        ({"skills": {"alpha": entry(wheel={"x": 0})}}, True),
        ({"skills": {"alpha": entry(wheel=0)}}, False),
        ({"skills": {"alpha": entry(wheel=0.0)}}, False),
        ({"skills": {"alpha": entry(wheel="")}}, False),
        ({"skills": {"alpha": entry(wheel=None)}}, False),
        ({"skills": {"alpha": entry(wheel=[])}}, False),
        ({"skills": {"alpha": entry(wheel={})}}, False),
        ({"default": {"wheel": "yes"}, "skills": {"alpha": entry()}}, True),
        ({"default": {"wheel": 0}, "skills": {"alpha": entry()}}, False),
        # An entry that is not an object reads as an empty one.
        ({"default": {"wheel": True}, "skills": {"alpha": True}}, True),
        ({"default": {"wheel": False}, "skills": {"alpha": "wheel"}}, False),
        ({"default": {"wheel": True}, "skills": {"alpha": ["wheel"]}}, True),
        ({"skills": {"alpha": True}}, False),
        # A subclass of dict still is an entry.
        ({"skills": {"alpha": collections.OrderedDict(wheel=True)}}, True),
        # Undeclared skills are decided by the default alone.
        ({"default": {"wheel": True}, "skills": {}}, True),
        ({"default": {"wheel": True}, "skills": {"alpha": None}}, True),
        ({"skills": {"beta": entry(wheel=True)}}, False),
        # Absent "skills" reads as empty when the caller hands the manifest in.
        ({"default": {"wheel": True}}, True),
    ],
)
def test_admission_flag(manifest, expected):
    assert _wheel(manifest) is expected


@pytest.mark.parametrize(
    ("profile", "artifact", "key"),
    [
        ("python-release", "sdist", "source"),
        ("python-release", "wheel", "wheel"),
        ("binary-minimal", "binary", "binary"),
        ("binary-full", "binary", "binary_full"),
    ],
)
def test_each_build_reads_its_own_key(profile, artifact, key):
    keys = ["source", "wheel", "binary", "binary_full"]
    only_this = {"skills": {"alpha": {name: name == key for name in keys}}}
    all_but_this = {"skills": {"alpha": {name: name != key for name in keys}}}
    assert packaging.skill_allowed("alpha", profile=profile, artifact=artifact, manifest=only_this) is True
    assert packaging.skill_allowed("alpha", profile=profile, artifact=artifact, manifest=all_but_this) is False


@pytest.mark.parametrize("default", [[], ["wheel"], "wheel", 1, None])
def test_default_without_get_fails_even_when_the_entry_decides(default):
    manifest = {"default": default, "skills": {"alpha": {"wheel": True}}}
    with pytest.raises(AttributeError, match="get"):
        _wheel(manifest)
    # The unrestricted profiles never look at it.
    assert packaging.skill_allowed("alpha", profile="dev", artifact="wheel", manifest=manifest) is True


@pytest.mark.parametrize("skills", [["alpha"], "alpha", None])
def test_caller_manifest_whose_skills_has_no_get_fails(skills):
    with pytest.raises(AttributeError, match="get"):
        _wheel({"skills": skills, "default": {"wheel": True}})


def test_an_empty_manifest_argument_loads_the_file(make_tree, manifest_writer):
    root = make_tree({})
    manifest_writer(root, {"skills": {"alpha": entry(wheel=True)}})
    assert packaging.skill_allowed("alpha", profile="python-release", artifact="wheel", manifest={}, templates_dir=root) is True
    assert packaging.skill_allowed("alpha", profile="python-release", artifact="wheel", templates_dir=root) is True
    assert packaging.skill_allowed("alpha", profile="python-release", artifact="sdist", templates_dir=root) is False


def test_a_given_manifest_makes_the_templates_root_irrelevant(tmp_path):
    assert packaging.skill_allowed(
        "alpha",
        profile="binary-minimal",
        artifact="binary",
        manifest={"skills": {"alpha": {"binary": True}}},
        templates_dir=tmp_path / "absent",
    ) is True


def test_without_root_the_builtin_manifest_decides(monkeypatch, make_tree, manifest_writer):
    root = make_tree({})
    manifest_writer(root, {"skills": {"alpha": entry(binary=True)}})
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(root))
    assert packaging.skill_allowed("alpha", profile="binary-minimal", artifact="binary") is True


def test_the_file_is_read_again_on_every_call(make_tree, manifest_writer):
    root = make_tree({})
    manifest_writer(root, {"skills": {"alpha": {"wheel": True}}})
    decide = lambda: packaging.skill_allowed("alpha", profile="python-release", artifact="wheel", templates_dir=root)  # noqa: E731
    assert decide() is True
    manifest_writer(root, {"skills": {"alpha": {"wheel": False}}})
    assert decide() is False


def test_missing_manifest_is_reported_before_an_unknown_profile(tmp_path):
    with pytest.raises(Error, match="^未找到 Skill 发版清单: "):
        packaging.skill_allowed("alpha", profile="DEV", artifact="wheel", templates_dir=tmp_path)


@pytest.mark.parametrize(
    ("profile", "artifact", "message"),
    [
        ("DEV", "wheel", "未知 Skill 构建 profile: DEV"),
        ("python-release", "binary", "profile 'python-release' 不支持产物类型 'binary'"),
    ],
)
def test_profile_errors_reach_the_caller(profile, artifact, message):
    with pytest.raises(Error) as caught:
        packaging.skill_allowed("alpha", profile=profile, artifact=artifact, manifest={"skills": {}})
    assert str(caught.value) == message


# ---- selected_skill_names ----------------------------------------------------------------------


@pytest.fixture
def three_skills(make_tree, manifest_writer):
    root = make_tree({"b": {}, "a": {}, "C": {}, "top.txt": "x"})
    manifest_writer(
        root,
        {
            "default": {"wheel": True},
            "skills": {
                "a": entry(wheel=True, binary=True),
                "b": entry(wheel=True),
                "C": entry(binary=True),
                "ghost": entry(wheel=True, binary=True),
            },
        },
    )
    return root


@pytest.mark.parametrize(
    ("profile", "artifact", "expected"),
    [
        ("dev", "anything", ["C", "a", "b"]),
        ("internal", "binary", ["C", "a", "b"]),
        ("python-release", "wheel", ["C", "a", "b"]),
        ("python-release", "sdist", []),
        ("binary-minimal", "binary", ["C", "a"]),
        ("binary-full", "binary", []),
    ],
)
def test_selection_keeps_path_order_and_skips_undeclared_paths(three_skills, profile, artifact, expected):
    assert packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=three_skills) == expected


def test_undeclared_directory_is_admitted_only_by_the_default(make_tree, manifest_writer):
    root = make_tree({"declared": {}, "stray": {}})
    manifest_writer(root, {"default": {"wheel": True, "source": False}, "skills": {"declared": entry(source=True)}})
    assert packaging.selected_skill_names(profile="python-release", artifact="wheel", templates_dir=root) == ["declared", "stray"]
    assert packaging.selected_skill_names(profile="python-release", artifact="sdist", templates_dir=root) == ["declared"]


@pytest.mark.parametrize("profile", [None, ""])
def test_selection_without_profile_uses_the_current_one(monkeypatch, three_skills, profile):
    assert packaging.selected_skill_names(profile=profile, artifact="binary", templates_dir=three_skills) == ["C", "a", "b"]
    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", "binary-minimal")
    assert packaging.selected_skill_names(profile=profile, artifact="binary", templates_dir=three_skills) == ["C", "a"]


def test_internal_selection_needs_no_manifest(make_tree):
    root = make_tree({"x": {}, "y": {}})
    assert packaging.selected_skill_names(profile="internal", artifact="wheel", templates_dir=root) == ["x", "y"]


def test_release_selection_without_manifest_fails_even_for_a_missing_root(tmp_path):
    with pytest.raises(Error) as caught:
        packaging.selected_skill_names(profile="python-release", artifact="wheel", templates_dir=tmp_path / "absent")
    assert str(caught.value) == "未找到 Skill 发版清单: " + str(tmp_path / "absent" / "manifest.json")


@pytest.mark.parametrize(("profile", "artifact"), [("nightly", "wheel"), ("python-release", "binary")])
def test_profile_errors_wait_for_the_first_skill_directory(make_tree, manifest_writer, profile, artifact):
    root = make_tree({"top.txt": "x"})
    manifest_writer(root, {"skills": {"declared": {}}})
    assert packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=root) == []
    (root / "skill").mkdir()
    with pytest.raises(Error):
        packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=root)


def test_selection_falls_back_to_the_builtin_root(monkeypatch, three_skills):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(three_skills))
    assert packaging.selected_skill_names(profile="binary-minimal", artifact="binary") == ["C", "a"]

