// The three ways of the flush, seen from outside the table: an edited cell
// keeps the data file (same inode) and changes only that cell's bytes;
// appended rows keep the data files and change only the row counts of
// table.dat; removed rows replace the data files. One table of cases over the
// storage managers, both byte orders, tables made here and tables written by
// other software. After every way the table reads back as expected.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/create.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "core/table/writable.hpp"
#include "flush_ways_support.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

// Refused: the edit is refused when it is made, since no flush could write it.
enum class Way { Patch, Grow, Rewrite, Refused };

struct Case {
    std::string name;
    std::string fixture;                        // a reference table, or empty
    std::function<void(const fs::path&)> make;  // a table made here
    std::string column;                         // the column whose cells change
    std::uint64_t cell;                         // bytes an edited cell may change
    std::uint64_t span;                         // bytes from its first to its last changed byte
    bool encoded;                               // the value appears as stored bytes where it changed
    Way edit, append, remove;
};

std::vector<Case> cases() {
    const auto P = Way::Patch, G = Way::Grow, R = Way::Rewrite, X = Way::Refused;
    return {
        // name, fixture, make, column, cell, span, encoded, edit, append, remove
        {"ssm double", "", make_ssm, "d", 8, 8, true, P, G, R},
        {"ssm bool", "", make_ssm, "b", 1, 1, false, P, G, R},
        {"ssm indirect array", "", make_ssm, "a", 12, 12, true, P, G, R},
        {"ssm direct array", "", make_ssm, "v", 32, 32, true, P, G, R},
        {"ssm direct bool array", "", make_ssm, "f", 2, 2, false, P, G, R},
        // The bucket that holds the row is encoded anew.
        {"ism int", "", make_ism, "i", 32768, 32768, false, P, G, R},
        {"tiled column", "", make_tiled_column, "t", 32, 32, true, P, G, R},
        {"tiled shape", "", make_tiled_shape, "c", 48, 48, true, P, G, R},
        {"ref ssm scalars", "ssm_scalars.tab", nullptr, "i32", 4, 4, true, P, G, R},
        {"ref ssm scalars be", "ssm_scalars_be.tab", nullptr, "f64", 8, 8, true, P, G, R},
        {"ref ssm direct array", "ssm_arrays.tab", nullptr, "fixf32", 48, 48, true, P, G, R},
        {"ref ssm indirect array", "ssm_arrays.tab", nullptr, "vari32", 64, 64, true, P, G, R},
        // Its String column can be neither updated in place nor laid out:
        // every edit of its one data manager is refused.
        {"ref ism scalars", "ism_scalars.tab", nullptr, "i32", 0, 0, false, X, X, X},
        // Cells spread over four tiles.
        {"ref tiled column", "tiledcolumnstman.tab", nullptr, "DATA", 512, 4096, false, P, G, R},
        {"ref tiled column be", "tiledcolumnstman_be.tab", nullptr, "WEIGHT", 16, 16, true, P, G, R},
        // New rows join the hypercube of their shape; a rewrite lays the
        // cells of each shape out in a hypercube of their own.
        {"ref tiled shape bool", "tiledshapestman.tab", nullptr, "FLAG", 8, 16384, false, P, G, R},
        {"ref tiled cell", "tiledcellstman.tab", nullptr, "DATA", 60, 192, false, P, X, X},
    };
}

void setup(const Case& c, const fs::path& dir) {
    if (c.fixture.empty()) {
        c.make(dir);
        return;
    }
    const auto fixtures = reference_tables();
    copy_writable(*fixtures / c.fixture, dir);
}

// The expected content: a value per cell, none where any value will do; no
// list at all for a column that cannot be read (the IncrementalStMan String
// column of a reference table), which must stay so.
using Model = std::vector<std::optional<std::vector<std::optional<RecordValue>>>>;

Model read_model(const fs::path& dir) {
    auto t = Table::open(dir);
    Model m;
    for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
        try {
            const auto col = t->getcol(c, 0, t->nrows());
            m.emplace_back(std::vector<std::optional<RecordValue>>(col.begin(), col.end()));
        } catch (const TableReadError&) {
            m.emplace_back(std::nullopt);
        }
    }
    return m;
}

