// The interned names of the packaging module, each declared once with its text.
#pragma once

#include "support/names.hpp"

namespace packaging::names {

using kx::Keywords;
using kx::Name;

// Module-level names, looked up at each use.
inline const Name json{"json"};
// These texts must equal the globals `execute` binds (`os` and `sys` from `bind_imports`, `Path`
// from pathlib), or lookups by these names fail at call time.
inline const Name os{"os"};
inline const Name sys{"sys"};
inline const Name Path{"Path"};
inline const Name file{"__file__"};
// `MANIFEST_FILENAME`, `PROFILE_ENV`, `_PROFILE_KEYS` and `SkillReleaseManifestError` match
// literal texts in `module.cpp`, which binds them without these objects.
inline const Name MANIFEST_FILENAME{"MANIFEST_FILENAME"};
inline const Name PROFILE_ENV{"PROFILE_ENV"};
inline const Name PROFILE_KEYS{"_PROFILE_KEYS"};
inline const Name SkillReleaseManifestError{"SkillReleaseManifestError"};
// Each text must equal a `FunctionSpec`'s `.name`, because bodies call one another by these global
// names. For example, `prune_templates_dir` calls "_remove_tree" and "_remove_packaging_junk".
inline const Name get_builtin_templates_dir{"get_builtin_templates_dir"};
inline const Name load_release_manifest{"load_release_manifest"};
inline const Name list_template_dirs{"list_template_dirs"};
inline const Name current_profile{"current_profile"};
// Where the Python name starts with an underscore, the C++ identifier drops it.
inline const Name profile_key{"_profile_key"};
inline const Name skill_allowed{"skill_allowed"};
inline const Name selected_skill_names{"selected_skill_names"};
inline const Name remove_tree{"_remove_tree"};
inline const Name is_packable_file{"_is_packable_file"};
inline const Name remove_packaging_junk{"_remove_packaging_junk"};

// Attributes and methods of the standard-library objects the bodies use.
inline const Name environ{"environ"};
inline const Name strip{"strip"};
inline const Name platform{"platform"};
inline const Name expanduser{"expanduser"};
inline const Name home{"home"};
inline const Name exists{"exists"};
inline const Name resolve{"resolve"};
inline const Name parent{"parent"};
inline const Name meipass{"_MEIPASS"};
inline const Name read_text{"read_text"};
inline const Name loads{"loads"};
inline const Name JSONDecodeError{"JSONDecodeError"};
inline const Name iterdir{"iterdir"};
inline const Name is_dir{"is_dir"};
inline const Name is_file{"is_file"};
inline const Name is_symlink{"is_symlink"};
inline const Name is_junction{"is_junction"};
inline const Name name{"name"};
inline const Name suffix{"suffix"};
inline const Name parts{"parts"};
inline const Name unlink{"unlink"};
inline const Name rmdir{"rmdir"};
inline const Name rglob{"rglob"};
inline const Name relative_to{"relative_to"};

// Keys and literal texts.
inline const Name empty{""};
// "dev" is the same text `module.cpp` binds as `DEFAULT_PROFILE`.
inline const Name dev{"dev"};
inline const Name internal{"internal"};
inline const Name win32{"win32"};
inline const Name utf_8{"utf-8"};
inline const Name skills{"skills"};
// The trailing underscore is there only because `default` is a C++ keyword; the text is the
// manifest's "default" key.
inline const Name default_{"default"};
// `check_skill` reports an entry whose "reason" or "tier" is absent or blank.
inline const Name reason{"reason"};
inline const Name tier{"tier"};
// The four admission keys also appear as the inner values of `_PROFILE_KEYS`.
inline const Name source{"source"};
inline const Name wheel{"wheel"};
inline const Name binary{"binary"};
inline const Name binary_full{"binary_full"};
inline const Name sdist{"sdist"};
// These are the outer keys of `_PROFILE_KEYS`. The profile "binary-full" (hyphen) differs from the
// admission key "binary_full" (underscore), hence the `_profile` suffix.
inline const Name python_release{"python-release"};
inline const Name binary_minimal{"binary-minimal"};
inline const Name binary_full_profile{"binary-full"};
inline const Name module_name{"__name__"};
inline const Name Any{"Any"};
inline const Name central_skills_variable{"KESTRIX_CENTRAL_SKILLS_DIR"};
inline const Name local_app_data_variable{"LOCALAPPDATA"};
inline const Name builtin_templates_variable{"KESTRIX_BUILTIN_TEMPLATES_DIR"};
inline const Name kestrix{"kestrix"};
inline const Name dot_kestrix{".kestrix"};
inline const Name templates{"templates"};
// A release-admitted skill must hold `<dir>/SKILL.md` and `<dir>/data/VERSION.json`; `divide`
// builds the latter from `data` and `version_json` in that order.
inline const Name skill_md{"SKILL.md"};
inline const Name data{"data"};
inline const Name version_json{"VERSION.json"};
inline const Name pycache{"__pycache__"};
inline const Name ds_store{".DS_Store"};
inline const Name pyc{".pyc"};
inline const Name pyo{".pyo"};
inline const Name star{"*"};

// The admission keys, in the order the release check tests them.
inline const Name* const admission_keys[] = {&source, &wheel, &binary, &binary_full};

// Keyword names of the calls made with keywords.
inline const Name encoding{"encoding"};
// These keyword names are shared by the `Keywords` lists below, so each is interned once.
inline const Name profile{"profile"};
inline const Name artifact{"artifact"};
inline const Name manifest{"manifest"};
inline const Name templates_dir{"templates_dir"};
inline const Keywords encoding_keyword{&encoding};
// The trailing arguments of a keyword call are matched to these names in order. With
// `selection_keywords` and three arguments, there are zero positionals: profile=, artifact=,
// templates_dir=.
inline const Keywords admission_keywords{&profile, &artifact, &manifest, &templates_dir};
inline const Keywords selection_keywords{&profile, &artifact, &templates_dir};

}  // namespace packaging::names
