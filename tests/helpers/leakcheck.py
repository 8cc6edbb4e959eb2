"""Reference-leak detection for the native modules.

A leaked reference keeps at least one interpreter memory block alive per call, so an operation that
leaks makes ``sys.getallocatedblocks()`` grow in proportion to the number of calls. The check warms
the operation up (so caches, interned names and free lists settle), then runs it many times and
compares the block counts after a full collection. A growth far below one block per call is noise;
a growth that shows up again in a second round is a leak.

Operations must be repeatable with fixed inputs: since Python 3.12 pathlib interns every path
component, so an operation that makes a new unique file name per call grows the interned-string
table and looks like a leak. Make the ``tmp_path`` tree once and reuse it.
"""

from __future__ import annotations

import gc
import sys
from collections.abc import Callable
from typing import Any

#: Whether block counts mean anything in this process. With PYTHONMALLOC=malloc (as in the sanitizer
#: run) the interpreter's own allocator is bypassed and sys.getallocatedblocks() stays at zero; the
#: operations then still run, so the sanitizers see every path, but growth cannot be measured.
MEASURABLE = sys.getallocatedblocks() > 0

DEFAULT_ITERATIONS = 2000
DEFAULT_WARMUP = 200


class LeakError(AssertionError):
    """An operation kept allocating memory blocks with every call."""


def _run(operation: Callable[[], Any], expected: type[BaseException] | None, count: int) -> None:
    if expected is None:
        for _ in range(count):
            operation()
        return
    for _ in range(count):
        try:
            operation()
        except expected:
            pass
        else:
            raise AssertionError(f"{operation!r} did not raise {expected.__name__}")


def _growth(operation: Callable[[], Any], expected: type[BaseException] | None, count: int) -> int:
    gc.collect()
    before = sys.getallocatedblocks()
    _run(operation, expected, count)
    gc.collect()
    return sys.getallocatedblocks() - before


def assert_no_leak(
    operation: Callable[[], Any],
    *,
    raises: type[BaseException] | None = None,
    iterations: int = DEFAULT_ITERATIONS,
    warmup: int = DEFAULT_WARMUP,
) -> None:
    """Fails when ``operation()`` leaks at least about one memory block per call.

    With ``raises`` the operation must raise that exception on every call (an error path); the
    exception is caught and dropped each time, as a caller would.
    """
    _run(operation, raises, warmup)
    if not MEASURABLE:
        return
    # Half a block per call: far above allocator noise, far below a one-reference-per-call leak.
    limit = iterations // 2
    first = _growth(operation, raises, iterations)
    if first < limit:
        return
    # One round can catch a cache filling up once; a leak grows again in the next round.
    second = _growth(operation, raises, iterations)
    if second >= limit:
        raise LeakError(
            f"{operation!r} allocated {first} and then {second} more blocks "
            f"over two rounds of {iterations} calls"
        )
