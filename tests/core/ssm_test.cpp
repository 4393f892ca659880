// StandardStMan reader: the reference tables, hand-made files with every
// error of the reader, and the layouts of direct, indirect and string cells.

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "ssm_fixture_columns.hpp"
#include "ssm_support.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

using test::array_column;
using test::index_bucket;
using test::make_ssm_file;
using test::scalar_column;
using test::string_bucket;
using test::TempDir;

// The JSON lies beside the table directory, not inside it: ssm_scalars.tab is paired with
// ssm_scalars.tab.expected.json.
nlohmann::json load_expected(const std::filesystem::path& table) {
    const auto bytes = test::read_file(table.string() + ".expected.json");
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

// The blob gives each column's offset within its bucket and the number of the index it uses, so
// reading a cell takes both the blob and the open data file.
StandardStMan fixture_blob(const std::filesystem::path& table) {
    const auto dat = test::read_file(table / "table.dat");
    return columnset::parse_standard_stman(test::find_ssm_blob(dat), "StandardStMan");
}

// Handles scalars and arrays only; record columns are read by their own call in the record tests.
// c is the column's number in the blob and d its description, and the two must belong together.
RecordValue read_cell(const StandardStManFile& f, const StandardStMan& blob, std::size_t c, const ColumnDesc& d,
                      std::uint64_t row) {
    return d.kind.is_array() ? ssm::read_array_cell(f, blob, c, d, row) : ssm::read_scalar_cell(f, blob, c, d, row);
}

// Every cell of a reference table decodes to what the reference implementation read.
void expect_table_matches(const std::filesystem::path& table, const std::vector<ColumnDesc>& cols, bool big_endian) {
    const auto expected = load_expected(table);
    const auto blob = fixture_blob(table);
    const auto file = StandardStManFile::open(table, 0, big_endian);
    // The row count comes from the JSON, so a file whose index covers fewer rows fails with an
    // exception instead of shortening the loop.
    const auto nrows = expected["nrows"].get<std::uint64_t>();
    for (std::size_t c = 0; c < cols.size(); ++c) {
        const auto& cells = expected["columns"][cols[c].name];
        // Stops this helper before cells[r] could pass the end of the list. A gtest ASSERT returns
        // only from the function it stands in, so the calling test goes on.
        ASSERT_EQ(cells.size(), nrows) << cols[c].name;
        for (std::uint64_t r = 0; r < nrows; ++r) {
            std::string why;
            const RecordValue v = read_cell(file, blob, c, cols[c], r);
            EXPECT_TRUE(test::matches_expected(v, cells[r], why)) << cols[c].name << " row " << r << ": " << why;
        }
    }
}

TEST(SsmFixtures, ScalarTablesReadAsReferenceInBothByteOrders) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    expect_table_matches(dir / "ssm_scalars.tab", test::ssm_scalars_columns(), false);
    expect_table_matches(dir / "ssm_scalars_be.tab", test::ssm_scalars_columns(), true);

    // Values keep their column's kind: Char data as UChar, 64-bit integers as Int64.
    const auto blob = fixture_blob(dir / "ssm_scalars.tab");
    const auto file = StandardStManFile::open(dir / "ssm_scalars.tab", 0, false);
    const auto cols = test::ssm_scalars_columns();
    // matches_expected compares numbers by value and would accept an Int where a Short belongs, so
    // the kinds are checked here. The list runs parallel to ssm_scalars_columns and must change
    // with it.
    const RecordValue::Kind kinds[] = {RecordValue::Kind::Bool,    RecordValue::Kind::UChar,  RecordValue::Kind::Short,
                                       RecordValue::Kind::Int,     RecordValue::Kind::UInt,   RecordValue::Kind::Int64,
                                       RecordValue::Kind::Float,   RecordValue::Kind::Double, RecordValue::Kind::Complex,
                                       RecordValue::Kind::DComplex, RecordValue::Kind::String};
    for (std::size_t c = 0; c < cols.size(); ++c)
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, c, cols[c], 3).kind(), kinds[c]) << cols[c].name;
}

TEST(SsmFixtures, HeaderIndexAndBlobOfTheReferenceFiles) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    const auto le = StandardStManFile::open(dir / "ssm_scalars.tab", 0, false);
    const SsmHeader& h = le.header();
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.bucket_size, 2148u);
    EXPECT_EQ(h.n_buckets, 3u);
    EXPECT_EQ(h.nr_idx_buckets, 1u);
    EXPECT_EQ(h.index_length, 126u);
    EXPECT_EQ(h.nr_indices, 1u);
    EXPECT_FALSE(h.big_endian);
    ASSERT_EQ(le.indexes().size(), 1u);
    EXPECT_EQ(le.indexes()[0].rows_per_bucket, 32u);
    // Ten rows, 0 to 9, lie in one bucket. The index stores the last row of each bucket, so row 10
    // has no entry although the bucket has room for 32.
    EXPECT_EQ(le.indexes()[0].last_rows, std::vector<std::uint64_t>{9});
    EXPECT_EQ(le.indexes()[0].bucket_numbers, std::vector<std::uint32_t>{0});
    EXPECT_EQ(le.indexes()[0].find(9), (BucketSpan{0, 9, 0}));
    EXPECT_EQ(le.indexes()[0].find(10), std::nullopt);
    EXPECT_EQ(le.array_data(), nullptr);

    // The big-endian table's header is version 2: no flag byte, read in the table's order.
    const auto be = StandardStManFile::open(dir / "ssm_scalars_be.tab", 0, true);
    EXPECT_EQ(be.header().version, 2u);
    EXPECT_TRUE(be.header().big_endian);
    EXPECT_EQ(be.header().bucket_size, 2148u);
    EXPECT_EQ(be.indexes(), le.indexes());

    const auto blob = fixture_blob(dir / "ssm_scalars.tab");
    EXPECT_EQ(blob.name, "GStandardStMan");
    // Each offset is the previous one plus the room of 32 cells: 32 Bool bits take 4 bytes, 32
    // UChar take 32 (4 to 36), 32 Short take 64 (36 to 100). The String column starts at 1764 and
    // its 32 references of 12 bytes end at 2148, the bucket size.
    EXPECT_EQ(blob.column_offsets,
              (std::vector<std::uint32_t>{0, 4, 36, 100, 228, 356, 612, 740, 996, 1252, 1764}));
    EXPECT_EQ(blob.column_index_map, std::vector<std::uint32_t>(11, 0));

    // A Bool cell is bit (row mod 8) of the column's bytes.
    const auto bit = le.scalar_cell_raw(blob, 0, 0, DataType::Bool, 9);
    // Row 9 is byte 9 / 8 = 1, bit 9 mod 8 = 1, after the 512 header bytes. The pointer comparison
    // requires the cell to be a view into the file's data, not a copy.
    EXPECT_EQ(bit.bit, 1u);
    EXPECT_EQ(bit.bytes.data(), le.data().data() + 512 + 1);
    const auto i32 = le.scalar_cell_raw(blob, 3, 0, DataType::Int, 2);
    // Header 512, column offset 100, then two cells of 4 bytes.
    EXPECT_EQ(i32.bytes.data(), le.data().data() + 512 + 100 + 8);
    EXPECT_EQ(i32.bytes.size(), 4u);
    EXPECT_EQ(le.scalar_cell_raw(blob, 10, 0, DataType::String, 0).bytes.size(), 12u);
    // Bucket 2 is the last of three, so 3 is the first number refused.
    EXPECT_EQ(le.bucket_bytes(2).size(), 2148u);
    EXPECT_THROW(le.bucket_bytes(3), SsmError);
}

