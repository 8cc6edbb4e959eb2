"""Argument binding of every function and method against the twins: generated call shapes, from no
argument to one positional argument more than there are parameters, with keywords that fit,
repeat, name nothing or are not strings, and values of wrong types and of subclasses of the built-in
types; then changed defaults and the signatures that describe them."""

from __future__ import annotations

import inspect
import json
from collections import OrderedDict
from pathlib import Path

import pytest
from helpers.callers import Mapping, Records, Text
from hypothesis import given
from hypothesis import strategies as st

from helpers import differential
import kestrix.auth.core.fleetbook as native_fleetbook
import kestrix.config
import kestrix.skills.packaging as native_packaging
import helpers.reference.fleetbook as twin_fleetbook
import helpers.reference.packaging as twin_packaging
from helpers.differential import (
    clear,
    compare,
    environment,
    examples,
    rebound,
    sandbox_directory,
    vectorcall,
)


PACKAGING_FUNCTIONS = [
    "get_central_skills_dir",
    "get_builtin_templates_dir",
    "load_release_manifest",
    "list_template_dirs",
    "current_profile",
    "_profile_key",
    "skill_allowed",
    "selected_skill_names",
    "prune_templates_dir",
    "collect_skill_datas",
    "validate_release_manifest",
    "_remove_tree",
    "_is_packable_file",
    "_remove_packaging_junk",
]
METHODS = ["__init__", "_load", "_save", "list_all", "get", "add_local", "remove", "sync_from_ops"]

MANIFEST = {
    "default": {"wheel": True},
    "skills": {"alpha": {"tier": "core", "reason": "r", "binary": True}, "beta": {"wheel": False}},
}


@pytest.fixture(scope="module")
def sandbox():
    with sandbox_directory() as directory:
        yield directory


def build_templates(root: Path) -> None:
    """A small templates root: two skills, a hidden directory, junk and the manifest."""
    clear(root.parent)
    for relative in ("alpha/data", "beta", ".hidden", "alpha/__pycache__"):
        (root / relative).mkdir(parents=True)
    (root / "alpha" / "SKILL.md").write_text("alpha")
    (root / "alpha" / "data" / "VERSION.json").write_text("{}")
    (root / "alpha" / "__pycache__" / "x.cpython-312.pyc").write_bytes(b"\0")
    (root / "beta" / ".DS_Store").write_bytes(b"\0")
    (root / "manifest.json").write_text(json.dumps(MANIFEST))


def packaging_values(sandbox: Path) -> list:
    root = sandbox / "templates"
    return [
        None, "", "dev", "internal", "python-release", "binary-full", "wheel", "binary", "sdist",
        "DEV", Text("dev"), Text("wheel"), 0, 2.5, b"x", [], Records(), {}, Mapping(), OrderedDict(),
        {"skills": {}}, MANIFEST, root, root / "alpha", root / "alpha" / "SKILL.md", root / "missing",
    ]


def keyword_names(parameters: list[str]) -> list:
    return [*parameters, "bogus", Text(parameters[0]) if parameters else Text("x"), 1, b"profile"]


@st.composite
def call_shapes(draw, parameters: list[str], pool_size: int):
    """Positional values and (name, value) keyword pairs, values given as indices into a pool."""
    nargs = draw(st.integers(0, len(parameters) + 1))
    positional = draw(st.lists(st.integers(0, pool_size - 1), min_size=nargs, max_size=nargs))
    names = draw(st.lists(st.sampled_from(keyword_names(parameters)), max_size=len(parameters) + 1))
    keywords = [(name, draw(st.integers(0, pool_size - 1))) for name in names]
    plain = all(type(name) is str for name in names) and len(set(names)) == len(names)
    through_c = not plain or draw(st.booleans())
    return positional, keywords, through_c


def call(function, positional, keywords, through_c):
    if through_c:
        if isinstance(function, twin_packaging._binder.TwinFunction):
            return lambda: function.vectorcall(positional, keywords)
        return lambda: vectorcall(function, positional, keywords)
    return lambda: function(*positional, **dict(keywords))


@examples(1200)
@given(name=st.sampled_from(PACKAGING_FUNCTIONS), data=st.data())
def test_every_call_shape_of_the_packaging_functions(sandbox, name, data):
    native, twin = getattr(native_packaging, name), getattr(twin_packaging, name)
    parameters = list(inspect.signature(native).parameters)
    pool = packaging_values(sandbox)
    positional, keywords, through_c = data.draw(call_shapes(parameters, len(pool)))
    arguments = [pool[index] for index in positional]
    keyword_values = [(keyword, pool[index]) for keyword, index in keywords]
    root = sandbox / "templates"
    with environment(KESTRIX_BUILTIN_TEMPLATES_DIR=str(root), KESTRIX_SKILL_PROFILE=None):
        compare(
            lambda: build_templates(root),
            call(native, arguments, keyword_values, through_c),
            call(twin, arguments, keyword_values, through_c),
            sandbox,
        )


BOOK = object()  # stands for each side's own instance


def fleetbook_values(sandbox: Path) -> list:
    return [
        BOOK, None, "", "a", Text("a"), 0, b"a", [], Records(), [{"alias": "a"}], [{"alias": "b", "n": 1}],
        (), {}, Mapping(), {"alias": "a"}, sandbox / "store", sandbox / "other",
    ]


def prepare_store(sandbox: Path) -> None:
    clear(sandbox)
    (sandbox / "store").mkdir()
    (sandbox / "store" / "systems.json").write_text(json.dumps([{"alias": "a", "source": "local"}]))


