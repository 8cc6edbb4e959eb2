"""What the tests hand the native code as unusual callers do, and how they compare the outcome."""

from __future__ import annotations


# Subclasses of the built-in types: parameters annotated str, dict or list take exactly that type,
# and the refusal names the subclass.
class Text(str):
    pass


class Mapping(dict):
    pass


class Records(list):
    pass


class RecordingDict(dict):
    """A dict whose `get` is a Python method that records the arguments of every call."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def get(self, key, *fallback):
        self.calls.append((key, *fallback))
        return dict.get(self, key, *fallback)


def outcome(call):
    """What a call gives: ("result", value) or (exception type, message)."""
    try:
        return ("result", call())
    except Exception as error:  # noqa: BLE001 - every kind is part of the comparison
        return (type(error), str(error))


def throw(error):
    """Raises a fresh copy of ``error``: raising one instance again and again would grow its
    traceback, which the leak check would rightly count."""
    raise type(error)(*error.args)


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
