#include "core/table/release_later.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/fork_renew.hpp"

namespace vornakel {

namespace {

// The helpers still running. Made on first use, after the registries a
// table's release touches (they were used to open it), so destroyed before
// them at exit: its destructor waits for the helpers first. A child process
// (fork) has none of its parent's helpers and does not wait for them.
struct Helpers {
    std::mutex mutex;
    std::condition_variable done;
    unsigned running = 0;
    pid_t owner = ::getpid();

    Helpers() { renew_in_forked_child(mutex); }
    ~Helpers() {
        std::unique_lock lock(mutex);
        if (owner == ::getpid()) done.wait_for(lock, std::chrono::seconds(30), [this] { return running == 0; });
    }
};

Helpers& helpers() {
    static Helpers h;
    return h;
}

}  // namespace

void release_later(std::shared_ptr<const Table>& table, std::uint64_t from_bytes) noexcept {
    if (!table) return;
    // A lock file the table shares with others (the edit buffer of the same
    // table) stays open through them; one it alone holds closes here, so
    // that this process's use of table.lock ends when the caller's does.
    const std::shared_ptr<LockFile>& lock = table->lock_file();
    if (table.use_count() != 1 || (lock && lock.use_count() < 2) || table->mapped_bytes() < from_bytes) {
        table.reset();
        return;
    }
    Helpers& h = helpers();
    {
        std::lock_guard lock(h.mutex);
        if (h.owner != ::getpid()) {
            h.owner = ::getpid();
            h.running = 0;
        }
        ++h.running;
    }
    try {
        std::thread([&h, t = std::move(table)]() mutable noexcept {
            t.reset();
            std::lock_guard lock(h.mutex);
            --h.running;
            h.done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the table moved into the lambda went with it.
        std::lock_guard lock(h.mutex);
        --h.running;
    }
    table.reset();
}

}  // namespace vornakel
