// The function object of the native modules.
//
// `new_function` turns a description (description.hpp) into an interpreter object that behaves like
// a Python function: it carries `__defaults__` and `__kwdefaults__` (built from the description,
// then read at every call), `__annotations__`, `__module__`, `__qualname__` and a `__dict__`, is
// called through vectorcall, binds as a method when stored in a class, and reports its real
// parameters to `inspect.signature()`.
#pragma once

#include "description.hpp"
#include "ref.hpp"

namespace kx {

// Creates the function type for one extension module. Each module makes its own at start-up; the
// functions keep it alive.
Ref new_function_type(Borrowed module);

struct FunctionPlace {
    PyObject* module_name;      // becomes `__module__`
    PyObject* globals;          // the namespace that late binding reads
    const char* qualname_head;  // "Class" for a method, null for a module-level function
};

// The function object of `spec`, its defaults made from the description.
Ref new_function(Borrowed type, const FunctionSpec& spec, const FunctionPlace& place);

}  // namespace kx
