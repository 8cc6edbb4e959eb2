// The methods of Fleetbook. Each is described and defined in the file of its concern beside this
// one; module.cpp makes the class from them in namespace order.
#pragma once

#include "support/api.hpp"
#include "support/call.hpp"
#include "support/description.hpp"
#include "support/errors.hpp"

namespace fleetbook {

using kx::Borrowed;
using kx::Call;
using kx::List;
using kx::ListOrNone;
using kx::Ref;
using kx::Str;

// store.cpp: construction and the systems file.
extern const kx::FunctionSpec kInit;
extern const kx::FunctionSpec kLoad;
extern const kx::FunctionSpec kSave;

// queries.cpp: merged queries and local edits.
extern const kx::FunctionSpec kListAll;
extern const kx::FunctionSpec kGet;
extern const kx::FunctionSpec kAddLocal;
extern const kx::FunctionSpec kRemove;

// sync.cpp: the systems delivered by the operations back end.
extern const kx::FunctionSpec kSyncFromOps;

// Shared by the methods.
// self._load(), through ordinary method lookup so subclasses can override it.
Ref load_records(Borrowed self);
// self._save(records), likewise.
void save_records(Borrowed self, Borrowed records);
// record["alias"] -> record, later records replacing earlier ones at the first position.
Ref records_by_alias(Borrowed records);
// The stored records whose alias differs from `alias`, in file order.
Ref records_without(Borrowed records, Borrowed alias);
// Gives `error` the note "读取 <self._path> 时出错" that the errors of `_load` carry (unless it
// names the store itself).
void note_reading_error(Borrowed self, Borrowed error);
// Runs `body`, which reads the records `self._load()` returned. The TypeError or KeyError of a
// store that is not a list of records with an alias names the store, as `_load`'s own errors do;
// errors of the note itself are dropped.
template <class Body>
auto reading_records(Borrowed self, Body&& body) -> decltype(body()) {
    const kx::OnError note([&](Borrowed error) {
        if (kx::is_instance_of(error, {PyExc_TypeError, PyExc_KeyError}))
            note_reading_error(self, error);
    });
    return body();
}
// Raises the module's SystemNotFoundError with `text`, `alias` in its placeholder.
[[noreturn]] void raise_not_found(const Call& call, kx::MessageText<1> text, Borrowed alias);

}  // namespace fleetbook
