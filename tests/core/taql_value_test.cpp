// TaQL values: cells in and out, truth, grouping keys, text and debug forms.

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <gtest/gtest.h>

#include "core/storage/value_debug.hpp"
#include "core/table/table.hpp"
#include "core/taql/value.hpp"
#include "test_support.hpp"

using namespace vornakel;
using namespace vornakel::taql;

namespace {

// These one-letter makers fix the kind of a value as well as its number: I(1) and F(1.0) hold the
// same number but are an Int and a Float, and the grouping tests below depend on that difference.
TqValue I(std::int64_t v) { return TqValue::integer(v); }
TqValue F(double v) { return TqValue::real(v); }
TqValue S(std::string v) { return TqValue::str(std::move(v)); }
TqValue B(bool v) { return TqValue::boolean(v); }
// Passes no shape, so a list made here has a single axis. Nested calls give a list of lists, and
// to_record then decides whether the levels stack into one array.
TqValue A(TqValue::Arr v) { return TqValue::arr(std::move(v)); }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(TaqlValue, CellValueOfEveryScalarKind) {
    struct Case {
        RecordValue cell;
        TqValue want;
    };
    // A record cell has no value kind of its own: the case built from this one expects a Str
    // holding the text {"a":1,"b":"x"}.
    TableRecord rec;
    rec.set("a", RecordValue(std::int32_t{1}));
    rec.set("b", RecordValue(std::string("x")));
    // Integer cells of each width widen to Int by value. The UInt case lies above the signed
    // 32-bit range, so a detour through int32 would turn 4000000000 into -294967296. The Float
    // case expects the double nearest to nothing but 0.1f itself, which is not the double 0.1.
    const Case cases[] = {
        {RecordValue(true), B(true)},
        {RecordValue(std::uint8_t{200}), I(200)},
        {RecordValue(std::int16_t{-3}), I(-3)},
        {RecordValue(std::uint16_t{65535}), I(65535)},
        {RecordValue(std::int32_t{-7}), I(-7)},
        {RecordValue(std::uint32_t{4000000000u}), I(4000000000)},
        {RecordValue(std::int64_t{-1099511627773}), I(-1099511627773)},
        {RecordValue(0.1f), F(static_cast<double>(0.1f))},
        {RecordValue(2.5), F(2.5)},
        {RecordValue(Complex(1.5f, -2.0f)), A({F(1.5), F(-2.0)})},
        {RecordValue(DComplex(0.001, 8.0)), A({F(0.001), F(8.0)})},
        {RecordValue(std::string("\xCF\x89mega")), S("\xCF\x89mega")},
        {RecordValue(rec), S("{\"a\":1,\"b\":\"x\"}")},
        {RecordValue(TableRef{"././SUB"}), S("././SUB")},
    };
    // The debug texts are compared, not the values, because a complex cell is not eq to a plain
    // list of its two parts although both print alike. Shape and the complex mark are therefore
    // checked separately in the next test.
    for (const auto& c : cases) EXPECT_EQ(debug(cell_value(c.cell)), debug(c.want)) << structural_debug(c.cell);
}

TEST(TaqlValue, ArrayCellsKeepTheirShape) {
    // A 2x3 Int array cell reads as six Ints in storage order, shaped 2x3,
    // and goes back as an Int64 array of that shape.
    const RecordValue ints(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}});
    // The elements widen from Int32 to Int64 on the way in, and the shape travels beside the flat
    // list. That is why the debug text below shows six numbers with no trace of 2x3.
    const TqValue v = cell_value(ints);
    EXPECT_EQ(debug(v), "Arr([Int(1), Int(2), Int(3), Int(4), Int(5), Int(6)])");
    EXPECT_EQ(v.arr_shape(), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(v.to_record(), RecordValue(ArrayValue{{2, 3}, std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}}));
    // The same numbers in another shape are another grouping key.
    EXPECT_FALSE(v.eq(TqValue::arr(v.as_arr())));
    // Giving the shape back explicitly restores equality: 2 x 3 = 6 elements, so the shape is
    // accepted. The next case asks for 4 x 2 = 8 and falls back to one axis of 6.
    EXPECT_TRUE(v.eq(TqValue::arr(v.as_arr(), {2, 3})));
    // A shape that does not hold the elements is one axis.
    EXPECT_EQ(TqValue::arr(v.as_arr(), {4, 2}).arr_shape(), (std::vector<std::uint32_t>{6}));
    // A complex number is one value: no array of two.
    EXPECT_TRUE(cell_value(RecordValue(Complex(1.5f, -2.0f))).is_complex());
    EXPECT_FALSE(cell_value(RecordValue(Complex(1.5f, -2.0f))).is_array());
    // The mark that makes two numbers one complex value takes part in eq, so the list [1.5, -2.0]
    // and the complex number 1.5-2i are different keys.
    EXPECT_FALSE(cell_value(RecordValue(Complex(1.5f, -2.0f))).eq(A({F(1.5), F(-2.0)})));

    // A complex matrix cell keeps its shape, with its pairs on a last axis.
    const RecordValue cx2(ArrayValue{{2, 1}, std::vector<Complex>{{1, 2}, {3, 4}}});
    // The pair axis goes last, where the numbers of one pair are neighbours: shape {2, 1} becomes
    // {2, 1, 2} and the data reads re, im, re, im as 1, 2, 3, 4.
    EXPECT_EQ(cell_value(cx2).to_record(), RecordValue(ArrayValue{{2, 1, 2}, std::vector<double>{1, 2, 3, 4}}));

    // A complex cell stored back is a Double array of its two parts.
    EXPECT_EQ(cell_value(RecordValue(Complex(1.5f, -2.0f))).to_record(),
              RecordValue(ArrayValue{{2}, std::vector<double>{1.5, -2.0}}));

    // A complex array cell keeps its numbers: the pairs gain an axis.
    const RecordValue cx(ArrayValue{{3}, std::vector<Complex>{{1, 2}, {3, 4}, {5, 6}}});
    EXPECT_EQ(cell_value(cx).to_record(),
              RecordValue(ArrayValue{{3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6}}));
    // Bool and String arrays have no wider type to move to, so they come back equal to the
    // original cell, element type included.
    const RecordValue bools(ArrayValue{{3}, std::vector<bool>{true, false, true}});
    EXPECT_EQ(cell_value(bools).to_record(), bools);
    const RecordValue strs(ArrayValue{{2}, std::vector<std::string>{"a", ""}});
    EXPECT_EQ(cell_value(strs).to_record(), strs);
}

