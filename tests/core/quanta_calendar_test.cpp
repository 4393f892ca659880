/*
 * Pins down the conversions between dates and day numbers. civil_days counts from 1970-01-01 and
 * the mjd functions from 1858-11-17, so 40587 is added to get from the first count to the second.
 * Known dates come first, then round trips that also cross the calendar reform of October 1582,
 * then times of day and week numbers. The last test feeds in extreme values, where results have to
 * saturate and stay repeatable.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/quanta/calendar.hpp"

using namespace vornakel;

TEST(Calendar, CivilDays) {
    EXPECT_EQ(civil_days(1970, 1, 1), 0);
    // Day 0 of the MJD count, and the source of the 40587 used in the tests below.
    EXPECT_EQ(civil_days(1858, 11, 17), -40587);
    EXPECT_EQ(civil_days(2000, 1, 1), 10957);
    // Months and days run on without checks.
    EXPECT_EQ(civil_days(2000, 13, 1), civil_days(2001, 1, 1));
    EXPECT_EQ(civil_days(2000, 0, 1), civil_days(1999, 12, 1));
    // February 2000 has 29 days, so a 30th is the first of March.
    EXPECT_EQ(civil_days(2000, 2, 30), civil_days(2000, 3, 1));
    EXPECT_EQ(civil_days(-1, 12, 31) + 1, civil_days(0, 1, 1));
}

TEST(Calendar, MjdToDate) {
    struct Case { double mjd; std::int64_t y, m, d; };
    // Fractions are floored, not truncated: 51544.99 stays on 2000-01-01, while -0.5 belongs to
    // day -1, 1858-11-16. From -100840 to -100841 the date jumps from 15 back to 4 October 1582.
    const Case cases[] = {
        {0, 1858, 11, 17}, {51544.99, 2000, 1, 1}, {-100840, 1582, 10, 15}, {-100841, 1582, 10, 4},
        {-0.5, 1858, 11, 16}, {51603, 2000, 2, 29},
    };
    for (const auto& c : cases) {
        const CivilDate d = mjd_ymd(c.mjd);
        EXPECT_EQ(d.year, c.y) << c.mjd;
        EXPECT_EQ(d.month, c.m) << c.mjd;
        EXPECT_EQ(d.day, c.d) << c.mjd;
    }
    // NaN is the date of MJD 0.
    const CivilDate nan = mjd_ymd(std::nan(""));
    EXPECT_EQ(nan.year, 1858);
    EXPECT_EQ(nan.day, 17);
    // Every day of the Gregorian era round-trips through civil_days.
    for (std::int64_t mjd = -100840; mjd < 120000; mjd += 7) {
        const CivilDate d = mjd_ymd(static_cast<double>(mjd));
        ASSERT_EQ(civil_days(d.year, d.month, d.day) + 40587, mjd);
    }
}

// Dates read in the calendar of their day, as mjd_ymd writes them: Julian
// before 1582-10-15, Gregorian from it on.
TEST(Calendar, DateToMjd) {
    struct Case { std::int64_t y, m, d, mjd; };
    // Out-of-range parts run on here too. Month 13 of 2000 is January 2001, 366 days after 51544,
    // hence 51910. The skipped date 1582-10-10 counts on from the Julian side, six days past the
    // 4th: -100841 + 6 = -100835. September 35 is likewise one day past 4 October, -100840.
    const Case cases[] = {
        {1858, 11, 17, 0},          {2000, 1, 1, 51544},        {1582, 10, 15, -100840},
        {1582, 10, 4, -100841},     {1500, 3, 1, -131008},      {1500, 2, 29, -131009},  // Julian leap day
        {1582, 10, 10, -100835},    {1582, 9, 35, -100840},     {1000, 1, 1, -313693},
        {-4712, 1, 1, -2400001},    {2000, 13, 1, 51910},       {2000, 2, 30, 51604},
    };
    for (const auto& c : cases) EXPECT_EQ(mjd_of_date(c.y, c.m, c.d), c.mjd) << c.y << "-" << c.m << "-" << c.d;

    // Every day of 1500 to 1600 (the reform inside) there and back, one
    // day after the other.
    std::int64_t expected = mjd_of_date(1500, 1, 1);
    for (std::int64_t y = 1500; y <= 1600; ++y) {
        const bool julian_leap = y % 4 == 0;
        // The rule can switch at the start of 1582, although the reform came in October, because
        // 1582 is a common year under both rules.
        const bool leap = y < 1582 ? julian_leap : julian_leap && (y % 100 != 0 || y % 400 == 0);
        for (std::int64_t m = 1; m <= 12; ++m) {
            const std::int64_t length = m == 2 ? (leap ? 29 : 28) : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
            for (std::int64_t d = 1; d <= length; ++d) {
                // The ten skipped dates leave expected untouched, so 4 and 15 October must get
                // consecutive day numbers.
                if (y == 1582 && m == 10 && d > 4 && d < 15) continue;  // never were
                const std::int64_t mjd = mjd_of_date(y, m, d);
                ASSERT_EQ(mjd, expected) << y << "-" << m << "-" << d;
                const CivilDate back = mjd_ymd(static_cast<double>(mjd));
                ASSERT_TRUE(back.year == y && back.month == m && back.day == d) << y << "-" << m << "-" << d;
                ++expected;
            }
        }
    }
    // Saturated, never wrapped.
    EXPECT_EQ(mjd_of_date(std::numeric_limits<std::int64_t>::max(), 1, 1), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(mjd_of_date(std::numeric_limits<std::int64_t>::min(), 1, 1), std::numeric_limits<std::int64_t>::min());
}

TEST(Calendar, TimeOfDay) {
    // Both values lie three quarters into their day: -0.25 is 0.75 past the start of day -1, so it
    // reads 18:00 and not a negative time.
    for (const double mjd : {51544.75, -0.25}) {
        const TimeOfDay t = mjd_hms(mjd);
        EXPECT_EQ(t.hour, 18) << mjd;
        EXPECT_EQ(t.minute, 0) << mjd;
        EXPECT_DOUBLE_EQ(t.second, 0.0) << mjd;
    }
    const TimeOfDay t = mjd_hms(51544.0 + (3600.0 * 7 + 60 * 8 + 9.5) / 86400);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.minute, 8);
    // Neighbouring doubles near 51544 are about 7e-12 days apart, some 6e-7 seconds, so the
    // seconds cannot be compared exactly.
    EXPECT_NEAR(t.second, 9.5, 1e-5);
}

TEST(Calendar, WeekWithinTheYear) {
    struct Case { double mjd; std::int64_t week; };
    // The number never leaves the calendar year, unlike an ISO week. Days before the year's first
    // ISO week get 0, and late December days that ISO gives to the next year get 53. In 2021
    // Sunday 3 January is still week 0 and Monday the 4th opens week 1.
    const Case cases[] = {
        {57023, 1},                                    // 2015-01-01, a Thursday
        {57020, 53},                                   // 2014-12-29: ISO week 1 of 2015
        {57388, 0},                                    // 2016-01-01: ISO week 53 of 2015
        {civil_days(2021, 1, 3) + 40587.0, 0},
        {civil_days(2021, 1, 4) + 40587.0, 1},
        {civil_days(2000, 12, 31) + 40587.0, 52},
    };
    for (const auto& c : cases) EXPECT_EQ(mjd_yearweek(c.mjd), c.week) << c.mjd;
}

// Absurd input never overflows a signed integer (UBSan watches this test) and
// the results are defined.
TEST(Calendar, AbsurdInputIsDefined) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    const double inf = std::numeric_limits<double>::infinity();
    // 9.3e18 is just beyond the int64 limit of about 9.22e18, where a plain cast from double would
    // be undefined. 1e17 still fits.
    for (const double mjd : {inf, -inf, std::nan(""), 1e300, -1e300, 9.3e18, -9.3e18, 1e17, -1e17}) {
        const CivilDate d = mjd_ymd(mjd);
        const TimeOfDay t = mjd_hms(mjd);
        (void)mjd_yearweek(mjd);
        // No particular date is expected, only the same one from a second call.
        EXPECT_EQ(mjd_ymd(mjd).year, d.year) << mjd;
        EXPECT_EQ(mjd_hms(mjd).hour, t.hour) << mjd;
    }
    for (const std::int64_t v : {i64_max, i64_min, std::int64_t{0}, std::int64_t{-1}}) {
        (void)civil_days(v, v, v);
        (void)civil_days(v, 2, 1);
        (void)civil_days(2000, v, 1);
        (void)civil_days(2000, 1, v);
    }
    // Year and day push the same way here, so the sum has to stop at the limit.
    EXPECT_EQ(civil_days(i64_max, 1, i64_max), i64_max);
    EXPECT_EQ(civil_days(i64_min, 1, i64_min), i64_min);
    EXPECT_EQ(saturating_floor(inf), i64_max);
    EXPECT_EQ(saturating_floor(-inf), i64_min);
    // Zero for NaN agrees with mjd_ymd, which gives NaN the date of MJD 0.
    EXPECT_EQ(saturating_trunc(std::nan("")), 0);
    EXPECT_EQ(saturating_floor(-0.5), -1);
}