void expect_reads(const fs::path& dir, const Model& model) {
    const Model got = read_model(dir);
    ASSERT_EQ(got.size(), model.size());
    for (std::size_t c = 0; c < model.size(); ++c) {
        ASSERT_EQ(got[c].has_value(), model[c].has_value()) << "column " << c;
        if (!model[c]) continue;
        ASSERT_EQ(got[c]->size(), model[c]->size()) << "column " << c;
        for (std::size_t r = 0; r < model[c]->size(); ++r)
            if ((*model[c])[r]) {
                EXPECT_EQ((*got[c])[r], *(*model[c])[r]) << "column " << c << " row " << r;
            }
    }
}

void expect_unchanged(const fs::path& dir, const Files& before, const Model& model) {
    const Files after = files_of(dir);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, f] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_EQ(after.at(name).inode, f.inode) << name;
        EXPECT_TRUE(after.at(name).bytes == f.bytes) << name;
    }
    expect_reads(dir, model);
}

// An edit no flush could write is refused as such, before it is buffered.
void expect_refused(const std::function<void()>& edit) {
    try {
        edit();
        ADD_FAILURE() << "the edit was taken";
    } catch (const WriteTableError& e) {
        EXPECT_EQ(e.kind(), WriteTableErrorKind::Unflushable) << e.what();
    }
}

void run_edit(const Case& c, const fs::path& dir) {
    const Files before = files_of(dir);
    Model model = read_model(dir);
    auto t = load(dir);
    const std::size_t col = column_of(t, c.column);
    const std::uint64_t row = std::min<std::uint64_t>(3, t.nrow - 1);
    const RecordValue value = bumped(*(*model[col])[row], 1);
    if (c.edit == Way::Refused) {
        expect_refused([&] { t.putcell(col, row, value); });
        EXPECT_FALSE(t.has_pending(col));
        expect_unchanged(dir, before, model);
        return;
    }
    t.putcell(col, row, value);
    t.flush();
    (*model[col])[row] = value;
    expect_reads(dir, model);

    const Files after = files_of(dir);
    EXPECT_TRUE(after.at("table.dat").bytes == before.at("table.dat").bytes);
    std::vector<std::string> changed;
    for (const auto& [name, f] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        if (name == "table.dat" || name == "table.lock") continue;
        EXPECT_EQ(after.at(name).inode, f.inode) << name << " was replaced";
        if (after.at(name).bytes != f.bytes) changed.push_back(name);
    }
    ASSERT_EQ(changed.size(), 1u) << "one file holds the cell";
    const auto& old_bytes = before.at(changed[0]).bytes;
    const auto& new_bytes = after.at(changed[0]).bytes;
    ASSERT_EQ(new_bytes.size(), old_bytes.size());
    std::size_t first = SIZE_MAX, last = 0, count = 0;
    for (std::size_t i = 0; i < new_bytes.size(); ++i)
        if (new_bytes[i] != old_bytes[i]) {
            first = std::min(first, i);
            last = i;
            ++count;
        }
    EXPECT_LE(count, c.cell) << changed[0];
    EXPECT_LE(last - first + 1, c.span) << changed[0] << " changed from byte " << first << " to " << last;
    if (c.encoded) {
        // The changed bytes lie inside the cell's value, stored in the
        // table's byte order.
        const auto cell = stored_bytes(value, Table::open(dir)->big_endian());
        bool found = false;
        const std::size_t from = last + 1 >= cell.size() ? last + 1 - cell.size() : 0;
        for (std::size_t o = from; o <= first && o + cell.size() <= new_bytes.size() && !found; ++o)
            found = std::equal(cell.begin(), cell.end(), new_bytes.begin() + static_cast<std::ptrdiff_t>(o));
        EXPECT_TRUE(found) << "the value's bytes are not where the file changed";
    }
}

