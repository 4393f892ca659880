// Columns added to a stored StandardStMan in place: the bytes of its file
// after the flush (header, indices, the new buckets), what a fresh reader
// finds, further edits of the table, and a flush that fails.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/writable.hpp"
#include "test_support.hpp"
#include "flush_ways_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

TableSyncData sync_record(const fs::path& dir) {
    auto lf = attach(dir, 5, LockMode::Auto, false);
    return *lf->get_info();
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

ColumnDesc with_default(ColumnDesc c, RecordValue def) {
    c.kind.v = ColumnKind::Scalar{std::move(def)};
    return c;
}

constexpr std::uint64_t rows = 1000;  // many buckets of each index

double d_of(std::uint64_t r) { return 0.5 * static_cast<double>(r); }
std::int32_t n_of(std::uint64_t r) { return static_cast<std::int32_t>(r * 7); }

// Two SSM columns (an Int and a Double) of `rows` rows.
void make_table(const fs::path& dir) {
    auto t = WritableTable::create_with_lock(
        dir, desc_of({scalar_col("n", DataType::Int), scalar_col("d", DataType::Double)}), auto_lock);
    t.nrow = rows;
    for (std::uint64_t r = 0; r < rows; ++r) {
        t.putcell(0, r, RecordValue(n_of(r)));
        t.putcell(1, r, RecordValue(d_of(r)));
    }
    t.flush();
}

// The columns added: a Double with a default other than zero, a Bool, and
// a Direct Int array of shape [3].
std::vector<ColumnDesc> new_columns() {
    return {with_default(scalar_col("x", DataType::Double), RecordValue(2.5)),
            with_default(scalar_col("b", DataType::Bool), RecordValue(true)),
            array_col("v", DataType::Int, 1, std::vector<std::int64_t>{3}, "StandardStMan", 1)};
}

struct Stored {
    SsmHeader header;
    std::vector<SsmIndex> indexes;
    StandardStMan blob;
};

Stored stored_ssm(const fs::path& dir) {
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    const DataManager& dm = dat.column_set.data_managers.at(0);
    auto file = StandardStManFile::open(dir, dm.seq, dat.big_endian);
    return Stored{file.header(), file.indexes(), *dm.blob.ssm()};
}

std::uint64_t bucket_at(const SsmHeader& h, std::uint32_t bucket) { return 512 + std::uint64_t{bucket} * h.bucket_size; }

// Every bucket the file held before (`old`: its header then) is still
// there byte for byte.
void expect_old_buckets(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                        const SsmHeader& old) {
    const std::uint64_t old_end = bucket_at(old, old.n_buckets);
    ASSERT_GE(after.size(), old_end);
    EXPECT_TRUE(std::equal(before.begin() + 512, before.begin() + static_cast<std::ptrdiff_t>(old_end),
                           after.begin() + 512));
}

// Every stored cell of the table, column by column.
std::vector<std::vector<RecordValue>> every_cell(const fs::path& dir) {
    auto r = Table::open(dir);
    std::vector<std::vector<RecordValue>> cells;
    for (std::size_t c = 0; c < r->desc().columns.size(); ++c) cells.push_back(r->getcol(c, 0, r->nrows()));
    return cells;
}

}  // namespace