TEST(SsmFixtures, ArrayTableReadsAsReference) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    const auto table = dir / "ssm_arrays.tab";
    expect_table_matches(table, test::ssm_arrays_columns(), false);

    const auto blob = fixture_blob(table);
    const auto file = StandardStManFile::open(table, 0, false);
    const auto cols = test::ssm_arrays_columns();
    ASSERT_NE(file.array_data(), nullptr);
    // Direct numeric and Bool columns are inline; the fixed String column is not direct at all.
    EXPECT_TRUE(ssm::is_direct_array(cols[0]));
    EXPECT_TRUE(file.direct_cells_inline(blob, 0, cols[0]));
    EXPECT_TRUE(file.direct_cells_inline(blob, 6, cols[6]));
    // fixstr has the same option as fixf32 and a fixed shape too, so its String type is what keeps
    // it from being direct.
    EXPECT_FALSE(ssm::is_direct_array(cols[4]));
    EXPECT_FALSE(ssm::is_direct_array(cols[2]));
    // 4 * 3 elements of 32 bits make 384. Bool packs one bit per element, so fixbool takes 5 bits
    // a row and its cells need not start on a byte. The variable column reports 0.
    EXPECT_EQ(ssm::direct_nelem(cols[0]), 12u);
    EXPECT_EQ(ssm::direct_cell_bits(cols[0]), 384u);
    EXPECT_EQ(ssm::direct_cell_bits(cols[6]), 5u);
    EXPECT_EQ(ssm::direct_cell_bits(cols[2]), 0u);

    // The region of an inline cell is its bytes in the bucket; of an indirect
    // cell the record's elements in the array file, shape slowest axis first.
    const auto direct = file.array_cell_region(blob, 0, cols[0], 1);
    // Shape {4, 3} turns into [3, 4]. Row 1 starts 384 / 8 = 48 bytes into the bucket.
    EXPECT_EQ(direct.shape, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(direct.count, 12u);
    EXPECT_EQ(direct.bytes.data(), file.data().data() + 512 + 48);
    const auto indirect = file.array_cell_region(blob, 2, cols[2], 1);
    EXPECT_EQ(indirect.shape, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(indirect.count, 6u);
    // Six doubles of 8 bytes, without the words for the axes that lead the record.
    EXPECT_EQ(indirect.bytes.size(), 48u);
    EXPECT_EQ(load_le<double>(indirect.bytes.data()), -0.2741378553622176);
    // A Bool direct cell is never handed out as a region.
    try {
        file.array_cell_region(blob, 6, cols[6], 0);
        FAIL();
    } catch (const SsmError& e) {
        EXPECT_EQ(e.kind(), SsmErrorKind::ArrayColumnUnsupported);
        EXPECT_STREQ(e.what(), "array columns are not supported yet (column fixbool)");
    }
    // The empty reference of row 3 has no special case in the region: it reads
    // the record at offset 0 of the array file.
    EXPECT_NO_THROW(file.array_cell_region(blob, 2, cols[2], 3));
}

ColumnDesc record_column(std::string name) {
    ColumnDesc c = scalar_column(std::move(name), DataType::Record);
    c.kind.v = ColumnKind::ScalarRecord{};
    return c;
}

TEST(SsmFixtures, RecordColumnReadsAsReference) {
    // Each record lies in the array file as an array of bytes; the cell is
    // its offset.
    VORNAKEL_REQUIRE_FIXTURES(dir);
    const auto table = dir.parent_path() / "record-columns" / "ssm_records.tab";
    if (!std::filesystem::exists(table)) GTEST_SKIP() << "record-column fixture absent";
    // The Int column goes through the common path; the record column, number 1, is read below
    // because read_cell has no branch for it.
    expect_table_matches(table, {scalar_column("i", DataType::Int)}, false);
    const auto expected = load_expected(table);
    const auto blob = fixture_blob(table);
    const auto file = StandardStManFile::open(table, 0, false);
    EXPECT_FALSE(file.record_cells_as_text(blob, 1));
    const auto col = record_column("rec");
    for (std::uint64_t r = 0; r < 4; ++r) {
        std::string why;
        const RecordValue v = ssm::read_record_cell(file, blob, 1, col, r);
        EXPECT_TRUE(test::matches_expected(v, expected["columns"]["rec"][r], why)) << "row " << r << ": " << why;
        // Each record reads back in its stored form: the encoder gives the
        // very bytes it came from.
        const auto offset = load_le<std::int64_t>(file.cell_bytes(0, blob.column_offsets[1], r, 8).bytes.data());
        const auto record = ssm::encode_record_column_cell(false, v.as<TableRecord>());
        // The cell is an 8-byte offset from the start of the array file. The record is compared
        // over as many bytes as the encoder produced, so a difference in field order, types or
        // axes shows up.
        const auto stored = file.array_data()->bytes().subspan(static_cast<std::size_t>(offset), record.size());
        EXPECT_TRUE(std::equal(record.begin(), record.end(), stored.begin(), stored.end())) << r;
    }
}

TEST(SsmRecords, CellsOfOffsetsAndOfOlderText) {
    // Rows: a record in the array file, a cell never written (offset 0), a
    // record whose bytes do not parse, an array of two axes, an offset past
    // the file.
    TempDir dir;
    SsmHeader h;
    h.bucket_size = 256;
    h.nr_idx_buckets = 1;
    h.first_idx_bucket = 1;
    h.nr_indices = 1;
    const std::uint64_t last[] = {4};
    const std::uint32_t nums[] = {0};
    // The arguments are byte order, 5 rows per bucket, 1 column, the last row of each bucket and
    // the bucket numbers. index_length must equal the size of what is returned.
    const auto idx = ssm::encode_ssm_index(false, 5, 1, last, nums);
    h.index_length = static_cast<std::uint32_t>(idx.size());
    TableRecord rec;
    rec.set("x", RecordValue(2.5));
    // The first 16 bytes are the array file's header; left at zero they mean version 0, whose
    // records carry no reference count. The first record lands at 16, so offset 0 is free to mean
    // a cell never written.
    std::vector<std::uint8_t> arrays(16, 0);
    const auto put = [&](std::vector<std::uint8_t> bytes) {
        const auto at = arrays.size();
        arrays.insert(arrays.end(), bytes.begin(), bytes.end());
        return at;
    };
    const auto good = put(ssm::encode_record_column_cell(false, rec));
    // One axis of 4 bytes: a well-formed array whose content, the magic word alone, is no whole
    // record. That fails in record parsing, hence RecordError below and not SsmError.
    const auto broken = put(test::hex("01000000 04000000 bebebebe"));
    // Two axes of extent 1 and a single byte, where a record must be an array of one axis.
    const auto two_axes = put(test::hex("02000000 01000000 01000000 00"));
    std::vector<std::uint8_t> cells;
    const std::uint64_t offsets[] = {good, 0, broken, two_axes, 1000};
    for (std::size_t r = 0; r < 5; ++r) test::put_u64(cells, 8 * r, offsets[r], false);
    test::write_file(dir / "table.f0", make_ssm_file(h, {cells, index_bucket(-1, idx)}));
    test::write_file(dir / "table.f0i", arrays);
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    const StandardStMan blob{"SSM", {0}, {0}};
    const auto col = record_column("r");
    EXPECT_FALSE(file.record_cells_as_text(blob, 0));
    EXPECT_EQ(ssm::read_record_cell(file, blob, 0, col, 0), RecordValue(rec));
    EXPECT_EQ(ssm::read_record_cell(file, blob, 0, col, 1), RecordValue(TableRecord{}));
    EXPECT_THROW(ssm::read_record_cell(file, blob, 0, col, 2), RecordError);
    EXPECT_THROW(ssm::read_record_cell(file, blob, 0, col, 3), SsmError);
    EXPECT_THROW(ssm::read_record_cell(file, blob, 0, col, 4), SsmError);

    // Older files of ours: 12-byte references to the record's JSON text, and
    // no array file.
    TempDir old;
    SsmHeader o = h;
    // 32 references of 12 bytes fill the bucket exactly, the room by which such columns are
    // recognised beside an array file.
    o.bucket_size = 32 * 12;
    // Despite its name this index covers rows 0 and 1: one entry whose last row is 1.
    const auto one_row = ssm::encode_ssm_index(false, 32, 1, std::vector<std::uint64_t>{1},
                                               std::vector<std::uint32_t>{0});
    o.index_length = static_cast<std::uint32_t>(one_row.size());
    const std::string text = R"({"x": 2.5})";
    std::vector<std::uint8_t> refs;
    // Row 0 refers to bucket 2, offset 0, and the text's 10 bytes; row 1 is all zero and reads as
    // an empty record. Writing at refs.size() appends.
    for (const std::int32_t w : {2, 0, static_cast<std::int32_t>(text.size()), 0, 0, 0})
        test::put_u32(refs, refs.size(), static_cast<std::uint32_t>(w), false);
    test::write_file(old / "table.f0", make_ssm_file(o, {refs, index_bucket(-1, one_row),
                                                        string_bucket(static_cast<std::int32_t>(text.size()), -1, text)}));
    const auto older = StandardStManFile::open(old.path(), 0, false);
    EXPECT_TRUE(older.record_cells_as_text(blob, 0));
    EXPECT_EQ(ssm::read_record_cell(older, blob, 0, col, 0), RecordValue(rec));
    EXPECT_EQ(ssm::read_record_cell(older, blob, 0, col, 1), RecordValue(TableRecord{}));
    // Beside an array file the room of 32 cells tells them apart: 12 bytes
    // each, or 8 (with another column after them).
    test::write_file(old / "table.f0i", std::vector<std::uint8_t>(16, 0));
    const auto both = StandardStManFile::open(old.path(), 0, false);
    EXPECT_TRUE(both.record_cells_as_text(blob, 0));
    // A second column at 256 leaves 256 / 32 = 8 bytes for each cell, the size of an offset.
    EXPECT_FALSE(both.record_cells_as_text(StandardStMan{"SSM", {0, 256}, {0, 0}}, 0));
    // Offsets in a last column that happens to have that room: row 0 leads
    // to a record.
    TempDir odd;
    // The bucket still gives 12 bytes a cell, so the size points to text. Row 0 holds 16, where a
    // record begins in the array file, and that decides for offsets. Taken as a text reference,
    // the same bytes would be the words 16, 0, 0, a string of length 0.
    std::vector<std::uint8_t> row0;
    test::put_u64(row0, 0, 16, false);
    test::put_u64(row0, 8, 0, false);
    std::vector<std::uint8_t> one(16, 0);
    const auto stored = ssm::encode_record_column_cell(false, rec);
    one.insert(one.end(), stored.begin(), stored.end());
    test::write_file(odd / "table.f0", make_ssm_file(o, {row0, index_bucket(-1, one_row)}));
    test::write_file(odd / "table.f0i", one);
    const auto newer = StandardStManFile::open(odd.path(), 0, false);
    EXPECT_FALSE(newer.record_cells_as_text(blob, 0));
    EXPECT_EQ(ssm::read_record_cell(newer, blob, 0, col, 0), RecordValue(rec));
    EXPECT_EQ(ssm::read_record_cell(newer, blob, 0, col, 1), RecordValue(TableRecord{}));
}

TEST(SsmFixtures, EncodersReproduceTheReferenceBytes) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    for (const auto& [name, be] : {std::pair{"ssm_scalars.tab", false}, std::pair{"ssm_scalars_be.tab", true},
                                   std::pair{"ssm_arrays.tab", false}}) {
        const auto table = dir / name;
        const auto bytes = test::read_file(table / "table.f0");
        const auto file = StandardStManFile::open(table, 0, be);
        const auto header = ssm::encode_ssm_header(file.header());
        // Keeps std::equal below from running past the file. Only the header's own length is
        // compared, not the padding up to 512.
        ASSERT_LE(header.size(), bytes.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin())) << name;

        const SsmHeader& h = file.header();
        const SsmIndex& idx = file.indexes()[0];
        const auto index = ssm::encode_ssm_index(be, idx.rows_per_bucket, idx.n_columns, idx.last_rows,
                                                 idx.bucket_numbers);
        ASSERT_EQ(index.size(), h.index_length);
        // The index bytes follow the two words, 8 bytes, that lead their bucket. The sum is made
        // in size_t because bucket size times bucket number could pass 32 bits. The comparison
        // takes the whole index to lie in that one bucket.
        const auto at = 512 + std::size_t{h.bucket_size} * static_cast<std::size_t>(h.first_idx_bucket) + 8;
        EXPECT_TRUE(std::equal(index.begin(), index.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) << name;

        const auto dat = test::read_file(table / "table.dat");
        const auto blob = test::find_ssm_blob(dat);
        const auto written = columnset::write_standard_stman(columnset::parse_standard_stman(blob, "StandardStMan"));
        // find_ssm_blob returns everything up to the end of table.dat, so the written blob is
        // compared as a prefix.
        ASSERT_LE(written.size(), blob.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), blob.begin())) << name;
    }
}

