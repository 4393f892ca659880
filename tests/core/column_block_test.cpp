#include "core/table/column_block.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using namespace vornakel;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
    return v;
}

}  // namespace

// The maps of blocks that went are handed to the next blocks: what a new
// block holds is exactly what was appended to it, whatever the map held
// before, when it takes a kept map, grows past one, or needs a larger one.
TEST(GrowingBytes, ABlockHoldsWhatWasAppendedWhateverItsMapHeldBefore) {
    struct Case {
        const char* what;
        std::vector<std::size_t> appends;
    };
    const std::vector<Case> cases = {
        {"smaller than the kept map", {5 << 20}},
        {"grown past the kept map in pieces", {3 << 20, 6 << 20, 1 << 20, 12 << 20}},
        {"larger than any kept map", {40 << 20}},
        {"small appends", {1, 4095, 4097, 1 << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // A block that leaves its map full of other bytes.
            GrowingBytes old;
            const std::vector<std::uint8_t> junk(16 << 20, 0xAB);
            old.append(junk.data(), junk.size());
        }
        GrowingBytes b;
        std::vector<std::uint8_t> want;
        std::uint8_t seed = 1;
        for (const std::size_t n : c.appends) {
            const auto piece = pattern(n, seed++);
            b.append(piece.data(), piece.size());
            want.insert(want.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(b.size(), want.size());
        EXPECT_EQ(std::memcmp(b.data(), want.data(), want.size()), 0);
        b.shrink(want.size() / 2);
        EXPECT_EQ(b.size(), want.size() / 2);
    }
}
