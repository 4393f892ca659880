/*
 * Checks how table records turn into bytes and back, in two forms: the bare keyword-set stream and
 * the table cell, which puts a magic word in front. Most tests build a record or hand-write a
 * stream through Writer, pass it through the write or read functions, then compare whole records,
 * exact bytes or error text. Small helpers do the shared work: one pair writes and reads while
 * checking that nothing is left open or unread, another turns an expected RecordError into a
 * value. A sample record with many field types feeds both the round trips and the damage tests, so
 * changing it changes what those tests cover.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/record.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::hex;

namespace {

// Runs f and hands back the RecordError it throws, so one call can be checked for both kind and
// text. An exception of another type is not caught and ends the test.
template <class F>
RecordError catch_record(F&& f) {
    try {
        f();
    } catch (const RecordError& e) {
        return e;
    }
    // Reached only when f returned normally. The failure is recorded without stopping, and a
    // RecordError with an empty message lets the caller's own comparisons still run.
    ADD_FAILURE() << "no RecordError";
    return RecordError::message("");
}

// Copies the text into a std::string for two reasons: callers pass a temporary error that dies at
// the end of the expression, and EXPECT_EQ on two char pointers would compare addresses instead of
// characters.
std::string what(const RecordError& e) { return e.what(); }

// Writes one record in the keyword-set form, big-endian unless le is set. An object whose start
// was not matched by an end shows up as a nonzero open_objects count before the buffer is taken.
std::vector<std::uint8_t> write_record_bytes(const TableRecord& r, bool le = false) {
    Writer w(le);
    write_table_record(w, r);
    EXPECT_EQ(w.open_objects(), 0u);
    return w.take();
}

// Counterpart of write_record_bytes; le must match the order used for writing. The remaining check
// catches a reader that stops early and still returns a plausible record.
TableRecord read_record_bytes(const std::vector<std::uint8_t>& b, bool le = false) {
    Reader r(b, 0, le);
    TableRecord rec = TableRecord::read(r);
    EXPECT_EQ(r.remaining(), 0u);
    return rec;
}

// Builds a description entry as it looks after being read: array types get an empty shape and
// Table gets an empty description name. Whole-record comparisons include descriptions, so leaving
// these unset would make equal data compare unequal.
RecordDescField field(std::string name, DataType t) {
    RecordDescField f;
    f.name = std::move(name);
    f.data_type = t;
    if (is_array_type(t)) f.shape = std::vector<std::int64_t>{};
    if (t == DataType::Table) f.table_desc_name = std::string();
    return f;
}

// A record whose description carries what the reader fills in (empty shapes
// and table-description names), so that it survives a round trip unchanged.
TableRecord sample_record() {
    // Three levels are built from the inside out, because each outer description needs a copy of
    // the finished inner one. Here inner holds one array, and mid holds inner next to an Int and a
    // String.
    TableRecord inner;
    inner.desc.fields = {field("d", DataType::ArrayInt)};
    inner.values = {ArrayValue{{3}, std::vector<std::int32_t>{1, 2, 3}}};
    TableRecord mid;
    mid.desc.fields = {field("a", DataType::Int), field("b", DataType::String), field("c", DataType::Record)};
    mid.desc.fields[2].sub_desc = inner.desc;
    mid.values = {std::int32_t{1}, std::string("two"), inner};
    TableRecord empty_sub;

    TableRecord r;
    r.record_type = 3;
    // Fields and values are matched by position, 20 of each. The indexed assignments below rely on
    // this order: 2 is "i16", 13 is "rec", 14 is "none" and 16 is "af". Inserting a field in the
    // middle means renumbering them.
    r.desc.fields = {
        field("b", DataType::Bool),        field("u8", DataType::UChar),       field("i16", DataType::Short),
        field("u16", DataType::UShort),    field("i32", DataType::Int),        field("u32", DataType::UInt),
        field("i64", DataType::Int64),     field("f32", DataType::Float),      field("f64", DataType::Double),
        field("c64", DataType::Complex),   field("c128", DataType::DComplex),  field("s", DataType::String),
        field("tab", DataType::Table),     field("rec", DataType::Record),     field("none", DataType::Record),
        field("ab", DataType::ArrayBool),  field("af", DataType::ArrayDouble), field("as", DataType::ArrayString),
        field("ac", DataType::ArrayComplex), field("a64", DataType::ArrayInt64),
    };
    r.desc.fields[2].comment = "a comment";
    r.desc.fields[13].sub_desc = mid.desc;
    // An empty description, as opposed to none at all: a Record field without one is refused by
    // the writer with "missing sub-desc".
    r.desc.fields[14].sub_desc = RecordDesc{};
    r.desc.fields[16].shape = std::vector<std::int64_t>{3, 2};
    // Numbers are picked so that a wrong width or sign shows: 200 exceeds a signed byte, 65000 a
    // signed 16-bit value, 4000000000 a signed 32-bit value, and -5000000000 needs 64 bits. The
    // text has a two-byte UTF-8 character, so its byte length differs from its character count.
    // The ten Bools spill into a second packed byte, and the last array has no elements.
    r.values = {
        true, std::uint8_t{200}, std::int16_t{-3}, std::uint16_t{65000}, std::int32_t{-70000},
        std::uint32_t{4000000000u}, std::int64_t{-5000000000}, 1.5f, -0.25, Complex(1, -2), DComplex(3, 4),
        std::string("h\xC3\xA9llo"), TableRef{"././SUB"}, mid, empty_sub,
        ArrayValue{{10}, std::vector<bool>{true, false, false, false, false, false, false, false, false, true}},
        ArrayValue{{3, 2}, std::vector<double>{0, 1, 2, 3, 4, 5}},
        ArrayValue{{2}, std::vector<std::string>{"", "x"}},
        ArrayValue{{1}, std::vector<Complex>{Complex(0.5f, 1)}},
        ArrayValue{{0}, std::vector<std::int64_t>{}},
    };
    return r;
}

}  // namespace

TEST(RecordAipsIo, EmptyRecordBytes) {
    TableRecord r;
    r.record_type = 7;
    const auto b = write_record_bytes(r);
    // Each length word counts itself. The description takes 4 + 4 + 10 + 4 + 4 = 26 bytes (1a):
    // length, name length, name, version, field count. The record takes 4 + 4 + 11 + 4 for its own
    // header, plus those 26 and 4 for the record type, giving 53 (35).
    EXPECT_EQ(b, hex("00 00 00 35 00 00 00 0b 5461626c655265636f7264 00 00 00 01"
                     " 00 00 00 1a 00 00 00 0a 5265636f726444657363 00 00 00 02 00 00 00 00"
                     " 00 00 00 07"));
    EXPECT_EQ(read_record_bytes(b), r);
}

TEST(RecordAipsIo, InlineAndNestedSubRecords) {
    // {sub: {x: Int 7}, empty: {}}: a sub-record with fields is stored as its
    // bare values, one without as a complete object carrying its own record
    // type.
    const auto fixture_with = [](std::int32_t nested_type) {
        // Lays out the stream by hand, so the reader is tested against a form the writer did not
        // produce. The order is outer description, outer record type, then values in field order.
        // In a version 2 description each field ends with a comment string, empty here, and for a
        // Record field it comes after the nested description.
        Writer w(false);
        w.put_object_start("TableRecord", 1);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(2);
        w.put_string("sub");
        w.put_i32(25);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(1);
        w.put_string("x");
        w.put_i32(5);
        w.put_string("");
        w.put_object_end();
        w.put_string("");
        w.put_string("empty");
        w.put_i32(25);
        // The zero field count is what marks "empty" as stored in full: its value further down
        // brings its own header, description and record type.
        w.put_object_start("RecordDesc", 2);
        w.put_i32(0);
        w.put_object_end();
        w.put_string("");
        w.put_object_end();
        // Record type of the outer record; nested_type below belongs to the inner one.
        w.put_i32(0);
        w.put_i32(7);  // sub.x, inline
        w.put_object_start("TableRecord", 1);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(1);
        w.put_string("y");
        w.put_i32(11);
        w.put_string("");
        w.put_object_end();
        w.put_i32(nested_type);
        w.put_string("why");
        w.put_object_end();
        w.put_object_end();
        return w.take();
    };
    const auto fixture = fixture_with(0);

    // Reading keeps both storage forms apart only through the record types; to the caller both
    // values are plain TableRecords.
    const TableRecord r = read_record_bytes(fixture);
    ASSERT_EQ(r.size(), 2u);
    const auto& sub = r.values[0].as<TableRecord>();
    EXPECT_EQ(*sub.get("x"), RecordValue(std::int32_t{7}));
    const auto& empty = r.values[1].as<TableRecord>();
    EXPECT_EQ(*empty.get("y"), RecordValue("why"));
    // The written description follows the value actually held: "empty" now
    // has a field, and being of record type 0 it is written inline.
    const auto again = write_record_bytes(r);
    // Only values are compared as a whole, since the description of "empty" has changed from no
    // fields to one and is checked separately.
    const TableRecord back = read_record_bytes(again);
    EXPECT_EQ(back.values, r.values);
    EXPECT_EQ(back.desc.fields[1].sub_desc->fields.size(), 1u);
    // Inlining saves 53 bytes: the nested object's 23-byte header, its 4-byte record type and the
    // 26-byte empty description, which the description of "y" replaces.
    EXPECT_LT(again.size(), fixture.size());
    EXPECT_EQ(synced_desc(r).fields[1].sub_desc->fields[0].name, "y");

    // A nested record of another type stays a complete object with its
    // type, byte for byte, whether read or made; inline ones have type 0.
    const auto typed = fixture_with(1);
    const TableRecord t = read_record_bytes(typed);
    EXPECT_EQ(t.values[0].as<TableRecord>().record_type, 0);
    EXPECT_EQ(t.values[1].as<TableRecord>().record_type, 1);
    EXPECT_EQ(write_record_bytes(t), typed);
    // For a record kept as a complete object, the synced description must stay empty even though
    // the value has a field. Listing "y" there would tell a reader to expect bare values.
    EXPECT_TRUE(synced_desc(t).fields[1].sub_desc->fields.empty());
    // Starts from the record that was just written inline and changes nothing but the nested
    // record type, showing that this number alone switches the storage form.
    TableRecord made = r;
    made.values[1].as<TableRecord>().record_type = 1;
    EXPECT_EQ(write_record_bytes(made), typed);
    EXPECT_EQ(read_record_bytes(typed), made);
}

TEST(RecordAipsIo, DescriptionVersionsAndCounts) {
    // Version 1 has no comments; a negative count means no fields.
    Writer w(false);
    w.put_object_start("RecordDesc", 1);
    w.put_i32(2);
    w.put_string("t");
    w.put_i32(12);
    // The table description name is followed directly by the next field's name. A reader expecting
    // a version 2 comment here would take "a" for the comment and lose its place.
    w.put_string("tdesc");
    w.put_string("a");
    w.put_i32(18);
    w.put_iposition(std::vector<std::int64_t>{4});
    w.put_object_end();
    w.put_object_start("RecordDesc", 2);
    w.put_i32(-3);
    w.put_object_end();
    // One reader takes both descriptions in turn, so the second read also proves that the first
    // stopped exactly at its object's end.
    Reader r(w.bytes(), 0, false);
    const RecordDesc d = RecordDesc::read(r);
    ASSERT_EQ(d.fields.size(), 2u);
    EXPECT_EQ(d.fields[0].table_desc_name, "tdesc");
    EXPECT_EQ(d.fields[1].data_type, DataType::ArrayInt);
    EXPECT_EQ(d.fields[1].shape, std::vector<std::int64_t>{4});
    EXPECT_EQ(d.fields[1].comment, "");
    EXPECT_TRUE(RecordDesc::read(r).fields.empty());
}

TEST(RecordAipsIo, BoolArrayPacking) {
    const ArrayValue a{{10}, std::vector<bool>{true, false, false, false, false, false, false, false, false, true}};
    Writer w(true);
    write_array_value(w, a);
    const auto& b = w.bytes();
    ASSERT_GE(b.size(), 2u);
    // The tail is the little-endian count 10, then the packed bits, lowest bit first: element 0
    // sets bit 0 of the first byte (01), and element 9 sets bit 1 of the second (02).
    EXPECT_EQ(std::vector<std::uint8_t>(b.end() - 6, b.end()), hex("0a 00 00 00 01 02"));
    Reader r(b, 0, true);
    // read_array takes the element type, Bool, not the field type ArrayBool.
    EXPECT_EQ(read_array(r, DataType::Bool), a);
}

TEST(RecordAipsIo, OldArrayVersionHasOrigin) {
    Writer w(false);
    // The version number decides whether an origin is expected. With two axes it adds two words
    // between the shape and the element count; reading the first of them as the count would give 9
    // instead of 6.
    w.put_object_start("Array<Int>", 2);
    w.put_u32(2);
    w.put_u32(2);
    w.put_u32(3);
    w.put_i32(9);  // origin, skipped
    w.put_i32(9);
    w.put_u32(6);
    for (int i = 1; i <= 6; ++i) w.put_i32(i);
    w.put_object_end();
    Reader r(w.bytes(), 0, false);
    const ArrayValue a = read_array(r, DataType::Int);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(a, (ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}));

    Writer out(false);
    write_array_value(out, a);
    // Writing uses version 3 and the name Array<void> whatever was read, and drops the origin. The
    // length is 23 for the header, 4 for the axis count, 8 for the shape, 4 for the element count
    // and 24 for the elements: 63 (3f).
    EXPECT_EQ(out.bytes(), hex("00 00 00 3f 00 00 00 0b 41727261793c766f69643e 00 00 00 03"
                               " 00 00 00 02 00 00 00 02 00 00 00 03 00 00 00 06"
                               " 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06"));
}

TEST(RecordAipsIo, RoundTripBothByteOrders) {
    const TableRecord r = sample_record();
    // Read and write must be given the same order; the stream itself is not asked which one it
    // uses.
    for (bool le : {false, true}) EXPECT_EQ(read_record_bytes(write_record_bytes(r, le), le), r) << le;
    // The two orders differ only in the byte order of numbers.
    EXPECT_EQ(write_record_bytes(r, false).size(), write_record_bytes(r, true).size());
}

TEST(RecordAipsIo, ReadErrors) {
    {
        Writer w(false);
        w.put_object_start("KeywordSet", 1);
        w.put_object_end();
        Reader r(w.bytes(), 0, false);
        const auto e = catch_record([&] { TableRecord::read(r); });
        EXPECT_EQ(e.kind(), RecordErrorKind::LegacyKeywordSet);
        EXPECT_EQ(what(e), "unsupported legacy keyword set object \"KeywordSet\"");
    }
    {
        Writer w(false);
        w.put_object_start("Vector", 3);
        w.put_object_end();
        Reader r(w.bytes(), 0, false);
        const auto e = catch_record([&] { read_array(r, DataType::Int); });
        EXPECT_EQ(e.kind(), RecordErrorKind::AipsIo);
        // Offset 18 is where the header ends: 4 for the length, 4 + 6 for the name and 4 for the
        // version. The type is judged once the whole header has been read.
        EXPECT_EQ(what(e), "unexpected object type at offset 18: expected \"Array<...>\", found \"Vector\"");
    }
    {
        // A field of type Other describes fine; its value has no form.
        Writer w(false);
        w.put_object_start("TableRecord", 1);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(1);
        w.put_string("o");
        w.put_i32(26);
        w.put_string("");
        w.put_object_end();
        w.put_i32(0);
        w.put_object_end();
        Reader r(w.bytes(), 0, false);
        const auto e = catch_record([&] { TableRecord::read(r); });
        EXPECT_EQ(e.kind(), RecordErrorKind::UnknownDataType);
        EXPECT_EQ(what(e), "unknown DataType value 26");
    }
    {
        Writer w(false);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(1);
        w.put_string("z");
        // Unlike 26 above, this code is rejected while the description itself is being read, so
        // the stream can stop right after it.
        w.put_i32(31);
        w.put_object_end();
        Reader r(w.bytes(), 0, false);
        EXPECT_EQ(what(catch_record([&] { RecordDesc::read(r); })), "unknown DataType value 31");
    }
    {
        // Char arrays have no element form here: refused after the count.
        Writer w(false);
        w.put_object_start("Array<void>", 3);
        w.put_u32(0);
        w.put_u32(0);
        w.put_object_end();
        Reader r(w.bytes(), 0, false);
        EXPECT_EQ(what(catch_record([&] { read_array(r, DataType::Char); })), "unknown DataType value 1");
    }
    const auto bytes = hex("00 00");
    Reader r(bytes, 0, false);
    const auto e = catch_record([&] { read_scalar_value(r, DataType::Int); });
    EXPECT_EQ(e.kind(), RecordErrorKind::AipsIo);
    EXPECT_EQ(what(e), "buffer too short: need 4 bytes at offset 0, have 2");
}

TEST(RecordAipsIo, ScalarWriterConvertsOnlyRepresentableValues) {
    struct Case { DataType t; RecordValue v; const char* bytes; const char* error; };
    // Conversion goes by value, not by bit pattern: UShort 65535 does not fit Short, though Int
    // 65535 fits UShort. Integers become Bool by being nonzero, but a Double is refused even when
    // it is 1.0. 9007199254740993 is 2^53 + 1, which a detour through double would round. Infinity
    // passes to Float while the finite 1e300 does not. A real number becomes complex with a zero
    // imaginary part, and Table and String share one text form.
    const Case cases[] = {
        {DataType::Int64, std::int32_t{-1}, "ff ff ff ff ff ff ff ff", nullptr},
        {DataType::Int, std::int64_t{5}, "00 00 00 05", nullptr},
        {DataType::Int, std::int64_t{1} << 40, nullptr, "cannot write Int64 value 1099511627776 as Int"},
        {DataType::Short, std::int32_t{70000}, nullptr, "cannot write Int value 70000 as Short"},
        {DataType::Short, std::uint16_t{65535}, nullptr, "cannot write UShort value 65535 as Short"},
        {DataType::UShort, std::int32_t{65535}, "ff ff", nullptr},
        {DataType::UInt, std::int32_t{-1}, nullptr, "cannot write Int value -1 as UInt"},
        {DataType::UChar, true, "01", nullptr},
        {DataType::Char, std::int16_t{-1}, "ff", nullptr},
        {DataType::Bool, std::int32_t{2}, "01", nullptr},
        {DataType::Bool, std::uint8_t{0}, "00", nullptr},
        {DataType::Bool, 1.0, nullptr, "cannot write Double value 1.0 as Bool"},
        {DataType::Int, 2.0, "00 00 00 02", nullptr},
        {DataType::Int, 2.5, nullptr, "cannot write Double value 2.5 as Int"},
        {DataType::Int64, std::numeric_limits<double>::quiet_NaN(), nullptr, "cannot write Double value NaN as Int64"},
        {DataType::Int64, std::int64_t{9007199254740993}, "00 20 00 00 00 00 00 01", nullptr},
        {DataType::Float, 1.5, "3f c0 00 00", nullptr},
        {DataType::Float, 1e300, nullptr, "cannot write Double value 1e300 as Float"},
        {DataType::Float, std::numeric_limits<double>::infinity(), "7f 80 00 00", nullptr},
        {DataType::Double, std::int32_t{3}, "40 08 00 00 00 00 00 00", nullptr},
        {DataType::Double, Complex(1, 1), nullptr, "cannot write Complex value (1.0, 1.0) as Double"},
        {DataType::Complex, DComplex(0.5, -2), "3f 00 00 00 c0 00 00 00", nullptr},
        {DataType::DComplex, std::int16_t{2}, "40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", nullptr},
        {DataType::String, std::int32_t{1}, nullptr, "cannot write Int value 1 as String"},
        {DataType::Int, std::string("1"), nullptr, "cannot write String value \"1\" as Int"},
        {DataType::Table, std::string("t"), "00 00 00 01 74", nullptr},
        {DataType::String, TableRef{"t"}, "00 00 00 01 74", nullptr},
        {DataType::Int, TableRecord{}, nullptr, "cannot write Record value as Int"},
        {DataType::Record, std::int32_t{1}, nullptr, "data type Record has no scalar form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(data_type_name(c.t)) + " <- " + std::string(data_type_name(c.v.data_type())));
        Writer w(false);
        // Exactly one of bytes and error is set in each case, and it selects the expected outcome.
        if (c.bytes) {
            write_scalar_value(w, c.t, c.v);
            EXPECT_EQ(w.bytes(), hex(c.bytes));
        } else {
            EXPECT_EQ(what(catch_record([&] { write_scalar_value(w, c.t, c.v); })), c.error);
        }
    }
}

TEST(RecordAipsIo, RepeatedNamesAreWrittenByPosition) {
    TableRecord r;
    // Looking values up by name would find the first "k" each time and offer Int 1 to the String
    // and array fields.
    r.desc.fields = {field("k", DataType::Int), field("k", DataType::String), field("k", DataType::ArrayInt)};
    r.values = {std::int32_t{1}, std::string("x"), ArrayValue{{1}, std::vector<std::int32_t>{9}}};
    EXPECT_EQ(read_record_bytes(write_record_bytes(r)), r);
}

TEST(RecordAipsIo, WriterRefusesInconsistentRecords) {
    struct Case { TableRecord r; const char* error; };
    std::vector<Case> cases;
    {
        TableRecord r;
        r.desc.fields = {field("a", DataType::ArrayInt)};
        r.values = {ArrayValue{{1}, std::vector<double>{1.0}}};
        cases.push_back({r, "array value of type ArrayDouble does not match field \"a\" of type ArrayInt"});
    }
    {
        TableRecord r;
        r.desc.fields = {field("a", DataType::ArrayInt)};
        r.values = {std::int32_t{1}};
        cases.push_back({r, "missing array value for a"});
    }
    {
        TableRecord r;
        r.desc.fields = {field("a", DataType::Record)};
        // This case and the next hold the same wrong value and differ only in the description. The
        // missing description is reported ahead of the wrong value.
        r.desc.fields[0].sub_desc = RecordDesc{};
        r.values = {std::int32_t{1}};
        cases.push_back({r, "missing record value"});
    }
    {
        TableRecord r;
        r.desc.fields = {field("a", DataType::Record)};
        r.values = {std::int32_t{1}};
        cases.push_back({r, "missing sub-desc"});
    }
    {
        TableRecord r;
        r.desc.fields = {field("a", DataType::Int)};
        cases.push_back({r, "missing field value"});
    }
    {
        TableRecord inner;
        inner.record_type = fixed_record_type;  // written inline
        inner.desc.fields = {field("x", DataType::Int), field("y", DataType::Int)};
        // Two fields but one value. The inline path has its own message, "missing nested value",
        // distinct from "missing field value" at the top level.
        inner.values = {std::int32_t{1}};
        TableRecord r;
        r.set("in", inner);
        cases.push_back({r, "missing nested value"});
    }
    for (const auto& c : cases) {
        Writer w(false);
        EXPECT_EQ(what(catch_record([&] { write_table_record(w, c.r); })), c.error);
    }
}

TEST(RecordAipsIo, NestingDepthIsBounded) {
    // Counts the innermost record as level one, so the loop wraps it levels - 1 times. Moving r
    // into outer avoids copying the whole tree at each step.
    auto nested = [](std::size_t levels) {
        TableRecord r;
        r.set("leaf", std::int32_t{1});
        for (std::size_t i = 1; i < levels; ++i) {
            TableRecord outer;
            outer.set("r", std::move(r));
            r = std::move(outer);
        }
        return r;
    };
    // The limit itself must still work in both directions; one level more is refused.
    const TableRecord ok = nested(max_record_depth);
    EXPECT_EQ(read_record_bytes(write_record_bytes(ok)).values, ok.values);
    Writer w(false);
    EXPECT_EQ(what(catch_record([&] { write_table_record(w, nested(max_record_depth + 1)); })),
              "record nesting deeper than 256 levels");

    // A stream of 100000 nested descriptions is refused, not recursed into.
    Writer deep(false);
    // The objects are left open on purpose: the reader must give up at its depth limit, long
    // before the missing ends matter. Without that limit, recursion this deep could exhaust the
    // stack.
    const std::size_t levels = 100000;
    for (std::size_t i = 0; i < levels; ++i) {
        deep.put_object_start("RecordDesc", 2);
        deep.put_i32(1);
        deep.put_string("r");
        deep.put_i32(25);
    }
    Reader r(deep.bytes(), 0, false);
    EXPECT_EQ(what(catch_record([&] { RecordDesc::read(r); })), "record nesting deeper than 256 levels");
}

TEST(RecordAipsIo, DamagedStreamsNeverCrash) {
    // Every prefix and a fixed set of flipped bytes: each read ends in a
    // value or a RecordError (this runs under the sanitizers in CI).
    for (bool le : {false, true}) {
        const auto good = write_record_bytes(sample_record(), le);
        // Stops short of the full length, so each prefix lacks at least one byte and has to throw.
        for (std::size_t n = 0; n < good.size(); ++n) {
            const std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
            Reader r(prefix, 0, le);
            EXPECT_THROW(TableRecord::read(r), RecordError) << n;
        }
        std::size_t values = 0;
        for (std::size_t i = 0; i < good.size(); ++i) {
            // Flips the lowest bit, the highest bit and then all eight, giving small changes, sign
            // or size jumps, and full inversions.
            for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
                auto bad = good;
                bad[i] ^= mask;
                Reader r(bad, 0, le);
                try {
                    TableRecord::read(r);
                    ++values;
                } catch (const RecordError&) {
                }
            }
        }
        // Guards against a reader that rejects everything, which would pass the loop above without
        // showing that altered values can be read.
        EXPECT_GT(values, 0u);  // flips inside values read as other values
    }
}

// ---------------------------------------------------------------- record cells

TEST(RecordCell, BytesOfAReferenceCell) {
    // Row 0 of the reference record column: {"a": Int64 0, "name": "first"},
    // a variable record (type 1), big-endian after the magic word.
    TableRecord r;
    r.record_type = 1;
    r.desc.fields = {field("a", DataType::Int64), field("name", DataType::String)};
    r.values = {std::int64_t{0}, std::string("first")};
    // The magic word stands outside the length that follows it: 23 header bytes, 55 for the
    // description, 4 for the record type, 8 for the Int64 and 9 for the string make 99 (63).
    const auto want = hex(
        "bebebebe 00000063 0000000b 5461626c655265636f7264 00000001"
        "00000037 0000000a 5265636f726444657363 00000002 00000002"
        "00000001 61 0000001d 00000000"
        "00000004 6e616d65 0000000b 00000000"
        "00000001 0000000000000000 00000005 6669727374");
    EXPECT_EQ(encode_record_cell(r), want);
    EXPECT_EQ(decode_record_cell(want), r);
}

TEST(RecordCell, ArraysAreNamedByElementTypeOnlyInCells) {
    struct Case {
        ArrayData data;
        const char* name;
    };
    const Case cases[] = {
        {std::vector<bool>{true}, "Array<Bool>"},
        {std::vector<std::uint8_t>{1}, "Array<uChar>"},
        {std::vector<std::int16_t>{1}, "Array<Short>"},
        {std::vector<std::uint16_t>{1}, "Array<uShort>"},
        {std::vector<std::int32_t>{1}, "Array<Int>"},
        {std::vector<std::uint32_t>{1}, "Array<uInt>"},
        {std::vector<std::int64_t>{1}, "Array<Int64>"},
        {std::vector<float>{1}, "Array<float>"},
        {std::vector<double>{1}, "Array<double>"},
        {std::vector<Complex>{Complex(1, 2)}, "Array<Complex>"},
        {std::vector<DComplex>{DComplex(1, 2)}, "Array<DComplex>"},
        {std::vector<std::string>{"x"}, "Array<String>"},
    };
    // Type names are stored as plain text, so a raw byte search finds them without parsing the
    // cell.
    const auto contains = [](const std::vector<std::uint8_t>& bytes, std::string_view text) {
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A field of no known shape, as records made from Python values have.
        TableRecord r;
        r.set("v", RecordValue(ArrayValue{{1}, c.data}));
        const auto cell = encode_record_cell(r);
        EXPECT_TRUE(contains(cell, c.name));
        const TableRecord back = decode_record_cell(cell);
        EXPECT_EQ(back.values, r.values);
        // In a cell an unknown shape comes back as one axis of -1, so it differs from the field
        // description that went in; hence only the values are compared above.
        EXPECT_EQ(back.desc.fields.at(0).shape, std::vector<std::int64_t>{-1});
        // Keyword sets keep the one name and no axes.
        const auto keywords = write_record_bytes(r);
        EXPECT_TRUE(contains(keywords, "Array<void>"));
        EXPECT_FALSE(contains(keywords, c.name));
        EXPECT_EQ(read_record_bytes(keywords).desc.fields.at(0).shape, std::vector<std::int64_t>{});
    }
}

TEST(RecordCell, DamagedCellsAreErrors) {
    const auto good = encode_record_cell(sample_record());
    EXPECT_EQ(decode_record_cell(good), sample_record());
    auto bad_magic = good;
    bad_magic[0] = 0;
    EXPECT_EQ(catch_record([&] { decode_record_cell(bad_magic); }).kind(), RecordErrorKind::AipsIo);
    // Steps of 7 keep the test short and, as 7 shares no factor with 4, still cut at each position
    // within a four-byte word. The first cut is the empty cell.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(decode_record_cell(cut), RecordError) << n;
    }
}
