// The release manifest and the build profile.
#include "support/api.hpp"
#include "support/binder.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// `raise SkillReleaseManifestError(<message>) [from cause]`. As in Python, the class is looked up
// before the message is built: building it may run code (str() of a path) that rebinds the name.
template <class Message>
[[noreturn]] void raise_manifest_error(const Call& call, Message&& message,
                                       PyObject* cause = nullptr) {
    Ref error_class = call.global(names.SkillReleaseManifestError);
    Ref text = message();
    kx::raise_instance(error_class.get(), text.get(), cause);
}

Ref manifest_path_message(const char* prefix, PyObject* path) {
    Ref head = kx::unicode(prefix);
    Ref text = kx::str(path);
    return kx::concat(head.get(), text.get());
}

// `except json.JSONDecodeError as error: raise SkillReleaseManifestError(...) from error`. The
// class is looked up when the error is matched, from the module's `json` as it is bound at that
// moment; whatever goes wrong while matching is chained to the decoding error, as in an except
// clause.
[[noreturn]] void raise_decoding_error(const Call& call, PyObject* path) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    kx::HandlingException handling(error.get());
    Ref json_now = call.global(names.json);
    Ref decode_error = kx::getattr(json_now.get(), names.JSONDecodeError);
    if (!kx::exception_matches(error.get(), decode_error.get())) {
        PyErr_SetRaisedException(error.release());
        kx::throw_python_error();
    }
    raise_manifest_error(
        call, [&] { return manifest_path_message("Skill 发版清单 JSON 无效: ", path); },
        error.get());
}

// json.loads(path.read_text(encoding="utf-8")): `loads` is looked up before the file is read, and
// only parsing is guarded; errors of reading (OSError, UnicodeDecodeError) pass through unchanged.
Ref parse_manifest(const Call& call, PyObject* path) {
    Ref json = call.global(names.json);
    Ref loads = kx::getattr(json.get(), names.loads);
    Ref text = kx::call_method_vector(names.read_text, std::array<PyObject*, 2>{path, names.utf_8},
                                      names.encoding_keyword);
    try {
        return kx::call(loads.get(), text.get());
    } catch (const kx::PythonError&) {
        raise_decoding_error(call, path);
    }
}

}  // namespace

bool is_unrestricted(PyObject* profile) {
    return kx::equal(profile, names.dev) || kx::equal(profile, names.internal);
}

Ref resolved_profile(const Call& call, PyObject* requested) {
    if (kx::is_true(requested)) return Ref::borrow(requested);
    Ref current = call.global(names.current_profile);
    return kx::call(current.get());
}

Ref load_release_manifest(const Call& call) {
    Ref root = templates_root(call, call.arg(0));
    Ref filename = call.global(names.MANIFEST_FILENAME);
    Ref path = kx::divide(root.get(), filename.get());
    Ref found = kx::call_method(path.get(), names.exists);
    if (!kx::is_true(found.get())) {
        raise_manifest_error(
            call, [&] { return manifest_path_message("未找到 Skill 发版清单: ", path.get()); });
    }
    Ref manifest = parse_manifest(call, path.get());
    if (!PyDict_Check(manifest.get())) {
        raise_manifest_error(call, [] { return kx::unicode("Skill 发版清单根节点必须是对象"); });
    }
    Ref skills = kx::mapping_get(manifest.get(), names.skills, names.get);
    if (!PyDict_Check(skills.get())) {
        raise_manifest_error(call,
                             [] { return kx::unicode("Skill 发版清单必须包含 skills 对象"); });
    }
    kx::check_result_type(manifest.get(), &PyDict_Type, "dict");
    return manifest;
}

Ref current_profile(const Call& call) {
    Ref os = call.global(names.os);
    Ref environ = kx::getattr(os.get(), names.environ);
    Ref variable = call.global(names.PROFILE_ENV);
    Ref value = kx::call_method(environ.get(), names.get, variable.get(), names.empty);
    Ref stripped = kx::call_method(value.get(), names.strip);
    Ref profile = kx::is_true(stripped.get()) ? std::move(stripped) : Ref::borrow(call.arg(0));
    kx::check_result_type(profile.get(), &PyUnicode_Type, "str");
    return profile;
}

Ref profile_key(const Call& call) {
    PyObject* profile = call.arg(0);
    PyObject* artifact = call.arg(1);
    if (is_unrestricted(profile)) return kx::none();

    Ref table = call.global(names.PROFILE_KEYS);
    Ref artifacts = kx::mapping_get(table.get(), profile, names.get);
    if (!kx::is_true(artifacts.get())) {
        raise_manifest_error(call, [&] {
            Ref head = kx::unicode("未知 Skill 构建 profile: ");
            return kx::concat(head.get(), profile);
        });
    }
    Ref key = kx::mapping_get(artifacts.get(), artifact, names.get);
    if (key.get() == Py_None) {
        raise_manifest_error(call, [&] {
            Ref head = kx::unicode("profile ");
            Ref middle = kx::unicode(" 不支持产物类型 ");
            Ref profile_repr = kx::repr(profile);
            Ref artifact_repr = kx::repr(artifact);
            return kx::concat(head.get(), profile_repr.get(), middle.get(), artifact_repr.get());
        });
    }
    kx::check_result_type(key.get(), &PyUnicode_Type, "str");
    return key;
}

}  // namespace packaging
