// Tiled storage-manager files: reading the reference tables cell by cell,
// placement and geometry, error texts, the layout and header writer, and
// robustness against damaged files.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "test_support.hpp"

using namespace vornakel;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- helpers

// A header written field by field, so that tests can describe headers that
// this system never writes (several cubes, other versions, wrong names).
struct Crafted {
    // The defaults describe a little-endian column manager of version 2 with one Float column and
    // no cubes. A test changes just the fields it is about.
    std::string kind = "TiledColumnStMan";
    // The type names of the inner object and of the map blocks are fields so that a test can write
    // a wrong one and see which name the reader expected.
    std::string base_name = "TiledStMan";
    std::string block_name = "Block";
    std::uint32_t version = 2;
    std::vector<std::int64_t> default_tile;
    std::uint32_t seqnr = 0;
    std::uint64_t nrrow = 0;
    // Type codes as stored in the header. The tests below pair 0 with Bool, 2 with UChar, 3 with
    // Short, 5 with Int, 7 with Float and 8 with Double.
    std::vector<std::int32_t> type_codes{7};
    std::int32_t nrdim = 2;
    // An entry is the file's length, then its number: {0, 1} stands for the tile file ending in
    // _TSM1.
    std::vector<TsmTileFile> files{{0, 0}};
    std::vector<TsmCube> cubes;
    // Written for the shape kind alone; craft ignores them for the other kinds.
    std::vector<std::uint32_t> row_map, cube_map, pos_map;
};

// Writes the fields in the order the reader takes them, with no check of its own, so a
// contradictory header comes out as described. Objects are opened and closed like brackets, and
// each end must match the latest start.
std::vector<std::uint8_t> craft(const Crafted& c) {
    const bool wide = c.version >= 3;
    Writer w(false);
    // From version 3 on, the row, file and cube counts take 8 bytes, and before that 4. The other
    // counts in the header stay at 4 bytes.
    auto count = [&](std::uint64_t n) { wide ? w.put_u64(n) : w.put_u32(static_cast<std::uint32_t>(n)); };
    w.put_magic();
    w.put_object_start(c.kind, 1);
    const bool shape_kind = c.kind == "TiledShapeStMan";
    // The column and cell kinds store the default tile shape before the inner object, the shape
    // kind after it. Writing it in the wrong place would shift everything that follows.
    if (!shape_kind) w.put_iposition(c.default_tile);
    w.put_object_start(c.base_name, c.version);
    // Version 1 has no such byte, so the sequence number follows the object start directly there.
    if (c.version >= 2) w.put_u8(0);
    w.put_u32(c.seqnr);
    count(c.nrrow);
    w.put_u32(static_cast<std::uint32_t>(c.type_codes.size()));
    for (auto t : c.type_codes) w.put_i32(t);
    w.put_string("hc");
    w.put_u32(0);
    w.put_i32(c.nrdim);
    // Counts the absent entry written next as well. The reader drops that entry, so a header with
    // one file here reads back with one file.
    count(c.files.size() + 1);
    w.put_u8(0);  // an absent entry adds nothing
    for (const auto& f : c.files) {
        // The entry's version depends on its length: up to 0xFFFFFFFF it is version 1 with 4
        // bytes, above that version 2 with 8 bytes. Cube offsets below follow the same rule.
        const bool big = f.length > 0xFFFFFFFFu;
        w.put_u8(1);
        w.put_u32(big ? 2 : 1);
        w.put_u32(f.seqnr);
        big ? w.put_u64(f.length) : w.put_u32(static_cast<std::uint32_t>(f.length));
    }
    count(c.cubes.size());
    for (const auto& cube : c.cubes) {
        const bool big = cube.offset > 0xFFFFFFFFu;
        w.put_u32(big ? 2 : 1);
        // A record with one field: its length is all a reader needs to skip it.
        w.put_object_start("TableRecord", 1);
        w.put_object_start("RecordDesc", 2);
        w.put_i32(1);
        w.put_string("ID");
        w.put_i32(5);
        w.put_string("");
        w.put_object_end();
        w.put_i32(0);
        w.put_i32(42);
        w.put_object_end();
        w.put_u8(cube.extensible ? 1 : 0);
        w.put_i32(cube.ndim);
        w.put_iposition(cube.cube_shape);
        w.put_iposition(cube.tile_shape);
        w.put_i32(cube.file_seqnr);
        big ? w.put_u64(cube.offset) : w.put_u32(static_cast<std::uint32_t>(cube.offset));
    }
    // Closes the inner object. The maps that may follow belong to the outer object, so this end
    // must come before them.
    w.put_object_end();
    if (shape_kind) {
        w.put_iposition(c.default_tile);
        // The number of entries in use is taken from the row map, while each block below carries
        // its own length. A test can therefore write maps of different lengths and reach the
        // reader's check for that.
        w.put_u32(static_cast<std::uint32_t>(c.row_map.size()));
        for (const auto* m : {&c.row_map, &c.cube_map, &c.pos_map}) {
            w.put_object_start(c.block_name, 1);
            w.put_u32(static_cast<std::uint32_t>(m->size()));
            for (auto v : *m) w.put_u32(v);
            w.put_object_end();
        }
    }
    w.put_object_end();
    return w.take();
}

// Shapes list the fastest axis first and the row axis last. The number of dimensions is taken from
// the cube shape, so an empty shape gives a cube of 0 dimensions.
TsmCube cube(std::vector<std::int64_t> shape, std::vector<std::int64_t> tile, std::int32_t file = 0,
             std::uint64_t offset = 0) {
    TsmCube c;
    c.ndim = static_cast<std::int32_t>(shape.size());
    c.cube_shape = std::move(shape);
    c.tile_shape = std::move(tile);
    c.file_seqnr = file;
    c.offset = offset;
    c.extensible = true;
    return c;
}

void put_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) { test::write_file(p, bytes); }

// Tile file bytes where byte i holds i mod 251, so that every place reads differently.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // 251 is prime, so bytes a power of two apart differ, and a read misplaced by a whole word or
    // page shows. Byte 412, for example, holds 412 - 251 = 161.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

// Gives the error's text, or a marker when nothing was thrown. The comparison in the caller then
// fails and shows the marker. Exceptions of other types pass through and fail the test.
template <class Fn>
std::string error_text(Fn&& fn) {
    try {
        fn();
    } catch (const TsmError& e) {
        return e.what();
    }
    return "<no error>";
}

// Has to return some kind even when nothing was thrown, and that value could match an expected
// Message. The recorded failure is what makes such a case fail.
template <class Fn>
TsmErrorKind error_kind(Fn&& fn) {
    try {
        fn();
    } catch (const TsmError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no TsmError";
    return TsmErrorKind::Message;
}

// Flattens a JSON nested list into doubles (booleans as 0/1), C order.
void flatten(const json& j, std::vector<double>& out) {
    if (j.is_array()) {
        for (const auto& e : j) flatten(e, out);
    } else if (j.is_boolean()) {
        out.push_back(j.get<bool>() ? 1.0 : 0.0);
    } else {
        out.push_back(j.get<double>());
    }
}

// Brings cell data of differing element types to one comparable form. Complex data gives all real
// parts first and then all imaginary parts, the order in which the expected files keep them as two
// arrays.
std::vector<double> as_doubles(const ArrayData& d) {
    return std::visit(
        [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            std::vector<double> out;
            if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                for (const auto& x : v) out.push_back(static_cast<double>(x.real()));
                for (const auto& x : v) out.push_back(static_cast<double>(x.imag()));
            } else if constexpr (std::is_same_v<T, std::string>) {
                ADD_FAILURE() << "string cell";
            } else {
                for (const auto& x : v) out.push_back(static_cast<double>(x));
            }
            return out;
        },
        d);
}

// Compares a cell with its expected JSON form (Python order: slowest axis first).
void expect_cell(const ArrayValue& got, const json& want, const std::string& where) {
    // For complex cells the real and imaginary arrays are flattened one after the other into one
    // list, matching as_doubles. The shape is read from the real part.
    std::vector<double> values;
    std::vector<std::uint32_t> shape;
    if (want.contains("__complex_array__")) {
        const auto& parts = want["__complex_array__"];
        for (auto s : parts[0]["shape"]) shape.push_back(s.get<std::uint32_t>());
        flatten(parts[0]["__array__"], values);
        flatten(parts[1]["__array__"], values);
    } else {
        for (auto s : want["shape"]) shape.push_back(s.get<std::uint32_t>());
        flatten(want["__array__"], values);
    }
    // The reader gives shapes with the slowest axis first, as the expected files do, so they
    // compare without turning either around.
    EXPECT_EQ(got.shape, shape) << where;
    EXPECT_EQ(as_doubles(got.data), values) << where;
}

DataType value_type_of(const json& desc) {
    auto vt = value_type_from_casa_name(desc["valueType"].get<std::string>());
    EXPECT_TRUE(vt.has_value());
    return value_type_data_type(*vt);
}

json load_expected(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}

struct TiledColumn {
    std::string table;
    std::string column;
    std::uint32_t seqnr;
    DataType type;
    bool big_endian;
};

