// In-place growth of StandardStMan files, checked from outside: bytes and
// lengths of the data and array files, and what a fresh reader finds.

#include <chrono>
#include <complex>
#include <functional>
#include <future>
#include <set>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/arrayfile.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/column_block.hpp"
#include "core/table/patch.hpp"
#include "core/table/tabledat.hpp"
#include "grow_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using Bytes = std::vector<std::uint8_t>;
using test::hex;
using test::read_file;
using test::write_file;

namespace {

// A maxlen of 0 means a String of any length; a positive one fixes the length of its cells in
// bytes. Other types leave it at 0.
ColumnDesc scalar(std::string name, DataType type, RecordValue def, std::int32_t maxlen = 0) {
    ColumnDesc d;
    d.name = std::move(name);
    d.data_manager_type = "StandardStMan";
    d.data_type = type;
    d.maxlen = maxlen;
    d.kind.v = ColumnKind::Scalar{std::move(def)};
    return d;
}

// Without a shape the column is free-shaped and its ndim becomes -1. Option 0 keeps the values in
// records of the array file, while the tests below pass 5 for arrays stored directly in the
// bucket.
ColumnDesc array(std::string name, DataType type, std::optional<std::vector<std::int64_t>> shape, int option = 0) {
    ColumnDesc d;
    d.name = std::move(name);
    d.data_manager_type = "StandardStMan";
    d.data_type = type;
    d.option = option;
    // Must come before the move of shape below, which leaves the vector's size unusable.
    d.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    d.shape = std::move(shape);
    d.kind.v = ColumnKind::Array{};
    return d;
}

// A StandardStMan file laid out by hand: data buckets 0 .. k - 1 of R rows
// each, then `chain` index buckets.
struct Layout {
    bool be = false;
    std::uint32_t bucket_size = 256;
    std::uint32_t rows_per_bucket = 10;
    std::vector<ColumnDesc> columns;
    // The byte position of each column's cells inside a bucket. Nothing here checks them, so a
    // layout has to leave room for rows_per_bucket cells per column: ten Int cells at 0 end at 40.
    std::vector<std::uint32_t> offsets;
    std::uint64_t rows = 0;
    // How many buckets the index is spread over. It has to be large enough for the encoded index,
    // and may be larger, which leaves spare buckets at the end of the chain.
    std::uint32_t chain = 1;
    // Writes the cells of rows first .. first + n - 1 into a bucket.
    std::function<void(Bytes& bucket, std::uint64_t first, std::uint64_t n)> fill;
};

// Writes table.f0 as a 512-byte header, the data buckets and the index buckets, in that order, and
// returns the blob a reader needs along with it. No array file is made, so cells of indirect
// arrays hold 0 unless fill sets them.
StandardStMan write_ssm(const std::filesystem::path& dir, const Layout& l) {
    const std::uint64_t R = l.rows_per_bucket;
    // Rounds up: 25 rows at 10 per bucket give (25 + 9) / 10 = 3 data buckets. With no rows there
    // are none, and the index starts in bucket 0.
    const std::uint64_t k = (l.rows + R - 1) / R;
    std::vector<std::uint64_t> last;
    std::vector<std::uint32_t> numbers;
    Bytes file(512 + k * l.bucket_size, 0);
    for (std::uint64_t b = 0; b < k; ++b) {
        const std::uint64_t first = b * R;
        const std::uint64_t n = std::min(R, l.rows - first);
        Bytes bucket(l.bucket_size, 0);
        if (l.fill) l.fill(bucket, first, n);
        std::copy(bucket.begin(), bucket.end(), file.begin() + 512 + b * l.bucket_size);
        // The index keeps the last row of each bucket, not its row count. For 25 rows that is 9,
        // 19 and 24, so the final entry tells how many rows the file holds.
        last.push_back(first + n - 1);
        numbers.push_back(static_cast<std::uint32_t>(b));
    }
    const Bytes index = ssm::encode_ssm_index(l.be, l.rows_per_bucket, static_cast<std::uint32_t>(l.columns.size()),
                                              last, numbers);
    // Each index bucket starts with two 4-byte words, which leaves the bucket size less 8 for
    // index bytes: 56 for a bucket of 64.
    const std::size_t C = l.bucket_size - 8;
    for (std::uint32_t j = 0; j < l.chain; ++j) {
        Bytes bucket(l.bucket_size, 0);
        store_be<std::int32_t>(bucket.data(), -1);
        // The second word names the next bucket of the chain, and -1 ends it. Both words are
        // big-endian even in a little-endian file, and the leading -1 is what later tests use to
        // tell index buckets from data buckets.
        store_be<std::int32_t>(bucket.data() + 4, j + 1 < l.chain ? static_cast<std::int32_t>(k + j + 1) : -1);
        // Both ends are clamped to the index size, so a spare chain bucket past the end of the
        // index copies nothing and keeps zeros behind its two words.
        const std::size_t from = std::min(index.size(), j * C), to = std::min(index.size(), (j + 1) * C);
        std::copy(index.begin() + from, index.begin() + to, bucket.begin() + 8);
        file.insert(file.end(), bucket.begin(), bucket.end());
    }
    SsmHeader h;
    h.big_endian = l.be;
    h.bucket_size = l.bucket_size;
    h.n_buckets = static_cast<std::uint32_t>(k + l.chain);
    h.nr_idx_buckets = l.chain;
    h.first_idx_bucket = static_cast<std::int32_t>(k);
    // A single index bucket is addressed by an offset just behind its two words. An offset of 0
    // stands for an index that runs through the chain, and the damaged headers below switch to it
    // for that reason.
    h.idx_bucket_offset = l.chain == 1 ? 8 : 0;
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.nr_indices = 1;
    const Bytes head = ssm::encode_ssm_header(h);
    std::copy(head.begin(), head.end(), file.begin());
    write_file(dir / "table.f0", file);
    // The zeros map every column to index 0, the only one this file has.
    return StandardStMan{"SSM", l.offsets, std::vector<std::uint32_t>(l.offsets.size(), 0)};
}

// An Int column "i" (row r holds 1000 + r, default 7) at offset 0 and a
// Bool column "b" (row r holds r odd, default true) after it.
Layout int_bool(std::uint64_t rows, bool be = false, bool bool_default = true) {
    Layout l;
    l.be = be;
    l.rows = rows;
    l.columns = {scalar("i", DataType::Int, RecordValue(std::int32_t{7})),
                 scalar("b", DataType::Bool, RecordValue(bool_default))};
    // Ten Int cells of 4 bytes fill bytes 0 to 39, and ten Bool bits then take bytes 40 and 41.
    l.offsets = {0, 40};
    l.fill = [be](Bytes& bucket, std::uint64_t first, std::uint64_t n) {
        for (std::uint64_t j = 0; j < n; ++j) {
            store<std::int32_t>(bucket.data() + 4 * j, static_cast<std::int32_t>(1000 + first + j), !be);
            // Bits are numbered from the least significant one. Row 13 is cell 3 of bucket 1, so
            // it sets bit 3 of byte 40 there. Bits are only ever set, which relies on the bucket
            // starting out zeroed.
            if ((first + j) % 2) bucket[40 + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
        }
    };
    return l;
}

// Grows from d stored rows to n rows in total, so n is not the number of rows to add. With dry set
// the call only answers whether growth in place is possible.
bool grow_file(const std::filesystem::path& dir, const Layout& l, const StandardStMan& blob, std::uint64_t d,
               std::uint64_t n, bool dry = false) {
    return grow::ssm_grow(dir, 0, l.be, blob, l.columns, d, n, dry);
}

RecordValue cell(const std::filesystem::path& dir, const Layout& l, const StandardStMan& blob, std::size_t c,
                 std::uint64_t row) {
    // Opened anew for each call, so the value comes from the file as it is now and not from a
    // reader made before the growth.
    const auto f = StandardStManFile::open(dir, 0, l.be);
    if (l.columns[c].kind.is_array()) return ssm::read_array_cell(f, blob, c, l.columns[c], row);
    return ssm::read_scalar_cell(f, blob, c, l.columns[c], row);
}

// The Int and Bool values of rows 0 .. n - 1 as the fresh reader finds them.
std::vector<std::pair<std::int32_t, bool>> int_bool_rows(const std::filesystem::path& dir, const Layout& l,
                                                          const StandardStMan& blob, std::uint64_t n) {
    const auto f = StandardStManFile::open(dir, 0, l.be);
    std::vector<std::pair<std::int32_t, bool>> out;
    for (std::uint64_t r = 0; r < n; ++r)
        out.emplace_back(ssm::read_scalar_cell(f, blob, 0, l.columns[0], r).as<std::int32_t>(),
                         ssm::read_scalar_cell(f, blob, 1, l.columns[1], r).as<bool>());
    return out;
}
// Stored rows follow the pattern of int_bool and later ones hold the defaults. With 25 stored
// rows, row 24 is expected as (1024, false) and row 25 as (7, true).
std::vector<std::pair<std::int32_t, bool>> int_bool_expected(std::uint64_t stored, std::uint64_t n, bool def = true) {
    std::vector<std::pair<std::int32_t, bool>> out;
    for (std::uint64_t r = 0; r < n; ++r)
        out.emplace_back(r < stored ? static_cast<std::int32_t>(1000 + r) : 7, r < stored ? r % 2 == 1 : def);
    return out;
}

}  // namespace

TEST(SsmGrow, FillsTheLastBucketInPlaceThenAppendsBuckets) {
    struct Case {
        std::uint64_t rows;
        std::vector<std::uint64_t> last_rows;
        std::vector<std::uint32_t> buckets;
        std::uint32_t n_buckets;
    };
    // R = 10, 25 rows: buckets 0..2 (the last holding rows 20..24), index in 3.
    const Case cases[] = {
        {27, {9, 19, 26}, {0, 1, 2}, 4},     // into the last bucket, nothing added
        {40, {9, 19, 29, 39}, {0, 1, 2, 4}, 5},  // filled to 29, one new bucket
    };
    for (const bool be : {false, true}) {
        for (const auto& c : cases) {
            test::TempDir dir;
            const Layout l = int_bool(25, be);
            const auto blob = write_ssm(dir.path(), l);
            const Bytes before = read_file(dir / "table.f0");
            const auto ino = test::inode_of(dir / "table.f0");
            // The dry run must say yes without touching the file; the real run then has to agree
            // with it.
            ASSERT_TRUE(grow_file(dir.path(), l, blob, 25, c.rows, true));
            EXPECT_EQ(read_file(dir / "table.f0"), before);
            ASSERT_TRUE(grow_file(dir.path(), l, blob, 25, c.rows));
            EXPECT_EQ(test::inode_of(dir / "table.f0"), ino);
            const auto f = StandardStManFile::open(dir.path(), 0, be);
            EXPECT_EQ(f.indexes()[0].last_rows, c.last_rows);
            EXPECT_EQ(f.indexes()[0].bucket_numbers, c.buckets);
            EXPECT_EQ(f.header().n_buckets, c.n_buckets);
            // The index stays in bucket 3 when data is added. New data buckets get numbers behind
            // it, which is why the 40-row case lists bucket 4 after bucket 2.
            EXPECT_EQ(f.header().first_idx_bucket, 3);
            const Bytes after = read_file(dir / "table.f0");
            // Nothing but whole buckets is added: 27 rows keep 512 + 4 * 256 = 1536 bytes, and 40
            // rows need one more bucket, 1792 bytes.
            EXPECT_EQ(after.size(), 512 + c.n_buckets * 256u);
            EXPECT_EQ(int_bool_rows(dir.path(), l, blob, c.rows), int_bool_expected(25, c.rows));
            // Buckets 0 and 1 are untouched; in bucket 2 only the cells of the
            // new rows change: Int cells 5.. and Bool bits 5..
            test::expect_changes_within(before, after,
                                        {{0, 512},
                                         {512 + 2 * 256 + 5 * 4, 512 + 2 * 256 + 42},
                                         {512 + 3 * 256, 512 + 4 * 256}},
                                        "fill");
            // Checked separately although the ranges above leave these buckets out, since full
            // buckets have no reason to be rewritten.
            EXPECT_TRUE(std::equal(before.begin() + 512, before.begin() + 512 + 2 * 256, after.begin() + 512));
        }
    }
}

TEST(SsmGrow, AFileWithoutRowsGetsAllRowsInNewBuckets) {
    test::TempDir dir;
    const Layout l = int_bool(0);
    const auto blob = write_ssm(dir.path(), l);  // the index alone, in bucket 0
    ASSERT_TRUE(grow_file(dir.path(), l, blob, 0, 23));
    const auto f = StandardStManFile::open(dir.path(), 0, false);
    EXPECT_EQ(f.indexes()[0].last_rows, (std::vector<std::uint64_t>{9, 19, 22}));
    // Bucket 0 is taken by the index, so the data starts at bucket 1. The last bucket holds rows
    // 20 to 22 only, and its entry says 22, not 29.
    EXPECT_EQ(f.indexes()[0].bucket_numbers, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(f.header().first_idx_bucket, 0);
    EXPECT_EQ(int_bool_rows(dir.path(), l, blob, 23), int_bool_expected(0, 23));
}

TEST(SsmGrow, BoolDefaultsSetOrClearTheirBits) {
    for (const bool def : {true, false}) {
        test::TempDir dir;
        Layout l = int_bool(5, false, def);
        // A copy of the original filler, taken before l.fill is replaced. The new lambda would
        // call itself if it went through l.fill.
        auto fill = l.fill;
        // Stale bits in the free rows of the last bucket must not show through.
        l.fill = [fill](Bytes& bucket, std::uint64_t first, std::uint64_t n) {
            fill(bucket, first, n);
            // Rows 0 to 4 are stored, so bits 5 to 7 of byte 40 and bits 0 and 1 of byte 41 belong
            // to the free rows 5 to 9. Setting them shows that a false default really clears bits
            // instead of assuming zeros.
            bucket[40] |= 0xe0;
            bucket[41] = 0xff;
        };
        const auto blob = write_ssm(dir.path(), l);
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 5, 25));
        const Bytes after = read_file(dir / "table.f0");
        EXPECT_EQ(after[512 + 40] & 0xe0, def ? 0xe0 : 0x00);
        EXPECT_EQ(after[512 + 41] & 0x03, def ? 0x03 : 0x00);
        EXPECT_EQ(after[512 + 41] & 0xfc, 0xfc);  // bits past the bucket's rows stay as they were
        // The index occupies bucket 1, so the first new data bucket is number 2. It holds rows 10
        // to 19, and byte 40 covers the first eight of them.
        EXPECT_EQ(after[512 + 256 * 2 + 40], def ? 0xff : 0x00);  // a new bucket: rows 0..7
        EXPECT_EQ(int_bool_rows(dir.path(), l, blob, 25), int_bool_expected(5, 25, def));
    }
}