// ---------------------------------------------------------------------------
// Hand-made files

// One Int column: rows 0..3 hold 10..13 in bucket 0; the index lies in bucket 1.
struct HandFile {
    SsmHeader header;
    // Tests change header, buckets, blob or col after construction. bytes() encodes whatever they
    // hold at that moment and checks only that header and buckets are not too long.
    std::vector<std::vector<std::uint8_t>> buckets;
    StandardStMan blob{"SSM", {0}, {0}};
    ColumnDesc col = scalar_column("c", DataType::Int);

    explicit HandFile(bool big_endian = false) {
        header.big_endian = big_endian;
        header.bucket_size = 256;
        header.n_buckets = 2;
        header.nr_idx_buckets = 1;
        header.first_idx_bucket = 1;
        header.idx_bucket_offset = 0;
        header.nr_indices = 1;
        std::vector<std::uint8_t> data;
        for (std::uint32_t i = 0; i < 4; ++i) test::put_u32(data, 4 * i, 10 + i, big_endian);
        const std::uint64_t last[] = {3};
        const std::uint32_t nums[] = {0};
        // 64 rows per bucket is 256 / 4, the Int cells a bucket can hold, while last row 3 limits
        // what may be read.
        const auto idx = ssm::encode_ssm_index(big_endian, 64, 1, last, nums);
        header.index_length = static_cast<std::uint32_t>(idx.size());
        buckets = {data, index_bucket(-1, idx)};
    }
    std::vector<std::uint8_t> bytes() const { return make_ssm_file(header, buckets); }
    // Cuts off the bucket's 8 leading bytes. It uses bucket 1 and index_length as they are now, so
    // call it before either is replaced.
    std::vector<std::uint8_t> index_stream() const {
        return {buckets[1].begin() + 8, buckets[1].begin() + 8 + header.index_length};
    }
};

// Overwrites the first match in place. Both strings need the same length, so that the length words
// before them and everything after stay where they are. An absent string ends the helper with a
// failure.
void replace_text(std::vector<std::uint8_t>& bytes, std::string_view from, std::string_view to) {
    const auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(it, bytes.end());
    std::copy(to.begin(), to.end(), it);
}

TEST(SsmReader, HandMadeFileReadsInBothByteOrders) {
    for (const bool be : {false, true}) {
        TempDir dir;
        HandFile f(be);
        test::write_file(dir / "table.f0", f.bytes());
        const auto file = StandardStManFile::open(dir.path(), 0, be);
        for (std::uint32_t r = 0; r < 4; ++r)
            EXPECT_EQ(ssm::read_scalar_cell(file, f.blob, 0, f.col, r), RecordValue(std::int32_t(10 + r)));
    }
}

// A search from a hint finds what the plain search finds, for rows visited
// in order one by one, a few entries apart, far apart, backwards, and past
// the last entry. On an index whose entries are out of order (a damaged
// file) it still answers with an entry that covers the row, or none.
TEST(SsmReader, IndexSearchFromAHintFindsWhatThePlainSearchFinds) {
    SsmIndex sorted;
    // The last rows run 31, 62, 93, 127, so after the first entry each covers 31 or 34 rows and no
    // fixed division finds the right one. The bucket numbers b ^ 5 differ from the positions b, so
    // a result that mixed up the two would show.
    for (std::uint32_t b = 0; b < 200; ++b) {
        sorted.last_rows.push_back(std::uint64_t{b} * 32 + 31 - (b % 3));  // buckets of 29 to 32 rows
        sorted.bucket_numbers.push_back(b ^ 5);
    }
    SsmIndex unsorted = sorted;
    // Entry 50 now ends far past its followers and entry 120 far before its predecessors, which
    // breaks the ascending order a binary search relies on.
    std::swap(unsorted.last_rows[50], unsorted.last_rows[120]);
    // The last entry ends at row 6398. Strides 1 and 7 stay below it; 1500 goes from 6000 back to
    // 1000, wrapping at 6500; -13 starts at 6450, beyond the end, and walks down until the row
    // would be negative.
    for (const std::int64_t stride : {1, 7, 100, 1500, -13}) {
        SCOPED_TRACE(stride);
        std::size_t hint = 0, unsorted_hint = 0;
        for (std::int64_t k = 0; k < 700; ++k) {
            const std::int64_t signed_row = stride > 0 ? k * stride % 6500 : 6450 + k * stride;
            if (signed_row < 0) break;
            const auto row = static_cast<std::uint64_t>(signed_row);
            EXPECT_EQ(sorted.find(row, hint), sorted.find(row)) << row;
            // Which entry is found may differ from the plain search here; the check asks only that
            // a returned span contains the row.
            if (const auto span = unsorted.find(row, unsorted_hint)) {
                EXPECT_LE(span->first_row, row);
                EXPECT_GE(span->last_row, row);
            }
        }
    }
}

