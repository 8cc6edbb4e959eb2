"""Fleetbook stores as the tests read them back and break them."""

from __future__ import annotations

import json

# The editor lock's file beside systems.json.
LOCK_NAME = ".systems.json.lock"


def stored(book) -> list:
    """The records in ``book``'s systems.json, as the file holds them."""
    return json.loads(book._path.read_text())


def no_space_left(descriptor):
    """An ``os.fsync`` of a full disk."""
    raise OSError(28, "No space left on device")
