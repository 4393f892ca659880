// Runs of rows written in place: for the same values, the run writers must
// leave every file exactly as the cell writers leave it (element types,
// scalars and fixed-shape arrays, runs that start and end inside a bucket or
// a tile, both byte orders), and refuse what the cell writers refuse without
// writing anything.

#include <algorithm>
#include <complex>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/create.hpp"
#include "core/table/patch.hpp"
#include "core/table/tabledat.hpp"
#include "flush_ways_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

// Elements that differ from row to row, element to element and `seed` to seed.
template <class T>
T element(std::uint64_t r, std::uint64_t k, std::uint64_t seed) {
    // For r = 2, k = 1, seed = 5, x is 62 + 7 + 65 = 134: false as Bool, 35 as an integer, 26.5 as
    // a Float and (134.5, -2) as a Complex. Integers stay within 1 to 100, so they fit every
    // integer type used here, and the quarter steps are exact in binary floating point, which lets
    // the tests compare with plain equality.
    const std::uint64_t x = r * 31 + k * 7 + seed * 13;
    if constexpr (std::is_same_v<T, bool>) return x % 3 == 0;
    else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>)
        return T(static_cast<typename T::value_type>(x % 1000) + 0.5f, -static_cast<typename T::value_type>(r));
    else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(x % 1000) * static_cast<T>(0.25) - 7;
    else return static_cast<T>(x % 100 + 1);
}

// Turns the runtime type into a compile-time one by calling f with a zero of the matching C++
// type; f reads the type off its argument. Every case is compiled whatever t is, and all returns
// must deduce the same type, so f needs a result type that does not depend on the element.
template <class F>
decltype(auto) with_type(DataType t, F&& f) {
    switch (element_type(t)) {
        case DataType::Bool: return f(bool{});
        case DataType::UChar: return f(std::uint8_t{});
        case DataType::Short: return f(std::int16_t{});
        case DataType::UShort: return f(std::uint16_t{});
        case DataType::Int: return f(std::int32_t{});
        case DataType::UInt: return f(std::uint32_t{});
        case DataType::Int64: return f(std::int64_t{});
        case DataType::Float: return f(float{});
        case DataType::Double: return f(double{});
        case DataType::Complex: return f(Complex{});
        case DataType::DComplex: return f(DComplex{});
        // String lands here, so callers skip such columns or build their cells another way.
        default: throw std::runtime_error("no elements of this type here");
    }
}

// A cell of the column for row r: a scalar, or an array of the column's
// fixed shape.
RecordValue cell_of(const ColumnDesc& c, std::uint64_t r, std::uint64_t seed) {
    // The result type is spelled out because the scalar and the array branch return different
    // types, and because with_type needs one type for all its cases.
    return with_type(c.data_type, [&](auto zero) -> RecordValue {
        using T = decltype(zero);
        if (!c.kind.is_array()) return RecordValue(element<T>(r, 0, seed));
        // An ArrayValue lists its axes in the reverse order of the column description: a column of
        // shape {3, 2} gives a cell of shape {2, 3}. The element count, 6 here, is the same either
        // way, and k simply runs through the flat data.
        std::vector<std::uint32_t> shape(c.shape->rbegin(), c.shape->rend());
        std::size_t n = 1;
        for (auto e : shape) n *= e;
        std::vector<T> v;
        for (std::size_t k = 0; k < n; ++k) v.push_back(element<T>(r, k, seed));
        return ArrayValue{shape, ArrayData(std::move(v))};
    });
}

// The cells as one block of native elements, as the edit buffer holds a run.
std::vector<std::uint8_t> block_of(const std::vector<RecordValue>& cells) {
    // Cells follow one another without padding or headers: three Float cells of shape {2, 2}
    // become 3 * 4 * 4 = 48 bytes. The shape is dropped here, so a run has to carry its element
    // count per cell beside the pointer.
    std::vector<std::uint8_t> out;
    auto put = [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A Bool takes a whole byte in the block, also where the file packs it into a bit; packing
        // is left to the writer under test.
        if constexpr (std::is_same_v<T, bool>) out.push_back(x ? 1 : 0);
        else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
            // The bytes are copied in the host's order. Swapping for a big-endian table is the run
            // writer's job, so the block must not be swapped beforehand.
            const auto* p = reinterpret_cast<const std::uint8_t*>(&x);
            out.insert(out.end(), p, p + sizeof x);
        } else {
            throw std::runtime_error("not a number");
        }
    };
    for (const RecordValue& v : cells) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                // An array is flattened element by element. The conversion to E hands put a plain
                // value of the element type, whatever the container's own access returns, so its
                // branch for bool is chosen correctly and the address taken there is that of a
                // real element.
                if constexpr (std::is_same_v<T, ArrayValue>) {
                    std::visit(
                        [&](const auto& elems) {
                            using E = typename std::decay_t<decltype(elems)>::value_type;
                            if constexpr (std::is_same_v<E, std::string>) throw std::runtime_error("strings");
                            else
                                for (std::size_t i = 0; i < elems.size(); ++i) put(E(elems[i]));
                        },
                        x.data);
                } else if constexpr (std::is_same_v<T, TableRecord> || std::is_same_v<T, TableRef> ||
                                     std::is_same_v<T, std::string>) {
                    // Strings, records and table references have no fixed-width form that a block
                    // could hold, so a test that passes one stops here instead of comparing
                    // meaningless bytes.
                    throw std::runtime_error("not a number");
                } else {
                    put(x);
                }
            },
            v.v);
    }
    return out;
}