void run_append(const Case& c, const fs::path& dir) {
    const Files before = files_of(dir);
    Model model = read_model(dir);
    auto t = load(dir);
    const std::size_t col = column_of(t, c.column);
    const std::uint64_t n = t.nrow, added = 5;
    if (c.append == Way::Refused) {
        expect_refused([&] { t.check_flushable(PlannedEdit::add_rows()); });
        expect_unchanged(dir, before, model);
        return;
    }
    t.nrow = n + added;
    Model expected = model;
    // Added rows show the default, or an IncrementalStMan's last value.
    const auto stored = Table::open(dir);
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (!expected[k]) continue;
        const ColumnDesc& cd = t.desc->columns[k];
        const bool fixed = cd.kind.is_scalar() || (cd.shape && !cd.shape->empty());
        for (std::uint64_t j = 0; j < added; ++j)
            expected[k]->push_back(fixed ? std::optional<RecordValue>(added_row_value(stored.get(), k, cd))
                                         : std::nullopt);
    }
    for (std::uint64_t j = 0; j < added; ++j) {
        const RecordValue v = bumped(*(*model[col])[j % n], static_cast<int>(j) + 2);
        t.putcell(col, n + j, v);
        (*expected[col])[n + j] = v;
    }
    t.flush();
    expect_reads(dir, expected);
    EXPECT_EQ(sync_rows(dir), n + added);

    const Files after = files_of(dir);
    // A tiled header is small and replaced whole; its tile files grow in place.
    auto tiled_header = [&](const std::string& name) {
        return std::any_of(before.begin(), before.end(),
                           [&](const auto& f) { return f.first.starts_with(name + "_TSM"); });
    };
    for (const auto& [name, f] : before) {
        if (name == "table.dat" || name == "table.lock" || !after.count(name)) continue;
        if (c.append != Way::Grow) {
            EXPECT_NE(after.at(name).inode, f.inode) << name << " was kept";
        } else if (!tiled_header(name)) {
            EXPECT_EQ(after.at(name).inode, f.inode) << name << " was replaced";
        }
    }
    if (c.append == Way::Grow) {
        // table.dat differs from before in its two row-count fields only.
        const auto& a = before.at("table.dat").bytes;
        const auto& b = after.at("table.dat").bytes;
        ASSERT_EQ(a.size(), b.size());
        const auto fields = grow::table_dat_nrow_fields(a);
        ASSERT_TRUE(fields);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const bool in_field = (i >= fields->first.position && i < fields->first.position + fields->first.width) ||
                                  (i >= fields->second.position && i < fields->second.position + fields->second.width);
            if (!in_field) {
                EXPECT_EQ(a[i], b[i]) << "table.dat byte " << i;
            }
        }
        EXPECT_EQ(parse_table_dat(b).nrrow, n + added);
    }
}

void run_remove(const Case& c, const fs::path& dir) {
    const Files before = files_of(dir);
    Model model = read_model(dir);
    auto t = load(dir);
    if (c.remove == Way::Refused) {
        const std::uint64_t n = t.nrow;
        expect_refused([&] { t.drop_rows({1}); });
        EXPECT_EQ(t.nrow, n);
        expect_unchanged(dir, before, model);
        return;
    }
    t.drop_rows({1});
    t.flush();
    for (auto& col : model)
        if (col) col->erase(col->begin() + 1);
    expect_reads(dir, model);
    const Files after = files_of(dir);
    for (const auto& [name, f] : after) {
        if (name == "table.dat" || name == "table.lock" || !before.count(name)) continue;
        EXPECT_NE(f.inode, before.at(name).inode) << name << " was kept";
    }
}

}  // namespace

TEST(FlushWays, EditAppendAndRemoveOverEveryStorageManager) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("edit");
            const fs::path dir = tmp / fmt_dir(n++);
            setup(c, dir);
            run_edit(c, dir);
        }
        {
            SCOPED_TRACE("append");
            const fs::path dir = tmp / fmt_dir(n++);
            setup(c, dir);
            run_append(c, dir);
        }
        {
            SCOPED_TRACE("remove");
            const fs::path dir = tmp / fmt_dir(n++);
            setup(c, dir);
            run_remove(c, dir);
        }
    }
}

// ---------------------------------------------------------------- growth

