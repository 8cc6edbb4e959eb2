/* The floor: what `_profile_key` and `skill_allowed` cost when written by hand in plain C.
 *
 * This extension is a measuring stick for the benchmark only; it is never built into or shipped
 * with the package (benchmarks/floor/build.py compiles it on demand into build/floor/). Each of
 * its two types is a plain callable with vectorcall whose instances do the work of one packaging
 * function, step for step:
 *
 * - `ProfileKey(table, error_class)` does the work of `_profile_key(profile, artifact)`: the exact
 *   str tests of both arguments, the "dev"/"internal" test, `table.get(profile)` and its truth
 *   value, `.get(artifact)` on the profile's mapping, the exact str test of the result, and the
 *   same SkillReleaseManifestError messages.
 * - `SkillAllowed(profile_key, loader)` does the work of
 *   `skill_allowed(skill_name, *, profile, artifact, manifest=None, templates_dir=None)`: the exact
 *   type tests of the arguments, the unrestricted profiles, the given manifest or
 *   `loader(templates_dir)`, the admission key through a real call of `profile_key(profile,
 *   artifact)` (the product calls its module's `_profile_key` too), then "default", "skills" and
 *   the entry with `{}` fallbacks, the entry's flag or the default's, and its truth value.
 *
 * Everything the product must do besides the work itself is left out here:
 * - No defaults are read at each call: the defaults of `manifest` and `templates_dir` are the
 *   constant None, while the product reads `__kwdefaults__` (a dict the caller may replace or
 *   change) on every call that leaves them out. There is no `__defaults__`, `__kwdefaults__`,
 *   `__signature__`, `__annotations__` or `__dict__` at all.
 * - No late binding: `_PROFILE_KEYS`, `SkillReleaseManifestError`, `_profile_key` and
 *   `load_release_manifest` are the objects passed to the constructor, never looked up again,
 *   while the product reads each from its module namespace at every use.
 * - No general binder: `ProfileKey` takes exactly two positional arguments and no keywords;
 *   `SkillAllowed` takes `skill_name` by position or keyword and the rest by keyword, matching
 *   names by identity first. Refused calls get short fixed messages, not the interpreter-style
 *   argument messages (counts, "multiple values", "needs keyword-only argument" ...), and a refused
 *   subclass of str or dict gets no note.
 * - No recursion guard: the floor calls only the objects it was given, so it cannot reach itself
 *   through a rebound name.
 * - No C++ exceptions or owning wrapper: errors are NULL returns, references are counted by hand.
 *
 * What it keeps, because the product cannot drop it: the exact-type tests of the arguments (they
 * are pointer compares), owned references wherever code may run in between (a dict lookup can run
 * a stored key's __eq__, a truth test a __bool__), and the generic paths for holders that are not
 * exact dicts (their own `get` method). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <string.h>

static PyObject *s_dev, *s_internal, *s_default, *s_skills, *s_get;
static PyObject *s_keywords[5]; /* skill_name, profile, artifact, manifest, templates_dir */

/* Equality of two exact str objects; equal texts share length and kind. */
static int
same_text(PyObject *a, PyObject *b)
{
    if (a == b) {
        return 1;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    if (length != PyUnicode_GET_LENGTH(b) || kind != (int)PyUnicode_KIND(b)) {
        return 0;
    }
    return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)length * (size_t)kind) == 0;
}

static int
is_unrestricted(PyObject *profile)
{
    return same_text(profile, s_dev) || same_text(profile, s_internal);
}

/* mapping.get(key, fallback) as a new reference; an exact dict is read directly. */
static PyObject *
mapping_get(PyObject *mapping, PyObject *key, PyObject *fallback)
{
    if (PyDict_CheckExact(mapping)) {
        PyObject *value = PyDict_GetItemWithError(mapping, key);
        if (value == NULL && PyErr_Occurred()) {
            return NULL;
        }
        return Py_NewRef(value != NULL ? value : fallback);
    }
    if (fallback == Py_None) {
        return PyObject_CallMethodOneArg(mapping, s_get, key);
    }
    return PyObject_CallMethodObjArgs(mapping, s_get, key, fallback, NULL);
}

/* holder.get(key, {}): a new empty dict only when one is needed. */
static PyObject *
get_or_empty(PyObject *holder, PyObject *key)
{
    if (PyDict_CheckExact(holder)) {
        PyObject *value = PyDict_GetItemWithError(holder, key);
        if (value != NULL) {
            return Py_NewRef(value);
        }
        return PyErr_Occurred() ? NULL : PyDict_New();
    }
    PyObject *empty = PyDict_New();
    if (empty == NULL) {
        return NULL;
    }
    PyObject *value = PyObject_CallMethodObjArgs(holder, s_get, key, empty, NULL);
    Py_DECREF(empty);
    return value;
}

