// Binding of call arguments to a function's parameters, with the package's argument errors.
//
// The order of the checks is part of the behaviour: too many positional arguments; then each
// keyword in call order (not a string, unknown, already filled); then a missing positional
// parameter; then a missing keyword-only parameter; then the exact-type tests in parameter order.
//
// Binding runs on every call, so the common cases are inline or take the short way (keywords
// named in parameter order, defaults kept between calls), and every message is built out of line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "function.hpp"

namespace kx {

// The references one call owns besides its arguments, released when the call ends. Only as many as
// were taken are released, so a call that takes none pays nothing.
class CallReferences {
  public:
    CallReferences() = default;
    CallReferences(const CallReferences&) = delete;
    CallReferences& operator=(const CallReferences&) = delete;
    ~CallReferences() {
        while (count_ > 0) Py_DECREF(references_[--count_]);
    }

    // Owns `reference` until the call ends; hands back the object, borrowed.
    PyObject* keep(Ref reference) {
        PyObject* object = reference.release();
        if (object != nullptr) references_[count_++] = object;
        return object;
    }

  private:
    // A default per parameter at most, and the `__defaults__` tuple and `__kwdefaults__` dict.
    std::array<PyObject*, kMaxParameters + 2> references_{};
    std::size_t count_ = 0;
};

// The arguments of one call bound to the parameters, in parameter order. What the caller passed is
// borrowed (the caller holds it for the call). Defaults are owned through `owned`: a positional one
// through its `__defaults__` tuple (which never changes), a keyword-only one itself (it comes from
// a dict that the call may change). The tuple and the dict are owned from their first use on, and
// nothing before that runs Python code, so a lookup that does cannot free them under the binder.
struct BoundArguments {
    std::array<PyObject*, kMaxParameters> values{};
    CallReferences owned;
    bool kwdefaults_owned = false;
};

// What `__kwdefaults__` gave each keyword-only parameter (by parameter index), kept for as long as
// the dict watcher's epoch (global_cache::epoch) is the one it was read in. The function's
// `__kwdefaults__` dict is watched, and a change of a watched dict (or its end) ends the epoch
// before it happens, so a kept pointer is still in the dict, and alive, while its epoch is current.
// Setting or clearing `__kwdefaults__` forgets everything kept. Plain data, zeroed with the
// function object that holds it.
struct KeywordDefaults {
    std::array<std::uint64_t, kMaxParameters> epochs;  // 0: never read
    std::array<PyObject*, kMaxParameters> values;      // borrowed; null: no default
};

struct BindingTarget {
    const FunctionSpec& spec;
    PyObject* parameter_names;  // tuple of interned str, positional then keyword-only
    PyObject* defaults;         // tuple or null; the function's, owned by the binder once used
    PyObject* kwdefaults;       // dict or null; the same
    KeywordDefaults* kept;      // null: `kwdefaults` is not watched, so it is read at each use
};

// Defaults cover the last positional parameters, as `__defaults__` does for Python functions:
// positional parameter `index` (from this one on) defaults to `defaults[index - first]`. With more
// defaults than parameters the last ones are used, and the result is negative. Binding and the
// signature both use it, so `inspect.signature()` describes what a call does.
Py_ssize_t first_defaulted(const FunctionSpec& spec, PyObject* defaults);

// Fills `bound` or throws with TypeError set. The exact-type tests come after, through
// check_argument_types.
void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundArguments& bound);

// True when a call fills every parameter by position and passes nothing by keyword. The caller's
// argument vector then already is the bound arguments, and only the exact-type tests remain.
inline bool fills_every_parameter_by_position(const FunctionSpec& spec, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    // Keyword-only parameters can never be filled by position.
    return (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) &&
           spec.count == spec.positional && nargs == static_cast<Py_ssize_t>(spec.positional);
}

// Raises the TypeError for `value`, refused as parameter `index`.
[[noreturn]] void raise_refused_argument(const FunctionSpec& spec, std::size_t index,
                                         PyObject* value);

// The exact-type tests of bound arguments (`values`, in parameter order), in parameter order.
inline void check_argument_types(const FunctionSpec& spec, PyObject* const* values) {
    const TypeTests& tests = spec.type_tests;
    for (std::size_t index = 0; index < tests.count; ++index) {
        const ExactType expected = tests.types[index];
        PyObject* value = values[index];
        // The common case first: one compare.
        if (Py_TYPE(value) == exact_type_objects[static_cast<std::size_t>(expected)] ||
            expected == ExactType::Untested)
            continue;
        if ((tests.none_allowed >> index & 1U) != 0 && value == Py_None) continue;
        raise_refused_argument(spec, index, value);
    }
}

[[noreturn]] void raise_unexpected_result(PyObject* result, const char* expected);

// Raises TypeError "Expected <expected>, got <type>" unless `result` is exactly of `type` or None.
inline void check_result_type(Borrowed result, PyTypeObject* type, const char* expected) {
    if (!Py_IS_TYPE(result, type) && result != Py_None) raise_unexpected_result(result, expected);
}

}  // namespace kx
