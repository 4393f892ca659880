/*
 * Checks the binary form of table and column descriptions and their construction from JSON text or
 * from records. Expected bytes come from column_fixture, which lays a column out field by field
 * with Writer, or from the table.dat files of the reference tables. Most tests make a round trip:
 * a TableDesc goes through write_table_desc to bytes, and parse_table_desc must read it back using
 * up all of them. For the reference tables, the JSON helpers turn a parsed description into the
 * fixtures' encoding, so that it can be compared with the expected files. Error cases run through
 * catch_desc, which hands the exception back for checks of its kind and text.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/json.hpp"
#include "core/storage/record.hpp"
#include "core/storage/tabledesc.hpp"
#include "records_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using nlohmann::json;

namespace {

// Returns the error by value so that the caller can check both its kind and its message.
// ADD_FAILURE records the failure but does not leave the function, so a placeholder error is
// returned when nothing was thrown. Exceptions of other types pass through and fail the test by
// themselves.
template <class F>
TableDescError catch_desc(F&& f) {
    try {
        f();
    } catch (const TableDescError& e) {
        return e;
    }
    ADD_FAILURE() << "no TableDescError";
    return TableDescError::column_dict("");
}

std::vector<std::uint8_t> desc_bytes(const TableDesc& d) {
    Writer w(false);
    write_table_desc(w, d);
    return w.take();
}

TableDesc parse_desc_bytes(const std::vector<std::uint8_t>& b) {
    Reader r(b, 0, false);
    TableDesc d = parse_table_desc(r);
    // Bytes left over would mean that reader and writer disagree about the length of some part,
    // even if the parsed values look right.
    EXPECT_EQ(r.remaining(), 0u);
    return d;
}

// Leaves option, maxlen, ndim, comment and keywords at the defaults of ColumnDesc. The two data
// manager names equal what from_desc_json fills in when none is given, which lets FromDescJson
// compare whole columns.
ColumnDesc scalar_column(std::string name, DataType t, RecordValue dflt) {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = t;
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    c.kind.v = ColumnKind::Scalar{std::move(dflt)};
    return c;
}

// A column description as the system's own writer lays it out, built field
// by field from the documented layout.
std::vector<std::uint8_t> column_fixture(std::string_view class_name, std::int32_t code, bool array, bool record,
                                         const std::vector<std::uint8_t>& tail) {
    Writer w(false);
    w.put_u32(1);
    w.put_string(class_name);
    w.put_u32(1);
    w.put_string("col");
    w.put_string("note");
    w.put_string("IncrementalStMan");
    w.put_string("grp");
    w.put_i32(code);
    w.put_i32(4);
    // A scalar column stores -1 as its dimensionality and has no shape after it; the array form
    // stores 2 followed by the extents {3, 4}.
    w.put_i32(array ? 2 : -1);
    if (array) w.put_iposition(std::vector<std::int64_t>{3, 4});
    w.put_i32(0);
    // This is an empty keyword set written by hand: a record object that contains a description
    // with zero fields. Objects nest, so each start needs its own end, the inner one first.
    w.put_object_start("TableRecord", 1);
    w.put_object_start("RecordDesc", 2);
    w.put_i32(0);
    w.put_object_end();
    w.put_i32(1);  // a keyword set of variable structure
    w.put_object_end();
    w.put_u32(1);
    // The tail is what differs between column classes: the default value for a scalar, a single
    // byte for an array. A record column has nothing here, so its tail argument is ignored.
    if (!record) w.put_bytes(tail);
    return w.take();
}

// ---- the fixtures' encoding of values (see the fixtures README)

std::string_view np_dtype(const ArrayData& d) {
    // The position in this list must match the order of the alternatives in ArrayData, because the
    // variant index selects the name. An alternative inserted in the middle would shift every
    // later name.
    static constexpr std::string_view names[] = {"bool",    "uint8",   "int16",     "uint16",     "int32", "uint32",
                                                 "int64",   "float32", "float64",   "complex64", "complex128", "str"};
    return names[d.index()];
}

json scalar_json(const RecordValue& v, const std::string& table_dir);

// Elements in storage order, nested in C order over `py_shape`.
json nest(const std::vector<RecordValue>& flat, const std::vector<std::uint32_t>& py_shape, std::size_t axis,
          std::size_t& at, const std::string& dir) {
    json out = json::array();
    // The position is shared by reference through the whole recursion and moves on by one per
    // leaf. With a shape of {2,3} the result is two lists of three, holding elements 0 to 2 and 3
    // to 5. The checked access throws if the shape asks for more elements than there are.
    if (axis == py_shape.size()) return scalar_json(flat.at(at++), dir);
    for (std::uint32_t i = 0; i < py_shape[axis]; ++i) out.push_back(nest(flat, py_shape, axis + 1, at, dir));
    return out;
}

json value_json(const RecordValue& v, const std::string& dir) {
    if (const auto* rec = v.if_<TableRecord>()) {
        json o = json::object();
        // Field names become object keys, and JSON objects compare without regard to order, so a
        // difference in field order alone does not show up in these comparisons.
        for (std::size_t i = 0; i < rec->size(); ++i) o[rec->desc.fields[i].name] = value_json(rec->values[i], dir);
        return o;
    }
    if (const auto* a = v.if_<ArrayValue>()) {
        const auto flat = a->elements();
        // Index 11 is the string alternative, the last entry of np_dtype. String arrays become a
        // flat list without dtype or shape.
        if (a->data.index() == 11) {  // string arrays read as lists
            json l = json::array();
            for (const auto& e : flat) l.push_back(e.as<std::string>());
            return l;
        }
        // Extents are stored fastest axis first and NumPy lists them slowest first, so stored
        // {3,4} becomes {4,3}. The elements need no reordering, since storage order is C order
        // over the reversed extents.
        std::vector<std::uint32_t> py_shape(a->shape.rbegin(), a->shape.rend());
        std::size_t at = 0;
        // Without axes, nest would take axis 0 as the leaf level and read one element, which
        // throws if the array is empty. Such an array is written as an empty list instead.
        json nested = py_shape.empty() ? json::array() : nest(flat, py_shape, 0, at, dir);
        return json{{"__array__", nested}, {"dtype", np_dtype(a->data)}, {"shape", py_shape}};
    }
    return scalar_json(v, dir);
}

json scalar_json(const RecordValue& v, const std::string& dir) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: return v.as<bool>();
        case RecordValue::Kind::UChar: return v.as<std::uint8_t>();
        case RecordValue::Kind::Short: return v.as<std::int16_t>();
        case RecordValue::Kind::UShort: return v.as<std::uint16_t>();
        case RecordValue::Kind::Int: return v.as<std::int32_t>();
        case RecordValue::Kind::UInt: return v.as<std::uint32_t>();
        case RecordValue::Kind::Int64: return v.as<std::int64_t>();
        // Widening to double is exact, so the comparison with the expected JSON number stays an
        // exact one.
        case RecordValue::Kind::Float: return static_cast<double>(v.as<float>());
        case RecordValue::Kind::Double: return v.as<double>();
        case RecordValue::Kind::Complex:
            return json{{"__complex__", {v.as<Complex>().real(), v.as<Complex>().imag()}}};
        case RecordValue::Kind::DComplex:
            return json{{"__complex__", {v.as<DComplex>().real(), v.as<DComplex>().imag()}}};
        case RecordValue::Kind::String: return v.as<std::string>();
        case RecordValue::Kind::Table: return "Table: " + resolve_subtable(v.as<TableRef>().path, dir);
        // Kinds without a case above turn into null, which then differs from any real expected
        // value.
        default: return nullptr;
    }
}

// Wrapping the record in a RecordValue sends it through the record branch of value_json, so that
// keyword sets and nested records share one encoding.
json keywords_json(const TableRecord& r, const std::string& dir) { return value_json(RecordValue(r), dir); }

std::string value_type_text(DataType t) {
    switch (t) {
        case DataType::Bool: return "boolean";
        case DataType::UChar: return "uchar";
        case DataType::Short: return "short";
        case DataType::UShort: return "ushort";
        case DataType::Int: return "int";
        case DataType::UInt: return "uint";
        case DataType::Int64: return "int64";
        case DataType::Float: return "float";
        case DataType::Double: return "double";
        case DataType::Complex: return "complex";
        case DataType::DComplex: return "dcomplex";
        case DataType::String: return "string";
        case DataType::Record: return "record";
        // A type without a name here gives a text that differs from the names above, so it shows
        // up as a mismatch in the comparison and not as an exception.
        default: return "?";
    }
}

// The meaning of a column description in the fixtures' form.
json column_json(const ColumnDesc& c, const std::string& dir) {
    json o{{"valueType", value_type_text(c.data_type)},
           {"dataManagerType", c.data_manager_type},
           {"dataManagerGroup", c.data_manager_group},
           {"option", c.option},
           {"maxlen", c.maxlen},
           {"comment", c.comment},
           {"keywords", keywords_json(c.keywords, dir)}};
    if (c.kind.is_array()) {
        o["ndim"] = c.ndim;
        // A column without a shape is read back with an empty one, so both cases leave the key
        // out. The extents are reversed to put the slowest axis first, as in value_json.
        if (c.shape && !c.shape->empty()) o["shape"] = std::vector<std::int64_t>(c.shape->rbegin(), c.shape->rend());
    }
    return o;
}

// Copies only the keys that column_json can produce, so that extra entries in the expected file do
// not count as differences. The shape is unwrapped to its plain list to match the other side.
json expected_column(const json& e) {
    json o;
    for (const char* k : {"valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment", "keywords", "ndim"})
        if (e.contains(k)) o[k] = e[k];
    if (e.contains("shape")) o["shape"] = e["shape"]["__array__"];
    return o;
}

}  // namespace

// The element name is padded with blanks to eight characters and no closing bracket follows: Int
// gets five blanks, DComplex none. Char shares the name of UChar, and Quantity falls under Other.
// The two Record rows show that the data type alone is enough to select the record class, even
// when the kind was left at its default.
TEST(TableDesc, ColumnClassNames) {
    struct Case { DataType t; int kind; const char* name; };
    const Case cases[] = {
        {DataType::Int, 0, "ScalarColumnDesc<Int     "},    {DataType::Double, 1, "ArrayColumnDesc<double  "},
        {DataType::Record, 2, "ScalarRecordColumnDesc"},    {DataType::Record, 0, "ScalarRecordColumnDesc"},
        {DataType::Bool, 0, "ScalarColumnDesc<Bool    "},   {DataType::UChar, 1, "ArrayColumnDesc<uChar   "},
        {DataType::Char, 0, "ScalarColumnDesc<uChar   "},   {DataType::Short, 0, "ScalarColumnDesc<Short   "},
        {DataType::UShort, 0, "ScalarColumnDesc<uShort  "}, {DataType::UInt, 0, "ScalarColumnDesc<uInt    "},
        {DataType::Float, 1, "ArrayColumnDesc<float   "},   {DataType::Complex, 0, "ScalarColumnDesc<Complex "},
        {DataType::DComplex, 1, "ArrayColumnDesc<DComplex"}, {DataType::String, 0, "ScalarColumnDesc<String  "},
        {DataType::Int64, 0, "ScalarColumnDesc<Int64   "},  {DataType::Quantity, 1, "ArrayColumnDesc<Other   "},
    };
    for (const auto& c : cases) {
        ColumnDesc col;
        col.data_type = c.t;
        if (c.kind == 1) col.kind.v = ColumnKind::Array{};
        if (c.kind == 2) col.kind.v = ColumnKind::ScalarRecord{};
        EXPECT_EQ(column_class_name(col), c.name);
    }
}

// Each column is checked in both directions against the same bytes: writing it must give the
// fixture, and reading the fixture must give the column. An error made alike in reader and writer
// would survive a round trip, but not this comparison.
TEST(TableDesc, ColumnLayout) {
    // A scalar Int column with default 7 and an array Double column.
    ColumnDesc s = scalar_column("col", DataType::Int, std::int32_t{7});
    // These values repeat the ones fixed inside column_fixture, so a change on one side needs the
    // same change on the other.
    s.comment = "note";
    s.data_manager_type = "IncrementalStMan";
    s.data_manager_group = "grp";
    s.option = 4;
    ColumnDesc a = s;
    a.data_type = DataType::Double;
    a.ndim = 2;
    a.shape = std::vector<std::int64_t>{3, 4};
    a.kind.v = ColumnKind::Array{};
    ColumnDesc rec = s;
    rec.data_type = DataType::Record;
    rec.kind.v = ColumnKind::ScalarRecord{};

    struct Case { const ColumnDesc* c; std::vector<std::uint8_t> bytes; };
    const Case cases[] = {
        {&s, column_fixture("ScalarColumnDesc<Int     ", 5, false, false, vornakel::test::hex("00 00 00 07"))},
        {&a, column_fixture("ArrayColumnDesc<double  ", 8, true, false, vornakel::test::hex("00"))},
        {&rec, column_fixture("ScalarRecordColumnDesc", 25, false, true, {})},
    };
    for (const auto& c : cases) {
        Writer w(false);
        write_column_desc(w, *c.c);
        EXPECT_EQ(w.bytes(), c.bytes) << c.c->name;
        Reader r(c.bytes, 0, false);
        ColumnDesc back = parse_column_desc(r);
        // The column has to end exactly where its bytes end, since columns follow one another in a
        // table description without a gap to resynchronise on.
        EXPECT_EQ(r.remaining(), 0u);
        ColumnDesc want = *c.c;
        want.keywords.desc = RecordDesc{};
        EXPECT_EQ(back, want);
    }
}

// Shows how much of the class name matters to the reader. A closing bracket or an absent element
// name is accepted, because the stored data type code decides the type, but a name without the
// opening bracket is refused. The string case has a default with a length of 1 followed by the
// byte 78, the letter x. The failing cases carry no tail, as they must fail before it is reached.
TEST(TableDesc, ReadingVariants) {
    struct Case { std::string cls; std::int32_t code; bool array; std::vector<std::uint8_t> tail; const char* error; int kind; };
    const Case cases[] = {
        {"ScalarColumnDesc<Int     >", 5, false, vornakel::test::hex("00 00 00 02"), nullptr, 0},
        {"ScalarColumnDesc<", 11, false, vornakel::test::hex("00 00 00 01 78"), nullptr, 0},
        {"ArrayColumnDesc<", 5, true, vornakel::test::hex("01"), nullptr, 1},
        {"ScalarRecordColumnDesc", 25, false, {}, nullptr, 2},
        {"ScalarColumnDesc", 5, false, {}, "unknown column description class \"ScalarColumnDesc\"", 0},
        {"ArrayColumnDesc", 5, true, {}, "unknown column description class \"ArrayColumnDesc\"", 0},
        {"ScalarColumnDesc<Int     ", 12, false, {}, "unknown DataType value 12", 0},
        {"ScalarColumnDesc<Int     ", 40, false, {}, "unknown DataType value 40", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        const auto bytes = column_fixture(c.cls, c.code, c.array, c.kind == 2, c.tail);
        Reader r(bytes, 0, false);
        if (c.error) {
            const auto e = catch_desc([&] { parse_column_desc(r); });
            EXPECT_EQ(std::string(e.what()), c.error);
            // The failing cases with code 5 have a bad class name, while those with 12 and 40 have
            // a good name and a bad type code. The code therefore tells which kind of error to
            // expect.
            EXPECT_EQ(e.kind(), c.code >= 12 ? TableDescErrorKind::Record : TableDescErrorKind::UnknownColumnClass);
            continue;
        }
        const ColumnDesc col = parse_column_desc(r);
        // The variant index is 0 for a scalar, 1 for an array and 2 for a record column, the same
        // numbering as the kind field of the cases.
        EXPECT_EQ(static_cast<int>(col.kind.v.index()), c.kind);
        EXPECT_EQ(col.default_tile_shape, std::nullopt);
        if (c.kind == 1) EXPECT_EQ(col.shape, (std::vector<std::int64_t>{3, 4}));
        else EXPECT_EQ(col.shape, std::nullopt);
    }
}

TEST(TableDesc, ObjectVersionsAndShapes) {
    // Version 1 has no private keywords; an array column without a shape
    // carries an empty one.
    TableDesc d;
    d.name = "n";
    d.version = "1.0";
    d.keywords.set("k", std::int32_t{1});
    ColumnDesc a = scalar_column("a", DataType::Float, 0.0f);
    a.kind.v = ColumnKind::Array{};
    d.columns.push_back(a);
    const auto v2 = desc_bytes(d);
    const TableDesc back = parse_desc_bytes(v2);
    EXPECT_EQ(back.columns[0].shape, std::vector<std::int64_t>{});
    EXPECT_EQ(back.keywords.values, d.keywords.values);

    Writer w(false);
    // Version 1 is built by hand: three strings, one keyword set and the column count. Version 2
    // has a second keyword set before the count, so a reader that ignored the version would take
    // the count for the start of a record.
    w.put_object_start("TableDesc", 1);
    w.put_string("n");
    w.put_string("v");
    w.put_string("c");
    write_table_record(w, d.keywords);
    w.put_u32(0);
    w.put_object_end();
    const TableDesc v1 = parse_desc_bytes(w.bytes());
    EXPECT_EQ(v1.keywords.values, d.keywords.values);
    EXPECT_TRUE(v1.private_keywords.empty());

    Writer bad(false);
    // The object holds nothing, so the error must come from its type name and not from a failed
    // read of its contents.
    bad.put_object_start("TableDescX", 2);
    bad.put_object_end();
    Reader r(bad.bytes(), 0, false);
    const auto e = catch_desc([&] { parse_table_desc(r); });
    EXPECT_EQ(e.kind(), TableDescErrorKind::UnexpectedType);
    EXPECT_EQ(std::string(e.what()), "unexpected object type \"TableDescX\", expected \"TableDesc\"");

    // A column count that the bytes cannot hold ends in short data.
    Writer huge(false);
    huge.put_object_start("TableDesc", 2);
    huge.put_string("");
    huge.put_string("");
    huge.put_string("");
    write_table_record(huge, TableRecord{});
    write_table_record(huge, TableRecord{});
    // The count claims 4294967295 columns and no column bytes follow. The three strings and two
    // empty keyword sets before it are complete, so the failure can only come from here on.
    huge.put_u32(0xFFFFFFFF);
    Reader hr(huge.bytes(), 0, false);
    EXPECT_EQ(catch_desc([&] { parse_table_desc(hr); }).kind(), TableDescErrorKind::AipsIo);
}

// Runs two checks on each plain table: a round trip through the writer, and a comparison with the
// expected JSON where such a file exists. A table without that file still gets the first check but
// is not counted.
TEST(TableDesc, ReferenceTables) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    std::size_t compared = 0;
    for (const auto& t : vornakel::test::table_dirs(dir)) {
        SCOPED_TRACE(t.string());
        const auto bytes = vornakel::test::read_file(t / "table.dat");
        const auto head = vornakel::test::read_table_dat_head(bytes);
        if (head.table_type != "PlainTable") continue;  // a reference table holds no description
        // The description sits inside table.dat, so reading starts at the offset found by the head
        // parser. Other data may follow it, which is why the remaining bytes are not checked here.
        Reader r(bytes, head.desc_offset, false);
        const TableDesc d = parse_table_desc(r);

        // Written back and read again, the description means the same.
        // (Sub-records stored as whole objects come back inline, with their
        // descriptions in the enclosing one, so compare values as text and
        // require the second writing to repeat the first.)
        const auto written = desc_bytes(d);
        const TableDesc again = parse_desc_bytes(written);
        EXPECT_EQ(desc_bytes(again), written);
        EXPECT_EQ(to_json_string_ctx(again.keywords, std::nullopt), to_json_string_ctx(d.keywords, std::nullopt));
        ASSERT_EQ(again.columns.size(), d.columns.size());
        for (std::size_t i = 0; i < d.columns.size(); ++i) {
            ColumnDesc a = again.columns[i], b = d.columns[i];
            EXPECT_EQ(to_json_string_ctx(a.keywords, std::nullopt), to_json_string_ctx(b.keywords, std::nullopt));
            // The keywords were compared as text just above. Blanking them on both sides lets the
            // equality below cover the other fields without tripping over differences in how
            // nested records are described.
            a.keywords = b.keywords = TableRecord{};
            EXPECT_EQ(a, b) << b.name;
        }

        const auto expected_path = t.string() + ".expected.json";
        if (!std::filesystem::exists(expected_path)) continue;
        std::ifstream in(expected_path);
        const json expected = json::parse(in);
        if (!expected.contains("desc")) continue;
        // The expected files hold {FIXTURES} in place of a real directory. Resolving subtable
        // references against a path with the same marker gives matching text wherever the fixtures
        // are stored.
        const std::string table_dir = "{FIXTURES}/" + t.filename().string();
        const json& edesc = expected["desc"];
        // The expected file holds the table keywords twice, at its top level and inside the
        // description, and both copies must agree with the parsed ones.
        EXPECT_EQ(keywords_json(d.keywords, table_dir), expected["keywords"]);
        EXPECT_EQ(keywords_json(d.keywords, table_dir), edesc["_keywords_"]);
        EXPECT_EQ(keywords_json(d.private_keywords, table_dir), edesc["_private_keywords_"]);
        std::size_t ncols = 0;
        for (const auto& [name, e] : edesc.items()) {
            // Entries starting with an underscore belong to the table as a whole, such as its
            // keyword sets, and are not columns.
            if (name.starts_with("_")) continue;
            ++ncols;
            const ColumnDesc* c = d.column(name);
            // This must be an ASSERT, because the pointer is dereferenced right after it.
            ASSERT_NE(c, nullptr) << name;
            json ours = column_json(*c, table_dir), theirs = expected_column(e);
            if (t.filename() == "small.ms" &&
                (name == "CORRECTED_DATA" || name == "MODEL_DATA" || name == "IMAGING_WEIGHT")) {
                // Imaging columns added after creation: the description kept
                // its first binding, the column set holds the real one.
                ours.erase("dataManagerType");
                ours.erase("dataManagerGroup");
                theirs.erase("dataManagerType");
                theirs.erase("dataManagerGroup");
            }
            EXPECT_EQ(ours, theirs) << name;
            EXPECT_EQ(keywords_json(c->keywords, table_dir), expected["colkeywords"][name]) << name;
            EXPECT_EQ(c->kind.is_array(), e.contains("ndim")) << name;
        }
        // The loop shows that each expected column exists in the description. Equal counts then
        // rule out additional columns that the expected file does not know.
        EXPECT_EQ(ncols, d.columns.size());
        // Column order is the order of colnames.
        for (std::size_t i = 0; i < d.columns.size(); ++i) EXPECT_EQ(d.columns[i].name, expected["colnames"][i]);
        ++compared;
    }
    // Without a lower bound the test would pass with nothing compared, for instance if the
    // expected files had been moved.
    EXPECT_GE(compared, 9u);
}

TEST(TableDesc, FromDescJson) {
    {
        const TableDesc d = TableDesc::from_desc_json(R"({"c":{"valueType":"int"}})");
        ASSERT_EQ(d.columns.size(), 1u);
        ColumnDesc want = scalar_column("c", DataType::Int, std::int32_t{0});
        // Comparing the whole column covers the fields that the JSON leaves out too, among them
        // the default value 0 and the data manager names.
        EXPECT_EQ(d.columns[0], want);
        EXPECT_EQ(d.columns[0].ndim, -1);
        EXPECT_TRUE(d.name.empty() && d.keywords.empty() && d.private_keywords.empty());
    }
    // The shape field is optional because a shape that is not set differs from an empty one: the
    // last two cases expect nullopt without a shape key and an empty list for "shape":[].
    struct Case { const char* json; DataType t; int kind; std::optional<std::vector<std::int64_t>> shape; std::int32_t ndim; const char* dm; };
    // The presence of ndim makes a column an array: "ndim":"x" still gives one, with -1 for the
    // unusable number, while a shape alone leaves a scalar and is dropped. Shapes are reversed, so
    // [3,4] is held as {4,3}, and an extent that is not a number counts as 0. A tiled manager
    // falls back to StandardStMan if no shape is given, as with TiledShapeStMan below, and is kept
    // when one is. A record column stays a record column despite its ndim.
    const Case cases[] = {
        {R"({"c":{"valueType":"double","ndim":2,"shape":[3,4]}})", DataType::Double, 1, std::vector<std::int64_t>{4, 3}, 2, "StandardStMan"},
        {R"({"c":{"valueType":"float","ndim":1,"shape":{"shape":[1],"array":[7]}}})", DataType::Float, 1, std::vector<std::int64_t>{7}, 1, "StandardStMan"},
        {R"({"c":{"valueType":"complex","ndim":2,"dataManagerType":"TiledShapeStMan"}})", DataType::Complex, 1, std::nullopt, 2, "StandardStMan"},
        {R"({"c":{"valueType":"complex","ndim":2,"shape":[2,2],"dataManagerType":"TiledShapeStMan"}})", DataType::Complex, 1, std::vector<std::int64_t>{2, 2}, 2, "TiledShapeStMan"},
        {R"({"c":{"valueType":"FLOAT","ndim":2,"dataManagerType":"TiledCellStMan"}})", DataType::Float, 1, std::nullopt, 2, "StandardStMan"},
        {R"({"c":{"valueType":"float","ndim":2,"dataManagerType":"TSMExpStMan"}})", DataType::Float, 1, std::nullopt, 2, "StandardStMan"},
        {R"({"c":{"valueType":"int","dataManagerType":"IncrementalStMan"}})", DataType::Int, 0, std::nullopt, -1, "IncrementalStMan"},
        {R"({"c":{"valueType":"int","dataManagerType":""}})", DataType::Int, 0, std::nullopt, -1, "StandardStMan"},
        {R"({"c":{"valueType":"record","ndim":2}})", DataType::Record, 2, std::nullopt, 2, "StandardStMan"},
        {R"({"c":{"valueType":"int","ndim":"x"}})", DataType::Int, 1, std::nullopt, -1, "StandardStMan"},
        {R"({"c":{"valueType":"int","shape":"x"}})", DataType::Int, 0, std::nullopt, -1, "StandardStMan"},
        {R"({"c":{"valueType":"int","shape":{"array":3}}})", DataType::Int, 0, std::nullopt, -1, "StandardStMan"},
        {R"({"c":{"valueType":"string","ndim":1,"shape":[5000000000]}})", DataType::String, 1, std::vector<std::int64_t>{5000000000}, 1, "StandardStMan"},
        {R"({"c":{"valueType":"int","ndim":1,"shape":["a"]}})", DataType::Int, 1, std::vector<std::int64_t>{0}, 1, "StandardStMan"},
        // Dimensionality left open: stored as -1, as the format's other writers store it.
        {R"({"c":{"valueType":"int","ndim":0}})", DataType::Int, 1, std::nullopt, -1, "StandardStMan"},
        {R"({"c":{"valueType":"int","ndim":0,"shape":[]}})", DataType::Int, 1, std::vector<std::int64_t>{}, -1, "StandardStMan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const TableDesc d = TableDesc::from_desc_json(c.json);
        ASSERT_EQ(d.columns.size(), 1u);
        const ColumnDesc& col = d.columns[0];
        EXPECT_EQ(col.data_type, c.t);
        EXPECT_EQ(static_cast<int>(col.kind.v.index()), c.kind);
        EXPECT_EQ(col.shape, c.shape);
        EXPECT_EQ(col.ndim, c.ndim);
        EXPECT_EQ(col.data_manager_type, c.dm);
    }
    const TableDesc full = TableDesc::from_desc_json(
        R"({"_define_hypercolumn_":5,"_keywords_":{"a":1},"_private_keywords_":{"p":"q"},"_keywords_":{"b":2},)"
        R"("x":{"valueType":"uint","comment":"hi","dataManagerGroup":"G","option":4294967301,"maxlen":8,)"
        R"("keywords":{"unit":"m"},"ndim":4294967298},"y":{"valueType":"bool","option":1.5}})");
    // The key appears twice in the text and the later value replaces the earlier one; the two are
    // not merged, so "a" is gone.
    EXPECT_EQ(to_json_string_ctx(full.keywords, std::nullopt), R"({"b":2})");
    EXPECT_EQ(to_json_string_ctx(full.private_keywords, std::nullopt), R"({"p":"q"})");
    // Only x and y are columns. The entry _define_hypercolumn_ is passed over, although its value
    // 5 would be an error for a column.
    ASSERT_EQ(full.columns.size(), 2u);
    const ColumnDesc& x = full.columns[0];
    EXPECT_EQ(x.comment, "hi");
    EXPECT_EQ(x.data_manager_group, "G");
    // Integers are cut to their low 32 bits: 4294967301 is 2**32 + 5 and gives 5. In the same way
    // the ndim 4294967298 gives 2.
    EXPECT_EQ(x.option, 5);
    EXPECT_EQ(x.maxlen, 8);
    EXPECT_EQ(x.ndim, 2);
    EXPECT_EQ(to_json_string_ctx(x.keywords, std::nullopt), R"({"unit":"m"})");
    // The value 1.5 is not an integer, so the option keeps its default and is not rounded.
    EXPECT_EQ(full.columns[1].option, 0);
    EXPECT_EQ(full.columns[1].kind, ColumnKind{ColumnKind::Scalar{false}});
    // An array column with a shape is marked FixedShape (4) beside the bits
    // it was given; without a shape, or as a scalar, it keeps them.
    const TableDesc opts = TableDesc::from_desc_json(
        R"({"a":{"valueType":"float","ndim":1,"shape":[3]},"b":{"valueType":"float","ndim":1,"shape":[3],"option":1},)"
        R"("c":{"valueType":"float","ndim":1,"shape":[]},"d":{"valueType":"float","shape":[3]}})");
    EXPECT_EQ(opts.columns[0].option, 4);
    // The given 1 is combined with 4 to make 5, so the caller's own bit survives.
    EXPECT_EQ(opts.columns[1].option, 5);
    // An empty shape fixes nothing, so it does not set the bit even though the key is present.
    EXPECT_EQ(opts.columns[2].option, 0);
    EXPECT_EQ(opts.columns[3].option, 0);
}

TEST(TableDesc, ShapedColumnsAreWrittenAsTheReferenceTablesStoreThem) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    // The tiled columns of the reference table, described as a Python
    // program describes them (shape slowest axis first, no option given),
    // encode to the very bytes the reference table.dat holds: option 4.
    const auto bytes = vornakel::test::read_file(dir / "tiledcolumnstman.tab" / "table.dat");
    const auto head = vornakel::test::read_table_dat_head(bytes);
    Reader r(bytes, head.desc_offset, false);
    const TableDesc stored = parse_table_desc(r);
    TableDesc ours = TableDesc::from_desc_json(
        R"({"DATA":{"valueType":"complex","dataManagerType":"TiledColumnStMan","dataManagerGroup":"TSM",)"
        R"("option":0,"maxlen":0,"comment":"","ndim":2,"shape":[4,16],"keywords":{}},)"
        R"("WEIGHT":{"valueType":"float","dataManagerType":"TiledColumnStMan","dataManagerGroup":"TSMW",)"
        R"("option":0,"maxlen":0,"comment":"","ndim":1,"shape":[4],"keywords":{}}})");
    ASSERT_EQ(ours.columns.size(), 2u);
    for (ColumnDesc& c : ours.columns) {
        const ColumnDesc* theirs = stored.column(c.name);
        // The stored column is looked up by name, so the order of the columns in the JSON does not
        // matter here.
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(theirs->option, column_option_fixed_shape);
        EXPECT_EQ(c.option, column_option_fixed_shape);
        // The record type of the (empty) keyword set is not what is compared here.
        c.keywords.record_type = theirs->keywords.record_type;
        Writer w(false);
        write_column_desc(w, c);
        const std::vector<std::uint8_t> encoded = w.take();
        // The encoded column is searched for in the whole file, which avoids having to know its
        // offset. A single differing byte anywhere in the column makes the search fail.
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), encoded.begin(), encoded.end()), bytes.end()) << c.name;
    }
}

TEST(TableDesc, FromDescJsonErrors) {
    struct Case { const char* json; const char* error; TableDescErrorKind kind; };
    // The messages are compared in full, including how the offending value is shown: None if the
    // key is absent, Some(Int(3)) if it has the wrong type. A good column ahead of the bad one
    // changes nothing. Broken JSON text is reported as a Record error without a column name. The
    // shape with three extents comes to 2**32 * 2**32 * 2 = 2**65 elements, too many for a 64-bit
    // count.
    const Case cases[] = {
        {R"({"c":5})", "column c: expected a desc dict, got Int(5)", TableDescErrorKind::ColumnDict},
        {R"({"c":"x"})", "column c: expected a desc dict, got String(\"x\")", TableDescErrorKind::ColumnDict},
        {R"({"c":{}})", "column c: missing string valueType (None)", TableDescErrorKind::ColumnDict},
        {R"({"c":{"valueType":3}})", "column c: missing string valueType (Some(Int(3)))", TableDescErrorKind::ColumnDict},
        {R"({"c":{"valueType":"long"}})", "column c: bad valueType long", TableDescErrorKind::ColumnDict},
        {R"({"ok":{"valueType":"int"},"c":{"valueType":"Int 64"}})", "column c: bad valueType Int 64", TableDescErrorKind::ColumnDict},
        {R"({"c":{"valueType":"int"})", "JSON: expected `,` or `}` in object, found None", TableDescErrorKind::Record},
        // A shape no cell can have: the record lists it slowest axis first.
        {R"({"c":{"valueType":"int","ndim":2,"shape":[3,-1]}})", "column c: shape [3, -1] has a negative extent",
         TableDescErrorKind::BadShape},
        {R"({"c":{"valueType":"int","ndim":3,"shape":[4294967296,4294967296,2]}})",
         "column c: shape [4294967296, 4294967296, 2] has more elements than a cell can hold",
         TableDescErrorKind::BadShape},
        // 2**62 elements fit, their 2**65 bytes do not.
        {R"({"c":{"valueType":"double","ndim":2,"shape":[2147483648,2147483648]}})",
         "column c: shape [2147483648, 2147483648] has more bytes than a cell can hold", TableDescErrorKind::BadShape},
    };
    for (const auto& c : cases) {
        const auto e = catch_desc([&] { TableDesc::from_desc_json(c.json); });
        EXPECT_EQ(std::string(e.what()), c.error) << c.json;
        EXPECT_EQ(e.kind(), c.kind) << c.json;
    }
}

TEST(TableDesc, FromDescRecordKeepsKeywordTypes) {
    // Each value would lose its type or fail on the way through JSON text: a whole number held as
    // a double, an array of doubles, a complex number, a double beyond the 64-bit integers, and
    // NaN.
    TableRecord kw;
    kw.set("d", 2.0);
    kw.set("arr", ArrayValue{{2}, std::vector<double>{1.0, 0.5}});
    kw.set("c", DComplex(1, -1));
    kw.set("big", 1e20);
    kw.set("nan", std::numeric_limits<double>::quiet_NaN());
    TableRecord col;
    col.set("valueType", std::string("double"));
    col.set("ndim", std::int64_t{1});
    col.set("shape", ArrayValue{{1}, std::vector<std::int64_t>{3}});
    col.set("keywords", kw);
    TableRecord desc;
    // The same set is stored for the table and for the column, so the loop below checks both paths
    // with one list of expectations.
    desc.set("_keywords_", kw);
    desc.set("UVW", col);

    const TableDesc d = TableDesc::from_desc_record(desc);
    // Through the table.dat form and back.
    const TableDesc back = parse_desc_bytes(desc_bytes(d));
    for (const TableRecord* k : {&back.keywords, &back.columns.at(0).keywords}) {
        EXPECT_EQ(*k->get("d"), RecordValue(2.0));
        EXPECT_EQ(k->get("arr")->as<ArrayValue>().data, ArrayData(std::vector<double>{1.0, 0.5}));
        EXPECT_EQ(*k->get("c"), RecordValue(DComplex(1, -1)));
        EXPECT_EQ(*k->get("big"), RecordValue(1e20));
        // NaN is unequal to itself, so comparing RecordValues would fail even if the value came
        // through intact.
        EXPECT_TRUE(std::isnan(k->get("nan")->as<double>()));
    }
    // With a single axis the reversal of the shape has no effect, so the extent 3 is found again
    // as it was given.
    EXPECT_EQ(back.columns[0].shape, std::vector<std::int64_t>{3});

    // The JSON text route cannot carry these: 2.0 comes back as an Int, NaN
    // does not parse at all.
    TableRecord plain;
    plain.set("d", 2.0);
    EXPECT_EQ(*parse_json_record(to_json_string_ctx(plain, std::nullopt)).get("d"), RecordValue(std::int32_t{2}));
}

TEST(TableDesc, DamagedDescriptionsNeverCrash) {
    // The sample mixes nested keywords, a string array with a shape, a complex scalar and a record
    // column, so that cuts and flips land in many different parts of the layout.
    const TableDesc d = TableDesc::from_desc_json(
        R"({"_keywords_":{"k":{"r":[1,2]},"s":"x"},"a":{"valueType":"dcomplex"},)"
        R"("b":{"valueType":"string","ndim":1,"shape":[2],"keywords":{"u":["m"]}},"c":{"valueType":"record"}})");
    const auto good = desc_bytes(d);
    // Every proper prefix has to throw, the empty one included. The loop stops before the full
    // length, because the complete bytes parse without error.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        Reader r(prefix, 0, false);
        EXPECT_THROW(parse_table_desc(r), TableDescError) << n;
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and all bits of one byte. In a length or
        // count these give a slightly wrong value, a very large one or a wholly different one,
        // depending on which byte is hit.
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            // A fresh copy for each flip keeps the damage to exactly one byte.
            auto bad = good;
            bad[i] ^= mask;
            Reader r(bad, 0, false);
            try {
                // No exception is required here, since a flipped byte inside a piece of text can
                // still leave a readable description. An exception of another type is not caught
                // and fails the test.
                parse_table_desc(r);
            } catch (const TableDescError&) {
            }
        }
    }
}
