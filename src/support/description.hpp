// How a native function is described: once, statically, by a `FunctionSpec`: its name,
// docstring, parameters (each with its annotation and its default), return annotation and the C++
// body, whose own signature names the parameters and, by their types, the values each accepts.
// `describe<body>(...)` checks at compile time that the body's signature fits the description, and
// compiles the exact-type tests the body's parameter types ask for into its adapter.
//
// Only the description: what a body sees when it runs is in call.hpp, the binding of arguments in
// binder.hpp, the function object made from a description in function.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ref.hpp"

namespace kx {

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
    bool keyword_only = false;
    Default defaults_to = {};
};

// Enough for every function of the package.
inline constexpr std::size_t kMaxParameters = 8;

// What a parameter accepts is the type the body takes it as. `Borrowed` takes anything; the views
// below take exactly one built-in type (subclasses are refused), some None as well. Each argument
// is tested after binding, in parameter order, before the body runs.
enum class Accepts : unsigned char { Anything, Str, StrOrNone, DictOrNone, List, ListOrNone };

// The built-in type of an exact-type rule. Type objects are not compile-time constants everywhere
// (a DLL's data is not), so this is a function, folded where the rule is a constant.
inline PyTypeObject* exact_type(Accepts accepts) noexcept {
    switch (accepts) {
        case Accepts::Str:
        case Accepts::StrOrNone:
            return &PyUnicode_Type;
        case Accepts::DictOrNone:
            return &PyDict_Type;
        case Accepts::List:
        case Accepts::ListOrNone:
            return &PyList_Type;
        case Accepts::Anything:
            break;
    }
    return nullptr;
}

constexpr bool none_accepted(Accepts accepts) {
    return accepts == Accepts::Anything || accepts == Accepts::StrOrNone ||
           accepts == Accepts::DictOrNone || accepts == Accepts::ListOrNone;
}

// An argument that passed the exact-type test of `rule`, borrowed for the call like any argument.
template <Accepts rule>
class Exact : public Borrowed {
    static_assert(rule != Accepts::Anything, "a parameter that accepts anything is a kx::Borrowed");

  public:
    static constexpr Accepts accepts = rule;
    explicit Exact(PyObject* object) noexcept : Borrowed(object) {}

    static bool admits(PyObject* value) noexcept {
        return Py_IS_TYPE(value, exact_type(rule)) || (none_accepted(rule) && value == Py_None);
    }
};

using Str = Exact<Accepts::Str>;
using StrOrNone = Exact<Accepts::StrOrNone>;
using DictOrNone = Exact<Accepts::DictOrNone>;
using List = Exact<Accepts::List>;
using ListOrNone = Exact<Accepts::ListOrNone>;

template <class Type>
inline constexpr bool is_parameter_type = std::is_same_v<Type, Borrowed>;
template <Accepts rule>
inline constexpr bool is_parameter_type<Exact<rule>> = true;

template <class Type>
constexpr Accepts accepts_of() {
    if constexpr (std::is_same_v<Type, Borrowed>) {
        return Accepts::Anything;
    } else {
        return Type::accepts;
    }
}

class Call;
struct FunctionSpec;

// The body behind its adapter: tests the bound arguments (in parameter order), then runs.
using Body = Ref (*)(const Call& call, const FunctionSpec& spec, PyObject* const* arguments);

struct FunctionSpec {
    const char* name = nullptr;
    const char* doc = nullptr;  // null: no docstring
    // Positional-or-keyword parameters first, then keyword-only ones; unused rows stay empty.
    std::array<Parameter, kMaxParameters> parameters = {};
    const char* returns = nullptr;  // the return annotation; null: none

    // Filled in by describe().
    std::size_t count = 0;
    std::size_t positional = 0;
    Body body = nullptr;

    constexpr const Parameter* begin() const { return parameters.data(); }
    constexpr const Parameter* end() const { return parameters.data() + count; }
};

// The parameters a body takes after its Call, each `Borrowed` or an exact-type view.
template <class Function>
struct BodyParameters;
template <class... Params>
struct BodyParameters<Ref (*)(const Call&, Params...)> {
    static_assert((is_parameter_type<Params> && ...),
                  "a body takes its arguments as kx::Borrowed or an exact-type view (kx::Str ...)");
    using Types = std::tuple<Params...>;
    static constexpr std::size_t count = sizeof...(Params);
};

template <auto function, std::size_t index>
using BodyParameter =
    std::tuple_element_t<index, typename BodyParameters<decltype(function)>::Types>;

// Raises the TypeError for `value`, refused by the exact-type rule of parameter `index`.
[[noreturn]] void raise_refused_argument(const FunctionSpec& spec, std::size_t index,
                                         Accepts accepts, PyObject* value);

template <class Parameter>
inline void test_argument(const FunctionSpec& spec, std::size_t index, PyObject* value) {
    if constexpr (!std::is_same_v<Parameter, Borrowed>) {
        if (!Parameter::admits(value)) [[unlikely]]
            raise_refused_argument(spec, index, Parameter::accepts, value);
    }
}

// The adapter of `function`: the exact-type tests its parameter types ask for, in parameter order,
// then the body with the bound arguments spread over its parameters.
template <auto function>
Ref invoke_body(const Call& call, const FunctionSpec& spec, PyObject* const* arguments) {
    return [&]<std::size_t... index>(std::index_sequence<index...>) {
        (test_argument<BodyParameter<function, index>>(spec, index, arguments[index]), ...);
        return function(call, BodyParameter<function, index>(arguments[index])...);
    }(std::make_index_sequence<BodyParameters<decltype(function)>::count>{});
}

// Reached only while a description is checked at compile time, where calling a function that is
// not constexpr stops the compilation: the message names what is wrong with the description.
void description_error(const char* message);

// A complete description: `spec` with `function` as its body. Refuses to compile when the body's
// parameters and the described ones differ in number, when a positional parameter follows a
// keyword-only one, when a required positional parameter follows one with a default, or when a
// parameter that defaults to None is taken as a type that refuses None.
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
    if (spec.count != BodyParameters<decltype(function)>::count)
        description_error("the body's parameters differ from the described parameters");
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        const std::array<Accepts, sizeof...(index)> accepts = {
            accepts_of<BodyParameter<function, index>>()...};
        for (std::size_t at = 0; at < accepts.size(); ++at) {
            if (spec.parameters[at].defaults_to.kind == Default::Kind::None &&
                !none_accepted(accepts[at]))
                description_error("a parameter that defaults to None must accept None");
        }
    }(std::make_index_sequence<BodyParameters<decltype(function)>::count>{});
    spec.body = &invoke_body<function>;
    return spec;
}

}  // namespace kx
