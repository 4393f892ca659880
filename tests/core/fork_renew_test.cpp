#include "core/base/fork_renew.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace vornakel
