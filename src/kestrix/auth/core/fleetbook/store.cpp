// Construction of a Fleetbook and its store, systems.json.
#include "support/api.hpp"

#include "json_writer.hpp"
#include "lock.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// The random part of a temporary file's name: this many bytes, in lower-case hex.
constexpr long kTokenBytes = 8;

// stat.S_IRUSR | stat.S_IWUSR (| stat.S_IXUSR), from the module's `stat` at the moment of use.
Ref owner_mode(const Call& call, bool executable) {
    // Each `stat.X` looks `stat` up again, as the expression does in Python.
    auto flag = [&](const kx::Name& name) {
        Ref stat = call.global(names::stat);
        return kx::getattr(stat, name);
    };
    Ref read = flag(names::owner_read);
    Ref write = flag(names::owner_write);
    Ref mode = kx::bitwise_or(read, write);
    if (!executable) return mode;
    Ref execute = flag(names::owner_execute);
    return kx::bitwise_or(mode, execute);
}

Ref builtin_by_alias(Borrowed builtin_systems) {
    if (!kx::is_true(builtin_systems)) return kx::new_dict();
    return records_by_alias(builtin_systems);
}

// A fresh name beside the target. Built as plain text, never through Path, which would keep every
// unique component it parses for the life of the process.
Ref temporary_path(Borrowed target) {
    Ref directory = kx::call_method(modules.os_path, names::dirname, target);
    Ref name = kx::call_method(modules.os_path, names::basename, target);
    require_text(name);
    Ref size = kx::checked(PyLong_FromLong(kTokenBytes));
    Ref entropy = kx::call_method(modules.os, names::urandom, size);
    Ref token = kx::call_method(entropy, names::hex);
    require_text(token);
    Ref leaf = kx::checked(PyUnicode_FromFormat(".%U.%U.tmp", name.get(), token.get()));
    return kx::call_method(modules.os_path, names::join, directory, leaf);
}

// Whether `entry` is ".NAME.<token>.tmp", a name temporary_path gives for the file `name`.
bool is_temporary_name(Borrowed entry, Borrowed name) {
    constexpr Py_ssize_t token_length = 2 * kTokenBytes;
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(name);
    if (!PyUnicode_Check(entry) || PyUnicode_GET_LENGTH(entry) != name_length + token_length + 6 ||
        PyUnicode_READ_CHAR(entry, 0) != '.' || PyUnicode_READ_CHAR(entry, name_length + 1) != '.')
        return false;
    Ref own_name = kx::checked(PyUnicode_Substring(entry, 1, name_length + 1));
    if (!kx::same_text(own_name, name)) return false;
    const Py_ssize_t token_start = name_length + 2;
    for (Py_ssize_t index = token_start; index < token_start + token_length; ++index) {
        const Py_UCS4 digit = PyUnicode_READ_CHAR(entry, index);
        if (!(('0' <= digit && digit <= '9') || ('a' <= digit && digit <= 'f'))) return false;
    }
    return PyUnicode_Tailmatch(entry, names::temporary_suffix, token_start + token_length,
                               PY_SSIZE_T_MAX, 1) == 1;
}

// Temporary files of earlier saves that were killed before their rename. Only a save that holds
// the store's edit lock calls this: no other editor of the store can be writing one then.
void remove_stale_temporaries(Borrowed target) {
    Ref directory = kx::call_method(modules.os_path, names::dirname, target);
    Ref name = kx::call_method(modules.os_path, names::basename, target);
    require_text(name);
    Ref entries;
    kx::absorbing({PyExc_OSError},
                  [&] { entries = kx::call_method(modules.os, names::listdir, directory); });
    if (!entries) return;
    kx::for_each(entries, [&](Borrowed entry) {
        if (!is_temporary_name(entry, name)) return;
        Ref stale = kx::call_method(modules.os_path, names::join, directory, entry);
        kx::absorbing({PyExc_OSError}, [&] { kx::call_method(modules.os, names::unlink, stale); });
    });
}

// os.stat of the store file, or an empty reference when there is none (a dangling link included).
// Any other failure (a link that loops, a directory that may not be searched) is the one a plain
// write would meet when it opens the file, and is raised as such.
Ref existing_file(Borrowed location) {
    Ref status;
    kx::absorbing({PyExc_FileNotFoundError},
                  [&] { status = kx::call_method(modules.os, names::stat, location); });
    return status;
}

bool is_regular_file(Borrowed status) {
    Ref mode = kx::getattr(status, names::st_mode);
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) kx::throw_python_error();
    return S_ISREG(bits);
}

