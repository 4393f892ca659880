// Pixel/world conversion, angle units and default coordinate systems.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/base/text.hpp"
#include "core/images/coordsys.hpp"

using namespace vornakel;
using namespace vornakel::images;

namespace {

// One arcminute in radians, the size of the default direction step.
constexpr double arcmin = std::numbers::pi / 180 / 60;

// A naxes above 2 leaves room for a further coordinate, or lets a test set up axes that do not fit
// the image.
CoordinateSystem one_direction(Direction d, std::uint64_t naxes = 2) {
    CoordinateSystem cs;
    cs.coordinates.emplace_back(std::move(d));
    cs.naxes = naxes;
    return cs;
}

// Reference value and step are in degrees, while to_world and to_pixel work in radians. Pixel (10,
// 20) is the reference point.
Direction deg_direction(std::array<double, 2> crval, std::array<double, 2> cdelt) {
    Direction d;
    d.units = {"deg", "deg"};
    d.crval = crval;
    d.cdelt = cdelt;
    d.crpix = {10.0, 20.0};
    return d;
}

// Only CoordError is turned into text; another exception type escapes and fails the test. The
// fixed string for a normal return makes a missing error show up as a plain mismatch.
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const CoordError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(CoordConvert, AngleUnits) {
    // Blanks around the unit are ignored but case counts: "DEG" is not recognised, and its value
    // passes through unchanged as if in radians.
    EXPECT_DOUBLE_EQ(angle_to_radians(" deg ", 180), std::numbers::pi);
    EXPECT_EQ(angle_to_radians("DEG", 180), 180);
    // EXPECT_EQ compares doubles exactly, so the expected value has to multiply and divide in this
    // very order; regrouping could change the last bit.
    EXPECT_EQ(angle_to_radians("arcmin", 1), std::numbers::pi / 180 * 1 / 60);
    EXPECT_EQ(angle_to_radians("'", 1), angle_to_radians("arcmin", 1));
    EXPECT_EQ(angle_to_radians("\"", 1), 0.017453292519943295 / 3600);
    EXPECT_EQ(angle_to_radians("arcsec", 1), angle_to_radians("\"", 1));
    EXPECT_DOUBLE_EQ(angle_to_radians("degrees", 90), std::numbers::pi / 2);
    EXPECT_EQ(angle_to_radians("rad", 1.5), 1.5);
    EXPECT_EQ(angle_to_radians("", 1.5), 1.5);
}

TEST(CoordConvert, DefaultSystems) {
    // Pixel axes run opposite to the shape: axis 0 is the last dimension. The reference pixel is
    // half of each length, so {4, 6} gives 6 / 2 = 3 and then 4 / 2 = 2.
    const std::uint64_t s2[] = {4, 6};
    const auto cs2 = CoordinateSystem::default_for(s2);
    const auto& d2 = std::get<Direction>(cs2.coordinates.at(0));
    EXPECT_EQ(d2.crpix, (std::array<double, 2>{3, 2}));
    EXPECT_EQ(d2.units, (std::array<std::string, 2>{"'", "'"}));
    EXPECT_EQ(cs2.to_world(std::vector<double>{3, 2}), (std::vector<double>{0, 0}));
    // One pixel along axis 0 is a step of minus one arcminute in the projection plane. Undoing SIN
    // at declination 0 gives its arcsine, slightly larger in size than the step itself, which the
    // atan2 line computes independently.
    const auto w = cs2.to_world(std::vector<double>{4, 2});
    EXPECT_EQ(w[0], -0.00029088821276801875);
    EXPECT_EQ(std::atan2(-arcmin, std::sqrt(1 - arcmin * arcmin)), w[0]);
    EXPECT_EQ(w[1], 0.0);

    // Pixel axes 0 and 1 form the direction, axis 2 is Stokes (shape[1]) and axis 3 spectral
    // (shape[0]). The number in a coordinate's name is its place in the list, not its axis:
    // "spectral2" sits on axis 3.
    const std::uint64_t s4[] = {1, 1, 64, 128};
    const auto cs4 = CoordinateSystem::default_for(s4);
    ASSERT_EQ(cs4.coordinates.size(), 3u);
    EXPECT_EQ(std::get<Direction>(cs4.coordinates[0]).crpix, (std::array<double, 2>{64, 32}));
    EXPECT_EQ(std::get<Direction>(cs4.coordinates[0]).axes, (std::array<std::uint64_t, 2>{0, 1}));
    EXPECT_EQ(std::get<Linear>(cs4.coordinates[1]), (Linear{"stokes1", {1}, {0}, {1}, {1}, {2}, {"I"}}));
    EXPECT_EQ(std::get<Linear>(cs4.coordinates[2]), (Linear{"spectral2", {1.415e9}, {1}, {1000}, {1}, {3}, {}}));

    // Axes past the fourth become plain linear ones with the reference at half the length rounded
    // down, here 3 / 2 = 1.
    const std::uint64_t s5[] = {3, 1, 1, 64, 128};
    const auto cs5 = CoordinateSystem::default_for(s5);
    EXPECT_EQ(std::get<Linear>(cs5.coordinates.at(3)), (Linear{"linear3", {0}, {1}, {1}, {1}, {4}, {}}));
    EXPECT_EQ(cs5.naxes, 5u);

    // One Stokes name per plane; more planes than Stokes parameters make a
    // plain axis.
    const std::pair<std::uint64_t, std::vector<std::string>> planes[] = {
        {1, {"I"}}, {2, {"I", "Q"}}, {3, {"I", "Q", "U"}}, {4, {"I", "Q", "U", "V"}}, {0, {"I"}}};
    // With the shape {n, 8, 8}, n is pixel axis 2, the Stokes axis. A length of 0 still yields the
    // one name "I".
    for (const auto& [n, names] : planes) {
        const auto cs = CoordinateSystem::default_for(std::vector<std::uint64_t>{n, 8, 8});
        EXPECT_EQ(std::get<Linear>(cs.coordinates.at(1)), (Linear{"stokes1", {1}, {0}, {1}, {1}, {2}, names})) << n;
    }
    // Five planes exceed the four Stokes names, and the reference is at 5 / 2 = 2.
    EXPECT_EQ(std::get<Linear>(CoordinateSystem::default_for(std::vector<std::uint64_t>{5, 8, 8}).coordinates.at(1)),
              (Linear{"linear1", {0}, {2}, {1}, {1}, {2}, {}}));

    // A single axis cannot hold a direction, which needs two, so it becomes spectral.
    const std::uint64_t s1[] = {7};
    EXPECT_EQ(std::get<Linear>(CoordinateSystem::default_for(s1).coordinates.at(0)),
              (Linear{"spectral0", {1.415e9}, {0}, {1000}, {1}, {0}, {}}));
    EXPECT_TRUE(CoordinateSystem::default_for({}).coordinates.empty());
}

TEST(CoordConvert, PixelToWorldAndBack) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pixel(-40.0, 60.0);
    Direction d = deg_direction({150.0, -30.0}, {-0.01, 0.02});
    // The matrix mixes both axes but has determinant 0.9 * 1.1 + 0.2 * 0.3 = 1.05, so to_pixel can
    // invert it.
    d.pc = {0.9, -0.2, 0.3, 1.1};
    CoordinateSystem cs = one_direction(d, 4);
    cs.coordinates.emplace_back(Linear{"spectral2", {1.4e9, 7}, {2, 1}, {1e6, -3}, {1, 0.5}, {2, 3}, {}});
    // The fixed seed makes each run test the same points. They stay within a few degrees of the
    // reference, far from the edge of the hemisphere, and the tolerance is in pixels.
    for (int i = 0; i < 200; ++i) {
        const std::vector<double> p{pixel(rng), pixel(rng), pixel(rng), pixel(rng)};
        const auto back = cs.to_pixel(cs.to_world(p));
        for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(back[k], p[k], 1e-8) << i << " " << k;
    }
    // A NaN pixel gives NaN world values, not an error.
    const auto nan = cs.to_world(std::vector<double>{NAN, 0, 0, 0});
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

TEST(CoordConvert, Errors) {
    // One pixel is 60 degrees, so pixel 1 lies at r = 60 * pi / 180 = 1.047198 in the plane. SIN
    // reaches no further than r = 1.
    Direction far;
    far.units = {"deg", "deg"};
    far.cdelt = {-60.0, 60.0};
    EXPECT_EQ(error_of([&] { one_direction(far).to_world(std::vector<double>{1, 0}); }),
              "world coordinate is outside the projection hemisphere (r = 1.047198)");

    const Direction d = deg_direction({20.0, 10.0}, {-0.1, 0.1});
    // The point (a0 + pi, -d0) is exactly opposite the reference, so here r is the angle between
    // them, pi, rather than a radius in the plane.
    const double a0 = 20.0 * std::numbers::pi / 180, d0 = 10.0 * std::numbers::pi / 180;
    EXPECT_EQ(error_of([&] { one_direction(d).to_pixel(std::vector<double>{a0 + std::numbers::pi, -d0}); }),
              "world coordinate is outside the projection hemisphere (r = 3.141593)");

    // The determinant is 1 * 4 - 2 * 2 = 0. to_world only multiplies by the matrix and must still
    // work; to_pixel needs the inverse. Asking for the reference point itself keeps the hemisphere
    // check from firing first.
    Direction singular = d;
    singular.pc = {1, 2, 2, 4};
    EXPECT_NO_THROW(one_direction(singular).to_world(std::vector<double>{1, 2}));
    EXPECT_EQ(error_of([&] { one_direction(singular).to_pixel(std::vector<double>{a0, d0}); }),
              "coordinate record field direction.pc: expected an invertible 2x2 matrix");

    CoordinateSystem four = CoordinateSystem::default_for(std::vector<std::uint64_t>{1, 1, 4, 4});
    EXPECT_EQ(error_of([&] { four.to_world(std::vector<double>{0, 0, 0}); }),
              "pixel/world vector length 3, image has 4 axes");
    EXPECT_EQ(error_of([&] { four.to_pixel(std::vector<double>{0, 0, 0, 0, 0}); }),
              "pixel/world vector length 5, image has 4 axes");
    // The vector has the right 4 entries, but a coordinate on axis 7 needs 8, and the message
    // gives that needed length. Axes {1, 5} below need 6 in the same way.
    four.coordinates.emplace_back(Linear{"linear3", {0}, {0}, {1}, {1}, {7}, {}});
    EXPECT_EQ(error_of([&] { four.to_world(std::vector<double>{0, 0, 0, 0}); }),
              "pixel/world vector length 8, image has 4 axes");
    Direction off = d;
    off.axes = {1, 5};
    EXPECT_EQ(error_of([&] { one_direction(off, 4).to_pixel(std::vector<double>{0, 0, 0, 0}); }),
              "pixel/world vector length 6, image has 4 axes");
}

// A projection other than SIN is never converted with the SIN formulas.
TEST(CoordConvert, OtherProjectionsAreRefused) {
    // The name must match as a whole: an empty one and one that merely starts with SIN are refused
    // too.
    for (const char* projection : {"TAN", "ARC", "", "SIN-X"}) {
        Direction d = deg_direction({20.0, 10.0}, {-0.1, 0.1});
        d.projection = projection;
        const CoordinateSystem cs = one_direction(d);
        const std::string expected =
            "unsupported direction projection " + debug_quote(projection) + " (SIN is implemented)";
        // Both points are at or near the reference, where the SIN formulas would succeed, so the
        // projection name alone can cause the error.
        EXPECT_EQ(error_of([&] { cs.to_world(std::vector<double>{10, 20}); }), expected);
        EXPECT_EQ(error_of([&] { cs.to_pixel(std::vector<double>{0.3, 0.2}); }), expected);
    }
}
