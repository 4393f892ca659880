#pragma once
// Byte order and checked arithmetic.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace vornakel {

inline constexpr bool host_little_endian = std::endian::native == std::endian::little;

template <class T>
T byte_swap(T value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        static_assert(sizeof(U) == sizeof(T));
        U u;
        std::memcpy(&u, &value, sizeof u);
        if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
        else if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
        else u = __builtin_bswap64(u);
        T out;
        std::memcpy(&out, &u, sizeof out);
        return out;
    }
}

// Load a T stored in the given byte order from unaligned memory.
template <class T>
T load(const void* p, bool little_endian) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return little_endian == host_little_endian ? v : byte_swap(v);
}
template <class T>
T load_be(const void* p) noexcept { return load<T>(p, false); }
template <class T>
T load_le(const void* p) noexcept { return load<T>(p, true); }

template <class T>
void store(void* p, T value, bool little_endian) noexcept {
    if (little_endian != host_little_endian) value = byte_swap(value);
    std::memcpy(p, &value, sizeof value);
}
template <class T>
void store_be(void* p, T value) noexcept { store<T>(p, value, false); }
template <class T>
void store_le(void* p, T value) noexcept { store<T>(p, value, true); }

// Swap `count` elements of `width` bytes in place; written as plain loops the
// compiler vectorises. A width other than 2, 4 or 8 leaves the bytes as they
// are.
void swap_elements(void* data, std::size_t count, std::size_t width) noexcept;
// The same into `to`, leaving `from` as it is: the two ranges are the same
// or do not overlap. Elements of one byte are copied unchanged; a width
// other than 1, 2, 4 or 8 writes nothing.
void copy_swapped_elements(const void* from, void* to, std::size_t count, std::size_t width) noexcept;

template <class T>
std::optional<T> checked_add(T a, T b) noexcept {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
template <class T>
std::optional<T> checked_sub(T a, T b) noexcept {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}
template <class T>
std::optional<T> checked_mul(T a, T b) noexcept {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The nearest float of a double, ties to even: from FLT_MAX plus half a unit
// in the last place on, an infinity of the value's sign (a plain conversion
// is undefined beyond the float range).
inline float nearest_float(double value) noexcept {
    constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double overflow = largest + 0x1p103;
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    if (value > largest) return std::numeric_limits<float>::max();
    if (value < -largest) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

// Value of `v` converted to To, or nullopt when it does not fit.
template <class To, class From>
std::optional<To> checked_cast(From v) noexcept {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    To r;
    if (__builtin_add_overflow(v, From{0}, &r)) return std::nullopt;
    return r;
}

// Clamp an integer or a floating value into To's range (NaN gives 0).
template <class To, class From>
To saturating_cast(From v) noexcept {
    static_assert(std::is_integral_v<To>);
    if constexpr (std::is_floating_point_v<From>) {
        if (v != v) return To{0};
        if (v <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
        if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    } else {
        if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
        if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    }
}

}  // namespace vornakel
