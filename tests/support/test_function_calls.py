"""Binding, late binding and text comparison stay exact under the native call fast paths.

A call that fills every parameter by position skips the binder, module-level names are served from
a cache that any change of the module namespace invalidates, and exact strings are compared without
the generic comparison protocol. These tests make both kinds of call, change the namespace in every
way Python code can (always after a call that has filled the cache), and compare strings that are
equal but not the same object, of every storage width.
"""

import builtins
import gc
import json

import pytest
from helpers.callers import Text
from helpers.differential import vectorcall

import kestrix.auth.core.fleetbook as fleetbook
import kestrix.skills.packaging as packaging

MANIFEST = {"default": {"wheel": False}, "skills": {"alpha": {"wheel": True}}}


def fresh(text):
    """An equal string that is a different object from any literal or interned one."""
    copy = "".join(list(text))
    assert copy == text and (copy is not text or len(text) <= 1)
    return copy


def admitted(name):
    return packaging.skill_allowed(name, profile="python-release", artifact="wheel", manifest=MANIFEST)


def test_rebinding_a_table_is_seen_by_the_next_call(monkeypatch):
    assert packaging._profile_key("binary-full", "binary") == "binary_full"
    monkeypatch.setattr(packaging, "_PROFILE_KEYS", {"binary-full": {"binary": "other"}})
    assert packaging._profile_key("binary-full", "binary") == "other"
    monkeypatch.undo()
    assert packaging._profile_key("binary-full", "binary") == "binary_full"


def test_every_way_of_changing_the_namespace_is_seen(monkeypatch):
    original = packaging._profile_key
    assert admitted("beta") is False
    monkeypatch.setitem(vars(packaging), "_profile_key", original)

    vars(packaging).update({"_profile_key": lambda profile, artifact: None})
    assert admitted("beta") is True
    vars(packaging)["_profile_key"] = original
    assert admitted("beta") is False
    setattr(packaging, "_profile_key", lambda profile, artifact: None)
    assert admitted("beta") is True
    packaging.__dict__.pop("_profile_key")
    with pytest.raises(NameError, match="name '_profile_key' is not defined"):
        admitted("beta")
    vars(packaging).setdefault("_profile_key", original)
    assert admitted("beta") is False


def test_a_name_missing_from_the_module_falls_back_to_builtins(monkeypatch):
    assert packaging._profile_key("binary-minimal", "binary") == "binary"
    monkeypatch.delattr(packaging, "_PROFILE_KEYS")
    monkeypatch.setattr(builtins, "_PROFILE_KEYS", {"binary-minimal": {"binary": "from builtins"}}, raising=False)
    assert packaging._profile_key("binary-minimal", "binary") == "from builtins"
    monkeypatch.setattr(builtins, "_PROFILE_KEYS", {"binary-minimal": {"binary": "changed"}}, raising=False)
    assert packaging._profile_key("binary-minimal", "binary") == "changed"


def test_the_two_modules_keep_their_own_names(tmp_path, monkeypatch):
    book = fleetbook.Fleetbook(tmp_path, [])
    book.add_local("a", "k", "u")
    assert [record["alias"] for record in book.list_all()] == ["a"]
    assert packaging._profile_key("python-release", "sdist") == "source"

    class Json:
        loads = staticmethod(lambda text: [{"alias": "stubbed"}])
        dumps = staticmethod(json.dumps)

    monkeypatch.setattr(fleetbook, "json", Json)
    assert [record["alias"] for record in book.list_all()] == ["stubbed"]
    assert packaging._profile_key("python-release", "sdist") == "source"
    monkeypatch.undo()
    assert [record["alias"] for record in book.list_all()] == ["a"]


@pytest.mark.parametrize("profile", ["dev", "internal"])
def test_unrestricted_profiles_match_by_value(profile):
    assert packaging._profile_key(fresh(profile), "anything") is None
    assert packaging.skill_allowed("x", profile=fresh(profile), artifact="y", manifest=None) is True


