"""What the tests hand the native code as unusual callers do (subclasses of the built-in types, a
dict that records its lookups), and how they compare the outcome. Objects that raise or answer
oddly are in ``hostile``."""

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
