// Table creation: tables of every data type and data manager read back to the
// values written, created files match the structure of tables written by the
// reference implementation, and the directory ends up holding exactly the new
// table, or is left as it was when the values are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/json.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/create.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat.hpp"
#include "create_support.hpp"
#include "fsync_probe.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

const DataType all_types[] = {DataType::Bool,  DataType::UChar,  DataType::Short,   DataType::Int,
                              DataType::UInt,  DataType::Int64,  DataType::Float,   DataType::Double,
                              DataType::Complex, DataType::DComplex, DataType::String};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Cells of one shape for a tiled column without a fixed shape.
std::vector<RecordValue> same_shape_cells(DataType t, std::uint64_t rows) {
    std::vector<RecordValue> out;
    for (std::uint64_t r = 0; r < rows; ++r) out.push_back(RecordValue(ArrayValue{{2, 4}, elements(t, r, 8)}));
    return out;
}

TEST(CreateTable, EveryTypeAndDataManagerReadsBack) {
    constexpr std::uint64_t rows = 70;  // three StandardStMan buckets, the last one partial
    std::vector<ColumnDesc> cols;
    std::vector<std::vector<RecordValue>> values;
    const auto add = [&](ColumnDesc c, std::vector<RecordValue> v) {
        cols.push_back(std::move(c));
        values.push_back(std::move(v));
    };
    for (const DataType t : all_types) {
        const std::string n = lower(data_type_name(t));
        const std::vector<std::int64_t> shape{3, 2};
        ColumnDesc c = scalar_col("s_" + n, t);
        add(c, column_values(c, rows));
        c = array_col("direct_" + n, t, shape, 5);
        add(c, column_values(c, rows));
        c = array_col("fixed_" + n, t, shape, 4);
        add(c, column_values(c, rows));
        c = array_col("var_" + n, t, std::nullopt, 0);
        add(c, column_values(c, rows));
        if (t == DataType::String) continue;
        c = scalar_col("ism_" + n, t, "IncrementalStMan", "I");
        // Runs of equal values, as IncrementalStMan keeps them.
        std::vector<RecordValue> runs;
        for (std::uint64_t r = 0; r < rows; ++r) runs.push_back(element(t, r / 4, 0));
        add(c, runs);
        c = array_col("tcol_" + n, t, shape, 4, "TiledColumnStMan", "TC_" + n);
        add(c, column_values(c, rows));
        c = array_col("tshape_" + n, t, std::nullopt, 0, "TiledShapeStMan", "TS_" + n);
        add(c, same_shape_cells(t, rows));
        // A requested tile shape cuts each cell over two tiles of 8 rows.
        c = array_col("ttile_" + n, t, std::nullopt, 0, "TiledShapeStMan", "TT_" + n);
        c.default_tile_shape = std::vector<std::int64_t>{2, 2, 8};
        add(c, same_shape_cells(t, rows));
    }
    ColumnDesc rec = record_col("rec");
    add(rec, column_values(rec, rows));

    TempDir tmp;
    const TableDesc desc = desc_of(cols);
    table::create_table(tmp / "t", desc, values);

    const auto t = Table::open(tmp / "t");
    ASSERT_EQ(t->nrows(), rows);
    ASSERT_EQ(t->desc().columns.size(), cols.size());
    for (std::size_t c = 0; c < cols.size(); ++c) {
        SCOPED_TRACE(cols[c].name);
        const auto got = t->getcol(c, 0, rows);
        ASSERT_EQ(got.size(), rows);
        for (std::uint64_t r = 0; r < rows; ++r)
            EXPECT_EQ(got[r], values[c][r]) << "row " << r << ": " << debug_value(got[r]);
        EXPECT_EQ(t->getcell(c, rows - 1), got[rows - 1]);
    }
}

