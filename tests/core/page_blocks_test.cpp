#include <unistd.h>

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

}  // namespace
}  // namespace vornakel
