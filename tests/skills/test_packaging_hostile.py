"""Every packaging function called as an adversarial caller would call it.

Paths, mappings, flags and module attributes below raise, answer with odd types, or change what the
function is walking in the middle of the call. The outcome must be what a plain Python rendition of
the function's algorithm gives on the same objects (the same exception with the same message, or
the same result), and nothing may crash. Where an operation can be repeated with fixed inputs, it
also goes through the leak check.
"""

import gc
import json
import types
from pathlib import Path

import pytest
from helpers.callers import RecordingDict, outcome
from helpers.hostile import Colliding, Raising, Truth, ahead_of, answer

from kestrix.skills import packaging

pytestmark = pytest.mark.usefixtures("gc_threshold")

Error = packaging.SkillReleaseManifestError


class OneArgumentMapping:
    """A mapping whose `get` takes the key alone, as many mapping types do."""

    def __init__(self, content, keys=None):
        self.content = content
        self.keys = keys  # a list that records the keys asked for, if given

    def get(self, key):
        if self.keys is not None:
            self.keys.append(key)
        return self.content.get(key)


class KeyAloneDict(dict):
    """A dict whose `get` also accepts the key alone."""

    def get(self, key, *default):
        return dict.get(self, key, *default)


class FakeDir:
    """A skill directory as list_template_dirs yields it: only its `name` is read."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"FakeDir({self.name!r})"


# --- _profile_key and its table -----------------------------------------------------------------


def test_the_profile_table_is_read_with_a_get_of_one_argument(leak_check):
    outer_keys, inner_keys = [], []
    inner = OneArgumentMapping({"wheel": "wheel"}, inner_keys)
    packaging._PROFILE_KEYS = OneArgumentMapping({"python-release": inner}, outer_keys)
    assert packaging._profile_key("python-release", "wheel") == "wheel"
    assert (outer_keys, inner_keys) == (["python-release"], ["wheel"])
    inner.keys = None
    packaging._PROFILE_KEYS = OneArgumentMapping({"python-release": inner})
    with pytest.raises(Error) as raised:
        packaging._profile_key("python-release", "binary")
    assert str(raised.value) == "profile 'python-release' 不支持产物类型 'binary'"
    with pytest.raises(Error) as raised:
        packaging._profile_key("release", "wheel")
    assert str(raised.value) == "未知 Skill 构建 profile: release"
    manifest = {"skills": {"a": {"wheel": True}, "b": {"wheel": False}}}
    assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest) is True
    assert packaging.skill_allowed("b", profile="python-release", artifact="wheel", manifest=manifest) is False
    leak_check(lambda: packaging._profile_key("python-release", "wheel"))
    leak_check(lambda: packaging._profile_key("release", "wheel"), raises=Error)


def test_a_table_rebound_during_its_own_lookup_is_not_looked_up_again():
    class Rebinding:
        def get(self, key, default=None):
            packaging._PROFILE_KEYS = {"python-release": {"wheel": "second"}}
            return {"wheel": "first"}

    packaging._PROFILE_KEYS = Rebinding()
    assert packaging._profile_key("python-release", "wheel") == "first"
    assert packaging._profile_key("python-release", "wheel") == "second"


def emptied_table():
    table = {}
    key = Colliding("python-release", table.clear)
    table.update(ahead_of(key, {"python-release": {"wheel": "wheel"}}, arm=True))
    return table


@pytest.mark.parametrize(
    "table, expected",
    [
        ({"p": []}, (Error, "未知 Skill 构建 profile: p")),
        ({"p": ["a"]}, (AttributeError, "'list' object has no attribute 'get'")),
        ({"p": {"a": 5}}, (TypeError, "Expected str, got int")),
        ({"p": {"a": None}}, (Error, "profile 'p' 不支持产物类型 'a'")),
        ({"p": {"a": ""}}, ("result", "")),
        ({"p": Raising("truth of the artifacts")}, (ZeroDivisionError, "truth of the artifacts")),
        (None, (AttributeError, "'NoneType' object has no attribute 'get'")),
    ],
    ids=["empty", "list", "int-key", "none-key", "empty-key", "raising", "no-table"],
)
def test_odd_profile_tables(table, expected, leak_check):
    packaging._PROFILE_KEYS = table
    assert outcome(lambda: packaging._profile_key("p", "a")) == expected
    if expected[0] != "result":
        leak_check(lambda: packaging._profile_key("p", "a"), raises=expected[0])


def test_a_table_that_asks_for_another_key_while_it_is_read():
    class Reentering:
        def get(self, key, default=None):
            if key == "outer":
                # The same function, again, in the middle of its own lookup.
                assert packaging._profile_key("inner", "a") == "from inner"
                return {"a": "from outer"}
            return {"a": "from inner"}

    packaging._PROFILE_KEYS = Reentering()
    assert packaging._profile_key("outer", "a") == "from outer"


def test_an_entry_that_asks_for_another_decision_while_it_is_read():
    class Entry(dict):
        def get(self, key, default=None):
            return packaging.skill_allowed("b", profile="python-release", artifact="wheel", manifest=manifest)

    manifest = {"skills": {"a": Entry(), "b": {"wheel": 1}}}
    assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest) is True


def test_a_table_emptied_while_it_is_searched_has_no_profile():
    packaging._PROFILE_KEYS = emptied_table()
    with pytest.raises(Error) as raised:
        packaging._profile_key("python-release", "wheel")
    assert str(raised.value) == "未知 Skill 构建 profile: python-release"


class Replacement(LookupError):
    pass


@pytest.mark.parametrize(
    "replacement, expected",
    [
        (lambda message: message, (TypeError, "exceptions must derive from BaseException")),
        (lambda message: Raising("constructor").missing, (ZeroDivisionError, "constructor")),
        (Replacement, (Replacement, "未知 Skill 构建 profile: release")),
    ],
    ids=["returns-text", "raises", "other-class"],
)
def test_the_error_class_rebound_to_odd_callables(replacement, expected, leak_check):
    packaging.SkillReleaseManifestError = replacement
    assert outcome(lambda: packaging._profile_key("release", "wheel")) == expected
    leak_check(lambda: packaging._profile_key("release", "wheel"), raises=expected[0])


# --- load_release_manifest ----------------------------------------------------------------------


@pytest.fixture
def unreadable(make_tree):
    """Templates roots whose manifest cannot be read: a directory, and bytes that are not UTF-8."""
    directory = make_tree({"manifest.json": {}}, make_tree({}) / "directory")
    latin = make_tree({"manifest.json": b'{"skills": {"caf\xe9": {}}}'}, make_tree({}) / "latin")
    return {"directory": (directory, IsADirectoryError), "latin": (latin, UnicodeDecodeError)}


@pytest.mark.parametrize("which", ["directory", "latin"])
@pytest.mark.parametrize(
    "decoding_error",
    [Exception, BaseException, ValueError, (OSError, ValueError)],
    ids=["Exception", "BaseException", "ValueError", "tuple"],
)
def test_read_errors_pass_through_whatever_counts_as_a_decoding_error(unreadable, which, decoding_error, leak_check):
    # Reading is not parsing: only the parser's failure may become the manifest error.
    root, expected = unreadable[which]
    packaging.json = types.SimpleNamespace(loads=json.loads, JSONDecodeError=decoding_error)
    with pytest.raises(expected) as raised:
        packaging.load_release_manifest(root)
    assert type(raised.value) is expected
    leak_check(lambda: packaging.load_release_manifest(root), raises=expected)


def test_a_broad_decoding_error_class_still_translates_parser_failures(make_tree):
    root = make_tree({"manifest.json": "{"})

    def loads(text):
        raise KeyError("parser")

    packaging.json = types.SimpleNamespace(loads=loads, JSONDecodeError=Exception)
    with pytest.raises(Error) as raised:
        packaging.load_release_manifest(root)
    assert str(raised.value) == "Skill 发版清单 JSON 无效: " + str(root / "manifest.json")
    assert type(raised.value.__cause__) is KeyError


@pytest.mark.parametrize(
    "decoding_error",
    [5, None, "JSONDecodeError", (json.JSONDecodeError, 5)],
    ids=["int", "none", "str", "tuple-with-int"],
)
def test_a_decoding_error_that_is_not_a_class_cannot_be_caught(make_tree, decoding_error, leak_check):
    root = make_tree({"manifest.json": "{"})
    packaging.json = types.SimpleNamespace(loads=json.loads, JSONDecodeError=decoding_error)
    with pytest.raises(TypeError) as raised:
        packaging.load_release_manifest(root)
    assert str(raised.value) == "catching classes that do not inherit from BaseException is not allowed"
    assert type(raised.value.__context__) is json.JSONDecodeError
    leak_check(lambda: packaging.load_release_manifest(root), raises=TypeError)
    # A manifest that parses never asks what a decoding error is.
    make_tree({"manifest.json": '{"skills": {}}'}, root)
    assert packaging.load_release_manifest(root) == {"skills": {}}


def test_a_missing_decoding_error_attribute_fails_with_the_decoding_error_as_context(make_tree):
    root = make_tree({"manifest.json": "{"})
    packaging.json = types.SimpleNamespace(loads=json.loads)
    with pytest.raises(AttributeError) as raised:
        packaging.load_release_manifest(root)
    assert str(raised.value) == "'types.SimpleNamespace' object has no attribute 'JSONDecodeError'"
    assert type(raised.value.__context__) is json.JSONDecodeError


def test_a_parsed_dict_subclass_is_read_with_a_get_of_one_argument(make_tree):
    root = make_tree({"manifest.json": "{}"})
    parsed = RecordingDict(skills={})
    packaging.json = types.SimpleNamespace(loads=lambda text: parsed, JSONDecodeError=json.JSONDecodeError)
    with pytest.raises(TypeError) as raised:
        packaging.load_release_manifest(root)
    assert str(raised.value) == "Expected dict, got RecordingDict"
    assert parsed.calls == [("skills",)]
    parsed["skills"] = []
    with pytest.raises(Error) as raised:
        packaging.load_release_manifest(root)
    assert str(raised.value) == "Skill 发版清单必须包含 skills 对象"


def test_the_error_class_is_looked_up_before_the_path_is_formatted():
    class Old(Exception):
        pass

    class New(Exception):
        pass

    class ManifestPath:
        def exists(self):
            return False

        def __str__(self):
            packaging.SkillReleaseManifestError = New
            return "formatted"

    class Root:
        def __truediv__(self, name):
            return ManifestPath()

    packaging.SkillReleaseManifestError = Old
    with pytest.raises(Old) as raised:
        packaging.load_release_manifest(Root())
    assert str(raised.value) == "未找到 Skill 发版清单: formatted"


class HostileRoot:
    """A templates root whose manifest path misbehaves in one chosen way."""

    def __init__(self, **behaviour):
        self.behaviour = behaviour

    def __truediv__(self, name):
        return HostileManifest(self.behaviour)


class HostileManifest:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def exists(self):
        return self.behaviour.get("exists", True)

    def read_text(self, *, encoding):
        text = self.behaviour["text"]
        return answer(text)

    def __str__(self):
        return self.behaviour.get("str", "hostile/manifest.json")


@pytest.mark.parametrize(
    "behaviour, expected",
    [
        ({"exists": Raising("exists")}, (ZeroDivisionError, "exists")),
        ({"exists": 0, "str": 5}, (TypeError, "__str__ returned non-string (type int)")),
        ({"exists": ""}, (Error, "未找到 Skill 发版清单: hostile/manifest.json")),
        ({"text": b'{"skills": {}}'}, ("result", {"skills": {}})),
        ({"text": 5}, (TypeError, "the JSON object must be str, bytes or bytearray, not int")),
        ({"text": PermissionError(13, "refused")}, (PermissionError, "[Errno 13] refused")),
        ({"text": "[1]"}, (Error, "Skill 发版清单根节点必须是对象")),
    ],
    ids=["exists-raises", "str-not-text", "exists-false", "bytes", "int", "read-error", "list"],
)
def test_hostile_manifest_paths(behaviour, expected, leak_check):
    root = HostileRoot(**behaviour)
    assert outcome(lambda: packaging.load_release_manifest(root)) == expected
    if expected[0] != "result":
        leak_check(lambda: packaging.load_release_manifest(root), raises=expected[0])


def test_a_root_whose_truth_raises():
    with pytest.raises(ZeroDivisionError, match="^root$"):
        packaging.load_release_manifest(Raising("root"))


# --- current_profile ----------------------------------------------------------------------------


class Stripped:
    def __init__(self, result):
        self.result = result

    def strip(self):
        return self.result


class Subtext(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (Stripped(5), (TypeError, "Expected str, got int")),
        (Stripped(0), ("result", "dev")),
        (Stripped(Subtext("binary-full")), (TypeError, "Expected str, got Subtext")),
        (Stripped(Raising("truth of the profile")), (ZeroDivisionError, "truth of the profile")),
        (5, (AttributeError, "'int' object has no attribute 'strip'")),
    ],
    ids=["int", "false", "str-subclass", "raising", "no-strip"],
)
def test_odd_environment_values(value, expected, leak_check):
    class Environ:
        def get(self, name, default):
            return value

    packaging.os = types.SimpleNamespace(environ=Environ())
    assert outcome(packaging.current_profile) == expected
    if expected[0] != "result":
        leak_check(packaging.current_profile, raises=expected[0])


# --- list_template_dirs -------------------------------------------------------------------------


class Child:
    def __init__(self, name, is_dir=True):
        self.name = name
        self.answer = is_dir

    def is_dir(self):
        return answer(self.answer)

    def __lt__(self, other):
        return self.name < other.name

    def __repr__(self):
        return f"Child({self.name!r})"


class ListedRoot:
    def __init__(self, children, exists=True):
        self.children = children
        self.answer = exists

    def exists(self):
        return self.answer

    def iterdir(self):
        return self.children() if callable(self.children) else self.children


def unorderable():
    class Plain:
        def is_dir(self):
            return True

    return [Plain(), Plain()]


@pytest.mark.parametrize(
    "root, expected",
    [
        (ListedRoot([], exists=Raising("exists")), (ZeroDivisionError, "exists")),
        (ListedRoot(5), (TypeError, "'int' object is not iterable")),
        (ListedRoot([Child("a", is_dir=OSError(5, "is_dir"))]), (OSError, "[Errno 5] is_dir")),
        (ListedRoot([Child("a", is_dir=Raising("truth of is_dir"))]), (ZeroDivisionError, "truth of is_dir")),
        (ListedRoot(unorderable), (TypeError, "'<' not supported between instances of 'Plain' and 'Plain'")),
        (ListedRoot([Child("b"), Child("x", is_dir=0), Child("a", is_dir="yes")]), ("result", "[Child('a'), Child('b')]")),
    ],
    ids=["exists-raises", "not-iterable", "is-dir-raises", "is-dir-truth-raises", "unorderable", "odd-answers"],
)
def test_hostile_roots_to_list(root, expected, leak_check):
    assert outcome(lambda: repr(packaging.list_template_dirs(root))) == expected
    if expected[0] != "result":
        leak_check(lambda: packaging.list_template_dirs(root), raises=expected[0])


# --- skill_allowed ------------------------------------------------------------------------------


@pytest.mark.parametrize("colliding_with, expected", [("default", False), ("skills", True)])
def test_a_manifest_emptied_while_it_is_searched(colliding_with, expected):
    manifest = {}
    key = Colliding(colliding_with, manifest.clear)
    manifest.update(ahead_of(key, {"default": {"wheel": True}, "skills": {"a": {"wheel": False}}}, arm=True))
    assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest) is expected


def test_an_entry_that_empties_everything_it_was_found_in():
    class Entry(dict):
        def get(self, key, default=None):
            manifest["skills"].clear()
            manifest.clear()
            packaging._profile_key = None
            return "admitted"

    manifest = {"default": {"wheel": False}, "skills": {"a": Entry()}}
    assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest) is True
    with pytest.raises(TypeError) as raised:
        packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest={"skills": {}})
    assert str(raised.value) == "'NoneType' object is not callable"


class Sized:
    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "flag, expected",
    [
        (Truth(ZeroDivisionError("flag")), (ZeroDivisionError, "flag")),
        (Truth(1), (TypeError, "__bool__ should return bool, returned int")),
        (Sized(), ("result", False)),
        (object(), ("result", True)),
    ],
    ids=["raises", "not-bool", "empty", "plain-object"],
)
@pytest.mark.parametrize("where", ["entry", "default"])
def test_flags_with_odd_truth(flag, expected, where, leak_check):
    if where == "entry":
        manifest = {"skills": {"a": {"wheel": flag}}}
    else:
        manifest = {"default": {"wheel": flag}, "skills": {"a": []}}

    def decide():
        return packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest)

    assert outcome(decide) == expected
    leak_check(decide, raises=None if expected[0] == "result" else expected[0])


@pytest.mark.parametrize(
    "loaded, expected",
    [
        ([], (AttributeError, "'list' object has no attribute 'get'")),
        (Raising("manifest get"), (ZeroDivisionError, "manifest get")),
        ({"skills": {"a": {"wheel": 1}}}, ("result", True)),
    ],
    ids=["list", "raising", "dict"],
)
def test_a_rebound_loader_result_is_used_unchecked(loaded, expected):
    packaging.load_release_manifest = lambda templates_dir: loaded
    assert outcome(lambda: packaging.skill_allowed("a", profile="python-release", artifact="wheel")) == expected


# --- selected_skill_names -----------------------------------------------------------------------


def test_skill_allowed_is_looked_up_before_the_name_is_read(tmp_path):
    decided = []

    def first(name, **options):
        decided.append(("first", name))
        return True

    def second(name, **options):
        decided.append(("second", name))
        return False

    class Rebinding:
        @property
        def name(self):
            packaging.skill_allowed = second
            return "a"

    packaging.skill_allowed = first
    packaging.list_template_dirs = lambda root: [Rebinding(), FakeDir("b")]
    # As in `skill_allowed(directory.name, ...)`: the callee is fetched before its arguments.
    assert packaging.selected_skill_names(profile="dev", artifact="x", templates_dir=tmp_path) == ["a"]
    assert decided == [("first", "a"), ("second", "b")]


class NameRaising:
    @property
    def name(self):
        raise ZeroDivisionError("name")


@pytest.mark.parametrize(
    "directories, expected",
    [
        (lambda: [NameRaising()], (ZeroDivisionError, "name")),
        (lambda: [FakeDir(5)], (TypeError, "Argument 'skill_name' has incorrect type (expected str, got int)")),
        (lambda: [FakeDir(Subtext("a"))], (TypeError, "Argument 'skill_name' has incorrect type (expected str, got Subtext)")),
        (lambda: 5, (TypeError, "'int' object is not iterable")),
        (lambda: (FakeDir(name) for name in "ab"), ("result", ["a", "b"])),
    ],
    ids=["name-raises", "int-name", "str-subclass-name", "not-iterable", "generator"],
)
def test_listed_directories_with_odd_names(tmp_path, directories, expected, leak_check):
    packaging.list_template_dirs = lambda root: directories()

    def select():
        return packaging.selected_skill_names(profile="internal", artifact="x", templates_dir=tmp_path)

    assert outcome(select) == expected
    if expected[0] != "result":
        leak_check(select, raises=expected[0])


class Profile:
    """A profile that compares however it is told to."""

    def __init__(self, equal):
        self.equal = equal

    def __eq__(self, other):
        return answer(self.equal)

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "profile, directories, expected",
    [
        (Profile(ZeroDivisionError("compared")), [FakeDir("a")], (ZeroDivisionError, "compared")),
        (5, [FakeDir("a")], (TypeError, "Argument 'profile' has incorrect type (expected str, got int)")),
        (5, [], ("result", [])),
        (Profile(True), [FakeDir("a")], (TypeError, "Argument 'profile' has incorrect type (expected str, got Profile)")),
    ],
    ids=["comparison-raises", "int", "int-nothing-listed", "equal-to-everything"],
)
def test_a_rebound_current_profile_with_odd_results(manifest_writer, tmp_path, profile, directories, expected):
    manifest_writer(tmp_path, {"skills": {}})
    packaging.current_profile = lambda: profile
    packaging.list_template_dirs = lambda root: directories
    assert outcome(lambda: packaging.selected_skill_names(artifact="x", templates_dir=tmp_path)) == expected


# --- validate_release_manifest ------------------------------------------------------------------


@pytest.fixture
def declared(tmp_path):
    """Rebinds the loader and the listing: ``declared(skills, present_names)``."""

    def declare(skills, present):
        packaging.load_release_manifest = lambda root: {"skills": skills}
        packaging.list_template_dirs = lambda root: [FakeDir(name) for name in present]
        return tmp_path / "nowhere"

    return declare


def test_entry_flags_are_read_with_a_get_of_one_argument(declared, leak_check):
    entry = RecordingDict(reason="r", tier="t", wheel=True)
    root = declared({"a": entry}, ["a"])
    problems = ["a: 发版准入 Skill 必须包含 SKILL.md", "a: 发版准入 Skill 必须包含 data/VERSION.json"]
    assert packaging.validate_release_manifest(root) == problems
    assert entry.calls == [("reason", ""), ("tier", ""), ("source",), ("wheel",)]
    root = declared({"a": KeyAloneDict(reason="r", tier="t", binary_full=1)}, ["a"])
    assert packaging.validate_release_manifest(root) == problems
    leak_check(lambda: packaging.validate_release_manifest(root))


def test_an_entry_that_empties_the_skills_mid_check(declared):
    class Entry(dict):
        def get(self, key, *default):
            skills.clear()
            return dict.get(self, key, *default)

    skills = {"a": Entry(reason="r", tier="t"), "b": {"reason": "r", "tier": "t"}}
    root = declared(skills, ["a", "b"])
    with pytest.raises(KeyError) as raised:
        packaging.validate_release_manifest(root)
    assert raised.value.args == ("b",)


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return answer(self.text)


@pytest.mark.parametrize(
    "reason, expected",
    [
        (Text(5), (TypeError, "__str__ returned non-string (type int)")),
        (Text(Stripped("")), (TypeError, "__str__ returned non-string (type Stripped)")),
        (Text(Subtext(" ")), ("result", ["a: reason 不能为空"])),
        (Text(ZeroDivisionError("reason")), (ZeroDivisionError, "reason")),
    ],
    ids=["str-int", "str-object", "str-blank-subclass", "raising"],
)
def test_text_fields_with_odd_conversions(declared, reason, expected, leak_check):
    root = declared({"a": {"reason": reason, "tier": "t"}}, ["a"])
    assert outcome(lambda: packaging.validate_release_manifest(root)) == expected
    if expected[0] != "result":
        leak_check(lambda: packaging.validate_release_manifest(root), raises=expected[0])


def test_a_blank_text_that_strips_to_something_odd(declared):
    class Blank(str):
        def strip(self):
            return Truth(False)

    root = declared({"a": {"reason": Text(Blank("x")), "tier": "t"}}, ["a"])
    assert packaging.validate_release_manifest(root) == ["a: reason 不能为空"]


def test_names_that_are_not_text(declared):
    root = declared({}, [5])
    with pytest.raises(TypeError) as raised:
        packaging.validate_release_manifest(root)
    assert str(raised.value) == 'can only concatenate str (not "int") to str'


def test_skills_that_iterate_their_own_way(declared):
    class Skills(dict):
        def __iter__(self):
            yield from ("a", "ghost")

    root = declared(Skills(a={"reason": "r", "tier": "t"}, hidden={}), ["a", "hidden"])
    assert packaging.validate_release_manifest(root) == [
        "模板目录未在 manifest 声明: hidden",
        "manifest 声明了不存在的模板目录: ghost",
    ]


# --- prune_templates_dir ------------------------------------------------------------------------


class Target:
    """A target templates directory: fixed children, and `/` answers with existence by name."""

    def __init__(self, children, present=()):
        self.children = children
        self.present = set(present)

    def exists(self):
        return True

    def iterdir(self):
        return iter(self.children)

    def __truediv__(self, name):
        return types.SimpleNamespace(exists=lambda: name in self.present)


@pytest.fixture
def pruning():
    removed = []
    packaging._remove_packaging_junk = lambda target: None
    packaging._remove_tree = removed.append
    return removed


def test_remove_tree_is_looked_up_after_the_child_is_tested(pruning):
    second = []

    class Rebinding:
        def is_dir(self):
            return True

        @property
        def name(self):
            packaging._remove_tree = second.append
            return "drop"

    child = Rebinding()
    packaging.selected_skill_names = lambda **options: ["keep"]
    target = Target([child, Child("keep")], present=["keep"])
    assert packaging.prune_templates_dir(target, profile="python-release", artifact="wheel", manifest_templates_dir=1) == ["keep"]
    assert (pruning, second) == ([], [child])


def test_admitted_names_changed_during_the_final_walk(pruning):
    names = ["a-" + "x" * 20, "b-" + "x" * 20]

    class Growing(Target):
        def __truediv__(self, name):
            for holder in gc.get_referrers(name):
                if type(holder) is set:
                    holder.add("c-" + "x" * 20)
            return super().__truediv__(name)

    packaging.selected_skill_names = lambda **options: names
    with pytest.raises(RuntimeError) as raised:
        packaging.prune_templates_dir(Growing([]), profile="python-release", artifact="wheel", manifest_templates_dir=1)
    assert str(raised.value) == "Set changed size during iteration"


@pytest.mark.parametrize(
    "selected, expected",
    [
        (5, (TypeError, "'int' object is not iterable")),
        ([["a"]], (TypeError, "unhashable type: 'list'")),
        (Raising("selected"), (TypeError, "'Raising' object is not iterable")),
    ],
    ids=["not-iterable", "unhashable", "raising"],
)
def test_odd_selections_to_prune_by(pruning, selected, expected, leak_check):
    packaging.selected_skill_names = lambda **options: selected
    target = Target([Child("a")])

    def prune():
        return packaging.prune_templates_dir(target, profile="python-release", artifact="wheel", manifest_templates_dir=1)

    assert outcome(prune) == expected
    assert pruning == []
    leak_check(prune, raises=expected[0])


def test_a_target_whose_existence_raises(pruning):
    target = ListedRoot([], exists=Raising("exists"))
    with pytest.raises(ZeroDivisionError, match="^exists$"):
        packaging.prune_templates_dir(target, artifact="wheel")


# --- collect_skill_datas, _is_packable_file, _remove_tree, _remove_packaging_junk ---------------


def test_path_rebound_while_files_are_tested(make_tree):
    root = make_tree({"alpha": {"SKILL.md": "a", "sub": {"x.txt": "x"}}})

    def packable(path):
        packaging.Path = lambda *parts: "|".join(str(part) for part in parts)
        return path.is_file()

    packaging._is_packable_file = packable
    assert packaging.collect_skill_datas(profile="dev", templates_dir=root) == [
        (str(root / "alpha" / "SKILL.md"), "kestrix|skills|templates|alpha"),
        (str(root / "alpha" / "sub" / "x.txt"), "kestrix|skills|templates|alpha/sub"),
    ]


class Located:
    """A skill name given as a path-like object."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return answer(self.path)