@pytest.mark.parametrize(
    "profile",
    ["de", "devv", "Dev", "dév", "d\u0435v", "dev\U0001f600", "\u0434ev", "internaL", ""],
)
def test_near_misses_of_unrestricted_profiles_are_refused(profile):
    with pytest.raises(packaging.SkillReleaseManifestError, match="未知 Skill 构建 profile: "):
        packaging._profile_key(profile, "wheel")


def test_text_of_every_width_compares_by_value(tmp_path):
    book = fleetbook.Fleetbook(tmp_path, [])
    # Pairs that differ only in their last character, where a byte-count slip would hide it.
    aliases = ["ascii", "latin-é", "cjk-系统", "cjk-系充", "emoji-\U0001f680", "emoji-\U0001f681"]
    for alias in aliases:
        book.add_local(alias, "k", "u")
    # Equal texts built at run time replace and remove the stored records.
    book.add_local(fresh("cjk-系统"), "k2", "u2")
    book.remove(fresh("emoji-\U0001f680"))
    stored = {record["alias"]: record["system_key"] for record in book.list_all()}
    assert stored == {
        "ascii": "k",
        "latin-é": "k",
        "cjk-系充": "k",
        "emoji-\U0001f681": "k",
        "cjk-系统": "k2",
    }
    assert book.get(fresh("latin-é"))["alias"] == "latin-é"


def test_synchronisation_compares_sources_by_value(tmp_path):
    book = fleetbook.Fleetbook(tmp_path, [])
    (tmp_path / "systems.json").write_text(
        json.dumps(
            [
                {"alias": "old", "source": "ops_sync"},
                {"alias": "mine", "source": "ops_syncé"},
                {"alias": "plain", "source": "ops_syn"},
            ]
        )
    )
    book.sync_from_ops([{"alias": fresh("new")}])
    assert [record["alias"] for record in book._load()] == ["mine", "plain", "new"]


@pytest.mark.parametrize(
    "call",
    [
        lambda profile, artifact: packaging._profile_key(profile, artifact),
        lambda profile, artifact: packaging._profile_key(profile, artifact=artifact),
        lambda profile, artifact: packaging._profile_key(artifact=artifact, profile=profile),
    ],
    ids=["positional", "mixed", "keywords"],
)
def test_every_way_of_calling_tests_the_types(call):
    assert call("binary-full", "binary") == "binary_full"
    with pytest.raises(TypeError, match=r"^Argument 'profile' has incorrect type \(expected str, got int\)$"):
        call(1, "binary")
    with pytest.raises(TypeError, match=r"^Argument 'artifact' has incorrect type \(expected str, got Text\)\n") as raised:
        call("binary-full", Text("binary"))
    assert len(raised.value.__notes__) == 1


def test_positional_calls_still_count_their_arguments(tmp_path):
    with pytest.raises(TypeError, match=r"^_profile_key\(\) takes exactly 2 positional arguments \(1 given\)$"):
        packaging._profile_key("dev")
    with pytest.raises(TypeError, match=r"^_profile_key\(\) takes exactly 2 positional arguments \(3 given\)$"):
        packaging._profile_key("dev", "a", "b")
    with pytest.raises(TypeError, match=r"^get_central_skills_dir\(\) takes no arguments \(1 given\)$"):
        packaging.get_central_skills_dir(1)
    assert packaging._is_packable_file(tmp_path / "missing") is False
    book = fleetbook.Fleetbook(tmp_path, [])
    fleetbook.Fleetbook.add_local(book, "a", "k", "u", "/token")
    assert book.get("a")["token_endpoint"] == "/token"
    with pytest.raises(TypeError, match=r"^Argument 'token_endpoint' has incorrect type \(expected str, got NoneType\)$"):
        book.add_local("a", "k", "u", None)


