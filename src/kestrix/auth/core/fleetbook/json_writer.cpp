#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "support/api.hpp"
#include "support/compat.hpp"

#include "names.hpp"

namespace fleetbook {
namespace {

using kx::Borrowed;
using kx::Ref;

const kx::Name json_encoder_class{"JSONEncoder"};
const kx::Name builtins_key{"__builtins__"};
const kx::Name text_io_wrapper{"TextIOWrapper"};
const kx::Name buffer_attr{"buffer"};
const kx::Name encoding_attr{"encoding"};
const kx::Name errors_attr{"errors"};

// The built-in names the encoder's methods read when they run (the rest it binds as defaults of
// _make_iterencode when the module is imported, and those defaults are watched with the function).
constexpr const char* kBuiltinsRead[] = {"isinstance", "str", "list", "tuple", "float"};

// --- What json.dumps reads when it runs
// -----------------------------------------------------------
//
// Everything is compared by identity with what start-up saw, and every object seen is kept alive,
// so an address cannot come back as another object. The comparisons run no Python code.

// One name of a namespace and the object it was bound to.
struct Binding {
    PyObject* dict;
    PyObject* name;
    PyObject* value;

    bool unchanged() const {
        PyObject* now = PyDict_GetItemWithError(dict, name);
        if (now == nullptr && PyErr_Occurred()) PyErr_Clear();
        return now == value;
    }
};

// A dict's items in order: a dict that gained, lost, reordered or rebound an entry no longer
// matches.
struct DictItems {
    PyObject* dict;
    PyObject* items;  // a tuple: key, value, key, value, ...

    bool unchanged() const {
        const Py_ssize_t count = PyTuple_GET_SIZE(items);
        if (PyDict_GET_SIZE(dict) * 2 != count) return false;
        Py_ssize_t position = 0;
        Py_ssize_t at = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (at + 1 >= count || key != PyTuple_GET_ITEM(items, at) ||
                value != PyTuple_GET_ITEM(items, at + 1))
                return false;
            at += 2;
        }
        return at == count;
    }
};

// What a Python function runs: its code and its defaults (`__globals__` and `__closure__` cannot be
// rebound).
struct FunctionParts {
    PyObject* function;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;

    bool unchanged() const {
        return PyFunction_GetCode(function) == code &&
               PyFunction_GetDefaults(function) == defaults &&
               PyFunction_GetKwDefaults(function) == kwdefaults;
    }
};

struct StandardJson {
    PyObject* json = nullptr;  // null: the machinery did not look like the standard library's
    PyObject* encoder_class = nullptr;
    PyObject* encoder_mro = nullptr;
    std::vector<Binding> bindings;
    std::vector<DictItems> dicts;
    std::vector<FunctionParts> functions;

    bool unchanged(Borrowed now) const {
        if (json == nullptr || now.get() != json || !PyModule_CheckExact(now)) return false;
        if (reinterpret_cast<PyTypeObject*>(encoder_class)->tp_mro != encoder_mro) return false;
        return std::ranges::all_of(bindings, &Binding::unchanged) &&
               std::ranges::all_of(dicts, &DictItems::unchanged) &&
               std::ranges::all_of(functions, &FunctionParts::unchanged);
    }
};

// The text file the save writes through, as io.open makes it.
struct StandardTextFile {
    PyObject* open = nullptr;
    PyTypeObject* type = nullptr;
};

// Filled once at start-up; plain pointers holding references for the life of the process.
StandardJson standard_json;
StandardTextFile standard_text_file;

PyObject* kept(Borrowed object) {
    return Py_NewRef(object.get());
}

Ref items_of(Borrowed dict) {
    Ref items = kx::checked(PyTuple_New(2 * PyDict_GET_SIZE(dict.get())));
    Py_ssize_t position = 0;
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        PyTuple_SET_ITEM(items.get(), at++, Py_NewRef(key));
        PyTuple_SET_ITEM(items.get(), at++, Py_NewRef(value));
    }
    return items;
}

