// Which files may ship, removal of packaging junk, and the data files of frozen builds.
#include "support/api.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

bool ask(PyObject* path, PyObject* method) {
    Ref answer = kx::call_method(path, method);
    return kx::is_true(answer.get());
}

// Removal must never reach through a link: a link to a directory outside the tree would otherwise
// have its target emptied.
bool is_link(PyObject* path) {
#ifdef _WIN32
    if (ask(path, names.is_junction)) return true;
#endif
    return ask(path, names.is_symlink);
}

void remove_link(PyObject* path) {
#ifdef _WIN32
    // Windows removes a directory link with rmdir, and only the link.
    if (ask(path, names.is_dir)) {
        kx::call_method(path, names.rmdir);
        return;
    }
#endif
    kx::call_method(path, names.unlink);
}

Ref listed(PyObject* root, PyObject* pattern) {
    Ref matches = kx::call_method(root, names.rglob, pattern);
    return kx::checked(PySequence_List(matches.get()));
}

bool packable(const Call& call, PyObject* path) {
    Ref test = call.global(names.is_packable_file);
    Ref answer = kx::call(test.get(), path);
    return kx::is_true(answer.get());
}

// The packable files of one skill, in path order, as (source file, destination directory) pairs.
void collect_skill(const Call& call, PyObject* datas, PyObject* root, PyObject* name) {
    Ref skill_dir = kx::divide(root, name);
    Ref matches = kx::call_method(skill_dir.get(), names.rglob, names.star);
    Ref files = kx::new_list();
    kx::for_each(matches.get(), [&](PyObject* path) {
        if (packable(call, path)) kx::append(files.get(), path);
    });
    kx::sort(files.get());
    kx::for_each(files.get(), [&](PyObject* file) {
        Ref parent = kx::getattr(file, names.parent);
        Ref relative_parent = kx::call_method(parent.get(), names.relative_to, root);
        Ref path_class = call.global(names.Path);
        Ref destination = kx::call(path_class.get(), names.kestrix, names.skills, names.templates,
                                   relative_parent.get());
        Ref source_text = kx::str(file);
        Ref destination_text = kx::str(destination.get());
        Ref pair = kx::tuple_of({source_text.get(), destination_text.get()});
        kx::append(datas, pair.get());
    });
}

}  // namespace

Ref is_packable_file(const Call& call) {
    PyObject* path = call.arg(0);
    if (!ask(path, names.is_file)) return kx::boolean(false);
    Ref name = kx::getattr(path, names.name);
    if (kx::equal(name.get(), names.ds_store)) return kx::boolean(false);
    Ref suffix = kx::getattr(path, names.suffix);
    if (kx::equal(suffix.get(), names.pyc) || kx::equal(suffix.get(), names.pyo))
        return kx::boolean(false);
    Ref parts = kx::getattr(path, names.parts);
    if (kx::contains(parts.get(), names.pycache)) return kx::boolean(false);
    return kx::boolean(true);
}

Ref remove_tree(const Call& call) {
    PyObject* path = call.arg(0);
    if (is_link(path)) {
        remove_link(path);
        return kx::none();
    }
    Ref children = kx::call_method(path, names.iterdir);
    kx::for_each(children.get(), [&](PyObject* child) {
        if (is_link(child)) {
            remove_link(child);
        } else if (ask(child, names.is_dir)) {
            Ref remove = call.global(names.remove_tree);
            kx::call(remove.get(), child);
        } else {
            kx::call_method(child, names.unlink);
        }
    });
    kx::call_method(path, names.rmdir);
    return kx::none();
}

Ref remove_packaging_junk(const Call& call) {
    PyObject* root = call.arg(0);
    // Each pass takes its whole listing before deleting, so the deletions never disturb the walk.
    Ref caches = listed(root, names.pycache);
    kx::for_each(caches.get(), [&](PyObject* entry) {
        if (!ask(entry, names.is_dir)) return;
        Ref remove = call.global(names.remove_tree);
        kx::call(remove.get(), entry);
    });
    Ref entries = listed(root, names.star);
    kx::for_each(entries.get(), [&](PyObject* entry) {
        if (ask(entry, names.is_file) && !packable(call, entry)) {
            kx::call_method(entry, names.unlink);
        }
    });
    return kx::none();
}

Ref collect_skill_datas(const Call& call) {
    PyObject* requested_profile = call.arg(0);
    Ref root = templates_root(call, call.arg(1));
    PyObject* profile = kx::is_true(requested_profile) ? requested_profile : names.binary_minimal;
    Ref select = call.global(names.selected_skill_names);
    Ref selected =
        kx::call_vector(select.get(), std::array<PyObject*, 3>{profile, names.binary, root.get()},
                        names.selection_keywords);
    Ref datas = kx::new_list();
    kx::for_each(selected.get(),
                 [&](PyObject* name) { collect_skill(call, datas.get(), root.get(), name); });

    Ref filename = call.global(names.MANIFEST_FILENAME);
    Ref manifest_file = kx::divide(root.get(), filename.get());
    if (ask(manifest_file.get(), names.exists)) {
        Ref path_class = call.global(names.Path);
        Ref destination = kx::call(path_class.get(), names.kestrix, names.skills, names.templates);
        Ref source_text = kx::str(manifest_file.get());
        Ref destination_text = kx::str(destination.get());
        Ref pair = kx::tuple_of({source_text.get(), destination_text.get()});
        kx::append(datas.get(), pair.get());
    }
    return datas;
}

}  // namespace packaging
