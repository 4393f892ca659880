/*
 * Pins the text that structural_debug produces for record values, from scalars and arrays to
 * nested records. Small values are compared in full, while nested records are matched only at
 * chosen points of the string. The last check builds a very deep chain to show that the output is
 * cut short.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/value_debug.hpp"

using namespace vornakel;

TEST(ValueDebug, ScalarsAndArrays) {
    struct Case { RecordValue value; std::string text; };
    // Whole floating-point numbers keep their ".0", and quotes and newlines inside strings are
    // escaped. A lone complex value prints as a bare pair, whereas one inside an array spells out
    // re and im.
    const Case cases[] = {
        {std::int16_t{5}, "Short(5)"},
        {std::uint32_t{7}, "UInt(7)"},
        {std::uint8_t{200}, "UChar(200)"},
        {2.0, "Double(2.0)"},
        {std::numeric_limits<double>::quiet_NaN(), "Double(NaN)"},
        {true, "Bool(true)"},
        {std::string("a\"b\n"), "String(\"a\\\"b\\n\")"},
        {TableRef{"./SUB"}, "Table(\"./SUB\")"},
        {Complex{1.0f, -2.5f}, "Complex(1.0, -2.5)"},
        {ArrayValue{{2, 3}, std::vector<double>{0, 1, 2, 3, 4, 5}},
         "Array(ArrayValue { shape: [2, 3], data: Double([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]) })"},
        {ArrayValue{{1}, std::vector<Complex>{{1.0f, 2.0f}}},
         "Array(ArrayValue { shape: [1], data: Complex([Complex { re: 1.0, im: 2.0 }]) })"},
        {ArrayValue{{2}, std::vector<bool>{true, false}}, "Array(ArrayValue { shape: [2], data: Bool([true, false]) })"},
        {ArrayValue{{2}, std::vector<std::string>{"x", "y z"}},
         "Array(ArrayValue { shape: [2], data: String([\"x\", \"y z\"]) })"},
        {ArrayValue{{0}, std::vector<std::int32_t>{}}, "Array(ArrayValue { shape: [0], data: Int([]) })"},
    };
    for (const auto& c : cases) EXPECT_EQ(structural_debug(c.value), c.text);
}

TEST(ValueDebug, RecordsNestAndStayBounded) {
    TableRecord inner;
    inner.set("n", std::int32_t{1});
    TableRecord outer;
    outer.set("sub", inner);
    const std::string text = structural_debug(RecordValue(outer));
    EXPECT_TRUE(text.starts_with("Record(TableRecord { desc: RecordDesc { fields: [RecordDescField { name: \"sub\""))
        << text;
    // The inner record must appear in the outer one's values list, written out with its own
    // description.
    EXPECT_NE(text.find("values: [Record(TableRecord { desc: RecordDesc { fields: [RecordDescField { name: \"n\", "
                        "data_type: Int"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("record_type: 1, values: [Int(1)] })] })")) << text;

    // A deep nesting is cut off, not walked until the stack runs out.
    RecordValue deep = std::int32_t{0};
    // Each pass wraps the previous value in a new one-field record, giving 5000 levels. Moving it
    // avoids copying the whole chain every time.
    for (int i = 0; i < 5000; ++i) {
        TableRecord r;
        r.values.push_back(std::move(deep));
        r.desc.fields.push_back(RecordDescField{"r"});
        deep = std::move(r);
    }
    // The ".." stands where the output stops descending.
    EXPECT_NE(structural_debug(deep).find(".."), std::string::npos);
}
