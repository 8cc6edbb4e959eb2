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

// Fills `slots` (one strong reference per parameter) or throws with TypeError set.
void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundSlots& slots);

// Raises TypeError "Expected <expected>, got <type>" unless `result` is exactly of `type` or None.
void check_result_type(PyObject* result, PyTypeObject* type, const char* expected);

}  // namespace kx