TEST(SsmReader, IndexSpreadOverAChainOfBuckets) {
    // 126 index bytes in buckets of 64 (56 bytes each, from offset 8): the
    // chain 3 -> 1 -> 2 gathers them in chain order.
    TempDir dir;
    HandFile f;
    // Taken before the buckets are replaced. all only views idx, so idx must stay alive while the
    // shares are cut.
    const auto idx = f.index_stream();
    // 64 - 8 = 56 index bytes fit a bucket, and 126 = 56 + 56 + 14, hence three buckets. n_buckets
    // stays 2 although four are written, and the test expects the file to open all the same.
    f.header.bucket_size = 64;
    f.header.nr_idx_buckets = 3;
    f.header.first_idx_bucket = 3;
    const std::span<const std::uint8_t> all(idx);
    // The list is ordered by bucket number, not by chain: bucket 3 holds index bytes 0 to 55,
    // bucket 1 bytes 56 to 111 and bucket 2 the last 14. Gathering them in file order would put
    // the start of the index last.
    f.buckets = {f.buckets[0], index_bucket(2, all.subspan(56, 56)), index_bucket(-1, all.subspan(112)),
                 index_bucket(1, all.subspan(0, 56))};
    test::write_file(dir / "table.f0", f.bytes());
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    ASSERT_EQ(file.indexes().size(), 1u);
    EXPECT_EQ(file.indexes()[0].rows_per_bucket, 64u);
    EXPECT_EQ(ssm::read_scalar_cell(file, f.blob, 0, f.col, 3), RecordValue(std::int32_t(13)));

    // idx_bucket_offset moves each bucket's share.
    HandFile g;
    g.header.idx_bucket_offset = 20;
    // Twelve filler bytes move the share from offset 8 to 20, counted from the start of the
    // bucket. With idx_bucket_offset at 0 it starts right after the 8 leading bytes.
    g.buckets[1].insert(g.buckets[1].begin() + 8, 12, std::uint8_t{0xEE});
    test::write_file(dir / "table.f0", g.bytes());
    EXPECT_EQ(ssm::read_scalar_cell(StandardStManFile::open(dir.path(), 0, false), g.blob, 0, g.col, 1),
              RecordValue(std::int32_t(11)));
}

struct BrokenCase {
    const char* name;
    // Runs on the file's parts before encoding, so the change ends up in a regularly encoded file.
    std::function<void(HandFile&)> edit;
    // Runs on the finished bytes, for damage the builder cannot express, such as a changed type
    // name or a file cut short.
    std::function<void(std::vector<std::uint8_t>&)> patch;
    std::uint64_t row;  // read after opening
    SsmErrorKind kind;
    std::string message;  // "{dir}" stands for the table directory
};

