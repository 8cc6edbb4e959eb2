// Construction of a Fleetbook and its store, systems.json.
#include "support/api.hpp"
#include "support/binder.hpp"

#include "bodies.hpp"
#include "lock.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// The random part of a temporary file's name: this many bytes, in lower-case hex.
constexpr long kTokenBytes = 8;

// stat.S_IRUSR | stat.S_IWUSR (| stat.S_IXUSR), from the module's `stat` at the moment of use.
Ref owner_mode(const Call& call, bool executable) {
    // Each `stat.X` looks `stat` up again, as the expression does in Python.
    auto flag = [&](PyObject* name) {
        Ref stat = call.global(names.stat);
        return kx::getattr(stat.get(), name);
    };
    Ref read = flag(names.owner_read);
    Ref write = flag(names.owner_write);
    Ref mode = kx::checked(PyNumber_Or(read.get(), write.get()));
    if (!executable) return mode;
    Ref execute = flag(names.owner_execute);
    return kx::checked(PyNumber_Or(mode.get(), execute.get()));
}

Ref builtin_by_alias(PyObject* builtin_systems) {
    if (!kx::is_true(builtin_systems)) return kx::new_dict();
    return records_by_alias(builtin_systems);
}

// A fresh name beside the target. Built as plain text, never through Path, which would keep every
// unique component it parses for the life of the process.
Ref temporary_path(PyObject* target) {
    Ref directory = kx::call_method(files.os_path, names.dirname, target);
    Ref name = kx::call_method(files.os_path, names.basename, target);
    require_text(name.get());
    Ref size = kx::checked(PyLong_FromLong(kTokenBytes));
    Ref entropy = kx::call_method(files.os, names.urandom, size.get());
    Ref token = kx::call_method(entropy.get(), names.hex);
    require_text(token.get());
    Ref leaf = kx::checked(PyUnicode_FromFormat(".%U.%U.tmp", name.get(), token.get()));
    return kx::call_method(files.os_path, names.join, directory.get(), leaf.get());
}

// Whether `entry` is ".NAME.<token>.tmp", a name temporary_path gives for the file `name`.
bool is_temporary_name(PyObject* entry, PyObject* name) {
    constexpr Py_ssize_t token_length = 2 * kTokenBytes;
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(name);
    if (!PyUnicode_Check(entry) || PyUnicode_GET_LENGTH(entry) != name_length + token_length + 6 ||
        PyUnicode_READ_CHAR(entry, 0) != '.' || PyUnicode_READ_CHAR(entry, name_length + 1) != '.')
        return false;
    Ref own_name = kx::checked(PyUnicode_Substring(entry, 1, name_length + 1));
    if (!kx::same_text(own_name.get(), name)) return false;
    const Py_ssize_t token_start = name_length + 2;
    for (Py_ssize_t index = token_start; index < token_start + token_length; ++index) {
        const Py_UCS4 digit = PyUnicode_READ_CHAR(entry, index);
        if (!(('0' <= digit && digit <= '9') || ('a' <= digit && digit <= 'f'))) return false;
    }
    return PyUnicode_Tailmatch(entry, names.temporary_suffix, token_start + token_length,
                               PY_SSIZE_T_MAX, 1) == 1;
}

// Runs `action`; an OSError it raises is dropped.
template <class Action>
void ignoring_os_errors(Action&& action) {
    try {
        action();
    } catch (const kx::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
    }
}

// Temporary files of earlier saves that were killed before their rename. Only a save that holds
// the store's edit lock calls this: no other editor of the store can be writing one then.
void remove_stale_temporaries(PyObject* target) {
    Ref directory = kx::call_method(files.os_path, names.dirname, target);
    Ref name = kx::call_method(files.os_path, names.basename, target);
    require_text(name.get());
    Ref entries;
    ignoring_os_errors(
        [&] { entries = kx::call_method(files.os, names.listdir, directory.get()); });
    if (!entries) return;
    kx::for_each(entries.get(), [&](PyObject* entry) {
        if (!is_temporary_name(entry, name.get())) return;
        Ref stale = kx::call_method(files.os_path, names.join, directory.get(), entry);
        ignoring_os_errors([&] { kx::call_method(files.os, names.unlink, stale.get()); });
    });
}