namespace {

// StandardStMan, IncrementalStMan and tiled data managers side by side.
void make_mixed(const fs::path& dir) {
    TableDesc d = desc_of({scalar_col("d", DataType::Double), array_col("a", DataType::Float, 1, std::vector<std::int64_t>{3}),
                           scalar_col("i", DataType::Int, "IncrementalStMan"),
                           array_col("t", DataType::Float, 2, std::vector<std::int64_t>{2, 4}, "TiledColumnStMan", 4)});
    create(dir, d, 40, [&](std::size_t c, std::uint64_t r) -> RecordValue {
        if (c == 1) return array_of(DataType::Float, {3}, r);
        if (c == 3) return array_of(DataType::Float, {4, 2}, r);
        return number(d.columns[c].data_type, c == 2 ? r / 5 : r);
    });
}

// Rows 40 .. 79 (the array column only in a few of them), and one changed
// stored cell.
std::vector<std::vector<RecordValue>> grow_mixed(WritableTable& t, std::vector<std::vector<RecordValue>> model) {
    t.nrow = 80;
    for (std::size_t c = 0; c < model.size(); ++c)
        for (std::uint64_t r = 40; r < 80; ++r) {
            if (c == 1 && r >= 44) {
                model[c].push_back(default_cell_value(t.desc->columns[c]));
                continue;
            }
            const RecordValue v = bumped(model[c][r % 40], static_cast<int>(r));
            t.putcell(c, r, v);
            model[c].push_back(v);
        }
    model[0][2] = RecordValue(-1.0);
    t.putcell(0, 2, model[0][2]);
    return model;
}

// A table with a sync record in its table.lock and bytes after it that
// another program left there.
void make_synced(const fs::path& dir) {
    make_ssm(dir);
    {
        auto t = load(dir);
        t.putcell(0, 0, RecordValue(9.0));
        t.flush();
    }
    auto bytes = read_file(dir / "table.lock");
    bytes.insert(bytes.end(), 40, 0xAB);
    write_file(dir / "table.lock", bytes);
}

// The first cell where two tables differ, or "" when they do not.
std::string first_difference(const std::vector<std::vector<RecordValue>>& got,
                             const std::vector<std::vector<RecordValue>>& want) {
    if (got.size() != want.size()) return "column count";
    for (std::size_t c = 0; c < got.size(); ++c) {
        if (got[c].size() != want[c].size())
            return "column " + std::to_string(c) + " has " + std::to_string(got[c].size()) + " rows";
        for (std::size_t r = 0; r < got[c].size(); ++r)
            if (!(got[c][r] == want[c][r])) return "column " + std::to_string(c) + " row " + std::to_string(r);
    }
    return "";
}

// Sets or clears the immutable flag; false where the file system has none.
bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

// A write that fails anywhere in the growth (data files, array file, cells
// of the new rows) leaves a table that opens and reads its old rows (a
// stored cell that was changed may already hold its new value); the buffer
// keeps its cells, and the next flush writes them all.
TEST(FlushGrowth, WriteFailurePartWayKeepsTheOldRows) {
    TempDir tmp;
    make_mixed(tmp / "base");
    const auto old_rows = read_all(tmp / "base");
    bool succeeded = false;
    for (int n = 0; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE("writes before the failure: " + std::to_string(n));
        const fs::path dir = tmp / fmt_dir(n);
        copy_tree(tmp / "base", dir);
        auto t = load(dir);
        const auto expected = grow_mixed(t, old_rows);
        grow::fault::fail_writes_after(n);
        try {
            t.flush();
            succeeded = true;
        } catch (const WriteTableError&) {
        }
        grow::fault::fail_writes_after(-1);
        if (!succeeded) {
            // The old rows, each cell as it was or, for a data manager
            // written before the failure, with its new value.
            const auto got = read_all(dir);
            ASSERT_EQ(got.size(), old_rows.size());
            for (std::size_t c = 0; c < got.size(); ++c) {
                ASSERT_EQ(got[c].size(), 40u);
                for (std::size_t r = 0; r < 40; ++r)
                    EXPECT_TRUE(got[c][r] == old_rows[c][r] || got[c][r] == expected[c][r])
                        << "column " << c << " row " << r;
            }
            // The sync record, which readers take the row count from, names
            // the old rows (none is there before the first one is written).
            // table.dat names the new ones only when the fault came after the
            // row counts were written and put back the sync record alone
            // (every write through the data files' path fails from the fault
            // on).
            const std::uint64_t record_rows = sync_rows(dir);
            EXPECT_TRUE(record_rows == 0u || record_rows == 40u) << record_rows;
            const std::uint64_t dat_rows = parse_table_dat(read_file(dir / "table.dat")).nrrow;
            EXPECT_TRUE(dat_rows == 40u || dat_rows == 80u) << dat_rows;
            t.flush();
        }
        EXPECT_EQ(first_difference(read_all(dir), expected), "");
        EXPECT_EQ(sync_rows(dir), 80u);
    }
    EXPECT_TRUE(succeeded);
}

// Without a lock file of its own the buffer publishes its change by writing
// the sync record in place: rows, the modify counter and the change counter
// of the data manager it wrote; the request list before the record and the
// bytes after it stay as they are.
TEST(FlushGrowth, TableLockChangesInItsSyncRecordOnly) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_synced(dir);
    const auto record_of = [](const std::vector<std::uint8_t>& lock) {
        const std::uint32_t length = load_be<std::uint32_t>(lock.data() + 260);
        return parse_sync_record(std::span(lock).subspan(264, length));
    };
    std::vector<std::uint8_t> before = read_file(dir / "table.lock");
    for (const std::uint64_t rows : {40u, 50u}) {
        auto t = WritableTable::create(dir, Table::open(dir)->desc());
        t.nrow = rows;
        t.putcell(0, rows - 5, RecordValue(4.0));
        t.flush();
        const auto after = read_file(dir / "table.lock");
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + 260, after.begin()));
        const std::uint32_t length = load_be<std::uint32_t>(before.data() + 260);
        EXPECT_TRUE(std::equal(before.begin() + 264 + length, before.end(), after.begin() + 264 + length));
        const TableSyncData was = record_of(before), now = record_of(after);
        EXPECT_EQ(now.row_count, rows);
        EXPECT_EQ(now.modify_counter, was.modify_counter + 1);
        EXPECT_EQ(now.table_change_counter, was.table_change_counter);
        ASSERT_EQ(now.dm_change_counters.size(), 1u);
        EXPECT_EQ(now.dm_change_counters[0], was.dm_change_counters[0] + 1);
        before = after;
    }
    EXPECT_EQ(sync_rows(dir), 50u);
    EXPECT_EQ(read_all(dir)[0][45], RecordValue(4.0));
}

