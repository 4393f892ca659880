#pragma once
// Running work with the interpreter lock released.
//
// While the interpreter exits, a daemon thread that takes the lock back is
// ended on the spot with pthread_exit, which unwinds its stack as an
// exception (ThreadExit). So the lock is never taken back in a destructor
// (destructors are noexcept: the unwinding would end the process), and a
// thread that is being ended is marked, so that what runs on its way out
// touches no Python object: it no longer holds the lock, while the thread
// finalising the interpreter frees objects.

#include <type_traits>
#include <utility>

#include "python/binding/python.hpp"

namespace vornakel::py {

// Takes the interpreter lock back with `state` (from PyEval_SaveThread),
// marking the thread as ending when the interpreter ends it instead.
void take_gil_back(PyThreadState* state);

namespace detail {
inline thread_local bool ending = false;
}  // namespace detail

// Whether the interpreter is ending this thread (it unwinds without the
// interpreter lock).
inline bool thread_ending() noexcept { return detail::ending; }

// Runs f() with the interpreter lock released (the caller holds it). f must
// not touch a Python object; exceptions pass through after the lock is back.
template <class F>
decltype(auto) without_gil(F&& f) {
    using R = std::invoke_result_t<F>;
    PyThreadState* const state = PyEval_SaveThread();
    const auto run = [&]() -> R {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            take_gil_back(state);
            throw;
        }
    };
    if constexpr (std::is_void_v<R>) {
        run();
        take_gil_back(state);
    } else {
        R out = run();
        take_gil_back(state);
        return out;
    }
}

}  // namespace vornakel::py
