/*
 * Checks the built-in MeasurementSet schema in three ways: against fixed counts and values,
 * against itself in its required and complete forms, and against descriptions stored in fixture
 * files. Column keywords come from different sources, so canon and canon_json turn both kinds into
 * the same text, and unit_keywords collects that text per column for comparison. The tests on
 * default_ms_desc cover how caller columns and data manager settings are merged into the required
 * main table, and which error each kind of bad input raises.
 */
#include "core/table/ms.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/aipsio.hpp"
#include "core/storage/json.hpp"
#include "core/storage/tabledesc.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

using ms::MsError;
using ms::MsErrorKind;

// Keeps column order, so comparing two such lists also catches columns that have changed places.
std::vector<std::string> names_of(const TableDesc& d) {
    std::vector<std::string> out;
    for (const auto& c : d.columns) out.push_back(c.name);
    return out;
}

// Keyword values in one comparable text, so that a value read from a file
// (where TabRefCodes is an unsigned array) and one from the built-in text
// (a signed array) compare by content.
std::string canon(const RecordValue& v);

// Calls canon for each value, and canon calls back for nested records, so any depth is covered.
// Fields stay in stored order: type "epoch" followed by Ref "UTC" gives {type:"epoch";Ref:"UTC";}.
// A caller that needs sorted fields must sort them itself.
std::string canon_record(const TableRecord& r) {
    std::string out = "{";
    for (std::size_t i = 0; i < r.size(); ++i) out += r.desc.fields[i].name + ":" + canon(r.values[i]) + ";";
    return out + "}";
}

// The order of the branches matters: bool is an integral type, so it has to be taken out before
// the visit, or true would be written as 1.
std::string canon(const RecordValue& v) {
    if (const auto* s = v.if_<std::string>()) return "\"" + *s + "\"";
    if (const auto* r = v.if_<TableRecord>()) return canon_record(*r);
    if (const auto* a = v.if_<ArrayValue>()) {
        std::string out = "[";
        for (const RecordValue& e : a->elements()) out += canon(e) + ",";
        return out + "]";
    }
    // The shortest form that reads back as the same double, so equal doubles give equal text.
    if (const auto* d = v.if_<double>()) return fmt::format("{}", *d);
    if (const auto* b = v.if_<bool>()) return *b ? "true" : "false";
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Widening to one signed type drops the stored width and signedness: an unsigned 64
            // and a signed 64 both give "64".
            if constexpr (std::is_integral_v<T>) return std::to_string(static_cast<long long>(x));
            return "?";
        },
        v.v);
}

// Must write exactly what canon writes for the same content, down to the comma after each element
// and the semicolon after each field. A change to the punctuation in one has to be made in the
// other.
std::string canon_json(const nlohmann::json& j) {
    if (j.is_string()) return "\"" + j.get<std::string>() + "\"";
    if (j.is_array()) {
        std::string out = "[";
        for (const auto& e : j) out += canon_json(e) + ",";
        return out + "]";
    }
    if (j.is_object()) {
        std::string out = "{";
        // nlohmann's default object type iterates in key order, not in the order of the file,
        // which is why unit_keywords sorts record fields before comparing.
        for (const auto& [k, e] : j.items()) out += k + ":" + canon_json(e) + ";";
        return out + "}";
    }
    return j.dump();
}

// QuantumUnits and MEASINFO of a column, in a canonical order.
std::map<std::string, std::string> unit_keywords(const ColumnDesc& c) {
    // A column without one of the two keywords simply has no entry for it, so comparing two maps
    // also finds a keyword present on one side only.
    std::map<std::string, std::string> out;
    for (const char* k : {"QuantumUnits", "MEASINFO"})
        if (const RecordValue* v = c.keywords.get(k)) {
            // Nested record fields sorted, as the fixture's dictionaries are.
            if (const auto* r = v->if_<TableRecord>()) {
                // Going through a map sorts by byte value, capitals before small letters:
                // {type:"epoch";Ref:"UTC";} becomes {Ref:"UTC";type:"epoch";}. Only this top level
                // is sorted; a record inside it would keep its stored order.
                std::map<std::string, std::string> fields;
                for (std::size_t i = 0; i < r->size(); ++i) fields[r->desc.fields[i].name] = canon(r->values[i]);
                std::string text = "{";
                for (const auto& [n, t] : fields) text += n + ":" + t + ";";
                out[k] = text + "}";
            } else {
                // Values that aren't records, such as a list of units, keep their element order,
                // since it tells which unit belongs to which axis.
                out[k] = canon(*v);
            }
        }
    return out;
}

