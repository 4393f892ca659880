// Writing cells into data files in their present layout: bits and bytes
// inside StandardStMan buckets, array records overwritten or appended, and
// the safety of it all: overwrites under the flush gate, records before the
// cells that point at them, room reserved before anything is overwritten,
// and no modified cell ever left unwritten while the flush reports success.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/create.hpp"
#include "core/table/patch.hpp"
#include "core/table/tabledat.hpp"
#include "flush_ways_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

struct Write {
    std::string file;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool gated = false;  // another thread could not read while it was made
};

// Records every in-place write of the data-file layer while it lives.
class WriteLog {
public:
    explicit WriteLog(const fs::path& dir) : gate_(gate(dir)) {
        grow::fault::observe_writes([this](const fs::path& path, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes) {
            // Asked from another thread: the writer's own thread may not ask
            // a lock it holds.
            const bool gated = std::async(std::launch::async, [&] {
                                   if (!gate_->try_lock_shared()) return true;
                                   gate_->unlock_shared();
                                   return false;
                               }).get();
            std::lock_guard lock(mutex_);
            writes_.push_back(Write{path.filename().string(), offset, bytes.size(), gated});
        });
    }
    ~WriteLog() { grow::fault::observe_writes({}); }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    std::shared_ptr<Gate> gate_;
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};


// Byte position of a StandardStMan cell of 8 bytes in the data file.
std::uint64_t ssm_cell_offset(const fs::path& dir, std::size_t column, std::uint64_t row) {
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    const std::uint32_t seq = dat.column_set.columns[column].seq;
    const StandardStMan* blob = dat.column_set.data_manager(seq)->blob.ssm();
    const std::uint32_t k = column_number(dat.column_set, column);
    const auto file = StandardStManFile::open(dir, seq, dat.big_endian);
    const CellSlice s = file.cell_bytes(blob->column_index_map[k], blob->column_offsets[k], row, 8);
    return static_cast<std::uint64_t>(s.bytes.data() - file.data().data());
}

// A StandardStMan table with one variable-shape Float column "w": row 0 holds
// [3], row 1 no array.
void make_variable(const fs::path& dir) {
    TableDesc d = desc_of({array_col("w", DataType::Float, -1)});
    std::vector<std::vector<RecordValue>> values{
        {array_of(DataType::Float, {3}, 0), ArrayValue{{}, ArrayData(std::vector<float>{})}}};
    table::create_table(dir, d, values);
}

std::vector<std::pair<std::uint64_t, const RecordValue*>> cells_of(const std::vector<std::pair<std::uint64_t, RecordValue>>& v) {
    std::vector<std::pair<std::uint64_t, const RecordValue*>> out;
    for (const auto& [r, x] : v) out.emplace_back(r, &x);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- StandardStMan

TEST(PatchSsm, BoolCellsOfOneByteChangeTheirBitsOnly) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_ssm(dir);
    const auto before = read_file(dir / "table.f0");
    auto t = load(dir);
    // Rows 6 and 7 hold false and true; they swap.
    t.putcell(column_of(t, "b"), 6, RecordValue(true));
    t.putcell(column_of(t, "b"), 7, RecordValue(false));
    t.flush();
    const auto after = read_file(dir / "table.f0");
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) changed.push_back(i);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(after[changed[0]] ^ before[changed[0]], 0xC0);
    const auto b = read_all(dir)[1];
    EXPECT_EQ(b[6], RecordValue(true));
    EXPECT_EQ(b[7], RecordValue(false));
    EXPECT_EQ(b[8], RecordValue(false));
}

