#include "binder.hpp"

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

void bind_keywords(const BindingTarget& target, PyObject* const* values, PyObject* kwnames,
                   BoundSlots& slots) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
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
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         target.spec.name, keyword);
            throw_python_error();
        }
        slots[index] = Ref::borrow(values[k]);
    }
}

Py_ssize_t required_positional(const BindingTarget& target) {
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    return first > 0 ? first : 0;
}

void fill_positional_defaults(const BindingTarget& target, Py_ssize_t nargs, bool has_keywords,
                              BoundSlots& slots) {
    const auto declared = positional_count(target.spec);
    const Py_ssize_t required = required_positional(target);
    const Py_ssize_t first = first_defaulted(target.spec, target.defaults);
    for (Py_ssize_t index = nargs; index < declared; ++index) {
        if (slots[index]) continue;
        if (index < required)
            raise_positional_count(target.spec, required, has_keywords ? index : nargs);
        slots[index] = Ref::borrow(PyTuple_GET_ITEM(target.defaults, index - first));
    }
}

void fill_keyword_only_defaults(const BindingTarget& target, BoundSlots& slots) {
    for (std::size_t index = target.spec.positional; index < target.spec.count; ++index) {
        if (slots[index]) continue;
        PyObject* name = PyTuple_GET_ITEM(target.parameter_names, index);
        Ref fallback = target.kwdefaults ? dict_get(target.kwdefaults, name) : Ref();
        if (!fallback) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", target.spec.name,
                         name);
            throw_python_error();
        }
        slots[index] = std::move(fallback);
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

void check_parameter_type(const Parameter& parameter, PyObject* value) {
    const ExpectedType expected = expected_type(parameter.accepts);
    if (expected.type == nullptr || Py_IS_TYPE(value, expected.type)) return;
    if (expected.none_allowed && value == Py_None) return;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter.name, expected.name, Py_TYPE(value)->tp_name);
    if (PyType_IsSubtype(Py_TYPE(value), expected.type)) add_subclass_note(expected.name);
    throw_python_error();
}

}  // namespace

Py_ssize_t first_defaulted(const FunctionSpec& spec, PyObject* defaults) {
    const auto declared = positional_count(spec);
    return declared - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
}

void check_argument_types(const FunctionSpec& spec, PyObject* const* values) {
    std::size_t index = 0;
    for (const Parameter& parameter : spec) check_parameter_type(parameter, values[index++]);
}

bool fills_every_parameter_by_position(const FunctionSpec& spec, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    const bool has_keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
    // Keyword-only parameters can never be filled by position.
    return !has_keywords && spec.count == spec.positional && nargs == positional_count(spec);
}

void bind_arguments(const BindingTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundSlots& slots) {
    const FunctionSpec& spec = target.spec;
    const bool has_keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
    if (spec.count == 0) {
        if (has_keywords || nargs > 0) raise_no_parameters(spec, nargs, has_keywords);
        return;
    }
    const auto declared = positional_count(spec);
    if (nargs > declared) raise_positional_count(spec, required_positional(target), nargs);
    for (Py_ssize_t index = 0; index < nargs; ++index) slots[index] = Ref::borrow(args[index]);
    if (has_keywords) bind_keywords(target, args + nargs, kwnames, slots);
    fill_positional_defaults(target, nargs, has_keywords, slots);
    fill_keyword_only_defaults(target, slots);
}

void check_result_type(Borrowed result, PyTypeObject* type, const char* expected) {
    if (Py_IS_TYPE(result, type) || result == Py_None) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(result)->tp_name);
    throw_python_error();
}

}  // namespace kx
