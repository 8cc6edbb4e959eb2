// Thin, checked wrappers around the C-API calls the modules use, and the idioms the module code
// repeats. Each takes its objects as `Borrowed` (owned references pass as they are) and either
// returns an owned `Ref` (or a plain value) or throws `PythonError` with the interpreter's
// exception set, so the module code reads like the Python it mirrors, with no ignored result.
// Lookups hand back owned references: nothing returned here dangles when the next call runs Python
// code.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "errors.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace kx {

// "get": the method name of mapping lookups.
inline const Name get_name{"get"};

inline Ref none() {
    return Ref::borrow(Py_None);
}
inline Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

inline Ref unicode(const char* utf8) {
    return checked(PyUnicode_FromString(utf8));
}

inline Ref getattr(Borrowed object, Borrowed name) {
    return checked(PyObject_GetAttr(object, name));
}

// The attribute, or an empty reference when the object has none (only AttributeError is absorbed).
inline Ref getattr_optional(Borrowed object, Borrowed name) {
    PyObject* value = PyObject_GetAttr(object, name);
    if (value == nullptr) absorb_error({PyExc_AttributeError});
    return Ref::steal(value);
}

inline void setattr(Borrowed object, Borrowed name, Borrowed value) {
    checked_status(PyObject_SetAttr(object, name, value));
}

// The arguments of a call, as the vector the interpreter takes. Slot 0 is left free for the
// callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET), or holds the object of a method call.
template <class... Args>
std::array<PyObject*, sizeof...(Args) + 1> argument_vector(Borrowed first, const Args&... args) {
    return {first.get(), Borrowed(args).get()...};
}

constexpr std::size_t with_offset(std::size_t count) {
    return count | PY_VECTORCALL_ARGUMENTS_OFFSET;
}

// The package's own function type (function.cpp), recognised by its deallocator, and its call
// without the interpreter's generic dispatch: a body calling another function of the module stays
// in C++ (its errors stay C++ exceptions), and the callee binds, tests and counts the recursion
// exactly as when the interpreter calls it.
// `thread_state` is the current thread's, when the caller has it at hand, else null.
void native_function_dealloc(PyObject* object);
Ref call_native_function(PyObject* function, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames, PyThreadState* thread_state);

inline bool is_native_function(Borrowed callable) {
    return Py_TYPE(callable.get())->tp_dealloc == native_function_dealloc;
}

// `callable(*args)` for an argument vector with a free slot before it.
inline Ref vectorcall(Borrowed callable, PyObject* const* args, std::size_t nargsf,
                      PyObject* kwnames, PyThreadState* thread_state = nullptr) {
    if (is_native_function(callable))
        return call_native_function(callable, args, nargsf, kwnames, thread_state);
    return checked(PyObject_Vectorcall(callable, args, nargsf, kwnames));
}

// `callable(*args)`.
template <class... Args>
Ref call(Borrowed callable, const Args&... args) {
    auto vector = argument_vector(nullptr, args...);
    return vectorcall(callable, vector.data() + 1, with_offset(sizeof...(Args)), nullptr);
}

// `callable(*args)` where the last `keywords.size()` arguments are passed by the names in
// `keywords`.
template <class... Args>
Ref call_with_keywords(Borrowed callable, const Keywords& keywords, const Args&... args) {
    auto vector = argument_vector(nullptr, args...);
    const std::size_t positional = sizeof...(Args) - static_cast<std::size_t>(keywords.size());
    return vectorcall(callable, vector.data() + 1, with_offset(positional), keywords.get());
}

// `object.name(*args)`, with ordinary attribute lookup on the object.
template <class... Args>
Ref call_method(Borrowed object, Borrowed name, const Args&... args) {
    auto vector = argument_vector(object, args...);
    return checked(
        PyObject_VectorcallMethod(name, vector.data(), with_offset(vector.size()), nullptr));
}

// `object.name(*args)` where the last `keywords.size()` arguments are passed by keyword.
template <class... Args>
Ref call_method_with_keywords(Borrowed object, Borrowed name, const Keywords& keywords,
                              const Args&... args) {
    auto vector = argument_vector(object, args...);
    const std::size_t positional = vector.size() - static_cast<std::size_t>(keywords.size());
    return checked(
        PyObject_VectorcallMethod(name, vector.data(), with_offset(positional), keywords.get()));
}

