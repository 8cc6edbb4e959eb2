#include "binder.hpp"

#include <algorithm>
#include <cstdint>

#include "api.hpp"

namespace kx {
namespace {

Py_ssize_t positional_count(const FunctionSpec& spec) {
    return static_cast<Py_ssize_t>(spec.positional);
}

// Keyword names arrive interned from ordinary calls, so identity settles nearly every lookup.
Py_ssize_t find_parameter(PyObject* parameter_names, PyObject* keyword) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parameter_names);
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (PyTuple_GET_ITEM(parameter_names, index) == keyword) return index;
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(parameter_names, index), keyword) == 0) {
            return index;
        }
    }
    return -1;
}

[[noreturn]] void raise_no_parameters(const FunctionSpec& spec, Py_ssize_t nargs,
                                      bool has_keywords) {
    if (has_keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", spec.name, nargs);
    }
    throw_python_error();
}

// "exactly" when every positional parameter is required; otherwise "at most" for too many
// arguments and "at least" for too few, each with the bound it breaks.
[[noreturn]] void raise_positional_count(const FunctionSpec& spec, Py_ssize_t required,
                                         Py_ssize_t given) {
    const auto declared = positional_count(spec);
    const char* word = "exactly";
    Py_ssize_t expected = declared;
    if (required != declared) {
        word = given > declared ? "at most" : "at least";
        expected = given > declared ? declared : required;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, word, expected, expected == 1 ? "" : "s", given);
    throw_python_error();
}

// The parameter that `keyword` names, searched for; or the TypeError for a keyword that is not a
// string or names no parameter. Only reached when a keyword is not the next parameter's own name.
Py_ssize_t parameter_named(const BindingTarget& target, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", target.spec.name);
        throw_python_error();
    }
    const Py_ssize_t index = find_parameter(target.parameter_names, keyword);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     target.spec.name, keyword);
        throw_python_error();
    }
    return index;
}

[[noreturn]] void raise_given_twice(const BindingTarget& target, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 target.spec.name, keyword);
    throw_python_error();
}

// Binds the positional arguments, then the keywords for as long as they name the parameters right
// after them in order: the common call, with the interned names of the source, each settled by
// one identity compare. Returns how many keywords were bound so.
Py_ssize_t bind_in_order(PyObject* parameter_names, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Py_ssize_t keywords, PyObject** values) {
    for (Py_ssize_t index = 0; index < nargs; ++index) values[index] = args[index];
    const Py_ssize_t reachable = std::min(keywords, PyTuple_GET_SIZE(parameter_names) - nargs);
    Py_ssize_t bound = 0;
    while (bound < reachable &&
           PyTuple_GET_ITEM(parameter_names, nargs + bound) == PyTuple_GET_ITEM(kwnames, bound)) {
        values[nargs + bound] = args[nargs + bound];
        ++bound;
    }
    return bound;
}

// Binds the keywords from `first` on by their names, in call order; `keyword_values` are the
// caller's values of all keywords.
void bind_keywords_by_name(const BindingTarget& target, PyObject* const* keyword_values,
                           PyObject* kwnames, Py_ssize_t first, BoundArguments& bound) {
    for (Py_ssize_t k = first; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = parameter_named(target, keyword);
        if (bound.values[index] != nullptr) raise_given_twice(target, keyword);
        bound.values[index] = keyword_values[k];
    }
}

Py_ssize_t required_positional(const BindingTarget& target) {
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    return first > 0 ? first : 0;
}

// The positional parameters from `start` on that are still empty: their defaults, or the error
// for the first one that has none.
void fill_positional_defaults(const BindingTarget& target, Py_ssize_t nargs, Py_ssize_t start,
                              bool has_keywords, BoundArguments& bound) {
    const auto declared = positional_count(target.spec);
    if (start >= declared) return;
    const Py_ssize_t required = required_positional(target);
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    for (Py_ssize_t index = start; index < declared; ++index) {
        if (bound.values[index] != nullptr) continue;
        if (index < required)
            raise_positional_count(target.spec, required, has_keywords ? index : nargs);
        PyObject* defaults = bound.own_defaults(target.defaults);
        bound.values[index] = PyTuple_GET_ITEM(defaults, index - first);
    }
}

// The default of one keyword-only parameter, read from the dict only when the epoch has moved on.
Ref keyword_only_default(const BindingTarget& target, std::size_t index, PyObject* name,
                         BoundArguments& bound) {
    if (target.kwdefaults == nullptr) return Ref();
    KeywordDefaults* kept = target.kept;
    if (kept != nullptr && kept->epochs[index] == global_cache::epoch)
        return Ref::borrow(kept->values[index]);
    bound.own_kwdefaults(target.kwdefaults);
    const std::uint64_t epoch = global_cache::epoch;
    Ref value = dict_get(target.kwdefaults, name);
    // A lookup that ran code (a key's __eq__) may have changed the dict: then nothing is kept.
    if (kept != nullptr && global_cache::epoch == epoch) {
        kept->epochs[index] = epoch;
        kept->values[index] = value.get();
    }
    return value;
}

void fill_keyword_only_defaults(const BindingTarget& target, Py_ssize_t start,
                                BoundArguments& bound) {
    const auto first = static_cast<std::size_t>(start) > target.spec.positional
                           ? static_cast<std::size_t>(start)
                           : target.spec.positional;
    for (std::size_t index = first; index < target.spec.count; ++index) {
        if (bound.values[index] != nullptr) continue;
        PyObject* name = PyTuple_GET_ITEM(target.parameter_names, index);
        Ref fallback = keyword_only_default(target, index, name, bound);
        if (!fallback) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", target.spec.name,
                         name);
            throw_python_error();
        }
        bound.bind_owned(index, std::move(fallback));
    }
}

}  // namespace

Py_ssize_t first_defaulted(const FunctionSpec& spec, PyObject* defaults) {
    const auto declared = positional_count(spec);
    return declared - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
}

void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundArguments& bound) {
    const FunctionSpec& spec = target.spec;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (spec.count == 0) {
        if (keywords > 0 || nargs > 0) raise_no_parameters(spec, nargs, keywords > 0);
        return;
    }
    const auto declared = positional_count(spec);
    if (nargs > declared) raise_positional_count(spec, required_positional(target), nargs);
    const Py_ssize_t in_order =
        bind_in_order(target.parameter_names, args, nargs, kwnames, keywords, bound.values.data());
    // Every parameter before `start` is filled; from there on, only those still empty need a
    // default.
    Py_ssize_t start = nargs + in_order;
    if (in_order < keywords) {
        bind_keywords_by_name(target, args + nargs, kwnames, in_order, bound);
        start = nargs;
    }
    fill_positional_defaults(target, nargs, start, keywords > 0, bound);
    fill_keyword_only_defaults(target, start, bound);
}

}  // namespace kx
