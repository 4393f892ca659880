#pragma once
// Mutexes a forked child finds free.
//
// A child forked while another thread held a mutex would wait for it forever
// at its first use: that thread does not exist in the child.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace vornakel {

// Registers `m`, which lives for the process, for renewal in every child
// forked from now on. No thread of the child holds any, so a registered
// mutex is made afresh where it lies (the data it guards is as the fork
// found it).
void renew_in_forked_child(std::mutex& m) noexcept;

// How many forks lie between the process and the one that started.
std::uint64_t fork_generation() noexcept;

namespace fork_detail {
// Taken by the first users of inherited mutexes in a child, one at a time.
std::mutex& adopting() noexcept;
[[noreturn]] void refuse();
}  // namespace fork_detail

// The mutex (std::mutex or std::shared_mutex) of an object a forked child
// inherits (a table handle, a table's write state, an image), which one of
// the parent's threads may have held at the fork. The child finds out at its
// first use of the mutex: one held then is made afresh, and with `refuse`
// every use of it from then on throws Error, as what it guards may be half
// changed (a shared mutex only readers held guards whole data: it is
// renewed). The check costs the parent three loads per lock.
template <class M>
class ForkSafe {
public:
    enum class IfHeldAtFork { renew, refuse };

    explicit ForkSafe(IfHeldAtFork held = IfHeldAtFork::refuse) noexcept
        : generation_(fork_generation()), held_(held) {
        fork_detail::adopting();  // made before any child needs it
    }
    ForkSafe(const ForkSafe&) = delete;
    ForkSafe& operator=(const ForkSafe&) = delete;

    void lock() {
        adopt_if_inherited();
        mutex_.lock();
    }
    bool try_lock() {
        adopt_if_inherited();
        return mutex_.try_lock();
    }
    void unlock() noexcept { mutex_.unlock(); }

    void lock_shared()
        requires requires(M& m) { m.lock_shared(); }
    {
        adopt_if_inherited();
        mutex_.lock_shared();
    }
    bool try_lock_shared()
        requires requires(M& m) { m.try_lock_shared(); }
    {
        adopt_if_inherited();
        return mutex_.try_lock_shared();
    }
    void unlock_shared() noexcept
        requires requires(M& m) { m.unlock_shared(); }
    {
        mutex_.unlock_shared();
    }

    // Whether no thread holds the mutex now, without taking it and without
    // the check above: for a child's fork handler, which may run before the
    // generation is counted.
    bool free_now() noexcept {
        if (!mutex_.try_lock()) return false;
        mutex_.unlock();
        return true;
    }

private:
    void adopt_if_inherited() {
        if (generation_.load(std::memory_order_acquire) != fork_generation()) adopt();
        if (refused_) fork_detail::refuse();
    }

    void adopt() noexcept {
        // No thread of the child can hold mutex_ yet: each takes it only
        // after the generation below is stored.
        std::lock_guard guard(fork_detail::adopting());
        const std::uint64_t now = fork_generation();
        if (generation_.load(std::memory_order_relaxed) == now) return;
        if (!free_now()) {
            bool changing = true;
            if constexpr (requires(M& m) { m.try_lock_shared(); }) changing = !mutex_.try_lock_shared();
            new (&mutex_) M;
            if (changing && held_ == IfHeldAtFork::refuse) refused_ = true;
        }
        generation_.store(now, std::memory_order_release);
    }

    M mutex_;
    std::atomic<std::uint64_t> generation_;
    const IfHeldAtFork held_;
    bool refused_ = false;  // set before generation_ is
};

using ForkSafeMutex = ForkSafe<std::mutex>;
using ForkSafeSharedMutex = ForkSafe<std::shared_mutex>;

}  // namespace vornakel
