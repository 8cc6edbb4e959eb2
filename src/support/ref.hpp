// Ownership and the error convention shared by every native module of the package.
//
// Ownership is visible in the types: a `Ref` owns one strong reference and is move-only; a plain
// `PyObject*` never owns. Errors travel as the C++ exception `PythonError`, which only ever means
// "a Python exception is set"; `boundary()` turns it back into a NULL return where the interpreter
// calls us.
//
// The ownership rule. A borrowed pointer is only good until the next thing that can run Python
// code, and that is almost everything: a call, an attribute access, a truth test, iteration,
// hashing or comparing a key that is not an exact str (so a dict lookup with such a key, or in a
// dict holding such keys), formatting an object with %S or %R, dropping a reference. Any of these
// can rebind an attribute, clear a container or run the collector, freeing what the pointer names.
// So a pointer read out of an object that we do not own outright (a function's attributes, an
// item of a caller's dict or tuple, a value from `PyDict_Next`) is turned into a `Ref` before
// anything else happens, or read again afterwards. The wrappers in api.hpp follow this: every
// lookup hands back an owned `Ref`, and `for_each`/`for_each_item` own each item while the action
// runs. What stays borrowed: the arguments of the current call (the caller holds them), items of a
// tuple we own (tuples never change), and the immortal interned names.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "compat.hpp"

namespace kx {

// Thrown after a C-API call failed and left its exception set. Carries nothing: the Python
// exception is the payload.
struct PythonError final : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

[[noreturn]] inline void throw_python_error() {
    throw PythonError{};
}

// An owning strong reference. May be empty (null).
class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a reference the caller already owns (a "new reference" of the C-API).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands ownership back to the caller, leaving this reference empty.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A borrowed reference: what the support layer's functions take, so that owned references pass
// without unwrapping. A `PyObject*` and a named `Ref` convert to it; a temporary `Ref` does not,
// since the view would outlive it. It never owns: it is good only while its owner keeps the object,
// under the ownership rule above.
class Borrowed {
  public:
    Borrowed(PyObject* object) noexcept : object_(object) {}
    Borrowed(const Ref& owner) noexcept : object_(owner.get()) {}
    Borrowed(Ref&&) = delete;

    PyObject* get() const noexcept { return object_; }
    operator PyObject*() const noexcept { return object_; }

  private:
    PyObject* object_;
};

// Wraps the result of a C-API call that returns a new reference or NULL with an exception set.
inline Ref checked(PyObject* result) {
    if (result == nullptr) throw_python_error();
    return Ref::steal(result);
}

// For C-API calls that report failure with a negative int; returns the value otherwise.
inline int checked_status(int status) {
    if (status < 0) throw_python_error();
    return status;
}

// Counts one level of the interpreter's C recursion limit for as long as it lives; past the limit
// its construction raises RecursionError ("maximum recursion depth exceeded" + `where`).
//
// Every call of a native function passes here; how the level is counted on each interpreter
// version is in compat.hpp.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) : RecursionGuard(PyThreadState_Get(), where) {}
    // For a caller that already has the current thread's state at hand.
    RecursionGuard(PyThreadState* state, const char* where) : state_(state) {
        if (compat::enter_recursive_call(state_, where) != 0) throw_python_error();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    PyThreadState* thread_state() const noexcept { return state_; }
    ~RecursionGuard() { compat::leave_recursive_call(state_); }

  private:
    PyThreadState* state_;
};

// Sets the Python exception for a C++ exception other than PythonError: MemoryError for an
// allocation failure, SystemError with the exception's message for anything else.
void set_error_from_cpp(const std::exception& error) noexcept;

// The single place where C++ errors become Python errors: every entry point the interpreter calls
// runs its body through here. No C++ exception ever reaches the interpreter.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::exception& error) {
        set_error_from_cpp(error);
        return nullptr;
    }
}

// The same for slots that report failure with -1.
template <class Body>
int boundary_status(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const PythonError&) {
        return -1;
    } catch (const std::exception& error) {
        set_error_from_cpp(error);
        return -1;
    }
}

}  // namespace kx
