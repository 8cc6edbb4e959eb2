"""Objects that raise or answer oddly, for the hostile-caller tests: whatever the native code
calls on them (a truth test, a comparison, a hash, an attribute, a method) may raise, answer with
the wrong type, or run code that changes what the native code is walking."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any


def throw(error: BaseException) -> Any:
    """Raises a fresh copy of ``error``: raising one instance again and again would grow its
    traceback, which the leak check would rightly count."""
    raise type(error)(*error.args)


def answer(value: Any) -> Any:
    """``value`` as the answer of a method: an exception given as the answer is raised instead
    (a fresh copy each time, see ``throw``)."""
    if isinstance(value, BaseException):
        throw(value)
    return value


def raiser(error: BaseException) -> Callable[[], Any]:
    """A callable of no arguments that raises a fresh copy of ``error``."""
    return lambda: throw(error)


class Raising:
    """Any attribute, comparison, hash or truth test of it raises ZeroDivisionError(message)."""

    def __init__(self, message: str = "hostile") -> None:
        self.message = message

    def __getattr__(self, name: str) -> Any:
        raise ZeroDivisionError(self.message)

    def __eq__(self, other: object) -> bool:
        raise ZeroDivisionError(self.message)

    __ne__ = __eq__

    def __hash__(self) -> int:
        raise ZeroDivisionError(self.message)

    def __bool__(self) -> bool:
        raise ZeroDivisionError(self.message)


class Truth:
    """Its truth is ``answer``: a bool, something that is not one, or an exception to raise."""

    def __init__(self, answer: Any) -> None:
        self.answer = answer

    def __bool__(self) -> bool:
        return answer(self.answer)  # type: ignore[no-any-return]


class Colliding:
    """A dict key that collides with the name ``name``. Once armed, its first comparison (or, with
    ``on_hash``, its first hash) runs ``action`` and disarms the key."""

    def __init__(self, name, action, *, on_hash=False):
        self.name = name
        self.action = action
        self.on_hash = on_hash
        self.armed = False

    def fire(self):
        if self.armed:
            self.armed = False
            self.action()

    def __hash__(self):
        if self.on_hash:
            self.fire()
        return hash(self.name)

    def __eq__(self, other):
        if not self.on_hash:
            self.fire()
        return False

    def __repr__(self):
        return "Colliding()"


def ahead_of(key, mapping, *, arm=False):
    """A dict holding ``key`` first and then ``mapping``: a lookup of a name that collides with the
    key has to compare it before reaching the name's own entry. With ``arm`` the key is armed once
    the dict is built."""
    combined = {key: "hostile"}
    combined.update(mapping)
    if arm:
        key.armed = True
    return combined
