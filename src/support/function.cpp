#include "function.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "api.hpp"
#include "binder.hpp"
#include "call.hpp"
#include "signature.hpp"

namespace kx {
namespace {

// Where a namespace names the built-ins its code sees.
const Name builtins_key{"__builtins__"};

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
    // Whether `kwdefaults` is watched, so that `kept_kwdefaults` may keep what it gave.
    bool kwdefaults_watched;
    KeywordDefaults kept_kwdefaults;
};

FunctionObject* as_function(PyObject* object) {
    return reinterpret_cast<FunctionObject*>(object);
}

// One call of the function, from the interpreter or from another body; errors are C++ exceptions.
// Inlined into both entries.
[[gnu::always_inline]] inline Ref invoke(FunctionObject* self, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames,
                                         PyThreadState* thread_state) {
    // A body that reaches its own function again (through a rebound name or an override)
    // recurses on the C stack: bounded like any C call, it raises RecursionError instead.
    const RecursionGuard guard(thread_state != nullptr ? thread_state : PyThreadState_Get(),
                               " while calling a Python object");
    // The caller holds the function, and with it its namespace, for the whole call.
    const FunctionSpec& spec = *self->spec;
    const Call call(self->globals, self->builtins, guard.thread_state());
    // The caller's arguments stay alive for the call too, so a call that fills every parameter by
    // position can use them as they are.
    if (fills_every_parameter_by_position(spec, nargs, kwnames)) return spec.body(call, spec, args);
    // The binder owns the defaults it uses: a defaults lookup may run code that rebinds
    // `__defaults__` or `__kwdefaults__`.
    BoundArguments bound;
    KeywordDefaults* kept = self->kwdefaults_watched ? &self->kept_kwdefaults : nullptr;
    bind_arguments({spec, self->parameter_names, self->defaults, self->kwdefaults, kept}, args,
                   nargs, kwnames, bound);
    return spec.body(call, spec, bound.values.data());
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    return boundary([&] {
        return invoke(as_function(callable), args, PyVectorcall_NARGS(nargsf), kwnames, nullptr);
    });
}

// Forgets what was kept from `__kwdefaults__`. The epoch ends as well: a call may be in the middle
// of a lookup in the old dict (a key's `__eq__` is what replaces it), and what that lookup finds
// must not be kept for the calls after it. Only the function's own reference to the old dict goes,
// so no watcher sees the replacement: the old dict may live on, unchanged, elsewhere.
void forget_kept_kwdefaults(FunctionObject* self) {
    self->kwdefaults_watched = false;
    self->kept_kwdefaults = {};
    global_cache::end_epoch();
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
    forget_kept_kwdefaults(self);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->dict);
    return 0;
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

// A new dict is watched, so that its values can be kept between calls as they were for the old one.
int set_kwdefaults(PyObject* object, PyObject* value, void*) {
    FunctionObject* self = as_function(object);
    forget_kept_kwdefaults(self);
    if (set_optional(self->kwdefaults, value, is_dict,
                     "__kwdefaults__ must be set to a dict object") < 0)
        return -1;
    if (self->kwdefaults == nullptr) return 0;
    return boundary_status(
        [&] { self->kwdefaults_watched = global_cache::watch(self->kwdefaults); });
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

// inspect comes first: importing it may run code that rebinds the attributes read after it.
Ref signature_of(FunctionObject* self) {
    SignatureClasses classes = signature_classes();
    const SignatureSource source{Ref::borrow(self->parameter_names), Ref::borrow(self->defaults),
                                 Ref::borrow(self->kwdefaults), Ref::borrow(self->annotations)};
    return build_signature(*self->spec, classes, source);
}

PyObject* get_signature(PyObject* object, void*) {
    return boundary([&] { return signature_of(as_function(object)); });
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
    {Py_tp_dealloc, reinterpret_cast<void*>(native_function_dealloc)},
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
    .name = "kestrix.native_function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

Ref parameter_names_of(const FunctionSpec& spec) {
    Ref names = checked(PyTuple_New(static_cast<Py_ssize_t>(spec.count)));
    Py_ssize_t index = 0;
    for (const Parameter& parameter : spec)
        PyTuple_SET_ITEM(names.get(), index++, Py_NewRef(intern(parameter.name)));
    return names;
}

Ref qualname_of(const FunctionSpec& spec, const char* head) {
    if (head == nullptr) return Ref::borrow(intern(spec.name));
    return checked(PyUnicode_FromFormat("%s.%s", head, spec.name));
}

// The built-in names a function of this namespace sees, fixed when the function is made, as for a
// Python function: the namespace's `__builtins__` (a module stands for its dict), else the
// interpreter's own. Never the built-ins of whichever frame happens to call.
Ref builtins_of(Borrowed globals) {
    Ref builtins = dict_get(globals, builtins_key);
    if (!builtins) return Ref::borrow(PyEval_GetBuiltins());
    if (PyModule_Check(builtins.get())) return Ref::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}

}  // namespace

void native_function_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (as_function(object)->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
    function_clear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

Ref call_native_function(PyObject* function, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames, PyThreadState* thread_state) {
    return invoke(as_function(function), args, PyVectorcall_NARGS(nargsf), kwnames, thread_state);
}

Ref new_function_type(Borrowed module) {
    return checked(PyType_FromModuleAndSpec(module, &function_type_spec, nullptr));
}

Ref new_function(Borrowed type, const FunctionSpec& spec, const FunctionPlace& place) {
    Ref parameter_names = parameter_names_of(spec);
    Ref annotations = annotations_of(spec, parameter_names);
    Ref qualname = qualname_of(spec, place.qualname_head);
    Ref doc = spec.doc ? unicode(spec.doc) : none();
    Ref defaults = defaults_of(spec, place.globals);
    Ref kwdefaults = kwdefaults_of(spec, place.globals, parameter_names);
    Ref builtins = builtins_of(place.globals);

    auto* function_type = reinterpret_cast<PyTypeObject*>(type.get());
    global_cache::watch(place.globals);
    const bool kwdefaults_watched = kwdefaults && global_cache::watch(kwdefaults.get());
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
    self->defaults = defaults.release();
    self->kwdefaults = kwdefaults.release();
    self->kwdefaults_watched = kwdefaults_watched;
    self->annotations = annotations.release();
    return object;
}

}  // namespace kx
