"""Native modules against plain-Python renditions of the same algorithms.

Run with the interpreter that has the package installed:

    python benchmarks/bench_native.py [--quick]  # --quick: fewer, shorter repeats (a smoke run)
    python benchmarks/bench_native.py --bare     # renditions without the exact-type tests
    python benchmarks/bench_native.py --only skill_allowed --repeat 31
    python benchmarks/bench_native.py --floor    # the cheapest calls against a hand-written floor

Every operation of the two native modules that matters for speed is timed against a rendition of
the same algorithm in plain Python: the twins of the test suite (tests/helpers/reference), whose functions
make the same calls, the same late-bound lookups (through the twin's module globals, as the native
module looks names up in its namespace), the same file handling (link-safe tree removal, an atomic
registry write with fsync) and the same exact-type tests of arguments and results, each written
inline as the cheapest plain-Python test (`type(x) is not str`). They run here as plain functions,
bound by the interpreter, without the wrapper that gives the twins the modules' own binding
messages. With `--bare` the exact-type tests are left out too, so the renditions then do less than
the native functions must; the ratios printed say so.

The machines are shared and noisy, so the two sides run in adjacent pairs in one process (native
then plain, then plain then native, ...), each run timing a calibrated number of calls. The ratio
native/plain is the median over the pairs; the times shown are each side's best run, for
orientation only. Before timing, each pair of results is compared, so a rendition that drifted
from the native behaviour shows up as a mismatch instead of a misleading number.

With `--floor` the plain side is instead a hand-written C extension (benchmarks/floor/floor.c,
compiled on demand into build/floor/, never part of the package) that does the work of
`_profile_key` and `skill_allowed` with none of what the function object adds (defaults read at
each call, late binding, the binder); the ratio native/floor is the price of those, and the
target is 1.10. benchmarks/floor/count_instructions.py counts the same calls' instructions under
callgrind, which the machine's noise does not reach.

Exit status: 0 when every operation meets its target, 1 otherwise.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import shutil
import statistics
import sys
import tempfile
import timeit
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

import kestrix.auth.core.fleetbook as native_fleetbook
import kestrix.skills.packaging as native_packaging

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from helpers.reference import plain_rendition  # noqa: E402

MANIFEST_FILENAME = "manifest.json"

# --- generated inputs ----------------------------------------------------------------------------

ADMISSION_KEYS = ("source", "wheel", "binary", "binary_full")


def skill_entry(index: int) -> dict[str, Any]:
    # A spread of admissions, a few entries that fall back to "default", and a few problems for
    # the release check to find.
    entry: dict[str, Any] = {"tier": "standard", "reason": f"skill number {index}"}
    for offset, key in enumerate(ADMISSION_KEYS):
        if (index + offset) % 7:
            entry[key] = (index + offset) % 3 != 0
    if index % 97 == 0:
        entry["reason"] = "   "
    return entry


def write_manifest(root: Path, names: list[str]) -> dict[str, Any]:
    manifest = {
        "default": {"source": False, "wheel": True, "binary": True, "binary_full": False},
        "skills": {name: skill_entry(index) for index, name in enumerate(names)},
    }
    (root / MANIFEST_FILENAME).write_text(json.dumps(manifest, indent=2), encoding="utf-8")
    return manifest


def make_skill_root(root: Path, count: int, files_per_skill: int) -> list[str]:
    root.mkdir(parents=True)
    names = [f"skill-{index:05d}" for index in range(count)]
    for index, name in enumerate(names):
        skill = root / name
        (skill / "data" / "notes").mkdir(parents=True)
        written = 0
        if index % 89 != 5:
            (skill / "SKILL.md").write_text(f"# {name}\n")
            written += 1
        (skill / "data" / "VERSION.json").write_text('{"version": 1}\n')
        written += 1
        extra = 0
        while written < files_per_skill:
            folder = skill / "data" / "notes" if extra % 2 else skill
            (folder / f"note-{extra:02d}.md").write_text("text\n")
            written += 1
            extra += 1
    # Directories the manifest does not know, and declarations without a directory.
    (root / "undeclared-a").mkdir()
    (root / "undeclared-b").mkdir()
    write_manifest(root, names + ["missing-1", "missing-2"])
    return names


def systems(count: int, source: str | None, prefix: str = "sys") -> list[dict[str, Any]]:
    records = []
    for index in range(count):
        record = {
            "alias": f"{prefix}-{index:05d}",
            "system_key": f"key-{index}",
            "url": f"https://host-{index}.example.internal",
            "token_endpoint": "/api/auth/cli-token",
        }
        if source is not None:
            record["source"] = source
        records.append(record)
    return records


def write_systems(directory: Path, records: list[dict[str, Any]]) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "systems.json").write_text(json.dumps(records, ensure_ascii=False, indent=2))


# --- the runner -----------------------------------------------------------------------------------

def renditions(bare: bool) -> dict[str, Any]:
    """The plain renditions: the twins' functions and class, bound by the interpreter itself."""
    packaging = plain_rendition("packaging", type_tests=not bare)
    fleetbook = plain_rendition("fleetbook", type_tests=not bare)
    return {**vars(packaging), "PlainFleetbook": fleetbook.Fleetbook}