// `bool(object)`. The singletons and exact dicts, whose truth no code can change, are decided here:
// they are what the module's tests of flags and tables mostly see.
inline bool is_true(Borrowed object) {
    if (object == Py_True) return true;
    if (object == Py_False || object == Py_None) return false;
    if (PyDict_CheckExact(object)) return PyDict_GET_SIZE(object.get()) != 0;
    return checked_status(PyObject_IsTrue(object)) != 0;
}

// `bool(object.name(*args))`: the truth of a method's answer, as an `if` takes it.
template <class... Args>
bool method_is_true(Borrowed object, Borrowed name, const Args&... args) {
    Ref answer = call_method(object, name, args...);
    return is_true(answer);
}

// Equality of two exact str objects, decided as str.__eq__ decides it. Strings are stored in their
// narrowest kind, so equal texts always share length and kind.
inline bool same_text(Borrowed a, Borrowed b) {
    if (a.get() == b.get()) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a.get());
    if (length != PyUnicode_GET_LENGTH(b) || kind != static_cast<int>(PyUnicode_KIND(b.get())))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

inline bool both_exact_str(Borrowed a, Borrowed b) {
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b);
}

// `a == b` as a truth value. Most comparisons here are between exact strings, whose __eq__ cannot
// be replaced: those skip the generic rich-comparison dispatch, which costs more than the
// comparison itself.
inline bool equal(Borrowed a, Borrowed b) {
    if (both_exact_str(a, b)) return same_text(a, b);
    return checked_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}

// A rich comparison taken by the truth of its result, as `a == b` or `a != b` is in Python code
// (unlike `equal`, without the identity shortcut of containers).
inline bool compare(Borrowed a, Borrowed b, int op) {
    if ((op == Py_EQ || op == Py_NE) && both_exact_str(a, b))
        return same_text(a, b) == (op == Py_EQ);
    Ref result = checked(PyObject_RichCompare(a, b, op));
    return is_true(result);
}

// `item in container`.
inline bool contains(Borrowed container, Borrowed item) {
    return checked_status(PySequence_Contains(container, item)) != 0;
}

inline Ref str(Borrowed object) {
    return checked(PyObject_Str(object));
}
inline Ref repr(Borrowed object) {
    return checked(PyObject_Repr(object));
}

// Reached only while a message text is checked at compile time (see MessageText): the compilation
// stops there, naming what is wrong.
void message_error(const char* reason);

// The text of a message with `count` placeholders "{}", checked when the program is compiled.
template <std::size_t count>
struct MessageText {
    // Not explicit: a message is written as the literal it is made from.
    consteval MessageText(const char* message) : text(message) {
        std::size_t found = 0;
        for (const char* at = message; *at != '\0'; ++at) {
            if (at[0] == '{' && at[1] == '}') ++found;
        }
        if (found != count) message_error("the message's placeholders and values differ in number");
    }
    const char* text;
};

// `text` with its placeholders "{}" replaced, in order, by `values` (str objects: anything else
// raises the TypeError of str concatenation). Each message is written whole, as it reads.
Ref format_text(const char* text, std::initializer_list<Borrowed> values);

template <class... Values>
Ref format(MessageText<sizeof...(Values)> message, const Values&... values) {
    return format_text(message.text, {Borrowed(values)...});
}

// Plain text concatenation of str objects.
inline Ref concat(Borrowed left, Borrowed right) {
    return checked(PyUnicode_Concat(left, right));
}

template <class... Rest>
Ref concat(Borrowed first, Borrowed second, const Rest&... rest) {
    Ref head = concat(first, second);
    return concat(head, rest...);
}

// The `/` operator, which joins paths.
inline Ref divide(Borrowed left, Borrowed right) {
    return checked(PyNumber_TrueDivide(left, right));
}

// `left / a / b / ...`, left to right.
template <class... Rest>
Ref divide(Borrowed left, Borrowed right, Borrowed next, const Rest&... rest) {
    Ref head = divide(left, right);
    return divide(head, next, rest...);
}

// `left | right`.
inline Ref bitwise_or(Borrowed left, Borrowed right) {
    return checked(PyNumber_Or(left, right));
}

// `dict[key]` of an exact or derived dict (its own table, as the interpreter reads a namespace), as
// an owned reference, or an empty one when the key is absent.
inline Ref dict_get(Borrowed dict, Borrowed key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) throw_python_error();
    return Ref::borrow(value);
}

// `object[key]`. An exact dict (which has no __missing__) is read directly, and a missing key
// raises the KeyError that dict's own subscript raises: the key as the one argument.
inline Ref getitem(Borrowed object, Borrowed key) {
    if (!PyDict_CheckExact(object)) return checked(PyObject_GetItem(object, key));
    if (Ref value = dict_get(object, key)) return value;
    Ref arguments = checked(PyTuple_Pack(1, key.get()));
    PyErr_SetObject(PyExc_KeyError, arguments.get());
    throw_python_error();
}