// The tiled columns of the reference tables, found from their expected dminfo.
std::vector<TiledColumn> tiled_columns(const fs::path& root) {
    std::vector<TiledColumn> out;
    for (const char* name : {"tiledcolumnstman.tab", "tiledcolumnstman_be.tab", "tiledshapestman.tab",
                             "tiledcellstman.tab", "small.ms"}) {
        const json e = load_expected(root / (std::string(name) + ".expected.json"));
        // Goes through the data managers and lists their columns one by one, with the manager's
        // sequence number, since that number selects the files to open.
        for (const auto& [key, dm] : e["dminfo"].items()) {
            const auto type = dm["TYPE"].get<std::string>();
            // Searching backwards from position 0 can match just at the start, so this keeps the
            // managers whose type begins with Tiled.
            if (type.rfind("Tiled", 0) != 0) continue;
            for (const auto& col : dm["COLUMNS"]) {
                const auto c = col.get<std::string>();
                // The byte order is told by _be in the table's name, as the reader has to be given
                // it when it opens the files.
                out.push_back({name, c, dm["SEQNR"].get<std::uint32_t>(), value_type_of(e["desc"][c]),
                               std::string(name).find("_be") != std::string::npos});
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- reference tables

TEST(TsmReference, EveryTiledCellReadsAsTheReferenceReadsIt) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    const auto columns = tiled_columns(root);
    // Guards against an empty run: if no columns were found, the loop below would pass without
    // comparing anything.
    ASSERT_EQ(columns.size(), 11u);
    std::size_t cells = 0;
    for (const auto& tc : columns) {
        const json e = load_expected(root / (tc.table + ".expected.json"));
        const TsmFile f = TsmFile::open(root / tc.table, tc.seqnr, tc.big_endian);
        const auto& want = e["columns"][tc.column];
        // The expected list has one entry per row, null where the row has no cell. Equal counts
        // let the loop index both sides by row.
        ASSERT_EQ(f.header().nrrow, want.size()) << tc.table;
        for (std::size_t row = 0; row < want.size(); ++row) {
            const std::string where = tc.table + " " + tc.column + " row " + std::to_string(row);
            const auto cell = f.read_cell(tc.type, row);
            // A row without a cell must come back as an empty optional, neither as an error nor as
            // an array of zeros.
            if (want[row].is_null()) {
                EXPECT_FALSE(cell.has_value()) << where;
                continue;
            }
            ASSERT_TRUE(cell.has_value()) << where;
            expect_cell(*cell, want[row], where);
            ++cells;
        }
    }
    // The sum is 200 + 100 + 50 + 60 = 410 cells. MODEL_DATA and CORRECTED_DATA of small.ms add
    // none, as their rows hold no cell.
    EXPECT_EQ(cells, 50u * 2 * 2 + 50 * 2 + 50 + 30 * 2);
}

TEST(TsmReference, PositionedReadsGiveEveryCellsStoredBytes) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    std::size_t cells = 0;
    auto check = [&](const TsmFile& f, DataType type, const std::string& where) {
        for (std::uint64_t row = 0; row < f.header().nrrow; ++row) {
            // The bytes to expect come from the other way of reading: a cell inside one tile is a
            // single stretch of the file, and a cell cut by tiles is gathered run by run. Either
            // way they are in stored byte order, not decoded.
            const auto place = f.cell_place(type, row);
            std::vector<std::uint8_t> want;
            if (place) {
                if (const auto* loc = std::get_if<TileLocation>(&*place)) {
                    const auto b = f.location_bytes(*loc);
                    want.assign(b.begin(), b.end());
                } else {
                    std::get<TiledCell>(*place).gather_bytes(want);
                }
            }
            // Starts one byte too long to test the refusal, then loses that byte and is used for
            // the real read. For a row without a cell this ends as an empty buffer, and the read
            // must still answer false. The filler makes bytes that were never written visible.
            std::vector<std::uint8_t> got(want.size() + 1, 0xAB);
            // A buffer of any other size than the cell's is refused.
            EXPECT_FALSE(f.read_cell_into(type, row, got)) << where << " row " << row;
            got.pop_back();
            EXPECT_EQ(f.read_cell_into(type, row, got), place.has_value()) << where << " row " << row;
            if (place) {
                EXPECT_EQ(got, want) << where << " row " << row;
            }
            cells += place.has_value();
        }
    };
    for (const auto& tc : tiled_columns(root)) {
        if (tc.type == DataType::Bool) continue;  // bits are not read this way
        check(TsmFile::open(root / tc.table, tc.seqnr, tc.big_endian), tc.type, tc.table + " " + tc.column);
    }
    check(TsmFile::open(root / "img.image", 0, false), DataType::Float, "img.image");
    // Keeps the loops from passing on nothing if no cell had a place.
    EXPECT_GT(cells, 200u);
}

TEST(TsmReference, ImageMapIsOneCellOfTheWholeImage) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    const json e = load_expected(root / "img.image.expected.json");
    const TsmFile f = TsmFile::open(root / "img.image", 0, false);
    EXPECT_EQ(f.header().kind, "TiledCellStMan");
    ASSERT_EQ(f.header().nrrow, 1u);
    const auto cell = f.read_cell(DataType::Float, 0);
    ASSERT_TRUE(cell.has_value());
    expect_cell(*cell, e["data"], "img.image map");
}

TEST(TsmReference, HeadersAgreeWithTheReferenceDataManagerInfo) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    for (const auto& tc : tiled_columns(root)) {
        const json e = load_expected(root / (tc.table + ".expected.json"));
        const json* dm = nullptr;
        // Finds the manager by its sequence number, because the keys of the expected object are
        // not used to identify it.
        for (const auto& [key, v] : e["dminfo"].items())
            if (v["SEQNR"] == tc.seqnr) dm = &v;
        ASSERT_NE(dm, nullptr);
        const TsmFile f = TsmFile::open(root / tc.table, tc.seqnr, tc.big_endian);
        const TsmHeader& h = f.header();
        EXPECT_EQ(h.kind, (*dm)["TYPE"].get<std::string>());
        EXPECT_EQ(h.hypercolumn_name, (*dm)["NAME"].get<std::string>());
        EXPECT_EQ(h.seqnr, tc.seqnr);
        ASSERT_EQ(h.data_types.size(), 1u);
        EXPECT_EQ(h.data_types[0], tc.type);
        std::vector<std::int64_t> dts;
        for (auto v : (*dm)["SPEC"]["DEFAULTTILESHAPE"]["__array__"]) dts.push_back(v.get<std::int64_t>());
        EXPECT_EQ(h.default_tile_shape, dts) << tc.table << " " << tc.column;
        // The reference lists the hypercubes that hold data, in header order.
        std::vector<const TsmCube*> data_cubes;
        // The shape manager keeps a placeholder cube without a shape, and the expected file does
        // not list it. It has to go before the two lists can be compared by index.
        for (const auto& c : h.cubes)
            if (!c.cube_shape.empty()) data_cubes.push_back(&c);
        const auto& hyper = (*dm)["SPEC"]["HYPERCUBES"];
        ASSERT_EQ(data_cubes.size(), hyper.size()) << tc.table;
        for (std::size_t i = 0; i < data_cubes.size(); ++i) {
            // The expected cubes are named *1, *2 and so on, counted from one, so index 0 looks up
            // *1.
            const auto& hc = hyper["*" + std::to_string(i + 1)];
            std::vector<std::int64_t> cs, ts;
            for (auto v : hc["CubeShape"]["__array__"]) cs.push_back(v.get<std::int64_t>());
            for (auto v : hc["TileShape"]["__array__"]) ts.push_back(v.get<std::int64_t>());
            EXPECT_EQ(data_cubes[i]->cube_shape, cs) << tc.table << " cube " << i;
            EXPECT_EQ(data_cubes[i]->tile_shape, ts) << tc.table << " cube " << i;
        }
    }
}

TEST(TsmReference, SpreadCellsUseMergedRunsAndRawGatherMatchesDecodedCells) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    // DATA: cells [16, 4] in tiles [4, 4, 8]: four tiles per cell, each one run of 16.
    const TsmFile f = TsmFile::open(root / "tiledcolumnstman.tab", 0, false);
    const auto& g = f.geometry().at(0);
    EXPECT_TRUE(g.spread);
    EXPECT_EQ(g.tiles_per_cell, 4u);
    EXPECT_EQ(g.cell_part_elements, 16u);
    // A run gives the tile, the offset in that tile, the offset in the cell and the length, all in
    // elements. The cell is 16 wide and a tile 4 wide, so the second line of tile 0 sits at 4 in
    // the tile but at 16 in the cell. Tile 1 starts at cell element 4.
    const std::vector<TileRun> runs{{0, 0, 0, 4}, {0, 4, 16, 4}, {0, 8, 32, 4}, {0, 12, 48, 4},
                                    {1, 0, 4, 4}, {1, 4, 20, 4}, {1, 8, 36, 4}, {1, 12, 52, 4},
                                    {2, 0, 8, 4}, {2, 4, 24, 4}, {2, 8, 40, 4}, {2, 12, 56, 4},
                                    {3, 0, 12, 4}, {3, 4, 28, 4}, {3, 8, 44, 4}, {3, 12, 60, 4}};
    EXPECT_EQ(g.runs(), runs);
    // Row 13: row group 1, row 5 within its tiles.
    const auto place = f.cell_place(DataType::Complex, 13);
    ASSERT_TRUE(place.has_value());
    const auto& cell = std::get<TiledCell>(*place);
    // A tile holds 4 x 4 x 8 Complex values of 8 bytes, or 1024 bytes, and a row group has 4
    // tiles. Row 13 is in group 1, which starts at 4096.
    EXPECT_EQ(cell.start, 4u * 1024);
    // The row offset counts elements inside each tile: 5 earlier rows with 16 elements apiece, or
    // 80.
    EXPECT_EQ(cell.row_offset, 5u * 16);
    // The end is that of the last run in the last tile: 4096 + 3072 + 8 x 96 = 7936, the first
    // byte the cell no longer needs.
    EXPECT_EQ(cell.end(), 4u * 1024 + 3 * 1024 + 8 * (80 + 12 + 4));
    std::vector<std::uint8_t> bytes;
    cell.gather_bytes(bytes);
    const auto decoded = f.read_cell(DataType::Complex, 13);
    EXPECT_EQ(tsm::decode_tile_data(bytes, DataType::Complex, 64, false), decoded->data);

    // FLAG of the shape table: Bool cells spread over tiles, gathered as bits.
    const TsmFile flags = TsmFile::open(root / "tiledshapestman.tab", 1, false);
    // The first and last rows of both cubes, which hold cells of different shapes.
    for (std::uint64_t row : {0u, 29u, 30u, 49u}) {
        const auto p = flags.cell_place(DataType::Bool, row);
        ASSERT_TRUE(p.has_value());
        std::vector<std::uint8_t> bits;
        // The bits of the cell are packed together from bit 0, whatever bit each run started at in
        // its tile, so the decoding below starts at 0.
        std::get<TiledCell>(*p).gather_bits(bits);
        const auto cell_value = flags.read_cell(DataType::Bool, row);
        const auto& want = std::get<std::vector<bool>>(cell_value->data);
        std::vector<bool> got(want.size());
        tsm::decode_bits_into(bits, 0, got, 0, want.size());
        EXPECT_EQ(got, want) << row;
    }
}

