// Rows removed (and added) rewrite the table from the stored bytes of the
// rows kept. What a rewrite writes is fixed by the values the buffer shows:
// the files must be the very files the table writer lays out from those
// values, for every storage manager and cell kind, both byte orders, cells
// put and rows added in the same flush, and stored cells the bytes cannot
// give (cells without an array).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/table/create.hpp"
#include "core/table/relayout.hpp"
#include "core/table/stored_rows.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"
#include "child_process.hpp"
#include "flush_ways_support.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t made_rows = 200;

ColumnDesc tiled(std::string name, DataType type, std::vector<std::int64_t> shape, std::string dm, std::string group,
                 std::optional<std::vector<std::int64_t>> tile = std::nullopt) {
    ColumnDesc c = array_col(std::move(name), type, static_cast<std::int32_t>(shape.size()), shape, std::move(dm));
    c.data_manager_group = std::move(group);
    c.default_tile_shape = std::move(tile);
    return c;
}

// Every cell kind of every storage manager the writer lays out: scalars of
// several widths, Bool bits, indirect and direct arrays, IncrementalStMan
// runs, tiles of whole cells (several tiles), tiles that cut cells, Bool
// tiles, and the kinds only values can give (String, cells of no fixed
// shape).
TableDesc mixed_desc() {
    ColumnDesc ism_i = scalar_col("n", DataType::Int, "IncrementalStMan");
    ColumnDesc ism_b = scalar_col("nb", DataType::Bool, "IncrementalStMan");
    ColumnDesc ism_d = scalar_col("nd", DataType::Double, "IncrementalStMan");
    return desc_of({
        scalar_col("d", DataType::Double), scalar_col("b", DataType::Bool), scalar_col("i", DataType::Int),
        scalar_col("s", DataType::String), scalar_col("sh", DataType::Short), scalar_col("c", DataType::DComplex),
        scalar_col("i64", DataType::Int64),
        array_col("a", DataType::Float, 1, std::vector<std::int64_t>{3}),
        array_col("ab", DataType::Bool, 1, std::vector<std::int64_t>{5}),
        array_col("v", DataType::Double, 2, std::vector<std::int64_t>{2, 2}, "StandardStMan", 5),
        array_col("f", DataType::Bool, 1, std::vector<std::int64_t>{12}, "StandardStMan", 5),
        ism_i, ism_b, ism_d,
        tiled("t", DataType::Float, {2, 4}, "TiledColumnStMan", "tiles", std::vector<std::int64_t>{2, 4, 16}),
        tiled("tf", DataType::Bool, {4, 2}, "TiledColumnStMan", "flags"),
        tiled("tc", DataType::Complex, {3, 2}, "TiledShapeStMan", "shaped"),
        tiled("tp", DataType::Float, {6, 4}, "TiledColumnStMan", "cut", std::vector<std::int64_t>{4, 2, 8}),
        tiled("tpb", DataType::Bool, {6, 4}, "TiledColumnStMan", "cutbits", std::vector<std::int64_t>{4, 3, 8}),
        array_col("tv", DataType::Complex, 2, std::nullopt, "TiledShapeStMan"),
    });
}

RecordValue value_of(const ColumnDesc& cd, std::uint64_t r) {
    if (cd.kind.is_array()) {
        const std::vector<std::int64_t> shape = cd.shape.value_or(std::vector<std::int64_t>{3, 2});
        return array_of(cd.data_type, std::vector<std::uint32_t>(shape.rbegin(), shape.rend()), r);
    }
    const std::uint64_t k = cd.data_manager_type == "IncrementalStMan" ? r / 4 : r;
    switch (cd.data_type) {
        case DataType::Short:
        case DataType::Int64:
        case DataType::DComplex: return bumped(zero_value(cd.data_type), static_cast<int>(k % 1000) + 1);
        default: return number(cd.data_type, k);
    }
}

void make_mixed(const fs::path& dir) {
    const TableDesc d = mixed_desc();
    create(dir, d, made_rows, [&](std::size_t c, std::uint64_t r) { return value_of(d.columns[c], r); });
}

// The same with indirect array cells that hold no array: their stored
// offset is 0, and the bytes cannot stand for them.
void make_undefined(const fs::path& dir) {
    const TableDesc d = mixed_desc();
    create(dir, d, made_rows, [&](std::size_t c, std::uint64_t r) {
        if (d.columns[c].name == "a" && r % 9 == 4) return RecordValue(ArrayValue{});
        return value_of(d.columns[c], r);
    });
}

struct Fixture {
    std::string name;
    std::function<void(const fs::path&)> make;  // a table made here
    std::string reference;                      // or a reference table
};

