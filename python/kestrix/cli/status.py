"""Exit statuses, and failures as one line each.

An action reports an expected failure by raising ``CommandError`` (or an exception registered
with ``expected_failure``); ``describe_failure`` turns any failure into its line and status.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Callable, Iterator
from typing import Any

from kestrix.auth.exceptions import SystemNotFoundError
from kestrix.skills import layout, packaging

EXIT_OK = 0
#: A negative answer: the release check found problems, an alias is unknown, not stored or
#: protected.
EXIT_NEGATIVE = 1
#: Wrong usage, or input that cannot be read, is invalid or cannot be stored.
EXIT_INVALID = 2
#: A fault of the program itself.
EXIT_INTERNAL = 3
#: Standard output was closed early (a shell reports a process killed by SIGPIPE this way).
EXIT_BROKEN_PIPE = 141
EXIT_INTERRUPTED = 130

EXIT_STATUS_HELP = """\
exit status:
  0    success
  1    a negative answer: the release check or verify found problems,
       the alias is unknown, not stored or protected
  2    usage error, or input that cannot be read, is invalid or cannot be stored
       (a file that is missing, unreadable, not UTF-8, not valid JSON or of the wrong shape;
       text the registry's file cannot hold)
  3    unexpected internal error (rerun with --debug for the traceback)
  141  standard output was closed before everything was written (as with SIGPIPE)

Add --debug, or set KESTRIX_DEBUG=1, to see the traceback of any failure."""


class CommandError(Exception):
    """An expected failure: ``message`` is printed as one line, then each of ``notes`` as a line
    of its own, and ``status`` ends the run."""

    def __init__(self, message: str, status: int = EXIT_INVALID, notes: tuple[str, ...] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.notes = notes


Describe = Callable[[Any], str]

# Expected exception class -> (exit status, one-line description). Looked up along the raised
# exception's method resolution order, so the most specific registration wins.
_EXPECTED: dict[type[BaseException], tuple[int, Describe]] = {}


def expected_failure(kind: type[BaseException], status: int, describe: Describe = str) -> None:
    """Report ``kind`` (and its subclasses) as one line and end with ``status``."""
    _EXPECTED[kind] = (status, describe)


def is_registered(kind: type[BaseException]) -> bool:
    return kind in _EXPECTED


def describe_json_error(error: json.JSONDecodeError) -> str:
    return f"invalid JSON at line {error.lineno}, column {error.colno}: {error.msg}"


def describe_decode_error(error: UnicodeDecodeError) -> str:
    data = error.object
    start = error.start
    line = data.count(b"\n", 0, start) + 1
    column = start - (data.rfind(b"\n", 0, start) + 1) + 1
    return (
        f"not {error.encoding} text at line {line}, column {column}: byte 0x{data[start]:02x}: {error.reason}"
    )


def describe_encode_error(error: UnicodeEncodeError) -> str:
    text = error.object[error.start : error.end]
    return f"cannot store {text!r} as {error.encoding} text: {error.reason}"


def describe_os_error(error: OSError) -> str:
    if error.filename is None:
        return str(error)
    where = os.fsdecode(error.filename)
    if error.filename2 is not None:
        where += " -> " + os.fsdecode(error.filename2)
    return f"{where}: {error.strerror or error}"


def describe_manifest_error(error: packaging.SkillReleaseManifestError) -> str:
    # The module's message names the file; the position is on the decoding error it chains.
    cause = error.__cause__
    if isinstance(cause, json.JSONDecodeError):
        return f"{error} (line {cause.lineno}, column {cause.colno}: {cause.msg})"
    return str(error)


def describe_narrowed_reference(error: layout.NarrowedReferenceError) -> str:
    return (
        f"{error.templates / layout.MANIFEST_FILENAME} was narrowed by a release build to the skills "
        f"of its {error.narrowing.describe()}, so it says nothing true of other artifacts; name the "
        "manifest of the release's source tree with --templates DIR "
        "(python/kestrix/skills/templates in its checkout)"
    )


expected_failure(OSError, EXIT_INVALID, describe_os_error)
expected_failure(json.JSONDecodeError, EXIT_INVALID, describe_json_error)
expected_failure(UnicodeDecodeError, EXIT_INVALID, describe_decode_error)
expected_failure(UnicodeEncodeError, EXIT_INVALID, describe_encode_error)
expected_failure(packaging.SkillReleaseManifestError, EXIT_INVALID, describe_manifest_error)
expected_failure(SystemNotFoundError, EXIT_NEGATIVE)
expected_failure(layout.NarrowedReferenceError, EXIT_INVALID, describe_narrowed_reference)


def describe_failure(error: Exception, debug: bool) -> tuple[int, list[str]]:
    """The status and the lines on standard error that ``error`` ends a run with."""
    if isinstance(error, CommandError):
        return error.status, [f"error: {error.message}", *(f"note: {note}" for note in error.notes)]
    for kind in type(error).__mro__:
        if kind in _EXPECTED:
            status, describe = _EXPECTED[kind]
            return status, [f"error: {describe(error)}"]
    hint = "" if debug else " (rerun with --debug for the traceback)"
    return EXIT_INTERNAL, [f"error: internal error: {type(error).__name__}: {error}{hint}"]


# ---------------------------------------------------------------------------------------------
# Input that cannot be read or stored


@contextlib.contextmanager
def reading(name: str | os.PathLike[str]) -> Iterator[None]:
    """Decoding and JSON errors raised inside the block are reported against the file ``name``."""
    try:
        yield
    except json.JSONDecodeError as error:
        raise CommandError(f"{os.fspath(name)}: {describe_json_error(error)}") from error
    except UnicodeDecodeError as error:
        raise CommandError(f"{os.fspath(name)}: {describe_decode_error(error)}") from error
    except RecursionError as error:
        # The decoder follows nesting on the interpreter's stack.
        raise CommandError(f"{os.fspath(name)}: JSON nested too deeply to read") from error


@contextlib.contextmanager
def storing(name: str | os.PathLike[str]) -> Iterator[None]:
    """Text that the store's encoding cannot hold (a lone surrogate, from a JSON escape or an
    undecodable command-line argument) is refused against the file ``name``; the store's save
    encodes before it writes, so the file stays as it was."""
    try:
        yield
    except UnicodeEncodeError as error:
        raise CommandError(f"{os.fspath(name)}: {describe_encode_error(error)}") from error


def json_kind(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a JSON boolean"
    if isinstance(value, (int, float)):
        return "a JSON number"
    if isinstance(value, str):
        return "a JSON string"
    if isinstance(value, list):
        return "a JSON array"
    return "a JSON object"
