// What a body sees when it runs: the call context, through which it reads the module-level names
// of its function's namespace as they are bound right now (late binding), and the cache that keeps
// those lookups cheap between changes of the namespace.
#pragma once

#include <array>
#include <cstdint>

#include "api.hpp"
#include "ref.hpp"

namespace kx {

// What a body sees besides its arguments: the namespace its function reads late-bound names from.
class Call {
  public:
    // `thread_state` is the thread's the call runs on: the functions it calls in turn count their
    // recursion on it without looking it up again.
    Call(PyObject* globals, PyObject* builtins, PyThreadState* thread_state)
        : globals_(globals), builtins_(builtins), thread_state_(thread_state) {}

    // Late binding: the module-level name as it is bound right now, else the built-in of that
    // name (from the module's own built-ins), else NameError.
    inline Ref global(Borrowed name) const;

    // `name(*args)` with `name` looked up at this moment, before any argument is used: Python
    // evaluates the function before its arguments.
    template <class... Args>
    Ref call_global(Borrowed name, const Args&... args) const {
        Ref function = global(name);
        auto vector = argument_vector(nullptr, args...);
        return vectorcall(function, vector.data() + 1, with_offset(sizeof...(Args)), nullptr,
                          thread_state_);
    }

    template <class... Args>
    Ref call_global_with_keywords(Borrowed name, const Keywords& keywords,
                                  const Args&... args) const {
        Ref function = global(name);
        auto vector = argument_vector(nullptr, args...);
        const std::size_t positional = sizeof...(Args) - static_cast<std::size_t>(keywords.size());
        return vectorcall(function, vector.data() + 1, with_offset(positional), keywords.get(),
                          thread_state_);
    }

  private:
    Ref global_uncached(Borrowed name) const;

    PyObject* globals_;
    PyObject* builtins_;
    PyThreadState* thread_state_;
};

// Late binding reads module-level names on every call, yet a module namespace rarely changes after
// import. A dict watcher on each namespace ends the current epoch on any change to it, so a lookup
// may reuse what it found during the same epoch. The entries hold borrowed pointers: the watched
// dict keeps each value alive until it changes, and a change ends the epoch before it happens.
// Plain pointers and integers only, so nothing here outlives the interpreter in a destructor.
namespace global_cache {

struct Entry {
    PyObject* globals;
    PyObject* name;
    PyObject* value;
    std::uint64_t epoch;  // 0 never matches
};

// Moved on by the dict watcher (call.cpp), on every change of a watched dict.
inline std::uint64_t epoch = 1;
inline std::array<Entry, 64> entries{};

// Nothing found before this point is reused after it.
inline void end_epoch() {
    ++epoch;
}

// Watches `dict`, so that any change of it ends the epoch. An interpreter has only a few dict
// watcher slots: when none is left, nothing is watched and callers look everything up every time.
// Whether `dict` is now watched.
bool watch(PyObject* dict);

// Names are interned, so their addresses are stable and spread well enough to index the cache.
inline Entry& entry_for(PyObject* name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name);
    return entries[(address >> 4) % entries.size()];
}

}  // namespace global_cache

// Every body looks names up, so the hit is inline; filling the cache is not.
inline Ref Call::global(Borrowed name) const {
    const global_cache::Entry& entry = global_cache::entry_for(name);
    if (entry.name == name && entry.globals == globals_ && entry.epoch == global_cache::epoch)
        return Ref::borrow(entry.value);
    return global_uncached(name);
}

}  // namespace kx
