"""The registry's editor lock under contention: writer processes and threads, with a reader alongside.

Run with the interpreter that has the package installed:

    python benchmarks/bench_lock.py                        # processes 2/4/8/16, threads 2/4/8
    python benchmarks/bench_lock.py --processes 16 --threads "" --edits 300
    python benchmarks/bench_lock.py --json                 # one JSON document instead of the table

Each writer makes `--edits` mixed edits of one store, as a user and a synchronisation job would mix
them: half `add_local`, three in ten `remove`, two in ten `sync_from_ops` of three records. A
writer owns its aliases, so after each confirmed edit it reads the store and knows what must be
there for them whatever the others do; a confirmed record that is missing or changed, or a
confirmed removal that came back, is a lost save (so is any difference in the store left at the
end). Writers are processes (one registry each) or threads of one process (one registry each);
beside them one process reads the store (`list_all`) as fast as it can, and every read must
parse.

The wait of an edit is the time from its call until its `_load`, which the edit makes as soon as
it holds the lock: a subclass of `Fleetbook` notes the moment. Printed per run: the edits made,
lost saves, `TimeoutError`s, other errors, the 50th and 99th percentile and the longest wait, the
run's wall time, the reader's reads and failed reads, and the machine's load average (the
machines are shared: a loaded machine lengthens every wait).

Exit status: 0 when no save was lost and no read failed, 1 otherwise. Timeouts and waits are
reported, not judged: they depend on the machine.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

# The edits are those of the lock's stress tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from helpers.editing import mixed_edit, read_until, unkept  # noqa: E402

# --- the roles, run in child processes ------------------------------------------------------------


def make_registry(base: str, hold: float = 0.0):
    from kestrix.auth.core.fleetbook import Fleetbook

    class Timed(Fleetbook):
        """Notes when an edit, started at `self.started`, reaches its `_load` (it holds the lock)."""

        started: float | None = None
        waited: float | None = None

        def _load(self):
            if self.started is not None:
                self.waited = time.perf_counter() - self.started
                self.started = None
            return super()._load()

        def _save(self, systems):
            # Inside the lock: a slower disk (a hold of the lock that long more).
            if hold:
                time.sleep(hold)
            return super()._save(systems)

    return Timed(base, [{"alias": "ops", "system_key": "ops", "url": "https://ops"}])


def run_writer(base: str, me: int, edits: int, start, verify: bool = True, hold: float = 0.0) -> dict[str, Any]:
    book = make_registry(base, hold)
    rng = random.Random(me)
    mine: dict[str, str | None] = {}  # alias -> system_key of my last confirmed add, None if removed
    report: dict[str, Any] = {"waits": [], "lost": 0, "timeouts": 0, "errors": [], "edits": 0}
    start()
    for step in range(edits):
        book.started, book.waited = time.perf_counter(), None
        try:
            mixed_edit(book, rng, me, step, mine)
        except TimeoutError:
            report["timeouts"] += 1
            continue
        except Exception as error:  # reported, the run goes on
            report["errors"].append(repr(error))
            continue
        finally:
            book.started = None
        if book.waited is not None:
            report["waits"].append(book.waited)
        report["edits"] += 1
        if not verify:
            continue
        try:
            stored = {record["alias"]: record for record in book._load()}
        except Exception as error:
            report["errors"].append("read: " + repr(error))
            continue
        report["lost"] += sum(1 for _ in unkept(stored, mine))
    report["mine"] = mine
    return report


def role_writer(base: str, me: int, edits: int, verify: bool, hold: float) -> None:
    print("ready", flush=True)
    report = run_writer(base, me, edits, sys.stdin.readline, verify, hold)
    print(json.dumps(report), flush=True)


def role_threads(base: str, count: int, edits: int, verify: bool, hold: float) -> None:
    reports: list[Any] = [None] * count
    barrier = threading.Barrier(count + 1)

    def writer(me: int) -> None:
        reports[me] = run_writer(base, me, edits, barrier.wait, verify, hold)

    threads = [threading.Thread(target=writer, args=(me,)) for me in range(count)]
    for thread in threads:
        thread.start()
    print("ready", flush=True)
    sys.stdin.readline()
    barrier.wait()
    for thread in threads:
        thread.join()
    print(json.dumps({"reports": reports}), flush=True)


def role_reader(base: str, stop: str) -> None:
    book = make_registry(base)
    print("ready", flush=True)
    sys.stdin.readline()
    reads, failures = read_until(book, stop)
    print(json.dumps({"reads": reads, "failures": failures[:5], "failed": len(failures)}), flush=True)


# --- the driver ---------------------------------------------------------------------------------


def spawn(*arguments: str) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, __file__, *arguments],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def percentile(values: list[float], share: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def run(kind: str, writers: int, edits: int, directory: str | None, verify: bool, hold: float) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="kx-bench-lock-", dir=directory) as top:
        base = os.path.join(top, "store")
        make_registry(base)
        stop = os.path.join(top, "stop")
        if kind == "processes":
            options = (str(edits), str(int(verify)), str(hold))
            editors = [spawn("--role", "writer", base, str(me), *options) for me in range(writers)]
        else:
            editors = [spawn("--role", "threads", base, str(writers), str(edits), str(int(verify)), str(hold))]
        reader = spawn("--role", "reader", base, stop)
        children = [*editors, reader]
        try:
            for child in children:
                assert child.stdout.readline().strip() == "ready"
            load_before = os.getloadavg()[0]
            started = time.perf_counter()
            for child in children:
                child.stdin.write("go\n")
                child.stdin.flush()
            outputs = [json.loads(editor.communicate(timeout=3600)[0]) for editor in editors]
            elapsed = time.perf_counter() - started
            Path(stop).touch()
            reading = json.loads(reader.communicate(timeout=600)[0])
            load_after = os.getloadavg()[0]
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
        reports = outputs if kind == "processes" else outputs[0]["reports"]
        final = make_registry(base)._load()
    waits = [wait for report in reports for wait in report["waits"]]
    lost = sum(report["lost"] for report in reports)
    # The store left at the end holds exactly every writer's last confirmed local records.
    expected = {}
    for report in reports:
        expected.update({alias: key for alias, key in report["mine"].items() if key is not None})
    left = {record["alias"]: record.get("system_key") for record in final if record.get("source") == "local"}
    lost += sum(1 for alias in expected.keys() | left.keys() if expected.get(alias) != left.get(alias))
    errors = [error for report in reports for error in report["errors"]]
    return {
        "kind": kind,
        "writers": writers,
        "edits": sum(report["edits"] for report in reports),
        "attempted": writers * edits,
        "lost": lost,
        "timeouts": sum(report["timeouts"] for report in reports),
        "errors": len(errors),
        "first_errors": errors[:3],
        "p50_ms": percentile(waits, 0.50) * 1e3,
        "p99_ms": percentile(waits, 0.99) * 1e3,
        "max_ms": max(waits, default=float("nan")) * 1e3,
        "seconds": elapsed,
        "reads": reading["reads"],
        "failed_reads": reading["failed"],
        "load": (load_before, load_after),
    }


def counts(text: str) -> list[int]:
    return [int(part) for part in text.split(",") if part.strip()]


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        role, *arguments = sys.argv[2:]
        if role == "writer":
            role_writer(arguments[0], int(arguments[1]), int(arguments[2]), arguments[3] == "1", float(arguments[4]))
        elif role == "threads":
            role_threads(arguments[0], int(arguments[1]), int(arguments[2]), arguments[3] == "1", float(arguments[4]))
        else:
            role_reader(arguments[0], arguments[1])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=counts, default=[2, 4, 8, 16], help="writer processes, e.g. 2,4,8,16")
    parser.add_argument("--threads", type=counts, default=[2, 4, 8], help="writer threads, e.g. 2,4,8")
    parser.add_argument("--edits", type=int, default=300, help="edits per writer (default 300)")
    parser.add_argument("--dir", default=None, help="where the stores go (default: the temporary directory)")
    parser.add_argument(
        "--no-verify",
        dest="verify",
        action="store_false",
        help="no read after each edit: writers edit back to back (lost saves are then found only in the store left at the end)",
    )
    parser.add_argument(
        "--hold",
        type=float,
        default=0.0,
        metavar="MS",
        help="each save sleeps this long inside the lock first, as on a slow disk (default 0)",
    )
    parser.add_argument("--json", action="store_true", help="print the results as one JSON document")
    args = parser.parse_args()
    plan = [("processes", n) for n in args.processes] + [("threads", n) for n in args.threads]
    results = []
    if not args.json:
        print(
            f"{'writers':<13} {'edits':>6} {'lost':>5} {'timeouts':>8} {'errors':>6} "
            f"{'p50 wait':>9} {'p99 wait':>9} {'max wait':>9} {'time':>7} {'reads':>7} {'load':>11}"
        )
    for kind, writers in plan:
        result = run(kind, writers, args.edits, args.dir, args.verify, args.hold / 1e3)
        results.append(result)
        if args.json:
            continue
        print(
            f"{kind + ' ' + str(writers):<13} {result['edits']:>6} {result['lost']:>5} "
            f"{result['timeouts']:>8} {result['errors']:>6} {result['p50_ms']:>7.1f}ms "
            f"{result['p99_ms']:>7.1f}ms {result['max_ms']:>7.1f}ms {result['seconds']:>6.1f}s "
            f"{result['reads']:>7} {result['load'][0]:>5.1f}/{result['load'][1]:<5.1f}",
            flush=True,
        )
        for error in result["first_errors"]:
            print(f"    error: {error}")
        if result["failed_reads"]:
            print(f"    failed reads: {result['failed_reads']}")
    if args.json:
        print(json.dumps(results, indent=2))
    sound = all(result["lost"] == 0 and result["failed_reads"] == 0 for result in results)
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