TEST(SsmGrow, StringDefaults) {
    // A fixed-length String of 4 bytes takes its default cut to 4; a
    // variable-length one keeps up to 8 bytes in the reference; a longer
    // default is left to the caller: an empty reference.
    auto layout = [](ColumnDesc s) {
        Layout l;
        l.rows = 3;
        l.columns = {std::move(s)};
        l.offsets = {0};
        return l;
    };
    {
        test::TempDir dir;
        const Layout l = layout(scalar("s", DataType::String, RecordValue(std::string("abcdef")), 4));
        const auto blob = write_ssm(dir.path(), l);
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 3, 12));
        const Bytes after = read_file(dir / "table.f0");
        // Cells of this column are 4 bytes wide. Row 3 is the first new row and lies in the bucket
        // that already existed, at bytes 12 to 15.
        EXPECT_EQ(Bytes(after.begin() + 512 + 4 * 3, after.begin() + 512 + 4 * 4), hex("61626364"));
        // Row 11 lies in a newly added bucket, so both ways of writing a default are covered.
        EXPECT_EQ(cell(dir.path(), l, blob, 0, 11).as<std::string>(), "abcd");
    }
    {
        test::TempDir dir;
        // Exactly 8 bytes, the longest text that still fits into the cell itself.
        const Layout l = layout(scalar("s", DataType::String, RecordValue(std::string("12345678"))));
        const auto blob = write_ssm(dir.path(), l);
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 3, 12));
        EXPECT_EQ(cell(dir.path(), l, blob, 0, 11).as<std::string>(), "12345678");
    }
    {
        test::TempDir dir;
        // One byte more than the cell can hold, which moves the text out to string buckets. Growth
        // in place does not write those.
        const Layout l = layout(scalar("s", DataType::String, RecordValue(std::string("123456789"))));
        // This is how the caller learns that it still has to put the default into the new rows
        // itself.
        EXPECT_TRUE(grow::ssm_default_in_string_buckets(l.columns[0]));
        const auto blob = write_ssm(dir.path(), l);
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 3, 12));
        const Bytes after = read_file(dir / "table.f0");
        // Variable-length cells are 12 bytes each, so the range starts at row 3 of the first
        // bucket. It runs a little past the tenth cell, into bytes that were zero from the start.
        EXPECT_EQ(Bytes(after.begin() + 512 + 12 * 3, after.begin() + 512 + 12 * 12), Bytes(12 * 9, 0));
        EXPECT_EQ(cell(dir.path(), l, blob, 0, 11).as<std::string>(), "");
    }
}

