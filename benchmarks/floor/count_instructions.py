"""Instructions per call of the native functions against the hand-written floor, under callgrind.

Wall-clock ratios on a shared machine wander by several per cent; instruction counts do not. For
each call statement of `bench_native.py --floor` this runs the interpreter under
`valgrind --tool=callgrind` three times per side with a timeit loop of the statement, at two loop
lengths, and takes the difference: the instructions of one execution of the statement, loop and
interpreter dispatch included, as timeit measures it. The sides are the native function, the
floor, and `Nop` (a vectorcall object that returns at once: what the interpreter itself spends on
the call), so "in callee" is a side's count less Nop's.

    python benchmarks/floor/count_instructions.py [--only NAME] [--keep DIR]

--keep DIR keeps the callgrind output of the longer runs there, for `callgrind_annotate`.
Hash randomisation is switched off (PYTHONHASHSEED=0) so that dict probing is the same each run.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path
from types import ModuleType
from typing import Any

HERE = Path(__file__).resolve().parent
SHORT, LONG = 20_000, 120_000
SIDES = ("nop", "floor", "native")


def bench_module() -> ModuleType:
    path = HERE.parent / "bench_native.py"
    spec = importlib.util.spec_from_file_location("kx_bench_native", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def statements(bench: ModuleType) -> dict[str, str]:
    return {"_profile_key": bench.PROFILE_KEY_CALL, "skill_allowed": bench.SKILL_ALLOWED_CALL}


def namespace(bench: ModuleType, side: str) -> dict[str, Any]:
    """The statement's globals for one side, with the benchmark's generated manifest."""
    names = [f"skill-{index:05d}" for index in range(20)]
    manifest = {
        "default": {"source": False, "wheel": True, "binary": True, "binary_full": False},
        "skills": {name: bench.skill_entry(index) for index, name in enumerate(names)},
    }
    native, floor = bench.floor_sides(manifest, names[3])
    if side == "native":
        return native
    if side == "floor":
        return floor
    nop = bench.load_floor().Nop()
    return dict(floor, _profile_key=nop, skill_allowed=nop)


def run_loop(case: str, side: str, number: int) -> None:
    """The child: one timeit loop of the statement (callgrind counts the whole process)."""
    bench = bench_module()
    timer = timeit.Timer(statements(bench)[case], globals=namespace(bench, side))
    timer.timeit(number)


def instructions(output: Path) -> int:
    text = output.read_text()
    found = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.MULTILINE)
    if found is None:
        raise RuntimeError(f"no instruction total in {output}")
    return int(found.group(1))


def count(case: str, side: str, number: int, output: Path) -> int:
    environment = dict(os.environ, PYTHONHASHSEED="0")
    command = [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={output}",
        sys.executable,
        __file__,
        "--loop",
        case,
        side,
        str(number),
    ]
    subprocess.run(command, check=True, env=environment, stderr=subprocess.DEVNULL)
    return instructions(output)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=None, help="the cases whose name contains this")
    parser.add_argument("--keep", type=Path, default=None, help="keep callgrind output here")
    parser.add_argument(
        "--loop", nargs=3, metavar=("CASE", "SIDE", "NUMBER"), help=argparse.SUPPRESS
    )
    args = parser.parse_args(argv)
    if args.loop:
        case, side, number = args.loop
        run_loop(case, side, int(number))
        return 0
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 2

    bench = bench_module()
    bench.load_floor()  # compiled once here, not under valgrind
    cases = [case for case in statements(bench) if args.only is None or args.only in case]
    scratch = Path(tempfile.mkdtemp(prefix="kx-callgrind-"))
    rows = []
    try:
        for case in cases:
            per_call = {}
            for side in SIDES:
                short = count(case, side, SHORT, scratch / f"{case}.{side}.short")
                long_output = scratch / f"{case}.{side}.out"
                long = count(case, side, LONG, long_output)
                per_call[side] = (long - short) / (LONG - SHORT)
                if args.keep is not None:
                    args.keep.mkdir(parents=True, exist_ok=True)
                    shutil.copy(long_output, args.keep / f"callgrind.{case}.{side}.out")
            callee = {side: per_call[side] - per_call["nop"] for side in ("floor", "native")}
            rows.append(
                (
                    case,
                    f"{per_call['nop']:.0f}",
                    f"{per_call['floor']:.0f}",
                    f"{per_call['native']:.0f}",
                    f"{per_call['native'] / per_call['floor']:.2f}x",
                    f"{callee['floor']:.0f}",
                    f"{callee['native']:.0f}",
                    f"{callee['native'] / callee['floor']:.2f}x",
                )
            )
    finally:
        shutil.rmtree(scratch)

    print(f"instructions per call statement (callgrind, runs of {LONG:,} less {SHORT:,} calls)")
    headers = (
        "call",
        "nop",
        "floor",
        "native",
        "native/floor",
        "floor in callee",
        "native in callee",
        "in callee",
    )
    widths = [max(len(str(row[i])) for row in [headers, *rows]) for i in range(len(headers))]
    for line in [headers, ["-" * width for width in widths], *rows]:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
