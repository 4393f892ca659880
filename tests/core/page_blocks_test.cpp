#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "core/base/page_blocks.hpp"

namespace vornakel {
namespace {

TEST(PageBlocks, WholePagesReusedOnlyWhenTheSizeFits) {
    trim_page_blocks();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t ask = min_page_block * 4 + 1;
    PageBlock a = take_page_block(ask);
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ(a.size % page, 0u);
    EXPECT_GE(a.size, ask);
    std::memset(a.data, 0xAB, a.size);
    give_back_page_block(a);

    // A little smaller still fits the block given back.
    PageBlock b = take_page_block(ask - page);
    EXPECT_EQ(b.data, a.data);
    // Much smaller would pin unused memory: a block of its own.
    PageBlock c = take_page_block(min_page_block);
    EXPECT_NE(c.data, b.data);
    give_back_page_block(b);
    give_back_page_block(c);

    trim_page_blocks();
    PageBlock d = take_page_block(ask);
    static_cast<unsigned char*>(d.data)[d.size - 1] = 1;
    give_back_page_block(d);
    trim_page_blocks();
}

TEST(PageBlocks, LargeBlocksStartOnAHugePageAndAreWhollyUsable) {
    trim_page_blocks();
    constexpr std::size_t huge = std::size_t{2} << 20;
    for (const std::size_t ask : {std::size_t{4} << 20, (std::size_t{6} << 20) + 1, (std::size_t{9} << 20) - 4096}) {
        PageBlock a = take_page_block(ask);
        ASSERT_NE(a.data, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data) % huge, 0u) << ask;
        EXPECT_GE(a.size, ask);
        // Every byte is ours: the cut ends of the mapping must not reach into the block.
        std::memset(a.data, 0x5A, a.size);
        EXPECT_EQ(static_cast<unsigned char*>(a.data)[a.size - 1], 0x5A);
        give_back_page_block(a);
        PageBlock b = take_page_block(ask);
        EXPECT_EQ(b.data, a.data) << "a large block given back is reused";
        give_back_page_block(b);
        trim_page_blocks();
    }
}

}  // namespace
}  // namespace vornakel