// Elements per cell, as a RowRun states them: 1 for a scalar, 6 for a fixed shape of {3, 2}, and 0
// when the column has no count that direct_nelem can give.
std::uint64_t elements_of(const ColumnDesc& c) {
    if (!c.kind.is_array()) return 1;
    return ssm::direct_nelem(c).value_or(0);
}

// A table's column as both writers see it.
struct Target {
    // The parsed table.dat is kept by value, so the column descriptions that the writers receive
    // by pointer or reference stay valid as long as the Target does.
    TableDat dat;
    std::size_t column = 0;
    std::uint32_t seq = 0;
    std::string dm_type;
    const ColumnDesc& desc() const { return dat.desc.columns[column]; }
    // This number indexes the data manager's own tables, such as column_index_map and
    // column_offsets. It is not the position in the table description, which is what `column`
    // holds; the two can differ once a table uses several data managers.
    std::uint32_t number() const { return column_number(dat.column_set, column); }
};

Target target(const fs::path& dir, const std::string& name) {
    Target t;
    t.dat = parse_table_dat(read_file(dir / "table.dat"));
    // An unknown name leaves column at 0. The name check after the loop then reports it, since the
    // rest of the function would go on with the first column.
    for (std::size_t c = 0; c < t.dat.desc.columns.size(); ++c)
        if (t.dat.desc.columns[c].name == name) t.column = c;
    EXPECT_EQ(t.dat.desc.columns[t.column].name, name);
    t.seq = t.dat.column_set.columns[t.column].seq;
    // The data manager is looked up by the column's sequence number, and its type name later
    // decides between the StandardStMan and the tiled writers.
    t.dm_type = t.dat.column_set.data_manager(t.seq)->type_name;
    return t;
}

patch::Outcome write_cells(const fs::path& dir, const Target& t, const patch::Cells& cells) {
    if (t.dm_type == "StandardStMan") {
        std::vector<patch::SsmColumn> columns;
        // The cell writer for StandardStMan is given all columns of the data manager, with an
        // empty list for those that do not change. For a table from make_table that means "before"
        // and "after" with no cells and "x" with the new ones.
        for (std::size_t c = 0; c < t.dat.desc.columns.size(); ++c) {
            if (t.dat.column_set.columns[c].seq != t.seq) continue;
            columns.push_back(patch::SsmColumn{&t.dat.desc.columns[c], column_number(t.dat.column_set, c),
                                               c == t.column ? cells : patch::Cells{}});
        }
        return patch::patch_ssm(dir, t.seq, t.dat.big_endian, t.dat.column_set.data_manager(t.seq)->blob, columns);
    }
    // Any other manager type is treated as tiled, so a Target for an IncrementalStMan column must
    // not be passed here or to write_run.
    return patch::patch_tsm(dir, t.seq, t.dat.big_endian, t.desc(), cells, t.dat.nrrow);
}

patch::Outcome write_run(const fs::path& dir, const Target& t, const patch::RowRun& run,
                         const ColumnDesc* desc = nullptr, std::uint64_t nrow = UINT64_MAX) {
    // The two optional arguments let a test hand the writer a description or row count that
    // disagrees with the files. UINT64_MAX stands for the table's own row count. Only the tiled
    // writer takes a row count, so nrow has no effect on a StandardStMan column.
    const ColumnDesc& d = desc ? *desc : t.desc();
    if (t.dm_type == "StandardStMan")
        return patch::patch_ssm_run(dir, t.seq, t.dat.big_endian, t.dat.column_set.data_manager(t.seq)->blob, d,
                                    t.number(), run);
    return patch::patch_tsm_run(dir, t.seq, t.dat.big_endian, d, run, nrow == UINT64_MAX ? t.dat.nrrow : nrow);
}

// Writes rows start .. start + n - 1 of the column with new values into one
// copy of `dir` cell by cell and into another as a run; the two copies must
// hold the same bytes in every file, and the new values.
void expect_same_as_cells(const fs::path& dir, const std::string& column, std::uint64_t start, std::uint64_t n,
                          const fs::path& work) {
    // Both copies start from the same original, so any difference found afterwards comes from the
    // writers. Each call needs a work directory of its own, because the copies of an earlier call
    // would otherwise still be there.
    const fs::path by_cells = work / "cells";
    const fs::path by_run = work / "run";
    fs::create_directories(work);
    copy_writable(dir, by_cells);
    copy_writable(dir, by_run);
    const Target t = target(dir, column);
    std::vector<RecordValue> values;
    // Seed 5 gives other values than the seed 0 used by make_table, so a writer that does nothing
    // cannot pass for one that stored the run.
    for (std::uint64_t r = start; r < start + n; ++r) values.push_back(cell_of(t.desc(), r, 5));
    // The cells point into `values`, which is therefore filled completely first: a later push_back
    // could move the elements and leave the pointers dangling.
    patch::Cells cells;
    for (std::uint64_t k = 0; k < n; ++k) cells.emplace_back(start + k, &values[k]);
    const std::vector<std::uint8_t> block = block_of(values);
    // The run only borrows the block's memory, so `block` has to outlive the call to write_run.
    const patch::RowRun run{start, n, element_type(t.desc().data_type), elements_of(t.desc()), block.data()};

    ASSERT_EQ(write_cells(by_cells, t, cells), patch::Outcome::Written);
    ASSERT_EQ(write_run(by_run, t, run), patch::Outcome::Written);

    const Files a = files_of(by_cells), b = files_of(by_run);
    ASSERT_EQ(a.size(), b.size());
    // Equal file counts together with every name of one copy found in the other mean that both
    // hold the same set of files, including those that neither writer was asked to touch.
    for (const auto& [name, state] : a) {
        ASSERT_TRUE(b.count(name)) << name;
        const auto& other = b.at(name).bytes;
        ASSERT_EQ(state.bytes.size(), other.size()) << name;
        // This form of std::mismatch reads as many bytes from the second range as the first one
        // has, which is why the sizes are asserted equal before it. Its first difference gives the
        // byte offset for the message.
        const auto diff = std::mismatch(state.bytes.begin(), state.bytes.end(), other.begin());
        EXPECT_TRUE(diff.first == state.bytes.end())
            << name << " differs at byte " << (diff.first - state.bytes.begin());
    }
    // Equal files alone would also result if both writers made the same mistake, so the run's copy
    // is read back and compared with the intended values.
    const auto stored = read_all(by_run)[t.column];
    for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(stored[start + k], values[k]) << "row " << start + k;
}

