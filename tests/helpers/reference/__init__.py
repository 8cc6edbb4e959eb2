"""Plain-Python twins of the native modules: the oracle of the differential tests, and the plain side
of the benchmark.

``reference.packaging`` and ``reference.fleetbook`` follow the algorithms of
``kestrix.skills.packaging`` and ``kestrix.auth.core.fleetbook`` step by step: the same late-bound
module-level names (so a test rebinds an attribute of a twin as it rebinds one of a native module),
the same calls with the same arguments in the same order, the same messages, exception chains and
file handling. ``reference.binder`` gives their functions the modules' argument binding.

The twins are test code: they are not part of the package and never installed.
"""

from __future__ import annotations

import importlib.util
import types
from pathlib import Path

from .binder import TwinFunction


def native_origin(module: str) -> str:
    """Where the installed native module lives (its ``__file__``), without importing it."""
    spec = importlib.util.find_spec(module)
    if spec is None or spec.origin is None:
        raise ImportError(f"{module} is not installed")
    return spec.origin


def plain_rendition(module: str, *, type_tests: bool = True) -> types.ModuleType:
    """A fresh copy of the twin ``module`` ("packaging" or "fleetbook") as plain Python functions.

    The functions are the twin's bodies, bound by the interpreter itself rather than through the
    binder's wrapper (a call that binds behaves the same; refused calls get Python's own messages),
    which is what a plain-Python implementation of the module would cost. Without ``type_tests`` the
    lines that make the exact-type tests of arguments and results (marked "# type test") are left
    out as well. The twin modules themselves are not touched.
    """
    path = Path(__file__).with_name(f"{module}.py")
    lines = path.read_text(encoding="utf-8").splitlines()
    if not type_tests:
        lines = [line for line in lines if not line.endswith("# type test")]
    copy = types.ModuleType(f"{__name__}.{module}_plain")
    copy.__package__ = __name__
    copy.__file__ = str(path)
    exec(compile("\n".join(lines), str(path), "exec"), copy.__dict__)  # noqa: S102 - our own file
    for name, value in list(vars(copy).items()):
        if isinstance(value, TwinFunction):
            setattr(copy, name, value.__wrapped__)
        elif isinstance(value, type):
            for member_name, member in list(vars(value).items()):
                if isinstance(member, TwinFunction):
                    setattr(value, member_name, member.__wrapped__)
    return copy
