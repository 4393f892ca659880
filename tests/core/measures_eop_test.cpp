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
    const Case cases[] = {
        {41683.999, 0.807841, 0.035, 0.29},
        {-1e9, 0.807841, 0.035, 0.29},
        {61547.001, -0.147817, 0.035, 0.29},
        {1e9, -0.147817, 0.035, 0.29},
        {41684, first.dut1, first.xp, first.yp},
        {61547, last.dut1, last.xp, last.yp},
        {60000, -0.0151470, -0.039677, 0.305150},
    };
    for (const Case& c : cases) {
        const EopValues v = eop_lookup(c.mjd);
        EXPECT_EQ(v.dut1, c.dut1) << c.mjd;
        EXPECT_DOUBLE_EQ(v.xp, c.xp * arcsec) << c.mjd;
        EXPECT_DOUBLE_EQ(v.yp, c.yp * arcsec) << c.mjd;
    }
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
