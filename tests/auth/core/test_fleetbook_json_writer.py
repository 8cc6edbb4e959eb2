"""The store's JSON text: the native writer against json.dumps(..., ensure_ascii=False, indent=2).

The writer must give exactly json's bytes, and step aside (the document going through json.dumps
as a whole) for anything it does not take itself, or whenever anything that call reads has been
replaced. Each outcome is compared with the same save made through the standard path, which is
forced by rebinding the module's ``json`` to a stand-in holding the real functions.
"""

import collections
import contextlib
import enum
import functools
import inspect
import io
import json
import json.encoder
import os
import sys
import types

import pytest
from helpers.differential import examples
from hypothesis import given
from hypothesis import strategies as st

from kestrix.auth.core import fleetbook

JSON_FILES = {json.__file__, json.encoder.__file__}


def standard_text(document) -> bytes:
    return json.dumps(document, ensure_ascii=False, indent=2).encode()


@contextlib.contextmanager
def json_code_watch():
    """The functions of the json package that ran: the native writer runs none."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in JSON_FILES:
            seen.append(frame.f_code.co_name)

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(previous)


@contextlib.contextmanager
def standard_path():
    """The module's json rebound to a stand-in with the same functions: every save takes json.dumps."""
    stand_in = types.SimpleNamespace(dumps=json.dumps, loads=json.loads)
    saved = fleetbook.json
    fleetbook.json = stand_in
    try:
        yield
    finally:
        fleetbook.json = saved


def save_outcome(book, document):
    """The bytes left in the store, or the error of the save: type, message, notes, and whether the
    directory holds only the store file."""
    directory = book._path.parent
    try:
        book._save(document)
    except Exception as error:  # noqa: BLE001 - the outcome is the error
        clean = sorted(os.listdir(directory)) in ([], ["systems.json"])
        return ("raised", type(error), str(error), getattr(error, "__notes__", None), clean)
    return ("saved", book._path.read_bytes())


def both_outcomes(book, document):
    native = save_outcome(book, document)
    with standard_path():
        standard = save_outcome(book, document)
    return native, standard


# --- generated documents ------------------------------------------------------------------------

# Every code point: the controls, the escaped characters, lone surrogates, the astral planes.
# Joined by hand: st.text() almost never draws a surrogate, whatever its alphabet.
any_text = st.lists(
    st.characters(codec=None, exclude_categories=())
    | st.characters(codec=None, categories=["Cs", "Cc"])
    | st.sampled_from('"\\/\x7f\x80\u2028\U0010ffff'),
    max_size=12,
).map("".join)
floats = st.floats() | st.sampled_from([0.0, -0.0, 1e16, 1e-7, 0.1, 1 / 3, 5e-324, 1.7976931348623157e308])
integers = st.integers() | st.integers(min_value=2**63 - 2, max_value=2**200) | st.integers(max_value=-(2**63))
scalars = st.none() | st.booleans() | integers | floats | any_text
keys = any_text | st.none() | st.booleans() | integers | floats
documents = st.lists(
    st.recursive(
        scalars,
        lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
        max_leaves=20,
    ),
    max_size=4,
)


def has_surrogate(value) -> bool:
    if isinstance(value, str):
        return any(0xD800 <= ord(character) <= 0xDFFF for character in value)
    if isinstance(value, list):
        return any(has_surrogate(item) for item in value)
    if isinstance(value, dict):
        return any(has_surrogate(key) or has_surrogate(item) for key, item in value.items())
    return False


@examples(300)
@given(document=documents)
def test_generated_documents_are_json_bytes_made_natively(tmp_path_factory, document):
    book = fleetbook.Fleetbook(tmp_path_factory.mktemp("store"), [])
    with json_code_watch() as ran:
        native = save_outcome(book, document)
    if has_surrogate(document):
        # Stepped aside: the text of json.dumps fails at the encoding, as it always did.
        assert ran
        with standard_path():
            assert native == save_outcome(book, document)
        assert native[1] is UnicodeEncodeError
    else:
        assert not ran
        assert native == ("saved", standard_text(document))


