"""Fleetbook under records, lists and subclasses that fight back.

Stored records come from `_load` (which a subclass may override), delivered records from the
caller; both may be mappings whose methods raise, answer oddly, mutate what the registry is walking,
or call back into the same registry. The outcome must be what a plain Python rendition of each
operation gives on the same objects, and nothing may crash.
"""

import gc
import json
import os
import stat

import pytest
from helpers.callers import outcome
from helpers.hostile import Raising, answer
from helpers.stores import stored

from kestrix.auth.core import fleetbook
from kestrix.auth.core.fleetbook import Fleetbook
from kestrix.auth.exceptions import SystemNotFoundError

pytestmark = pytest.mark.usefixtures("gc_threshold")


def aliases(records):
    return [record["alias"] for record in records]


def holders_of(value, kind):
    return [holder for holder in gc.get_referrers(value) if type(holder) is kind]


class RecordSubclass(dict):
    pass


class Loaded(Fleetbook):
    """A registry whose `_load` hands out fresh records made by ``self.make()``."""

    def __init__(self, base_dir, make, builtin_systems=None):
        super().__init__(base_dir, builtin_systems)
        self.make = make

    def _load(self):
        return self.make()


# --- sync_from_ops: the stored records --------------------------------------------------------


CHANGED_UNDER_THE_WALK = {"dictionary changed size during iteration", "dictionary keys changed during iteration"}


def sync_or_refusal(book, delivered):
    """Runs a synchronisation that changes the alias map under the walk. Python's own loop refuses
    with RuntimeError and writes nothing; a walk over a snapshot may finish instead. Returns the
    stored records, or None after a refusal."""
    before = book._path.read_text() if book._path.exists() else None
    try:
        book.sync_from_ops(delivered)
    except RuntimeError as error:
        assert str(error) in CHANGED_UNDER_THE_WALK
        assert (book._path.read_text() if book._path.exists() else None) == before
        return None
    return stored(book)


def local_records(count, record_type=dict, **extra):
    return [record_type(alias=f"r{index}", source="local", pad="p" * 40, **extra) for index in range(count)]


def test_a_record_whose_get_clears_the_alias_map(tmp_path):
    class Record(dict):
        def get(self, key, *default):
            for holder in holders_of(self, dict):
                holder.clear()
            return dict.get(self, key, *default)

    book = Loaded(tmp_path, lambda: local_records(8, Record))
    result = sync_or_refusal(book, [{"alias": "new"}])
    assert result is None or aliases(result) == [f"r{index}" for index in range(8)] + ["new"]


def test_a_source_that_empties_the_alias_map_and_the_loaded_list(tmp_path):
    # Nothing but the map and the list holds the records: emptying both frees them in mid-walk.
    class Source(str):
        armed = False

        def __ne__(self, other):
            if self.armed:
                self.armed = False
                (record,) = holders_of(self, dict)
                for holder in holders_of(record, dict) + holders_of(record, list):
                    holder.clear()
                del record, holder
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    def make():
        records = [{"alias": f"r{index}" + "z" * 40, "source": Source("local")} for index in range(8)]
        records[3]["source"].armed = True
        return records

    book = Loaded(tmp_path, make)
    result = sync_or_refusal(book, [])
    assert result is None or aliases(result) == [f"r{index}" + "z" * 40 for index in range(8)]


def test_a_record_whose_get_grows_the_alias_map(tmp_path):
    class Record(dict):
        def get(self, key, *default):
            for holder in holders_of(self, dict):
                if "r0" in holder:
                    holder["grown-" + dict.__getitem__(self, "alias")] = {"alias": "grown", "source": "local"}
            return dict.get(self, key, *default)

    book = Loaded(tmp_path, lambda: local_records(3, Record))
    result = sync_or_refusal(book, [])
    assert result is None or aliases(result) == ["r0", "r1", "r2"]


