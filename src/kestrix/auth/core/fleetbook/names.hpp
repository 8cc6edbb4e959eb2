// Interned names, fixed strings and private standard-library handles of the fleetbook module.
#pragma once

#include "support/ref.hpp"

namespace fleetbook {

// Plain pointers kept for the life of the process: interned strings are immortal, and the module
// objects below are held by sys.modules anyway.
struct Names {
    // Module-level names, looked up at each use.
    PyObject* json;
    PyObject* stat;  // also os.stat
    PyObject* Path;
    PyObject* SystemNotFoundError;

    // Attributes and methods.
    PyObject* CONFIG_DIR;
    PyObject* owner_read;     // "S_IRUSR"
    PyObject* owner_write;    // "S_IWUSR"
    PyObject* owner_execute;  // "S_IXUSR"
    PyObject* mkdir;
    PyObject* chmod;
    PyObject* exists;
    PyObject* read_text;
    PyObject* loads;
    PyObject* dumps;
    PyObject* path_attr;     // "_path"
    PyObject* builtin_attr;  // "_builtin"
    PyObject* load;          // "_load"
    PyObject* save;          // "_save"
    PyObject* list_all;
    PyObject* get;
    PyObject* write;
    PyObject* flush;
    PyObject* close;
    PyObject* hex;
    PyObject* open;
    PyObject* fsync;
    PyObject* replace;
    PyObject* unlink;
    PyObject* fspath;
    PyObject* realpath;
    PyObject* dirname;
    PyObject* basename;
    PyObject* join;
    PyObject* urandom;
    PyObject* fsdecode;
    PyObject* fchown;
    PyObject* fstat;
    PyObject* listdir;
    PyObject* st_uid;
    PyObject* st_gid;
    PyObject* st_mode;
    PyObject* write_text;
    PyObject* add_note;
    PyObject* filename;
    PyObject* filename2;

    // Record keys and literal texts.
    PyObject* alias;
    PyObject* system_key;
    PyObject* url;
    PyObject* token_endpoint;
    PyObject* source;
    PyObject* local;
    PyObject* ops_sync;
    PyObject* systems_json;
    PyObject* write_mode;        // "w"
    PyObject* temporary_suffix;  // ".tmp"

    // Keyword-name tuples.
    PyObject* mkdir_keywords;  // ("parents", "exist_ok")
    PyObject* dumps_keywords;  // ("ensure_ascii", "indent")
    PyObject* indent;          // the int 2
};

// The standard-library modules the atomic save uses. They are not part of the module namespace;
// their functions are looked up at each use, like any attribute.
struct Files {
    PyObject* os;
    PyObject* os_path;
    PyObject* io;
    PyObject* create_flags;  // O_WRONLY | O_CREAT | O_EXCL (| O_CLOEXEC | O_BINARY where present)
    PyObject* write_flags;   // O_WRONLY (| O_NOCTTY | O_CLOEXEC where present)
};

extern Names names;
extern Files files;

void init_names();
void init_files();

}  // namespace fleetbook