struct Edit {
    std::string name;
    std::function<void(WritableTable&, const Table&)> apply;
};

// A cell of another value than the stored one, of the same type and shape.
RecordValue changed(const Table& stored, std::size_t c, std::uint64_t row) {
    return bumped(stored.getcell(c, row), 3);
}

void put_everywhere(WritableTable& t, const Table& stored, std::vector<std::uint64_t> rows) {
    for (std::size_t c = 0; c < t.desc->columns.size(); ++c)
        for (const std::uint64_t r : rows)
            if (r < t.nrow && r < stored.nrows()) t.putcell(c, r, changed(stored, c, (r + 5) % stored.nrows()));
}

std::vector<std::uint64_t> every(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t r = from; r < to; r += step) out.push_back(r);
    return out;
}

std::vector<Edit> edits() {
    return {
        {"first row", [](WritableTable& t, const Table&) { t.drop_rows({0}); }},
        {"last row", [](WritableTable& t, const Table&) { t.drop_rows({t.nrow - 1}); }},
        {"runs and single rows",
         [](WritableTable& t, const Table&) {
             auto rows = every(0, t.nrow, 7);
             for (std::uint64_t r = 3; r < std::min<std::uint64_t>(t.nrow, 41); ++r) rows.push_back(r);
             t.drop_rows(rows);
         }},
        {"all but one",
         [](WritableTable& t, const Table&) {
             auto rows = every(0, t.nrow, 1);
             rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(t.nrow / 2));
             t.drop_rows(rows);
         }},
        {"every row", [](WritableTable& t, const Table&) { t.drop_rows(every(0, t.nrow, 1)); }},
        {"removed twice",
         [](WritableTable& t, const Table&) {
             t.drop_rows(every(1, t.nrow, 5));
             t.drop_rows(every(0, t.nrow, 3));
         }},
        {"cells put",
         [](WritableTable& t, const Table& stored) {
             put_everywhere(t, stored, {0, 2, 3, t.nrow - 1});
             t.drop_rows({1, 3, t.nrow / 2});
             put_everywhere(t, stored, {t.nrow / 3});
         }},
        {"rows added",
         [](WritableTable& t, const Table& stored) {
             t.drop_rows(every(2, t.nrow, 4));
             const std::uint64_t first_new = t.nrow;
             t.nrow += 13;
             // A new row put beside new rows left to their default (a cube
             // of cells without a fixed shape cannot hold rows without one).
             for (std::size_t c = 0; c < t.desc->columns.size(); ++c) {
                 const ColumnDesc& cd = t.desc->columns[c];
                 if (cd.kind.is_scalar() || (cd.shape && !cd.shape->empty()))
                     t.putcell(c, first_new + 2, changed(stored, c, 0));
             }
         }},
        {"rows added then removed",
         [](WritableTable& t, const Table&) {
             const std::uint64_t first_new = t.nrow;
             t.nrow += 9;
             t.drop_rows({0, first_new, first_new + 4, first_new + 8});
         }},
        {"a cell the writer converts",
         [](WritableTable& t, const Table&) {
             for (std::size_t c = 0; c < t.desc->columns.size(); ++c)
                 if (t.desc->columns[c].kind.is_scalar() && t.desc->columns[c].data_type == DataType::Double)
                     t.putcell(c, 1, RecordValue(std::int32_t{42}));
             t.drop_rows({0});
         }},
    };
}

// The files the table writer lays out from the values the buffer shows now,
// as the flush writes them: data files and table.dat.
std::map<std::string, std::vector<std::uint8_t>> written_from_values(WritableTable& t, const fs::path& want) {
    std::vector<std::vector<RecordValue>> values;
    for (std::size_t c = 0; c < t.desc->columns.size(); ++c) values.push_back(t.column_as_seen(c, t.nrow));
    TableDesc desc = t.desc;
    split_tiled_groups(desc);
    table::create_table(want, desc, values);
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& [name, f] : files_of(want))
        if (name != "table.lock") out[name] = f.bytes;
    return out;
}

std::map<std::string, std::vector<std::uint8_t>> data_files(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& [name, f] : files_of(dir))
        if (name != "table.lock") out[name] = f.bytes;
    return out;
}

}  // namespace

