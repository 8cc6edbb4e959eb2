"""kestrix.auth.core.fleetbook against its plain-Python twin on generated registries.

A registry starts from a generated systems.json (valid, corrupt, not UTF-8, of the wrong shape, with
duplicate, missing, unhashable and non-ASCII aliases, as a symbolic link or a directory) and
generated built-in records, and then runs a generated sequence of queries and edits. After every
step the result or error and the files must agree with the twin's.
"""

from __future__ import annotations

import contextlib
import gc
import json
import os
import stat
from pathlib import Path, PurePosixPath

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kestrix.auth.core.fleetbook as native
import kestrix.config
import helpers.reference.fleetbook as twin
from helpers.differential import (
    clear,
    compare,
    compare_steps,
    examples,
    rebound,
    sandbox_directory,
    working_directory,
)

ALIASES = ["a", "b", "生产", "", "A", "\udcff", 1, True, None]
HASHABLE_ALIASES = [alias for alias in ALIASES if alias is not None]
STRING_ALIASES = [alias for alias in ALIASES if type(alias) is str]

scalars = st.none() | st.booleans() | st.integers(-3, 3) | st.floats(allow_nan=True) | st.sampled_from(["", "x", "系统", "\udcff"])
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from(["k", "source"]), inner, max_size=2), max_leaves=5)


@st.composite
def records(draw, delivered=False):
    """A stored or delivered record, now and then without an alias or not a mapping at all."""
    shape = draw(st.integers(0, 19))
    if shape == 0:
        return draw(st.sampled_from([None, [], "alias", 3, [["alias", "a"]]]))
    record = {}
    keys = draw(st.permutations(["alias", "system_key", "url", "token_endpoint", "source", "extra"]))
    for key in keys:
        if key == "alias" and shape != 1:
            alias = draw(st.sampled_from(ALIASES + ([[1]] if not delivered else [])))
            record["alias"] = alias
        elif key == "source" and draw(st.booleans()):
            record["source"] = draw(st.sampled_from(["local", "ops_sync", "other", None, 5]))
        elif key in ("system_key", "url", "extra") and draw(st.booleans()):
            record[key] = draw(values)
    return record


stored_lists = st.lists(records(), max_size=6).map(lambda content: ("json", content))
stores = st.one_of(
    stored_lists,
    stored_lists,
    stored_lists,
    values.map(lambda content: ("json", content)),
    st.sampled_from(
        [
            ("absent", None),
            ("bytes", b""),
            ("bytes", b"[{]"),
            ("bytes", b"\xff[]"),
            ("bytes", b"null"),
            ("bytes", b'[{"alias": "a"}, {"alias": "a", "n": NaN}]'),
            ("directory", None),
            ("dangling-link", None),
        ]
    ),
    st.lists(records(), max_size=4).map(lambda content: ("link", content)),
)
builtin_records = st.fixed_dictionaries({"alias": st.sampled_from(HASHABLE_ALIASES)}, optional={"builtin": st.booleans()})


@st.composite
def builtin_lists(draw):
    """Built-in records for the constructor; now and then one that it refuses."""
    # Interior values: the generator favours the ends of a range.
    if draw(st.integers(0, 4)) == 2:
        return None
    chosen = draw(st.lists(builtin_records, max_size=4))
    if draw(st.integers(0, 14)) == 7:
        chosen.append(draw(st.sampled_from([{"no alias": True}, None])))
    return chosen


@st.composite
def base_dirs(draw):
    """Mostly the store's directory; a missing nested one, CONFIG_DIR (for "" and None), or now
    and then a file, which cannot be made a directory."""
    if draw(st.integers(0, 14)) == 7:
        return "store/systems.json"
    return draw(st.sampled_from(["store", "store", "store", "store/nested/deeper", "", None]))


modes = st.sampled_from([0o600, 0o644, 0o400, 0o000])

steps = st.one_of(
    st.just(("list_all",)),
    st.just(("_load",)),
    st.tuples(st.just("get"), st.sampled_from(STRING_ALIASES + ["missing"])),
    st.tuples(st.just("remove"), st.sampled_from(STRING_ALIASES + ["missing"])),
    st.tuples(
        st.just("add_local"),
        st.sampled_from(STRING_ALIASES),
        st.sampled_from(["key", "", "键"]),
        st.sampled_from(["https://x", "\udcff"]),
        st.none() | st.sampled_from(["/token", ""]),
    ),
    st.tuples(st.just("sync_from_ops"), st.lists(records(delivered=True), max_size=5)),
    st.tuples(st.just("_save"), st.lists(values | records(), max_size=3) | st.just([{1, 2}])),
)