// Same shape: the record is overwritten in place. Other shape, or a cell
// that never held an array: a record is appended and the cell points at it,
// after the record and the array file's length word are written, and every
// overwrite is made under the flush gate.
TEST(PatchSsm, IndirectArraysInPlaceOrAppendedRecordsFirst) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_variable(dir);
    const std::uint64_t array_end = fs::file_size(dir / "table.f0i");
    const std::uint64_t data_end = fs::file_size(dir / "table.f0");
    {
        auto t = load(dir);
        t.putcell(0, 0, array_of(DataType::Float, {3}, 7));
        t.flush();
        EXPECT_EQ(fs::file_size(dir / "table.f0i"), array_end);
    }
    const ArrayValue five = array_of(DataType::Float, {5}, 8);
    const ArrayValue two = array_of(DataType::Float, {1, 2}, 9);
    WriteLog log(dir);
    auto t = load(dir);
    t.putcell(0, 0, five);
    t.putcell(0, 1, two);
    t.flush();

    const auto col = read_all(dir)[0];
    EXPECT_EQ(col[0], RecordValue(five));
    EXPECT_EQ(col[1], RecordValue(two));
    // Records of ndim, extents and elements, each after the old end.
    EXPECT_EQ(fs::file_size(dir / "table.f0i"), array_end + (4 + 4 + 20) + (4 + 8 + 8));
    const auto arr = read_file(dir / "table.f0i");
    EXPECT_EQ(load_le<std::int64_t>(arr.data() + 4), static_cast<std::int64_t>(arr.size()));
    const auto data = read_file(dir / "table.f0");
    EXPECT_EQ(load_le<std::int64_t>(data.data() + ssm_cell_offset(dir, 0, 0)), static_cast<std::int64_t>(array_end));
    EXPECT_EQ(load_le<std::int64_t>(data.data() + ssm_cell_offset(dir, 0, 1)),
              static_cast<std::int64_t>(array_end + 28));

    const auto writes = log.writes();
    std::ptrdiff_t length_word = -1, first_bucket = -1;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        const std::uint64_t old_end = w.file == "table.f0i" ? array_end : data_end;
        if (w.offset < old_end) {
            EXPECT_TRUE(w.gated) << w.file << " at " << w.offset << " written without the gate";
        }
        if (w.file == "table.f0i" && w.offset == 4 && length_word < 0) length_word = static_cast<std::ptrdiff_t>(i);
        if (w.file == "table.f0" && first_bucket < 0) first_bucket = static_cast<std::ptrdiff_t>(i);
    }
    ASSERT_GE(length_word, 0);
    ASSERT_GE(first_bucket, 0);
    EXPECT_LT(length_word, first_bucket) << "a cell pointed at a record before the record was complete";
}

// In an array file that counts references, a record that two cells share is
// never overwritten: the edited cell gets a record of its own.
TEST(PatchSsm, SharedRecordIsNeverOverwritten) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    TableDesc d = desc_of({array_col("w", DataType::Float, -1)});
    const ArrayValue shared = array_of(DataType::Float, {3}, 1);
    table::create_table(dir, d, std::vector<std::vector<RecordValue>>{{shared, shared}});

    // Version 1, then one record at 16 with a reference count of 2 that
    // both cells point at.
    std::vector<std::uint8_t> arr(16, 0);
    store_le<std::uint32_t>(arr.data(), 1);
    // Count 2, one axis, extent 3 (little-endian words).
    for (const std::uint8_t b : {2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}) arr.push_back(b);
    for (float f : std::get<std::vector<float>>(shared.data)) {
        std::uint8_t b[4];
        store_le<float>(b, f);
        arr.insert(arr.end(), b, b + 4);
    }
    store_le<std::int64_t>(arr.data() + 4, static_cast<std::int64_t>(arr.size()));
    write_file(dir / "table.f0i", arr);
    auto data = read_file(dir / "table.f0");
    for (std::uint64_t row : {0, 1}) store_le<std::int64_t>(data.data() + ssm_cell_offset(dir, 0, row), 16);
    write_file(dir / "table.f0", data);
    ASSERT_EQ(read_all(dir)[0], (std::vector<RecordValue>{shared, shared}));

    auto t = load(dir);
    const ArrayValue mine = array_of(DataType::Float, {3}, 2);
    t.putcell(0, 0, mine);
    t.flush();
    EXPECT_EQ(read_all(dir)[0], (std::vector<RecordValue>{mine, shared}));
    const auto after = read_file(dir / "table.f0i");
    EXPECT_TRUE(std::equal(arr.begin() + 12, arr.end(), after.begin() + 12)) << "the shared record changed";
    // The new record carries its own count of 1.
    EXPECT_EQ(after.size(), arr.size() + 4 + 20);
    EXPECT_EQ(load_le<std::uint32_t>(after.data() + arr.size()), 1u);
}

