// kestrix.skills.packaging: the module definition, its start-up and its namespace.
//
// The function bodies live beside this file, one file per concern; this file only says what each
// function is called, what it accepts and documents, and binds everything in namespace order.
#include "support/module.hpp"
#include "support/api.hpp"
#include "support/function.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {

Names names;

void init_names() {
    using kx::intern;
    Names& n = names;
    n.json = intern("json");
    n.os = intern("os");
    n.sys = intern("sys");
    n.Path = intern("Path");
    n.file = intern("__file__");
    n.MANIFEST_FILENAME = intern("MANIFEST_FILENAME");
    n.PROFILE_ENV = intern("PROFILE_ENV");
    n.PROFILE_KEYS = intern("_PROFILE_KEYS");
    n.SkillReleaseManifestError = intern("SkillReleaseManifestError");
    n.get_builtin_templates_dir = intern("get_builtin_templates_dir");
    n.load_release_manifest = intern("load_release_manifest");
    n.list_template_dirs = intern("list_template_dirs");
    n.current_profile = intern("current_profile");
    n.profile_key = intern("_profile_key");
    n.skill_allowed = intern("skill_allowed");
    n.selected_skill_names = intern("selected_skill_names");
    n.remove_tree = intern("_remove_tree");
    n.is_packable_file = intern("_is_packable_file");
    n.remove_packaging_junk = intern("_remove_packaging_junk");

    n.environ = intern("environ");
    n.get = intern("get");
    n.strip = intern("strip");
    n.platform = intern("platform");
    n.expanduser = intern("expanduser");
    n.home = intern("home");
    n.exists = intern("exists");
    n.resolve = intern("resolve");
    n.parent = intern("parent");
    n.meipass = intern("_MEIPASS");
    n.read_text = intern("read_text");
    n.loads = intern("loads");
    n.JSONDecodeError = intern("JSONDecodeError");
    n.iterdir = intern("iterdir");
    n.is_dir = intern("is_dir");
    n.is_file = intern("is_file");
    n.is_symlink = intern("is_symlink");
    n.is_junction = intern("is_junction");
    n.name = intern("name");
    n.suffix = intern("suffix");
    n.parts = intern("parts");
    n.unlink = intern("unlink");
    n.rmdir = intern("rmdir");
    n.rglob = intern("rglob");
    n.relative_to = intern("relative_to");

    n.empty = intern("");
    n.dev = intern("dev");
    n.internal = intern("internal");
    n.win32 = intern("win32");
    n.utf_8 = intern("utf-8");
    n.skills = intern("skills");
    n.default_ = intern("default");
    n.reason = intern("reason");
    n.tier = intern("tier");
    n.admission_keys[0] = intern("source");
    n.admission_keys[1] = intern("wheel");
    n.admission_keys[2] = intern("binary");
    n.admission_keys[3] = intern("binary_full");
    n.binary = n.admission_keys[2];
    n.binary_minimal = intern("binary-minimal");
    n.central_skills_variable = intern("KESTRIX_CENTRAL_SKILLS_DIR");
    n.local_app_data_variable = intern("LOCALAPPDATA");
    n.builtin_templates_variable = intern("KESTRIX_BUILTIN_TEMPLATES_DIR");
    n.kestrix = intern("kestrix");
    n.dot_kestrix = intern(".kestrix");
    n.templates = intern("templates");
    n.skill_md = intern("SKILL.md");
    n.data = intern("data");
    n.version_json = intern("VERSION.json");
    n.pycache = intern("__pycache__");
    n.ds_store = intern(".DS_Store");
    n.pyc = intern(".pyc");
    n.pyo = intern(".pyo");
    n.star = intern("*");

    PyObject* const profile = intern("profile");
    PyObject* const artifact = intern("artifact");
    PyObject* const manifest = intern("manifest");
    PyObject* const templates_dir = intern("templates_dir");
    n.encoding_keyword = kx::tuple_of({intern("encoding")}).release();
    n.admission_keywords = kx::tuple_of({profile, artifact, manifest, templates_dir}).release();
    n.selection_keywords = kx::tuple_of({profile, artifact, templates_dir}).release();
}

