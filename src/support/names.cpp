/*
 * Each Name and Keywords constructor pushes itself onto a static list during static
 * initialisation. `intern_names` then walks both lists once: it interns every Name first, then
 * builds each Keywords tuple from those interned Names.
 */
#include "names.hpp"

namespace kx {
namespace {

// Every Name and Keywords of this module, linked as their constructors run (before start-up).
const Name* first_name = nullptr;
const Keywords* first_keywords = nullptr;

}  // namespace

Name::Name(const char* text) noexcept : text_(text), next_(first_name) {
    first_name = this;
}

Keywords::Keywords(std::initializer_list<const Name*> names) noexcept : next_(first_keywords) {
    // Five names set this flag and keep the first four; the error is raised later, in
    // `intern_names`.
    too_many_ = names.size() > kMaxNames;
    for (const Name* name : names) {
        if (count_ < kMaxNames) names_[count_++] = name;
    }
    first_keywords = this;
}

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_python_error();
    return name;
}

void intern_names() {
    static bool interned = false;
    // The flag is set only at the end, so a failure partway leaves it false and the next start-up
    // retries.
    if (interned) return;
    for (const Name* name = first_name; name != nullptr; name = name->next_)
        name->object_ = intern(name->text_);
    // Runs after the Name loop because each tuple reads `Name::get()`, which is null until
    // interned.
    for (const Keywords* keywords = first_keywords; keywords != nullptr;
         keywords = keywords->next_) {
        if (keywords->too_many_) {
            PyErr_SetString(PyExc_SystemError, "a keyword-name tuple names too many keywords");
            throw_python_error();
        }
        Ref tuple = checked(PyTuple_New(keywords->size()));
        for (std::size_t index = 0; index < keywords->count_; ++index) {
            PyObject* name = keywords->names_[index]->get();
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Py_NewRef(name));
        }
        keywords->tuple_ = tuple.release();
    }
    interned = true;
}

}  // namespace kx