@examples(1000)
@given(name=st.sampled_from(["Fleetbook", *METHODS]), data=st.data())
def test_every_call_shape_of_the_registry(sandbox, name, data):
    parameters = ["base_dir", "builtin_systems"] if name == "Fleetbook" else None
    if parameters is None:
        parameters = list(inspect.signature(getattr(native_fleetbook.Fleetbook, name)).parameters)
    pool = fleetbook_values(sandbox)
    positional, keywords, through_c = data.draw(call_shapes(parameters, len(pool)))
    if name == "Fleetbook":
        through_c = False  # a class call hands keywords on as a dict, whatever the caller passed
        keywords = [(key, value) for key, value in dict(keywords).items() if type(key) is str]

    def side(module):
        def run():
            book = module.Fleetbook(sandbox / "store", [{"alias": "builtin"}])
            arguments = [book if pool[index] is BOOK else pool[index] for index in positional]
            keyword_values = [(key, book if pool[index] is BOOK else pool[index]) for key, index in keywords]
            target = module.Fleetbook if name == "Fleetbook" else getattr(module.Fleetbook, name)
            return call(target, arguments, keyword_values, through_c)()

        return run

    with rebound([kestrix.config], "CONFIG_DIR", sandbox / "config"):
        with differential.working_directory(sandbox):
            compare(lambda: prepare_store(sandbox), side(native_fleetbook), side(twin_fleetbook), sandbox)


def defaults_pool(sandbox: Path) -> list:
    return [None, "", "first", "second", Text("third"), 0, sandbox / "templates", sandbox / "missing", MANIFEST]


@examples(500)
@given(name=st.sampled_from(PACKAGING_FUNCTIONS), data=st.data())
def test_changed_defaults_bind_and_describe_alike(sandbox, name, data):
    """``__defaults__`` and ``__kwdefaults__`` are read at each call. A tuple longer than the
    positional parameters gives its last items, as for a Python function."""
    native, twin = getattr(native_packaging, name), getattr(twin_packaging, name)
    signature = inspect.signature(native)
    positional = [p for p, v in signature.parameters.items() if v.kind is v.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p, v in signature.parameters.items() if v.kind is v.KEYWORD_ONLY]
    pool = defaults_pool(sandbox)
    defaults = data.draw(st.none() | st.lists(st.sampled_from(pool), max_size=len(positional) + 1).map(tuple))
    kwdefaults = data.draw(st.none() | st.dictionaries(st.sampled_from(keyword_only or ["unused"]), st.sampled_from(pool)))
    given_positional = data.draw(st.lists(st.sampled_from(pool), max_size=len(positional)))
    root = sandbox / "templates"
    with environment(KESTRIX_BUILTIN_TEMPLATES_DIR=str(root), KESTRIX_SKILL_PROFILE=None):
        with rebound([native, twin], "__defaults__", defaults), rebound([native, twin], "__kwdefaults__", kwdefaults):
            assert native.__defaults__ == twin.__defaults__
            assert str(inspect.signature(native)) == str(inspect.signature(twin))
            compare(
                lambda: build_templates(root),
                lambda: native(*given_positional),
                lambda: twin(*given_positional),
                sandbox,
            )


def test_a_longer_defaults_tuple_gives_its_last_item():
    with rebound([native_packaging.current_profile, twin_packaging.current_profile], "__defaults__", ("first", "second")):
        with environment(KESTRIX_SKILL_PROFILE=None):
            assert twin_packaging.current_profile() == "second"
            assert native_packaging.current_profile() == "second"
        assert str(inspect.signature(twin_packaging.current_profile)) == "(default: 'str' = 'second') -> 'str'"
        assert str(inspect.signature(native_packaging.current_profile)) == str(
            inspect.signature(twin_packaging.current_profile)
        )


@pytest.mark.parametrize(
    "arguments",
    [("a", "dev", "x", None, None), ("a", "dev", "x", None, None, None), ("a", "dev")],
    ids=["as many as there are parameters", "one more", "two"],
)
def test_keyword_only_parameters_are_never_filled_by_position(arguments):
    expected = f"skill_allowed() takes exactly 1 positional argument ({len(arguments)} given)"
    for function in (twin_packaging.skill_allowed, native_packaging.skill_allowed):
        with pytest.raises(TypeError) as raised:
            function(*arguments)
        assert str(raised.value) == expected


class Replacing(str):
    """A key of ``__kwdefaults__`` whose comparison replaces the function's ``__kwdefaults__``,
    while the signature is being built from the dict it replaces."""

    def __new__(cls, text, function):
        key = super().__new__(cls, text)
        key.function = function
        return key

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.function.__kwdefaults__ = {"templates_dir": None}
        return str.__eq__(self, other)


def test_a_signature_is_built_from_the_defaults_it_started_with():
    signatures = []
    for function in (twin_packaging.collect_skill_datas, native_packaging.collect_skill_datas):
        kwdefaults = {Replacing("profile", function): "binary-full", "templates_dir": None}
        with rebound([function], "__kwdefaults__", kwdefaults):
            del kwdefaults
            # Read once: inspect.signature() would read it twice.
            signatures.append(str(function.__signature__))
    expected = "(*, profile: 'str | None' = 'binary-full', templates_dir: 'Path | None' = None) -> 'list[tuple[str, str]]'"
    assert signatures == [expected, expected]