TEST(TsmReference, SimpleLayoutRecognition) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    // One cube at offset 0 in the one file: the simple layout, whoever wrote it.
    EXPECT_EQ(tsm::stored_vornakel_tile(TsmFile::open(root / "tiledcolumnstman.tab", 1, false).header()),
              (std::vector<std::int64_t>{4, 8}));
    EXPECT_EQ(tsm::stored_vornakel_tile(TsmFile::open(root / "small.ms", 4, false).header()),
              (std::vector<std::int64_t>{8, 128}));
    // Two data cubes and two tile files; a cube per row; no data cube at all.
    EXPECT_FALSE(tsm::stored_vornakel_tile(TsmFile::open(root / "tiledshapestman.tab", 0, false).header()));
    EXPECT_FALSE(tsm::stored_vornakel_tile(TsmFile::open(root / "tiledcellstman.tab", 0, false).header()));
    EXPECT_FALSE(tsm::stored_vornakel_tile(TsmFile::open(root / "small.ms", 2, false).header()));
}

// The header written for the reference MeasurementSet's IMAGING_WEIGHT column
// matches the reference's own bytes except for the default tile shape, which
// this system sets to the data cube's tile shape.
TEST(TsmReference, WrittenShapeHeaderMatchesReferenceBytes) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    auto want = test::read_file(root / "small.ms" / "table.f4");
    TsmHeaderSpec spec;
    spec.kind = "TiledShapeStMan";
    spec.hypercolumn_name = "imagingweight";
    spec.cell_shape = {8};
    spec.tile_cell_part = std::vector<std::int64_t>{8};
    spec.row_count = 30;
    // 30 rows fit into one tile of 128 rows, so the file length is that of a single full tile: 8 x
    // 128 x 4 = 4096 bytes.
    spec.layout = tsm::tsm_layout_with_rows(spec.cell_shape, *spec.tile_cell_part, DataType::Float, 30, 128);
    spec.tile_file_length = spec.layout.file_length();
    spec.seqnr = 4;
    spec.element = DataType::Float;
    EXPECT_EQ(spec.tile_file_length, 4096u);
    const auto got = tsm::tsm_header(spec);
    ASSERT_EQ(got.size(), want.size());
    // The default tile shape's first value: 32 in the reference, 8 here.
    const std::size_t at = 0x184;
    // Checks that the reference really holds 32 at this offset before it is overwritten. If the
    // layout of the fixture moved, the test would stop here and not patch some other field.
    ASSERT_EQ(test::hex("00000020"), std::vector<std::uint8_t>(want.begin() + at, want.begin() + at + 4));
    std::memcpy(want.data() + at, test::hex("00000008").data(), 4);
    EXPECT_EQ(got, want);
}

// MODEL_DATA and CORRECTED_DATA of the reference MeasurementSet: rows that
// hold no cell, no hypercube and no tile file, written byte for byte.
TEST(TsmReference, WrittenHeaderWithoutCellsMatchesReferenceBytes) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    for (const auto& [seq, name] : {std::pair{2u, "modeldata"}, std::pair{3u, "correcteddata"}}) {
        SCOPED_TRACE(name);
        TsmHeaderSpec spec;
        spec.kind = "TiledShapeStMan";
        spec.hypercolumn_name = name;
        spec.row_count = 30;
        spec.seqnr = seq;
        spec.element = DataType::Complex;
        // No layout, cell shape or tile file length is set: a header without cells needs just the
        // row count, the element type and the number of dimensions.
        spec.without_cells = true;
        spec.cell_ndim = 2;
        const auto got = tsm::tsm_header(spec);
        EXPECT_EQ(got, test::read_file(root / "small.ms" / fmt::format("table.f{}", seq)));
        // It reads back as rows without a hypercube.
        test::TempDir dir;
        test::write_file(dir / fmt::format("table.f{}", seq), got);
        // No tile file is written, and the open must still work because no cube refers to one.
        const TsmFile f = TsmFile::open(dir.path(), seq, false);
        EXPECT_EQ(f.header().nrrow, 30u);
        // Row 29 is the last of the 30 rows, so this is a valid row with no cell, which is not an
        // error.
        EXPECT_FALSE(f.cell_place(DataType::Complex, 29));
    }
    // Only the shape manager keeps rows without cells.
    TsmHeaderSpec column;
    column.kind = "TiledColumnStMan";
    column.without_cells = true;
    EXPECT_THROW(tsm::tsm_header(column), TsmError);
}

// ---------------------------------------------------------------- placement

class TsmDir : public ::testing::Test {
protected:
    test::TempDir dir;
    // Writes the crafted header over any earlier one with the same number and opens it. When a
    // cube holds rows, the tile file has to be in place first, as the open fails without it.
    TsmFile open(const Crafted& c, bool big_endian = false) {
        put_file(dir / ("table.f" + std::to_string(c.seqnr)), craft(c));
        return TsmFile::open(dir.path(), c.seqnr, big_endian);
    }
    // The two numbers are the manager's sequence number and the tile file's own number. The
    // content is the position pattern, so the values read tell where they came from.
    void tile_file(std::uint32_t seqnr, std::int32_t file, std::size_t size) {
        put_file(dir / ("table.f" + std::to_string(seqnr) + "_TSM" + std::to_string(file)), pattern(size));
    }
};

TEST_F(TsmDir, CellInsideOneTileIsALocation) {
    // 3 x 2 Float cells in tiles of 3 x 2 x 10, cube at offset 100.
    Crafted c;
    c.nrrow = 20;
    c.nrdim = 3;
    // A row takes 3 x 2 x 4 = 24 bytes and a tile 240. Row 13 is the fourth row of the second
    // tile, at 240 + 72 = 312 after the cube's offset of 100.
    c.cubes = {cube({3, 2, 20}, {3, 2, 10}, 0, 100)};
    tile_file(0, 0, 100 + 2 * 240);
    const TsmFile f = open(c);
    const auto place = f.cell_place(DataType::Float, 13);
    ASSERT_TRUE(place.has_value());
    const auto& loc = std::get<TileLocation>(*place);
    EXPECT_EQ(loc.offset, 100u + 312);
    EXPECT_EQ(loc.length, 24u);
    EXPECT_EQ(loc.elements, 6u);
    EXPECT_EQ(loc.bit_offset, 0);
    // Equal addresses show that the location gives a view into the tile file's bytes and not a
    // copy, so the view is of use only while the file object lives.
    EXPECT_EQ(f.location_bytes(loc).data(), f.tile_files()[0].second.data() + 412);
    const auto cell = f.read_cell(DataType::Float, 13);
    // Tile shapes run fastest axis first and cell shapes slowest first, so 3 x 2 comes back as {2,
    // 3}.
    EXPECT_EQ(cell->shape, (std::vector<std::uint32_t>{2, 3}));
    // Bool cells of 5 in tiles [5, 8]: row 2 is bits 2 to 6 of byte 1.
    Crafted b;
    b.type_codes = {0};
    b.nrrow = 8;
    b.cubes = {cube({5, 8}, {5, 8})};
    // Bool elements are single bits without padding between rows: 5 x 8 = 40 bits fill exactly 5
    // bytes.
    tile_file(0, 0, 5);
    const TsmFile fb = open(b);
    const auto bplace = fb.cell_place(DataType::Bool, 2);
    const auto& bl = std::get<TileLocation>(*bplace);
    EXPECT_EQ(bl.offset, 1u);
    EXPECT_EQ(bl.bit_offset, 2);
    EXPECT_EQ(bl.length, 1u);
    // pattern byte 1 is 0b00000001: bits 2..6 are all clear; byte 2 (row 3 starts at bit 15) holds 0b10.
    EXPECT_EQ(std::get<std::vector<bool>>(fb.read_cell(DataType::Bool, 2)->data), std::vector<bool>(5, false));
    // Row 3 covers bits 15 to 19, so it begins in the last bit of byte 1 and goes on in byte 2.
    // The set bit is bit 17, the third element.
    EXPECT_EQ(std::get<std::vector<bool>>(fb.read_cell(DataType::Bool, 3)->data),
              (std::vector<bool>{false, false, true, false, false}));
}

TEST_F(TsmDir, TileWiderThanTheCellSpreadsWithARowOffset) {
    Crafted c;
    c.type_codes = {5};
    c.nrrow = 6;
    // A tile is 4 wide where the cell has 3, which leaves one unused element after each row. The
    // cell then counts as spread even though it touches one tile.
    c.cubes = {cube({3, 6}, {4, 2})};
    tile_file(0, 0, 3 * 32);
    const TsmFile f = open(c);
    EXPECT_EQ(f.geometry()[0].runs(), (std::vector<TileRun>{{0, 0, 0, 3}}));
    const auto place = f.cell_place(DataType::Int, 5);
    const auto& cell = std::get<TiledCell>(*place);
    EXPECT_EQ(cell.row_offset, 4u);
    EXPECT_EQ(cell.start, 2u * 32);
    // Row 5 is the second row of tile 2. The tile starts at 2 x 32 = 64, one row of 4 Ints adds
    // 16, and the 3 values take 12 bytes, so the cell is bytes 80 to 91.
    EXPECT_EQ(cell.end(), 64u + 16 + 12);
    std::vector<std::uint8_t> bytes;
    cell.gather_bytes(bytes);
    const auto all = pattern(96);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(all.begin() + 80, all.begin() + 92));
}