// After the flush: the file kept its inode and every byte of its old
// buckets; the header counts the appended buckets, names a chain past them
// and one more index per column; each new index serves one column from
// offset 0, its buckets hold the default in the file's byte order; the
// sync record moves as for any column added (modify, table change and the
// data manager's counter up by one); the old cells read as before.
TEST(SsmAddColumns, NewIndicesInAppendedBucketsLeaveTheOldBucketsAsTheyWere) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir);
    const fs::path f0 = dir / "table.f0";
    const auto before_bytes = read_file(f0);
    const ino_t before_inode = inode(f0);
    const Stored before = stored_ssm(dir);
    const TableSyncData sync_before = sync_record(dir);
    ASSERT_EQ(before.header.nr_indices, 1u);

    auto t = load(dir);
    for (ColumnDesc c : new_columns()) t.addcol(std::move(c));
    t.flush();
    EXPECT_EQ(t.rewrites, 0u);

    EXPECT_EQ(inode(f0), before_inode);
    const auto after_bytes = read_file(f0);
    ASSERT_NO_FATAL_FAILURE(expect_old_buckets(before_bytes, after_bytes, before.header));
    const Stored after = stored_ssm(dir);
    const SsmHeader& h = after.header;

    EXPECT_EQ(h.bucket_size, before.header.bucket_size);
    EXPECT_EQ(h.nr_indices, 4u);
    EXPECT_EQ(h.free_buckets_nr, before.header.free_buckets_nr);
    EXPECT_EQ(h.first_free_bucket, before.header.first_free_bucket);
    EXPECT_EQ(h.last_string_bucket, before.header.last_string_bucket);
    EXPECT_GE(static_cast<std::uint32_t>(h.first_idx_bucket), before.header.n_buckets);
    EXPECT_EQ(after_bytes.size(), bucket_at(h, h.n_buckets));
    ASSERT_EQ(after.indexes.size(), 4u);
    EXPECT_EQ(after.indexes[0], before.indexes[0]);

    EXPECT_EQ(after.blob.column_offsets, (std::vector<std::uint32_t>{before.blob.column_offsets[0],
                                                                     before.blob.column_offsets[1], 0, 0, 0}));
    EXPECT_EQ(after.blob.column_index_map, (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));

    // Bits a cell of x, b, v.
    const std::uint64_t bits[] = {64, 1, 96};
    std::uint32_t next = before.header.n_buckets;
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const SsmIndex& ix = after.indexes[k + 1];
        const std::uint32_t per = static_cast<std::uint32_t>(8 * std::uint64_t{h.bucket_size} / bits[k]);
        EXPECT_EQ(ix.rows_per_bucket, per);
        EXPECT_EQ(ix.n_columns, 1u);
        const std::uint64_t buckets = (rows + per - 1) / per;
        ASSERT_EQ(ix.bucket_numbers.size(), buckets);
        for (std::uint64_t b = 0; b < buckets; ++b) {
            EXPECT_EQ(ix.bucket_numbers[b], next + b);
            EXPECT_EQ(ix.last_rows[b], std::min(rows, (b + 1) * per) - 1);
        }
        next += static_cast<std::uint32_t>(buckets);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(h.first_idx_bucket), next);

    // The cells as stored: x's 2.5 little-endian row after row, b's bits all
    // set up to the last row, v's zeros.
    const SsmIndex& x = after.indexes[1];
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, x.rows_per_bucket - std::uint64_t{1}}) {
        double v = 0;
        std::memcpy(&v, after_bytes.data() + bucket_at(h, x.bucket_numbers[0]) + 8 * r, 8);
        EXPECT_EQ(v, 2.5) << r;
    }
    const SsmIndex& b = after.indexes[2];
    const std::uint64_t last_b = bucket_at(h, b.bucket_numbers.back());
    const std::uint64_t in_last = rows - (b.bucket_numbers.size() - 1) * b.rows_per_bucket;
    for (std::uint64_t r = 0; r < in_last; ++r)
        ASSERT_TRUE(after_bytes[last_b + r / 8] & (1u << (r % 8))) << r;
    EXPECT_EQ(after_bytes[last_b + in_last / 8] >> (in_last % 8), 0) << "bits past the last row";

    const TableSyncData sync_after = sync_record(dir);
    EXPECT_EQ(sync_after.modify_counter, sync_before.modify_counter + 1);
    EXPECT_EQ(sync_after.table_change_counter, sync_before.table_change_counter + 1);
    ASSERT_EQ(sync_after.dm_change_counters.size(), 1u);
    EXPECT_EQ(sync_after.dm_change_counters[0], sync_before.dm_change_counters[0] + 1);
    EXPECT_EQ(sync_after.column_count, 5);
    EXPECT_EQ(sync_after.row_count, rows);

    auto r = Table::open(dir);
    ASSERT_EQ(r->nrows(), rows);
    const auto ns = r->getcol(*r->column_index("n"), 0, rows);
    const auto ds = r->getcol(*r->column_index("d"), 0, rows);
    const auto xs = r->getcol(*r->column_index("x"), 0, rows);
    const auto bs = r->getcol(*r->column_index("b"), 0, rows);
    const auto vs = r->getcol(*r->column_index("v"), 0, rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        ASSERT_EQ(ns[i], RecordValue(n_of(i))) << i;
        ASSERT_EQ(ds[i], RecordValue(d_of(i))) << i;
        ASSERT_EQ(xs[i], RecordValue(2.5)) << i;
        ASSERT_EQ(bs[i], RecordValue(true)) << i;
        ASSERT_EQ(vs[i], RecordValue(arr<std::int32_t>({3}, {0, 0, 0}))) << i;
    }
}