TEST(CreateTable, RecordCellsKeepTheirTypes) {
    // Every kind of value a record holds comes back as it went in: arrays
    // with their element types, complex numbers, 64-bit integers, nested
    // records of both record types, and the empty record.
    TempDir tmp;
    const TableDesc desc = desc_of({record_col("r"), array_col("v", DataType::Int, std::nullopt, 0)});
    TableRecord inner;
    inner.record_type = fixed_record_type;
    inner.set("flag", RecordValue(true));
    inner.set("x", RecordValue(0.5));
    TableRecord variable = inner;
    variable.record_type = variable_record_type;
    TableRecord rec;
    rec.set("n", RecordValue(std::int64_t{-7}));
    rec.set("s", RecordValue("a \"quoted\" \xcf\x89"));
    rec.set("sub", RecordValue(inner));
    rec.set("var", RecordValue(variable));
    rec.set("c", RecordValue(Complex(1.5f, -2)));
    rec.set("d", RecordValue(ArrayValue{{3}, std::vector<double>{0, 1, 2}}));
    rec.set("u", RecordValue(ArrayValue{{2, 1}, std::vector<std::uint8_t>{7, 8}}));
    rec.set("t", RecordValue(ArrayValue{{2}, std::vector<std::string>{"a", ""}}));
    const RecordValue ints(ArrayValue{{2}, std::vector<std::int32_t>{5, 6}});
    std::vector<std::vector<RecordValue>> values = {{RecordValue(rec), RecordValue(TableRecord{})},
                                                    {ints, ints}};
    table::create_table(tmp.path(), desc, values);
    const auto t = Table::open(tmp.path());
    // An array field of no known shape is described as any shape of one axis.
    TableRecord want = rec;
    for (auto& f : want.desc.fields)
        if (is_array_type(f.data_type)) f.shape = std::vector<std::int64_t>{-1};
    EXPECT_EQ(t->getcell(0, 0), RecordValue(want));
    EXPECT_EQ(t->getcell(0, 1), RecordValue(TableRecord{}));
    // The records share the array file with the arrays of the other column.
    EXPECT_EQ(t->getcol(1, 0, 2), values[1]);
}

// ---------------------------------------------------------------- reference tables

struct Created {
    std::shared_ptr<const Table> ref;
    std::shared_ptr<const Table> ours;
};