void watch_items(StandardJson& state, Borrowed dict) {
    Ref items = items_of(dict);
    state.dicts.push_back({kept(dict), items.release()});
}

void watch_function(StandardJson& state, Borrowed function) {
    if (!PyFunction_Check(function.get())) return;
    PyObject* kwdefaults = PyFunction_GetKwDefaults(function);
    state.functions.push_back({kept(function), kept(PyFunction_GetCode(function)),
                               Py_XNewRef(PyFunction_GetDefaults(function)),
                               Py_XNewRef(kwdefaults)});
    if (kwdefaults != nullptr) watch_items(state, kwdefaults);
}

void watch_binding(StandardJson& state, Borrowed dict, Borrowed name) {
    Ref value = kx::dict_get(dict, name);
    state.bindings.push_back({kept(dict), kept(name), value.release()});
}

// The namespace's own dict and every function in it.
void watch_namespace(StandardJson& state, Borrowed dict) {
    watch_items(state, dict);
    Ref items = items_of(dict);
    for (Py_ssize_t at = 1; at < PyTuple_GET_SIZE(items.get()); at += 2)
        watch_function(state, PyTuple_GET_ITEM(items.get(), at));
}

// The state of a json module that is the standard library's as far as the writer can see, or an
// empty one (never matching) for anything else.
StandardJson standard_json_of(Borrowed json) {
    StandardJson state;
    if (!PyModule_CheckExact(json)) return state;
    Ref encoder = kx::import("json.encoder");
    PyObject* json_dict = PyModule_GetDict(json);
    Ref dumps = kx::dict_get(json_dict, names::dumps);
    Ref encoder_class = kx::dict_get(json_dict, json_encoder_class);
    if (!dumps || !PyFunction_Check(dumps.get()) || !encoder_class ||
        !PyType_Check(encoder_class.get()) || !PyModule_CheckExact(encoder.get()))
        return state;
    PyObject* encoder_dict = PyModule_GetDict(encoder.get());
    Ref builtins = kx::dict_get(encoder_dict, builtins_key);
    if (!builtins || !PyDict_Check(builtins.get())) return state;
    watch_binding(state, json_dict, names::dumps);
    watch_binding(state, json_dict, json_encoder_class);
    watch_function(state, dumps);
    watch_namespace(state, encoder_dict);
    auto* type = reinterpret_cast<PyTypeObject*>(encoder_class.get());
    Ref class_dict = kx::checked(PyType_GetDict(type));
    watch_namespace(state, class_dict);
    for (const char* name : kBuiltinsRead) {
        Ref key = kx::checked(PyUnicode_InternFromString(name));
        watch_binding(state, builtins, key);
    }
    state.encoder_class = encoder_class.release();
    state.encoder_mro = kept(type->tp_mro);
    state.json = kept(json);
    return state;
}

// --- The writer ----------------------------------------------------------------------------------

// Thrown where the native writer cannot be sure to match json.dumps; any Python error of the
// attempt has been cleared. The document then goes through json.dumps as a whole.
struct StepAside final : std::exception {
    const char* what() const noexcept override { return "the document goes through json.dumps"; }
};

[[noreturn]] void step_aside() {
    throw StepAside{};
}

// After a failed C-API call: whatever failed, json.dumps meets it again and reports it as its own.
[[noreturn]] void step_aside_from_error() {
    PyErr_Clear();
    step_aside();
}

// The text as it is made, in a bytes object that becomes the result without a copy.
class ByteSink {
  public:
    ByteSink() { resize(kFirstCapacity); }
    ~ByteSink() { Py_XDECREF(bytes_); }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Room for at least `count` more bytes, to be filled and then committed.
    char* room(Py_ssize_t count) {
        if (capacity_ - size_ < count) resize(std::max(2 * capacity_, size_ + count));
        return PyBytes_AS_STRING(bytes_) + size_;
    }
    void commit(Py_ssize_t count) { size_ += count; }