TEST(SsmGrow, IndirectArraysGetTheirOwnRecordsOrNone) {
    // (byte order, whether the array file keeps a reference count before
    // each record); rows 2..9 fill the last bucket, the rest go into new
    // buckets, the last of them partly filled.
    const std::pair<bool, bool> files[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    constexpr std::uint64_t stored = 2, grown = 34;
    for (const auto& [be, counted] : files) {
        SCOPED_TRACE(std::string(be ? "big-endian" : "little-endian") + (counted ? ", counted records" : ""));
        test::TempDir dir;
        Layout l;
        l.be = be;
        l.rows = stored;
        l.columns = {array("fixed", DataType::Float, std::vector<std::int64_t>{3}),
                     array("free", DataType::Float, std::nullopt)};
        // An indirect array takes 8 bytes per cell, the position of its record in the array file.
        // Ten of them end at byte 80, where the second column begins.
        l.offsets = {0, 80};
        const auto blob = write_ssm(dir.path(), l);  // no array file yet: cells hold 0
        if (counted) {
            // The start of an array file with counted records: a 4-byte version, here 1, then an
            // 8-byte length word that covers these 16 bytes themselves. Growth must recognise the
            // version and keep to its record form.
            Bytes head(16, 0);
            store<std::uint32_t>(head.data(), 1, !be);
            store<std::int64_t>(head.data() + 4, 16, !be);
            write_file(dir / "table.f0i", head);
        }
        ASSERT_TRUE(grow_file(dir.path(), l, blob, stored, grown));
        // Each new row has its own 3-element zero record, one after another.
        const std::size_t stride = 20 + (counted ? 4 : 0);
        const Bytes arr = read_file(dir / "table.f0i");
        ASSERT_EQ(arr.size(), 16u + (grown - stored) * stride);
        // The length word says how far the file is in use. Were it left behind, the next record
        // would be appended on top of the new ones.
        EXPECT_EQ(load<std::int64_t>(arr.data() + 4, !be), static_cast<std::int64_t>(arr.size()));
        const Bytes rec = be ? hex("00000001 00000003") : hex("01000000 03000000");
        for (std::size_t r = 0; r < grown - stored; ++r) {
            std::size_t at = 16 + stride * r;
            if (counted) {
                EXPECT_EQ(load<std::uint32_t>(arr.data() + at, !be), 1u) << r;
                at += 4;
            }
            EXPECT_EQ(Bytes(arr.begin() + at, arr.begin() + at + 8), rec) << r;
            EXPECT_EQ(Bytes(arr.begin() + at + 8, arr.begin() + at + 20), Bytes(12, 0)) << r;
        }
        const auto f = StandardStManFile::open(dir.path(), 0, be);
        std::vector<std::int64_t> offsets;
        for (std::uint64_t r = stored; r < grown; ++r) {
            // Reads the cell as a plain 8-byte integer to get at the record position itself
            // instead of the array it leads to.
            offsets.push_back(load<std::int64_t>(f.scalar_cell_raw(blob, 0, 0, DataType::Int64, r).bytes.data(), !be));
            // A free-shaped column has no shape to make a default from, so its new cells hold 0,
            // which stands for no array.
            EXPECT_EQ(load<std::int64_t>(f.scalar_cell_raw(blob, 1, 0, DataType::Int64, r).bytes.data(), !be), 0);
            const auto v = ssm::read_array_cell(f, blob, 0, l.columns[0], r);
            EXPECT_EQ(v.as<ArrayValue>().shape, (std::vector<std::uint32_t>{3}));
        }
        // Row 2 points at byte 16 and row 3 at 36, or at 40 in a counted file. In the counted form
        // the position is that of the reference count, not of the shape behind it.
        for (std::size_t k = 0; k < offsets.size(); ++k)
            EXPECT_EQ(offsets[k], static_cast<std::int64_t>(16 + stride * k)) << k;
    }
}

TEST(SsmGrow, TheIndexChainIsCutOrExtended) {
    // Buckets of 64 bytes leave 56 index bytes each.
    auto layout = [](std::uint64_t rows, std::uint32_t chain) {
        Layout l;
        l.bucket_size = 64;
        l.rows_per_bucket = 10;
        l.rows = rows;
        l.chain = chain;
        l.columns = {scalar("u", DataType::UChar, RecordValue(std::uint8_t{9}))};
        l.offsets = {0};
        return l;
    };
    {
        // 3 chain buckets whose index needs 3; one more row needs no new
        // bucket and the index still fits 3.
        test::TempDir dir;
        // The 20 rows fill data buckets 0 and 1, and the chain takes buckets 2 to 5. Row 20 opens
        // a third data bucket, as last_rows shows, and the longer index still fits the first three
        // chain buckets.
        const Layout l = layout(20, 4);  // a fourth, spare chain bucket
        const auto blob = write_ssm(dir.path(), l);
        const Bytes before = read_file(dir / "table.f0");
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 20, 21));
        const Bytes after = read_file(dir / "table.f0");
        const auto f = StandardStManFile::open(dir.path(), 0, false);
        EXPECT_EQ(f.header().nr_idx_buckets, 3u);
        // The spare bucket (number 5) keeps its bytes, out of the chain.
        EXPECT_TRUE(std::equal(before.begin() + 512 + 5 * 64, before.begin() + 512 + 6 * 64, after.begin() + 512 + 5 * 64));
        EXPECT_EQ(f.indexes()[0].last_rows, (std::vector<std::uint64_t>{9, 19, 20}));
    }
    {
        // A new index that needs more buckets than the chain has takes
        // numbers after the new data buckets.
        test::TempDir dir;
        // Data in buckets 0 and 1 and the chain in 2 to 4, so the first free number is 5.
        const Layout l = layout(20, 3);
        const auto blob = write_ssm(dir.path(), l);
        ASSERT_TRUE(grow_file(dir.path(), l, blob, 20, 200));
        const auto f = StandardStManFile::open(dir.path(), 0, false);
        const std::uint32_t m = f.header().nr_idx_buckets;
        EXPECT_GT(m, 3u);
        // The existing chain buckets are kept and used first; only the part that does not fit goes
        // elsewhere. The header can therefore go on pointing at bucket 2.
        EXPECT_EQ(f.header().first_idx_bucket, 2);
        const auto chain = grow::ssm_index_chain(f);
        ASSERT_EQ(chain.size(), m);
        EXPECT_EQ(chain[0], 2u);
        EXPECT_EQ(chain[2], 4u);
        EXPECT_EQ(chain[3], 5u + 18u);  // after the 18 new data buckets 5 .. 22
        // Five old buckets, 18 for rows 20 to 199 at ten per bucket, and the chain buckets beyond
        // the first three.
        EXPECT_EQ(f.header().n_buckets, 5u + 18u + (m - 3));
        EXPECT_EQ(f.indexes()[0].last_rows.back(), 199u);
        EXPECT_EQ(cell(dir.path(), l, blob, 0, 199).as<std::uint8_t>(), 9);
        // The layout has no filler, so stored rows hold 0. Row 19, the last stored one, must not
        // pick up the default 9.
        EXPECT_EQ(cell(dir.path(), l, blob, 0, 19).as<std::uint8_t>(), 0);
    }
}

