// Thin, checked wrappers around the C-API calls the modules use. Each one either returns an owned
// `Ref` (or a plain value) or throws `PythonError` with the interpreter's exception set, so the
// module code reads as straight-line logic with no ignored result.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "ref.hpp"

namespace kx {

// Interned strings are immortal since 3.12, so a plain pointer to one may live in a static.
inline PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_python_error();
    return name;
}

inline Ref none() {
    return Ref::borrow(Py_None);
}
inline Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

inline Ref unicode(const char* utf8) {
    return checked(PyUnicode_FromString(utf8));
}

inline Ref getattr(PyObject* object, PyObject* name) {
    return checked(PyObject_GetAttr(object, name));
}

// The attribute, or an empty reference when the object has none (only AttributeError is absorbed).
inline Ref getattr_optional(PyObject* object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object, name);
    if (value != nullptr) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    return Ref();
}

inline void setattr(PyObject* object, PyObject* name, PyObject* value) {
    checked_status(PyObject_SetAttr(object, name, value));
}

// Calls `callable(*args)`; `keyword_names` (a tuple of str or null) names the trailing arguments.
template <std::size_t N>
Ref call_vector(PyObject* callable, const std::array<PyObject*, N>& args,
                PyObject* keyword_names = nullptr) {
    const Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    return checked(PyObject_Vectorcall(callable, args.data(),
                                       static_cast<std::size_t>(N - keywords), keyword_names));
}

template <class... Args>
Ref call(PyObject* callable, Args... args) {
    return call_vector(callable, std::array<PyObject*, sizeof...(Args)>{args...});
}

// Calls `object.name(*args)` with ordinary attribute lookup on the object.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args) {
    std::array<PyObject*, sizeof...(Args) + 1> vector{object, args...};
    return checked(PyObject_VectorcallMethod(
        name, vector.data(), vector.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `object.name(*args)` where `keyword_names` names the trailing arguments; args[0] is the object.
template <std::size_t N>
Ref call_method_vector(PyObject* name, const std::array<PyObject*, N>& args,
                       PyObject* keyword_names) {
    const Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    return checked(PyObject_VectorcallMethod(
        name, args.data(), static_cast<std::size_t>(N - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        keyword_names));
}

inline bool is_true(PyObject* object) {
    return checked_status(PyObject_IsTrue(object)) != 0;
}

// Equality of two exact str objects, decided as str.__eq__ decides it. Strings are stored in their
// narrowest kind, so equal texts always share length and kind.
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (length != PyUnicode_GET_LENGTH(b) || kind != static_cast<int>(PyUnicode_KIND(b)))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

inline bool both_exact_str(PyObject* a, PyObject* b) {
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b);
}

// Most comparisons here are between exact strings, whose __eq__ cannot be replaced: those skip the
// generic rich-comparison dispatch, which costs more than the comparison itself.
inline bool equal(PyObject* a, PyObject* b) {
    if (both_exact_str(a, b)) return same_text(a, b);
    return checked_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}

// A rich comparison taken by the truth of its result, as `a == b` or `a != b` is in Python code.
inline bool compare(PyObject* a, PyObject* b, int op) {
    if ((op == Py_EQ || op == Py_NE) && both_exact_str(a, b))
        return same_text(a, b) == (op == Py_EQ);
    Ref result = checked(PyObject_RichCompare(a, b, op));
    return is_true(result.get());
}

inline bool contains(PyObject* container, PyObject* item) {
    return checked_status(PySequence_Contains(container, item)) != 0;
}

inline Ref str(PyObject* object) {
    return checked(PyObject_Str(object));
}
inline Ref repr(PyObject* object) {
    return checked(PyObject_Repr(object));
}

// Plain text concatenation of str objects.
inline Ref concat(PyObject* left, PyObject* right) {
    return checked(PyUnicode_Concat(left, right));
}

template <class... Rest>
Ref concat(PyObject* first, PyObject* second, Rest... rest) {
    Ref head = concat(first, second);
    return concat(head.get(), rest...);
}

// The `/` operator, which joins paths.
inline Ref divide(PyObject* left, PyObject* right) {
    return checked(PyNumber_TrueDivide(left, right));
}

// `dict[key]` of an exact or derived dict (its own table, as the interpreter reads a namespace), as
// an owned reference, or an empty one when the key is absent.
inline Ref dict_get(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) throw_python_error();
    return Ref::borrow(value);
}

// `object[key]`. An exact dict (which has no __missing__) is read directly, and a missing key
// raises the KeyError that dict's own subscript raises: the key as the one argument.
inline Ref getitem(PyObject* object, PyObject* key) {
    if (!PyDict_CheckExact(object)) return checked(PyObject_GetItem(object, key));
    if (Ref value = dict_get(object, key)) return value;
    Ref arguments = checked(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, arguments.get());
    throw_python_error();
}

inline Ref new_list() {
    return checked(PyList_New(0));
}
inline Ref new_dict() {
    return checked(PyDict_New());
}

inline void append(PyObject* list, PyObject* item) {
    checked_status(PyList_Append(list, item));
}
inline void sort(PyObject* list) {
    checked_status(PyList_Sort(list));
}

inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
    checked_status(PyDict_SetItem(dict, key, value));
}

