#include "core/base/fork_renew.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <new>

#include "core/base/error.hpp"

namespace vornakel {

namespace {

// Counted by a handler registered as the library loads; handlers
// registered before it run first and must not rely on the count.
std::atomic<std::uint64_t> generation{0};

// Without a mutex of its own (a thread registering at the fork would leave
// it held in the child): slots are claimed with an atomic count and filled
// once. A handful of singletons register; the bound only guards memory.
constexpr std::size_t max_mutexes = 64;
std::array<std::atomic<std::mutex*>, max_mutexes> mutexes{};
std::atomic<std::size_t> registered{0};

void renew_all() noexcept {
    const std::size_t n = std::min(registered.load(std::memory_order_acquire), max_mutexes);
    for (std::size_t i = 0; i < n; ++i)
        if (std::mutex* m = mutexes[i].load(std::memory_order_acquire)) new (m) std::mutex;
}

void count_fork() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const bool counting = (::pthread_atfork(nullptr, nullptr, count_fork), true);

}  // namespace

void renew_in_forked_child(std::mutex& m) noexcept {
    static const bool handler = ::pthread_atfork(nullptr, nullptr, renew_all) == 0;
    (void)handler;
    const std::size_t slot = registered.fetch_add(1, std::memory_order_acq_rel);
    if (slot < max_mutexes) mutexes[slot].store(&m, std::memory_order_release);
}

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

namespace fork_detail {

std::mutex& adopting() noexcept {
    static std::mutex* m = [] {
        auto* made = new std::mutex;  // lives for the process
        renew_in_forked_child(*made);
        return made;
    }();
    return *m;
}

void refuse() {
    throw Error(
        "the table or image was in use by another thread when this process was forked: "
        "open it again in the forked process");
}

}  // namespace fork_detail

}  // namespace vornakel