// Gives the valueType words used in the expected JSON, where Bool is "boolean". Types without a
// word of their own here fall back to data_type_name.
std::string value_type_word(DataType t) {
    switch (t) {
        case DataType::Bool: return "boolean";
        case DataType::Int: return "int";
        case DataType::Float: return "float";
        case DataType::Double: return "double";
        case DataType::Complex: return "complex";
        case DataType::String: return "string";
        case DataType::Record: return "record";
        default: return std::string(data_type_name(t));
    }
}

TEST(MsSchema, MainTableForms) {
    TableDesc complete = ms::schema_desc("MS", true);
    TableDesc required = ms::schema_desc("MS", false);
    ASSERT_EQ(complete.columns.size(), 39u);
    EXPECT_EQ(complete.columns.back().name, "CORRECTED_WEIGHT_SPECTRUM");
    ASSERT_EQ(required.columns.size(), 21u);
    EXPECT_EQ(required.columns.front().name, "UVW");
    EXPECT_EQ(required.columns.back().name, "TIME_CENTROID");
    for (const TableDesc* d : {&complete, &required}) {
        ASSERT_EQ(d->keywords.size(), 1u);
        EXPECT_EQ(d->keywords.desc.fields[0].name, "MS_VERSION");
        // The schema text yields a double here, while a new set stores a Float;
        // MainTableOfANewMeasurementSet below covers that change.
        EXPECT_EQ(d->keywords.values[0], RecordValue(2.0));
        EXPECT_TRUE(d->private_keywords.empty());
    }
    // FLAG_CATEGORY carries CATEGORY in the complete form only.
    const RecordValue* cat = complete.column("FLAG_CATEGORY")->keywords.get("CATEGORY");
    ASSERT_NE(cat, nullptr);
    ASSERT_TRUE(cat->is<ArrayValue>());
    // The keyword must exist and hold an empty array, which is not the same as being absent, as it
    // is in the required form.
    EXPECT_EQ(cat->as<ArrayValue>().size(), 0u);
    EXPECT_TRUE(required.column("FLAG_CATEGORY")->keywords.empty());

    const ColumnDesc& uvw = *required.column("UVW");
    EXPECT_TRUE(uvw.kind.is_array());
    EXPECT_EQ(uvw.data_type, DataType::Double);
    // Option 5 goes with a fixed shape, here {3} with ndim 1. DATA below shows the other case: no
    // shape, option 0 and ndim -1. EveryDescriptorParses holds all columns to this pairing.
    EXPECT_EQ(uvw.option, 5);
    EXPECT_EQ(uvw.ndim, 1);
    EXPECT_EQ(uvw.shape, std::vector<std::int64_t>{3});
    const ColumnDesc& data = *complete.column("DATA");
    EXPECT_TRUE(data.kind.is_array());
    EXPECT_EQ(data.data_type, DataType::Complex);
    EXPECT_EQ(data.ndim, -1);
    EXPECT_EQ(data.option, 0);
    EXPECT_FALSE(data.shape.has_value());
    const ColumnDesc& time = *required.column("TIME");
    ASSERT_TRUE(time.kind.is_scalar());
    // A scalar column carries its default inside the kind, so the kind is asserted first; std::get
    // would throw on an array column.
    EXPECT_EQ(std::get<ColumnKind::Scalar>(time.kind.v).default_value, RecordValue(0.0));
    EXPECT_EQ(unit_keywords(time), (std::map<std::string, std::string>{{"MEASINFO", "{Ref:\"UTC\";type:\"epoch\";}"},
                                                                       {"QuantumUnits", "[\"s\",]"}}));
}