def test_a_record_whose_get_swaps_a_visited_entry_for_a_new_one(tmp_path):
    # The map keeps its size, but the walk would meet one entry more than it started with.
    class Record(dict):
        def get(self, key, *default):
            if dict.__getitem__(self, "alias") == "r1":
                for holder in holders_of(self, dict):
                    if "r0" in holder:
                        del holder["r0"]
                        holder["grown"] = {"alias": "grown", "source": "local"}
            return dict.get(self, key, *default)

    book = Loaded(tmp_path, lambda: local_records(3, Record))
    result = sync_or_refusal(book, [])
    assert result is None or aliases(result) == ["r0", "r1", "r2"]


def test_stored_records_are_asked_for_their_source_with_a_get_of_one_argument(tmp_path, leak_check):
    class Record(dict):
        def get(self, key):
            return dict.get(self, key)

    def make():
        return [Record(alias="mine", source="local"), Record(alias="old", source="ops_sync"), Record(alias="bare")]

    book = Loaded(tmp_path, make)
    book.sync_from_ops([{"alias": "new"}])
    assert stored(book) == [
        {"alias": "mine", "source": "local"},
        {"alias": "bare"},
        {"alias": "new", "source": "ops_sync"},
    ]
    # A longer warm-up: the subclass's first few hundred calls still fill the interpreter's caches.
    leak_check(lambda: book.sync_from_ops([{"alias": "new"}]), iterations=200, warmup=300)


def nested_edit_message(book):
    return f"本线程正在编辑 {book._path}，不可在这次编辑中再次编辑它"


def test_a_synchronisation_that_reenters_itself_from_a_comparison(tmp_path):
    class Source(str):
        def __ne__(self, other):
            if not reentered:
                reentered.append(True)
                book.sync_from_ops([{"alias": "inner"}])
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    class Book(Fleetbook):
        def _load(self):
            return [dict(record, source=Source(record["source"])) for record in super()._load()]

    reentered = []
    book = Book(tmp_path, [])
    book._save([{"alias": "local", "source": "local"}, {"alias": "synced", "source": "ops_sync"}])
    before = book._path.read_text()
    # An edit nested in an edit of the same store would wait for itself: it is refused at once,
    # and the outer edit, which the refusal unwinds, writes nothing either.
    with pytest.raises(RuntimeError) as raised:
        book.sync_from_ops([{"alias": "outer"}])
    assert str(raised.value) == nested_edit_message(book)
    assert book._path.read_text() == before
    book.sync_from_ops([{"alias": "outer"}])
    assert [(record["alias"], record["source"]) for record in stored(book)] == [
        ("local", "local"),
        ("outer", "ops_sync"),
    ]


@pytest.mark.parametrize(
    "loaded, expected",
    [
        (lambda: 5, (TypeError, "'int' object is not iterable")),
        (lambda: [{"alias": ["unhashable"]}], (TypeError, "unhashable type: 'list'")),
        (lambda: [{"source": "local"}], (KeyError, "'alias'")),
        (lambda: [["not", "a", "mapping"]], (TypeError, "list indices must be integers or slices, not str")),
        (lambda: [{"alias": "a", "source": Raising("compared")}], (ZeroDivisionError, "compared")),
    ],
    ids=["not-iterable", "unhashable", "no-alias", "list-record", "source-raises"],
)
def test_odd_stored_records_to_synchronise(tmp_path, loaded, expected, leak_check):
    book = Loaded(tmp_path, loaded)
    assert outcome(lambda: book.sync_from_ops([{"alias": "new"}])) == expected
    assert not book._path.exists()
    leak_check(lambda: book.sync_from_ops([{"alias": "new"}]), raises=expected[0])


# --- sync_from_ops: the delivered records -------------------------------------------------------


def test_delivered_records_that_grow_or_empty_the_delivered_list(book):
    class Growing(dict):
        def __getitem__(self, key):
            if len(delivered) < 4:
                delivered.append({"alias": f"extra{len(delivered)}"})
            return dict.__getitem__(self, key)

    delivered = [Growing(alias="a")]
    book.sync_from_ops(delivered)
    assert aliases(stored(book)) == ["a", "extra1"]

    class Emptying(dict):
        def __getitem__(self, key):
            delivered.clear()
            return dict.__getitem__(self, key)

    delivered = [Emptying(alias="b"), {"alias": "never"}]
    book.sync_from_ops(delivered)
    assert aliases(stored(book)) == ["b"]


