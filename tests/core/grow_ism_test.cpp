// In-place update of IncrementalStMan files, checked from outside: file
// bytes and lengths, and what a fresh reader finds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ism.hpp"
#include "core/storage/flushgate.hpp"
#include "grow_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using Bytes = std::vector<std::uint8_t>;
using test::read_file;
using test::write_file;

namespace {

ColumnDesc scalar(std::string name, DataType type, RecordValue def) {
    ColumnDesc d;
    d.name = std::move(name);
    d.data_manager_type = "IncrementalStMan";
    d.data_type = type;
    d.kind.v = ColumnKind::Scalar{std::move(def)};
    return d;
}

// The two columns of most tests: an Int (default 7) and a Double (default
// 2.5): 12 bytes a row, so a bucket of 128 bytes takes (128 - 12) / 28 = 4
// rows.
std::vector<ColumnDesc> int_double() {
    return {scalar("i", DataType::Int, RecordValue(std::int32_t{7})),
            scalar("d", DataType::Double, RecordValue(2.5))};
}

Bytes i32_cell(std::int32_t v, bool be) {
    Bytes b(4);
    store(b.data(), v, !be);
    return b;
}
Bytes f64_cell(double v, bool be) {
    Bytes b(8);
    store(b.data(), v, !be);
    return b;
}

// Writes "table.f0" with rows i = 100 + r / 2 (runs of two) and d = r.
void make_file(const std::filesystem::path& dir, std::uint64_t rows, bool be, std::uint32_t bucket_size = 128) {
    Bytes ints, doubles;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto a = i32_cell(static_cast<std::int32_t>(100 + r / 2), be);
        const auto b = f64_cell(static_cast<double>(r), be);
        ints.insert(ints.end(), a.begin(), a.end());
        doubles.insert(doubles.end(), b.begin(), b.end());
    }
    const WriteIsmColumn cols[] = {{ints, 4}, {doubles, 8}};
    write_file(dir / "table.f0", ism::encode_ism_file(be, bucket_size, rows, cols));
}

// Reads both columns back through a fresh reader.
std::pair<std::vector<std::int32_t>, std::vector<double>> read_back(const std::filesystem::path& dir,
                                                                      std::uint64_t rows, bool be) {
    const IsmFile f = IsmFile::open(dir, 0, be);
    const auto cols = int_double();
    std::pair<std::vector<std::int32_t>, std::vector<double>> out;
    for (const auto& v : f.read_cells(0, cols[0], 0, rows)) out.first.push_back(v.as<std::int32_t>());
    for (const auto& v : f.read_cells(1, cols[1], 0, rows)) out.second.push_back(v.as<double>());
    return out;
}

// Added rows read the value stored last; the defaults (7, 2.5) only where
// nothing is stored.
std::vector<std::int32_t> expected_ints(std::uint64_t stored, std::uint64_t rows) {
    std::vector<std::int32_t> v;
    for (std::uint64_t r = 0; r < rows; ++r)
        v.push_back(r < stored ? static_cast<std::int32_t>(100 + r / 2)
                    : stored > 0 ? static_cast<std::int32_t>(100 + (stored - 1) / 2)
                                 : 7);
    return v;
}
std::vector<double> expected_doubles(std::uint64_t stored, std::uint64_t rows) {
    std::vector<double> v;
    for (std::uint64_t r = 0; r < rows; ++r)
        v.push_back(r < stored ? static_cast<double>(r) : stored > 0 ? static_cast<double>(stored - 1) : 2.5);
    return v;
}

// Interval starts and bucket numbers of the file's index, and its header's
// bucket count, read through a fresh reader.
struct Layout {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> buckets;
    std::uint32_t n_buckets;
};
Layout layout(const std::filesystem::path& dir, bool be) {
    const IsmFile f = IsmFile::open(dir, 0, be);
    return {f.index().rows, f.index().buckets, f.n_buckets()};
}

bool update(const std::filesystem::path& dir, bool be, std::uint64_t d, std::uint64_t n, bool dry,
            std::span<const grow::CellChanges> changes = {}) {
    const auto cols = int_double();
    return grow::ism_update(dir, 0, be, cols, d, n, changes, dry);
}