// A table of several indices edited further: cells put into new and old
// columns are written in place; a second column added gets a fifth index;
// rows added after it grow every index in place and hold every column's
// cells.
TEST(SsmAddColumns, ATableOfSeveralIndicesTakesFurtherEdits) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir);
    {
        auto t = load(dir);
        for (ColumnDesc c : new_columns()) t.addcol(std::move(c));
        t.flush();
    }
    const ino_t f0_inode = inode(dir / "table.f0");
    {
        auto t = load(dir);
        t.putcell(2, 5, RecordValue(-1.0));    // x
        t.putcell(3, 999, RecordValue(false)); // b, the last row
        t.putcell(4, 500, RecordValue(arr<std::int32_t>({3}, {7, 8, 9})));
        t.putcell(1, 5, RecordValue(123.0));   // d, an old column
        t.flush();
        EXPECT_EQ(t.rewrites, 0u);
        t.addcol(scalar_col("y", DataType::Int));
        t.flush();
        EXPECT_EQ(t.rewrites, 0u);
    }
    EXPECT_EQ(inode(dir / "table.f0"), f0_inode);
    EXPECT_EQ(stored_ssm(dir).header.nr_indices, 5u);

    constexpr std::uint64_t more = 70;
    {
        auto t = load(dir);
        t.nrow += more;
        for (std::uint64_t r = rows; r < rows + more; ++r) {
            t.putcell(0, r, RecordValue(n_of(r)));
            t.putcell(1, r, RecordValue(d_of(r)));
            t.putcell(2, r, RecordValue(3.0 * static_cast<double>(r)));
            t.putcell(5, r, RecordValue(static_cast<std::int32_t>(r)));
        }
        t.flush();
        // Every index grew in place.
        EXPECT_EQ(t.rewrites, 0u);
    }
    EXPECT_EQ(inode(dir / "table.f0"), f0_inode);
    for (const SsmIndex& ix : stored_ssm(dir).indexes) EXPECT_EQ(ix.last_rows.back(), rows + more - 1);
    auto r = Table::open(dir);
    ASSERT_EQ(r->nrows(), rows + more);
    const auto col = [&](const char* name) { return r->getcol(*r->column_index(name), 0, rows + more); };
    const auto ns = col("n"), ds = col("d"), xs = col("x"), bs = col("b"), vs = col("v"), ys = col("y");
    for (std::uint64_t i = 0; i < rows + more; ++i) {
        SCOPED_TRACE(i);
        const bool added = i >= rows;
        ASSERT_EQ(ns[i], RecordValue(n_of(i)));
        ASSERT_EQ(ds[i], RecordValue(i == 5 ? 123.0 : d_of(i)));
        ASSERT_EQ(xs[i], RecordValue(added ? 3.0 * static_cast<double>(i) : i == 5 ? -1.0 : 2.5));
        ASSERT_EQ(bs[i], RecordValue(i != 999));
        ASSERT_EQ(vs[i], RecordValue(arr<std::int32_t>({3}, i == 500 ? std::vector<std::int32_t>{7, 8, 9}
                                                                          : std::vector<std::int32_t>{0, 0, 0})));
        ASSERT_EQ(ys[i], RecordValue(added ? static_cast<std::int32_t>(i) : 0));
    }
}