# --- documents the writer leaves to json.dumps ---------------------------------------------------


class Number(int):
    def __repr__(self):
        return "number"


class Fraction(float):
    def __repr__(self):
        return "fraction"


class Text(str):
    pass


class Records(list):
    pass


class Record(dict):
    pass


class Colour(enum.IntEnum):
    RED = 1


def circular_list():
    items = [1]
    items.append(items)
    return [items]


def circular_dict():
    record = {"alias": "a"}
    record["self"] = record
    return [record]


def nested(depth):
    document = []
    for _ in range(depth):
        document = [document]
    return document


@pytest.mark.parametrize(
    "document",
    [
        [Number(7)],
        [{"n": Fraction(1.5)}],
        [Text("text")],
        [Records([1, 2])],
        [Record(alias="a")],
        [(1, 2)],
        [collections.OrderedDict(alias="a")],
        [{Colour.RED: "red"}],
        [{Number(3): 1}],
        [{"alias": object()}],
        [{(1, 2): "tuple key"}],
        [{"bad": {1, 2}}],
        circular_list(),
        circular_dict(),
        nested(3000),
        [{"x": "\ud800"}],
        [{"\udfff": "key"}],
        [10**5000],
        [{10**5000: "key"}],
    ],
    ids=[
        "int-subclass",
        "float-subclass",
        "str-subclass",
        "list-subclass",
        "dict-subclass",
        "tuple",
        "ordered-dict",
        "int-enum-key",
        "int-subclass-key",
        "object",
        "tuple-key",
        "set",
        "circular-list",
        "circular-dict",
        "too-deep",
        "lone-surrogate",
        "surrogate-key",
        "too-many-digits",
        "too-many-digits-key",
    ],
)
def test_documents_it_leaves_to_json_dumps(book, document):
    with json_code_watch() as ran:
        native = save_outcome(book, document)
    assert ran
    with standard_path():
        assert native == save_outcome(book, document)


def test_the_standard_path_gives_the_errors_json_gives(book):
    book._save([])
    outcomes = [save_outcome(book, document) for document in (circular_list(), [{"x": "\ud800"}], [10**5000])]
    assert [(kind, error) for kind, error, *_ in outcomes] == [
        ("raised", ValueError),
        ("raised", UnicodeEncodeError),
        ("raised", ValueError),
    ]
    assert outcomes[0][2] == "Circular reference detected"
    assert outcomes[1][2].startswith("'utf-8' codec can't encode character '\\ud800'")
    assert outcomes[1][3] == [f"保存 {book._path} 时出错"]
    assert book._path.read_bytes() == b"[]"


@pytest.mark.parametrize(
    "document",
    [
        [1, -1, 0, 2**63 - 1, -(2**63), 2**63, -(2**64) - 1, 10**4000, True, False, None],
        [0.0, -0.0, 1e16, 1e15, 123456789.123, 1e-5, 1e-4, float("nan"), float("inf"), float("-inf"), 2.5e-308],
        [{1: "a", "1": "b", 1.0: "c", True: "d", None: "e", False: "f", -0.0: "g", float("nan"): "h", 10**30: "i"}],
        [{}, [], {"": []}, [{}], "", {"k": {"k": {"k": {}}}}],
        ["\x00\x01\x1f\x7f\x80\xff\u0100\u07ff\u0800\uffff\U00010000\U0010ffff", '"\\/\b\f\n\r\t'],
        ["é" * 5000, "中" * 5000, "😀" * 5000, "a" * 100_000],
        nested(150),
    ],
    ids=["integers", "floats", "keys", "empty-containers", "code-points", "long-texts", "deep"],
)
def test_documents_it_writes_itself(book, document):
    with json_code_watch() as ran:
        native = save_outcome(book, document)
    assert not ran
    assert native == ("saved", standard_text(document))


