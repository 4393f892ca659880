#pragma once
// Plain numbers as unsigned integers that order as the numbers do, and how
// a run of them lies in that order: what the sort of plain-number keys
// works on, and what a column read whole finds out while its values are
// still in the processor's cache, so that the sort need not pass over them
// again for it.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vornakel::taql {

// Integers by value; doubles with -0 equal to 0 and every NaN after every
// number and equal to every other NaN.
inline std::uint64_t order_bits(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }
// Without a branch: sums and comparisons of doubles rarely follow a pattern
// the processor could guess.
inline std::uint64_t order_bits(double v) noexcept {
    const auto b = std::bit_cast<std::uint64_t>(v + 0.0);  // -0 + 0 is +0
    const auto sign = static_cast<std::uint64_t>(static_cast<std::int64_t>(b) >> 63);
    const std::uint64_t nan = std::uint64_t{0} - static_cast<std::uint64_t>(v != v);
    return (b ^ (sign | (std::uint64_t{1} << 63))) | nan;
}

// The least and greatest order_bits of numbers seen one after the other,
// and whether they never fell, or never rose, from one to the next.
struct NumberOrder {
    std::uint64_t least = ~std::uint64_t{0}, greatest = 0;
    bool rising = true, falling = true;

    // Takes in the next numbers: one light pass over values in cache. They
    // are compared as the numbers they are, each with the one before it in
    // memory, the outcomes and-ed without a branch; doubles that hold a NaN
    // go by their order_bits instead.
    void add(std::span<const std::int64_t> values) noexcept;
    void add(std::span<const double> values) noexcept;

    // The same of the numbers turned over, as a descending key sees them.
    NumberOrder reversed() const noexcept {
        NumberOrder r = *this;
        r.least = ~greatest;
        r.greatest = ~least;
        r.rising = falling;
        r.falling = rising;
        return r;
    }

    // A run with these least, greatest, first and last order_bits, and
    // whether it never fell or rose, after the numbers taken in so far.
    void take(std::uint64_t lo, std::uint64_t hi, std::uint64_t head, std::uint64_t tail, unsigned up,
              unsigned down) noexcept {
        if (seen_) up &= head >= last_, down &= head <= last_;
        least = lo < least ? lo : least;
        greatest = hi > greatest ? hi : greatest;
        rising = rising && up;
        falling = falling && down;
        last_ = tail;
        seen_ = true;
    }

private:
    std::uint64_t last_ = 0;
    bool seen_ = false;
};

}  // namespace vornakel::taql
