#include "core/base/memory.hpp"

#include "core/base/page_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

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

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this the room takes few enough small pages to fault in.
constexpr std::size_t huge_room_from = huge_allocation_from;

}  // namespace

void* allocate_on_huge_pages(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
    // Whole huge pages: free_on_huge_pages gives back the same rounding.
    return map_on_huge_page_boundary((bytes + huge_page - 1) / huge_page * huge_page);
}

void free_on_huge_pages(void* p, std::size_t bytes) noexcept {
    if (p) ::munmap(p, (bytes + huge_page - 1) / huge_page * huge_page);
}

WrittenRoom::WrittenRoom(std::size_t bytes) {
    if (bytes < huge_room_from) {
        data_ = new std::uint8_t[bytes == 0 ? 1 : bytes];
        populate_for_write(data_, bytes);
        return;
    }
    data_ = static_cast<std::uint8_t*>(allocate_on_huge_pages(bytes));
    mapped_ = bytes;
    populate_for_write(data_, bytes);
}

WrittenRoom::~WrittenRoom() {
    if (mapped_) free_on_huge_pages(data_, mapped_);
    else delete[] data_;
}

}  // namespace vornakel