// os.stat of the store file, or an empty reference when there is none (a dangling link included).
// Any other failure (a link that loops, a directory that may not be searched) is the one a plain
// write would meet when it opens the file, and is raised as such.
Ref existing_file(PyObject* location) {
    try {
        return kx::call_method(files.os, names.stat, location);
    } catch (const kx::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return Ref();
    }
}

bool is_regular_file(PyObject* status) {
    Ref mode = kx::getattr(status, names.st_mode);
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) kx::throw_python_error();
    return S_ISREG(bits);
}

// A rename needs no permission on the file it replaces, so the file is opened for writing (without
// truncating it) first: a store the process may not write is refused as a plain write refuses it.
void refuse_unwritable(PyObject* location) {
    Ref descriptor = kx::call_method(files.os, names.open, location, files.write_flags);
    kx::call_method(files.os, names.close, descriptor.get());
}

// The new file gets the old file's owner and group where the process may give them (root editing
// another user's store); otherwise it stays the process's own, as a new file would be.
void keep_owner(PyObject* descriptor, PyObject* previous) {
    Ref fchown = kx::getattr_optional(files.os, names.fchown);
    if (!fchown) return;
    Ref uid = kx::getattr(previous, names.st_uid);
    Ref gid = kx::getattr(previous, names.st_gid);
    Ref fresh = kx::call_method(files.os, names.fstat, descriptor);
    Ref fresh_uid = kx::getattr(fresh.get(), names.st_uid);
    Ref fresh_gid = kx::getattr(fresh.get(), names.st_gid);
    const bool same_user = kx::equal(uid.get(), fresh_uid.get());
    const bool same_group = kx::equal(gid.get(), fresh_gid.get());
    if (same_user && same_group) return;
    Ref unchanged = kx::checked(PyLong_FromLong(-1));
    bool given = false;
    ignoring_os_errors([&] {
        kx::call(fchown.get(), descriptor, uid.get(), gid.get());
        given = true;
    });
    // A user who may not give a file away may still set a group of theirs.
    if (!given && !same_group)
        ignoring_os_errors([&] { kx::call(fchown.get(), descriptor, unchanged.get(), gid.get()); });
}

// Writes through a text file over the descriptor, with the interpreter's default encoding and
// newline translation (as Path.write_text does), then forces the bytes to disk. The descriptor is
// closed on every path.
void write_descriptor(PyObject* descriptor, PyObject* text, PyObject* previous) {
    Ref file = kx::cleanup_on_error(
        [&] { return kx::call_method(files.io, names.open, descriptor, names.write_mode); },
        [&] { kx::call_method(files.os, names.close, descriptor); });
    kx::cleanup_on_error(
        [&] {
            if (previous) keep_owner(descriptor, previous);
            kx::call_method(file.get(), names.write, text);
            kx::call_method(file.get(), names.flush);
            kx::call_method(files.os, names.fsync, descriptor);
        },
        [&] { kx::call_method(file.get(), names.close); });
    kx::call_method(file.get(), names.close);
}

// Readers see the old file or the new one, never a cut-off one: the text goes to a private
// temporary file that is renamed over the target. A symbolic link stays a link; its target is what
// gets replaced.
void write_atomically(PyObject* location, PyObject* text, PyObject* mode) {
    Ref target = kx::call_method(files.os_path, names.realpath, location);
    Ref previous = existing_file(location);
    if (previous && is_regular_file(previous.get())) refuse_unwritable(location);
    Ref lock_path = lock_path_for(target.get());
    if (holds_lock(lock_path.get())) remove_stale_temporaries(target.get());
    Ref temporary = temporary_path(target.get());
    Ref descriptor =
        kx::call_method(files.os, names.open, temporary.get(), files.create_flags, mode);
    kx::cleanup_on_error(
        [&] {
            write_descriptor(descriptor.get(), text, previous.get());
            kx::call_method(files.os, names.replace, temporary.get(), target.get());
        },
        [&] { kx::call_method(files.os, names.unlink, temporary.get()); });
}

