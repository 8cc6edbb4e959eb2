"""The native function type under callers that change it while it works.

A call binds its arguments from ``__defaults__`` and ``__kwdefaults__``; ``inspect.signature()`` and
``help()`` read those and ``__annotations__``; the bodies read module-level names at each use. Each of
these steps can run Python code in the middle (a key's ``__eq__``, a value's ``__bool__``) that
rebinds the very attribute being read. Whatever that code does, the outcome must be that of a
Python function with the same parameters, and nothing may crash.
"""

import builtins
import gc
import inspect
import pydoc
from pathlib import Path

import pytest
from helpers.hostile import Colliding, ahead_of, raiser

from kestrix.auth.core import fleetbook
from kestrix.skills import packaging

pytestmark = pytest.mark.usefixtures("gc_threshold")


FUNCTIONS = [value for value in vars(packaging).values() if type(value).__name__ == "native_function"]
METHODS = [value for value in vars(fleetbook.Fleetbook).values() if type(value).__name__ == "native_function"]


@pytest.fixture(autouse=True)
def attributes_kept():
    """Hostile code below rebinds function attributes behind monkeypatch's back."""
    saved = [
        (function, function.__defaults__, function.__kwdefaults__, dict(function.__annotations__))
        for function in FUNCTIONS + METHODS
    ]
    yield
    for function, defaults, kwdefaults, annotations in saved:
        function.__defaults__ = defaults
        function.__kwdefaults__ = None if kwdefaults is None else dict(kwdefaults)
        function.__annotations__ = annotations


@pytest.fixture
def make_root(tmp_path):
    def make(name, skills):
        root = tmp_path / name
        for skill in skills:
            (root / skill).mkdir(parents=True)
        return root

    return make


# --- binding ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, arguments, message",
    [
        (packaging.skill_allowed, ("a", "dev", "x", None, None), "skill_allowed() takes exactly 1 positional argument (5 given)"),
        (packaging.selected_skill_names, ("dev", "x", None), "selected_skill_names() takes exactly 0 positional arguments (3 given)"),
        (
            packaging.prune_templates_dir,
            (Path("/nonexistent/kestrix-target"), "dev", "x", None),
            "prune_templates_dir() takes exactly 1 positional argument (4 given)",
        ),
        (packaging.collect_skill_datas, ("dev", None), "collect_skill_datas() takes exactly 0 positional arguments (2 given)"),
    ],
    ids=["skill_allowed", "selected_skill_names", "prune_templates_dir", "collect_skill_datas"],
)
def test_keyword_only_parameters_are_never_filled_by_position(function, arguments, message, leak_check):
    # As many positional arguments as there are parameters in all: the keyword-only ones must still
    # refuse them, however the call is made.
    with pytest.raises(TypeError) as raised:
        function(*arguments)
    assert str(raised.value) == message
    with pytest.raises(TypeError) as raised:
        function.__call__(*arguments)
    assert str(raised.value) == message
    leak_check(lambda: function(*arguments), raises=TypeError)


def test_defaults_cover_the_last_positional_parameters(leak_check):
    packaging.current_profile.__defaults__ = ("first", "second")
    assert packaging.current_profile() == "second"
    assert inspect.signature(packaging.current_profile).parameters["default"].default == "second"
    leak_check(packaging.current_profile)

    packaging._profile_key.__defaults__ = ("extra", "python-release", "sdist")
    assert packaging._profile_key() == "source"
    assert packaging._profile_key("binary-full", "binary") == "binary_full"
    assert str(inspect.signature(packaging._profile_key)) == (
        "(profile: 'str' = 'python-release', artifact: 'str' = 'sdist') -> 'str | None'"
    )

    packaging._profile_key.__defaults__ = ("wheel",)
    assert packaging._profile_key("python-release") == "wheel"
    with pytest.raises(packaging.SkillReleaseManifestError) as raised:
        packaging._profile_key("binary-full")
    assert str(raised.value) == "profile 'binary-full' 不支持产物类型 'wheel'"
    with pytest.raises(TypeError) as raised:
        packaging._profile_key()
    assert str(raised.value) == "_profile_key() takes at least 1 positional argument (0 given)"


def test_a_default_that_rebinds_the_defaults_is_still_the_one_bound(tmp_path):
    calls = []

    class Root:
        def __bool__(self):
            packaging.list_template_dirs.__defaults__ = (None,)
            return True

        def exists(self):
            calls.append("exists")
            return False

    packaging.list_template_dirs.__defaults__ = (Root(),)
    assert packaging.list_template_dirs() == []
    assert calls == ["exists"]
    assert packaging.list_template_dirs.__defaults__ == (None,)


