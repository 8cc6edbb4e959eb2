// Start-up of a native module that exists at most once per process.
//
// The module object is made from the import specification in the create step and kept for the life
// of the process; a later import in the same interpreter gets the same object back and does not run
// the body again, an import into a second interpreter is refused, and executing the definition on
// any other module object is refused.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "names.hpp"
#include "ref.hpp"

namespace kx {

// Static, trivially destructible: holds plain pointers that are never released, because the
// interpreter is gone by the time static destructors would run.
struct ModuleOnce {
    const char* short_name = nullptr;  // "packaging": the name the refusal message uses
    PyObject* module = nullptr;        // strong reference, kept for the life of the process
    std::int64_t interpreter_id = -1;  // the interpreter the module belongs to
};

using ModuleBody = void (*)(PyObject* module);

// `Py_mod_create`: the module object for `spec`, new or the one made before.
PyObject* create_module_once(ModuleOnce& once, PyObject* spec);

// `Py_mod_exec`: runs `body` the first time, does nothing for the module already made.
int exec_module_once(ModuleOnce& once, PyObject* module, ModuleBody body);

// The create and exec slots of a module that exists once per process, for its PyModuleDef.
template <ModuleOnce& once, ModuleBody body>
struct OnceSlots {
    static PyObject* create(PyObject* spec, PyModuleDef*) { return create_module_once(once, spec); }
    static int exec(PyObject* module) { return exec_module_once(once, module, body); }
    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(create)},
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {0, nullptr},
    };
};

// The definition of a module that exists once per process: no per-module state, no method table
// (its functions are bound by its exec step), the create and exec slots of OnceSlots.
template <ModuleOnce& once, ModuleBody body>
constexpr PyModuleDef once_module_definition(const char* name, const char* doc) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = OnceSlots<once, body>::slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

// Binds `name` in the module namespace (in call order, so the namespace keeps that order).
void bind(Borrowed module, const char* name, Borrowed value);
// `import json, os`: each module bound under its own name, in order.
void bind_imports(Borrowed module, std::initializer_list<const char*> module_names);
// `from source import name`, bound under `name`.
void bind_import_from(Borrowed module, const char* source, const Name& name);

}  // namespace kx