// The reference table read whole and created again under `to`.
Created recreate(const fs::path& ref_dir, const fs::path& to) {
    Created c;
    c.ref = Table::open(ref_dir);
    std::vector<std::vector<RecordValue>> values;
    for (std::size_t k = 0; k < c.ref->desc().columns.size(); ++k) values.push_back(c.ref->getcol(k, 0, c.ref->nrows()));
    table::create_table(to, c.ref->desc(), values);
    c.ours = Table::open(to);
    return c;
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The description, row count, data-manager list, column entries and
// StandardStMan blobs of two table.dat files agree.
void expect_same_table_dat(const TableDat& a, const TableDat& b) {
    EXPECT_EQ(a.nrrow, b.nrrow);
    EXPECT_EQ(a.big_endian, b.big_endian);
    // Keyword records compare by content: a sub-record's description may be
    // written in full or left for its value to carry.
    EXPECT_EQ(a.desc.name, b.desc.name);
    EXPECT_EQ(to_json_string_ctx(a.desc.keywords, std::nullopt), to_json_string_ctx(b.desc.keywords, std::nullopt));
    ASSERT_EQ(a.desc.columns.size(), b.desc.columns.size());
    for (std::size_t k = 0; k < a.desc.columns.size(); ++k) {
        ColumnDesc x = a.desc.columns[k], y = b.desc.columns[k];
        EXPECT_EQ(to_json_string_ctx(x.keywords, std::nullopt), to_json_string_ctx(y.keywords, std::nullopt));
        x.keywords = y.keywords = TableRecord{};
        EXPECT_EQ(x, y) << x.name;
    }
    EXPECT_EQ(a.column_set.columns, b.column_set.columns);
    ASSERT_EQ(a.column_set.data_managers.size(), b.column_set.data_managers.size());
    for (std::size_t k = 0; k < a.column_set.data_managers.size(); ++k) {
        const auto& x = a.column_set.data_managers[k];
        const auto& y = b.column_set.data_managers[k];
        EXPECT_EQ(x.type_name, y.type_name);
        EXPECT_EQ(x.seq, y.seq);
        EXPECT_EQ(x.blob, y.blob);
    }
}

TEST(CreateTable, StandardStManScalarsMatchTheReferenceLayout) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const Created c = recreate(fixtures / "ssm_scalars.tab", tmp / "t");
    expect_same_table_dat(c.ref->table_dat(), c.ours->table_dat());

    // Same bucket size and column offsets, so the same buckets: data bucket 0,
    // then casacore's string bucket 1 and index bucket 2, where new files put
    // the index first and the strings after it.
    const auto& a = *c.ref->ssm_readers().at(0).second;
    const auto& b = *c.ours->ssm_readers().at(0).second;
    SsmHeader want = a.header();
    want.pers_cache_size = 0;
    want.first_idx_bucket = 1;
    want.last_string_bucket = 2;
    EXPECT_EQ(b.header(), want);
    EXPECT_EQ(b.data().size(), a.data().size());
    auto bucket0 = bytes_of(b.bucket_bytes(0));
    // The long strings' references name bucket 2 instead of 1.
    const auto& blob = *c.ours->table_dat().column_set.data_managers[0].blob.ssm();
    const std::uint32_t s = blob.column_offsets.back();
    for (std::uint64_t r = 0; r < c.ours->nrows(); ++r) {
        std::uint8_t* ref = bucket0.data() + s + 12 * r;
        if (load_le<std::int32_t>(ref + 8) > 8) {
            EXPECT_EQ(load_le<std::int32_t>(ref), 2);
            store_le<std::int32_t>(ref, 1);
        }
    }
    EXPECT_EQ(bucket0, bytes_of(a.bucket_bytes(0)));
    EXPECT_EQ(bytes_of(b.bucket_bytes(1)), bytes_of(a.bucket_bytes(2)));
    EXPECT_EQ(bytes_of(b.bucket_bytes(2)), bytes_of(a.bucket_bytes(1)));
    // The header object is the same bytes apart from those three fields.
    auto ours_header = bytes_of(b.data().bytes().first(512));
    auto ref_header = bytes_of(a.data().bytes().first(512));
    for (std::size_t at : {38u, 54u, 62u})  // persistent cache size, first index bucket, last string bucket
        std::copy_n(ref_header.begin() + static_cast<std::ptrdiff_t>(at), 4,
                    ours_header.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(ours_header, ref_header);
}

TEST(CreateTable, StandardStManArraysMatchTheReferenceCells) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const Created c = recreate(fixtures / "ssm_arrays.tab", tmp / "t");
    expect_same_table_dat(c.ref->table_dat(), c.ours->table_dat());
    const auto& a = *c.ref->ssm_readers().at(0).second;
    const auto& b = *c.ours->ssm_readers().at(0).second;
    EXPECT_EQ(b.header().bucket_size, a.header().bucket_size);
    const auto& blob = *c.ours->table_dat().column_set.data_managers[0].blob.ssm();
    const auto& desc = c.ours->desc();
    ASSERT_NE(b.array_data(), nullptr);
    // Direct cells are the same bytes; a reference (array record or string
    // chain) may lie elsewhere but leads to the same bytes, and an undefined
    // cell has none in either.
    for (std::size_t k = 0; k < desc.columns.size(); ++k) {
        SCOPED_TRACE(desc.columns[k].name);
        const std::uint32_t off = blob.column_offsets[k];
        for (std::uint64_t r = 0; r < c.ours->nrows(); ++r) {
            const ColumnDesc& cd = desc.columns[k];
            if (cd.data_type == DataType::String) {
                const auto x = a.cell_bytes(0, off, r, 12).bytes, y = b.cell_bytes(0, off, r, 12).bytes;
                const auto len = load_le<std::int32_t>(x.data() + 8);
                ASSERT_EQ(load_le<std::int32_t>(y.data() + 8), len) << r;
                if (len == 0) continue;
                EXPECT_EQ(b.string_chain_bytes(load_le<std::int32_t>(y.data()), load_le<std::int32_t>(y.data() + 4), len),
                          a.string_chain_bytes(load_le<std::int32_t>(x.data()), load_le<std::int32_t>(x.data() + 4), len))
                    << r;
            } else if (ssm::is_direct_array(cd)) {
                const auto bits = ssm::direct_cell_bits(cd);
                EXPECT_EQ(bytes_of(b.cell_bits(0, off, r, bits).bytes), bytes_of(a.cell_bits(0, off, r, bits).bytes))
                    << r;
            } else {
                const auto x = load_le<std::int64_t>(a.cell_bytes(0, off, r, 8).bytes.data());
                const auto y = load_le<std::int64_t>(b.cell_bytes(0, off, r, 8).bytes.data());
                ASSERT_EQ(x == 0, y == 0) << r;
                if (x == 0) continue;
                const auto ra = a.array_cell_region(blob, k, cd, r), rb = b.array_cell_region(blob, k, cd, r);
                EXPECT_EQ(rb.shape, ra.shape);
                EXPECT_EQ(bytes_of(rb.bytes), bytes_of(ra.bytes));
            }
        }
    }
}

