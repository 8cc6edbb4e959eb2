#include "api.hpp"

#include <string_view>

#include "errors.hpp"

namespace kx {

void set_error_from_cpp(const std::exception& error) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        PyErr_NoMemory();
        return;
    }
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", error.what());
}

Ref format_text(const char* text, std::initializer_list<Borrowed> values) {
    constexpr std::string_view kPlaceholder = "{}";
    const std::string_view whole(text);
    std::size_t start = 0;
    Ref message = checked(PyUnicode_FromStringAndSize(nullptr, 0));
    for (Borrowed value : values) {
        const std::size_t mark = whole.find(kPlaceholder, start);
        Ref piece = checked(
            PyUnicode_FromStringAndSize(text + start, static_cast<Py_ssize_t>(mark - start)));
        message = concat(message, piece, value);
        start = mark + kPlaceholder.size();
    }
    Ref rest = unicode(text + start);
    return concat(message, rest);
}

void unpack_mapping(Borrowed dict, Borrowed mapping, const char* format) {
    if (PyDict_Update(dict, mapping) == 0) return;
    // An object without keys() is not a mapping: the TypeError that `**` raises replaces the
    // AttributeError.
    absorb_error({PyExc_AttributeError});
    PyErr_Format(PyExc_TypeError, format, Py_TYPE(mapping.get())->tp_name);
    throw_python_error();
}

Ref import_from(const char* module_name, Borrowed name) {
    Ref module = checked(PyImport_ImportModule(module_name));
    PyObject* value = PyObject_GetAttr(module.get(), name);
    if (value != nullptr) return Ref::steal(value);
    absorb_error({PyExc_AttributeError});
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
    throw_python_error();
}

void raise_instance(Borrowed exception_class, Borrowed message, Borrowed cause) {
    Ref exception = call(exception_class, message);
    if (!PyExceptionInstance_Check(exception.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_python_error();
    }
    if (cause != nullptr) {
        // `raise ... from cause` runs inside the handler of `cause`, so both links name it.
        PyException_SetCause(exception.get(), Py_NewRef(cause.get()));
        PyException_SetContext(exception.get(), Py_NewRef(cause.get()));
        PyErr_SetRaisedException(exception.release());
    } else {
        // A plain `raise` chains the exception the caller is handling as the context;
        // PyErr_SetObject does that (and breaks cycles), PyErr_SetRaisedException does not.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    }
    throw_python_error();
}

void raise_unexpected_result(PyObject* result, const char* expected) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(result)->tp_name);
    throw_python_error();
}

}  // namespace kx