static PyObject *
refuse(const char *name, const char *expected, PyObject *value)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value)->tp_name);
    return NULL;
}

/* raise error_class(head + tail) */
static PyObject *
raise_error(PyObject *error_class, const char *head, PyObject *tail)
{
    PyObject *prefix = PyUnicode_FromString(head);
    if (prefix == NULL) {
        return NULL;
    }
    PyObject *message = PyUnicode_Concat(prefix, tail);
    Py_DECREF(prefix);
    if (message == NULL) {
        return NULL;
    }
    PyErr_SetObject(error_class, message);
    Py_DECREF(message);
    return NULL;
}

/* --- ProfileKey ------------------------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *table;
    PyObject *error_class;
} ProfileKey;

/* head + tail, consuming `head` (which may be NULL after a failure). */
static PyObject *
append_text(PyObject *head, PyObject *tail)
{
    if (head == NULL || tail == NULL) {
        Py_XDECREF(head);
        Py_XDECREF(tail);
        return NULL;
    }
    PyObject *joined = PyUnicode_Concat(head, tail);
    Py_DECREF(head);
    Py_DECREF(tail);
    return joined;
}

/* raise error_class("profile " + repr(profile) + " 不支持产物类型 " + repr(artifact)); the format
 * string of PyUnicode_FromFormat must be ASCII, so the texts are joined by hand. */
static PyObject *
unsupported_artifact(PyObject *error_class, PyObject *profile, PyObject *artifact)
{
    PyObject *tail = PyObject_Repr(profile);
    tail = append_text(tail, tail ? PyUnicode_FromString(" 不支持产物类型 ") : NULL);
    tail = append_text(tail, tail ? PyObject_Repr(artifact) : NULL);
    if (tail != NULL) {
        raise_error(error_class, "profile ", tail);
        Py_DECREF(tail);
    }
    return NULL;
}

static PyObject *
profile_key_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    ProfileKey *self = (ProfileKey *)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "_profile_key() takes exactly 2 positional arguments");
        return NULL;
    }
    PyObject *profile = args[0];
    PyObject *artifact = args[1];
    if (!PyUnicode_CheckExact(profile)) {
        return refuse("profile", "str", profile);
    }
    if (!PyUnicode_CheckExact(artifact)) {
        return refuse("artifact", "str", artifact);
    }
    if (is_unrestricted(profile)) {
        Py_RETURN_NONE;
    }
    PyObject *artifacts = mapping_get(self->table, profile, Py_None);
    if (artifacts == NULL) {
        return NULL;
    }
    int known = PyObject_IsTrue(artifacts);
    if (known <= 0) {
        Py_DECREF(artifacts);
        return known < 0 ? NULL
                         : raise_error(self->error_class, "未知 Skill 构建 profile: ", profile);
    }
    PyObject *key = mapping_get(artifacts, artifact, Py_None);
    Py_DECREF(artifacts);
    if (key == NULL) {
        return NULL;
    }
    if (key == Py_None) {
        Py_DECREF(key);
        return unsupported_artifact(self->error_class, profile, artifact);
    }
    if (!PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(key)->tp_name);
        Py_DECREF(key);
        return NULL;
    }
    return key;
}

static PyObject *
profile_key_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *table, *error_class;
    if (!PyArg_ParseTuple(args, "OO:ProfileKey", &table, &error_class)) {
        return NULL;
    }
    (void)kwargs;
    ProfileKey *self = PyObject_GC_New(ProfileKey, type);
    if (self == NULL) {
        return NULL;
    }
    self->vectorcall = profile_key_call;
    self->table = Py_NewRef(table);
    self->error_class = Py_NewRef(error_class);
    PyObject_GC_Track(self);
    return (PyObject *)self;
}

static int
profile_key_traverse(PyObject *object, visitproc visit, void *arg)
{
    ProfileKey *self = (ProfileKey *)object;
    Py_VISIT(self->table);
    Py_VISIT(self->error_class);
    return 0;
}

static int
profile_key_clear(PyObject *object)
{
    ProfileKey *self = (ProfileKey *)object;
    Py_CLEAR(self->table);
    Py_CLEAR(self->error_class);
    return 0;
}