ADMITS = {"default": {"wheel": False}, "skills": {"alpha": {"wheel": True}}}
REFUSES = {"default": {"wheel": True}, "skills": {"alpha": {"wheel": False}}}


def admitted_by_default():
    """skill_allowed with the manifest left to its keyword-only default."""
    return packaging.skill_allowed("alpha", profile="python-release", artifact="wheel")


def replace_kwdefaults(function, _old):
    function.__kwdefaults__ = {"manifest": REFUSES, "templates_dir": None}


@pytest.mark.parametrize(
    "change",
    [
        lambda function, kwdefaults: kwdefaults.__setitem__("manifest", REFUSES),
        lambda function, kwdefaults: kwdefaults.update(manifest=REFUSES),
        lambda function, kwdefaults: kwdefaults.update({"manifest": REFUSES, "extra": 1}),
        lambda function, kwdefaults: (kwdefaults.pop("manifest"), kwdefaults.setdefault("manifest", REFUSES)),
        lambda function, kwdefaults: (kwdefaults.clear(), kwdefaults.update(manifest=REFUSES, templates_dir=None)),
        lambda function, kwdefaults: kwdefaults.__ior__({"manifest": REFUSES}),
        replace_kwdefaults,
    ],
    ids=["item", "update", "update-grows", "pop-setdefault", "clear-update", "merge", "new-dict"],
)
def test_every_way_of_changing_keyword_only_defaults_is_seen(monkeypatch, change):
    # Keyword-only defaults are kept between calls while their dict is unchanged.
    kwdefaults = {"manifest": ADMITS, "templates_dir": None}
    monkeypatch.setattr(packaging.skill_allowed, "__kwdefaults__", kwdefaults)
    assert admitted_by_default() is True
    assert admitted_by_default() is True
    change(packaging.skill_allowed, kwdefaults)
    assert admitted_by_default() is False


def test_a_replaced_kwdefaults_dict_no_longer_counts(monkeypatch):
    old = {"manifest": ADMITS, "templates_dir": None}
    monkeypatch.setattr(packaging.skill_allowed, "__kwdefaults__", old)
    assert admitted_by_default() is True
    new = {"manifest": REFUSES, "templates_dir": None}
    packaging.skill_allowed.__kwdefaults__ = new
    assert admitted_by_default() is False
    old["manifest"] = ADMITS
    assert admitted_by_default() is False
    new["manifest"] = ADMITS
    assert admitted_by_default() is True
    # The same dict set again is read again, too.
    packaging.skill_allowed.__kwdefaults__ = old
    old["manifest"] = REFUSES
    assert admitted_by_default() is False


@pytest.mark.parametrize(
    "remove",
    [
        lambda function: function.__kwdefaults__.pop("manifest"),
        lambda function: setattr(function, "__kwdefaults__", None),
        lambda function: delattr(function, "__kwdefaults__"),
        lambda function: setattr(function, "__kwdefaults__", {}),
    ],
    ids=["pop", "none", "delete", "empty"],
)
def test_a_removed_keyword_only_default_makes_the_parameter_required(monkeypatch, remove):
    monkeypatch.setattr(packaging.skill_allowed, "__kwdefaults__", {"manifest": ADMITS, "templates_dir": None})
    assert admitted_by_default() is True
    remove(packaging.skill_allowed)
    with pytest.raises(TypeError, match=r"^skill_allowed\(\) needs keyword-only argument manifest$"):
        admitted_by_default()


def test_a_kept_default_that_is_replaced_and_freed_is_not_used(monkeypatch):
    kwdefaults = {"manifest": None, "templates_dir": None}
    monkeypatch.setattr(packaging.skill_allowed, "__kwdefaults__", kwdefaults)
    for round in range(50):
        # A new manifest object each round, freed once the next one replaces it.
        admits = round % 2 == 0
        kwdefaults["manifest"] = {"default": {}, "skills": {"alpha": {"wheel": [round] if admits else []}}}
        assert admitted_by_default() is admits
        assert admitted_by_default() is admits
        gc.collect()


