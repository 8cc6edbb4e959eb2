// kestrix.skills.packaging: the module definition, its start-up and its namespace.
//
// Each function is described and defined in the file of its concern beside this one; this file only
// makes the module and binds everything in namespace order.
#include "support/module.hpp"
#include "support/api.hpp"
#include "support/function.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// The module's `__doc__`, handed to `once_module_definition` together with `execute` at 79.
constexpr const char* kModuleDoc =
    "Skill 模板发版准入与收集工具。\n"
    "\n"
    "该模块是 Skill 模板发布范围的单一判断入口，供 setup.py、二进制打包\n"
    "脚本和发版检查脚本复用。\n";

// The docstring that `PyErr_NewExceptionWithDoc` attaches to the exception class made at 66.
constexpr const char* kManifestErrorDoc = "Skill 发版清单错误。";

kx::ModuleOnce once{"packaging"};

// _PROFILE_KEYS: release profile -> artifact -> admission key, in this insertion order.
Ref new_profile_keys() {
    Ref table = kx::new_dict();
    // `add` fills one inner dict in the order the pairs are written and stores it under `profile`.
    // The pairs hold pointers because each `Name` is a single global object, dereferenced where
    // `dict_set` takes it.
    auto add = [&](Borrowed profile,
                   std::initializer_list<std::pair<const kx::Name*, const kx::Name*>> artifacts) {
        Ref inner = kx::new_dict();
        for (const auto& [artifact, key] : artifacts) kx::dict_set(inner, *artifact, *key);
        kx::dict_set(table, profile, inner);
    };
    // Here the artifact and its key can differ: `_PROFILE_KEYS["python-release"]["sdist"]` is
    // "source", while "wheel" maps to "wheel".
    add(names::python_release, {{&names::sdist, &names::source}, {&names::wheel, &names::wheel}});
    add(names::binary_minimal, {{&names::binary, &names::binary}});
    // The same artifact "binary" maps to the key "binary_full" under "binary-full" but to "binary"
    // under "binary-minimal".
    add(names::binary_full_profile, {{&names::binary, &names::binary_full}});
    return table;
}

// `globals` is the module's own dict, and `place` gives every function made here that dict and the
// module's `__name__`. So names a body looks up at call time resolve to whatever is bound below.
void execute(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref module_name = kx::getattr(module, names::module_name);
    // One function type is created per module object and shared by all functions bound here.
    Ref function_type = kx::new_function_type(module);
    const kx::FunctionPlace place{module_name.get(), globals, nullptr};
    auto bind_function = [&](const kx::FunctionSpec& spec) {
        Ref function = kx::new_function(function_type, spec, place);
        kx::bind(module, spec.name, function);
    };

    // The bodies reach `json`, `os`, `sys`, `Path` and `Any` as module globals, so they are bound
    // under exactly these names.
    kx::bind_imports(module, {"json", "os", "sys"});
    kx::bind_import_from(module, "pathlib", names::Path);
    kx::bind_import_from(module, "typing", names::Any);

    // These constants are bound by literal text, not through `names.hpp`. A rename must change
    // both places, such as "_PROFILE_KEYS" at 65 and "SkillReleaseManifestError" at 69.
    for (auto [name, value] :
         {std::pair{"MANIFEST_FILENAME", "manifest.json"},
          std::pair{"PROFILE_ENV", "KESTRIX_SKILL_PROFILE"}, std::pair{"DEFAULT_PROFILE", "dev"},
          std::pair{"RELEASE_PROFILE", "python-release"}}) {
        Ref text = kx::unicode(value);
        kx::bind(module, name, text);
    }

    // Bindings run in the order the namespace should list them. This one function comes before
    // `_PROFILE_KEYS` and the error class, and the other thirteen come after.
    bind_function(kGetCentralSkillsDir);
    Ref profile_keys = new_profile_keys();
    kx::bind(module, "_PROFILE_KEYS", profile_keys);
    // The new class subclasses `ValueError`, so `except ValueError` also catches it. The dotted
    // name yields `__module__` "kestrix.skills.packaging".
    Ref error_class =
        kx::checked(PyErr_NewExceptionWithDoc("kestrix.skills.packaging.SkillReleaseManifestError",
                                              kManifestErrorDoc, PyExc_ValueError, nullptr));
    kx::bind(module, "SkillReleaseManifestError", error_class);

    for (const kx::FunctionSpec* spec :
         {&kGetBuiltinTemplatesDir, &kLoadReleaseManifest, &kListTemplateDirs, &kCurrentProfile,
          &kProfileKey, &kSkillAllowed, &kSelectedSkillNames, &kPruneTemplatesDir,
          &kCollectSkillDatas, &kValidateReleaseManifest, &kRemoveTree, &kIsPackableFile,
          &kRemovePackagingJunk})
        bind_function(*spec);
}

PyModuleDef definition =
    kx::once_module_definition<once, execute>("kestrix.skills.packaging", kModuleDoc);

}  // namespace
}  // namespace packaging

// `PyModuleDef_Init` returns the definition itself rather than a module. The function's name must
// end in the extension's last name component, "packaging".
PyMODINIT_FUNC PyInit_packaging() {
    return PyModuleDef_Init(&packaging::definition);
}