TEST(SsmReader, ErrorsOfBrokenFiles) {
    const auto none = [](HandFile&) {};
    const auto keep = [](std::vector<std::uint8_t>&) {};
    // Byte 29 in the flag case follows from the header's start: magic 4, length 4, name length 4,
    // the 13 letters of the name and version 4 make 29. In the short header the flag ends at 30,
    // words follow at 30 and 34, and the one at 38 would need 42 bytes where 40 remain.
    const BrokenCase cases[] = {
        {"wrong header object", none, [](auto& b) { replace_text(b, "StandardStMan", "StandardStMen"); }, 0,
         SsmErrorKind::UnexpectedType, R"(unexpected object type "StandardStMen", expected "StandardStMan")"},
        {"flag of the other byte order", none, [](auto& b) { b[29] = 1; }, 0, SsmErrorKind::EndianMismatch,
         "data file endian flag true does not match table flag false"},
        {"short header", none, [](auto& b) { b.resize(40); }, 0, SsmErrorKind::AipsIo,
         "buffer too short: need 4 bytes at offset 38, have 40"},
        {"no first index bucket", [](HandFile& f) { f.header.first_idx_bucket = -1; }, keep, 0,
         SsmErrorKind::NoSuchBucket, "index says bucket 0 but the file has no such bucket"},
        {"index bucket beyond the file", [](HandFile& f) { f.header.first_idx_bucket = 7; }, keep, 0,
         SsmErrorKind::NoSuchBucket, "index says bucket 7 but the file has no such bucket"},
        {"index bucket of 4 bytes",
         [](HandFile& f) {
             // The word with the next bucket's number lies at offset 4, just past a bucket of 4
             // bytes.
             f.header.bucket_size = 4;
             f.header.first_idx_bucket = 0;
             f.buckets = {{1, 2, 3, 4}};
         },
         keep, 0, SsmErrorKind::CellOutside, "cell at offset 4 (len 4) falls outside bucket 0"},
        {"index share beyond its bucket", [](HandFile& f) { f.header.idx_bucket_offset = 300; }, keep, 0,
         SsmErrorKind::CellOutside, "cell at offset 300 (len 0) falls outside bucket 1"},
        {"chain ends before the index bytes",
         [](HandFile& f) {
             f.header.nr_idx_buckets = 2;
             // The header promises two index buckets, but bucket 1 links to -1. Its share is 68 -
             // 8 = 60 of the 126 bytes, so decoding runs out at 60.
             f.header.bucket_size = 68;
             f.buckets[0].resize(16);
             f.buckets[1].resize(68);
         },
         keep, 0, SsmErrorKind::AipsIo, "buffer too short: need 4 bytes at offset 60, have 60"},
        {"chain that loops back",
         [](HandFile& f) {
             const auto idx = f.index_stream();
             const std::span<const std::uint8_t> all(idx);
             f.header.bucket_size = 64;
             // Buckets 1 and 2 link to each other while the header promises a million. The
             // expected message speaks of 112 bytes, 56 from each, so the chain must stop when it
             // returns to a bucket and not go round until the count is used up.
             f.header.nr_idx_buckets = 1000000;
             f.buckets = {f.buckets[0], index_bucket(2, all.subspan(0, 56)), index_bucket(1, all.subspan(56, 56))};
         },
         keep, 0, SsmErrorKind::AipsIo, "buffer too short: need 5 bytes at offset 109, have 112"},
        {"wrong index object", none, [](auto& b) { replace_text(b, "SSMIndex", "SSMIndey"); }, 0,
         SsmErrorKind::UnexpectedType, R"(unexpected object type "SSMIndey", expected "SSMIndex")"},
        {"wrong map object", none, [](auto& b) { replace_text(b, "SimpleOrderedMap", "SimpleOrderedMaq"); }, 0,
         SsmErrorKind::UnexpectedType, R"(unexpected object type "SimpleOrderedMaq", expected "SimpleOrderedMap")"},
        {"wrong block object", none, [](auto& b) { replace_text(b, "Block", "Bl0ck"); }, 0,
         SsmErrorKind::UnexpectedType, R"(unexpected object type "Bl0ck", expected "Block")"},
        {"no indexes", [](HandFile& f) { f.header.nr_indices = 0; }, keep, 0, SsmErrorKind::IndexNotFound,
         "index 0 not found (file holds 0)"},
        {"column without index entry", [](HandFile& f) { f.blob.column_index_map.clear(); }, keep, 0,
         SsmErrorKind::IndexNotFound, "index 0 not found (file holds 0)"},
        {"column without offset", [](HandFile& f) { f.blob.column_offsets.clear(); }, keep, 0,
         SsmErrorKind::IndexNotFound, "index 0 not found (file holds 0)"},
        {"index number outside the file", [](HandFile& f) { f.blob.column_index_map = {2}; }, keep, 0,
         SsmErrorKind::IndexNotFound, "index 2 not found (file holds 1)"},
        {"row after the last bucket", none, keep, 4, SsmErrorKind::RowNotCovered,
         "row 4 not covered by any indexed bucket"},
        {"file shorter than its buckets",
         [](HandFile& f) {
             // The index goes to bucket 0 and the data to bucket 1, so that the patch can cut data
             // without touching the index. A length of 512 + 256 + 10 leaves bucket 1 ten bytes,
             // and row 3 needs bytes 12 to 15.
             f.header.first_idx_bucket = 0;
             const std::uint64_t last[] = {3};
             const std::uint32_t nums[] = {1};
             f.buckets = {index_bucket(-1, ssm::encode_ssm_index(false, 64, 1, last, nums)), f.buckets[0]};
         },
         [](auto& b) { b.resize(512 + 256 + 10); }, 3, SsmErrorKind::CellOutside,
         "cell at offset 12 (len 4) falls outside bucket 1"},
        {"column offset far outside", [](HandFile& f) { f.blob.column_offsets = {0xFFFFFFF0u}; }, keep, 1,
         SsmErrorKind::CellOutside, "cell at offset 4294967284 (len 4) falls outside bucket 0"},
        {"column of another data manager", [](HandFile& f) { f.col.data_manager_type = "IncrementalStMan"; }, keep, 0,
         SsmErrorKind::NoSsmData, "column c has no StandardStMan data (data-manager type IncrementalStMan)"},
        {"column of a type without cells", [](HandFile& f) { f.col = scalar_column("flags", DataType::Table); }, keep,
         0, SsmErrorKind::ArrayColumnUnsupported, "array columns are not supported yet (column Table (flags))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HandFile f;
        // Order matters: edit works on the parts, bytes() encodes them, and patch then damages the
        // result.
        c.edit(f);
        auto bytes = f.bytes();
        c.patch(bytes);
        test::write_file(dir / "table.f0", bytes);
        // Opening and reading share one try block because some cases fail in open and others only
        // at the cell. ADD_FAILURE, unlike FAIL, lets the remaining cases run.
        try {
            const auto file = StandardStManFile::open(dir.path(), 0, false);
            ssm::read_scalar_cell(file, f.blob, 0, f.col, c.row);
            ADD_FAILURE() << "no error";
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(SsmReader, MissingDataFileNamesThePath) {
    TempDir dir;
    try {
        // Number 4 selects table.f4, which the empty directory does not hold.
        StandardStManFile::open(dir.path(), 4, false);
        FAIL();
    } catch (const SsmError& e) {
        EXPECT_EQ(e.kind(), SsmErrorKind::FileIo);
        EXPECT_EQ(e.message(), (dir / "table.f4").string() + ": No such file or directory (os error 2)");
    }
}

TEST(SsmReader, VersionTwoHeaderHasNoFlag) {
    TempDir dir;
    HandFile f;
    f.header.version = 2;
    test::write_file(dir / "table.f0", f.bytes());
    // The flag byte is absent: the header is read in the table's order, and
    // the bytes shift back by one compared with version 3.
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    EXPECT_EQ(file.header().version, 2u);
    EXPECT_EQ(file.header().bucket_size, 256u);
    // 29 bytes up to and including the version, then 44 bytes of remaining fields. Version 3 has
    // the flag byte between the two and comes to 74.
    EXPECT_EQ(ssm::encode_ssm_header(file.header()).size(), 29u + 44u);
    EXPECT_EQ(ssm::read_scalar_cell(file, f.blob, 0, f.col, 2), RecordValue(std::int32_t(12)));
}

// ---------------------------------------------------------------------------
// Strings

TEST(SsmStrings, InlineLongAndChainedStrings) {
    // Here the buckets are 128 bytes: 112 bytes of string data each.
    TempDir dir;
    const bool be = false;
    SsmHeader h;
    h.bucket_size = 128;
    // An index share is 128 - 8 = 120 bytes, so the index of 126 bytes takes two buckets, 1 and 2,
    // and the strings start at bucket 3.
    h.nr_idx_buckets = 2;
    h.first_idx_bucket = 1;
    h.nr_indices = 1;
    const std::uint64_t last[] = {5};
    const std::uint32_t nums[] = {0};
    const auto idx = ssm::encode_ssm_index(be, 6, 1, last, nums);
    h.index_length = static_cast<std::uint32_t>(idx.size());
    const std::span<const std::uint8_t> all(idx);

    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
    // 250 bytes: 102 from offset 10 of bucket 3, 112 of bucket 4, 36 of bucket 5.
    const std::string nine = "ninechars";
    // 9 + 1 + 102 = 112 bytes fill the bucket. The dash separates the two strings, so a read that
    // is off by one would show.
    const std::string b3 = nine + "-" + long_text.substr(0, 102);
    std::vector<std::vector<std::uint8_t>> buckets = {
        std::vector<std::uint8_t>(72, 0),
        index_bucket(2, all.subspan(0, 120)),
        index_bucket(-1, all.subspan(120)),
        string_bucket(112, 4, b3),
        string_bucket(112, 5, long_text.substr(102, 112)),
        string_bucket(36, -1, long_text.substr(214)),
    };
    // Writes one 12-byte cell: bucket, offset, length. It changes buckets in memory only; the next
    // open() writes them out.
    const auto ref = [&](std::uint32_t row, std::int32_t bucket, std::int32_t offset, std::int32_t length) {
        test::put_u32(buckets[0], row * 12, static_cast<std::uint32_t>(bucket), be);
        test::put_u32(buckets[0], row * 12 + 4, static_cast<std::uint32_t>(offset), be);
        test::put_u32(buckets[0], row * 12 + 8, static_cast<std::uint32_t>(length), be);
    };
    ref(0, 3, 10, 250);
    ref(1, 0, 0, 8);
    // A string of 8 bytes lies in the cell itself, in place of bucket and offset, while the one of
    // 9 below needs a bucket. The copy must come after ref, which would otherwise overwrite the
    // text with zeros.
    std::copy_n("abcdefgh", 8, buckets[0].begin() + 12);
    ref(2, 3, 0, 9);
    // A negative length is expected to read as an empty string, like length 0.
    ref(3, 0, 0, -4);
    ref(4, 0, 0, 0);
    ref(5, 3, 10, 250);
    const StandardStMan blob{"SSM", {0}, {0}};
    const auto col = scalar_column("s", DataType::String);
    // Writes the file afresh from the current header and buckets, so changes made to buckets since
    // the last call take effect.
    const auto open = [&] {
        test::write_file(dir / "table.f0", make_ssm_file(h, buckets));
        return StandardStManFile::open(dir.path(), 0, be);
    };
    {
        const auto file = open();
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, 0, col, 0), RecordValue(long_text));
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, 0, col, 1), RecordValue("abcdefgh"));
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, 0, col, 2), RecordValue("ninechars"));
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, 0, col, 3), RecordValue(""));
        EXPECT_EQ(ssm::read_scalar_cell(file, blob, 0, col, 4), RecordValue(""));
        // decode_scalar leaves long strings to the caller.
        try {
            ssm::decode_scalar(file.scalar_cell_raw(blob, 0, 0, DataType::String, 2).bytes, col, be);
            FAIL();
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), SsmErrorKind::LongStringUnsupported);
            EXPECT_EQ(e.message(), "string data stored in string buckets (bucket nr 3, len 9) is not supported yet");
        }
    }

    const auto expect_bad = [&](std::uint64_t row, SsmErrorKind kind, const std::string& message) {
        const auto file = open();
        try {
            ssm::read_scalar_cell(file, blob, 0, col, row);
            ADD_FAILURE() << "no error for " << message;
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(e.message(), message);
        }
    };
    // A chain that ends too early.
    store_be<std::int32_t>(buckets[4].data() + 12, -1);
    // Buckets 3 and 4 yield 102 + 112 = 214 of 250 bytes before the -1. The message names the
    // reference itself, bucket 3 and offset 10, not the bucket where the chain ended.
    expect_bad(0, SsmErrorKind::BadStringRef, "bad string reference: bucket 3, offset 10, length 250");
    // A chain that comes back to a bucket it passed.
    store_be<std::int32_t>(buckets[4].data() + 12, 5);
    store_be<std::int32_t>(buckets[5].data() + 12, 4);
    // The length of 1000 matters: the buckets yield only 102 + 112 + 36 = 250, so the reader still
    // wants bytes when bucket 5 sends it back to bucket 4. This message names that bucket, with
    // offset 0.
    ref(5, 3, 10, 1000);
    expect_bad(5, SsmErrorKind::BadStringRef, "bad string reference: bucket 4, offset 0, length 1000");
    store_be<std::int32_t>(buckets[5].data() + 12, 9);
    expect_bad(5, SsmErrorKind::NoSuchBucket, "index says bucket 9 but the file has no such bucket");
    // Offset at or past the used bytes; a negative offset; a missing first bucket.
    ref(5, 3, 112, 20);
    expect_bad(5, SsmErrorKind::BadStringRef, "bad string reference: bucket 3, offset 112, length 20");
    ref(5, 3, -1, 20);
    expect_bad(5, SsmErrorKind::BadStringRef, "bad string reference: bucket 3, offset -1, length 20");
    // Buckets run from 0 to 5, so 6 is the first that is missing.
    ref(5, 6, 0, 20);
    expect_bad(5, SsmErrorKind::NoSuchBucket, "index says bucket 6 but the file has no such bucket");
    // A used count larger than the data area.
    ref(5, 3, 10, 250);
    store_be<std::int32_t>(buckets[4].data() + 12, 5);
    // The used count of 500 exceeds the 112 bytes a bucket of 128 can hold after its header.
    // Bucket 3 gives its 102 bytes first, so the message names bucket 4 at offset 0.
    store_be<std::int32_t>(buckets[4].data() + 4, 500);
    expect_bad(5, SsmErrorKind::BadStringRef, "bad string reference: bucket 4, offset 0, length 250");
}

