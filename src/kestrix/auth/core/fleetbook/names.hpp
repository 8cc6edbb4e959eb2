// The interned names of the fleetbook module, each declared once with its text, and the
// standard-library modules its store uses privately.
#pragma once

#include "support/names.hpp"

namespace fleetbook {

namespace names {

using kx::Keywords;
using kx::Name;

// Module-level names, looked up at each use.
inline const Name json{"json"};
inline const Name stat{"stat"};  // also os.stat
inline const Name Path{"Path"};
inline const Name SystemNotFoundError{"SystemNotFoundError"};

// Attributes and methods.
inline const Name dunder_name{"__name__"};  // of the module and of each method
inline const Name CONFIG_DIR{"CONFIG_DIR"};
inline const Name owner_read{"S_IRUSR"};
inline const Name owner_write{"S_IWUSR"};
inline const Name owner_execute{"S_IXUSR"};
inline const Name mkdir{"mkdir"};
inline const Name chmod{"chmod"};
inline const Name exists{"exists"};
inline const Name read_text{"read_text"};
inline const Name loads{"loads"};
inline const Name dumps{"dumps"};
inline const Name path_attr{"_path"};
inline const Name builtin_attr{"_builtin"};
inline const Name load{"_load"};
inline const Name save{"_save"};
inline const Name list_all{"list_all"};
inline const Name write{"write"};
inline const Name flush{"flush"};
inline const Name close{"close"};
inline const Name hex{"hex"};
inline const Name open{"open"};
inline const Name fsync{"fsync"};
inline const Name replace{"replace"};
inline const Name unlink{"unlink"};
inline const Name fspath{"fspath"};
inline const Name realpath{"realpath"};
inline const Name dirname{"dirname"};
inline const Name basename{"basename"};
inline const Name join{"join"};
inline const Name urandom{"urandom"};
inline const Name fsdecode{"fsdecode"};
inline const Name fchown{"fchown"};
inline const Name fstat{"fstat"};
inline const Name listdir{"listdir"};
inline const Name strerror{"strerror"};
inline const Name geteuid{"geteuid"};
inline const Name st_uid{"st_uid"};
inline const Name st_gid{"st_gid"};
inline const Name st_mode{"st_mode"};
inline const Name write_text{"write_text"};
inline const Name add_note{"add_note"};
inline const Name filename{"filename"};
inline const Name filename2{"filename2"};

// Record keys and literal texts.
inline const Name alias{"alias"};
inline const Name system_key{"system_key"};
inline const Name url{"url"};
inline const Name token_endpoint{"token_endpoint"};
inline const Name source{"source"};
inline const Name local{"local"};
inline const Name ops_sync{"ops_sync"};
inline const Name systems_json{"systems.json"};
inline const Name write_mode{"w"};
inline const Name temporary_suffix{".tmp"};

// Keyword names of the calls made with keywords.
inline const Name parents{"parents"};
inline const Name exist_ok{"exist_ok"};
inline const Name ensure_ascii{"ensure_ascii"};
inline const Name indent{"indent"};
inline const Keywords mkdir_keywords{&parents, &exist_ok};
inline const Keywords dumps_keywords{&ensure_ascii, &indent};

}  // namespace names

// The standard-library modules the store uses for its atomic save and its lock. They are not part
// of the module namespace, so they are not late-bound; their functions are still looked up at each
// use. Strong references made at start-up and kept for the life of the process.
struct StandardModules {
    PyObject* os;
    PyObject* os_path;
    PyObject* io;
};

// The os.open flags of the save, made from the os module's own constants at start-up.
struct OpenFlags {
    PyObject* create_new;      // a new private file: O_WRONLY | O_CREAT | O_EXCL (| O_CLOEXEC ...)
    PyObject* write_existing;  // the existing file as a plain write opens it, without truncation
};

extern StandardModules modules;
extern OpenFlags open_flags;

}  // namespace fleetbook