class Case:
    """One operation: the statement to time, run once against each side's namespace."""

    def __init__(
        self,
        name: str,
        statement: str,
        native: dict[str, Any],
        plain: dict[str, Any],
        target: float,
        same: Callable[[Any, Any], bool] | None = None,
    ) -> None:
        self.name = name
        self.native = timeit.Timer(statement, globals=native)
        self.plain = timeit.Timer(statement, globals=plain)
        self.results = (
            lambda: eval(statement, native),  # noqa: S307 - our own fixed statements
            lambda: eval(statement, plain),  # noqa: S307
        )
        self.target = target
        self.same = same or (lambda a, b: a == b)


def loops_for(timer: timeit.Timer, budget: float) -> int:
    """The number of runs of the statement that takes about `budget` seconds."""
    number, elapsed = timer.autorange()
    return max(1, round(number * budget / max(elapsed, 1e-9)))


def measure(case: Case, repeat: int, budget: float) -> tuple[float, float, float]:
    """Best time per run of each side, and the median ratio native/plain of adjacent runs.

    The sides run the same number of times per repeat, in alternating order (native first, then
    plain first), so that a slow drift of the machine's load hits both alike. Each repeat's pair of
    adjacent runs gives one ratio; their median is robust against the bursts of other work that a
    shared machine sees, which a ratio of two separately taken minima is not. A slow operation runs
    once per repeat and gets four times as many repeats.
    """
    loops = min(loops_for(case.native, budget), loops_for(case.plain, budget))
    if loops == 1:
        repeat *= 4
    native_times, plain_times = [], []
    for index in range(repeat):
        if index % 2:
            plain_times.append(case.plain.timeit(loops) / loops)
            native_times.append(case.native.timeit(loops) / loops)
        else:
            native_times.append(case.native.timeit(loops) / loops)
            plain_times.append(case.plain.timeit(loops) / loops)
    ratio = statistics.median(n / p for n, p in zip(native_times, plain_times))
    return min(native_times), min(plain_times), ratio


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


PROFILE_KEY_CALL = "_profile_key('binary-full', 'binary')"
SKILL_ALLOWED_CALL = (
    "skill_allowed(name, profile='python-release', artifact='wheel', manifest=manifest)"
)
# What the native functions may cost at most against the hand-written floor.
FLOOR_TARGET = 1.10


def load_floor() -> ModuleType:
    """The hand-written floor extension, compiled first if needed (see floor/build_floor.py)."""
    path = Path(__file__).resolve().parent / "floor" / "build_floor.py"
    spec = importlib.util.spec_from_file_location("kx_build_floor", path)
    assert spec is not None and spec.loader is not None
    builder = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(builder)
    return builder.load()


def floor_sides(manifest: dict[str, Any], name: str) -> tuple[dict[str, Any], dict[str, Any]]:
    """Namespaces for the call statements: the native functions, or the floor's instances built on
    the native module's own table, exception class and loader."""
    floor = load_floor()
    key = floor.ProfileKey(
        native_packaging._PROFILE_KEYS, native_packaging.SkillReleaseManifestError
    )
    shared = {"manifest": manifest, "name": name}
    native = dict(
        shared,
        _profile_key=native_packaging._profile_key,
        skill_allowed=native_packaging.skill_allowed,
    )
    hand_written = dict(
        shared,
        _profile_key=key,
        skill_allowed=floor.SkillAllowed(key, native_packaging.load_release_manifest),
    )
    return native, hand_written


def floor_cases(work: Path) -> list[Case]:
    small = work / "small"
    small_names = make_skill_root(small, 20, 2)
    manifest = json.loads((small / MANIFEST_FILENAME).read_text(encoding="utf-8"))
    sides = floor_sides(manifest, small_names[3])
    return [
        Case("_profile_key", PROFILE_KEY_CALL, *sides, FLOOR_TARGET),
        Case("skill_allowed", SKILL_ALLOWED_CALL, *sides, FLOOR_TARGET),
    ]


