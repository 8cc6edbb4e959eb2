"""The registry at fleet scale: Fleetbook against its plain-Python twin and against a floor.

Run with the interpreter that has the package installed:

    python benchmarks/bench_scale.py [--sizes 100,1000,10000,100000] [--rounds N] [--read-side]

For each store size (records of four short strings and a source, as the registry keeps them) the
five operations run against three things in the same process:

- the native Fleetbook;
- the plain-Python twin of tests/helpers/reference (the same algorithm, the same file handling);
- the native Fleetbook with its JSON writer stepped aside (every save through json.dumps and its
  text, as before the writer), for orientation only;
- a floor made of the steps no implementation can skip: reading systems.json and `json.loads` of
  its text (every operation), and for the edits also `json.dumps` without indent (the interpreter's
  C encoder) of the records written, and writing the written bytes to a new file with fsync.

The edits keep the store's size: `add_local` replaces a stored record, `remove` removes an alias
that is not stored (the file is still read and rewritten), `sync_from_ops` delivers again the
records of the previous sync. The machines are shared and noisy, so the sides run in adjacent
rounds, alternating their order, and each ratio is the median over the rounds of one run; the times
shown are each side's best, for orientation. Before timing, the files the native and the twin edits
leave behind are compared byte for byte.

Targets: each edit at 10,000 records and more at most 1.3x the floor; each read no slower than the
twin (within 5%: both do the same work in the same standard-library calls). `--read-side` adds what a native reader could gain: `json.loads` against `pickle.loads` and
`marshal.loads` of the same records, binary formats whose C readers build the same objects with
next to no parsing (a lower bound for any reader of JSON text). Exit status 1 when a target is
missed.
"""

from __future__ import annotations

import argparse
import json
import marshal
import os
import pickle
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path
from typing import Any, Callable

import kestrix.auth.core.fleetbook as native_fleetbook

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from helpers.reference import plain_rendition  # noqa: E402

EDIT_TARGET = 1.3  # native / floor, from EDIT_TARGET_FROM records
EDIT_TARGET_FROM = 10_000
# native / twin. The reads do the twin's own work through the same standard-library calls (the
# file's text and json.loads are nearly all of it), so their ratio is 1.0 give or take the spread of
# equal work on a shared machine, which the check allows.
READ_TARGET = 1.0
READ_SPREAD = 0.05
STAND_IN = types.SimpleNamespace(dumps=json.dumps, loads=json.loads)
BUILTIN = [
    {"alias": "ops", "system_key": "ops-console", "url": "https://ops.example.internal"},
    {"alias": "velisk", "system_key": "velisk", "url": "https://velisk.example.internal"},
]


def records(count: int, source: str, prefix: str) -> list[dict[str, Any]]:
    return [
        {
            "alias": f"{prefix}-{index:06d}",
            "system_key": f"key-{index}",
            "url": f"https://host-{index}.example.internal",
            "token_endpoint": "/api/auth/cli-token",
            "source": source,
        }
        for index in range(count)
    ]


def store_records(count: int) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """A store of `count` records, half local and half from the last sync; and that sync's
    delivery."""
    local = records(count - count // 2, "local", "local")
    synced = records(count // 2, "ops_sync", "synced")
    delivered = [{key: value for key, value in record.items() if key != "source"} for record in synced]
    return local + synced, delivered


def write_store(directory: Path, stored: list[dict[str, Any]]) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "systems.json").write_text(json.dumps(stored, ensure_ascii=False, indent=2))


# --- the floor -----------------------------------------------------------------------------------


def read_floor(path: Path) -> Callable[[], Any]:
    def run() -> Any:
        return json.loads(path.read_text())

    return run


def edit_floor(path: Path, written: list[dict[str, Any]], scratch: Path) -> Callable[[], Any]:
    """Read and parse the store, encode the written records with the C encoder, write the bytes the
    edit writes and sync them."""
    data = json.dumps(written, ensure_ascii=False, indent=2).encode()

    def run() -> Any:
        json.loads(path.read_text())
        json.dumps(written, ensure_ascii=False)
        descriptor = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(descriptor, data)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)

    return run


# --- timing --------------------------------------------------------------------------------------


def loops_for(run: Callable[[], Any], budget: float) -> int:
    start = time.perf_counter()
    run()
    elapsed = time.perf_counter() - start
    return max(1, round(budget / max(elapsed, 1e-9)))


def timed(run: Callable[[], Any], loops: int) -> float:
    start = time.perf_counter()
    for _ in range(loops):
        run()
    return (time.perf_counter() - start) / loops


def measure(sides: dict[str, Callable[[], Any]], rounds: int, budget: float) -> dict[str, Any]:
    """Best time of each side, and the median over rounds of native/twin and native/floor."""
    loops = min(loops_for(run, budget) for run in sides.values())
    names = list(sides)
    times: dict[str, list[float]] = {name: [] for name in names}
    for index in range(rounds):
        order = names if index % 2 == 0 else names[::-1]
        for name in order:
            times[name].append(timed(sides[name], loops))
    return {
        "best": {name: min(values) for name, values in times.items()},
        "twin": statistics.median(n / t for n, t in zip(times["native"], times["twin"])),
        "floor": statistics.median(n / f for n, f in zip(times["native"], times["floor"])),
    }


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


# --- the operations ------------------------------------------------------------------------------


