// In-place growth of tiled data managers, checked from outside: the tile
// file's length and bytes, and the header a fresh reader parses.

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/stman/tsm_stored_header.hpp"
#include "core/storage/tabledesc.hpp"
#include "grow_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using Bytes = std::vector<std::uint8_t>;
using test::read_file;
using test::write_file;

namespace {

ColumnDesc float_array(std::optional<std::vector<std::int64_t>> shape, const char* dm = "TiledShapeStMan") {
    ColumnDesc d;
    d.name = "DATA";
    d.data_manager_type = dm;
    d.data_type = DataType::Float;
    d.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    d.shape = std::move(shape);
    d.kind.v = ColumnKind::Array{};
    return d;
}

// A data manager in the system's own layout: Float cells of [3, 2], tiles of
// 3 x 2 x 4 rows; row r holds the values 100 r + i.
std::uint64_t make_tiled(const std::filesystem::path& dir, const std::string& kind, std::uint64_t rows,
                         std::optional<std::vector<std::int64_t>> tile = std::vector<std::int64_t>{3, 2, 4}) {
    const std::vector<std::int64_t> cell = {3, 2};
    const auto g = tsm::tsm_grown_header(kind, false, 0, "TSM", DataType::Float, cell, rows, tile);
    write_file(dir / "table.f0", g.header);
    Bytes data(g.tile_file_length, 0);
    const std::uint64_t per_tile = tile ? static_cast<std::uint64_t>((*tile)[2]) : 0;
    for (std::uint64_t r = 0; r < rows && per_tile; ++r)
        for (int i = 0; i < 6; ++i)
            store_le<float>(data.data() + (r / per_tile) * 96 + (r % per_tile) * 24 + 4 * i,
                            static_cast<float>(100 * r + i));
    write_file(dir / (g.shape_kind ? "table.f0_TSM1" : "table.f0_TSM0"), data);
    return g.tile_file_length;
}

std::vector<float> row_values(const TsmFile& f, std::uint64_t row) {
    const auto v = f.read_cell(DataType::Float, row);
    if (!v) return {};
    return std::get<std::vector<float>>(v->data);
}

std::vector<float> stored_row(std::uint64_t r) {
    std::vector<float> v;
    for (int i = 0; i < 6; ++i) v.push_back(static_cast<float>(100 * r + i));
    return v;
}

}  // namespace

TEST(TsmGrow, GrowsTheTileFileThenReplacesTheHeader) {
    for (const char* kind : {"TiledShapeStMan", "TiledColumnStMan"}) {
        test::TempDir dir;
        make_tiled(dir.path(), kind, 10);
        const auto data_name = std::string(kind) == "TiledShapeStMan" ? "table.f0_TSM1" : "table.f0_TSM0";
        const Bytes header_before = read_file(dir / "table.f0");
        const Bytes data_before = read_file(dir / data_name);
        const auto data_ino = test::inode_of(dir / data_name);
        const auto col = float_array(std::vector<std::int64_t>{3, 2}, kind);
        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 10, 25, {}, Replace::Atomic, true));
        EXPECT_EQ(read_file(dir / "table.f0"), header_before);
        EXPECT_EQ(read_file(dir / data_name), data_before);

        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 10, 25, {}, Replace::Atomic, false));
        // 25 rows of 4 per tile: 7 tiles of 96 bytes; the old three keep their bytes.
        const Bytes data_after = read_file(dir / data_name);
        EXPECT_EQ(test::inode_of(dir / data_name), data_ino);
        ASSERT_EQ(data_after.size(), 7u * 96u);
        EXPECT_TRUE(std::equal(data_before.begin(), data_before.end(), data_after.begin()));
        const TsmFile f = TsmFile::open(dir.path(), 0, false);
        EXPECT_EQ(f.header().nrrow, 25u);
        EXPECT_EQ(tsm::stored_vornakel_tile(f.header()), (std::vector<std::int64_t>{3, 2, 4}));
        for (std::uint64_t r = 0; r < 25; ++r)
            EXPECT_EQ(row_values(f, r), r < 10 ? stored_row(r) : std::vector<float>(6, 0.0f)) << kind << " row " << r;
    }
}

