#include "function.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "api.hpp"
#include "binder.hpp"

namespace kx {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* globals;
    PyObject* builtins;
    PyObject* parameter_names;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* object) {
    return reinterpret_cast<FunctionObject*>(object);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* self = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return boundary([&] {
        // A body that reaches its own function again (through a rebound name or an override)
        // recurses on the C stack: bounded like any C call, it raises RecursionError instead.
        const RecursionGuard guard(" while calling a Python object");
        // The caller holds the function, and with it its namespace, for the whole call.
        const FunctionSpec& spec = *self->spec;
        // The caller's arguments stay alive for the call too, so a call that fills every
        // parameter by position can use them as they are.
        if (fills_every_parameter_by_position(spec, nargs, kwnames)) {
            check_argument_types(spec, args);
            return spec.body(Call(self->globals, self->builtins, args));
        }
        // Held while binding: a defaults lookup may run code that rebinds `__defaults__`.
        Ref defaults = Ref::borrow(self->defaults);
        Ref kwdefaults = Ref::borrow(self->kwdefaults);
        BoundSlots slots;
        bind_arguments({spec, self->parameter_names, defaults.get(), kwdefaults.get()}, args, nargs,
                       kwnames, slots);
        std::array<PyObject*, kMaxParameters> values{};
        for (std::size_t index = 0; index < values.size(); ++index)
            values[index] = slots[index].get();
        check_argument_types(spec, values.data());
        return spec.body(Call(self->globals, self->builtins, values.data()));
    });
}

int function_traverse(PyObject* object, visitproc visit, void* arg) {
    FunctionObject* self = as_function(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->globals);
    Py_VISIT(self->builtins);
    Py_VISIT(self->parameter_names);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->defaults);
    Py_VISIT(self->kwdefaults);
    Py_VISIT(self->annotations);
    Py_VISIT(self->dict);
    return 0;
}

int function_clear(PyObject* object) {
    FunctionObject* self = as_function(object);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->builtins);
    Py_CLEAR(self->parameter_names);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->dict);
    return 0;
}

void function_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (as_function(object)->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
    function_clear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* object) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(object)->qualname, object);
}

// A function stored in a class becomes a method of its instances.
PyObject* function_get(PyObject* object, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(object);
    return PyMethod_New(object, instance);
}