// A cell outside every bucket of the index is an error; a cell that would
// reach past the end of its bucket is never cut short: the data manager
// cannot be patched and nothing is written.
TEST(PatchSsm, CellsOutsideTheirBucketAreNeverWritten) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_ssm(dir);
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    const TableDesc& desc = dat.desc;
    const auto before = read_file(dir / "table.f0");
    const std::vector<std::pair<std::uint64_t, RecordValue>> cell{{40, RecordValue(2.5)}};
    std::vector<patch::SsmColumn> columns;
    for (std::size_t k = 0; k < desc.columns.size(); ++k)
        columns.push_back(patch::SsmColumn{&desc.columns[k], k, k == 0 ? cells_of(cell) : patch::Cells{}});
    const DataManagerBlob& blob = dat.column_set.data_managers[0].blob;
    try {
        patch::patch_ssm(dir, 0, false, blob, columns);
        FAIL() << "a row past the index was accepted";
    } catch (const WriteTableError& e) {
        EXPECT_EQ(e.message(), "storage error: SSM row 40 out of range");
    }

    const std::vector<std::pair<std::uint64_t, RecordValue>> row0{{0, RecordValue(2.5)}};
    columns[0].cells = cells_of(row0);
    StandardStMan moved = *blob.ssm();
    const auto bucket_size = StandardStManFile::open(dir, 0, false).header().bucket_size;
    moved.column_offsets[0] = bucket_size - 4;  // a Double needs 8
    EXPECT_EQ(patch::patch_ssm(dir, 0, false, DataManagerBlob{moved}, columns), patch::Outcome::CannotPatch);
    EXPECT_TRUE(read_file(dir / "table.f0") == before);
}

// Array elements are written as held: a value of another element type is
// never stored as the column's type bit for bit. Neither can the data
// manager be laid out with it, so the flush refuses it and the cell keeps
// its value.
TEST(PatchSsm, ElementsOfAnotherTypeAreNotReinterpreted) {
    TempDir tmp;
    for (const char* column : {"v", "a"}) {
        SCOPED_TRACE(column);
        const fs::path dir = tmp / column;
        make_ssm(dir);
        auto t = load(dir);
        const std::size_t c = column_of(t, column);
        const RecordValue stored = read_all(dir)[c][0];
        t.putcell(c, 0, array_of(DataType::Int, std::get<ArrayValue>(stored.v).shape, 5));
        EXPECT_THROW(t.flush(), WriteTableError);
        EXPECT_EQ(read_all(dir)[c][0], stored);
    }
}

// A String cell of a StandardStMan laid out otherwise than this system lays
// it out (here: two columns that trade places in every bucket): the data
// manager is laid out anew, and its new blob reaches table.dat with it, so
// that every cell is found again, also when table.dat is written again for
// a changed description. Reference tables take the same way.
TEST(PatchSsm, RebuiltDataManagerTakesItsBlobAlong) {
    TempDir tmp;
    const fs::path swapped = tmp / "swapped";
    {
        TableDesc d = desc_of({scalar_col("x", DataType::Int), scalar_col("y", DataType::Int),
                               scalar_col("s", DataType::String)});
        create(swapped, d, 40, [](std::size_t c, std::uint64_t r) {
            return c == 2 ? number(DataType::String, r) : RecordValue(static_cast<std::int32_t>(c * 1000 + r));
        });
        const auto before = read_all(swapped);
        TableDat dat = parse_table_dat(read_file(swapped / "table.dat"));
        StandardStMan blob = *dat.column_set.data_managers[0].blob.ssm();
        ASSERT_EQ(blob.column_offsets[1] - blob.column_offsets[0], 128u);
        std::swap(blob.column_offsets[0], blob.column_offsets[1]);
        dat.column_set.data_managers[0].blob = DataManagerBlob{blob};
        auto data = read_file(swapped / "table.f0");
        const auto file = StandardStManFile::open(swapped, 0, false);
        for (const std::uint32_t b : file.indexes()[0].bucket_numbers) {
            auto* at = data.data() + 512 + std::uint64_t{b} * file.header().bucket_size + blob.column_offsets[1];
            std::swap_ranges(at, at + 128, at + 128);
        }
        write_file(swapped / "table.f0", data);
        write_file(swapped / "table.dat", build_table_dat_with_seq_count(false, dat.nrrow, dat.desc,
                                                                         table::dm_blobs_of(dat),
                                                                         table::column_seqs_of(dat), 1));
        ASSERT_EQ(read_all(swapped), before);
    }

    std::vector<std::pair<fs::path, std::string>> cells{{swapped, "s"}};
    if (const auto fixtures = reference_tables()) {
        for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab"}) {
            copy_writable(*fixtures / name, tmp / name);
            cells.emplace_back(tmp / name, "s");
        }
        copy_writable(*fixtures / "ssm_arrays.tab", tmp / "ssm_arrays.tab");
        cells.emplace_back(tmp / "ssm_arrays.tab", "varstr");
    }
    for (const auto& [dir, column] : cells) {
        SCOPED_TRACE(dir.filename().string());
        auto model = read_all(dir);
        auto t = load(dir);
        const std::size_t c = column_of(t, column);
        const RecordValue text = bumped(model[c][2], 30);
        t.putcell(c, 2, text);
        // A changed description makes table.dat written once more, with
        // the new blob.
        t.putkeyword("edited", RecordValue(true));
        t.flush();
        model[c][2] = text;
        EXPECT_EQ(read_all(dir), model);
        EXPECT_EQ(*Table::open(dir)->desc().keywords.get("edited"), RecordValue(true));
    }
}