@pytest.mark.parametrize(
    "selected, expected",
    [
        (lambda: 5, (TypeError, "'int' object is not iterable")),
        (lambda: [5], (TypeError, "unsupported operand type(s) for /: 'PosixPath' and 'int'")),
        (lambda: iter(["missing"]), ("result", [])),
        (lambda: [Located(LookupError("fspath"))], (LookupError, "fspath")),
        (lambda: [Located(b"alpha")], (TypeError, "unsupported operand type(s) for /: 'PosixPath' and 'Located'")),
    ],
    ids=["not-iterable", "int-name", "iterator", "fspath-raises", "fspath-bytes"],
)
def test_odd_selections_to_collect(tmp_path, selected, expected):
    packaging.selected_skill_names = lambda **options: selected()
    assert outcome(lambda: packaging.collect_skill_datas(templates_dir=tmp_path)) == expected


class Packable:
    def __init__(self, is_file=True, name="f", suffix=".txt", parts=("f",)):
        self.answer = is_file
        self.name = name
        self.suffix = suffix
        self.parts = parts

    def is_file(self):
        return answer(self.answer)


class EqualToEverything:
    def __eq__(self, other):
        return "non-empty"


@pytest.mark.parametrize(
    "path, expected",
    [
        (Packable(name=5, suffix=None), ("result", True)),
        (Packable(parts=7), (TypeError, "argument of type 'int' is not iterable")),
        (Packable(is_file=OSError(5, "is_file")), (OSError, "[Errno 5] is_file")),
        (Packable(is_file=Truth(ZeroDivisionError("truth"))), (ZeroDivisionError, "truth")),
        (Packable(name=EqualToEverything()), ("result", False)),
        (Packable(suffix=EqualToEverything()), ("result", False)),
        (Packable(parts=[EqualToEverything()]), ("result", False)),
    ],
    ids=["int-name", "int-parts", "is-file-raises", "is-file-truth-raises", "name-equal", "suffix-equal", "parts-equal"],
)
def test_packable_files_with_odd_attributes(path, expected, leak_check):
    assert outcome(lambda: packaging._is_packable_file(path)) == expected
    leak_check(lambda: packaging._is_packable_file(path), raises=None if expected[0] == "result" else expected[0])