// Replaces one owned attribute after `accept` has approved the new value.
template <class Accept>
int set_field(PyObject*& field, PyObject* value, Accept accept, const char* message) {
    if (value == nullptr || !accept(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int is_str(PyObject* value) {
    return PyUnicode_Check(value);
}
int is_tuple(PyObject* value) {
    return PyTuple_Check(value);
}
int is_dict(PyObject* value) {
    return PyDict_Check(value);
}

PyObject* get_name(PyObject* object, void*) {
    return Py_NewRef(as_function(object)->name);
}

int set_name(PyObject* object, PyObject* value, void*) {
    return set_field(as_function(object)->name, value, is_str,
                     "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* object, void*) {
    return Py_NewRef(as_function(object)->qualname);
}

int set_qualname(PyObject* object, PyObject* value, void*) {
    return set_field(as_function(object)->qualname, value, is_str,
                     "__qualname__ must be set to a string object");
}

PyObject* none_if_null(PyObject* value) {
    return Py_NewRef(value ? value : Py_None);
}

PyObject* get_defaults(PyObject* object, void*) {
    return none_if_null(as_function(object)->defaults);
}

// None (or deletion) removes the defaults, as for Python functions.
int set_optional(PyObject*& field, PyObject* value, int (*accept)(PyObject*), const char* message) {
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(field);
        return 0;
    }
    return set_field(field, value, accept, message);
}

int set_defaults(PyObject* object, PyObject* value, void*) {
    return set_optional(as_function(object)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* object, void*) {
    return none_if_null(as_function(object)->kwdefaults);
}

int set_kwdefaults(PyObject* object, PyObject* value, void*) {
    return set_optional(as_function(object)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* object, void*) {
    return Py_NewRef(as_function(object)->annotations);
}

int set_annotations(PyObject* object, PyObject* value, void*) {
    FunctionObject* self = as_function(object);
    if (value == nullptr) {
        PyObject* empty = PyDict_New();
        if (empty == nullptr) return -1;
        Py_SETREF(self->annotations, empty);
        return 0;
    }
    return set_field(self->annotations, value, is_dict,
                     "__annotations__ must be set to a dict object");
}

// `inspect.Parameter(name, kind, default=..., annotation=...)` for one parameter. `fallback` may be
// empty (no default).
Ref signature_parameter(PyObject* parameter_class, PyObject* name, PyObject* kind,
                        const Ref& fallback, PyObject* annotations) {
    static PyObject* const default_name = intern("default");
    static PyObject* const annotation_name = intern("annotation");
    static PyObject* const keywords = tuple_of({default_name, annotation_name}).release();
    static PyObject* const empty_name = intern("empty");
    Ref empty = getattr(parameter_class, empty_name);
    Ref annotation = dict_get(annotations, name);
    return call_vector(parameter_class,
                       std::array<PyObject*, 4>{name, kind, fallback ? fallback.get() : empty.get(),
                                                annotation ? annotation.get() : empty.get()},
                       keywords);
}

// Built on each access from the current defaults and annotations, so `inspect.signature()` and
// `help()` always describe what a call would do. Everything read from the function is owned first:
// looking a name up in these dicts can run a key's `__eq__`, which may rebind any of them.
Ref build_signature(FunctionObject* self) {
    static PyObject* const parameter_name = intern("Parameter");
    static PyObject* const signature_name = intern("Signature");
    static PyObject* const positional_name = intern("POSITIONAL_OR_KEYWORD");
    static PyObject* const keyword_only_name = intern("KEYWORD_ONLY");
    static PyObject* const return_name = intern("return");
    static PyObject* const return_annotation_name = intern("return_annotation");
    static PyObject* const return_keywords = tuple_of({return_annotation_name}).release();

    Ref inspect = checked(PyImport_ImportModule("inspect"));
    Ref parameter_class = getattr(inspect.get(), parameter_name);
    Ref positional_kind = getattr(parameter_class.get(), positional_name);
    Ref keyword_only_kind = getattr(parameter_class.get(), keyword_only_name);
    Ref annotations = Ref::borrow(self->annotations);
    Ref defaults = Ref::borrow(self->defaults);
    Ref kwdefaults = Ref::borrow(self->kwdefaults);
    Ref parameter_names = Ref::borrow(self->parameter_names);

    const FunctionSpec& spec = *self->spec;
    const auto declared = static_cast<Py_ssize_t>(spec.positional.size());
    const Py_ssize_t first_default = first_defaulted(spec, defaults.get());

    Ref parameters = new_list();
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(parameter_names.get()); ++index) {
        PyObject* name = PyTuple_GET_ITEM(parameter_names.get(), index);
        Ref fallback;
        PyObject* kind = keyword_only_kind.get();
        if (index < declared) {
            kind = positional_kind.get();
            if (index >= first_default)
                fallback = Ref::borrow(PyTuple_GET_ITEM(defaults.get(), index - first_default));
        } else if (kwdefaults) {
            fallback = dict_get(kwdefaults.get(), name);
        }
        Ref parameter =
            signature_parameter(parameter_class.get(), name, kind, fallback, annotations.get());
        append(parameters.get(), parameter.get());
    }
    Ref signature_class = getattr(inspect.get(), signature_name);
    Ref returns = dict_get(annotations.get(), return_name);
    if (!returns) return call(signature_class.get(), parameters.get());
    return call_vector(signature_class.get(),
                       std::array<PyObject*, 2>{parameters.get(), returns.get()}, return_keywords);
}

PyObject* get_signature(PyObject* object, void*) {
    return boundary([&] { return build_signature(as_function(object)); });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "kestrix.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The `__annotations__` dict: parameter annotations in parameter order, then "return".
Ref annotations_of(const FunctionSpec& spec, PyObject* parameter_names) {
    Ref annotations = new_dict();
    Py_ssize_t index = 0;
    for (auto group : {spec.positional, spec.keyword_only}) {
        for (const Parameter& parameter : group) {
            PyObject* name = PyTuple_GET_ITEM(parameter_names, index++);
            if (parameter.annotation == nullptr) continue;
            Ref text = unicode(parameter.annotation);
            dict_set(annotations.get(), name, text.get());
        }
    }
    if (spec.return_annotation != nullptr) {
        Ref text = unicode(spec.return_annotation);
        dict_set(annotations.get(), intern("return"), text.get());
    }
    return annotations;
}

Ref parameter_names_of(const FunctionSpec& spec) {
    const std::size_t count = spec.positional.size() + spec.keyword_only.size();
    if (count > kMaxParameters) {
        PyErr_Format(PyExc_SystemError, "%s() declares too many parameters", spec.name);
        throw_python_error();
    }
    Ref names = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    Py_ssize_t index = 0;
    for (auto group : {spec.positional, spec.keyword_only}) {
        for (const Parameter& parameter : group) {
            PyTuple_SET_ITEM(names.get(), index++, Py_NewRef(intern(parameter.name)));
        }
    }
    return names;
}

Ref qualname_of(const FunctionSpec& spec, const char* head) {
    if (head == nullptr) return Ref::borrow(intern(spec.name));
    return checked(PyUnicode_FromFormat("%s.%s", head, spec.name));
}

// Late binding reads module-level names on every call, yet a module namespace rarely changes after
// import. A dict watcher on each namespace ends the current epoch on any change to it, so a lookup
// may reuse what it found during the same epoch. The entries hold borrowed pointers: the watched
// dict keeps each value alive until it changes, and a change ends the epoch before it happens.
// Plain pointers and integers only, so nothing here outlives the interpreter in a destructor.
struct GlobalEntry {
    PyObject* globals;
    PyObject* name;
    PyObject* value;
    std::uint64_t epoch;  // 0 never matches
};

constexpr int kNoWatcherYet = -1;
constexpr int kNoWatcherAvailable = -2;

std::uint64_t namespace_epoch = 1;
std::array<GlobalEntry, 64> global_cache{};
int namespace_watcher = kNoWatcherYet;

int end_namespace_epoch(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++namespace_epoch;
    return 0;
}

// An interpreter has only a few dict watcher slots. When none is left, the names are simply looked
// up every time: slower, never wrong.
void watch_namespace(PyObject* globals) {
    if (namespace_watcher == kNoWatcherYet) {
        namespace_watcher = PyDict_AddWatcher(end_namespace_epoch);
        if (namespace_watcher < 0) {
            PyErr_Clear();
            namespace_watcher = kNoWatcherAvailable;
        }
    }
    if (namespace_watcher >= 0) checked_status(PyDict_Watch(namespace_watcher, globals));
}

// Names are interned, so their addresses are stable and spread well enough to index the cache.
GlobalEntry& global_entry(PyObject* name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name);
    return global_cache[(address >> 4) % global_cache.size()];
}

// The built-in names a function of this namespace sees, fixed when the function is made, as for a
// Python function: the namespace's `__builtins__` (a module stands for its dict), else the
// interpreter's own. Never the built-ins of whichever frame happens to call.
Ref builtins_of(PyObject* globals) {
    static PyObject* const builtins_name = intern("__builtins__");
    Ref builtins = dict_get(globals, builtins_name);
    if (!builtins) return Ref::borrow(PyEval_GetBuiltins());
    if (PyModule_Check(builtins.get())) return Ref::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}

}  // namespace

Ref Call::global(PyObject* name) const {
    GlobalEntry& entry = global_entry(name);
    if (entry.name == name && entry.globals == globals_ && entry.epoch == namespace_epoch)
        return Ref::borrow(entry.value);
    if (Ref value = dict_get(globals_, name)) {
        if (namespace_watcher >= 0) entry = {globals_, name, value.get(), namespace_epoch};
        return value;
    }
    if (PyDict_Check(builtins_)) {
        if (Ref value = dict_get(builtins_, name)) return value;
    } else if (PyObject* value = PyObject_GetItem(builtins_, name)) {
        return Ref::steal(value);
    } else if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        throw_python_error();
    } else {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_python_error();
}

Ref new_function_type(PyObject* module) {
    return checked(PyType_FromModuleAndSpec(module, &function_type_spec, nullptr));
}

Ref new_function(PyObject* type, const FunctionSpec& spec, const FunctionPlace& place,
                 PyObject* defaults, PyObject* kwdefaults) {
    Ref parameter_names = parameter_names_of(spec);
    Ref annotations = annotations_of(spec, parameter_names.get());
    Ref qualname = qualname_of(spec, place.qualname_head);
    Ref doc = spec.doc ? unicode(spec.doc) : Ref::borrow(Py_None);

    Ref builtins = builtins_of(place.globals);

    auto* function_type = reinterpret_cast<PyTypeObject*>(type);
    watch_namespace(place.globals);
    Ref object = checked(function_type->tp_alloc(function_type, 0));
    FunctionObject* self = as_function(object.get());
    self->vectorcall = function_vectorcall;
    self->spec = &spec;
    self->globals = Py_NewRef(place.globals);
    self->builtins = builtins.release();
    self->parameter_names = parameter_names.release();
    self->name = Py_NewRef(intern(spec.name));
    self->qualname = qualname.release();
    self->module = Py_NewRef(place.module_name);
    self->doc = doc.release();
    self->defaults = defaults ? Py_NewRef(defaults) : nullptr;
    self->kwdefaults = kwdefaults ? Py_NewRef(kwdefaults) : nullptr;
    self->annotations = annotations.release();
    return object;
}

}  // namespace kx
