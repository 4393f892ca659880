// Regridding: the interpolation rules as a table of cases on linear images,
// the checks and their order, the refused projections and the result.

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "core/images/regrid.hpp"
#include "core/images/write.hpp"
#include "images_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

// One Linear coordinate per axis (NumPy axis i is casacore axis n-1-i) with
// world = crval + pixel.
CoordinateSystem linear_system(std::vector<double> crval_numpy_order) {
    CoordinateSystem cs;
    const std::size_t n = crval_numpy_order.size();
    cs.naxes = n;
    for (std::size_t k = 0; k < n; ++k)
        cs.coordinates.emplace_back(
            Linear{fmt::format("linear{}", k), {crval_numpy_order[n - 1 - k]}, {0}, {1}, {1}, {k}, {}});
    return cs;
}

Image linear_image(ArrayValue raster, std::string unit = "K") {
    MemoryImage m;
    m.shape.assign(raster.shape.begin(), raster.shape.end());
    m.coordinates = linear_system(std::vector<double>(m.shape.size(), 0.0));
    m.raster = std::move(raster);
    m.meta.unit = std::move(unit);
    m.meta.miscinfo.set("note", "kept");
    return Image(std::move(m));
}

std::vector<float> values_of(const Image& img) { return std::get<std::vector<float>>(img.getdata().data); }

}  // namespace

TEST(Regrid, InterpolationRules) {
    // A 1-D image of values 10, 20, 30, 40; the target's reference value is
    // the source position of output pixel 0.
    const Image row = linear_image(ArrayValue{{4}, std::vector<float>{10, 20, 30, 40}});
    struct Case {
        double shift;
        std::vector<std::uint64_t> axes;
        std::vector<float> want;
    };
    const Case cases[] = {
        {0.0, {0}, {10, 20, 30, 40}},       // integral positions: unchanged
        {1.25, {0}, {22.5, 32.5, 40, 0}},   // between pixels; last + 0.25 keeps the edge; beyond + 0.5 is 0
        {-0.4, {0}, {10, 16, 26, 36}},      // -0.4 takes pixel 0 whole
        {-0.6, {0}, {0, 14, 24, 34}},       // -0.6 is outside
        {0.3, {0}, {13, 23, 33, 40}},       // last + 0.3 gives the last value
        {0.6, {0}, {16, 26, 36, 0}},        // last + 0.6 gives 0
        {0.5, {}, {20, 30, 40, 0}},         // nearest pixel, halves away from zero
        {-0.5, {}, {10, 20, 30, 40}},       // -0.5 rounds to -1: a negative position takes pixel 0
        {-1.7, {}, {10, 10, 10, 20}},
        {2.6, {}, {40, 0, 0, 0}},           // beyond the end: 0
        {1.25, {0, 0}, {22.5, 32.5, 40, 0}},  // repeated axes count once
    };
    for (const Case& c : cases) {
        const Image out = regrid(row, c.axes, linear_system({c.shift}), std::vector<std::uint64_t>{4});
        EXPECT_EQ(values_of(out), c.want) << "shift " << c.shift << " axes " << c.axes.size();
    }

    // Axes [2, 2, 0] interpolate axes 0 and 2 and take the nearest pixel on 1.
    std::vector<float> cube(2 * 3 * 4);
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<float>(i);
    const Image c3 = linear_image(ArrayValue{{2, 3, 4}, cube});
    const auto target = linear_system({0.5, 0.6, 0.25});
    const std::vector<std::uint64_t> shape{2, 3, 4};
    const auto a = values_of(regrid(c3, std::vector<std::uint64_t>{2, 2, 0}, target, shape));
    EXPECT_EQ(a, values_of(regrid(c3, std::vector<std::uint64_t>{0, 2}, target, shape)));
    // Output (0, 0, 0): source (0.5, 0.6 -> 1, 0.25): 0.5 * (4.25 + 16.25).
    EXPECT_FLOAT_EQ(a[0], 0.5f * (4.25f + 16.25f));

    // A NaN source value under a corner of weight 0 does not reach the result.
    const Image with_nan = linear_image(ArrayValue{{3}, std::vector<float>{1, 2, NAN}});
    EXPECT_EQ(values_of(regrid(with_nan, std::vector<std::uint64_t>{0}, linear_system({0}), std::vector<std::uint64_t>{2})),
              (std::vector<float>{1, 2}));
}

