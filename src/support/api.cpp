#include "api.hpp"

namespace kx {

void unpack_mapping(PyObject* dict, PyObject* mapping, const char* format) {
    if (PyDict_Update(dict, mapping) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, format, Py_TYPE(mapping)->tp_name);
    }
    throw_python_error();
}

Ref import_from(const char* module_name, PyObject* name) {
    Ref module = checked(PyImport_ImportModule(module_name));
    PyObject* value = PyObject_GetAttr(module.get(), name);
    if (value != nullptr) return Ref::steal(value);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    throw_python_error();
}

void raise_instance(PyObject* exception_class, PyObject* message, PyObject* cause) {
    Ref exception = call(exception_class, message);
    if (!PyExceptionInstance_Check(exception.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_python_error();
    }
    if (cause != nullptr) {
        // `raise ... from cause` runs inside the handler of `cause`, so both links name it.
        PyException_SetCause(exception.get(), Py_NewRef(cause));
        PyException_SetContext(exception.get(), Py_NewRef(cause));
        PyErr_SetRaisedException(exception.release());
    } else {
        // A plain `raise` chains the exception the caller is handling as the context;
        // PyErr_SetObject does that (and breaks cycles), PyErr_SetRaisedException does not.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    }
    throw_python_error();
}

}  // namespace kx
