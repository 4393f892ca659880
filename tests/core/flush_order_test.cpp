// The order of the writes of a flush that adds rows: no data manager ever
// counts rows that the table (the sync record of table.lock) does not, at
// any point a writer can stop at, and a flush that fails leaves every
// header as it was.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/file.hpp"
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

// The rows each data manager's own header or index counts, by file name.
std::map<std::string, std::uint64_t> data_manager_rows(const fs::path& dir) {
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    std::map<std::string, std::uint64_t> out;
    for (const DataManager& dm : dat.column_set.data_managers) {
        const std::string name = "table.f" + std::to_string(dm.seq);
        if (dm.type_name == "StandardStMan") {
            const auto file = StandardStManFile::open(dir, dm.seq, dat.big_endian);
            const auto& indexes = file.indexes();
            out[name] = indexes.empty() || indexes[0].last_rows.empty() ? 0 : indexes[0].last_rows.back() + 1;
        } else if (dm.type_name == "IncrementalStMan") {
            out[name] = IsmFile::open(dir, dm.seq, dat.big_endian).index().rows.back();
        } else {
            out[name] = TsmFile::open(dir, dm.seq, dat.big_endian).header().nrrow;
        }
    }
    return out;
}

// Writes the child may still make; it is killed before the next one.
std::atomic<long> writes_left{-1};

void stop_before_write() noexcept {
    if (writes_left.load() >= 0 && writes_left.fetch_sub(1) == 0) ::raise(SIGKILL);
}

constexpr std::uint64_t first_rows = 4;
constexpr std::uint64_t added = 3000;  // past one bucket of each kind

std::int32_t n_of(std::uint64_t r) { return static_cast<std::int32_t>(r * 3); }
std::int32_t m_of(std::uint64_t r) { return static_cast<std::int32_t>(r / 700); }
float a_of(std::uint64_t r, std::size_t k) { return static_cast<float>(r) + 0.125f * static_cast<float>(k); }

void make_table(const fs::path& dir) {
    auto t = WritableTable::create_with_lock(
        dir,
        desc_of({scalar_col("n", DataType::Int), scalar_col("m", DataType::Int, "IncrementalStMan"),
                 array_col("a", DataType::Float, 2, std::vector<std::int64_t>{2, 4}, "TiledColumnStMan", 4)}),
        auto_lock);
    t.nrow = first_rows;
    for (std::uint64_t r = 0; r < first_rows; ++r) {
        t.putcell(0, r, RecordValue(n_of(r)));
        t.putcell(1, r, RecordValue(m_of(r)));
        std::vector<float> cell(8);
        for (std::size_t k = 0; k < 8; ++k) cell[k] = a_of(r, k);
        t.putcell(2, r, RecordValue(arr<float>({4, 2}, cell)));
    }
    t.flush();
}

// Adds the rows, puts every new cell as a block and flushes.
void append(WritableTable& t) {
    const std::uint64_t start = t.nrow;
    t.nrow += added;
    std::vector<std::int32_t> n(added), m(added);
    std::vector<float> a(added * 8);
    for (std::uint64_t i = 0; i < added; ++i) {
        n[i] = n_of(start + i);
        m[i] = m_of(start + i);
        for (std::size_t k = 0; k < 8; ++k) a[i * 8 + k] = a_of(start + i, k);
    }
    const std::uint32_t shape[] = {4, 2};
    if (!t.put_block(0, start, added, DataType::Int, {}, false, n.data()) ||
        !t.put_block(1, start, added, DataType::Int, {}, false, m.data()) ||
        !t.put_block(2, start, added, DataType::Float, shape, true, a.data()))
        throw std::runtime_error("a block was refused");
}

}  // namespace