// A sync record that exists but cannot be written fails the flush before
// table.dat names the new rows; the next flush that can write it publishes
// everything.
TEST(FlushGrowth, UnwritableSyncRecordFailsBeforeTableDat) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_synced(dir);
    const auto old_rows = read_all(dir);
    if (!set_immutable(dir / "table.lock", true)) GTEST_SKIP() << "no immutable files here";
    auto t = WritableTable::create(dir, Table::open(dir)->desc());
    t.nrow = 50;
    t.putcell(0, 45, RecordValue(45.0));
    EXPECT_THROW(t.flush(), WriteTableError);
    const auto dat_rows = parse_table_dat(read_file(dir / "table.dat")).nrrow;
    const auto rows_now = read_all(dir);
    set_immutable(dir / "table.lock", false);
    EXPECT_EQ(dat_rows, 40u);
    EXPECT_EQ(rows_now, old_rows);

    t.flush();
    EXPECT_EQ(sync_rows(dir), 50u);
    EXPECT_EQ(read_all(dir)[0][45], RecordValue(45.0));
}

// A flush that grew the files and wrote table.dat but could not write the
// sync record at its end leaves a buffer that the next flush completes: the
// row count readers see then is not taken for another process's change.
TEST(FlushGrowth, FailedSyncRecordWriteIsCompletedByTheNextFlush) {
    TempDir tmp;
    for (const bool synced : {false, true}) {
        SCOPED_TRACE(synced ? "with a sync record" : "without a sync record");
        const fs::path dir = tmp / (synced ? "synced" : "fresh");
        if (synced) make_synced(dir);
        else make_ssm(dir);
        auto t = load(dir);
        t.nrow = 50;
        t.putcell(0, 45, RecordValue(45.0));
        t.putcell(0, 3, RecordValue(3.5));
        if (!set_immutable(dir / "table.lock", true)) GTEST_SKIP() << "no immutable files here";
        EXPECT_THROW(t.flush(), WriteTableError);
        set_immutable(dir / "table.lock", false);
        t.flush();
        const auto d = read_all(dir)[0];
        ASSERT_EQ(d.size(), 50u);
        EXPECT_EQ(d[45], RecordValue(45.0));
        EXPECT_EQ(d[3], RecordValue(3.5));
        EXPECT_EQ(sync_rows(dir), 50u);
    }
}

