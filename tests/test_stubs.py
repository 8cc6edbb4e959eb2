"""The type stubs ship with the installed package and agree with the native modules."""

import subprocess
import sys
from pathlib import Path

import kestrix

MODULES = ("kestrix.skills.packaging", "kestrix.auth.core.fleetbook")


def test_stubs_and_marker_are_installed():
    root = Path(kestrix.__file__).parent
    assert (root / "py.typed").is_file()
    assert (root / "skills" / "packaging.pyi").is_file()
    assert (root / "auth" / "core" / "fleetbook.pyi").is_file()


def test_stubtest_agrees_with_runtime(tmp_path):
    # Run outside the source tree so only the installed package (and its stubs) is seen.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
