// Tiled headers with every stored field: casacore's own headers parse into
// the values their bytes hold and encode back to exactly those bytes.

#include <gtest/gtest.h>

#include "core/stman/tsm_stored_header.hpp"
#include "core/stman/tsm_layout.hpp"
#include "test_support.hpp"

using namespace vornakel;
using test::read_file;

TEST(TsmStoredHeader, ReferenceHeadersEncodeToTheirOwnBytes) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    // Both byte orders are covered without telling the parser which is which, as it is given the
    // bytes alone.
    const std::pair<const char*, int> headers[] = {
        {"tiledcolumnstman.tab", 0}, {"tiledcolumnstman.tab", 1}, {"tiledcolumnstman_be.tab", 0},
        {"tiledcolumnstman_be.tab", 1}, {"tiledshapestman.tab", 0}, {"tiledshapestman.tab", 1},
        {"tiledcellstman.tab", 0},  {"small.ms", 1},  {"small.ms", 2},  {"small.ms", 3},  {"small.ms", 4},
        {"img.image", 0},
    };
    for (const auto& [table, seq] : headers) {
        // The number after table.f is the sequence number of the data manager, which ties a header
        // to its tile files.
        const auto bytes = read_file(ref / table / ("table.f" + std::to_string(seq)));
        const StoredTsmHeader h = tsm::parse_stored_header(bytes);
        // Byte equality is stricter than equal fields: a value that the parser dropped or the
        // encoder normalised would show up here.
        EXPECT_EQ(tsm::encode_stored_header(h), bytes) << table << " " << seq;
    }
}

TEST(TsmStoredHeader, TheFieldsOfATiledShapeStManWithTwoCubes) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    // DATA of tiledshapestman.tab: rows 0-29 in a cube of [16, 4] cells with
    // its own tile file, rows 30-49 in one of [8, 4] cells.
    const StoredTsmHeader h = tsm::parse_stored_header(read_file(ref / "tiledshapestman.tab" / "table.f0"));
    EXPECT_EQ(h.kind, "TiledShapeStMan");
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.nrrow, 50u);
    EXPECT_EQ(h.hypercolumn_name, "TSM");
    ASSERT_EQ(h.files.size(), 3u);
    EXPECT_FALSE(h.files[0].exists);
    // The length follows from the tiles: 16 x 4 x 30 in tiles of 4 x 4 x 8 takes 4 x 1 x 4 = 16
    // tiles of 1024 bytes, or 16384. The second cube takes 2 x 1 x 3 = 6 tiles, or 6144.
    EXPECT_EQ((std::tuple{h.files[1].seqnr, h.files[1].length}), (std::tuple{1u, std::uint64_t{16384}}));
    EXPECT_EQ((std::tuple{h.files[2].seqnr, h.files[2].length}), (std::tuple{2u, std::uint64_t{6144}}));
    ASSERT_EQ(h.cubes.size(), 3u);
    EXPECT_TRUE(h.cubes[0].cube_shape.empty());
    // Cube 0 is a placeholder without a shape or a file, so the cubes with data start at index 1
    // and the cube map below refers to them that way.
    EXPECT_EQ(h.cubes[0].file_seqnr, -1);
    EXPECT_EQ(h.cubes[1].cube_shape, (std::vector<std::int64_t>{16, 4, 30}));
    EXPECT_EQ(h.cubes[2].cube_shape, (std::vector<std::int64_t>{8, 4, 20}));
    EXPECT_EQ(h.cubes[2].tile_shape, (std::vector<std::int64_t>{4, 4, 8}));
    EXPECT_EQ(h.cubes[2].file_seqnr, 2);
    EXPECT_TRUE(h.cubes[2].extensible);
    EXPECT_EQ(h.cubes[1].record, tsm::empty_cube_record());
    EXPECT_EQ(h.default_tile_shape, (std::vector<std::int64_t>{4, 4, 8}));
    EXPECT_EQ(h.n_used, 2u);
    EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{29, 49}));
    EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{1, 2}));
    // The maps describe row intervals by their last row and that row's position in its cube. Row
    // 49 ends the second interval, which starts at row 30, so its position is 49 - 30 = 19.
    EXPECT_EQ(h.pos_map, (std::vector<std::uint32_t>{29, 19}));
}

TEST(TsmStoredHeader, TheSystemsOwnHeadersEncodeToTheirOwnBytes) {
    for (const char* kind : {"TiledColumnStMan", "TiledShapeStMan"})
        for (const std::uint64_t rows : {0u, 7u}) {
            const auto g = tsm::tsm_grown_header(kind, false, 3, "H", DataType::Float, std::vector<std::int64_t>{3, 2},
                                                 rows, std::nullopt);
            EXPECT_EQ(tsm::encode_stored_header(tsm::parse_stored_header(g.header)), g.header) << kind << rows;
        }
}

TEST(TsmStoredHeader, ValuesThatOutgrowTheirFieldsAreRefused) {
    const auto g = tsm::tsm_grown_header("TiledShapeStMan", false, 0, "H", DataType::Float,
                                         std::vector<std::int64_t>{3}, 5, std::nullopt);
    StoredTsmHeader h = tsm::parse_stored_header(g.header);
    // One more than a 32-bit count can hold. The encoder has to refuse it, as cutting it down
    // would write a count of 0.
    h.nrrow = std::uint64_t{1} << 32;
    EXPECT_THROW(tsm::encode_stored_header(h), TsmError);
    h.version = 3;  // 64-bit counts
    const StoredTsmHeader wide = tsm::parse_stored_header(tsm::encode_stored_header(h));
    // With version 3 the same count fits, and the rest of the header must survive the wider form.
    EXPECT_EQ(wide.nrrow, std::uint64_t{1} << 32);
    EXPECT_EQ(wide.cubes.size(), h.cubes.size());
    // Bytes after the header are not a header of this kind.
    auto longer = g.header;
    // A single trailing byte is enough for a refusal, so the parser has to account for the whole
    // input.
    longer.push_back(0);
    EXPECT_THROW(tsm::parse_stored_header(longer), TsmError);
}
