#include "core/base/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vornakel {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (data && end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void populate_for_write(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    // Small ranges fault in cheaper than the call costs.
    constexpr std::size_t worth = 16 * 1024;
    if (!data || bytes < worth) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    // An older kernel refuses the advice: the pages then fault in as usual.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace vornakel