inline Ref new_list() {
    return checked(PyList_New(0));
}
inline Ref new_dict() {
    return checked(PyDict_New());
}
// `list(iterable)`.
inline Ref list_of(Borrowed iterable) {
    return checked(PySequence_List(iterable));
}
// `set(iterable)`.
inline Ref set_of(Borrowed iterable) {
    return checked(PySet_New(iterable));
}

inline void append(Borrowed list, Borrowed item) {
    checked_status(PyList_Append(list, item));
}
inline void sort(Borrowed list) {
    checked_status(PyList_Sort(list));
}

inline void dict_set(Borrowed dict, Borrowed key, Borrowed value) {
    checked_status(PyDict_SetItem(dict, key, value));
}

// `mapping.get(key)`, called with exactly that one argument: the exact dict is read directly (its
// `get` cannot be replaced), any other object through its own `get` method.
inline Ref mapping_get(Borrowed mapping, Borrowed key) {
    if (PyDict_CheckExact(mapping)) {
        Ref value = dict_get(mapping, key);
        return value ? std::move(value) : none();
    }
    return call_method(mapping, get_name, key);
}

// `mapping.get(key, fallback)`, the same way.
inline Ref mapping_get(Borrowed mapping, Borrowed key, Borrowed fallback) {
    if (PyDict_CheckExact(mapping)) {
        Ref value = dict_get(mapping, key);
        return value ? std::move(value) : Ref::borrow(fallback);
    }
    return call_method(mapping, get_name, key, fallback);
}

inline Ref get_iter(Borrowed iterable) {
    return checked(PyObject_GetIter(iterable));
}

// The next item, or an empty reference once the iterator is exhausted.
inline Ref next(Borrowed iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) throw_python_error();
    return Ref::steal(item);
}

// `for item in iterable: action(item)`, each item owned while the action runs.
template <class Action>
void for_each(Borrowed iterable, Action&& action) {
    Ref iterator = get_iter(iterable);
    while (Ref item = next(iterator)) action(Borrowed(item));
}

// `for key, value in dict.items(): action(key, value)`, each key and value owned while the action
// runs. A dict that changes meanwhile raises the RuntimeError the dict's own iterator raises at the
// next step (a change of size, or more items than it had when the walk began).
template <class Action>
void for_each_item(Borrowed dict, Action&& action) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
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
        action(Borrowed(owned_key), Borrowed(owned_value));
        if (PyDict_GET_SIZE(dict.get()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_python_error();
        }
    }
}

inline Ref tuple_of(std::initializer_list<Borrowed> items) {
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (Borrowed item : items) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(item.get()));
    return tuple;
}

// While alive, `exception` is the exception being handled (what `sys.exception()` returns), so any
// exception raised meanwhile gets it as its `__context__`, as inside a Python `except` block.
class HandlingException {
  public:
    explicit HandlingException(Borrowed exception)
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
inline bool exception_matches(Borrowed exception, Borrowed handler) {
    bool valid = PyExceptionClass_Check(handler.get());
    if (PyTuple_Check(handler)) {
        valid = true;
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(handler.get()); ++index)
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(handler.get(), index));
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        throw_python_error();
    }
    return PyErr_GivenExceptionMatches(exception, handler) != 0;
}

[[noreturn]] void raise_unexpected_result(PyObject* result, const char* expected);

// Raises TypeError "Expected <expected>, got <type>" unless `result` is exactly of `type` or None.
inline void check_result_type(Borrowed result, PyTypeObject* type, const char* expected) {
    if (!Py_IS_TYPE(result, type) && result != Py_None) raise_unexpected_result(result, expected);
}

// Merges `mapping` into `dict` as `**` unpacking does; `format` (with one "%.200s" for the type
// name) is the TypeError for an object that is not a mapping.
void unpack_mapping(Borrowed dict, Borrowed mapping, const char* format);

// `module.name`, imported the way `from module import name` does, with the short message the
// package uses when the module lacks the name.
Ref import_from(const char* module_name, Borrowed name);

// `import module_name`.
inline Ref import(const char* module_name) {
    return checked(PyImport_ImportModule(module_name));
}

// Raises `exception_class(message)`, optionally chained to `cause` as `raise ... from cause` inside
// an `except` block would chain it.
[[noreturn]] void raise_instance(Borrowed exception_class, Borrowed message,
                                 Borrowed cause = nullptr);

}  // namespace kx
