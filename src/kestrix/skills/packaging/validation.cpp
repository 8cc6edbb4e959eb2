// The release check: the manifest against the skill directories that are really there.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// sorted(names): a plain, code-point-ordered list.
Ref sorted_names(Borrowed names) {
    Ref list = kx::list_of(names);
    kx::sort(list);
    return list;
}

// Appends the problem `message`, its one placeholder filled with `name`.
void add_problem(Borrowed problems, kx::MessageText<1> message, Borrowed name) {
    Ref problem = kx::format(message, name);
    kx::append(problems, problem);
}

// not str(entry.get(key, "")).strip(): absent, empty or white space only, after conversion of any
// value to text.
bool is_blank(Borrowed entry, Borrowed key) {
    Ref value = kx::mapping_get(entry, key, names::empty);
    Ref text = kx::str(value);
    return !kx::method_is_true(text, names::strip);
}

// any(entry.get(key) for key in admission keys): only the entry's own flags count here; the
// manifest's "default" is deliberately not consulted.
bool is_release_admitted(Borrowed entry) {
    for (const kx::Name* key : names::admission_keys) {
        Ref flag = kx::mapping_get(entry, *key);
        if (kx::is_true(flag)) return true;
    }
    return false;
}

void check_skill(Borrowed problems, Borrowed root, Borrowed skills, Borrowed name) {
    Ref entry = kx::getitem(skills, name);
    if (!PyDict_Check(entry.get())) {
        add_problem(problems, "{}: manifest 条目必须是对象", name);
        return;
    }
    if (is_blank(entry, names::reason)) add_problem(problems, "{}: reason 不能为空", name);
    if (is_blank(entry, names::tier)) add_problem(problems, "{}: tier 不能为空", name);
    if (!is_release_admitted(entry)) return;

    Ref directory = kx::divide(root, name);
    Ref skill_md = kx::divide(directory, names::skill_md);
    if (!kx::method_is_true(skill_md, names::exists))
        add_problem(problems, "{}: 发版准入 Skill 必须包含 SKILL.md", name);
    Ref version = kx::divide(directory, names::data, names::version_json);
    if (!kx::method_is_true(version, names::exists))
        add_problem(problems, "{}: 发版准入 Skill 必须包含 data/VERSION.json", name);
}

Ref validate_release_manifest(const Call& call, Borrowed templates_dir) {
    Ref root = templates_root(call, templates_dir);
    Ref manifest = call.call_global(names::load_release_manifest, root);
    Ref skills = kx::getitem(manifest, names::skills);
    Ref problems = kx::new_list();

    Ref listed = skill_directory_names(call, root);
    Ref present = kx::set_of(listed);
    Ref declared = kx::set_of(skills);

    Ref undeclared_set = kx::checked(PyNumber_Subtract(present.get(), declared.get()));
    Ref undeclared = sorted_names(undeclared_set);
    kx::for_each(undeclared, [&](Borrowed name) {
        add_problem(problems, "模板目录未在 manifest 声明: {}", name);
    });
    Ref missing_set = kx::checked(PyNumber_Subtract(declared.get(), present.get()));
    Ref missing = sorted_names(missing_set);
    kx::for_each(missing, [&](Borrowed name) {
        add_problem(problems, "manifest 声明了不存在的模板目录: {}", name);
    });
    Ref both_set = kx::checked(PyNumber_And(present.get(), declared.get()));
    Ref both = sorted_names(both_set);
    kx::for_each(both, [&](Borrowed name) { check_skill(problems, root, skills, name); });
    return problems;
}

}  // namespace

constinit const kx::FunctionSpec kValidateReleaseManifest =
    kx::describe<validate_release_manifest>({
        .name = "validate_release_manifest",
        .doc = "校验发版清单声明完整性，返回问题列表。",
        .parameters = {{
            {.name = "templates_dir", .annotation = "Path | None", .defaults_to = kx::none_value},
        }},
        .returns = "list[str]",
    });

}  // namespace packaging
