// What differs between the CPython versions the package builds against, kept in one place.
//
// Everything else in the package uses the public C API only. What is here reaches past it where a
// measurement showed that the public function costs a noticeable share of a native call, and only
// for the versions whose private layout is known; every other version takes the public function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The C recursion budget. CPython 3.12 and 3.13 keep it in the thread state's
// `c_recursion_remaining`: Py_EnterRecursiveCall takes one level from it (checking the limit once
// the counter runs out) and Py_LeaveRecursiveCall gives the level back, nothing more. Both are
// exported functions that find the thread state again: measured, the pair adds about 46
// instructions to every native call, which puts the cheapest ones past 1.10x of a hand-written C
// floor (benchmarks/floor). On those two versions the common case moves the counter itself; at
// the limit, and on every other version (3.14 bounds C recursion by stack address and has no
// such counter), the public pair decides. Building with
// KESTRIX_PUBLIC_RECURSION_GUARD takes the public pair on every version; CI builds and tests that
// way too, so the fallback stays correct.
#if !defined(KESTRIX_PUBLIC_RECURSION_GUARD) && PY_VERSION_HEX >= 0x030C0000 && \
    PY_VERSION_HEX < 0x030E0000
#define KESTRIX_COUNTS_C_RECURSION_DIRECTLY 1
#else
#define KESTRIX_COUNTS_C_RECURSION_DIRECTLY 0
#endif

namespace kx::compat {

// Takes one level of C recursion on `state`, the current thread's; -1 with RecursionError set
// ("maximum recursion depth exceeded" + `where`) past the limit, as Py_EnterRecursiveCall.
inline int enter_recursive_call(PyThreadState* state, const char* where) {
#if KESTRIX_COUNTS_C_RECURSION_DIRECTLY
    if (state->c_recursion_remaining > 0) {
        --state->c_recursion_remaining;
        return 0;
    }
#else
    static_cast<void>(state);
#endif
    return Py_EnterRecursiveCall(where);
}

// Gives back the level that enter_recursive_call took, whichever way it took it: on the versions
// above Py_LeaveRecursiveCall does exactly this increment.
inline void leave_recursive_call(PyThreadState* state) {
#if KESTRIX_COUNTS_C_RECURSION_DIRECTLY
    ++state->c_recursion_remaining;
#else
    static_cast<void>(state);
    Py_LeaveRecursiveCall();
#endif
}

// What is left of the current thread's recursion budget, where the version keeps it in the thread
// state: interpreter frames and C levels before RecursionError. Known on 3.12 and 3.13 (the same
// two counters); on every other version `known` is false and a caller must assume little room.
struct RecursionHeadroom {
    bool known;
    int python_frames;
    int c_levels;
};

inline RecursionHeadroom recursion_headroom() {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    const PyThreadState* state = PyThreadState_Get();
    return {true, state->py_recursion_remaining, state->c_recursion_remaining};
#else
    return {false, 0, 0};
#endif
}

}  // namespace kx::compat