// Whatever rows went, came or changed, the rewrite writes the files the
// writer lays out from the values the buffer shows, byte for byte, and the
// table reads back as those values.
TEST(StoredRowsRewrite, WritesTheFilesTheValuesGive) {
    TempDir tmp;
    const auto refs = reference_tables();
    std::vector<Fixture> fixtures{{"made here", make_mixed, ""}, {"cells without an array", make_undefined, ""}};
    // Reference tables: both byte orders, casacore's layouts (IncrementalStMan
    // String columns cannot be laid out at all), cubes of two shapes.
    for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab", "ssm_arrays.tab", "tiledcolumnstman.tab",
                             "tiledcolumnstman_be.tab", "tiledshapestman.tab"})
        if (refs) fixtures.push_back(Fixture{name, nullptr, name});
    int n = 0;
    for (const auto& fixture : fixtures) {
        for (const auto& edit : edits()) {
            SCOPED_TRACE(fixture.name + ": " + edit.name);
            const fs::path dir = tmp / fmt_dir(n), want = tmp / ("want" + std::to_string(n));
            ++n;
            if (fixture.make) fixture.make(dir);
            else copy_writable(*refs / fixture.reference, dir);
            auto t = load(dir);
            {
                const auto stored = Table::open(dir);
                edit.apply(t, *stored);
            }
            const auto expected = written_from_values(t, want);
            const auto seen = read_all(want);
            t.flush();
            EXPECT_EQ(t.rewrites, 1u);
            const auto got = data_files(dir);
            ASSERT_EQ(got.size(), expected.size());
            for (const auto& [name, bytes] : expected) {
                ASSERT_TRUE(got.count(name)) << name;
                EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
            }
            EXPECT_EQ(read_all(dir), seen);
        }
    }
}

// The bytes serve every column of cells of one size whose stored layout is
// the column's; anything else stays with the values.
TEST(StoredRowsRewrite, ServesFixedSizeCellsOnly) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_mixed(dir);
    const auto stored = Table::open(dir);
    const TableDesc& d = stored->desc();
    const std::vector<std::uint64_t> removed{0, 5, 6, 199};
    const std::vector<std::pair<std::uint64_t, const RecordValue*>> none;
    for (std::size_t c = 0; c < d.columns.size(); ++c) {
        SCOPED_TRACE(d.columns[c].name);
        const bool values_only = d.columns[c].name == "s" || d.columns[c].name == "tv";
        EXPECT_EQ(StoredRows::make(*stored, c, d.columns[c], removed, made_rows - 4, none) == nullptr, values_only);
    }

    const std::size_t dbl = 0, floats = 7;
    const RecordValue as_int(std::int32_t{1});
    const RecordValue other_shape(arr<float>({1, 3}, {1, 2, 3}));
    struct Refusal {
        std::string name;
        std::size_t column;
        std::function<ColumnDesc(ColumnDesc)> column_now;
        std::vector<std::pair<std::uint64_t, const RecordValue*>> modified;
        std::uint64_t rows;
    };
    auto same = [](ColumnDesc c) { return c; };
    ColumnDesc int_default = d.columns[dbl];
    int_default.kind.v = ColumnKind::Scalar{RecordValue(std::int32_t{7})};
    const std::vector<Refusal> refusals{
        {"a put cell of another type", dbl, same, {{3, &as_int}}, made_rows - 4},
        {"a put array of another shape", floats, same, {{3, &other_shape}}, made_rows - 4},
        {"a default of another type, needed", dbl, [&](ColumnDesc) { return int_default; }, {}, made_rows},
        {"another shape on disk",
         floats,
         [](ColumnDesc c) {
             c.shape = std::vector<std::int64_t>{1, 3};
             c.ndim = 2;
             return c;
         },
         {},
         made_rows - 4},
        {"another type on disk",
         dbl,
         [](ColumnDesc c) {
             c.data_type = DataType::Float;
             return c;
         },
         {},
         made_rows - 4},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(StoredRows::make(*stored, r.column, r.column_now(d.columns[r.column]), removed, r.rows, r.modified),
                  nullptr);
    }
    // The default of another type is no reason while no row needs it.
    EXPECT_NE(StoredRows::make(*stored, dbl, int_default, removed, made_rows - 4, none), nullptr);
}