def build_store(sandbox: Path, store: tuple, mode: int) -> None:
    clear(sandbox)
    (sandbox / "store").mkdir()
    (sandbox / "elsewhere").mkdir()
    path = sandbox / "store" / "systems.json"
    kind, content = store
    if kind == "json":
        path.write_text(json.dumps(content, ensure_ascii=True))
    elif kind == "bytes":
        path.write_bytes(content)
    elif kind == "directory":
        path.mkdir()
    elif kind == "dangling-link":
        path.symlink_to(sandbox / "elsewhere" / "not-yet.json")
    elif kind == "link":
        real = sandbox / "elsewhere" / "real.json"
        real.write_text(json.dumps(content, ensure_ascii=True))
        real.chmod(mode)
        path.symlink_to(real)
    if kind in ("json", "bytes"):
        path.chmod(mode)


def run_step(book, step):
    name, *arguments = step
    if name == "add_local" and arguments[-1] is None:
        arguments = arguments[:-1]
    return lambda: getattr(book, name)(*arguments)


@pytest.fixture(scope="module")
def sandbox():
    with sandbox_directory() as directory:
        yield directory


@examples(800)
@given(
    store=stores,
    mode=modes,
    builtin=builtin_lists(),
    base_dir=base_dirs(),
    sequence=st.lists(steps, min_size=1, max_size=5),
)
def test_generated_registries_and_operations(sandbox, store, mode, builtin, base_dir, sequence):
    base = sandbox / base_dir if base_dir and base_dir != "store/nested/deeper" else base_dir

    def side(module):
        state = {}

        def construct():
            state["book"] = module.Fleetbook(base, builtin)

        def step(item):
            return lambda: run_step(state["book"], item)()

        return [construct, *(step(item) for item in sequence)]

    with rebound([kestrix.config], "CONFIG_DIR", sandbox / "config"), working_directory(sandbox):
        compare_steps(
            lambda: build_store(sandbox, store, mode),
            side(native),
            side(twin),
            sandbox,
            shared=builtin or (),
        )


# ---- rebound module attributes, subclasses and replaced instance attributes ---------------------


class OneArgumentGet(dict):
    """A record whose ``get`` takes only the key: a lookup that passes a fallback fails."""

    def get(self, key):
        return dict.get(self, key)


class Growing(dict):
    """A record whose ``get`` adds a key to every dict that holds it as a value."""

    def get(self, key, *fallback):
        for holder in gc.get_referrers(self):
            if type(holder) is dict and any(value is self for value in holder.values()):
                holder[object()] = None
        return dict.get(self, key, *fallback)


class BytesPath(type(Path())):
    """A path whose file-system form is bytes."""

    def __fspath__(self):
        return os.fsencode(str(self))


BASENAME = os.path.basename


class JsonStandIn:
    loads = staticmethod(lambda text: [{"alias": "from stand-in", "source": "local"}])
    dumps = staticmethod(lambda value, **options: "[]")


class StatStandIn:
    S_IRUSR, S_IWUSR, S_IXUSR = 0o400, 0o040, 0o001


def subclass(module, **methods):
    return type("Registry", (module.Fleetbook,), methods)


def loading(records_factory):
    return lambda self: records_factory()


STORED = [{"alias": "a", "source": "local"}, {"alias": "b", "source": "ops_sync"}, {"alias": "a", "n": 2}]

