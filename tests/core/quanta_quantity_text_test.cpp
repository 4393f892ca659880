/*
 * Covers the text side of quantities: writing numbers with a given count of significant digits,
 * splitting a string into number and unit, and writing a quantity in plain or display form. Plain
 * form is a number at five digits, a space and the unit. Display form depends on the unit: times
 * become hh:mm:ss within one day, angles become signed degrees, minutes and seconds, and other
 * units keep the number-and-unit shape with more digits. Rounding carries, signed zeros and values
 * that are not finite get rows of their own.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/quanta/quantity_text.hpp"

using namespace vornakel;

TEST(FormatG, WorkedValues) {
    struct Case { double x; const char* sig5; const char* sig6; };
    // Scientific form starts once the exponent, after rounding, reaches the digit count. 99999.5
    // rounds to 100000 at five digits and becomes 1e+05, while six digits hold it as it is. Small
    // values stay in fixed form down to an exponent of minus the digit count, so 1e-6 is 1e-06 at
    // five digits but 0.000001 at six. Negative zero loses its sign.
    const Case cases[] = {
        {1234.5, "1234.5", "1234.5"},
        {0.0001234, "0.0001234", "0.0001234"},
        {1e21, "1e+21", "1e+21"},
        {123456, "1.2346e+05", "123456"},
        {99999.5, "1e+05", "99999.5"},
        {-0.5, "-0.5", "-0.5"},
        {1e-5, "0.00001", "0.00001"},
        {1e-6, "1e-06", "0.000001"},
        {100, "100", "100"},
        {0.1 + 0.2, "0.3", "0.3"},
        {3.14159265, "3.1416", "3.14159"},
        {299792458, "2.9979e+08", "2.99792e+08"},
        {12345.5, "12346", "12345.5"},
        {0.0, "0", "0"},
        {-0.0, "0", "0"},
        {1.5e-300, "1.5e-300", "1.5e-300"},
        {1.7976931348623157e308, "1.7977e+308", "1.79769e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
        // Infinities and subnormals: the power of ten would overflow.
        {HUGE_VAL, "inf", "inf"},
        {-HUGE_VAL, "-inf", "-inf"},
        {5e-320, "5e-320", "5e-320"},
        {-4.9406564584124654e-324, "-5e-324", "-5e-324"},
        {1.23456789e-310, "1.2346e-310", "1.23457e-310"},
        {2.2250738585072009e-308, "2.2251e-308", "2.22507e-308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_g(5, c.x), c.sig5) << c.x;
        EXPECT_EQ(format_g(6, c.x), c.sig6) << c.x;
    }
}

// An e straight after the number commits to an exponent. "2e5Hz" is 200000 Hz, but "2eV" is
// refused instead of falling back to 2 with the unit eV. A number without a unit is accepted, a
// unit without a number is not.
TEST(SplitQuantityString, NumberAndUnit) {
    struct Case { const char* text; double number; const char* unit; };
    const Case cases[] = {
        {"1.5Jy", 1.5, "Jy"}, {" -3 km/s ", -3, "km/s"}, {"+2.5E3m", 2500, "m"}, {"2e5Hz", 200000, "Hz"},
        {"12", 12, ""},       {".5 rad", 0.5, "rad"},     {"7.\u3000d\u3000", 7, "d"},
        // Signed exponents.
        {"1e-3 m", 0.001, "m"}, {"2.5e+2 s", 250, "s"},   {"1.5E-3km", 0.0015, "km"},
        {"-4E+0Jy", -4, "Jy"},  {"7e-1/s", 0.7, "/s"},
    };
    for (const auto& c : cases) {
        const auto s = split_quantity_string(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->number, c.number) << c.text;
        EXPECT_EQ(s->unit, c.unit) << c.text;
    }
    // The number reads as the nearest double, on the quick path and off it.
    for (const char* text : {"0.1", "4.35", "123456789012345", "1234567890123456789", "9007199254740993",
                             "1e22", "1e23", "0.000001234", "00012.50", "1.7976931348623157e308", "1e400",
                             "2.2250738585072011e308", "0.30000000000000004", "0.000000000000000000000000000000000000001", "1e0022", "123.456e10", "1e-22", "4.35e-5", "1e-23", "1e+22", "1.7976931348623157e-308",
                             "123456789012345678e-5", "1e-400", "1e-0022", "2.5E+2"}) {
        const auto s = split_quantity_string(text);
        ASSERT_TRUE(s) << text;
        // parse_f64 is the reference and the match has no tolerance. 9007199254740993 is 2^53 + 1,
        // which no double holds, and 1e22 is the last power of ten that a double holds exactly, so
        // the rows step to either side of it.
        EXPECT_EQ(s->number, *parse_f64(text)) << text;
    }
    // Negative zero compares equal to zero, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(split_quantity_string("-0 m")->number));
    for (const char* text : {"2eV", "3x", "m", ".", "1.2.3 m", "", "+", " - 3", "1e", "e5", "5e-m", "1e+", "1e-",
                             "1e--3", "1e+-3"})
        EXPECT_FALSE(split_quantity_string(text)) << text;
}

TEST(QuantityText, PlainForm) {
    EXPECT_EQ(plain_text(Quantity::make("km", 1.5)), "1.5 km");
    EXPECT_EQ(plain_text(Quantity::make("m", 2.0 / 3)), "0.66667 m");
    EXPECT_EQ(plain_text(Quantity::make("Hz", 123456)), "1.2346e+05 Hz");
    // The separating space stays even when there is no unit to follow it.
    EXPECT_EQ(plain_text(Quantity::make("", 5)), "5 ");
}

TEST(QuantityText, DisplayForm) {
    struct Case { const char* unit; double value; const char* text; };
    // Times drop whole days, so 1.5 d reads 12:00:00 and -0.25 d is 18:00:00 of the day before.
    // Angles are not reduced: 400 degrees stays +400, with a sign and at least three degree
    // digits. 0.5 rad is 28.6479 degrees, that is 28 degrees, 38 minutes and 52 seconds.
    const Case cases[] = {
        {"d", 0.5, "12:00:00"},   {"d", 1.5, "12:00:00"},     {"d", -0.25, "18:00:00"},
        {"s", 3600, "01:00:00"},  {"s", 59.4, "00:00:59"},    {"h", 1.75, "01:45:00"},
        {"rad", 0.5, "+028.38.52"}, {"deg", -90, "-090.00.00"}, {"deg", 400, "+400.00.00"},
        {"rad", -0.0, "+000.00.00"}, {"deg", 12345.5, "+12345.30.00"},
        {"Hz", 123456, "123456 Hz"}, {"", 0.25, "0.25 "},     {"m/s", 1, "1 m/s"},
        // A rounded 60 carries into the minute, hour and degree.
        {"s", 59.6, "00:01:00"},  {"s", 3599.5, "01:00:00"},
        {"deg", 45 + 29 / 60.0 + 59.6 / 3600, "+045.30.00"},
        {"deg", 89 + 59 / 60.0 + 59.7 / 3600, "+090.00.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(Quantity::make(c.unit, c.value)), c.text) << c.unit << c.value;
}

// The time of day lies in [00:00:00, 24:00:00): what rounds up to the full
// day is the start of the next one; values that are not finite say so.
TEST(QuantityText, TimeOfDayTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double days; const char* text; };
    // 86399.6 s rounds to 86400 and must wrap to 00:00:00, while 86399.4 s stays at 23:59:59. The
    // row with -1e-17 is subtler: 1 - 1e-17 is exactly 1.0 in a double, so taking the fraction of
    // the day can itself yield a full day.
    const Case cases[] = {
        {86399.6 / 86400, "00:00:00"},  {86399.4 / 86400, "23:59:59"}, {-1e-12 / 86400, "00:00:00"},
        {-1e-17, "00:00:00"},           {-0.6 / 86400, "23:59:59"},    {51544 + 86399.7 / 86400, "00:00:00"},
        {-0.0, "00:00:00"},             {1.0, "00:00:00"},             {0.75, "18:00:00"},
        {nan, "nan"},                   {-nan, "nan"},                 {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(time_of_day_text(c.days), c.text) << c.days;
    EXPECT_EQ(display_text(Quantity::make("s", -1e-12)), "00:00:00");
    EXPECT_EQ(display_text(Quantity::make("h", nan)), "nan");
}

TEST(QuantityText, NonFiniteValuesStayDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(angle_text(-inf), "-inf");
    // The angle form puts its sign before NaN as well, whereas a time of day gives plain "nan".
    EXPECT_EQ(angle_text(nan), "+nan");
    // 1e300 rad is about 5.7296e301 degrees, far beyond any integer type. Only the leading digits
    // are checked.
    EXPECT_EQ(angle_text(1e300).substr(0, 4), "+572");
}
