// Merged queries and local edits of the registry.

#include "support/api.hpp"
#include "support/binder.hpp"

#include "bodies.hpp"
#include "lock.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// {**builtin, **stored}, with the message a call's ** unpacking gives for a non-mapping.
void unpack_into(PyObject* merged, PyObject* mapping) {
    kx::unpack_mapping(merged, mapping, "argument after ** must be a mapping, not %.200s");
}

Ref local_record(const Call& call) {
    Ref record = kx::new_dict();
    PyObject* const keys[] = {names.alias, names.system_key, names.url, names.token_endpoint};
    for (std::size_t index = 0; index < 4; ++index) {
        kx::dict_set(record.get(), keys[index], call.arg(index + 1));
    }
    kx::dict_set(record.get(), names.source, names.local);
    return record;
}

}  // namespace

Ref load_records(PyObject* self) {
    return kx::call_method(self, names.load);
}

void save_records(PyObject* self, PyObject* records) {
    kx::call_method(self, names.save, records);
}

Ref records_by_alias(PyObject* records) {
    Ref by_alias = kx::new_dict();
    kx::for_each(records, [&](PyObject* record) {
        Ref alias = kx::getitem(record, names.alias);
        kx::dict_set(by_alias.get(), alias.get(), record);
    });
    return by_alias;
}

Ref records_without(PyObject* records, PyObject* alias) {
    Ref kept = kx::new_list();
    kx::for_each(records, [&](PyObject* record) {
        Ref own_alias = kx::getitem(record, names.alias);
        if (kx::compare(own_alias.get(), alias, Py_NE)) kx::append(kept.get(), record);
    });
    return kept;
}

void raise_not_found(const Call& call, const char* head, PyObject* alias, const char* tail) {
    Ref head_text = kx::unicode(head);
    Ref tail_text = kx::unicode(tail);
    Ref message = kx::concat(head_text.get(), alias, tail_text.get());
    Ref error_class = call.global(names.SystemNotFoundError);
    kx::raise_instance(error_class.get(), message.get());
}

// {**self._builtin, **stored}, where stored maps each record's alias to the record in file order.
Ref list_all(const Call& call) {
    PyObject* self = call.arg(0);
    Ref records = load_records(self);
    Ref stored = records_by_alias(records.get());
    Ref builtin = kx::getattr(self, names.builtin_attr);
    Ref merged = kx::new_dict();
    unpack_into(merged.get(), builtin.get());
    unpack_into(merged.get(), stored.get());
    return kx::checked(PyDict_Values(merged.get()));
}

Ref get(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* alias = call.arg(1);
    Ref records = kx::call_method(self, names.list_all);
    Ref iterator = kx::get_iter(records.get());
    while (Ref record = kx::next(iterator.get())) {
        Ref own_alias = kx::getitem(record.get(), names.alias);
        if (!kx::compare(own_alias.get(), alias, Py_EQ)) continue;
        kx::check_result_type(record.get(), &PyDict_Type, "dict");
        return record;
    }
    raise_not_found(call, "系统 '", alias, "' 未注册");
}

Ref add_local(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* alias = call.arg(1);
    const EditLock lock(self);
    Ref records = load_records(self);
    Ref kept = records_without(records.get(), alias);
    Ref record = local_record(call);
    kx::append(kept.get(), record.get());
    save_records(self, kept.get());
    return kx::none();
}

Ref remove(const Call& call) {
    PyObject* self = call.arg(0);
    PyObject* alias = call.arg(1);
    Ref builtin = kx::getattr(self, names.builtin_attr);
    if (kx::contains(builtin.get(), alias))
        raise_not_found(call, "内置系统 '", alias, "' 不可删除");
    const EditLock lock(self);
    Ref records = load_records(self);
    Ref kept = records_without(records.get(), alias);
    save_records(self, kept.get());
    return kx::none();
}

}  // namespace fleetbook