// The first and last rows of the buckets that hold the column's cells.
std::vector<std::pair<std::uint64_t, std::uint64_t>> bucket_rows(const fs::path& dir, const std::string& column) {
    // The index stores only the last row of each bucket, inclusive, so a bucket begins one row
    // after the previous one ends. Last rows of 9 and 19 give the pairs (0, 9) and (10, 19).
    const Target t = target(dir, column);
    const StandardStMan* blob = t.dat.column_set.data_manager(t.seq)->blob.ssm();
    const auto file = StandardStManFile::open(dir, t.seq, t.dat.big_endian);
    // A data manager can have several indexes; the map leads from the column's number to the one
    // that covers its buckets.
    const SsmIndex& index = file.indexes()[blob->column_index_map[t.number()]];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t first = 0;
    for (const auto last : index.last_rows) {
        out.emplace_back(first, last);
        first = last + 1;
    }
    return out;
}

// This and the next three helpers name their column "x", the name by which the tests look it up
// after make_table has placed it between its neighbours.
ColumnDesc scalar(DataType t) { return scalar_col("x", t); }
ColumnDesc direct(DataType t, std::vector<std::int64_t> shape) {
    return array_col("x", t, static_cast<std::int32_t>(shape.size()), shape, "StandardStMan", 5);
}
ColumnDesc indirect(DataType t, std::vector<std::int64_t> shape) {
    return array_col("x", t, static_cast<std::int32_t>(shape.size()), shape, "StandardStMan",
                     column_option_fixed_shape);
}
// The tile shape has one entry more than the cell shape, and the last entry is the number of rows
// in a tile. With cells {4, 2}, a tile {4, 2, 3} holds three whole cells, while {2, 1, 5} spreads
// each cell over 2 * 2 = 4 tiles.
ColumnDesc tiled(DataType t, std::vector<std::int64_t> shape, std::vector<std::int64_t> tile,
                 const std::string& dm = "TiledColumnStMan") {
    ColumnDesc c = array_col("x", t, static_cast<std::int32_t>(shape.size()), shape, dm, column_option_fixed_shape);
    c.default_tile_shape = tile;
    return c;
}

// The column "x" between two Int columns that share its buckets, so that
// bytes of neighbours lie between the run's stretches.
void make_table(const fs::path& dir, const ColumnDesc& x, std::uint64_t rows) {
    ColumnDesc before = scalar_col("before", DataType::Int), after = scalar_col("after", DataType::Int);
    // The neighbours of a tiled column go into a group of their own, so that "x" is the only
    // column in its tiled data manager.
    if (x.data_manager_type != "StandardStMan") before.data_manager_group = after.data_manager_group = "ints";
    const TableDesc d = desc_of({before, x, after});
    // Column 1 is "x", filled with seed 0. The others get values that tell column and row apart:
    // row 7 holds 7 in "before" and 2007 in "after", so a stray write into a neighbour shows up as
    // changed bytes.
    create(dir, d, rows, [&](std::size_t c, std::uint64_t r) {
        return c == 1 ? cell_of(x, r, 0) : RecordValue(static_cast<std::int32_t>(c * 1000 + r));
    });
}

// One observed write. The file is kept by name without its directory, which is enough because a
// log watches the writes to one table.
struct Write {
    std::string file;
    std::uint64_t offset = 0;
    bool gated = false;  // another thread could not read while it was made
};

// Every in-place write of the data-file layer while it lives.
class WriteLog {
public:
    // The hook captures `this`, so the log must stay where it was built until the destructor takes
    // the hook out again.
    explicit WriteLog(const fs::path& dir) : gate_(gate(dir)) {
        grow::fault::observe_writes([this](const fs::path& path, std::uint64_t offset, std::span<const std::uint8_t>) {
            // Asked from another thread: the writer's own thread may not ask
            // a lock it holds.
            const bool gated = std::async(std::launch::async, [&] {
                                   // A shared lock cannot be had while the writer holds the gate
                                   // exclusively, so failure here means gated. On success the lock
                                   // is released at once, or the probe itself would keep the
                                   // writer from taking the gate later. Waiting for the result
                                   // ties the answer to the write being reported.
                                   if (!gate_->try_lock_shared()) return true;
                                   gate_->unlock_shared();
                                   return false;
                               }).get();
            // Taken after the probe has finished, so the mutex guards nothing but the list, also
            // if writes are reported from several threads.
            std::lock_guard lock(mutex_);
            writes_.push_back(Write{path.filename().string(), offset, gated});
        });
    }
    // An empty observer replaces the one that refers to this object; otherwise a later write would
    // call into a destroyed log.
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

}  // namespace

// ---------------------------------------------------------------- StandardStMan