TEST(SsmGrow, RefusesWhatItCannotGrowInPlace) {
    test::TempDir dir;
    const Layout l = int_bool(25);
    const auto blob = write_ssm(dir.path(), l);
    const Bytes before = read_file(dir / "table.f0");
    // Tries the dry run and the real run, since the two have to refuse the same things. Refusal is
    // a false result, not an exception, which leaves the caller free to grow the table another
    // way.
    auto refused = [&](const std::filesystem::path& d, const Layout& lay, const StandardStMan& b, std::uint64_t rows,
                       const char* what) {
        EXPECT_FALSE(grow::ssm_grow(d, 0, lay.be, b, lay.columns, rows, 30, true)) << what;
        EXPECT_FALSE(grow::ssm_grow(d, 0, lay.be, b, lay.columns, rows, 30, false)) << what;
    };
    // The index ends at row 24 and so describes 25 rows. A caller that believes in 24 would
    // overwrite a stored row.
    refused(dir.path(), l, blob, 24, "row count differs from the index");
    StandardStMan two_indexes = blob;
    // Column 1 now refers to index 1, while the file has index 0 alone.
    two_indexes.column_index_map[1] = 1;
    refused(dir.path(), l, two_indexes, 25, "column served by a second index");
    Layout record = l;
    record.columns[1].kind.v = ColumnKind::ScalarRecord{};
    refused(dir.path(), record, blob, 25, "record column");
    Layout wide = l;
    wide.columns[0].data_type = DataType::DComplex;  // 10 cells of 16 bytes overrun the Bool column's offset
    StandardStMan wide_blob = blob;
    // Ten cells of 16 bytes from offset 100 end at 260, past the 256 bytes of the bucket.
    wide_blob.column_offsets = {100, 40};
    refused(dir.path(), wide, wide_blob, 25, "cells past the bucket");
    EXPECT_EQ(read_file(dir / "table.f0"), before);

    // Damaged headers and chains.
    auto patched = [&](const char* what, auto edit) {
        // Every damaged file gets a directory of its own, so the good file in dir stays available
        // as the source for the next one.
        test::TempDir d;
        Bytes f = before;
        edit(f);
        write_file(d / "table.f0", f);
        refused(d.path(), l, blob, 25, what);
        EXPECT_EQ(read_file(d / "table.f0"), f) << what;
    };
    auto with_header = [&](auto change) {
        // The change is captured by value because it is a parameter of with_header and is gone by
        // the time the returned lambda runs. The header is read afresh from the good file, so
        // edits do not add up.
        return [&, change](Bytes& f) {
            SsmHeader h = StandardStManFile::open(dir.path(), 0, false).header();
            change(h);
            const Bytes head = ssm::encode_ssm_header(h);
            // Clears the whole header area first, so that no byte of the old header is left behind
            // should the new one be shorter.
            std::fill(f.begin(), f.begin() + 512, 0);
            std::copy(head.begin(), head.end(), f.begin());
        };
    };
    // The index lies in bucket 3; a chain through buckets 3 -> 3 repeats.
    patched("chain repeats", [&](Bytes& f) {
        with_header([](SsmHeader& h) {
            h.idx_bucket_offset = 0;
            h.nr_idx_buckets = 2;
        })(f);
        // Makes the link word of bucket 3 name bucket 3 itself. Following it would visit the same
        // bucket twice, and the second part of an index would be written over the first.
        store_be<std::int32_t>(f.data() + 512 + 3 * 256 + 4, 3);
    });
    patched("chain overlaps a data bucket", [&](Bytes& f) {
        with_header([](SsmHeader& h) {
            h.idx_bucket_offset = 0;
            h.nr_idx_buckets = 2;
        })(f);
        // The chain now leads into bucket 1, which holds rows 10 to 19. Writing an index through
        // it would destroy them.
        store_be<std::int32_t>(f.data() + 512 + 3 * 256 + 4, 1);
    });
    patched("version 1 header", with_header([](SsmHeader& h) { h.version = 1; }));
}

