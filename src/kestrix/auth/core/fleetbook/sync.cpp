// Synchronisation with the systems delivered by the operations back end.
#include "support/api.hpp"

#include "bodies.hpp"
#include "lock.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// {**record, "source": "ops_sync"}: a shallow copy whose "source" keeps its position if it had one.
Ref synchronised_copy(PyObject* record) {
    Ref copy = kx::new_dict();
    kx::unpack_mapping(copy.get(), record, "'%.200s' object is not a mapping");
    kx::dict_set(copy.get(), names.source, names.ops_sync);
    return copy;
}

// The stored records that did not come from an earlier synchronisation, one per alias.
Ref kept_records(PyObject* self) {
    Ref records = load_records(self);
    Ref existing = records_by_alias(records.get());
    Ref kept = kx::new_dict();
    kx::for_each_item(existing.get(), [&](PyObject* alias, PyObject* record) {
        Ref source = kx::mapping_get(record, names.source, names.get);
        if (kx::compare(source.get(), names.ops_sync, Py_NE))
            kx::dict_set(kept.get(), alias, record);
    });
    return kept;
}

}  // namespace

Ref sync_from_ops(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* delivered = call.arg(1);
    const EditLock lock(self);
    Ref kept = kept_records(self);
    // Local records keep precedence; among delivered records the first of an alias wins.
    kx::for_each(delivered, [&](PyObject* record) {
        Ref alias = kx::getitem(record, names.alias);
        if (kx::contains(kept.get(), alias.get())) return;
        Ref copy = synchronised_copy(record);
        kx::dict_set(kept.get(), alias.get(), copy.get());
    });
    Ref records = kx::checked(PyDict_Values(kept.get()));
    save_records(self, records.get());
    return kx::none();
}

}  // namespace fleetbook
