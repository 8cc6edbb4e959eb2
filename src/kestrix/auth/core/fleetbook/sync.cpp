// Synchronisation with the systems delivered by the operations back end.
#include "support/api.hpp"

#include "lock.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// {**record, "source": "ops_sync"}: a shallow copy whose "source" keeps its position if it had one.
Ref synchronised_copy(Borrowed record) {
    Ref copy = kx::new_dict();
    kx::unpack_mapping(copy, record, "'%.200s' object is not a mapping");
    kx::dict_set(copy, names::source, names::ops_sync);
    return copy;
}

// The stored records that did not come from an earlier synchronisation, one per alias.
Ref kept_records(Borrowed self) {
    Ref records = load_records(self);
    return reading_records(self, [&] {
        Ref existing = records_by_alias(records);
        Ref kept = kx::new_dict();
        kx::for_each_item(existing, [&](Borrowed alias, Borrowed record) {
            Ref source = kx::mapping_get(record, names::source);
            if (kx::compare(source, names::ops_sync, Py_NE)) kx::dict_set(kept, alias, record);
        });
        return kept;
    });
}

Ref sync_from_ops(const Call&, Borrowed self, List ops_systems) {
    const EditLock lock(self);
    Ref kept = kept_records(self);
    // Local records keep precedence; among the delivered records the first of an alias wins.
    kx::for_each(ops_systems, [&](Borrowed record) {
        Ref alias = kx::getitem(record, names::alias);
        if (kx::contains(kept, alias)) return;
        Ref copy = synchronised_copy(record);
        kx::dict_set(kept, alias, copy);
    });
    Ref records = kx::checked(PyDict_Values(kept.get()));
    save_records(self, records);
    return kx::none();
}

}  // namespace

constinit const kx::FunctionSpec kSyncFromOps = kx::describe<sync_from_ops>({
    .name = "sync_from_ops",
    .doc = "从运营系统后端同步系统列表。\n"
           "\n"
           "        合并策略：\n"
           "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
           "        - ops_sync 来源的系统以远端最新数据全量替换\n"
           "        ",
    .parameters = {{
        {.name = "self"},
        {.name = "ops_systems", .annotation = "list"},
    }},
});

}  // namespace fleetbook
