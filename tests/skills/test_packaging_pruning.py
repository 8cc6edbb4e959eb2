"""Cutting a copied templates tree down to the skills a build admits."""

import pytest
from helpers.manifests import entry

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError


@pytest.fixture
def manifest_root(make_tree, manifest_writer, tmp_path):
    """The root whose manifest decides: its own directories are what selection can admit."""
    root = make_tree({"Zed": {}, "alpha": {}, "beta": {}, "filed": {}, "ghost": {}}, tmp_path / "source")
    manifest_writer(
        root,
        {
            "skills": {
                "Zed": entry(wheel=True),
                "alpha": entry(wheel=True, source=True),
                "beta": entry(wheel=False, source=True),
                "filed": entry(wheel=True),
                "ghost": entry(wheel=True),
            }
        },
    )
    return root


@pytest.fixture
def target(make_tree, tmp_path):
    return make_tree(
        {
            "Zed": {"SKILL.md": "z"},
            "alpha": {"SKILL.md": "a", "data": {"VERSION.json": "{}", "old.pyc": b"\0"}, "__pycache__": {"m.pyc": b"\0"}},
            "ALPHA": {"SKILL.md": "A"},
            "beta": {"SKILL.md": "b", "nested": {"deep.txt": "d"}},
            "extra": {},
            "filed": "a regular file that carries an admitted name",
            "manifest.json": "{}",
            "notes.pyc": b"\0",
            ".DS_Store": b"\0",
            "__pycache__": {"x.pyc": b"\0"},
        },
        tmp_path / "target",
    )


AFTER_JUNK = {
    "ALPHA/", "ALPHA/SKILL.md",
    "Zed/", "Zed/SKILL.md",
    "alpha/", "alpha/SKILL.md", "alpha/data/", "alpha/data/VERSION.json",
    "beta/", "beta/SKILL.md", "beta/nested/", "beta/nested/deep.txt",
    "extra/",
    "filed",
    "manifest.json",
}  # fmt: skip


@pytest.mark.parametrize("profile", ["dev", "internal"])
def test_unrestricted_profiles_only_remove_junk(target, listing, tmp_path, profile):
    kept = packaging.prune_templates_dir(
        target, profile=profile, artifact="anything", manifest_templates_dir=tmp_path / "no-manifest"
    )
    assert kept == ["ALPHA", "Zed", "alpha", "beta", "extra"]
    assert listing(target) == AFTER_JUNK


def test_release_profile_removes_rejected_skill_directories(target, manifest_root, listing):
    kept = packaging.prune_templates_dir(
        target, profile="python-release", artifact="wheel", manifest_templates_dir=manifest_root
    )
    # Sorted by code point; "filed" exists only as a file, "ghost" not at all.
    assert kept == ["Zed", "alpha", "filed"]
    removed = {entry for entry in AFTER_JUNK if entry.split("/")[0] in {"ALPHA", "beta", "extra"}}
    assert listing(target) == AFTER_JUNK - removed


def test_each_artifact_prunes_by_its_own_flag(target, manifest_root, listing):
    kept = packaging.prune_templates_dir(
        target, profile="python-release", artifact="sdist", manifest_templates_dir=manifest_root
    )
    assert kept == ["alpha", "beta"]
    assert {entry.split("/")[0] for entry in listing(target)} == {"alpha", "beta", "filed", "manifest.json"}


def test_the_two_kinds_of_result_are_ordered_differently(monkeypatch, target, manifest_root):
    def reversed_listing(root):
        return sorted((child for child in root.iterdir() if child.is_dir()), reverse=True)

    monkeypatch.setattr(packaging, "list_template_dirs", reversed_listing)
    # The unrestricted result keeps the lister's order ...
    assert packaging.prune_templates_dir(target, profile="dev", artifact="wheel") == [
        "extra", "beta", "alpha", "Zed", "ALPHA",
    ]  # fmt: skip
    # ... the restricted one is sorted whatever the selection yields.
    monkeypatch.setattr(packaging, "selected_skill_names", lambda **kw: ["filed", "alpha", "Zed", "alpha"])
    assert packaging.prune_templates_dir(
        target, profile="python-release", artifact="wheel", manifest_templates_dir=manifest_root
    ) == ["Zed", "alpha", "filed"]


