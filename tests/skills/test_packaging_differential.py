"""kestrix.skills.packaging against its plain-Python twin on generated templates trees and manifests.

The trees hold files, directories, symbolic links (to directories and files inside and outside the
tree, dangling, and to the tree's own root), hidden names, names that are not UTF-8, and packaging
junk at any depth. The manifests have wrong types at every level, invalid JSON and undecodable
bytes. Every operation runs on each side against a freshly built copy at the same path; results,
errors and the tree left behind must agree.
"""

from __future__ import annotations

import builtins
import json
import os
import types
from pathlib import Path, PurePosixPath

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kestrix.skills.packaging as native
import helpers.reference.packaging as twin
from helpers.callers import RecordingDict
from helpers.differential import clear, compare, environment, examples, outcome, rebound, sandbox_directory

PROFILES = ["dev", "internal", "python-release", "binary-minimal", "binary-full", "DEV", "release", ""]
ARTIFACTS = ["sdist", "wheel", "binary", "", "x"]
FLAGS = ["source", "wheel", "binary", "binary_full"]

# Names as bytes, so that names which are not UTF-8 can be made; case twins, hidden names, junk.
NAMES = [
    b"alpha", b"Alpha", b"beta", b"b", b".hidden", b"__pycache__", b".DS_Store", b"mod.pyc", b"mod.PYC",
    b".pyc", b"a.txt", b"a", b"SKILL.md", b"data", b"VERSION.json", b"manifest.json", b"\xe7\x94\x9f",
    b"sk\xff", b"\xfe\xfe",
]
SKILL_NAMES = [name for name in NAMES if name not in (b"manifest.json",)]
LINK_TARGETS = ["outside", "outside-file", "nowhere", "root", "sibling"]

json_scalars = st.none() | st.booleans() | st.integers(-2, 2) | st.floats(allow_nan=True) | st.sampled_from(["", " ", "x", "生"])
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from([*FLAGS, "tier", "reason", "x"]), inner, max_size=3),
    max_leaves=6,
)
entries = json_values | st.fixed_dictionaries({}, optional={key: json_values for key in [*FLAGS, "tier", "reason"]})
declared_names = st.sampled_from([os.fsdecode(name) for name in SKILL_NAMES] + ["missing", "ALPHA"])


def rarely(draw, one_in: int) -> bool:
    # An interior value: the generator favours the ends of a range.
    return draw(st.integers(0, one_in - 1)) == one_in // 2


@st.composite
def documents(draw):
    """A manifest document: mostly an object with "skills" and "default", any level possibly wrong."""
    if rarely(draw, 10):
        return draw(json_values)
    document = {}
    if draw(st.booleans()):
        document["default"] = draw(st.dictionaries(st.sampled_from(FLAGS), json_values, max_size=4) | json_values)
    if not rarely(draw, 8):
        skills = draw(st.dictionaries(declared_names, entries, max_size=6))
        document["skills"] = draw(json_values) if rarely(draw, 8) else skills
    if draw(st.booleans()):
        document["extra"] = draw(json_values)
    return document


manifest_files = st.one_of(
    documents().map(lambda document: ("json", document)),
    st.sampled_from(
        [
            ("absent", None),
            ("directory", None),
            ("bytes", b""),
            ("bytes", b'{"skills": {},}'),
            ("bytes", b'\xef\xbb\xbf{"skills": {}}'),
            ("bytes", b'{"skills": {"\xff": {}}}'),
            ("bytes", b'{"skills": {"a": {"wheel": NaN}}, "skills": {"alpha": {"wheel": Infinity}}}'),
        ]
    ),
)

nodes = st.recursive(
    st.one_of(
        st.sampled_from([b"", b"text", b"\x00\xff"]).map(lambda content: ("file", content)),
        st.sampled_from(LINK_TARGETS).map(lambda target: ("link", target)),
    ),
    lambda children: st.dictionaries(st.sampled_from(NAMES), children, max_size=4).map(lambda tree: ("dir", tree)),
    max_leaves=12,
)
trees = st.dictionaries(st.sampled_from(SKILL_NAMES), nodes, max_size=6)


def materialise(directory: bytes, tree: dict, sandbox: bytes) -> None:
    os.makedirs(directory, exist_ok=True)
    for name, (kind, content) in tree.items():
        path = os.path.join(directory, name)
        if kind == "file":
            with open(path, "wb") as handle:
                handle.write(content)
        elif kind == "dir":
            materialise(path, content, sandbox)
        else:
            target = {
                "outside": os.path.join(sandbox, b"outside"),
                "outside-file": os.path.join(sandbox, b"outside", b"precious.txt"),
                "nowhere": b"nowhere",
                "root": os.path.join(sandbox, b"templates"),
                "sibling": b"alpha",
            }[content]
            os.symlink(target, path)