// Whether `error` already names the store file, as the OSError of opening it does.
bool names_the_store(PyObject* error, PyObject* store) {
    for (PyObject* attribute : {names.filename, names.filename2}) {
        Ref named = kx::getattr_optional(error, attribute);
        if (named && PyUnicode_CheckExact(named.get()) && kx::same_text(named.get(), store))
            return true;
    }
    return false;
}

// Runs `body`. An error that names only a temporary file, or no file at all (a decoding error),
// leaves it with a note naming the store file: "<head><path> 时出错". The error itself is
// unchanged.
template <class Body>
auto naming_the_store(PyObject* path, const char* head, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const kx::PythonError&) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        try {
            Ref store = kx::str(path);
            if (!names_the_store(error.get(), store.get())) {
                Ref head_text = kx::unicode(head);
                Ref tail_text = kx::unicode(" 时出错");
                Ref note = kx::concat(head_text.get(), store.get(), tail_text.get());
                kx::call_method(error.get(), names.add_note, note.get());
            }
        } catch (const kx::PythonError&) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error.release());
        throw;
    }
}

}  // namespace

Ref init(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* base_dir = call.arg(1);
    PyObject* builtin_systems = call.arg(2);

    Ref config_dir = kx::import_from("kestrix.config", names.CONFIG_DIR);
    Ref path_class = call.global(names.Path);
    Ref base = kx::call(path_class.get(), kx::is_true(base_dir) ? base_dir : config_dir.get());
    kx::call_method_vector(names.mkdir, std::array<PyObject*, 3>{base.get(), Py_True, Py_True},
                           names.mkdir_keywords);
    if (base_dir != Py_None) {
        Ref mode = owner_mode(call, true);
        kx::call_method(base.get(), names.chmod, mode.get());
    }
    Ref path = kx::divide(base.get(), names.systems_json);
    kx::setattr(self, names.path_attr, path.get());
    Ref builtin = builtin_by_alias(builtin_systems);
    kx::setattr(self, names.builtin_attr, builtin.get());
    return kx::none();
}

Ref load(const Call& call) {
    Ref path = kx::getattr(call.arg(0), names.path_attr);
    Ref found = kx::call_method(path.get(), names.exists);
    if (!kx::is_true(found.get())) return kx::new_list();
    Ref json = call.global(names.json);
    Ref loads = kx::getattr(json.get(), names.loads);
    return naming_the_store(path.get(), "读取 ", [&] {
        Ref text = kx::call_method(path.get(), names.read_text);
        Ref records = kx::call(loads.get(), text.get());
        kx::check_result_type(records.get(), &PyList_Type, "list");
        return records;
    });
}

Ref save(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* systems = call.arg(1);
    Ref json = call.global(names.json);
    Ref dumps = kx::getattr(json.get(), names.dumps);
    // Serialised before anything is touched, so a value json cannot write changes nothing.
    Ref text =
        kx::call_vector(dumps.get(), std::array<PyObject*, 3>{systems, Py_False, names.indent},
                        names.dumps_keywords);
    // Everything the save needs of `_path` is looked up before the first byte is written: a path
    // that `_path.write_text(text)` or the chmod after it could not take fails with nothing
    // written.
    Ref path = kx::getattr(self, names.path_attr);
    kx::getattr(path.get(), names.write_text);
    Ref chmod = kx::getattr(path.get(), names.chmod);
    Ref location = text_path(path.get());
    Ref mode = owner_mode(call, false);
    naming_the_store(location.get(), "保存 ", [&] {
        write_atomically(location.get(), text.get(), mode.get());
        kx::call(chmod.get(), mode.get());
    });
    return kx::none();
}

}  // namespace fleetbook