    void append(const char* text, Py_ssize_t count) {
        std::memcpy(room(count), text, static_cast<std::size_t>(count));
        commit(count);
    }
    template <std::size_t size>
    void append(const char (&text)[size]) {
        append(text, static_cast<Py_ssize_t>(size - 1));
    }
    void append(char byte) {
        *room(1) = byte;
        commit(1);
    }

    Ref finish() {
        resize(size_);
        return Ref::steal(std::exchange(bytes_, nullptr));
    }

  private:
    static constexpr Py_ssize_t kFirstCapacity = 4096;

    // A failed resize leaves `bytes_` null.
    void resize(Py_ssize_t capacity) {
        if (bytes_ == nullptr) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, capacity);
        } else if (_PyBytes_Resize(&bytes_, capacity) < 0) {
            bytes_ = nullptr;
        }
        if (bytes_ == nullptr) {
            step_aside_from_error();
        }
        capacity_ = capacity;
    }

    PyObject* bytes_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// One code point below U+0080 as json's encode_basestring writes it (ensure_ascii=False): only the
// quote, the backslash and the control characters are escaped.
char* put_ascii(char* out, Py_UCS4 code) {
    if (code >= 0x20 && code != '"' && code != '\\') {
        *out++ = static_cast<char>(code);
        return out;
    }
    *out++ = '\\';
    switch (code) {
        case '"':
        case '\\':
            *out++ = static_cast<char>(code);
            return out;
        case '\n':
            *out++ = 'n';
            return out;
        case '\r':
            *out++ = 'r';
            return out;
        case '\t':
            *out++ = 't';
            return out;
        case '\b':
            *out++ = 'b';
            return out;
        case '\f':
            *out++ = 'f';
            return out;
        default:
            break;
    }
    const char escape[] = {'u', '0', '0', kHexDigits[code >> 4], kHexDigits[code & 0xf]};
    std::memcpy(out, escape, sizeof escape);
    return out + sizeof escape;
}

// The UTF-8 of the code points, escaped as above. A surrogate (which the strict UTF-8 encoding of
// the written text refuses) sends the document to the standard path, where it fails as it always
// did.
template <class Unit>
char* put_code_points(char* out, const Unit* units, Py_ssize_t length) {
    for (Py_ssize_t index = 0; index < length; ++index) {
        const Py_UCS4 code = units[index];
        if (code < 0x80) {
            out = put_ascii(out, code);
        } else if (code < 0x800) {
            *out++ = static_cast<char>(0xc0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            if (code >= 0xd800 && code <= 0xdfff) step_aside();
            *out++ = static_cast<char>(0xe0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (code & 0x3f));
        } else {
            *out++ = static_cast<char>(0xf0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (code & 0x3f));
        }
    }
    return out;
}

// The most bytes one code point can take: an escape, \u00XX.
constexpr Py_ssize_t kWidestCodePoint = 6;

// A str, quoted.
void put_string(ByteSink& sink, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length > (PY_SSIZE_T_MAX - 2) / kWidestCodePoint) step_aside();
    char* const start = sink.room(kWidestCodePoint * length + 2);
    char* out = start;
    *out++ = '"';
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            out = put_code_points(out, PyUnicode_1BYTE_DATA(text), length);
            break;
        case PyUnicode_2BYTE_KIND:
            out = put_code_points(out, PyUnicode_2BYTE_DATA(text), length);
            break;
        default:
            out = put_code_points(out, PyUnicode_4BYTE_DATA(text), length);
            break;
    }
    *out++ = '"';
    sink.commit(out - start);
}

// int.__repr__ of an exact int. Beyond 64 bits the interpreter's own repr makes the digits (and
// refuses more than sys.get_int_max_str_digits(), which json.dumps then reports).
void put_integer(ByteSink& sink, PyObject* number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) {
            step_aside_from_error();
        }
        constexpr Py_ssize_t kDigits = 24;
        char* const start = sink.room(kDigits);
        const auto result = std::to_chars(start, start + kDigits, value);
        sink.commit(result.ptr - start);
        return;
    }
    Ref digits = Ref::steal(PyObject_Repr(number));
    if (!digits || !PyUnicode_IS_ASCII(digits.get())) {
        step_aside_from_error();
    }
    sink.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(digits.get())),
                PyUnicode_GET_LENGTH(digits.get()));
}

