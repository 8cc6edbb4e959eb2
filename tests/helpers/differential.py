"""Running a native module and its plain-Python twin (tests/helpers/reference) on the same input.

Each side runs against the same paths, one after the other, on a tree rebuilt from scratch in
between, so that paths in results and messages are the same text on both sides. What is compared:
the return value (types included, and which results are the very objects the caller passed in), or
the exception (type, message, notes, and the types of its cause and context), and the file tree
left behind (names, kinds, modes, contents and link targets).
"""

from __future__ import annotations

import ctypes
import math
import os
import re
import shutil
import stat
import tempfile
import types
from collections.abc import Callable, Iterable
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path, PurePath
from typing import Any

from hypothesis import HealthCheck, settings

#: The sanitizer run bypasses the interpreter's allocator and is several times slower.
SANITIZER_RUN = os.environ.get("PYTHONMALLOC") == "malloc"
#: A longer hunt for differences: KESTRIX_DIFFERENTIAL_SCALE=20 runs twenty times the examples, and
#: different ones on every run.
SCALE = float(os.environ.get("KESTRIX_DIFFERENTIAL_SCALE", "1"))


def examples(count: int) -> settings:
    """Hypothesis settings for a differential test: ``count`` examples, fewer in the sanitizer run,
    the same examples on every run."""
    count = round(count * SCALE)
    return settings(
        max_examples=max(5, count // 4) if SANITIZER_RUN else count,
        deadline=None,
        derandomize=SCALE == 1,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


# Both sides write and sync many small files; a memory file system keeps that cheap and the run's
# time independent of the disk's load.
_MEMORY = "/dev/shm"


@contextmanager
def sandbox_directory():
    """A temporary directory for the trees both sides work on, in memory where the system has a
    memory file system."""
    place = _MEMORY if os.path.isdir(_MEMORY) and os.access(_MEMORY, os.W_OK | os.X_OK) else None
    with tempfile.TemporaryDirectory(prefix="kx-differential-", dir=place) as directory:
        yield Path(directory)


def type_key(kind: type | None) -> tuple[str, str] | None:
    """A class by its module and qualified name: the twins' own exception classes carry the native
    module's name, so an error of either side compares equal to the same error of the other."""
    if kind is None:
        return None
    return (kind.__module__, kind.__qualname__)


def canonical(value: Any, shared: Iterable[Any] = ()) -> Any:
    """A comparable form of a result: types are kept (True is not 1, a str subclass is not a str),
    floats compare by their text (so NaN equals NaN), paths by class and text, and an object of
    ``shared`` (objects the caller handed to both sides) by identity."""
    shared = list(shared)

    def walk(item: Any) -> Any:
        for index, candidate in enumerate(shared):
            if item is candidate:
                return ("shared", index)
        kind = type(item).__qualname__
        if isinstance(item, float):
            return (kind, repr(item) if not math.isnan(item) else "nan")
        if isinstance(item, PurePath):
            return (kind, str(item))
        if isinstance(item, (list, tuple)):
            return (kind, tuple(walk(element) for element in item))
        if isinstance(item, dict):
            return (kind, tuple((walk(key), walk(element)) for key, element in item.items()))
        if isinstance(item, (set, frozenset)):
            return (kind, tuple(sorted(repr(walk(element)) for element in item)))
        if item is None or isinstance(item, (bool, int, str, bytes)):
            return (kind, item)
        return (kind, "object")

    return walk(value)


@dataclass(frozen=True)
class Raised:
    kind: tuple[str, str] | None
    message: str
    notes: tuple[str, ...] | None
    cause: tuple[str, str] | None
    context: tuple[str, str] | None


# The temporary file of an atomic write has a random name, which an error may quote.
_TEMPORARY_NAME = re.compile(r"\.[0-9a-f]{16}\.tmp\b")


def describe(error: BaseException) -> Raised:
    notes = getattr(error, "__notes__", None)
    return Raised(
        kind=type_key(type(error)),
        message=_TEMPORARY_NAME.sub(".<random>.tmp", str(error)),
        notes=tuple(notes) if notes is not None else None,
        cause=type_key(type(error.__cause__)) if error.__cause__ is not None else None,
        context=type_key(type(error.__context__)) if error.__context__ is not None else None,
    )


def outcome(call: Callable[[], Any], shared: Iterable[Any] = ()) -> Any:
    """("returned", canonical value) or ("raised", description)."""
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - every exception is part of the behaviour
        return ("raised", describe(error))
    return ("returned", canonical(value, shared))


def snapshot(root: Path) -> dict[bytes, tuple]:
    """Every entry below ``root`` (not following links), by relative path as bytes: its kind, its
    permission bits and its content (a file's bytes, a link's target)."""
    entries: dict[bytes, tuple] = {}
    base = os.fsencode(root)

    def walk(directory: bytes, prefix: bytes) -> None:
        with os.scandir(directory) as listing:
            for entry in listing:
                relative = prefix + entry.name
                info = entry.stat(follow_symlinks=False)
                mode = stat.S_IMODE(info.st_mode)
                if entry.is_symlink():
                    entries[relative] = ("link", os.readlink(entry.path))
                elif entry.is_dir(follow_symlinks=False):
                    entries[relative] = ("dir", mode)
                    walk(entry.path, relative + b"/")
                elif entry.is_file(follow_symlinks=False):
                    with open(entry.path, "rb") as handle:
                        entries[relative] = ("file", mode, handle.read())
                else:
                    entries[relative] = ("other", mode)

    if os.path.lexists(base):
        walk(base, b"")
    return entries


def wipe(root: Path) -> None:
    """Removes ``root`` whatever the permissions its tree was left with."""
    if not os.path.lexists(root):
        return
    if os.path.islink(root) or not os.path.isdir(root):
        os.unlink(root)
        return
    for directory, _, _ in os.walk(root):
        os.chmod(directory, 0o700)
    shutil.rmtree(root)


def clear(directory: Path) -> None:
    """Empties ``directory``, so that nothing one side left behind is there for the other."""
    for name in os.listdir(directory):
        wipe(directory / name)


def compare(
    prepare: Callable[[], None],
    native: Callable[[], Any],
    twin: Callable[[], Any],
    root: Path,
    shared: Iterable[Any] = (),
) -> Any:
    """Runs ``native`` and ``twin`` each after ``prepare`` (which rebuilds everything below
    ``root``) and asserts that they behave alike; returns the common outcome."""
    shared = list(shared)
    prepare()
    native_outcome = outcome(native, shared)
    native_tree = snapshot(root)
    prepare()
    twin_outcome = outcome(twin, shared)
    twin_tree = snapshot(root)
    assert native_outcome == twin_outcome
    assert native_tree == twin_tree
    return native_outcome


def compare_steps(
    prepare: Callable[[], None],
    native: Iterable[Callable[[], Any]],
    twin: Iterable[Callable[[], Any]],
    root: Path,
    shared: Iterable[Any] = (),
) -> list:
    """``compare`` for a sequence of steps that build on each other: after ``prepare``, each side
    runs all its steps in order; the outcome and the tree after every step must agree."""
    shared = list(shared)
    runs = []
    for steps in (native, twin):
        prepare()
        runs.append([(outcome(step, shared), snapshot(root)) for step in steps])
    for index, (native_step, twin_step) in enumerate(zip(*runs)):
        assert native_step[0] == twin_step[0], f"step {index}"
        assert native_step[1] == twin_step[1], f"step {index}"
    return [result for result, _ in runs[0]]


@contextmanager
def environment(**values: str | None):
    """Sets (or, with None, unsets) environment variables for the duration of the block."""
    previous = {name: os.environ.get(name) for name in values}
    try:
        _set_environment(values)
        yield
    finally:
        _set_environment(previous)


def _set_environment(values: dict[str, str | None]) -> None:
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@contextmanager
def working_directory(path: Path):
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


@contextmanager
def rebound(objects: Iterable[Any], name: str, value: Any = None, *, delete: bool = False):
    """Rebinds (or deletes) the attribute ``name`` of each object (a module, a function, a class)
    for the duration of the block. A module's namespace gets back its order too: a name deleted
    and bound again would otherwise move to its end."""
    objects = list(objects)
    missing = object()
    previous = [
        dict(vars(target)) if isinstance(target, types.ModuleType) else getattr(target, name, missing)
        for target in objects
    ]
    try:
        for target in objects:
            if not delete:
                setattr(target, name, value)
            elif hasattr(target, name):
                delattr(target, name)
        yield
    finally:
        for target, old in zip(objects, previous):
            if isinstance(target, types.ModuleType):
                namespace = vars(target)
                if name in old:
                    namespace[name] = old[name]
                else:
                    namespace.pop(name, None)
                if list(namespace) != list(old):
                    namespace.clear()
                    namespace.update(old)
            elif old is not missing:
                setattr(target, name, old)
            elif hasattr(target, name):
                delattr(target, name)


def vectorcall(function: Any, positional: Iterable[Any], keywords: Iterable[tuple[Any, Any]]) -> Any:
    """Calls a native function through the C API with any keyword names (a sequence of name, value
    pairs), as C callers may: Python syntax refuses non-string or repeated names."""
    positional = list(positional)
    keywords = list(keywords)
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = [*positional, *(value for _, value in keywords)]
    vector = (ctypes.py_object * len(values))(*values)
    names = tuple(name for name, _ in keywords)
    return api.PyObject_Vectorcall(function, ctypes.cast(vector, ctypes.c_void_p), len(positional), names)
