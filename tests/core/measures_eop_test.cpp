#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/quanta/eop.hpp"
#include "test_support.hpp"

using namespace vornakel;

namespace {
constexpr double arcsec = 4.84813681109536e-6;
}

TEST(Eop, DecodedSeriesIsDailyWithoutGaps) {
    const auto rows = eop_table();
    ASSERT_EQ(rows.size(), 19864u);
    EXPECT_EQ(rows.front().mjd, 41684);
    EXPECT_EQ(rows.back().mjd, 61547);
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].mjd, rows[i - 1].mjd + 1) << i;
    const EopRow& r = rows[60000 - 41684];
    EXPECT_EQ(r.mjd, 60000);
    EXPECT_EQ(r.xp, -0.039677);
    EXPECT_EQ(r.yp, 0.305150);
    EXPECT_EQ(r.dut1, -0.0151470);
    // The same table on a second call, not a second decode.
    EXPECT_EQ(eop_table().data(), rows.data());
}

// The embedded copy holds exactly the published series.
TEST(Eop, MatchesTheSharedSeries) {
    const auto shared = test::shared_dir();
    if (!shared) GTEST_SKIP() << "shared data is absent";
    std::ifstream in(*shared / "data" / "eop-finals2000A-2026-05-18.txt");
    ASSERT_TRUE(in);
    const auto rows = eop_table();
    std::size_t i = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        EopRow want;
        fields >> want.mjd >> want.xp >> want.yp >> want.dut1;
        ASSERT_LT(i, rows.size());
        ASSERT_EQ(rows[i].mjd, want.mjd);
        ASSERT_EQ(rows[i].xp, want.xp) << want.mjd;
        ASSERT_EQ(rows[i].yp, want.yp) << want.mjd;
        ASSERT_EQ(rows[i].dut1, want.dut1) << want.mjd;
        ++i;
    }
    EXPECT_EQ(i, rows.size());
}

TEST(Eop, LookupEdges) {
    const auto rows = eop_table();
    struct Case {
        double mjd;
        double dut1, xp, yp;  // xp, yp in arcseconds
    };
    const EopRow& first = rows.front();
    const EopRow& last = rows.back();
    // Beyond the series its nearest row holds, so UT1 - UTC does not jump at
    // either edge.
    const Case cases[] = {
        {41683.999, first.dut1, first.xp, first.yp},
        {-1e9, first.dut1, first.xp, first.yp},
        {41684, first.dut1, first.xp, first.yp},
        {61547, last.dut1, last.xp, last.yp},
        {61547.001, last.dut1, last.xp, last.yp},
        {61548, last.dut1, last.xp, last.yp},
        {1e9, last.dut1, last.xp, last.yp},
        {60000, -0.0151470, -0.039677, 0.305150},
    };
    for (const Case& c : cases) {
        const EopValues v = eop_lookup(c.mjd);
        EXPECT_EQ(v.dut1, c.dut1) << c.mjd;
        EXPECT_DOUBLE_EQ(v.xp, c.xp * arcsec) << c.mjd;
        EXPECT_DOUBLE_EQ(v.yp, c.yp * arcsec) << c.mjd;
    }
    // Just inside the last day the value is between its two rows.
    EXPECT_NEAR(eop_lookup(61546.999).dut1, last.dut1, 1e-5);
    // Halfway between two rows: the mean of both; a quarter of the way: a
    // quarter of the step.
    const EopRow& r0 = rows[60000 - 41684];
    const EopRow& r1 = rows[60001 - 41684];
    const EopValues mid = eop_lookup(60000.5);
    EXPECT_NEAR(mid.dut1, (r0.dut1 + r1.dut1) / 2, 1e-15);
    EXPECT_NEAR(mid.xp, (r0.xp + r1.xp) / 2 * arcsec, 1e-20);
    EXPECT_NEAR(mid.yp, (r0.yp + r1.yp) / 2 * arcsec, 1e-20);
    EXPECT_NEAR(eop_lookup(60000.25).dut1, r0.dut1 + (r1.dut1 - r0.dut1) / 4, 1e-15);
}

// UT1 - UTC steps by a whole second where a leap second falls (the rows
// 57753 and 57754 read -0.40776 and +0.59128): the day before interpolates
// towards the next row less that second, and the step comes at midnight.
TEST(Eop, LeapSecondStepsAtMidnight) {
    const auto rows = eop_table();
    EXPECT_NEAR(eop_lookup(57753.9).dut1, -0.4086, 2e-4);
    int steps = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double jump = rows[i].dut1 - rows[i - 1].dut1;
        if (std::fabs(jump) < 0.5) continue;
        ++steps;
        ASSERT_NEAR(jump, 1, 0.01) << rows[i].mjd;
        const double before = eop_lookup(rows[i].mjd - 1e-9).dut1;
        EXPECT_NEAR(before, rows[i].dut1 - 1, 1e-9) << rows[i].mjd;
        EXPECT_EQ(eop_lookup(rows[i].mjd).dut1, rows[i].dut1);
        EXPECT_NEAR(eop_lookup(rows[i].mjd - 0.5).dut1, (rows[i - 1].dut1 + rows[i].dut1 - 1) / 2, 1e-12);
    }
    // Every leap second from 1974 to 2017.
    EXPECT_EQ(steps, 25);
}