// json's floatstr: NaN and the infinities by name (allow_nan), else float.__repr__, the shortest
// text that reads back as the same double.
void put_float(ByteSink& sink, PyObject* number) {
    const double value = PyFloat_AS_DOUBLE(number);
    if (std::isnan(value)) return sink.append("NaN");
    if (std::isinf(value)) return value > 0 ? sink.append("Infinity") : sink.append("-Infinity");
    // "-1.7976931348623157e+308" is the longest repr of a double.
    constexpr Py_ssize_t kLongest = 32;
    char* const start = sink.room(kLongest);
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        step_aside_from_error();
    }
    const auto length = static_cast<Py_ssize_t>(std::strlen(text));
    const bool fits = length <= kLongest;
    if (fits) std::memcpy(start, text, static_cast<std::size_t>(length));
    PyMem_Free(text);
    if (!fits) step_aside();
    sink.commit(length);
}

// Writes one JSON value as json.dumps(..., ensure_ascii=False, indent=2) does: an empty container
// as [] or {}, otherwise each item on its own line, indented two spaces per level, items separated
// by "," and keys by ": ", the closing bracket on its own line at the outer indent.
class IndentedWriter {
  public:
    explicit IndentedWriter(int deepest) : deepest_(deepest) {}

    // `item` is owned by the caller for the whole call.
    void value(PyObject* item, int level) {
        if (PyUnicode_CheckExact(item)) return put_string(sink_, item);
        if (item == Py_None) return sink_.append("null");
        if (item == Py_True) return sink_.append("true");
        if (item == Py_False) return sink_.append("false");
        if (PyLong_CheckExact(item)) return put_integer(sink_, item);
        if (PyFloat_CheckExact(item)) return put_float(sink_, item);
        if (PyList_CheckExact(item)) return list(item, level);
        if (PyDict_CheckExact(item)) return dict(item, level);
        step_aside();
    }

    Ref finish() { return sink_.finish(); }

  private:
    // A container deeper than the budget (a cycle among them) is left to json.dumps.
    void enter(int level) const {
        if (level >= deepest_) step_aside();
    }

    void newline(int level) {
        const Py_ssize_t width = 1 + 2 * static_cast<Py_ssize_t>(level);
        char* const start = sink_.room(width);
        start[0] = '\n';
        std::memset(start + 1, ' ', static_cast<std::size_t>(width - 1));
        sink_.commit(width);
    }

    // Each item is owned while it is written: the interpreter's repr of a big int may run Python
    // code (and let other threads run), which may change the containers being walked.
    void list(PyObject* items, int level) {
        if (PyList_GET_SIZE(items) == 0) return sink_.append("[]");
        enter(level);
        sink_.append('[');
        for (Py_ssize_t index = 0; index < PyList_GET_SIZE(items); ++index) {
            if (index > 0) sink_.append(',');
            newline(level + 1);
            const Ref item = Ref::borrow(PyList_GET_ITEM(items, index));
            value(item.get(), level + 1);
        }
        newline(level);
        sink_.append(']');
    }

    // A dict that changes size meanwhile is left to json.dumps, which decides what that means.
    void dict(PyObject* mapping, int level) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        if (size == 0) return sink_.append("{}");
        enter(level);
        sink_.append('{');
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        bool first = true;
        while (PyDict_Next(mapping, &position, &key, &item)) {
            const Ref owned_key = Ref::borrow(key);
            const Ref owned_item = Ref::borrow(item);
            if (!first) sink_.append(',');
            first = false;
            newline(level + 1);
            put_key(owned_key.get());
            sink_.append(": ");
            value(owned_item.get(), level + 1);
            if (PyDict_GET_SIZE(mapping) != size) step_aside();
        }
        newline(level);
        sink_.append('}');
    }

    // Keys that are not str are converted as json converts them, then quoted.
    void put_key(PyObject* key) {
        if (PyUnicode_CheckExact(key)) return put_string(sink_, key);
        sink_.append('"');
        if (key == Py_True) {
            sink_.append("true");
        } else if (key == Py_False) {
            sink_.append("false");
        } else if (key == Py_None) {
            sink_.append("null");
        } else if (PyLong_CheckExact(key)) {
            put_integer(sink_, key);
        } else if (PyFloat_CheckExact(key)) {
            put_float(sink_, key);
        } else {
            step_aside();
        }
        sink_.append('"');
    }

    ByteSink sink_;
    int deepest_;
};