def operations(work: Path, count: int, twin_class: type) -> list[tuple[str, bool, dict[str, Callable[[], Any]]]]:
    """(name, is an edit, the native and twin sides) for one store size; each side works on its own
    copy of the store."""
    stored, delivered = store_records(count)
    books = {}
    for side, make in (("native", native_fleetbook.Fleetbook), ("twin", twin_class)):
        write_store(work / side, stored)
        books[side] = make(work / side, BUILTIN)
    last_local = stored[count - count // 2 - 1]["alias"]
    calls: list[tuple[str, bool, Callable[[Any], Any]]] = [
        ("list_all", False, lambda book: book.list_all()),
        ("get", False, lambda book: book.get(last_local)),
        ("add_local", True, lambda book: book.add_local(last_local, "new-key", "https://new.example.internal")),
        ("remove", True, lambda book: book.remove("not-stored")),
        ("sync_from_ops", True, lambda book: book.sync_from_ops(delivered)),
    ]
    result = []
    for name, edit, call in calls:
        sides = {side: (lambda book=book, call=call: call(book)) for side, book in books.items()}
        sides["stepped aside"] = lambda call=call: stepped_aside(lambda: call(books["native"]))
        result.append((name, edit, sides))
    return result


def stepped_aside(run: Callable[[], Any]) -> Any:
    """The native module as it was before its JSON writer: the module's json rebound to a stand-in
    holding the same functions makes every save take json.dumps and write its text."""
    saved = native_fleetbook.json
    native_fleetbook.json = STAND_IN
    try:
        return run()
    finally:
        native_fleetbook.json = saved


def same_outcome(sides: dict[str, Callable[[], Any]], work: Path) -> bool:
    native, twin = sides["native"](), sides["twin"]()
    files = [(work / side / "systems.json").read_bytes() for side in ("native", "twin")]
    return native == twin and files[0] == files[1]


def floor_of(work: Path, edit: bool) -> Callable[[], Any]:
    """The floor of an operation that has just run once: the records it left are what it writes."""
    path = work / "native" / "systems.json"
    if not edit:
        return read_floor(path)
    return edit_floor(path, json.loads(path.read_text()), work / "floor.json")


def read_side(count: int, rounds: int, budget: float) -> dict[str, float]:
    """json.loads of the store's text against the binary readers of the same records."""
    stored, _ = store_records(count)
    text = json.dumps(stored, ensure_ascii=False, indent=2)
    pickled = pickle.dumps(stored, protocol=pickle.HIGHEST_PROTOCOL)
    marshalled = marshal.dumps(stored)
    assert pickle.loads(pickled) == marshal.loads(marshalled) == json.loads(text) == stored
    sides = {
        "json.loads": lambda: json.loads(text),
        "pickle.loads": lambda: pickle.loads(pickled),
        "marshal.loads": lambda: marshal.loads(marshalled),
    }
    loops = min(loops_for(run, budget) for run in sides.values())
    times: dict[str, list[float]] = {name: [] for name in sides}
    for index in range(rounds):
        for name in list(sides)[:: 1 if index % 2 == 0 else -1]:
            times[name].append(timed(sides[name], loops))
    return {name: min(values) for name, values in times.items()} | {
        "pickle/json": statistics.median(p / j for p, j in zip(times["pickle.loads"], times["json.loads"])),
        "marshal/json": statistics.median(m / j for m, j in zip(times["marshal.loads"], times["json.loads"])),
    }


def rounds_for(count: int, requested: int | None) -> int:
    if requested is not None:
        return requested
    return 5 if count >= 100_000 else 9 if count >= 10_000 else 15


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100,1000,10000,100000")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per operation")
    parser.add_argument("--budget", type=float, default=0.05, help="seconds per timed run")
    parser.add_argument("--read-side", action="store_true", help="json.loads against binary readers")
    arguments = parser.parse_args(argv)
    sizes = [int(size) for size in arguments.sizes.split(",")]
    twin_class = plain_rendition("fleetbook").Fleetbook
    print(f"CPython {sys.version.split()[0]}")
    print()
    print(
        "| records | operation | native | json.dumps path | twin | floor "
        "| native/twin | native/floor | target |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    missed = []
    for count in sizes:
        with tempfile.TemporaryDirectory(prefix="kx-scale-") as directory:
            work = Path(directory)
            for name, edit, sides in operations(work, count, twin_class):
                if not same_outcome(sides, work):
                    print(f"mismatch: {name} at {count} records", file=sys.stderr)
                    return 1
                sides["floor"] = floor_of(work, edit)
                figures = measure(sides, rounds_for(count, arguments.rounds), arguments.budget)
                if edit and count >= EDIT_TARGET_FROM:
                    target, ratio = f"floor <= {EDIT_TARGET}x", figures["floor"]
                    met = ratio <= EDIT_TARGET
                elif not edit:
                    target, ratio = f"twin <= {READ_TARGET}x", figures["twin"]
                    met = ratio <= READ_TARGET + READ_SPREAD
                else:
                    target, met = "-", True
                if not met:
                    missed.append(f"{name} at {count:,} records")
                best = figures["best"]
                print(
                    f"| {count:,} | `{name}` | {format_time(best['native'])} | "
                    f"{format_time(best['stepped aside'])} | {format_time(best['twin'])} | "
                    f"{format_time(best['floor'])} | {figures['twin']:.2f}x | {figures['floor']:.2f}x | "
                    f"{target}{'' if met else ' MISSED'} |",
                    flush=True,
                )
    if arguments.read_side:
        print()
        print("| records | `json.loads` | `pickle.loads` | `marshal.loads` | pickle/json | marshal/json |")
        print("|---|---|---|---|---|---|")
        for count in sizes:
            figures = read_side(count, rounds_for(count, arguments.rounds), arguments.budget)
            print(
                f"| {count:,} | {format_time(figures['json.loads'])} | {format_time(figures['pickle.loads'])} | "
                f"{format_time(figures['marshal.loads'])} | {figures['pickle/json']:.2f}x | "
                f"{figures['marshal/json']:.2f}x |",
                flush=True,
            )
    if missed:
        print("\nmissed: " + ", ".join(missed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
