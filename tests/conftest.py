import gc
import sys
from pathlib import Path

import pytest

# The tests run in importlib mode, which puts nothing on sys.path; the shared helpers beside this
# file are imported by name from the test modules.
sys.path.insert(0, str(Path(__file__).resolve().parent))
# The differential tests' comparisons live in differential.py: show their operands on failure.
pytest.register_assert_rewrite("differential")

import leakcheck  # noqa: E402


@pytest.fixture
def leak_check():
    """``leak_check(operation, raises=None, iterations=..., warmup=...)``: see leakcheck.py."""
    return leakcheck.assert_no_leak


@pytest.fixture(params=["gc-default", "gc-eager"])
def gc_threshold(request):
    """Runs a test twice: with the collector's usual thresholds, and with a collection due after
    every new container object, so that whatever a collection runs (finalizers, weakref callbacks)
    also runs in the middle of native calls, at every chance the interpreter gets."""
    if request.param == "gc-default":
        yield
        return
    saved = gc.get_threshold()
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*saved)


@pytest.fixture(autouse=True)
def native_namespaces_kept():
    """Every test leaves both module namespaces as it found them, in their order: deleting and
    restoring an attribute (monkeypatch does) would otherwise move it to the end."""
    import kestrix.auth.core.fleetbook as fleetbook
    import kestrix.skills.packaging as packaging

    saved = [(vars(module), dict(vars(module))) for module in (packaging, fleetbook)]
    yield
    for namespace, content in saved:
        namespace.clear()
        namespace.update(content)
