"""Queries, local edits and synchronisation of the registry."""

import json

import pytest
from helpers.stores import stored

from kestrix.auth.core.fleetbook import Fleetbook
from kestrix.auth.exceptions import SystemNotFoundError


def local(alias, **extra):
    return {"alias": alias, "system_key": f"{alias}-key", "url": f"https://{alias}",
            "token_endpoint": "/api/auth/cli-token", "source": "local", **extra}


def synced(alias, **extra):
    return {"alias": alias, "url": f"https://{alias}", "source": "ops_sync", **extra}


def store(book, records):
    book._path.write_text(json.dumps(records))


class TestListAllAndGet:
    def test_without_file_lists_builtin_records_in_order(self, book, builtin):
        assert book.list_all() == builtin
        assert [a is b for a, b in zip(book.list_all(), builtin)] == [True, True]
        assert Fleetbook(book._path.parent / "empty").list_all() == []

    def test_stored_record_takes_the_position_of_the_builtin_it_shadows(self, tmp_path):
        builtin = [{"alias": "a"}, {"alias": "b"}, {"alias": "c"}]
        book = Fleetbook(tmp_path, builtin)
        store(book, [synced("x"), local("b"), synced("y")])
        assert [(r["alias"], r.get("source")) for r in book.list_all()] == [
            ("a", None), ("b", "local"), ("c", None), ("x", "ops_sync"), ("y", "ops_sync"),
        ]
        assert list(book._builtin) == ["a", "b", "c"] and book._builtin["b"] is builtin[1]

    def test_later_stored_duplicate_wins_at_first_position(self, book):
        store(book, [local("x", n=1), local("y"), local("x", n=2)])
        records = book.list_all()[2:]
        assert [(r["alias"], r.get("n")) for r in records] == [("x", 2), ("y", None)]

    def test_get_returns_the_builtin_object_itself(self, book, builtin):
        found = book.get("demo")
        assert found is builtin[1]
        found["url"] = "changed"
        assert book.get("demo")["url"] == "changed"

    def test_get_returns_the_stored_record_over_the_builtin(self, book):
        store(book, [local("ops")])
        assert book.get("ops") == local("ops")

    def test_get_of_an_unknown_alias(self, book):
        with pytest.raises(SystemNotFoundError) as caught:
            book.get("missing")
        assert caught.value.args == ("系统 'missing' 未注册",)

    def test_get_refuses_a_record_that_is_not_a_plain_dict(self, tmp_path):
        class Record(dict):
            pass

        book = Fleetbook(tmp_path, [Record(alias="odd")])
        with pytest.raises(TypeError, match="^Expected dict, got Record$"):
            book.get("odd")

    @pytest.mark.parametrize("operation", ["list_all", "get", "add_local", "remove"])
    def test_stored_record_without_alias(self, book, operation):
        store(book, [{"url": "u"}])
        calls = {
            "list_all": lambda: book.list_all(),
            "get": lambda: book.get("x"),
            "add_local": lambda: book.add_local("x", "k", "u"),
            "remove": lambda: book.remove("x"),
        }
        with pytest.raises(KeyError, match="alias"):
            calls[operation]()
        assert stored(book) == [{"url": "u"}]

    @pytest.mark.parametrize("operation", ["list_all", "add_local", "remove", "sync_from_ops"])
    def test_file_holding_null(self, book, operation):
        book._path.write_text("null")
        calls = {
            "list_all": lambda: book.list_all(),
            "add_local": lambda: book.add_local("x", "k", "u"),
            "remove": lambda: book.remove("x"),
            "sync_from_ops": lambda: book.sync_from_ops([]),
        }
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            calls[operation]()
        assert book._path.read_text() == "null"

    def test_replaced_builtin_mapping(self, book):
        book._builtin = None
        for call in (book.list_all, lambda: book.get("ops")):
            with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
                call()


class TestAddLocal:
    def test_upsert_moves_the_record_to_the_end(self, book):
        store(book, [local("a"), synced("b"), local("c")])
        book.add_local("a", "new-key", "https://new")
        book.add_local("b", "b-key", "https://b", "/custom")
        assert stored(book) == [
            local("c"),
            {"alias": "a", "system_key": "new-key", "url": "https://new",
             "token_endpoint": "/api/auth/cli-token", "source": "local"},
            {"alias": "b", "system_key": "b-key", "url": "https://b", "token_endpoint": "/custom",
             "source": "local"},
        ]
        assert list(stored(book)[-1]) == ["alias", "system_key", "url", "token_endpoint", "source"]

    def test_shadows_a_builtin_without_touching_it(self, book, builtin):
        book.add_local("", "", "")
        book.add_local("ops", "k", "u")
        assert stored(book)[0]["alias"] == ""
        assert book.list_all()[0]["source"] == "local" and builtin[0].get("source") is None


class TestRemove:
    def test_builtin_alias_is_protected_even_when_shadowed(self, book):
        store(book, [local("demo")])
        before = book._path.read_bytes()
        with pytest.raises(SystemNotFoundError) as caught:
            book.remove("demo")
        assert caught.value.args == ("内置系统 'demo' 不可删除",)
        assert book._path.read_bytes() == before

    def test_removes_every_stored_record_of_the_alias(self, book):
        store(book, [synced("x"), local("y"), local("x")])
        book.remove("x")
        assert stored(book) == [local("y")]

    def test_unknown_alias_rewrites_and_creates_the_file(self, book):
        book.remove("nowhere")
        assert book._path.read_text() == "[]"
        assert book._path.stat().st_mode & 0o777 == 0o600