TEST(TsmGrow, AManagerWithoutRowsTakesItsCellShapeFromWhatIsThere) {
    const auto kind = "TiledShapeStMan";
    const auto col = float_array(std::nullopt);
    {
        // No fixed shape: the first modified cell's shape; stale tile bytes go.
        test::TempDir dir;
        make_tiled(dir.path(), kind, 0);
        write_file(dir / "table.f0_TSM1", Bytes(500, 0xee));
        const std::vector<std::int64_t> shape = {5};
        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 0, 3, std::vector<grow::ShapeRun>{{0, shape}}, Replace::Atomic, false));
        const TsmFile f = TsmFile::open(dir.path(), 0, false);
        EXPECT_EQ(f.header().cubes.at(1).cube_shape, (std::vector<std::int64_t>{5, 3}));
        EXPECT_EQ(std::get<std::vector<float>>(f.read_cell(DataType::Float, 2)->data), std::vector<float>(5, 0.0f));
        const Bytes data = read_file(dir / "table.f0_TSM1");
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](auto b) { return b == 0; }));
    }
    {
        // Rows without a put cell in a column of no fixed shape stay without
        // one, whatever shape the data cube of a header written for 0 rows
        // has ([3, 2, 0]); so do rows before and between put cells.
        test::TempDir dir;
        make_tiled(dir.path(), kind, 0);
        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 0, 3, {}, Replace::Atomic, false));
        const TsmFile f = TsmFile::open(dir.path(), 0, false);
        EXPECT_EQ(f.header().nrrow, 3u);
        EXPECT_EQ(f.header().cubes.at(1).cube_shape, (std::vector<std::int64_t>{3, 2, 0}));
        for (std::uint64_t r = 0; r < 3; ++r) EXPECT_FALSE(f.read_cell(DataType::Float, r)) << r;
    }
    {
        test::TempDir dir;
        make_tiled(dir.path(), kind, 0);
        const std::vector<std::int64_t> other = {5, 2};
        const std::vector<grow::ShapeRun> shapes = {{0, std::nullopt}, {1, other}, {2, std::nullopt}, {3, other},
                                                    {4, std::nullopt}};
        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 0, 5, shapes, Replace::Atomic, false));
        const TsmFile f = TsmFile::open(dir.path(), 0, false);
        EXPECT_EQ(f.header().row_map, (std::vector<std::uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(f.header().cube_map, (std::vector<std::uint32_t>{0, 2, 0, 2}));
        for (std::uint64_t r = 0; r < 5; ++r) EXPECT_EQ(f.read_cell(DataType::Float, r).has_value(), r == 1 || r == 3) << r;
        EXPECT_EQ(f.read_cell(DataType::Float, 3)->shape, (std::vector<std::uint32_t>{2, 5}));
    }
}

TEST(TsmGrow, ADefaultTileShapeOfTheWrongLengthIsNotUsed) {
    const auto kind = "TiledColumnStMan";
    for (const bool good : {true, false}) {
        test::TempDir dir;
        make_tiled(dir.path(), kind, 0, std::nullopt);
        // A cube offset other than 0 (the header's last word) is not the
        // system's own layout: no stored tile shape.
        Bytes header = read_file(dir / "table.f0");
        store_be<std::uint32_t>(header.data() + header.size() - 4, 1);
        write_file(dir / "table.f0", header);
        ASSERT_FALSE(tsm::stored_vornakel_tile(TsmFile::open(dir.path(), 0, false).header()));
        auto col = float_array(std::vector<std::int64_t>{3, 2}, kind);
        col.default_tile_shape = good ? std::vector<std::int64_t>{3, 1, 8} : std::vector<std::int64_t>{3, 8};
        ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, kind, col, 0, 20, {}, Replace::Atomic, false));
        const TsmFile f = TsmFile::open(dir.path(), 0, false);
        const auto tile = f.header().cubes.at(0).tile_shape;
        // The default layout holds all 20 rows of 24 bytes in one tile.
        EXPECT_EQ(tile, good ? (std::vector<std::int64_t>{3, 1, 8}) : (std::vector<std::int64_t>{3, 2, 21845}));
    }
}