TEST(CreateTable, TiledColumnStManMatchesTheReferenceFiles) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    recreate(fixtures / "tiledcolumnstman.tab", tmp / "t");
    // table.dat and the tile files are the very same bytes.
    for (const char* name : {"table.dat", "table.f0_TSM0", "table.f1_TSM0"})
        EXPECT_EQ(read_file(tmp / "t" / name), read_file(fixtures / "tiledcolumnstman.tab" / name)) << name;
    // The headers differ only in the default tile shape kept before the
    // "TiledStMan" object, which new files leave empty.
    for (const char* name : {"table.f0", "table.f1"}) {
        const auto ours = read_file(tmp / "t" / name), ref = read_file(fixtures / "tiledcolumnstman.tab" / name);
        const auto tail_of = [](const std::vector<std::uint8_t>& v) {
            const std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
            const auto at = text.find("TiledStMan");
            return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
        };
        EXPECT_EQ(tail_of(ours), tail_of(ref)) << name;
        const auto ipos = tsm::parse_header(ours);
        EXPECT_TRUE(ipos.default_tile_shape.empty());
        EXPECT_EQ(std::vector<std::uint8_t>(ours.begin() + 8, ours.begin() + 0x20),
                  std::vector<std::uint8_t>(ref.begin() + 8, ref.begin() + 0x20));
    }
}

// ---------------------------------------------------------------- the directory

std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) out[rel + "@"] = {};
        else if (e.is_regular_file()) out[rel] = read_file(e.path());
        else out[rel + "/"] = {};
    }
    return out;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CreateTable, RewriteLeavesOnlyTheNewTablesFiles) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    fs::create_directories(dir / "SUB");
    fs::create_directories(dir / "table.f7");  // a directory, not a data file
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    for (const char* n : {"table.f0", "table.f0i", "table.f1", "table.f1_TSM0", "table.f2_TSM12", "table.f10",
                          "table.fx", "table.f1_TSM", "table.f1j", "table.info", ".table.f0.vornakel-tmp-1-2",
                          "SUB/table.f3"})
        write_file(dir / n, junk);
    write_file(tmp / "outside", junk);
    fs::create_symlink(tmp / "outside", dir / "table.f5");
    const std::vector<std::uint8_t> lock = {9, 9, 9};
    write_file(dir / "table.lock", lock);

    const TableDesc desc = desc_of({scalar_col("a", DataType::Int), scalar_col("b", DataType::Double)});
    table::create_table(dir, desc, table_values(desc, 5));
    EXPECT_EQ(names(dir), (std::vector<std::string>{".table.f0.vornakel-tmp-1-2", "SUB", "table.dat", "table.f0",
                                                    "table.f1_TSM", "table.f1j", "table.f7", "table.fx",
                                                    "table.info", "table.lock"}));
    EXPECT_EQ(read_file(tmp / "outside"), junk);  // the link went, not its target
    EXPECT_EQ(read_file(dir / "table.lock"), lock);
    EXPECT_EQ(read_file(dir / "SUB/table.f3"), junk);
    EXPECT_EQ(Table::open(dir)->getcol(1, 0, 5), table_values(desc, 5)[1]);

    // No columns: no data manager and no data file.
    table::create_table(dir, TableDesc{}, {});
    EXPECT_FALSE(fs::exists(dir / "table.f0"));
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    EXPECT_EQ(dat.nrrow, 0u);
    EXPECT_TRUE(dat.column_set.data_managers.empty());
    EXPECT_EQ(dat.column_set.seq_count, 0u);
}

TEST(CreateTable, NewDirectoryGetsAPaddedLockFileAndNoLockStaysHeld) {
    TempDir tmp;
    const fs::path dir = tmp / "a" / "b" / "t";
    const TableDesc desc = desc_of({array_col("v", DataType::Float, std::nullopt, 0)});
    table::create_table(dir, desc, table_values(desc, 0));
    EXPECT_EQ(names(dir), (std::vector<std::string>{"table.dat", "table.f0", "table.f0i", "table.lock"}));
    EXPECT_EQ(read_file(dir / "table.f0i"), hex("00000000 1000000000000000 00000000"));
    EXPECT_GE(fs::file_size(dir / "table.lock"), 260u);
    EXPECT_EQ(lookup(dir), nullptr);
    EXPECT_EQ(Table::open(dir)->nrows(), 0u);
}