TEST(SsmGrow, AWriteFailureAtAnyPointLeavesTheStoredRowsReadable) {
    // A layout with an indirect array column: whenever a write fails, every
    // array offset in a bucket on disk must point at a record that is on
    // disk and inside the array file's length word.
    Layout l = int_bool(25);
    l.columns.push_back(array("a", DataType::Int, std::vector<std::int64_t>{2}));
    // The array cells follow the Bool bytes at 40 and 41. Ten positions of 8 bytes from offset 48
    // end at 128, well inside the bucket.
    l.offsets.push_back(48);
    // Each round fails one write further on than the round before, until a growth gets through
    // without reaching the failing one. That covers every point of failure without knowing how
    // many writes a growth makes.
    for (std::int64_t k = 0;; ++k) {
        test::TempDir dir;
        const auto blob = write_ssm(dir.path(), l);
        bool done = false;
        {
            // The fault is confined to this block, so everything that is read back afterwards sees
            // a normally working file system.
            test::WriteFault fault(k);
            try {
                done = grow_file(dir.path(), l, blob, 25, 60);
            } catch (const GrowError& e) {
                EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
            }
        }
        // Whatever was written before the failure, the 25 stored rows must still be found. This
        // holds only if the old index stays usable until the new buckets are complete.
        EXPECT_EQ(int_bool_rows(dir.path(), l, blob, 25), int_bool_expected(25, 25)) << "failed write " << k;
        const Bytes data = read_file(dir / "table.f0");
        const Bytes arr = std::filesystem::exists(dir / "table.f0i") ? read_file(dir / "table.f0i") : Bytes{};
        // The length word occupies bytes 4 to 11, so a file shorter than 12 bytes does not have
        // one yet. Taking it as 0 makes any position found in a bucket fail the check.
        const std::int64_t length_word = arr.size() >= 12 ? load_le<std::int64_t>(arr.data() + 4) : 0;
        // Starts at bucket 2, the last one with stored rows and the first that growth writes into.
        // A bucket cut short at the end of the file is left out.
        for (std::size_t b = 2; 512 + (b + 1) * 256 <= data.size(); ++b) {
            for (std::size_t j = 0; j < 10; ++j) {
                const auto ref = load_le<std::int64_t>(data.data() + 512 + b * 256 + 48 + 8 * j);
                // A position of 0 means no array. Index buckets are recognised by their leading
                // -1; a data bucket begins with an Int of this layout, 1000 and up or 7, which
                // cannot look like that.
                if (ref == 0 || load_be<std::int32_t>(data.data() + 512 + b * 256) == -1) continue;
                // A record of two Ints takes 4 + 4 + 8 = 16 bytes, so position + 16 is where it
                // ends. Its end must lie within the length word as well as within the file.
                EXPECT_LE(ref + 16, length_word) << "bucket " << b << " row " << j << ", failed write " << k;
                EXPECT_LE(static_cast<std::size_t>(ref + 16), arr.size());
            }
        }
        if (done) {
            EXPECT_EQ(int_bool_rows(dir.path(), l, blob, 60), int_bool_expected(25, 60));
            break;
        }
        // Bounds the loop: a growth that never succeeds would otherwise run it forever.
        ASSERT_LT(k, 50);
    }
}