// `mapping.get(key)`, called with exactly that one argument: the exact dict is read directly (its
// `get` cannot be replaced), any other object through its own `get` method.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* get_name) {
    if (PyDict_CheckExact(mapping)) {
        Ref value = dict_get(mapping, key);
        return value ? std::move(value) : none();
    }
    return call_method(mapping, get_name, key);
}

// `mapping.get(key, fallback)`, the same way.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback, PyObject* get_name) {
    if (PyDict_CheckExact(mapping)) {
        Ref value = dict_get(mapping, key);
        return value ? std::move(value) : Ref::borrow(fallback);
    }
    return call_method(mapping, get_name, key, fallback);
}

inline Ref get_iter(PyObject* iterable) {
    return checked(PyObject_GetIter(iterable));
}

// The next item, or an empty reference once the iterator is exhausted.
inline Ref next(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) throw_python_error();
    return Ref::steal(item);
}

// Applies `action` to every item of an iterable, in iteration order.
template <class Action>
void for_each(PyObject* iterable, Action&& action) {
    Ref iterator = get_iter(iterable);
    while (Ref item = next(iterator.get())) action(item.get());
}

// Applies `action(key, value)` to every item of a dict, in order, as a Python loop over
// `dict.items()` does: each key and value is owned while the action runs, and a dict that changes
// meanwhile raises the RuntimeError the dict's own iterator raises at the next step (a change of
// size, or more items than it had when the walk began).
template <class Action>
void for_each_item(PyObject* dict, Action&& action) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t remaining = size;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (remaining-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw_python_error();
        }
        Ref owned_key = Ref::borrow(key);
        Ref owned_value = Ref::borrow(value);
        action(owned_key.get(), owned_value.get());
        if (PyDict_GET_SIZE(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_python_error();
        }
    }
}

inline Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(item));
    return tuple;
}

// While alive, `exception` is the exception being handled (what `sys.exception()` returns), so any
// exception raised meanwhile gets it as its `__context__`, as inside a Python `except` block.
class HandlingException {
  public:
    explicit HandlingException(PyObject* exception)
        : previous_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exception);
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;
    ~HandlingException() { PyErr_SetHandledException(previous_.get()); }

  private:
    Ref previous_;
};

// Whether `except handler:` catches `exception`. As in Python, a handler that is neither an
// exception class nor a tuple of them raises TypeError instead of quietly matching nothing.
inline bool exception_matches(PyObject* exception, PyObject* handler) {
    bool valid = PyExceptionClass_Check(handler);
    if (PyTuple_Check(handler)) {
        valid = true;
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(handler); ++index)
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(handler, index));
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        throw_python_error();
    }
    return PyErr_GivenExceptionMatches(exception, handler) != 0;
}

// Runs `body`; when it fails, runs `cleanup` with the failure set aside (errors of the cleanup
// itself are dropped) and lets the original failure go on.
template <class Body, class Cleanup>
auto cleanup_on_error(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    try {
        return body();
    } catch (const PythonError&) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        try {
            cleanup();
        } catch (const PythonError&) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error.release());
        throw;
    }
}

// Merges `mapping` into `dict` as `**` unpacking does; `format` (with one "%.200s" for the type
// name) is the TypeError for an object that is not a mapping.
void unpack_mapping(PyObject* dict, PyObject* mapping, const char* format);

// `module.name`, imported the way `from module import name` does, with the short message the
// package uses when the module lacks the name.
Ref import_from(const char* module_name, PyObject* name);

// Raises `exception_class(message)`, optionally chained to `cause` as `raise ... from cause` inside
// an `except` block would chain it.
[[noreturn]] void raise_instance(PyObject* exception_class, PyObject* message,
                                 PyObject* cause = nullptr);

}  // namespace kx
