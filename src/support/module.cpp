#include "module.hpp"

#include "api.hpp"

namespace kx {
namespace {

std::int64_t current_interpreter_id() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// The attributes a module gets from its import specification.
Ref new_module_from_spec(PyObject* spec) {
    static PyObject* const name_attr = intern("name");
    static PyObject* const origin_attr = intern("origin");
    static PyObject* const parent_attr = intern("parent");
    static PyObject* const loader_attr = intern("loader");
    static PyObject* const locations_attr = intern("submodule_search_locations");

    Ref name = getattr(spec, name_attr);
    Ref module = checked(PyModule_NewObject(name.get()));
    Ref origin = getattr(spec, origin_attr);
    Ref parent = getattr(spec, parent_attr);
    Ref loader = getattr(spec, loader_attr);
    Ref locations = getattr(spec, locations_attr);
    setattr(module.get(), intern("__file__"), origin.get());
    setattr(module.get(), intern("__package__"), parent.get());
    setattr(module.get(), intern("__loader__"), loader.get());
    if (locations.get() != Py_None) setattr(module.get(), intern("__path__"), locations.get());
    Ref builtins = checked(PyImport_ImportModule("builtins"));
    setattr(module.get(), intern("__builtins__"), builtins.get());
    return module;
}

}  // namespace

PyObject* create_module_once(ModuleOnce& once, PyObject* spec) {
    return boundary([&] {
        const std::int64_t interpreter = current_interpreter_id();
        if (once.interpreter_id != -1 && once.interpreter_id != interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one "
                            "interpreter per process.");
            throw_python_error();
        }
        if (once.module != nullptr) return Ref::borrow(once.module);
        Ref module = new_module_from_spec(spec);
        once.interpreter_id = interpreter;
        return module;
    });
}

int exec_module_once(ModuleOnce& once, PyObject* module, ModuleBody body) {
    if (once.module == module) return 0;
    if (once.module != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     once.short_name);
        return -1;
    }
    return boundary_status([&] {
        body(module);
        once.module = Py_NewRef(module);
    });
}

void bind(PyObject* module, const char* name, PyObject* value) {
    checked_status(PyModule_AddObjectRef(module, name, value));
}

}  // namespace kx