@pytest.mark.parametrize(
    "replacement, message",
    [
        ("get_central_skills_dir", r"^get_central_skills_dir\(\) takes no arguments \(2 given\)$"),
        ("current_profile", r"^current_profile\(\) takes at most 1 positional argument \(2 given\)$"),
        ("selected_skill_names", r"^selected_skill_names\(\) takes exactly 0 positional arguments \(2 given\)$"),
    ],
)
def test_calls_between_native_functions_bind_like_any_call(monkeypatch, replacement, message):
    # skill_allowed calls whatever `_profile_key` is bound to with (profile, artifact); a native
    # function of the module is called directly, with its own binding and errors.
    monkeypatch.setattr(packaging, "_profile_key", getattr(packaging, replacement))
    with pytest.raises(TypeError, match=message):
        admitted("alpha")


def test_a_native_callee_sees_its_own_defaults_and_namespace(monkeypatch):
    calls = []
    monkeypatch.setattr(packaging, "load_release_manifest", packaging.load_release_manifest)
    monkeypatch.setattr(packaging, "_PROFILE_KEYS", {"python-release": {"wheel": "source"}})
    # Through skill_allowed's direct call, _profile_key reads the rebound table.
    manifest = {"default": {}, "skills": {"alpha": {"source": True, "wheel": False}}}
    assert packaging.skill_allowed("alpha", profile="python-release", artifact="wheel", manifest=manifest) is True
    monkeypatch.setattr(packaging, "_profile_key", lambda profile, artifact: calls.append(profile) or "wheel")
    assert packaging.skill_allowed("alpha", profile="python-release", artifact="wheel", manifest=manifest) is False
    assert calls == ["python-release"]


def test_without_a_free_dict_watcher_names_are_looked_up_every_time(run_python, tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this interpreter's test module cannot take dict watcher slots")
    # A fresh interpreter whose watcher slots are all taken before the modules are imported.
    script = """
import _testcapi
try:
    while True:
        _testcapi.add_dict_watcher(0)
except RuntimeError:
    pass
import kestrix.skills.packaging as packaging
from kestrix.auth.core.fleetbook import Fleetbook
assert packaging._profile_key("binary-full", "binary") == "binary_full"
kwdefaults = packaging.skill_allowed.__kwdefaults__
for admits in (True, False, True):
    kwdefaults["manifest"] = {"default": {"wheel": admits}, "skills": {}}
    assert packaging.skill_allowed("x", profile="python-release", artifact="wheel") is admits
packaging._PROFILE_KEYS = {"binary-full": {"binary": "rebound"}}
assert packaging._profile_key("binary-full", "binary") == "rebound"
book = Fleetbook(BASE, [])
book.add_local("a", "k", "u")
assert [record["alias"] for record in book.list_all()] == ["a"]
print("ok")
""".replace("BASE", repr(str(tmp_path)))
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(
    "function, positional, keywords, message",
    [
        (packaging._profile_key, ["dev"], [(1, "x")], "_profile_key() keywords must be strings"),
        (packaging.current_profile, [], [(b"default", "x")], "current_profile() keywords must be strings"),
        # Keywords are checked in call order: the unknown name comes first here.
        (packaging._profile_key, [], [("bogus", 1), (2, "x")], "_profile_key() got an unexpected keyword argument 'bogus'"),
        # The same name twice counts as given twice, also when the two are equal but not identical.
        (
            packaging._profile_key,
            [],
            [("profile", "dev"), (fresh("profile"), "dev")],
            "_profile_key() got multiple values for keyword argument 'profile'",
        ),
    ],
)
def test_keyword_names_from_c_callers(function, positional, keywords, message):
    with pytest.raises(TypeError) as caught:
        vectorcall(function, positional, keywords)
    assert str(caught.value) == message
