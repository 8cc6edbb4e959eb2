"""Which files may ship, removal of trees and packaging junk, and the data files of frozen builds."""

from pathlib import Path

import pytest
from helpers.manifests import entry

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError
DESTINATION = Path("kestrix", "skills", "templates")

# ---- _is_packable_file -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("relative", "kind", "expected"),
    [
        ("SKILL.md", "file", True),
        ("data/VERSION.json", "file", True),
        ("data", "directory", False),
        ("absent.md", "missing", False),
        (".DS_Store", "file", False),
        ("data/.DS_Store", "file", False),
        (".ds_store", "file", True),
        (".DS_Store.bak", "file", True),
        ("module.pyc", "file", False),
        ("module.pyo", "file", False),
        ("archive.tar.pyc", "file", False),
        ("module.PYC", "file", True),
        ("module.Pyo", "file", True),
        (".pyc", "file", True),
        ("module.pyc.txt", "file", True),
        ("module.pyd", "file", True),
        ("__pycache__/notes.txt", "file", False),
        ("a/__pycache__/b/notes.txt", "file", False),
        ("__PYCACHE__/notes.txt", "file", True),
        ("x__pycache__/notes.txt", "file", True),
        ("__pycache__", "file", False),
        ("linked.md", "link-to-file", True),
        ("linked-dir", "link-to-directory", False),
        ("dangling.md", "dangling-link", False),
    ],
)
def test_packable_file_rule(tmp_path, relative, kind, expected):
    path = tmp_path / "root" / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "file":
        path.write_text("x")
    elif kind == "directory":
        path.mkdir()
    elif kind == "link-to-file":
        (tmp_path / "real.md").write_text("x")
        path.symlink_to(tmp_path / "real.md")
    elif kind == "link-to-directory":
        path.symlink_to(tmp_path, target_is_directory=True)
    elif kind == "dangling-link":
        path.symlink_to(tmp_path / "nothing")
    assert packaging._is_packable_file(path) is expected


def test_a_cache_directory_above_the_root_also_refuses(monkeypatch, tmp_path):
    path = tmp_path / "__pycache__" / "root" / "SKILL.md"
    path.parent.mkdir(parents=True)
    path.write_text("x")
    assert packaging._is_packable_file(path) is False
    # Relative to a directory below the cache the component is not part of the path.
    monkeypatch.chdir(path.parent)
    assert packaging._is_packable_file(Path("SKILL.md")) is True


# ---- _remove_tree ------------------------------------------------------------------------------


class Recording(type(Path())):
    """Logs removals in order; children made by iterdir() share the class, so the log is complete."""

    log: list = []
    fail_on: str | None = None

    def unlink(self, missing_ok=False):
        if self.name == Recording.fail_on:
            raise PermissionError(self.name)
        Recording.log.append(("unlink", self.name))
        super().unlink(missing_ok)

    def rmdir(self):
        Recording.log.append(("rmdir", self.name))
        super().rmdir()


@pytest.fixture
def recording():
    Recording.log = []
    Recording.fail_on = None
    yield Recording
    Recording.fail_on = None


def test_remove_tree_on_an_empty_directory(tmp_path, recording):
    (tmp_path / "empty").mkdir()
    assert packaging._remove_tree(recording(tmp_path / "empty")) is None
    assert recording.log == [("rmdir", "empty")]
    assert not (tmp_path / "empty").exists()


def test_remove_tree_removes_bottom_up(make_tree, tmp_path, recording):
    root = make_tree({"f1": "x", "sub": {"f2": "x", "deeper": {"f3": "x"}, "empty": {}}, ".hidden": "x"}, tmp_path / "tree")
    packaging._remove_tree(recording(root))
    assert not root.exists()
    log = recording.log
    assert log[-1] == ("rmdir", "tree")
    position = {name: index for index, (_, name) in enumerate(log)}
    assert len(log) == 8
    assert position["f3"] < position["deeper"] < position["sub"]
    assert position["f2"] < position["sub"] and position["empty"] < position["sub"]


def test_remove_tree_stops_at_the_first_failure(make_tree, tmp_path, recording, listing):
    root = make_tree({"a": {"a1": "x"}, "b": {"stuck": "x", "nested": {"n": "x"}}, "c": "x"}, tmp_path / "tree")
    recording.fail_on = "stuck"
    with pytest.raises(PermissionError):
        packaging._remove_tree(recording(root))
    remaining = listing(root)
    # The failing entry and the directories that contain it stay; what went before stays gone.
    assert {"b/", "b/stuck"} <= remaining
    assert ("rmdir", "b") not in recording.log and ("rmdir", "tree") not in recording.log
    remaining_names = {Path(entry).name for entry in remaining}
    assert all(name not in remaining_names for _, name in recording.log)


