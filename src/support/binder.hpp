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
#include <bit>
#include <cstddef>
#include <cstdint>

#include "call.hpp"
#include "description.hpp"
#include "ref.hpp"

namespace kx {

// The arguments of one call bound to the parameters, in parameter order. What the caller passed is
// borrowed (the caller holds it for the call). Defaults are owned until the call ends: a positional
// one through its `__defaults__` tuple (which never changes), a keyword-only one itself (it comes
// from a dict that the call may change). The tuple and the dict are owned from their first use on,
// and nothing before that runs Python code, so a lookup that does cannot free them under the
// binder.
class BoundArguments {
  public:
    BoundArguments() = default;
    BoundArguments(const BoundArguments&) = delete;
    BoundArguments& operator=(const BoundArguments&) = delete;
    ~BoundArguments() {
        Py_XDECREF(defaults_);
        Py_XDECREF(kwdefaults_);
        for (std::uint32_t owned = owned_values_; owned != 0; owned &= owned - 1)
            Py_DECREF(values[static_cast<std::size_t>(std::countr_zero(owned))]);
    }

    // The `__defaults__` tuple, owned from here on; null when there is none.
    PyObject* own_defaults(PyObject* defaults) {
        if (defaults_ == nullptr) defaults_ = Py_XNewRef(defaults);
        return defaults_;
    }
    // The same for the `__kwdefaults__` dict.
    void own_kwdefaults(PyObject* kwdefaults) {
        if (kwdefaults_ == nullptr) kwdefaults_ = Py_XNewRef(kwdefaults);
    }
    // Binds parameter `index` to `value`, owned until the call ends.
    void bind_owned(std::size_t index, Ref value) {
        values[index] = value.release();
        owned_values_ |= 1U << index;
    }

    std::array<PyObject*, kMaxParameters> values{};

  private:
    PyObject* defaults_ = nullptr;
    PyObject* kwdefaults_ = nullptr;
    std::uint32_t owned_values_ = 0;  // bit per parameter index
};

// What `__kwdefaults__` gave each keyword-only parameter (by parameter index), kept for as long as
// the dict watcher's epoch (global_cache::epoch) is the one it was read in. The function's
// `__kwdefaults__` dict is watched, and a change of a watched dict (or its end) ends the epoch
// before it happens, so a kept pointer is still in the dict, and alive, while its epoch is current.
// Setting or clearing `__kwdefaults__` forgets everything kept and ends the epoch, so a lookup in
// the old dict that is under way when it is replaced keeps nothing either. Plain data, zeroed with
// the function object that holds it.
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

// Fills `bound` or throws with TypeError set. The exact-type tests come after, in the body's
// adapter.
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

}  // namespace kx
