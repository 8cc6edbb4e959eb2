// Where skills live: the per-user central directory and the built-in templates root.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// os.environ.get(variable, "").strip(): blank and unset read the same.
Ref environment_value(const Call& call, Borrowed variable) {
    // os is looked up through the module on every call, so changes to the environment after import
    // are seen.
    Ref os = call.global(names::os);
    Ref environ = kx::getattr(os, names::environ);
    Ref value = kx::call_method(environ, kx::get_name, variable, names::empty);
    return kx::call_method(value, names::strip);
}

// Path(text).expanduser()
Ref expanded_path(const Call& call, Borrowed text) {
    Ref path = call.call_global(names::Path, text);
    return kx::call_method(path, names::expanduser);
}

// Path.home()
Ref home(const Call& call) {
    Ref path_class = call.global(names::Path);
    return kx::call_method(path_class, names::home);
}

Ref get_central_skills_dir(const Call& call) {
    // The override applies on every platform, and a leading "~" in it is expanded.
    Ref value = environment_value(call, names::central_skills_variable);
    if (kx::is_true(value)) return expanded_path(call, value);

    Ref sys = call.global(names::sys);
    Ref platform = kx::getattr(sys, names::platform);
    // Only a sys.platform of exactly win32 takes the Windows layout.
    if (kx::equal(platform, names::win32)) {
        Ref local = environment_value(call, names::local_app_data_variable);
        // Without LOCALAPPDATA, the home directory becomes the base. The Windows layout uses the
        // undotted kestrix directory.
        Ref base = kx::is_true(local) ? call.call_global(names::Path, local) : home(call);
        return kx::divide(base, names::kestrix, names::skills);
    }
    Ref base = home(call);
    return kx::divide(base, names::dot_kestrix, names::skills);
}

Ref get_builtin_templates_dir(const Call& call) {
    // As for the central directory, a non-blank override wins over every other source.
    Ref value = environment_value(call, names::builtin_templates_variable);
    if (kx::is_true(value)) return expanded_path(call, value);

    // A frozen single-file build unpacks its bundle into the directory named by sys._MEIPASS.
    Ref sys = call.global(names::sys);
    // A null result means sys has no _MEIPASS, as outside a frozen build. A false value is skipped
    // too.
    Ref bundle = kx::getattr_optional(sys, names::meipass);
    if (bundle && kx::is_true(bundle)) {
        Ref bundle_root = call.call_global(names::Path, bundle);
        Ref candidate = kx::divide(bundle_root, names::kestrix, names::skills, names::templates);
        // The bundle is used only if it actually contains the templates directory. Otherwise the
        // search falls through to the path beside the module.
        if (kx::method_is_true(candidate, names::exists)) return candidate;
    }

    // Path(__file__).resolve().parent / "templates"
    Ref path_class = call.global(names::Path);
    Ref file = call.global(names::file);
    Ref module_path = kx::call(path_class, file);
    // resolve makes the result absolute with links followed, so the root does not depend on the
    // working directory.
    Ref resolved = kx::call_method(module_path, names::resolve);
    Ref directory = kx::getattr(resolved, names::parent);
    return kx::divide(directory, names::templates);
}

}  // namespace

constinit const kx::FunctionSpec kGetCentralSkillsDir = kx::describe<get_central_skills_dir>({
    .name = "get_central_skills_dir",
    .doc = "返回跨平台中央 Skills 存储目录。\n"
           "\n"
           "    macOS / Linux : ~/.kestrix/skills/\n"
           "    Windows       : %LOCALAPPDATA%\\kestrix\\skills\\\n"
           "    环境变量 KESTRIX_CENTRAL_SKILLS_DIR 可覆盖（测试隔离用）。\n"
           "    ",
    .returns = "Path",
});

constinit const kx::FunctionSpec kGetBuiltinTemplatesDir = kx::describe<get_builtin_templates_dir>({
    .name = "get_builtin_templates_dir",
    .doc = "返回当前运行环境中的内置 Skill 模板目录。\n"
           "\n"
           "    普通 Python 包、PyInstaller onefile 和测试覆盖都通过这个函数解析路径，\n"
           "    避免业务代码直接依赖固定的 __file__ 相对路径。\n"
           "    ",
    .returns = "Path",
});

Ref templates_root(const Call& call, Borrowed templates_dir) {
    // A truthy templates_dir is returned unchanged, with no expansion or existence check. None or
    // an empty string falls back to the built-in root.
    if (kx::is_true(templates_dir)) return Ref::borrow(templates_dir);
    return call.call_global(names::get_builtin_templates_dir);
}

}  // namespace packaging
