// Interned names: the attribute names, keys and fixed texts a module's code passes to the
// interpreter, and the keyword-name tuples of the calls it makes with keywords.
//
// Each is declared once, with its text, as a namespace-scope constant of the file or the module
// that uses it; `intern_names()` interns all of them when a module starts up, and they are
// read-only afterwards. Interned strings are immortal, so the pointers may live in statics; the
// keyword tuples are kept for the life of the process.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "ref.hpp"

namespace kx {

class Name {
  public:
    explicit Name(const char* text) noexcept;
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const noexcept { return object_; }
    operator Borrowed() const noexcept { return object_; }
    operator PyObject*() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

  private:
    friend void intern_names();
    const char* text_;
    mutable PyObject* object_ = nullptr;  // set once, by intern_names()
    const Name* next_;
};

// `("a", "b", ...)`: the names of the trailing arguments of a call made with keywords.
class Keywords {
  public:
    static constexpr std::size_t kMaxNames = 4;
    Keywords(std::initializer_list<const Name*> names) noexcept;
    Keywords(const Keywords&) = delete;
    Keywords& operator=(const Keywords&) = delete;

    PyObject* get() const noexcept { return tuple_; }
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(count_); }

  private:
    friend void intern_names();
    std::array<const Name*, kMaxNames> names_{};
    std::size_t count_ = 0;
    bool too_many_ = false;              // reported by intern_names(), where an error can be raised
    mutable PyObject* tuple_ = nullptr;  // set once, by intern_names()
    const Keywords* next_;
};

// Interns every Name and builds every Keywords tuple of the calling module; runs once, when the
// module starts up, before anything reads them.
void intern_names();

// The interned str of `text`, for names made from descriptions (parameter names).
PyObject* intern(const char* text);

}  // namespace kx