def build(sandbox: Path, tree: dict, manifest: tuple) -> None:
    """The templates root sandbox/templates and a directory outside it that links point into."""
    clear(sandbox)
    (sandbox / "outside" / "nested").mkdir(parents=True)
    (sandbox / "outside" / "precious.txt").write_text("keep")
    (sandbox / "outside" / "nested" / "x.pyc").write_bytes(b"\0")
    root = os.fsencode(sandbox / "templates")
    materialise(root, tree, os.fsencode(sandbox))
    kind, content = manifest
    manifest_path = os.path.join(root, b"manifest.json")
    if kind == "json":
        text = json.dumps(content, ensure_ascii=True)
        with open(manifest_path, "w", encoding="utf-8") as handle:
            handle.write(text)
    elif kind == "bytes":
        with open(manifest_path, "wb") as handle:
            handle.write(content)
    elif kind == "directory":
        os.mkdir(manifest_path)


def paths_below(root: Path) -> list[Path]:
    found = [root]
    for directory, names, files in os.walk(root):
        found.extend(Path(directory) / name for name in [*names, *files])
    return sorted(found)


@pytest.fixture(scope="module")
def sandbox():
    with sandbox_directory() as directory:
        yield directory


def operations(module, root: Path, profile: str, artifact: str, manifest, entry: Path):
    """Every operation of the module on one templates root, as a name and a call."""
    return {
        "list_template_dirs": lambda: module.list_template_dirs(root),
        "load_release_manifest": lambda: module.load_release_manifest(root),
        "validate_release_manifest": lambda: module.validate_release_manifest(root),
        "selected_skill_names": lambda: module.selected_skill_names(profile=profile, artifact=artifact, templates_dir=root),
        "skill_allowed": lambda: [
            module.skill_allowed(
                path.name, profile=profile, artifact=artifact, manifest=manifest, templates_dir=root
            )
            for path in sorted(root.iterdir())
        ],
        "collect_skill_datas": lambda: module.collect_skill_datas(profile=profile, templates_dir=root),
        "prune_templates_dir": lambda: module.prune_templates_dir(root, profile=profile, artifact=artifact),
        "prune_by_another_manifest": lambda: module.prune_templates_dir(
            root / "alpha", profile=profile, artifact=artifact, manifest_templates_dir=root
        ),
        "_remove_packaging_junk": lambda: module._remove_packaging_junk(root),
        "_remove_tree": lambda: module._remove_tree(entry),
        "_is_packable_file": lambda: [module._is_packable_file(path) for path in paths_below(root)],
    }


@examples(700)
@given(
    tree=trees,
    manifest=manifest_files,
    profile=st.sampled_from(PROFILES),
    artifact=st.sampled_from(ARTIFACTS),
    environment_profile=st.sampled_from([None, " binary-full ", "internal", "  "]),
    given_manifest=st.none() | documents().filter(lambda document: type(document) is dict),
    entry=st.sampled_from(SKILL_NAMES),
    operation=st.sampled_from(
        [
            "list_template_dirs", "load_release_manifest", "validate_release_manifest", "selected_skill_names",
            "skill_allowed", "collect_skill_datas", "prune_templates_dir", "prune_by_another_manifest",
            "_remove_packaging_junk", "_remove_tree", "_is_packable_file",
        ]
    ),
)
def test_generated_trees_and_manifests(
    sandbox, tree, manifest, profile, artifact, environment_profile, given_manifest, entry, operation
):
    root = sandbox / "templates"
    entry_path = root / os.fsdecode(entry)

    def run(module):
        return operations(module, root, profile, artifact, given_manifest, entry_path)[operation]

    with environment(KESTRIX_BUILTIN_TEMPLATES_DIR=str(root), KESTRIX_SKILL_PROFILE=environment_profile):
        compare(lambda: build(sandbox, tree, manifest), run(native), run(twin), sandbox)


# ---- rebound module attributes ------------------------------------------------------------------


def json_with(**attributes):
    """A stand-in for the json module: its loads, dumps and JSONDecodeError unless given."""
    stand_in = types.SimpleNamespace(loads=json.loads, dumps=json.dumps, JSONDecodeError=json.JSONDecodeError)
    vars(stand_in).update(attributes)
    return stand_in


