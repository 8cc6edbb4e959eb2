// Construction of a Fleetbook and its store, systems.json.
#include "support/api.hpp"
#include "support/binder.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// stat.S_IRUSR | stat.S_IWUSR (| stat.S_IXUSR), from the module's `stat` at the moment of use.
Ref owner_mode(const Call& call, bool executable) {
    Ref stat = call.global(names.stat);
    Ref read = kx::getattr(stat.get(), names.owner_read);
    Ref write = kx::getattr(stat.get(), names.owner_write);
    Ref mode = kx::checked(PyNumber_Or(read.get(), write.get()));
    if (!executable) return mode;
    Ref execute = kx::getattr(stat.get(), names.owner_execute);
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
    Ref size = kx::checked(PyLong_FromLong(8));
    Ref entropy = kx::call_method(files.os, names.urandom, size.get());
    Ref token = kx::call_method(entropy.get(), names.hex);
    Ref leaf = kx::checked(PyUnicode_FromFormat(".%U.%U.tmp", name.get(), token.get()));
    return kx::call_method(files.os_path, names.join, directory.get(), leaf.get());
}

// Writes through a text file over the descriptor, with the interpreter's default encoding and
// newline translation (as Path.write_text does), then forces the bytes to disk.
void write_descriptor(PyObject* descriptor, PyObject* text) {
    Ref file = kx::cleanup_on_error(
        [&] { return kx::call_method(files.io, names.open, descriptor, names.write_mode); },
        [&] { kx::call_method(files.os, names.close, descriptor); });
    kx::cleanup_on_error(
        [&] {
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
void write_atomically(PyObject* path, PyObject* text, PyObject* mode) {
    Ref location = kx::call_method(files.os, names.fspath, path);
    Ref target = kx::call_method(files.os_path, names.realpath, location.get());
    Ref temporary = temporary_path(target.get());
    Ref descriptor =
        kx::call_method(files.os, names.open, temporary.get(), files.create_flags, mode);
    kx::cleanup_on_error(
        [&] {
            write_descriptor(descriptor.get(), text);
            kx::call_method(files.os, names.replace, temporary.get(), target.get());
        },
        [&] { kx::call_method(files.os, names.unlink, temporary.get()); });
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
    Ref text = kx::call_method(path.get(), names.read_text);
    Ref records = kx::call(loads.get(), text.get());
    kx::check_result_type(records.get(), &PyList_Type, "list");
    return records;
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
    Ref mode = owner_mode(call, false);
    Ref path = kx::getattr(self, names.path_attr);
    write_atomically(path.get(), text.get(), mode.get());
    kx::call_method(path.get(), names.chmod, mode.get());
    return kx::none();
}

}  // namespace fleetbook