def test_missing_target_does_nothing(monkeypatch, tmp_path):
    def must_not_run(*args, **kwargs):
        raise AssertionError("called for a missing target")

    for name in ("current_profile", "selected_skill_names", "_remove_packaging_junk", "get_builtin_templates_dir"):
        monkeypatch.setattr(packaging, name, must_not_run)
    result = packaging.prune_templates_dir(tmp_path / "absent", profile="python-release", artifact="wheel")
    assert result == []
    assert not (tmp_path / "absent").exists()


@pytest.mark.parametrize("profile", [None, ""])
def test_no_profile_means_the_current_one(monkeypatch, target, manifest_root, profile):
    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", "python-release")
    kept = packaging.prune_templates_dir(target, profile=profile, artifact="wheel", manifest_templates_dir=manifest_root)
    assert kept == ["Zed", "alpha", "filed"]


@pytest.mark.parametrize("profile", [None, ""])
def test_no_profile_and_nothing_configured_is_dev(target, listing, profile):
    kept = packaging.prune_templates_dir(target, profile=profile, artifact="wheel")
    assert kept == ["ALPHA", "Zed", "alpha", "beta", "extra"]
    assert listing(target) == AFTER_JUNK


def test_profile_spelled_in_another_case_goes_through_the_manifest(target, manifest_root, listing):
    with pytest.raises(Error, match="^未知 Skill 构建 profile: Dev$"):
        packaging.prune_templates_dir(target, profile="Dev", artifact="wheel", manifest_templates_dir=manifest_root)
    # Junk removal ran first; nothing else was touched.
    assert listing(target) == AFTER_JUNK


def test_manifest_failure_leaves_the_target_cleaned_but_whole(target, listing, tmp_path):
    with pytest.raises(Error, match="^未找到 Skill 发版清单: "):
        packaging.prune_templates_dir(
            target, profile="binary-full", artifact="binary", manifest_templates_dir=tmp_path / "absent"
        )
    assert listing(target) == AFTER_JUNK


def test_given_manifest_root_skips_the_builtin_lookup(monkeypatch, target, manifest_root):
    def must_not_run():
        raise AssertionError("built-in templates looked up")

    monkeypatch.setattr(packaging, "get_builtin_templates_dir", must_not_run)
    calls = []
    original = packaging.selected_skill_names

    def recording(**keywords):
        calls.append(keywords)
        return original(**keywords)

    monkeypatch.setattr(packaging, "selected_skill_names", recording)
    packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary", manifest_templates_dir=manifest_root)
    assert calls == [{"profile": "binary-minimal", "artifact": "binary", "templates_dir": manifest_root}]


def test_without_manifest_root_the_builtin_manifest_decides(monkeypatch, target, manifest_root):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(manifest_root))
    assert packaging.prune_templates_dir(target, profile="python-release", artifact="wheel") == ["Zed", "alpha", "filed"]


def test_manifest_is_never_read_from_the_target(target, manifest_root):
    (target / "manifest.json").write_text('{"skills": {"beta": {"wheel": true}}}', encoding="utf-8")
    kept = packaging.prune_templates_dir(target, profile="python-release", artifact="wheel", manifest_templates_dir=manifest_root)
    assert "beta" not in kept and not (target / "beta").exists()


def test_unsupported_artifact_is_reported(target, manifest_root):
    with pytest.raises(Error, match="^profile 'binary-full' 不支持产物类型 'wheel'$"):
        packaging.prune_templates_dir(target, profile="binary-full", artifact="wheel", manifest_templates_dir=manifest_root)


def test_rejected_link_loses_only_the_link(make_tree, manifest_root, tmp_path, listing):
    outside = make_tree({"keep.txt": "outside", "inner": {"deep.txt": "outside"}}, tmp_path / "outside")
    target = make_tree({"alpha": {}, "beta": {"link-in-skill": "placeholder"}}, tmp_path / "target")
    (target / "beta" / "link-in-skill").unlink()
    (target / "beta" / "link-in-skill").symlink_to(outside, target_is_directory=True)
    (target / "linked-skill").symlink_to(outside, target_is_directory=True)

    kept = packaging.prune_templates_dir(
        target, profile="python-release", artifact="wheel", manifest_templates_dir=manifest_root
    )
    assert kept == ["alpha"]
    assert listing(target) == {"alpha/"}
    assert listing(outside) == {"keep.txt", "inner/", "inner/deep.txt"}