TEST(TsmGrow, RefusesWhatItCannotGrowInPlace) {
    test::TempDir dir;
    make_tiled(dir.path(), "TiledShapeStMan", 10);
    const Bytes header = read_file(dir / "table.f0");
    const Bytes data = read_file(dir / "table.f0_TSM1");
    const auto col = float_array(std::vector<std::int64_t>{3, 2});
    auto refused = [&](const std::string& kind, const ColumnDesc& c, std::uint64_t d, const char* what) {
        for (const bool dry : {true, false})
            EXPECT_FALSE(grow::tsm_grow(dir.path(), 0, false, kind, c, d, 30, {}, Replace::Atomic, dry)) << what;
    };
    refused("TiledShapeStMan", col, 9, "row count differs");
    refused("TiledColumnStMan", col, 10, "kind differs");
    refused("TiledCellStMan", col, 10, "cell kind");
    auto dbl = col;
    dbl.data_type = DataType::Double;
    refused("TiledShapeStMan", dbl, 10, "data type differs");
    EXPECT_FALSE(grow::tsm_grow(dir.path(), 1, false, "TiledShapeStMan", col, 10, 30, {}, Replace::Atomic, true))
        << "no header";
    EXPECT_EQ(read_file(dir / "table.f0"), header);
    EXPECT_EQ(read_file(dir / "table.f0_TSM1"), data);

    // Nothing to take a cell shape from for a manager without rows: the rows
    // come without cells, as casacore adds them.
    test::TempDir empty;
    TsmHeaderSpec spec;
    spec.kind = "TiledShapeStMan";
    spec.hypercolumn_name = "TSM";
    spec.without_cells = true;
    spec.cell_ndim = 1;
    write_file(empty / "table.f0", tsm::tsm_header(spec));
    ASSERT_TRUE(grow::tsm_grow(empty.path(), 0, false, "TiledShapeStMan", float_array(std::nullopt), 0, 3, {},
                               Replace::Atomic, false));
    const TsmFile f = TsmFile::open(empty.path(), 0, false);
    EXPECT_EQ(f.header().nrrow, 3u);
    for (std::uint64_t r = 0; r < 3; ++r) EXPECT_FALSE(f.read_cell(DataType::Float, r)) << r;
    EXPECT_FALSE(std::filesystem::exists(empty / "table.f0_TSM1"));
}

TEST(TsmGrow, ALongerTileFileKeepsItsExtraBytes) {
    test::TempDir dir;
    make_tiled(dir.path(), "TiledShapeStMan", 10);
    Bytes data = read_file(dir / "table.f0_TSM1");
    data.resize(2000, 0x5a);
    write_file(dir / "table.f0_TSM1", data);
    const auto col = float_array(std::vector<std::int64_t>{3, 2});
    ASSERT_TRUE(grow::tsm_grow(dir.path(), 0, false, "TiledShapeStMan", col, 10, 12, {}, Replace::Atomic, false));
    EXPECT_EQ(read_file(dir / "table.f0_TSM1"), data);
    EXPECT_EQ(TsmFile::open(dir.path(), 0, false).header().nrrow, 12u);
}

TEST(TsmGrow, AFullDiskLeavesTheOldHeader) {
    test::TempDir dir;
    make_tiled(dir.path(), "TiledShapeStMan", 10);
    const Bytes header = read_file(dir / "table.f0");
    const Bytes data = read_file(dir / "table.f0_TSM1");
    const auto col = float_array(std::vector<std::int64_t>{3, 2});
    {
        test::FileSizeLimit limit(data.size() + 100);
        try {
            grow::tsm_grow(dir.path(), 0, false, "TiledShapeStMan", col, 10, 400, {}, Replace::Atomic, false);
            ADD_FAILURE() << "no error";
        } catch (const GrowError& e) {
            EXPECT_EQ(std::string(e.what()), (dir / "table.f0_TSM1").string() + ": File too large (os error 27)");
        }
    }
    EXPECT_EQ(read_file(dir / "table.f0"), header);
    EXPECT_EQ(read_file(dir / "table.f0_TSM1"), data);
}