TEST(PatchRun, SsmRunsWriteWhatTheCellsWrite) {
    struct Case {
        const char* name;
        ColumnDesc column;
        std::uint64_t rows;
    };
    // Row counts are chosen so that "x" fills at least three buckets, which is asserted below:
    // narrow types such as Bool need more rows for that than wide ones such as DComplex. Together
    // the cases cover scalars, arrays stored in the bucket and arrays reached through it.
    const std::vector<Case> cases{
        {"Bool", scalar(DataType::Bool), 3000},
        {"UChar", scalar(DataType::UChar), 2000},
        {"Short", scalar(DataType::Short), 2000},
        {"Int", scalar(DataType::Int), 1000},
        {"Int64", scalar(DataType::Int64), 1000},
        {"Float", scalar(DataType::Float), 1000},
        {"Double", scalar(DataType::Double), 1000},
        {"Complex", scalar(DataType::Complex), 1000},
        {"DComplex", scalar(DataType::DComplex), 600},
        {"direct Bool [5]", direct(DataType::Bool, {5}), 200},
        {"direct Bool [3, 4]", direct(DataType::Bool, {3, 4}), 200},
        {"direct UChar [3]", direct(DataType::UChar, {3}), 200},
        {"direct Short [3, 2]", direct(DataType::Short, {3, 2}), 200},
        {"direct Int [2]", direct(DataType::Int, {2}), 200},
        {"direct Int64 [2, 2]", direct(DataType::Int64, {2, 2}), 200},
        {"direct Float [4]", direct(DataType::Float, {4}), 200},
        {"direct Double [3, 2]", direct(DataType::Double, {3, 2}), 200},
        {"direct Complex [2, 2]", direct(DataType::Complex, {2, 2}), 200},
        {"direct DComplex [3]", direct(DataType::DComplex, {3}), 200},
        {"indirect Float [2, 2]", indirect(DataType::Float, {2, 2}), 100},
        {"indirect Bool [3, 3]", indirect(DataType::Bool, {3, 3}), 100},
        {"indirect DComplex [2]", indirect(DataType::DComplex, {2}), 100},
    };
    TempDir tmp;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / ("t" + std::to_string(i));
        make_table(dir, c.column, c.rows);
        const auto buckets = bucket_rows(dir, "x");
        ASSERT_GE(buckets.size(), 3u) << "the run must cross whole buckets";
        // From inside the first bucket to inside the third.
        const std::uint64_t start = buckets[0].second - 2;
        // The run is meant to have a partial bucket at either end and a whole one between. With
        // buckets of rows 0-9, 10-19 and 20-29, start is 7 and stop is 22, so 15 rows are written:
        // 7-9, 10-19 and 20-21. The subtraction for start is unsigned and relies on the first
        // bucket holding at least three rows.
        const std::uint64_t stop = buckets[2].first + 2;
        expect_same_as_cells(dir, "x", start, stop - start, tmp / ("w" + std::to_string(i)));
        // A run of one row, and one from row 0 that ends inside a bucket.
        expect_same_as_cells(dir, "x", buckets[1].first + 1, 1, tmp / ("one" + std::to_string(i)));
        // For a first bucket of rows 0 to 9 this writes 9 / 2 + 1 = 5 rows, 0 to 4, and leaves the
        // rest of the bucket as it was.
        expect_same_as_cells(dir, "x", 0, buckets[0].second / 2 + 1, tmp / ("head" + std::to_string(i)));
    }
}

// Runs of several columns of one data manager go out together: scalars,
// bits, direct arrays in the buckets and indirect arrays whose records lie
// among each other's in the array file, each run starting and ending at its
// own row. The files come out as the cell writer leaves them.
TEST(PatchRun, SsmRunsOfSeveralColumnsWriteWhatTheCellsWrite) {
    const std::vector<ColumnDesc> columns = {
        scalar_col("a", DataType::Int),
        scalar_col("flag", DataType::Bool),
        array_col("uvw", DataType::Double, 1, std::vector<std::int64_t>{3}, "StandardStMan", column_option_fixed_shape),
        array_col("w", DataType::Float, 1, std::vector<std::int64_t>{4}, "StandardStMan", column_option_fixed_shape),
        array_col("d", DataType::Short, 1, std::vector<std::int64_t>{2}, "StandardStMan", 5),
    };
    // First row and row count for each column. {7, 250} covers rows 7 to 256 and {150, 40} rows
    // 150 to 189, so in many buckets some columns change and others must keep their bytes.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> spans = {{0, 300}, {7, 250}, {3, 297}, {0, 300}, {150, 40}};
    const std::uint64_t rows = 300;
    TempDir tmp;
    const fs::path dir = tmp / "t";
    create(dir, desc_of(columns), rows, [&](std::size_t c, std::uint64_t r) { return cell_of(columns[c], r, 0); });
    copy_writable(dir, tmp / "cells");
    copy_writable(dir, tmp / "runs");
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    // The whole batch is written through the data manager of the first column, so the columns
    // listed above have to share it.
    const std::uint32_t seq = dat.column_set.columns[0].seq;
    const DataManagerBlob& blob = dat.column_set.data_manager(seq)->blob;

    // The outer vectors get their full size before the loop. The cells and runs keep pointers into
    // the inner ones, which are filled before their addresses are taken and are not resized after
    // that.
    std::vector<std::vector<RecordValue>> values(columns.size());
    std::vector<std::vector<std::uint8_t>> blocks(columns.size());
    std::vector<patch::SsmColumn> cells;
    std::vector<patch::SsmRun> runs;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto [start, n] = spans[c];
        for (std::uint64_t r = start; r < start + n; ++r) values[c].push_back(cell_of(dat.desc.columns[c], r, 9));
        blocks[c] = block_of(values[c]);
        patch::Cells list;
        for (std::uint64_t k = 0; k < n; ++k) list.emplace_back(start + k, &values[c][k]);
        cells.push_back(patch::SsmColumn{&dat.desc.columns[c], column_number(dat.column_set, c), std::move(list)});
        // The run carries the same values as the cell list built just above, from the same start
        // row, so the two batches describe one and the same change.
        runs.push_back(patch::SsmRun{&dat.desc.columns[c], column_number(dat.column_set, c),
                                     patch::RowRun{start, n, element_type(columns[c].data_type),
                                                   elements_of(dat.desc.columns[c]), blocks[c].data()}});
    }
    ASSERT_EQ(patch::patch_ssm(tmp / "cells", seq, false, blob, cells), patch::Outcome::Written);
    ASSERT_EQ(patch::patch_ssm_runs(tmp / "runs", seq, false, blob, runs), patch::Outcome::Written);
    const Files a = files_of(tmp / "cells"), b = files_of(tmp / "runs");
    ASSERT_EQ(a.size(), b.size());
    // A file name that is missing from the second copy makes at() throw, which fails the test as
    // well.
    for (const auto& [name, state] : a) EXPECT_TRUE(b.at(name).bytes == state.bytes) << name;
    const auto stored = read_all(tmp / "runs");
    for (std::size_t c = 0; c < columns.size(); ++c)
        for (std::uint64_t k = 0; k < spans[c].second; ++k)
            ASSERT_EQ(stored[c][spans[c].first + k], values[c][k]) << columns[c].name << " row " << spans[c].first + k;
}

