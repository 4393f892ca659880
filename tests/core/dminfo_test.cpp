/*
 * Runs apply_dminfo against a table of JSON records and compares the storage settings it leaves on
 * a small set of columns. Each case builds the same starting columns, parses its record, applies
 * it, and flattens the columns into strings so that type, group and tile shape are compared
 * together. Where an error is expected, its text and kind are compared as well, and the columns
 * are then checked just as after a success. A last check covers an empty column list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"

using namespace vornakel;

namespace {

// The starting mix makes selection visible. A sits alone in g1, while B and C share g2 with
// different types, so a group lookup can hit one column or two. A record that keeps existing
// types, such as {"TYPE":5}, must still show IncrementalStMan for C.
std::vector<ColumnDesc> three_columns() {
    std::vector<ColumnDesc> cols(3);
    const char* names[] = {"A", "B", "C"};
    const char* types[] = {"StandardStMan", "StandardStMan", "IncrementalStMan"};
    const char* groups[] = {"g1", "g2", "g2"};
    for (int i = 0; i < 3; ++i) {
        cols[i].name = names[i];
        cols[i].data_manager_type = types[i];
        cols[i].data_manager_group = groups[i];
    }
    return cols;
}

// "type/group/tile" per column, tile as "4x32" or "-".
std::vector<std::string> summary(const std::vector<ColumnDesc>& cols) {
    // The result follows the column order, so position 0 is A in the expected lists below.
    std::vector<std::string> out;
    for (const auto& c : cols) {
        std::string tile = "-";
        // An absent shape stays "-". A shape that is present but has no dimensions would give
        // empty text instead, so the two remain distinguishable.
        if (c.default_tile_shape) {
            tile.clear();
            // The separator goes before every dimension except the first: {4, 32} appends "4",
            // then "x32".
            for (std::size_t i = 0; i < c.default_tile_shape->size(); ++i)
                tile += (i ? "x" : "") + std::to_string((*c.default_tile_shape)[i]);
        }
        out.push_back(c.data_manager_type + "/" + c.data_manager_group + "/" + tile);
    }
    return out;
}

// These three strings are what summary() gives for three_columns() before any change, so they must
// be edited together with that fixture.
const std::string kUnchangedA = "StandardStMan/g1/-";
const std::string kUnchangedB = "StandardStMan/g2/-";
const std::string kUnchangedC = "IncrementalStMan/g2/-";

}  // namespace

TEST(DmInfo, Cases) {
    // A null error means that success is expected; kind is then left value-initialized and is not
    // read. Strings in after are in the order A, B, C.
    struct Case {
        const char* dminfo;
        std::vector<std::string> after;  // the columns afterwards, also after a failure
        const char* error;
        DmInfoErrorKind kind;
    };
    // In the single form a missing NAME makes the type double as the group, hence the repeated
    // word.
    const std::string tss = "TiledShapeStMan/TiledShapeStMan/4x32";
    const std::string tcs = "TiledColumnStMan/TiledColumnStMan/-";
    // In the keyed form a missing NAME falls back to the key, so "*1" becomes the group. In the g1
    // case A ends as "TiledShapeStMan/g1/-": the first entry sets the type and moves A to "*1",
    // then the second puts the group back to g1 and keeps the type. Error texts are matched
    // exactly, including the rebuilt list: [4,0] is reported as "[4, 0]". The 5000000000 case
    // needs dimensions wider than 32 bits.
    const Case cases[] = {
        // Single form: everything else in the record is not looked at.
        {R"({"TYPE":"TiledShapeStMan","SPEC":{"DEFAULTTILESHAPE":[4,32]},"COLUMNS":["nope"]})", {tss, tss, tss}, nullptr, {}},
        {R"({"TYPE":"TiledColumnStMan"})", {tcs, tcs, tcs}, nullptr, {}},
        {R"({"TYPE":"TiledColumnStMan","NAME":"tc"})",
         {"TiledColumnStMan/tc/-", "TiledColumnStMan/tc/-", "TiledColumnStMan/tc/-"}, nullptr, {}},
        {R"({"TYPE":5})", {"StandardStMan/StandardStMan/-", "StandardStMan/StandardStMan/-", "IncrementalStMan/IncrementalStMan/-"}, nullptr, {}},
        {R"({"TYPE":5,"SPEC":{"DEFAULTTILESHAPE":[2,2]}})",
         {"StandardStMan/StandardStMan/2x2", "StandardStMan/StandardStMan/2x2", "IncrementalStMan/IncrementalStMan/2x2"}, nullptr, {}},
        {R"({"TYPE":"LegacyStMan"})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "unsupported data-manager type \"LegacyStMan\" in dminfo; vornakel supports StandardStMan, IncrementalStMan, "
         "TiledColumnStMan, TiledShapeStMan", DmInfoErrorKind::UnsupportedType},
        {R"({})", {kUnchangedA, kUnchangedB, kUnchangedC}, nullptr, {}},
        // Entries.
        {R"({"*1":{"TYPE":"IncrementalStMan","NAME":"ism","COLUMNS":["A"]}})",
         {"IncrementalStMan/ism/-", kUnchangedB, kUnchangedC}, nullptr, {}},
        {R"({"*1":{"TYPE":"IncrementalStMan","NAME":"ism","COLUMNS":["NOPE"]}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "dminfo names column \"NOPE\", which is not among the columns being created", DmInfoErrorKind::UnknownColumn},
        {R"({"*1":{"TYPE":"TiledShapeStMan","COLUMNS":["C","A"]}})",
         {"TiledShapeStMan/*1/-", kUnchangedB, "TiledShapeStMan/*1/-"}, nullptr, {}},
        {R"({"*2":{"TYPE":"StandardStMan","SPEC":{"DEFAULTTILESHAPE":[4,4]}}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "unsupported SPEC field \"DEFAULTTILESHAPE\" for data-manager type \"StandardStMan\" in dminfo",
         DmInfoErrorKind::UnsupportedSpecField},
        // Without TYPE and COLUMNS: the columns of the key's group, else all.
        {R"({"g2":{"SPEC":{"DEFAULTTILESHAPE":[4,4]}}})",
         {kUnchangedA, "StandardStMan/g2/4x4", "IncrementalStMan/g2/4x4"}, nullptr, {}},
        {R"({"*2":{"SPEC":{"DEFAULTTILESHAPE":[4,4]}}})",
         {"StandardStMan/*2/4x4", "StandardStMan/*2/4x4", "IncrementalStMan/*2/4x4"}, nullptr, {}},
        // Groups are noted before the first entry: the second entry still
        // finds A through its old group g1.
        {R"({"*1":{"TYPE":"TiledShapeStMan","COLUMNS":["A"]},"g1":{"MaxCacheSize":2}})",
         {"TiledShapeStMan/g1/-", kUnchangedB, kUnchangedC}, nullptr, {}},
        {R"({"g":{"NAME":"x"}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "unsupported SPEC field \"NAME\" for data-manager type \"StandardStMan\" in dminfo", DmInfoErrorKind::UnsupportedSpecField},
        {R"({"*1":{"TYPE":"TiledShapeStMan","SPEC":{"bucketsize":1}}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "unsupported SPEC field \"bucketsize\" for data-manager type \"TiledShapeStMan\" in dminfo", DmInfoErrorKind::UnsupportedSpecField},
        {R"({"*1":{"TYPE":"StandardStMan","COLUMNS":["B"],"SPEC":{"BUCKETSIZE":128,"IndexLength":1,"MaxCacheSize":2,)"
         R"("PERSCACHESIZE":2,"MAXIMUMCACHESIZE":0,"DEFAULTCUBESHAPE":"x","IndexSize":1}}})",
         {kUnchangedA, "StandardStMan/*1/-", kUnchangedC}, nullptr, {}},
        // Tile shapes.
        {R"({"*1":{"TYPE":"TiledShapeStMan","SPEC":{"DEFAULTTILESHAPE":[8]}}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "bad SPEC.DEFAULTTILESHAPE in dminfo: expected positive dimensions, got [8]", DmInfoErrorKind::BadTileShape},
        {R"({"*1":{"TYPE":"TiledShapeStMan","SPEC":{"DEFAULTTILESHAPE":[4,0]}}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "bad SPEC.DEFAULTTILESHAPE in dminfo: expected positive dimensions, got [4, 0]", DmInfoErrorKind::BadTileShape},
        {R"({"*1":{"TYPE":"TiledShapeStMan","SPEC":{"DEFAULTTILESHAPE":[4.0,8.0]}}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "bad SPEC.DEFAULTTILESHAPE in dminfo: expected a list of integers", DmInfoErrorKind::BadTileShape},
        {R"({"*1":{"TYPE":"TiledColumnStMan","SPEC":{"DEFAULTTILESHAPE":[4,5000000000]},"COLUMNS":["B"]}})",
         {kUnchangedA, "TiledColumnStMan/*1/4x5000000000", kUnchangedC}, nullptr, {}},
        // Shapes of values.
        {R"({"*1":3})", {kUnchangedA, kUnchangedB, kUnchangedC}, "dminfo values must be dicts with a list of COLUMNS",
         DmInfoErrorKind::ValuesNotRecords},
        {R"({"*1":{"TYPE":"StandardStMan","COLUMNS":[1]}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "dminfo values must be dicts with a list of COLUMNS", DmInfoErrorKind::ValuesNotRecords},
        {R"({"*1":{"TYPE":"StandardStMan","COLUMNS":"A"}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "dminfo values must be dicts with a list of COLUMNS", DmInfoErrorKind::ValuesNotRecords},
        {R"({"*1":{"TYPE":"StandardStMan","SPEC":3}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "dminfo values must be dicts with a list of COLUMNS", DmInfoErrorKind::ValuesNotRecords},
        // An empty COLUMNS changes nothing but is still checked.
        {R"({"*1":{"TYPE":"TiledShapeStMan","COLUMNS":[]}})", {kUnchangedA, kUnchangedB, kUnchangedC}, nullptr, {}},
        {R"({"*1":{"TYPE":"Bogus","COLUMNS":[]}})", {kUnchangedA, kUnchangedB, kUnchangedC},
         "unsupported data-manager type \"Bogus\" in dminfo; vornakel supports StandardStMan, IncrementalStMan, "
         "TiledColumnStMan, TiledShapeStMan", DmInfoErrorKind::UnsupportedType},
        // The later entry wins, and clears the earlier tile shape.
        {R"({"*1":{"TYPE":"TiledShapeStMan","SPEC":{"DEFAULTTILESHAPE":[2,2]},"COLUMNS":["A"]},)"
         R"("*2":{"TYPE":"StandardStMan","COLUMNS":["A"]}})", {"StandardStMan/*2/-", kUnchangedB, kUnchangedC}, nullptr, {}},
        // Entries before a failing one keep their changes.
        {R"({"*1":{"TYPE":"IncrementalStMan","COLUMNS":["A"]},"*2":3})", {"IncrementalStMan/*1/-", kUnchangedB, kUnchangedC},
         "dminfo values must be dicts with a list of COLUMNS", DmInfoErrorKind::ValuesNotRecords},
    };
    for (const auto& c : cases) {
        // All cases share one test body, so the record text is attached to failures to show which
        // case they belong to.
        SCOPED_TRACE(c.dminfo);
        // apply_dminfo edits the vector in place, so a shared one would carry changes from one
        // case into the next.
        auto cols = three_columns();
        // Parsing stays outside the try block, so a parse exception cannot pass for the expected
        // error.
        const TableRecord rec = parse_json_record(c.dminfo);
        if (c.error) {
            try {
                apply_dminfo(rec, cols);
                // Reached only when nothing was thrown. The failure is non-fatal, so the column
                // comparison and the remaining cases still run.
                ADD_FAILURE() << "no error";
            } catch (const DmInfoError& e) {
                // The std::string wrapper makes this compare characters; two plain char pointers
                // would be compared by address.
                EXPECT_EQ(std::string(e.what()), c.error);
                EXPECT_EQ(e.kind(), c.kind);
            }
        } else {
            apply_dminfo(rec, cols);
        }
        EXPECT_EQ(summary(cols), c.after);
    }
    // No columns: nothing to do, whatever the record says.
    std::vector<ColumnDesc> none;
    // With columns present an unsupported type throws, so this passes only if the empty list is
    // handled before the type is checked. That differs from a keyed entry with empty COLUMNS,
    // whose type is still checked.
    EXPECT_NO_THROW(apply_dminfo(parse_json_record(R"({"TYPE":"Bogus"})"), none));
}
