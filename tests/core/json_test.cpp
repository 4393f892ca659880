/*
 * Checks the JSON reader and writer for table records, mostly through tables of inputs and
 * expected texts. A successful parse is judged by writing the record back with to_json_string_ctx,
 * so many parser cases depend on the writer too, while a failed one is judged by the exact error
 * message. Other tests take a parsed record through the binary Writer and Reader, probe the
 * nesting limit, and pin down how subtable names become paths. The tests share no state and can
 * run in any order.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/json.hpp"
#include "core/storage/record.hpp"

using namespace vornakel;

namespace {

// Turns a refused text into its message, so that error cases reduce to a string comparison. Only
// RecordError is caught; another exception type escapes and fails the test.
std::string parse_error(std::string_view text) {
    try {
        parse_json_record(text);
    } catch (const RecordError& e) {
        EXPECT_EQ(e.kind(), RecordErrorKind::Message);
        return e.what();
    }
    // Differs from the expected messages in this file, so a text that parses when it should not
    // shows up as a mismatch.
    return "(parsed)";
}

}  // namespace

TEST(Json, ParserCases) {
    // ok: the record written back and the data type of its first field.
    struct Case { std::string text; std::string ok_or_error; std::optional<DataType> type; };
    // Error rows leave the type empty. Codes in Some(...) are decimal character codes: after `1 `
    // the quote that opens "b" is reported as Some(34). Integers take the narrowest type that
    // fits, so 2147483648, one past the 32-bit maximum, becomes Int64 while -2147483648 stays Int.
    // One wide element widens its whole array, but integers and floats do not mix: [1.5,2] is an
    // error. A trailing comma is accepted in an array and refused in an object. Nested arrays and
    // arrays of objects come back as an empty string array of shape [0].
    const Case cases[] = {
        {"{}", "{}", std::nullopt},
        {" \t\n\v\f\r{\"a\":1}\n ", "{\"a\":1}", DataType::Int},
        {"{\"a\":1} x", "trailing JSON after object", {}},
        {"", "JSON: expected `{`, found end", {}},
        {"[1]", "JSON: expected `{`, found `[`", {}},
        {"\xC3\xA9", "JSON: expected `{`, found `\xC3\xA9`", {}},
        {"{\"a\":1,}", "JSON: expected `\"`, found `}`", {}},
        {"{a:1}", "JSON: expected `\"`, found `a`", {}},
        {"{\"a\" 1}", "JSON: expected `:`, found `1`", {}},
        {"{\"a\"", "JSON: expected `:`, found end", {}},
        {"{\"a\":1 \"b\":2}", "JSON: expected `,` or `}` in object, found Some(34)", {}},
        {"{\"a\":1", "JSON: expected `,` or `}` in object, found None", {}},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", DataType::Int},
        // Numbers.
        {"{\"a\":007}", "{\"a\":7}", DataType::Int},
        {"{\"a\":-0}", "{\"a\":0}", DataType::Int},
        {"{\"a\":2147483648}", "{\"a\":2147483648}", DataType::Int64},
        {"{\"a\":-2147483648}", "{\"a\":-2147483648}", DataType::Int},
        {"{\"a\":99999999999999999999}", "JSON: bad int", {}},
        {"{\"a\":1+2}", "JSON: bad int", {}},
        {"{\"a\":-}", "JSON: bad int", {}},
        {"{\"a\":1e5}", "{\"a\":100000}", DataType::Double},
        {"{\"a\":1e400}", "{\"a\":inf}", DataType::Double},
        {"{\"a\":1e-400}", "{\"a\":0}", DataType::Double},
        {"{\"a\":-.5}", "{\"a\":-0.5}", DataType::Double},
        {"{\"a\":1.}", "{\"a\":1}", DataType::Double},
        {"{\"a\":1.2.3}", "JSON: bad float", {}},
        {"{\"a\":1e}", "JSON: bad float", {}},
        {"{\"a\":NaN}", "JSON: unexpected value start Some(78)", {}},
        {"{\"a\":+1}", "JSON: unexpected value start Some(43)", {}},
        {"{\"a\":", "JSON: unexpected value start None", {}},
        // Literals.
        {"{\"a\":true,\"b\":false}", "{\"a\":true,\"b\":false}", DataType::Bool},
        {"{\"a\":null}", "{\"a\":\"\"}", DataType::String},
        {"{\"a\":tru}", "JSON: expected `true`", {}},
        {"{\"a\":nul}", "JSON: expected `null`", {}},
        {"{\"a\":truex}", "JSON: expected `,` or `}` in object, found Some(120)", {}},
        // Arrays.
        {"{\"a\":[1,2,]}", "{\"a\":{\"shape\":[2],\"array\":[1,2]}}", DataType::ArrayInt},
        {"{\"a\":[1, 5000000000]}", "{\"a\":{\"shape\":[2],\"array\":[1,5000000000]}}", DataType::ArrayInt64},
        {"{\"a\":[1.5,2]}", "JSON: mixed-type array in keyword", {}},
        {"{\"a\":[true, 1]}", "JSON: mixed-type array in keyword", {}},
        {"{\"a\":[[1], 2]}", "JSON: mixed-type array in keyword", {}},
        {"{\"a\":[0.5, 2.5]}", "{\"a\":{\"shape\":[2],\"array\":[0.5,2.5]}}", DataType::ArrayDouble},
        {"{\"a\":[true,false]}", "{\"a\":{\"shape\":[2],\"array\":[true,false]}}", DataType::ArrayBool},
        {"{\"a\":[null, \"a\"]}", "{\"a\":{\"shape\":[2],\"array\":[\"\",\"a\"]}}", DataType::ArrayString},
        {"{\"a\":[]}", "{\"a\":{\"shape\":[0],\"array\":[]}}", DataType::ArrayString},
        {"{\"a\":[[1],[2]]}", "{\"a\":{\"shape\":[0],\"array\":[]}}", DataType::ArrayString},
        {"{\"a\":[{\"a\":1}]}", "{\"a\":{\"shape\":[0],\"array\":[]}}", DataType::ArrayString},
        {"{\"a\":[1 2]}", "JSON: expected `,` or `]` in array, found Some(50)", {}},
        {"{\"a\":[1,", "JSON: unexpected value start None", {}},
        {"{\"a\":[1", "JSON: expected `,` or `]` in array, found None", {}},
        // Strings and escapes.
        {"{\"a\":\"\\u00e9\\/\\b\\f\\r\\t\\\\\\\"\"}", "{\"a\":\"\xC3\xA9/\\b\\f\\r\\t\\\\\\\"\"}", DataType::String},
        {"{\"a\":\"\\ud83d\\ude00\"}", "{\"a\":\"\"}", DataType::String},
        {"{\"a\":\"\\u+041\"}", "{\"a\":\"A\"}", DataType::String},
        {"{\"a\":\"\\u0000\"}", "{\"a\":\"\\u0000\"}", DataType::String},
        {"{\"a\":\"\\x\"}", "JSON: unknown escape", {}},
        {"{\"a\":\"\\", "JSON: bad escape", {}},
        {"{\"a\":\"\\u12", "JSON: bad \\u escape", {}},
        {"{\"a\":\"\\u12\"}", "JSON: bad \\u hex", {}},
        {"{\"a\":\"\\u0\xC3\"}", "JSON: bad \\u", {}},
        {"{\"a\":\"x", "JSON: unterminated string", {}},
        {"{\"a\":\"x\ny\"}", "JSON: newline in string", {}},
        {"{\"a\":\"x\ry\"}", "JSON: newline in string", {}},
        {"{\"a\":\"x\ty\"}", "JSON: unescaped control char in string", {}},
        {"{\"a\":\"\xC2\x85\"}", "JSON: unescaped control char in string", {}},
        {"{\"a\":\"\x7F\"}", "JSON: unescaped control char in string", {}},
        {"{\"a\":\"\xC2\xA0\xE2\x82\xAC\"}", "{\"a\":\"\xC2\xA0\xE2\x82\xAC\"}", DataType::String},
        {"{\"a\":\"\xFF\"}", "JSON: invalid UTF-8 in string", {}},
        // Nested records carry their descriptions.
        {"{\"r\":{\"x\":{\"y\":[1]}}}", "{\"r\":{\"x\":{\"y\":{\"shape\":[1],\"array\":[1]}}}}", DataType::Record},
    };
    for (const auto& c : cases) {
        // Adds the input to failure reports, since the assertions below have the same line number
        // for every row.
        SCOPED_TRACE(c.text);
        // An empty type marks an error row, except when the expected text is "{}": an empty record
        // parses but has no first field to take a type from. A new row that should parse and has
        // fields must therefore name its type, or it is run as an error.
        if (!c.type && c.ok_or_error != "{}") {
            EXPECT_EQ(parse_error(c.text), c.ok_or_error);
            continue;
        }
        const TableRecord r = parse_json_record(c.text);
        EXPECT_EQ(to_json_string_ctx(r, std::nullopt), c.ok_or_error);
        if (c.type) {
            // Fatal, because indexing an empty field list on the next line would be undefined
            // behaviour. It also ends the test, so later rows are not run.
            ASSERT_FALSE(r.desc.fields.empty());
            EXPECT_EQ(r.desc.fields[0].data_type, *c.type);
            // The type is kept both in the description and in the value; the parser has to fill in
            // both alike.
            EXPECT_EQ(r.desc.fields[0].data_type, r.values[0].data_type());
        }
        EXPECT_EQ(r.record_type, variable_record_type);
    }
}

TEST(Json, ParsedRecordsAreWritable) {
    const TableRecord r = parse_json_record(
        R"({"a":1,"r":{"x":{"y":[1.5]},"s":"t"},"e":{},"l":[],"b":[true]})");
    // Checked before the next line dereferences it. Field 1 is "r", whose first field "x"
    // describes "y" in turn, so the path below ends at the type of [1.5].
    ASSERT_TRUE(r.desc.fields[1].sub_desc);
    EXPECT_EQ(r.desc.fields[1].sub_desc->fields[0].sub_desc->fields[0].data_type, DataType::ArrayDouble);
    Writer w(false);
    write_table_record(w, r);
    Reader rd(w.bytes(), 0, false);
    const TableRecord back = TableRecord::read(rd);
    // Equal text shows that names, order and printed values survive, but not the exact types: the
    // double 1.0 and the integer 1 are both written as 1.
    EXPECT_EQ(to_json_string_ctx(back, std::nullopt), to_json_string_ctx(r, std::nullopt));
    // Read descriptions carry empty shapes where the parsed ones have none.
    EXPECT_EQ(back.desc.fields.size(), r.desc.fields.size());
}

TEST(Json, NestingDepthIsBounded) {
    // The outer object counts as the first level, so both loops start at 1. With levels 3 the
    // array form is {"a":[[1]]} and the object form {"a":{"a":{"a":1}}}.
    auto nest = [](std::size_t levels, bool arrays) {
        std::string s = "{\"a\":";
        for (std::size_t i = 1; i < levels; ++i) s += arrays ? "[" : "{\"a\":";
        s += "1";
        for (std::size_t i = 1; i < levels; ++i) s += arrays ? "]" : "}";
        return s + "}";
    };
    // The limit itself is still allowed, and arrays count towards it just as objects do; one level
    // more is refused below.
    EXPECT_NO_THROW(parse_json_record(nest(max_record_depth, false)));
    EXPECT_NO_THROW(parse_json_record(nest(max_record_depth, true)));
    for (bool arrays : {false, true}) {
        EXPECT_EQ(parse_error(nest(max_record_depth + 1, arrays)), "JSON: nesting deeper than 256 levels");
        // Far past the limit, the parser has to give up on the way down. One that recursed to the
        // bottom before checking could exhaust the stack.
        EXPECT_EQ(parse_error(nest(200000, arrays)), "JSON: nesting deeper than 256 levels");
    }
}

TEST(Json, WriterCases) {
    TableRecord nested;
    nested.set("y", std::int32_t{1});
    TableRecord outer;
    outer.set("x", nested);
    TableRecord short_values = outer;
    // Leaves the description with two fields but only one value. The writer must not read a value
    // for "extra"; the expected text simply omits it.
    short_values.desc.fields.push_back(RecordDescField{"extra", DataType::Int});

    struct Case { RecordValue v; const char* text; };
    const Case cases[] = {
        {1.0, "1"},
        {-0.0, "-0"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {0.1f, "0.10000000149011612"},
        {Complex(1.5f, -2.0f), "[1.5, -2]"},
        {DComplex(0, 0.25), "[0, 0.25]"},
        {std::uint8_t{255}, "255"},
        {std::int64_t{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {std::uint32_t{4000000000u}, "4000000000"},
        {true, "true"},
        {std::string("a\nb\"\\\x01\x1f\x7f"), "\"a\\nb\\\"\\\\\\u0001\\u001f\x7f\""},
        {std::string("\xC3\xA9\xC2\x85"), "\"\xC3\xA9\xC2\x85\""},
        {TableRef{"././ANTENNA"}, "\"././ANTENNA\""},
        {ArrayValue{{2}, std::vector<double>{1.0, 1.5}}, R"({"shape":[2],"array":[1,1.5]})"},
        {ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}, R"({"shape":[2,3],"array":[1,2,3,4,5,6]})"},
        {ArrayValue{{2}, std::vector<bool>{true, false}}, R"({"shape":[2],"array":[true,false]})"},
        {ArrayValue{{1}, std::vector<Complex>{Complex(1, 2)}}, R"({"shape":[1],"array":[[1, 2]]})"},
        {ArrayValue{{2}, std::vector<std::string>{"a", ""}}, R"({"shape":[2],"array":["a",""]})"},
        {ArrayValue{{1}, std::vector<std::uint8_t>{7}}, R"({"shape":[1],"array":[7]})"},
        {ArrayValue{{0}, std::vector<float>{}}, R"({"shape":[0],"array":[]})"},
        {outer, R"({"x":{"y":1}})"},
        {short_values, R"({"x":{"y":1}})"},
        {TableRecord{}, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_string_ctx(c.v, std::nullopt), c.text);

    // Given a table directory, a reference is resolved against it and prefixed with "Table: ";
    // with nullopt, as in the rows above, the stored name is written unchanged.
    EXPECT_EQ(to_json_string_ctx(RecordValue(TableRef{"././ANTENNA"}), "/d/obs.ms"), "\"Table: /d/obs.ms/ANTENNA\"");
    TableRecord kw;
    kw.set("SUB", TableRef{"././SUB"});
    // The directory must also reach references held inside a record, not just one passed in
    // directly.
    EXPECT_EQ(to_json_string_ctx(kw, "/t/x.tab"), R"({"SUB":"Table: /t/x.tab/SUB"})");

    // Texts that read back as written.
    for (const char* s : {"a\nb", "\xC3\xA9", "tab\there"}) {
        TableRecord r;
        r.set("s", std::string(s));
        // Compares records rather than text, so an escape that the writer and parser treated
        // differently would show.
        EXPECT_EQ(parse_json_record(to_json_string_ctx(r, std::nullopt)), r);
    }
}

TEST(Json, SubtablesAndNormalisation) {
    struct Case { const char* name; const char* dir; const char* out; };
    // A leading "././" means inside the directory, a single "./" beside it: "./other.ms" in
    // /d/obs.ms gives /d/other.ms. A bare name goes inside, unless it already starts with the
    // directory's own last component, which is then not repeated: "obs.ms/ANTENNA" gives
    // /d/obs.ms/ANTENNA. What remains after "./" may itself be absolute, as in ".//abs/./t", and
    // then the directory is ignored.
    const Case resolve[] = {
        {"././ANTENNA", "/d/obs.ms", "/d/obs.ms/ANTENNA"},
        {"ANTENNA", "/d/obs.ms", "/d/obs.ms/ANTENNA"},
        {"obs.ms/ANTENNA", "/d/obs.ms", "/d/obs.ms/ANTENNA"},
        {"obs.ms/ANTENNA", "/d/obs.ms/", "/d/obs.ms/ANTENNA"},
        {"./other.ms", "/d/obs.ms", "/d/other.ms"},
        {"/x/y/../t", "/d/obs.ms", "/x/t"},
        {"../z", "/d/obs.ms", "/d/z"},
        {".//abs/./t", "/d/obs.ms", "/abs/t"},
        {"./././x", "/d/obs.ms", "/d/obs.ms/x"},
        {"./x", "obs.ms", "x"},
        {"./x", "/", "x"},
        {"obs.ms/x", "rel/obs.ms", "rel/obs.ms/x"},
        {"..", "/d/obs.ms", "/d"},
        {"SUB", "", "SUB"},
    };
    for (const auto& c : resolve) EXPECT_EQ(resolve_subtable(c.name, c.dir), c.out) << c.name << " in " << c.dir;

    struct Norm { const char* in; const char* out; };
    // Differs from std::filesystem's lexically_normal: a ".." with nothing left to remove is
    // dropped even in a relative path, so "a/../../b" gives "b" and not "../b". A path that
    // cancels out gives an empty string rather than ".", and a trailing slash is removed except
    // for the root.
    const Norm norm[] = {
        {"a/../../b", "b"}, {"/..", "/"},  {"a/./b//c/", "a/b/c"}, {"a/..", ""}, {"", ""},
        {"/", "/"},         {"./a", "a"}, {"//a//", "/a"},         {"/a/b/../../..", "/"}, {"../..", ""},
    };
    for (const auto& c : norm) EXPECT_EQ(lexical_normalize(c.in), c.out) << c.in;
}
