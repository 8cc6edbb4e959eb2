/*
 * Builds and starts a native module that may exist only once per process, through its create and
 * exec slots. The create slot refuses an interpreter other than the first one recorded. Until an
 * exec step has finished, it makes a fresh module from the import spec; after that, it hands back
 * the kept object. The exec slot runs the body once and keeps a strong reference only after the
 * body completes. A failed body leaves nothing kept, so a later import builds and runs everything
 * again.
 */
#include "module.hpp"

#include "api.hpp"
#include "names.hpp"

namespace kx {
namespace {

namespace spec_names {
const Name name{"name"};
const Name origin{"origin"};
const Name parent{"parent"};
const Name loader{"loader"};
const Name submodule_search_locations{"submodule_search_locations"};
}  // namespace spec_names

namespace module_names {
const Name file{"__file__"};
const Name package{"__package__"};
const Name loader{"__loader__"};
const Name path{"__path__"};
const Name builtins{"__builtins__"};
}  // namespace module_names

std::int64_t current_interpreter_id() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// The attributes a module gets from its import specification.
Ref new_module_from_spec(Borrowed spec) {
    Ref name = getattr(spec, spec_names::name);
    Ref module = checked(PyModule_NewObject(name.get()));
    Ref origin = getattr(spec, spec_names::origin);
    Ref parent = getattr(spec, spec_names::parent);
    Ref loader = getattr(spec, spec_names::loader);
    Ref locations = getattr(spec, spec_names::submodule_search_locations);
    setattr(module, module_names::file, origin);
    setattr(module, module_names::package, parent);
    setattr(module, module_names::loader, loader);
    // None means the spec is not a package, so `__path__` is set only for packages.
    if (locations.get() != Py_None) setattr(module, module_names::path, locations);
    // `builtins_of` in function.cpp reads this `__builtins__` and uses the module's dict, so
    // functions of this namespace see these built-ins.
    Ref builtins = import("builtins");
    setattr(module, module_names::builtins, builtins);
    return module;
}

}  // namespace

PyObject* create_module_once(ModuleOnce& once, PyObject* spec) {
    return boundary([&] {
        const std::int64_t interpreter = current_interpreter_id();
        // -1 means no create step has yet succeeded in any interpreter.
        if (once.interpreter_id != -1 && once.interpreter_id != interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one "
                            "interpreter per process.");
            throw_python_error();
        }
        // A second import gets the kept object, and its exec step then matches `once.module` and
        // returns 0 without running the body.
        if (once.module != nullptr) return Ref::borrow(once.module);
        intern_names();
        Ref module = new_module_from_spec(spec);
        // Recorded only after the module was built, so a failed create leaves the process
        // unclaimed.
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
        // Kept only after `body` returns; if it throws, `once.module` stays null.
        once.module = Py_NewRef(module);
    });
}

void bind(Borrowed module, const char* name, Borrowed value) {
    checked_status(PyModule_AddObjectRef(module, name, value));
}

void bind_imports(Borrowed module, std::initializer_list<const char*> module_names) {
    for (const char* name : module_names) {
        Ref imported = import(name);
        bind(module, name, imported);
    }
}

void bind_import_from(Borrowed module, const char* source, const Name& name) {
    Ref imported = import_from(source, name);
    bind(module, name.text(), imported);
}

}  // namespace kx
