"""Argument binding of the native modules, in plain Python.

Every function of the two native modules binds its arguments the same way before its body runs, and
refuses a call with interpreter-style ``TypeError`` messages of its own (not the messages a Python
function gives). ``TwinFunction`` wraps a plain Python function that has the real signature: a call
that binds is handed to the function as it is, so the interpreter itself binds it from the current
``__defaults__`` and ``__kwdefaults__``; a call that the interpreter refuses is bound again here, in
the modules' order of checks, to find the module's own message:

1. a function without parameters: "takes no keyword arguments" for any keyword (tested first), else
   "takes no arguments (N given)";
2. too many positional arguments;
3. each keyword in call order: not a string, naming no parameter, naming a parameter already filled;
4. a required positional parameter left unfilled ("exactly" when every positional parameter is
   required, otherwise "at most"/"at least"; with keywords the count given is the position of the
   first unfilled parameter);
5. the first required keyword-only parameter left unfilled.

The exact-type tests of arguments and results are the bodies' own first and last statements (see
``refused`` and ``unexpected``), so that the benchmark can time the bodies without this wrapper.
"""

from __future__ import annotations

import ctypes
import inspect
import types

_MISSING = object()

# tp_name follows the object header (reference count, type, size) in every type object.
_TP_NAME_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)


def type_name(value) -> str:
    """The type's name as the interpreter's own messages print it ("%.200s" of its tp_name): module
    and name for static types such as ``collections.OrderedDict``, the plain name for classes."""
    raw = ctypes.c_char_p.from_address(id(type(value)) + _TP_NAME_OFFSET).value
    return raw[:200].decode("utf-8", "replace")


SUBCLASS_NOTE = "subclasses of built-in types are refused here: pass a plain {}"


def refused(parameter: str, expected: type, value) -> TypeError:
    """The error for an argument whose type is not exactly ``expected``."""
    error = TypeError(
        f"Argument '{parameter}' has incorrect type "
        f"(expected {expected.__name__}, got {type_name(value)})"
    )
    if issubclass(type(value), expected):
        error.add_note(SUBCLASS_NOTE.format(expected.__name__))
    return error


def unexpected(expected: str, value) -> TypeError:
    """The error for a result whose type is not exactly the documented one."""
    return TypeError(f"Expected {expected}, got {type_name(value)}")


def _text(name: str) -> str:
    # A keyword name is inserted as its characters, whatever its class does with __str__.
    return str.__str__(name)


def _forwarded(name: str, *, deletable: bool = True) -> property:
    """An attribute of the wrapped function, read, set and deleted there."""

    def get(self):
        return getattr(self.__wrapped__, name)

    def set(self, value):
        setattr(self.__wrapped__, name, value)

    def delete(self):
        delattr(self.__wrapped__, name)

    return property(get, set, delete if deletable else None)