TEST(TsmGrow, ReferenceTables) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    auto desc_of = [](const std::filesystem::path& tab) {
        const Bytes dat = read_file(tab / "table.dat");
        Reader r(dat, 0, false);
        const auto head = r.read_object_start(true);
        if (head.version == 3) r.read_u64();
        else r.read_u32();
        r.read_u32();
        r.read_string();
        return parse_table_desc(r).columns;
    };
    {
        // casacore's TiledColumnStMan of one cube in one file at offset 0 is
        // the simple layout: it grows, and the stored cells stay.
        test::TempDir dir;
        const auto tab = dir / "t";
        test::copy_tree(ref / "tiledcolumnstman.tab", tab);
        for (const auto& e : std::filesystem::directory_iterator(tab))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
        const auto cols = desc_of(tab);
        ASSERT_EQ(cols.at(0).name, "DATA");
        std::vector<ArrayValue> before;
        {
            const TsmFile f = TsmFile::open(tab, 0, false);
            for (std::uint64_t r = 0; r < 50; ++r) before.push_back(*f.read_cell(cols[0].data_type, r));
        }
        ASSERT_TRUE(grow::tsm_grow(tab, 0, false, "TiledColumnStMan", cols[0], 50, 70, {}, Replace::Atomic, false));
        const TsmFile f = TsmFile::open(tab, 0, false);
        EXPECT_EQ(f.header().nrrow, 70u);
        for (std::uint64_t r = 0; r < 50; ++r) EXPECT_EQ(*f.read_cell(cols[0].data_type, r), before[r]) << r;
        const auto last = *f.read_cell(cols[0].data_type, 69);
        EXPECT_EQ(last.shape, (std::vector<std::uint32_t>{4, 16}));
        for (const auto& c : std::get<std::vector<Complex>>(last.data)) EXPECT_EQ(c, Complex(0, 0));
    }
}