namespace {

using kx::Accepts;
using kx::FunctionSpec;
using kx::Parameter;

constexpr const char* kModuleDoc =
    "Skill 模板发版准入与收集工具。\n"
    "\n"
    "该模块是 Skill 模板发布范围的单一判断入口，供 setup.py、二进制打包\n"
    "脚本和发版检查脚本复用。\n";

constexpr const char* kManifestErrorDoc = "Skill 发版清单错误。";

constexpr Parameter kTemplatesDir[] = {{"templates_dir", "Path | None"}};
constexpr Parameter kDefault[] = {{"default", "str", Accepts::Str}};
constexpr Parameter kProfileAndArtifact[] = {
    {"profile", "str", Accepts::Str},
    {"artifact", "str", Accepts::Str},
};
constexpr Parameter kSkillName[] = {{"skill_name", "str", Accepts::Str}};
constexpr Parameter kAdmissionOptions[] = {
    {"profile", "str", Accepts::Str},
    {"artifact", "str", Accepts::Str},
    {"manifest", "dict[str, Any] | None", Accepts::DictOrNone},
    {"templates_dir", "Path | None"},
};
constexpr Parameter kSelectionOptions[] = {
    {"profile", "str | None", Accepts::StrOrNone},
    {"artifact", "str", Accepts::Str},
    {"templates_dir", "Path | None"},
};
constexpr Parameter kTargetTemplatesDir[] = {{"target_templates_dir", "Path"}};
constexpr Parameter kPruneOptions[] = {
    {"profile", "str | None", Accepts::StrOrNone},
    {"artifact", "str", Accepts::Str},
    {"manifest_templates_dir", "Path | None"},
};
constexpr Parameter kCollectOptions[] = {
    {"profile", "str | None", Accepts::StrOrNone},
    {"templates_dir", "Path | None"},
};
constexpr Parameter kPath[] = {{"path", "Path"}};
constexpr Parameter kRoot[] = {{"root", "Path"}};

const FunctionSpec kGetCentralSkillsDir = {
    "get_central_skills_dir",
    "返回跨平台中央 Skills 存储目录。\n"
    "\n"
    "    macOS / Linux : ~/.kestrix/skills/\n"
    "    Windows       : %LOCALAPPDATA%\\kestrix\\skills\\\n"
    "    环境变量 KESTRIX_CENTRAL_SKILLS_DIR 可覆盖（测试隔离用）。\n"
    "    ",
    {},
    {},
    "Path",
    get_central_skills_dir,
};

const FunctionSpec kGetBuiltinTemplatesDir = {
    "get_builtin_templates_dir",
    "返回当前运行环境中的内置 Skill 模板目录。\n"
    "\n"
    "    普通 Python 包、PyInstaller onefile 和测试覆盖都通过这个函数解析路径，\n"
    "    避免业务代码直接依赖固定的 __file__ 相对路径。\n"
    "    ",
    {},
    {},
    "Path",
    get_builtin_templates_dir,
};

const FunctionSpec kLoadReleaseManifest = {
    "load_release_manifest", "读取 Skill 发版清单。", kTemplatesDir, {},
    "dict[str, Any]",        load_release_manifest,
};

const FunctionSpec kListTemplateDirs = {
    "list_template_dirs", "列出模板根目录下所有 Skill 目录。", kTemplatesDir, {}, "list[Path]",
    list_template_dirs,
};

const FunctionSpec kCurrentProfile = {
    "current_profile", "读取当前 Skill 构建 profile。", kDefault, {}, "str", current_profile,
};

const FunctionSpec kProfileKey = {
    "_profile_key", nullptr, kProfileAndArtifact, {}, "str | None", profile_key,
};

const FunctionSpec kSkillAllowed = {
    "skill_allowed", "判断指定 Skill 是否允许进入目标 profile/artifact。",
    kSkillName,      kAdmissionOptions,
    "bool",          skill_allowed,
};

const FunctionSpec kSelectedSkillNames = {
    "selected_skill_names",
    "返回目标 profile/artifact 下应包含的 Skill 名称。",
    {},
    kSelectionOptions,
    "list[str]",
    selected_skill_names,
};

const FunctionSpec kPruneTemplatesDir = {
    "prune_templates_dir",
    "删除目标模板目录中不允许进入当前产物的 Skill。\n"
    "\n"
    "    返回被保留的 Skill 名称列表。\n"
    "    ",
    kTargetTemplatesDir,
    kPruneOptions,
    "list[str]",
    prune_templates_dir,
};

const FunctionSpec kCollectSkillDatas = {
    "collect_skill_datas",
    "返回 PyInstaller datas 兼容的模板文件列表。\n"
    "\n"
    "    每个元素为 (source_file, destination_dir)，destination_dir 保持\n"
    "    kestrix/skills/templates/<skill-name>/... 结构。\n"
    "    ",
    {},
    kCollectOptions,
    "list[tuple[str, str]]",
    collect_skill_datas,
};

const FunctionSpec kValidateReleaseManifest = {
    "validate_release_manifest",
    "校验发版清单声明完整性，返回问题列表。",
    kTemplatesDir,
    {},
    "list[str]",
    validate_release_manifest,
};

const FunctionSpec kRemoveTree = {"_remove_tree", nullptr, kPath, {}, "None", remove_tree};
const FunctionSpec kIsPackableFile = {
    "_is_packable_file", nullptr, kPath, {}, "bool", is_packable_file,
};
const FunctionSpec kRemovePackagingJunk = {
    "_remove_packaging_junk", nullptr, kRoot, {}, "None", remove_packaging_junk,
};

kx::ModuleOnce once{"packaging"};

// _PROFILE_KEYS: release profile -> artifact -> admission key, in this insertion order.
kx::Ref new_profile_keys() {
    kx::Ref table = kx::new_dict();
    auto add = [&](const char* profile,
                   std::initializer_list<std::pair<const char*, PyObject*>> artifacts) {
        kx::Ref inner = kx::new_dict();
        for (const auto& [artifact, key] : artifacts)
            kx::dict_set(inner.get(), kx::intern(artifact), key);
        kx::dict_set(table.get(), kx::intern(profile), inner.get());
    };
    add("python-release", {{"sdist", names.admission_keys[0]}, {"wheel", names.admission_keys[1]}});
    add("binary-minimal", {{"binary", names.admission_keys[2]}});
    add("binary-full", {{"binary", names.admission_keys[3]}});
    return table;
}

// A keyword-only defaults dict mapping each of `keys` to None.
kx::Ref none_defaults(std::initializer_list<const char*> keys) {
    kx::Ref defaults = kx::new_dict();
    for (const char* key : keys) kx::dict_set(defaults.get(), kx::intern(key), Py_None);
    return defaults;
}

void execute(PyObject* module) {
    init_names();
    PyObject* globals = PyModule_GetDict(module);
    kx::Ref module_name = kx::getattr(module, kx::intern("__name__"));
    kx::Ref function_type = kx::new_function_type(module);
    const kx::FunctionPlace place{module_name.get(), globals, nullptr};
    auto bind_function = [&](const FunctionSpec& spec, PyObject* defaults = nullptr,
                             PyObject* kwdefaults = nullptr) {
        kx::Ref function = kx::new_function(function_type.get(), spec, place, defaults, kwdefaults);
        kx::bind(module, spec.name, function.get());
    };

    for (const char* name : {"json", "os", "sys"}) {
        kx::Ref imported = kx::checked(PyImport_ImportModule(name));
        kx::bind(module, name, imported.get());
    }
    kx::Ref path_class = kx::import_from("pathlib", names.Path);
    kx::bind(module, "Path", path_class.get());
    kx::Ref any = kx::import_from("typing", kx::intern("Any"));
    kx::bind(module, "Any", any.get());

    for (auto [name, value] :
         {std::pair{"MANIFEST_FILENAME", "manifest.json"},
          std::pair{"PROFILE_ENV", "KESTRIX_SKILL_PROFILE"}, std::pair{"DEFAULT_PROFILE", "dev"},
          std::pair{"RELEASE_PROFILE", "python-release"}}) {
        kx::Ref text = kx::unicode(value);
        kx::bind(module, name, text.get());
    }

    bind_function(kGetCentralSkillsDir);
    kx::Ref profile_keys = new_profile_keys();
    kx::bind(module, "_PROFILE_KEYS", profile_keys.get());
    kx::Ref error_class =
        kx::checked(PyErr_NewExceptionWithDoc("kestrix.skills.packaging.SkillReleaseManifestError",
                                              kManifestErrorDoc, PyExc_ValueError, nullptr));
    kx::bind(module, "SkillReleaseManifestError", error_class.get());

    kx::Ref one_none = kx::tuple_of({Py_None});
    bind_function(kGetBuiltinTemplatesDir);
    bind_function(kLoadReleaseManifest, one_none.get());
    bind_function(kListTemplateDirs, one_none.get());
    // The default is the value DEFAULT_PROFILE holds now; rebinding it later changes nothing.
    kx::Ref default_profile = kx::getitem(globals, kx::intern("DEFAULT_PROFILE"));
    kx::Ref profile_default = kx::tuple_of({default_profile.get()});
    bind_function(kCurrentProfile, profile_default.get());
    bind_function(kProfileKey);
    kx::Ref admission_defaults = none_defaults({"manifest", "templates_dir"});
    bind_function(kSkillAllowed, nullptr, admission_defaults.get());
    kx::Ref selection_defaults = none_defaults({"profile", "templates_dir"});
    bind_function(kSelectedSkillNames, nullptr, selection_defaults.get());
    kx::Ref prune_defaults = none_defaults({"profile", "manifest_templates_dir"});
    bind_function(kPruneTemplatesDir, nullptr, prune_defaults.get());
    kx::Ref collect_defaults = none_defaults({"profile", "templates_dir"});
    bind_function(kCollectSkillDatas, nullptr, collect_defaults.get());
    bind_function(kValidateReleaseManifest, one_none.get());
    bind_function(kRemoveTree);
    bind_function(kIsPackableFile);
    bind_function(kRemovePackagingJunk);
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "kestrix.skills.packaging",
    kModuleDoc,
    0,
    nullptr,
    kx::OnceSlots<once, execute>::slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace packaging

PyMODINIT_FUNC PyInit_packaging() {
    return PyModuleDef_Init(&packaging::definition);
}