// A flush that cannot lengthen the file (a file-size limit) fails, and the
// table's files are as they were, byte for byte, with the sync record.
TEST(SsmAddColumns, AFlushThatFailsLeavesTheFilesAsTheyWere) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir);
    const auto f0 = read_file(dir / "table.f0");
    const auto dat = read_file(dir / "table.dat");
    const TableSyncData sync = sync_record(dir);

    ASSERT_EQ(flush_under_size_limit(dir, f0.size() + 100,
                                     [](WritableTable& t) { t.addcol(scalar_col("x", DataType::Double)); }),
              0);
    EXPECT_TRUE(read_file(dir / "table.f0") == f0);
    EXPECT_TRUE(read_file(dir / "table.dat") == dat);
    EXPECT_EQ(sync_record(dir), sync);
    auto r = Table::open(dir);
    EXPECT_EQ(r->desc().columns.size(), 2u);
    EXPECT_EQ(r->getcell(*r->column_index("d"), 999), RecordValue(d_of(999)));
}

// The reference table written by the format's own library: a column added
// to its StandardStMan leaves its three buckets (cells, strings, index)
// untouched, and every stored cell reads as before.
TEST(SsmAddColumns, AReferenceTableKeepsItsBuckets) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const fs::path dir = tmp / "ssm_scalars.tab";
    copy_writable(fixtures / "ssm_scalars.tab", dir);
    const auto before = read_file(dir / "table.f0");
    const Stored stored = stored_ssm(dir);
    const std::vector<std::vector<RecordValue>> cells = every_cell(dir);
    const std::uint64_t n = cells.empty() ? 0 : cells[0].size();
    const std::size_t ncol = cells.size();
    {
        auto t = load(dir);
        // Its data manager's group, as that library names it.
        t.addcol(with_default(scalar_col("added", DataType::Double, "StandardStMan", "GStandardStMan"), RecordValue(-4.0)));
        t.flush();
        EXPECT_EQ(t.rewrites, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(expect_old_buckets(before, read_file(dir / "table.f0"), stored.header));
    EXPECT_EQ(stored_ssm(dir).header.nr_indices, stored.header.nr_indices + 1);

    auto r = Table::open(dir);
    ASSERT_EQ(r->nrows(), n);
    for (std::size_t c = 0; c < ncol; ++c) EXPECT_EQ(r->getcol(c, 0, n), cells[c]) << c;
    const auto added = r->getcol(*r->column_index("added"), 0, n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(added[i], RecordValue(-4.0)) << i;
}

// ---------------------------------------------------------------- indirect arrays

namespace {

// A complex column with a shape but no fixed shape (its cells in the array
// file, each a record of its own), and a Double array column without a
// shape (its cells undefined until put).
ColumnDesc shaped_indirect() { return array_col("c", DataType::Complex, 2, std::vector<std::int64_t>{4, 8}); }
ColumnDesc unshaped_indirect() { return array_col("u", DataType::Double, -1); }
// ndim, two extents, 32 complex elements.
constexpr std::uint64_t c_record = 4 + 8 + 32 * 8;

RecordValue a_of(std::uint64_t r) {
    return RecordValue(arr<std::int32_t>({2}, {static_cast<std::int32_t>(r), -static_cast<std::int32_t>(r)}));
}

// make_table's table, with an indirect Int column "a" holding a record per
// row in table.f0i when `with_array_file`.
void make_indirect_table(const fs::path& dir, bool with_array_file) {
    make_table(dir);
    if (!with_array_file) return;
    auto t = load(dir);
    t.addcol(array_col("a", DataType::Int, 1));
    for (std::uint64_t r = 0; r < rows; ++r) t.putcell(2, r, a_of(r));
    t.flush();
}

std::int64_t cell_offset(const std::vector<std::uint8_t>& f0, const SsmHeader& h, const SsmIndex& ix, std::uint64_t r) {
    const std::uint64_t b = r / ix.rows_per_bucket;
    return load_le<std::int64_t>(f0.data() + bucket_at(h, ix.bucket_numbers.at(b)) + 8 * (r % ix.rows_per_bucket));
}

struct ArrayFileCase {
    const char* name;
    bool with_array_file;
};
const ArrayFileCase array_file_cases[] = {{"no array file yet", false}, {"an array file with records", true}};

}  // namespace

// After the flush: the old buckets and the array file's old records are as
// they were; the header names one new index per column; the shaped
// column's cells point, row after row, at records appended past the array
// file's old end, each holding the column's shape and zeros, and the
// length word covers them; the unshaped column's cells are 0 (no array).
// A fresh reader sees what a rewrite stores for cells never put.
TEST(SsmAddColumns, IndirectColumnsGetRecordsPastTheArrayFilesEnd) {
    for (const ArrayFileCase& k : array_file_cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        const fs::path dir = tmp / "t";
        make_indirect_table(dir, k.with_array_file);
        const fs::path f0 = dir / "table.f0", f0i = dir / "table.f0i";
        const auto before_bytes = read_file(f0);
        const ino_t before_inode = inode(f0);
        const Stored before = stored_ssm(dir);
        ASSERT_EQ(fs::exists(f0i), k.with_array_file);
        const auto before_array = k.with_array_file ? read_file(f0i) : std::vector<std::uint8_t>{};
        const ino_t array_inode = k.with_array_file ? inode(f0i) : 0;
        std::vector<RecordValue> as;
        const std::size_t ncol = k.with_array_file ? 3 : 2;
        {
            auto t = load(dir);
            if (k.with_array_file) as = Table::open(dir)->getcol(2, 0, rows);
            t.addcol(shaped_indirect());
            t.addcol(unshaped_indirect());
            t.flush();
            EXPECT_EQ(t.rewrites, 0u);
        }
        EXPECT_EQ(inode(f0), before_inode);
        const auto after_bytes = read_file(f0);
        ASSERT_NO_FATAL_FAILURE(expect_old_buckets(before_bytes, after_bytes, before.header));
        const Stored after = stored_ssm(dir);
        const SsmHeader& h = after.header;
        ASSERT_EQ(h.nr_indices, before.header.nr_indices + 2);
        ASSERT_EQ(after.indexes.size(), h.nr_indices);
        for (std::size_t i = 0; i < before.indexes.size(); ++i) EXPECT_EQ(after.indexes[i], before.indexes[i]);
        EXPECT_EQ(after.blob.column_index_map.size(), ncol + 2);
        EXPECT_EQ(after.blob.column_index_map[ncol], before.header.nr_indices);
        EXPECT_EQ(after.blob.column_index_map[ncol + 1], before.header.nr_indices + 1);
        EXPECT_EQ(after.blob.column_offsets[ncol], 0u);
        EXPECT_EQ(after.blob.column_offsets[ncol + 1], 0u);

        // The array file: old bytes kept but for the length word, which
        // covers every record; 0 in the first word of a file made here.
        ASSERT_TRUE(fs::exists(f0i));
        if (k.with_array_file) {
            EXPECT_EQ(inode(f0i), array_inode);
        }
        const auto array = read_file(f0i);
        const std::uint64_t array_old = k.with_array_file ? before_array.size() : 16;
        ASSERT_EQ(array.size(), array_old + rows * c_record);
        EXPECT_EQ(load_le<std::int64_t>(array.data() + 4), static_cast<std::int64_t>(array.size()));
        if (k.with_array_file) {
            EXPECT_TRUE(std::equal(before_array.begin(), before_array.begin() + 4, array.begin()));
            EXPECT_TRUE(std::equal(before_array.begin() + 12, before_array.end(), array.begin() + 12));
        } else {
            EXPECT_EQ(load_le<std::uint32_t>(array.data()), 0u);
            EXPECT_EQ(load_le<std::uint32_t>(array.data() + 12), 0u);
        }

        const SsmIndex& c = after.indexes[before.header.nr_indices];
        const SsmIndex& u = after.indexes[before.header.nr_indices + 1];
        for (const SsmIndex* ix : {&c, &u}) {
            EXPECT_EQ(ix->rows_per_bucket, h.bucket_size / 8);
            EXPECT_EQ(ix->n_columns, 1u);
            ASSERT_EQ(ix->last_rows.back(), rows - 1);
            for (const std::uint32_t b : ix->bucket_numbers) EXPECT_GE(b, before.header.n_buckets);
        }
        for (std::uint64_t r = 0; r < rows; ++r) {
            SCOPED_TRACE(r);
            const std::int64_t at = cell_offset(after_bytes, h, c, r);
            ASSERT_EQ(at, static_cast<std::int64_t>(array_old + r * c_record));
            const std::uint8_t* rec = array.data() + at;
            ASSERT_EQ(load_le<std::uint32_t>(rec), 2u);
            ASSERT_EQ(load_le<std::uint32_t>(rec + 4), 4u);
            ASSERT_EQ(load_le<std::uint32_t>(rec + 8), 8u);
            ASSERT_TRUE(std::all_of(rec + 12, rec + c_record, [](std::uint8_t x) { return x == 0; }));
            ASSERT_EQ(cell_offset(after_bytes, h, u, r), 0);
        }
        // Rows past the table's end in the last bucket stay zero.
        const std::uint64_t last = bucket_at(h, c.bucket_numbers.back());
        const std::uint64_t used = 8 * (rows - (c.bucket_numbers.size() - 1) * c.rows_per_bucket);
        EXPECT_TRUE(std::all_of(after_bytes.begin() + static_cast<std::ptrdiff_t>(last + used),
                                after_bytes.begin() + static_cast<std::ptrdiff_t>(last + h.bucket_size),
                                [](std::uint8_t x) { return x == 0; }));

        auto r = Table::open(dir);
        ASSERT_EQ(r->nrows(), rows);
        const auto ds = r->getcol(*r->column_index("d"), 0, rows);
        const auto cs = r->getcol(*r->column_index("c"), 0, rows);
        const auto us = r->getcol(*r->column_index("u"), 0, rows);
        const RecordValue c_default = default_cell_value(shaped_indirect());
        const RecordValue u_default = default_cell_value(unshaped_indirect());
        for (std::uint64_t i = 0; i < rows; ++i) {
            ASSERT_EQ(ds[i], RecordValue(d_of(i))) << i;
            ASSERT_EQ(cs[i], c_default) << i;
            ASSERT_EQ(us[i], u_default) << i;
        }
        if (k.with_array_file) {
            EXPECT_EQ(r->getcol(2, 0, rows), as);
        }
    }
}

// Indirect columns added in place take further edits: cells put into the
// new columns (the shape kept, another shape, a first array where none
// was) and into old ones, then rows added; everything reads back.
TEST(SsmAddColumns, IndirectColumnsTakeFurtherEdits) {
    for (const ArrayFileCase& k : array_file_cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        const fs::path dir = tmp / "t";
        make_indirect_table(dir, k.with_array_file);
        {
            auto t = load(dir);
            t.addcol(shaped_indirect());
            t.addcol(unshaped_indirect());
            t.flush();
            ASSERT_EQ(t.rewrites, 0u);
        }
        const ino_t f0_inode = inode(dir / "table.f0");
        const ino_t f0i_inode = inode(dir / "table.f0i");
        std::vector<Complex> same(32), other(4);
        for (std::size_t i = 0; i < same.size(); ++i) same[i] = Complex(static_cast<float>(i), -1.0f);
        for (std::size_t i = 0; i < other.size(); ++i) other[i] = Complex(9.0f, static_cast<float>(i));
        const RecordValue c_same(arr<Complex>({8, 4}, same));
        const RecordValue c_other(arr<Complex>({2, 2}, other));
        const RecordValue u_first(arr<double>({3}, {1.5, 2.5, 3.5}));
        const std::size_t c_col = k.with_array_file ? 3 : 2;
        {
            auto t = load(dir);
            t.putcell(c_col, 5, c_same);
            t.putcell(c_col, rows - 1, c_other);
            t.putcell(c_col + 1, 7, u_first);
            t.putcell(1, 5, RecordValue(123.0));
            t.flush();
        }
        constexpr std::uint64_t more = 70;
        {
            auto t = load(dir);
            t.nrow += more;
            for (std::uint64_t r = rows; r < rows + more; ++r) {
                t.putcell(0, r, RecordValue(n_of(r)));
                t.putcell(1, r, RecordValue(d_of(r)));
                if (k.with_array_file) t.putcell(2, r, a_of(r));
            }
            t.putcell(c_col, rows + 1, c_same);
            t.flush();
        }
        EXPECT_EQ(inode(dir / "table.f0"), f0_inode);
        EXPECT_EQ(inode(dir / "table.f0i"), f0i_inode);
        for (const SsmIndex& ix : stored_ssm(dir).indexes) EXPECT_EQ(ix.last_rows.back(), rows + more - 1);

        auto r = Table::open(dir);
        ASSERT_EQ(r->nrows(), rows + more);
        const auto col = [&](const char* name) { return r->getcol(*r->column_index(name), 0, rows + more); };
        const auto ns = col("n"), ds = col("d"), cs = col("c"), us = col("u");
        const RecordValue c_default = default_cell_value(shaped_indirect());
        const RecordValue u_default = default_cell_value(unshaped_indirect());
        for (std::uint64_t i = 0; i < rows + more; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(ns[i], RecordValue(n_of(i)));
            ASSERT_EQ(ds[i], RecordValue(i == 5 ? 123.0 : d_of(i)));
            ASSERT_EQ(cs[i], i == 5 || i == rows + 1 ? c_same : i == rows - 1 ? c_other : c_default);
            ASSERT_EQ(us[i], i == 7 ? u_first : u_default);
        }
        if (k.with_array_file) {
            const auto as = col("a");
            for (std::uint64_t i = 0; i < rows + more; ++i) ASSERT_EQ(as[i], a_of(i)) << i;
        }
    }
}

// A flush that fails after the array file was made or grown (a file-size
// limit that the data manager's file stays within but the new records do
// not; a header write that fails after every record was written and made
// durable) leaves every file as it was, byte for byte, a file made for the
// records gone again, and the sync record unchanged.
TEST(SsmAddColumns, AnIndirectColumnThatFailsLeavesTheFilesAsTheyWere) {
    for (const bool at_header : {false, true}) {
        for (const ArrayFileCase& k : array_file_cases) {
            SCOPED_TRACE(std::string(k.name) + (at_header ? ", the header write fails" : ", file-size limit"));
            TempDir tmp;
            const fs::path dir = tmp / "t";
            make_indirect_table(dir, k.with_array_file);
            const fs::path f0i = dir / "table.f0i";
            const auto f0 = read_file(dir / "table.f0");
            const auto dat = read_file(dir / "table.dat");
            const auto array = k.with_array_file ? read_file(f0i) : std::vector<std::uint8_t>{};
            const TableSyncData sync = sync_record(dir);
            const SsmHeader h = stored_ssm(dir).header;

            if (at_header) {
                auto t = load(dir);
                t.addcol(shaped_indirect());
                bool failed_once = false;
                grow::fault::observe_writes([&](const fs::path& path, std::uint64_t offset, std::span<const std::uint8_t>) {
                    if (!failed_once && path.filename() == "table.f0" && offset == 0) {
                        failed_once = true;
                        throw GrowError(path.string() + ": no header today");
                    }
                });
                EXPECT_THROW(t.flush(), WriteTableError);
                grow::fault::observe_writes({});
                EXPECT_TRUE(failed_once);
            } else {
                // Room for the new buckets and index of the data manager's
                // file, not for the records.
                const std::uint64_t limit = f0.size() + (rows * 8 / h.bucket_size + 3) * std::uint64_t{h.bucket_size};
                ASSERT_LT(std::max<std::uint64_t>(limit, array.size()) + 4096, array.size() + rows * c_record);
                const std::uint64_t cap = std::max<std::uint64_t>(limit, array.size());
                ASSERT_EQ(flush_under_size_limit(dir, cap, [](WritableTable& t) { t.addcol(shaped_indirect()); }), 0);
            }
            EXPECT_TRUE(read_file(dir / "table.f0") == f0);
            EXPECT_TRUE(read_file(dir / "table.dat") == dat);
            EXPECT_EQ(fs::exists(f0i), k.with_array_file);
            if (k.with_array_file) {
                EXPECT_TRUE(read_file(f0i) == array);
            }
            EXPECT_EQ(sync_record(dir), sync);
            auto r = Table::open(dir);
            EXPECT_EQ(r->desc().columns.size(), k.with_array_file ? 3u : 2u);
            EXPECT_EQ(r->getcell(*r->column_index("d"), 999), RecordValue(d_of(999)));
            if (k.with_array_file) {
                EXPECT_EQ(r->getcell(2, 999), a_of(999));
            }
        }
    }
}

// The reference table whose array file the format's own library wrote: an
// indirect column added in place appends its records after that file's
// last record, raises the length word to them, and leaves every other
// byte of both files as it was; every stored cell reads as before.
TEST(SsmAddColumns, AReferenceArrayFileGetsRecordsAfterItsOwn) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const fs::path dir = tmp / "ssm_arrays.tab";
    copy_writable(fixtures / "ssm_arrays.tab", dir);
    const auto f0 = read_file(dir / "table.f0");
    const auto f0i = read_file(dir / "table.f0i");
    ASSERT_EQ(load_le<std::int64_t>(f0i.data() + 4), static_cast<std::int64_t>(f0i.size()));
    const Stored stored = stored_ssm(dir);
    const std::vector<std::vector<RecordValue>> cells = every_cell(dir);
    const std::uint64_t n = cells.empty() ? 0 : cells[0].size();
    const std::size_t ncol = cells.size();
    {
        auto t = load(dir);
        t.addcol(shaped_indirect());
        t.flush();
        EXPECT_EQ(t.rewrites, 0u);
    }
    const auto f0_after = read_file(dir / "table.f0");
    const auto f0i_after = read_file(dir / "table.f0i");
    ASSERT_NO_FATAL_FAILURE(expect_old_buckets(f0, f0_after, stored.header));
    ASSERT_EQ(f0i_after.size(), f0i.size() + n * c_record);
    EXPECT_EQ(load_le<std::int64_t>(f0i_after.data() + 4), static_cast<std::int64_t>(f0i_after.size()));
    EXPECT_TRUE(std::equal(f0i.begin(), f0i.begin() + 4, f0i_after.begin()));
    EXPECT_TRUE(std::equal(f0i.begin() + 12, f0i.end(), f0i_after.begin() + 12));
    const Stored after = stored_ssm(dir);
    ASSERT_EQ(after.header.nr_indices, stored.header.nr_indices + 1);
    EXPECT_EQ(cell_offset(f0_after, after.header, after.indexes.back(), 0), static_cast<std::int64_t>(f0i.size()));

    auto r = Table::open(dir);
    ASSERT_EQ(r->nrows(), n);
    for (std::size_t c = 0; c < ncol; ++c) EXPECT_EQ(r->getcol(c, 0, n), cells[c]) << c;
    const auto added = r->getcol(*r->column_index("c"), 0, n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(added[i], default_cell_value(shaped_indirect())) << i;
}
