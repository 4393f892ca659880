// The whole-file writers: layout facts of new StandardStMan, IncrementalStMan
// and tiled files, and their bytes where the layouts fix them.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/stman/ism.hpp"
#include "core/stman/ism_writer.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_writer.hpp"
#include "core/stman/tsm.hpp"
#include "core/stman/tsm_layout.hpp"
#include "core/stman/tsm_stored_header.hpp"
#include "core/stman/tsm_writer.hpp"
#include "core/storage/file.hpp"
#include "core/table/create.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/writable.hpp"
#include "create_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

// Builds storage manager files in memory from a table description and its cell values, then checks
// them by reading them back, by comparing exact bytes, or by comparing them with reference tables.
// The facts helpers boil a whole file down to one line of text, so that many layouts fit in one
// list of cases. ValueRows and assembled serve the second way of writing, where cells arrive as
// bytes and the file is produced piece by piece; its result must equal the file made whole from
// values. The last test collects the inputs the writers refuse, with their messages.
std::vector<std::size_t> all_columns(const TableDesc& d) {
    std::vector<std::size_t> s;
    for (std::size_t i = 0; i < d.columns.size(); ++i) s.push_back(i);
    return s;
}

// Copies n bytes starting at from. There is no bounds check, so from + n must not exceed the size
// of v.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// Carries the fields decoded from a written file over to the struct that ssm::read_index takes, so
// the reader can find the index. The cache and free-bucket fields are not carried over.
SsmHeader as_header(const SsmHeaderFields& f) {
    SsmHeader h;
    h.version = f.version;
    h.bucket_size = f.bucket_size;
    h.n_buckets = f.n_buckets;
    h.nr_idx_buckets = f.n_index;
    h.first_idx_bucket = f.first_index;
    h.idx_bucket_offset = f.index_offset;
    h.last_string_bucket = f.last_string;
    h.index_length = f.index_length;
    h.nr_indices = f.n_indices;
    return h;
}

// Bucket size, column offsets, bucket counts, index placement and the index's
// last rows of a StandardStMan file made from `cols` over `rows` rows.
std::string ssm_facts(std::vector<ColumnDesc> cols, std::uint64_t rows) {
    const TableDesc d = desc_of(std::move(cols));
    const auto data = build_ssm_data(rows, "SSM", d, table_values(d, rows), all_columns(d));
    // The facts come from decoding the finished bytes rather than from the writer's own variables,
    // so a header that disagrees with the file would show.
    const auto h = ssm_header_fields(data.file);
    const auto index = ssm::read_index(data.file, as_header(h), false);
    // The file is a 512-byte header area followed by whole buckets: one Int column over 10 rows
    // gives 512 + 3 x 128 = 896 bytes.
    EXPECT_EQ(data.file.size(), 512u + std::uint64_t{h.n_buckets} * h.bucket_size);
    // Only the first index is reported. Its last_rows holds the last row of each data bucket, so
    // 70 rows at 32 to a bucket give 31, 63 and 69.
    return fmt::format("bucket={} offsets={} buckets={} index={}@{}+{} last_string={} last_rows={} array={}",
                       h.bucket_size, fmt::join(data.blob.column_offsets, ","), h.n_buckets, h.n_index,
                       h.first_index, h.index_offset, h.last_string, fmt::join(index.at(0).last_rows, ","),
                       data.array_file ? std::to_string(data.array_file->size()) : "none");
}

// Rows per bucket (the interval starts) and bucket count of an
// IncrementalStMan file.
std::string ism_facts(std::vector<ColumnDesc> cols, std::uint64_t rows) {
    const TableDesc d = desc_of(std::move(cols));
    auto bytes = build_ism_data(rows, d, table_values(d, rows), all_columns(d));
    // Taken before the bytes are moved into the buffer, since the vector's size cannot be relied
    // on afterwards.
    const std::size_t size = bytes.size();
    const IsmFile f = IsmFile::from_buffer(Buffer(std::move(bytes)), false);
    // The row list has one entry more than there are buckets, because it closes with the row
    // count: 0, 2730, 3000 for two buckets. In that case the size is 512 + 2 x 32768 bytes and 90
    // bytes of index after them.
    return fmt::format("buckets={} starts={} size={}", f.n_buckets(), fmt::join(f.index().rows, ","), size);
}

// Tile shape (rows per tile last), cube shape, tile count and tile-file
// number of a tiled column.
std::string tsm_facts(const std::string& type, ColumnDesc col, std::uint64_t rows) {
    const TableDesc d = desc_of({std::move(col)});
    const auto data = build_tsm_data(type, 0, "H", d, table_values(d, rows, false), all_columns(d));
    const TsmHeader h = tsm::parse_header(data.header);
    // The last hypercube is the one with the cells: for TiledShapeStMan the first is an unused
    // placeholder, while TiledColumnStMan has its data in the only one.
    const TsmCube& cube = h.cubes.back();
    // A tile file consisting of zeros may come back as a bare length with no bytes, so the size is
    // taken from zero_length when that is set and from the tiles otherwise.
    return fmt::format("tile={} cube={} file_bytes={} tsm={}", fmt::join(cube.tile_shape, ","),
                       fmt::join(cube.cube_shape, ","), data.zero_length ? data.zero_length : data.tiles.size(),
                       data.tile_file);
}

// Data managers of a created table: name/type:columns.
std::string grouping_facts(std::vector<ColumnDesc> cols) {
    // Unlike the other facts helpers this one creates a real table of three rows, because the
    // grouping of columns is decided by create_table and recorded in table.dat.
    TempDir tmp;
    const TableDesc d = desc_of(std::move(cols));
    table::create_table(tmp.path(), d, table_values(d, 3));
    const TableDat dat = parse_table_dat(read_file(tmp / "table.dat"));
    std::vector<std::string> out;
    for (const auto& dm : dat.column_set.data_managers) {
        std::string name;
        // Each kind of manager keeps its name somewhere else: StandardStMan in its decoded blob,
        // IncrementalStMan in a raw blob, and the tiled ones in a header file of their own.
        if (const auto* s = dm.blob.ssm()) {
            name = s->name;
        } else if (dm.type_name == "IncrementalStMan") {
            Reader r(*dm.blob.raw(), 0, false);
            // The object header has to be consumed first; the name is the first field after it.
            r.read_object(true, "ISM");
            name = r.read_string();
        } else {
            // The seq number ties a manager to its files, so manager 2 has its header in table.f2.
            name = tsm::parse_header(read_file(tmp / fmt::format("table.f{}", dm.seq))).hypercolumn_name;
        }
        std::vector<std::string> members;
        // Columns name their manager by seq, and this picks out the members in column order.
        for (const auto& c : dat.column_set.columns)
            if (c.seq == dm.seq) members.push_back(c.name);
        out.push_back(fmt::format("{}/{}#{}:{}", name, dm.type_name, dm.seq, fmt::join(members, ",")));
    }
    return fmt::format("{}", fmt::join(out, " "));
}

// Takes the column by value and returns the changed copy, so the shared constants below can be
// passed in unharmed.
ColumnDesc with_maxlen(ColumnDesc c, std::int32_t m) {
    c.maxlen = m;
    return c;
}
// The tile shape lists the cell axes fastest first and then the rows: {4, 50, 10} cuts cells into
// pieces of 4 by 50 and puts 10 rows in a tile.
ColumnDesc with_tile(ColumnDesc c, std::vector<std::int64_t> tile) {
    c.default_tile_shape = std::move(tile);
    return c;
}

const ColumnDesc int_col = scalar_col("i", DataType::Int);
const ColumnDesc dbl_col = scalar_col("d", DataType::Double);
const ColumnDesc bool_col = scalar_col("b", DataType::Bool);

// The facts are computed by a function and not stored as text, so the writer runs inside the loop,
// where a failure is reported together with the name of its case.
struct LayoutCase {
    const char* what;
    std::function<std::string()> facts;
    std::string expected;
};

