#pragma once
// Page-aligned blocks for large result buffers. A large column read is
// dominated not by the copy but by the first touch of fresh memory (one page
// fault per page), so blocks come from a small process-wide cache of blocks
// given back earlier, and fresh blocks are mapped with their pages already
// in place, large ones on huge pages where the system allows it.

#include <cstddef>

namespace vornakel {

// Buffers below this size gain nothing from the cache; leave them to the
// ordinary allocator.
inline constexpr std::size_t min_page_block = std::size_t{1} << 17;

struct PageBlock {
    void* data;
    std::size_t size;  // whole pages, at least what was asked for
};

// A block of at least `bytes` bytes, its contents unspecified (a reused
// block keeps what its last user wrote). Throws std::bad_alloc.
PageBlock take_page_block(std::size_t bytes);

// Hands a block from take_page_block back: kept for reuse while the cache
// has room, returned to the system otherwise. Safe from any thread.
void give_back_page_block(PageBlock block) noexcept;

// Returns every cached block to the system.
void trim_page_blocks() noexcept;

// `size` bytes (whole pages) of fresh memory starting on a 2 MiB boundary,
// advised to lie on huge pages, for munmap to give back. Throws
// std::bad_alloc.
void* map_on_huge_page_boundary(std::size_t size);

}  // namespace vornakel
