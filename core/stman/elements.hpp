#pragma once
// Fixed-size elements as runs of cells hold them in memory and as the data
// files hold them: their size, the width of the words a file of the other
// byte order holds swapped (a complex number is two), and the copy that
// swaps them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/bytes.hpp"
#include "core/storage/types.hpp"

namespace vornakel::elements {

// The element type, Char taken as the byte it is.
inline DataType same_kind(DataType t) noexcept {
    const DataType e = element_type(t);
    return e == DataType::Char ? DataType::UChar : e;
}

struct Layout {
    std::uint64_t size = 0;  // 0: not a fixed-size element
    std::uint64_t word = 0;
};

inline Layout layout_of(DataType t) noexcept {
    switch (same_kind(t)) {
        case DataType::Bool:
        case DataType::UChar: return {1, 1};
        case DataType::Short:
        case DataType::UShort: return {2, 2};
        case DataType::Int:
        case DataType::UInt:
        case DataType::Float: return {4, 4};
        case DataType::Int64:
        case DataType::Double: return {8, 8};
        case DataType::Complex: return {8, 4};
        case DataType::DComplex: return {16, 8};
        default: return {};
    }
}

template <class U>
void swap_words(std::uint8_t* dst, const std::uint8_t* src, std::size_t words) noexcept {
    for (std::size_t k = 0; k < words; ++k) {
        U w;
        std::memcpy(&w, src + k * sizeof(U), sizeof(U));
        w = byte_swap(w);
        std::memcpy(dst + k * sizeof(U), &w, sizeof(U));
    }
}

// `bytes` bytes of elements in memory order as the file holds them: words
// of `word` bytes swapped when `swap`.
inline void put_elements(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint64_t word,
                         bool swap) noexcept {
    if (!swap || word == 1) {
        std::memcpy(dst, src, bytes);
        return;
    }
    switch (word) {
        case 2: swap_words<std::uint16_t>(dst, src, bytes / 2); break;
        case 4: swap_words<std::uint32_t>(dst, src, bytes / 4); break;
        default: swap_words<std::uint64_t>(dst, src, bytes / 8); break;
    }
}

}  // namespace vornakel::elements