class EndlessDirectory:
    """A directory that always holds one more directory."""

    def is_symlink(self):
        return False

    def is_dir(self):
        return True

    def iterdir(self):
        return [EndlessDirectory()]

    def rmdir(self):
        pass


def test_an_endless_tree_to_remove_raises_recursion_error():
    with pytest.raises(RecursionError):
        packaging._remove_tree(EndlessDirectory())


def test_junk_removal_with_hostile_listings(tmp_path):
    removed = []

    class Entry:
        def __init__(self, kind):
            self.kind = kind

        def is_dir(self):
            packaging._remove_tree = removed.append
            return self.kind == "dir"

        def is_file(self):
            return self.kind == "file"

        def unlink(self):
            removed.append(("unlinked", self.kind))

    class Root:
        def rglob(self, pattern):
            if pattern == "__pycache__":
                return (entry for entry in entries)
            return [Entry("file")]

    entries = [Entry("dir"), Entry("file")]
    packaging._is_packable_file = lambda path: False
    packaging._remove_tree = None
    assert packaging._remove_packaging_junk(Root()) is None
    assert removed == [entries[0], ("unlinked", "file")]

    class Unlisted:
        def rglob(self, pattern):
            return 5

    with pytest.raises(TypeError) as raised:
        packaging._remove_packaging_junk(Unlisted())
    assert str(raised.value) == "'int' object is not iterable"


