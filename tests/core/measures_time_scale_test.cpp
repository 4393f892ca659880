#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/quanta/astrometry.hpp"
#include "core/quanta/eop.hpp"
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

// 2016-12-31 ends with a leap second: TAI - UTC goes from 36 to 37 s at
// MJD 57754, and the series' UT1 - UTC from -0.40776 s to +0.59128 s with it.
// An MJD's fraction is UTC seconds over 86,400 all that day.
TEST(TimeScale, LeapSecondDay) {
    constexpr double midnight = 57754;
    struct Case {
        double mjd;
        TimeScale from, to;
        double seconds;  // (result - mjd) in seconds
        double tolerance;
    };
    const Case cases[] = {
        {57753.0, utc, tai, 36, 1e-6},
        {57753.5, utc, tai, 36, 1e-6},
        {57753.9, utc, tai, 36, 1e-6},
        {midnight - 1e-7, utc, tai, 36, 1e-6},
        {midnight, utc, tai, 37, 1e-6},
        {57753.9, tai, utc, -36, 1e-6},
        {57753.9, utc, ut1, -0.4086, 2e-3},
        {57754.1, utc, ut1, 0.5912, 2e-3},
        {57753.9, tai, ut1, -36.4086, 2e-3},
        // TAI inside the leap second has no UTC reading of its own: it is
        // read as the midnight after it.
        {midnight + 35.5 / day, tai, utc, -36, 1e-6},
        {midnight + 36.0 / day, tai, utc, -36, 1e-6},
        {midnight + 36.5 / day, tai, utc, -36.5, 1e-6},
        {midnight + 36.99 / day, tai, utc, -36.99, 1e-6},
        {midnight + 37.5 / day, tai, utc, -37, 1e-6},
    };
    for (const Case& c : cases)
        EXPECT_NEAR((convert_time_scale(c.mjd, c.from, c.to) - c.mjd) * day, c.seconds, c.tolerance)
            << c.mjd << " " << int(c.from) << " -> " << int(c.to);
    // Every reading UTC has on that day goes there and back.
    for (double mjd : {57753.0, 57753.5, 57753.9, midnight - 1e-6, midnight})
        for (TimeScale to : {tai, ut1, ut2})
            EXPECT_NEAR((convert_time_scale(convert_time_scale(mjd, utc, to), to, utc) - mjd) * day, 0, 2e-6)
                << mjd << " " << int(to);
}

// Every step of ERFA's table from 1972 on (the leap seconds, and the 0.1 s
// to whole seconds on 1972-01-01), with TAI - UTC on either side of it. A
// UTC MJD's fraction is UTC seconds over 86,400.
struct LeapStep {
    double midnight;  // UTC MJD at which the new offset begins
    double before, after;
};

std::vector<LeapStep> leap_steps() {
    std::vector<LeapStep> steps;
    for (int year = 1972; year <= 2030; ++year)
        for (int month = 1; month <= 12; ++month) {
            double day1, day2, before = 0, after = 0;
            if (eraCal2jd(year, month, 1, &day1, &day2) != 0) continue;
            int y, m, d;
            double f;
            eraJd2cal(day1 + day2 - 1, 0, &y, &m, &d, &f);  // the day before
            if (eraDat(y, m, d, 0.999999, &before) < 0 || eraDat(year, month, 1, 0, &after) != 0) continue;
            if (after != before) steps.push_back({day2, before, after});
        }
    return steps;
}

