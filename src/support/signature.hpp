// What a function's attributes are made of: `__annotations__`, `__defaults__` and `__kwdefaults__`
// as the description gives them when the function is made, and `__signature__`, built on each
// access from the attributes as they are then.
#pragma once

#include "description.hpp"
#include "ref.hpp"

namespace kx {

// The `__annotations__` dict: parameter annotations in parameter order, then "return".
Ref annotations_of(const FunctionSpec& spec, Borrowed parameter_names);

// `__defaults__`: the defaults of the positional parameters, or null (None) when they have none.
// Like a Python default, a module value is read once, here.
Ref defaults_of(const FunctionSpec& spec, Borrowed globals);

// `__kwdefaults__`: the keyword-only parameters that have defaults, or null (None) when none has.
Ref kwdefaults_of(const FunctionSpec& spec, Borrowed globals, Borrowed parameter_names);

// What a signature is made with: the inspect module, its Parameter class and the two kinds of
// parameter the functions have.
struct SignatureClasses {
    Ref inspect;
    Ref parameter_class;
    Ref positional_kind;
    Ref keyword_only_kind;
};

// Imports inspect (which may run code, the first time) and reads its classes.
SignatureClasses signature_classes();

// The function's attributes a signature is built from, each owned for the build: looking a name up
// in these dicts can run a key's `__eq__`, which may rebind any of the function's attributes.
struct SignatureSource {
    Ref parameter_names;
    Ref defaults;
    Ref kwdefaults;
    Ref annotations;
};

// `inspect.Signature` of a function of `spec` with the attributes of `source`, built on each access
// so that `inspect.signature()` and `help()` always describe what a call would do.
Ref build_signature(const FunctionSpec& spec, const SignatureClasses& classes,
                    const SignatureSource& source);

}  // namespace kx