class NotAnError:
    def __init__(self, message):
        self.message = message


ROOT_MANIFEST = {
    "default": {"wheel": True},
    "skills": {"alpha": {"tier": "t", "reason": "r", "wheel": False, "binary": True}, "beta": {}},
}

# The attribute, its value (or "delete"), the manifest file's bytes (None: ROOT_MANIFEST,
# "directory": a directory in its place), the call.
REBINDINGS = [
    pytest.param("_PROFILE_KEYS", {"p": {"a": 1}}, None, lambda m, root: m._profile_key("p", "a"), id='profile table: an admission key that is not text'),
    pytest.param("_PROFILE_KEYS", {"p": {}}, None, lambda m, root: m._profile_key("p", "a"), id='profile table: a profile without artifacts'),
    pytest.param("_PROFILE_KEYS", {"p": []}, None, lambda m, root: m._profile_key("p", "a"), id='profile table: artifacts that are not a mapping'),
    pytest.param("_PROFILE_KEYS", None, None, lambda m, root: m._profile_key("binary-full", "binary"), id='profile table: None'),
    pytest.param("_PROFILE_KEYS", "delete", None, lambda m, root: m._profile_key("binary-full", "binary"), id='profile table: deleted'),
    pytest.param("json", json_with(JSONDecodeError=ValueError), b"\xff{", lambda m, root: m.load_release_manifest(root), id='json: a broad decode error and bytes that are not UTF-8'),
    pytest.param("json", json_with(JSONDecodeError=Exception), "directory", lambda m, root: m.load_release_manifest(root), id='json: Exception as decode error and a directory as manifest'),
    pytest.param("json", json_with(JSONDecodeError=ValueError), b"{,}", lambda m, root: m.load_release_manifest(root), id='json: a broad decode error and invalid JSON'),
    pytest.param("json", json_with(JSONDecodeError=42), b"{,}", lambda m, root: m.load_release_manifest(root), id='json: a decode error that is no class'),
    pytest.param("json", json_with(JSONDecodeError=(KeyError, json.JSONDecodeError)), b"{,}", lambda m, root: m.load_release_manifest(root), id='json: a tuple of decode errors'),
    pytest.param("json", types.SimpleNamespace(loads=json.loads), b"{,}", lambda m, root: m.load_release_manifest(root), id='json: no decode error'),
    pytest.param("json", json_with(loads=lambda text: [1]), None, lambda m, root: m.load_release_manifest(root), id='json: loads gives a list'),
    pytest.param("json", "delete", b"{,}", lambda m, root: m.load_release_manifest(root), id='json: deleted'),
    pytest.param("MANIFEST_FILENAME", "other.json", None, lambda m, root: m.load_release_manifest(root), id='manifest file name: another name'),
    pytest.param("MANIFEST_FILENAME", 7, None, lambda m, root: m.collect_skill_datas(templates_dir=root), id='manifest file name: not text'),
    pytest.param("SkillReleaseManifestError", KeyError, None, lambda m, root: m._profile_key("nope", "x"), id='manifest error: KeyError'),
    pytest.param("SkillReleaseManifestError", NotAnError, None, lambda m, root: m._profile_key("nope", "x"), id='manifest error: not an exception'),
    pytest.param("SkillReleaseManifestError", NotAnError, b"{,}", lambda m, root: m.load_release_manifest(root), id='manifest error: not an exception, for invalid JSON'),
    pytest.param("SkillReleaseManifestError", lambda message: 1 / 0, b"{,}", lambda m, root: m.load_release_manifest(root), id='manifest error: a class that fails, for invalid JSON'),
    pytest.param("SkillReleaseManifestError", "delete", b"{,}", lambda m, root: m.load_release_manifest(root), id='manifest error: deleted, for invalid JSON'),
    pytest.param("get_builtin_templates_dir", lambda: Path("/nonexistent-root"), None, lambda m, root: m.load_release_manifest(), id='built-in root: a missing directory'),
    pytest.param("get_builtin_templates_dir", lambda: "a string", None, lambda m, root: m.list_template_dirs(""), id='built-in root: text'),
    pytest.param("list_template_dirs", lambda root: [Path("b/x"), PurePosixPath("a/y")], None, lambda m, root: m.validate_release_manifest(root), id='listing: paths of other roots'),
    pytest.param("list_template_dirs", lambda root: [root / "alpha", root / "alpha"], None, lambda m, root: m.prune_templates_dir(root, profile="internal", artifact="x"), id='listing: one directory twice'),
    pytest.param("load_release_manifest", lambda root=None: {"skills": {"alpha": {"wheel": 1}}, "default": []}, None, lambda m, root: m.selected_skill_names(profile="python-release", artifact="wheel", templates_dir=root), id='loader: a default that is a list'),
    pytest.param("load_release_manifest", lambda root=None: {"skills": []}, None, lambda m, root: m.validate_release_manifest(root), id='loader: skills that are a list'),
    pytest.param("_profile_key", lambda profile, artifact: None, None, lambda m, root: m.skill_allowed("alpha", profile="binary-full", artifact="x", templates_dir=root), id='profile key: none'),
    pytest.param("_profile_key", lambda profile, artifact: "tier", None, lambda m, root: m.skill_allowed("alpha", profile="binary-full", artifact="x", templates_dir=root), id='profile key: tier'),
    pytest.param("skill_allowed", lambda name, **options: name.startswith("a"), None, lambda m, root: m.collect_skill_datas(templates_dir=root), id='admission: by name'),
    pytest.param("selected_skill_names", lambda **options: ["beta", "nowhere", "alpha", "beta"], None, lambda m, root: m.prune_templates_dir(root, profile="binary-full", artifact="binary"), id='selection: unknown and repeated names'),
    pytest.param("selected_skill_names", lambda **options: ["nowhere", "beta"], None, lambda m, root: m.collect_skill_datas(templates_dir=root), id='selection: a name without a directory'),
    pytest.param("current_profile", lambda: "binary-minimal", None, lambda m, root: m.selected_skill_names(artifact="binary", templates_dir=root), id='current profile: binary-minimal'),
    pytest.param("current_profile", lambda: None, None, lambda m, root: m.selected_skill_names(artifact="binary", templates_dir=root), id='current profile: None'),
    pytest.param("current_profile", lambda: 5, None, lambda m, root: m.prune_templates_dir(root, artifact="binary"), id='current profile: a number'),
    pytest.param("_is_packable_file", lambda path: path.suffix != ".md", None, lambda m, root: m._remove_packaging_junk(root), id='packable files: only .md refused'),
    pytest.param("_is_packable_file", lambda path: True, None, lambda m, root: m.collect_skill_datas(profile="dev", templates_dir=root), id='packable files: everything'),
    pytest.param("_remove_tree", lambda path: None, None, lambda m, root: m.prune_templates_dir(root, profile="binary-full", artifact="binary"), id='tree removal: does nothing'),
    pytest.param("_remove_packaging_junk", lambda root: None, None, lambda m, root: m.prune_templates_dir(root, profile="internal", artifact="x"), id='junk removal: does nothing'),
    pytest.param("Path", PurePosixPath, None, lambda m, root: m.collect_skill_datas(templates_dir=root), id='Path: pure paths, for data collection'),
    pytest.param("Path", PurePosixPath, None, lambda m, root: m.get_central_skills_dir(), id='Path: pure paths, for the central directory'),
    pytest.param("Path", str, None, lambda m, root: m.get_builtin_templates_dir(), id='Path: str'),
    pytest.param("__file__", "/elsewhere/packaging.so", None, lambda m, root: m.get_builtin_templates_dir(), id='module file: elsewhere'),
    pytest.param("__file__", None, None, lambda m, root: m.get_builtin_templates_dir(), id='module file: None'),
    pytest.param("PROFILE_ENV", "KESTRIX_OTHER_PROFILE", None, lambda m, root: m.current_profile(), id='profile variable: another variable'),
    pytest.param("PROFILE_ENV", 3, None, lambda m, root: m.current_profile(), id='profile variable: not text'),
    pytest.param("os", types.SimpleNamespace(environ={"KESTRIX_SKILL_PROFILE": 7}), None, lambda m, root: m.current_profile(), id='os: an environment of numbers'),
    pytest.param("os", types.SimpleNamespace(environ={"KESTRIX_CENTRAL_SKILLS_DIR": " ~/c "}), None, lambda m, root: m.get_central_skills_dir(), id='os: an environment with a home-relative directory'),
    pytest.param("sys", types.SimpleNamespace(platform="win32"), None, lambda m, root: m.get_central_skills_dir(), id='sys: Windows'),
    pytest.param("sys", types.SimpleNamespace(platform="linux", _MEIPASS=""), None, lambda m, root: m.get_builtin_templates_dir(), id='sys: an empty bundle directory'),
    pytest.param("sys", types.SimpleNamespace(platform="linux", _MEIPASS=3), None, lambda m, root: m.get_builtin_templates_dir(), id='sys: a bundle directory that is a number'),
    pytest.param("sys", "delete", None, lambda m, root: m.get_central_skills_dir(), id='sys: deleted'),
]


