/*
 * Exercises unit strings and the quantities built on them. parse_unit turns a text into a scale
 * factor, the exponents of the base units and the trimmed text, and Quantity relies on these for
 * conversion, powers, roots, products and equality. Failures arrive as UnitError, whose message or
 * kind the two helpers extract for comparison. Exponents are 32-bit, and a result outside the
 * accepted range has to be refused, not wrapped, whether it comes from parsing or from arithmetic.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/quanta/unit.hpp"

using namespace vornakel;

namespace {

std::string parse_error(std::string_view text) {
    try {
        parse_unit(text);
    } catch (const UnitError& e) {
        return e.message();
    }
    // Stands in for a message, so a text that parses against expectation shows up as a plain
    // mismatch.
    return "(parsed)";
}

UnitErrorKind error_kind(auto&& f) {
    try {
        f();
    } catch (const UnitError& e) {
        return e.kind();
    }
    // Records the failure without ending the test. The value returned below is only a filler, and
    // the test fails even if Parse was the kind expected.
    ADD_FAILURE() << "no error";
    return UnitErrorKind::Parse;
}

}  // namespace

TEST(ParseUnit, ExponentsFactorAndText) {
    struct Case { const char* text; const char* canonical; double factor; const char* kept; };
    const double arcsec = 4.84813681109536e-06;
    // The canonical form lists base units in a fixed order, whatever the order in the text. An
    // exponent covers the prefix too, so km-2 has the factor 1000^-2 = 1e-6. A caret or minus with
    // no digits after it counts as exponent 1, and exponent 0 removes both the unit and its
    // factor. A full unit name wins over a prefix: d is the day, while dm is a tenth of a metre
    // and dam ten metres.
    const Case cases[] = {
        {"km/s", "m.s-1", 1000, "km/s"},
        {"(m/s)2", "m2.s-2", 1, "(m/s)2"},
        {"(m/s)^2", "m2.s-2", 1, "(m/s)^2"},
        {"kg.m2/s2", "m2.kg.s-2", 1, "kg.m2/s2"},
        {"m/s.kg", "m.kg.s-1", 1, "m/s.kg"},  // one precedence, left to right
        {"m/s/s", "m.s-2", 1, "m/s/s"},
        {"m*s", "m.s", 1, "m*s"},
        {"T", "kg.s-2.A-1", 1, "T"},           // the tesla, not the tera prefix
        {"Tm", "m", 1e12, "Tm"},
        {"h", "s", 3600, "h"},
        {"hPa", "m-1.kg.s-2", 100, "hPa"},
        {"d", "s", 86400, "d"},
        {"dm", "m", 0.1, "dm"},
        {"dam", "m", 10, "dam"},
        {"kkm", "m", 1e3 * 1e3, "kkm"},
        {"kpc", "m", 3.085677581491367e+19, "kpc"},
        {"mas", "rad", 4.8481368110953594e-09, "mas"},
        {"marcsec", "rad", 0.001 * arcsec, "marcsec"},
        {"\u00B5m", "m", 1e-06, "\u00B5m"},
        {"\u00B5s", "s", 1e-06, "\u00B5s"},
        {"MHz", "s-1", 1e6, "MHz"},
        {"Gyr", "s", 1e9 * 31557600, "Gyr"},
        {"mmol", "mol", 0.001, "mmol"},
        {"%", "", 0.01, "%"},
        {"m-", "m", 1, "m-"},
        {"m^", "m", 1, "m^"},
        {"m^-2", "m-2", 1, "m^-2"},
        {"m0", "", 1, "m0"},
        {"km-0", "", 1, "km-0"},
        {"km-2", "m-2", 1e-6, "km-2"},
        {"m2147483647", "m2147483647", 1, "m2147483647"},
        {"  km \t", "m", 1000, "km"},
        {"\u3000km\u00A0", "m", 1000, "km"},
        {"", "", 1, ""},
        {" \u2003 ", "", 1, ""},
    };
    for (const auto& c : cases) {
        Unit u;
        ASSERT_NO_THROW(u = parse_unit(c.text)) << c.text;
        EXPECT_EQ(u.canonical_string(), c.canonical) << c.text;
        EXPECT_DOUBLE_EQ(u.factor, c.factor) << c.text;
        // The text is kept as written apart from outer white space: the caret in "(m/s)^2"
        // survives, the blanks around "km" do not.
        EXPECT_EQ(u.text, c.kept) << c.text;
    }
    // Compared exactly, because 0.001 times the arcsec factor comes so close that the few-ULP
    // margin of EXPECT_DOUBLE_EQ could accept either.
    EXPECT_EQ(parse_unit("mas").factor, 4.8481368110953594e-09);  // the row, not milli-arcsec
}

TEST(ParseUnit, Messages) {
    struct Case { std::string text; std::string message; };
    // An invalid string is quoted whole and escaped, so a tab appears as \t, but an unknown unit
    // is quoted by its name alone: m.foo"x reports just foo. Two prefixes are accepted, as kkm
    // shows above, and three are not. A plus sign does not introduce an exponent, though a minus
    // does.
    const Case cases[] = {
        {"m s", R"(invalid unit string "m s")"},
        {"m+2", R"(invalid unit string "m+2")"},
        {"m\ts", R"(invalid unit string "m\ts")"},
        {"*m", R"(expected a unit name, found "*")"},
        {"m/", R"(expected a unit name, found "")"},
        {"m/2", R"(expected a unit name, found "2")"},
        {"(m", "unbalanced parentheses in unit"},
        {"(m/s]", "unbalanced parentheses in unit"},
        {"m)", "invalid unit string \"m)\""},
        {"kkkm", R"(unknown unit "kkkm")"},
        {"furlong", R"(unknown unit "furlong")"},
        {"m.foo\"x", R"(unknown unit "foo")"},
        {" km/parsec ", R"(unknown unit "parsec")"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(ParseUnit, ExponentsOutOfRangeAreRefused) {
    // Unchecked, the digit run wraps and m99999999999 reads as m-1.
    const std::string cases[] = {
        "m99999999999", "m2147483648", "m-2147483648", "(m2)1073741824", "m2147483647.m", "m-2147483647/m2",
        "(m65536)65536",
    };
    // 2147483647 is the largest exponent that parses. Some rows pass it only when parts combine:
    // (m2)1073741824 makes 2 * 2^30 = 2^31, m2147483647.m adds one more, and (m65536)65536 gives
    // 2^32, which would wrap to 0 in 32 bits and look like a unit without dimensions.
    for (const auto& text : cases) {
        EXPECT_EQ(parse_error(text), "unit exponent out of range in \"" + text + "\"") << text;
        EXPECT_EQ(error_kind([&] { parse_unit(text); }), UnitErrorKind::ExponentRange) << text;
    }
}

TEST(ParseUnit, DeepNestingNeedsNoMachineStack) {
    // A parser that recursed once per parenthesis would need 100000 nested calls here and could
    // exhaust the stack.
    const std::string open(100000, '(');
    const std::string close(100000, ')');
    EXPECT_EQ(parse_error(open + "m"), "unbalanced parentheses in unit");
    // With nothing inside the parentheses, the missing name is reported before the missing
    // closers.
    EXPECT_EQ(parse_error(open), R"(expected a unit name, found "")");
    // The exponent after the last parenthesis applies to the whole group, so km is squared and its
    // factor becomes 1e6.
    const Unit u = parse_unit(open + "km" + close + "2");
    EXPECT_EQ(u.canonical_string(), "m2");
    EXPECT_DOUBLE_EQ(u.factor, 1e6);
}

TEST(Quantity, ValueIn) {
    EXPECT_EQ(Quantity::make("km", 1).value_in("m"), 1000);
    EXPECT_DOUBLE_EQ(Quantity::make("deg", 90).value_in("rad"), M_PI / 2);
    // The target is trimmed before parsing. 36 km/h is 36 * 1000 / 3600 = 10 m/s.
    EXPECT_DOUBLE_EQ(Quantity::make("km/h", 36).value_in(" m/s "), 10);
    try {
        Quantity::make("m", 1).value_in(" s ");
        FAIL();
    } catch (const UnitError& e) {
        EXPECT_EQ(e.kind(), UnitErrorKind::NotConforming);
        EXPECT_EQ(e.message(), "unit s is not conforming to m");
    }
    // An unknown target is a parse error. Conformance is a question only for units that parse.
    EXPECT_EQ(error_kind([] { Quantity::make("m", 1).value_in("furlong"); }), UnitErrorKind::Parse);
}

TEST(Quantity, CanonicalString) {
    struct Case { const char* unit; const char* canonical; };
    // Derived units expand to base units, and scale is not part of the string. In Jy, a power per
    // area and frequency, the metres cancel and kg.s-2 is left.
    const Case cases[] = {{"N", "m.kg.s-2"}, {"Hz", "s-1"}, {"deg", "rad"}, {"Jy", "kg.s-2"},
                          {"F", "m-2.kg-1.s4.A2"}, {"ppm", ""}, {"cd.mol/K", "K-1.mol.cd"}};
    for (const auto& c : cases) EXPECT_EQ(parse_unit(c.unit).canonical_string(), c.canonical) << c.unit;
}

TEST(Quantity, Root) {
    struct Case { const char* unit; double value; std::int32_t n; const char* text; double result; };
    // The value is scaled to base units before the root is taken, so the result has factor 1: 4
    // km2 is 4e6 m2, whose square root is 2000 m. A negative index inverts as well, so 16 m4 with
    // index -2 gives 1/4 and m-2. For 4 % it is the root of 0.04, 0.2.
    const Case cases[] = {
        {"km2", 4, 2, "m", 2000}, {"m4", 16, -2, "m-2", 0.25}, {"m3", 27, 3, "m", 3},
        {"m-6.s3", 64, -3, "m2.s-1", 0.25}, {"%", 4, 2, "", 0.2},
    };
    for (const auto& c : cases) {
        const Quantity r = Quantity::make(c.unit, c.value).root(c.n);
        EXPECT_EQ(r.unit.text, c.text) << c.unit;
        EXPECT_EQ(r.unit.factor, 1) << c.unit;
        EXPECT_EQ(r.unit.dims, parse_unit(c.text).dims) << c.unit;
        EXPECT_DOUBLE_EQ(r.value, c.result) << c.unit;
    }
    // An exponent the index does not divide has no unit to give.
    const std::pair<const char*, std::int32_t> refused[] = {{"m", 2}, {"Hz", 2}, {"Jy", 2}, {"m-3", 2}, {"m2", 3},
                                                            {"m2.s", -2}};
    for (const auto& [unit, n] : refused) {
        EXPECT_EQ(error_kind([&] { Quantity::make(unit, 4).root(n); }), UnitErrorKind::RootDimensions) << unit;
    }
    try {
        Quantity::make("Hz", 4).root(2);
        ADD_FAILURE() << "sqrt of Hz was taken";
    } catch (const UnitError& e) {
        EXPECT_STREQ(e.what(), "Illegal unit dimensions for root: Hz (s-1) has an exponent that 2 does not divide");
    }
    // The dimensions divide evenly, so a negative value under an even root is no UnitError and
    // comes out as NaN.
    EXPECT_TRUE(std::isnan(Quantity::make("m2", -4).root(2).value));
    Quantity most_negative;
    // Set directly, because the parser refuses -2147483648. Dividing it by -1 would give 2^31,
    // which does not fit in 32 bits, while dividing it by itself gives 1, a plain metre.
    most_negative.unit.dims[0] = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(error_kind([&] { most_negative.root(-1); }), UnitErrorKind::ExponentRange);
    EXPECT_EQ(most_negative.root(std::numeric_limits<std::int32_t>::min()).unit.text, "m");
}

TEST(Quantity, PowerProductAndQuotient) {
    const Quantity p = Quantity::make("m", 3).pow(2);
    // The base text goes in parentheses so that the exponent covers all of it when the text is
    // parsed again, even if it is a product.
    EXPECT_EQ(p.unit.text, "(m)2");
    EXPECT_EQ(p.unit.canonical_string(), "m2");
    EXPECT_EQ(p.value, 9);
    const Quantity d = Quantity::make("", 2).pow(3);
    EXPECT_EQ(d.unit.text, "()3");
    EXPECT_EQ(d.value, 8);
    const Quantity k = Quantity::make("km", 2).pow(-2);
    EXPECT_EQ(k.unit.factor, 1e-6);
    EXPECT_EQ(k.value, 0.25);

    // A quotient puts the divisor in parentheses because unit text reads left to right with one
    // precedence: without them, dividing by m.s would divide by m and multiply by s. An empty unit
    // adds neither a dot nor a slash on the right-hand side.
    const Quantity m = Quantity::make("m", 2), s = Quantity::make("s", 4), none = Quantity::make("", 5);
    EXPECT_EQ(m.times(s).unit.text, "m.s");
    EXPECT_EQ(m.times(none).unit.text, "m");
    EXPECT_EQ(none.times(s).unit.text, "s");
    EXPECT_EQ(m.over(s).unit.text, "m/(s)");
    EXPECT_EQ(m.over(s).value, 0.5);
    EXPECT_EQ(m.over(none).unit.text, "m");
    EXPECT_EQ(none.over(m).unit.text, "/(m)");
    EXPECT_EQ(Quantity::make("km", 1).over(Quantity::make("h", 1)).unit.factor, 1000.0 / 3600);

    const Quantity big = Quantity::make("m2147483647", 1);
    EXPECT_EQ(error_kind([&] { big.times(big); }), UnitErrorKind::ExponentRange);
    // Dividing subtracts exponents, so taking away -1 pushes the maximum over by one.
    EXPECT_EQ(error_kind([&] { big.over(Quantity::make("m-1", 1)); }), UnitErrorKind::ExponentRange);
    // 2 * 2^30 = 2^31, one past the largest 32-bit exponent.
    EXPECT_EQ(error_kind([&] { Quantity::make("m2", 1).pow(1 << 30); }), UnitErrorKind::ExponentRange);
    try {
        big.times(big);
    } catch (const UnitError& e) {
        // Arithmetic has no source string to quote, so the message lacks the quoted text that
        // parse errors append.
        EXPECT_EQ(e.message(), "unit exponent out of range");
    }
}

// Equality is relative to the larger value, both in the left one's unit: an
// absolute tolerance in SI units would make any two small quantities equal.
TEST(Quantity, EqualityIsRelative) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double a;
        const char* unit_a;
        double b;
        const char* unit_b;
        bool equal;
    };
    // The rows put the relative tolerance between 1e-13 and 1e-11. Because it scales with the
    // values, 0 and 1e-300 differ. Equal infinities need care, since inf - inf is NaN and a test
    // of the difference alone would call them unequal.
    const Case cases[] = {
        {1, "Jy", -5e6, "Jy", false},
        {1, "pm", 2, "pm", false},
        {1, "mas", 1.0001, "mas", false},
        {1e-14, "m", 2e-14, "m", false},
        {1, "km", 1000, "m", true},
        {1000, "m", 1, "km", true},
        {0, "m", 0, "m", true},
        {0, "m", -0.0, "m", true},
        {0, "m", 1e-300, "m", false},
        {1, "m", 1 + 1e-15, "m", true},
        {1, "m", 1 + 1e-13, "m", true},
        {1, "m", 1 + 1e-11, "m", false},
        {1e300, "km", 1e303, "m", true},
        {1, "m", 1, "s", false},
        {inf, "m", inf, "m", true},
        {inf, "m", -inf, "m", false},
        {std::nan(""), "m", std::nan(""), "m", false},
    };
    for (const Case& c : cases) {
        const Quantity a = Quantity::make(c.unit_a, c.a), b = Quantity::make(c.unit_b, c.b);
        EXPECT_EQ(a.equals(b), c.equal) << c.a << " " << c.unit_a << " vs " << c.b << " " << c.unit_b;
        // Compared the other way round too, since the left operand's unit is the one used and the
        // answer must not depend on it.
        EXPECT_EQ(b.equals(a), c.equal) << c.b << " " << c.unit_b << " vs " << c.a << " " << c.unit_a;
    }
}

TEST(Quantity, IntPowBySquaring) {
    EXPECT_EQ(int_pow(10, 3), 1000);
    // Exactly the reciprocal of 100. Multiplying a rounded 0.1 by itself would not guarantee that.
    EXPECT_EQ(int_pow(10, -2), 1 / 100.0);
    EXPECT_EQ(int_pow(2, 0), 1);
    // The minimum has no positive counterpart in 64 bits, so a plain negation of the exponent
    // would overflow. The maximum in the next check is odd, hence -1.
    EXPECT_EQ(int_pow(1, std::numeric_limits<std::int64_t>::min()), 1);
    EXPECT_EQ(int_pow(-1, std::numeric_limits<std::int64_t>::max()), -1);
}

TEST(UnitTables, SizesAndOrder) {
    // The sizes are asserted, which ends the test before front, back or index 14 touch a table
    // that is too short.
    ASSERT_EQ(unit_table().size(), 55u);
    ASSERT_EQ(prefix_table().size(), 21u);
    EXPECT_EQ(unit_table().front().name, "pct");
    EXPECT_EQ(unit_table().back().name, "mas");
    EXPECT_EQ(prefix_table().front().symbol, "da");
    EXPECT_EQ(prefix_table()[14].symbol, "\u00B5");
    EXPECT_EQ(prefix_table()[14].name, "micro");
    // Every row is found by its own name, with its own exponents and factor.
    for (const UnitRow& row : unit_table()) {
        // Catches a name that is read as a prefix and a shorter unit instead of as its own row,
        // for example cd taken as c plus d.
        const Unit u = parse_unit(row.name);
        EXPECT_EQ(u.dims, row.dims) << row.name;
        EXPECT_EQ(u.factor, row.factor) << row.name;
    }
}