static void
profile_key_dealloc(PyObject *object)
{
    PyObject_GC_UnTrack(object);
    profile_key_clear(object);
    PyObject_GC_Del(object);
}

static PyTypeObject ProfileKey_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_kx_floor.ProfileKey",
    .tp_basicsize = sizeof(ProfileKey),
    .tp_dealloc = profile_key_dealloc,
    .tp_vectorcall_offset = offsetof(ProfileKey, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = profile_key_traverse,
    .tp_clear = profile_key_clear,
    .tp_new = profile_key_new,
};

/* --- SkillAllowed ---------------------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *profile_key;
    PyObject *loader;
} SkillAllowed;

/* The parameter a keyword names: interned names by identity in declaration order, any other str
 * by value; -1 for none. */
static int
keyword_index(PyObject *keyword)
{
    for (int index = 0; index < 5; ++index) {
        if (s_keywords[index] == keyword) {
            return index;
        }
    }
    if (!PyUnicode_Check(keyword)) {
        return -1;
    }
    for (int index = 0; index < 5; ++index) {
        if (PyUnicode_Compare(s_keywords[index], keyword) == 0) {
            return index;
        }
    }
    return -1;
}

/* The decision once the arguments are bound and tested. */
static PyObject *
skill_allowed_body(SkillAllowed *self, PyObject *skill_name, PyObject *profile,
                   PyObject *artifact, PyObject *given, PyObject *templates_dir)
{
    if (is_unrestricted(profile)) {
        Py_RETURN_TRUE;
    }
    PyObject *manifest;
    /* `given` is an exact dict or None, whose truth value no code can change. */
    if (given != Py_None && PyDict_GET_SIZE(given) != 0) {
        manifest = Py_NewRef(given);
    }
    else {
        manifest = PyObject_CallOneArg(self->loader, templates_dir);
        if (manifest == NULL) {
            return NULL;
        }
    }
    PyObject *pair[2] = {profile, artifact};
    PyObject *key = PyObject_Vectorcall(self->profile_key, pair, 2, NULL);
    if (key == NULL) {
        Py_DECREF(manifest);
        return NULL;
    }
    PyObject *result = NULL, *fallbacks = NULL, *skills = NULL, *entry = NULL;
    PyObject *fallback = NULL, *flag = NULL;
    if (key == Py_None) {
        result = Py_NewRef(Py_True);
        goto done;
    }
    if ((fallbacks = get_or_empty(manifest, s_default)) == NULL) {
        goto done;
    }
    if ((skills = get_or_empty(manifest, s_skills)) == NULL) {
        goto done;
    }
    if ((entry = get_or_empty(skills, skill_name)) == NULL) {
        goto done;
    }
    if (!PyDict_Check(entry)) {
        Py_SETREF(entry, PyDict_New());
        if (entry == NULL) {
            goto done;
        }
    }
    if ((fallback = mapping_get(fallbacks, key, Py_False)) == NULL) {
        goto done;
    }
    if ((flag = mapping_get(entry, key, fallback)) == NULL) {
        goto done;
    }
    int truth = PyObject_IsTrue(flag);
    if (truth >= 0) {
        result = Py_NewRef(truth ? Py_True : Py_False);
    }
done:
    Py_XDECREF(flag);
    Py_XDECREF(fallback);
    Py_XDECREF(entry);
    Py_XDECREF(skills);
    Py_XDECREF(fallbacks);
    Py_DECREF(key);
    Py_DECREF(manifest);
    return result;
}

static PyObject *
skill_allowed_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[5] = {NULL, NULL, NULL, NULL, NULL};
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "skill_allowed() takes at most 1 positional argument");
        return NULL;
    }
    if (nargs == 1) {
        bound[0] = args[0];
    }
    if (kwnames != NULL) {
        Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            int index = keyword_index(PyTuple_GET_ITEM(kwnames, k));
            if (index < 0 || bound[index] != NULL) {
                PyErr_SetString(PyExc_TypeError, "skill_allowed() got a bad keyword argument");
                return NULL;
            }
            bound[index] = args[nargs + k];
        }
    }
    if (bound[0] == NULL || bound[1] == NULL || bound[2] == NULL) {
        PyErr_SetString(PyExc_TypeError, "skill_allowed() misses a required argument");
        return NULL;
    }
    PyObject *manifest = bound[3] != NULL ? bound[3] : Py_None;
    PyObject *templates_dir = bound[4] != NULL ? bound[4] : Py_None;
    if (!PyUnicode_CheckExact(bound[0])) {
        return refuse("skill_name", "str", bound[0]);
    }
    if (!PyUnicode_CheckExact(bound[1])) {
        return refuse("profile", "str", bound[1]);
    }
    if (!PyUnicode_CheckExact(bound[2])) {
        return refuse("artifact", "str", bound[2]);
    }
    if (manifest != Py_None && !PyDict_CheckExact(manifest)) {
        return refuse("manifest", "dict", manifest);
    }
    return skill_allowed_body((SkillAllowed *)callable, bound[0], bound[1], bound[2], manifest,
                              templates_dir);
}