// Big-endian files: every element is swapped as the cell writer swaps it.
TEST(PatchRun, SsmRunsOfBigEndianTables) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    for (const char* name : {"ssm_scalars_be.tab", "ssm_scalars.tab"}) {
        const fs::path dir = tmp / name;
        copy_writable(fixtures / name, dir);
        const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
        for (const ColumnDesc& c : dat.desc.columns) {
            // block_of cannot express strings, and the run writers take numeric elements only.
            if (element_type(c.data_type) == DataType::String) continue;
            SCOPED_TRACE(std::string(name) + " " + c.name);
            // At most rows 3 to 7 are written; a table of 6 rows gets rows 3 to 5. The unsigned
            // subtraction needs a table of more than three rows.
            expect_same_as_cells(dir, c.name, 3, std::min<std::uint64_t>(5, dat.nrrow - 3),
                                 tmp / (std::string(name) + c.name));
        }
    }
}

// ---------------------------------------------------------------- tiled

TEST(PatchRun, TsmRunsWriteWhatTheCellsWrite) {
    struct Case {
        const char* name;
        ColumnDesc column;
    };
    // The tile shapes vary how cells meet tiles. A Bool cell of {4, 2} fills exactly one byte,
    // while Bool cells of {3} start at bits 0, 3, 6 and so on, so neighbouring cells share a byte
    // that has to be merged. In the "spread" cases the tile is smaller than the cell, and one
    // row's elements are scattered over several tiles.
    const std::vector<Case> cases{
        {"Bool [4, 2] whole cells", tiled(DataType::Bool, {4, 2}, {4, 2, 3})},
        {"Bool [3] odd bits", tiled(DataType::Bool, {3}, {3, 5})},
        {"Bool [4, 2] spread", tiled(DataType::Bool, {4, 2}, {2, 1, 5})},
        {"UChar [3]", tiled(DataType::UChar, {3}, {3, 4})},
        {"Short [4, 2]", tiled(DataType::Short, {4, 2}, {4, 2, 3})},
        {"Int [2, 3]", tiled(DataType::Int, {2, 3}, {2, 3, 4})},
        {"Int64 [2]", tiled(DataType::Int64, {2}, {2, 3})},
        {"Float [4, 2] spread", tiled(DataType::Float, {4, 2}, {2, 2, 3})},
        {"Double [3]", tiled(DataType::Double, {3}, {3, 4})},
        {"Complex [4, 2]", tiled(DataType::Complex, {4, 2}, {4, 2, 5})},
        {"Complex [4, 2] spread", tiled(DataType::Complex, {4, 2}, {4, 1, 3})},
        {"DComplex [2, 2]", tiled(DataType::DComplex, {2, 2}, {2, 2, 3})},
        {"shape kind Int [2, 3]", tiled(DataType::Int, {2, 3}, {2, 3, 4}, "TiledShapeStMan")},
        {"shape kind Bool [5]", tiled(DataType::Bool, {5}, {5, 3}, "TiledShapeStMan")},
        {"shape kind Double [2, 2] spread", tiled(DataType::Double, {2, 2}, {1, 2, 3}, "TiledShapeStMan")},
    };
    TempDir tmp;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / ("t" + std::to_string(i));
        make_table(dir, c.column, 40);
        const Target t = target(dir, "x");
        const auto header = TsmFile::open(dir, t.seq, false).header();
        // Both checks come before back() is called on the cubes and on the tile shape, since
        // back() on an empty vector is undefined.
        ASSERT_FALSE(header.cubes.empty());
        ASSERT_FALSE(header.cubes.back().tile_shape.empty()) << header.cubes.size();
        const auto rows_per_tile = static_cast<std::uint64_t>(header.cubes.back().tile_shape.back());
        // With one row per tile no row lies strictly inside a tile, and the run below would begin
        // and end on tile borders.
        ASSERT_GT(rows_per_tile, 1u);
        // From inside a tile to inside another, several tiles on.
        const std::uint64_t start = rows_per_tile + 1;
        // For three rows per tile the run covers rows 4 to 13: it enters the second tile at its
        // middle row and stops one row short of the end of the fifth. The largest tile here has
        // five rows, which puts stop at 24, well within the 40 rows.
        const std::uint64_t stop = 5 * rows_per_tile - 1;
        expect_same_as_cells(dir, "x", start, stop - start, tmp / ("w" + std::to_string(i)));
        // The whole column, including the last tile, which is only partly used when the row count
        // is no multiple of the tile's: with three rows per tile, row 39 is alone in it.
        expect_same_as_cells(dir, "x", 0, 40, tmp / ("all" + std::to_string(i)));
        expect_same_as_cells(dir, "x", 7, 1, tmp / ("one" + std::to_string(i)));
    }
}

