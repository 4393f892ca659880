#pragma once
// The interpreter lock around waits and long operations. A thread that holds
// the interpreter lock never blocks on a mutex, a record lock or a flush gate
// with it: it tries first and, on contention, waits with the lock released,
// so other Python threads keep running and a thread that holds the mutex and
// wants the interpreter lock back can always get it.

#include <mutex>
#include <utility>

#include "core/table/shared_table.hpp"
#include "python/binding/python.hpp"

namespace vornakel::py::tables {

// Runs f() with the interpreter lock released (the caller holds it). f must
// not touch a Python object; exceptions pass through after the lock is back.
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return std::forward<F>(f)();
}

// Locks `m` from a thread that holds the interpreter lock.
template <class M>
std::unique_lock<M> lock_holding_gil(M& m) {
    std::unique_lock<M> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) without_gil([&] { lock.lock(); });
    return lock;
}

// The hook the core's shared table runs waits and long copies through.
struct GilHook final : WaitHook {
    void run_released(const std::function<void()>& work) const override { without_gil(work); }
};
inline const GilHook gil_hook;

}  // namespace vornakel::py::tables
