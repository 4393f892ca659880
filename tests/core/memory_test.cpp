#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/memory.hpp"

namespace vornakel {
namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

// Room of every size keeps what is written into each of its bytes; from the
// huge-page size on it starts on a 2 MiB boundary, where whole huge pages
// can back it.
TEST(WrittenRoom, EveryByteWritableAndLargeRoomOnAHugePageBoundary) {
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, huge_allocation_from - 1,
                                    huge_allocation_from, std::size_t{3} << 20, (std::size_t{4} << 20) + 5}) {
        SCOPED_TRACE(bytes);
        WrittenRoom room(bytes);
        ASSERT_NE(room.data(), nullptr);
        for (std::size_t i = 0; i < bytes; ++i) room.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < bytes; ++i) wrong += room.data()[i] != static_cast<std::uint8_t>(i * 7 + 3);
        EXPECT_EQ(wrong, 0u);
        if (bytes >= huge_allocation_from) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room.data()) % huge_page, 0u);
        }
        // Moved, the room goes with its bytes and is given back once.
        WrittenRoom moved(std::move(room));
        EXPECT_EQ(room.data(), nullptr);
        if (bytes > 0) {
            EXPECT_EQ(moved.data()[bytes - 1], static_cast<std::uint8_t>((bytes - 1) * 7 + 3));
        }
    }
}

// A list that grows from small to large room keeps its elements, and its
// large room starts on a huge-page boundary; reserve_large gives it such
// room at once.
TEST(HugePageAllocator, GrowingListKeepsItsElementsAndLargeRoomIsAligned) {
    std::vector<std::int64_t, HugePageAllocator<std::int64_t>> v;
    const std::size_t n = (std::size_t{5} << 20) / sizeof(std::int64_t) + 3;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::int64_t>(i) * 3 - 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % huge_page, 0u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) wrong += v[i] != static_cast<std::int64_t>(i) * 3 - 1;
    EXPECT_EQ(wrong, 0u);

    std::vector<std::int64_t, HugePageAllocator<std::int64_t>> w{1, 2, 3};
    reserve_large(w, n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()) % huge_page, 0u);
    EXPECT_EQ(w, (std::vector<std::int64_t, HugePageAllocator<std::int64_t>>{1, 2, 3}));
    w.shrink_to_fit();
    EXPECT_EQ(w.size(), 3u);
    EXPECT_EQ(w.back(), 3);
}

}  // namespace
}  // namespace vornakel
