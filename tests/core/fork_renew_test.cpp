#include "core/base/fork_renew.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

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

// An object's mutex in a child: free at the fork, it is used as ever;
// held by a parent thread, it is made afresh (renew) or refuses every use
// (refuse) instead of waiting forever.
TEST(ForkRenew, ObjectMutexHeldAtForkIsRenewedOrRefused) {
    using Held = ForkSafeMutex::IfHeldAtFork;
    struct Case {
        Held held;
        bool taken_at_fork;
        int expected;  // 0 usable, 1 refused
    };
    for (const Case& c : {Case{Held::renew, true, 0}, Case{Held::refuse, true, 1}, Case{Held::refuse, false, 0},
                          Case{Held::renew, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "refuse " << (c.held == Held::refuse) << " taken " << c.taken_at_fork);
        ForkSafeMutex m(c.held);
        std::mutex forked;
        forked.lock();
        std::thread holder;
        if (c.taken_at_fork) {
            std::atomic<bool> taken{false};
            holder = std::thread([&] {
                std::lock_guard a(m);
                taken = true;
                std::lock_guard wait_for_fork(forked);
            });
            while (!taken) std::this_thread::yield();
        }
        test::ChildProcess child([&](test::ChildProcess&) {
            int verdict = -1;
            for (int i = 0; i < 2; ++i) {  // the answer holds for later uses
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
        EXPECT_EQ(child.wait(), c.expected);
        forked.unlock();
        if (holder.joinable()) holder.join();
        // The parent's own uses never change.
        std::lock_guard g(m);
    }
}

}  // namespace
}  // namespace vornakel
