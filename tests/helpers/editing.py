"""Mixed edits of one store, as a user and a synchronisation job would mix them: half `add_local`,
three in ten `remove`, two in ten `sync_from_ops` of three records. Each editor owns its aliases,
so after each of its confirmed edits it knows what the store must hold for them, whatever the
others do meanwhile. Shared by the lock's stress tests and its benchmark."""

from __future__ import annotations

import os
import random
from typing import Any, Iterator


def mixed_edit(book: Any, rng: random.Random, me: int, step: int, mine: dict[str, str | None]) -> None:
    """One edit; a confirmed one is noted in `mine` (alias -> system_key of the last add_local,
    None after a remove). An edit that raises notes nothing."""
    roll = rng.random()
    alias = f"p{me}-{rng.randrange(6)}"
    if roll < 0.5:
        key = f"{alias}@{step}"
        book.add_local(alias, key, "https://" + alias)
        mine[alias] = key
    elif roll < 0.8:
        book.remove(alias)
        mine[alias] = None
    else:
        batch = f"{me}-{step}"
        book.sync_from_ops([{"alias": f"s{batch}-{n}", "batch": batch} for n in range(3)])


def unkept(stored: dict[str, Any], mine: dict[str, str | None]) -> Iterator[tuple[str, str | None]]:
    """The confirmed edits that the stored records (by alias) do not show: a removal that came
    back (key None) or an added record missing or changed."""
    for own, key in mine.items():
        if key is None and own in stored:
            yield own, key
        elif key is not None and stored.get(own, {}).get("system_key") != key:
            yield own, key


def read_until(book: Any, stop: str) -> tuple[int, list[str]]:
    """Reads the store (`list_all`) as fast as it can until the file `stop` exists: the reads made
    and the failures, every read having to parse."""
    reads, failures = 0, []
    while not os.path.exists(stop):
        try:
            book.list_all()
        except Exception as error:
            failures.append(repr(error))
        reads += 1
    return reads, failures