def build_rebinding_root(sandbox: Path, manifest) -> Path:
    clear(sandbox)
    root = sandbox / "templates"
    for relative in ("alpha/data", "beta", "gamma"):
        (root / relative).mkdir(parents=True)
    (root / "alpha" / "SKILL.md").write_text("a")
    (root / "alpha" / "notes.md").write_text("n")
    (root / "beta" / "x.pyc").write_bytes(b"\0")
    path = root / "manifest.json"
    if manifest is None:
        path.write_text(json.dumps(ROOT_MANIFEST), encoding="utf-8")
    elif manifest == "directory":
        path.mkdir()
    else:
        path.write_bytes(manifest)
    return root


@pytest.mark.parametrize(("name", "value", "manifest", "operation"), REBINDINGS)
def test_rebound_attributes_are_used_alike(sandbox, name, value, manifest, operation):
    root = sandbox / "templates"
    with environment(
        KESTRIX_BUILTIN_TEMPLATES_DIR=None,
        KESTRIX_CENTRAL_SKILLS_DIR=None,
        KESTRIX_SKILL_PROFILE=None,
        KESTRIX_OTHER_PROFILE=" python-release ",
        LOCALAPPDATA=None,
        HOME="/home/differential",
    ):
        with rebound([native, twin], name, None if value == "delete" else value, delete=value == "delete"):
            compare(
                lambda: build_rebinding_root(sandbox, manifest),
                lambda: operation(native, root),
                lambda: operation(twin, root),
                sandbox,
            )