// A rename needs no permission on the file it replaces, so the file is opened for writing (without
// truncating it) first: a store the process may not write is refused as a plain write refuses it.
void refuse_unwritable(Borrowed location) {
    Ref descriptor = kx::call_method(modules.os, names::open, location, open_flags.write_existing);
    kx::call_method(modules.os, names::close, descriptor);
}

// The new file gets the old file's owner and group where the process may give them (root editing
// another user's store); otherwise it stays the process's own, as a new file would be.
void keep_owner(Borrowed descriptor, Borrowed previous) {
    Ref fchown = kx::getattr_optional(modules.os, names::fchown);
    if (!fchown) return;
    Ref uid = kx::getattr(previous, names::st_uid);
    Ref gid = kx::getattr(previous, names::st_gid);
    Ref fresh = kx::call_method(modules.os, names::fstat, descriptor);
    Ref fresh_uid = kx::getattr(fresh, names::st_uid);
    Ref fresh_gid = kx::getattr(fresh, names::st_gid);
    const bool same_user = kx::equal(uid, fresh_uid);
    const bool same_group = kx::equal(gid, fresh_gid);
    if (same_user && same_group) return;
    Ref unchanged = kx::checked(PyLong_FromLong(-1));
    const bool given =
        kx::absorbing({PyExc_OSError}, [&] { kx::call(fchown, descriptor, uid, gid); });
    // A user who may not give a file away may still set a group of theirs.
    if (!given && !same_group)
        kx::absorbing({PyExc_OSError}, [&] { kx::call(fchown, descriptor, unchanged, gid); });
}

// The directory that is to hold a new store, as os.stat gives it, when the process is not its owner
// (root adding to another user's directory): the new file gets that owner and group where the
// process may give them, as an existing store keeps its own. Empty otherwise, and where it cannot
// be told.
Ref owner_of_new_store(Borrowed target) {
    Ref geteuid = kx::getattr_optional(modules.os, names::geteuid);
    if (!geteuid) return Ref();
    Ref directory = kx::call_method(modules.os_path, names::dirname, target);
    Ref status;
    kx::absorbing({PyExc_OSError},
                  [&] { status = kx::call_method(modules.os, names::stat, directory); });
    if (!status) return Ref();
    Ref user = kx::call(geteuid);
    Ref owner = kx::getattr(status, names::st_uid);
    if (kx::equal(user, owner)) return Ref();
    return status;
}

// A text file over the descriptor, with the interpreter's default encoding and newline translation
// (as Path.write_text writes). From here on the file owns the descriptor; when it cannot be made,
// the descriptor is closed.
Ref text_file_over(Borrowed descriptor) {
    const kx::OnError close_descriptor(
        [&] { kx::call_method(modules.os, names::close, descriptor); });
    return kx::call_method(modules.io, names::open, descriptor, names::write_mode);
}

// Writes through a text file over the descriptor, then forces the bytes to disk. The descriptor is
// closed on every path. `owner` is the status whose owner and group the file gets, if any.
void write_descriptor(Borrowed descriptor, Borrowed text, Borrowed owner) {
    Ref file = text_file_over(descriptor);
    {
        const kx::OnError close_file([&] { kx::call_method(file, names::close); });
        if (owner) keep_owner(descriptor, owner);
        write_document(file, text);
        kx::call_method(file, names::flush);
        kx::call_method(modules.os, names::fsync, descriptor);
    }
    // A failure to close is the save's own: nothing is left to close after it.
    kx::call_method(file, names::close);
}

// Readers see the old file or the new one, never a cut-off one: the text goes to a private
// temporary file that is renamed over the target. A symbolic link stays a link; its target is what
// gets replaced.
void write_atomically(Borrowed location, Borrowed text, Borrowed mode) {
    Ref target = kx::call_method(modules.os_path, names::realpath, location);
    Ref previous = existing_file(location);
    if (previous && is_regular_file(previous)) refuse_unwritable(location);
    Ref lock_path = lock_path_for(target);
    if (holds_lock(lock_path)) remove_stale_temporaries(target);
    Ref owner = previous ? Ref::borrow(previous.get()) : owner_of_new_store(target);
    Ref temporary = temporary_path(target);
    Ref descriptor =
        kx::call_method(modules.os, names::open, temporary, open_flags.create_new, mode);
    const kx::OnError remove_temporary(
        [&] { kx::call_method(modules.os, names::unlink, temporary); });
    write_descriptor(descriptor, text, owner);
    kx::call_method(modules.os, names::replace, temporary, target);
}