SYNC_CASES = [
    pytest.param(
        [local("alpha"), synced("beta", old=True)],
        [{"alias": "beta", "url": "b2"}, {"alias": "gamma", "url": "g"}],
        [local("alpha"), {"alias": "beta", "url": "b2", "source": "ops_sync"},
         {"alias": "gamma", "url": "g", "source": "ops_sync"}],
        id="synchronised-records-replaced",
    ),
    pytest.param(
        [local("alpha")], [{"alias": "alpha", "url": "remote"}], [local("alpha")],
        id="local-record-wins",
    ),
    pytest.param(
        [], [{"alias": "x", "n": 1}, {"alias": "x", "n": 2}],
        [{"alias": "x", "n": 1, "source": "ops_sync"}],
        id="first-delivered-wins",
    ),
    pytest.param(
        [], [{"alias": "x", "source": "other", "url": "u"}],
        [{"alias": "x", "source": "ops_sync", "url": "u"}],
        id="source-keeps-its-position",
    ),
    pytest.param([synced("a"), synced("b")], [], [], id="empty-delivery-clears"),
    pytest.param(
        [{"alias": "plain"}, {"alias": "odd", "source": "manual"}], [{"alias": "plain"}],
        [{"alias": "plain"}, {"alias": "odd", "source": "manual"}],
        id="records-without-ops-source-survive",
    ),
    pytest.param(
        [synced("x", n=1), local("y"), local("x", n=2)], [{"alias": "x", "n": 3}],
        [local("x", n=2), local("y")],
        id="duplicates-collapse-before-filtering",
    ),
    pytest.param(
        [local("y"), local("x", n=1), synced("x", n=2)], [{"alias": "x", "n": 3}],
        [local("y"), {"alias": "x", "n": 3, "source": "ops_sync"}],
        id="last-duplicate-decides",
    ),
]


class TestSyncFromOps:
    @pytest.mark.parametrize("before, delivered, after", SYNC_CASES)
    def test_merge(self, book, before, delivered, after):
        if before:
            store(book, before)
        book.sync_from_ops(delivered)
        assert stored(book) == after
        assert [list(record) for record in stored(book)] == [list(record) for record in after]

    def test_delivered_records_are_copied_not_changed(self, book):
        delivered = [{"alias": "x", "source": "remote"}]
        book.sync_from_ops(delivered)
        assert delivered == [{"alias": "x", "source": "remote"}]

    def test_builtin_alias_is_stored_and_shown_in_its_place(self, book):
        book.sync_from_ops([{"alias": "demo", "url": "remote"}])
        assert [r.get("url") for r in book.list_all()] == ["https://ops", "remote"]

    @pytest.mark.parametrize(
        "delivered, error, message",
        [
            ([{"url": "u"}], KeyError, "alias"),
            ([None], TypeError, "'NoneType' object is not subscriptable"),
            ([["alias"]], TypeError, "list indices must be integers or slices, not str"),
        ],
    )
    def test_bad_delivered_records_write_nothing(self, book, delivered, error, message):
        store(book, [synced("a")])
        before = book._path.read_bytes()
        with pytest.raises(error, match=message):
            book.sync_from_ops(delivered)
        assert book._path.read_bytes() == before

    def test_indexable_record_that_is_not_a_mapping(self, book):
        class Indexable:
            def __getitem__(self, key):
                return "odd"

        with pytest.raises(TypeError, match="^'Indexable' object is not a mapping$"):
            book.sync_from_ops([Indexable()])


class Recording(Fleetbook):
    """Overrides the store to show that operations use ordinary method lookup."""

    def __init__(self, records):
        self._builtin = {}
        self.records = records
        self.saved = []

    def _load(self):
        return list(self.records)

    def _save(self, systems):
        self.saved.append(systems)


def test_subclass_overrides_reach_the_operations():
    book = Recording([local("a")])
    assert book.list_all() == [local("a")]
    assert book.get("a") == local("a")
    book.add_local("b", "k", "u")
    book.remove("a")
    book.sync_from_ops([{"alias": "c"}])
    assert [[r["alias"] for r in saved] for saved in book.saved] == [["a", "b"], [], ["a", "c"]]


def test_subclass_list_all_feeds_get(tmp_path):
    class Extra(Fleetbook):
        def list_all(self):
            return [{"alias": "virtual"}]

    assert Extra(tmp_path).get("virtual") == {"alias": "virtual"}


class Record(dict):
    """A stored record whose `get` takes the key alone, as a minimal mapping's does."""

    def get(self, key):
        return dict.get(self, key)


class Clearing(dict):
    """A stored record whose `get` empties every dict that refers to it: the walk's own map too."""

    def get(self, key, *fallback):
        import gc

        for referrer in gc.get_referrers(self):
            if type(referrer) is dict:
                referrer.clear()
        return dict.get(self, key, *fallback)


class Loading(Fleetbook):
    def __init__(self, path, records):
        super().__init__(path)
        self.records = records

    def _load(self):
        return self.records


def test_sync_asks_a_record_for_its_source_with_the_key_alone(tmp_path):
    book = Loading(tmp_path, [Record(alias="a", source="local"), Record(alias="b", source="ops_sync")])
    book.sync_from_ops([{"alias": "c"}])
    assert json.loads(book._path.read_text()) == [
        {"alias": "a", "source": "local"},
        {"alias": "c", "source": "ops_sync"},
    ]


def test_sync_refuses_a_map_that_changes_while_it_is_walked(tmp_path):
    records = [Clearing(alias=f"r{index}", source="local") for index in range(4)]
    book = Loading(tmp_path, records)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        book.sync_from_ops([{"alias": "x"}])
    assert not book._path.exists()