class TwinFunction:
    """A module-level function or method of a native module, rendered in Python.

    ``__defaults__``, ``__kwdefaults__``, ``__annotations__`` and ``__name__`` are those of the
    wrapped function, so changing them changes later calls; the binding messages keep the declared
    name, as the native functions do.
    """

    def __init__(self, body: types.FunctionType, module: str) -> None:
        code = body.__code__
        count = code.co_argcount
        self.__wrapped__ = body
        self._name = body.__name__
        self._positional = code.co_varnames[:count]
        self._keyword_only = code.co_varnames[count : count + code.co_kwonlyargcount]
        body.__module__ = module
        self.__module__ = module
        self.__qualname__ = body.__qualname__
        self.__doc__ = body.__doc__

    # The attributes that a call reads are the wrapped function's own.
    __name__ = _forwarded("__name__", deletable=False)
    __defaults__ = _forwarded("__defaults__")
    __kwdefaults__ = _forwarded("__kwdefaults__")
    __annotations__ = _forwarded("__annotations__")

    @property
    def __signature__(self) -> inspect.Signature:
        """Built from the current defaults and annotations, so it describes what a call does."""
        body = self.__wrapped__
        annotations = body.__annotations__
        defaults = body.__defaults__ or ()
        kwdefaults = body.__kwdefaults__
        declared = len(self._positional)
        empty = inspect.Parameter.empty
        parameters = []
        for index, name in enumerate(self._positional + self._keyword_only):
            if index < declared:
                kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
                # Defaults cover the last positional parameters; a longer tuple gives its last items.
                position = index - declared + len(defaults)
                fallback = defaults[position] if position >= 0 else empty
            else:
                kind = inspect.Parameter.KEYWORD_ONLY
                fallback = empty if kwdefaults is None else dict.get(kwdefaults, name, empty)
            annotation = dict.get(annotations, name, empty)
            parameters.append(inspect.Parameter(name, kind, default=fallback, annotation=annotation))
        returns = dict.get(annotations, "return", _MISSING)
        if returns is _MISSING:
            return inspect.Signature(parameters)
        return inspect.Signature(parameters, return_annotation=returns)

    def __repr__(self) -> str:
        return f"<function {self.__qualname__} at {id(self):#x}>"

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return types.MethodType(self, instance)

    def __call__(self, /, *args, **kwargs):
        try:
            return self.__wrapped__(*args, **kwargs)
        except TypeError as error:
            # Raised by the body (whose frame is then in the traceback), not by the binding.
            if error.__traceback__.tb_next is not None:
                raise
            python_error = error
        # Raised outside the handler, so that it carries only the caller's context, as the
        # native binder's errors do.
        self._bind(args, tuple(kwargs), tuple(kwargs.values()))
        raise AssertionError(f"{self._name}(): binding refused by Python only") from python_error

    def vectorcall(self, positional, keywords=()):
        """A call as a C caller makes it: ``keywords`` is a sequence of (name, value) pairs, whose
        names may be anything, repeated or not strings, which Python call syntax cannot pass."""
        names = tuple(name for name, _ in keywords)
        values = tuple(value for _, value in keywords)
        slots = self._bind(tuple(positional), names, values)
        declared = len(self._positional)
        return self.__wrapped__(*slots[:declared], **dict(zip(self._keyword_only, slots[declared:])))

    def _bind(self, args: tuple, names: tuple, values: tuple) -> list:
        """The bound arguments in parameter order, or the module's TypeError."""
        name = self._name
        parameters = self._positional + self._keyword_only
        declared = len(self._positional)
        nargs = len(args)
        has_keywords = len(names) > 0
        if not parameters:
            if has_keywords:
                raise TypeError(f"{name}() takes no keyword arguments")
            if nargs:
                raise TypeError(f"{name}() takes no arguments ({nargs} given)")
            return []
        defaults = self.__wrapped__.__defaults__ or ()
        kwdefaults = self.__wrapped__.__kwdefaults__
        required = max(declared - len(defaults), 0)
        if nargs > declared:
            raise self._positional_count(required, nargs)

        slots = [*args, *[_MISSING] * (len(parameters) - nargs)]
        for keyword, value in zip(names, values):
            if not issubclass(type(keyword), str):
                raise TypeError(f"{name}() keywords must be strings")
            index = next((i for i, p in enumerate(parameters) if str.__eq__(p, keyword)), -1)
            if index < 0:
                raise TypeError(f"{name}() got an unexpected keyword argument '{_text(keyword)}'")
            if slots[index] is not _MISSING:
                raise TypeError(
                    f"{name}() got multiple values for keyword argument '{_text(keyword)}'"
                )
            slots[index] = value

        for index in range(nargs, declared):
            if slots[index] is not _MISSING:
                continue
            if index < required:
                raise self._positional_count(required, index if has_keywords else nargs)
            slots[index] = defaults[index - declared + len(defaults)]
        for index in range(declared, len(parameters)):
            if slots[index] is not _MISSING:
                continue
            parameter = parameters[index]
            fallback = _MISSING if kwdefaults is None else dict.get(kwdefaults, parameter, _MISSING)
            if fallback is _MISSING:
                raise TypeError(f"{name}() needs keyword-only argument {parameter}")
            slots[index] = fallback
        return slots

    def _positional_count(self, required: int, given: int) -> TypeError:
        declared = len(self._positional)
        word, expected = "exactly", declared
        if required != declared:
            word, expected = ("at most", declared) if given > declared else ("at least", required)
        plural = "" if expected == 1 else "s"
        return TypeError(
            f"{self._name}() takes {word} {expected} positional argument{plural} ({given} given)"
        )


def functions_of(module: str):
    """The decorator that makes a body into a function of the native module named ``module``."""

    def function(body: types.FunctionType) -> TwinFunction:
        return TwinFunction(body, module)

    return function
