/*
 * Reverses the byte order of arrays of 2, 4 or 8 byte elements. The width picks an integer type
 * once, outside the loop, and the same loop serves both the in-place and the copying form.
 */
#include "core/base/bytes.hpp"

namespace vornakel {

namespace {

// Inlined into each caller so that the in-place form reads and writes
// through one pointer, which the vectoriser sees needs no overlap check.
template <class U>
[[gnu::always_inline]] inline void swap_loop(const void* from, void* to, std::size_t count) noexcept {
    const auto* in = static_cast<const unsigned char*>(from);
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < count; ++i) {
        U u;
        // The memcpy allows elements at unaligned addresses. Each one is read whole before it is
        // written, so from == to works: with width 4, bytes 01 02 03 04 become 04 03 02 01.
        std::memcpy(&u, in + i * sizeof(U), sizeof(U));
        u = byte_swap(u);
        std::memcpy(out + i * sizeof(U), &u, sizeof(U));
    }
}

[[gnu::always_inline]] inline void swap_by_width(const void* from, void* to, std::size_t count,
                                                 std::size_t width) noexcept {
    switch (width) {
        case 2: swap_loop<std::uint16_t>(from, to, count); break;
        case 4: swap_loop<std::uint32_t>(from, to, count); break;
        case 8: swap_loop<std::uint64_t>(from, to, count); break;
        default: break;
    }
}

}  // namespace

void swap_elements(void* data, std::size_t count, std::size_t width) noexcept {
    swap_by_width(data, data, count, width);
}

void copy_swapped_elements(const void* from, void* to, std::size_t count, std::size_t width) noexcept {
    if (width == 1) {
        // memcpy must not be given overlapping ranges, so a copy onto itself is skipped.
        if (from != to && count != 0) std::memcpy(to, from, count);
        return;
    }
    swap_by_width(from, to, count, width);
}

}  // namespace vornakel