# What to change (on each side's module, class or instance), and the call.
SCENARIOS = {
    "json stand-in": (lambda m, book: rebound([m], "json", JsonStandIn), lambda book: (book.list_all(), book.add_local("x", "k", "u"))),
    "json deleted": (lambda m, book: rebound([m], "json", delete=True), lambda book: book._load()),
    "stat stand-in": (lambda m, book: rebound([m], "stat", StatStandIn), lambda book: book.add_local("x", "k", "u")),
    "stat stand-in at construction": (lambda m, book: rebound([m], "stat", StatStandIn), lambda book: type(book)(book._path.parent / "new")),
    "Path replaced": (lambda m, book: rebound([m], "Path", PurePosixPath), lambda book: type(book)("relative")),
    "not-found error replaced": (lambda m, book: rebound([m], "SystemNotFoundError", KeyError), lambda book: book.get("missing")),
    "not-found error not an exception": (lambda m, book: rebound([m], "SystemNotFoundError", str), lambda book: book.remove("ops")),
    "CONFIG_DIR missing": (lambda m, book: rebound([kestrix.config], "CONFIG_DIR", delete=True), lambda book: type(book)()),
    "CONFIG_DIR a string": (lambda m, book: rebound([kestrix.config], "CONFIG_DIR", "config-as-text"), lambda book: type(book)("")),
    "_builtin None": (lambda m, book: rebound([book], "_builtin", None), lambda book: book.list_all()),
    "_builtin a list": (lambda m, book: rebound([book], "_builtin", [("a", 1)]), lambda book: book.get("a")),
    "_builtin a key list": (lambda m, book: rebound([book], "_builtin", ["ops"]), lambda book: (book.remove("ops"), book.list_all())),
    "_builtin a mapping subclass": (lambda m, book: rebound([book], "_builtin", OneArgumentGet(ops={"alias": "ops"})), lambda book: book.list_all()),
    "_path missing": (lambda m, book: rebound([book], "_path", delete=True), lambda book: book._load()),
    "_path a directory": (lambda m, book: rebound([book], "_path", book._path.parent), lambda book: book._save([])),
    "_path text": (lambda m, book: rebound([book], "_path", str(book._path)), lambda book: book._save([])),
    "_path pure": (lambda m, book: rebound([book], "_path", PurePosixPath(book._path)), lambda book: book._save([])),
    "_path bytes": (lambda m, book: rebound([book], "_path", BytesPath(book._path)), lambda book: book.add_local("x", "k", "u")),
    "file names that are bytes": (
        lambda m, book: rebound([os.path], "basename", lambda path: os.fsencode(BASENAME(path))),
        lambda book: book._save([]),
    ),
    "records without get": (
        lambda m, book: rebound([type(book)], "_load", lambda self: [["alias", "x"]]),
        lambda book: book.sync_from_ops([]),
    ),
    "one-argument get in sync": (
        lambda m, book: rebound([type(book)], "_load", lambda self: [OneArgumentGet(alias="x", source="local")]),
        lambda book: book.sync_from_ops([{"alias": "y"}]),
    ),
    "records that change the alias map": (
        lambda m, book: rebound([type(book)], "_load", lambda self: [Growing(alias="x"), Growing(alias="y")]),
        lambda book: book.sync_from_ops([]),
    ),
    "_load returns a tuple": (lambda m, book: rebound([type(book)], "_load", lambda self: ({"alias": "x"},)), lambda book: (book.list_all(), book.add_local("y", "k", "u"))),
    "list_all overridden": (
        lambda m, book: rebound([type(book)], "list_all", lambda self: [{"alias": "ops"}, OneArgumentGet(alias="z")]),
        lambda book: (book.get("ops"), book.get("z")),
    ),
    "_save overridden": (lambda m, book: rebound([type(book)], "_save", lambda self, systems: systems.append("seen")), lambda book: book.remove("x")),
    "mappings delivered": (lambda m, book: contextlib.nullcontext(), lambda book: book.sync_from_ops([OneArgumentGet(alias="q"), {"alias": "r", "source": "x", "k": 1}])),
    "delivered not a mapping": (lambda m, book: contextlib.nullcontext(), lambda book: book.sync_from_ops([type("Keyed", (), {"__getitem__": lambda self, key: "k"})()])),
}


def prepare_registry(sandbox: Path) -> None:
    clear(sandbox)
    (sandbox / "store").mkdir()
    (sandbox / "store" / "systems.json").write_text(json.dumps(STORED))


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_changed_surroundings_are_used_alike(sandbox, scenario):
    change, operation = SCENARIOS[scenario]
    builtin = [{"alias": "ops"}, {"alias": "a", "builtin": True}]

    def side(module):
        def run():
            book = subclass(module)(sandbox / "store", builtin)
            with change(module, book):
                return operation(book)

        return run

    with rebound([kestrix.config], "CONFIG_DIR", sandbox / "config"), working_directory(sandbox):
        compare(lambda: prepare_registry(sandbox), side(native), side(twin), sandbox, shared=builtin)


def test_a_linked_store_stays_a_link_and_its_target_is_replaced(sandbox):
    """The write replaces the file a link names, with mode 0600, and leaves no temporary file."""
    with working_directory(sandbox):
        for module in (native, twin):
            prepare_registry(sandbox)
            (sandbox / "elsewhere").mkdir()
            real = sandbox / "elsewhere" / "real.json"
            (sandbox / "store" / "systems.json").rename(real)
            (sandbox / "store" / "systems.json").symlink_to(Path("..") / "elsewhere" / "real.json")
            real.chmod(0o644)
            module.Fleetbook(sandbox / "store", []).add_local("n", "k", "u")
            assert os.readlink(sandbox / "store" / "systems.json") == os.path.join("..", "elsewhere", "real.json")
            assert stat.S_IMODE(real.stat().st_mode) == 0o600
            assert [record["alias"] for record in json.loads(real.read_text())] == ["a", "b", "a", "n"]
            assert [name for name in os.listdir(sandbox / "elsewhere") if name.endswith(".tmp")] == []