class Mapping:
    """A delivered record that is a mapping but not a dict."""

    def __init__(self, content, keys=None):
        self.content = content
        self.keys_answer = keys

    def __getitem__(self, key):
        return self.content[key]

    def keys(self):
        answer(self.keys_answer)
        return self.content.keys() if self.keys_answer is None else self.keys_answer


@pytest.mark.parametrize(
    "record, expected",
    [
        (Mapping({"alias": "m", "url": "u"}), ("result", [{"alias": "m", "url": "u", "source": "ops_sync"}])),
        (Mapping({"alias": "m"}, keys=AttributeError("keys")), (TypeError, "'Mapping' object is not a mapping")),
        (Mapping({"alias": "m"}, keys=LookupError("keys")), (LookupError, "keys")),
        (Mapping({"alias": "m"}, keys=["alias", "missing"]), (KeyError, "'missing'")),
        (Mapping({"alias": "m"}, keys=5), (TypeError, "Mapping.keys() returned a non-iterable (type int)")),
        ({"alias": Raising("alias")}, (ZeroDivisionError, "alias")),
        (None, (TypeError, "'NoneType' object is not subscriptable")),
    ],
    ids=["mapping", "keys-attribute-error", "keys-raises", "keys-lie", "keys-not-iterable", "alias-raises", "none"],
)
def test_odd_delivered_records(book, record, expected, leak_check):
    def sync():
        book.sync_from_ops([record])
        return stored(book)

    assert outcome(sync) == expected
    if expected[0] != "result":
        assert not book._path.exists()
        leak_check(lambda: book.sync_from_ops([record]), raises=expected[0])


def test_a_delivered_mapping_whose_keys_empty_the_delivered_list(book):
    delivered = []

    class Emptying(Mapping):
        def keys(self):
            delivered.clear()
            return super().keys()

    delivered.extend([Emptying({"alias": "m"}), {"alias": "never"}])
    book.sync_from_ops(delivered)
    assert stored(book) == [{"alias": "m", "source": "ops_sync"}]


def test_a_delivered_record_that_empties_the_kept_records(tmp_path):
    local = {"alias": "local" + "x" * 20, "source": "local"}

    class Emptying(dict):
        def __getitem__(self, key):
            for holder in holders_of(local, dict):
                holder.clear()
            return dict.__getitem__(self, key)

    book = Loaded(tmp_path, lambda: [local])
    book.sync_from_ops([Emptying(alias="new")])
    assert aliases(stored(book)) == ["new"]


# --- list_all and get ---------------------------------------------------------------------------


def test_a_listing_that_replaces_the_builtin_records_while_it_is_read(tmp_path):
    class Book(Fleetbook):
        def _load(self):
            yield {"alias": "x"}
            self._builtin = None
            yield {"alias": "y"}

    book = Book(tmp_path, [{"alias": "builtin"}])
    with pytest.raises(TypeError) as raised:
        book.list_all()
    assert str(raised.value) == "argument after ** must be a mapping, not NoneType"


def test_aliases_whose_hash_empties_the_loaded_list(tmp_path):
    loaded = []

    class Alias:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            loaded.clear()
            return hash(self.name)

        def __eq__(self, other):
            return isinstance(other, Alias) and other.name == self.name

    def make():
        loaded[:] = [{"alias": Alias(f"a{index}"), "pad": "p" * 40} for index in range(5)]
        return loaded

    book = Loaded(tmp_path, make, [{"alias": "builtin"}])
    records = book.list_all()
    assert aliases(records)[0] == "builtin"
    assert [alias.name for alias in aliases(records)[1:]] == ["a0"]


def test_the_merge_is_that_of_two_dict_displays(tmp_path):
    # Equality that is not transitive: x1 == x2 and x2 == builtin, but x1 != builtin. The stored
    # map collapses x1 and x2 first; only then is it merged over the built-in records.
    equal_pairs = {frozenset({"x1", "x2"}), frozenset({"x2", "builtin"})}

    class Alias:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 7

        def __eq__(self, other):
            return isinstance(other, Alias) and frozenset({self.name, other.name}) in equal_pairs

    builtin = {"alias": Alias("builtin"), "value": 0}
    book = Loaded(tmp_path, lambda: [{"alias": Alias("x1"), "value": 1}, {"alias": Alias("x2"), "value": 2}], [builtin])
    stored_map = {record["alias"]: record for record in book._load()}
    expected = list({**book._builtin, **stored_map}.values())
    assert [record["value"] for record in book.list_all()] == [record["value"] for record in expected] == [0, 2]