TEST(SsmGrow, AWriteFailureInAnIndexOfSeveralBucketsLeavesTheStoredRowsReadable) {
    // Buckets of 64 bytes: the index of 20 rows takes 3 chain buckets.
    Layout l;
    l.bucket_size = 64;
    l.rows = 20;
    l.chain = 3;
    l.columns = {scalar("u", DataType::UChar, RecordValue(std::uint8_t{9}))};
    l.offsets = {0};
    // Row r holds the value r, which differs from the default 9 in all rows but row 9, so a row
    // read from the wrong bucket shows up.
    l.fill = [](Bytes& bucket, std::uint64_t first, std::uint64_t n) {
        for (std::uint64_t j = 0; j < n; ++j) bucket[j] = static_cast<std::uint8_t>(first + j);
    };
    // With 21 rows the longer index still fits the three chain buckets and is written over the old
    // one. With 200 rows the chain has to be extended as well.
    for (const std::uint64_t rows : {std::uint64_t{21}, std::uint64_t{200}}) {
        for (std::int64_t k = 0;; ++k) {
            test::TempDir dir;
            const auto blob = write_ssm(dir.path(), l);
            bool done = false;
            {
                test::WriteFault fault(k);
                try {
                    done = grow_file(dir.path(), l, blob, 20, rows);
                } catch (const GrowError&) {
                }
            }
            // Opening parses the whole index, so a chain left half old and half new by the failed
            // write would already show here.
            const auto f = StandardStManFile::open(dir.path(), 0, false);
            for (std::uint64_t r = 0; r < 20; ++r)
                EXPECT_EQ(ssm::read_scalar_cell(f, blob, 0, l.columns[0], r).as<std::uint8_t>(), r)
                    << rows << ", failed write " << k;
            if (done) {
                EXPECT_EQ(ssm::read_scalar_cell(f, blob, 0, l.columns[0], rows - 1).as<std::uint8_t>(), 9);
                break;
            }
            ASSERT_LT(k, 50);
        }
    }
}

TEST(SsmGrow, ArrayRecordsReachTheDiskBeforeTheCellsThatPointAtThem) {
    test::TempDir dir;
    Layout l = int_bool(25);
    l.columns.push_back(array("a", DataType::Int, std::vector<std::int64_t>{2}));
    l.offsets.push_back(48);
    const auto blob = write_ssm(dir.path(), l);
    const auto data_path = dir / "table.f0";
    const auto array_path = dir / "table.f0i";
    int bucket_writes = 0;
    // The state of both files is examined at the time of each write. A look at the finished files
    // could not tell in which order they were written.
    test::WriteWatch watch([&](const std::filesystem::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // Leaves out writes to the array file and to the 512-byte header, neither of which
        // contains cells.
        if (path != data_path || offset < 512) return;
        const Bytes arr = std::filesystem::exists(array_path) ? read_file(array_path) : Bytes{};
        const std::int64_t length_word = arr.size() >= 12 ? load_le<std::int64_t>(arr.data() + 4) : 0;
        // One write may carry several buckets, so it is taken apart in steps of the bucket size.
        for (std::size_t at = 0; at + 256 <= bytes.size(); at += 256) {
            if (load_be<std::int32_t>(bytes.data() + at) == -1) continue;  // an index bucket
            ++bucket_writes;
            for (std::size_t j = 0; j < 10; ++j) {
                const auto ref = load_le<std::int64_t>(bytes.data() + at + 48 + 8 * j);
                if (ref == 0) continue;
                // The record must already be in the array file, and inside its length word, when
                // the cell pointing at it goes out. In the reverse order a crash in between would
                // leave a cell that leads nowhere.
                EXPECT_LE(ref + 16, length_word) << "bucket at " << offset + at << " row " << j;
                EXPECT_LE(static_cast<std::size_t>(ref + 16), arr.size());
            }
        }
    });
    ASSERT_TRUE(grow_file(dir.path(), l, blob, 25, 60));
    // Without a lower bound the test would also pass if the watch had seen no data bucket at all.
    EXPECT_GE(bucket_writes, 2);  // the last bucket and the new ones
}

TEST(SsmGrow, AFullDiskFailsBeforeAnyByteChanges) {
    test::TempDir dir;
    const Layout l = int_bool(25);
    const auto blob = write_ssm(dir.path(), l);
    const Bytes before = read_file(dir / "table.f0");
    {
        // The limit leaves room for a single further bucket, while 500 rows need 47 more data
        // buckets. The space has to be claimed before the first overwrite for the failure to come
        // early enough.
        test::FileSizeLimit limit(before.size() + 256);
        EXPECT_THROW(grow_file(dir.path(), l, blob, 25, 500), GrowError);
    }
    // Compares the length as well, so whatever the failed attempt had added to the file must be
    // gone again.
    EXPECT_EQ(read_file(dir / "table.f0"), before);
}

TEST(SsmGrow, OverwritesWaitForReadersOfTheDirectory) {
    test::TempDir dir;
    const Layout l = int_bool(25);
    const auto blob = write_ssm(dir.path(), l);
    const Bytes before = read_file(dir / "table.f0");
    auto g = gate(dir.path());
    // A shared hold on the directory's gate, as a reader would have it. The growth needs the gate
    // for itself before it may change bytes that a reader could be looking at.
    std::shared_lock reader(*g);
    auto job = std::async(std::launch::async, [&] { return grow_file(dir.path(), l, blob, 25, 27); });
    // A timeout is the expected result here: the growth is still waiting after 200 milliseconds.
    EXPECT_EQ(job.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const Bytes during = read_file(dir / "table.f0");
    // The file may already be longer, because appended buckets are not reachable through the old
    // index and disturb no reader. The old bytes, however, must all be unchanged.
    ASSERT_GE(during.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), during.begin()));
    // Has to come before job.get(), which would otherwise wait for a growth that is itself waiting
    // for this lock.
    reader.unlock();
    EXPECT_TRUE(job.get());
}

namespace {

// The "SSM" blob inside a table.dat, found by its object header.
StandardStMan blob_of(const std::filesystem::path& dir) {
    const Bytes dat = read_file(dir / "table.dat");
    // The big-endian length 3 followed by the letters "SSM". The object begins 8 bytes earlier,
    // with 4 magic bytes and its own length, hence the - 8 below.
    const Bytes pattern = hex("00000003 53534d");
    auto it = std::search(dat.begin(), dat.end(), pattern.begin(), pattern.end());
    EXPECT_NE(it, dat.end());
    return columnset::parse_standard_stman(std::span(dat).subspan(static_cast<std::size_t>(it - dat.begin()) - 8),
                                           "StandardStMan");
}

std::vector<ColumnDesc> desc_of(const std::filesystem::path& dir) {
    const Bytes dat = read_file(dir / "table.dat");
    Reader r(dat, 0, false);
    const auto head = r.read_object_start(true);
    // The row count in front of the description is 8 bytes wide in version 3 and 4 bytes
    // otherwise. Reading the wrong width would shift everything after it.
    if (head.version == 3) r.read_u64();
    else r.read_u32();
    r.read_u32();
    r.read_string();
    return parse_table_desc(r).columns;
}

}  // namespace

