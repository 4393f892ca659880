#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/quanta/astrometry.hpp"
#include "core/quanta/time_scale.hpp"

using namespace vornakel;

namespace {
constexpr double day = 86400;
constexpr TimeScale utc = TimeScale::Utc, tai = TimeScale::Tai, ut1 = TimeScale::Ut1, ut2 = TimeScale::Ut2;
}  // namespace

TEST(TimeScale, Names) {
    EXPECT_EQ(solar_time_scale("UTC"), utc);
    EXPECT_EQ(solar_time_scale("UT2"), ut2);
    EXPECT_EQ(solar_time_scale("utc"), std::nullopt);
    EXPECT_EQ(solar_time_scale("TDT"), std::nullopt);
}

TEST(TimeScale, Offsets) {
    // TAI - UTC is 37 s since 2017; UT1 - UTC is the series' value at MJD
    // 60000; before 1960 TAI and UTC coincide.
    EXPECT_NEAR((convert_time_scale(60000.5, utc, tai) - 60000.5) * day, 37, 1e-6);
    EXPECT_NEAR((convert_time_scale(60000.0, utc, ut1) - 60000.0) * day, -0.0151470, 1e-6);
    EXPECT_EQ(convert_time_scale(30000.25, utc, tai), 30000.25);
    EXPECT_EQ(convert_time_scale(60000.5, ut1, ut1), 60000.5);
    // UT2 - UT1 is the seasonal term of the date.
    const double u1 = convert_time_scale(60000.5, utc, ut1);
    const double u2 = convert_time_scale(60000.5, utc, ut2);
    EXPECT_NEAR((u2 - u1) * day, ut2_minus_ut1(u1), 1e-6);
    EXPECT_NEAR(ut2_minus_ut1(51544.03), -0.012 + 0.007, 1e-13);  // t = 2000.0 exactly
}

// From 1972 on; before, UTC ran at its own rate and ERFA's UT1 steps take
// TAI - UTC at the start of the day one way and at the instant the other.
TEST(TimeScale, RoundTrips) {
    const TimeScale all[] = {utc, tai, ut1, ut2};
    for (double mjd : {45000.3, 51544.5, 60000.5, 61600.0})
        for (TimeScale from : all)
            for (TimeScale to : all) {
                const double there = convert_time_scale(mjd, from, to);
                EXPECT_NEAR((convert_time_scale(there, to, from) - mjd) * day, 0, 2e-6)
                    << mjd << " " << int(from) << " " << int(to);
            }
    // Through UTC and straight give the same TAI - UT1.
    const double via = convert_time_scale(convert_time_scale(60000.5, tai, utc), utc, ut1);
    EXPECT_NEAR((convert_time_scale(60000.5, tai, ut1) - via) * day, 0, 1e-6);
}

TEST(TimeScale, Failures) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -2500000.0};
    for (double mjd : bad) {
        for (TimeScale from : {utc, tai, ut1, ut2}) {
            const TimeScale to = from == utc ? tai : utc;
            try {
                convert_time_scale(mjd, from, to);
                ADD_FAILURE() << mjd << " " << int(from);
            } catch (const AstroError& e) {
                EXPECT_EQ(e.status(), -1);
                EXPECT_STREQ(e.what(), "time scale conversion failed (status -1)");
            }
        }
    }
}
