/*
 * Forwards to the registered holder through two process-wide atomic pointers; while these are
 * null, nothing counts as pending and a write request returns at once.
 */
#include "core/table/held_writes.hpp"

#include <atomic>

namespace vornakel {

namespace {

std::atomic<bool (*)() noexcept> any_hook{nullptr};
std::atomic<void (*)(const std::filesystem::path&)> write_hook{nullptr};

}  // namespace

void set_held_writes_hooks(HeldWritesHooks hooks) noexcept {
    // Stored before `any_hook`, so a thread that acquires the new `any` also finds `write` set.
    write_hook.store(hooks.write, std::memory_order_release);
    any_hook.store(hooks.any, std::memory_order_release);
}

bool held_writes_pending() noexcept {
    const auto any = any_hook.load(std::memory_order_acquire);
    return any && any();
}

void write_held_writes(const std::filesystem::path& dir) {
    if (!held_writes_pending()) return;
    if (const auto write = write_hook.load(std::memory_order_acquire)) write(dir);
}

}  // namespace vornakel