static PyObject *
skill_allowed_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *profile_key, *loader;
    if (!PyArg_ParseTuple(args, "OO:SkillAllowed", &profile_key, &loader)) {
        return NULL;
    }
    (void)kwargs;
    SkillAllowed *self = PyObject_GC_New(SkillAllowed, type);
    if (self == NULL) {
        return NULL;
    }
    self->vectorcall = skill_allowed_call;
    self->profile_key = Py_NewRef(profile_key);
    self->loader = Py_NewRef(loader);
    PyObject_GC_Track(self);
    return (PyObject *)self;
}

static int
skill_allowed_traverse(PyObject *object, visitproc visit, void *arg)
{
    SkillAllowed *self = (SkillAllowed *)object;
    Py_VISIT(self->profile_key);
    Py_VISIT(self->loader);
    return 0;
}

static int
skill_allowed_clear(PyObject *object)
{
    SkillAllowed *self = (SkillAllowed *)object;
    Py_CLEAR(self->profile_key);
    Py_CLEAR(self->loader);
    return 0;
}

static void
skill_allowed_dealloc(PyObject *object)
{
    PyObject_GC_UnTrack(object);
    skill_allowed_clear(object);
    PyObject_GC_Del(object);
}

static PyTypeObject SkillAllowed_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_kx_floor.SkillAllowed",
    .tp_basicsize = sizeof(SkillAllowed),
    .tp_dealloc = skill_allowed_dealloc,
    .tp_vectorcall_offset = offsetof(SkillAllowed, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = skill_allowed_traverse,
    .tp_clear = skill_allowed_clear,
    .tp_new = skill_allowed_new,
};

/* --- Nop: the interpreter's own cost of calling a vectorcall object -------------------------- */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} Nop;

static PyObject *
nop_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    (void)callable;
    (void)args;
    (void)nargsf;
    (void)kwnames;
    Py_RETURN_NONE;
}

static PyObject *
nop_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    (void)args;
    (void)kwargs;
    Nop *self = PyObject_New(Nop, type);
    if (self != NULL) {
        self->vectorcall = nop_call;
    }
    return (PyObject *)self;
}

static PyTypeObject Nop_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_kx_floor.Nop",
    .tp_basicsize = sizeof(Nop),
    .tp_dealloc = (destructor)PyObject_Free,
    .tp_vectorcall_offset = offsetof(Nop, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_new = nop_new,
};

/* --- module ---------------------------------------------------------------------------------- */

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "_kx_floor",
    .m_doc = "Hand-written floor of two packaging calls, for the benchmark only.",
    .m_size = -1,
};

static int
intern_all(void)
{
    static const char *const keywords[5] = {"skill_name", "profile", "artifact", "manifest",
                                            "templates_dir"};
    if ((s_dev = PyUnicode_InternFromString("dev")) == NULL ||
        (s_internal = PyUnicode_InternFromString("internal")) == NULL ||
        (s_default = PyUnicode_InternFromString("default")) == NULL ||
        (s_skills = PyUnicode_InternFromString("skills")) == NULL ||
        (s_get = PyUnicode_InternFromString("get")) == NULL) {
        return -1;
    }
    for (int index = 0; index < 5; ++index) {
        if ((s_keywords[index] = PyUnicode_InternFromString(keywords[index])) == NULL) {
            return -1;
        }
    }
    return 0;
}

PyMODINIT_FUNC
PyInit__kx_floor(void)
{
    if (intern_all() < 0 || PyType_Ready(&ProfileKey_Type) < 0 ||
        PyType_Ready(&SkillAllowed_Type) < 0 || PyType_Ready(&Nop_Type) < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) {
        return NULL;
    }
    if (PyModule_AddObjectRef(module, "ProfileKey", (PyObject *)&ProfileKey_Type) < 0 ||
        PyModule_AddObjectRef(module, "SkillAllowed", (PyObject *)&SkillAllowed_Type) < 0 ||
        PyModule_AddObjectRef(module, "Nop", (PyObject *)&Nop_Type) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
