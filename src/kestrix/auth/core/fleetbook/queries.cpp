// Merged queries and local edits of the registry.
#include "support/api.hpp"

#include "lock.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace fleetbook {
namespace {

// {**builtin, **stored}, with the message a call's ** unpacking gives for a non-mapping.
void unpack_into(Borrowed merged, Borrowed mapping) {
    kx::unpack_mapping(merged, mapping, "argument after ** must be a mapping, not %.200s");
}

// {"alias": ..., "system_key": ..., "url": ..., "token_endpoint": ..., "source": "local"}
Ref local_record(Borrowed alias, Borrowed system_key, Borrowed url, Borrowed token_endpoint) {
    Ref record = kx::new_dict();
    kx::dict_set(record, names::alias, alias);
    kx::dict_set(record, names::system_key, system_key);
    kx::dict_set(record, names::url, url);
    kx::dict_set(record, names::token_endpoint, token_endpoint);
    kx::dict_set(record, names::source, names::local);
    return record;
}

}  // namespace

Ref load_records(Borrowed self) {
    return kx::call_method(self, names::load);
}

void save_records(Borrowed self, Borrowed records) {
    kx::call_method(self, names::save, records);
}

namespace {

// records_by_alias, also telling whether every alias was an exact str: keys whose hashing and
// comparing run no Python code.
Ref records_by_alias(Borrowed records, bool& text_aliases) {
    Ref by_alias = kx::new_dict();
    kx::for_each(records, [&](Borrowed record) {
        Ref alias = kx::getitem(record, names::alias);
        text_aliases = text_aliases && PyUnicode_CheckExact(alias.get());
        kx::dict_set(by_alias, alias, record);
    });
    return by_alias;
}

}  // namespace

Ref records_by_alias(Borrowed records) {
    bool text_aliases = true;
    return records_by_alias(records, text_aliases);
}

Ref records_without(Borrowed records, Borrowed alias) {
    Ref kept = kx::new_list();
    kx::for_each(records, [&](Borrowed record) {
        Ref own_alias = kx::getitem(record, names::alias);
        if (kx::compare(own_alias, alias, Py_NE)) kx::append(kept, record);
    });
    return kept;
}

void raise_not_found(const Call& call, kx::MessageText<1> text, Borrowed alias) {
    Ref message = kx::format(text, alias);
    Ref error_class = call.global(names::SystemNotFoundError);
    kx::raise_instance(error_class, message);
}

namespace {

// Whether no key of `builtin` is among those of `stored`, the keys of `stored` being exact str.
// False as well when telling could run Python code: a builtin that is no exact dict, or one with a
// key that is no exact str, whose hashing or comparing the merge must make as a dict makes them.
bool apart_from(Borrowed builtin, Borrowed stored) {
    if (!PyDict_CheckExact(builtin.get())) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(builtin, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (kx::checked_status(PyDict_Contains(stored, key)) != 0) return false;
    }
    return true;
}

// The values of each dict in turn. At fleet scale a merged dict built only to be read back in
// order costs a third of the merge: its entries touch every record and alias again once they no
// longer fit in the cache, and again when the dict is freed.
Ref values_in_turn(Borrowed first, Borrowed second) {
    const Py_ssize_t first_size = PyDict_GET_SIZE(first.get());
    Ref values = kx::checked(PyList_New(first_size + PyDict_GET_SIZE(second.get())));
    Py_ssize_t index = 0;
    for (Borrowed dict : {first, second}) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value))
            PyList_SET_ITEM(values.get(), index++, Py_NewRef(value));
    }
    return values;
}

// {**self._builtin, **stored}, where stored maps each record's alias to the record in file order.
Ref list_all(const Call&, Borrowed self) {
    Ref records = load_records(self);
    bool text_aliases = true;
    Ref stored = reading_records(self, [&] { return records_by_alias(records, text_aliases); });
    Ref builtin = kx::getattr(self, names::builtin_attr);
    // Disjoint keys whose hashing and comparing run no Python code: the merge's values are the
    // builtin ones then the stored ones, and the merge would make no call anyone could see.
    if (text_aliases && apart_from(builtin, stored)) return values_in_turn(builtin, stored);
    Ref merged = kx::new_dict();
    unpack_into(merged, builtin);
    unpack_into(merged, stored);
    return kx::checked(PyDict_Values(merged.get()));
}

Ref get(const Call& call, Borrowed self, Str alias) {
    Ref records = kx::call_method(self, names::list_all);
    Ref iterator = kx::get_iter(records);
    while (Ref record = kx::next(iterator)) {
        Ref own_alias = kx::getitem(record, names::alias);
        if (!kx::compare(own_alias, alias, Py_EQ)) continue;
        kx::check_result_type(record, &PyDict_Type, "dict");
        return record;
    }
    raise_not_found(call, "系统 '{}' 未注册", alias);
}

Ref add_local(const Call&, Borrowed self, Str alias, Str system_key, Str url, Str token_endpoint) {
    const EditLock lock(self);
    Ref records = load_records(self);
    Ref kept = reading_records(self, [&] { return records_without(records, alias); });
    Ref record = local_record(alias, system_key, url, token_endpoint);
    kx::append(kept, record);
    save_records(self, kept);
    return kx::none();
}

Ref remove(const Call& call, Borrowed self, Str alias) {
    Ref builtin = kx::getattr(self, names::builtin_attr);
    if (kx::contains(builtin, alias)) raise_not_found(call, "内置系统 '{}' 不可删除", alias);
    const EditLock lock(self);
    Ref records = load_records(self);
    Ref kept = reading_records(self, [&] { return records_without(records, alias); });
    save_records(self, kept);
    return kx::none();
}

}  // namespace

constinit const kx::FunctionSpec kListAll = kx::describe<list_all>({
    .name = "list_all",
    .doc = "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。",
    .parameters = {{{.name = "self"}}},
    .returns = "list",
});

constinit const kx::FunctionSpec kGet = kx::describe<get>({
    .name = "get",
    .doc = "按别名查找系统，找不到则抛出 SystemNotFoundError。",
    .parameters = {{
        {.name = "self"},
        {.name = "alias", .annotation = "str"},
    }},
    .returns = "dict",
});

constinit const kx::FunctionSpec kAddLocal = kx::describe<add_local>({
    .name = "add_local",
    .doc = "添加或更新用户自定义系统（source=local）。\n"
           "\n"
           "        如果同别名已存在，执行替换（upsert 语义）。\n"
           "        ",
    .parameters = {{
        {.name = "self"},
        {.name = "alias", .annotation = "str"},
        {.name = "system_key", .annotation = "str"},
        {.name = "url", .annotation = "str"},
        {.name = "token_endpoint",
         .annotation = "str",
         .defaults_to = kx::text_value("/api/auth/cli-token")},
    }},
});

constinit const kx::FunctionSpec kRemove = kx::describe<remove>({
    .name = "remove",
    .doc = "移除系统（仅限 local 类型，内置系统受保护不可删除）。",
    .parameters = {{
        {.name = "self"},
        {.name = "alias", .annotation = "str"},
    }},
});

}  // namespace fleetbook
