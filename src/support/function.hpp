// The function object of the native modules.
//
// A function is described once, statically, by a `FunctionSpec`: its name, docstring, parameters
// (each with its annotation, the values it accepts and its default), return annotation and the
// C++ body, whose own signature names the parameters. `describe<body>(...)` checks at compile time
// that the body takes as many parameters as the description declares. `new_function` turns a spec
// into an interpreter object that behaves like a Python function: it carries `__defaults__` and
// `__kwdefaults__` (built from the description, then read at every call), `__annotations__`,
// `__module__`, `__qualname__` and a `__dict__`, is called through vectorcall, binds as a method
// when stored in a class, and reports its real parameters to `inspect.signature()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "api.hpp"
#include "ref.hpp"

namespace kx {

// Which values a parameter accepts. Anything but `Anything` is an exact-type test: subclasses of
// the built-in types are refused.
enum class Accepts : unsigned char { Anything, Str, StrOrNone, DictOrNone, List, ListOrNone };

// A parameter's default, as a Python `def` would write it.
struct Default {
    enum class Kind : unsigned char { Required, None, Text, ModuleValue };
    Kind kind = Kind::Required;
    const char* text = nullptr;
};

inline constexpr Default none_value{Default::Kind::None};
constexpr Default text_value(const char* text) {
    return {Default::Kind::Text, text};
}
// The value a module-level name holds when the function is made: like a Python default, it is
// evaluated once, at definition.
constexpr Default module_value(const char* name) {
    return {Default::Kind::ModuleValue, name};
}

struct Parameter {
    const char* name = nullptr;
    const char* annotation = nullptr;  // null: no annotation
    Accepts accepts = Accepts::Anything;
    bool keyword_only = false;
    Default defaults_to = {};
};

// Enough for every function of the package.
inline constexpr std::size_t kMaxParameters = 8;

// The built-in type an exact-type test compares with.
enum class ExactType : unsigned char { Untested, Str, Dict, List };

// Indexed by ExactType. Type objects are not compile-time constants everywhere (a DLL's data is
// not), so the descriptions name the type and this table gives its object.
inline PyTypeObject* const exact_type_objects[] = {nullptr, &PyUnicode_Type, &PyDict_Type,
                                                   &PyList_Type};

// The exact-type tests of a function's parameters as plain data, made by describe() from the rows:
// they run on every call, so each is a type compare (and a None compare) read from a table.
struct TypeTests {
    std::array<ExactType, kMaxParameters> types{};  // by parameter index
    std::uint32_t none_allowed = 0;                 // bit per parameter index
    std::size_t count = 0;                          // up to the last tested parameter
};

constexpr ExactType exact_type_of(Accepts accepts) {
    switch (accepts) {
        case Accepts::Str:
        case Accepts::StrOrNone:
            return ExactType::Str;
        case Accepts::DictOrNone:
            return ExactType::Dict;
        case Accepts::List:
        case Accepts::ListOrNone:
            return ExactType::List;
        case Accepts::Anything:
            break;
    }
    return ExactType::Untested;
}

constexpr bool none_accepted(Accepts accepts) {
    return accepts == Accepts::StrOrNone || accepts == Accepts::DictOrNone ||
           accepts == Accepts::ListOrNone;
}

class Call;
using Body = Ref (*)(const Call& call, PyObject* const* arguments);

struct FunctionSpec {
    const char* name = nullptr;
    const char* doc = nullptr;  // null: no docstring
    // Positional-or-keyword parameters first, then keyword-only ones; unused rows stay empty.
    std::array<Parameter, kMaxParameters> parameters = {};
    const char* returns = nullptr;  // the return annotation; null: none

    // Filled in by describe().
    std::size_t count = 0;
    std::size_t positional = 0;
    TypeTests type_tests = {};
    Body body = nullptr;

    constexpr const Parameter* begin() const { return parameters.data(); }
    constexpr const Parameter* end() const { return parameters.data() + count; }
};

// What a body sees besides its arguments: the namespace its function reads late-bound names from.
class Call {
  public:
    // `thread_state` is the thread's the call runs on: the functions it calls in turn count their
    // recursion on it without looking it up again.
    Call(PyObject* globals, PyObject* builtins, PyThreadState* thread_state)
        : globals_(globals), builtins_(builtins), thread_state_(thread_state) {}