@pytest.mark.parametrize("old_dict_held", [False, True], ids=["old-dict-freed", "old-dict-held"])
@pytest.mark.parametrize("on_hash", [False, True], ids=["eq", "hash"])
def test_binding_reads_the_kwdefaults_the_call_started_with(make_root, on_hash, old_dict_held):
    first = make_root("first", ["a", "b"])
    later = make_root("later", ["z"])
    function = packaging.selected_skill_names
    key = Colliding(
        "templates_dir",
        lambda: setattr(function, "__kwdefaults__", {"profile": "internal", "templates_dir": later}),
        on_hash=on_hash,
    )
    old = ahead_of(key, {"profile": "internal", "templates_dir": first})
    function.__kwdefaults__ = old
    if not old_dict_held:
        del old
    key.armed = True
    assert function(artifact="x") == ["a", "b"]
    # The comparison rebound the defaults for the next call, whether or not the replaced dict lives
    # on (and with it what the first call read from it); a key that acts in __hash__ never acted,
    # since a lookup by name hashes only the name.
    key.armed = False
    assert function(artifact="x") == (["a", "b"] if on_hash else ["z"])
    assert function(artifact="x") == (["a", "b"] if on_hash else ["z"])


def test_a_key_whose_comparison_fails_during_binding(make_root, leak_check):
    function = packaging.selected_skill_names

    fail = raiser(LookupError("compared"))

    key = Colliding("templates_dir", fail)
    function.__kwdefaults__ = ahead_of(key, {"profile": "internal", "templates_dir": make_root("root", ["a"])})

    def call():
        key.armed = True
        return function(artifact="x")

    with pytest.raises(LookupError, match="^compared$"):
        call()
    leak_check(call, raises=LookupError)
    key.armed = False
    assert function(artifact="x") == ["a"]


# --- the signature ------------------------------------------------------------------------------

START = (
    "(skill_name: 'str', *, profile: 'str', artifact: 'str', "
    "manifest: 'dict[str, Any] | None' = ['start'], templates_dir: 'Path | None' = ['start']) -> 'bool'"
)
LATER = (
    "(skill_name: 'str', *, profile: 'str', artifact: 'str', "
    "manifest: 'dict[str, Any] | None' = ['later'], templates_dir: 'Path | None' = ['later']) -> 'bool'"
)
WITHOUT_DEFAULTS = (
    "(skill_name: 'str', *, profile: 'str', artifact: 'str', "
    "manifest: 'dict[str, Any] | None', templates_dir: 'Path | None') -> 'bool'"
)


def rebind_kwdefaults(function, value):
    def action():
        # Fresh lists: nothing but the function holds the old defaults once they are replaced.
        function.__kwdefaults__ = value() if callable(value) else value

    return action


def read_signature(function):
    return str(inspect.signature(function))


def read_help(function):
    """The signature that help() shows, on one line: from 3.13 on pydoc puts each parameter of a
    long signature on a line of its own."""
    first, *rest = pydoc.render_doc(function, renderer=pydoc.plaintext).splitlines()[2:]
    if first.endswith("("):
        closing = next(index for index, line in enumerate(rest) if line.startswith(")"))
        parameters = [line.strip().removesuffix(",") for line in rest[:closing]]
        first += ", ".join(parameters) + rest[closing]
    return first.removeprefix(function.__name__)


def put_ahead(function, key, where):
    """Gives `function` fresh keyword-only defaults (held by nothing else) and puts `key` ahead of
    the names in `where`, armed."""
    start = {"manifest": ["start"], "templates_dir": ["start"]}
    if where == "__annotations__":
        function.__kwdefaults__ = start
        function.__annotations__ = ahead_of(key, function.__annotations__)
    else:
        function.__kwdefaults__ = ahead_of(key, start)
    key.armed = True