// Offset of the n_buckets field of a version-5 header: magic, length,
// the type name (4 + 16 bytes), version, flag byte, bucket_size.
constexpr std::size_t n_buckets_at = 4 + 4 + 4 + 16 + 4 + 1 + 4;

}  // namespace

TEST(IsmUpdate, GrowsAnEmptyFileIntoNewBucketsOfRRows) {
    for (const bool be : {false, true}) {
        test::TempDir dir;
        make_file(dir.path(), 0, be);
        const Bytes before = read_file(dir / "table.f0");
        ASSERT_TRUE(update(dir.path(), be, 0, 10, /*dry=*/true));
        EXPECT_EQ(read_file(dir / "table.f0"), before);
        ASSERT_TRUE(update(dir.path(), be, 0, 10, false));

        // The new buckets leave the old index where it is (slot 0) until
        // the header names the new one.
        const Layout l = layout(dir.path(), be);
        EXPECT_EQ(l.starts, (std::vector<std::uint64_t>{0, 4, 8, 10}));
        EXPECT_EQ(l.buckets, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(l.n_buckets, 4u);
        const Bytes after = read_file(dir / "table.f0");
        EXPECT_EQ(load<std::uint32_t>(after.data() + n_buckets_at, !be), 4u);
        // The file ends right after the index, which follows the buckets.
        const Bytes index = ism::encode_ism_index(be, l.starts, l.buckets);
        ASSERT_EQ(after.size(), 512 + 4 * 128 + index.size());
        EXPECT_TRUE(std::equal(index.begin(), index.end(), after.end() - static_cast<std::ptrdiff_t>(index.size())));
        const auto [ints, doubles] = read_back(dir.path(), 10, be);
        EXPECT_EQ(ints, expected_ints(0, 10));
        EXPECT_EQ(doubles, expected_doubles(0, 10));
    }
}

TEST(IsmUpdate, ExtendsAShortLastBucketBeforeAddingBuckets) {
    struct Case {
        std::uint64_t stored, rows;
        std::vector<std::uint64_t> starts;
        bool last_bucket_kept;  // a full last bucket is not rewritten
    };
    const Case cases[] = {
        {6, 7, {0, 4, 7}, false},          // rows 4..5 + 1: no new bucket
        {6, 13, {0, 4, 8, 12, 13}, false}, // filled to 4 rows, then new buckets
        {8, 10, {0, 4, 8, 10}, true},      // already R rows: left alone
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        make_file(dir.path(), c.stored, false);
        const Bytes before = read_file(dir / "table.f0");
        const auto ino = test::inode_of(dir / "table.f0");
        ASSERT_TRUE(update(dir.path(), false, c.stored, c.rows, false)) << c.rows;
        const Bytes after = read_file(dir / "table.f0");
        EXPECT_EQ(test::inode_of(dir / "table.f0"), ino);
        EXPECT_EQ(layout(dir.path(), false).starts, c.starts);
        const auto [ints, doubles] = read_back(dir.path(), c.rows, false);
        EXPECT_EQ(ints, expected_ints(c.stored, c.rows));
        EXPECT_EQ(doubles, expected_doubles(c.stored, c.rows));
        // Only the header's bucket count, the last bucket (when extended) and
        // what lies from the old index on may change.
        const std::size_t last = 512 + 128;
        const std::size_t old_index = 512 + 2 * 128;
        std::vector<std::pair<std::size_t, std::size_t>> allowed = {{n_buckets_at, n_buckets_at + 4},
                                                                    {old_index, SIZE_MAX}};
        if (!c.last_bucket_kept) allowed.emplace_back(last, last + 128);
        test::expect_changes_within(before, after, allowed, "extend");
        if (c.last_bucket_kept) {
            EXPECT_TRUE(std::equal(before.begin() + last, before.begin() + last + 128, after.begin() + last));
        }
    }
}

TEST(IsmUpdate, RowsPerNewBucketFollowTheBucketSize) {
    // Two Double columns in buckets of 32768 bytes: (32768 - 12) / 32 = 1023.
    test::TempDir dir;
    const WriteIsmColumn none[] = {{{}, 8}, {{}, 8}};
    write_file(dir / "table.f0", ism::encode_ism_file(false, 32768, 0, none));
    const std::vector<ColumnDesc> cols = {scalar("a", DataType::Double, RecordValue(1.0)),
                                          scalar("b", DataType::Double, RecordValue(2.0))};
    ASSERT_TRUE(grow::ism_update(dir.path(), 0, false, cols, 0, 2000, {}, false));
    EXPECT_EQ(IsmFile::open(dir.path(), 0, false).index().rows, (std::vector<std::uint64_t>{0, 1023, 2000}));
}

TEST(IsmUpdate, ChangedCellsReencodeTheirBuckets) {
    const bool be = false;
    {
        // Rows 0..3 hold 100 100 101 101: setting rows 2 and 3 to 100 stores
        // one Int value less in bucket 0.
        test::TempDir dir;
        make_file(dir.path(), 8, be);
        const Bytes before = read_file(dir / "table.f0");
        std::vector<grow::CellChanges> changes(1);
        changes[0] = {{2, i32_cell(100, be)}, {3, i32_cell(100, be)}};
        ASSERT_TRUE(update(dir.path(), be, 8, 8, false, changes));
        const Bytes after = read_file(dir / "table.f0");
        EXPECT_EQ(load_le<std::uint32_t>(after.data() + 512), load_le<std::uint32_t>(before.data() + 512) - 4);
        // Nothing but bucket 0 changes: same rows, same buckets, same index.
        test::expect_changes_within(before, after, {{512, 512 + 128}}, "patch");
        EXPECT_EQ(after.size(), before.size());
        auto want = expected_ints(8, 8);
        want[2] = want[3] = 100;
        EXPECT_EQ(read_back(dir.path(), 8, be).first, want);
    }
    {
        // Changed cells in the extended last bucket and in a new bucket.
        test::TempDir dir;
        make_file(dir.path(), 6, be);
        std::vector<grow::CellChanges> changes(2);
        changes[1] = {{5, f64_cell(-5, be)}, {7, f64_cell(-7, be)}, {9, f64_cell(-9, be)}};
        ASSERT_TRUE(update(dir.path(), be, 6, 10, false, changes));
        EXPECT_EQ(layout(dir.path(), be).starts, (std::vector<std::uint64_t>{0, 4, 8, 10}));
        auto want = expected_doubles(6, 10);
        want[5] = -5;
        want[7] = -7;
        want[9] = -9;
        const auto [ints, doubles] = read_back(dir.path(), 10, be);
        EXPECT_EQ(doubles, want);
        EXPECT_EQ(ints, expected_ints(6, 10));
    }
}

TEST(IsmUpdate, ABucketThatNoLongerFitsRefusesWithoutWriting) {
    // One bucket of 92 bytes with 3 rows: the Int stored once, the Double
    // three times (4 + 28 data + 40 index = 72 bytes). Making the three Int
    // values differ needs 4 + 36 + 56 = 96 bytes.
    test::TempDir dir;
    Bytes ints, doubles;
    for (int r = 0; r < 3; ++r) {
        const auto a = i32_cell(5, false);
        const auto b = f64_cell(r, false);
        ints.insert(ints.end(), a.begin(), a.end());
        doubles.insert(doubles.end(), b.begin(), b.end());
    }
    const WriteIsmColumn cols[] = {{ints, 4}, {doubles, 8}};
    const auto bucket = ism::encode_ism_bucket(false, 92, 3, cols);
    ASSERT_TRUE(bucket);
    IsmHeader h;
    h.bucket_size = 92;
    h.n_buckets = 1;
    Bytes file = ism::encode_ism_header(h);
    file.resize(512, 0);
    file.insert(file.end(), bucket->begin(), bucket->end());
    const std::uint64_t starts[] = {0, 3};
    const std::uint32_t nrs[] = {0};
    const Bytes index = ism::encode_ism_index(false, starts, nrs);
    file.insert(file.end(), index.begin(), index.end());
    write_file(dir / "table.f0", file);

    std::vector<grow::CellChanges> two(1), three(1);
    two[0] = {{0, i32_cell(1, false)}, {1, i32_cell(1, false)}};  // 1 1 5: 4 + 32 + 48 = 84 bytes
    three[0] = {{0, i32_cell(1, false)}, {1, i32_cell(2, false)}, {2, i32_cell(3, false)}};
    EXPECT_TRUE(update(dir.path(), false, 3, 3, true, two));
    EXPECT_FALSE(update(dir.path(), false, 3, 3, true, three));
    EXPECT_FALSE(update(dir.path(), false, 3, 3, false, three));
    EXPECT_EQ(read_file(dir / "table.f0"), file);
}

TEST(IsmUpdate, RefusesWhatItCannotUpdateInPlace) {
    test::TempDir dir;
    make_file(dir.path(), 6, false);
    const Bytes before = read_file(dir / "table.f0");
    auto str = int_double();
    str[1].data_type = DataType::String;
    auto arr = int_double();
    arr[0].kind.v = ColumnKind::Array{};
    for (const bool dry : {true, false}) {
        EXPECT_FALSE(grow::ism_update(dir.path(), 0, false, str, 6, 8, {}, dry));
        EXPECT_FALSE(grow::ism_update(dir.path(), 0, false, arr, 6, 8, {}, dry));
        EXPECT_FALSE(update(dir.path(), false, 5, 8, dry));   // the index covers 6 rows, not 5
        EXPECT_FALSE(update(dir.path(), true, 6, 8, dry));    // byte order differs
        EXPECT_FALSE(grow::ism_update(dir.path(), 1, false, int_double(), 6, 8, {}, dry));  // no such file
    }
    EXPECT_EQ(read_file(dir / "table.f0"), before);

    // A header of version 3, and an index naming one bucket for two intervals.
    auto patch = [&](auto edit) {
        test::TempDir d;
        Bytes f = before;
        edit(f);
        write_file(d / "table.f0", f);
        EXPECT_FALSE(update(d.path(), false, 6, 8, false));
        EXPECT_EQ(read_file(d / "table.f0"), f);
    };
    patch([](Bytes& f) {
        IsmHeader h;
        h.version = 3;
        h.bucket_size = 128;
        h.n_buckets = 2;
        Bytes head = ism::encode_ism_header(h);
        std::fill(f.begin(), f.begin() + 512, 0);
        std::copy(head.begin(), head.end(), f.begin());
    });
    patch([](Bytes& f) {
        f.resize(512 + 2 * 128);
        const std::uint64_t starts[] = {0, 4, 6};
        const std::uint32_t nrs[] = {1, 1};
        const Bytes index = ism::encode_ism_index(false, starts, nrs);
        f.insert(f.end(), index.begin(), index.end());
    });
}

TEST(IsmUpdate, BadChangedCellsAreErrors) {
    test::TempDir dir;
    make_file(dir.path(), 6, false);
    const Bytes before = read_file(dir / "table.f0");
    std::vector<grow::CellChanges> wrong_size(1);
    wrong_size[0] = {{1, Bytes(3)}};
    try {
        update(dir.path(), false, 6, 6, false, wrong_size);
        ADD_FAILURE() << "no error";
    } catch (const GrowError& e) {
        EXPECT_STREQ(e.what(), "ISM cell of 3 bytes, want 4");
    }
    std::vector<grow::CellChanges> past_end(1);
    past_end[0] = {{6, i32_cell(1, false)}};
    EXPECT_THROW(update(dir.path(), false, 6, 6, false, past_end), GrowError);
    std::vector<grow::CellChanges> unordered(1);
    unordered[0] = {{3, i32_cell(1, false)}, {2, i32_cell(1, false)}};
    EXPECT_THROW(update(dir.path(), false, 6, 6, false, unordered), GrowError);
    EXPECT_EQ(read_file(dir / "table.f0"), before);
}

// Runs of changed cells give the file the single cells of the same values
// give it, byte for byte: whole buckets, a part of one, across bucket
// edges, into rows the update adds, and beside single cells, which win
// where both name a row.
TEST(IsmUpdate, RunsWriteWhatTheirCellsOneByOneWrite) {
    struct Run {
        std::size_t column;
        std::uint64_t start, n;
        double base;  // row k of the run holds base + k (Int: truncated), a few rows repeating
    };
    struct Case {
        const char* what;
        std::uint64_t stored, rows;
        std::vector<Run> runs;
        grow::CellChanges int_cells;  // beside the runs, on column 0
    };
    const auto cell_of = [](std::size_t column, double v, bool be) {
        return column == 0 ? i32_cell(static_cast<std::int32_t>(v), be) : f64_cell(v, be);
    };
    const auto value = [](const Run& r, std::uint64_t k) { return r.base + static_cast<double>(k / 3); };
    for (const bool be : {false, true}) {
        const std::vector<Case> cases = {
            {"every row of both columns", 12, 12, {{0, 0, 12, 7}, {1, 0, 12, -1}}, {}},
            {"inside one bucket", 12, 12, {{1, 5, 2, 40}}, {}},
            {"across bucket edges", 12, 12, {{0, 2, 7, 300}}, {}},
            {"into the rows the update adds", 6, 15, {{0, 4, 11, 9}, {1, 0, 15, 2}}, {}},
            {"two runs and single cells", 12, 12, {{0, 0, 3, 1}, {0, 7, 4, 50}},
             {{3, i32_cell(-3, be)}, {8, i32_cell(-8, be)}, {11, i32_cell(-11, be)}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (be ? ", big-endian" : ""));
            std::vector<grow::ColumnChanges> as_runs(2);
            std::vector<grow::CellChanges> as_cells(2);
            for (const Run& r : c.runs) {
                grow::CellRun run{r.start, r.n, {}};
                for (std::uint64_t k = 0; k < r.n; ++k) {
                    const Bytes cell = cell_of(r.column, value(r, k), be);
                    run.bytes.insert(run.bytes.end(), cell.begin(), cell.end());
                    as_cells[r.column].emplace_back(r.start + k, cell);
                }
                as_runs[r.column].runs.push_back(std::move(run));
            }
            as_runs[0].cells = c.int_cells;
            for (const auto& cell : c.int_cells) {
                auto& list = as_cells[0];
                const auto at = std::lower_bound(list.begin(), list.end(), cell.first,
                                                 [](const auto& x, std::uint64_t row) { return x.first < row; });
                if (at != list.end() && at->first == cell.first) at->second = cell.second;
                else list.insert(at, cell);
            }
            test::TempDir one_by_one, in_runs;
            make_file(one_by_one.path(), c.stored, be);
            make_file(in_runs.path(), c.stored, be);
            ASSERT_TRUE(update(one_by_one.path(), be, c.stored, c.rows, false, as_cells));
            ASSERT_TRUE(grow::ism_update_changes(in_runs.path(), 0, be, int_double(), c.stored, c.rows, as_runs, false));
            EXPECT_EQ(read_file(in_runs / "table.f0"), read_file(one_by_one / "table.f0"));
        }
    }
}

TEST(IsmUpdate, BadRunsAreErrors) {
    test::TempDir dir;
    make_file(dir.path(), 6, false);
    const Bytes before = read_file(dir / "table.f0");
    const auto fails = [&](std::vector<grow::CellRun> runs) {
        std::vector<grow::ColumnChanges> changes(1);
        changes[0].runs = std::move(runs);
        EXPECT_THROW(grow::ism_update_changes(dir.path(), 0, false, int_double(), 6, 6, changes, false), GrowError);
    };
    fails({{1, 2, Bytes(7)}});                             // two Int cells in 7 bytes
    fails({{5, 2, Bytes(8)}});                             // past the last row
    fails({{2, 2, Bytes(8)}, {3, 1, Bytes(4)}});           // rows in two runs
    fails({{4, 1, Bytes(4)}, {0, 1, Bytes(4)}});           // out of order
    EXPECT_EQ(read_file(dir / "table.f0"), before);
}

TEST(IsmUpdate, AWriteFailureAtAnyPointLeavesTheStoredRowsReadable) {
    // Fail each write in turn: every time, the rows the table still counts
    // must read back as they were. The cases: new buckets over the old index
    // with the new index past it (6 -> 40); the index rewritten in place
    // (6 -> 7); a new bucket over a long old index that the new index
    // overlaps too (50 -> 56).
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{6, 40}, {6, 7}, {50, 56}};
    for (const auto& [stored, rows] : cases) {
        for (std::int64_t k = 0;; ++k) {
            test::TempDir dir;
            make_file(dir.path(), stored, false);
            bool done = false;
            {
                test::WriteFault fault(k);
                try {
                    done = update(dir.path(), false, stored, rows, false);
                } catch (const GrowError& e) {
                    EXPECT_NE(std::string(e.what()).find("table.f0: Input/output error"), std::string::npos)
                        << e.what();
                }
            }
            const auto [ints, doubles] = read_back(dir.path(), stored, false);
            EXPECT_EQ(ints, expected_ints(stored, stored)) << rows << ", failed write " << k;
            EXPECT_EQ(doubles, expected_doubles(stored, stored)) << rows << ", failed write " << k;
            if (done) {
                EXPECT_EQ(read_back(dir.path(), rows, false).first, expected_ints(stored, rows));
                EXPECT_GE(k, 2);
                break;
            }
            ASSERT_LT(k, 50);
        }
    }
}

TEST(IsmUpdate, AFullDiskFailsBeforeAnyByteChanges) {
    test::TempDir dir;
    make_file(dir.path(), 6, false);
    const Bytes before = read_file(dir / "table.f0");
    {
        test::FileSizeLimit limit(before.size() + 100);
        try {
            update(dir.path(), false, 6, 400, false);
            ADD_FAILURE() << "no error";
        } catch (const GrowError& e) {
            EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(read_file(dir / "table.f0"), before);
}

TEST(IsmUpdate, OverwritesWaitForReadersOfTheDirectory) {
    test::TempDir dir;
    make_file(dir.path(), 6, false);
    const Bytes before = read_file(dir / "table.f0");
    auto g = gate(dir.path());
    std::shared_lock reader(*g);
    auto job = std::async(std::launch::async, [&] { return update(dir.path(), false, 6, 7, false); });
    EXPECT_EQ(job.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Nothing a reader parses changes while it reads (appended bytes may).
    const Bytes during = read_file(dir / "table.f0");
    ASSERT_GE(during.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), during.begin()));
    reader.unlock();
    EXPECT_TRUE(job.get());
    EXPECT_EQ(read_back(dir.path(), 7, false).first, expected_ints(6, 7));
}

TEST(IsmUpdate, ReferenceTableWithAStringColumnIsRefused) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    test::TempDir dir;
    test::copy_tree(ref / "ism_scalars.tab", dir / "t");
    const auto tab = dir / "t";
    std::filesystem::permissions(tab / "table.f0", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    const Bytes before = read_file(tab / "table.f0");
    const std::pair<const char*, DataType> names[] = {
        {"b", DataType::Bool},      {"u8", DataType::UChar},  {"i16", DataType::Short},    {"i32", DataType::Int},
        {"u32", DataType::UInt},    {"i64", DataType::Int64}, {"f32", DataType::Float},    {"f64", DataType::Double},
        {"c64", DataType::Complex}, {"c128", DataType::DComplex}, {"s", DataType::String}};
    std::vector<ColumnDesc> cols;
    for (const auto& [n, t] : names) cols.push_back(scalar(n, t, RecordValue(std::int32_t{0})));
    cols.back().kind.v = ColumnKind::Scalar{RecordValue(std::string())};
    EXPECT_FALSE(grow::ism_update(tab, 0, false, cols, 10, 20, {}, true));
    EXPECT_FALSE(grow::ism_update(tab, 0, false, cols, 10, 20, {}, false));
    EXPECT_EQ(read_file(tab / "table.f0"), before);
}