    // Late binding: the module-level name as it is bound right now, else the built-in of that
    // name (from the module's own built-ins), else NameError.
    inline Ref global(Borrowed name) const;

    // `name(*args)` with `name` looked up at this moment, before any argument is used: Python
    // evaluates the function before its arguments.
    template <class... Args>
    Ref call_global(Borrowed name, const Args&... args) const {
        Ref function = global(name);
        auto vector = argument_vector(nullptr, args...);
        return vectorcall(function, vector.data() + 1, with_offset(sizeof...(Args)), nullptr,
                          thread_state_);
    }

    template <class... Args>
    Ref call_global_with_keywords(Borrowed name, const Keywords& keywords,
                                  const Args&... args) const {
        Ref function = global(name);
        auto vector = argument_vector(nullptr, args...);
        const std::size_t positional = sizeof...(Args) - static_cast<std::size_t>(keywords.size());
        return vectorcall(function, vector.data() + 1, with_offset(positional), keywords.get(),
                          thread_state_);
    }

  private:
    Ref global_uncached(Borrowed name) const;

    PyObject* globals_;
    PyObject* builtins_;
    PyThreadState* thread_state_;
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

// Moved on by the dict watcher of function.cpp, on every change of a watched dict.
inline std::uint64_t epoch = 1;
inline std::array<Entry, 64> entries{};

// Names are interned, so their addresses are stable and spread well enough to index the cache.
inline Entry& entry_for(PyObject* name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name);
    return entries[(address >> 4) % entries.size()];
}

}  // namespace global_cache

// Every body looks names up, so the hit is inline; filling the cache is not.
inline Ref Call::global(Borrowed name) const {
    const global_cache::Entry& entry = global_cache::entry_for(name);
    if (entry.name == name && entry.globals == globals_ && entry.epoch == global_cache::epoch)
        return Ref::borrow(entry.value);
    return global_uncached(name);
}

// The number of parameters a body takes after its Call; each is a Borrowed argument.
template <class... Params>
consteval std::size_t body_arity(Ref (*)(const Call&, Params...)) {
    static_assert((std::is_same_v<Params, Borrowed> && ...),
                  "a body takes its arguments as kx::Borrowed");
    return sizeof...(Params);
}

// Calls `function` with the bound arguments spread over its parameters.
template <auto function>
Ref invoke_body(const Call& call, PyObject* const* arguments) {
    return [&]<std::size_t... index>(std::index_sequence<index...>) {
        return function(call, Borrowed(arguments[index])...);
    }(std::make_index_sequence<body_arity(function)>{});
}

// Reached only while a description is checked at compile time, where calling a function that is
// not constexpr stops the compilation: the message names what is wrong with the description.
void description_error(const char* message);

// A complete description: `spec` with `function` as its body. Refuses to compile when the body's
// parameters and the described ones differ in number, when a positional parameter follows a
// keyword-only one, or when a required positional parameter follows one with a default.
template <auto function>
consteval FunctionSpec describe(FunctionSpec spec) {
    bool keyword_only_seen = false;
    bool default_seen = false;
    for (const Parameter& parameter : spec.parameters) {
        if (parameter.name == nullptr) break;
        ++spec.count;
        if (parameter.keyword_only) {
            keyword_only_seen = true;
            continue;
        }
        if (keyword_only_seen)
            description_error("a positional parameter follows a keyword-only one");
        const bool has_default = parameter.defaults_to.kind != Default::Kind::Required;
        if (default_seen && !has_default)
            description_error("a required parameter follows one with a default");
        default_seen = default_seen || has_default;
        ++spec.positional;
    }
    for (std::size_t index = spec.count; index < kMaxParameters; ++index) {
        if (spec.parameters[index].name != nullptr)
            description_error("parameter rows must not have gaps");
    }
    if (spec.count != body_arity(function))
        description_error("the body's parameters differ from the described parameters");
    for (std::size_t index = 0; index < spec.count; ++index) {
        const Accepts accepts = spec.parameters[index].accepts;
        if (accepts == Accepts::Anything) continue;
        spec.type_tests.types[index] = exact_type_of(accepts);
        if (none_accepted(accepts)) spec.type_tests.none_allowed |= 1U << index;
        spec.type_tests.count = index + 1;
    }
    spec.body = &invoke_body<function>;
    return spec;
}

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
