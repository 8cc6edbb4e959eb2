// Which skills a build admits.
#include "support/api.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// The manifest's `get` with `{}` as the fallback; only a non-dict holder needs a real empty dict.
Ref get_or_empty(PyObject* holder, PyObject* key) {
    if (PyDict_CheckExact(holder)) {
        Ref value = kx::dict_get(holder, key);
        return value ? std::move(value) : kx::new_dict();
    }
    Ref empty = kx::new_dict();
    return kx::call_method(holder, names.get, key, empty.get());
}

}  // namespace

Ref list_template_dirs(const Call& call) {
    Ref root = templates_root(call, call.arg(0));
    Ref found = kx::call_method(root.get(), names.exists);
    if (!kx::is_true(found.get())) return kx::new_list();
    Ref children = kx::call_method(root.get(), names.iterdir);
    Ref directories = kx::new_list();
    kx::for_each(children.get(), [&](PyObject* child) {
        Ref is_dir = kx::call_method(child, names.is_dir);
        if (kx::is_true(is_dir.get())) kx::append(directories.get(), child);
    });
    kx::sort(directories.get());
    return directories;
}

Ref skill_directory_names(const Call& call, PyObject* root) {
    Ref lister = call.global(names.list_template_dirs);
    Ref directories = kx::call(lister.get(), root);
    Ref result = kx::new_list();
    kx::for_each(directories.get(), [&](PyObject* directory) {
        Ref name = kx::getattr(directory, names.name);
        kx::append(result.get(), name.get());
    });
    return result;
}

Ref skill_allowed(const Call& call) {
    PyObject* skill_name = call.arg(0);
    PyObject* profile = call.arg(1);
    PyObject* artifact = call.arg(2);
    PyObject* given_manifest = call.arg(3);
    PyObject* templates_dir = call.arg(4);
    if (is_unrestricted(profile)) return kx::boolean(true);

    Ref manifest;
    if (kx::is_true(given_manifest)) {
        manifest = Ref::borrow(given_manifest);
    } else {
        Ref loader = call.global(names.load_release_manifest);
        manifest = kx::call(loader.get(), templates_dir);
    }
    Ref key_of = call.global(names.profile_key);
    Ref key = kx::call(key_of.get(), profile, artifact);
    if (key.get() == Py_None) return kx::boolean(true);

    Ref fallbacks = get_or_empty(manifest.get(), names.default_);
    Ref skills = get_or_empty(manifest.get(), names.skills);
    Ref entry = get_or_empty(skills.get(), skill_name);
    if (!PyDict_Check(entry.get())) entry = kx::new_dict();
    // The default's value is read on every decision, before the entry is consulted.
    Ref fallback = kx::mapping_get(fallbacks.get(), key.get(), Py_False, names.get);
    Ref flag = kx::mapping_get(entry.get(), key.get(), fallback.get(), names.get);
    return kx::boolean(kx::is_true(flag.get()));
}

Ref selected_skill_names(const Call& call) {
    PyObject* requested_profile = call.arg(0);
    PyObject* artifact = call.arg(1);
    Ref root = templates_root(call, call.arg(2));
    Ref profile = resolved_profile(call, requested_profile);
    // Read once for the whole selection, before any directory is listed.
    Ref manifest = kx::none();
    if (!is_unrestricted(profile.get())) {
        Ref loader = call.global(names.load_release_manifest);
        manifest = kx::call(loader.get(), root.get());
    }

    Ref lister = call.global(names.list_template_dirs);
    Ref directories = kx::call(lister.get(), root.get());
    Ref selected = kx::new_list();
    kx::for_each(directories.get(), [&](PyObject* directory) {
        // skill_allowed(directory.name, ...): the function is fetched before its argument.
        Ref allowed = call.global(names.skill_allowed);
        Ref name = kx::getattr(directory, names.name);
        Ref decision = kx::call_vector(allowed.get(),
                                       std::array<PyObject*, 5>{name.get(), profile.get(), artifact,
                                                                manifest.get(), root.get()},
                                       names.admission_keywords);
        if (kx::is_true(decision.get())) kx::append(selected.get(), name.get());
    });
    return selected;
}

}  // namespace packaging