TEST(Writers, LayoutFacts) {
    // A data bucket holds 32 rows here, which explains the sizes: an Int block takes 32 x 4 = 128
    // bytes, a Double block 256, and a Bool block 32 bits or 4 bytes. The three together make 388,
    // with offsets 0, 128 and 384. An index bucket loses 8 bytes to its head, so the 126-byte
    // index needs two buckets of 128 (120 usable) or three of 64 (56 usable).
    const LayoutCase cases[] = {
        // A one-entry index takes 126 bytes: two index buckets of 128 bytes, three of 64.
        {"one Int column: a 128-byte block", [] { return ssm_facts({int_col}, 10); },
         "bucket=128 offsets=0 buckets=3 index=2@1+0 last_string=-1 last_rows=9 array=none"},
        {"one Bool column: a 4-byte block in the smallest bucket", [] { return ssm_facts({bool_col}, 10); },
         "bucket=64 offsets=0 buckets=4 index=3@1+0 last_string=-1 last_rows=9 array=none"},
        {"Int, Double, Bool", [] { return ssm_facts({int_col, dbl_col, bool_col}, 10); },
         "bucket=388 offsets=0,128,384 buckets=2 index=1@1+8 last_string=-1 last_rows=9 array=none"},
        {"70 rows: three data buckets", [] { return ssm_facts({int_col}, 70); },
         "bucket=128 offsets=0 buckets=5 index=2@3+0 last_string=-1 last_rows=31,63,69 array=none"},
        {"fixed-length and variable strings, long ones in string buckets; records",
         [] {
             // The fixed-length strings take 5 bytes a row (160), the variable ones 12 bytes a row
             // (384) and the records an 8-byte offset (256). That adds up to the bucket of 800
             // with offsets 0, 160 and 544.
             return ssm_facts({with_maxlen(scalar_col("f", DataType::String), 5), scalar_col("s", DataType::String),
                               record_col("r")},
                              10);
         },
         // Records in the array file: 16 + 5 x 110 + 5 x 225 (odd rows hold a
         // sub-record, an object of its own as a record of variable structure).
         "bucket=800 offsets=0,160,544 buckets=3 index=1@1+8 last_string=2 last_rows=9 array=1691"},
        {"Direct Float [3,4], Direct Bool [5], indirect Int, String array",
         [] {
             // Direct cells lie in the bucket itself: 12 floats a row make 32 x 48 = 1536 bytes,
             // and 5 bits a row make 160 bits or 20 bytes. The indirect Int needs just an 8-byte
             // offset a row (256) and the String array 12 bytes a row (384), which ends the bucket
             // at 2196.
             return ssm_facts({array_col("f", DataType::Float, std::vector<std::int64_t>{3, 4}, 5),
                               array_col("b", DataType::Bool, std::vector<std::int64_t>{5}, 5),
                               array_col("v", DataType::Int, std::nullopt, 0),
                               array_col("s", DataType::String, std::nullopt, 0)},
                              3);
         },
         "bucket=2196 offsets=0,1536,1556,1812 buckets=3 index=1@1+8 last_string=2 last_rows=2 array=100"},
        {"no rows: the index fills bucket 0; the array file is its 16-byte header",
         [] { return ssm_facts({int_col, array_col("v", DataType::Int, std::nullopt, 0)}, 0); },
         "bucket=384 offsets=0,128 buckets=1 index=1@0+8 last_string=-1 last_rows= array=16"},
        // 63 last rows and bucket numbers make a 622-byte index: 12 buckets of 56.
        {"a long index spreads over linked index buckets",
         [] { return ssm_facts({bool_col}, 2000); },
         fmt::format("bucket=64 offsets=0 buckets=75 index=12@63+0 last_string=-1 last_rows={},1999 array=none",
                     [] {
                         std::vector<int> v;
                         // 2000 rows fill 62 buckets of 32 and part of a 63rd. The loop gives the
                         // last rows of the full ones, 31 to 1983; the partial bucket ends at
                         // 1999, which the expected text adds itself. With 12 index buckets that
                         // makes 75.
                         for (int k = 1; k < 63; ++k) v.push_back(32 * k - 1);
                         return fmt::format("{}", fmt::join(v, ","));
                     }())},
        {"IncrementalStMan, one Int column: 2730 rows per bucket",
         [] { return ism_facts({scalar_col("i", DataType::Int, "IncrementalStMan")}, 3000); },
         "buckets=2 starts=0,2730,3000 size=66138"},
        {"IncrementalStMan without rows: one bucket holding the first value, an empty interval in it",
         [] { return ism_facts({scalar_col("i", DataType::Int, "IncrementalStMan")}, 0); },
         "buckets=1 starts=0,0 size=33362"},
        {"tiled Float [4,100] cells: 327 rows per tile",
         [] {
             // A cell is 4 x 100 floats or 1600 bytes, and 327 of them take 523200 bytes. 1000
             // rows need four such tiles, the last one partly used, hence 2092800 bytes.
             return tsm_facts("TiledColumnStMan",
                              array_col("a", DataType::Float, std::vector<std::int64_t>{4, 100}, 4), 1000);
         },
         "tile=4,100,327 cube=4,100,1000 file_bytes=2092800 tsm=0"},
        {"tiled Bool [16] without rows: one row of tiles of packed bits",
         [] {
             // Bool cells are packed as bits: 16 x 262144 bits are 524288 bytes. The cube has no
             // rows, yet one tile's worth of file is laid out.
             return tsm_facts("TiledShapeStMan", array_col("a", DataType::Bool, std::vector<std::int64_t>{16}, 4),
                              0);
         },
         "tile=16,262144 cube=16,0 file_bytes=524288 tsm=1"},
        {"tiled Complex [4,64]: 256 rows per tile",
         [] {
             // 4 x 64 values of 8 bytes are 2048 bytes a row, so 256 rows make a tile of exactly
             // 524288 bytes, and 1000 rows take four tiles.
             return tsm_facts("TiledColumnStMan",
                              array_col("a", DataType::Complex, std::vector<std::int64_t>{4, 64}, 4), 1000);
         },
         "tile=4,64,256 cube=4,64,1000 file_bytes=2097152 tsm=0"},
        {"groups: x in G, y and z IncrementalStMan in G",
         [] {
             // Manager names must differ within a table. G is taken by x, so y gets G_1; z asks
             // for the same type and group as y and still ends up with a manager of its own, G_2.
             return grouping_facts({scalar_col("x", DataType::Int, "StandardStMan", "G"),
                                    scalar_col("y", DataType::Int, "IncrementalStMan", "G"),
                                    scalar_col("z", DataType::Int, "IncrementalStMan", "G")});
         },
         "G/StandardStMan#0:x G_1/IncrementalStMan#1:y G_2/IncrementalStMan#2:z"},
        {"empty groups fall back to the type; same type and group share",
         [] {
             // Here a and c share manager 0 although b stands between them. Managers are numbered
             // by the first column that needs them.
             return grouping_facts({scalar_col("a", DataType::Int, "IncrementalStMan"),
                                    scalar_col("b", DataType::Int), scalar_col("c", DataType::Double,
                                                                                "IncrementalStMan"),
                                    array_col("t", DataType::Float, std::vector<std::int64_t>{2}, 4,
                                              "TiledColumnStMan", "T")});
         },
         "IncrementalStMan/IncrementalStMan#0:a,c StandardStMan/StandardStMan#1:b T/TiledColumnStMan#2:t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.facts(), c.expected);
    }
}

TEST(Writers, RequestedTileShapeCutsCells) {
    // Cells [4, 100] in tiles of [4, 50] and 10 rows: two tiles per cell, and
    // row r's half k lies in tile (r / 10) * 2 + k at element (r % 10) * 200.
    const TableDesc d = desc_of({with_tile(array_col("a", DataType::Int, std::vector<std::int64_t>{4, 100}, 4,
                                                     "TiledColumnStMan"),
                                           {4, 50, 10})});
    const auto values = table_values(d, 25);
    const auto data = build_tsm_data("TiledColumnStMan", 3, "H", d, values, all_columns(d));
    // Parsing the header gives back the sequence number passed in as 3, and the requested tile
    // shape unchanged, since it divides the cell evenly.
    const TsmHeader h = tsm::parse_header(data.header);
    EXPECT_EQ(h.seqnr, 3u);
    EXPECT_EQ(h.cubes.at(0).tile_shape, (std::vector<std::int64_t>{4, 50, 10}));
    // 25 rows at 10 to a tile need three layers of tiles, and each layer has two. The last layer
    // is stored in full although it holds 5 rows.
    ASSERT_EQ(data.tiles.size(), 6u * 4 * 50 * 10 * 4);
    // Rows 0 and 9 are the ends of the first layer, 10 opens the second and 24 is the last row of
    // all.
    for (std::uint64_t r : {0u, 9u, 10u, 24u}) {
        const auto& cells = std::get<std::vector<std::int32_t>>(values[0][r].as<ArrayValue>().data);
        for (std::uint64_t k = 0; k < 2; ++k)
            for (std::uint64_t e : {0u, 199u}) {
                // A tile takes 4 x 50 x 10 x 4 = 8000 bytes. For r = 24, k = 1 and e = 199 the
                // tile is 2 x 2 + 1 = 5 and the byte is 5 x 8000 + (4 x 200 + 199) x 4 = 43996,
                // which must hold element 399 of the cell.
                const std::uint64_t at = ((r / 10) * 2 + k) * 8000 + ((r % 10) * 200 + e) * 4;
                EXPECT_EQ(load_le<std::int32_t>(data.tiles.data() + at), cells[k * 200 + e]) << r << " " << k;
            }
    }
}

TEST(Writers, StringBucketsChainLongStrings) {
    // 64-byte buckets hold 48 bytes after their 16-byte header.
    StringBuckets b(64, 7);
    std::vector<std::uint8_t> s10(10, 'a'), s100(100, 'b'), s40(40, 'c');
    EXPECT_EQ(b.put(s10), (std::pair<std::uint32_t, std::uint32_t>{7, 0}));
    // 38 bytes of room: below 50 but enough for 30 bytes.
    std::vector<std::uint8_t> s30(30, 'd');
    EXPECT_EQ(b.put(s30), (std::pair<std::uint32_t, std::uint32_t>{7, 10}));
    // 8 bytes left, less than 50 and than the string: a new bucket first; 100
    // bytes then run over three buckets, linked by their next words.
    EXPECT_EQ(b.put(s100), (std::pair<std::uint32_t, std::uint32_t>{8, 0}));
    // The 100 bytes split into 48, 48 and 4 and fill buckets 8, 9 and 10; together with bucket 7
    // that makes four.
    ASSERT_EQ(b.buckets().size(), 4u);
    for (const auto& k : b.buckets()) EXPECT_EQ(k.size(), 64u);
    const auto& bk = b.buckets();
    // The header words after the first are bytes used, bytes left and next bucket, with ffffffff
    // for no next. They are big-endian even though the table data is little-endian. Bucket 7 has
    // 40 used and 8 left, and no link to bucket 8, because the long string starts afresh there.
    EXPECT_EQ(slice(bk[0], 0, 16), hex("00000000 00000028 00000008 ffffffff"));
    EXPECT_EQ(slice(bk[1], 0, 16), hex("00000000 00000030 00000000 00000009"));
    EXPECT_EQ(slice(bk[2], 0, 16), hex("00000000 00000030 00000000 0000000a"));
    EXPECT_EQ(slice(bk[3], 0, 16), hex("00000000 00000004 0000002c ffffffff"));
    // The last 4 of the 100 bytes end at byte 3 after the header, and the rest of the bucket stays
    // zero.
    EXPECT_EQ(bk[3][16 + 3], 'b');
    EXPECT_EQ(bk[3][16 + 4], 0);
    // 44 bytes of room is below 50 and the 40 bytes fit anyway: no new bucket.
    EXPECT_EQ(b.put(s40), (std::pair<std::uint32_t, std::uint32_t>{10, 4}));

    // A first string longer than the room leaves the first bucket empty.
    StringBuckets c(64, 0);
    std::vector<std::uint8_t> s49(49, 'e');
    // The room is 48, one byte short and also below 50, so the string starts in bucket 1 and its
    // last byte goes to bucket 2. Bucket 0 stays in the file with 0 used and 48 left.
    EXPECT_EQ(c.put(s49), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
    ASSERT_EQ(c.buckets().size(), 3u);
    EXPECT_EQ(slice(c.buckets()[0], 0, 16), hex("00000000 00000000 00000030 ffffffff"));
    EXPECT_EQ(slice(c.buckets()[1], 0, 16), hex("00000000 00000030 00000000 00000002"));
}

TEST(Writers, StandardStManBytes) {
    // Strings of 8 bytes lie inline; 9 bytes go to the string buckets. A
    // fixed-length string is cut on a character boundary. A record, even the
    // empty one, is an array of bytes in the array file, its cell the offset.
    TableDesc d = desc_of({scalar_col("s", DataType::String), with_maxlen(scalar_col("f", DataType::String), 4),
                           scalar_col("b", DataType::Bool), record_col("r")});
    TableRecord empty;
    // The outer vector runs over columns and the inner one over rows, in the order of the
    // description.
    std::vector<std::vector<RecordValue>> v = {
        {RecordValue("12345678"), RecordValue("123456789"), RecordValue("")},
        {RecordValue("ab"), RecordValue("abc\xcf\x89"), RecordValue("abcdef")},
        {RecordValue(true), RecordValue(false), RecordValue(true)},
        {RecordValue(empty), RecordValue(empty), RecordValue(empty)}};
    const auto data = build_ssm_data(3, "SSM", d, v, all_columns(d));
    const auto h = ssm_header_fields(data.file);
    // bucket 0 data, 1 index, 2 strings.
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.big_endian, 0);
    // 32 rows of 12, 4, 1/8 and 8 bytes give blocks of 384, 128, 4 and 256 bytes, 772 in all.
    EXPECT_EQ(h.bucket_size, 772u);
    EXPECT_EQ(data.blob.column_offsets, (std::vector<std::uint32_t>{0, 384, 512, 516}));
    EXPECT_EQ(h.n_buckets, 3u);
    EXPECT_EQ(h.cache, 0u);
    EXPECT_EQ(h.free_buckets, 0u);
    EXPECT_EQ(h.first_free, -1);
    EXPECT_EQ(h.last_string, 2);
    EXPECT_EQ(h.n_indices, 1u);
    // Zero padding up to the first bucket.
    const std::size_t header_len = 4 + load_le<std::uint32_t>(data.file.data() + 4);
    for (std::size_t k = header_len; k < 512; ++k) ASSERT_EQ(data.file[k], 0) << k;

    const std::uint8_t* b0 = data.file.data() + 512;
    const std::vector<std::uint8_t> bucket0(b0, b0 + h.bucket_size);
    EXPECT_EQ(slice(bucket0, 0, 36),
              hex("3132333435363738 08000000"     // inline, 8 bytes
                  "02000000 00000000 09000000"    // bucket 2, offset 0, 9 bytes
                  "0000000000000000 00000000"));  // empty
    // The second value ends in a character of two bytes that would straddle the limit of 4, so it
    // is dropped whole and the cell is "abc" and a zero. Shorter values are padded with zeros, and
    // "abcdef" is cut to "abcd".
    EXPECT_EQ(slice(bucket0, 384, 12), hex("61620000 61626300 61626364"));
    // Bits fill a byte from the lowest up, so row 0 is bit 0: true, false, true gives 1 + 4 = 5.
    EXPECT_EQ(bucket0[512], 0x05);  // bits 1, 0, 1
    // 16, 16 + 65, 16 + 2 x 65: each record 8 bytes of shape and 57 of record.
    EXPECT_EQ(slice(bucket0, 516, 24), hex("1000000000000000 5100000000000000 9200000000000000"));

    const std::uint8_t* idx = data.file.data() + 512 + h.bucket_size;
    // The index stream starts 8 bytes into its bucket, where its marker bebebebe stands; this is
    // the offset of 8 that the layout facts show as "+8".
    EXPECT_EQ(slice(std::vector<std::uint8_t>(idx, idx + 12), 0, 12), hex("ffffffff ffffffff bebebebe"));
    const std::uint8_t* s = data.file.data() + 512 + 2 * std::size_t{h.bucket_size};
    // The string bucket has 9 bytes used and 0x2eb = 747 left, which is 772 - 16 - 9.
    EXPECT_EQ(std::vector<std::uint8_t>(s, s + 25), hex("00000000 00000009 000002eb ffffffff 313233343536373839"));

    ASSERT_TRUE(data.array_file);
    // One axis of 0x39 = 57 elements in little-endian, then the record stream itself, whose own
    // words are big-endian: the marker and a length of 0x35 = 53, together 57 bytes.
    const auto empty_record = hex("01000000 39000000 bebebebe 00000035 0000000b 5461626c655265636f7264 00000001"
                                  "0000001a 0000000a 5265636f726444657363 00000002 00000000 00000001");
    // The array file's 16-byte header carries the total length from byte 4 on: 16 + 3 x 65 = 211 =
    // 0xd3.
    std::vector<std::uint8_t> want = hex("00000000 d300000000000000 00000000");
    for (int k = 0; k < 3; ++k) want.insert(want.end(), empty_record.begin(), empty_record.end());
    EXPECT_EQ(*data.array_file, want);
}

TEST(Writers, ArrayFileAndDirectCells) {
    // Indirect records: axes, extents fastest axis first, elements; the cell
    // is the record's offset; an undefined cell has none (offset 0). Direct
    // Bool cells are bits over the rows.
    TableDesc d = desc_of({array_col("v", DataType::Int, std::nullopt, 0),
                           array_col("b", DataType::Bool, std::vector<std::int64_t>{3}, 5),
                           array_col("s", DataType::String, std::vector<std::int64_t>{2}, 5),
                           array_col("t", DataType::String, std::nullopt, 0)});
    // The cell {2, 3} is given slowest axis first and appears in the array file as 3, 2. Rows 1
    // and 2 of the last column and row 1 of the first hold no array.
    std::vector<std::vector<RecordValue>> v = {
        {RecordValue(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}), undefined_cell(DataType::Int),
         RecordValue(ArrayValue{{1}, std::vector<std::int32_t>{9}})},
        {RecordValue(ArrayValue{{3}, std::vector<bool>{true, false, true}}),
         RecordValue(ArrayValue{{3}, std::vector<bool>{true, true, false}}),
         RecordValue(ArrayValue{{3}, std::vector<bool>{false, false, true}})},
        {RecordValue(ArrayValue{{2}, std::vector<std::string>{"a", ""}}),
         RecordValue(ArrayValue{{2}, std::vector<std::string>{"bb", "c"}}),
         RecordValue(ArrayValue{{2}, std::vector<std::string>{"", ""}})},
        {RecordValue(ArrayValue{{2, 1}, std::vector<std::string>{"x", "yz"}}), undefined_cell(DataType::String),
         undefined_cell(DataType::String)}};
    const auto data = build_ssm_data(3, "SSM", d, v, all_columns(d));
    ASSERT_TRUE(data.array_file);
    // The first record takes 4 + 8 + 24 = 36 bytes and the third row's 4 + 4 + 4 = 12, which with
    // the 16-byte header makes the stored length 0x40 = 64.
    EXPECT_EQ(*data.array_file, hex("00000000 4000000000000000 00000000"
                                    "02000000 03000000 02000000 01000000 02000000 03000000 04000000 05000000 06000000"
                                    "01000000 01000000 09000000"));
    const auto h = ssm_header_fields(data.file);
    const std::vector<std::uint8_t> bucket0(data.file.begin() + 512, data.file.begin() + 512 + h.bucket_size);
    EXPECT_EQ(data.blob.column_offsets, (std::vector<std::uint32_t>{0, 256, 268, 652}));
    // The records start at 16 and at 16 + 36 = 52 = 0x34. Zero can stand for an undefined cell
    // because the file header occupies that offset.
    EXPECT_EQ(slice(bucket0, 0, 24), hex("1000000000000000 0000000000000000 3400000000000000"));
    // The cells follow each other without padding, lowest bit first: 1, 0, 1, 1, 1, 0, 0, 0 makes
    // 1 + 4 + 8 + 16 = 0x1d, and the ninth bit opens the next byte.
    EXPECT_EQ(slice(bucket0, 256, 2), hex("1d 01"));  // bits 101 110 001
    // A Direct string cell holds its strings alone; others lead with their shape.
    const std::uint8_t* sb = data.file.data() + 512 + 2 * std::size_t{h.bucket_size} + 16;
    EXPECT_EQ(std::vector<std::uint8_t>(sb, sb + 10), hex("00000001 61 00000000 00"));
    // Each cell is bucket, offset and length. A string costs 4 bytes of length and its text, so
    // "a" and "" take 9 bytes, "bb" and "c" take 11 from offset 9, and two empty strings still
    // take 8 from offset 20.
    EXPECT_EQ(slice(bucket0, 268, 36), hex("02000000 00000000 09000000 02000000 09000000 0b000000"
                                           "02000000 14000000 08000000"));
    // The shaped cell follows at offset 28 = 0x1c with 27 bytes. The undefined cells are twelve
    // zero bytes, so a length of 0 marks them.
    EXPECT_EQ(slice(bucket0, 652, 36), hex("02000000 1c000000 1b000000 000000000000000000000000 000000000000000000000000"));
    EXPECT_EQ(std::vector<std::uint8_t>(sb + 28, sb + 28 + 27),
              hex("00000002 00000001 00000002 00000001 00000001 78 00000002 797a"));
}

