// Bands shared out between the calling thread and a helper: each band is
// placed once, with the staging buffer of the thread that places it, and a
// band that fails (or throws) ends the job; a thread held to one processor
// places them all itself.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/streaming.hpp"

namespace vornakel {
namespace {

TEST(ShareBands, EachBandOnceWithItsThreadsStaging) {
    std::uint8_t* own = staging_buffer();
    ASSERT_NE(own, nullptr);
    for (const std::uint64_t bands : {0u, 1u, 2u, 3u, 1000u}) {
        SCOPED_TRACE(bands);
        std::vector<std::atomic<int>> placed(bands);
        std::mutex m;
        std::set<std::uint8_t*> stagings;
        const bool ok = share_bands(bands, own, [&](std::uint64_t band, std::uint8_t* staging) {
            EXPECT_NE(staging, nullptr);
            staging[0] = static_cast<std::uint8_t>(band);  // each thread's buffer is its own to write
            {
                std::lock_guard lock(m);
                stagings.insert(staging);
            }
            ++placed[band];
            return true;
        });
        EXPECT_TRUE(ok);
        for (std::uint64_t b = 0; b < bands; ++b) EXPECT_EQ(placed[b].load(), 1) << b;
        // This thread's buffer and the helper's, or one of them.
        EXPECT_LE(stagings.size(), 2u);
        if (stagings.size() == 2) {
            EXPECT_TRUE(stagings.contains(own));
        }
    }
}

TEST(ShareBands, AThreadHeldToOneProcessorPlacesEveryBandItself) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_FALSE(two_cpus());
    std::uint8_t* own = staging_buffer();
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    EXPECT_TRUE(share_bands(200, own, [&](std::uint64_t, std::uint8_t* staging) {
        if (std::this_thread::get_id() != me || staging != own) ++elsewhere;
        return true;
    }));
    EXPECT_EQ(elsewhere.load(), 0);
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(two_cpus(), CPU_COUNT(&before) >= 2);
}

TEST(ShareBands, AFailingOrThrowingBandEndsTheJob) {
    std::uint8_t* own = staging_buffer();
    for (const bool throws : {false, true}) {
        for (const std::uint64_t bands : {1u, 2u, 500u}) {
            SCOPED_TRACE(testing::Message() << (throws ? "throws" : "fails") << ", " << bands << " bands");
            std::vector<std::atomic<int>> placed(bands);
            const bool ok = share_bands(bands, own, [&](std::uint64_t band, std::uint8_t*) {
                ++placed[band];
                if (band == bands / 2) {
                    if (throws) throw std::runtime_error("band");
                    return false;
                }
                return true;
            });
            EXPECT_FALSE(ok);
            for (std::uint64_t b = 0; b < bands; ++b) EXPECT_LE(placed[b].load(), 1) << b;
            EXPECT_EQ(placed[bands / 2].load(), 1);
        }
    }
}

}  // namespace
}  // namespace vornakel
