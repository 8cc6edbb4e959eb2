// Which skills a build admits.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// `holder.get(key, {})` for a holder that is not an exact dict: its own `get`, with a real dict.
// Manifests are plain dicts but for callers who pass their own mappings: kept off the hot path.
[[gnu::cold]] Ref get_from_mapping_or_empty(Borrowed holder, Borrowed key) {
    // The empty dict is built before the call because the holder's own get receives it as the
    // default, so a missing key returns this new dict.
    Ref empty = kx::new_dict();
    return kx::mapping_get(holder, key, empty);
}

// `holder.get(key, {})`; an exact dict is read directly and makes an empty dict only when needed.
Ref get_or_empty(Borrowed holder, Borrowed key) {
    // Any holder that is not exactly a dict goes through its own get method, subclasses of dict
    // included.
    if (!PyDict_CheckExact(holder)) return get_from_mapping_or_empty(holder, key);
    // A present key returns its stored value. Only a missing key allocates an empty dict, so a hit
    // costs no allocation.
    if (Ref value = kx::dict_get(holder, key)) return value;
    return kx::new_dict();
}

// A missing root yields an empty list instead of the error iterdir would raise. Entries that are
// not directories, such as the manifest file in the root, are dropped.
Ref list_template_dirs(const Call& call, Borrowed templates_dir) {
    Ref root = templates_root(call, templates_dir);
    if (!kx::method_is_true(root, names::exists)) return kx::new_list();
    Ref children = kx::call_method(root, names::iterdir);
    Ref directories = kx::new_list();
    kx::for_each(children, [&](Borrowed child) {
        if (kx::method_is_true(child, names::is_dir)) kx::append(directories, child);
    });
    // iterdir gives no fixed order, so sorting makes selection and packing run in path order on
    // every platform.
    kx::sort(directories);
    return directories;
}

// Unrestricted profiles return True before any manifest or profile key is read, so those builds
// never need a manifest file.
Ref skill_allowed(const Call& call, Str skill_name, Str profile, Str artifact, DictOrNone manifest,
                  Borrowed templates_dir) {
    if (is_unrestricted(profile)) return kx::boolean(true);

    // A non-empty manifest passed in is used as it is. None or an empty dict makes the function
    // load the manifest from templates_dir.
    Ref chosen = kx::is_true(manifest)
                     ? Ref::borrow(manifest)
                     : call.call_global(names::load_release_manifest, templates_dir);
    // A None key lets every skill through for this profile and artifact. profile_key raises for an
    // unknown profile or an unsupported artifact instead of returning None.
    Ref key = call.call_global(names::profile_key, profile, artifact);
    if (key.get() == Py_None) return kx::boolean(true);

    // A missing "default" or "skills" section reads as an empty dict. With neither section
    // present, every flag resolves to False and no skill is admitted.
    Ref fallbacks = get_or_empty(chosen, names::default_);
    Ref skills = get_or_empty(chosen, names::skills);
    Ref entry = get_or_empty(skills, skill_name);
    // A non-dict entry, such as a bare true, is treated as empty, so that skill falls back to the
    // default flag.
    if (!PyDict_Check(entry.get())) entry = kx::new_dict();
    // entry.get(key, fallbacks.get(key, False)): the default's flag is read on every decision.
    Ref fallback = kx::mapping_get(fallbacks, key, Py_False);
    // With key "binary", the entry {"binary": true} and the default {"binary": false} give True.
    // An entry without the key takes the default's value, and with the key in neither the result
    // is False.
    Ref flag = kx::mapping_get(entry, key, fallback);
    // Any truthy flag admits the skill, so 1 or a non-empty string count the same as True.
    return kx::boolean(kx::is_true(flag));
}

Ref selected_skill_names(const Call& call, StrOrNone profile, Str artifact,
                         Borrowed templates_dir) {
    // The root and the profile are resolved once and passed to every decision, so all skills are
    // judged against the same values.
    Ref root = templates_root(call, templates_dir);
    Ref resolved = resolved_profile(call, profile);
    // Read once for the whole selection, before any directory is listed.
    Ref manifest = is_unrestricted(resolved) ? kx::none()
                                             : call.call_global(names::load_release_manifest, root);

    // The listing and each decision go through the module's globals, so rebinding
    // list_template_dirs or skill_allowed in the module changes the selection.
    Ref directories = call.call_global(names::list_template_dirs, root);
    Ref selected = kx::new_list();
    kx::for_each(directories, [&](Borrowed directory) {
        // skill_allowed(directory.name, ...): the function is fetched before its argument.
        Ref allowed = call.global(names::skill_allowed);
        Ref name = kx::getattr(directory, names::name);
        // For an unrestricted profile the manifest argument is None, and skill_allowed returns
        // True before it looks at the manifest.
        Ref decision = kx::call_with_keywords(allowed, names::admission_keywords, name, resolved,
                                              artifact, manifest, root);
        // Names are appended in the sorted directory order, so the result is sorted by path.
        if (kx::is_true(decision)) kx::append(selected, name);
    });
    return selected;
}

}  // namespace

constinit const kx::FunctionSpec kListTemplateDirs = kx::describe<list_template_dirs>({
    .name = "list_template_dirs",
    .doc = "列出模板根目录下所有 Skill 目录。",
    .parameters = {{
        {.name = "templates_dir", .annotation = "Path | None", .defaults_to = kx::none_value},
    }},
    .returns = "list[Path]",
});

constinit const kx::FunctionSpec kSkillAllowed = kx::describe<skill_allowed>({
    .name = "skill_allowed",
    .doc = "判断指定 Skill 是否允许进入目标 profile/artifact。",
    .parameters = {{
        {.name = "skill_name", .annotation = "str"},
        {.name = "profile", .annotation = "str", .keyword_only = true},
        {.name = "artifact", .annotation = "str", .keyword_only = true},
        {.name = "manifest",
         .annotation = "dict[str, Any] | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
        {.name = "templates_dir",
         .annotation = "Path | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
    }},
    .returns = "bool",
});

constinit const kx::FunctionSpec kSelectedSkillNames = kx::describe<selected_skill_names>({
    .name = "selected_skill_names",
    .doc = "返回目标 profile/artifact 下应包含的 Skill 名称。",
    .parameters = {{
        {.name = "profile",
         .annotation = "str | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
        {.name = "artifact", .annotation = "str", .keyword_only = true},
        {.name = "templates_dir",
         .annotation = "Path | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
    }},
    .returns = "list[str]",
});

Ref skill_directory_names(const Call& call, Borrowed root) {
    // Uses the same listing as selection, in the same order, with no filtering by profile.
    Ref directories = call.call_global(names::list_template_dirs, root);
    Ref result = kx::new_list();
    kx::for_each(directories, [&](Borrowed directory) {
        Ref name = kx::getattr(directory, names::name);
        kx::append(result, name);
    });
    return result;
}

}  // namespace packaging