TEST_F(TsmDir, RowsFindTheirCubes) {
    // Column kind: cubes of 0 rows and without a shape are skipped by the walk.
    Crafted c;
    c.type_codes = {2};
    c.nrrow = 12;  // beyond the 2 + 3 rows the cubes hold
    // Rows are dealt out to the cubes in turn. The first takes rows 0 and 1, the next two take
    // none, and the last takes rows 2 to 4 from offset 4. Row 4 is its third row, at 4 + 2 x 2 =
    // 8.
    c.cubes = {cube({2, 2}, {2, 2}), cube({2, 0}, {2, 1}), cube({}, {}), cube({2, 3}, {2, 3}, 0, 4)};
    c.cubes[2].ndim = 0;
    tile_file(0, 0, 10);
    const TsmFile f = open(c);
    auto at = [&](std::uint64_t row) { return std::get<TileLocation>(*f.cell_place(DataType::UChar, row)).offset; };
    EXPECT_EQ(at(0), 0u);
    EXPECT_EQ(at(1), 2u);
    EXPECT_EQ(at(2), 4u);
    EXPECT_EQ(at(4), 8u);
    // Rows the header counts but no cube holds are valid rows without a cell. Row 12 is past the
    // header's count and is an error.
    EXPECT_FALSE(f.cell_place(DataType::UChar, 5).has_value());
    EXPECT_FALSE(f.cell_place(DataType::UChar, 11).has_value());
    EXPECT_EQ(error_kind([&] { f.cell_place(DataType::UChar, 12); }), TsmErrorKind::RowOutside);

    // Shape kind: intervals of rows over two cubes, positions from posMap.
    Crafted s;
    s.kind = "TiledShapeStMan";
    s.seqnr = 1;
    s.type_codes = {2};
    s.nrrow = 7;
    s.files = {{0, 1}};
    s.cubes = {cube({}, {}, -1), cube({2, 4}, {2, 4}, 1), cube({3, 3}, {3, 3}, 1, 8)};
    s.cubes[0].ndim = 0;
    s.row_map = {1, 4, 6};   // rows 0-1, 2-4, 5-6
    s.cube_map = {1, 2, 1};  // cube 1, cube 2, cube 1 again
    // Each entry is the position of the interval's last row, and earlier rows count back from it.
    // Row 5 is one before row 6, so it has position 3 - 1 = 2 in cube 1 and starts at byte 4.
    s.pos_map = {1, 2, 3};
    // The file holds the 8 bytes of cube 1 and the 9 bytes of cube 2, which starts at offset 8.
    tile_file(1, 1, 17);
    const TsmFile fs = open(s);
    auto place = [&](std::uint64_t row) { return std::get<TileLocation>(*fs.cell_place(DataType::UChar, row)).offset; };
    EXPECT_EQ(place(0), 0u);
    EXPECT_EQ(place(1), 2u);
    EXPECT_EQ(place(2), 8u);
    // Row 4 is position 2 in the second cube, whose cells take 3 bytes: 8 + 2 x 3 = 14.
    EXPECT_EQ(place(4), 8u + 6);
    EXPECT_EQ(place(5), 4u);
    EXPECT_EQ(place(6), 6u);
}

TEST_F(TsmDir, ShapeHeaderForNoRowsAndWideCounts) {
    // Written for 0 rows: opens, and every row is outside.
    const auto g = tsm::tsm_grown_header("TiledShapeStMan", false, 3, "col", DataType::Float,
                                         std::vector<std::int64_t>{4}, 0, std::nullopt);
    put_file(dir / "table.f3", g.header);
    // Even for no rows the grown header gives a length for its tile file, and the file is made
    // with that length.
    put_file(dir / "table.f3_TSM1", std::vector<std::uint8_t>(g.tile_file_length));
    const TsmFile f = TsmFile::open(dir.path(), 3, false);
    EXPECT_EQ(f.header().nrrow, 0u);
    EXPECT_TRUE(f.header().row_map.empty());
    EXPECT_EQ(error_text([&] { f.cell_place(DataType::Float, 0); }), "row 0 outside the 0 rows of the tiled data");

    // Version 3: row, file and cube counts are 64-bit; offsets of cube version 2 too.
    Crafted c;
    c.version = 3;
    c.nrrow = 3;
    c.type_codes = {3};
    // An offset of 2^32 needs the 8-byte form, which craft selects by the value. It also lies far
    // beyond the 12-byte file below, so the header reads well but no cell can be placed.
    c.cubes = {cube({2, 3}, {2, 3}, 0, 0x100000000ull)};
    tile_file(0, 0, 12);
    const TsmFile f3 = open(c);
    EXPECT_EQ(f3.header().nrrow, 3u);
    EXPECT_EQ(f3.header().cubes.at(0).offset, 0x100000000ull);
    EXPECT_EQ(f3.header().files.size(), 1u);
    // A row whose bytes lie past the end of the tile file is reported like a row past the end of
    // the table.
    EXPECT_EQ(error_kind([&] { f3.cell_place(DataType::Short, 0); }), TsmErrorKind::RowOutside);
}

TEST_F(TsmDir, MissingTileFileIsFineOnlyForCubesWithoutRows) {
    Crafted c;
    c.nrrow = 0;
    // A row axis of 0 means that no tile is needed, so the absent file goes unnoticed. With 5 rows
    // in the same cube the open names the file it could not find.
    c.cubes = {cube({4, 0}, {4, 8})};
    EXPECT_NO_THROW(open(c));
    c.nrrow = 5;
    c.cubes = {cube({4, 5}, {4, 8})};
    const auto text = error_text([&] { open(c); });
    EXPECT_EQ(text, (dir / "table.f0_TSM0").string() + ": No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- error texts

TEST_F(TsmDir, ErrorTexts) {
    Crafted ok;
    ok.nrrow = 4;
    ok.cubes = {cube({2, 4}, {2, 4})};
    // Long enough for the good header: 4 rows of 2 Floats take 32 bytes. The placement errors
    // further down depend on this exact size.
    tile_file(0, 0, 32);
    // Changes a copy of the good description, so each case has a single fault and the error can be
    // traced to it.
    auto header_with = [&](auto change) {
        Crafted c = ok;
        change(c);
        return craft(c);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header;
        std::string text;
        TsmErrorKind kind;
    };
    const auto good = craft(ok);
    const std::vector<Case> cases{
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
         "buffer too short: need 4 bytes at offset 28, have 30", TsmErrorKind::AipsIo},
        {"magic", test::hex("00000000 00000010"), "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000",
         TsmErrorKind::AipsIo},
        {"kind", header_with([](Crafted& c) { c.kind = "MemoryStMan"; }),
         "unexpected object type \"MemoryStMan\", expected \"TiledColumnStMan\"", TsmErrorKind::UnexpectedType},
        {"base", header_with([](Crafted& c) { c.base_name = "DataManager"; }),
         "unexpected object type \"DataManager\", expected \"TiledStMan\"", TsmErrorKind::UnexpectedType},
        {"block", header_with([](Crafted& c) {
             c.kind = "TiledShapeStMan";
             c.block_name = "Vector";
         }),
         "unexpected object type \"Vector\", expected \"Block\"", TsmErrorKind::UnexpectedType},
        {"type code", header_with([](Crafted& c) { c.type_codes = {7, 99}; }), "unknown DataType value 99",
         TsmErrorKind::BadDataType},
        {"maps", header_with([](Crafted& c) {
             c.kind = "TiledShapeStMan";
             c.row_map = {3};
             c.cube_map = {};
             c.pos_map = {3};
         }),
         "corrupt tiled header: the row map, cube map and position map hold 1, 0 and 1 entries",
         TsmErrorKind::Message},
    };
    for (const auto& c : cases) {
        // Each case replaces the header in the same place, so the tile file next to it stays valid
        // and cannot be the cause of the error.
        put_file(dir / "table.f0", c.header);
        try {
            TsmFile::open(dir.path(), 0, false);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const TsmError& e) {
            EXPECT_EQ(e.what(), c.text) << c.name;
            EXPECT_EQ(e.kind(), c.kind) << c.name;
        }
    }
    EXPECT_EQ(error_kind([&] { TsmFile::open(dir.path(), 9, false); }), TsmErrorKind::FileIo);
    EXPECT_EQ(error_text([&] { TsmFile::open(dir.path(), 9, false); }),
              (dir / "table.f9").string() + ": No such file or directory (os error 2)");

    // Placement errors.
    const TsmFile f = open(ok);
    EXPECT_EQ(error_text([&] { f.cell_place(DataType::Float, 4); }), "row 4 outside the 4 rows of the tiled data");
    EXPECT_EQ(error_text([&] { f.cell_place(DataType::String, 0); }), "unsupported tiled element type String");
    // The cell is sized by the type asked for, not by the one in the header. As Double a row takes
    // 16 bytes, so row 3 would be bytes 48 to 63 of a 32-byte file.
    EXPECT_EQ(error_text([&] { f.cell_place(DataType::Double, 3); }), "row 3 outside the 4 rows of the tiled data");
    Crafted bad = ok;
    bad.cubes = {cube({2, 4}, {2, 0})};
    // A tile length of 0 does not stop the open. The cube is refused when a cell of it is asked
    // for, before anything is divided by that length.
    const TsmFile fb = open(bad);
    EXPECT_EQ(error_text([&] { fb.cell_place(DataType::Float, 0); }),
              "invalid hypercube geometry (cube [2, 4], tile [2, 0])");
    EXPECT_EQ(error_text([] { tsm::requested_tile_shape(std::vector<std::int64_t>{4, 100}, std::vector<std::int64_t>{4, 0}); }),
              "unsupported tile shape [4, 0] for cells of shape [4, 100]: tiles need the cell's dimensionality with a "
              "positive row count and positive dimensions");
}

// A header's geometry is checked before it is used: a crafted header can
// neither make the open derive runs for an enormous cell nor read the bytes of
// a neighbouring cube.
TEST_F(TsmDir, CraftedGeometryIsRefusedBeforeUse) {
    Crafted c;
    c.type_codes = {0};
    c.nrrow = 1;
    // A cell of 2^40 x 2^20 Bool elements cut into 1 x 1 tiles: 2^60 runs if derived.
    c.cubes = {cube({std::int64_t{1} << 40, std::int64_t{1} << 20, 1}, {1, 1, 1})};
    c.nrdim = 3;
    tile_file(0, 0, 4096);
    const TsmFile f = open(c);
    // The cell would need 2^60 bits, far more than the 4096 bytes of the file, so the cube is
    // marked as not fitting and its runs are left out.
    EXPECT_TRUE(f.geometry()[0].runs().empty());
    EXPECT_FALSE(f.geometry()[0].fits);
    EXPECT_EQ(error_kind([&] { f.cell_place(DataType::Bool, 0); }), TsmErrorKind::RowOutside);

    // Products beyond 64 bits make the cube unusable.
    c.cubes = {cube({std::int64_t{1} << 40, std::int64_t{1} << 40, 1}, {std::int64_t{1} << 40, std::int64_t{1} << 40, 1})};
    const TsmFile f2 = open(c);
    EXPECT_FALSE(f2.geometry()[0].usable);
    EXPECT_EQ(error_kind([&] { f2.cell_place(DataType::Bool, 0); }), TsmErrorKind::BadGeometry);

    // A position map that points past its cube's rows would read the next cube.
    Crafted s;
    s.kind = "TiledShapeStMan";
    s.type_codes = {2};
    s.nrrow = 2;
    s.cubes = {cube({4, 1}, {4, 1}), cube({4, 1}, {4, 1}, 0, 4)};
    s.row_map = {1};
    s.cube_map = {0};
    // Row 1 gets position 1 in a cube of one row. Its bytes 4 to 7 exist in the file but belong to
    // the second cube, so a check against the file size alone would let it pass. Row 0 counts back
    // to position 0 and is fine.
    s.pos_map = {1};
    tile_file(0, 0, 8);
    const TsmFile fs = open(s);
    EXPECT_NO_THROW(fs.cell_place(DataType::UChar, 0));
    EXPECT_EQ(error_text([&] { fs.cell_place(DataType::UChar, 1); }),
              "corrupt tiled header: row 1 maps to position 1 of a hypercube of 1 rows");
}

TEST_F(TsmDir, LargeCellsReadInBandsAsTheirRunsPlaceThem) {
    // Cells of a megabyte and more are read a band of whole tiles at a time
    // and their rows placed by stepping through each tile; the runs the
    // mapped reader gathers are the reference. Every 4-byte word of the
    // tile file holds its own index, so a row placed anywhere else shows.
    struct Case {
        const char* name;
        DataType type;
        std::int32_t code;
        std::vector<std::int64_t> cell, tile;  // first axis fastest
        std::uint64_t rows;
    };
    const std::vector<Case> cases{
        {"2-D, tiles cut at both edges, two rows", DataType::Float, 7, {600, 500}, {256, 128}, 2},
        {"3-D", DataType::Float, 7, {300, 200, 7}, {64, 32, 3}, 1},
        {"4-D doubles", DataType::Double, 8, {100, 60, 9, 6}, {32, 16, 4, 4}, 1},
        {"tile rows spanning the first axis", DataType::Float, 7, {256, 1200}, {256, 8}, 1},
        {"1-D", DataType::Float, 7, {300001}, {2048}, 1},
        {"shared out between two threads", DataType::Float, 7, {1500, 1500}, {256, 128}, 2},
    };
    for (const Case& k : cases) {
        Crafted c;
        c.type_codes = {k.code};
        c.nrrow = k.rows;
        c.nrdim = static_cast<std::int32_t>(k.cell.size() + 1);
        auto shape = k.cell, tile = k.tile;
        shape.push_back(static_cast<std::int64_t>(k.rows));
        // One row per tile, so each row has a set of tiles to itself and the count of tiles starts
        // from the number of rows.
        tile.push_back(1);
        c.cubes = {cube(shape, tile)};
        std::uint64_t tiles = k.rows, tile_elements = 1;
        for (std::size_t i = 0; i < k.cell.size(); ++i) {
            // Rounds up, as a tile cut by the cell's edge is stored in full. In the first case 600
            // / 256 gives 3 and 500 / 128 gives 4, so 12 tiles per row and 24 for both rows.
            tiles *= static_cast<std::uint64_t>((k.cell[i] + k.tile[i] - 1) / k.tile[i]);
            tile_elements *= static_cast<std::uint64_t>(k.tile[i]);
        }
        const std::uint64_t esize = tsm::element_size(k.type);
        std::vector<std::uint8_t> bytes(tiles * tile_elements * esize);
        // Words are numbered without regard to the element type, so a Double holds two
        // neighbouring numbers and a swap of its halves would show as well.
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            const auto word = static_cast<std::uint32_t>(i / 4);
            std::memcpy(bytes.data() + i, &word, 4);
        }
        put_file(dir / "table.f0_TSM0", bytes);
        const TsmFile f = open(c);
        for (std::uint64_t row = 0; row < k.rows; ++row) {
            const auto place = f.cell_place(k.type, row);
            ASSERT_TRUE(place.has_value()) << k.name;
            std::vector<std::uint8_t> want;
            std::get<TiledCell>(*place).gather_bytes(want);
            // Makes sure that the case is large enough for the path under test: 600 x 500 Floats
            // are 1200000 bytes, just above the limit of 1048576.
            ASSERT_GE(want.size(), std::size_t{1} << 20) << k.name;
            std::vector<std::uint8_t> got(want.size(), 0xAB);
            ASSERT_TRUE(f.read_cell_into(k.type, row, got)) << k.name << " row " << row;
            // Compared inside EXPECT_TRUE, so a failure names the case and does not print buffers
            // of more than a megabyte.
            EXPECT_TRUE(got == want) << k.name << " row " << row;
        }
    }
}