// A scratch table is the durable table's files byte for byte, made without
// a single fsync (each costs a device flush); the durable creation of the
// same table fsyncs every data file and table.dat.
TEST(CreateTable, AScratchTableIsTheSameFilesWithoutAnFsync) {
    constexpr std::uint64_t rows = 70;
    const std::vector<std::int64_t> shape{3, 2};
    const TableDesc desc = desc_of({
        scalar_col("s", DataType::Int),
        array_col("var", DataType::Float, std::nullopt, 0),
        array_col("fixed", DataType::Bool, shape, 4),
        scalar_col("ism", DataType::Double, "IncrementalStMan", "I"),
        array_col("tiled", DataType::Complex, shape, 4, "TiledColumnStMan", "T"),
        scalar_col("str", DataType::String),
    });
    const auto values = table_values(desc, rows);
    TempDir tmp;
    const auto made = [&](const char* name, table::Durability durability) {
        fsync_probe_start();
        table::create_table(tmp / name, desc, values, Replace::Atomic, durability);
        return fsync_probe_stop();
    };
    const auto synced = made("synced", table::Durability::Synced);
    const auto scratch = made("scratch", table::Durability::Scratch);
    EXPECT_EQ(scratch, std::vector<std::string>{});
    std::vector<std::string> synced_names;  // the temporary files by their targets' names
    for (const auto& p : synced) {
        std::string n = fs::path(p).filename().string();
        if (n.starts_with(".")) n = n.substr(1, n.find(".vornakel-tmp-") - 1);
        synced_names.push_back(n);
    }
    std::sort(synced_names.begin(), synced_names.end());
    synced_names.erase(std::unique(synced_names.begin(), synced_names.end()), synced_names.end());
    EXPECT_EQ(synced_names, (std::vector<std::string>{"table.dat", "table.f0", "table.f0i", "table.f1", "table.f2",
                                                      "table.f2_TSM0", "table.lock"}));

    ASSERT_EQ(names(tmp / "scratch"), names(tmp / "synced"));
    for (const std::string& n : names(tmp / "synced")) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read_file(tmp / "scratch" / n), read_file(tmp / "synced" / n));
    }
    const auto t = Table::open(tmp / "scratch");
    for (std::size_t c = 0; c < desc.columns.size(); ++c) EXPECT_EQ(t->getcol(c, 0, rows), values[c]);
}

TEST(CreateTable, ReadersOfTheProcessWaitForTheWholeTable) {
    // Creation holds the directory's flush gate exclusively: while a reader
    // holds it shared, nothing is written.
    TempDir tmp;
    const fs::path dir = tmp / "t";
    fs::create_directories(dir);
    const TableDesc desc = desc_of({scalar_col("a", DataType::Int)});
    const auto values = table_values(desc, 3);
    auto g = gate(dir);
    std::shared_lock reader(*g);
    auto done = std::async(std::launch::async, [&] { table::create_table(dir, desc, values); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(dir / "table.dat"));
    EXPECT_FALSE(fs::exists(dir / "table.f0"));
    reader.unlock();
    done.get();
    EXPECT_EQ(Table::open(dir)->getcol(0, 0, 3), values[0]);
}

TEST(CreateTable, RefusalsLeaveTheDirectoryAsItWas) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    const TableDesc good = desc_of({scalar_col("a", DataType::Int)});
    table::create_table(dir, good, table_values(good, 3));
    const auto before = snapshot(dir);

    const auto expect_refused = [&](const TableDesc& d, const std::vector<std::vector<RecordValue>>& v,
                                    TableCreateErrorKind kind, const std::string& message, const std::string& debug) {
        try {
            table::create_table(dir, d, v);
            ADD_FAILURE() << "created";
        } catch (const TableCreateError& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(e.message(), message);
            EXPECT_EQ(e.debug(), debug);
        }
        EXPECT_EQ(snapshot(dir), before);
    };
    const TableDesc three = desc_of({scalar_col("x", DataType::Int), scalar_col("y", DataType::Int),
                                     scalar_col("z", DataType::Int)});
    auto v = table_values(three, 3);
    v[2].pop_back();
    expect_refused(three, v, TableCreateErrorKind::RowCountMismatch,
                   "value count 2 does not match row count 3 for column z",
                   "RowCountMismatch { got: 2, want: 3, column: \"z\" }");
    expect_refused(three, table_values(good, 3), TableCreateErrorKind::Io, "3 columns, 1 value lists",
                   "Io(\"3 columns, 1 value lists\")");
    const TableDesc cell = desc_of({array_col("d", DataType::Float, std::vector<std::int64_t>{4}, 4,
                                              "TiledCellStMan")});
    expect_refused(cell, table_values(cell, 1), TableCreateErrorKind::Io, "unsupported data-manager type TiledCellStMan",
                   "Io(\"unsupported data-manager type TiledCellStMan\")");
    // A bad value in the last data manager: nothing of the first is written.
    const TableDesc two = desc_of({scalar_col("a", DataType::Int), scalar_col("i", DataType::Int, "IncrementalStMan"),
                                   array_col("arr", DataType::Int, std::nullopt, 0, "IncrementalStMan", "I2")});
    expect_refused(two, table_values(two, 3), TableCreateErrorKind::NotScalar,
                   "column arr is not a scalar column (array columns are not writable yet)", "NotScalar(\"arr\")");

    // An unsupported type is refused before the directory is made.
    try {
        table::create_table(tmp / "new", cell, table_values(cell, 1));
        ADD_FAILURE() << "created";
    } catch (const TableCreateError&) {
    }
    EXPECT_FALSE(fs::exists(tmp / "new"));

    // Cells of a size in bytes beyond 63 bits, which no reader could hold,
    // are refused before the directory is made.
    const TableDesc huge = desc_of({array_col("h", DataType::Double, std::vector<std::int64_t>{1LL << 31, 1LL << 31}, 4)});
    try {
        table::create_table(tmp / "huge", huge, std::vector<std::vector<RecordValue>>(1));
        ADD_FAILURE() << "created";
    } catch (const TableDescError& e) {
        EXPECT_EQ(e.kind(), TableDescErrorKind::BadShape);
        EXPECT_EQ(e.message(), "column h: shape [2147483648, 2147483648] has more bytes than a cell can hold");
    }
    EXPECT_FALSE(fs::exists(tmp / "huge"));

    // A path with a NUL would create the directory named by its first part.
    try {
        table::create_table(fs::path(std::string("a\0b", 3)), good, table_values(good, 1));
        ADD_FAILURE() << "created";
    } catch (const TableCreateError& e) {
        EXPECT_EQ(e.kind(), TableCreateErrorKind::Io);
    }
    EXPECT_FALSE(fs::exists("a"));
}

