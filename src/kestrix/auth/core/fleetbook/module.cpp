// kestrix.auth.core.fleetbook: the module definition, its start-up and the class Fleetbook.
//
// The methods are described and defined beside this file: store.cpp (construction, _load, _save),
// queries.cpp (list_all, get, add_local, remove) and sync.cpp (sync_from_ops).
#include "support/module.hpp"
#include "support/api.hpp"
#include "support/function.hpp"

#include "json_writer.hpp"
#include "lock.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace fleetbook {

StandardModules modules;
OpenFlags open_flags;

namespace {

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

const kx::Name fleetbook_name{"Fleetbook"};
const kx::Name module_key{"__module__"};
const kx::Name qualname_key{"__qualname__"};
const kx::Name doc_key{"__doc__"};

// The union of the os.O_* flags of these names; those a platform lacks are left out.
Ref union_of_flags(Borrowed os, std::initializer_list<const char*> flag_names) {
    Ref flags = kx::checked(PyLong_FromLong(0));
    for (const char* name : flag_names) {
        Ref attribute = kx::unicode(name);
        Ref flag = kx::getattr_optional(os, attribute);
        if (flag) flags = kx::bitwise_or(flags, flag);
    }
    return flags;
}

void import_standard_modules() {
    modules.os = kx::import("os").release();
    modules.os_path = kx::import("os.path").release();
    modules.io = kx::import("io").release();
    open_flags.create_new =
        union_of_flags(modules.os, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC", "O_BINARY"})
            .release();
    open_flags.write_existing =
        union_of_flags(modules.os, {"O_WRONLY", "O_NOCTTY", "O_CLOEXEC"}).release();
}

kx::ModuleOnce once{"fleetbook"};

// Fleetbook is made the way a class statement makes it: type(name, bases, namespace), with
// __module__ and __qualname__ set here rather than taken from whatever frame happens to run.
Ref new_fleetbook_class(Borrowed module, Borrowed module_name) {
    Ref function_type = kx::new_function_type(module);
    const kx::FunctionPlace place{module_name, PyModule_GetDict(module), "Fleetbook"};
    Ref namespace_ = kx::new_dict();
    Ref doc = kx::unicode(kClassDoc);
    kx::dict_set(namespace_, module_key, module_name);
    kx::dict_set(namespace_, qualname_key, fleetbook_name);
    kx::dict_set(namespace_, doc_key, doc);
    for (const kx::FunctionSpec* spec :
         {&kInit, &kLoad, &kSave, &kListAll, &kGet, &kAddLocal, &kRemove, &kSyncFromOps}) {
        Ref method = kx::new_function(function_type, *spec, place);
        Ref name = kx::getattr(method, names::dunder_name);
        kx::dict_set(namespace_, name, method);
    }
    Ref bases = kx::checked(PyTuple_New(0));
    return kx::call(reinterpret_cast<PyObject*>(&PyType_Type), fleetbook_name, bases, namespace_);
}

void execute(PyObject* module) {
    import_standard_modules();
    forget_held_locks_after_fork();
    Ref module_name = kx::getattr(module, names::dunder_name);
    kx::bind_imports(module, {"json", "stat"});
    Ref json = kx::getattr(module, names::json);
    remember_standard_json(json);
    kx::bind_import_from(module, "pathlib", names::Path);
    kx::bind_import_from(module, "kestrix.auth.exceptions", names::SystemNotFoundError);
    Ref fleetbook_class = new_fleetbook_class(module, module_name);
    kx::bind(module, "Fleetbook", fleetbook_class);
}

PyModuleDef definition =
    kx::once_module_definition<once, execute>("kestrix.auth.core.fleetbook", kModuleDoc);

}  // namespace
}  // namespace fleetbook

PyMODINIT_FUNC PyInit_fleetbook() {
    return PyModuleDef_Init(&fleetbook::definition);
}
