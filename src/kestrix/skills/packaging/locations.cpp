// Where skills live: the per-user central directory and the built-in templates root.
#include "support/api.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// os.environ.get(variable, "").strip(): blank and unset read the same.
Ref environment_value(const Call& call, PyObject* variable) {
    Ref os = call.global(names.os);
    Ref environ = kx::getattr(os.get(), names.environ);
    Ref value = kx::call_method(environ.get(), names.get, variable, names.empty);
    return kx::call_method(value.get(), names.strip);
}

Ref join(PyObject* base, PyObject* first, PyObject* second) {
    Ref head = kx::divide(base, first);
    return kx::divide(head.get(), second);
}

Ref expanded_path(const Call& call, PyObject* text) {
    Ref path_class = call.global(names.Path);
    Ref path = kx::call(path_class.get(), text);
    return kx::call_method(path.get(), names.expanduser);
}

Ref home(const Call& call) {
    Ref path_class = call.global(names.Path);
    return kx::call_method(path_class.get(), names.home);
}

}  // namespace

Ref get_central_skills_dir(const Call& call) {
    Ref value = environment_value(call, names.central_skills_variable);
    if (kx::is_true(value.get())) return expanded_path(call, value.get());

    Ref sys = call.global(names.sys);
    Ref platform = kx::getattr(sys.get(), names.platform);
    if (kx::equal(platform.get(), names.win32)) {
        Ref local = environment_value(call, names.local_app_data_variable);
        Ref base;
        if (kx::is_true(local.get())) {
            Ref path_class = call.global(names.Path);
            base = kx::call(path_class.get(), local.get());
        } else {
            base = home(call);
        }
        return join(base.get(), names.kestrix, names.skills);
    }
    Ref base = home(call);
    return join(base.get(), names.dot_kestrix, names.skills);
}

Ref get_builtin_templates_dir(const Call& call) {
    Ref value = environment_value(call, names.builtin_templates_variable);
    if (kx::is_true(value.get())) return expanded_path(call, value.get());

    // A frozen single-file build unpacks its bundle into the directory named by sys._MEIPASS.
    Ref sys = call.global(names.sys);
    Ref bundle = kx::getattr_optional(sys.get(), names.meipass);
    if (bundle && kx::is_true(bundle.get())) {
        Ref path_class = call.global(names.Path);
        Ref bundle_root = kx::call(path_class.get(), bundle.get());
        Ref skills = join(bundle_root.get(), names.kestrix, names.skills);
        Ref candidate = kx::divide(skills.get(), names.templates);
        Ref found = kx::call_method(candidate.get(), names.exists);
        if (kx::is_true(found.get())) return candidate;
    }

    Ref path_class = call.global(names.Path);
    Ref file = call.global(names.file);
    Ref module_path = kx::call(path_class.get(), file.get());
    Ref resolved = kx::call_method(module_path.get(), names.resolve);
    Ref directory = kx::getattr(resolved.get(), names.parent);
    return kx::divide(directory.get(), names.templates);
}

Ref templates_root(const Call& call, PyObject* templates_dir) {
    if (kx::is_true(templates_dir)) return Ref::borrow(templates_dir);
    Ref builtin = call.global(names.get_builtin_templates_dir);
    return kx::call(builtin.get());
}

}  // namespace packaging
