// The release check: the manifest against the skill directories that are really there.
#include "support/api.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// A plain, code-point-ordered list of the members of a set expression.
Ref sorted_names(Ref set) {
    Ref list = kx::checked(PySequence_List(set.get()));
    kx::sort(list.get());
    return list;
}

void add_problem(PyObject* problems, PyObject* head, const char* tail) {
    Ref text = kx::unicode(tail);
    Ref problem = kx::concat(head, text.get());
    kx::append(problems, problem.get());
}

void add_problem(PyObject* problems, const char* head, PyObject* tail) {
    Ref text = kx::unicode(head);
    Ref problem = kx::concat(text.get(), tail);
    kx::append(problems, problem.get());
}

// Absent, empty or white space only, after conversion of any value to text.
bool is_blank(PyObject* entry, PyObject* key) {
    Ref value = kx::mapping_get(entry, key, names.empty, names.get);
    Ref text = kx::str(value.get());
    Ref stripped = kx::call_method(text.get(), names.strip);
    return !kx::is_true(stripped.get());
}

// Only the entry's own flags count here; the manifest's "default" is deliberately not consulted.
bool is_release_admitted(PyObject* entry) {
    for (PyObject* key : names.admission_keys) {
        Ref flag = kx::mapping_get(entry, key, names.get);
        if (kx::is_true(flag.get())) return true;
    }
    return false;
}

bool path_exists(PyObject* path) {
    Ref found = kx::call_method(path, names.exists);
    return kx::is_true(found.get());
}

void check_skill(PyObject* problems, PyObject* root, PyObject* skills, PyObject* name) {
    Ref entry = kx::getitem(skills, name);
    if (!PyDict_Check(entry.get())) {
        add_problem(problems, name, ": manifest 条目必须是对象");
        return;
    }
    if (is_blank(entry.get(), names.reason)) add_problem(problems, name, ": reason 不能为空");
    if (is_blank(entry.get(), names.tier)) add_problem(problems, name, ": tier 不能为空");
    if (!is_release_admitted(entry.get())) return;

    Ref directory = kx::divide(root, name);
    Ref skill_md = kx::divide(directory.get(), names.skill_md);
    if (!path_exists(skill_md.get())) {
        add_problem(problems, name, ": 发版准入 Skill 必须包含 SKILL.md");
    }
    Ref data = kx::divide(directory.get(), names.data);
    Ref version = kx::divide(data.get(), names.version_json);
    if (!path_exists(version.get())) {
        add_problem(problems, name, ": 发版准入 Skill 必须包含 data/VERSION.json");
    }
}

}  // namespace

Ref validate_release_manifest(const Call& call) {
    Ref root = templates_root(call, call.arg(0));
    Ref loader = call.global(names.load_release_manifest);
    Ref manifest = kx::call(loader.get(), root.get());
    Ref skills = kx::getitem(manifest.get(), names.skills);
    Ref problems = kx::new_list();

    Ref listed = skill_directory_names(call, root.get());
    Ref present = kx::checked(PySet_New(listed.get()));
    Ref declared = kx::checked(PySet_New(skills.get()));

    Ref undeclared = sorted_names(kx::checked(PyNumber_Subtract(present.get(), declared.get())));
    kx::for_each(undeclared.get(), [&](PyObject* name) {
        add_problem(problems.get(), "模板目录未在 manifest 声明: ", name);
    });
    Ref missing = sorted_names(kx::checked(PyNumber_Subtract(declared.get(), present.get())));
    kx::for_each(missing.get(), [&](PyObject* name) {
        add_problem(problems.get(), "manifest 声明了不存在的模板目录: ", name);
    });
    Ref both = sorted_names(kx::checked(PyNumber_And(present.get(), declared.get())));
    kx::for_each(both.get(), [&](PyObject* name) {
        check_skill(problems.get(), root.get(), skills.get(), name);
    });
    return problems;
}

}  // namespace packaging