TEST(SsmGrow, ReferenceTablesGrowAndKeepTheirRows) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab"}) {
        test::TempDir dir;
        const auto tab = dir / "t";
        test::copy_tree(ref / name, tab);
        // Files copied from the reference tables may be read-only, and growth in place has to open
        // them for writing.
        for (const auto& e : std::filesystem::directory_iterator(tab))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
        const bool be = std::string(name).find("_be") != std::string::npos;
        const auto blob = blob_of(tab);
        const auto cols = desc_of(tab);
        ASSERT_EQ(cols.size(), blob.column_offsets.size());
        const auto before = StandardStManFile::open(tab, 0, be);
        std::vector<std::vector<RecordValue>> old(cols.size());
        for (std::size_t c = 0; c < cols.size(); ++c)
            for (std::uint64_t r = 0; r < 10; ++r) {
                if (cols[c].data_type == DataType::String) {
                    // A placeholder that keeps old[c] at one entry per row, so that old[c][r]
                    // stays right for each column.
                    old[c].push_back(RecordValue(std::string()));  // long strings live in string buckets
                    continue;
                }
                old[c].push_back(ssm::read_scalar_cell(before, blob, c, cols[c], r));
            }
        const std::uint32_t R = before.indexes()[0].rows_per_bucket;
        const Bytes dat = read_file(tab / "table.dat");
        // Twelve rows add just two, while 10 + 3 * R rows cannot fit into three buckets and so
        // need several of them, whatever R the table uses.
        for (const std::uint64_t n : {std::uint64_t{12}, std::uint64_t{10} + 3 * R}) {
            // A new copy for each count, since the growth is told that 10 rows are stored and
            // would refuse a file that has already grown.
            test::TempDir d2;
            test::copy_tree(tab, d2 / "t");
            ASSERT_TRUE(grow::ssm_grow(d2 / "t", 0, be, blob, cols, 10, n, true)) << name;
            ASSERT_TRUE(grow::ssm_grow(d2 / "t", 0, be, blob, cols, 10, n, false)) << name;
            const auto f = StandardStManFile::open(d2 / "t", 0, be);
            EXPECT_EQ(f.indexes()[0].last_rows.back(), n - 1);
            for (std::size_t c = 0; c < cols.size(); ++c) {
                for (std::uint64_t r = 0; r < n; ++r) {
                    if (cols[c].data_type == DataType::String && r < 10) continue;
                    const RecordValue v = ssm::read_scalar_cell(f, blob, c, cols[c], r);
                    const RecordValue& want =
                        r < 10 ? old[c][r] : std::get<ColumnKind::Scalar>(cols[c].kind.v).default_value;
                    EXPECT_EQ(v, want) << name << " " << cols[c].name << " row " << r;
                }
            }
            // Growing the data manager's file is separate from patching the row counts, so
            // table.dat must not change here.
            EXPECT_EQ(read_file(d2 / "t" / "table.dat"), dat);
        }
    }
    // String array columns grow with references to no array (the flush puts
    // the default of a fixed-shape one, which is also what such a reference
    // reads as); the stored rows keep their values.
    test::TempDir dir;
    test::copy_tree(ref / "ssm_arrays.tab", dir / "t");
    for (const auto& e : std::filesystem::directory_iterator(dir / "t"))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    const auto cols = desc_of(dir / "t");
    const auto blob = blob_of(dir / "t");
    std::vector<std::vector<RecordValue>> old(cols.size());
    {
        // The values are collected before the growth, with a reader that is gone once the block
        // ends, and compared with those of a new reader afterwards.
        const auto f = StandardStManFile::open(dir / "t", 0, false);
        for (std::size_t c = 0; c < cols.size(); ++c)
            for (std::uint64_t r = 0; r < 10; ++r) old[c].push_back(ssm::read_array_cell(f, blob, c, cols[c], r));
    }
    ASSERT_TRUE(grow::ssm_grow(dir / "t", 0, false, blob, cols, 10, 20, false));
    const auto f = StandardStManFile::open(dir / "t", 0, false);
    for (std::size_t c = 0; c < cols.size(); ++c) {
        // Only the String column of fixed shape has a default that still needs string buckets. The
        // others are finished once the growth returns.
        EXPECT_EQ(grow::ssm_default_in_string_buckets(cols[c]), cols[c].name == "fixstr") << cols[c].name;
        for (std::uint64_t r = 0; r < 10; ++r)
            EXPECT_EQ(ssm::read_array_cell(f, blob, c, cols[c], r), old[c][r]) << cols[c].name << " row " << r;
        if (cols[c].data_type != DataType::String) continue;
        const RecordValue none(ArrayValue{{}, std::vector<std::string>{}});
        const RecordValue empty_texts(ArrayValue{{2}, std::vector<std::string>(2)});
        // Row 15 is a new row. A fixed-shape column yields its shape with empty texts, a free one
        // an array without axes.
        EXPECT_EQ(ssm::read_array_cell(f, blob, c, cols[c], 15), cols[c].name == "fixstr" ? empty_texts : none)
            << cols[c].name;
    }
}