def logged_manifest():
    return {
        "default": RecordingDict(wheel=True),
        "skills": RecordingDict(alpha=RecordingDict(tier="t", reason="r", wheel=0), beta=RecordingDict(tier=" ", reason="r")),
    }


def lookups_of_load(module, root):
    document = RecordingDict(skills={})
    with rebound([module], "json", json_with(loads=lambda text: document)):
        return outcome(lambda: module.load_release_manifest(root)), [document.calls]


def lookups_of_profile_key(module, root):
    table = RecordingDict({"python-release": RecordingDict(wheel="wheel")})
    with rebound([module], "_PROFILE_KEYS", table):
        return outcome(lambda: module._profile_key("python-release", "wheel")), [table.calls, table["python-release"].calls]


def lookups_of_admission(module, root):
    manifest = logged_manifest()
    result = outcome(
        lambda: [
            module.skill_allowed(name, profile="python-release", artifact="wheel", manifest=manifest)
            for name in ("alpha", "beta", "gamma")
        ]
    )
    skills = manifest["skills"]
    return result, [manifest["default"].calls, skills.calls, skills["alpha"].calls, skills["beta"].calls]


def lookups_of_validation(module, root):
    manifest = logged_manifest()
    with rebound([module], "load_release_manifest", lambda templates_dir=None: manifest):
        result = outcome(lambda: module.validate_release_manifest(root))
    skills = manifest["skills"]
    return result, [manifest["default"].calls, skills["alpha"].calls, skills["beta"].calls]


@pytest.mark.parametrize(
    "lookups", [lookups_of_load, lookups_of_profile_key, lookups_of_admission, lookups_of_validation]
)
def test_mapping_lookups_pass_the_arguments_of_the_algorithm(sandbox, lookups):
    """A lookup that the algorithm makes with ``get(key)`` passes no fallback; one that names a
    fallback passes exactly that one. Mappings other than exact dicts see the difference."""
    root = build_rebinding_root(sandbox, None)
    assert lookups(native, root) == lookups(twin, root)


def test_names_missing_from_the_module_come_from_its_own_builtins():
    """Not from the builtins of whatever frame calls the function."""
    foreign = {"__builtins__": {"_PROFILE_KEYS": {"binary-full": {"binary": "from the caller"}}}}
    with rebound([native, twin], "_PROFILE_KEYS", delete=True):
        results = [
            outcome(lambda: eval("module._profile_key('binary-full', 'binary')", foreign, {"module": module}))
            for module in (native, twin)
        ]
        assert results[0] == results[1]
        assert results[1][1].message == "name '_PROFILE_KEYS' is not defined"
        with rebound([builtins], "_PROFILE_KEYS", {"binary-full": {"binary": "built in"}}):
            assert native._profile_key("binary-full", "binary") == twin._profile_key("binary-full", "binary") == "built in"