@pytest.mark.parametrize("where", ["__annotations__", "__kwdefaults__"])
@pytest.mark.parametrize("colliding_with", ["manifest", "templates_dir"])
@pytest.mark.parametrize("on_hash", [False, True], ids=["eq", "hash"])
@pytest.mark.parametrize(
    "replacement, afterwards",
    [
        (lambda: {"manifest": ["later"], "templates_dir": ["later"]}, LATER),
        (None, WITHOUT_DEFAULTS),
    ],
    ids=["new-dict", "none"],
)
def test_signature_survives_keys_that_rebind_kwdefaults(where, colliding_with, on_hash, replacement, afterwards):
    function = packaging.skill_allowed
    key = Colliding(colliding_with, rebind_kwdefaults(function, replacement), on_hash=on_hash)
    put_ahead(function, key, where)
    # A Python function's signature reads __kwdefaults__ once, before any annotation is looked up:
    # a rebinding during the walk shows only in the next signature. Lookups by name compare keys
    # but never hash them again, so a key that acts in __hash__ changes nothing.
    assert read_signature(function) == START
    assert read_signature(function) == (START if on_hash else afterwards)


@pytest.mark.parametrize("where", ["__annotations__", "__kwdefaults__"])
def test_help_survives_keys_that_rebind_kwdefaults(where):
    function = packaging.skill_allowed
    key = Colliding("templates_dir", rebind_kwdefaults(function, None))
    put_ahead(function, key, where)
    assert read_help(function) == START
    assert read_help(function) == WITHOUT_DEFAULTS


@pytest.mark.parametrize("attribute", ["__defaults__", "__annotations__"])
def test_signature_survives_keys_that_rebind_other_attributes(attribute):
    function = packaging.load_release_manifest
    replacements = {"__defaults__": None, "__annotations__": {}}
    key = Colliding("templates_dir", lambda: setattr(function, attribute, replacements[attribute]))
    function.__defaults__ = (["start"],)
    function.__annotations__ = ahead_of(key, function.__annotations__)
    key.armed = True
    assert str(inspect.signature(function)) == "(templates_dir: 'Path | None' = ['start']) -> 'dict[str, Any]'"
    expected = {
        "__defaults__": "(templates_dir: 'Path | None') -> 'dict[str, Any]'",
        "__annotations__": "(templates_dir=['start'])",
    }
    assert str(inspect.signature(function)) == expected[attribute]


def test_keyword_names_that_are_str_subclasses_bind_by_their_text():
    function = packaging._profile_key

    class Name(str):
        def __eq__(self, other):
            function.__defaults__ = None
            function.__kwdefaults__ = {}
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    assert function(**{Name("profile"): "python-release", Name("artifact"): "wheel"}) == "wheel"
    assert function("binary-full", **{Name("artifact"): "binary"}) == "binary_full"
    with pytest.raises(TypeError) as raised:
        function("dev", **{Name("elsewhere"): "x"})
    assert str(raised.value) == "_profile_key() got an unexpected keyword argument 'elsewhere'"


def test_methods_keep_their_own_attributes_under_hostile_keys(tmp_path):
    method = fleetbook.Fleetbook.add_local
    key = Colliding("token_endpoint", lambda: setattr(method, "__defaults__", ("/later",)))
    method.__annotations__ = ahead_of(key, method.__annotations__)
    method.__defaults__ = ("/start",)
    key.armed = True
    assert inspect.signature(method).parameters["token_endpoint"].default == "/start"
    book = fleetbook.Fleetbook(tmp_path, [])
    book.add_local("a", "k", "u")
    assert book.get("a")["token_endpoint"] == "/later"


class Rebinder:
    """Garbage that rebinds something when the collector finalizes it: in a cycle, so only a
    collection (which the eager threshold runs at almost any point of Python code) frees it."""

    def __init__(self, action):
        self.action = action
        self.cycle = self

    def __del__(self):
        self.action()


def test_finalizers_that_rebind_attributes_while_signatures_are_built():
    function = packaging.skill_allowed

    def rebind(number):
        def action():
            function.__kwdefaults__ = {"manifest": [number], "templates_dir": [number]}
            function.__annotations__ = {"manifest": f"m{number}", "templates_dir": f"t{number}"}

        return action

    def number(annotation):
        return None if annotation in ("dict[str, Any] | None", "Path | None") else annotation[1:]

    for round_ in range(30):
        for number_ in range(20):
            Rebinder(rebind(round_ * 100 + number_))
        parameters = inspect.signature(function).parameters
        # Each signature reads one set of defaults and one of annotations, whatever runs meanwhile.
        manifest, templates_dir = parameters["manifest"], parameters["templates_dir"]
        assert manifest.default == templates_dir.default
        assert number(manifest.annotation) == number(templates_dir.annotation)
    gc.collect()