// While another process has the table open, the rewrite writes the same
// bytes into the files that process holds, and publishes the new row count.
TEST(StoredRowsRewrite, ATableOpenElsewhereKeepsItsFiles) {
    TempDir tmp;
    for (const auto& edit : edits()) {
        if (edit.name != "runs and single rows" && edit.name != "rows added") continue;
        SCOPED_TRACE(edit.name);
        const fs::path dir = tmp / ("shared " + edit.name), want = tmp / ("want " + edit.name);
        make_mixed(dir);
        auto t = load(dir);
        // The other process's use lock on table.lock, as an open table holds it.
        const fs::path lock = dir / "table.lock";
        ChildProcess other([&](ChildProcess& c) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            struct flock l {};
            l.l_type = F_RDLCK;
            l.l_whence = SEEK_SET;
            l.l_start = 1;
            l.l_len = 1;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0) return 1;
            c.send('L');
            (void)c.recv(30000);
            return 0;
        });
        ASSERT_EQ(other.recv(), 'L');
        const Files before = files_of(dir);
        {
            const auto stored = Table::open(dir);
            edit.apply(t, *stored);
        }
        const auto expected = written_from_values(t, want);
        t.flush();
        EXPECT_EQ(t.rewrites, 1u);
        const Files after = files_of(dir);
        for (const auto& [name, bytes] : expected) {
            ASSERT_TRUE(after.count(name)) << name;
            EXPECT_TRUE(after.at(name).bytes == bytes) << name << " differs";
            if (before.count(name)) {
                EXPECT_EQ(after.at(name).inode, before.at(name).inode) << name << " was replaced";
            }
        }
        EXPECT_EQ(sync_rows(dir), t.nrow);
        other.send('Q');
        EXPECT_EQ(other.wait(), 0);
    }
}

// A selection copied into a table of its own: row k of the column shows the
// stored row chosen[k], whatever the order of the chosen rows (runs, gaps
// wider than a block read, rows back to front, repeats), and a fill that
// starts inside the list gives the same bytes. Cells of 64 kB make a block
// read hold a few rows only, so that both reading a run on its own and
// copying it out of a block are taken.
TEST(StoredRowsChosen, EachRowShowsTheStoredRowChosenForIt) {
    TempDir tmp;
    const fs::path mixed = tmp / "mixed", big = tmp / "big";
    make_mixed(mixed);
    const TableDesc big_desc = desc_of({
        scalar_col("i", DataType::Int),
        array_col("ssm", DataType::Double, 1, std::vector<std::int64_t>{8192}),
        tiled("tsm", DataType::Double, {8192}, "TiledColumnStMan", "tiles", std::vector<std::int64_t>{8192, 2}),
    });
    constexpr std::uint64_t big_rows = 40;
    create(big, big_desc, big_rows, [&](std::size_t c, std::uint64_t r) { return value_of(big_desc.columns[c], r); });

    for (const fs::path& dir : {mixed, big}) {
        const auto stored = Table::open(dir);
        const std::uint64_t n = stored->nrows();
        std::vector<std::uint64_t> backwards = every(0, n, 1);
        std::reverse(backwards.begin(), backwards.end());
        std::vector<std::uint64_t> mixed_order{5, 6, 7, 8, 1, 2, n - 1, 3, 3, 30, 31, 0, 20, 10, 11, 12, 13, 14, 39};
        const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> orders{
            {"every row", every(0, n, 1)},
            {"runs with gaps", [&] {
                 std::vector<std::uint64_t> rows;
                 for (std::uint64_t r = 0; r < n; ++r)
                     if (r % 5 < 3) rows.push_back(r);
                 return rows;
             }()},
            {"far apart", every(1, n, 13)},
            {"back to front", backwards},
            {"mixed with repeats", mixed_order},
        };
        for (std::size_t c = 0; c < stored->desc().columns.size(); ++c) {
            const ColumnDesc& cd = stored->desc().columns[c];
            const std::uint64_t cell = cell_row_bytes(cd);
            for (const auto& [name, chosen] : orders) {
                SCOPED_TRACE(dir.filename().string() + " " + cd.name + ": " + name);
                const auto rows = StoredRows::make_chosen(*stored, c, cd, chosen);
                if (cd.name == "s" || cd.name == "tv") {
                    EXPECT_EQ(rows, nullptr);
                    continue;
                }
                ASSERT_NE(rows, nullptr);
                ASSERT_EQ(rows->count(), chosen.size());
                std::vector<std::uint8_t> want(chosen.size() * cell), got(want.size()), tail(want.size());
                for (std::size_t k = 0; k < chosen.size(); ++k)
                    ASSERT_TRUE(encode_cell_row(cd, stored->getcell(c, chosen[k]), want.data() + k * cell));
                rows->fill(0, chosen.size(), got.data());
                EXPECT_TRUE(got == want);
                const std::uint64_t half = chosen.size() / 2;
                rows->fill(half, chosen.size() - half, tail.data());
                rows->fill(0, half, tail.data() + (chosen.size() - half) * cell);
                EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + (chosen.size() - half) * cell, want.begin() + half * cell));
                EXPECT_TRUE(std::equal(tail.begin() + (chosen.size() - half) * cell, tail.end(), want.begin()));
            }
        }
        // A row past the stored ones is no row to copy.
        EXPECT_EQ(StoredRows::make_chosen(*stored, 0, stored->desc().columns[0], {0, n}), nullptr);
    }
}