// A tile file cut short after the table was opened: a band read that comes up
// short reports it, whichever thread met it, and leaves the file readable.
TEST_F(TsmDir, BandReadOfAFileCutShortFails) {
    Crafted c;
    c.nrrow = 1;
    c.nrdim = 3;
    c.cubes = {cube({1500, 1500, 1}, {256, 128, 1})};
    // 1500 / 256 rounds up to 6 and 1500 / 128 to 12, which gives 72 whole tiles of 131072 bytes.
    const std::size_t size = 6 * 12 * 256 * 128 * 4;
    tile_file(0, 0, size);
    const TsmFile f = open(c);
    std::vector<std::uint8_t> out(1500 * 1500 * 4);
    // The full file must read first. Otherwise a false in the loop below could have another cause
    // than the cut.
    ASSERT_TRUE(f.read_cell_into(DataType::Float, 0, out));
    // The cut by one byte is the telling case. That byte lies in the unused corner of the last
    // tile, beyond element 1499 on both axes, and the read must still fail because it takes whole
    // tiles.
    for (const std::size_t keep : {size - 1, size / 2, std::size_t{4096}}) {
        fs::resize_file(dir / "table.f0_TSM0", keep);
        EXPECT_FALSE(f.read_cell_into(DataType::Float, 0, out)) << keep;
    }
}