TEST(SsmStrings, FixedShapeStringArraysWithAndWithoutAxes) {
    // casacore stores the records of fixed-shape String columns as the bare
    // strings; records that lead with the column's axes read as well.
    TempDir dir;
    SsmHeader h;
    h.bucket_size = 256;
    h.nr_idx_buckets = 1;
    h.first_idx_bucket = 1;
    h.nr_indices = 1;
    const std::uint64_t last[] = {3};
    const std::uint32_t nums[] = {0};
    const auto idx = ssm::encode_ssm_index(false, 4, 1, last, nums);
    h.index_length = static_cast<std::uint32_t>(idx.size());
    // One axis, extent 2, the word 1, then each string as length and bytes: 23 bytes. These words
    // are big-endian even though the file is little-endian.
    const auto with_axes = test::hex("00000001 00000002 00000001 00000002 7831 00000001 79");
    const auto bare = test::hex("00000002 6162 00000000");
    const auto short_bare = test::hex("00000002 6162");
    const auto other_axes = test::hex("00000001 00000003 00000001 00000001 61 00000001 62 00000001 63");
    std::string data;
    for (const auto* rec : {&with_axes, &bare, &short_bare, &other_axes}) data.append(rec->begin(), rec->end());
    std::vector<std::uint8_t> cells;
    // Per row: bucket 2, then offset and length. The records lie back to back, so the offsets are
    // running sums: 0, then 23, 23 + 10 = 33 and 33 + 6 = 39. Changing a record's bytes means
    // changing these numbers.
    const std::int32_t refs[] = {2, 0, 23, 2, 23, 10, 2, 33, 6, 2, 39, 27};
    for (std::size_t i = 0; i < 12; ++i) test::put_u32(cells, 4 * i, static_cast<std::uint32_t>(refs[i]), false);
    test::write_file(dir / "table.f0",
                     make_ssm_file(h, {cells, index_bucket(-1, idx),
                                       string_bucket(static_cast<std::int32_t>(data.size()), -1, data)}));
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    const StandardStMan blob{"SSM", {0}, {0}};
    const auto col = array_column("fs", DataType::String, std::vector<std::int64_t>{2}, 0);
    EXPECT_EQ(ssm::read_array_cell(file, blob, 0, col, 0),
              RecordValue(ArrayValue{{2}, std::vector<std::string>{"x1", "y"}}));
    EXPECT_EQ(ssm::read_array_cell(file, blob, 0, col, 1),
              RecordValue(ArrayValue{{2}, std::vector<std::string>{"ab", ""}}));
    EXPECT_THROW(ssm::read_array_cell(file, blob, 0, col, 2), SsmError);
    // A record with axes of another shape is read as it says.
    EXPECT_EQ(ssm::read_array_cell(file, blob, 0, col, 3),
              RecordValue(ArrayValue{{3}, std::vector<std::string>{"a", "b", "c"}}));
    // Without a fixed shape every record must lead with its axes.
    const auto var = array_column("vs", DataType::String, std::nullopt, 0);
    // Row 1 is the bare record. Its first word, the length 2 of "ab", would count as two axes, and
    // its 10 bytes end before a second extent is complete.
    EXPECT_THROW(ssm::read_array_cell(file, blob, 0, var, 1), SsmError);
}

TEST(SsmStrings, FixedLengthStringsStopAtTheFirstZero) {
    // The third argument is maxlen. A length above 0 gives cells that hold the text itself, padded
    // with zeros, in place of references.
    const auto col = scalar_column("f", DataType::String, 5);
    const std::uint8_t two[] = {'a', 'b', 0, 0, 0};
    const std::uint8_t full[] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(ssm::decode_scalar(two, col, false), RecordValue("ab"));
    // A full cell has no zero byte, so the end comes from maxlen alone. The byte order flag is
    // expected to make no difference to text.
    EXPECT_EQ(ssm::decode_scalar(full, col, true), RecordValue("abcde"));
    // Invalid UTF-8 is replaced, never refused.
    const std::uint8_t bad[] = {'a', 0xFF, 'b', 0, 0};
    // EF BF BD is U+FFFD in UTF-8. The literal is split because b is a hex digit and would
    // otherwise be read as part of the last escape.
    EXPECT_EQ(ssm::decode_scalar(bad, col, false), RecordValue("a\xEF\xBF\xBD" "b"));
    try {
        ssm::decode_scalar(std::span(full).first(3), col, false);
        FAIL();
    } catch (const SsmError& e) {
        EXPECT_EQ(e.kind(), SsmErrorKind::AipsIo);
        EXPECT_EQ(e.aips_io_kind, AipsIoErrorKind::Truncated);
    }
}

TEST(SsmStrings, StringArrayRecords) {
    // ndim 2, extents 2 (fastest) and 1, word 1, then "a0" and "".
    const auto rec = test::hex("00000002 00000002 00000001 00000001 00000002 6130 00000000");
    const auto [shape, strings] = ssm::decode_string_array_content(rec);
    // Extents are stored fastest first, 2 then 1, and returned slowest first, so the shape reads
    // [1, 2].
    EXPECT_EQ(shape, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(strings, (std::vector<std::string>{"a0", ""}));

    struct Bad {
        std::string hex;
        std::string message;
    };
    // Each message gives the byte position where decoding stopped. In the fourth case two strings
    // are promised: the axes and the word 1 take 12 bytes and the first string 4 + 2, so the
    // length of the second is missing at 18. The last case has three extents of 0x7fff0000, whose
    // product does not fit 64 bits.
    const Bad bad[] = {
        {"ffffffff", "bad string reference: bucket 0, offset 0, length 0"},
        {"00000001 80000000", "bad string reference: bucket 0, offset 4, length 0"},
        {"00000001 00000002", "bad string reference: bucket 0, offset 8, length 0"},
        {"00000001 00000002 00000001 00000002 6130", "bad string reference: bucket 0, offset 18, length 0"},
        {"00000001 00000001 00000001 00000009 6130", "bad string reference: bucket 0, offset 16, length 9"},
        {"00000001 00000001 00000001 fffffff0", "bad string reference: bucket 0, offset 12, length 0"},
        {"00000003 7fff0000 7fff0000 7fff0000 00000001", "bad string reference: bucket 0, offset 16, length 0"},
    };
    for (const auto& b : bad) {
        try {
            ssm::decode_string_array_content(test::hex(b.hex));
            ADD_FAILURE() << b.hex;
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), SsmErrorKind::BadStringRef) << b.hex;
            EXPECT_EQ(e.message(), b.message) << b.hex;
        }
    }
}

// ---------------------------------------------------------------------------
// Arrays

// Column 0: direct Int64 [1] (option 1) at offset 0, 8 bytes a row, span 256;
// column 1: indirect Double arrays at offset 256. 32 rows a bucket, 4 rows.
// Each row r of column 1 holds [r, r + 0.5, r + 0.25] at 16 + 32 r of the array file.
struct ArrayFiles {
    bool be = false;
    SsmHeader header;
    std::vector<std::vector<std::uint8_t>> buckets;
    std::vector<std::uint8_t> array_file;
    // Column 1 starts at 256, which gives column 0 a span of 32 * 8 bytes. Both an inline Int64
    // and an 8-byte reference need exactly that, so size alone cannot tell the two layouts apart.
    StandardStMan blob{"SSM", {0, 256}, {0, 0}};
    ColumnDesc direct = array_column("d", DataType::Int64, std::vector<std::int64_t>{1}, 1);
    ColumnDesc indirect = array_column("v", DataType::Double, std::nullopt, 0);

    explicit ArrayFiles(bool big_endian = false) : be(big_endian) {
        header.big_endian = be;
        header.bucket_size = 512;
        header.nr_idx_buckets = 1;
        header.first_idx_bucket = 1;
        header.nr_indices = 1;
        // The index covers the 32 rows of the bucket, though only rows 0 to 3 get cells; the
        // others stay zero.
        const std::uint64_t last[] = {31};
        const std::uint32_t nums[] = {0};
        const auto idx = ssm::encode_ssm_index(be, 32, 2, last, nums);
        header.index_length = static_cast<std::uint32_t>(idx.size());
        std::vector<std::uint8_t> cells(512, 0);
        array_file.assign(16, 0);
        for (std::uint32_t r = 0; r < 4; ++r) {
            test::put_u64(cells, 8 * r, 100 + r, be);
            // Taken before the record is appended, so the cell points to its start. A record is 4
            // + 4 + 3 * 8 = 32 bytes, which puts the four at 16, 48, 80 and 112 and makes the file
            // 144 bytes long. The error tests below rely on these numbers.
            const auto at = array_file.size();
            test::put_u64(cells, 256 + 8 * r, at, be);
            test::put_u32(array_file, at, 1, be);
            test::put_u32(array_file, at + 4, 3, be);
            for (int k = 0; k < 3; ++k) {
                std::uint8_t b[8];
                store<double>(b, r + (k == 0 ? 0.0 : k == 1 ? 0.5 : 0.25), !be);
                array_file.insert(array_file.end(), b, b + 8);
            }
        }
        buckets = {cells, index_bucket(-1, idx)};
    }
    void write(const TempDir& dir, std::uint32_t seq = 0) const {
        test::write_file(dir / fmt::format("table.f{}", seq), make_ssm_file(header, buckets));
        test::write_file(dir / fmt::format("table.f{}i", seq), array_file);
    }
    // Rewrite column 0 in the older layout: each cell references a record of shape [1].
    void as_references() {
        for (std::uint32_t r = 0; r < 4; ++r) {
            // The records go after those of column 1, at 144, 160, 176 and 192, 16 bytes each.
            // They hold 200 + r where the inline cells held 100 + r, so the value read shows which
            // layout was taken.
            const auto at = array_file.size();
            test::put_u64(buckets[0], 8 * r, at, be);
            test::put_u32(array_file, at, 1, be);
            test::put_u32(array_file, at + 4, 1, be);
            test::put_u64(array_file, at + 8, 200 + r, be);
        }
    }
};

