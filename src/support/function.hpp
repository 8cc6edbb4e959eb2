// The function object of the native modules.
//
// A function is described once, statically, by a `FunctionSpec`: its parameters with their
// annotations and accepted types, its docstring and the C++ body. `new_function` turns a spec into
// an interpreter object that behaves like a Python function: it carries `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__module__`, `__qualname__` and a `__dict__`, is called
// through vectorcall, binds as a method when stored in a class, and reports its real parameters to
// `inspect.signature()`.
#pragma once

#include <cstddef>
#include <span>

#include "ref.hpp"

namespace kx {

// Which values a parameter accepts. Anything but `Anything` is an exact-type test: subclasses of
// the built-in types are refused.
enum class Accepts : unsigned char { Anything, Str, StrOrNone, DictOrNone, List, ListOrNone };

struct Parameter {
    const char* name;
    const char* annotation;  // null: no annotation
    Accepts accepts = Accepts::Anything;
};

// Enough for every function of the package; checked when a function is created.
inline constexpr std::size_t kMaxParameters = 8;

class Call;
using Body = Ref (*)(const Call& call);

struct FunctionSpec {
    const char* name;
    const char* doc;  // null: no docstring
    std::span<const Parameter> positional;
    std::span<const Parameter> keyword_only;
    const char* return_annotation;  // null: no return annotation
    Body body;
};

// What a body sees: its bound arguments and the module namespace of its function.
class Call {
  public:
    Call(PyObject* globals, PyObject* builtins, PyObject* const* arguments)
        : globals_(globals), builtins_(builtins), arguments_(arguments) {}

    // Bound arguments in parameter order: positional-or-keyword first, then keyword-only.
    // Borrowed: they live at least as long as the call.
    PyObject* arg(std::size_t index) const { return arguments_[index]; }

    // Late binding: the module-level name as it is bound right now, else the built-in of that
    // name (from the module's own built-ins), else NameError.
    Ref global(PyObject* name) const;

  private:
    PyObject* globals_;
    PyObject* builtins_;
    PyObject* const* arguments_;
};

// Creates the function type for one extension module. Each module makes its own at start-up; the
// functions keep it alive.
Ref new_function_type(PyObject* module);

struct FunctionPlace {
    PyObject* module_name;      // becomes `__module__`
    PyObject* globals;          // the namespace that late binding reads
    const char* qualname_head;  // "Class" for a method, null for a module-level function
};

// `defaults` is a tuple or null, `kwdefaults` a dict or null (null: the attribute is None).
Ref new_function(PyObject* type, const FunctionSpec& spec, const FunctionPlace& place,
                 PyObject* defaults = nullptr, PyObject* kwdefaults = nullptr);

}  // namespace kx
