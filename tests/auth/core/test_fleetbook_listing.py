"""Fleetbook.list_all merges in one pass exactly as merging a map of the stored records would."""

import json

import pytest

from kestrix.auth.core.fleetbook import Fleetbook


def record(alias, **fields):
    return {"alias": alias, **fields}


def reference_merge(builtin, stored):
    """The merge written out the long way: a map of the stored records, unpacked over the built-in."""
    by_alias = {entry["alias"]: entry for entry in stored}
    return list({**builtin, **by_alias}.values())


def stored_book(tmp_path, stored, builtin=()):
    book = Fleetbook(tmp_path, [dict(entry) for entry in builtin])
    (tmp_path / "systems.json").write_text(json.dumps(stored))
    return book


def test_stored_records_replace_built_in_ones_in_place_and_follow_them(tmp_path):
    builtin = [record("a", n=1), record("b", n=2), record("c", n=3)]
    stored = [record("x", n=4), record("b", n=5), record("y", n=6), record("x", n=7), record("a", n=8)]
    book = stored_book(tmp_path, stored, builtin)
    expected = reference_merge(book._builtin, stored)
    assert book.list_all() == expected
    assert [entry["n"] for entry in expected] == [8, 5, 3, 7, 6]
    # The built-in map itself is left alone, and unshadowed built-in records are the same objects.
    assert [entry["n"] for entry in book._builtin.values()] == [1, 2, 3]
    assert book.list_all()[2] is book._builtin["c"]


def test_aliases_of_other_json_types_merge_by_dict_equality(tmp_path):
    stored = [record(1, n=1), record(1.0, n=2), record(True, n=3), record("1", n=4), record(None, n=5)]
    book = stored_book(tmp_path, stored, [record("1", n=0)])
    assert book.list_all() == reference_merge(book._builtin, stored)


def test_a_record_without_alias_fails_before_the_built_in_map_is_read(tmp_path):
    book = stored_book(tmp_path, [record("a"), {"url": "u"}])
    book._builtin = None
    with pytest.raises(KeyError) as raised:
        book.list_all()
    assert raised.value.args == ("alias",)


def test_an_unhashable_alias_fails_before_the_built_in_map_is_read(tmp_path):
    book = stored_book(tmp_path, [record(["a", "b"])])
    book._builtin = None
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        book.list_all()


def test_a_built_in_map_that_is_not_a_mapping_is_refused(tmp_path):
    book = stored_book(tmp_path, [record("a")])
    book._builtin = None
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        book.list_all()


def test_an_overridden_load_may_yield_any_iterable_of_mappings(tmp_path):
    class Generated(Fleetbook):
        def _load(self):
            yield record("b", n=1)
            yield record("z", n=2)

    book = Generated(tmp_path, [record("a"), record("b")])
    assert book.list_all() == [record("a"), record("b", n=1), record("z", n=2)]