def test_at_a_low_recursion_limit_it_follows_json_dumps(book):
    document = nested(40)

    def at_depth(remaining, action):
        # Recurse until only `remaining` frames are left under the limit, then act.
        if remaining <= 0:
            return action()
        return at_depth(remaining - 1, action)

    limit = sys.getrecursionlimit()
    depth = len(inspect.stack(0))
    kinds = set()
    try:
        sys.setrecursionlimit(depth + 150)
        for spare in range(10, 110, 3):
            native = at_depth(150 - spare, lambda: save_outcome(book, document))
            with standard_path():
                standard = at_depth(150 - spare, lambda: save_outcome(book, document))
            assert native == standard, spare
            kinds.add(native[:2])
    finally:
        sys.setrecursionlimit(limit)
    # Saves went through; where json's indenting encoder is written in Python (before 3.13), saves
    # nearer the limit failed for want of frames, in both paths alike.
    expected = {("saved", standard_text(document))}
    if sys.version_info < (3, 13):
        expected.add(("raised", RecursionError))
    assert kinds == expected


def test_int_digits_limit_is_json_dumps_own(book):
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(5000)
        native, standard = both_outcomes(book, [10**4500, {10**4500: 1}])
        assert native == standard == ("saved", standard_text([10**4500, {10**4500: 1}]))
        sys.set_int_max_str_digits(4300)
        native, standard = both_outcomes(book, [10**4500])
        assert native == standard and native[1] is ValueError
    finally:
        sys.set_int_max_str_digits(limit)


# --- everything json.dumps reads, replaced -------------------------------------------------------


def recording(function, calls):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        calls.append(function.__name__)
        return function(*args, **kwargs)

    return wrapper


class Shouting(json.JSONEncoder):
    def encode(self, o):
        return super().encode(o).upper()


def replaced_code(*args, **kwargs):
    return '["replaced"]'


# (object, attribute, replacement made from the original); the attribute is set on the object.
REPLACEMENTS = [
    (json, "dumps", lambda original: lambda *args, **kwargs: original(*args, **kwargs).replace("a", "b")),
    (json, "JSONEncoder", lambda original: Shouting),
    (json.JSONEncoder, "encode", lambda original: lambda self, o: original(self, o) + "\n"),
    (json.JSONEncoder, "iterencode", lambda original: lambda self, o, _one_shot=False: ["[", "]"]),
    (json.JSONEncoder, "__init__", lambda original: lambda self, **kw: original(self, **{**kw, "sort_keys": True})),
    (json.JSONEncoder, "key_separator", lambda original: " = "),
    (json.JSONEncoder, "item_separator", lambda original: ";"),
    (json.JSONEncoder, "default", lambda original: lambda self, o: str(o)),
    (json.encoder, "encode_basestring", lambda original: lambda text: original(text.upper())),
    (json.encoder, "encode_basestring_ascii", lambda original: lambda text: original(text)),
    (json.encoder, "c_make_encoder", lambda original: None),
    (json.encoder, "_make_iterencode", lambda original: lambda *args: original(*args)),
    (json.encoder, "INFINITY", lambda original: 1.0),
    (json.encoder, "isinstance", lambda original: isinstance),
    (json.encoder, "float", lambda original: float),
    (json.dumps, "__code__", lambda original: replaced_code.__code__),
    (json.dumps, "__kwdefaults__", lambda original: {**original, "sort_keys": True}),
    (json.encoder._make_iterencode, "__defaults__", lambda original: original),
    (json.JSONEncoder.iterencode, "__defaults__", lambda original: (True,)),
]
MISSING = object()