TEST(Regrid, ChecksInOrderAndTheResult) {
    TempDir tmp;
    const std::vector<std::uint64_t> shape{2, 3};
    const fs::path path = tmp / "t.im";
    create_casa_image(path, shape, CoordinateSystem::default_for(shape), {{}, "Jy", {}});
    const Image table = Image::open(path);
    const CoordinateSystem& own = table.coordinates();
    EXPECT_EQ(error_of([&] { regrid(table, std::vector<std::uint64_t>{5}, own, std::vector<std::uint64_t>{4}); }),
              path.string() + ": regrid outshape [4] must have 2 axes");
    EXPECT_EQ(error_of([&] { regrid(table, std::vector<std::uint64_t>{0, 2, 7}, own, shape); }),
              "regrid axis 2 is out of range (the image has 2 axes)");

    // Only SIN directions are converted: another projection in the source
    // or the target is refused, not resampled into zeros.
    CoordinateSystem tan = own;
    std::get<Direction>(tan.coordinates[0]).projection = "TAN";
    const std::string refused = "unsupported direction projection \"TAN\" (SIN is implemented)";
    EXPECT_EQ(error_of([&] { regrid(table, std::vector<std::uint64_t>{0, 1}, tan, shape); }), refused);
    MemoryImage m{ArrayValue{{2, 3}, std::vector<float>(6, 1.0f)}, shape, tan, {}};
    EXPECT_EQ(error_of([&] { regrid(Image(m), std::vector<std::uint64_t>{}, own, shape); }), refused);

    const Image ints(MemoryImage{ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}, {2}, linear_system({0}), {}});
    EXPECT_EQ(error_of([&] { regrid(ints, std::vector<std::uint64_t>{0}, linear_system({0}), std::vector<std::uint64_t>{2}); }),
              ": only numeric rasters regrid");

    // A target of another number of axes fails every conversion: zeros.
    const Image ones = linear_image(ArrayValue{{2, 3}, std::vector<float>(6, 1.0f)});
    EXPECT_EQ(values_of(regrid(ones, std::vector<std::uint64_t>{0}, linear_system({0}), shape)), std::vector<float>(6, 0));

    // The result: in memory, the target's system, the source's metadata, a
    // raster of the output shape.
    const CoordinateSystem target = linear_system({0, 1});
    const Image out = regrid(ones, std::vector<std::uint64_t>{0, 1}, target, std::vector<std::uint64_t>{1, 4});
    ASSERT_NE(std::get_if<MemoryImage>(&out.kind()), nullptr);
    EXPECT_EQ(out.path(), "");
    EXPECT_EQ(out.shape(), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(out.coordinates(), target);
    EXPECT_EQ(out.unit(), "'K'");
    EXPECT_EQ(out.miscinfo(), ones.miscinfo());
    EXPECT_EQ(out.getdata(), (ArrayValue{{1, 4}, std::vector<float>{1, 1, 0, 0}}));

    // The default system regridded onto itself keeps the raster (SIN
    // directions through both conversions land on whole pixels).
    std::vector<double> counting(6);
    for (std::size_t i = 0; i < 6; ++i) counting[i] = static_cast<double>(i);
    const Image d(MemoryImage{ArrayValue{{2, 3}, counting}, shape, own, {}});
    const auto same = values_of(regrid(d, std::vector<std::uint64_t>{0, 1}, own, shape));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(same[i], static_cast<float>(i), 1e-5) << i;
}

TEST(Regrid, RotatedSkyTurnsThePixelOffsetsBeforeScaling) {
    // A source turned by 90 degrees (the matrix acts on pixel offsets, the
    // increments scale after it) regridded onto the same sky unturned: the
    // target pixel (a, b) shows the source pixel (b, 4 - a). The matrix
    // applied after the increments would mirror it instead.
    Direction d;
    d.system = "J2000";
    d.units = {"deg", "deg"};
    d.crval = {30.0, 20.0};
    d.crpix = {2, 2};
    d.cdelt = {-0.01, 0.01};
    CoordinateSystem target;
    target.naxes = 2;
    target.coordinates = {d};
    CoordinateSystem turned = target;
    std::get<Direction>(turned.coordinates[0]).pc = {0, -1, 1, 0};

    std::vector<double> counting(25);
    for (std::size_t i = 0; i < 25; ++i) counting[i] = static_cast<double>(i);  // 5 b + a
    const std::vector<std::uint64_t> shape{5, 5};
    const Image source(MemoryImage{ArrayValue{{5, 5}, counting}, shape, turned, {}});
    const auto out = values_of(regrid(source, std::vector<std::uint64_t>{0, 1}, target, shape));
    for (std::size_t b = 0; b < 5; ++b)
        for (std::size_t a = 0; a < 5; ++a)
            EXPECT_NEAR(out[5 * b + a], static_cast<float>(5 * (4 - a) + b), 1e-4) << a << ", " << b;
}