TEST(MsSchema, RequiredNameMapping) {
    TableDesc ms_required = ms::schema_desc("MS", false);
    for (std::optional<std::string_view> name :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"Main"},
          std::optional<std::string_view>{"MAIN"}, std::optional<std::string_view>{"MS"}}) {
        // Compares whole descriptions, so an omitted name and each of these spellings must lead to
        // the same columns and keywords.
        EXPECT_EQ(ms::required_ms_desc(name), ms_required) << name.value_or("(none)");
    }
    EXPECT_EQ(ms::required_ms_desc("STATE"), ms::schema_desc("STATE", false));

    // Names other than "main" match byte for byte.
    for (std::string_view bad : {"ms", "antenna", "MAINS", "", "MS "}) {
        try {
            ms::required_ms_desc(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const MsError& e) {
            EXPECT_EQ(e.kind(), MsErrorKind::SchemaUnreadable);
            // The error keeps the name as the caller gave it, even when it is empty, and the
            // message is built from that same name.
            EXPECT_EQ(e.table, bad);
            EXPECT_EQ(e.message(), fmt::format("descriptor for {} could not be read from the vendored schema", bad));
        }
    }
    try {
        // "main" is accepted by required_ms_desc, but schema_desc looks up the plain table name,
        // so here it has to be "MS".
        ms::schema_desc("main", true);
        ADD_FAILURE() << "schema_desc maps no names";
    } catch (const MsError& e) {
        EXPECT_EQ(std::string(e.what()), "descriptor for main could not be read from the vendored schema");
    }
}

TEST(MsSchema, FormsDifferOnlyByTheFurtherColumns) {
    TableDesc ant_required = ms::schema_desc("ANTENNA", false);
    TableDesc ant_complete = ms::schema_desc("ANTENNA", true);
    auto req = names_of(ant_required);
    auto all = names_of(ant_complete);
    // For ANTENNA that is 8 + 3 = 11. Asserted, since the iterator arithmetic below would run past
    // the end if the complete form were shorter.
    ASSERT_EQ(all.size(), req.size() + 3);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(req.size()), all.end()),
              (std::vector<std::string>{"MEAN_ORBIT", "ORBIT_ID", "PHASED_ARRAY_ID"}));
    EXPECT_EQ(ms::schema_desc("STATE", false), ms::schema_desc("STATE", true));

    // In every table the complete form starts with the required columns,
    // unchanged (bar the CATEGORY keyword of the main table's FLAG_CATEGORY).
    for (const auto& d : ms::descriptors()) {
        // The list holds both forms of each table; skipping the required entries compares every
        // pair once.
        if (!d.complete) continue;
        TableDesc complete = ms::schema_desc(d.name, true);
        TableDesc required = ms::schema_desc(d.name, false);
        // Guards the loop, which uses one index for both lists and so also requires the shared
        // columns to stand in the same places.
        ASSERT_LE(required.columns.size(), complete.columns.size()) << d.name;
        for (std::size_t i = 0; i < required.columns.size(); ++i) {
            ColumnDesc c = complete.columns[i];
            // Works on a copy, so removing the one permitted difference leaves the description
            // itself as parsed. Any other difference in this column still fails.
            if (d.name == "MS" && c.name == "FLAG_CATEGORY") c.keywords.remove("CATEGORY");
            EXPECT_EQ(c, required.columns[i]) << d.name << " " << c.name;
        }
        EXPECT_EQ(complete.keywords, required.keywords) << d.name;
    }
}