@contextlib.contextmanager
def replaced(owner, name, make):
    original = getattr(owner, name, MISSING)
    replacement = make(None if original is MISSING else original)
    if replacement is original:  # an equal tuple that is another object
        replacement = tuple(list(original))
    setattr(owner, name, replacement)
    try:
        yield
    finally:
        if original is MISSING:
            delattr(owner, name)
        else:
            setattr(owner, name, original)


@pytest.mark.parametrize(
    "owner, name, make",
    REPLACEMENTS,
    ids=[f"{getattr(owner, '__name__', type(owner).__name__)}.{name}" for owner, name, _ in REPLACEMENTS],
)
def test_a_replaced_name_sends_every_save_through_json_dumps(book, owner, name, make):
    document = [{"alias": "a", "n": 1.0, "k": [1, 2]}, {"alias": "b"}]
    with replaced(owner, name, make):
        expected = json.dumps(document, ensure_ascii=False, indent=2).encode()
        with json_code_watch() as ran:
            outcome = save_outcome(book, document)
    # json's own code ran, or the replacement (which runs none of it) shows in the text.
    assert ran or expected != standard_text(document)
    assert outcome == ("saved", expected)
    # Put back, the native writer is taken again.
    with json_code_watch() as ran:
        outcome = save_outcome(book, document)
    assert not ran
    assert outcome == ("saved", standard_text(document))


def test_a_dumps_keyword_default_changed_in_place(book):
    document = [{"b": 1, "a": 2}]
    kwdefaults = json.dumps.__kwdefaults__
    kwdefaults["sort_keys"] = True
    try:
        with json_code_watch() as ran:
            assert save_outcome(book, document) == ("saved", b'[\n  {\n    "a": 2,\n    "b": 1\n  }\n]')
        assert ran
    finally:
        kwdefaults["sort_keys"] = False
    assert save_outcome(book, document) == ("saved", standard_text(document))


def test_the_module_json_rebound_to_a_stand_in(book):
    calls = []
    stand_in = types.SimpleNamespace(dumps=recording(json.dumps, calls), loads=json.loads)
    saved = fleetbook.json
    fleetbook.json = stand_in
    try:
        book._save([{"alias": "a"}])
    finally:
        fleetbook.json = saved
    assert calls == ["dumps"]
    assert book._path.read_bytes() == standard_text([{"alias": "a"}])


# --- how the bytes reach the file ----------------------------------------------------------------


@pytest.mark.parametrize(
    "options, encoding",
    [({"encoding": "utf-16"}, "utf-16"), ({"newline": "\r\n"}, "utf-8"), ({"errors": "replace", "encoding": "ascii"}, "ascii")],
    ids=["other-encoding", "newline-translation", "other-errors"],
)
def test_a_text_file_that_would_change_the_bytes_gets_the_text(book, monkeypatch, options, encoding):
    document = [{"alias": "生产", "url": "x"}]
    real_open = io.open
    monkeypatch.setattr(io, "open", lambda *args, **kwargs: real_open(*args, **{**kwargs, **options}))
    book._save(document)
    monkeypatch.undo()
    text = json.dumps(document, ensure_ascii=False, indent=2)
    if "newline" in options:
        text = text.replace("\n", "\r\n")
    assert book._path.read_bytes() == text.encode(encoding, options.get("errors", "strict"))


def test_a_document_changed_while_a_big_int_is_written(book):
    """The interpreter's repr of a very big int runs Python code, which here empties the list being
    written: the save must not crash, and the list is read as Python's own loop reads it."""
    huge = 10**30000
    document = [{"alias": "a"}, [huge, "after"], "last"]
    inner = document[1]

    def empty_it(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "int_to_decimal_string":
            inner.clear()

    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        previous = sys.getprofile()
        sys.setprofile(empty_it)
        try:
            book._save(document)
        finally:
            sys.setprofile(previous)
        saved = json.loads(book._path.read_text())
    finally:
        sys.set_int_max_str_digits(limit)
    assert saved[0] == {"alias": "a"} and saved[2] == "last"
    assert saved[1] in ([huge], [])