// casacore's TiledShapeStMan keeps a hypercube and a tile file per cell
// shape: rows 0-29 of DATA have [16, 4] cells in cube 1, rows 30-49 [8, 4]
// cells in cube 2. New rows join the cube of their shape, a new shape gets a
// cube and file of its own, and the header changes in those fields alone.
TEST(TsmGrow, CasacoresTiledShapeStManTakesRowsIntoTheCubeOfTheirShape) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    test::TempDir dir;
    const auto tab = dir / "t";
    test::copy_writable(ref / "tiledshapestman.tab", tab);
    ColumnDesc col = float_array(std::nullopt);
    col.data_type = DataType::Complex;
    std::vector<ArrayValue> before;
    {
        const TsmFile f = TsmFile::open(tab, 0, false);
        for (std::uint64_t r = 0; r < 50; ++r) before.push_back(*f.read_cell(DataType::Complex, r));
    }
    const auto header_ino = test::inode_of(tab / "table.f0");
    const auto tsm2_ino = test::inode_of(tab / "table.f0_TSM2");
    StoredTsmHeader expected = tsm::parse_stored_header(read_file(tab / "table.f0"));

    const std::vector<grow::ShapeRun> shapes = {{50, std::vector<std::int64_t>{16, 4}},
                                                {53, std::vector<std::int64_t>{8, 4}},
                                                {56, std::nullopt},
                                                {58, std::vector<std::int64_t>{2, 2}}};
    ASSERT_TRUE(grow::tsm_grow(tab, 0, false, "TiledShapeStMan", col, 50, 60, shapes, Replace::InPlace, true));
    ASSERT_TRUE(grow::tsm_grow(tab, 0, false, "TiledShapeStMan", col, 50, 60, shapes, Replace::InPlace, false));

    expected.nrrow = 60;
    expected.cubes[1].cube_shape.back() = 33;
    expected.cubes[2].cube_shape.back() = 23;
    expected.files[1].length = 5 * 4 * 1024;  // 5 row groups of 8 rows, 4 tiles each
    expected.files.push_back(StoredTsmFile{true, 1, 3, 1024});
    StoredTsmCube cube;
    cube.record = tsm::empty_cube_record();
    cube.extensible = true;
    cube.ndim = 3;
    cube.cube_shape = {2, 2, 2};
    cube.tile_shape = {4, 4, 8};  // the header's default tile shape
    cube.file_seqnr = 3;
    expected.cubes.push_back(cube);
    // Rows 56 and 57 have no put cell: in a column of no fixed shape they
    // stay without one, in an interval of the unused first cube.
    expected.n_used = 6;
    expected.row_map = {29, 49, 52, 55, 57, 59};
    expected.cube_map = {1, 2, 1, 2, 0, 3};
    expected.pos_map = {29, 19, 32, 22, 0, 1};
    EXPECT_EQ(read_file(tab / "table.f0"), tsm::encode_stored_header(expected));
    EXPECT_EQ(test::inode_of(tab / "table.f0"), header_ino);
    EXPECT_EQ(test::inode_of(tab / "table.f0_TSM2"), tsm2_ino);
    EXPECT_EQ(std::filesystem::file_size(tab / "table.f0_TSM1"), 20480u);
    EXPECT_EQ(std::filesystem::file_size(tab / "table.f0_TSM3"), 1024u);

    const TsmFile f = TsmFile::open(tab, 0, false);
    for (std::uint64_t r = 0; r < 50; ++r) EXPECT_EQ(*f.read_cell(DataType::Complex, r), before[r]) << r;
    const std::pair<std::uint64_t, std::vector<std::uint32_t>> shapes_read[] = {
        {52, {4, 16}}, {53, {4, 8}}, {55, {4, 8}}, {58, {2, 2}}, {59, {2, 2}}};
    for (const auto& [row, shape] : shapes_read) EXPECT_EQ(f.read_cell(DataType::Complex, row)->shape, shape) << row;
    for (const std::uint64_t r : {56, 57}) EXPECT_FALSE(f.read_cell(DataType::Complex, r)) << r;
}

// Rows without a put cell in a column of fixed shape join the cube of that
// shape and read as zeros, also in the tiles that existed, whatever bytes
// they held.
TEST(TsmGrow, RowsWithoutAPutCellReadAsZerosOfTheFixedShape) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    test::TempDir dir;
    const auto tab = dir / "t";
    test::copy_writable(ref / "tiledshapestman.tab", tab);
    ColumnDesc col = float_array(std::vector<std::int64_t>{8, 4});
    col.data_type = DataType::Complex;
    // Stale bytes in the slots of cube 2's last tiles that no row holds yet
    // (positions 20 to 23 of its third row group: tiles 4 and 5 of TSM2).
    Bytes tsm2 = read_file(tab / "table.f0_TSM2");
    for (const std::size_t tile : {4, 5}) std::fill_n(tsm2.begin() + tile * 1024 + 4 * 16 * 8, 4 * 16 * 8, 0xee);
    write_file(tab / "table.f0_TSM2", tsm2);
    ASSERT_TRUE(grow::tsm_grow(tab, 0, false, "TiledShapeStMan", col, 50, 56, {}, Replace::InPlace, false));
    const TsmFile f = TsmFile::open(tab, 0, false);
    EXPECT_EQ(f.header().cubes.at(2).cube_shape, (std::vector<std::int64_t>{8, 4, 26}));
    for (std::uint64_t r = 50; r < 56; ++r) {
        const auto cell = f.read_cell(DataType::Complex, r);
        ASSERT_TRUE(cell) << r;
        EXPECT_EQ(cell->shape, (std::vector<std::uint32_t>{4, 8})) << r;
        for (const Complex& c : std::get<std::vector<Complex>>(cell->data)) EXPECT_EQ(c, Complex(0, 0)) << r;
    }
}