// Walks the descriptor list once and tests each entry's place, column count and the rules its
// columns follow. The list holds the complete forms of 18 tables first, then the required forms of
// the same tables in the same order.
TEST(MsSchema, EveryDescriptorParses) {
    struct Count {
        std::string_view name;
        std::size_t required, complete;
    };
    // Must stay in the order of the descriptor list, since rows are found by position; the name
    // check in the loop shows when the two drift apart.
    const Count counts[] = {
        {"ANTENNA", 8, 11},  {"DATA_DESCRIPTION", 3, 4}, {"DOPPLER", 4, 4},      {"FEED", 12, 14},
        {"FIELD", 9, 10},    {"FLAG_CMD", 8, 8},         {"FREQ_OFFSET", 7, 7},  {"HISTORY", 9, 9},
        {"MS", 21, 39},      {"OBSERVATION", 9, 9},      {"POINTING", 9, 15},    {"POLARIZATION", 4, 4},
        {"PROCESSOR", 5, 6}, {"SOURCE", 10, 16},         {"SPECTRAL_WINDOW", 14, 20}, {"STATE", 7, 7},
        {"SYSCAL", 5, 25},   {"WEATHER", 3, 19},
    };
    const auto& all = ms::descriptors();
    ASSERT_EQ(all.size(), 36u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& d = all[i];
        // Entry 8 is MS in its complete form, with 39 columns. Entry 26 gives 26 % 18 = 8, the
        // same row, but is not below 18, so it is the required form with 21.
        const Count& count = counts[i % 18];
        EXPECT_EQ(d.name, count.name) << i;
        EXPECT_EQ(d.complete, i < 18) << i;
        TableDesc desc = TableDesc::from_desc_json(d.text);
        // Parsing the entry's own text and looking it up by name and form must agree, which shows
        // that the lookup picks the right one of the two forms.
        EXPECT_EQ(desc, ms::schema_desc(d.name, d.complete));
        EXPECT_EQ(desc.columns.size(), d.complete ? count.complete : count.required) << d.name;
        if (d.name != "MS") {
            EXPECT_TRUE(desc.keywords.empty()) << d.name;
        }
        std::set<std::string> seen;
        for (const ColumnDesc& c : desc.columns) {
            // insert reports false for a name already in the set, so a repeated column is named in
            // the failure.
            EXPECT_TRUE(seen.insert(c.name).second) << d.name << " repeats " << c.name;
            EXPECT_EQ(c.data_manager_type, "StandardStMan") << c.name;
            EXPECT_EQ(c.data_manager_group, "StandardStMan") << c.name;
            EXPECT_EQ(c.maxlen, 0) << c.name;
            EXPECT_FALSE(c.comment.empty()) << d.name << " " << c.name;
            EXPECT_EQ(c.option, c.shape ? 5 : 0) << c.name;
            if (c.kind.is_array()) {
                // An array column has ndim -1 when its dimensions are left open, or 1 when it has
                // a fixed shape; zero is never valid. Columns that are not arrays carry -1 as
                // well, so ndim alone doesn't tell the kinds apart.
                EXPECT_NE(c.ndim, 0) << c.name;
                if (c.shape) {
                    EXPECT_EQ(c.ndim, 1) << c.name;
                }
            } else {
                EXPECT_EQ(c.ndim, -1) << c.name;
            }
            // Units come one per element for fixed-shape columns.
            if (const RecordValue* u = c.keywords.get("QuantumUnits"); u && c.shape && c.name != "TIME_RANGE" &&
                                                                        c.name != "PROPER_MOTION") {
                // With a shape of {3}, as UVW has, a QuantumUnits list must have three entries.
                // TIME_RANGE and PROPER_MOTION are exempt from this rule.
                EXPECT_EQ(static_cast<std::int64_t>(u->as<ArrayValue>().size()), (*c.shape)[0]) << c.name;
            }
        }
    }
    // The two forms share their text where they hold the same columns.
    for (std::string_view same : {"DOPPLER", "FLAG_CMD", "FREQ_OFFSET", "HISTORY", "OBSERVATION", "POLARIZATION",
                                  "STATE"}) {
        // Finds a descriptor's raw text by name and form. Comparing texts is stricter than
        // comparing parsed descriptions, as spacing and field order count too.
        auto text = [&](bool complete) {
            for (const auto& d : all)
                if (d.name == same && d.complete == complete) return d.text;
            return std::string();
        };
        EXPECT_EQ(text(true), text(false)) << same;
    }
    // The frequency columns take their reference from MEAS_FREQ_REF per row.
    TableDesc spw = ms::schema_desc("SPECTRAL_WINDOW", false);
    for (const char* col : {"CHAN_FREQ", "REF_FREQUENCY"}) {
        const RecordValue* m = spw.column(col)->keywords.get("MEASINFO");
        ASSERT_NE(m, nullptr) << col;
        // Uses canon directly, so the fields are expected in stored order, unlike the sorted text
        // of unit_keywords. Names and codes pair up by position: ten of each, with REST at 0, CMB
        // at 8 and "Undefined" at 64.
        EXPECT_EQ(canon(*m),
                  "{type:\"frequency\";VarRefCol:\"MEAS_FREQ_REF\";TabRefTypes:[\"REST\",\"LSRK\",\"LSRD\",\"BARY\","
                  "\"GEO\",\"TOPO\",\"GALACTO\",\"LGROUP\",\"CMB\",\"Undefined\",];TabRefCodes:[0,1,2,3,4,5,6,7,8,"
                  "64,];}");
    }
    EXPECT_TRUE(ms::schema_desc("SOURCE", true).column("SOURCE_MODEL")->kind.is_record());
}