TEST(TsmCounts, CountsBeyondTheRemainingBytesAreShortData) {
    // nrrow 0, one column count of 2^32 - 1 with no bytes behind it.
    Writer w(false);
    w.put_magic();
    w.put_object_start("TiledCellStMan", 1);
    w.put_iposition({});
    w.put_object_start("TiledStMan", 1);
    w.put_u32(0);
    w.put_u32(0);
    // Each type code takes 4 bytes, so this count asks for 17179869180 bytes. The product does not
    // fit in 32 bits, and the message below proves it was formed in 64.
    w.put_u32(0xFFFFFFFFu);
    const auto bytes = w.bytes();
    EXPECT_EQ(error_text([&] { tsm::parse_header(bytes); }),
              fmt::format("buffer too short: need {} bytes at offset {}, have {}", 0xFFFFFFFFull * 4, bytes.size(),
                          bytes.size()));
    // A Block of 2^32 - 1 entries.
    Writer b(false);
    b.put_object_start("Block", 1);
    b.put_u32(0xFFFFFFFFu);
    b.put_u32(7);
    Reader r(b.bytes(), 0, false);
    // Asking for a single entry does not help: the stored count itself must fit the remaining
    // bytes, and only one entry is there.
    EXPECT_EQ(error_kind([&] { tsm::read_block(r, 1); }), TsmErrorKind::AipsIo);
    Writer ok(false);
    ok.put_object_start("Block", 1);
    ok.put_u32(3);
    for (std::uint32_t v : {5u, 6u, 7u}) ok.put_u32(v);
    ok.put_u32(99);
    Reader r2(ok.bytes(), 0, false);
    // The block holds three entries and two are asked for. The third has to be skipped as well, or
    // the read of 99 after it would give 7.
    EXPECT_EQ(tsm::read_block(r2, 2), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(r2.read_u32(), 99u);
}

// ---------------------------------------------------------------- runs and bits

TEST(TsmRuns, TileRunsCutCellsAtTileBoundaries) {
    using V = std::vector<std::int64_t>;
    struct Case {
        V cell, tile;
        std::vector<TileRun> runs;
    };
    // In the first case tile 1 holds the last column of the cell. Its lines have one element, but
    // they are still 2 apart in the tile, as cut tiles keep their full width. Where a tile spans
    // the whole first axis, neighbouring lines join into one longer run, as the single run of 4
    // shows.
    const std::vector<Case> cases{
        {{3, 3}, {2, 2}, {{0, 0, 0, 2}, {0, 2, 3, 2}, {1, 0, 2, 1}, {1, 2, 5, 1}, {2, 0, 6, 2}, {3, 0, 8, 1}}},
        {{2, 2}, {2, 3}, {{0, 0, 0, 4}}},
        {{3}, {4}, {{0, 0, 0, 3}}},
        {{5}, {2}, {{0, 0, 0, 2}, {1, 0, 2, 2}, {2, 0, 4, 1}}},
        {{2, 2, 2}, {2, 1, 2}, {{0, 0, 0, 2}, {0, 2, 4, 2}, {1, 0, 2, 2}, {1, 2, 6, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tsm::tile_runs(c.cell, c.tile), c.runs) << shape_text(c.cell);
    // A tile length of 0 would mean a division by zero when the cell is cut, so it is refused by
    // its own error kind.
    EXPECT_EQ(error_kind([] { tsm::tile_runs(V{3}, V{0}); }), TsmErrorKind::BadGeometry);
}

TEST(TsmBits, BitTransfersAndTheirBounds) {
    std::vector<std::uint8_t> dst(3, 0);
    const auto src = test::hex("b5 0f");  // 1011 0101, 0000 1111
    tsm::or_bits_from(dst, 5, src, 2, 10);  // bits 2..11 of src: 1,0,1,1,0,1,1,1,1,1 go to bits 5..14
    EXPECT_EQ(dst, test::hex("a0 7d 00"));
    std::vector<std::uint8_t> d2(3, 0);
    // Here the source is packed bytes shifted by 4 bits: ff gives f0 and 0f, and 81 adds 10 to the
    // second byte and 08 to the third. A shifted byte touches two bytes of the target.
    tsm::or_bytes_at(d2, test::hex("ff 81"), 4);
    EXPECT_EQ(d2, test::hex("f0 1f 08"));
    std::vector<std::uint8_t> d3(2, 0);
    // Here the source has one whole byte per bit. The values 1, 0, 1, 1 go to bits 6 to 9, which
    // sets 40 in the first byte and 03 in the second.
    tsm::or_bits_at(d3, std::vector<std::uint8_t>{1, 0, 1, 1}, 6);
    EXPECT_EQ(d3, test::hex("40 03"));
    std::vector<bool> out(4);
    tsm::decode_bits_into(test::hex("a0 01"), 5, out, 0, 4);
    EXPECT_EQ(out, (std::vector<bool>{true, false, true, true}));

    // Positions past either buffer are errors, never accesses.
    std::vector<std::uint8_t> small(1, 0);
    // Each refusal here is barely out of range where it can be: 4 + 5 = 9 bits for a target of 8,
    // and next 10 + 7 = 17 bits from a source of 16.
    EXPECT_EQ(error_kind([&] { tsm::or_bits_from(small, 4, src, 0, 5); }), TsmErrorKind::Message);
    EXPECT_EQ(error_kind([&] { tsm::or_bits_from(dst, 0, src, 10, 7); }), TsmErrorKind::Message);
    EXPECT_EQ(error_kind([&] { tsm::or_bytes_at(small, test::hex("ff"), 3); }), TsmErrorKind::Message);
    EXPECT_EQ(error_kind([&] { tsm::or_bits_at(small, std::vector<std::uint8_t>(9, 1), 0); }), TsmErrorKind::Message);
    EXPECT_EQ(error_kind([&] { tsm::decode_bits_into(test::hex("ff"), 6, out, 0, 3); }), TsmErrorKind::Message);
    EXPECT_EQ(error_kind([&] { tsm::decode_bits_into(test::hex("ff ff"), 0, out, 2, 3); }), TsmErrorKind::Message);
    // Start plus count wraps around to 1 in 64 bits, so a check that simply added them would
    // accept this.
    EXPECT_EQ(error_kind([&] { tsm::decode_bits_into(test::hex("ff"), UINT64_MAX, out, 0, 2); }), TsmErrorKind::Message);
}

TEST(TsmDecode, BitsIntoBytesAtEveryOffsetAndLength) {
    // The byte-at-a-time path against the bit-at-a-time one, heads and
    // tails included.
    std::vector<std::uint8_t> src(9);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(0x9d * (i + 3));
    // Starts 0 to 16 cover each position within a byte at least twice, and the count runs from
    // nothing to the end of the 72 bits, so runs without any whole byte are included.
    for (std::uint64_t first = 0; first < 17; ++first) {
        for (std::uint64_t count = 0; first + count <= src.size() * 8; ++count) {
            std::vector<bool> want(count);
            tsm::decode_bits_into(src, first, want, 0, count);
            // One byte longer than needed and filled with 7, a value that no decoded bit gives. It
            // shows both elements left out and a write past the end.
            std::vector<std::uint8_t> got(count + 1, 7);
            tsm::decode_bits_into(src, first, std::span<std::uint8_t>(got), count);
            for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i] ? 1 : 0) << first << " " << count;
            EXPECT_EQ(got[count], 7);  // nothing past the count
        }
    }
    // A run longer than the caches, from a byte boundary and from inside a byte.
    std::vector<std::uint8_t> big((std::size_t{1} << 20) + 13);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(0x9d * i ^ (i >> 9));
    for (std::uint64_t first : {0u, 3u}) {
        // Stops 5 bits before the end of the data, so the last byte is used in part, and with a
        // start of 3 the first one is too.
        const std::uint64_t count = big.size() * 8 - first - 5;
        std::vector<bool> want(count);
        tsm::decode_bits_into(big, first, want, 0, count);
        std::vector<std::uint8_t> got(count + 1, 7);
        tsm::decode_bits_into(big, first, std::span<std::uint8_t>(got), count);
        std::uint64_t wrong = 0;
        // Counts the differences and checks the count once, since a check per element would run
        // more than eight million times for each start.
        for (std::uint64_t i = 0; i < count; ++i) wrong += got[i] != (want[i] ? 1 : 0);
        EXPECT_EQ(wrong, 0u) << first;
        EXPECT_EQ(got[count], 7);
    }
    std::vector<std::uint8_t> two(2);
    EXPECT_EQ(error_kind([&] { tsm::decode_bits_into(test::hex("ff"), 6, std::span<std::uint8_t>(two), 3); }),
              TsmErrorKind::Message);
}

TEST(TsmDecode, TileBytesDecodeInEitherByteOrder) {
    // As big-endian Floats these are 1.0 and -2.0. The Complex case reads the same bytes as one
    // number, the real part first.
    const auto bytes = test::hex("3f800000 c0000000");
    EXPECT_EQ(tsm::decode_tile_data(bytes, DataType::Float, 2, true), ArrayData(std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(tsm::decode_tile_data(bytes, DataType::Complex, 1, true), ArrayData(std::vector<Complex>{{1.0f, -2.0f}}));
    // Read little-endian, the first four bytes 3f 80 00 00 make 0x0000803f. More bytes than the
    // count needs are allowed, and the rest is ignored.
    EXPECT_EQ(tsm::decode_tile_data(bytes, DataType::Int, 1, false), ArrayData(std::vector<std::int32_t>{0x803f}));
    EXPECT_EQ(tsm::decode_tile_data(bytes, DataType::Char, 2, false), ArrayData(std::vector<std::uint8_t>{0x3f, 0x80}));
    EXPECT_EQ(tsm::decode_tile_data(test::hex("05"), DataType::Bool, 3, false),
              ArrayData(std::vector<bool>{true, false, true}));
    EXPECT_EQ(error_text([&] { tsm::decode_tile_data(bytes, DataType::Double, 2, false); }),
              "buffer too short: need 16 bytes at offset 0, have 8");
    // Nine bits need a second byte, so one byte is too short although the count is small.
    EXPECT_EQ(error_kind([&] { tsm::decode_tile_data(test::hex("05"), DataType::Bool, 9, false); }), TsmErrorKind::AipsIo);
    EXPECT_EQ(error_text([&] { tsm::decode_tile_data(bytes, DataType::String, 1, false); }),
              "unsupported tiled element type String");
}

// ---------------------------------------------------------------- layout and header writer

TEST(TsmLayout, LayoutFacts) {
    using V = std::vector<std::int64_t>;
    struct Case {
        const char* name;
        V cell;
        DataType type;
        std::uint64_t rows;
        std::optional<V> request;
        TileLayout want;
    };
    // The expected values are rows per tile, number of tiles and bytes per tile. Without a request
    // a tile takes as many rows as fit into 524288 bytes: cells of 1600 bytes give 327, and 1000
    // rows then need 4 tiles. A cell above that size gets a tile per row, and a table without rows
    // still gets one tile. Bool tiles pack their bits, so 524288 rows of 5 bits take 327680 bytes.
    const std::vector<Case> cases{
        {"float [4,100]", {4, 100}, DataType::Float, 1000, std::nullopt, {327, 4, 327 * 1600}},
        {"cell above the budget", {600, 300}, DataType::Double, 3, std::nullopt, {1, 3, 1440000}},
        {"bool 16", {16}, DataType::Bool, 10, std::nullopt, {262144, 1, 524288}},
        {"bool 5 rows 3", {5}, DataType::Bool, 3, std::nullopt, {524288, 1, 327680}},
        {"no rows", {4, 100}, DataType::Float, 0, std::nullopt, {327, 1, 327 * 1600}},
        {"dcomplex", {2}, DataType::DComplex, 20000, std::nullopt, {16384, 2, 524288}},
        {"request [4,50,10]", {4, 100}, DataType::Float, 25, V{4, 50, 10}, {10, 6, 4 * 50 * 10 * 4}},
        {"request [4]", {4, 100}, DataType::Short, 3, V{4}, {1, 300, 8}},
        {"request bool", {5, 3}, DataType::Bool, 17, V{2, 2, 4}, {4, 30, 2}},
    };
    for (const auto& c : cases) {
        TileLayout got;
        // A request fixes the rows per tile as well as the cut of the cell. For [4, 50, 10] with
        // 25 rows there are 3 groups of rows with 2 tiles each, or 6 tiles.
        if (c.request) {
            const auto req = tsm::requested_tile_shape(c.cell, *c.request);
            got = tsm::tsm_layout_with_rows(c.cell, req.cell_part, c.type, c.rows, req.rows_per_tile);
        } else {
            got = tsm::tsm_layout(c.cell, c.type, c.rows);
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(tsm::requested_tile_shape(V{4, 100}, V{4, 50, 10}), (RequestedTile{{4, 50}, 10}));
    // Axes that the request leaves out get a length of 1, the row axis included.
    EXPECT_EQ(tsm::requested_tile_shape(V{4, 100}, V{4}), (RequestedTile{{4, 1}, 1}));
    // Numbers after the rows per tile are ignored: 4 is the cell's axis, 7 the rows, and 9 has no
    // use.
    EXPECT_EQ(tsm::requested_tile_shape(V{4}, V{4, 7, 9}), (RequestedTile{{4}, 7}));
    EXPECT_EQ(tsm::tile_count(V{4, 100}, V{4, 50}), 2u);

    struct Refusal {
        const char* name;
        std::function<void()> fn;
        TsmErrorKind kind;
        std::string text;
    };
    const std::vector<Refusal> refusals{
        {"empty request", [] { tsm::requested_tile_shape(V{4, 100}, V{}); }, TsmErrorKind::BadTileShape,
         "unsupported tile shape [] for cells of shape [4, 100]: tiles need the cell's dimensionality with a positive "
         "row count and positive dimensions"},
        {"string", [] { tsm::tsm_layout(V{4}, DataType::String, 1); }, TsmErrorKind::ElementType,
         "unsupported tiled element type String"},
        {"zero extent", [] { tsm::tsm_layout(V{4, 0}, DataType::Float, 1); }, TsmErrorKind::Message,
         "cells of shape [4, 0] cannot be tiled: every axis needs a length of at least 1"},
        {"overflow", [] { tsm::tsm_layout(V{std::int64_t{1} << 40, std::int64_t{1} << 30}, DataType::Float, 1); },
         TsmErrorKind::Message,
         "tiled layout of 1 cells of shape [1099511627776, 1073741824] in tiles of [1099511627776, 1073741824] with 1 "
         "rows per tile exceeds 64-bit sizes"},
        {"rows beyond u32",
         [] {
             TsmHeaderSpec s;
             s.kind = "TiledColumnStMan";
             s.cell_shape = {4};
             s.row_count = 0x100000000ull;
             // The layout is given by hand, as the header's own limit on the row count is under
             // test here and not the layout's arithmetic.
             s.layout = {1, 1, 16};
             tsm::tsm_header(s);
         },
         TsmErrorKind::Message, "tiled header cannot hold a row count of 4294967296: at most 4294967295 rows"},
        {"extent beyond i32",
         [] {
             TsmHeaderSpec s;
             s.kind = "TiledColumnStMan";
             s.cell_shape = {0x80000000ll};
             s.row_count = 1;
             s.layout = {1, 1, 16};
             tsm::tsm_header(s);
         },
         TsmErrorKind::Message, "tiled header cannot hold the cube shape [2147483648, 1]: values must lie in 0 .. 2147483647"},
    };
    for (const auto& r : refusals) {
        // The function is run twice, once for the kind and once for the text, so the refused calls
        // must not leave any state behind.
        EXPECT_EQ(error_kind(r.fn), r.kind) << r.name;
        EXPECT_EQ(error_text(r.fn), r.text) << r.name;
    }
}

TEST(TsmLayout, HeaderBytesOfTheColumnKind) {
    TsmHeaderSpec s;
    s.kind = "TiledColumnStMan";
    s.hypercolumn_name = "H";
    s.cell_shape = {2};
    s.row_count = 3;
    // A cell of 2 Ints takes 8 bytes, so 65536 rows fill a tile of 524288 bytes, and the 3 rows
    // need one tile.
    s.layout = tsm::tsm_layout(s.cell_shape, DataType::Int, 3);
    s.tile_file_length = s.layout.file_length();
    s.seqnr = 7;
    s.element = DataType::Int;
    // Big-endian data leads to version 1 of the inner object, which has no byte for the byte
    // order. The header's own numbers look the same in either case.
    s.big_endian = true;
    const auto got = tsm::tsm_header(s);
    const auto want = test::hex(
        "bebebebe 00000100 00000010 54696c6564436f6c756d6e53744d616e 00000001"  // kind
        "00000019 00000009 49506f736974696f6e 00000001 00000000"                  // default tile shape
        "000000cb 0000000a 54696c656453744d616e 00000001"                         // TiledStMan v1: no flag byte
        "00000007 00000003 00000001 00000005 00000001 48 00000000 00000002"       // seqnr .. nrdim
        "00000001 01 00000001 00000000 00080000"                                  // one file of 65536 x 2 x 4 bytes
        "00000001 00000001"                                                       // one cube, version 1
        "00000030 00000006 5265636f7264 00000001"                                 // empty record
        "0000001a 0000000a 5265636f726444657363 00000002 00000000 00000001"
        "01 00000002"                                                             // extensible, ndim
        "00000021 00000009 49506f736974696f6e 00000001 00000002 00000002 00000003"
        "00000021 00000009 49506f736974696f6e 00000001 00000002 00000002 00010000"
        "00000000 00000000");
    EXPECT_EQ(got, want);
    const TsmHeader h = tsm::parse_header(got);
    // The tile shape is recovered from the cube, since the default tile shape of this kind was
    // written empty.
    EXPECT_EQ(tsm::stored_vornakel_tile(h), (std::vector<std::int64_t>{2, 65536}));
}

TEST(TsmLayout, ShapeHeaderMapsAndSimpleLayoutRecognition) {
    const auto make = [](std::uint64_t rows) {
        TsmHeaderSpec s;
        s.kind = "TiledShapeStMan";
        s.cell_shape = {3, 2};
        s.tile_cell_part = std::vector<std::int64_t>{3, 1};
        s.row_count = rows;
        // Tiles of 3 x 1 x 4 Doubles take 96 bytes, and the cell's second axis needs two of them
        // per group of rows.
        s.layout = tsm::tsm_layout_with_rows(s.cell_shape, *s.tile_cell_part, DataType::Double, rows, 4);
        s.tile_file_length = s.layout.file_length();
        s.element = DataType::Double;
        return tsm::parse_header(tsm::tsm_header(s));
    };
    const TsmHeader none = make(0);
    EXPECT_EQ(none.version, 2u);
    EXPECT_TRUE(none.row_map.empty() && none.cube_map.empty() && none.pos_map.empty());
    EXPECT_EQ(none.default_tile_shape, (std::vector<std::int64_t>{3, 1, 4}));
    // Without rows the file is still as long as one group of rows: 2 tiles of 96 bytes, or 192.
    EXPECT_EQ(none.files.at(0).length, 2u * 3 * 4 * 8);
    const TsmHeader five = make(5);
    // A single interval covers all rows. It ends at row 4, which is position 4 of cube 1, as cube
    // 0 is the placeholder.
    EXPECT_EQ(five.row_map, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(five.cube_map, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(five.pos_map, (std::vector<std::uint32_t>{4}));
    ASSERT_EQ(five.cubes.size(), 2u);
    EXPECT_EQ(five.cubes[0].file_seqnr, -1);
    EXPECT_EQ(five.cubes[1].cube_shape, (std::vector<std::int64_t>{3, 2, 5}));
    EXPECT_EQ(tsm::stored_vornakel_tile(five), (std::vector<std::int64_t>{3, 1, 4}));

    // Departures from the simple layout.
    struct Case {
        const char* name;
        std::function<void(TsmHeader&)> change;
    };
    // Each case breaks one condition of the simple layout and leaves the others in place, so a
    // condition that was not checked would show by name.
    const std::vector<Case> cases{
        {"offset", [](TsmHeader& h) { h.cubes[1].offset = 64; }},
        {"two files", [](TsmHeader& h) { h.files.push_back({0, 2}); }},
        {"file number", [](TsmHeader& h) { h.cubes[1].file_seqnr = 2; }},
        {"three cubes", [](TsmHeader& h) { h.cubes.push_back(h.cubes[1]); }},
        {"two columns", [](TsmHeader& h) { h.data_types.push_back(DataType::Int); }},
        {"row map", [](TsmHeader& h) { h.pos_map = {3}; }},
        {"tile length 0", [](TsmHeader& h) { h.cubes[1].tile_shape[0] = 0; }},
        {"cell kind", [](TsmHeader& h) { h.kind = "TiledCellStMan"; }},
    };
    for (const auto& c : cases) {
        // Starts from the good header again, so the changes do not add up.
        TsmHeader h = five;
        c.change(h);
        EXPECT_FALSE(tsm::stored_vornakel_tile(h)) << c.name;
    }
}

TEST(TsmLayout, CellEncoding) {
    // The first element goes to the lowest bit: true, false, true gives binary 101, or 05.
    EXPECT_EQ(tsm::tsm_encode_cell(false, DataType::Bool, std::vector<bool>{true, false, true}), test::hex("05"));
    EXPECT_EQ(tsm::tsm_encode_cell(true, DataType::Short, std::vector<std::int16_t>{1, -2}), test::hex("0001 fffe"));
    EXPECT_EQ(tsm::tsm_encode_cell(false, DataType::Complex, std::vector<Complex>{{1.0f, -2.0f}}),
              test::hex("0000803f 000000c0"));
    // Values are encoded as held: Int values for a Float column keep their width.
    EXPECT_EQ(tsm::tsm_encode_cell(false, DataType::Float, std::vector<std::int64_t>{1}), test::hex("0100000000000000"));
    // A Bool cell has to be held as a vector of bool. Bytes of 0 and 1 are refused, because they
    // would be stored as whole bytes and not as bits.
    EXPECT_EQ(error_text([] { tsm::tsm_encode_cell(false, DataType::Bool, std::vector<std::uint8_t>{1}); }),
              "unsupported tiled element type Bool");
    EXPECT_EQ(error_text([] { tsm::tsm_encode_cell(false, DataType::Float, std::vector<std::string>{"x"}); }),
              "unsupported tiled element type Float");
    EXPECT_EQ(error_kind([] { tsm::tsm_encode_cell(false, DataType::String, std::vector<float>{1}); }),
              TsmErrorKind::ElementType);
}

// ---------------------------------------------------------------- written files read back

// Lays out tile data the way the whole-file writer does, from cells whose
// shapes list the slowest axis first.
struct Written {
    std::vector<std::uint8_t> header, tiles;
};

Written write_tiled(const std::string& kind, DataType type, bool big_endian, const std::vector<ArrayValue>& cells,
                    const std::optional<std::vector<std::int64_t>>& request) {
    // Cells list the slowest axis first and tiles the fastest first, so the shape is turned around
    // once here and used in tile order from then on.
    std::vector<std::int64_t> cell(cells[0].shape.rbegin(), cells[0].shape.rend());
    // The tile's extent along the cell's axes, without the rows. Unless a request cuts the cell, a
    // tile spans all of it.
    std::vector<std::int64_t> part = cell;
    TileLayout l;
    if (request) {
        auto req = tsm::requested_tile_shape(cell, *request);
        part = req.cell_part;
        l = tsm::tsm_layout_with_rows(cell, part, type, cells.size(), req.rows_per_tile);
    } else {
        l = tsm::tsm_layout(cell, type, cells.size());
    }
    Written out;
    // Must start as zeros: Bool runs are merged into the bytes already there, and the parts of a
    // tile that no cell covers stay 0.
    out.tiles.assign(l.file_length(), 0);
    const bool is_bool = type == DataType::Bool;
    std::uint64_t n = 1, e = 1;
    for (auto v : cell) n *= v;
    for (auto v : part) e *= v;
    const std::uint64_t size = tsm::element_size(type);
    const auto runs = tsm::tile_runs(cell, part);
    // The runs come in the order of their tiles, so the last one has the highest tile number. One
    // more than that is the number of tiles per group of rows.
    const std::uint64_t k_tiles = runs.empty() ? 1 : runs.back().tile + 1;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        const auto bytes = tsm::tsm_encode_cell(big_endian, type, cells[r].data);
        // One byte per element, the form or_bits_at takes. The packed bytes of the encoded cell
        // would not do, as a run can start in the middle of a byte.
        std::vector<std::uint8_t> bools;
        if (is_bool)
            for (bool b : std::get<std::vector<bool>>(cells[r].data)) bools.push_back(b ? 1 : 0);
        // Splits the row number into the group of rows and the place within it. With 3 rows per
        // tile, row 7 is in group 2 at place 1.
        const std::uint64_t t = r / l.rows_per_tile, q = r % l.rows_per_tile;
        for (const auto& run : runs) {
            // The tiles of one group lie together. With 6 tiles per group, tile 1 of group 2 is
            // tile 2 x 6 + 1 = 13 of the file.
            const std::uint64_t tile_at = (t * k_tiles + run.tile) * l.tile_bytes;
            // Within a tile, each earlier row takes up a full tile row of e elements, even where
            // the cell is narrower than the tile.
            const std::uint64_t elem = run.offset_in_tile + q * e;
            std::span<std::uint8_t> dst(out.tiles.data() + tile_at, l.tile_bytes);
            if (is_bool)
                tsm::or_bits_at(dst, std::span(bools).subspan(run.offset_in_cell, run.length), elem);
            else
                std::memcpy(dst.data() + elem * size, bytes.data() + run.offset_in_cell * size, run.length * size);
        }
    }
    TsmHeaderSpec s;
    s.kind = kind;
    s.hypercolumn_name = "written";
    s.cell_shape = cell;
    s.tile_cell_part = part;
    s.row_count = cells.size();
    s.layout = l;
    s.tile_file_length = l.file_length();
    s.seqnr = 2;
    s.element = type;
    s.big_endian = big_endian;
    out.header = tsm::tsm_header(s);
    return out;
}

TEST(TsmWritten, EncodedCellsReadBackThroughTheReader) {
    struct Case {
        const char* name;
        std::string kind;
        DataType type;
        bool big_endian;
        std::vector<std::uint32_t> shape;  // slowest axis first
        std::size_t rows;
        std::optional<std::vector<std::int64_t>> request;
    };
    // Between them the cases cover cells cut by tiles and cells kept whole, a tile wider than the
    // cell, both byte orders and both kinds of header. Several row counts do not fill the last
    // tile.
    const std::vector<Case> cases{
        {"float spread", "TiledColumnStMan", DataType::Float, false, {5, 3}, 20, std::vector<std::int64_t>{2, 2, 3}},
        {"bool spread", "TiledShapeStMan", DataType::Bool, false, {3, 5}, 17, std::vector<std::int64_t>{2, 2, 4}},
        {"bool whole", "TiledColumnStMan", DataType::Bool, true, {5}, 13, std::nullopt},
        {"double default be", "TiledShapeStMan", DataType::Double, true, {4}, 9, std::nullopt},
        {"complex wide tile", "TiledColumnStMan", DataType::Complex, true, {3}, 7, std::vector<std::int64_t>{4, 2}},
        {"short 3d", "TiledShapeStMan", DataType::Short, false, {2, 3, 4}, 5, std::vector<std::int64_t>{3, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<ArrayValue> cells;
        std::size_t count = 1;
        for (auto v : c.shape) count *= v;
        for (std::size_t r = 0; r < c.rows; ++r) {
            ArrayValue a;
            a.shape = c.shape;
            switch (c.type) {
                case DataType::Bool: {
                    std::vector<bool> v(count);
                    // The pattern depends on the element and on the row, so that neighbouring rows
                    // differ and a read from the wrong row shows.
                    for (std::size_t i = 0; i < count; ++i) v[i] = (i * 7 + r * 3) % 5 < 2;
                    a.data = v;
                    break;
                }
                case DataType::Float: {
                    std::vector<float> v(count);
                    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(r * 100 + i) + 0.5f;
                    a.data = v;
                    break;
                }
                case DataType::Double: {
                    std::vector<double> v(count);
                    // Thirds have no exact binary form and use the full precision of a Double, so
                    // a detour through Float would show.
                    for (std::size_t i = 0; i < count; ++i) v[i] = -static_cast<double>(r * 100 + i) / 3;
                    a.data = v;
                    break;
                }
                case DataType::Complex: {
                    std::vector<Complex> v(count);
                    for (std::size_t i = 0; i < count; ++i) v[i] = {static_cast<float>(r), static_cast<float>(i)};
                    a.data = v;
                    break;
                }
                default: {
                    std::vector<std::int16_t> v(count);
                    // The difference is formed unsigned and cut to 16 bits, which for row 0 gives
                    // the negative numbers 0, -1, -2 and so on.
                    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>(r * 1000 - i);
                    a.data = v;
                }
            }
            cells.push_back(std::move(a));
        }
        const Written w = write_tiled(c.kind, c.type, c.big_endian, cells, c.request);
        test::TempDir dir;
        test::write_file(dir / "table.f2", w.header);
        // The shape kind numbers its tile file 1, and the column kind 0. The open looks for the
        // name that the header implies.
        test::write_file(dir / (c.kind == "TiledShapeStMan" ? "table.f2_TSM1" : "table.f2_TSM0"), w.tiles);
        const TsmFile f = TsmFile::open(dir.path(), 2, c.big_endian);
        EXPECT_EQ(tsm::stored_vornakel_tile(f.header()).has_value(), true) << c.name;
        for (std::size_t r = 0; r < c.rows; ++r) {
            const auto got = f.read_cell(c.type, r);
            ASSERT_TRUE(got.has_value()) << c.name << " row " << r;
            // Compares shape, element type and values at once, in the form the cells had before
            // they were written.
            EXPECT_EQ(*got, cells[r]) << c.name << " row " << r;
        }
        EXPECT_EQ(error_kind([&] { f.cell_place(c.type, c.rows); }), TsmErrorKind::RowOutside);
    }
}

TEST(TsmWritten, GrownHeaderKeepsTheStoredTileShape) {
    using V = std::vector<std::int64_t>;
    const auto g = tsm::tsm_grown_header("TiledColumnStMan", false, 1, "g", DataType::Float, V{4, 100}, 25,
                                         V{4, 50, 10});
    EXPECT_FALSE(g.shape_kind);
    // Cells of 4 x 100 in tiles of 4 x 50 make 2 tiles per group, and 25 rows in tens make 3
    // groups: 6 tiles of 8000 bytes, or 48000.
    EXPECT_EQ(g.tile_file_length, 6u * 4 * 50 * 10 * 4);
    const TsmHeader h = tsm::parse_header(g.header);
    EXPECT_EQ(h.nrrow, 25u);
    EXPECT_EQ(h.cubes.at(0).cube_shape, (V{4, 100, 25}));
    EXPECT_EQ(h.cubes.at(0).tile_shape, (V{4, 50, 10}));
    const auto d = tsm::tsm_grown_header("TiledShapeStMan", true, 1, "g", DataType::Float, V{4, 100}, 1000,
                                         std::nullopt);
    EXPECT_TRUE(d.shape_kind);
    // With no stored tile shape the default layout applies: 327 rows per tile and 4 tiles for 1000
    // rows.
    EXPECT_EQ(d.tile_file_length, 4u * 327 * 1600);
    EXPECT_EQ(tsm::parse_header(d.header).version, 1u);
    EXPECT_EQ(error_kind([] { tsm::tsm_grown_header("TiledShapeStMan", true, 1, "g", DataType::Float, V{4}, 1, V{0}); }),
              TsmErrorKind::BadTileShape);
}

// ---------------------------------------------------------------- robustness

// Opens a damaged copy and reads what it can; only TsmError may come out.
void open_and_read(const fs::path& dir, std::uint32_t seqnr, DataType type, bool big_endian) {
    // The outer try takes a refused open, the inner one a refused row, so one bad row does not
    // keep the others from being read. Any other exception leaves the function and fails the test.
    try {
        const TsmFile f = TsmFile::open(dir, seqnr, big_endian);
        const std::uint64_t n = f.header().nrrow;
        std::vector<std::uint64_t> rows;
        // A damaged header may claim billions of rows, so at most 64 are read from the start, then
        // the last one, and finally one past the end.
        for (std::uint64_t r = 0; r < std::min<std::uint64_t>(n, 64); ++r) rows.push_back(r);
        if (n > 64) rows.push_back(n - 1);
        rows.push_back(n);
        for (std::uint64_t r : rows) {
            try {
                (void)f.read_cell(type, r);
            } catch (const TsmError&) {
            }
        }
    } catch (const TsmError&) {
    }
}

TEST(TsmRobustness, TruncatedAndFlippedFilesNeverCrash) {
    VORNAKEL_REQUIRE_FIXTURES(root);
    for (const auto& tc : tiled_columns(root)) {
        test::TempDir dir;
        const std::string header_name = "table.f" + std::to_string(tc.seqnr);
        // The header goes first and its tile files after it. The loop over the tile files below
        // depends on this and starts at index 1.
        std::vector<std::string> names{header_name};
        for (const auto& e : fs::directory_iterator(root / tc.table)) {
            const auto fname = e.path().filename().string();
            // The test for _TSM keeps other managers apart: a plain prefix of table.f1 would also
            // match table.f10.
            if (fname.rfind(header_name + "_TSM", 0) == 0) names.push_back(fname);
        }
        for (const auto& n : names) fs::copy_file(root / tc.table / n, dir / n);
        const auto header = test::read_file(root / tc.table / header_name);
        // Every truncation of the header and every byte of it flipped; of a
        // long header (one cube per row) the head and the tail, as its middle
        // repeats the same cube entry.
        auto covered = [&](std::size_t i) { return header.size() <= 1024 || i < 768 || i + 256 >= header.size(); };
        // Starts at length 0, the empty file, and stops one byte short of the whole header.
        for (std::size_t len = 0; len < header.size(); ++len) {
            if (!covered(len)) continue;
            test::write_file(dir / header_name, std::vector<std::uint8_t>(header.begin(), header.begin() + len));
            open_and_read(dir.path(), tc.seqnr, tc.type, tc.big_endian);
        }
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (!covered(i)) continue;
            // The three masks turn all bits of a byte, its top bit or its lowest bit. This gives
            // wild values, huge or negative numbers, and counts that are off by one.
            for (std::uint8_t flip : {0xFF, 0x80, 0x01}) {
                // A fresh copy each time, so exactly one byte is wrong in each header.
                auto bad = header;
                bad[i] ^= flip;
                test::write_file(dir / header_name, bad);
                open_and_read(dir.path(), tc.seqnr, tc.type, tc.big_endian);
            }
        }
        // The good header must be back before the tile files are cut, or the open would fail early
        // and their damage would not be reached.
        test::write_file(dir / header_name, header);
        // Tile files cut short.
        for (std::size_t k = 1; k < names.size(); ++k) {
            const auto tiles = test::read_file(root / tc.table / names[k]);
            for (std::size_t len : {std::size_t{0}, std::size_t{1}, tiles.size() / 2, tiles.size() - 1}) {
                test::write_file(dir / names[k], std::vector<std::uint8_t>(tiles.begin(), tiles.begin() + len));
                open_and_read(dir.path(), tc.seqnr, tc.type, tc.big_endian);
            }
            // Restores this file before the next one is cut, so one tile file is short at a time.
            test::write_file(dir / names[k], tiles);
        }
    }
}

}  // namespace