// ---------------------------------------------------------------- in place against the writer

namespace {

// The data files and table.dat of a table directory, by name.
std::map<std::string, std::vector<std::uint8_t>> table_bytes(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& [name, f] : files_of(dir))
        if (name != "table.lock") out[name] = f.bytes;
    return out;
}

std::vector<RecordValue> column_values(const TableDesc& d, std::size_t c, std::uint64_t from, std::uint64_t to,
                                       int bump) {
    std::vector<RecordValue> out;
    for (std::uint64_t r = from; r < to; ++r) {
        const ColumnDesc& cd = d.columns[c];
        RecordValue v = cd.kind.is_array()
                            ? RecordValue(array_of(cd.data_type, std::vector<std::uint32_t>(cd.shape->rbegin(), cd.shape->rend()), r))
                            : number(cd.data_type, cd.data_manager_type == "IncrementalStMan" ? r / 4 : r);
        out.push_back(bump ? bumped(v, bump) : v);
    }
    return out;
}

// Two StandardStMan, an IncrementalStMan and two tiled data managers.
TableDesc mixed_desc() {
    ColumnDesc ism = scalar_col("n", DataType::Int, "IncrementalStMan");
    ColumnDesc ssm2 = scalar_col("w", DataType::Float);
    ssm2.data_manager_group = "second";
    return desc_of({scalar_col("i", DataType::Int), scalar_col("d", DataType::Double), scalar_col("b", DataType::Bool),
                    array_col("v", DataType::Double, 1, std::vector<std::int64_t>{3}, "StandardStMan", 5), ssm2, ism,
                    array_col("t", DataType::Complex, 2, std::vector<std::int64_t>{4, 2}, "TiledColumnStMan", 4),
                    array_col("f", DataType::Bool, 2, std::vector<std::int64_t>{4, 2}, "TiledColumnStMan", 4)});
}

}  // namespace

