#include "description.hpp"

#include "api.hpp"

namespace kx {
namespace {

const Name add_note{"add_note"};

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

void raise_refused_argument(const FunctionSpec& spec, std::size_t index, Accepts accepts,
                            PyObject* value) {
    // The built-in types' names are their own: "str", "dict", "list".
    PyTypeObject* expected = exact_type(accepts);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 spec.parameters[index].name, expected->tp_name, Py_TYPE(value)->tp_name);
    if (PyType_IsSubtype(Py_TYPE(value), expected)) add_subclass_note(expected->tp_name);
    throw_python_error();
}

}  // namespace kx