// ---------------------------------------------------------------- tiled

// The reader places a tiled data manager's first column only; a modified
// cell of another column is written by laying the table out anew, never
// dropped.
TEST(PatchTsm, CellsOfASecondColumnAreNotLeftBehind) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    TableDesc d = desc_of({array_col("p", DataType::Float, 1, std::vector<std::int64_t>{2}, "TiledColumnStMan", 4),
                           array_col("q", DataType::Float, 1, std::vector<std::int64_t>{2}, "TiledColumnStMan", 4)});
    d.columns[1].data_manager_group = "other";
    std::vector<std::vector<RecordValue>> values(2);
    for (std::uint64_t r = 0; r < 6; ++r) {
        values[0].push_back(array_of(DataType::Float, {2}, r));
        values[1].push_back(array_of(DataType::Float, {2}, r + 100));
    }
    table::create_table(dir, d, values);
    // Both columns in data manager 0, as another writer may lay them out.
    TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    dat.column_set.columns[1].seq = 0;
    dat.column_set.data_managers.erase(dat.column_set.data_managers.begin() + 1);
    write_file(dir / "table.dat", build_table_dat_with_seq_count(false, dat.nrrow, dat.desc, table::dm_blobs_of(dat),
                                                                 table::column_seqs_of(dat), 2));

    auto t = load(dir);
    const ArrayValue v = array_of(DataType::Float, {2}, 77);
    t.putcell(1, 3, v);
    t.flush();
    const auto cols = read_all(dir);
    EXPECT_EQ(cols[1][3], RecordValue(v));
    EXPECT_EQ(cols[0], values[0]);
}

// A value of the stored element count but another shape would read back in
// the stored shape if it were patched in: it goes to a hypercube (and tile
// file) of its shape, as the format's own writer moves it, and its old place
// stays unused; the stored tiles are not touched.
TEST(PatchTsm, AnotherShapeGoesToAHypercubeOfItsOwn) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_tiled_shape(dir);
    const auto stored = read_file(dir / "table.f0_TSM1");
    auto want = read_all(dir)[0];
    auto t = load(dir);
    want[4] = array_of(DataType::Complex, {3, 2}, 5);
    want[9] = array_of(DataType::Complex, {3, 2}, 9);
    want[6] = array_of(DataType::Complex, {2, 3}, 106);
    for (const std::uint64_t r : {4, 6, 9}) t.putcell(0, r, want[r]);
    t.flush();
    EXPECT_EQ(read_all(dir)[0], want);
    const TsmFile f = TsmFile::open(dir, 0, false);
    const TsmHeader& h = f.header();
    ASSERT_EQ(h.cubes.size(), 3u);
    EXPECT_EQ(h.cubes[1].cube_shape, (std::vector<std::int64_t>{3, 2, 40}));
    EXPECT_EQ(h.cubes[2].cube_shape, (std::vector<std::int64_t>{2, 3, 2}));
    EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{3, 4, 8, 9, 39}));
    EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{1, 2, 1, 2, 1}));
    EXPECT_EQ(h.pos_map, (std::vector<std::uint32_t>{3, 0, 8, 1, 39}));
    // Row 6 kept its shape and its place; only its bytes changed.
    const auto after = read_file(dir / "table.f0_TSM1");
    ASSERT_EQ(after.size(), stored.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != stored[i];
    EXPECT_GT(differing, 0u);
    EXPECT_LE(differing, 6u * 8u);
    EXPECT_TRUE(fs::exists(dir / "table.f0_TSM2"));
}

