// The release manifest and the build profile.
#include "support/api.hpp"

#include "functions.hpp"
#include "names.hpp"

namespace packaging {
namespace {

// `raise SkillReleaseManifestError(<message>) [from cause]`. As in Python, the class is looked up
// before the message is built: building it may run code (str() of a path) that rebinds the name.
template <class Message>
[[noreturn]] void raise_manifest_error(const Call& call, Message&& message,
                                       Borrowed cause = nullptr) {
    Ref error_class = call.global(names::SkillReleaseManifestError);
    Ref text = message();
    kx::raise_instance(error_class, text, cause);
}

// `except json.JSONDecodeError as error: raise SkillReleaseManifestError(...) from error`. The
// class is looked up when the error is matched, from the module's `json` as it is bound at that
// moment; whatever goes wrong while matching is chained to the decoding error, as in an except
// clause.
[[noreturn]] void raise_decoding_error(const Call& call, Borrowed path) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    const kx::HandlingException handling(error);
    Ref json_now = call.global(names::json);
    Ref decode_error = kx::getattr(json_now, names::JSONDecodeError);
    if (!kx::exception_matches(error, decode_error)) {
        PyErr_SetRaisedException(error.release());
        kx::throw_python_error();
    }
    raise_manifest_error(
        call,
        [&] {
            Ref text = kx::str(path);
            return kx::format("Skill 发版清单 JSON 无效: {}", text);
        },
        error);
}

// json.loads(path.read_text(encoding="utf-8")): `loads` is looked up before the file is read, and
// only parsing is guarded; errors of reading (OSError, UnicodeDecodeError) pass through unchanged.
Ref parse_manifest(const Call& call, Borrowed path) {
    Ref json = call.global(names::json);
    Ref loads = kx::getattr(json, names::loads);
    Ref text = kx::call_method_with_keywords(path, names::read_text, names::encoding_keyword,
                                             names::utf_8);
    try {
        return kx::call(loads, text);
    } catch (const kx::PythonError&) {
        raise_decoding_error(call, path);
    }
}

Ref load_release_manifest(const Call& call, Borrowed templates_dir) {
    Ref root = templates_root(call, templates_dir);
    Ref filename = call.global(names::MANIFEST_FILENAME);
    Ref path = kx::divide(root, filename);
    if (!kx::method_is_true(path, names::exists)) {
        raise_manifest_error(call, [&] {
            Ref text = kx::str(path);
            return kx::format("未找到 Skill 发版清单: {}", text);
        });
    }
    Ref manifest = parse_manifest(call, path);
    if (!PyDict_Check(manifest.get()))
        raise_manifest_error(call, [] { return kx::unicode("Skill 发版清单根节点必须是对象"); });
    Ref skills = kx::mapping_get(manifest, names::skills);
    if (!PyDict_Check(skills.get()))
        raise_manifest_error(call,
                             [] { return kx::unicode("Skill 发版清单必须包含 skills 对象"); });
    kx::check_result_type(manifest, &PyDict_Type, "dict");
    return manifest;
}

Ref current_profile(const Call& call, Str default_) {
    Ref os = call.global(names::os);
    Ref environ = kx::getattr(os, names::environ);
    Ref variable = call.global(names::PROFILE_ENV);
    Ref value = kx::call_method(environ, kx::get_name, variable, names::empty);
    Ref stripped = kx::call_method(value, names::strip);
    Ref profile = kx::is_true(stripped) ? std::move(stripped) : Ref::borrow(default_);
    kx::check_result_type(profile, &PyUnicode_Type, "str");
    return profile;
}

Ref profile_key(const Call& call, Str profile, Str artifact) {
    if (is_unrestricted(profile)) return kx::none();

    Ref table = call.global(names::PROFILE_KEYS);
    Ref artifacts = kx::mapping_get(table, profile);
    if (!kx::is_true(artifacts)) {
        raise_manifest_error(call,
                             [&] { return kx::format("未知 Skill 构建 profile: {}", profile); });
    }
    Ref key = kx::mapping_get(artifacts, artifact);
    if (key.get() == Py_None) {
        raise_manifest_error(call, [&] {
            Ref profile_repr = kx::repr(profile);
            Ref artifact_repr = kx::repr(artifact);
            return kx::format("profile {} 不支持产物类型 {}", profile_repr, artifact_repr);
        });
    }
    kx::check_result_type(key, &PyUnicode_Type, "str");
    return key;
}

}  // namespace

constinit const kx::FunctionSpec kLoadReleaseManifest = kx::describe<load_release_manifest>({
    .name = "load_release_manifest",
    .doc = "读取 Skill 发版清单。",
    .parameters = {{
        {.name = "templates_dir", .annotation = "Path | None", .defaults_to = kx::none_value},
    }},
    .returns = "dict[str, Any]",
});

// The default is the value DEFAULT_PROFILE holds when the module is made; rebinding it later
// changes nothing, as for a Python default.
constinit const kx::FunctionSpec kCurrentProfile = kx::describe<current_profile>({
    .name = "current_profile",
    .doc = "读取当前 Skill 构建 profile。",
    .parameters = {{
        {.name = "default",
         .annotation = "str",
         .defaults_to = kx::module_value("DEFAULT_PROFILE")},
    }},
    .returns = "str",
});

constinit const kx::FunctionSpec kProfileKey = kx::describe<profile_key>({
    .name = "_profile_key",
    .parameters = {{
        {.name = "profile", .annotation = "str"},
        {.name = "artifact", .annotation = "str"},
    }},
    .returns = "str | None",
});

bool is_unrestricted(Borrowed profile) {
    return kx::equal(profile, names::dev) || kx::equal(profile, names::internal);
}

Ref resolved_profile(const Call& call, Borrowed requested) {
    if (kx::is_true(requested)) return Ref::borrow(requested);
    return call.call_global(names::current_profile);
}

}  // namespace packaging
