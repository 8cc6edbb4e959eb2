"""Fixtures every part of the suite shares. Helpers that test modules import by name (needed where
a fixture cannot go: parametrize tables, classes, module constants) live in the package
``helpers`` beside this file."""

import functools
import gc
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The tests run in importlib mode, which puts nothing on sys.path; the helpers package beside this
# file is imported by name from the test modules.
sys.path.insert(0, str(Path(__file__).resolve().parent))
# The differential tests' comparisons live in helpers.differential: show their operands on failure.
pytest.register_assert_rewrite("helpers.differential")

from helpers import leakcheck  # noqa: E402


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


# Variables the native modules read; a developer's own settings must not leak into the tests.
_ENVIRONMENT = (
    "KESTRIX_CENTRAL_SKILLS_DIR",
    "KESTRIX_BUILTIN_TEMPLATES_DIR",
    "KESTRIX_SKILL_PROFILE",
    "LOCALAPPDATA",
)


@pytest.fixture(autouse=True)
def clean_environment():
    # A patcher of its own: the test's `monkeypatch` must be made after native_namespaces_kept, so
    # that it undoes its changes (deleting the names it added) before the namespaces are restored.
    with pytest.MonkeyPatch.context() as patch:
        for variable in _ENVIRONMENT:
            patch.delenv(variable, raising=False)
        yield


@pytest.fixture
def leak_check(request):
    """``leak_check(operation, raises=None, iterations=..., warmup=...)``: see helpers/leakcheck.py.

    A test that runs under ``gc_threshold`` runs twice, so its checks take fewer rounds (600 calls
    after 100 to warm up); a leak of one block per call still shows far above the threshold."""
    if "gc_threshold" in request.fixturenames:
        return functools.partial(leakcheck.assert_no_leak, iterations=600, warmup=100)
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


@pytest.fixture
def run_python(tmp_path):
    """``run_python(code)``: runs ``code`` (dedented) in a fresh interpreter of this environment,
    in ``tmp_path``, away from the source tree, and returns the completed process with its text
    output. For what must not touch the test process: refused imports, module definitions run
    again, a fresh interpreter's first calls."""

    def run(code: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
        )

    return run
