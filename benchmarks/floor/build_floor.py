"""Builds and imports the hand-written floor extension (floor.c) for the benchmark.

The floor is no part of the package: it is compiled on demand, with the C compiler and the flags
this interpreter was built with (sysconfig's CC and CCSHARED), at the optimisation level of the
package's release build (-O3 -DNDEBUG), into build/floor/ of the source tree, and rebuilt only when
floor.c or this file is newer than the compiled module. POSIX compilers only (gcc, clang).

    python benchmarks/floor/build_floor.py     # builds it and prints the path of the module
"""

from __future__ import annotations

import importlib.util
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path
from types import ModuleType

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "floor.c"
MODULE_NAME = "_kx_floor"
OUTPUT_DIR = HERE.parents[1] / "build" / "floor"


def module_path() -> Path:
    return OUTPUT_DIR / (MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))


def compile_command(output: Path) -> list[str]:
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    shared = shlex.split(sysconfig.get_config_var("CCSHARED") or "-fPIC")
    link = ["-bundle", "-undefined", "dynamic_lookup"] if sys.platform == "darwin" else ["-shared"]
    return [
        *compiler,
        *shared,
        "-O3",
        "-DNDEBUG",
        "-g",
        "-std=c11",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-I",
        sysconfig.get_paths()["include"],
        str(SOURCE),
        *link,
        "-o",
        str(output),
    ]


def build() -> Path:
    output = module_path()
    newest_input = max(SOURCE.stat().st_mtime, Path(__file__).stat().st_mtime)
    if output.exists() and output.stat().st_mtime >= newest_input:
        return output
    OUTPUT_DIR.mkdir(parents=True, exist_ok=True)
    partial = output.with_name(output.name + ".partial")
    subprocess.run(compile_command(partial), check=True)
    partial.replace(output)
    return output


def load() -> ModuleType:
    """The floor module, built first if needed."""
    if MODULE_NAME in sys.modules:
        return sys.modules[MODULE_NAME]
    path = build()
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE_NAME] = module
    spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    print(build())