// The deepest nesting the native writer takes. json.dumps spends an interpreter frame per level
// (the pure-Python encoder's generators) or a C recursion level (3.13's C encoder), plus a few of
// its own; where the thread's remaining budget might not cover a document, json.dumps gets it and
// raises RecursionError or not, as it would have. The fixed bound keeps the writer's own stack
// small.
int deepest_nesting() {
    constexpr int kDeepest = 200;
    constexpr int kOwnFrames = 8;
    // Without a known view of the budget, only shallow documents (every store is one).
    constexpr int kShallow = 16;
    const kx::compat::RecursionHeadroom headroom = kx::compat::recursion_headroom();
    if (!headroom.known) return kShallow;
    return std::min(
        {kDeepest, headroom.python_frames - kOwnFrames, headroom.c_levels / 2 - kOwnFrames});
}

bool is_utf8_name(Borrowed name) {
    if (!PyUnicode_Check(name.get()) || !PyUnicode_IS_ASCII(name.get())) return false;
    const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name.get()));
    return PyOS_stricmp(text, "utf-8") == 0 || PyOS_stricmp(text, "utf8") == 0 ||
           PyOS_stricmp(text, "utf_8") == 0;
}

// Whether `file` is a text file that io.open made (io.open being what it was at start-up) and that
// encodes its text as strict UTF-8 with no newline translation (POSIX): writing the UTF-8 bytes to
// its buffer is then exactly what writing their text would do.
bool takes_utf8_as_is(Borrowed file) {
    if (standard_text_file.type == nullptr || !Py_IS_TYPE(file.get(), standard_text_file.type))
        return false;
    Ref open = kx::getattr_optional(modules.io, names::open);
    if (open.get() != standard_text_file.open) return false;
    Ref encoding = kx::getattr(file, encoding_attr);
    Ref errors = kx::getattr(file, errors_attr);
    return is_utf8_name(encoding) && PyUnicode_Check(errors.get()) &&
           PyUnicode_CompareWithASCIIString(errors.get(), "strict") == 0;
}

}  // namespace

void remember_standard_json(Borrowed json) {
    standard_json = standard_json_of(json);
    Ref open = kx::getattr(modules.io, names::open);
    Ref type = kx::getattr(modules.io, text_io_wrapper);
    if (!PyType_Check(type.get())) return;
    standard_text_file = {open.release(), reinterpret_cast<PyTypeObject*>(type.release())};
}

Ref native_indented_json(Borrowed json, Borrowed document) {
    if (!standard_json.unchanged(json)) return Ref();
    try {
        IndentedWriter writer(deepest_nesting());
        writer.value(document, 0);
        return writer.finish();
    } catch (const StepAside&) {
        return Ref();
    } catch (const std::bad_alloc&) {
        return Ref();
    }
}

void write_document(Borrowed file, Borrowed document) {
    if (!PyBytes_CheckExact(document.get())) {
        kx::call_method(file, names::write, document);
        return;
    }
    if (takes_utf8_as_is(file)) {
        Ref buffer = kx::getattr(file, buffer_attr);
        kx::call_method(buffer, names::write, document);
        return;
    }
    Ref text = kx::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(document.get()),
                                                PyBytes_GET_SIZE(document.get()), "strict"));
    kx::call_method(file, names::write, text);
}

}  // namespace fleetbook
