// Interned names and fixed strings of the packaging module, made once at start-up.
#pragma once

#include "support/ref.hpp"

namespace packaging {

// Plain pointers to immortal interned strings and to tuples kept for the life of the process.
struct Names {
    // Module-level names, looked up at each use.
    PyObject* json;
    PyObject* os;
    PyObject* sys;
    PyObject* Path;
    PyObject* file;
    PyObject* MANIFEST_FILENAME;
    PyObject* PROFILE_ENV;
    PyObject* PROFILE_KEYS;
    PyObject* SkillReleaseManifestError;
    PyObject* get_builtin_templates_dir;
    PyObject* load_release_manifest;
    PyObject* list_template_dirs;
    PyObject* current_profile;
    PyObject* profile_key;
    PyObject* skill_allowed;
    PyObject* selected_skill_names;
    PyObject* remove_tree;
    PyObject* is_packable_file;
    PyObject* remove_packaging_junk;

    // Attributes and methods of the standard library objects the bodies use.
    PyObject* environ;
    PyObject* get;
    PyObject* strip;
    PyObject* platform;
    PyObject* expanduser;
    PyObject* home;
    PyObject* exists;
    PyObject* resolve;
    PyObject* parent;
    PyObject* meipass;
    PyObject* read_text;
    PyObject* loads;
    PyObject* JSONDecodeError;
    PyObject* iterdir;
    PyObject* is_dir;
    PyObject* is_file;
    PyObject* is_symlink;
    PyObject* is_junction;
    PyObject* name;
    PyObject* suffix;
    PyObject* parts;
    PyObject* unlink;
    PyObject* rmdir;
    PyObject* rglob;
    PyObject* relative_to;

    // Keys and literal texts.
    PyObject* empty;
    PyObject* dev;
    PyObject* internal;
    PyObject* win32;
    PyObject* utf_8;
    PyObject* skills;
    PyObject* default_;
    PyObject* reason;
    PyObject* tier;
    PyObject* admission_keys[4];  // in the order the release check tests them
    PyObject* binary;
    PyObject* binary_minimal;
    PyObject* central_skills_variable;
    PyObject* local_app_data_variable;
    PyObject* builtin_templates_variable;
    PyObject* kestrix;
    PyObject* dot_kestrix;
    PyObject* templates;
    PyObject* skill_md;
    PyObject* data;
    PyObject* version_json;
    PyObject* pycache;
    PyObject* ds_store;
    PyObject* pyc;
    PyObject* pyo;
    PyObject* star;

    // Keyword-name tuples for calls made with keywords.
    PyObject* encoding_keyword;    // ("encoding",)
    PyObject* admission_keywords;  // ("profile", "artifact", "manifest", "templates_dir")
    PyObject* selection_keywords;  // ("profile", "artifact", "templates_dir")
};

extern Names names;

void init_names();

}  // namespace packaging