@pytest.mark.parametrize(("kind", "error"), [("missing", FileNotFoundError), ("file", NotADirectoryError)])
def test_remove_tree_needs_a_directory(tmp_path, kind, error):
    path = tmp_path / "entry"
    if kind == "file":
        path.write_text("x")
    with pytest.raises(error):
        packaging._remove_tree(path)


@pytest.fixture
def outside(make_tree, tmp_path):
    return make_tree({"keep.txt": "x", "junk.pyc": b"\0", "inner": {"deep.txt": "x", "__pycache__": {"m.pyc": b"\0"}}}, tmp_path / "outside")


OUTSIDE = {"keep.txt", "junk.pyc", "inner/", "inner/deep.txt", "inner/__pycache__/", "inner/__pycache__/m.pyc"}


def test_remove_tree_on_a_link_removes_only_the_link(outside, tmp_path, listing):
    link = tmp_path / "link"
    link.symlink_to(outside, target_is_directory=True)
    packaging._remove_tree(link)
    assert not link.is_symlink() and not link.exists()
    assert listing(outside) == OUTSIDE


def test_remove_tree_unlinks_links_inside_without_descending(outside, make_tree, tmp_path, listing):
    root = make_tree({"sub": {}}, tmp_path / "tree")
    (root / "to-directory").symlink_to(outside, target_is_directory=True)
    (root / "sub" / "to-file").symlink_to(outside / "keep.txt")
    (root / "sub" / "dangling").symlink_to(tmp_path / "nothing")
    packaging._remove_tree(root)
    assert not root.exists()
    assert listing(outside) == OUTSIDE


# ---- _remove_packaging_junk --------------------------------------------------------------------


def test_junk_removal(make_tree, tmp_path, listing):
    root = make_tree(
        {
            "alpha": {
                "SKILL.md": "x",
                "helper.py": "x",
                "helper.pyc": b"\0",
                "legacy.pyo": b"\0",
                "LOUD.PYC": b"\0",
                ".DS_Store": b"\0",
                "__pycache__": {"helper.cpython-312.pyc": b"\0", "__pycache__": {"x.pyc": b"\0"}, "notes.txt": "x"},
                "data": {"VERSION.json": "{}", ".DS_Store": b"\0", "empty": {}},
            },
            "only-junk": {"a.pyc": b"\0"},
            "beta": {"__pycache__": "a regular file named like the cache"},
            ".hidden": {".DS_Store": b"\0", ".keep": ""},
            "__pycache__": {},
            "manifest.json": "{}",
        },
        tmp_path / "templates",
    )
    assert packaging._remove_packaging_junk(root) is None
    assert listing(root) == {
        "alpha/", "alpha/SKILL.md", "alpha/helper.py", "alpha/LOUD.PYC",
        "alpha/data/", "alpha/data/VERSION.json", "alpha/data/empty/",
        "only-junk/",
        "beta/",
        ".hidden/", ".hidden/.keep",
        "manifest.json",
    }  # fmt: skip


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_junk_removal_on_a_root_that_is_no_directory(tmp_path, kind):
    root = tmp_path / "root.pyc"
    if kind == "file":
        root.write_bytes(b"\0")
    assert packaging._remove_packaging_junk(root) is None
    assert root.exists() is (kind == "file")


def test_junk_removal_stays_inside_the_root(outside, make_tree, tmp_path, listing):
    root = make_tree({"alpha": {"SKILL.md": "x"}}, tmp_path / "templates")
    (root / "alpha" / "__pycache__").symlink_to(outside / "inner" / "__pycache__", target_is_directory=True)
    (root / "alpha" / "linked").symlink_to(outside, target_is_directory=True)
    (root / "alpha" / "linked.pyc").symlink_to(outside / "junk.pyc")
    packaging._remove_packaging_junk(root)
    assert listing(outside) == OUTSIDE
    assert listing(root) == {"alpha/", "alpha/SKILL.md", "alpha/linked"}


# ---- collect_skill_datas -----------------------------------------------------------------------


@pytest.fixture
def templates(make_tree, manifest_writer):
    root = make_tree(
        {
            "minimal": {
                "SKILL.md": "m",
                "b.txt": "b",
                "a.txt": "a",
                "a": {"x.txt": "x", "y": {"z.txt": "z"}},
                "data": {"VERSION.json": "{}"},
                "junk.pyc": b"\0",
                ".DS_Store": b"\0",
                "__pycache__": {"m.txt": "cached"},
            },
            "full": {"SKILL.md": "f"},
            "junk-only": {"a.pyc": b"\0", "__pycache__": {"b.txt": "x"}},
        }
    )
    manifest_writer(
        root,
        {
            "skills": {
                "minimal": entry(binary=True, binary_full=True),
                "full": entry(binary_full=True),
                "junk-only": entry(binary=True, binary_full=True),
            }
        },
    )
    return root