// A whole column put and flushed in place, and rows appended in place, give
// the very bytes the whole-file writers give for the same values; the data
// files of the other data managers are not written at all.
TEST(FlushWays, WholeColumnsAndAppendsInPlaceEqualTheWriter) {
    TempDir tmp;
    TableDesc d = mixed_desc();
    d.columns[6].data_manager_group = "tiles";
    d.columns[7].data_manager_group = "flags";
    const std::uint64_t rows = 300, more = 70;
    const auto values = [&](std::uint64_t n, std::size_t bumped_column) {
        std::vector<std::vector<RecordValue>> v;
        for (std::size_t c = 0; c < d.columns.size(); ++c) v.push_back(column_values(d, c, 0, n, c == bumped_column ? 3 : 0));
        return v;
    };
    for (std::size_t c = 0; c < d.columns.size(); ++c) {
        SCOPED_TRACE(d.columns[c].name);
        const fs::path dir = tmp / ("put" + std::to_string(c)), want = tmp / ("want" + std::to_string(c));
        table::create_table(dir, d, values(rows, SIZE_MAX));
        table::create_table(want, d, values(rows, c));
        const Files before = files_of(dir);
        struct stat st_before {};
        std::map<std::string, timespec> mtimes;
        for (const auto& [name, f] : before)
            if (::stat((dir / name).c_str(), &st_before) == 0) mtimes[name] = st_before.st_mtim;
        {
            auto t = load(dir);
            const auto v = column_values(d, c, 0, rows, 3);
            t.putcol(c, 0, v);
            t.flush();
            EXPECT_EQ(t.rewrites, 0u);
        }
        EXPECT_EQ(table_bytes(dir), table_bytes(want));
        const Files after = files_of(dir);
        // Only the data manager of the column was written.
        const auto seqs = table::column_seqs_of(parse_table_dat(read_file(dir / "table.dat")));
        const std::string own = "table.f" + std::to_string(seqs[c]);
        for (const auto& [name, f] : after) {
            if (name == "table.lock") continue;
            EXPECT_EQ(f.inode, before.at(name).inode) << name;
            if (name == own || name.starts_with(own + "_") || name == own + "i") continue;
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
            EXPECT_TRUE(st.st_mtim.tv_sec == mtimes[name].tv_sec && st.st_mtim.tv_nsec == mtimes[name].tv_nsec)
                << name << " was written";
        }
    }
    {
        SCOPED_TRACE("append");
        const fs::path dir = tmp / "grown", want = tmp / "grown_want";
        table::create_table(dir, d, values(rows, SIZE_MAX));
        table::create_table(want, d, values(rows + more, SIZE_MAX));
        {
            auto t = load(dir);
            t.nrow = rows + more;
            for (std::size_t c = 0; c < d.columns.size(); ++c) t.putcol(c, rows, column_values(d, c, rows, rows + more, 0));
            t.flush();
            EXPECT_EQ(t.rewrites, 0u);
        }
        EXPECT_EQ(read_all(dir), read_all(want));
        // A grown StandardStMan file keeps its index and string buckets where
        // they were, so only the other data managers match byte for byte.
        const auto seqs = table::column_seqs_of(parse_table_dat(read_file(dir / "table.dat")));
        const auto got = table_bytes(dir), expected = table_bytes(want);
        for (const std::size_t c : {5, 6, 7}) {
            const std::string name = "table.f" + std::to_string(seqs[c]);
            for (const auto& [file, bytes] : expected) {
                if (file != name && !file.starts_with(name + "_")) continue;
                ASSERT_TRUE(got.count(file)) << file;
                EXPECT_TRUE(got.at(file) == bytes) << file << " differs";
            }
        }
    }
}

// Every stored cell put back through the buffer and flushed in place leaves
// every byte of the table as it was, in both byte orders, and the table
// reads as before.
TEST(FlushWays, StoredValuesPutBackKeepEveryByte) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab", "ssm_arrays.tab", "tiledcolumnstman.tab",
                             "tiledcolumnstman_be.tab", "tiledshapestman.tab", "tiledcellstman.tab"}) {
        SCOPED_TRACE(name);
        const fs::path dir = tmp / name;
        copy_writable(fixtures / name, dir);
        const auto stored = read_all(dir);
        const auto before = table_bytes(dir);
        {
            auto t = load(dir);
            for (std::size_t c = 0; c < stored.size(); ++c) {
                // String cells are never patched in place, and an indirect
                // array record that other software wrote need not be the one
                // written here; the rest must come out the same.
                const ColumnDesc& cd = t.desc->columns[c];
                if (element_type(cd.data_type) == DataType::String) continue;
                if (cd.data_manager_type == "StandardStMan" && cd.kind.is_array() && !ssm::is_direct_array(cd)) continue;
                t.putcol(c, 0, stored[c]);
            }
            t.flush();
            EXPECT_EQ(t.rewrites, 0u);
        }
        EXPECT_EQ(read_all(dir), stored);
        const auto after = table_bytes(dir);
        for (const auto& [file, bytes] : before) {
            ASSERT_TRUE(after.count(file)) << file;
            EXPECT_TRUE(after.at(file) == bytes) << file << " changed";
        }
    }
}