TEST(TaqlValue, ToRecordElementTypes) {
    // Wraps numbers as a Double array cell of the given shape. Array cells compare by element type
    // too, so a case that came back as Int64 would fail against this.
    auto dbl = [](std::vector<std::uint32_t> shape, std::vector<double> v) {
        return RecordValue(ArrayValue{std::move(shape), std::move(v)});
    };
    struct Case {
        TqValue value;
        RecordValue want;
    };
    // A list that mixes kinds becomes Double: true counts as 1.0, and an element that is no
    // number, such as a text, becomes 0.0. An empty list has no element to take a type from and is
    // an Int64 array of shape {0}. A regex or a subtable has no cell form and is stored as the
    // Int64 0.
    const Case cases[] = {
        {B(true), RecordValue(true)},
        {I(-5), RecordValue(std::int64_t{-5})},
        {F(2.5), RecordValue(2.5)},
        {S("x"), RecordValue(std::string("x"))},
        {TqValue::regex(RegexKind::Pattern, "*"), RecordValue(std::int64_t{0})},
        {TqValue::subtable(std::make_shared<TaqlTable>()), RecordValue(std::int64_t{0})},
        {A({}), RecordValue(ArrayValue{{0}, std::vector<std::int64_t>{}})},
        {A({I(1), F(2.5)}), dbl({2}, {1.0, 2.5})},
        {A({B(true), I(2)}), dbl({2}, {1.0, 2.0})},
        {A({B(true), S("x")}), dbl({2}, {1.0, 0.0})},
        {A({S("a"), I(1)}), dbl({2}, {0.0, 1.0})},
        // Equal-shaped numeric lists stack, also two levels deep.
        {A({A({I(1), I(2)}), A({F(3.5), B(true)})}), dbl({2, 2}, {1, 2, 3.5, 1})},
        {A({A({A({I(1)}), A({I(2)})}), A({A({I(3)}), A({I(4)})})}), dbl({2, 2, 1}, {1, 2, 3, 4})},
        // Ragged or mixed lists still follow the plain rule.
        {A({A({I(1), I(2)}), A({I(3)})}), dbl({2}, {0.0, 0.0})},
        {A({A({I(1)}), I(2)}), dbl({2}, {0.0, 2.0})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.to_record(), c.want) << debug(c.value);
}

TEST(TaqlValue, Truthy) {
    // Truth is not emptiness here. The empty text, the empty list and the empty regex are true,
    // and among the numbers tested the zeros are false. NaN counts as true because it does not
    // compare equal to zero, while -0.0 does and is false.
    EXPECT_TRUE(S("").truthy());
    EXPECT_TRUE(A({}).truthy());
    EXPECT_TRUE(F(kNan).truthy());
    EXPECT_FALSE(F(-0.0).truthy());
    EXPECT_FALSE(I(0).truthy());
    EXPECT_TRUE(I(-1).truthy());
    EXPECT_FALSE(B(false).truthy());
    EXPECT_TRUE(TqValue::regex(RegexKind::Regex, "").truthy());
}


TEST(TaqlValue, GroupingKeys) {
    // Setting the lowest payload bit leaves the exponent bits alone, so the result is still a NaN
    // but with another bit pattern. A key comparison by raw bits would split the two.
    const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNan) | 1);
    // Both sides of the subtable case share this one pointer, so the expected false shows that
    // even the same table is not equal to itself as a key.
    const auto sub = TqValue::subtable(std::make_shared<TaqlTable>());
    struct Case {
        TqValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {I(1), F(1.0), false},
        {F(kNan), F(kNan), true},
        // Every NaN is one key, whatever its sign and payload.
        {F(kNan), F(other_nan), true},
        {F(kNan), F(-kNan), true},
        {F(0.0), F(-0.0), false},
        {S("a"), S("a"), true},
        {A({I(1), S("x")}), A({I(1), S("x")}), true},
        {A({I(1)}), A({I(1), I(1)}), false},
        {TqValue::regex(RegexKind::Regex, "a"), TqValue::regex(RegexKind::Pattern, "a"), false},
        {sub, sub, false},
        {B(true), I(1), false},
    };
    for (const auto& c : cases) {
        // Zeros of opposite sign are expected to differ here, although 0.0 == -0.0 holds for
        // doubles, whereas NaNs are expected to match, although NaN != NaN. Key equality is thus
        // not the comparison of numbers.
        EXPECT_EQ(c.a.eq(c.b), c.equal) << debug(c.a) << " vs " << debug(c.b);
        if (c.equal) {
            // The hash map needs equal keys to have equal hashes. The reverse is no requirement,
            // as unequal values may collide, so hashes are compared just for the equal pairs.
            EXPECT_EQ(hash_value(c.a), hash_value(c.b));
        }
    }

    // As map keys: Int 1 and Float 1.0 are two groups, equal NaNs one, and
    // every Subtable a group of its own.
    std::unordered_map<std::vector<TqValue>, int, TqKeyHash, TqKeyEq> groups;
    // Seven keys make five groups: Int 1 twice, Float 1.0 once, NaN twice, and the shared subtable
    // twice as two separate groups.
    for (const TqValue& k : std::vector<TqValue>{I(1), F(1.0), F(kNan), F(kNan), sub, sub, I(1)})
        groups[std::vector<TqValue>{k}]++;
    // The size is read before the lookups below, since operator[] adds an entry for a key it does
    // not find and would change the count.
    EXPECT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[std::vector<TqValue>{I(1)}], 2);
    EXPECT_EQ(groups[std::vector<TqValue>{F(kNan)}], 2);
}

