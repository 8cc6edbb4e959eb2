// The function object of the native modules.
//
// A function is described once, statically, by a `FunctionSpec`: its parameters with their
// annotations and accepted types, its docstring and the C++ body. `new_function` turns a spec into
// an interpreter object that behaves like a Python function: it carries `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__module__`, `__qualname__` and a `__dict__`, is called
// through vectorcall, binds as a method when stored in a class, and reports its real parameters to
// `inspect.signature()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
    Ref global_uncached(PyObject* name) const;

    PyObject* globals_;
    PyObject* builtins_;
    PyObject* const* arguments_;
};

// Late binding reads module-level names on every call, yet a module namespace rarely changes after
// import. A dict watcher on each namespace ends the current epoch on any change to it, so a lookup
// may reuse what it found during the same epoch. The entries hold borrowed pointers: the watched
// dict keeps each value alive until it changes, and a change ends the epoch before it happens.
// Plain pointers and integers only, so nothing here outlives the interpreter in a destructor.
namespace global_cache {

struct Entry {
    PyObject* globals;
    PyObject* name;
    PyObject* value;
    std::uint64_t epoch;  // 0 never matches
};

inline std::uint64_t epoch = 1;
inline std::array<Entry, 64> entries{};

// Names are interned, so their addresses are stable and spread well enough to index the cache.
inline Entry& entry_for(PyObject* name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name);
    return entries[(address >> 4) % entries.size()];
}

}  // namespace global_cache

// Every body looks names up, so the hit is inline; filling the cache is not.
inline Ref Call::global(PyObject* name) const {
    const global_cache::Entry& entry = global_cache::entry_for(name);
    if (entry.name == name && entry.globals == globals_ && entry.epoch == global_cache::epoch)
        return Ref::borrow(entry.value);
    return global_uncached(name);
}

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