// A writer stopped before each write of an append flush in turn: after
// every stop each data manager counts at most the rows of the sync record,
// the table opens, and the rows every data manager holds read back as
// written (the old ones before the sync record names the new, all after).
TEST(FlushOrder, NoDataManagerCountsRowsTheSyncRecordDoesNotWhereverTheWriterStops) {
    bool finished = false;
    for (long n = 0; !finished; ++n) {
        SCOPED_TRACE("stopped before write " + std::to_string(n));
        TempDir tmp;
        const fs::path dir = tmp / "t";
        make_table(dir);
        ChildProcess child([&](ChildProcess&) {
            auto t = load(dir);
            append(t);
            writes_left = n;
            set_before_write(stop_before_write);
            t.flush();
            set_before_write(nullptr);
            return 0;
        });
        const int code = child.wait(60000);
        ASSERT_TRUE(code == 0 || code == -1) << code;
        finished = code == 0;

        const std::uint64_t rows = sync_rows(dir);
        const auto counts = data_manager_rows(dir);
        ASSERT_TRUE(rows == first_rows || rows == first_rows + added) << rows;
        std::uint64_t held = rows;
        for (const auto& [file, count] : counts) {
            EXPECT_LE(count, rows) << file;
            EXPECT_TRUE(count == first_rows || count == first_rows + added) << file << " " << count;
            held = std::min(held, count);
        }
        if (finished) {
            EXPECT_EQ(held, first_rows + added);
        }

        auto t = Table::open(dir);
        EXPECT_EQ(t->nrows(), rows);
        const auto ns = t->getcol(*t->column_index("n"), 0, held);
        const auto ms = t->getcol(*t->column_index("m"), 0, held);
        const auto as = t->getcol(*t->column_index("a"), 0, held);
        for (std::uint64_t r = 0; r < held; ++r) {
            ASSERT_EQ(ns[r], RecordValue(n_of(r))) << r;
            ASSERT_EQ(ms[r], RecordValue(m_of(r))) << r;
            std::vector<float> cell(8);
            for (std::size_t k = 0; k < 8; ++k) cell[k] = a_of(r, k);
            ASSERT_EQ(as[r], RecordValue(arr<float>({4, 2}, cell))) << r;
        }
        ASSERT_LT(n, 2000) << "the flush never finished";
    }
}

// Growth that fails in one data manager (a StandardStMan file that may not
// grow past a size limit) after a tiled one was grown: every header keeps
// the rows it had, and the table reads as before.
TEST(FlushOrder, AFlushThatFailsLeavesEveryHeaderAsItWas) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    {
        auto t = WritableTable::create_with_lock(
            dir,
            desc_of({array_col("a", DataType::Float, 1, std::nullopt, "TiledShapeStMan"),
                     array_col("big", DataType::Float, 1, std::vector<std::int64_t>{4096})}),
            auto_lock);
        t.nrow = 5;
        for (std::uint64_t r = 0; r < 5; ++r) t.putcell(0, r, RecordValue(arr<float>({3}, {1.0f, 2.0f, 3.0f})));
        t.flush();
    }
    const auto before = data_manager_rows(dir);
    std::map<std::string, std::vector<std::uint8_t>> headers;
    for (const auto& [file, count] : before) {
        ASSERT_EQ(count, 5u) << file;
        const auto bytes = read_file(dir / file);
        headers[file].assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 512)));
    }
    std::uintmax_t largest = 0;
    for (const auto& e : fs::directory_iterator(dir)) largest = std::max(largest, e.file_size());

    // 200 rows of 16 KiB cells: past the limit.
    ASSERT_EQ(flush_under_size_limit(dir, largest + (256 << 10),
                                     [](WritableTable& t) {
                                         t.nrow += 200;
                                         for (std::uint64_t r = 5; r < 205; ++r)
                                             t.putcell(0, r, RecordValue(arr<float>({3}, {4.0f, 5.0f, 6.0f})));
                                     }),
              0);
    EXPECT_EQ(sync_rows(dir), 5u);
    EXPECT_EQ(parse_table_dat(read_file(dir / "table.dat")).nrrow, 5u);
    EXPECT_EQ(data_manager_rows(dir), before);
    for (const auto& [file, bytes] : headers) {
        const auto now = read_file(dir / file);
        ASSERT_GE(now.size(), bytes.size()) << file;
        EXPECT_TRUE(std::vector<std::uint8_t>(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(bytes.size())) == bytes)
            << file;
    }
    auto t = Table::open(dir);
    ASSERT_EQ(t->nrows(), 5u);
    EXPECT_EQ(t->getcell(*t->column_index("a"), 4), RecordValue(arr<float>({3}, {1.0f, 2.0f, 3.0f})));
}