// TAI -> UTC takes TAI - UTC of the UTC instant it lands on: the step
// applies at the UTC second it happens. UTC readings go to TAI and back, and
// TAI instants outside the leap second to UTC and back, to 1 us.
TEST(TimeScale, TaiAndUtcAroundEveryLeapStep) {
    const std::vector<LeapStep> steps = leap_steps();
    ASSERT_EQ(steps.size(), 28u);  // 1972-01-01, then 27 leap seconds up to 2017
    EXPECT_EQ(steps.back().midnight, 57754);
    for (const LeapStep& s : steps) {
        const double m = s.midnight;
        // UTC in the seconds around midnight: by hand, the offset of the
        // side it is on.
        for (double k : {-3.0, -1.5, -1.0, -0.25, -1e-4, 0.0, 1e-4, 0.5, 1.0, 2.0, 3.0}) {
            const double u = m + k / day;
            const double tai_by_hand = u + (k < 0 ? s.before : s.after) / day;
            const double t = convert_time_scale(u, utc, tai);
            EXPECT_NEAR((t - tai_by_hand) * day, 0, 1e-6) << m << " utc " << k;
            EXPECT_NEAR((convert_time_scale(t, tai, utc) - u) * day, 0, 1e-6) << m << " utc " << k;
        }
        // TAI from the start of its day on, through the first TAI - UTC
        // seconds after midnight. Inside the step (the leap second) no UTC
        // reading exists: it reads as midnight.
        for (double k = 0; k <= s.after + 3; k += 0.25) {
            const double t = m + k / day;
            const double u = convert_time_scale(t, tai, utc);
            if (k < s.before || k >= s.after) {
                const double utc_by_hand = t - (k < s.before ? s.before : s.after) / day;
                EXPECT_NEAR((u - utc_by_hand) * day, 0, 1e-6) << m << " tai " << k;
                EXPECT_NEAR((convert_time_scale(u, utc, tai) - t) * day, 0, 1e-6) << m << " tai " << k;
            } else {
                EXPECT_EQ(u, m) << m << " tai " << k;
            }
        }
    }
}

// Over each leap second of the series UT1 goes on at the Earth's pace: read
// from TAI it changes by less than 5 ms more than TAI does across the leap
// second, and read from UTC it moves on by the leap second at midnight.
TEST(TimeScale, Ut1ContinuousOverEveryLeapSecond) {
    const auto rows = eop_table();
    int boundaries = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (std::fabs(rows[i].dut1 - rows[i - 1].dut1) < 0.5) continue;
        ++boundaries;
        const double b = rows[i].mjd;
        const double tai_after = (convert_time_scale(b, utc, tai) - b) * day;
        ASSERT_NEAR(tai_after - (convert_time_scale(b - 1e-6, utc, tai) - (b - 1e-6)) * day, 1, 1e-6) << b;
        const double first = b + (tai_after - 2) / day;
        const double ut1_minus_tai = convert_time_scale(first, tai, ut1) - first;
        for (int k = 1; k <= 12; ++k) {
            const double t = first + 0.25 * k / day;
            EXPECT_NEAR((convert_time_scale(t, tai, ut1) - t - ut1_minus_tai) * day, 0, 5e-3) << b << " " << k;
        }
        const double eps = 1e-6;  // 86.4 ms
        const double step = convert_time_scale(b, utc, ut1) - convert_time_scale(b - eps, utc, ut1);
        EXPECT_NEAR((step - eps) * day, 1, 5e-3) << b;
    }
    EXPECT_EQ(boundaries, 25);
}

// Beyond the series the nearest row holds: UT1 - UTC goes on from the edge
// without a step.
TEST(TimeScale, EdgesOfTheSeries) {
    const auto rows = eop_table();
    auto dut1 = [](double mjd) { return (convert_time_scale(mjd, utc, ut1) - mjd) * day; };
    EXPECT_NEAR(dut1(rows.back().mjd + 0.001), rows.back().dut1, 1e-5);
    EXPECT_NEAR(dut1(rows.back().mjd - 0.001), rows.back().dut1, 1e-5);
    EXPECT_NEAR(dut1(rows.back().mjd + 1000), rows.back().dut1, 1e-5);
    EXPECT_NEAR(dut1(rows.front().mjd - 0.001), rows.front().dut1, 1e-5);
    EXPECT_NEAR(dut1(rows.front().mjd + 0.001), rows.front().dut1, 1e-5);
    EXPECT_NEAR(dut1(30000), rows.front().dut1, 1e-5);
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