def test_finalizers_that_rebind_module_names_while_functions_run():
    tables = [{"python-release": {"wheel": "wheel"}}, {"python-release": {"wheel": "wheel", "sdist": "source"}}]
    manifest = {"skills": {"a": {"wheel": True}, "b": {"wheel": False}}}

    def rebind(table):
        def action():
            packaging._PROFILE_KEYS = dict(table)
            packaging.SkillReleaseManifestError = type("Rebound", (ValueError,), {})

        return action

    for round_ in range(200):
        Rebinder(rebind(tables[round_ % 2]))
        assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest=manifest) is True
        assert packaging.skill_allowed("b", profile="python-release", artifact="wheel", manifest=manifest) is False
        with pytest.raises(ValueError, match="^未知 Skill 构建 profile: nope$"):
            packaging._profile_key("nope", "wheel")
    gc.collect()


# --- late binding -------------------------------------------------------------------------------


def colliding_module_key(module, name, action):
    """Puts a key that collides with ``name`` ahead of it in the module namespace; returns it armed."""
    namespace = vars(module)
    value = namespace.pop(name)
    key = Colliding(name, action)
    namespace[key] = "hostile"
    namespace[name] = value
    key.armed = True
    return key


def test_a_name_rebound_while_it_is_looked_up_is_read_afresh():
    assert packaging._profile_key("binary-full", "binary") == "binary_full"
    colliding_module_key(
        packaging, "_PROFILE_KEYS", lambda: setattr(packaging, "_PROFILE_KEYS", {"binary-full": {"binary": "rebound"}})
    )
    assert packaging._profile_key("binary-full", "binary") == "rebound"
    assert packaging._profile_key("binary-full", "binary") == "rebound"
    packaging._PROFILE_KEYS = {"binary-full": {"binary": "again"}}
    assert packaging._profile_key("binary-full", "binary") == "again"


def test_a_name_deleted_while_it_is_looked_up_is_missing():
    assert packaging._profile_key("binary-full", "binary") == "binary_full"
    colliding_module_key(packaging, "_PROFILE_KEYS", lambda: delattr(packaging, "_PROFILE_KEYS"))
    with pytest.raises(NameError) as raised:
        packaging._profile_key("binary-full", "binary")
    assert str(raised.value) == "name '_PROFILE_KEYS' is not defined"


def test_a_failing_comparison_during_a_lookup_propagates(tmp_path):
    book = fleetbook.Fleetbook(tmp_path, [])
    book._save([])
    assert book.list_all() == []

    fail = raiser(LookupError("compared"))

    colliding_module_key(fleetbook, "json", fail)
    with pytest.raises(LookupError, match="^compared$"):
        book.list_all()
    assert book.list_all() == []


def test_names_missing_from_the_module_come_from_its_own_builtins(monkeypatch):
    monkeypatch.delattr(packaging, "_PROFILE_KEYS")
    # The caller runs with built-ins of its own; the module keeps looking in the interpreter's.
    caller = {"__builtins__": {"_PROFILE_KEYS": {"binary-full": {"binary": "caller's"}}}, "packaging": packaging}
    with pytest.raises(NameError) as raised:
        exec("packaging._profile_key('binary-full', 'binary')", caller)
    assert str(raised.value) == "name '_PROFILE_KEYS' is not defined"

    monkeypatch.setattr(builtins, "_PROFILE_KEYS", {"binary-full": {"binary": "module's"}}, raising=False)
    caller = {"__builtins__": {}, "packaging": packaging}
    exec("result = packaging._profile_key('binary-full', 'binary')", caller)
    assert caller["result"] == "module's"


# --- recursion ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, replacement, call",
    [
        ("get_builtin_templates_dir", "load_release_manifest", lambda: packaging.load_release_manifest()),
        ("get_builtin_templates_dir", "list_template_dirs", lambda: packaging.list_template_dirs()),
        ("load_release_manifest", "validate_release_manifest", lambda: packaging.validate_release_manifest(Path("/"))),
    ],
    ids=["load_release_manifest", "list_template_dirs", "validate_release_manifest"],
)
def test_a_function_that_reaches_itself_again_raises_recursion_error(name, replacement, call, leak_check):
    # Native calls into native calls, with no Python frame between them that would count the depth.
    setattr(packaging, name, getattr(packaging, replacement))
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        call()
    leak_check(call, raises=RecursionError, iterations=100, warmup=5)
