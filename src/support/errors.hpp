// The ways a failure is handled short of the boundary: asking what the pending exception is,
// absorbing the ones a step expects, and undoing what a failed scope began.
//
// A failure travels as `PythonError` with the exception set (ref.hpp); nothing here changes that.
// These only replace the hand-written `catch`, `PyErr_ExceptionMatches` and `PyErr_Clear`
// sequences, so that each site says which exceptions it expects and what it undoes.
#pragma once

#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "ref.hpp"

namespace kx {

// Whether the pending exception is an instance of one of `types` (exception classes), as
// `except (A, B):` would catch it.
inline bool error_matches(std::initializer_list<PyObject*> types) noexcept {
    for (PyObject* type : types) {
        if (PyErr_ExceptionMatches(type) != 0) return true;
    }
    return false;
}

// Whether `exception` (an instance, or null) is of one of `types`.
inline bool is_instance_of(Borrowed exception, std::initializer_list<PyObject*> types) noexcept {
    if (exception == nullptr) return false;
    for (PyObject* type : types) {
        if (PyErr_GivenExceptionMatches(exception, type) != 0) return true;
    }
    return false;
}

// After a failed C-API call: the pending exception is dropped when it is of one of `expected`;
// any other goes on as PythonError.
inline void absorb_error(std::initializer_list<PyObject*> expected) {
    if (!error_matches(expected)) throw_python_error();
    PyErr_Clear();
}

// Runs `body`. True when it completed; false when it failed with an exception of one of
// `expected`, which is dropped. Any other failure goes on.
template <class Body>
bool absorbing(std::initializer_list<PyObject*> expected, Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const PythonError&) {
        absorb_error(expected);
        return false;
    }
}

// A scope guard after Abseil's `Cleanup`, for the failure path only: `action` runs when the scope
// is left by an exception, and not when it ends normally. The Python exception of the failure is
// set aside while the action runs and raised again afterwards; errors of the action itself are
// dropped, so the original failure is what goes on. An action that takes a `Borrowed` is handed
// that exception (to add a note to it, say), and runs only for failures that carry one.
template <class Action>
class OnError {
  public:
    explicit OnError(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)), failures_(std::uncaught_exceptions()) {}
    OnError(const OnError&) = delete;
    OnError& operator=(const OnError&) = delete;
    OnError(OnError&&) = delete;
    OnError& operator=(OnError&&) = delete;
    ~OnError() {
        if (std::uncaught_exceptions() > failures_) run();
    }

  private:
    void run() noexcept {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        try {
            if constexpr (std::is_invocable_v<Action&, Borrowed>) {
                if (error) action_(Borrowed(error));
            } else {
                action_();
            }
        } catch (const PythonError&) {
            PyErr_Clear();
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): dropped, as documented
        }
        PyErr_SetRaisedException(error.release());
    }

    Action action_;
    int failures_;
};

}  // namespace kx
