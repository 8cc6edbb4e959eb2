#include "binder.hpp"

#include <cstdint>

#include "api.hpp"

namespace kx {
namespace {

const Name add_note{"add_note"};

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
        PyErr_Format(PyExc_TypeError, "%.200s() %s", spec.name, "takes no keyword arguments");
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", spec.name, "takes no arguments",
                     nargs);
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

// Binds the keywords after `nargs` positional arguments. Returns the first parameter that may
// still be empty: every one before it is filled.
Py_ssize_t bind_keywords(const BindingTarget& target, PyObject* const* values, PyObject* kwnames,
                         Py_ssize_t nargs, BoundArguments& bound) {
    PyObject* names = target.parameter_names;
    const Py_ssize_t parameters = PyTuple_GET_SIZE(names);
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    // While the keywords name the parameters after the positional ones in order (the common call,
    // with the interned names of the source), each is bound by one identity compare.
    Py_ssize_t next = nargs;
    bool in_order = true;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = next;
        if (!(in_order && next < parameters && PyTuple_GET_ITEM(names, next) == keyword)) {
            in_order = false;
            index = parameter_named(target, keyword);
        }
        if (bound.values[index] != nullptr) raise_given_twice(target, keyword);
        bound.values[index] = values[k];
        next = index + 1;
    }
    return in_order ? next : nargs;
}

Py_ssize_t required_positional(const BindingTarget& target) {
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    return first > 0 ? first : 0;
}

void fill_positional_defaults(const BindingTarget& target, Py_ssize_t nargs, Py_ssize_t start,
                              bool has_keywords, BoundArguments& bound) {
    const auto declared = positional_count(target.spec);
    const Py_ssize_t required = required_positional(target);
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    PyObject* defaults = nullptr;
    for (Py_ssize_t index = start; index < declared; ++index) {
        if (bound.values[index] != nullptr) continue;
        if (index < required)
            raise_positional_count(target.spec, required, has_keywords ? index : nargs);
        if (defaults == nullptr) defaults = bound.owned.keep(Ref::borrow(target.defaults));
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
    if (!bound.kwdefaults_owned) {
        bound.owned.keep(Ref::borrow(target.kwdefaults));
        bound.kwdefaults_owned = true;
    }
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
        bound.values[index] = bound.owned.keep(std::move(fallback));
    }
}

struct ExpectedType {
    PyTypeObject* type;
    const char* name;
    bool none_allowed;
};

ExpectedType expected_type(Accepts accepts) {
    switch (accepts) {
        case Accepts::Str:
            return {&PyUnicode_Type, "str", false};
        case Accepts::StrOrNone:
            return {&PyUnicode_Type, "str", true};
        case Accepts::DictOrNone:
            return {&PyDict_Type, "dict", true};
        case Accepts::List:
            return {&PyList_Type, "list", false};
        case Accepts::ListOrNone:
            return {&PyList_Type, "list", true};
        case Accepts::Anything:
            break;
    }
    return {nullptr, nullptr, true};
}

// The note keeps the message itself identical for subclasses and unrelated types, while telling
// the caller why an apparently fitting value was refused.
void add_subclass_note(const char* expected) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref note = checked(PyUnicode_FromFormat(
        "subclasses of built-in types are refused here: pass a plain %s", expected));
    call_method(exception.get(), add_note, note.get());
    PyErr_SetRaisedException(exception.release());
}

}  // namespace

Py_ssize_t first_defaulted(const FunctionSpec& spec, PyObject* defaults) {
    const auto declared = positional_count(spec);
    return declared - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
}

void raise_refused_argument(const FunctionSpec& spec, std::size_t index, PyObject* value) {
    const Parameter& parameter = spec.parameters[index];
    const ExpectedType expected = expected_type(parameter.accepts);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter.name, expected.name, Py_TYPE(value)->tp_name);
    if (PyType_IsSubtype(Py_TYPE(value), expected.type)) add_subclass_note(expected.name);
    throw_python_error();
}

void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundArguments& bound) {
    const FunctionSpec& spec = target.spec;
    const bool has_keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
    if (spec.count == 0) {
        if (has_keywords || nargs > 0) raise_no_parameters(spec, nargs, has_keywords);
        return;
    }
    const auto declared = positional_count(spec);
    if (nargs > declared) raise_positional_count(spec, required_positional(target), nargs);
    for (Py_ssize_t index = 0; index < nargs; ++index) bound.values[index] = args[index];
    const Py_ssize_t start =
        has_keywords ? bind_keywords(target, args + nargs, kwnames, nargs, bound) : nargs;
    fill_positional_defaults(target, nargs, start, has_keywords, bound);
    fill_keyword_only_defaults(target, start, bound);
}

void raise_unexpected_result(PyObject* result, const char* expected) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(result)->tp_name);
    throw_python_error();
}

}  // namespace kx