ArrayValue int64_cell(std::int64_t v) { return ArrayValue{{1}, std::vector<std::int64_t>{v}}; }

TEST(SsmArrays, DirectCellBesideIndirectColumnReadsExactly) {
    for (const bool be : {false, true}) {
        TempDir dir;
        ArrayFiles f(be);
        f.write(dir);
        const auto file = StandardStManFile::open(dir.path(), 0, be);
        // Row 0 holds 100: inside the array file, but no record of shape [1] lies there.
        EXPECT_TRUE(file.direct_cells_inline(f.blob, 0, f.direct));
        for (std::uint32_t r = 0; r < 4; ++r) {
            EXPECT_EQ(ssm::read_array_cell(file, f.blob, 0, f.direct, r), RecordValue(int64_cell(100 + r)));
            EXPECT_EQ(ssm::read_array_cell(file, f.blob, 1, f.indirect, r),
                      RecordValue(ArrayValue{{3}, std::vector<double>{r + 0.0, r + 0.5, r + 0.25}}));
        }
        EXPECT_FALSE(file.direct_cells_inline(f.blob, 1, f.indirect));
    }
}

TEST(SsmArrays, OlderReferenceLayoutOfDirectCells) {
    TempDir dir;
    ArrayFiles f;
    f.as_references();
    f.write(dir);
    {
        const auto file = StandardStManFile::open(dir.path(), 0, false);
        EXPECT_FALSE(file.direct_cells_inline(f.blob, 0, f.direct));
        for (std::uint32_t r = 0; r < 4; ++r)
            EXPECT_EQ(ssm::read_array_cell(file, f.blob, 0, f.direct, r), RecordValue(int64_cell(200 + r)));
    }
    // Each condition of the reference layout, broken alone, makes the cells inline.
    const std::vector<std::pair<const char*, std::function<void(ArrayFiles&)>>> breaks = {
        {"array file of version 1", [](ArrayFiles& g) { test::put_u32(g.array_file, 0, 1, false); }},
        {"array file of 3 bytes", [](ArrayFiles& g) { g.array_file.resize(3); }},
        {"span of 248 bytes", [](ArrayFiles& g) { g.blob.column_offsets = {0, 248}; }},
        {"rows per bucket 31",
         [](ArrayFiles& g) {
             // Row 30 as last row keeps the index consistent with 31 rows, so only the row count
             // breaks the layout: the 256-byte span is no longer 8 bytes per row.
             const std::uint64_t last[] = {30};
             const std::uint32_t nums[] = {0};
             g.buckets[1] = index_bucket(-1, ssm::encode_ssm_index(false, 31, 2, last, nums));
         }},
        {"reference below 16", [](ArrayFiles& g) { test::put_u64(g.buckets[0], 0, 8, false); }},
        {"reference past the file", [](ArrayFiles& g) { test::put_u64(g.buckets[0], 0, 1u << 20, false); }},
        {"record of another shape",
         [](ArrayFiles& g) { test::put_u32(g.array_file, g.array_file.size() - 4 * 16 + 4, 2, false); }},
        {"record cut by the file end",
         [](ArrayFiles& g) {
             // Adds 12 of the 16 bytes a record needs: one axis, extent 1 and half of the value.
             // The shape matches, so only the end of the file gives it away.
             const auto at = g.array_file.size();
             test::put_u32(g.array_file, at, 1, false);
             test::put_u32(g.array_file, at + 4, 1, false);
             test::put_u32(g.array_file, at + 8, 7, false);
             test::put_u64(g.buckets[0], 0, at, false);
         }},
    };
    for (const auto& [name, edit] : breaks) {
        SCOPED_TRACE(name);
        TempDir d2;
        ArrayFiles g;
        // as_references runs first because an edit counts back from the end of the array file: 4 *
        // 16 bytes before it starts the record of row 0, and 4 bytes further lies its extent.
        g.as_references();
        edit(g);
        g.write(d2);
        const auto file = StandardStManFile::open(d2.path(), 0, false);
        EXPECT_TRUE(file.direct_cells_inline(g.blob, 0, g.direct));
    }

    // With cells of other than 8 bytes only references fit a 256-byte span:
    // a Float [1] column (4-byte inline cells) whose row 0 references a
    // matching record reads by reference, and without rows no check is made.
    TempDir d3;
    ArrayFiles g;
    g.as_references();
    for (std::uint32_t r = 0; r < 4; ++r) {
        // The four records are the last 64 bytes, so row r starts 16 * (4 - r) before the end.
        // Only the first 4 of the 8 value bytes are replaced, as a Float [1] needs no more.
        const auto at = g.array_file.size() - 16 * (4 - r);
        std::uint8_t b[4];
        store<float>(b, 1.5f + static_cast<float>(r), true);
        test::put_u32(g.array_file, at + 8, load_le<std::uint32_t>(b), false);
    }
    g.write(d3);
    const auto file = StandardStManFile::open(d3.path(), 0, false);
    auto fcol = array_column("d", DataType::Float, std::vector<std::int64_t>{1}, 1);
    // Inline Float cells would take 32 * 4 = 128 bytes, half the span of 256. Row 2 then reads 1.5
    // + 2 = 3.5 from its record.
    EXPECT_FALSE(file.direct_cells_inline(g.blob, 0, fcol));
    EXPECT_EQ(ssm::read_array_cell(file, g.blob, 0, fcol, 2),
              RecordValue(ArrayValue{{1}, std::vector<float>{3.5f}}));
}

TEST(SsmArrays, DirectBoolBitsAndReferenceCounts) {
    // A direct Bool [3, 2] column at row 5 of a bucket starting at row 0 takes
    // bits 30..35 of its area: byte 3 from bit 6, two bytes.
    TempDir dir;
    ArrayFiles f;
    f.write(dir);
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    const auto bits = file.cell_bits(0, 256, 5, 6);
    EXPECT_EQ(bits.bit, 6u);
    EXPECT_EQ(bits.bytes.size(), 2u);
    EXPECT_EQ(bits.bytes.data(), file.data().data() + 512 + 256 + 3);

    // Write the bits of a Bool [3, 2] column over column 0 and read them back.
    ArrayFiles g;
    g.array_file.clear();  // no array file: direct cells are inline
    std::fill(g.buckets[0].begin(), g.buckets[0].begin() + 256, 0);
    g.buckets[0][3] = 0b1100'0000;  // bits 30, 31 (row 5: elements 0, 1)
    g.buckets[0][4] = 0b0000'1001;  // bits 32, 35 (row 5: elements 2, 5)
    TempDir d2;
    // Written directly, as ArrayFiles::write would also create the array file.
    test::write_file(d2 / "table.f0", make_ssm_file(g.header, g.buckets));
    const auto bfile = StandardStManFile::open(d2.path(), 0, false);
    const auto bcol = array_column("m", DataType::Bool, std::vector<std::int64_t>{3, 2}, 1);
    // The fixed shape {3, 2} comes back as [2, 3], with the elements in stored order; bits 33 and
    // 34 are the two false ones. Row 4 takes bits 24 to 29, which share byte 3 with row 5 and must
    // stay false.
    EXPECT_EQ(ssm::read_array_cell(bfile, g.blob, 0, bcol, 5),
              RecordValue(ArrayValue{{2, 3}, std::vector<bool>{true, true, true, false, false, true}}));
    EXPECT_EQ(ssm::read_array_cell(bfile, g.blob, 0, bcol, 4),
              RecordValue(ArrayValue{{2, 3}, std::vector<bool>(6, false)}));

    // An array file of non-zero version carries a reference count before each record.
    ArrayFiles h;
    std::vector<std::uint8_t> counted(16, 0);
    // The first word is the version. Each cell offset points to the count and the record follows 4
    // bytes later, so the entries of 36 bytes start at 16, 52, 88 and 124.
    test::put_u32(counted, 0, 2, false);
    for (std::uint32_t r = 0; r < 4; ++r) {
        const auto old_at = 16 + 32 * r;
        const auto at = counted.size();
        test::put_u64(h.buckets[0], 256 + 8 * r, at, false);
        test::put_u32(counted, at, 1, false);
        counted.insert(counted.end(), h.array_file.begin() + old_at, h.array_file.begin() + old_at + 32);
    }
    h.array_file = counted;
    TempDir d3;
    h.write(d3);
    const auto hfile = StandardStManFile::open(d3.path(), 0, false);
    EXPECT_EQ(ssm::read_array_cell(hfile, h.blob, 1, h.indirect, 2),
              RecordValue(ArrayValue{{3}, std::vector<double>{2.0, 2.5, 2.25}}));
    // A non-zero version also rules out the older reference layout, so column 0 is inline.
    EXPECT_TRUE(hfile.direct_cells_inline(h.blob, 0, h.direct));
}