TEST(MsSchema, MainTableOfANewMeasurementSet) {
    // The required form, with the keywords as casacore's MeasurementSet
    // writes them: MS_VERSION a Float, and FLAG_CATEGORY naming no category.
    TableDesc required = ms::schema_desc("MS", false);
    required.keywords.set("MS_VERSION", 2.0f);
    for (ColumnDesc& c : required.columns)
        if (c.name == "FLAG_CATEGORY") c.keywords.set("CATEGORY", ArrayValue{{0}, std::vector<std::string>{}});
    // With neither columns nor data manager settings from the caller, the result must equal the
    // adjusted required form in full, including column order.
    EXPECT_EQ(ms::default_ms_desc(std::nullopt, std::nullopt), required);

    // Caller columns replace those of their name in place or come last;
    // fields beginning with "_" are not columns.
    const char* extra = R"({"DATA":{"valueType":"complex","ndim":2,"dataManagerType":"TiledShapeStMan"},
        "_keywords_":{"EXTRA":1},
        "FLAG":{"valueType":"boolean","ndim":3,"comment":"mine"},
        "_define_hypercolumn_":{}})";
    TableDesc d = ms::default_ms_desc(extra, std::nullopt);
    // FLAG replaces the column at index 1 and DATA is new, so 21 + 1 = 22. Had FLAG been appended
    // instead, there would be 23, and the count of its name below would be 2.
    ASSERT_EQ(d.columns.size(), 22u);
    EXPECT_EQ(d.columns[21].name, "DATA");
    EXPECT_EQ(d.columns[21].data_type, DataType::Complex);
    EXPECT_EQ(d.columns[21].ndim, 2);
    EXPECT_EQ(d.columns[1].name, "FLAG");
    EXPECT_EQ(d.columns[1].ndim, 3);
    EXPECT_EQ(d.columns[1].comment, "mine");
    // The EXTRA entry under "_keywords_" must leave no trace: the table keywords stay those of the
    // required form.
    EXPECT_EQ(d.keywords, required.keywords);
    auto names = names_of(d);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FLAG"), 1);

    TableRecord dminfo = parse_json_record(
        R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","COLUMNS":["DATA"],"SPEC":{"DEFAULTTILESHAPE":[4,32,128]}},
            "*2":{"TYPE":"IncrementalStMan","NAME":"ISMData","COLUMNS":["ANTENNA1","TIME"]}})");
    // Each entry's TYPE becomes the manager type, and its NAME the group, of the columns it lists.
    // This works for the caller's DATA as well as for built-in columns such as TIME, so the
    // settings must be applied after the columns are merged.
    d = ms::default_ms_desc(extra, dminfo);
    EXPECT_EQ(d.columns[21].data_manager_type, "TiledShapeStMan");
    EXPECT_EQ(d.columns[21].data_manager_group, "TiledData");
    EXPECT_TRUE(d.columns[21].default_tile_shape.has_value());
    EXPECT_EQ(d.column("ANTENNA1")->data_manager_type, "IncrementalStMan");
    EXPECT_EQ(d.column("TIME")->data_manager_group, "ISMData");
    // A column named in no entry keeps the manager from the schema.
    EXPECT_EQ(d.column("UVW")->data_manager_type, "StandardStMan");

    struct Case {
        std::optional<std::string_view> desc;
        std::optional<std::string_view> dminfo;
        MsErrorKind kind;
        std::string message;
    };
    // The first three fail on the caller's columns: broken JSON, a missing valueType and an
    // unknown one. The last two fail on the data manager settings: without caller columns, DATA is
    // not among the 21 being created, and a plain 3 is no dict. Messages are compared in full, so
    // rewording one in the library means changing it here.
    const Case cases[] = {
        {R"({"DATA":)", std::nullopt, MsErrorKind::Record, "JSON: unexpected value start None"},
        {R"({"X":{"comment":"c"}})", std::nullopt, MsErrorKind::TableDesc, "column X: missing string valueType (None)"},
        {R"({"X":{"valueType":"quaternion"}})", std::nullopt, MsErrorKind::TableDesc, "column X: bad valueType quaternion"},
        {std::nullopt, R"({"*1":{"TYPE":"StandardStMan","COLUMNS":["DATA"]}})", MsErrorKind::DmInfo,
         "dminfo names column \"DATA\", which is not among the columns being created"},
        {std::nullopt, R"({"*1":3})", MsErrorKind::DmInfo, "dminfo values must be dicts with a list of COLUMNS"},
    };
    for (const Case& c : cases) {
        std::optional<TableRecord> dm;
        // Parsed outside the try block, so an error in this test's own JSON can't be mistaken for
        // the one expected from default_ms_desc.
        if (c.dminfo) dm = parse_json_record(*c.dminfo);
        try {
            ms::default_ms_desc(c.desc, dm);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const MsError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.message;
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// The description of a table written by the reference implementation.
TableDesc read_table_desc(const std::filesystem::path& dir) {
    auto bytes = test::read_file(dir / "table.dat");
    Reader r(bytes, 0, false);
    // The fields ahead of the description have to be read in file order, even those not used,
    // because the reader has no other way here to reach the place where parse_table_desc starts.
    // The first is eight bytes wide from version 3 on and four before that; the wrong width would
    // shift everything after it.
    ObjectHeader h = r.read_object(true, "Table");
    if (h.version >= 3)
        r.read_u64();
    else
        r.read_u32();
    r.read_u32();     // byte order of the data files
    r.read_string();  // table type
    return parse_table_desc(r);
}

// Names, types, shapes, options, comments and unit keywords of the required
// form against a description written by the reference implementation; the
// data managers are the writer's choice and not compared.
void expect_same_columns(const TableDesc& ours, const TableDesc& ref, std::string_view table) {
    // The reference may hold more columns than ours but not fewer, since columns are matched by
    // index. Callers that want no extra columns must check that themselves.
    ASSERT_GE(ref.columns.size(), ours.columns.size()) << table;
    for (std::size_t i = 0; i < ours.columns.size(); ++i) {
        const ColumnDesc& a = ours.columns[i];
        const ColumnDesc& b = ref.columns[i];
        SCOPED_TRACE(fmt::format("{}.{}", table, a.name));
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.data_type, b.data_type);
        EXPECT_EQ(a.kind.is_array(), b.kind.is_array());
        EXPECT_EQ(a.kind.is_record(), b.kind.is_record());
        EXPECT_EQ(a.option, b.option);
        EXPECT_EQ(a.comment, b.comment);
        if (a.kind.is_array()) {
            EXPECT_EQ(a.ndim, b.ndim);
            // Treats an absent shape and an empty one as the same, so a column without a fixed
            // shape matches either way of recording it.
            EXPECT_EQ(a.shape.value_or(std::vector<std::int64_t>{}), b.shape.value_or(std::vector<std::int64_t>{}));
        }
        EXPECT_EQ(unit_keywords(a), unit_keywords(b));
    }
}

TEST(MsSchema, RequiredFormsMatchReferenceSubtables) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const auto ms_dir = fixtures / "small.ms";
    std::size_t compared = 0;
    for (std::string_view sub : ms::kRequiredSubtables) {
        ASSERT_TRUE(std::filesystem::exists(ms_dir / sub / "table.dat")) << sub;
        TableDesc ref = read_table_desc(ms_dir / sub);
        TableDesc ours = ms::schema_desc(sub, false);
        // Closes what expect_same_columns leaves open: equal name lists mean that the reference
        // subtable has no further columns.
        EXPECT_EQ(names_of(ours), names_of(ref)) << sub;
        expect_same_columns(ours, ref, sub);
        ++compared;
    }
    // Fails if kRequiredSubtables gains or loses a name, which the loop alone would not notice as
    // long as the fixture has the table.
    EXPECT_EQ(compared, 12u);

    // The main table holds the required columns first, then imaging columns.
    TableDesc main_ref = read_table_desc(ms_dir);
    TableDesc main = ms::required_ms_desc();
    // No comparison of name lists here, unlike for the subtables: the fixture's main table may go
    // on after the required columns.
    expect_same_columns(main, main_ref, "MS");
}

