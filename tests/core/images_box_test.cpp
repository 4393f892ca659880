// Boxes of a raster: corners and steps against the image's shape, the
// elements cut out of a box and pasted into one.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/images/box.hpp"
#include "core/images/image_error.hpp"
#include "images_support.hpp"

using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

using V = std::vector<std::int64_t>;

// A 3 x 4 raster holding 0 .. 11.
ArrayValue counting() {
    // Row r, column c holds 4 r + c, so each value equals its own offset and a wrong pick shows
    // where it came from.
    std::vector<float> v(12);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return ArrayValue{{3, 4}, std::move(v)};
}

}  // namespace

// Each case runs one box through image_box and then either cuts it or checks the refusal.
TEST(ImageBox, CornersStepsAndTheirRefusals) {
    const std::vector<std::uint64_t> shape{3, 4};
    struct Case {
        V blc, trc, inc;
        std::vector<float> cut;  // the elements, or empty for a refusal
        std::string error;
    };
    // Missing trailing entries mean blc 0, trc at the axis end and step 1, and trc is inclusive.
    // So blc {1} alone takes rows 1 and 2 whole, and {0, 1} to {2, 3} by steps of 2 takes rows 0
    // and 2, columns 1 and 3: offsets 1, 3, 9, 11.
    const Case cases[] = {
        {{}, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, ""},
        {{1}, {}, {}, {4, 5, 6, 7, 8, 9, 10, 11}, ""},
        {{1, 1}, {2, 2}, {}, {5, 6, 9, 10}, ""},
        {{0, 1}, {2, 3}, {2, 2}, {1, 3, 9, 11}, ""},
        {{}, {0}, {1, 3}, {0, 3}, ""},
        {{2, 3}, {2, 3}, {}, {11}, ""},
        {{3}, {}, {}, {}, "blc 3 is outside axis 0 of length 3"},
        {{-1}, {}, {}, {}, "blc -1 is outside axis 0 of length 3"},
        {{0, 2}, {0, 1}, {}, {}, "trc 1 is below blc 2 on axis 1"},
        {{}, {1, 4}, {}, {}, "trc 4 is outside axis 1 of length 4"},
        {{}, {}, {1, 0}, {}, "step 0 on axis 1 is below 1"},
        {{0, 0, 0}, {}, {}, {}, "3 entries for an image of 2 axes"},
    };
    const ArrayValue raster = counting();
    for (const Case& c : cases) {
        // An empty error string, not an empty cut, marks a case that must succeed.
        if (c.error.empty()) {
            const ArrayValue cut = cut_box(raster, image_box(shape, c.blc, c.trc, c.inc));
            EXPECT_EQ(std::get<std::vector<float>>(cut.data), c.cut) << c.cut.size();
            continue;
        }
        const std::string message = error_of([&] { image_box(shape, c.blc, c.trc, c.inc); });
        EXPECT_TRUE(message.starts_with("box blc [")) << message;
        EXPECT_TRUE(message.ends_with("does not fit the image shape [3, 4]: " + c.error)) << message;
    }
    // The message prints the corners and steps as the caller gave them, short or empty, without
    // the defaults filled in.
    EXPECT_EQ(error_of([] { image_box(std::vector<std::uint64_t>{3, 4}, V{0, 5}, V{}, V{2}); }),
              "box blc [0, 5] trc [] inc [2] does not fit the image shape [3, 4]: blc 5 is outside axis 1 of length 4");
    // The count per axis is (trc - blc) / inc + 1: (2 - 0) / 2 + 1 = 2 and (3 - 1) / 2 + 1 = 2.
    EXPECT_EQ(image_box(shape, V{0, 1}, V{2, 3}, V{2, 2}).shape(), (std::vector<std::uint32_t>{2, 2}));
}

// Here the caller gives no far corner; put_box has to get it from the part's shape, and paste_box
// then writes the part there.
TEST(ImageBox, PastedIntoTheRaster) {
    const std::vector<std::uint64_t> shape{3, 4};
    const ArrayValue raster = counting();
    struct Case {
        std::vector<std::uint32_t> part_shape;
        V blc, inc;
        std::vector<std::int64_t> at;  // raster offsets the part's elements land on
        std::string error;
    };
    // The far corner is blc + (n - 1) * inc: two rows from row 2 end at 3, and two columns 4 apart
    // end at 4, both past the raster. A part with a zero length passes even with blc 3 on an axis
    // of length 3, since no element lands there. With a step of INT64_MAX the corner is exactly
    // the largest int64, which must be reported as it is and not wrapped.
    const Case cases[] = {
        {{2, 2}, {1, 2}, {}, {6, 7, 10, 11}, ""},
        {{2, 2}, {0, 1}, {2, 2}, {1, 3, 9, 11}, ""},
        {{1, 4}, {}, {}, {0, 1, 2, 3}, ""},
        {{0, 2}, {3, 0}, {}, {}, ""},  // nothing to store
        {{2, 2}, {2, 0}, {}, {}, "trc 3 is outside axis 0 of length 3"},
        {{2, 2}, {0, 0}, {1, 4}, {}, "trc 4 is outside axis 1 of length 4"},
        {{1, 1}, {-1, 0}, {}, {}, "blc -1 is outside axis 0 of length 3"},
        {{1, 1}, {0, 0}, {0, 1}, {}, "step 0 on axis 0 is below 1"},
        {{2, 2}, {0, 0}, {1, INT64_MAX}, {}, "trc 9223372036854775807 is outside axis 1 of length 4"},
    };
    for (const Case& c : cases) {
        std::size_t n = 1;
        for (auto s : c.part_shape) n *= s;
        std::vector<std::int32_t> values(n);
        // Values from 100 up cannot be confused with the raster's own 0 to 11.
        for (std::size_t i = 0; i < n; ++i) values[i] = 100 + static_cast<std::int32_t>(i);
        const ArrayValue part{c.part_shape, values};
        if (!c.error.empty()) {
            const std::string message = error_of([&] { put_box(shape, c.part_shape, c.blc, c.inc); });
            EXPECT_TRUE(message.ends_with("does not fit the image shape [3, 4]: " + c.error)) << message;
            continue;
        }
        // Int32 values pasted into a Float raster come back as Double, which is why the result is
        // read as a vector of double below. The raster is const, so the pasted copy is a new
        // array.
        const ArrayValue whole = paste_box(raster, part, put_box(shape, c.part_shape, c.blc, c.inc));
        std::vector<double> want(12);
        for (std::size_t i = 0; i < 12; ++i) want[i] = static_cast<double>(i);
        // The part's elements are taken in storage order, so element i replaces the value at
        // offset at[i]; the other offsets must keep theirs.
        for (std::size_t i = 0; i < c.at.size(); ++i) want[static_cast<std::size_t>(c.at[i])] = 100.0 + static_cast<double>(i);
        EXPECT_EQ(whole.shape, raster.shape);
        EXPECT_EQ(std::get<std::vector<double>>(whole.data), want);
    }
    // Another number of axes, and elements no raster stores.
    EXPECT_EQ(error_of([&] { put_box(shape, std::vector<std::uint32_t>{4}, V{}, V{}); }),
              "putdata: array shape [4] does not match the image [3, 4]");
    // A 1 x 1 part fits the raster, so put_box accepts it and the refusal has to come from the
    // element type in paste_box.
    const ArrayValue strings{{1, 1}, std::vector<std::string>{"x"}};
    EXPECT_EQ(error_of([&] { paste_box(raster, strings, put_box(shape, strings.shape, V{}, V{})); }),
              "putdata: invalid data type Array<String> for an image that stores Float");
}
