#pragma once
// Mutexes a forked child finds free.
//
// A child forked while another thread held a mutex would wait for it forever
// at its first use: that thread does not exist in the child.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vornakel {

// Registers `m`, which lives for the process, for renewal in every child
// forked from now on. No thread of the child holds any, so a registered
// mutex is made afresh where it lies (the data it guards is as the fork
// found it).
void renew_in_forked_child(std::mutex& m) noexcept;

// How many forks lie between the process and the one that started.
std::uint64_t fork_generation() noexcept;

// The mutex of an object a forked child inherits (a table handle, a table's
// write state), which may have been held by one of the parent's threads at
// the fork. The child finds out at its first use of the mutex: one held then
// is made afresh, and with `refuse` every use of it from then on throws
// Error, as what it guards may be half changed. The check costs the parent
// two loads per lock.
class ForkSafeMutex {
public:
    enum class IfHeldAtFork { renew, refuse };

    explicit ForkSafeMutex(IfHeldAtFork held = IfHeldAtFork::refuse) noexcept;
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() {
        adopt_if_inherited();
        mutex_.lock();
    }
    bool try_lock() {
        adopt_if_inherited();
        return mutex_.try_lock();
    }
    void unlock() noexcept { mutex_.unlock(); }

    // Whether no thread holds the mutex now, without taking it and without
    // the check above: for a child's fork handler, which may run before the
    // generation is counted.
    bool free_now() noexcept;

private:
    void adopt_if_inherited() {
        if (generation_.load(std::memory_order_acquire) != fork_generation()) adopt();
        if (refused_) refuse();
    }
    void adopt() noexcept;
    [[noreturn]] static void refuse();

    std::mutex mutex_;
    std::atomic<std::uint64_t> generation_;
    IfHeldAtFork held_;
    bool refused_ = false;  // set before generation_ is
};

}  // namespace vornakel