TEST(MsSchema, RequiredMainFormMatchesReferenceDictionary) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    std::ifstream in(fixtures / "small.ms.expected.json");
    nlohmann::json expected = nlohmann::json::parse(in);
    const auto& desc = expected.at("desc");
    const auto& colnames = expected.at("colnames");
    TableDesc main = ms::required_ms_desc("main");
    // Only the leading names are compared, so the dictionary may list more columns, but it must
    // have at least as many as the required form.
    ASSERT_LE(main.columns.size(), colnames.size());
    for (std::size_t i = 0; i < main.columns.size(); ++i) {
        const ColumnDesc& c = main.columns[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colnames[i].get<std::string>(), c.name);
        const auto& e = desc.at(c.name);
        EXPECT_EQ(e.at("valueType").get<std::string>(), value_type_word(c.data_type));
        EXPECT_EQ(e.at("option").get<int>(), c.option);
        EXPECT_EQ(e.at("comment").get<std::string>(), c.comment);
        // ndim must be present for array columns and absent for all others; likewise shape below
        // appears only when the column's shape is fixed. Checking presence first means a missing
        // field is reported before at() throws for it.
        EXPECT_EQ(e.contains("ndim"), c.kind.is_array());
        if (c.kind.is_array()) {
            EXPECT_EQ(e.at("ndim").get<int>(), c.ndim);
        }
        EXPECT_EQ(e.contains("shape"), c.shape.has_value());
        if (c.shape) {
            auto shape = e.at("shape").at("__array__").get<std::vector<std::int64_t>>();
            std::reverse(shape.begin(), shape.end());  // Python order, slowest axis first
            EXPECT_EQ(shape, *c.shape);
        }
        std::map<std::string, std::string> want;
        // Builds the same map as unit_keywords, from JSON. No sorting is needed, as canon_json
        // already meets object keys in order, and a keyword missing from the dictionary adds no
        // entry.
        for (const char* k : {"QuantumUnits", "MEASINFO"})
            if (e.at("keywords").contains(k)) want[k] = canon_json(e.at("keywords").at(k));
        EXPECT_EQ(unit_keywords(c), want);
    }
    // Read as a double, so the check compares the number whether the file writes it as 2 or 2.0.
    EXPECT_EQ(desc.at("_keywords_").at("MS_VERSION").get<double>(), 2.0);
}

}  // namespace
}  // namespace vornakel