// casacore's layout of cells of two shapes (rows 0-29 [16, 4] in cube 1,
// rows 30-49 [8, 4] in cube 2): cells of the second shape put into rows
// 25 to 34 move rows 25-29 to the end of cube 2 and leave rows 30-34 where
// they are; every other byte of the tiles stays.
TEST(PatchTsm, ARunOfCellsMovesOnlyTheRowsOfAnotherShape) {
    VORNAKEL_REQUIRE_FIXTURES(ref);
    TempDir tmp;
    const fs::path dir = tmp / "t";
    copy_writable(ref / "tiledshapestman.tab", dir);
    auto want = read_all(dir)[0];
    const auto tsm1 = read_file(dir / "table.f0_TSM1");
    auto t = load(dir);
    for (std::uint64_t r = 25; r < 35; ++r) {
        want[r] = array_of(DataType::Complex, {4, 8}, r + 1000);
        t.putcell(0, r, want[r]);
    }
    t.flush();
    EXPECT_EQ(read_all(dir)[0], want);
    const TsmHeader h = TsmFile::open(dir, 0, false).header();
    EXPECT_EQ(h.cubes[2].cube_shape, (std::vector<std::int64_t>{8, 4, 25}));
    EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{24, 29, 49}));
    EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{1, 2, 2}));
    EXPECT_EQ(h.pos_map, (std::vector<std::uint32_t>{24, 24, 19}));
    EXPECT_TRUE(read_file(dir / "table.f0_TSM1") == tsm1);
}

// ---------------------------------------------------------------- safety

// The room new array records need is taken before anything is overwritten:
// a file system that cannot give it leaves the stored cells as they were.
TEST(PatchSafety, NoRoomForRecordsFailsBeforeAnyOverwrite) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_variable(dir);
    const Files before = files_of(dir);
    const auto limit = fs::file_size(dir / "table.f0i") + 64;
    ChildProcess child([&](ChildProcess&) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
        auto t = WritableTable::create(dir, Table::open(dir)->desc());
        t.nrow = 2;
        t.putcell(0, 0, array_of(DataType::Float, {100}, 3));
        try {
            t.flush();
        } catch (const WriteTableError&) {
            return 0;
        }
        return 1;
    });
    ASSERT_EQ(child.wait(), 0);
    const Files after = files_of(dir);
    EXPECT_TRUE(after.at("table.f0").bytes == before.at("table.f0").bytes);
    EXPECT_TRUE(after.at("table.dat").bytes == before.at("table.dat").bytes);
    EXPECT_EQ(read_all(dir)[0][0], RecordValue(array_of(DataType::Float, {3}, 0)));
}

// Every overwrite of bytes that a fresh open parses is made under the flush
// gate, in every storage manager.
TEST(PatchSafety, OverwritesHoldTheGate) {
    TempDir tmp;
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> tables{
        {"ssm", make_ssm}, {"ism", make_ism}, {"tiled", make_tiled_column}};
    for (const auto& [name, make] : tables) {
        SCOPED_TRACE(name);
        const fs::path dir = tmp / name;
        make(dir);
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [f, state] : files_of(dir)) sizes[f] = state.bytes.size();
        WriteLog log(dir);
        auto t = load(dir);
        const auto cols = read_all(dir);
        for (std::size_t c = 0; c < cols.size(); ++c)
            if (t.desc->columns[c].data_type != DataType::String) t.putcell(c, 5, bumped(cols[c][5], 3));
        t.flush();
        const auto writes = log.writes();
        EXPECT_FALSE(writes.empty());
        for (const Write& w : writes) {
            if (w.offset < sizes[w.file]) {
                EXPECT_TRUE(w.gated) << w.file << " at " << w.offset << " written without the gate";
            }
        }
    }
}
