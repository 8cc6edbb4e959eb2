"""Start-up time of the command line against importing the two native modules.

Run with the interpreter that has the package installed:

    python benchmarks/bench_startup.py [--runs 41]

Each command is a fresh process, as a user runs it. The machines are shared and noisy, so the
commands run interleaved (one of each per round, the order turned every round) and each is
reported by its median; the ratios divide medians of the same run. The baseline is a process that
only imports both native modules: what any use of them must pay. The target is 1.5 for
`kestrix systems list` and `kestrix skills report`.

Exit status: 0 when both commands meet the target, 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 1.5
BASELINE = "import both modules"


def commands(kestrix: str) -> dict[str, list[str]]:
    return {
        "python -c pass": [sys.executable, "-c", "pass"],
        BASELINE: [sys.executable, "-c", "import kestrix.skills.packaging, kestrix.auth.core.fleetbook"],
        "kestrix systems list": [kestrix, "systems", "list"],
        "kestrix skills report": [kestrix, "skills", "report"],
    }


def run_once(argv: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=41, help="rounds of all commands (default 41)")
    args = parser.parse_args()

    kestrix = str(Path(sys.executable).with_name("kestrix"))
    with tempfile.TemporaryDirectory() as config:
        env = dict(os.environ, KESTRIX_CONFIG_DIR=config, PYTHONDONTWRITEBYTECODE="1")
        env.pop("KESTRIX_SKILL_PROFILE", None)
        argvs = commands(kestrix)
        for argv in argvs.values():  # warm the file cache and the bytecode caches
            run_once(argv, env)
        times: dict[str, list[float]] = {name: [] for name in argvs}
        names = list(argvs)
        for round_ in range(args.runs):
            order = names if round_ % 2 == 0 else names[::-1]
            for name in order:
                times[name].append(run_once(argvs[name], env))

    medians = {name: statistics.median(values) for name, values in times.items()}
    base = medians[BASELINE]
    print(f"{'command':<26}{'median ms':>10}{'ratio':>8}")
    failed = False
    for name, value in medians.items():
        ratio = value / base
        mark = ""
        if name.startswith("kestrix "):
            ok = ratio <= TARGET
            failed |= not ok
            mark = "  ok" if ok else f"  over {TARGET}"
        print(f"{name:<26}{value * 1000:>10.1f}{ratio:>8.2f}{mark}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
