/*
 * Builds a function's `__annotations__`, `__defaults__` and `__kwdefaults__` from its
 * FunctionSpec, and an `inspect.Signature` from those attributes. `signature_classes` supplies
 * inspect's Parameter class and the two parameter kinds. `build_signature` then walks the
 * parameter names, taking each default from the defaults tuple or the kwdefaults dict, and each
 * annotation from the annotations dict. `default_value` makes each default, reading a module value
 * from `globals` at the time it is called.
 */
#include "signature.hpp"

#include <cstddef>
#include <utility>

#include "api.hpp"
#include "binder.hpp"

namespace kx {
namespace {

// inspect's signature classes, their keywords, and the annotations' key of the return.
namespace signature_names {
const Name Parameter{"Parameter"};
const Name Signature{"Signature"};
const Name POSITIONAL_OR_KEYWORD{"POSITIONAL_OR_KEYWORD"};
const Name KEYWORD_ONLY{"KEYWORD_ONLY"};
const Name empty{"empty"};
const Name default_key{"default"};
const Name annotation{"annotation"};
const Name return_key{"return"};
const Name return_annotation_key{"return_annotation"};
// inspect.Parameter takes default and annotation only as keywords, so these names go with the last
// two arguments of the call.
const Keywords default_and_annotation{&default_key, &annotation};
const Keywords return_annotation{&return_annotation_key};
}  // namespace signature_names

// `inspect.Parameter(name, kind, default=..., annotation=...)` for one parameter. `fallback` may be
// empty (no default).
Ref signature_parameter(Borrowed parameter_class, Borrowed name, Borrowed kind, const Ref& fallback,
                        Borrowed annotations) {
    // Parameter.empty stands for both "no default" and "no annotation" in the call below.
    Ref empty = getattr(parameter_class, signature_names::empty);
    Ref annotation = dict_get(annotations, name);
    return call_with_keywords(parameter_class, signature_names::default_and_annotation, name, kind,
                              fallback ? Borrowed(fallback) : Borrowed(empty),
                              annotation ? Borrowed(annotation) : Borrowed(empty));
}

// One default of the description, made when the function is made.
Ref default_value(const Default& fallback, Borrowed globals) {
    // Callers never pass Required here: defaults_of only covers defaulted parameters, and
    // kwdefaults_of skips Required ones.
    switch (fallback.kind) {
        case Default::Kind::Text:
            return unicode(fallback.text);
        case Default::Kind::ModuleValue: {
            Ref name = unicode(fallback.text);
            // The text names a key of `globals`, looked up now, so later rebinding of that module
            // name does not change the default.
            return getitem(globals, name);
        }
        case Default::Kind::None:
        case Default::Kind::Required:
            break;
    }
    return none();
}

}  // namespace

SignatureClasses signature_classes() {
    namespace names = signature_names;
    Ref inspect = import("inspect");
    Ref parameter_class = getattr(inspect, names::Parameter);
    Ref positional_kind = getattr(parameter_class, names::POSITIONAL_OR_KEYWORD);
    Ref keyword_only_kind = getattr(parameter_class, names::KEYWORD_ONLY);
    return {std::move(inspect), std::move(parameter_class), std::move(positional_kind),
            std::move(keyword_only_kind)};
}

Ref build_signature(const FunctionSpec& spec, const SignatureClasses& classes,
                    const SignatureSource& source) {
    namespace names = signature_names;
    const auto positional = static_cast<Py_ssize_t>(spec.positional);
    // The index of the positional parameter that item 0 of `source.defaults` belongs to;
    // parameters before it get no default.
    const Py_ssize_t first_default = first_defaulted(spec, source.defaults.get());

    Ref parameters = new_list();
    // The names tuple is owned by `source` and tuples never change, so its items may stay borrowed
    // across the calls below.
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(source.parameter_names.get()); ++index) {
        PyObject* name = PyTuple_GET_ITEM(source.parameter_names.get(), index);
        Ref fallback;
        if (index < positional && index >= first_default && source.defaults) {
            fallback = Ref::borrow(PyTuple_GET_ITEM(source.defaults.get(), index - first_default));
        } else if (index >= positional && source.kwdefaults) {
            // The lookup can run a key's `__eq__`; `source` owns the dict, so it stays alive even
            // if the function's attribute is rebound.
            fallback = dict_get(source.kwdefaults, name);
        }
        Borrowed kind = index < positional ? classes.positional_kind : classes.keyword_only_kind;
        Ref parameter =
            signature_parameter(classes.parameter_class, name, kind, fallback, source.annotations);
        append(parameters, parameter);
    }
    Ref signature_class = getattr(classes.inspect, names::Signature);
    Ref returns = dict_get(source.annotations, names::return_key);
    // With no "return" key, Signature is given only the parameters and its return annotation stays
    // empty.
    if (!returns) return call(signature_class, parameters);
    return call_with_keywords(signature_class, names::return_annotation, parameters, returns);
}

Ref annotations_of(const FunctionSpec& spec, Borrowed parameter_names) {
    Ref annotations = new_dict();
    Py_ssize_t index = 0;
    for (const Parameter& parameter : spec) {
        PyObject* name = PyTuple_GET_ITEM(parameter_names.get(), index++);
        // Unannotated parameters get no key, so their annotation lookup later finds nothing and
        // falls back to Parameter.empty.
        if (parameter.annotation == nullptr) continue;
        Ref text = unicode(parameter.annotation);
        dict_set(annotations, name, text);
    }
    if (spec.returns != nullptr) {
        Ref text = unicode(spec.returns);
        dict_set(annotations, signature_names::return_key, text);
    }
    return annotations;
}

Ref defaults_of(const FunctionSpec& spec, Borrowed globals) {
    // Walks back over the trailing run of positional parameters with defaults. For example, with
    // kinds Required, Text, None, `first` ends at 1 and the tuple holds two values; if the last
    // one is Required, `first` stays at `positional` and the result is None.
    std::size_t first = spec.positional;
    while (first > 0 && spec.parameters[first - 1].defaults_to.kind != Default::Kind::Required)
        --first;
    if (first == spec.positional) return Ref();
    // PyTuple_SET_ITEM takes over each value. If default_value throws partway, the tuple is freed
    // with its unfilled slots still NULL.
    Ref defaults = checked(PyTuple_New(static_cast<Py_ssize_t>(spec.positional - first)));
    for (std::size_t index = first; index < spec.positional; ++index) {
        Ref value = default_value(spec.parameters[index].defaults_to, globals);
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(index - first), value.release());
    }
    return defaults;
}

Ref kwdefaults_of(const FunctionSpec& spec, Borrowed globals, Borrowed parameter_names) {
    Ref kwdefaults;
    for (std::size_t index = spec.positional; index < spec.count; ++index) {
        const Default& fallback = spec.parameters[index].defaults_to;
        if (fallback.kind == Default::Kind::Required) continue;
        // The dict is made only on the first defaulted keyword-only parameter, so with none the
        // result stays empty (None).
        if (!kwdefaults) kwdefaults = new_dict();
        Ref value = default_value(fallback, globals);
        dict_set(kwdefaults, PyTuple_GET_ITEM(parameter_names.get(), index), value);
    }
    return kwdefaults;
}

}  // namespace kx