# --- where skills live --------------------------------------------------------------------------


class Bundle:
    def __init__(self, error):
        self.error = error
        self.platform = "linux"

    @property
    def _MEIPASS(self):
        raise self.error


class MissingBundle(AttributeError):
    pass


def test_a_bundle_attribute_that_raises(monkeypatch):
    expected = packaging.get_builtin_templates_dir()
    packaging.sys = Bundle(MissingBundle("absent"))
    assert packaging.get_builtin_templates_dir() == expected
    packaging.sys = Bundle(KeyError("bundle"))
    with pytest.raises(KeyError) as raised:
        packaging.get_builtin_templates_dir()
    assert raised.value.args == ("bundle",)


@pytest.mark.parametrize(
    "file, expected",
    [
        (5, (TypeError, "argument should be a str or an os.PathLike object where __fspath__ returns a str, not 'int'")),
        (None, (TypeError, "argument should be a str or an os.PathLike object where __fspath__ returns a str, not 'NoneType'")),
    ],
)
def test_a_module_file_of_the_wrong_type(file, expected):
    packaging.__file__ = file
    assert outcome(packaging.get_builtin_templates_dir) == expected


def test_a_platform_name_that_compares_its_own_way(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))

    class Windows(str):
        pass

    packaging.sys = types.SimpleNamespace(platform=Windows("win32"))
    assert packaging.get_central_skills_dir() == tmp_path / "kestrix" / "skills"
    packaging.sys = types.SimpleNamespace(platform=Profile(ZeroDivisionError("platform")))
    with pytest.raises(ZeroDivisionError, match="^platform$"):
        packaging.get_central_skills_dir()