// Whether `error` already names the store file, as the OSError of opening it does.
bool names_the_store(Borrowed error, Borrowed store) {
    for (const kx::Name* attribute : {&names::filename, &names::filename2}) {
        Ref named = kx::getattr_optional(error, *attribute);
        if (named && PyUnicode_CheckExact(named.get()) && kx::same_text(named, store)) return true;
    }
    return false;
}

// Gives `error`, unless it names the store file itself, the note `text` with `path`, the store's
// path, in its placeholder.
void note_the_store(Borrowed error, Borrowed path, kx::MessageText<1> text) {
    Ref store = kx::str(path);
    if (names_the_store(error, store)) return;
    Ref note = kx::format(text, store);
    kx::call_method(error, names::add_note, note);
}

// Runs `body`. An error that names only a temporary file, or no file at all (a decoding error),
// leaves it with the note `text` naming the store file ("读取 {} 时出错"). Errors of the note
// itself are dropped; the exception is otherwise unchanged.
template <class Body>
auto naming_the_store(Borrowed path, kx::MessageText<1> text, Body&& body) -> decltype(body()) {
    const kx::OnError note([&](Borrowed error) { note_the_store(error, path, text); });
    return body();
}

Ref init(const Call& call, Borrowed self, Borrowed base_dir, ListOrNone builtin_systems) {
    Ref config_dir = kx::import_from("kestrix.config", names::CONFIG_DIR);
    Ref base = call.call_global(names::Path, kx::is_true(base_dir) ? base_dir : config_dir);
    kx::call_method_with_keywords(base, names::mkdir, names::mkdir_keywords, Py_True, Py_True);
    if (base_dir != Py_None) {
        Ref mode = owner_mode(call, true);
        kx::call_method(base, names::chmod, mode);
    }
    Ref path = kx::divide(base, names::systems_json);
    kx::setattr(self, names::path_attr, path);
    Ref builtin = builtin_by_alias(builtin_systems);
    kx::setattr(self, names::builtin_attr, builtin);
    return kx::none();
}

Ref load(const Call& call, Borrowed self) {
    Ref path = kx::getattr(self, names::path_attr);
    if (!kx::method_is_true(path, names::exists)) return kx::new_list();
    Ref json = call.global(names::json);
    Ref loads = kx::getattr(json, names::loads);
    return naming_the_store(path, "读取 {} 时出错", [&] {
        Ref text = kx::call_method(path, names::read_text);
        Ref records = kx::call(loads, text);
        kx::check_result_type(records, &PyList_Type, "list");
        return records;
    });
}

Ref save(const Call& call, Borrowed self, List systems) {
    Ref json = call.global(names::json);
    // Serialised before anything is touched, so a value json cannot write changes nothing.
    Ref text = native_indented_json(json, systems);
    if (!text) {
        Ref dumps = kx::getattr(json, names::dumps);
        Ref indent = kx::checked(PyLong_FromLong(2));
        text = kx::call_with_keywords(dumps, names::dumps_keywords, systems, Py_False, indent);
    }
    // Everything the save needs of `_path` is looked up before the first byte is written: a path
    // that `_path.write_text(text)` or the chmod after it could not take fails with nothing
    // written.
    Ref path = kx::getattr(self, names::path_attr);
    kx::getattr(path, names::write_text);
    Ref chmod = kx::getattr(path, names::chmod);
    Ref location = text_path(path);
    Ref mode = owner_mode(call, false);
    naming_the_store(location, "保存 {} 时出错", [&] {
        write_atomically(location, text, mode);
        kx::call(chmod, mode);
    });
    return kx::none();
}

}  // namespace

void note_reading_error(Borrowed self, Borrowed error) {
    Ref path = kx::getattr(self, names::path_attr);
    note_the_store(error, path, "读取 {} 时出错");
}

constinit const kx::FunctionSpec kInit = kx::describe<init>({
    .name = "__init__",
    .doc = "\n"
           "        Args:\n"
           "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/kestrix/）\n"
           "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() "
           "提供）\n"
           "        ",
    .parameters = {{
        {.name = "self"},
        {.name = "base_dir", .annotation = "Path | None", .defaults_to = kx::none_value},
        {.name = "builtin_systems", .annotation = "list | None", .defaults_to = kx::none_value},
    }},
});

constinit const kx::FunctionSpec kLoad = kx::describe<load>({
    .name = "_load",
    .doc = "从 systems.json 加载用户自定义和远端同步的系统列表。",
    .parameters = {{{.name = "self"}}},
    .returns = "list",
});

constinit const kx::FunctionSpec kSave = kx::describe<save>({
    .name = "_save",
    .doc = "将系统列表持久化到 systems.json。",
    .parameters = {{
        {.name = "self"},
        {.name = "systems", .annotation = "list"},
    }},
});

}  // namespace fleetbook
