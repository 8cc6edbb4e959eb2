"""Generated stores, deliveries and argument shapes for the registry."""

import json
import os
import tempfile
from contextlib import contextmanager
from pathlib import Path

from helpers.callers import Text
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrix.config
from kestrix.auth.core.fleetbook import Fleetbook
from kestrix.auth.exceptions import SystemNotFoundError

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])

json_scalars = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12,
)
aliases = st.sampled_from(["a", "b", "c", "生产", ""])
sources = st.sampled_from(["local", "ops_sync", "other", None])


@st.composite
def stored_records(draw):
    alias = draw(aliases)
    record = {"alias": alias, "n": draw(st.integers(0, 9))}
    source = draw(sources)
    if source is not None:
        record["source"] = source
    return record


delivered_records = st.fixed_dictionaries(
    {"alias": aliases}, optional={"url": st.text(max_size=5), "source": st.text(max_size=5)}
)


@contextmanager
def fresh_book(builtin=None):
    with tempfile.TemporaryDirectory() as directory:
        yield Fleetbook(Path(directory), builtin)


@SETTINGS
@given(content=json_values)
def test_any_stored_json_gives_records_or_a_defined_error(content):
    with fresh_book([{"alias": "a", "builtin": True}]) as book:
        book._path.write_text(json.dumps(content))
        for operation in (book._load, book.list_all, lambda: book.get("a")):
            try:
                operation()
            except (TypeError, KeyError, SystemNotFoundError):
                pass
        assert json.loads(book._path.read_text()) == content


@SETTINGS
@given(before=st.lists(stored_records(), max_size=8), delivered=st.lists(delivered_records, max_size=8))
def test_sync_keeps_one_record_per_alias_and_local_values(before, delivered):
    with fresh_book() as book:
        book._path.write_text(json.dumps(before))
        book.sync_from_ops(delivered)
        after = book._load()

    aliases_after = [record["alias"] for record in after]
    assert len(aliases_after) == len(set(aliases_after))
    survivors = {record["alias"]: record for record in before}
    kept = {alias: record for alias, record in survivors.items() if record.get("source") != "ops_sync"}
    for record in after:
        if record["alias"] in kept:
            assert record == kept[record["alias"]]
        else:
            first = next(item for item in delivered if item["alias"] == record["alias"])
            assert record == {**first, "source": "ops_sync"}
    assert set(aliases_after) == set(kept) | {item["alias"] for item in delivered}


@SETTINGS
@given(systems=st.lists(json_values, max_size=5), previous=st.lists(stored_records(), max_size=3))
def test_no_save_leaves_the_store_unreadable(systems, previous):
    with fresh_book() as book:
        book._save(previous)
        try:
            book._save(systems)
        except (TypeError, ValueError):
            assert book._load() == previous
        else:
            assert book._load() == systems
        assert os.listdir(book._path.parent) == ["systems.json"]


argument_pool = st.sampled_from(
    [None, 0, 2.5, "", "a", Text("a"), b"a", [], [{"alias": "a"}], (), {}, {"alias": "a"}, object()]
)
method_names = st.sampled_from(["_load", "_save", "list_all", "get", "add_local", "remove", "sync_from_ops"])
keyword_names = st.sampled_from(["alias", "systems", "ops_systems", "url", "system_key", "token_endpoint", "self", "bogus"])


@SETTINGS
@given(
    name=method_names,
    args=st.lists(argument_pool, max_size=5),
    kwargs=st.dictionaries(keyword_names, argument_pool, max_size=3),
    construct_args=st.lists(argument_pool, max_size=3),
)
def test_random_arguments_raise_only_defined_errors(name, args, kwargs, construct_args):
    with tempfile.TemporaryDirectory() as directory:
        previous = os.getcwd()
        config_dir = kestrix.config.CONFIG_DIR
        # Strings given as base_dir become directories relative to the working directory.
        os.chdir(directory)
        kestrix.config.CONFIG_DIR = Path(directory) / "config"
        try:
            try:
                Fleetbook(*construct_args)
            except (TypeError, KeyError):
                pass
            book = Fleetbook(Path(directory) / "store", [{"alias": "a"}])
            try:
                getattr(book, name)(*args, **kwargs)
            except (TypeError, KeyError, SystemNotFoundError):
                pass
            assert book._load() is not None
        finally:
            os.chdir(previous)
            kestrix.config.CONFIG_DIR = config_dir