TEST(Writers, FixedShapeStringCellsHoldTheirStringsAlone) {
    // FixedShape without Direct: the strings alone, as for Direct; a column
    // without a fixed shape keeps the axes in front.
    const std::vector<RecordValue> cells = {RecordValue(ArrayValue{{2}, std::vector<std::string>{"x0", ""}}),
                                            RecordValue(ArrayValue{{2}, std::vector<std::string>{"x1", "y"}})};
    struct Case {
        ColumnDesc column;
        const char* content;
    };
    // The same two cells are written under three column descriptions; what differs is whether the
    // option promises a fixed shape, 4 against 0, and whether a shape is given.
    const Case cases[] = {
        {array_col("f", DataType::String, std::vector<std::int64_t>{2}, 4),
         "00000002 7830 00000000 00000002 7831 00000001 79"},
        {array_col("f", DataType::String, std::nullopt, 0),
         "00000001 00000002 00000001 00000002 7830 00000000"
         "00000001 00000002 00000001 00000002 7831 00000001 79"},
        // A shape alone, without the option, promises nothing about the cells.
        {array_col("f", DataType::String, std::vector<std::int64_t>{2}, 0),
         "00000001 00000002 00000001 00000002 7830 00000000"
         "00000001 00000002 00000001 00000002 7831 00000001 79"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const TableDesc d = desc_of({c.column});
        const std::vector<std::vector<RecordValue>> v = {cells};
        const auto data = build_ssm_data(2, "SSM", d, v, all_columns(d));
        const auto h = ssm_header_fields(data.file);
        const auto want = hex(c.content);
        // Must hold before the next lines, which multiply by last_string: -1 would mean that the
        // file has no string bucket.
        ASSERT_GE(h.last_string, 0);
        const std::uint8_t* sb = data.file.data() + 512 + static_cast<std::size_t>(h.last_string) * h.bucket_size;
        EXPECT_EQ(std::vector<std::uint8_t>(sb + 16, sb + 16 + want.size()), want);
        // The used count in the bucket header must match as well, so nothing follows the expected
        // content.
        EXPECT_EQ(load_be<std::uint32_t>(sb + 4), want.size());
    }

    // Strings whose first lengths spell the column's axes still read back.
    TempDir tmp;
    const TableDesc d = desc_of({array_col("f", DataType::String, std::vector<std::int64_t>{2}, 4)});
    // The cell's bytes start 00000001 00 00000258, since 600 is 0x258. Read as words that is 1 and
    // then 2, just what one axis of length 2 looks like. The reader must therefore go by the
    // column's option and not try to recognise a shape in the data.
    const std::vector<std::vector<RecordValue>> v = {
        {RecordValue(ArrayValue{{2}, std::vector<std::string>{std::string(1, '\0'), std::string(600, 'y')}})}};
    table::create_table(tmp / "t", d, v);
    EXPECT_EQ(Table::open(tmp / "t")->getcell(0, 0), v[0][0]);
}

TEST(Writers, FixedShapeStringBucketsOfTheReferenceTable) {
    // The reference table's cells laid out anew: its string bucket, byte for
    // byte (the long scalar text, then each fixed-shape cell's strings).
    VORNAKEL_REQUIRE_FIXTURES(root);
    const auto ref = Table::open(root / "ssm_fixed_strings.tab");
    const TableDesc& d = ref->desc();
    std::vector<std::vector<RecordValue>> values;
    // Whole columns are read through the table reader, so the writer gets the same values that the
    // reference file holds.
    for (std::size_t c = 0; c < d.columns.size(); ++c) values.push_back(ref->getcol(c, 0, ref->nrows()));
    const auto data = build_ssm_data(ref->nrows(), "StandardStMan", d, values, all_columns(d));
    const auto h = ssm_header_fields(data.file);
    EXPECT_EQ(h.bucket_size, 1280u);
    ASSERT_EQ(h.last_string, static_cast<std::int32_t>(h.n_buckets) - 1);
    // Our string bucket is found through the header; in the reference it is the second bucket, at
    // 512 + 1280. Comparing the bucket and not the whole file leaves the order of buckets out of
    // the comparison.
    const auto ours = slice(data.file, 512 + std::size_t{h.bucket_size} * static_cast<std::size_t>(h.last_string), 1280);
    const auto theirs = slice(read_file(root / "ssm_fixed_strings.tab" / "table.f0"), 512 + 1280, 1280);
    EXPECT_EQ(ours, theirs);
}

TEST(Writers, RecordCellsOfTheReferenceTable) {
    // The reference records written anew: each one's bytes in the array
    // file as the reference holds them, one after the other.
    VORNAKEL_REQUIRE_FIXTURES(root);
    const auto dir = root.parent_path() / "record-columns" / "ssm_records.tab";
    if (!fs::exists(dir)) GTEST_SKIP() << "record-column fixture absent";
    const auto ref = Table::open(dir);
    const TableDesc& d = ref->desc();
    ASSERT_TRUE(d.columns.at(1).kind.is_record());
    std::vector<std::vector<RecordValue>> values = {ref->getcol(0, 0, 4), ref->getcol(1, 0, 4)};
    const auto data = build_ssm_data(4, "StandardStMan", d, values, all_columns(d));
    ASSERT_TRUE(data.array_file);

    const auto theirs = read_file(dir / "table.f0i");
    const auto their_file = read_file(dir / "table.f0");
    // Sixteen zero bytes hold the place of the header; the total length is filled in after the
    // loop, when it is known.
    std::vector<std::uint8_t> want(16, 0);
    std::vector<std::uint8_t> want_cells;
    for (std::size_t r = 0; r < 4; ++r) {
        // The reference's cells: 8-byte offsets at 128 in its one data bucket.
        const auto at = load_le<std::int64_t>(their_file.data() + 512 + 128 + 8 * r);
        // A record is an axis count, one extent and that many bytes. The extent lies 4 bytes in,
        // so the whole record is 8 bytes longer than the extent says.
        const auto length = 8 + load_le<std::uint32_t>(theirs.data() + at + 4);
        std::uint8_t offset[8];
        // The size of want before the append is the place where this record will start, which is
        // what the new cell has to hold. The reference's own offsets cannot be reused, as its
        // records may lie elsewhere.
        store_le<std::int64_t>(offset, static_cast<std::int64_t>(want.size()));
        want_cells.insert(want_cells.end(), offset, offset + 8);
        want.insert(want.end(), theirs.begin() + at, theirs.begin() + at + length);
    }
    // Bytes 4 to 11 of the array file hold its length, so this has to come after the last append.
    store_le<std::int64_t>(want.data() + 4, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(*data.array_file, want);
    const auto h = ssm_header_fields(data.file);
    EXPECT_EQ(slice(data.file, 512 + data.blob.column_offsets[1], 32), want_cells);
    EXPECT_EQ(h.last_string, -1);
}

TEST(Writers, IncrementalStManBucketStoresChanges) {
    // A value is stored at a bucket's first row and where it changes.
    const TableDesc d = desc_of({scalar_col("a", DataType::Short, "IncrementalStMan")});
    std::vector<std::vector<RecordValue>> v = {{RecordValue(std::int16_t{5}), RecordValue(std::int16_t{5}),
                                                RecordValue(std::int16_t{-1}), RecordValue(std::int16_t{-1})}};
    const auto bytes = build_ism_data(4, d, v, all_columns(d));
    Reader r(bytes, 0, true);
    const ObjectHeader oh = r.read_object(true, "IncrementalStMan");
    // The reader moves along as the fields are taken, so these reads must keep the order of the
    // file: version, one byte, the bucket size of 32768 and the bucket count of 1.
    EXPECT_EQ(oh.version, 5u);
    EXPECT_EQ(r.read_u8(), 0);
    EXPECT_EQ(r.read_u32(), 32768u);
    EXPECT_EQ(r.read_u32(), 1u);
    EXPECT_EQ(slice(bytes, r.pos(), 16), hex("00000000 00000000 00000000 ffffffff"));
    // One more start than buckets: rows 0 up to 4 lie in bucket 0. The index follows directly
    // after the 512-byte header area and the one bucket.
    const std::uint64_t starts[] = {0, 4};
    const std::uint32_t buckets[] = {0};
    EXPECT_EQ(slice(bytes, 512 + 32768, bytes.size() - 512 - 32768), ism::encode_ism_index(false, starts, buckets));
    // The first word, 8, is where the bucket's index starts, after itself and the two 2-byte
    // values 5 and -1. The index has two entries for the column: rows 0 and 2, then the value
    // offsets 0 and 2. The repeats in rows 1 and 3 take no space.
    EXPECT_EQ(slice(bytes, 512, 28), hex("08000000 0500 ffff 02000000 00000000 02000000 00000000 02000000"));
}

// Names one input that a writer has to turn down; message is compared as a prefix of the error
// text, so a case may give just its stable beginning.
struct Refusal {
    const char* what;
    std::function<void()> run;
    const char* message;
};

TEST(Writers, TiledShapeRowsWithoutCells) {
    // A column without a fixed shape whose rows all hold no array: a header
    // without hypercube and no tile file; its rows read back as they were.
    ColumnDesc c = array_col("a", DataType::Complex, std::nullopt, 0, "TiledShapeStMan");
    c.ndim = 2;
    const TableDesc d = desc_of({c});
    const RecordValue none(ArrayValue{{}, std::vector<Complex>{}});
    std::vector<std::vector<RecordValue>> values = {std::vector<RecordValue>(5, none)};
    const auto data = build_tsm_data("TiledShapeStMan", 2, "H", d, values, all_columns(d));
    EXPECT_FALSE(data.has_tile_file);
    TempDir dir;
    // The file name has to match the sequence number given to build_tsm_data and to open, which is
    // 2 in all three places.
    write_file(dir / "table.f2", data.header);
    const TsmFile f = TsmFile::open(dir.path(), 2, false);
    EXPECT_EQ(f.header().nrrow, 5u);
    EXPECT_EQ(f.header().hypercolumn_name, "H");
    // cell_place returning nothing is how the reader learns that a row has no array, so it must
    // hold for every row and not just for the first.
    for (std::uint64_t r = 0; r < 5; ++r) EXPECT_FALSE(f.cell_place(DataType::Complex, r)) << r;

    // A whole table of such rows reads them as cells that hold no array.
    const TableDesc td = desc_of({c, scalar_col("x", DataType::Int)});
    auto cells = table_values(td, 5);
    cells[0].assign(5, none);
    table::create_table(dir / "t", td, cells);
    EXPECT_FALSE(fs::exists(dir / "t" / "table.f0_TSM1"));
    EXPECT_EQ(Table::open(dir / "t")->getcol(0, 0, 5), cells[0]);

    // Rows without a cell after the last row with one (rows added and not
    // yet given a cell): the cube and its one row interval end before them.
    const RecordValue two(ArrayValue{{3, 2}, std::vector<Complex>(6, Complex(1, -2))});
    cells[0] = {two, two, two, none, none};
    // The description has two columns but only index 0 goes to the tiled manager; the Int column
    // takes no part in these files.
    const auto trailing = build_tsm_data("TiledShapeStMan", 0, "H", td, cells, std::vector<std::size_t>{0});
    write_file(dir / "table.f0", trailing.header);
    write_file(dir / "table.f0_TSM1", trailing.tiles);
    const TsmFile g = TsmFile::open(dir.path(), 0, false);
    const TsmHeader& h = g.header();
    EXPECT_EQ(h.nrrow, 5u);
    ASSERT_EQ(h.cubes.size(), 2u);
    EXPECT_EQ(h.cubes[1].cube_shape, (std::vector<std::int64_t>{2, 3, 3}));
    // An interval is stored by its last row, its cube and the position of that last row: 2, 1 and
    // 2. Rows 3 and 4 lie past the last interval and so have no place, while nrrow still counts
    // all 5.
    EXPECT_EQ(h.row_map, std::vector<std::uint32_t>{2});
    EXPECT_EQ(h.cube_map, std::vector<std::uint32_t>{1});
    EXPECT_EQ(h.pos_map, std::vector<std::uint32_t>{2});
    for (std::uint64_t r = 0; r < 5; ++r) EXPECT_EQ(g.cell_place(DataType::Complex, r).has_value(), r < 3) << r;
    table::create_table(dir / "u", td, cells);
    EXPECT_EQ(Table::open(dir / "u")->getcol(0, 0, 5), cells[0]);
}

TEST(Writers, TiledShapeCellsOfSeveralShapesTakeAHypercubeEach) {
    // Cells of two shapes and rows without a cell among them: each shape in
    // a hypercube and tile file of its own, in the order the shapes first
    // appear; the row map sends the rows without a cell to the unused first
    // hypercube, and the rows after the last cell to none.
    ColumnDesc c = array_col("a", DataType::Float, std::nullopt, 0, "TiledShapeStMan");
    c.ndim = 2;
    const TableDesc d = desc_of({c});
    const RecordValue none(ArrayValue{{}, std::vector<float>{}});
    // Fills a cell with first, first + 1 and so on, so each element shows which cell and which
    // position it came from.
    const auto f32 = [](std::vector<std::uint32_t> shape, float first) {
        std::uint64_t n = 1;
        for (const auto e : shape) n *= e;
        std::vector<float> e(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = first + static_cast<float>(i);
        return RecordValue(ArrayValue{std::move(shape), std::move(e)});
    };
    // Row 1 has the first shape, row 4 the second, and rows 5 and 6 go back to the first; rows 0,
    // 2, 3 and 7 are empty. The first shape therefore gathers three rows that are not adjacent in
    // the table.
    std::vector<std::vector<RecordValue>> values = {
        {none, f32({2, 3}, 10), none, none, f32({3, 2}, 20), f32({2, 3}, 30), f32({2, 3}, 40), none}};
    const auto data = build_tsm_data("TiledShapeStMan", 3, "H", d, values, all_columns(d));
    const StoredTsmHeader h = tsm::parse_stored_header(data.header);
    EXPECT_EQ(h.nrrow, 8u);
    EXPECT_EQ(h.nrdim, 3);
    ASSERT_EQ(h.files.size(), 3u);
    EXPECT_FALSE(h.files[0].exists);
    ASSERT_EQ(h.cubes.size(), 3u);
    EXPECT_TRUE(h.cubes[0].cube_shape.empty());
    EXPECT_EQ(h.cubes[0].file_seqnr, -1);
    // The cell axes come fastest first and the last number counts the cells of that shape: three
    // of {2, 3} and one of {3, 2}.
    EXPECT_EQ(h.cubes[1].cube_shape, (std::vector<std::int64_t>{3, 2, 3}));
    EXPECT_EQ(h.cubes[2].cube_shape, (std::vector<std::int64_t>{2, 3, 1}));
    for (std::uint32_t k = 1; k <= 2; ++k) {
        EXPECT_TRUE(h.files[k].exists);
        EXPECT_EQ(h.files[k].seqnr, k);
        EXPECT_EQ(h.cubes[k].file_seqnr, static_cast<std::int32_t>(k));
        EXPECT_EQ(h.cubes[k].offset, 0u);
        EXPECT_TRUE(h.cubes[k].extensible);
    }
    EXPECT_EQ(h.default_tile_shape, h.cubes[1].tile_shape);
    EXPECT_EQ(h.n_used, 5u);
    // Intervals end at rows 0, 1, 3, 4 and 6 and lead to cubes 0, 1, 0, 2 and 1. The position is
    // that of an interval's last row: row 6 is third in cube 1, so 2, and row 5 one before it, so
    // 1. Row 7 is past the end.
    EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{0, 1, 3, 4, 6}));
    EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
    EXPECT_EQ(h.pos_map, (std::vector<std::uint32_t>{0, 0, 0, 0, 2}));
    // The first tile file travels in tiles with its number in tile_file, and the others in further
    // with their own numbers.
    ASSERT_EQ(data.tile_file, 1u);
    ASSERT_EQ(data.further.size(), 1u);
    EXPECT_EQ(data.further[0].number, 2u);
    // The cells of a hypercube lie row after row from its first tile on, in
    // the table's (little-endian) byte order.
    const auto floats = [](std::span<const std::uint8_t> bytes, std::size_t n) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = load<float>(bytes.data() + 4 * i, true);
        return out;
    };
    // Cube 1 holds rows 1, 5 and 6 one after the other, six floats each, with no gap for the rows
    // between them.
    std::vector<float> first(18);
    for (std::size_t i = 0; i < 6; ++i) {
        first[i] = 10 + static_cast<float>(i);
        first[6 + i] = 30 + static_cast<float>(i);
        first[12 + i] = 40 + static_cast<float>(i);
    }
    EXPECT_EQ(floats(data.tiles, 18), first);
    EXPECT_EQ(floats(data.further[0].bytes, 6), (std::vector<float>{20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(data.tiles.size(), h.files[1].length);
    EXPECT_EQ(data.further[0].bytes.size(), h.files[2].length);

    // Laid out as a table, every row reads back as it was put, and the
    // format's reader places no row that holds no cell.
    TempDir dir;
    table::create_table(dir / "t", d, values);
    EXPECT_TRUE(fs::exists(dir / "t" / "table.f0_TSM2"));
    EXPECT_EQ(Table::open(dir / "t")->getcol(0, 0, 8), values[0]);
    const TsmFile f = TsmFile::open(dir / "t", 0, false);
    for (std::uint64_t r = 0; r < 8; ++r)
        EXPECT_EQ(f.cell_place(DataType::Float, r).has_value(), !(values[0][r] == none)) << r;
}

TEST(Writers, OneCellTilesWrittenFromTheElements) {
    // The layout worked out without the cell, and the tile file gathered
    // straight from the cell's elements, are what the whole-file writer
    // makes of the same column of one row: tiles that divide the cell,
    // tiles hanging over its edges (zeros past them), tiles whose rows span
    // the first axis, several rows a tile, and no tile shape at all.
    struct Case {
        // The cell and tile shapes are in description order, fastest axis first; a tile may have
        // one axis more than the cell, which counts the rows.
        std::vector<std::int64_t> cell;
        std::optional<std::vector<std::int64_t>> tile;
        DataType type;
    };
    // For the cell {7, 5, 3} in tiles of {4, 2, 2} the counts round up to 2, 3 and 2, so 12 tiles
    // hold 192 elements for the 105 of the cell. In {2, 3, 4} the last number asks for 4 rows a
    // tile although one row exists.
    const Case cases[] = {
        {{8, 6}, std::vector<std::int64_t>{4, 3}, DataType::Float},
        {{7, 5, 3}, std::vector<std::int64_t>{4, 2, 2}, DataType::Float},
        {{16, 9}, std::vector<std::int64_t>{16, 2}, DataType::Double},
        {{5, 4}, std::vector<std::int64_t>{2, 3, 4}, DataType::Int},
        {{6, 3}, std::nullopt, DataType::Short},
    };
    for (const Case& c : cases) {
        const std::string what = fmt::format("cell {} tile {}", fmt::join(c.cell, ", "),
                                             c.tile ? fmt::format("{}", fmt::join(*c.tile, ", ")) : "none");
        for (const char* type : {"TiledShapeStMan", "TiledColumnStMan"}) {
            ColumnDesc col = array_col("map", c.type, c.cell, 4, type, "map");
            col.default_tile_shape = c.tile;
            const TableDesc d = desc_of({col});
            std::uint64_t n = 1;
            for (const auto e : c.cell) n *= static_cast<std::uint64_t>(e);
            // Cells give their extents slowest axis first, so the description's order is reversed.
            const std::vector<std::uint32_t> shape(c.cell.rbegin(), c.cell.rend());
            auto counting = [&]<class T>(T) {
                std::vector<T> v(n);
                // Counting from 1 leaves no element at zero, so a missing element cannot be
                // mistaken for the padding past the cell's edge. The largest cell has 144
                // elements, which fits the Short type too.
                for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i + 1);
                return ArrayValue{shape, std::move(v)};
            };
            const ArrayValue cell = c.type == DataType::Float    ? counting(float{})
                                    : c.type == DataType::Double ? counting(double{})
                                    : c.type == DataType::Int    ? counting(std::int32_t{})
                                                                 : counting(std::int16_t{});
            const std::vector<std::vector<RecordValue>> values = {{RecordValue(cell)}};
            const TsmData want = build_tsm_data(type, 3, "map", d, values, all_columns(d));
            // Takes the description and the column but no cell: header, file number and length
            // must follow from the shapes alone.
            const OneCellTiles got = one_cell_tiles(type, 3, "map", d, d.columns[0]);
            EXPECT_EQ(got.header, want.header) << what << " " << type;
            EXPECT_EQ(got.tile_file, want.tile_file) << what;
            EXPECT_EQ(got.file_length, want.tiles.size()) << what;

            TempDir dir;
            const fs::path file = dir / "tiles";
            FileDescriptor fd = open_file(file, O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_TRUE(fd) << what;
            const std::vector<std::uint8_t> bytes = tsm::tsm_encode_cell(false, c.type, cell.data);
            write_cell_tiles(fd.get(), got, tsm::element_size(c.type), bytes);
            // Reading the whole file back also checks its length, including padding at the end for
            // which the cell has no bytes.
            EXPECT_EQ(read_file(file), want.tiles) << what << " " << type;
            // One byte less than the layout calls for is refused with an error instead of being
            // written as far as it goes.
            EXPECT_THROW(write_cell_tiles(fd.get(), got, tsm::element_size(c.type),
                                          std::span(bytes).first(bytes.size() - 1)),
                         OsError);
        }
    }
}

TEST(Writers, TiledShapeWithoutRowsHasNoHypercube) {
    // No rows yet (a MeasurementSet made before its data): the header of
    // MODEL_DATA in the reference MeasurementSet, whose rows hold no cells,
    // but for its row count.
    ColumnDesc c = array_col("MODEL_DATA", DataType::Complex, std::nullopt, 0, "TiledShapeStMan");
    c.ndim = 2;
    const TableDesc d = desc_of({c});
    // One column with an empty list of rows; the outer size must still match the number of columns
    // written.
    const std::vector<std::vector<RecordValue>> values(1);
    const auto data = build_tsm_data("TiledShapeStMan", 2, "modeldata", d, values, all_columns(d));
    EXPECT_FALSE(data.has_tile_file);
    const TsmHeader h = tsm::parse_header(data.header);
    EXPECT_EQ(h.nrrow, 0u);
    EXPECT_EQ(h.nrdim, 3);
    ASSERT_EQ(h.cubes.size(), 1u);
    EXPECT_TRUE(h.cubes[0].cube_shape.empty());

    VORNAKEL_REQUIRE_FIXTURES(root);
    auto want = read_file(root / "small.ms" / "table.f2");
    const std::size_t nrrow_at = 0x3a;
    // Makes sure that the row count really is at this place in the reference, 0x1e or 30 in
    // big-endian, before the next line overwrites it with the zero that our header holds.
    ASSERT_EQ(slice(want, nrrow_at, 4), hex("0000001e"));
    std::fill_n(want.begin() + nrrow_at, 4, 0);
    EXPECT_EQ(data.header, want);
}

// Cells of a column as bytes, encoded from values.
class ValueRows final : public CellRows {
public:
    // Encodes every value up front into one block, row r at r times the cell's size. The zero flag
    // is the caller's statement about the values and is not checked here. Failures use EXPECT
    // because the ASSERT macros return, which a constructor does not allow.
    ValueRows(const ColumnDesc& cd, const std::vector<RecordValue>& values, bool zero = false)
        : cell_(cell_row_bytes(cd)), rows_(values.size()), zero_(zero) {
        bytes_.resize(cell_ * values.size());
        for (std::size_t r = 0; r < values.size(); ++r)
            EXPECT_TRUE(encode_cell_row(cd, values[r], bytes_.data() + r * cell_)) << cd.name << " row " << r;
    }
    std::uint64_t count() const noexcept override { return rows_; }
    // Copies rows first to first + n - 1 into out, which must have room for n cells. Rows lie back
    // to back, so one copy does it, and the range check comes before it to stay inside the block.
    void fill(std::uint64_t first, std::uint64_t n, std::uint8_t* out) const override {
        ASSERT_LE(first + n, rows_);
        std::memcpy(out, bytes_.data() + first * cell_, n * cell_);
    }
    // Lets a writer skip the bytes altogether: when this is true it may lay out a file of zeros
    // without asking for a single cell.
    bool all_zero() const noexcept override { return zero_; }

private:
    std::uint64_t cell_, rows_;
    bool zero_;
    std::vector<std::uint8_t> bytes_;
};

// A file made on demand, assembled in uneven pieces (pieces of `step`
// groups): the head, the groups, the tail.
std::vector<std::uint8_t> assembled(std::vector<std::uint8_t> head,
                                    const std::function<void(std::uint64_t, std::uint64_t, std::uint8_t*)>& produce,
                                    std::uint64_t groups, std::uint64_t group_bytes, std::uint64_t step,
                                    const std::vector<std::uint8_t>& tail = {}) {
    for (std::uint64_t g = 0; g < groups; g += step) {
        // The last piece is cut to what is left, so groups need not be a multiple of step: 5
        // groups in steps of 3 come as 3 and 2.
        const std::uint64_t n = std::min(step, groups - g);
        // Each piece starts out as zeros, and produce is handed the group number and the count, so
        // it cannot lean on what an earlier call left in the buffer.
        std::vector<std::uint8_t> piece(n * group_bytes, 0);
        produce(g, n, piece.data());
        head.insert(head.end(), piece.begin(), piece.end());
    }
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Writers, StandardStManFromBytesMadeOnDemandAsFromValues) {
    // Every kind of cell the bytes path takes, in buckets whose last one is
    // full, partial or alone; the bucket and array-record files made a few
    // buckets (or bytes, cutting records) at a time equal the files made
    // whole from the values.
    const std::vector<std::vector<ColumnDesc>> layouts = {
        {scalar_col("i", DataType::Int), scalar_col("b", DataType::Bool), scalar_col("d", DataType::Double)},
        {array_col("u", DataType::Double, std::vector<std::int64_t>{3}, 4), scalar_col("s", DataType::Short),
         array_col("c", DataType::Complex, std::vector<std::int64_t>{2, 3}, 4),
         array_col("f", DataType::Bool, std::vector<std::int64_t>{5}, 4)},
        {array_col("db", DataType::Bool, std::vector<std::int64_t>{3}, 5),
         array_col("dc", DataType::DComplex, std::vector<std::int64_t>{2}, 5), scalar_col("x", DataType::Int64)},
    };
    // The row counts sit around the 32 rows of a bucket: 0 for no data bucket, 31, 32 and 33 for
    // one not quite full, full, and one more begun.
    for (const auto& cols : layouts)
        for (const std::uint64_t rows : {0u, 1u, 31u, 32u, 33u, 100u, 1000u}) {
            SCOPED_TRACE(fmt::format("{} rows, first column {}", rows, cols.front().name));
            const TableDesc d = desc_of(cols);
            const auto values = table_values(d, rows);
            // owned keeps the cells alive while given holds plain pointers to them. The objects
            // sit behind unique_ptr, so their addresses survive the growth of the vector.
            std::vector<std::unique_ptr<ValueRows>> owned;
            std::vector<const CellRows*> given;
            for (std::size_t i = 0; i < d.columns.size(); ++i) {
                owned.push_back(std::make_unique<ValueRows>(d.columns[i], values[i]));
                given.push_back(owned.back().get());
            }
            // The values are left empty for every column, so the cells can come from nowhere but
            // given.
            const std::vector<std::vector<RecordValue>> none(d.columns.size());
            const auto whole = build_ssm_data(rows, "SSM", d, values, all_columns(d));
            const auto made = build_ssm_data(rows, "SSM", d, none, all_columns(d), given);
            ASSERT_TRUE(made.produce);
            EXPECT_EQ(made.blob, whole.blob);
            for (const std::uint64_t step : {1u, 3u, 64u})
                EXPECT_EQ(assembled(made.file, made.produce, made.groups, made.group_bytes, step, made.tail), whole.file)
                    << "step " << step;
            // Both ways must agree on whether there is an array file at all before its contents
            // are compared.
            ASSERT_EQ(made.array_file.has_value(), whole.array_file.has_value());
            if (whole.array_file) {
                ASSERT_TRUE(made.array_produce);
                // The array file is produced with a group size of one byte, so steps of 7 and 37
                // bytes stop in the middle of records and the producer has to resume there.
                for (const std::uint64_t step : {7u, 37u, 4096u})
                    EXPECT_EQ(assembled(*made.array_file, made.array_produce, made.array_records, 1, step),
                              *whole.array_file)
                        << "step " << step;
            }
        }
}

TEST(Writers, TiledCellsOfZerosLeaveTheirFileToTheFileSystem) {
    // Zero cells given as bytes make the header the values make and a tile
    // file of zeros that needs no write; other cells are made on demand.
    for (const char* type : {"TiledColumnStMan", "TiledShapeStMan"})
        for (const DataType t : {DataType::Complex, DataType::Bool, DataType::Double}) {
            SCOPED_TRACE(fmt::format("{} {}", type, static_cast<int>(t)));
            // Each cell of 4 by 6 is cut into two tiles of 4 by 3, and 23 rows at 5 to a tile need
            // five layers. The last layer has two unused rows, which must be zero as well.
            const ColumnDesc col = with_tile(array_col("a", t, std::vector<std::int64_t>{4, 6}, 4, type), {4, 3, 5});
            const TableDesc d = desc_of({col});
            const std::vector<RecordValue> zeros(23, default_cell_value(col));
            const std::vector<std::vector<RecordValue>> values{zeros};
            const auto whole = build_tsm_data(type, 0, "H", d, values, all_columns(d));
            const ValueRows rows(col, zeros, true);
            const std::vector<const CellRows*> given{&rows};
            const std::vector<std::vector<RecordValue>> none(1);
            const auto made = build_tsm_data(type, 0, "H", d, none, all_columns(d), given);
            EXPECT_EQ(made.header, whole.header);
            // No producer and no bytes, just the length: the file can then be set to its size
            // without writing to it.
            EXPECT_FALSE(made.produce);
            EXPECT_TRUE(made.tiles.empty());
            ASSERT_NE(made.zero_length, 0u);
            // The writer working from values may also answer with a bare length, so the expected
            // size is taken from whichever of the two it used.
            EXPECT_EQ(made.zero_length, whole.zero_length ? whole.zero_length : whole.tiles.size());
            EXPECT_TRUE(std::all_of(whole.tiles.begin(), whole.tiles.end(), [](std::uint8_t b) { return b == 0; }));
        }
}

TEST(Writers, Refusals) {
    // Each of the three helpers writes a single column and discards the result, as only the
    // exception matters. This one and the next use one row; the tiled one takes a list of rows,
    // because some refusals depend on a later row.
    const auto ssm = [](ColumnDesc c, RecordValue v) {
        const TableDesc d = desc_of({std::move(c)});
        std::vector<std::vector<RecordValue>> values = {{std::move(v)}};
        build_ssm_data(1, "SSM", d, values, all_columns(d));
    };
    const auto ism = [](ColumnDesc c, RecordValue v) {
        const TableDesc d = desc_of({std::move(c)});
        std::vector<std::vector<RecordValue>> values = {{std::move(v)}};
        build_ism_data(1, d, values, all_columns(d));
    };
    const auto tsm = [](ColumnDesc c, std::vector<RecordValue> v, std::string type = "TiledColumnStMan") {
        const TableDesc d = desc_of({std::move(c)});
        std::vector<std::vector<RecordValue>> values = {std::move(v)};
        build_tsm_data(type, 0, "H", d, values, all_columns(d));
    };
    // Shape and elements are passed on as they are, so a case can pair a shape of four elements
    // with two. The tiled messages print shapes fastest axis first, so {3, 2} here reads [2, 3]
    // there.
    const auto f32 = [](std::vector<std::uint32_t> shape, std::vector<float> e) {
        return RecordValue(ArrayValue{std::move(shape), std::move(e)});
    };
    const ColumnDesc direct = array_col("a", DataType::Float, std::vector<std::int64_t>{2}, 5);
    const ColumnDesc tiled = array_col("a", DataType::Float, std::vector<std::int64_t>{2}, 4, "TiledColumnStMan");
    // Without a fixed shape the cells themselves settle the shape, which is what the cases with
    // differing or empty cells rely on.
    const ColumnDesc tiled_var = array_col("a", DataType::Float, std::nullopt, 0, "TiledShapeStMan");
    const ColumnDesc tiled_bool = array_col("a", DataType::Bool, std::vector<std::int64_t>{4, 2}, 4);
    const Refusal cases[] = {
        {"record column, not a record", [&] { ssm(record_col("r"), RecordValue(5)); },
         "t.r: expected a record cell, got Int(5)"},
        {"array column, not an array", [&] { ssm(direct, RecordValue(1.0f)); },
         "t.a: expected an array value for an array column"},
        {"Direct cell of another count", [&] { ssm(direct, f32({3}, {1, 2, 3})); },
         "t.a: a Direct (fixed-shape) cell needs 2 elements, got 3"},
        {"fixed-shape String cell of another count",
         [&] {
             ssm(array_col("a", DataType::String, std::vector<std::int64_t>{2}, 4),
                 RecordValue(ArrayValue{{3}, std::vector<std::string>{"x", "y", "z"}}));
         },
         "t.a: a fixed-shape cell needs 2 elements, got 3"},
        {"Direct cell of another element type",
         [&] { ssm(direct, RecordValue(ArrayValue{{2}, std::vector<double>{1, 2}})); },
         "t.a: array of Double elements in a column of Float elements"},
        {"indirect cell of another element type",
         [&] { ssm(array_col("a", DataType::Int, std::nullopt, 0), f32({1}, {1})); },
         "t.a: array of Float elements in a column of Int elements"},
        {"extents that disagree with the elements", [&] { ssm(direct, f32({2, 2}, {1, 2})); },
         "t.a: array value of 2 axes with 4 elements holds 2 elements"},
        {"String array of numbers",
         [&] { ssm(array_col("a", DataType::String, std::nullopt, 0), f32({1}, {1})); },
         "encode t.a: array elements of type "},
        {"IncrementalStMan array column",
         [&] { ism(array_col("a", DataType::Float, std::nullopt, 0, "IncrementalStMan"), f32({1}, {1})); },
         "column a is not a scalar column (array columns are not writable yet)"},
        {"IncrementalStMan String column",
         [&] { ism(scalar_col("s", DataType::String, "IncrementalStMan"), RecordValue("x")); },
         "IncrementalStMan string column s is not writable yet"},
        {"tiled with two columns",
         [&] {
             // The refusal rests on the number of columns: both have no rows here, so no cell is
             // looked at.
             const TableDesc d = desc_of({tiled, tiled});
             std::vector<std::vector<RecordValue>> values(2);
             build_tsm_data("TiledColumnStMan", 0, "H", d, values, all_columns(d));
         },
         "TiledColumnStMan with 2 columns is not supported (one array column per group)"},
        {"tiled, not an array", [&] { tsm(tiled, {RecordValue(1.0f)}); }, "t.a: expected an array value"},
        {"tiled Bool, not Bool", [&] { tsm(tiled_bool, {f32({8}, {1, 2, 3, 4, 5, 6, 7, 8})}); },
         "t.a: expected a bool array value"},
        {"tiled Bool of another count",
         [&] { tsm(tiled_bool, {RecordValue(ArrayValue{{2}, std::vector<bool>{true, false}})}); },
         "t.a: bool cell length 2 does not match shape [4, 2]"},
        {"tiled cell of another count", [&] { tsm(tiled, {f32({3}, {1, 2, 3})}); },
         "t.a: cell length 3 does not match shape [2]"},
        {"tiled cell of another element type",
         [&] { tsm(tiled, {RecordValue(ArrayValue{{2}, std::vector<std::int32_t>{1, 2}})}); },
         "t.a: array of Int elements in a column of Float elements"},
        {"TiledColumnStMan cells of different shapes",
         [&] { tsm(tiled_var, {f32({2, 3}, {1, 2, 3, 4, 5, 6}), f32({3, 2}, {1, 2, 3, 4, 5, 6})}); },
         "t.a: row 1 holds a cell of shape [2, 3] in a hypercube of cells of shape [3, 2]"},
        {"TiledShapeStMan cells of different dimensionality",
         [&] { tsm(tiled_var, {f32({}, {}), f32({2, 3}, {1, 2, 3, 4, 5, 6}), f32({2}, {1, 2})}, "TiledShapeStMan"); },
         "t.a: row 2 holds a cell of 1 axes where the other cells have 2"},
        {"TiledShapeStMan cells of several shapes, one with an empty axis",
         [&] { tsm(tiled_var, {f32({2}, {1, 2}), f32({0}, {})}, "TiledShapeStMan"); },
         "t.a: row 1 holds a cell of shape [0], which tiles cannot hold"},
        {"TiledColumnStMan rows without cells", [&] { tsm(tiled_var, {f32({}, {}), f32({}, {})}); },
         "t.a: cell length 0 does not match shape []"},
        {"tiled cells with an empty axis", [&] { tsm(tiled_var, {f32({0, 2}, {})}, "TiledShapeStMan"); },
         "encode t.a: cells of shape [2, 0] cannot be tiled: every axis needs a length of at least 1"},
        {"a bad requested tile shape", [&] { tsm(with_tile(tiled, {2, 0}), {f32({2}, {1, 2})}); },
         "encode t.a: "},
        {"tiled String column",
         [&] {
             tsm(array_col("a", DataType::String, std::vector<std::int64_t>{1}, 4),
                 {RecordValue(ArrayValue{{1}, std::vector<std::string>{"x"}})});
         },
         "encode t.a: "},
        {"IncrementalStMan columns too wide for a bucket",
         [&] {
             std::vector<ColumnDesc> cols;
             // 3000 columns with one 16-byte value each come to 48000 bytes, more than a bucket of
             // 32768 can hold even for a single row.
             for (int k = 0; k < 3000; ++k) cols.push_back(scalar_col(fmt::format("c{}", k), DataType::DComplex,
                                                                      "IncrementalStMan"));
             const TableDesc d = desc_of(cols);
             build_ism_data(1, d, table_values(d, 1), all_columns(d));
         },
         "IncrementalStMan columns need"},
        {"a bucket past 31 bits",
         [&] {
             // 2^28 elements of 16 bytes are 2^32 bytes a row and 2^37 for 32 rows, the
             // 137438953472 of the message. The value is a plain number and not an array, yet the
             // size is what gets reported, so sizes are checked before cells.
             ssm(array_col("a", DataType::DComplex, std::vector<std::int64_t>{1 << 14, 1 << 14}, 5),
                 RecordValue(1));
         },
         "StandardStMan SSM: a bucket of 32 rows needs 137438953472 bytes, more than the 31-bit bucket size"},
        {"a Direct shape whose cell size overflows",
         [&] {
             // 2^57 elements of 8 bytes make 2^60 bytes a row, and 32 rows would need 2^65, which
             // 64 bits cannot hold. This has to be caught before the product is compared with the
             // 31-bit limit.
             ssm(array_col("a", DataType::Double, std::vector<std::int64_t>{1LL << 29, 1LL << 28}, 5),
                 RecordValue(1));
         },
         "a column block exceeds 64-bit sizes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.run();
            // Reached when the writer accepted the input; the loop goes on, so one missing refusal
            // does not hide the others.
            ADD_FAILURE() << "no error";
        } catch (const TableCreateError& e) {
            // The error text is cut to the length of the expected one, which makes this a prefix
            // comparison. An exception of a type unrelated to TableCreateError is not caught here
            // and fails the test.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message);
        }
    }
}

}  // namespace
