// Which files may ship, removal of packaging junk, and the data files of frozen builds.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// Removal must never reach through a link: a link to a directory outside the tree would otherwise
// have its target emptied.
bool is_link(Borrowed path) {
#ifdef _WIN32
    // On Windows a junction also counts as a link, because is_symlink does not report junctions.
    if (kx::method_is_true(path, names::is_junction)) return true;
#endif
    return kx::method_is_true(path, names::is_symlink);
}

// Only the link entry itself is removed, never the directory or file it points to.
void remove_link(Borrowed path) {
#ifdef _WIN32
    // Windows removes a directory link with rmdir, and only the link.
    if (kx::method_is_true(path, names::is_dir)) {
        kx::call_method(path, names::rmdir);
        return;
    }
#endif
    kx::call_method(path, names::unlink);
}

// list(root.rglob(pattern)): the whole listing, taken before anything is deleted.
Ref listed(Borrowed root, Borrowed pattern) {
    Ref matches = kx::call_method(root, names::rglob, pattern);
    return kx::list_of(matches);
}

// _is_packable_file(path), through the module namespace.
bool packable(const Call& call, Borrowed path) {
    // The check is looked up through the module each time, so a rebound _is_packable_file is
    // honoured by both collection and junk removal.
    Ref answer = call.call_global(names::is_packable_file, path);
    return kx::is_true(answer);
}

// str(path) and str(Path("kestrix", "skills", "templates", *parts)), as one data pair.
void append_pair(const Call& call, Borrowed datas, Borrowed source, Borrowed relative_parent) {
    // relative_parent is null for the manifest file, which places it directly under
    // kestrix/skills/templates. Otherwise root/alpha/docs/a.md gets the destination
    // kestrix/skills/templates/alpha/docs.
    Ref path_class = call.global(names::Path);
    Ref destination =
        relative_parent
            ? kx::call(path_class, names::kestrix, names::skills, names::templates, relative_parent)
            : kx::call(path_class, names::kestrix, names::skills, names::templates);
    Ref source_text = kx::str(source);
    Ref destination_text = kx::str(destination);
    Ref pair = kx::tuple_of({source_text, destination_text});
    kx::append(datas, pair);
}

// The packable files of one skill, in path order, as (source file, destination directory) pairs.
void collect_skill(const Call& call, Borrowed datas, Borrowed root, Borrowed name) {
    // name comes from the selection, so the skill's files are read from root/name.
    Ref skill_dir = kx::divide(root, name);
    Ref matches = kx::call_method(skill_dir, names::rglob, names::star);
    Ref files = kx::new_list();
    kx::for_each(matches, [&](Borrowed path) {
        // The packable test drops directories, .DS_Store, .pyc and .pyo files, and anything inside
        // a __pycache__ directory.
        if (packable(call, path)) kx::append(files, path);
    });
    kx::sort(files);
    kx::for_each(files, [&](Borrowed file) {
        Ref parent = kx::getattr(file, names::parent);
        // The parent is taken relative to the templates root, not the skill directory, so the
        // skill name stays the first part: root/alpha/a.md gives "alpha".
        Ref relative_parent = kx::call_method(parent, names::relative_to, root);
        append_pair(call, datas, file, relative_parent);
    });
}

Ref is_packable_file(const Call&, Borrowed path) {
    // Directories and missing paths are rejected before any name is examined.
    if (!kx::method_is_true(path, names::is_file)) return kx::boolean(false);
    Ref name = kx::getattr(path, names::name);
    if (kx::equal(name, names::ds_store)) return kx::boolean(false);
    Ref suffix = kx::getattr(path, names::suffix);
    // Only the last suffix is checked, so a.cpython.pyc is rejected by its final ".pyc".
    if (kx::equal(suffix, names::pyc) || kx::equal(suffix, names::pyo)) return kx::boolean(false);
    Ref parts = kx::getattr(path, names::parts);
    // Checking every part of the path rejects a file at any depth below a __pycache__ directory.
    return kx::boolean(!kx::contains(parts, names::pycache));
}