TEST(TaqlValue, Stringify) {
    struct Case {
        TqValue v;
        const char* text;
    };
    // A Float with a whole value prints like an integer and passes through the 64-bit range, so
    // 3.0 gives 3, -0.0 gives 0 and 1e20 is held at 9223372036854775807. A fraction prints without
    // an exponent, as 1e-7 shows. Arrays, queries and regexes print a fixed marker in place of
    // their contents.
    const Case cases[] = {
        {B(true), "true"},       {B(false), "false"},    {I(-42), "-42"},
        {F(3.0), "3"},           {F(-0.0), "0"},         {F(1e20), "9223372036854775807"},
        {F(-1e300), "-9223372036854775808"},             {F(2.5), "2.5"},
        {F(1e-7), "0.0000001"},  {F(kNan), "NaN"},        {F(kInf), "inf"},
        {F(-kInf), "-inf"},       {S("a'b"), "a'b"},      {A({I(1)}), "[array]"},
        {TqValue::subtable(std::make_shared<TaqlTable>()), "[query]"},
        {TqValue::regex(RegexKind::Regex, "x"), "[regex]"},
    };
    for (const auto& c : cases) EXPECT_EQ(stringify(c.v), c.text) << debug(c.v);
}

TEST(TaqlValue, DebugForms) {
    struct Case {
        TqValue v;
        const char* text;
    };
    const Case cases[] = {
        {B(true), "Bool(true)"},
        {I(-5), "Int(-5)"},
        {F(3.0), "Float(3.0)"},
        {F(0.1), "Float(0.1)"},
        {F(1e-4), "Float(0.0001)"},
        {F(5e-5), "Float(5e-5)"},
        {F(1e16), "Float(1e16)"},
        {F(9999999999999998.0), "Float(9999999999999998.0)"},
        {F(-2.5e-7), "Float(-2.5e-7)"},
        {F(kNan), "Float(NaN)"},
        {F(-kInf), "Float(-inf)"},
        {S("a\"b\\\t\n\x01"), "Str(\"a\\\"b\\\\\\t\\n\\u{1}\")"},
        {A({}), "Arr([])"},
        {A({I(1), A({S("x")})}), "Arr([Int(1), Arr([Str(\"x\")])])"},
        {TqValue::regex(RegexKind::SqlPattern, "a%"), "Regex(SqlPattern, \"a%\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.v), c.text);
    // One column with one cell gives nrows 1. The text names the columns and the row count but not
    // the cell 7.
    TaqlTable t;
    t.colnames = {"n"};
    t.columns = {{RecordValue(std::int64_t{7})}};
    EXPECT_EQ(debug(TqValue::subtable(std::make_shared<TaqlTable>(t))), "Subtable(colnames: [\"n\"], nrows: 1)");
}

TEST(TaqlValue, SaturatingConversion) {
    EXPECT_EQ(saturating_i64(kNan), 0);
    EXPECT_EQ(saturating_i64(kInf), INT64_MAX);
    EXPECT_EQ(saturating_i64(-kInf), INT64_MIN);
    // 9223372036854775808.0 is 2^63, one more than INT64_MAX, and a plain cast of it would be
    // undefined behaviour. Its negative fits exactly. The next lower double, 2^63 - 1024, must
    // pass unchanged, which catches a limit set too low.
    EXPECT_EQ(saturating_i64(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(saturating_i64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(saturating_i64(9223372036854774784.0), 9223372036854774784);
    // Truncation goes towards zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ(saturating_i64(-2.7), -2);
}

// Every column of the reference tables, read through the table engine, turns
// into values and back into cells that hold the same numbers and texts.
TEST(TaqlValue, ReferenceTableCells) {
    // Declares root as the reference tables folder, or skips the whole test when there is none. It
    // expands to several statements, so it has to stand at the top level of the test body.
    VORNAKEL_REQUIRE_FIXTURES(root);
    for (const char* name : {"ssm_scalars.tab", "ism_scalars.tab", "ssm_arrays.tab", "tiledcolumnstman.tab",
                             "tiledshapestman.tab", "tiledcellstman.tab", "small.ms"}) {
        SCOPED_TRACE(name);
        const auto t = Table::open(root / name);
        for (std::size_t c = 0; c < t->colnames().size(); ++c) {
            const ColumnDesc& desc = t->desc().columns[c];
            // Reduces an array column's type to the type of its elements, so scalar and array
            // columns share the checks below.
            const DataType elem = element_type(desc.data_type);
            const bool complex = elem == DataType::Complex || elem == DataType::DComplex;
            for (std::uint64_t r = 0; r < t->nrows(); ++r) {
                RecordValue cell;
                try {
                    // A row may have no value in a column, which getcell reports by throwing. Such
                    // rows have nothing to convert and are passed over.
                    cell = t->getcell(c, r);
                } catch (const TableReadError&) {
                    continue;  // undefined cells
                }
                const TqValue v = cell_value(cell);
                const RecordValue back = v.to_record();
                const auto* arr = cell.if_<ArrayValue>();
                // An empty complex array has no pairs to check and takes the general path further
                // down.
                if (complex && arr && arr->size() > 0) {
                    // Complex array cells come back as a Double array of
                    // (re, im) pairs: nothing turns into zeros.
                    const auto& a = back.as<ArrayValue>();
                    // The expected shape is the cell's own with a last axis of 2. This is an
                    // ASSERT because the indexing below relies on the size it implies.
                    std::vector<std::uint32_t> pairs = arr->shape;
                    pairs.push_back(2);
                    ASSERT_EQ(a.shape, pairs) << desc.name;
                    const auto& d = std::get<std::vector<double>>(a.data);
                    const auto elems = arr->elements();
                    // Element k of the cell has its parts at 2k and 2k + 1, so element 3 is
                    // compared with d[6] and d[7].
                    for (std::size_t k = 0; k < elems.size(); ++k) {
                        const auto z = cell_value(elems[k]).as_arr();
                        EXPECT_EQ(d[2 * k], z[0].as_float());
                        EXPECT_EQ(d[2 * k + 1], z[1].as_float());
                    }
                    continue;
                }
                // Everything else reads back as the same value, held in the
                // widest type of its kind; a complex number as its two parts.
                if (v.is_complex()) EXPECT_EQ(cell_value(back).as_arr(), v.as_arr()) << desc.name << " row " << r;
                else EXPECT_EQ(cell_value(back), v) << desc.name << " row " << r;
                // The type a cell should come back as: Bool and String stay, both float widths
                // become Double and the remaining types Int64. A complex scalar already wants an
                // array type, and array_type_of below is not reached with it, as nonempty complex
                // arrays have left the loop body by then.
                const DataType want = complex                  ? DataType::ArrayDouble
                                      : elem == DataType::Bool   ? DataType::Bool
                                      : elem == DataType::String ? DataType::String
                                      : elem == DataType::Float || elem == DataType::Double
                                          ? DataType::Double
                                          : DataType::Int64;
                const DataType got = back.data_type();
                // An empty array gets no type check, because a list without elements is stored as
                // Int64 whatever the column holds.
                if (!arr) {
                    EXPECT_EQ(got, want) << desc.name;
                } else if (arr->size() > 0) {
                    EXPECT_EQ(got, *array_type_of(want)) << desc.name;
                }
            }
        }
    }
}
