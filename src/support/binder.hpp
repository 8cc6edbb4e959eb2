// Binding of call arguments to a function's parameters, with the package's argument errors.
//
// The order of the checks is part of the behaviour: too many positional arguments; then each
// keyword in call order (not a string, unknown, already filled); then a missing positional
// parameter; then a missing keyword-only parameter; then the exact-type tests in parameter order.
#pragma once

#include <array>
#include <span>

#include "function.hpp"

namespace kx {

using BoundSlots = std::array<Ref, kMaxParameters>;

struct BindingTarget {
    const FunctionSpec& spec;
    PyObject* parameter_names;  // tuple of interned str, positional then keyword-only
    PyObject* defaults;         // tuple or null
    PyObject* kwdefaults;       // dict or null
};

// Defaults cover the last positional parameters, as `__defaults__` does for Python functions:
// positional parameter `index` (from this one on) defaults to `defaults[index - first]`. With more
// defaults than parameters the last ones are used, and the result is negative. Binding and the
// signature both use it, so `inspect.signature()` describes what a call does.
Py_ssize_t first_defaulted(const FunctionSpec& spec, PyObject* defaults);

// Fills `slots` (one strong reference per parameter) or throws with TypeError set. The exact-type
// tests come after, through check_argument_types.
void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundSlots& slots);

// True when a call fills every parameter by position and passes nothing by keyword. The caller's
// argument vector then already is the bound arguments, and only the exact-type tests remain.
bool fills_every_parameter_by_position(const FunctionSpec& spec, Py_ssize_t nargs,
                                       PyObject* kwnames);

// The exact-type tests of bound arguments (`values`, in parameter order), in parameter order.
void check_argument_types(const FunctionSpec& spec, PyObject* const* values);

// Raises TypeError "Expected <expected>, got <type>" unless `result` is exactly of `type` or None.
void check_result_type(Borrowed result, PyTypeObject* type, const char* expected);

}  // namespace kx
