#include "core/base/bits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace vornakel;

// Bit i of a buffer in the packed layout, one bit at a time.
bool bit_at(const std::vector<std::uint8_t>& b, std::uint64_t i) { return ((b[i / 8] >> (i % 8)) & 1) != 0; }
void set_bit_at(std::vector<std::uint8_t>& b, std::uint64_t i, bool v) {
    const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
    b[i / 8] = static_cast<std::uint8_t>(v ? (b[i / 8] | mask) : (b[i / 8] & ~mask));
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Lengths around the byte and word steps, at offsets that put the head and
// the tail in every position of a byte.
struct Case {
    std::uint64_t count, src_bit, dst_bit;
};
const Case cases[] = {
    {0, 0, 0},   {0, 5, 3},    {1, 0, 0},    {1, 7, 7},     {3, 6, 1},     {7, 1, 0},     {8, 0, 0},
    {8, 3, 5},   {9, 7, 1},    {15, 0, 4},   {63, 1, 0},    {64, 0, 0},    {64, 0, 7},    {64, 5, 0},
    {65, 3, 3},  {127, 6, 2},  {128, 1, 7},  {129, 0, 1},   {200, 4, 4},   {511, 7, 3},   {1000, 2, 6},
    {1021, 5, 0}, {4099, 3, 5},
};

class BitsByCase : public ::testing::TestWithParam<Case> {};

// Each move against the one-bit-at-a-time path, in a destination of random
// bits with spare bytes on both sides: the bits named change as that path
// says and no other bit of the buffer does.
TEST_P(BitsByCase, MovesMatchTheBitByBitPath) {
    const Case c = GetParam();
    std::mt19937_64 rng(c.count * 131 + c.src_bit * 7 + c.dst_bit);
    const std::size_t src_bytes = (c.src_bit + c.count + 7) / 8 + 2, dst_bytes = (c.dst_bit + c.count + 7) / 8 + 2;
    const auto src = random_bytes(src_bytes, rng);
    const auto before = random_bytes(dst_bytes, rng);
    std::vector<std::uint8_t> bools(c.count);
    for (std::size_t i = 0; i < bools.size(); ++i) bools[i] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());

    auto want_copy = before, want_or = before, want_pack = before, want_fill = before;
    for (std::uint64_t i = 0; i < c.count; ++i) {
        set_bit_at(want_copy, c.dst_bit + i, bit_at(src, c.src_bit + i));
        set_bit_at(want_or, c.dst_bit + i, bit_at(before, c.dst_bit + i) || bit_at(src, c.src_bit + i));
        set_bit_at(want_pack, c.dst_bit + i, bools[i] != 0);
        set_bit_at(want_fill, c.dst_bit + i, true);
    }

    auto got = before;
    copy_bits(src.data(), c.src_bit, got.data(), c.dst_bit, c.count);
    EXPECT_EQ(got, want_copy) << "copy_bits";
    got = before;
    or_bits(src.data(), c.src_bit, got.data(), c.dst_bit, c.count);
    EXPECT_EQ(got, want_or) << "or_bits";
    got = before;
    pack_bools(bools.data(), c.count, got.data(), c.dst_bit);
    EXPECT_EQ(got, want_pack) << "pack_bools";
    got = before;
    fill_bits(got.data(), c.dst_bit, c.count, true);
    EXPECT_EQ(got, want_fill) << "fill_bits";

    std::vector<std::uint8_t> unpacked(c.count + 1, 0xee);
    unpack_bits(src.data(), c.src_bit, c.count, unpacked.data());
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(unpacked[i], bit_at(src, c.src_bit + i) ? 1 : 0) << i;
    EXPECT_EQ(unpacked[c.count], 0xee) << "unpack_bits wrote past its run";

    // The std::vector<bool> side, starting inside the vector too.
    std::vector<bool> v(c.src_bit + c.count + 5);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = rng() & 1;
    const std::vector<bool> v_before = v;
    got = before;
    bits_from_vector(v, c.src_bit, c.count, got.data(), c.dst_bit);
    auto want = before;
    for (std::uint64_t i = 0; i < c.count; ++i) set_bit_at(want, c.dst_bit + i, v[c.src_bit + i]);
    EXPECT_EQ(got, want) << "bits_from_vector";

    bits_into_vector(src.data(), c.dst_bit, c.count, v, c.src_bit);
    auto want_v = v_before;
    for (std::uint64_t i = 0; i < c.count; ++i) want_v[c.src_bit + i] = bit_at(src, c.dst_bit + i);
    EXPECT_EQ(v, want_v) << "bits_into_vector";

    v = v_before;
    bools_into_vector(bools.data(), c.count, v, c.src_bit);
    want_v = v_before;
    for (std::uint64_t i = 0; i < c.count; ++i) want_v[c.src_bit + i] = bools[i] != 0;
    EXPECT_EQ(v, want_v) << "bools_into_vector";

    std::vector<std::uint8_t> out(c.count + 1, 0xee);
    bools_from_vector(v_before, c.src_bit, c.count, out.data());
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(out[i], v_before[c.src_bit + i] ? 1 : 0) << i;
    EXPECT_EQ(out[c.count], 0xee);

    // Counts see the named bits only: the bytes around them are all ones,
    // so a bit counted past either end shows.
    std::vector<std::uint8_t> ones_around(src_bytes, 0xff);
    copy_bits(src.data(), c.src_bit, ones_around.data(), c.src_bit, c.count);
    std::uint64_t want_ones = 0;
    for (std::uint64_t i = 0; i < c.count; ++i) want_ones += bit_at(src, c.src_bit + i) ? 1 : 0;
    EXPECT_EQ(count_ones(ones_around.data(), c.src_bit, c.count), want_ones) << "count_ones";
}