def _pair(root, relative):
    source = root / relative
    return (str(source), str(DESTINATION / source.parent.relative_to(root)))


# Path order: all files under a/ precede a.txt, which a plain string sort would put first.
MINIMAL = ["SKILL.md", "a/x.txt", "a/y/z.txt", "a.txt", "b.txt", "data/VERSION.json"]


def test_collect_for_the_minimal_binary(templates):
    datas = packaging.collect_skill_datas(templates_dir=templates)
    assert datas == [_pair(templates, "minimal/" + name) for name in MINIMAL] + [
        (str(templates / "manifest.json"), str(DESTINATION))
    ]
    assert all(type(pair) is tuple and len(pair) == 2 and all(type(part) is str for part in pair) for pair in datas)


def test_destinations_keep_the_skill_layout(templates):
    destinations = dict(packaging.collect_skill_datas(templates_dir=templates))
    assert destinations[str(templates / "minimal" / "a" / "y" / "z.txt")] == "kestrix/skills/templates/minimal/a/y"
    assert destinations[str(templates / "minimal" / "SKILL.md")] == "kestrix/skills/templates/minimal"
    assert destinations[str(templates / "manifest.json")] == "kestrix/skills/templates"


@pytest.mark.parametrize("profile", [None, ""])
def test_no_profile_means_binary_minimal_whatever_the_environment(monkeypatch, templates, profile):
    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", "binary-full")
    skills = {Path(source).relative_to(templates).parts[0] for source, _ in packaging.collect_skill_datas(profile=profile, templates_dir=templates)}
    assert skills == {"minimal", "manifest.json"}


@pytest.mark.parametrize(
    ("profile", "skills"),
    [
        ("binary-full", ["full", "minimal"]),
        ("dev", ["full", "minimal"]),
        ("internal", ["full", "minimal"]),
    ],
)
def test_skills_follow_the_selection(templates, profile, skills):
    datas = packaging.collect_skill_datas(profile=profile, templates_dir=templates)
    seen = []
    for source, _ in datas[:-1]:
        skill = Path(source).relative_to(templates).parts[0]
        if skill not in seen:
            seen.append(skill)
    assert seen == skills
    assert datas[-1] == (str(templates / "manifest.json"), str(DESTINATION))


def test_python_release_has_no_binary(templates):
    with pytest.raises(Error, match="^profile 'python-release' 不支持产物类型 'binary'$"):
        packaging.collect_skill_datas(profile="python-release", templates_dir=templates)


def test_selected_names_are_taken_in_the_order_yielded(monkeypatch, templates):
    calls = []

    def selection(**keywords):
        calls.append(keywords)
        return iter(["minimal", "ghost", "full"])

    monkeypatch.setattr(packaging, "selected_skill_names", selection)
    sources = [source for source, _ in packaging.collect_skill_datas(profile="binary-full", templates_dir=templates)]
    # A name without a directory contributes nothing.
    assert sources == [str(templates / "minimal" / name) for name in MINIMAL] + [
        str(templates / "full" / "SKILL.md"),
        str(templates / "manifest.json"),
    ]
    assert calls == [{"profile": "binary-full", "artifact": "binary", "templates_dir": templates}]


def test_root_without_manifest_has_no_manifest_pair(make_tree):
    root = make_tree({"solo": {"SKILL.md": "x"}})
    assert packaging.collect_skill_datas(profile="dev", templates_dir=root) == [_pair(root, "solo/SKILL.md")]


def test_collect_falls_back_to_the_builtin_root(monkeypatch, templates):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(templates))
    assert packaging.collect_skill_datas() == packaging.collect_skill_datas(templates_dir=templates)


def test_collect_changes_nothing_on_disk(templates, listing):
    before = listing(templates)
    packaging.collect_skill_datas(profile="dev", templates_dir=templates)
    assert listing(templates) == before


def test_shipped_templates_yield_existing_files():
    datas = packaging.collect_skill_datas()
    assert datas[-1][1] == str(DESTINATION)
    assert Path(datas[-1][0]).name == "manifest.json"
    assert all(Path(source).is_file() for source, _ in datas)
    assert all(Path(destination).parts[:3] == DESTINATION.parts for _, destination in datas)
