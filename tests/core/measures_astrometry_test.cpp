#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/quanta/astrometry.hpp"

using namespace vornakel;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180;
// A WGS84 site in the Netherlands and the worked value there: MJD 60000.5
// UTC, ICRS (1.0, 0.5) rad, as computed with the IAU SOFA routines.
const Site site{6.60334 * deg, 52.91467 * deg, 0.0};
constexpr double ref_epoch = 60000.5;
constexpr double ref_az = 1.430742907139;
constexpr double ref_el = 0.537152072950;

double angle_diff(double a, double b) { return std::remainder(a - b, 2 * pi); }

}  // namespace

TEST(Astrometry, ReferenceValueAndBack) {
    const AzEl h = j2000_to_azel(ref_epoch, 1.0, 0.5, site);
    EXPECT_NEAR(h.az, ref_az, 1e-9);
    EXPECT_NEAR(h.el, ref_el, 1e-9);
    const RaDec e = azel_to_j2000(ref_epoch, h.az, h.el, site);
    EXPECT_NEAR(e.ra, 1.0, 1e-9);
    EXPECT_NEAR(e.dec, 0.5, 1e-9);
}

// On a day that ends with a leap second the Earth's angle comes from UT1 =
// UTC + (UT1 - UTC) of that moment, -0.4086 s at MJD 57753.9 (reading the
// day as 86,401 s long puts it 1.3 s, 1e-4 rad, further on). The local
// angle is the Earth rotation angle plus the longitude, the latter moved by
// polar motion by well under 1e-6 rad.
TEST(Astrometry, EarthAngleOnALeapSecondDay) {
    for (const double mjd : {57753.1, 57753.9, 57754.1}) {
        const double dut1 = mjd < 57754 ? -0.4086 : 0.5912;
        const eraASTROM a = apco_astrom(mjd, site);
        const double era = eraEra00(2400000.5, mjd + dut1 / 86400);
        EXPECT_NEAR(angle_diff(a.eral, era + site.longitude), 0, 2e-6) << mjd;
    }
}

// The Keplerian Earth lies on a near-circular orbit of 1 au moving at about
// 2 pi au per year, with its perihelion in early January.
TEST(Astrometry, KeplerianEarth) {
    double pv[2][3];
    earth_kepler(51544.5, pv);
    const double r = std::hypot(pv[0][0], pv[0][1], pv[0][2]);
    const double v = std::hypot(pv[1][0], pv[1][1], pv[1][2]);
    EXPECT_NEAR(r, 0.9833, 1e-3);  // 2000-01-01, two days before perihelion
    EXPECT_NEAR(v, 2 * pi / 365.25 * 1.0167, 1e-5);  // fastest at perihelion
    // Motion is in the ecliptic: the angular momentum points 23.44 degrees
    // from the equator's pole.
    const double lx = pv[0][1] * pv[1][2] - pv[0][2] * pv[1][1];
    const double ly = pv[0][2] * pv[1][0] - pv[0][0] * pv[1][2];
    const double lz = pv[0][0] * pv[1][1] - pv[0][1] * pv[1][0];
    EXPECT_NEAR(std::acos(lz / std::hypot(lx, ly, lz)) / deg, 84381.448 / 3600, 1e-9);
    earth_kepler(51544.5 + 182.6, pv);
    EXPECT_NEAR(std::hypot(pv[0][0], pv[0][1], pv[0][2]), 1.0167, 1e-3);  // aphelion in July
}

TEST(Astrometry, TimeScaleFailures) {
    const double bad[] = {-2500000.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          1e12};
    for (double epoch : bad) {
        try {
            j2000_to_azel(epoch, 1.0, 0.5, site);
            ADD_FAILURE() << epoch;
        } catch (const AstroError& e) {
            EXPECT_EQ(e.status(), -1) << epoch;
            EXPECT_STREQ(e.what(), "time scale conversion failed (status -1)");
        }
        EXPECT_THROW(azel_to_j2000(epoch, 1.0, 0.5, site), AstroError) << epoch;
    }
}

TEST(Astrometry, EdgeEpochsAndDirections) {
    // Before 1960 (TAI - UTC is 0) and after the series: no failure, and the
    // round trip holds.
    for (double epoch : {30000.25, 36000.0, 41683.999, 61547.001, 70000.75}) {
        const AzEl h = j2000_to_azel(epoch, 4.0, -0.3, site);
        ASSERT_TRUE(std::isfinite(h.az) && std::isfinite(h.el)) << epoch;
        const RaDec e = azel_to_j2000(epoch, h.az, h.el, site);
        EXPECT_NEAR(angle_diff(e.ra, 4.0), 0, 1e-9) << epoch;
        EXPECT_NEAR(e.dec, -0.3, 1e-9) << epoch;
    }
    // Azimuths span (-pi, pi] and elevations go below the horizon, both ways.
    bool west_of_north = false, below = false;
    for (double ra = 0; ra < 2 * pi; ra += 0.05) {
        for (double dec : {-1.2, -0.4, 0.3, 1.0, 1.5}) {
            const AzEl h = j2000_to_azel(ref_epoch, ra, dec, site);
            ASSERT_GT(h.az, -pi);
            ASSERT_LE(h.az, pi);
            west_of_north |= h.az < 0 && h.az > -0.5;
            below |= h.el < -0.1;
            const RaDec e = azel_to_j2000(ref_epoch, h.az, h.el, site);
            ASSERT_GE(e.ra, 0);
            ASSERT_LT(e.ra, 2 * pi);
            ASSERT_NEAR(angle_diff(e.ra, ra) * std::cos(dec), 0, 1e-9) << ra << " " << dec;
            ASSERT_NEAR(e.dec, dec, 1e-9) << ra << " " << dec;
        }
    }
    EXPECT_TRUE(west_of_north);
    EXPECT_TRUE(below);
    // Azimuth inputs a full turn apart give the same direction.
    const RaDec a = azel_to_j2000(ref_epoch, -pi / 2, 0.2, site);
    const RaDec b = azel_to_j2000(ref_epoch, 3 * pi / 2, 0.2, site);
    EXPECT_NEAR(angle_diff(a.ra, b.ra), 0, 1e-12);
    EXPECT_NEAR(a.dec, b.dec, 1e-12);
}