// Cells of every length around the byte and word steps, back to back from
// bit 0: each cell's count against the bit-by-bit one, with ones past the
// last cell that no count may take in.
TEST(Bits, CountsPerCellMatchTheBitByBitPath) {
    std::mt19937_64 rng(99);
    for (const std::uint64_t cell : {1u, 3u, 7u, 8u, 9u, 15u, 63u, 64u, 65u, 128u, 192u, 256u, 320u, 512u, 1000u}) {
        for (const std::uint64_t cells : {1u, 2u, 5u, 33u}) {
            // Densities from none to all, so that any(), all() and the
            // counts in between each come up.
            for (const int density : {0, 1, 50, 99, 100}) {
                const std::uint64_t bits = cell * cells;
                std::vector<std::uint8_t> buf((bits + 7) / 8 + 9, 0xff);
                for (std::uint64_t i = 0; i < bits; ++i) set_bit_at(buf, i, static_cast<int>(rng() % 100) < density);
                std::vector<std::int64_t> got(cells + 1, -7);
                count_ones_per_cell(buf.data(), cell, cells, got.data());
                for (std::uint64_t k = 0; k < cells; ++k) {
                    std::int64_t want = 0;
                    for (std::uint64_t i = 0; i < cell; ++i) want += bit_at(buf, k * cell + i) ? 1 : 0;
                    ASSERT_EQ(got[k], want) << "cell " << k << " of " << cells << " of " << cell << " bits";
                }
                EXPECT_EQ(got[cells], -7) << "a count past the last cell";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BitsByCase, ::testing::ValuesIn(cases), [](const auto& info) {
    return "n" + std::to_string(info.param.count) + "_s" + std::to_string(info.param.src_bit) + "_d" +
           std::to_string(info.param.dst_bit);
});

// The stored layout: element i in bit i % 8 of byte i / 8, the last byte's
// spare bits 0 even when the vector's own storage holds stale bits there.
TEST(Bits, PackedLayoutOfWholeVectors) {
    EXPECT_EQ(packed_bits({}), std::vector<std::uint8_t>{});
    EXPECT_EQ(packed_bits({true, false, true}), std::vector<std::uint8_t>{0x05});
    std::vector<bool> v(16, false);
    v[0] = v[9] = v[15] = true;
    EXPECT_EQ(packed_bits(v), (std::vector<std::uint8_t>{0x01, 0x82}));
    std::vector<bool> shrunk(70, true);
    shrunk.resize(11);
    EXPECT_EQ(packed_bits(shrunk), (std::vector<std::uint8_t>{0xff, 0x07}));

    const std::vector<std::uint8_t> bytes{0xa5, 0x3c, 0x01};
    const std::vector<bool> back = unpacked_bits(bytes.data(), 3, 14);
    ASSERT_EQ(back.size(), 14u);
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], bit_at(bytes, 3 + i)) << i;

    // NumPy Bool buffers may hold any non-zero byte for true.
    const std::vector<std::uint8_t> odd{0x80, 0, 2, 0xff, 0, 0, 1, 0x40, 0x01};
    std::vector<std::uint8_t> packed(2, 0);
    pack_bools(odd.data(), odd.size(), packed.data(), 0);
    EXPECT_EQ(packed, (std::vector<std::uint8_t>{0xcd, 0x01}));
}

// A run past the size from which the unpack writes around the caches, into
// an output that starts off the store alignment (8-aligned, which streams
// once aligned, or not even that) and ends on a part word: every byte as
// the bit-by-bit path says, nothing written past the end.
TEST(Bits, LongUnpackMatchesTheBitByBitPath) {
    std::mt19937_64 rng(77);
    const std::uint64_t count = (std::uint64_t{1} << 23) + 8 * 37 + 5;  // bits
    const auto src = random_bytes(count / 8 + 2, rng);
    for (const std::uint64_t at : {3u, 8u})
        for (const std::uint64_t src_bit : {0u, 3u}) {
            std::vector<std::uint8_t> out(count + 16, 0xee);
            unpack_bits(src.data(), src_bit, count, out.data() + at);
            for (std::uint64_t i = 0; i < count; ++i)
                if (out[at + i] != (bit_at(src, src_bit + i) ? 1 : 0))
                    FAIL() << "bit " << i << " from " << src_bit << " to " << at;
            EXPECT_EQ(out[at - 1], 0xee);
            EXPECT_EQ(out[at + count], 0xee) << "unpack_bits wrote past its run";
        }
}

}  // namespace