TEST(PatchRun, TsmRunsOfReferenceTables) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    for (const char* name : {"tiledcolumnstman_be.tab", "tiledcolumnstman.tab", "tiledshapestman.tab"}) {
        const fs::path dir = tmp / name;
        copy_writable(fixtures / name, dir);
        const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
        for (std::size_t c = 0; c < dat.desc.columns.size(); ++c) {
            // The tiled writers are handed a description but no column number, so these tests can
            // address only the column numbered 0 in its manager.
            const ColumnDesc& cd = dat.desc.columns[c];
            // Fixed-shape first columns of their data managers only.
            if (!ssm::direct_nelem(cd) || column_number(dat.column_set, c) != 0) continue;
            SCOPED_TRACE(std::string(name) + " " + cd.name);
            // The first and the last row stay out of the run, so their bytes must survive. A table
            // of 10 rows gets rows 1 to 8 rewritten; fewer than three rows would leave no run at
            // all.
            expect_same_as_cells(dir, cd.name, 1, dat.nrrow - 2, tmp / (std::string(name) + cd.name));
        }
    }
}

// ---------------------------------------------------------------- refusals

// What the run cannot be written as: the writer answers CannotPatch (or the
// cell writer's error) and leaves every file as it was.
TEST(PatchRun, RefusedRunsWriteNothing) {
    TempDir tmp;
    const fs::path ssm_direct = tmp / "direct", ssm_indirect = tmp / "indirect", ssm_scalar = tmp / "scalar",
                   ssm_variable = tmp / "variable", ssm_text = tmp / "text", tsm = tmp / "tsm", tsm_shape = tmp / "shape";
    make_table(ssm_direct, direct(DataType::Double, {3, 2}), 100);
    make_table(ssm_indirect, indirect(DataType::Float, {2, 2}), 40);
    make_table(ssm_scalar, scalar(DataType::Double), 40);
    make_table(tsm, tiled(DataType::Float, {4, 2}, {4, 2, 3}), 40);
    {
        // Without a fixed shape the column gives no element count to check a run against, even
        // though both cells happen to hold three elements, as many as the run offers.
        TableDesc d = desc_of({array_col("x", DataType::Float, -1)});
        std::vector<std::vector<RecordValue>> values{{array_of(DataType::Float, {3}, 0), array_of(DataType::Float, {3}, 1)}};
        table::create_table(ssm_variable, d, values);
        make_tiled_shape(tsm_shape);
        create(ssm_text, desc_of({scalar_col("x", DataType::String)}), 10,
               [](std::size_t, std::uint64_t r) { return number(DataType::String, r); });
    }
    // Each buffer holds far more elements than any run below claims, the largest being 4 rows of
    // 8. A refusal therefore has to come from comparing the run with the column, and a writer that
    // fails to refuse still reads valid memory.
    const std::vector<double> doubles(1000, 2.5);
    const std::vector<float> floats(1000, 1.5f);
    const std::vector<std::int32_t> ints(1000, 3);

    struct Case {
        const char* name;
        fs::path dir;
        std::string column;  // "x" unless another
        patch::RowRun run;
        std::uint64_t nrow = UINT64_MAX;  // the table's unless given
        std::optional<std::vector<std::int64_t>> shape = std::nullopt;  // the column's unless given
    };
    // Each run breaks one rule. The direct column holds 3 * 2 = 6 Doubles per cell, so 5 and 7 are
    // both wrong. The tiled one holds 8 Floats in 40 rows: rows 38 to 41 run past the end, a row
    // count of 41 contradicts the header, and shape {2, 4} has the right count but orders the
    // elements differently.
    const std::vector<Case> cases{
        {"direct: fewer elements than the fixed shape", ssm_direct, "x", {2, 3, DataType::Double, 5, doubles.data()}},
        {"direct: more elements than the fixed shape", ssm_direct, "x", {2, 3, DataType::Double, 7, doubles.data()}},
        {"direct: elements of another type", ssm_direct, "x", {2, 3, DataType::Float, 6, floats.data()}},
        {"indirect: another element count", ssm_indirect, "x", {0, 3, DataType::Float, 3, floats.data()}},
        {"scalar: several elements per cell", ssm_scalar, "x", {0, 3, DataType::Double, 2, doubles.data()}},
        {"scalar: Int run for a Double column", ssm_scalar, "x", {0, 3, DataType::Int, 1, ints.data()}},
        {"no fixed shape", ssm_variable, "x", {0, 1, DataType::Float, 3, floats.data()}},
        {"String column", ssm_text, "x", {0, 2, DataType::Int, 1, ints.data()}},
        {"tiled: another element count", tsm, "x", {3, 4, DataType::Float, 4, floats.data()}},
        {"tiled: another type", tsm, "x", {3, 4, DataType::Int, 8, ints.data()}},
        {"tiled: rows past the end", tsm, "x", {38, 4, DataType::Float, 8, floats.data()}},
        {"tiled: row count not the header's", tsm, "x", {3, 4, DataType::Float, 8, floats.data()}, 41},
        {"tiled: same count, other shape", tsm, "x", {3, 4, DataType::Float, 8, floats.data()}, UINT64_MAX,
         std::vector<std::int64_t>{2, 4}},
        {"tiled: no fixed shape", tsm_shape, "c", {3, 4, DataType::Complex, 6, floats.data()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Files before = files_of(c.dir);
        const Target t = target(c.dir, c.column);
        // The description is copied so that a case can replace the shape without altering the
        // Target or the table on disk.
        ColumnDesc desc = t.desc();
        if (c.shape) desc.shape = c.shape;
        EXPECT_EQ(write_run(c.dir, t, c.run, &desc, c.nrow), patch::Outcome::CannotPatch);
        const Files after = files_of(c.dir);
        for (const auto& [name, state] : before) EXPECT_TRUE(after.at(name).bytes == state.bytes) << name;
    }
}

// A cell that would reach past its bucket is never cut short, and a row
// outside every bucket is the cell writer's error; nothing is written.
TEST(PatchRun, SsmRunsOutsideTheirBucketsWriteNothing) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir, scalar(DataType::Double), 40);
    const Files before = files_of(dir);
    const Target t = target(dir, "x");
    const std::vector<double> values(50, 2.5);
    const DataManagerBlob& blob = t.dat.column_set.data_manager(t.seq)->blob;
    // The cell writer is asked for row 40, the first one past the table's 40 rows, to obtain the
    // error that the run writer has to match. The position k also serves as the column number,
    // because all three columns share one data manager; k == 1 is "x".
    const std::string cells_error = message_of([&] {
        const RecordValue v(2.5);
        std::vector<patch::SsmColumn> columns;
        for (std::uint32_t k = 0; k < 3; ++k)
            columns.push_back(patch::SsmColumn{&t.dat.desc.columns[k], k, k == 1 ? patch::Cells{{40, &v}} : patch::Cells{}});
        patch::patch_ssm(dir, t.seq, false, blob, columns);
    });
    // Rows 30 to 39 exist and only the eleventh, row 40, does not. The run must fail as a whole:
    // the file comparison at the end would show any of the ten valid rows written before the
    // error.
    EXPECT_EQ(message_of([&] {
                  patch::patch_ssm_run(dir, t.seq, false, blob, t.desc(), t.number(),
                                       patch::RowRun{30, 11, DataType::Double, 1, values.data()});
              }),
              cells_error);
    EXPECT_EQ(cells_error, "storage error: SSM row 40 out of range");

    // Only this copy of the blob is changed, not the table. With the cell placed at bucket_size -
    // 4, its eight bytes would end four bytes past the bucket, into whatever follows it in the
    // file.
    StandardStMan moved = *blob.ssm();
    const auto bucket_size = StandardStManFile::open(dir, t.seq, false).header().bucket_size;
    moved.column_offsets[t.number()] = bucket_size - 4;  // a Double needs 8
    EXPECT_EQ(patch::patch_ssm_run(dir, t.seq, false, DataManagerBlob{moved}, t.desc(), t.number(),
                                   patch::RowRun{0, 1, DataType::Double, 1, values.data()}),
              patch::Outcome::CannotPatch);
    const Files after = files_of(dir);
    for (const auto& [name, state] : before) EXPECT_TRUE(after.at(name).bytes == state.bytes) << name;
}