TEST(SsmArrays, EmptyReferencesAndArrayErrors) {
    TempDir dir;
    ArrayFiles f;
    test::put_u64(f.buckets[0], 256 + 8, 0, false);  // row 1: no array
    // 12-byte string references at offset 400: (80, 0, 112), (5, -1, 3), (5, 0, 0).
    const std::int32_t string_refs[] = {80, 0, 112, 5, -1, 3, 5, 0, 0};
    // These bytes overlay the cells of column 1 from row (400 - 256) / 8 = 18 on, which no check
    // below reads.
    for (std::size_t i = 0; i < 9; ++i)
        test::put_u32(f.buckets[0], 400 + 4 * i, static_cast<std::uint32_t>(string_refs[i]), false);
    f.write(dir);
    const auto file = StandardStManFile::open(dir.path(), 0, false);
    // Offset 0 gives an array without axes or elements, not an error, and its element type still
    // follows the column: Char yields bytes.
    EXPECT_EQ(ssm::read_array_cell(file, f.blob, 1, f.indirect, 1), RecordValue(ArrayValue{{}, std::vector<double>{}}));
    auto chars = array_column("c", DataType::Char, std::nullopt, 0);
    EXPECT_EQ(ssm::read_array_cell(file, f.blob, 1, chars, 1),
              RecordValue(ArrayValue{{}, std::vector<std::uint8_t>{}}));

    const auto expect_error = [](const std::function<void()>& read, SsmErrorKind kind, const std::string& message) {
        try {
            read();
            ADD_FAILURE() << "no error: " << message;
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(e.message(), message);
        }
    };
    // Builds a fresh pair of files with one edit and reads row 0 of column 1. write() makes both
    // files, so a missing array file is had by removing it afterwards.
    const auto read_row0 = [&](const std::function<void(ArrayFiles&)>& edit, std::uint32_t seq = 0,
                               bool array_file = true) {
        TempDir d;
        ArrayFiles g;
        edit(g);
        g.write(d, seq);
        if (!array_file) std::filesystem::remove(d / fmt::format("table.f{}i", seq));
        const auto opened = StandardStManFile::open(d.path(), seq, false);
        return ssm::read_array_cell(opened, g.blob, 1, g.indirect, 0);
    };
    const auto ref = [](std::int64_t r) {
        // r is captured by value because the returned function outlives this call.
        return [r](ArrayFiles& g) { test::put_u64(g.buckets[0], 256, static_cast<std::uint64_t>(r), false); };
    };
    // 16 is the correct offset of row 0, so the missing file is the only cause of the error.
    // Sequence number 3 shows up in the file name of the message.
    expect_error([&] { read_row0(ref(16), 3, false); }, SsmErrorKind::ArrayFileMissing,
                 "array column v needs the table.f3i array index file, which is missing");
    expect_error([&] { read_row0(ref(144)); }, SsmErrorKind::ArrayRefOutside,
                 "array reference 144 falls outside the array index file (len 144)");
    expect_error([&] { read_row0(ref(-8)); }, SsmErrorKind::ArrayRefOutside,
                 "array reference -8 falls outside the array index file (len 144)");
    // A record whose elements run past the end, or whose extents overflow.
    expect_error(
        [&] {
            read_row0([](ArrayFiles& g) {
                // The record of row 3 starts at 112 and its extent word lies at 116. Four doubles
                // would need 8 + 32 = 40 bytes, but 144 - 112 = 32 remain.
                test::put_u32(g.array_file, 116, 4, false);
                test::put_u64(g.buckets[0], 256, 112, false);
            });
        },
        SsmErrorKind::ArrayRefOutside, "array reference 112 falls outside the array index file (len 144)");
    expect_error(
        [&] {
            read_row0([](ArrayFiles& g) {
                // Three axes of 0xFFFF0000 elements: the product does not fit 64 bits, so the size
                // check cannot rest on a plain multiplication.
                test::put_u32(g.array_file, 16, 3, false);
                for (int k = 0; k < 3; ++k) test::put_u32(g.array_file, 20 + 4 * k, 0xFFFF0000u, false);
            });
        },
        SsmErrorKind::ArrayRefOutside, "array reference 16 falls outside the array index file (len 144)");
    // Extents that run past the end of the array file.
    expect_error([&] { read_row0(ref(140)); }, SsmErrorKind::CellOutside,
                 "cell at offset 144 (len 4) falls outside bucket 0");

    auto strs = array_column("s", DataType::String, std::nullopt, 0);
    const StandardStMan sblob{"SSM", {400}, {0}};
    expect_error([&] { ssm::read_array_cell(file, sblob, 0, strs, 0); }, SsmErrorKind::NoSuchBucket,
                 "index says bucket 80 but the file has no such bucket");
    expect_error([&] { ssm::read_array_cell(file, sblob, 0, strs, 1); }, SsmErrorKind::BadStringRef,
                 "bad string reference: bucket 5, offset -1, length 3");
    // Length 0 settles the result before the bucket matters: bucket 5 does not exist, yet an empty
    // array comes back.
    EXPECT_EQ(ssm::read_array_cell(file, sblob, 0, strs, 2), RecordValue(ArrayValue{{}, std::vector<std::string>{}}));
    auto tables = array_column("t", DataType::Table, std::nullopt, 0);
    expect_error([&] { ssm::read_array_cell(file, f.blob, 1, tables, 0); }, SsmErrorKind::ElementTypeUnsupported,
                 "array elements of type Table are not supported in the array index file yet");

    const std::uint8_t seven[7] = {};
    // Two Ints need 8 bytes; 7 / 4 gives one whole element.
    expect_error([&] { ssm::decode_array_elements(false, DataType::Int, {2}, 2, seven); },
                 SsmErrorKind::ArrayTruncated, "array element region is truncated: 2 elements promised, 1 present");
    expect_error([&] { ssm::decode_array_elements(false, DataType::Bool, {9}, 9, std::span(seven).first(1)); },
                 SsmErrorKind::ArrayTruncated, "array element region is truncated: 9 elements promised, 8 present");
    expect_error([&] { ssm::decode_array_elements(false, DataType::String, {1}, 1, seven); },
                 SsmErrorKind::ElementTypeUnsupported,
                 "array elements of type String are not supported in the array index file yet");
}

TEST(SsmArrays, ElementDecodingOfEveryType) {
    // Elements in file byte order; the count is the byte length over the
    // element size, and the shape is kept as given.
    const auto le = test::hex("0100 0200 ffff");
    EXPECT_EQ(ssm::decode_array_elements(false, DataType::Short, {3}, 3, le),
              RecordValue(ArrayValue{{3}, std::vector<std::int16_t>{1, 2, -1}}));
    EXPECT_EQ(ssm::decode_array_elements(true, DataType::UShort, {3}, 3, le),
              RecordValue(ArrayValue{{3}, std::vector<std::uint16_t>{0x100, 0x200, 0xffff}}));
    const auto c = test::hex("3f800000 c0000000");
    // 3f800000 is 1.0 and c0000000 is -2.0 as big-endian floats, so the same 8 bytes serve as one
    // Complex, real part first, or as two Floats.
    EXPECT_EQ(ssm::decode_array_elements(true, DataType::Complex, {1}, 1, c),
              RecordValue(ArrayValue{{1}, std::vector<Complex>{{1.0f, -2.0f}}}));
    EXPECT_EQ(ssm::decode_array_elements(true, DataType::Float, {2}, 2, c),
              RecordValue(ArrayValue{{2}, std::vector<float>{1.0f, -2.0f}}));
    EXPECT_EQ(ssm::decode_array_elements(false, DataType::Char, {2}, 2, std::span(c).first(2)),
              RecordValue(ArrayValue{{2}, std::vector<std::uint8_t>{0x3f, 0x80}}));
    // Bits run from the lowest up: 01 sets element 0, and 02 in the second byte sets element 9.
    EXPECT_EQ(ssm::decode_array_elements(false, DataType::Bool, {10}, 10, test::hex("01 02")),
              RecordValue(ArrayValue{{10}, std::vector<bool>{true, false, false, false, false, false, false, false,
                                                             false, true}}));
    // Bytes 4 to 7 are c0 00 00 00. Position 5 would need bytes 5 to 8 of an 8-byte buffer, so it
    // throws.
    EXPECT_EQ(ssm::u32_at(c, 4, false), 0x000000c0u);
    EXPECT_EQ(ssm::u32_at(c, 4, true), 0xc0000000u);
    EXPECT_THROW(ssm::u32_at(c, 5, false), SsmError);
}

}  // namespace
}  // namespace vornakel
