"""The suite can test an installation made from the sdist alone: what its tests import is in the
package's ``test`` extra, and the tests that need the release road's tools (the build front end,
PyInstaller) skip when these are missing."""

import ast
import re
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
# Tools of the release road: the tests that use them skip without them.
RELEASE_TOOLS = {"build", "PyInstaller"}


def normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def extra_requirements() -> set[str]:
    extra = set()
    for requirement in metadata.requires("kestrix-native") or []:
        name, _, marker = requirement.partition(";")
        if re.search(r"""extra\s*==\s*["']test["']""", marker):
            extra.add(normalized(re.match(r"[A-Za-z0-9._-]+", name.strip()).group()))
    return extra


def imported_top_level_names() -> dict[str, set[str]]:
    """Top-level module name -> the test files importing it, for absolute imports anywhere."""
    found: dict[str, set[str]] = {}
    for path in TESTS.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                found.setdefault(name.split(".")[0], set()).add(str(path.relative_to(TESTS)))
    return found


def test_the_test_extra_holds_every_distribution_the_tests_import():
    local = {path.stem for path in TESTS.rglob("*.py")} | {path.name for path in TESTS.rglob("*") if path.is_dir()}
    providers = metadata.packages_distributions()
    needed = {}
    for name, files in imported_top_level_names().items():
        if name in sys.stdlib_module_names or name in local or name == "kestrix" or name in RELEASE_TOOLS:
            continue
        assert name in providers, f"{name} (imported by {sorted(files)}) comes from no installed distribution"
        for distribution in providers[name]:
            needed[normalized(distribution)] = files
    assert "pytest" in needed and "hypothesis" in needed, "the scan found nothing; this test would prove little"
    lacking = {name: sorted(files) for name, files in needed.items() if name not in extra_requirements()}
    assert not lacking, f"imported by the tests, missing from the test extra: {lacking}"


def extra_lower_bounds() -> dict[str, str]:
    """Name -> the version after ">=" of each requirement of the test extra (None without one)."""
    bounds = {}
    for requirement in metadata.requires("kestrix-native") or []:
        text, _, marker = requirement.partition(";")
        if re.search(r"""extra\s*==\s*["']test["']""", marker):
            name = re.match(r"[A-Za-z0-9._-]+", text.strip()).group()
            bound = re.search(r">=\s*([0-9][0-9A-Za-z.]*)", text)
            bounds[normalized(name)] = bound.group(1) if bound else None
    return bounds


def dev_pins(path: Path) -> dict[str, str]:
    pins = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        pinned = re.match(r"([A-Za-z0-9._-]+)==([^\s;\\]+)", line)
        if pinned:
            pins[normalized(pinned.group(1))] = pinned.group(2)
    return pins


@pytest.mark.skipif(
    not (TESTS.parent / "requirements-dev.in").is_file(), reason="needs the checkout's development requirements"
)
def test_the_test_extra_asks_for_at_least_what_the_development_environment_pins():
    # The extra is what an installation from the sdist tests with; the development environment is
    # what the suite is known to pass with. The first must admit the second and ask for no less.
    direct = dev_pins(TESTS.parent / "requirements-dev.in")
    locked = dev_pins(TESTS.parent / "requirements-dev.txt")
    bounds = extra_lower_bounds()
    assert bounds, "the extra was not found; this test would prove little"
    for name, bound in bounds.items():
        assert name in direct, f"{name} of the test extra is no direct requirement of requirements-dev.in"
        assert locked[name] == direct[name], f"{name}: requirements-dev.txt is not made from requirements-dev.in"
        assert bound == direct[name], f"{name}: the test extra asks for >={bound}, the tools are pinned at {direct[name]}"


# The tests that use the release road's tools, run with those tools made unimportable. The editable
# install builds the package (with pip, not the build front end) and is left out for time.
WITHOUT_TOOLS = textwrap.dedent(
    """
    import sys
    for name in ("build", "PyInstaller"):
        sys.modules[name] = None
    import pytest
    sys.exit(pytest.main(sys.argv[1:]))
    """
)


# Packaging rather than memory safety: left out of the sanitizer run with the release road's tests.
@pytest.mark.release_e2e
def test_tests_needing_the_build_front_end_or_pyinstaller_skip_without_them(tmp_path):
    result = subprocess.run(
        [
            sys.executable, "-c", WITHOUT_TOOLS, "-q", "-rs", "-k", "not editable", "--rootdir", str(TESTS.parent),
            str(TESTS / "skills" / "test_release_verify.py"), str(TESTS / "test_release_e2e.py"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    skipped = re.findall(r"^SKIPPED \[\d+\] .*: (.*)$", result.stdout, re.MULTILINE)
    assert "PyInstaller.archive.writers is not installed" in skipped or "PyInstaller is not installed" in skipped
    assert "build is not installed" in skipped
