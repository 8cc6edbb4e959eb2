// The bodies of the Fleetbook methods, grouped by concern in the files beside this one.
#pragma once

#include "support/function.hpp"

namespace fleetbook {

using kx::Call;
using kx::Ref;

// store.cpp: construction and the systems file.
Ref init(const Call& call);
Ref load(const Call& call);
Ref save(const Call& call);

// queries.cpp: merged queries and local edits.
Ref list_all(const Call& call);
Ref get(const Call& call);
Ref add_local(const Call& call);
Ref remove(const Call& call);

// sync.cpp: the systems delivered by the operations back end.
Ref sync_from_ops(const Call& call);

// Shared by the operations.
// self._load(), through ordinary method lookup so subclasses can override it.
Ref load_records(PyObject* self);
// self._save(records), likewise.
void save_records(PyObject* self, PyObject* records);
// record["alias"] -> record, later records replacing earlier ones at the first position.
Ref records_by_alias(PyObject* records);
// The stored records whose alias differs from `alias`, in file order.
Ref records_without(PyObject* records, PyObject* alias);
// Raises the module's SystemNotFoundError with `head + alias + tail`.
[[noreturn]] void raise_not_found(const Call& call, const char* head, PyObject* alias,
                                  const char* tail);

}  // namespace fleetbook
