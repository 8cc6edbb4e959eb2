// Cutting a copied templates tree down to the skills a build admits.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// set(selected_skill_names(profile=..., artifact=..., templates_dir=<manifest root>))
Ref admitted_names(const Call& call, Borrowed profile, Borrowed artifact,
                   Borrowed manifest_templates_dir) {
    // Admission is judged against the manifest's templates tree, which may be another tree than
    // the target copy being pruned.
    Ref manifest_root = templates_root(call, manifest_templates_dir);
    // All three arguments go by keyword, none positionally, through `selection_keywords`.
    Ref selected = call.call_global_with_keywords(
        names::selected_skill_names, names::selection_keywords, profile, artifact, manifest_root);
    // A set makes the membership tests in `remove_rejected` cheap. It loses the order, which is
    // why `kept` is sorted at the end.
    return kx::set_of(selected);
}

// Only directories are candidates: top-level files stay. Each directory whose name is absent from
// `allowed` goes through the module's global `_remove_tree`.
void remove_rejected(const Call& call, Borrowed target, Borrowed allowed) {
    Ref children = kx::call_method(target, names::iterdir);
    kx::for_each(children, [&](Borrowed child) {
        if (!kx::method_is_true(child, names::is_dir)) return;
        Ref name = kx::getattr(child, names::name);
        if (kx::contains(allowed, name)) return;
        call.call_global(names::remove_tree, child);
    });
}

Ref prune_templates_dir(const Call& call, Borrowed target_templates_dir, StrOrNone profile,
                        Str artifact, Borrowed manifest_templates_dir) {
    // A missing target returns an empty list before the profile is even resolved.
    if (!kx::method_is_true(target_templates_dir, names::exists)) return kx::new_list();
    // Junk is removed first, on every profile including the unrestricted ones.
    call.call_global(names::remove_packaging_junk, target_templates_dir);

    Ref resolved = resolved_profile(call, profile);
    // Under "dev" and "internal" nothing is pruned: every skill directory's name, in listing order.
    if (is_unrestricted(resolved)) return skill_directory_names(call, target_templates_dir);

    Ref allowed = admitted_names(call, resolved, artifact, manifest_templates_dir);
    remove_rejected(call, target_templates_dir, allowed);

    Ref kept = kx::new_list();
    // An admitted name is kept only if its directory exists in the target. With allowed
    // {"c","a","b"} and only a and b present, the result is ["a","b"].
    kx::for_each(allowed, [&](Borrowed name) {
        Ref entry = kx::divide(target_templates_dir, name);
        if (kx::method_is_true(entry, names::exists)) kx::append(kept, name);
    });
    kx::sort(kept);
    return kept;
}

}  // namespace

// `profile` and `manifest_templates_dir` default to None, while the keyword-only `artifact` has no
// default and must be given.
constinit const kx::FunctionSpec kPruneTemplatesDir = kx::describe<prune_templates_dir>({
    .name = "prune_templates_dir",
    .doc = "删除目标模板目录中不允许进入当前产物的 Skill。\n"
           "\n"
           "    返回被保留的 Skill 名称列表。\n"
           "    ",
    .parameters = {{
        {.name = "target_templates_dir", .annotation = "Path"},
        {.name = "profile",
         .annotation = "str | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
        {.name = "artifact", .annotation = "str", .keyword_only = true},
        {.name = "manifest_templates_dir",
         .annotation = "Path | None",
         .keyword_only = true,
         .defaults_to = kx::none_value},
    }},
    .returns = "list[str]",
});

}  // namespace packaging