@pytest.mark.parametrize(
    "loaded, expected",
    [
        (lambda: None, (TypeError, "'NoneType' object is not iterable")),
        (lambda: [{"alias": ["unhashable"]}], (TypeError, "unhashable type: 'list'")),
        (lambda: [{"alias": Raising("hash")}], (ZeroDivisionError, "hash")),
        (lambda: [5], (TypeError, "'int' object is not subscriptable")),
    ],
    ids=["none", "unhashable", "hash-raises", "int-record"],
)
def test_odd_stored_records_to_list(tmp_path, loaded, expected, leak_check):
    book = Loaded(tmp_path, loaded, [{"alias": "builtin"}])
    assert outcome(book.list_all) == expected
    leak_check(book.list_all, raises=expected[0])


def test_a_lookup_over_records_that_empty_their_own_list(tmp_path):
    class Record(dict):
        def __getitem__(self, key):
            records.clear()
            return dict.__getitem__(self, key)

    class Book(Fleetbook):
        def list_all(self):
            return records

    records = [Record(alias="a"), Record(alias="b")]
    book = Book(tmp_path, [])
    with pytest.raises(SystemNotFoundError) as raised:
        book.get("b")
    assert raised.value.args == ("系统 'b' 未注册",)


def test_a_lookup_whose_comparison_edits_the_registry(tmp_path):
    class Alias(str):
        def __eq__(self, other):
            if not edited:
                edited.append(True)
                book.add_local("added", "k", "u")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    class Book(Fleetbook):
        def _load(self):
            return [dict(record, alias=Alias(record["alias"])) for record in super()._load()]

    edited = []
    book = Book(tmp_path, [])
    book.add_local("a", "k", "u")
    with pytest.raises(SystemNotFoundError):
        book.get("missing")
    assert aliases(stored(book)) == ["a", "added"]
    assert book.get("added")["source"] == "local"


@pytest.mark.parametrize(
    "listed, expected",
    [
        (lambda: 5, (TypeError, "'int' object is not iterable")),
        (lambda: [RecordSubclass(alias="a")], (TypeError, "Expected dict, got RecordSubclass")),
        (lambda: [{"alias": Raising("compared")}], (ZeroDivisionError, "compared")),
        (lambda: iter([{"alias": "b"}, {"alias": "a", "n": 1}]), ("result", {"alias": "a", "n": 1})),
    ],
    ids=["not-iterable", "dict-subclass", "comparison-raises", "iterator"],
)
def test_odd_listings_to_look_up(tmp_path, listed, expected, leak_check):
    class Book(Fleetbook):
        def list_all(self):
            return listed()

    book = Book(tmp_path, [])
    assert outcome(lambda: book.get("a")) == expected
    leak_check(lambda: book.get("a"), raises=None if expected[0] == "result" else expected[0])


# --- add_local and remove -----------------------------------------------------------------------


def test_edits_over_records_that_empty_their_own_list(tmp_path):
    class Alias(str):
        def __ne__(self, other):
            loaded.clear()
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    loaded = []

    def make():
        loaded[:] = [{"alias": Alias("a")}, {"alias": "b"}]
        return loaded

    book = Loaded(tmp_path, make)
    book.add_local("new", "k", "u")
    assert aliases(stored(book)) == ["a", "new"]
    book.remove("zzz")
    assert aliases(stored(book)) == ["a"]


def test_a_removal_whose_comparison_removes_too(tmp_path):
    class Alias(str):
        def __ne__(self, other):
            if not nested:
                nested.append(True)
                book.remove("b")
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    class Book(Fleetbook):
        def _load(self):
            return [dict(record, alias=Alias(record["alias"])) for record in super()._load()]

    nested = []
    book = Book(tmp_path, [])
    book._save([{"alias": "a"}, {"alias": "b"}, {"alias": "c"}])
    with pytest.raises(RuntimeError) as raised:
        book.remove("c")
    assert str(raised.value) == nested_edit_message(book)
    assert aliases(stored(book)) == ["a", "b", "c"]
    book.remove("c")
    assert aliases(stored(book)) == ["a", "b"]


