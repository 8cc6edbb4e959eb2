// Cutting a copied templates tree down to the skills a build admits.
#include "support/api.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

Ref admitted_names(const Call& call, PyObject* profile, PyObject* artifact,
                   PyObject* manifest_templates_dir) {
    Ref manifest_root = templates_root(call, manifest_templates_dir);
    Ref select = call.global(names.selected_skill_names);
    Ref selected = kx::call_vector(select.get(),
                                   std::array<PyObject*, 3>{profile, artifact, manifest_root.get()},
                                   names.selection_keywords);
    return kx::checked(PySet_New(selected.get()));
}

void remove_rejected(const Call& call, PyObject* target, PyObject* allowed) {
    Ref children = kx::call_method(target, names.iterdir);
    kx::for_each(children.get(), [&](PyObject* child) {
        Ref is_dir = kx::call_method(child, names.is_dir);
        if (!kx::is_true(is_dir.get())) return;
        Ref name = kx::getattr(child, names.name);
        if (kx::contains(allowed, name.get())) return;
        Ref remove = call.global(names.remove_tree);
        kx::call(remove.get(), child);
    });
}

}  // namespace

Ref prune_templates_dir(const Call& call) {
    PyObject* target = call.arg(0);
    PyObject* requested_profile = call.arg(1);
    PyObject* artifact = call.arg(2);
    PyObject* manifest_templates_dir = call.arg(3);

    Ref found = kx::call_method(target, names.exists);
    if (!kx::is_true(found.get())) return kx::new_list();
    Ref remove_junk = call.global(names.remove_packaging_junk);
    kx::call(remove_junk.get(), target);

    Ref profile = resolved_profile(call, requested_profile);
    // Under "dev" and "internal" nothing is pruned: every skill directory's name, in listing order.
    if (is_unrestricted(profile.get())) return skill_directory_names(call, target);

    Ref allowed = admitted_names(call, profile.get(), artifact, manifest_templates_dir);
    remove_rejected(call, target, allowed.get());

    Ref kept = kx::new_list();
    kx::for_each(allowed.get(), [&](PyObject* name) {
        Ref entry = kx::divide(target, name);
        Ref exists = kx::call_method(entry.get(), names.exists);
        if (kx::is_true(exists.get())) kx::append(kept.get(), name);
    });
    kx::sort(kept.get());
    return kept;
}

}  // namespace packaging
