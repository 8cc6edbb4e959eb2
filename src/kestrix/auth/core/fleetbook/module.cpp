// kestrix.auth.core.fleetbook: the module definition, its start-up and the class Fleetbook.
//
// The method bodies live beside this file: store.cpp (construction, _load, _save), queries.cpp
// (list_all, get, add_local, remove) and sync.cpp (sync_from_ops).
#include "support/module.hpp"
#include "support/api.hpp"
#include "support/function.hpp"

#include "bodies.hpp"
#include "names.hpp"

namespace fleetbook {

Names names;
Files files;

void init_names() {
    using kx::intern;
    Names& n = names;
    n.json = intern("json");
    n.stat = intern("stat");
    n.Path = intern("Path");
    n.SystemNotFoundError = intern("SystemNotFoundError");
    n.CONFIG_DIR = intern("CONFIG_DIR");
    n.owner_read = intern("S_IRUSR");
    n.owner_write = intern("S_IWUSR");
    n.owner_execute = intern("S_IXUSR");
    n.mkdir = intern("mkdir");
    n.chmod = intern("chmod");
    n.exists = intern("exists");
    n.read_text = intern("read_text");
    n.loads = intern("loads");
    n.dumps = intern("dumps");
    n.path_attr = intern("_path");
    n.builtin_attr = intern("_builtin");
    n.load = intern("_load");
    n.save = intern("_save");
    n.list_all = intern("list_all");
    n.get = intern("get");
    n.write = intern("write");
    n.flush = intern("flush");
    n.close = intern("close");
    n.hex = intern("hex");
    n.open = intern("open");
    n.fsync = intern("fsync");
    n.replace = intern("replace");
    n.unlink = intern("unlink");
    n.fspath = intern("fspath");
    n.realpath = intern("realpath");
    n.dirname = intern("dirname");
    n.basename = intern("basename");
    n.join = intern("join");
    n.urandom = intern("urandom");
    n.fsdecode = intern("fsdecode");
    n.fchown = intern("fchown");
    n.fstat = intern("fstat");
    n.listdir = intern("listdir");
    n.st_uid = intern("st_uid");
    n.st_gid = intern("st_gid");
    n.st_mode = intern("st_mode");
    n.write_text = intern("write_text");
    n.add_note = intern("add_note");
    n.filename = intern("filename");
    n.filename2 = intern("filename2");
    n.alias = intern("alias");
    n.system_key = intern("system_key");
    n.url = intern("url");
    n.token_endpoint = intern("token_endpoint");
    n.source = intern("source");
    n.local = intern("local");
    n.ops_sync = intern("ops_sync");
    n.systems_json = intern("systems.json");
    n.write_mode = intern("w");
    n.temporary_suffix = intern(".tmp");
    n.mkdir_keywords = kx::tuple_of({intern("parents"), intern("exist_ok")}).release();
    n.dumps_keywords = kx::tuple_of({intern("ensure_ascii"), intern("indent")}).release();
    n.indent = kx::checked(PyLong_FromLong(2)).release();
}

namespace {

// The union of the os.O_* flags of these names; those a platform lacks are left out.
kx::Ref open_flags(PyObject* os, std::initializer_list<const char*> flag_names) {
    kx::Ref flags = kx::checked(PyLong_FromLong(0));
    for (const char* name : flag_names) {
        kx::Ref flag = kx::getattr_optional(os, kx::intern(name));
        if (flag) flags = kx::checked(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

}  // namespace

void init_files() {
    files.os = kx::checked(PyImport_ImportModule("os")).release();
    files.os_path = kx::checked(PyImport_ImportModule("os.path")).release();
    files.io = kx::checked(PyImport_ImportModule("io")).release();
    // A new private file.
    files.create_flags =
        open_flags(files.os, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC", "O_BINARY"}).release();
    // The existing file, opened the way a plain write opens it, less the truncation.
    files.write_flags = open_flags(files.os, {"O_WRONLY", "O_NOCTTY", "O_CLOEXEC"}).release();
}

namespace {

using kx::Accepts;
using kx::FunctionSpec;
using kx::Parameter;

constexpr const char* kModuleDoc =
    "系统注册表模块。\n"
    "\n"
    "管理三类系统来源：\n"
    "- builtin：内置系统（ops/velisk），代码硬编码，不可删除（铁律9）\n"
    "- local：用户手动添加的系统，持久化到 systems.json\n"
    "- ops_sync：从运营系统后端同步的系统列表\n"
    "\n"
    "系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。\n";

constexpr const char* kClassDoc = "系统注册表，管理内置、本地和远端同步的系统实例。";

constexpr Parameter kSelf = {"self", nullptr};
constexpr Parameter kInitParameters[] = {
    kSelf,
    {"base_dir", "Path | None"},
    {"builtin_systems", "list | None", Accepts::ListOrNone},
};
constexpr Parameter kSelfOnly[] = {kSelf};
constexpr Parameter kSaveParameters[] = {kSelf, {"systems", "list", Accepts::List}};
constexpr Parameter kAliasParameters[] = {kSelf, {"alias", "str", Accepts::Str}};
constexpr Parameter kAddLocalParameters[] = {
    kSelf,
    {"alias", "str", Accepts::Str},
    {"system_key", "str", Accepts::Str},
    {"url", "str", Accepts::Str},
    {"token_endpoint", "str", Accepts::Str},
};
constexpr Parameter kSyncParameters[] = {kSelf, {"ops_systems", "list", Accepts::List}};

const FunctionSpec kInit = {
    "__init__",
    "\n"
    "        Args:\n"
    "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/kestrix/）\n"
    "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
    "        ",
    kInitParameters,
    {},
    nullptr,
    init,
};

const FunctionSpec kLoad = {
    "_load", "从 systems.json 加载用户自定义和远端同步的系统列表。", kSelfOnly, {}, "list", load,
};

const FunctionSpec kSave = {
    "_save", "将系统列表持久化到 systems.json。", kSaveParameters, {}, nullptr, save,
};

const FunctionSpec kListAll = {
    "list_all", "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。",
    kSelfOnly,  {},
    "list",     list_all,
};

const FunctionSpec kGet = {
    "get", "按别名查找系统，找不到则抛出 SystemNotFoundError。", kAliasParameters, {}, "dict", get,
};

const FunctionSpec kAddLocal = {
    "add_local",
    "添加或更新用户自定义系统（source=local）。\n"
    "\n"
    "        如果同别名已存在，执行替换（upsert 语义）。\n"
    "        ",
    kAddLocalParameters,
    {},
    nullptr,
    add_local,
};

const FunctionSpec kRemove = {
    "remove",         "移除系统（仅限 local 类型，内置系统受保护不可删除）。",
    kAliasParameters, {},
    nullptr,          remove,
};

const FunctionSpec kSyncFromOps = {
    "sync_from_ops",
    "从运营系统后端同步系统列表。\n"
    "\n"
    "        合并策略：\n"
    "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
    "        - ops_sync 来源的系统以远端最新数据全量替换\n"
    "        ",
    kSyncParameters,
    {},
    nullptr,
    sync_from_ops,
};

kx::ModuleOnce once{"fleetbook"};

// Fleetbook is made the way a class statement makes it: type(name, bases, namespace), with
// __module__ and __qualname__ set here rather than taken from whatever frame happens to run.
kx::Ref new_fleetbook_class(PyObject* module, PyObject* module_name) {
    PyObject* class_name = kx::intern("Fleetbook");
    kx::Ref function_type = kx::new_function_type(module);
    const kx::FunctionPlace place{module_name, PyModule_GetDict(module), "Fleetbook"};
    kx::Ref namespace_ = kx::new_dict();
    kx::Ref doc = kx::unicode(kClassDoc);
    kx::dict_set(namespace_.get(), kx::intern("__module__"), module_name);
    kx::dict_set(namespace_.get(), kx::intern("__qualname__"), class_name);
    kx::dict_set(namespace_.get(), kx::intern("__doc__"), doc.get());

    kx::Ref init_defaults = kx::tuple_of({Py_None, Py_None});
    kx::Ref endpoint = kx::unicode("/api/auth/cli-token");
    kx::Ref add_local_defaults = kx::tuple_of({endpoint.get()});
    const std::pair<const FunctionSpec*, PyObject*> methods[] = {
        {&kInit, init_defaults.get()},
        {&kLoad, nullptr},
        {&kSave, nullptr},
        {&kListAll, nullptr},
        {&kGet, nullptr},
        {&kAddLocal, add_local_defaults.get()},
        {&kRemove, nullptr},
        {&kSyncFromOps, nullptr},
    };
    for (const auto& [spec, defaults] : methods) {
        kx::Ref method = kx::new_function(function_type.get(), *spec, place, defaults);
        kx::dict_set(namespace_.get(), kx::intern(spec->name), method.get());
    }
    kx::Ref bases = kx::checked(PyTuple_New(0));
    return kx::call(reinterpret_cast<PyObject*>(&PyType_Type), class_name, bases.get(),
                    namespace_.get());
}

void execute(PyObject* module) {
    init_names();
    init_files();
    kx::Ref module_name = kx::getattr(module, kx::intern("__name__"));
    for (const char* name : {"json", "stat"}) {
        kx::Ref imported = kx::checked(PyImport_ImportModule(name));
        kx::bind(module, name, imported.get());
    }
    kx::Ref path_class = kx::import_from("pathlib", names.Path);
    kx::bind(module, "Path", path_class.get());
    kx::Ref not_found = kx::import_from("kestrix.auth.exceptions", names.SystemNotFoundError);
    kx::bind(module, "SystemNotFoundError", not_found.get());
    kx::Ref fleetbook_class = new_fleetbook_class(module, module_name.get());
    kx::bind(module, "Fleetbook", fleetbook_class.get());
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "kestrix.auth.core.fleetbook",
    kModuleDoc,
    0,
    nullptr,
    kx::OnceSlots<once, execute>::slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace fleetbook

PyMODINIT_FUNC PyInit_fleetbook() {
    return PyModuleDef_Init(&fleetbook::definition);
}
