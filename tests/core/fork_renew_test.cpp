#include "core/base/fork_renew.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace vornakel {
namespace {

// Another thread holds a registered mutex across the fork: the child takes
// it at once; an unregistered one stays taken in the child (the fault the
// renewal mends, shown by the same fixture).
TEST(ForkRenew, ChildFindsARegisteredMutexFree) {
    static std::mutex* const registered = new std::mutex;
    static std::mutex* const plain = new std::mutex;
    renew_in_forked_child(*registered);
    std::mutex forked;
    forked.lock();
    std::thread holder([&] {
        std::lock_guard a(*registered), b(*plain);
        std::lock_guard wait_for_fork(forked);
    });
    // Both taken by the holder once it waits for `forked`.
    while (plain->try_lock()) {
        plain->unlock();
        std::this_thread::yield();
    }
    while (registered->try_lock()) {
        registered->unlock();
        std::this_thread::yield();
    }
    test::ChildProcess child([](test::ChildProcess&) {
        if (!registered->try_lock()) return 1;
        registered->unlock();
        return plain->try_lock() ? 2 : 0;
    });
    EXPECT_EQ(child.wait(), 0);
    forked.unlock();
    holder.join();
}

// What a child makes of an object's mutex that a parent thread held at the
// fork as `taken` (0 not at all, 1 exclusively, 2 shared): 0 usable, 1
// refused, each answer the same at a second use.
template <class M>
int child_verdict(typename M::IfHeldAtFork held, int taken) {
    M m(held);
    std::mutex forked;
    forked.lock();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        if (taken == 1) m.lock();
        if constexpr (std::is_same_v<M, ForkSafeSharedMutex>)
            if (taken == 2) m.lock_shared();
        holding = true;
        std::lock_guard wait_for_fork(forked);
        if (taken == 1) m.unlock();
        if constexpr (std::is_same_v<M, ForkSafeSharedMutex>)
            if (taken == 2) m.unlock_shared();
    });
    while (!holding) std::this_thread::yield();
    test::ChildProcess child([&](test::ChildProcess&) {
        int verdict = -1;
        for (int i = 0; i < 2; ++i) {
            int now = 0;
            try {
                if (!m.try_lock()) return 3;
                m.unlock();
                std::lock_guard g(m);
            } catch (const Error&) {
                now = 1;
            }
            if (verdict >= 0 && now != verdict) return 4;
            verdict = now;
        }
        return verdict;
    });
    const int verdict = child.wait();
    forked.unlock();
    holder.join();
    std::lock_guard g(m);  // the parent's own uses never change
    return verdict;
}

// Free at the fork, a mutex is used as ever; held by a parent thread, it is
// made afresh (renew, or shared by readers only, which change nothing) or
// refuses every use (refuse) instead of waiting forever.
TEST(ForkRenew, ObjectMutexHeldAtForkIsRenewedOrRefused) {
    using Held = ForkSafeMutex::IfHeldAtFork;
    using SharedHeld = ForkSafeSharedMutex::IfHeldAtFork;
    EXPECT_EQ(child_verdict<ForkSafeMutex>(Held::refuse, 0), 0);
    EXPECT_EQ(child_verdict<ForkSafeMutex>(Held::renew, 0), 0);
    EXPECT_EQ(child_verdict<ForkSafeMutex>(Held::refuse, 1), 1);
    EXPECT_EQ(child_verdict<ForkSafeMutex>(Held::renew, 1), 0);
    EXPECT_EQ(child_verdict<ForkSafeSharedMutex>(SharedHeld::refuse, 0), 0);
    EXPECT_EQ(child_verdict<ForkSafeSharedMutex>(SharedHeld::refuse, 1), 1);
    EXPECT_EQ(child_verdict<ForkSafeSharedMutex>(SharedHeld::refuse, 2), 0);
    EXPECT_EQ(child_verdict<ForkSafeSharedMutex>(SharedHeld::renew, 1), 0);
}

}  // namespace
}  // namespace vornakel