TEST(CreateTable, WriteFailuresNameTheirFile) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    const TableDesc old_desc = desc_of({scalar_col("a", DataType::Int)});
    table::create_table(dir, old_desc, table_values(old_desc, 3));
    const auto old_dat = read_file(dir / "table.dat");

    // table.f1 is a directory with something in it: it cannot be replaced.
    // The data file before it is written, table.dat is not.
    fs::create_directories(dir / "table.f1" / "x");
    const TableDesc desc = desc_of({scalar_col("a", DataType::Int), scalar_col("b", DataType::Int, "IncrementalStMan")});
    try {
        table::create_table(dir, desc, table_values(desc, 4));
        ADD_FAILURE() << "created";
    } catch (const TableCreateError& e) {
        EXPECT_EQ(e.kind(), TableCreateErrorKind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with((dir / "table.f1").string() + ": ")) << e.what();
        EXPECT_NE(e.os_code, 0);
    }
    EXPECT_EQ(read_file(dir / "table.dat"), old_dat);
    for (const auto& n : names(dir)) EXPECT_EQ(n.find("vornakel-tmp"), std::string::npos) << n;

    // A path below a regular file cannot become a directory.
    write_file(tmp / "file", {1});
    try {
        table::create_table(tmp / "file" / "t", old_desc, table_values(old_desc, 1));
        ADD_FAILURE() << "created";
    } catch (const TableCreateError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with((tmp / "file" / "t").string() + ": ")) << e.what();
    }
}

TEST(CreateTable, HelpersForRewritesOfTableDat) {
    TempDir tmp;
    const TableDesc desc = desc_of({scalar_col("a", DataType::Int), scalar_col("i", DataType::Int, "IncrementalStMan"),
                                    scalar_col("b", DataType::Double)});
    table::create_table(tmp.path(), desc, table_values(desc, 2));
    const auto bytes = read_file(tmp / "table.dat");
    const TableDat dat = parse_table_dat(bytes);
    const auto seqs = table::column_seqs_of(dat);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 0}));
    // Written back, the data-manager list gives the same file.
    EXPECT_EQ(build_table_dat_with_seq_count(false, 2, dat.desc, table::dm_blobs_of(dat), seqs, 2), bytes);
    const std::size_t positions[] = {2, 0};
    const auto cols = table::dm_column_descs(desc, positions);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0]->name, "b");
    const std::size_t outside[] = {3};
    EXPECT_THROW(table::dm_column_descs(desc, outside), TableCreateError);
}

}  // namespace