// Growth given the cells of new rows writes the files that growth with
// defaults followed by a put of the same cells writes (the way a flush took
// before growth wrote them itself): bucket bytes and bits in the same
// places, array records in the same order, in both byte orders.
TEST(SsmGrow, GivenCellsLandAsAPutAfterGrowthWithDefaults) {
    struct Case {
        const char* what;
        ColumnDesc column;
        std::uint64_t elements;
    };
    const std::vector<Case> cases = {
        {"Int scalar", scalar("x", DataType::Int, RecordValue(std::int32_t{7})), 1},
        {"DComplex scalar", scalar("x", DataType::DComplex, RecordValue(std::complex<double>{1, 2})), 1},
        {"Bool scalar", scalar("x", DataType::Bool, RecordValue(true)), 1},
        {"direct Float[2]", array("x", DataType::Float, std::vector<std::int64_t>{2}, 5), 2},
        {"direct Bool[3,2]", array("x", DataType::Bool, std::vector<std::int64_t>{3, 2}, 5), 6},
        {"Double[3] records", array("x", DataType::Double, std::vector<std::int64_t>{3}), 3},
        {"Bool[5] records", array("x", DataType::Bool, std::vector<std::int64_t>{5}), 5},
        {"Complex[2] records", array("x", DataType::Complex, std::vector<std::int64_t>{2}), 2},
    };
    constexpr std::uint64_t stored = 13, grown = 40;
    // (byte order, whether the array file is of the older kind that keeps a
    // reference count before each record)
    const std::pair<bool, bool> files[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& [be, counted] : files) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (be ? ", big-endian" : ", little-endian") +
                         (counted ? ", counted records" : ""));
            Layout l;
            l.be = be;
            l.rows = stored;  // the last bucket has room for 7 more rows
            // A second column of records interleaves its records with the
            // first one's.
            l.columns = {c.column, array("r", DataType::Short, std::vector<std::int64_t>{2})};
            // The largest first column has 16-byte DComplex cells, and ten of them end at 160. The
            // ten record positions from 168 end at 248, so both fit into 256 bytes for every case.
            l.offsets = {0, 168};
            const DataType type = element_type(c.column.data_type);
            // In the caller's memory a Bool takes a whole byte, although in the bucket it is a
            // single bit.
            const std::size_t size = element_type(type) == DataType::Bool ? 1 : block_element_bytes(type);
            // Elements of every value: bytes that differ from one another
            // and from the default; Bools a pattern of both.
            Bytes first_values(grown * c.elements * size), second_values(grown * 2 * 2);
            // The values need no meaning of their own, as the test compares files and not numbers.
            // For Bool only 0 and 1 are used, with every third element true.
            for (std::size_t k = 0; k < first_values.size(); ++k)
                first_values[k] = type == DataType::Bool ? static_cast<std::uint8_t>(k % 3 == 0) : static_cast<std::uint8_t>(k * 7 + 1);
            for (std::size_t k = 0; k < second_values.size(); ++k) second_values[k] = static_cast<std::uint8_t>(k * 5 + 3);
            // Runs inside the last bucket and across new buckets; the rows
            // between keep the default.
            const std::vector<std::vector<grow::NewCells>> cells = {
                {grow::NewCells{14, 4, type, c.elements, first_values.data()},
                 grow::NewCells{25, 13, type, c.elements, first_values.data() + 4 * c.elements * size}},
                {grow::NewCells{13, 27, DataType::Short, 2, second_values.data()}},
            };
            // Makes sure beforehand that each run is of a kind growth accepts, so that a
            // difference found later is one of placement.
            for (std::size_t k = 0; k < cells.size(); ++k)
                for (const auto& run : cells[k]) ASSERT_TRUE(grow::ssm_new_cells_fit(be, l.columns[k], run));

            test::TempDir given_dir, put_dir;
            const auto blob = write_ssm(given_dir.path(), l);
            // The returned blob is ignored, because the same layout gives the same blob in both
            // directories.
            write_ssm(put_dir.path(), l);
            if (counted) {
                Bytes head(16, 0);
                store<std::uint32_t>(head.data(), 1, !be);
                store<std::int64_t>(head.data() + 4, 16, !be);
                write_file(given_dir / "table.f0i", head);
                write_file(put_dir / "table.f0i", head);
            }
            // The new rows that no run covers, for the first column 13, 18 to 24, 38 and 39, must
            // get the default here just as they do in the other directory.
            ASSERT_TRUE(grow::ssm_grow(given_dir.path(), 0, be, blob, l.columns, stored, grown, false, cells));
            ASSERT_TRUE(grow::ssm_grow(put_dir.path(), 0, be, blob, l.columns, stored, grown, false));
            // The put finds the records that growth made for the defaults and has to write into
            // them. Had it appended new ones, the array files could not be equal.
            for (std::size_t k = 0; k < cells.size(); ++k)
                for (const auto& run : cells[k])
                    ASSERT_EQ(patch::patch_ssm_run(put_dir.path(), 0, be, DataManagerBlob{blob}, l.columns[k], k,
                                                   patch::RowRun{run.first, run.n, run.type, run.cell_elements, run.data}),
                              patch::Outcome::Written);
            EXPECT_TRUE(read_file(given_dir / "table.f0") == read_file(put_dir / "table.f0"));
            EXPECT_TRUE(read_file(given_dir / "table.f0i") == read_file(put_dir / "table.f0i"));
            const Bytes arrays = read_file(put_dir / "table.f0i");
            // The first record's count lies right behind the 16-byte start of the file, so at
            // least 20 bytes are needed to read it. It is 1 because one cell refers to the record.
            if (counted && arrays.size() > 20) {
                EXPECT_EQ(load<std::uint32_t>(arrays.data() + 16, !be), 1u);
            }
        }
    }
}

// The kind of a run has to match the column exactly; nothing is converted. Each refused call below
// differs in one respect from one that is accepted.
TEST(SsmGrow, GivenCellsOfAnotherKindAreRefused) {
    const ColumnDesc ints = scalar("x", DataType::Int, RecordValue(std::int32_t{7}));
    const ColumnDesc fixed = array("x", DataType::Double, std::vector<std::int64_t>{3});
    const ColumnDesc free_shape = array("x", DataType::Double, std::nullopt);
    // Six values are enough for the largest run used here, two cells of three elements.
    const double values[6] = {};
    EXPECT_TRUE(grow::ssm_new_cells_fit(false, ints, grow::NewCells{0, 1, DataType::Int, 1, values}));
    EXPECT_FALSE(grow::ssm_new_cells_fit(false, ints, grow::NewCells{0, 1, DataType::Double, 1, values}));
    EXPECT_FALSE(grow::ssm_new_cells_fit(false, ints, grow::NewCells{0, 1, DataType::Int, 2, values}));
    EXPECT_TRUE(grow::ssm_new_cells_fit(false, fixed, grow::NewCells{0, 2, DataType::Double, 3, values}));
    EXPECT_FALSE(grow::ssm_new_cells_fit(false, fixed, grow::NewCells{0, 2, DataType::Double, 2, values}));
    // The run itself is well formed, but a column without a fixed shape gives nothing to check the
    // element count against.
    EXPECT_FALSE(grow::ssm_new_cells_fit(false, free_shape, grow::NewCells{0, 2, DataType::Double, 3, values}));
    EXPECT_FALSE(grow::ssm_new_cells_fit(false, fixed, grow::NewCells{0, 2, DataType::Double, 3, nullptr}));
}
