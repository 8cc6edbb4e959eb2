"""Every Fleetbook method, called thousands of times, must not keep memory: success and error paths."""

import io
import json

import pytest
from helpers.stores import no_space_left

from kestrix.auth.core.fleetbook import Fleetbook
from kestrix.auth.exceptions import SystemNotFoundError

# Each save writes and fsyncs a file, so the writing operations run fewer, slower rounds; a leak of
# one block per call still shows far above the threshold.
WRITES = {"iterations": 300, "warmup": 30}


@pytest.fixture
def filled(book):
    book._path.write_text(json.dumps([
        {"alias": "local-a", "system_key": "k", "url": "u", "source": "local"},
        {"alias": "sync-b", "url": "u", "source": "ops_sync", "extra": [1, 2]},
    ]))
    return book


def test_construction(leak_check, tmp_path, builtin):
    base = tmp_path / "base"
    leak_check(lambda: Fleetbook(base, builtin))
    leak_check(lambda: Fleetbook(base, ()), raises=TypeError)
    leak_check(lambda: Fleetbook(base, [{"url": "no alias"}]), raises=KeyError)


def test_queries(leak_check, filled):
    leak_check(filled._load)
    leak_check(filled.list_all)
    leak_check(lambda: filled.get("sync-b"))
    leak_check(lambda: filled.get("ops"))
    leak_check(lambda: filled.get("missing"), raises=SystemNotFoundError)
    leak_check(lambda: filled.get(None), raises=TypeError)
    leak_check(lambda: filled.list_all(1), raises=TypeError)
    leak_check(lambda: filled.get(alias="x", other=1), raises=TypeError)


def test_load_errors(leak_check, book):
    book._path.write_text("{}")
    leak_check(book._load, raises=TypeError)
    book._path.write_text("[")
    leak_check(book._load, raises=json.JSONDecodeError)
    book._path.write_text('[{"url": "no alias"}]')
    leak_check(book.list_all, raises=KeyError)


def test_edits(leak_check, filled):
    leak_check(lambda: filled.add_local("local-a", "k2", "u2"), **WRITES)
    leak_check(lambda: filled.remove("nowhere"), **WRITES)
    leak_check(lambda: filled.sync_from_ops([{"alias": "sync-b", "url": "v"}, {"alias": "c"}]), **WRITES)
    leak_check(lambda: filled._save([{"alias": "x", "名": "值"}]), **WRITES)


def test_edit_errors(leak_check, filled):
    leak_check(lambda: filled.remove("ops"), raises=SystemNotFoundError)
    leak_check(lambda: filled.add_local("a", "b", None), raises=TypeError)
    leak_check(lambda: filled.sync_from_ops([{"url": "no alias"}]), raises=KeyError)
    leak_check(lambda: filled.sync_from_ops([None]), raises=TypeError)
    leak_check(lambda: filled._save([object()]), raises=TypeError)


class EditingAlias:
    """A delivered record whose alias lookup edits the same store: the nested edit is refused."""

    def __init__(self, book):
        self.book = book

    def keys(self):
        return ["alias"]

    def __getitem__(self, key):
        self.book.add_local("inner", "k", "u")
        return "outer"


def test_store_refusals(leak_check, tmp_path, filled, monkeypatch):
    leak_check(lambda: filled.sync_from_ops([EditingAlias(filled)]), raises=RuntimeError, **WRITES)
    looping = Fleetbook(tmp_path / "looping")
    looping._path.symlink_to("systems.json")
    leak_check(lambda: looping.add_local("a", "k", "u"), raises=OSError, **WRITES)
    not_text = Fleetbook(tmp_path / "text")
    not_text._path = str(not_text._path)
    leak_check(lambda: not_text._save([]), raises=AttributeError)

    monkeypatch.setattr("os.fsync", no_space_left)
    leak_check(lambda: filled.add_local("a", "k", "u"), raises=OSError, **WRITES)


class Fraction(float):
    pass


def circular():
    items = []
    items.append(items)
    return [items]


# Documents the native writer makes, and those it leaves to json.dumps (some of which fail there).
SAVED_DOCUMENTS = [
    ([{"alias": "名", 1: [1.5, float("nan"), 2**70, None, True], None: {}, 2.5: [], False: ""}], None),
    ([{"alias": "a" * 5000, "emoji": "😀\n\x00"}], None),
    ([Fraction(1.5), {"alias": "a"}], None),
    ([{"alias": "\ud800"}], UnicodeEncodeError),
    ([{"n": 10**5000}], ValueError),
    (circular(), ValueError),
    ([{"k": {1, 2}}], TypeError),
]


@pytest.mark.parametrize(
    "document, raises",
    SAVED_DOCUMENTS,
    ids=["native", "native-long-text", "subclass", "surrogate", "too-many-digits", "circular", "set"],
)
def test_json_text(leak_check, book, document, raises):
    leak_check(lambda: book._save(document), raises=raises, **WRITES)


def test_json_text_through_replaced_machinery(leak_check, book, monkeypatch):
    document = [{"alias": "名", "n": 1}]
    monkeypatch.setattr(json.JSONEncoder, "key_separator", ":  ")
    leak_check(lambda: book._save(document), **WRITES)
    monkeypatch.undo()
    real_open = io.open
    monkeypatch.setattr(io, "open", lambda *args, **kwargs: real_open(*args, **kwargs, newline="\r\n"))
    leak_check(lambda: book._save(document), **WRITES)