def test_protected_aliases_asked_of_a_hostile_container(tmp_path):
    book = Fleetbook(tmp_path, [])

    class Builtin:
        def __contains__(self, alias):
            book._builtin = None
            return False

    book._builtin = Builtin()
    book.remove("x")
    assert stored(book) == []
    assert book._builtin is None
    book._builtin = Raising("contains")
    with pytest.raises(TypeError) as raised:
        book.remove("x")
    assert str(raised.value) == "argument of type 'Raising' is not iterable"


@pytest.mark.parametrize(
    "loaded, expected",
    [
        (lambda: [{"alias": Raising("compared")}], (ZeroDivisionError, "compared")),
        (lambda: [{"url": "no alias"}], (KeyError, "'alias'")),
        (lambda: 5, (TypeError, "'int' object is not iterable")),
    ],
    ids=["comparison-raises", "no-alias", "not-iterable"],
)
@pytest.mark.parametrize("edit", ["add_local", "remove"])
def test_odd_stored_records_to_edit(tmp_path, loaded, expected, edit, leak_check):
    book = Loaded(tmp_path, loaded)
    call = (lambda: book.add_local("a", "k", "u")) if edit == "add_local" else (lambda: book.remove("a"))
    assert outcome(call) == expected
    assert not book._path.exists()
    leak_check(call, raises=expected[0])


class Saving(Fleetbook):
    """A registry whose `_save` is replaced by ``self.saving(records)``."""

    def __init__(self, base_dir, saving):
        super().__init__(base_dir, [])
        self.saving = saving

    def _save(self, systems):
        return self.saving(systems)


@pytest.mark.parametrize(
    "edit",
    [
        lambda book: book.add_local("a", "k", "u"),
        lambda book: book.remove("a"),
        lambda book: book.sync_from_ops([{"alias": "a"}]),
    ],
    ids=["add_local", "remove", "sync_from_ops"],
)
def test_overridden_saves_with_odd_behaviour(tmp_path, edit, leak_check):
    received = []

    def odd_result(records):
        received.append(list(records))
        records.clear()
        return "ignored"

    book = Saving(tmp_path, odd_result)
    assert edit(book) is None
    assert len(received) == 1
    received.clear()

    def failing(records):
        raise LookupError("save")

    book.saving = failing
    with pytest.raises(LookupError, match="^save$"):
        edit(book)
    leak_check(lambda: edit(book), raises=LookupError)


def test_an_overridden_save_that_edits_the_registry_again(tmp_path):
    class Book(Fleetbook):
        def _save(self, systems):
            super()._save(systems)
            if not nested:
                nested.append(True)
                self.add_local("nested", "k", "u")

    nested = []
    book = Book(tmp_path, [])
    # The save itself went through before the nested edit was refused.
    with pytest.raises(RuntimeError) as raised:
        book.sync_from_ops([{"alias": "synced"}])
    assert str(raised.value) == nested_edit_message(book)
    assert aliases(stored(book)) == ["synced"]
    book.add_local("after", "k", "u")
    assert aliases(stored(book)) == ["synced", "after"]


# --- construction, the module's names and recursion ---------------------------------------------


def test_builtin_records_whose_alias_hash_empties_their_list(tmp_path):
    class Alias:
        def __hash__(self):
            builtin.clear()
            return 1

    builtin = [{"alias": Alias()}, {"alias": "never"}]
    book = Fleetbook(tmp_path, builtin)
    assert len(book._builtin) == 1
    assert "never" not in book._builtin


class Base:
    def __init__(self, truth=None, path=None):
        self.truth = truth
        self.path = path

    def __bool__(self):
        return answer(self.truth)

    def __fspath__(self):
        return answer(self.path)