def build_cases(work: Path, plain_side: dict[str, Any]) -> list[Case]:
    small = work / "small"
    small_names = make_skill_root(small, 20, 2)
    manifest = json.loads((small / MANIFEST_FILENAME).read_text(encoding="utf-8"))

    wide = work / "wide"
    make_skill_root(wide, 2000, 2)

    deep = work / "deep"
    make_skill_root(deep, 200, 20)

    builtin = systems(20, None, prefix="builtin")
    stored = systems(2500, "local") + systems(2500, "ops_sync", prefix="synced")
    delivered = systems(5000, None, prefix="synced")
    for side in ("native-list", "plain-list", "native-sync", "plain-sync"):
        write_systems(work / side, stored)

    def sides(**shared: Any) -> tuple[dict[str, Any], dict[str, Any]]:
        """The two namespaces: the native module's functions, or this file's renditions."""
        native: dict[str, Any] = dict(shared)
        plain: dict[str, Any] = dict(shared)
        for name in (
            "_profile_key",
            "skill_allowed",
            "selected_skill_names",
            "collect_skill_datas",
            "validate_release_manifest",
        ):
            native[name] = getattr(native_packaging, name)
            plain[name] = plain_side[name]
        return native, plain

    def same_files(_native: Any, _plain: Any) -> bool:
        written = work / "native-sync" / "systems.json", work / "plain-sync" / "systems.json"
        return written[0].read_bytes() == written[1].read_bytes()

    call_bound = sides(manifest=manifest, name=small_names[3])
    trees = sides(wide=wide, deep=deep)
    books = (
        {
            "listing": native_fleetbook.Fleetbook(work / "native-list", builtin),
            "syncing": native_fleetbook.Fleetbook(work / "native-sync", builtin),
            "delivered": delivered,
        },
        {
            "listing": plain_side["PlainFleetbook"](work / "plain-list", builtin),
            "syncing": plain_side["PlainFleetbook"](work / "plain-sync", builtin),
            "delivered": delivered,
        },
    )
    return [
        Case("_profile_key", PROFILE_KEY_CALL, *call_bound, 0.5),
        Case("skill_allowed", SKILL_ALLOWED_CALL, *call_bound, 0.5),
        Case(
            "selected_skill_names (2,000 skills)",
            "selected_skill_names(profile='python-release', artifact='wheel', templates_dir=wide)",
            *trees,
            1.0,
        ),
        Case(
            "collect_skill_datas (200 x 20 files)",
            "collect_skill_datas(profile='binary-minimal', templates_dir=deep)",
            *trees,
            1.0,
        ),
        Case(
            "validate_release_manifest (2,000)",
            "validate_release_manifest(wide)",
            *trees,
            1.0,
        ),
        Case("Fleetbook.list_all (5,000 records)", "listing.list_all()", *books, 1.0),
        Case(
            "Fleetbook.sync_from_ops (5,000)",
            "syncing.sync_from_ops(delivered)",
            *books,
            1.0,
            same_files,
        ),
    ]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter repeats")
    parser.add_argument(
        "--repeat", type=int, default=None, help="adjacent native/plain pairs per operation"
    )
    parser.add_argument("--only", default=None, help="run the operations whose name contains this")
    parser.add_argument(
        "--bare", action="store_true", help="plain renditions without the exact-type tests"
    )
    parser.add_argument(
        "--floor",
        action="store_true",
        help="time the cheapest calls against the hand-written floor instead",
    )
    args = parser.parse_args(argv)
    repeat = args.repeat or (5 if args.quick else 15)
    budget = 0.03 if args.quick else 0.1

    work = Path(tempfile.mkdtemp(prefix="kx-bench-"))
    try:
        cases = floor_cases(work) if args.floor else build_cases(work, renditions(args.bare))
        if args.only:
            cases = [case for case in cases if args.only in case.name]
        rows = []
        failed = False
        for case in cases:
            native_result, plain_result = (result() for result in case.results)
            if not case.same(native_result, plain_result):
                rows.append((case.name, "-", "-", "-", f"{case.target:.2f}x", "MISMATCH"))
                failed = True
                continue
            native, plain, ratio = measure(case, repeat, budget)
            verdict = "pass" if ratio <= case.target else "FAIL"
            failed |= verdict != "pass"
            rows.append(
                (
                    case.name,
                    format_time(native),
                    format_time(plain),
                    f"{ratio:.2f}x",
                    f"<= {case.target:.2f}x",
                    verdict,
                )
            )
    finally:
        shutil.rmtree(work)

    other = "floor" if args.floor else "plain"
    if args.floor:
        against = "the hand-written floor (benchmarks/floor/floor.c)"
    elif args.bare:
        against = "plain renditions without the exact-type tests (--bare)"
    else:
        against = "plain renditions with the exact-type tests"
    print(
        against
        + f"; median ratio of {repeat} adjacent pairs ({4 * repeat} for the slow operations)"
    )
    headers = ("operation", "native", other, f"native/{other}", "target", "result")
    widths = [max(len(str(row[i])) for row in [headers, *rows]) for i in range(len(headers))]
    for line in [headers, ["-" * width for width in widths], *rows]:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