// A link passed as the root is removed itself and never descended into.
Ref remove_tree(const Call& call, Borrowed path) {
    if (is_link(path)) {
        remove_link(path);
        return kx::none();
    }
    // The children are removed first because rmdir only succeeds on an empty directory.
    Ref children = kx::call_method(path, names::iterdir);
    kx::for_each(children, [&](Borrowed child) {
        if (is_link(child)) {
            remove_link(child);
        } else if (kx::method_is_true(child, names::is_dir)) {
            // Recursion goes through the module global, so the same link rule applies at every
            // depth.
            call.call_global(names::remove_tree, child);
        } else {
            kx::call_method(child, names::unlink);
        }
    });
    kx::call_method(path, names::rmdir);
    return kx::none();
}

Ref remove_packaging_junk(const Call& call, Borrowed root) {
    // Each pass takes its whole listing before deleting, so the deletions never disturb the walk.
    Ref caches = listed(root, names::pycache);
    kx::for_each(caches, [&](Borrowed entry) {
        if (kx::method_is_true(entry, names::is_dir)) call.call_global(names::remove_tree, entry);
    });
    // The second listing is taken after the caches are gone, so their contents never appear in it.
    Ref entries = listed(root, names::star);
    kx::for_each(entries, [&](Borrowed entry) {
        // Directories are kept. Only files failing the packable test are unlinked, such as a .pyc
        // file outside any cache or a .DS_Store.
        if (kx::method_is_true(entry, names::is_file) && !packable(call, entry))
            kx::call_method(entry, names::unlink);
    });
    return kx::none();
}

Ref collect_skill_datas(const Call& call, StrOrNone profile, Borrowed templates_dir) {
    Ref root = templates_root(call, templates_dir);
    // Without a profile, the fixed binary_minimal profile is used rather than the environment's
    // current profile.
    Borrowed resolved = kx::is_true(profile) ? profile : names::binary_minimal;
    Ref selected = call.call_global_with_keywords(
        names::selected_skill_names, names::selection_keywords, resolved, names::binary, root);
    Ref datas = kx::new_list();
    // Skills are taken in selection order, with each skill's files sorted within it.
    kx::for_each(selected, [&](Borrowed name) { collect_skill(call, datas, root, name); });

    Ref filename = call.global(names::MANIFEST_FILENAME);
    Ref manifest_file = kx::divide(root, filename);
    // The manifest pair is added last, and only when the file exists. Its destination is the
    // templates directory itself.
    if (kx::method_is_true(manifest_file, names::exists))
        append_pair(call, datas, manifest_file, nullptr);
    return datas;
}

}  // namespace

constinit const kx::FunctionSpec kRemoveTree = kx::describe<remove_tree>({
    .name = "_remove_tree",
    .parameters = {{{.name = "path", .annotation = "Path"}}},
    .returns = "None",
});

constinit const kx::FunctionSpec kIsPackableFile = kx::describe<is_packable_file>({
    .name = "_is_packable_file",
    .parameters = {{{.name = "path", .annotation = "Path"}}},
    .returns = "bool",
});

constinit const kx::FunctionSpec kRemovePackagingJunk = kx::describe<remove_packaging_junk>({
    .name = "_remove_packaging_junk",
    .parameters = {{{.name = "root", .annotation = "Path"}}},
    .returns = "None",
});

constinit const kx::FunctionSpec kCollectSkillDatas = kx::describe<collect_skill_datas>({
    .name = "collect_skill_datas",
    .doc = "返回 PyInstaller datas 兼容的模板文件列表。\n"
           "\n"
           "    每个元素为 (source_file, destination_dir)，destination_dir 保持\n"
           "    kestrix/skills/templates/<skill-name>/... 结构。\n"
           "    ",
    .parameters = {{
        {.name = "profile",
         .annotation = "str | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
        {.name = "templates_dir",
         .annotation = "Path | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
    }},
    .returns = "list[tuple[str, str]]",
});

}  // namespace packaging