@pytest.mark.parametrize(
    "base, expected",
    [
        (Base(truth=ZeroDivisionError("truth")), (ZeroDivisionError, "truth")),
        (Base(truth=True, path=b"bytes"), (TypeError, "argument should be a str or an os.PathLike object where __fspath__ returns a str, not 'bytes'")),
        (Base(truth=True, path=LookupError("fspath")), (LookupError, "fspath")),
    ],
    ids=["truth-raises", "bytes-path", "fspath-raises"],
)
def test_odd_base_directories(config_dir, base, expected, leak_check):
    assert outcome(lambda: Fleetbook(base, [])) == expected
    assert not config_dir.exists()
    leak_check(lambda: Fleetbook(base, []), raises=expected[0])


def test_the_path_class_rebound_to_something_without_mkdir(tmp_path):
    fleetbook.Path = lambda value: "plain text"
    with pytest.raises(AttributeError) as raised:
        Fleetbook(tmp_path, [])
    assert str(raised.value) == "'str' object has no attribute 'mkdir'"


def test_stat_is_looked_up_at_each_use(tmp_path):
    class Rebinding:
        @property
        def S_IRUSR(self):
            fleetbook.stat = stat
            return stat.S_IRUSR

        S_IWUSR = stat.S_IWUSR
        S_IXUSR = 0

    # stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR: the first read rebinds the module's `stat`.
    fleetbook.stat = Rebinding()
    Fleetbook(tmp_path / "base", [])
    assert stat.S_IMODE(os.stat(tmp_path / "base").st_mode) == 0o700


def test_a_load_that_is_the_listing_itself_raises_recursion_error(tmp_path, leak_check):
    class Book(Fleetbook):
        _load = Fleetbook.list_all

    book = Book(tmp_path, [])
    with pytest.raises(RecursionError):
        book.list_all()
    leak_check(book.list_all, raises=RecursionError, iterations=100, warmup=5)


def test_a_rebound_json_with_odd_answers(book):
    book._save([{"alias": "a"}])

    class ListLike(list):
        pass

    class Json:
        loads = staticmethod(lambda text: ListLike([{"alias": "a"}]))
        dumps = staticmethod(json.dumps)

    fleetbook.json = Json
    with pytest.raises(TypeError) as raised:
        book.list_all()
    assert str(raised.value) == "Expected list, got ListLike"
    Json.loads = staticmethod(lambda text: [{"alias": "from stand-in"}])
    assert aliases(book.list_all()) == ["ops", "demo", "from stand-in"]


# --- the store's file name ----------------------------------------------------------------------


class BytesPath:
    """A stand-in for `_path` whose file-system path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)

    def exists(self):
        return os.path.exists(self.path)

    def read_text(self):
        with open(self.path) as handle:
            return handle.read()

    def write_text(self, text):
        with open(self.path, "w") as handle:
            handle.write(text)

    def chmod(self, mode):
        os.chmod(self.path, mode)


def saved_or_refused(book, records):
    """A save that may be refused with TypeError (and then changes nothing) or must write exactly
    what json gives."""
    directory = os.path.dirname(os.fspath(book._path.path))
    before = sorted(os.listdir(directory))
    try:
        book._save(records)
    except TypeError:
        assert sorted(os.listdir(directory)) == before
        return False
    assert book._path.read_text() == json.dumps(records, ensure_ascii=False, indent=2)
    return True


def test_a_store_path_given_as_bytes(book):
    book._path = BytesPath(str(book._path))
    saved_or_refused(book, [{"alias": "a"}])


@pytest.mark.parametrize(
    "module, name, replacement",
    [
        (os.path, "basename", lambda path: 42),
        (os, "urandom", lambda size: type("Entropy", (), {"hex": lambda self: 7})()),
        (os.path, "dirname", lambda path: b"/"),
    ],
    ids=["basename-int", "hex-int", "dirname-bytes"],
)
def test_odd_pieces_of_the_temporary_name(book, monkeypatch, module, name, replacement):
    book._save([])
    monkeypatch.setattr(module, name, replacement)
    with pytest.raises(TypeError):
        book._save([{"alias": "a"}])
    monkeypatch.undo()
    assert book._path.read_text() == "[]"
    assert os.listdir(book._path.parent) == ["systems.json"]
