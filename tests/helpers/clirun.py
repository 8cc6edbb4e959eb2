"""Running the installed command line as a user would: a separate process, a clean environment."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

# The console script that the package installs beside the interpreter running the tests.
SCRIPT = Path(sys.executable).parent / "kestrix"


def environment(**extra: str) -> dict[str, str]:
    env = {name: value for name, value in os.environ.items() if not name.startswith("KESTRIX_")}
    # systems.json is read in the locale's encoding; keep it UTF-8 whatever the machine says.
    env["PYTHONUTF8"] = "1"
    env.update(extra)
    return env


def command(script: bool = False) -> list[str]:
    return [str(SCRIPT)] if script else [sys.executable, "-m", "kestrix"]


def kestrix(*args, cwd, input=None, env=None, script=False) -> subprocess.CompletedProcess:
    return subprocess.run(
        [*command(script), *map(str, args)],
        cwd=cwd,
        env=env or environment(),
        input=input,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=60,
    )


def error_line(result: subprocess.CompletedProcess) -> str:
    """The single line a failure prints on standard error, after checking that it is alone."""
    assert "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and result.stderr.endswith("\n"), result.stderr
    return lines[0]