// ---------------------------------------------------------------- IncrementalStMan

TEST(PatchRun, IsmChangesAreTheCellEncodings) {
    const std::vector<DataType> types{DataType::Bool,  DataType::UChar,  DataType::Short,
                                      DataType::Int,   DataType::Int64,  DataType::Float,
                                      DataType::Double, DataType::Complex, DataType::DComplex};
    for (const DataType type : types) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(std::string(data_type_name(type)) + (big_endian ? " big-endian" : " little-endian"));
            // A description is all that is needed: the changes are computed without a directory,
            // so no table is created here.
            const ColumnDesc c = scalar_col("x", type, "IncrementalStMan");
            std::vector<RecordValue> values;
            for (std::uint64_t r = 0; r < 6; ++r) values.push_back(cell_of(c, r, 3));
            const auto block = block_of(values);
            // The result pairs each row with its encoded bytes, in row order. Starting at row 17
            // rather than 0 shows that the run's start is added: the six changes are for rows 17
            // to 22.
            const auto changes =
                patch::ism_changes_of_run(big_endian, c, patch::RowRun{17, values.size(), type, 1, block.data()});
            ASSERT_EQ(changes.size(), values.size());
            for (std::size_t k = 0; k < values.size(); ++k) {
                EXPECT_EQ(changes[k].first, 17 + k);
                EXPECT_EQ(changes[k].second, ssm::encode_scalar_cell(big_endian, c.maxlen, type, values[k]));
            }
        }
    }
    // A run that is not of the column's scalars is never taken as if it were.
    const std::vector<double> d(4, 1.0);
    // A mismatch is reported by an exception here, unlike the StandardStMan and tiled run writers,
    // which answer CannotPatch.
    EXPECT_THROW(patch::ism_changes_of_run(false, scalar_col("x", DataType::Int, "IncrementalStMan"),
                                           patch::RowRun{0, 4, DataType::Double, 1, d.data()}),
                 WriteTableError);
}