// Adding or removing columns rewrites only the data managers the edit
// concerns: the others keep their files (inode and bytes), a data manager
// whose only column goes loses its files, and every column reads as before.
TEST(FlushWays, ColumnEditsKeepTheDataManagersTheyDoNotConcern) {
    TempDir tmp;
    const TableDesc d = desc_of({scalar_col("i", DataType::Int), scalar_col("s", DataType::String),
                                 array_col("t", DataType::Float, 2, std::vector<std::int64_t>{2, 4}, "TiledColumnStMan"),
                                 array_col("c", DataType::Complex, 2, std::nullopt, "TiledShapeStMan"),
                                 scalar_col("m", DataType::Double, "IncrementalStMan")});
    const auto cell = [&](std::size_t c, std::uint64_t r) -> RecordValue {
        if (c == 2) return array_of(DataType::Float, {4, 2}, r);
        if (c == 3) return array_of(DataType::Complex, {2, 3}, r);
        return number(d.columns[c].data_type, c == 4 ? r / 4 : r);
    };
    // Data files by data manager, as the writer numbers them.
    const std::vector<std::string> ssm{"table.f0"}, tiled{"table.f1", "table.f1_TSM0"},
        shaped{"table.f2", "table.f2_TSM1"}, ism{"table.f3"};
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    ColumnDesc added = array_col("n", DataType::Double, 1, std::vector<std::int64_t>{3}, "TiledColumnStMan");
    added.data_manager_group = "N";
    const RecordValue put(array_of(DataType::Float, {4, 2}, 77));
    struct Case {
        std::string name;
        std::function<void(WritableTable&)> edit;
        std::vector<std::string> kept, gone;
    } cases[] = {
        {"a column with a data manager of its own", [&](WritableTable& t) { t.addcol(added); },
         join({ssm, tiled, shaped, ism}), {}},
        {"a column that joins StandardStMan", [&](WritableTable& t) { t.addcol(scalar_col("x", DataType::Float)); },
         join({tiled, shaped, ism}), {}},
        {"a column that joins StandardStMan, with cells put before the flush",
         [&](WritableTable& t) {
             t.addcol(scalar_col("x", DataType::Float));
             t.putcell(column_of(t, "x"), 7, number(DataType::Float, 70));
             t.putcell(column_of(t, "i"), 2, number(DataType::Int, 200));
         },
         join({tiled, shaped, ism}), {}},
        {"the only column of a data manager", [&](WritableTable& t) { t.removecol(column_of(t, "c")); },
         join({ssm, tiled, ism}), shaped},
        {"one of two StandardStMan columns", [&](WritableTable& t) { t.removecol(column_of(t, "s")); },
         join({tiled, shaped, ism}), ssm},
        {"a column added beside a cell put elsewhere",
         [&](WritableTable& t) {
             t.putcell(column_of(t, "t"), 3, put);
             t.addcol(added);
         },
         join({ssm, shaped, ism}), {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path dir = tmp / k.name;
        create(dir, d, 20, cell);
        const Files before = files_of(dir);
        std::map<std::string, std::vector<RecordValue>> want;
        {
            auto stored = Table::open(dir);
            for (std::size_t c = 0; c < d.columns.size(); ++c) want[d.columns[c].name] = stored->getcol(c, 0, 20);
        }
        auto t = load(dir);
        k.edit(t);
        for (std::size_t c = 0; c < t.desc->columns.size(); ++c) want[t.desc->columns[c].name] = t.column_as_seen(c, 20);
        t.flush();

        const Files after = files_of(dir);
        for (const std::string& name : k.kept) {
            ASSERT_TRUE(after.count(name)) << name;
            EXPECT_EQ(after.at(name).inode, before.at(name).inode) << name;
            EXPECT_TRUE(after.at(name).bytes == before.at(name).bytes) << name;
        }
        for (const std::string& name : k.gone) EXPECT_FALSE(after.count(name)) << name;
        // A data manager that is not kept is written under a fresh number.
        for (const auto& [name, f] : after) {
            if (!name.starts_with("table.f") || before.count(name)) continue;
            EXPECT_GE(std::stoi(name.substr(7)), 4) << name;
        }

        auto stored = Table::open(dir);
        ASSERT_EQ(stored->desc().columns.size(), t.desc->columns.size());
        for (std::size_t c = 0; c < t.desc->columns.size(); ++c) {
            const std::string& name = t.desc->columns[c].name;
            EXPECT_EQ(stored->desc().columns[c].name, name);
            EXPECT_EQ(stored->getcol(c, 0, 20), want.at(name)) << name;
        }
    }
}
