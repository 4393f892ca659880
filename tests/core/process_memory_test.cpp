// The process's anonymous resident bytes follow the pages it touches.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/base/process_memory.hpp"

using namespace vornakel;

TEST(ProcessMemory, AnonymousResidentFollowsTouchedPages) {
    const std::size_t before = anonymous_resident();
    ASSERT_GT(before, 0u);
    constexpr std::size_t size = 64 << 20;
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    // Allocating may only reserve address space. Writing to the pages is what makes them resident.
    std::memset(block, 1, size);
    const std::size_t after = anonymous_resident();
    // Only 32 of the 64 MiB are demanded, since other memory of the process may shrink between the
    // readings.
    EXPECT_GE(after, before + size / 2);
    std::free(block);
}
