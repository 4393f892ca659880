#pragma once
// The interpreter lock around waits and long operations. A thread that holds
// the interpreter lock never blocks on a table mutex, a record lock or a
// flush gate with it, and never waits for it while holding a table mutex:
// table mutexes are taken through the core's with_lock with gil_hook (see
// the lock order in core/table/shared_table.hpp).

#include "core/table/shared_table.hpp"
#include "python/binding/gil.hpp"

namespace vornakel::py::tables {

using py::without_gil;

// The hook the core's shared table runs waits and long copies through.
struct GilHook final : WaitHook {
    void run_released(const std::function<void()>& work) const override { without_gil(work); }
};
inline const GilHook gil_hook;

}  // namespace vornakel::py::tables