// The changes go into an IncrementalStMan file as the flush hands them over.
TEST(PatchRun, IsmChangesOfARunReadBack) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_ism(dir);
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    // Seven negative values for rows 10 to 16. The values around them are not negative, so old and
    // new ones cannot be confused.
    const std::vector<std::int32_t> ints{-5, -6, -7, -8, -9, -10, -11};
    const std::vector<ColumnDesc> columns(dat.desc.columns.begin(), dat.desc.columns.end());
    const std::vector<grow::CellChanges> changes{
        patch::ism_changes_of_run(dat.big_endian, columns[0], patch::RowRun{10, ints.size(), DataType::Int, 1, ints.data()})};
    ASSERT_TRUE(grow::ism_update(dir, 0, dat.big_endian, columns, dat.nrrow, dat.nrrow, changes, false));
    const auto col = read_all(dir)[0];
    for (std::size_t k = 0; k < ints.size(); ++k) EXPECT_EQ(col[10 + k], RecordValue(ints[k]));
    // The original value of row r is r / 4 in integer division, so rows 8 to 11 share the value 2
    // and rows 16 to 19 the value 4. The run starts and ends inside such stretches, and the rows
    // just outside it must keep their values although the stored stretch had to be split.
    EXPECT_EQ(col[9], number(DataType::Int, 9 / 4));
    EXPECT_EQ(col[17], number(DataType::Int, 17 / 4));
}

// ---------------------------------------------------------------- safety

// Bytes that a fresh open parses are overwritten under the flush gate only,
// and an array record is complete, with the length word that covers it, before
// a cell points at it.
TEST(PatchRun, OverwritesHoldTheGateAndRecordsComeFirst) {
    TempDir tmp;
    const fs::path ssm_dir = tmp / "ssm", tsm_dir = tmp / "tsm";
    make_table(ssm_dir, indirect(DataType::Float, {2, 2}), 40);
    make_table(tsm_dir, tiled(DataType::Bool, {4, 2}, {4, 2, 3}), 40);
    // Row 5 holds no array, so its new record is appended.
    const Target t = target(ssm_dir, "x");
    {
        const StandardStMan* blob = t.dat.column_set.data_manager(t.seq)->blob.ssm();
        const auto file = StandardStManFile::open(ssm_dir, t.seq, false);
        // Finds the eight bytes that row 5 of "x" occupies in its bucket; for an indirect column
        // they hold the position of the array record.
        const CellSlice s =
            file.cell_bytes(blob->column_index_map[t.number()], blob->column_offsets[t.number()], 5, 8);
        // The slice points into the opened file's data, so the distance from its beginning is the
        // cell's offset within table.f0.
        const auto at = static_cast<std::size_t>(s.bytes.data() - file.data().data());
        auto data = read_file(ssm_dir / "table.f0");
        store_le<std::int64_t>(data.data() + at, 0);
        write_file(ssm_dir / "table.f0", data);
    }
    for (const fs::path& dir : {ssm_dir, tsm_dir}) {
        SCOPED_TRACE(dir.filename().string());
        // Sizes before the write tell overwritten bytes from appended ones: an offset below the
        // old size hits bytes that a reader may already be parsing.
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [f, state] : files_of(dir)) sizes[f] = state.bytes.size();
        const Target x = target(dir, "x");
        std::vector<RecordValue> values;
        // Six rows, 3 to 8, so the emptied row 5 lies between rows whose records already exist and
        // can be overwritten where they are.
        for (std::uint64_t r = 3; r < 9; ++r) values.push_back(cell_of(x.desc(), r, 9));
        const auto block = block_of(values);
        WriteLog log(dir);
        ASSERT_EQ(write_run(dir, x, patch::RowRun{3, 6, element_type(x.desc().data_type), elements_of(x.desc()),
                                                   block.data()}),
                  patch::Outcome::Written);
        const auto writes = log.writes();
        EXPECT_FALSE(writes.empty());
        // Positions in the order of writes; -1 means that no such write has been seen yet.
        std::ptrdiff_t length_word = -1, first_bucket = -1;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const Write& w = writes[i];
            // Appended bytes are exempt from the gate. A file that did not exist before gets size
            // 0 from the map, so all writes to it count as appended.
            if (w.offset < sizes[w.file]) {
                EXPECT_TRUE(w.gated) << w.file << " at " << w.offset << " written without the gate";
            }
            // Only the first write of each kind is recorded. The length word lies at offset 4 of
            // the array file, and the first write to table.f0 is the earliest moment at which a
            // cell could point at the new record.
            if (w.file == "table.f0i" && w.offset == 4 && length_word < 0) length_word = static_cast<std::ptrdiff_t>(i);
            if (w.file == "table.f0" && first_bucket < 0) first_bucket = static_cast<std::ptrdiff_t>(i);
        }
        const auto col = read_all(dir)[x.column];
        for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(col[3 + k], values[k]) << "row " << 3 + k;
        if (dir == ssm_dir) {
            // The array file grows by one record of 28 bytes, 16 of them the four Floats of row 5.
            // More growth would mean that rows with an existing record had been given a new one
            // instead of being overwritten in place.
            EXPECT_EQ(fs::file_size(dir / "table.f0i"), sizes["table.f0i"] + 4 + 8 + 16);
            // Both writes must have been seen before their order is compared: a length_word still
            // at -1 would be less than any index and let the comparison pass.
            ASSERT_GE(length_word, 0);
            ASSERT_GE(first_bucket, 0);
            EXPECT_LT(length_word, first_bucket) << "a cell pointed at a record before the record was complete";
        }
    }
}
