#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/taql/number_order.hpp"
#include "core/taql/source.hpp"

using namespace vornakel::taql;

namespace {

// One number at a time through order_bits: what a column's shape is, stated
// the slow way.
template <class T>
NumberOrder one_by_one(const std::vector<T>& v) {
    NumberOrder o;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint64_t b = order_bits(v[i]);
        o.least = std::min(o.least, b);
        o.greatest = std::max(o.greatest, b);
        if (i > 0) {
            const std::uint64_t p = order_bits(v[i - 1]);
            o.rising = o.rising && b >= p;
            o.falling = o.falling && b <= p;
        }
    }
    return o;
}

template <class T>
void expect_shape(const std::vector<T>& v, std::size_t split, const std::string& what) {
    NumberOrder got;
    got.add(std::span<const T>(v.data(), split));
    got.add(std::span<const T>(v.data() + split, v.size() - split));
    const NumberOrder want = one_by_one(v);
    EXPECT_EQ(got.least, want.least) << what;
    EXPECT_EQ(got.greatest, want.greatest) << what;
    EXPECT_EQ(got.rising, want.rising) << what;
    EXPECT_EQ(got.falling, want.falling) << what;
}

}  // namespace

// Runs long enough for the several-at-a-time pass and short enough for the
// one-at-a-time one, with the value that breaks a run, the extreme and the
// NaN in every lane position and in the leftover tail.
TEST(NumberOrder, ShapeOfRunsMatchesOneByOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n : {1, 2, 5, 8, 9, 12, 13, 16, 19, 40}) {
        for (std::size_t at = 0; at < n; ++at) {
            for (std::size_t split : {std::size_t{0}, n / 2, n}) {
                const std::string what = "n=" + std::to_string(n) + " at=" + std::to_string(at) +
                                         " split=" + std::to_string(split);
                std::vector<std::int64_t> up(n), flat(n, 7);
                for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::int64_t>(i) * 3 - 10;
                expect_shape(up, split, what + " rising ints");
                auto dip = up;
                dip[at] = std::numeric_limits<std::int64_t>::min();
                expect_shape(dip, split, what + " ints with a least");
                auto peak = up;
                peak[at] = std::numeric_limits<std::int64_t>::max();
                expect_shape(peak, split, what + " ints with a greatest");
                auto down = up;
                std::reverse(down.begin(), down.end());
                expect_shape(down, split, what + " falling ints");
                flat[at] = 6;
                expect_shape(flat, split, what + " flat ints with a dip");

                std::vector<double> d(n);
                for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<double>(i) * 0.5 - 2.0;
                expect_shape(d, split, what + " rising doubles");
                auto dnan = d;
                dnan[at] = nan;
                expect_shape(dnan, split, what + " doubles with a NaN");
                auto dneg = d;
                dneg[at] = -std::numeric_limits<double>::infinity();
                expect_shape(dneg, split, what + " doubles with -inf");
                std::vector<double> zeros(n, 0.0);
                zeros[at] = -0.0;
                expect_shape(zeros, split, what + " zeros with a -0");
                auto rd = d;
                std::reverse(rd.begin(), rd.end());
                expect_shape(rd, split, what + " falling doubles");
            }
        }
    }
}

namespace {

// Stored elements at the end of n 8-byte slots, widened in place, against
// each element converted on its own.
template <class T, class To>
void expect_widened(vornakel::DataType type, const std::vector<T>& stored, const std::string& what) {
    const std::size_t n = stored.size();
    std::vector<std::uint8_t> slots(n * 8 + 1, 0xAB);  // one byte past the slots, which stays
    if (n > 0) std::memcpy(slots.data() + n * 8 - n * sizeof(T), stored.data(), n * sizeof(T));
    vornakel::taql::widen_stored(type, n, slots.data());
    for (std::size_t i = 0; i < n; ++i) {
        To got;
        std::memcpy(&got, slots.data() + i * 8, 8);
        const To want = static_cast<To>(stored[i]);
        EXPECT_EQ(std::memcmp(&got, &want, 8), 0) << what << " element " << i;
    }
    EXPECT_EQ(slots[n * 8], 0xAB) << what;
}

}  // namespace

// Every length up to a few steps of the several-at-a-time widening, so that
// each element of a step and of the leftover tail is seen, with the values
// a wrong sign or a lost bit would change.
TEST(WidenStored, FourByteElementsMatchOneByOne) {
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::int32_t> ints{std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 7,
                                         std::numeric_limits<std::int32_t>::max(), -123456, 42, 3, -9, 11, 5, 6};
    const std::vector<std::uint32_t> uints{std::numeric_limits<std::uint32_t>::max(), 0, 1, 0x80000000u, 7, 9,
                                           0xFFFFFFFEu, 2, 3, 4, 5, 6, 8};
    const std::vector<float> floats{-0.0f, 1.5f, fnan, -std::numeric_limits<float>::infinity(), 3.25f,
                                    std::numeric_limits<float>::denorm_min(), -7.0f, 1e30f, 0.0f, 2.0f, -1e-30f,
                                    9.0f, 8.5f};
    for (std::size_t n = 0; n <= ints.size(); ++n) {
        const std::string what = "n=" + std::to_string(n);
        expect_widened<std::int32_t, std::int64_t>(vornakel::DataType::Int, {ints.begin(), ints.begin() + n},
                                                   what + " Int");
        expect_widened<std::uint32_t, std::int64_t>(vornakel::DataType::UInt, {uints.begin(), uints.begin() + n},
                                                    what + " UInt");
        expect_widened<float, double>(vornakel::DataType::Float, {floats.begin(), floats.begin() + n},
                                      what + " Float");
    }
}
