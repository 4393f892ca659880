/*
 * Checks how the data managers of a table are reported, how such a report lays out a new table or
 * relays an existing one, and how the row counts in table.dat are patched after a copy. Tables are
 * built or copied into temporary directories, sometimes damaged on purpose, then passed to the
 * function under test and read back. Expected values come from the JSON beside the reference
 * tables, from header bytes parsed separately, or from hex written out here. The failure tests
 * compare the error and, where a file could have been altered, also its bytes before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/base/error.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"
#include "core/table/copy.hpp"
#include "core/table/create.hpp"
#include "core/table/dminfo_table.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "create_support.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace vornakel {

// Readable failure output.
void PrintTo(const DmInfo& d, std::ostream* os) {
    nlohmann::json spec;
    // The visitor picks the fields by the alternative that the variant holds, so a report whose
    // spec has the wrong kind shows up as an array of another form. The braces build JSON arrays,
    // not objects: the values stand in a fixed order without names.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SsmSpec>)
                spec = {s.max_cache_size, s.bucket_size, s.pers_cache_size, s.index_length};
            else if constexpr (std::is_same_v<S, IsmSpec>)
                spec = {s.max_cache_size, s.bucket_size, s.pers_cache_size};
            else if constexpr (std::is_same_v<S, TiledColumnSpec>)
                spec = {s.cube_shapes, s.tile_shapes};
            else if constexpr (std::is_same_v<S, TiledShapeSpec>) {
                spec = {s.default_tile_shape, s.seqnr};
                // The array starts with the default tile shape and SEQNR; each hypercube then adds
                // one nested array, so the printed length is 2 plus the number of hypercubes.
                for (const auto& h : s.hypercubes)
                    spec.push_back({h.cube_shape, h.tile_shape, h.cell_shape, h.bucket_size});
            } else
                spec = s.type_name;
        },
        d.spec.v);
    *os << nlohmann::json{d.type, d.name, d.seqnr, spec, d.columns}.dump();
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::array_col;
using test::desc_of;
using test::hex;
using test::read_file;
using test::scalar_col;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------- helpers

using Shape = std::vector<std::int64_t>;

// A shape in the expected JSON: a NumPy array or a plain list.
Shape shape_of(const json& j) { return (j.is_object() ? j.at("__array__") : j).get<Shape>(); }

// The keys come out in the order of the map, which the tests rely on: they compare this list with
// an ordered one, so a change of the sort order fails as well as a missing key.
std::vector<std::string> keys_of(const DmInfoMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// What differs between our report and the reference implementation's
// dictionary, in the fields that carry meaning; "" when nothing does.
std::string compare_dminfo(const DmInfoMap& got, const json& want) {
    std::string out;
    // Adds one line per difference instead of stopping at the first, so a single failure shows all
    // fields that disagree. The comparison uses the C++ values, which is why callers convert the
    // JSON side to the same type first; JSON is used again just to print both.
    const auto differ = [&](const std::string& where, const auto& g, const auto& w) {
        if (g != w) out += fmt::format("{}: got {}, want {}\n", where, json(g).dump(), json(w).dump());
    };
    std::vector<std::string> want_keys;
    // nlohmann::json keeps the members of an object sorted by key as text, so "*10" comes before
    // "*2" here too and the two lists can be compared element by element.
    for (const auto& [k, v] : want.items()) want_keys.push_back(k);
    differ("keys", keys_of(got), want_keys);
    for (const auto& [key, info] : got) {
        // A key that is missing on the wanted side has already been noted under "keys". Going on
        // to at(key) would throw and lose the lines gathered so far.
        if (!want.contains(key)) continue;
        const json& w = want.at(key);
        differ(key + " TYPE", info.type, w.at("TYPE").get<std::string>());
        differ(key + " NAME", info.name, w.at("NAME").get<std::string>());
        differ(key + " SEQNR", info.seqnr, w.at("SEQNR").get<std::uint32_t>());
        differ(key + " COLUMNS", info.columns, w.at("COLUMNS").get<std::vector<std::string>>());
        const json& spec = w.at("SPEC");
        // The branch follows the spec that our report holds, not the wanted TYPE. If the report
        // holds the wrong alternative, at() may throw for a field that the wanted SPEC lacks; the
        // test then fails by exception and not by a line of text.
        if (const auto* s = std::get_if<DmSpec::Ssm>(&info.spec.v)) {
            differ(key + " MaxCacheSize", s->max_cache_size, spec.at("MaxCacheSize").get<std::uint32_t>());
            differ(key + " BUCKETSIZE", s->bucket_size, spec.at("BUCKETSIZE").get<std::uint32_t>());
            differ(key + " PERSCACHESIZE", s->pers_cache_size, spec.at("PERSCACHESIZE").get<std::uint32_t>());
            differ(key + " IndexLength", s->index_length, spec.at("IndexLength").get<std::uint32_t>());
        } else if (const auto* s = std::get_if<DmSpec::Ism>(&info.spec.v)) {
            differ(key + " MaxCacheSize", s->max_cache_size, spec.at("MaxCacheSize").get<std::uint32_t>());
            differ(key + " BUCKETSIZE", s->bucket_size, spec.at("BUCKETSIZE").get<std::uint32_t>());
            differ(key + " PERSCACHESIZE", s->pers_cache_size, spec.at("PERSCACHESIZE").get<std::uint32_t>());
        } else if (const auto* s = std::get_if<DmSpec::TiledColumn>(&info.spec.v)) {
            const json& cubes = spec.at("HYPERCUBES");
            differ(key + " hypercube count", s->cube_shapes.size(), cubes.size());
            for (std::size_t i = 0; i < s->cube_shapes.size(); ++i) {
                // Hypercube keys count from 1 while the vectors count from 0, so cube_shapes[0] is
                // compared with "*1". A key that is absent is passed over, since the count above
                // has reported the mismatch unless other keys make up the number.
                const std::string hk = fmt::format("*{}", i + 1);
                if (!cubes.contains(hk)) continue;
                differ(key + hk + " CubeShape", s->cube_shapes[i], shape_of(cubes.at(hk).at("CubeShape")));
                differ(key + hk + " TileShape", s->tile_shapes[i], shape_of(cubes.at(hk).at("TileShape")));
            }
            // This kind of spec holds no default tile shape of its own, so the tile shape of the
            // first hypercube is compared in its place. Without a hypercube there is nothing to
            // compare.
            if (!s->tile_shapes.empty())
                differ(key + " DEFAULTTILESHAPE", s->tile_shapes[0], shape_of(spec.at("DEFAULTTILESHAPE")));
        } else if (const auto* s = std::get_if<DmSpec::TiledShape>(&info.spec.v)) {
            differ(key + " DEFAULTTILESHAPE", s->default_tile_shape, shape_of(spec.at("DEFAULTTILESHAPE")));
            // The sequence number stands twice in such a report, once beside TYPE and once inside
            // SPEC. They are separate fields in our structs too, so each is checked.
            differ(key + " SPEC.SEQNR", s->seqnr, spec.at("SEQNR").get<std::uint32_t>());
            const json& cubes = spec.at("HYPERCUBES");
            differ(key + " hypercube count", s->hypercubes.size(), cubes.size());
            for (std::size_t i = 0; i < s->hypercubes.size(); ++i) {
                const std::string hk = fmt::format("*{}", i + 1);
                if (!cubes.contains(hk)) continue;
                const json& c = cubes.at(hk);
                const TsmHypercube& h = s->hypercubes[i];
                differ(key + hk + " CubeShape", h.cube_shape, shape_of(c.at("CubeShape")));
                differ(key + hk + " TileShape", h.tile_shape, shape_of(c.at("TileShape")));
                differ(key + hk + " CellShape", h.cell_shape, shape_of(c.at("CellShape")));
                differ(key + hk + " BucketSize", h.bucket_size, c.at("BucketSize").get<std::uint64_t>());
            }
        } else {
            // Compared with our own info.type, not with the JSON: the name inside the spec has to
            // agree with the type beside it, which was checked above. std::get throws if the
            // variant holds yet another alternative.
            differ(key + " Other", std::get<DmSpec::Other>(info.spec.v).type_name, info.type);
        }
    }
    return out;
}

// The record python-casacore's getdminfo would hand back for a report, in
// the fields that creation takes: TYPE, NAME, COLUMNS and the default tile
// shape.
TableRecord dminfo_record(const DmInfoMap& m) {
    json out = json::object();
    for (const auto& [key, info] : m) {
        json spec = json::object();
        // A TiledColumn spec reports tile shapes per hypercube, so the first one stands in as the
        // default, e.g. {{2, 3, 10}} gives [2, 3, 10]. With no hypercube the key is left out, and
        // creation has to do without a tile shape.
        if (const auto* s = std::get_if<DmSpec::TiledColumn>(&info.spec.v); s && !s->tile_shapes.empty())
            spec["DEFAULTTILESHAPE"] = s->tile_shapes[0];
        // A variant holds one alternative at a time, so at most one of these two conditions is
        // true. A default shape with fewer than two axes is left out, because a tile needs at
        // least one cell axis and the row axis.
        if (const auto* s = std::get_if<DmSpec::TiledShape>(&info.spec.v); s && s->default_tile_shape.size() >= 2)
            spec["DEFAULTTILESHAPE"] = s->default_tile_shape;
        out[key] = {{"TYPE", info.type}, {"NAME", info.name}, {"COLUMNS", info.columns}, {"SPEC", spec}};
    }
    // Goes through JSON text and the same parser that the other tests use, so that the record gets
    // its value types from there and not from a conversion made up for this test.
    return parse_json_record(out.dump());
}

// The message of whatever `f` throws, "" when it throws nothing.
template <class F>
std::string error_text(F&& f) {
    // Error and the classes derived from it are caught; anything else passes through and fails the
    // calling test. Callers that need a failure must check for the empty result themselves.
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// ---------------------------------------------------------------- get_dminfo

TEST(GetDminfo, ReferenceTablesReportWhatTheReferenceImplementationReads) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    TempDir tmp;
    test::copy_reference_tables(refs, tmp.path());
    std::size_t compared = 0;
    for (const auto& e : fs::directory_iterator(refs)) {
        const std::string file = e.path().filename().string();
        // The JSON files drive the loop: a table without one is not looked at. The expectations
        // are read from refs, the tables from the copies in tmp.
        if (!file.ends_with(".expected.json")) continue;
        const json want = test::load_json(e.path());
        if (!want.contains("dminfo") || want.at("dminfo").is_null()) continue;
        // Cuts the 14 characters of the suffix, so "small.ms.expected.json" gives "small.ms", the
        // directory name of the copy.
        const std::string name = file.substr(0, file.size() - std::string_view(".expected.json").size());
        SCOPED_TRACE(name);
        const auto table = Table::open(tmp / name);
        EXPECT_EQ(compare_dminfo(get_dminfo(*table), want.at("dminfo")), "");
        // A column is described with the data manager that holds it, also
        // where table.dat names another group (the imaging columns of small.ms).
        for (const ColumnDesc& c : table->desc().columns) {
            const json& w = want.at("desc").at(c.name);
            EXPECT_EQ(c.data_manager_type, w.at("dataManagerType").get<std::string>()) << c.name;
            EXPECT_EQ(c.data_manager_group, w.at("dataManagerGroup").get<std::string>()) << c.name;
        }
        ++compared;
    }
    // Guards against a loop that passes because it compared nothing, for example when the JSON
    // files lose their "dminfo" entry or are renamed.
    EXPECT_GE(compared, 10u);
}

TEST(GetDminfo, KeysFollowTableDatOrderAndSortAsText) {
    // Eleven data managers: "*10" and "*11" come before "*2". The first
    // group also holds a column added last, listed first by name.
    std::vector<ColumnDesc> cols;
    // Each column gets a group of its own, g0 to g10, and so a data manager of its own. Eleven is
    // enough to bring in two-digit keys, where sorting as text and as numbers differ.
    for (int i = 0; i < 11; ++i)
        cols.push_back(scalar_col(fmt::format("c{}", i), DataType::Int, "StandardStMan", fmt::format("g{}", i)));
    cols.push_back(scalar_col("a0", DataType::Double, "StandardStMan", "g0"));
    TempDir tmp;
    const TableDesc desc = desc_of(cols);
    table::create_table(tmp.path(), desc, test::table_values(desc, 3));
    const DmInfoMap m = get_dminfo(*Table::open(tmp.path()));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"*1", "*10", "*11", "*2", "*3", "*4", "*5", "*6", "*7", "*8",
                                                     "*9"}));
    for (const auto& [key, info] : m) {
        // Ties the key to the order of creation and not to the place in the map. For "*10", which
        // comes second, k is 10 and the expected values are SEQNR 9, name "g9" and column "c9".
        const int k = std::stoi(key.substr(1));
        EXPECT_EQ(info.seqnr, static_cast<std::uint32_t>(k - 1)) << key;
        EXPECT_EQ(info.type, "StandardStMan") << key;
        EXPECT_EQ(info.name, fmt::format("g{}", k - 1)) << key;
        const std::vector<std::string> columns =
            k == 1 ? std::vector<std::string>{"a0", "c0"} : std::vector<std::string>{fmt::format("c{}", k - 1)};
        EXPECT_EQ(info.columns, columns) << key;
    }
}

// x: StandardStMan "S"; y: IncrementalStMan "I"; z and b: TiledShapeStMan
// (Float and Bool cells of shape [4], tiles [4, 32]); w: TiledColumnStMan.
TableDesc mixed_desc() {
    // A tile shape has one axis more than the cell shape, and the last one counts rows: cells of
    // [4] with tiles of [4, 32] put 32 rows in a tile. The order of the columns in the returned
    // list matters, since the tests below take the sequence numbers 0 to 4 from it.
    ColumnDesc z = array_col("z", DataType::Float, std::vector<std::int64_t>{4}, 4, "TiledShapeStMan", "Z");
    z.default_tile_shape = std::vector<std::int64_t>{4, 32};
    ColumnDesc b = array_col("b", DataType::Bool, std::vector<std::int64_t>{4}, 4, "TiledShapeStMan", "B");
    b.default_tile_shape = std::vector<std::int64_t>{4, 32};
    ColumnDesc w = array_col("w", DataType::Double, std::vector<std::int64_t>{2, 3}, 4, "TiledColumnStMan", "W");
    w.default_tile_shape = std::vector<std::int64_t>{2, 3, 10};
    return desc_of({scalar_col("x", DataType::Int, "StandardStMan", "S"),
                    scalar_col("y", DataType::Int, "IncrementalStMan", "I"), z, b, w});
}

TEST(GetDminfo, SpecOfEachDataManagerTypeComesFromItsHeader) {
    TempDir tmp;
    const TableDesc desc = mixed_desc();
    table::create_table(tmp.path(), desc, test::table_values(desc, 100));
    const DmInfoMap m = get_dminfo(*Table::open(tmp.path()));
    ASSERT_EQ(keys_of(m), (std::vector<std::string>{"*1", "*2", "*3", "*4", "*5"}));

    // The index length is taken from the bytes of table.f0 by a separate helper, so the expected
    // value does not come from the code under test. The check further down that it is above 0
    // keeps two zeros from agreeing by accident.
    const auto ssm_header = test::ssm_header_fields(read_file(tmp / "table.f0"));
    EXPECT_EQ(m.at("*1"), (DmInfo{"StandardStMan", "S", 0,
                                  DmSpec{DmSpec::Ssm{0, 128, 0, ssm_header.index_length}}, {"x"}}));
    EXPECT_GT(ssm_header.index_length, 0u);
    // The name of an IncrementalStMan is kept in its blob in table.dat.
    EXPECT_EQ(m.at("*2"), (DmInfo{"IncrementalStMan", "I", 1, DmSpec{DmSpec::Ism{0, 32768, 0}}, {"y"}}));

    // Key "*3" has sequence number 2 and its header is in table.f2: keys count from 1, sequence
    // numbers and file names from 0.
    const auto& z = std::get<DmSpec::TiledShape>(m.at("*3").spec.v);
    EXPECT_EQ(m.at("*3").name, "Z");
    EXPECT_EQ(z.seqnr, 2u);
    EXPECT_EQ(z.default_tile_shape, tsm::parse_header(read_file(tmp / "table.f2")).default_tile_shape);
    ASSERT_EQ(z.hypercubes.size(), 1u);
    // The cube is the cell shape with the 100 rows appended. A tile holds 4 * 32 = 128 Float
    // values of 4 bytes, which makes the bucket size 512.
    EXPECT_EQ(z.hypercubes[0], (TsmHypercube{{4, 100}, {4, 32}, {4}, 512}));
    // Bool tiles hold packed bits: 128 elements take 16 bytes.
    const auto& b = std::get<DmSpec::TiledShape>(m.at("*4").spec.v);
    ASSERT_EQ(b.hypercubes.size(), 1u);
    EXPECT_EQ(b.hypercubes[0], (TsmHypercube{{4, 100}, {4, 32}, {4}, 16}));
    EXPECT_EQ(b.seqnr, 3u);

    EXPECT_EQ(m.at("*5").name, "W");
    // Cells of [2, 3] over 100 rows give the cube [2, 3, 100], and the tile shape is the one set
    // in mixed_desc. Comparing the whole spec also checks that there is exactly one hypercube.
    EXPECT_EQ(m.at("*5").spec, (DmSpec{DmSpec::TiledColumn{{{2, 3, 100}}, {{2, 3, 10}}}}));
}

TEST(GetDminfo, UnboundDataManagersAreLeftOutAndUnreadableBlobsNameByType) {
    TempDir tmp;
    const TableDesc desc = mixed_desc();
    table::create_table(tmp / "t", desc, test::table_values(desc, 10));
    const TableDat dat = parse_table_dat(read_file(tmp / "t" / "table.dat"));
    struct Case {
        const char* what;
        // Entry i is the sequence number of the data manager that column i is bound to, in the
        // order x, y, z, b, w. {0, 0, 2, 3, 4} thus moves y from manager 1 to manager 0 and leaves
        // manager 1 without a column.
        std::vector<std::uint32_t> seqs;  // per column
        bool empty_ism_blob;
        // Unbound managers leave no gap in the keys but keep their place in the sequence numbers.
        // In the first case manager 1 drops out, so "*2" belongs to sequence number 2 and "*4" to
        // 4.
        std::vector<std::pair<std::string, std::uint32_t>> keys;  // key, seqnr
    };
    const Case cases[] = {
        {"y moved to the StandardStMan, which lists it", {0, 0, 2, 3, 4}, false,
         {{"*1", 0}, {"*2", 2}, {"*3", 3}, {"*4", 4}}},
        {"nothing bound to the tiled ones", {0, 1, 1, 1, 1}, true, {{"*1", 0}, {"*2", 1}}},
        {"blob without the name", {0, 1, 2, 3, 4}, true, {{"*1", 0}, {"*2", 1}, {"*3", 2}, {"*4", 3}, {"*5", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        test::copy_tree(tmp / "t", t.path());
        // Starts from a new list of blobs in each case, so clearing one does not carry over to the
        // next. Index 1 is the IncrementalStMan, whose blob holds its name.
        std::vector<DmBlob> dms = table::dm_blobs_of(dat);
        if (c.empty_ism_blob) dms[1].blob.clear();
        // Builds table.dat anew with the changed bindings. The sequence count stays that of the
        // original table, since numbers up to 4 remain in use in two of the cases even where
        // managers are dropped.
        write_file(t / "table.dat",
                   build_table_dat_with_seq_count(false, 10, dat.desc, dms, c.seqs, dat.column_set.seq_count));
        // A data manager that holds no column is not even opened.
        for (std::uint32_t seq = 0; seq < 5; ++seq)
            if (std::find(c.seqs.begin(), c.seqs.end(), seq) == c.seqs.end())
                fs::remove(t / fmt::format("table.f{}", seq));
        // This overload takes the directory and the parsed table.dat, so the table itself is not
        // opened. With the files of the unbound managers removed, an attempt to read one of their
        // headers would fail the test.
        const DmInfoMap m = get_dminfo(t.path(), parse_table_dat(read_file(t / "table.dat")));
        std::vector<std::pair<std::string, std::uint32_t>> keys;
        for (const auto& [k, info] : m) keys.emplace_back(k, info.seqnr);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(m.at("*1").columns, c.seqs[1] == 0 ? (std::vector<std::string>{"x", "y"})
                                                      : (std::vector<std::string>{"x"}));
        if (c.seqs[1] == 1) {
            // With the blob emptied there is no stored name to read, and the type name takes its
            // place. The case where y is bound to manager 0 is left out, as "*2" is then a tiled
            // manager.
            EXPECT_EQ(m.at("*2").name, c.empty_ism_blob ? "IncrementalStMan" : "I");
        }
    }
}

TEST(GetDminfo, StorageErrorsCarryTheReadersText) {
    TempDir tmp;
    const TableDesc desc = mixed_desc();
    table::create_table(tmp / "t", desc, test::table_values(desc, 10));
    // Parsed once from the undamaged table and used for all cases. The damage below touches the
    // files of the storage managers, so the errors have to come from reading those and not from
    // table.dat.
    const TableDat dat = parse_table_dat(read_file(tmp / "t" / "table.dat"));

    // The tiled header of z rewritten to list String cells.
    TsmHeaderSpec spec;
    // These values match column z of mixed_desc, with its name, cell shape, 10 rows and sequence
    // number 2, so that the element type is what the report has to refuse. With 10 rows per tile
    // the data fits in one tile.
    spec.kind = "TiledShapeStMan";
    spec.hypercolumn_name = "Z";
    spec.cell_shape = {4};
    spec.row_count = 10;
    spec.layout.rows_per_tile = 10;
    spec.seqnr = 2;
    spec.element = DataType::String;
    const auto string_header = tsm::tsm_header(spec);
    // The same header listing no column at all: the column count after the
    // "TiledStMan" start (version, flag, seqnr, row count) set to 0 and the
    // one type code dropped.
    auto no_type_header = tsm::tsm_header(spec);
    {
        const std::string_view text(reinterpret_cast<const char*>(no_type_header.data()), no_type_header.size());
        // Skips the 10 letters of the name, then 4 + 1 + 4 + 4 bytes, 23 in all. The search cannot
        // stop at the manager's type, because "TiledShapeStMan" does not contain "TiledStMan". The
        // assertion below expects a count of 1 there, so a changed header layout stops the test
        // before wrong bytes are overwritten.
        const std::size_t at = text.find("TiledStMan") + 10 + 4 + 1 + 4 + 4;
        ASSERT_EQ(load_be<std::uint32_t>(no_type_header.data() + at), 1u);
        store_be<std::uint32_t>(no_type_header.data() + at, 0);
        // Removes the 4 bytes right after the count, which held the single type code. If they
        // stayed, a reader that follows the count of 0 would take them for the next field.
        no_type_header.erase(no_type_header.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             no_type_header.begin() + static_cast<std::ptrdiff_t>(at + 8));
    }

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        // Opens the damaged file directly, with the sequence number of the manager concerned: 0
        // for x, 1 for y and 4 for w. The wanted text is then whatever that reader throws, so a
        // reworded message there needs no change here.
        std::function<void(const fs::path&)> reader;  // what the storage manager itself says
        std::string message;                          // when there is no reader to ask
    };
    const Case cases[] = {
        {"StandardStMan file missing", [](const fs::path& d) { fs::remove(d / "table.f0"); },
         [](const fs::path& d) { StandardStManFile::open(d, 0, false); }, ""},
        {"IncrementalStMan file missing", [](const fs::path& d) { fs::remove(d / "table.f1"); },
         [](const fs::path& d) { IsmFile::open(d, 1, false); }, ""},
        {"tiled header cut short",
         [](const fs::path& d) {
             auto b = read_file(d / "table.f4");
             b.resize(b.size() / 2);
             write_file(d / "table.f4", b);
         },
         [](const fs::path& d) { TsmFile::open(d, 4, false); }, ""},
        {"String cells in a TiledShapeStMan",
         [&](const fs::path& d) { write_file(d / "table.f2", string_header); }, nullptr,
         "storage error: unsupported tiled element type String"},
        {"a TiledShapeStMan header without column types",
         [&](const fs::path& d) { write_file(d / "table.f2", no_type_header); }, nullptr,
         "storage error: tiled header of data manager 2 lists no column data type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        test::copy_tree(tmp / "t", t.path());
        c.damage(t.path());
        std::string want = c.message;
        if (c.reader) {
            want = "storage error: " + error_text([&] { c.reader(t.path()); });
            // error_text returns an empty string when the reader finds nothing wrong. Without this
            // check such a case would go on with a bare prefix as the wanted message.
            ASSERT_NE(want, "storage error: ");
        }
        try {
            get_dminfo(t.path(), dat);
            ADD_FAILURE() << "no error";
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), TableDatErrorKind::Storage);
            EXPECT_EQ(e.message(), want);
        }
    }
}

// ---------------------------------------------------------------- patch_copy_nrow

// table.dat of `version` whose row count field holds `nrow_hex`, with the
// description of a table without columns and the column set given in hex.
std::vector<std::uint8_t> table_dat(std::uint32_t version, std::string_view nrow_hex, std::string_view column_set) {
    // The description bytes of a table without columns, as our writer lays
    // them out: everything between the table type and the column set, which
    // for no columns and no data managers takes the last 16 bytes.
    static const std::vector<std::uint8_t> desc_bytes = [] {
        // The front part skipped is 25 bytes: 8 for the two leading words, 9 for the length and
        // letters of "Table", 4 for the version and 4 for the row count. Then come 4 bytes of the
        // endian word and 14 for the length and letters of "PlainTable". The lambda runs once, on
        // the first call, and the bytes are reused after that.
        const auto b = build_table_dat_with_seq_count(false, 0, TableDesc{}, {}, {}, 0);
        return std::vector<std::uint8_t>(b.begin() + 25 + 4 + 14, b.end() - 16);
    }();
    std::vector<std::uint8_t> b = hex("bebebebe 00000000 00000005 5461626c65");
    // Appends the version with the high byte first, so 2 becomes 00 00 00 02. This ends the first
    // 21 bytes, and the row count begins at byte 21, the offset that the error messages below
    // name.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    const auto add = [&](const std::vector<std::uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); };
    add(hex(nrow_hex));
    add(hex("00000001 0000000a 506c61696e5461626c65"));  // little-endian data, "PlainTable"
    add(desc_bytes);
    add(hex(column_set));
    return b;
}

// The count after the version takes 4 bytes in version 2 and 8 in version 3, while the count in
// the column set depends on the first word of that set. The two widths are independent: the last
// case writes 0xFFFFFFFF as 00000000ffffffff in the first place and as ffffffff in the second.
TEST(PatchCopyNrow, WritesBothRowCountsInTheirWidths) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint64_t nrow;
        // A first word of the column set that is not negative is itself the count, as in
        // "00000003"; there 0x7FFFFFFF is the largest value that fits. The words ffffffff,
        // fffffffe and fffffffd are markers that must stay, with the count in the field after
        // them.
        std::string_view count_before, set_before, count_after, set_after;
    };
    // Column sets: version word, [row count], [storage option, block size],
    // seq_count 0, no data managers.
    const Case cases[] = {
        {"v2, column set v2", 2, 7, "00000003", "fffffffe 00000003 00000000 00000000", "00000007",
         "fffffffe 00000007 00000000 00000000"},
        {"v2, column set v1 (the word is the count)", 2, 0x7FFFFFFF, "00000003", "00000003 00000000 00000000",
         "7fffffff", "7fffffff 00000000 00000000"},
        {"v2, column set v1 of -1", 2, 0xFFFFFFFF, "00000003", "ffffffff 00000003 00000000 00000000", "ffffffff",
         "ffffffff ffffffff 00000000 00000000"},
        {"v3, column set v3", 3, 0x0102030405060708, "0000000000000003",
         "fffffffd 0000000000000003 00000001 00000002 00000000 00000000", "0102030405060708",
         "fffffffd 0102030405060708 00000001 00000002 00000000 00000000"},
        {"v3, column set v2", 3, 0xFFFFFFFF, "0000000000000003", "fffffffe 00000003 00000000 00000000",
         "00000000ffffffff", "fffffffe ffffffff 00000000 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "table.dat", table_dat(c.version, c.count_before, c.set_before));
        patch_copy_nrow(dir.path(), c.nrow);
        const auto bytes = read_file(dir / "table.dat");
        // Compares the whole file with one built from the new counts, so a byte changed anywhere
        // else fails too. Parsing it afterwards shows that the table.dat reader finds the same
        // number in both places.
        EXPECT_EQ(bytes, table_dat(c.version, c.count_after, c.set_after));
        const TableDat dat = parse_table_dat(bytes);
        EXPECT_EQ(dat.nrrow, c.nrow);
        EXPECT_EQ(dat.column_set.nrrow, c.nrow);
    }
}

TEST(PatchCopyNrow, RefusesAndLeavesTheFileUnchanged) {
    const auto good = table_dat(2, "00000003", "fffffffe 00000003 00000000 00000000");
    // Writes a root object of another type by hand, because table_dat fixes the type to "Table".
    // The length goes into the last of four bytes, which suffices for names under 256 letters;
    // "TableRecord" gives 00 00 00 0b.
    const auto with_type = [](std::string_view type) {
        std::vector<std::uint8_t> b = hex("bebebebe 00000000");
        b.push_back(0), b.push_back(0), b.push_back(0), b.push_back(static_cast<std::uint8_t>(type.size()));
        b.insert(b.end(), type.begin(), type.end());
        const auto rest = hex("00000002 00000003 00000001");
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    // The description begins at byte 43 (17 + 4 for type and version, 4 for the count, 18 for the
    // endian word and table type), so a cut at 60 leaves 17 bytes of it.
    const auto cut_desc = cut(good, 60);
    // The column set in good is four words of 4 bytes, so dropping 16 bytes ends the file exactly
    // after the description.
    const auto no_set = cut(good, good.size() - 16);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint64_t nrow;
        TableDatErrorKind kind;
        std::string message;  // "" : not compared
    };
    // The cut counts end inside their field: from byte 21, version 3 needs 29 bytes and gets 28,
    // version 2 needs 25 and gets 22. In the version 3 case with 0x100000000, the 8-byte count
    // could take the value but the 4-byte one in the column set cannot. With column set v1,
    // 0x80000000 would set the top bit and read back as a negative word, hence the 31-bit limit.
    const Case cases[] = {
        {"root type", with_type("TableRecord"), 1, TableDatErrorKind::Header,
         "table.dat root object has type \"TableRecord\", expected \"Table\""},
        {"version 4", table_dat(4, "00000003", ""), 1, TableDatErrorKind::Header,
         "unsupported table.dat version 4 (casacore supports up to 3)"},
        {"v3 count cut short", cut(table_dat(3, "0000000000000003", ""), 28), 1, TableDatErrorKind::Io, "too short"},
        {"v2 count cut short", cut(table_dat(2, "00000003", ""), 22), 1, TableDatErrorKind::Io, "too short"},
        {"bad magic", hex("bebebe00 00000000"), 1, TableDatErrorKind::AipsIo, ""},
        {"description cut short", cut_desc, 1, TableDatErrorKind::TableDesc, ""},
        {"no column set", no_set, 1, TableDatErrorKind::AipsIo, ""},
        {"v2 count of 2^32", good, 0x100000000, TableDatErrorKind::Io,
         "row count 4294967296 does not fit the 32-bit row-count field at byte 21"},
        {"v3 with a 4-byte column-set count", table_dat(3, "0000000000000003", "fffffffe 00000003 00000000 00000000"),
         0x100000000, TableDatErrorKind::Io, "does not fit the 32-bit row-count field at byte"},
        {"column set v1 and 2^31", table_dat(2, "00000003", "00000003 00000000 00000000"), 0x80000000,
         TableDatErrorKind::Io, "does not fit the 31-bit row-count field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "table.dat", c.bytes);
        try {
            patch_copy_nrow(dir.path(), c.nrow);
            ADD_FAILURE() << "no error";
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.message();
            // Looks for the text as a part of the message, since several cases give just a
            // fragment such as "too short" and leave out what surrounds it.
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
        // A count that fits the first field but not the second must not leave the first one
        // patched. Both fields therefore have to be found and checked before either is written.
        EXPECT_EQ(read_file(dir / "table.dat"), c.bytes);
    }
    TempDir dir;
    const std::string path = (dir / "table.dat").string();
    // A cut at 24 leaves three of the four bytes of the count at 21 to 24. Here the message is
    // compared in full, including the quoted path.
    write_file(dir / "table.dat", cut(good, 24));
    EXPECT_EQ(error_text([&] { patch_copy_nrow(dir.path(), 1); }),
              fmt::format("table.dat too short to hold its row count at \"{}\"", path));
    TempDir empty;
    try {
        // The directory has no table.dat at all, which is expected to fail with the same kind as a
        // file that is too short.
        patch_copy_nrow(empty.path(), 1);
        ADD_FAILURE() << "no error";
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.kind(), TableDatErrorKind::Io);
    }
}

TEST(PatchCopyNrow, CopiedReferenceTablesReopenWithTheNewCount) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    for (const char* name : {"ssm_scalars.tab", "ism_scalars.tab", "tiledcolumnstman_be.tab"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        test::copy_tree(refs / name, dir / "t");
        // The copy leaves the live count in table.lock behind.
        fs::remove(dir / "t" / "table.lock");
        const auto original = read_file(dir / "t" / "table.dat");
        const TableDat before = parse_table_dat(original);
        const std::uint64_t n = Table::open(dir / "t")->nrows();
        // With at least two rows, n - 1 is a count above zero, so the shortened table still has
        // rows when it is reopened.
        ASSERT_GT(n, 1u);
        patch_copy_nrow(dir / "t", n - 1);
        EXPECT_EQ(Table::open(dir / "t")->nrows(), n - 1);

        const auto patched = read_file(dir / "t" / "table.dat");
        const TableDat after = parse_table_dat(patched);
        EXPECT_EQ(after.nrrow, n - 1);
        EXPECT_EQ(after.column_set.nrrow, n - 1);
        // Only the bytes of the two counts changed: the parse differs in them alone.
        TableDat expect = before;
        // Both counts are set in a copy of the first parse. Equality with the second parse then
        // covers all fields that the comparison of TableDat takes in, not just the two that were
        // meant to change.
        expect.nrrow = expect.column_set.nrrow = n - 1;
        EXPECT_TRUE(after == expect);
        ASSERT_EQ(patched.size(), original.size());
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < original.size(); ++i)
            if (patched[i] != original[i]) changed.push_back(i);
        // Holds as long as n is not a multiple of 256: going from 10 to 9 changes the low byte
        // alone, while 256 to 255 turns 01 00 into 00 ff and changes two bytes per count. A new
        // reference table in the list has to respect that.
        ASSERT_EQ(changed.size(), 2u);  // the last byte of each 4-byte count
        // The first count fills bytes 21 to 24 with the high byte first, so its lowest byte is at
        // 24. The second lies somewhere in the column set, whose offset depends on the length of
        // the description.
        EXPECT_EQ(changed[0], 24u);
        EXPECT_GT(changed[1], 24u);
    }
    // A saved reference table has one count only.
    TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "ssm_scalars.tab");
    test::copy_tree(refs / "ref_sorted.tab", dir / "ref_sorted.tab");
    const auto original = read_file(dir / "ref_sorted.tab" / "table.dat");
    // 0x0102 is 258 and has different values in its two low bytes, so a count written in the wrong
    // byte order would show. Bytes 21 and 22 are expected to stay as they were.
    patch_copy_nrow(dir / "ref_sorted.tab", 0x0102);
    auto expect = original;
    expect[23] = 0x01, expect[24] = 0x02;
    EXPECT_EQ(read_file(dir / "ref_sorted.tab" / "table.dat"), expect);
}

// ---------------------------------------------------------------- creation from a report

TEST(GetDminfo, CreatingWithTheReportedInfoReproducesTheLayout) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    TempDir tmp;
    // The reference tables whose cells our writers can take (no strings in
    // an IncrementalStMan, one cell shape per tiled column), and one of ours
    // with every data-manager type.
    std::vector<fs::path> sources;
    for (const char* name : {"ssm_scalars.tab", "ssm_arrays.tab", "tiledcolumnstman.tab", "tiledcolumnstman_be.tab"}) {
        test::copy_tree(refs / name, tmp / name);
        sources.push_back(tmp / name);
    }
    const TableDesc mixed = mixed_desc();
    // Sits beside the reference copies and goes through the same steps; its columns cover the
    // IncrementalStMan and the TiledShapeStMan, too.
    table::create_table(tmp / "mixed", mixed, test::table_values(mixed, 50));
    sources.push_back(tmp / "mixed");

    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename().string());
        const auto src = Table::open(source);
        const DmInfoMap reported = get_dminfo(*src);

        // Every column starts out in the default data manager; the report
        // alone has to put it back where it was.
        TableDesc desc = src->desc();
        for (ColumnDesc& c : desc.columns) {
            c.data_manager_type = "StandardStMan";
            c.data_manager_group = "";
            // A tile shape left over from the source would hide a report that fails to carry it,
            // so it is cleared along with type and group.
            c.default_tile_shape.reset();
        }
        // Changes desc.columns in place and has to run before create_table, which takes the layout
        // from there.
        apply_dminfo(dminfo_record(reported), desc.columns);
        std::vector<std::vector<RecordValue>> values;
        // Reads all rows of each column, in the order of desc.columns, because create_table gets
        // the values by position. The same vectors serve as the expected cells at the end.
        for (std::size_t c = 0; c < desc.columns.size(); ++c) values.push_back(src->getcol(c, 0, src->nrows()));
        const fs::path made_dir = source.string() + ".new";
        table::create_table(made_dir, desc, values);

        const auto made_table = Table::open(made_dir);
        const DmInfoMap made = get_dminfo(*made_table);
        // Stops here if the keys differ, since at(key) in the loop below would throw for a key
        // that the new table lacks.
        ASSERT_EQ(keys_of(made), keys_of(reported));
        for (const auto& [key, info] : reported) {
            const DmInfo& m = made.at(key);
            EXPECT_EQ(m.type, info.type) << key;
            EXPECT_EQ(m.name, info.name) << key;
            EXPECT_EQ(m.seqnr, info.seqnr) << key;
            EXPECT_EQ(m.columns, info.columns) << key;
            // The indexes are positions in the variant of DmSpec, so reordering its alternatives
            // changes which specs are compared. The others are checked through type, name, SEQNR
            // and columns alone.
            if (info.spec.v.index() == 2 || info.spec.v.index() == 3) {
                EXPECT_EQ(m.spec, info.spec) << key;
            }
        }
        for (std::size_t c = 0; c < desc.columns.size(); ++c) {
            SCOPED_TRACE(desc.columns[c].name);
            // The source is compared by index, which works because the new table was created from
            // the same list of columns in the same order.
            EXPECT_EQ(made_table->desc().columns[c].data_manager_type, src->desc().columns[c].data_manager_type);
            EXPECT_EQ(made_table->desc().columns[c].data_manager_group, src->desc().columns[c].data_manager_group);
            EXPECT_EQ(made_table->getcol(c, 0, made_table->nrows()), values[c]);
        }
    }
}

// ---------------------------------------------------------------- apply_dminfo_in_place

// Every file under a directory with its bytes.
std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
    // Keys are paths relative to dir, so subtables are included and copies in different places can
    // be compared. Directories have no entry of their own: an empty one left behind would not
    // show.
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
}

// Type, name and columns of each reported data manager, in key order.
using Layout = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;

// Drops the key, SEQNR and spec, so the cases need not spell out storage details such as bucket
// sizes. The order of the keys stays visible through the order of the entries.
Layout layout_of(const DmInfoMap& m) {
    Layout out;
    for (const auto& [k, info] : m) out.emplace_back(info.type, info.name, info.columns);
    return out;
}

// Copies of the reference tables that the cases relay, and a table of our
// own with no rows.
class ApplyDminfoInPlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so the tests can count
        // on src_ being filled.
        auto refs = test::reference_tables();
        if (!refs) GTEST_SKIP() << "shared fixtures are absent";
        for (const char* name : {"ssm_scalars.tab", "ssm_arrays.tab", "small.ms"})
            test::copy_tree(*refs / name, src_ / name);
        // No data manager is named for these two columns, and the table gets no rows. This gives
        // the case where there are no cells to carry over but the layout still has to change.
        const TableDesc zero = desc_of({scalar_col("x", DataType::Int), scalar_col("y", DataType::Double)});
        table::create_table(src_ / "zero", zero, test::table_values(zero, 0));
        // A MeasurementSet whose DATA tiles are gone: DATA cannot be read.
        test::copy_tree(*refs / "small.ms", src_ / "broken.ms");
        // Empties the tile file and leaves table.dat and the headers in place. The table can thus
        // still be opened, and the failure comes when the cells of DATA are read.
        test::write_file(src_ / "broken.ms" / "table.f1_TSM1", {});
    }
    // A fresh copy of a source table.
    fs::path copy(const std::string& name) {
        // The counter goes up with each call, so two copies of one table get separate directories,
        // such as "1-ssm_scalars.tab" and "2-ssm_scalars.tab".
        const fs::path to = work_ / fmt::format("{}-{}", ++copies_, name);
        test::copy_tree(src_ / name, to);
        return to;
    }
    // src_ holds the sources and work_ the copies that tests change. A test must leave src_ alone,
    // because copy() draws on it again and one test compares its result with it. gtest builds a
    // new fixture object for each test, so nothing carries over between tests.
    TempDir src_, work_;
    int copies_ = 0;
};

TEST_F(ApplyDminfoInPlaceTest, RelaysTheTableOutKeepingCellsAndKeywords) {
    // These are the columns in "all" without f64 and i32, which the first case moves away. They
    // are sorted by name, as the report lists them, whatever order the request gives: ["i32",
    // "f64"] comes back as {"f64", "i32"}.
    const std::vector<std::string> ssm_rest = {"b", "c128", "c64", "f32", "i16", "i64", "s", "u32", "u8"};
    const std::vector<std::string> all = {"b", "c128", "c64", "f32", "f64", "i16", "i32", "i64", "s", "u32", "u8"};
    struct Case {
        const char* what;
        std::string table;
        std::string dminfo;
        Layout want;  // data managers in the order of their first column
    };
    // Columns that a request does not mention stay with the manager they had, under its old name,
    // as "GStandardStMan" in the first case. In the tiled case the new manager comes first,
    // because it takes the table's first column.
    const Case cases[] = {
        {"two columns to an IncrementalStMan", "ssm_scalars.tab",
         R"({"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["i32", "f64"]}})",
         {{"StandardStMan", "GStandardStMan", ssm_rest}, {"IncrementalStMan", "ism", {"f64", "i32"}}}},
        {"a fixed-shape array tiled", "ssm_arrays.tab",
         R"({"*1": {"TYPE": "TiledColumnStMan", "NAME": "tc", "COLUMNS": ["fixf32"],
                    "SPEC": {"DEFAULTTILESHAPE": [3, 4, 5]}}})",
         {{"TiledColumnStMan", "tc", {"fixf32"}},
          {"StandardStMan", "StandardStMan", {"fixbool", "fixc64", "fixstr", "varf64", "vari32", "varstr"}}}},
        {"the layout it has", "ssm_scalars.tab",
         R"({"*1": {"TYPE": "StandardStMan", "NAME": "GStandardStMan",
                    "COLUMNS": ["b", "c128", "c64", "f32", "f64", "i16", "i32", "i64", "s", "u32", "u8"]}})",
         {{"StandardStMan", "GStandardStMan", all}}},
        {"no rows, still laid out anew", "zero",
         R"({"*1": {"TYPE": "IncrementalStMan", "NAME": "I", "COLUMNS": ["x"]}})",
         {{"IncrementalStMan", "I", {"x"}}, {"StandardStMan", "StandardStMan", {"y"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = copy(c.table);
        const auto before = Table::open(dir);
        // The cells are read into memory before the call, since the files they come from are
        // replaced by it. Reading them later through the old table object would not give a
        // dependable reference.
        std::vector<std::vector<RecordValue>> cells;
        for (std::size_t i = 0; i < before->desc().columns.size(); ++i)
            cells.push_back(before->getcol(i, 0, before->nrows()));

        apply_dminfo_in_place(dir, parse_json_record(c.dminfo));

        const auto after = Table::open(dir);
        EXPECT_EQ(layout_of(get_dminfo(*after)), c.want);
        ASSERT_EQ(after->nrows(), before->nrows());
        // Asserted before the loop because the cells are compared by index: with another column
        // order the loop would hold values against the wrong column.
        ASSERT_EQ(after->colnames(), before->colnames());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(after->getcol(i, 0, after->nrows()), cells[i]) << after->colnames()[i];
            EXPECT_EQ(after->desc().columns[i].keywords, before->desc().columns[i].keywords);
        }
        // Both sides are given the same directory as context, so a difference between the two
        // texts has to come from the keywords themselves.
        EXPECT_EQ(to_json_string_ctx(after->desc().keywords, dir.string()),
                  to_json_string_ctx(before->desc().keywords, dir.string()));
    }
}

TEST_F(ApplyDminfoInPlaceTest, RelaysTheMeasurementSetOut) {
    // small.ms has tiled columns whose cells hold no array (no hypercube):
    // they are read, carried and written back as such.
    const fs::path dir = copy("small.ms");
    const auto before = Table::open(dir);
    std::vector<std::vector<RecordValue>> cells;
    for (std::size_t i = 0; i < before->desc().columns.size(); ++i)
        cells.push_back(before->getcol(i, 0, before->nrows()));
    const std::size_t model = *before->column_index("MODEL_DATA");
    // Confirms that the source really has the empty cells this test is about: an array with no
    // axes and no values. If the fixture changed, the later checks on MODEL_DATA would lose their
    // point.
    ASSERT_EQ(cells[model].front(), RecordValue(ArrayValue{{}, std::vector<Complex>{}}));

    apply_dminfo_in_place(dir, parse_json_record(
                                   R"({"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["TIME", "ANTENNA1"]}})"));

    const auto after = Table::open(dir);
    bool found = false;
    // Looks the manager up by name and not by key, as its key depends on where its first column
    // stands among the others. The flag makes the test fail if no manager has that name.
    for (const auto& [type, name, columns] : layout_of(get_dminfo(*after)))
        if (name == "ism") {
            found = true;
            EXPECT_EQ(type, "IncrementalStMan");
            EXPECT_EQ(columns, (std::vector<std::string>{"ANTENNA1", "TIME"}));
        }
    EXPECT_TRUE(found);
    ASSERT_EQ(after->nrows(), before->nrows());
    ASSERT_EQ(after->colnames(), before->colnames());
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(after->getcol(i, 0, after->nrows()), cells[i]) << after->colnames()[i];
    // Columns whose rows hold no cell keep no tile data.
    const std::uint32_t seq = after->table_dat().column_set.columns[model].seq;
    // The sequence number is taken from the table after the change, since relaying may give the
    // column's manager another one. The header file exists even so, and the missing _TSM1 file
    // shows that no tiles were written.
    EXPECT_TRUE(fs::exists(dir / fmt::format("table.f{}", seq)));
    EXPECT_FALSE(fs::exists(dir / fmt::format("table.f{}_TSM1", seq)));
    // The subtables stay where the keywords say.
    EXPECT_EQ(Table::open(dir / "ANTENNA")->nrows(), Table::open(src_ / "small.ms" / "ANTENNA")->nrows());
}

TEST_F(ApplyDminfoInPlaceTest, FailuresLeaveTheTableAsItWas) {
    struct Case {
        const char* what;
        std::string table;
        std::string dminfo;
        std::string message;
    };
    // The cases fail at different stages: the first three in the request itself, the fourth when
    // the writer refuses the layout, the last while cells are read. A request without "*1" and
    // COLUMNS applies to all columns, which is why the IncrementalStMan case is refused over the
    // string column s. The last one moves TIME alone and still fails on DATA, so columns that stay
    // put are read as well.
    const Case cases[] = {
        {"unknown column", "ssm_scalars.tab",
         R"({"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["NOPE"]}})",
         "storage error: dminfo names column \"NOPE\", which is not among the columns being created"},
        {"unknown type", "ssm_scalars.tab", R"({"TYPE": "LegacyStMan"})",
         "storage error: unsupported data-manager type \"LegacyStMan\" in dminfo; vornakel supports "
         "StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan"},
        {"entry not a record", "ssm_scalars.tab", R"({"*1": 3})",
         "storage error: dminfo values must be dicts with a list of COLUMNS"},
        {"a layout the writer refuses", "ssm_scalars.tab", R"({"TYPE": "IncrementalStMan", "NAME": "all"})",
         "storage error: IncrementalStMan string column s is not writable yet"},
        {"a column that cannot be read", "broken.ms", R"({"*1": {"TYPE": "StandardStMan", "COLUMNS": ["TIME"]}})",
         "storage error: read column DATA: row 0 outside the 30 rows of the tiled data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = copy(c.table);
        const auto before = files_of(dir);
        try {
            apply_dminfo_in_place(dir, parse_json_record(c.dminfo));
            ADD_FAILURE() << "no error";
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), TableDatErrorKind::Storage);
            EXPECT_EQ(e.message(), c.message);
        }
        // Equal maps mean the same file names and the same bytes, so a temporary file left inside
        // the table's directory fails this check too. Something left beside the directory would
        // not be noticed.
        EXPECT_TRUE(files_of(dir) == before);
    }
    // A table that cannot be opened fails as opening fails.
    const fs::path missing = work_ / "missing";
    // Takes the wanted text from Table::open itself. The kind expected below is Io and not
    // Storage, which sets a table that cannot be opened apart from one that cannot be relaid.
    const std::string open_error = error_text([&] { Table::open(missing); });
    try {
        apply_dminfo_in_place(missing, TableRecord{});
        ADD_FAILURE() << "no error";
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.kind(), TableDatErrorKind::Io);
        EXPECT_EQ(e.message(), open_error);
    }
    // A failed call must not create the directory it was pointed at, not even as a place for
    // temporary files.
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace vornakel
