"""What the command line prints: tables, JSON documents, warnings, and what happens when standard
output is gone."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any


def print_json(data: Any) -> None:
    """``data`` as indented JSON on standard output, one document followed by a newline."""
    encoding = (getattr(sys.stdout, "encoding", None) or "").lower().replace("-", "")
    json.dump(data, sys.stdout, ensure_ascii=not encoding.startswith("utf"), indent=2)
    sys.stdout.write("\n")


def add_json_option(parser: argparse.ArgumentParser, shape: str) -> None:
    """``--json`` on ``parser``; ``shape`` shows the document it prints."""
    parser.add_argument("--json", action="store_true", help=f"print JSON instead of the table: {shape}")


def format_table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    cells = [list(map(str, row)) for row in rows]
    widths = [len(header) for header in headers]
    for row in cells:
        widths = [max(width, len(cell)) for width, cell in zip(widths, row, strict=False)]
    lines = [list(headers), *cells]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=False)).rstrip()
        for line in lines
    )


def one_line(text: str) -> str:
    return " ".join(text.splitlines()) or "(no message)"


def warn(message: str) -> None:
    flush_output()
    print(one_line(f"warning: {message}"), file=sys.stderr)


def flush_output() -> None:
    if sys.stdout is not None:
        sys.stdout.flush()


def confirm(message: str) -> None:
    """Say that an edit was made. The edit is done whatever becomes of the saying: with standard
    output closed the confirmation is lost, but the run still reports the edit as made."""
    try:
        print(message)
        sys.stdout.flush()
    except BrokenPipeError:
        silence_stdout()


class ClosedOutput:
    """Standard output when the process was started without one (``kestrix ... >&-``): every
    write fails as a write into a pipe nobody reads, so the run ends as it does then."""

    encoding = "utf-8"

    def write(self, text: str) -> int:
        raise BrokenPipeError(errno.EPIPE, "standard output is closed")

    def flush(self) -> None:
        pass

    def fileno(self) -> int:
        raise OSError(errno.EBADF, "standard output is closed")


def prepare_stdout() -> None:
    if sys.stdout is None:
        sys.stdout = ClosedOutput()
        return
    with contextlib.suppress(AttributeError, ValueError):
        # Chinese messages on a terminal whose encoding cannot show them: escape, do not fail.
        sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]


def silence_stdout() -> None:
    """Standard output after a failed write: nothing more goes there."""
    if isinstance(sys.stdout, ClosedOutput):
        return
    # Python flushes standard output once more at exit; pointing the descriptor at devnull
    # keeps that flush from failing again with "Exception ignored ... BrokenPipeError".
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
