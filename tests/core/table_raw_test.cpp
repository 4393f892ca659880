// Raw column access: the bytes gathered straight from the data files equal
// the cells decoded one by one, for every reference table, column, type and
// byte order, also through unsorted row lists.

#include <array>
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/stman/columnset.hpp"
#include "core/stman/ism.hpp"
#include "core/stman/ssm_encode.hpp"
#include "core/table/create.hpp"
#include "core/table/indirect_fill.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/slice_fill.hpp"
#include "core/table/ssm_fill.hpp"
#include "core/table/table.hpp"
#include "create_support.hpp"
#include "ssm_support.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

std::uint64_t elements_of(const ColumnDesc& cd) {
    std::uint64_t n = 1;
    if (cd.kind.is_array())
        for (auto e : *cd.shape) n *= static_cast<std::uint64_t>(e);
    return n;
}

std::uint32_t unit_width(DataType t) {
    switch (t) {
        case DataType::Complex: return 4;
        case DataType::DComplex: return 8;
        default: return static_cast<std::uint32_t>(tsm::element_size(t));
    }
}

// A fill of the whole request into native-order bytes, as the Python layer does.
struct Fill {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<RawFill> step;
    Fill(const Table& t, std::size_t column, std::uint64_t ncells) {
        const ColumnDesc& cd = t.desc().columns[column];
        const Table& data = t.data_table();
        const bool is_bool = cd.data_type == DataType::Bool;
        const std::uint64_t n = elements_of(cd);
        const std::uint64_t cell = is_bool ? n : n * tsm::element_size(cd.data_type);
        bytes.assign(ncells * cell, 0);
        const bool swap = data.big_endian() == host_little_endian;
        RawFill::Mode mode = RawFill::Mode::Bytes;
        if (is_bool) mode = cd.kind.is_array() ? RawFill::Mode::BoolFromBits : RawFill::Mode::BoolFromByte;
        step = std::make_unique<RawFill>(bytes, cell, swap && !is_bool ? unit_width(cd.data_type) : 0, mode, cd.name);
    }
};

template <class T>
void append_native(std::vector<std::uint8_t>& out, const T& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// Decoded cells as the fill lays them out (Bool one byte per element).
std::vector<std::uint8_t> decoded_bytes(const std::vector<RecordValue>& cells) {
    std::vector<std::uint8_t> out;
    for (const auto& c : cells) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, ArrayValue>) {
                    std::visit(
                        [&](const auto& v) {
                            using E = typename std::decay_t<decltype(v)>::value_type;
                            if constexpr (std::is_same_v<E, bool>) {
                                for (bool b : v) out.push_back(b ? 1 : 0);
                            } else if constexpr (!std::is_same_v<E, std::string>) {
                                for (const auto& e : v) append_native(out, e);
                            }
                        },
                        x.data);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out.push_back(x ? 1 : 0);
                } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Complex> ||
                                     std::is_same_v<T, DComplex>) {
                    append_native(out, x);
                }
            },
            c.v);
    }
    return out;
}

// A table of these columns and values, gathered raw over each (start, count)
// stretch, equals its cells.
void expect_stretches_equal_cells(const std::vector<ColumnDesc>& descs,
                                  const std::vector<std::vector<RecordValue>>& values,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& stretches) {
    TempDir tmp;
    table::create_table(tmp / "t", desc_of(descs), values);
    const auto t = Table::open(tmp / "t");
    for (std::size_t c = 0; c < descs.size(); ++c) {
        SCOPED_TRACE(descs[c].name);
        for (const auto& [start, count] : stretches) {
            Fill f(*t, c, count);
            t->gather_raw(c, start, count, *f.step);
            EXPECT_TRUE(f.bytes == decoded_bytes(t->getcol(c, start, count))) << start << "+" << count;
        }
    }
}

using TableRawFixtures = ReferenceTableCopies;

// Rewrites the one IncrementalStMan data file of a table made by
// create_table (columns 0 .. ncolumns - 1, little-endian) in big-endian
// order, and marks the table's data as big-endian.
void to_big_endian_ism(const fs::path& dir, std::size_t ncolumns) {
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<WriteIsmColumn> cols;
    std::uint64_t nrows = 0;
    {
        const auto t = Table::open(dir);
        nrows = t->nrows();
        for (std::size_t c = 0; c < ncolumns; ++c) {
            const ColumnDesc& cd = t->desc().columns[c];
            Fill f(*t, c, nrows);
            t->gather_raw(c, 0, nrows, *f.step);
            if (cd.data_type != DataType::Bool) {
                const std::uint32_t w = unit_width(cd.data_type);
                swap_elements(f.bytes.data(), f.bytes.size() / w, w);
            }
            data.push_back(std::move(f.bytes));
        }
    }
    for (std::size_t c = 0; c < ncolumns; ++c)
        cols.push_back(WriteIsmColumn{data[c], static_cast<std::uint32_t>(data[c].size() / nrows)});
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("table.f", 0) == 0) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    write_file(files[0], ism::encode_ism_file(true, 32768, nrows, cols));
    // table.dat: the flag word after the row count says little-endian (1) or big-endian (0).
    auto dat = read_file(dir / "table.dat");
    const std::uint32_t version = load_be<std::uint32_t>(dat.data() + 17);
    store_be<std::uint32_t>(dat.data() + (version == 3 ? 29 : 25), 0);
    write_file(dir / "table.dat", dat);
}

struct FillCounts {
    std::size_t ssm_little = 0, ssm_big = 0, ssm_many_buckets = 0;
};

// The fills into caller memory equal the decoded cells over row ranges that
// start and end inside buckets, with and without a row increment; where the
// StandardStMan file read serves the column, it equals them on its own too.
void check_fills(const std::shared_ptr<const Table>& t, std::size_t c, const std::vector<RecordValue>& cells,
                 FillCounts& counts) {
    const ColumnDesc& cd = t->desc().columns[c];
    if (cd.data_type == DataType::Bool) return;
    const std::uint64_t n = cells.size();
    const std::uint64_t cell = elements_of(cd) * tsm::element_size(cd.data_type);
    const std::uint32_t swap = t->big_endian() == host_little_endian ? unit_width(cd.data_type) : 0;
    struct Range {
        std::uint64_t start, count, incr;
    };
    std::vector<Range> ranges{{0, n, 1}};
    if (n > 3) ranges.insert(ranges.end(), {{1, n - 2, 1}, {n / 3, n - n / 3 - 1, 1}, {n - 2, 1, 1}, {1, (n - 2) / 2, 2}});
    for (const Range& r : ranges) {
        SCOPED_TRACE(fmt::format("{} rows {} +{} step {}", cd.name, r.start, r.count, r.incr));
        std::vector<RecordValue> want;
        for (std::uint64_t k = 0; k < r.count; ++k) want.push_back(cells[r.start + k * r.incr]);
        const auto expected = decoded_bytes(want);
        std::vector<std::uint8_t> out(r.count * cell, 0xAB);
        fill_raw_strided(t, c, r.start, r.count, r.incr, out, false);
        EXPECT_TRUE(out == expected);
        if (r.incr != 1) continue;
        std::fill(out.begin(), out.end(), std::uint8_t{0xAB});
        if (!fill_ssm_fixed(*t, c, r.start, r.count, out, cell, swap)) continue;
        EXPECT_TRUE(out == expected);
        if (r.count != n) continue;
        ++(t->big_endian() ? counts.ssm_big : counts.ssm_little);
        const auto src = t->column_source(c);
        const auto& s = std::get<ColumnSource::Ssm>(src.v);
        if (s.file->indexes()[s.blob->column_index_map[s.column]].last_rows.size() > 1) ++counts.ssm_many_buckets;
    }
}

}  // namespace

TEST_F(TableRawFixtures, GatherEqualsDecodedCells) {
    std::size_t columns_checked = 0;
    FillCounts fills;
    for (const std::string& rel : all_reference_tables(root_)) {
        SCOPED_TRACE(rel);
        auto t = Table::open(root_ / rel);
        for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
            if (!t->raw_column_supported(c)) continue;
            const std::string& name = t->desc().columns[c].name;
            std::vector<RecordValue> cells;
            try {
                cells = t->getcol(c, 0, t->nrows());
            } catch (const TableReadError&) {
                Fill f(*t, c, t->nrows());
                EXPECT_THROW(t->gather_raw(c, 0, t->nrows(), *f.step), TableReadError) << name;
                continue;
            }
            Fill f(*t, c, t->nrows());
            t->gather_raw(c, 0, t->nrows(), *f.step);
            EXPECT_TRUE(f.bytes == decoded_bytes(cells)) << name;
            // The fill a column read uses, with its direct ways, lands the same bytes.
            std::vector<std::uint8_t> direct(f.bytes.size(), 0xAB);
            fill_raw_bytes(*t, c, 0, t->nrows(), direct, false);
            EXPECT_TRUE(direct == f.bytes) << name;
            // A stretch in the middle lands at request positions 0 ...
            if (t->nrows() > 3) {
                Fill g(*t, c, 2);
                t->gather_raw(c, 1, 2, *g.step);
                EXPECT_TRUE(g.bytes == decoded_bytes({cells[1], cells[2]})) << name;
            }
            check_fills(t, c, cells, fills);
            ++columns_checked;
        }
    }
    // Every kind of data manager and both byte orders took part.
    EXPECT_GE(columns_checked, 40u);
    // The StandardStMan file read served columns of both byte orders.
    EXPECT_GT(fills.ssm_little, 0u);
    EXPECT_GT(fills.ssm_big, 0u);
}

TEST(TableRaw, StandardStManFillsAcrossManyBuckets) {
    // Fixed-size columns between others in small buckets: every range below
    // starts and ends inside a bucket and spans many of them.
    const TableDesc desc =
        desc_of({array_col("uvw", DataType::Double, std::vector<std::int64_t>{3}, 5), scalar_col("i32", DataType::Int),
                 scalar_col("s", DataType::String), array_col("c64", DataType::Complex, std::vector<std::int64_t>{2, 2}, 5),
                 scalar_col("f64", DataType::Double), scalar_col("i16", DataType::Short)});
    const std::uint64_t rows = 2000;
    TempDir tmp;
    table::create_table(tmp / "t", desc, table_values(desc, rows));
    const auto t = Table::open(tmp / "t");
    FillCounts fills;
    for (std::size_t c = 0; c < desc.columns.size(); ++c) {
        if (!t->raw_column_supported(c)) continue;
        check_fills(t, c, t->getcol(c, 0, rows), fills);
    }
    EXPECT_EQ(fills.ssm_many_buckets, 5u);
}

TEST(TableRaw, StandardStManBoolsAreBitsReadARunPerBucket) {
    // Bools between other columns in small buckets: ranges that start and
    // end inside a bucket (mid-byte), whole reads, strides and scattered
    // rows land the bits the cell reader reads.
    const TableDesc desc = desc_of({scalar_col("i32", DataType::Int), scalar_col("flag", DataType::Bool),
                                    array_col("c64", DataType::Complex, std::vector<std::int64_t>{2, 2}, 5),
                                    scalar_col("more", DataType::Bool)});
    const std::uint64_t rows = 3000;
    TempDir tmp;
    auto values = table_values(desc, rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        values[1][r] = RecordValue((r * 7919) % 5 < 2);
        values[3][r] = RecordValue(r % 3 == 0);
    }
    table::create_table(tmp / "t", desc, values);
    const auto t = Table::open(tmp / "t");
    for (std::size_t c : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(desc.columns[c].name);
        ASSERT_TRUE(t->raw_column_supported(c));
        const auto src = t->column_source(c);
        const auto& s = std::get<ColumnSource::Ssm>(src.v);
        ASSERT_GT(s.file->indexes()[s.blob->column_index_map[s.column]].last_rows.size(), 3u);
        const std::vector<RecordValue> cells = t->getcol(c, 0, rows);
        ASSERT_EQ(cells, values[c]);
        for (const auto [start, count, incr] : std::vector<std::array<std::uint64_t, 3>>{
                 {0, rows, 1}, {3, rows - 10, 1}, {1021, 517, 1}, {rows - 1, 1, 1}, {5, 900, 3}}) {
            std::vector<RecordValue> want;
            for (std::uint64_t k = 0; k < count; ++k) want.push_back(cells[start + k * incr]);
            std::vector<std::uint8_t> out(count, 0xAB);
            fill_raw_strided(t, c, start, count, incr, out, false);
            EXPECT_TRUE(out == decoded_bytes(want)) << start << " +" << count << " step " << incr;
        }
        std::vector<std::uint64_t> scattered;
        for (std::uint64_t k = 0; k < 5000; ++k) scattered.push_back((k * 7919 + 3) % rows);
        Fill f(*t, c, scattered.size());
        t->gather_raw_rows(c, scattered, *f.step);
        EXPECT_TRUE(f.bytes == decoded_bytes(t->gather_cells(c, scattered)));
    }
}

TEST_F(TableRawFixtures, UnsortedRowsAcrossManyCells) {
    // More than 4096 requested cells, in an order that is not the rows' own,
    // with repeats: pages are dropped on the way, positions stay right.
    for (const char* rel : {"ssm_scalars.tab", "ssm_scalars_be.tab", "ism_scalars.tab", "tiledcolumnstman.tab",
                            "tiledcolumnstman_be.tab", "ssm_arrays.tab", "small.ms", "ref_sorted.tab"}) {
        SCOPED_TRACE(rel);
        auto t = Table::open(root_ / rel);
        std::vector<std::uint64_t> rows;
        for (std::uint64_t k = 0; k < 5000; ++k) rows.push_back((k * 7919 + 3) % t->nrows());
        for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
            if (!t->raw_column_supported(c)) continue;
            std::vector<RecordValue> cells;
            try {
                cells = t->gather_cells(c, rows);
            } catch (const TableReadError&) {
                continue;
            }
            Fill f(*t, c, rows.size());
            t->gather_raw_rows(c, rows, *f.step);
            EXPECT_TRUE(f.bytes == decoded_bytes(cells)) << t->desc().columns[c].name;
        }
    }
}

TEST(TableRaw, ScatteredRowsReadInPiecesEqualTheCells) {
    // Gathers of many rows read their cells in pieces of the data file:
    // neighbours share a read, far cells get reads of their own, and large
    // cells fill the staging buffer several times over. Rows come with
    // repeats and out of order; a gather of a few rows stays on the mapping.
    const TableDesc desc = desc_of({scalar_col("i32", DataType::Int),
                                    array_col("wide", DataType::Double, std::vector<std::int64_t>{96}, 5),
                                    scalar_col("f64", DataType::Double)});
    const std::uint64_t nrows = 3000;
    TempDir tmp;
    table::create_table(tmp / "t", desc, table_values(desc, nrows));
    const auto t = Table::open(tmp / "t");
    const auto every = [&](std::uint64_t step, std::uint64_t from) {
        std::vector<std::uint64_t> rows;
        for (std::uint64_t r = from; r < nrows; r += step) rows.push_back(r);
        return rows;
    };
    std::vector<std::uint64_t> shuffled;
    for (std::uint64_t k = 0; k < 2500; ++k) shuffled.push_back((k * 7919 + 11) % nrows);
    std::vector<std::uint64_t> clusters;  // runs of rows far apart
    for (std::uint64_t base : {5u, 900u, 1700u, 2990u})
        for (std::uint64_t k = 0; k < 10 && base + k < nrows; ++k) clusters.push_back(base + k);
    for (std::uint64_t k = 0; k < 40; ++k) clusters.push_back(k * 61);
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> cases = {
        {"every row", every(1, 0)},   {"every 2nd", every(2, 1)}, {"every 100th", every(100, 7)},
        {"every 700th", every(700, 3)}, {"shuffled with repeats", shuffled}, {"clusters", clusters},
        {"a few", {2999, 0, 1500}},
    };
    for (const auto& [label, rows] : cases) {
        SCOPED_TRACE(label);
        for (std::size_t c = 0; c < desc.columns.size(); ++c) {
            Fill f(*t, c, rows.size());
            t->gather_raw_rows(c, rows, *f.step);
            EXPECT_TRUE(f.bytes == decoded_bytes(t->gather_cells(c, rows))) << desc.columns[c].name;
        }
    }
}

TEST_F(TableRawFixtures, WhichColumnsAreRaw) {
    auto ssm = Table::open(root_ / "ssm_scalars.tab");
    auto ism = Table::open(root_ / "ism_scalars.tab");
    auto arr = Table::open(root_ / "ssm_arrays.tab");
    auto tiled = Table::open(root_ / "tiledcolumnstman.tab");
    auto ms = Table::open(root_ / "small.ms");
    EXPECT_TRUE(ssm->raw_column_supported(*ssm->column_index("b")));   // bits, a run per bucket
    EXPECT_TRUE(ism->raw_column_supported(*ism->column_index("b")));   // one byte each
    EXPECT_FALSE(ssm->raw_column_supported(*ssm->column_index("s")));
    EXPECT_FALSE(ism->raw_column_supported(*ism->column_index("s")));
    EXPECT_TRUE(ssm->raw_column_supported(*ssm->column_index("c128")));
    EXPECT_FALSE(arr->raw_column_supported(*arr->column_index("varf64")));  // no fixed shape
    EXPECT_TRUE(arr->raw_column_supported(*arr->column_index("fixf32")));
    EXPECT_FALSE(arr->raw_column_supported(*arr->column_index("fixbool")));
    EXPECT_TRUE(tiled->raw_column_supported(*tiled->column_index("DATA")));
    EXPECT_FALSE(ms->raw_column_supported(*ms->column_index("MODEL_DATA")));
    EXPECT_FALSE(ms->raw_column_supported(99));
    // Reference tables answer for their source's data managers.
    auto ref = Table::open(root_ / "ref_sorted.tab");
    EXPECT_TRUE(ref->raw_column_supported(*ref->column_index("i32")));
    EXPECT_TRUE(ref->raw_column_supported(*ref->column_index("b")));
    EXPECT_FALSE(ref->raw_column_supported(*ref->column_index("s")));
}

namespace {

// Rewrites the table.dat in `dir` so that `column` has the fixed `shape`
// (fastest axis first); the data files stay as they are. Returns the column.
std::size_t give_fixed_shape(const fs::path& dir, std::string_view column, std::vector<std::int64_t> shape) {
    const TableDat dat = parse_table_dat(read_file(dir / "table.dat"));
    TableDesc desc = dat.desc;
    std::size_t c = 0;
    while (c < desc.columns.size() && desc.columns[c].name != column) ++c;
    EXPECT_LT(c, desc.columns.size()) << column;
    desc.columns[c].shape = std::move(shape);
    std::vector<DmBlob> dms;
    for (const auto& dm : dat.column_set.data_managers)
        dms.push_back(DmBlob{dm.type_name, dm.blob.ssm() ? columnset::write_standard_stman(*dm.blob.ssm()) : *dm.blob.raw(),
                             dm.seq});
    std::vector<std::uint32_t> seqs;
    for (const auto& ci : dat.column_set.columns) seqs.push_back(ci.seq);
    write_file(dir / "table.dat", build_table_dat_with_seq_count(dat.big_endian, dat.nrrow, desc, dms, seqs,
                                                                 dat.column_set.seq_count));
    return c;
}

}  // namespace

TEST_F(TableRawFixtures, UndefinedIndirectCellsHoldNoArray) {
    // Give the undefined WEIGHT cells of the MeasurementSet a fixed shape in
    // a rewritten table.dat: the indirect references are 0 in every row.
    const std::size_t w = give_fixed_shape(root_ / "small.ms", "WEIGHT", {4});
    auto t = Table::open(root_ / "small.ms");
    ASSERT_TRUE(t->raw_column_supported(w));
    const RecordValue cell = t->getcell(w, 0);
    EXPECT_TRUE(cell.as<ArrayValue>().shape.empty());
    struct Count : RawStep {
        std::uint64_t undefined = 0, defined = 0;
        void cells(const RawCells& run) override { (run.data ? defined : undefined) += run.count; }
    } count;
    t->gather_raw(w, 0, t->nrows(), count);
    EXPECT_EQ(count.undefined, t->nrows());
    EXPECT_EQ(count.defined, 0u);
    // The column fill names the first of them, and zeroes them unless the
    // output is zero-filled already; a column without them names none.
    const std::uint64_t rows = t->nrows() - 3;
    for (const bool fresh : {false, true}) {
        std::vector<std::uint8_t> out(rows * 4 * sizeof(float), 0xAB);
        EXPECT_EQ(fill_raw_bytes(*t, w, 3, rows, out, fresh), std::optional<std::uint64_t>(0));
        EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), fresh ? 0xAB : 0));
        EXPECT_EQ(fill_raw_strided(t, w, 1, 4, 5, std::span(out).first(4 * 16), fresh), std::optional<std::uint64_t>(0));
    }
    const std::size_t time = *t->column_index("TIME");
    std::vector<std::uint8_t> times(t->nrows() * 8);
    EXPECT_EQ(fill_raw_bytes(*t, time, 0, t->nrows(), times, false), std::nullopt);
}

TEST_F(TableRawFixtures, TiledRowsWithoutHypercubeAreZeroCells) {
    // MODEL_DATA has no hypercube; with a fixed shape its rows are zero
    // cells of that shape, on the cell path and the raw path alike.
    const std::size_t m = give_fixed_shape(root_ / "small.ms", "MODEL_DATA", {2, 8});
    auto t = Table::open(root_ / "small.ms");
    ASSERT_TRUE(t->raw_column_supported(m));
    const auto cells = t->getcol(m, 0, t->nrows());
    for (const RecordValue& cell : cells)
        EXPECT_EQ(cell, RecordValue(ArrayValue{{8, 2}, std::vector<Complex>(16)}));
    Fill f(*t, m, t->nrows());
    std::fill(f.bytes.begin(), f.bytes.end(), std::uint8_t{0xAB});
    t->gather_raw(m, 0, t->nrows(), *f.step);
    EXPECT_EQ(f.bytes, std::vector<std::uint8_t>(t->nrows() * 16 * sizeof(Complex), 0));
    EXPECT_TRUE(f.bytes == decoded_bytes(cells));
}

TEST(TableRaw, DefaultBytesAndBoolStep) {
    ColumnDesc cd;
    cd.kind.v = ColumnKind::Array{};
    cd.data_type = DataType::Bool;
    cd.shape = std::vector<std::int64_t>{3, 5};
    EXPECT_EQ(Table::tsm_default_bytes(cd), std::vector<std::uint8_t>(2, 0));
    cd.data_type = DataType::DComplex;
    cd.shape = std::vector<std::int64_t>{2};
    EXPECT_EQ(Table::tsm_default_bytes(cd), std::vector<std::uint8_t>(32, 0));
    cd.shape = std::vector<std::int64_t>{};
    EXPECT_EQ(Table::tsm_default_bytes(cd).size(), 16u);  // no axes: one element
    cd.shape.reset();
    EXPECT_TRUE(Table::tsm_default_bytes(cd).empty());
    cd.data_type = DataType::String;
    cd.shape = std::vector<std::int64_t>{2};
    try {
        Table::tsm_default_bytes(cd);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(e.kind(), TableReadErrorKind::Tsm);
        EXPECT_NE(std::string(e.what()).find("String"), std::string::npos) << e.what();
    }

    // The Bool step: bit 0 of the stored byte, as the cell reader takes it;
    // no byte is an error.
    std::vector<std::uint8_t> out(3, 7);
    RawFill fill(out, 1, 0, RawFill::Mode::BoolFromByte, "flags");
    const std::uint8_t stored[] = {3, 0, 0xFE};
    fill.cells(RawCells{0, 3, stored, 1, 1, 0, 0, nullptr});
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0}));
    const std::pair<std::uint64_t, std::uint64_t> order[] = {{4, 2}, {9, 0}};
    fill.cells(RawCells{0, 2, stored + 1, 1, 0, 0, 0, order});  // one stored value for both
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0}));
    try {
        fill.cells(RawCells{0, 1, stored, 0, 0, 0, 0, nullptr});
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_STREQ(e.what(),
                     "column flags cannot be served by the raw (borrowed-buffer) read path: stored cell has 0 bytes, "
                     "expected 1");
    }
    // Byte cells shorter than the output cell, and cells past the output, are refused.
    std::vector<std::uint8_t> wide(8);
    RawFill bytes(wide, 4, 4, RawFill::Mode::Bytes, "x");
    EXPECT_THROW(bytes.cells(RawCells{0, 1, stored, 3, 3, 0, 0, nullptr}), TableReadError);
    EXPECT_THROW(bytes.cells(RawCells{1, 2, stored, 4, 0, 0, 0, nullptr}), TableReadError);
    const std::uint8_t be[] = {0, 0, 1, 2, 0, 0, 0, 9};
    bytes.cells(RawCells{0, 2, be, 4, 4, 0, 0, nullptr});
    EXPECT_EQ(wide, (std::vector<std::uint8_t>{2, 1, 0, 0, 9, 0, 0, 0}));  // each unit swapped

    // The bytes a run lies in (what its pages are prefaulted and released by):
    // packed bits count bits, not one byte per cell.
    struct ExtentCase {
        RawCells run;
        std::uint64_t bytes;
    };
    for (const auto& [run, bytes] : {
             ExtentCase{RawCells{0, 4, stored, 8, 8, 0, 0, nullptr}, 32},
             ExtentCase{RawCells{0, 3, stored, 8, 12, 0, 0, nullptr}, 32},
             ExtentCase{RawCells{0, 5, stored, 8, 0, 0, 0, nullptr}, 8},  // one value for every cell
             ExtentCase{RawCells{0, 100, stored, 2000, 1, 3, 256, nullptr}, 3201},
             ExtentCase{RawCells{0, 100, stored, 2000, 1, 3, 15, nullptr}, 188},
             ExtentCase{RawCells{0, 7, stored, 2, 0, 3, 15, nullptr}, 3},
             ExtentCase{RawCells{0, 0, stored, 8, 8, 0, 0, nullptr}, 0},
         })
        EXPECT_EQ(run.extent(), bytes) << run.count << " cells, " << run.bits_per_cell << " bits";
}

TEST(TableRaw, IncrementalRunsAcrossIntervalsAndBlocks) {
    // Enough rows for several intervals and fill blocks, values changing
    // every row and in runs: the bulk fill equals the cells, also from a
    // row inside a run.
    constexpr std::uint64_t rows = 20000;
    struct Col {
        const char* name;
        DataType type;
        std::uint64_t run;
    } cols[] = {{"d1", DataType::Double, 1}, {"d7", DataType::Double, 7}, {"i1", DataType::Int, 1},
                {"b3", DataType::Bool, 3}, {"c5", DataType::DComplex, 5}};
    std::vector<ColumnDesc> descs;
    std::vector<std::vector<RecordValue>> values;
    for (const Col& c : cols) {
        descs.push_back(scalar_col(c.name, c.type, "IncrementalStMan", "I"));
        std::vector<RecordValue> v;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t k = r / c.run;
            switch (c.type) {
                case DataType::Double: v.emplace_back(0.5 * static_cast<double>(k)); break;
                case DataType::Int: v.emplace_back(static_cast<std::int32_t>(k * 3)); break;
                case DataType::Bool: v.emplace_back(k % 2 == 0); break;
                default: v.emplace_back(DComplex(static_cast<double>(k), -1.0)); break;
            }
        }
        values.push_back(std::move(v));
    }
    TempDir tmp;
    table::create_table(tmp / "t", desc_of(descs), values);
    fs::copy(tmp / "t", tmp / "be", fs::copy_options::recursive);
    to_big_endian_ism(tmp / "be", descs.size());
    for (const char* name : {"t", "be"}) {
        const auto t = Table::open(tmp / name);
        EXPECT_EQ(t->data_table().big_endian(), name == std::string("be"));
        for (std::size_t c = 0; c < descs.size(); ++c) {
            SCOPED_TRACE(std::string(name) + " " + descs[c].name);
            // Whole, and starting and ending inside buckets and runs.
            for (const auto& [start, count] :
                 {std::pair<std::uint64_t, std::uint64_t>{0, rows}, {4099, 9001}, {1, rows - 2}, {13, 1}}) {
                const auto want = decoded_bytes(t->getcol(c, start, count));
                Fill f(*t, c, count);
                t->gather_raw(c, start, count, *f.step);
                EXPECT_TRUE(f.bytes == want) << start;
                std::vector<std::uint8_t> direct(want.size(), 0xAB);
                fill_raw_bytes(*t, c, start, count, direct, false);
                EXPECT_TRUE(direct == want) << start;
            }
            // Every third row from inside a run.
            std::vector<std::uint64_t> every_third;
            for (std::uint64_t r = 5; r < rows; r += 3) every_third.push_back(r);
            const auto want = decoded_bytes(t->gather_cells(c, every_third));
            std::vector<std::uint8_t> strided(want.size(), 0xAB);
            fill_raw_strided(t, c, 5, every_third.size(), 3, strided, false);
            EXPECT_TRUE(strided == want);
            // Rows past the end are refused as they are cell by cell.
            std::vector<std::uint8_t> past(16 * 8);
            EXPECT_THROW(fill_raw_bytes(*t, c, rows - 3, 4, past, false), TableReadError);
        }
    }
}

TEST(TableRaw, TiledBoolRunsFromAnyRow) {
    // Bool[3,5] cells start at every bit offset and tiles of 7 rows end in
    // padding bits; Bool[8,4] cells run on across tiles. Stretches starting
    // and ending inside tiles unpack as the cells do.
    constexpr std::uint64_t rows = 3000;
    std::vector<ColumnDesc> descs = {array_col("b15", DataType::Bool, std::vector<std::int64_t>{3, 5}, 4,
                                               "TiledColumnStMan", "T15"),
                                     array_col("b32", DataType::Bool, std::vector<std::int64_t>{8, 4}, 4,
                                               "TiledColumnStMan", "T32")};
    descs[0].default_tile_shape = std::vector<std::int64_t>{3, 5, 7};
    descs[1].default_tile_shape = std::vector<std::int64_t>{8, 4, 16};
    std::vector<std::vector<RecordValue>> values;
    for (const ColumnDesc& c : descs) {
        std::vector<RecordValue> v;
        for (std::uint64_t r = 0; r < rows; ++r) {
            ArrayData bits = std::vector<bool>();
            for (std::uint64_t k = 0; k < elements_of(c); ++k)
                std::get<std::vector<bool>>(bits).push_back(((r * 2654435761u + k * 40503u) >> 7) % 3 == 0);
            std::vector<std::uint32_t> shape(c.shape->rbegin(), c.shape->rend());
            v.emplace_back(ArrayValue{shape, std::move(bits)});
        }
        values.push_back(std::move(v));
    }
    expect_stretches_equal_cells(descs, values,
                                 {{0, rows}, {1, 1}, {3, 4}, {5, 2}, {6, 9}, {13, 1000}, {rows - 3, 3}, {2, rows - 5}});
}

namespace {

// A StandardStMan table of 20 rows, 8 rows a bucket, made by hand in either
// byte order, its array file with or without reference counts:
//   v  Double, no fixed shape: rows 0..9 [2, 3] (row 4 holds no array),
//      rows 10..19 [3, 2] (as many elements) but row 15 [4];
//   f  Bool, no fixed shape: [3, 5] (15 bits: two bytes a record), row 7
//      holds no array;
//   d  Complex, FixedShape [2, 3].
// The records of d lie back to back first, then those of v and f
// alternate, so that runs of v or f records have the others between them.
struct IndirectTable {
    static constexpr std::uint64_t rows = 20;
    std::vector<ColumnDesc> columns{
        test::array_column("v", DataType::Double, std::nullopt, 0),
        test::array_column("f", DataType::Bool, std::nullopt, 0),
        test::array_column("d", DataType::Complex, std::vector<std::int64_t>{3, 2}, column_option_fixed_shape)};

    static std::optional<ArrayValue> cell(std::size_t c, std::uint64_t r) {
        if (c == 0) {
            if (r == 4) return std::nullopt;
            const std::vector<std::uint32_t> shape = r == 15 ? std::vector<std::uint32_t>{4}
                                                     : r < 10 ? std::vector<std::uint32_t>{2, 3}
                                                              : std::vector<std::uint32_t>{3, 2};
            std::vector<double> v;
            for (std::uint32_t k = 0; k < (r == 15 ? 4u : 6u); ++k) v.push_back(static_cast<double>(r) * 10 + k + 0.5);
            return ArrayValue{shape, v};
        }
        if (c == 1) {
            if (r == 7) return std::nullopt;
            std::vector<bool> b;
            for (std::uint64_t k = 0; k < 15; ++k) b.push_back((r + k) % 3 == 0);
            return ArrayValue{{3, 5}, b};
        }
        std::vector<Complex> z;
        for (int k = 0; k < 6; ++k) z.emplace_back(static_cast<float>(r), static_cast<float>(k) - 0.25f);
        return ArrayValue{{2, 3}, z};
    }

    void write(const fs::path& dir, bool be, bool counted) const {
        constexpr std::uint32_t per_bucket = 8, bucket_size = 512;
        std::vector<std::uint8_t> arrays(16, 0);
        if (counted) store<std::uint32_t>(arrays.data(), 1, !be);
        std::vector<std::vector<std::uint8_t>> buckets(3, std::vector<std::uint8_t>(bucket_size, 0));
        auto put = [&](std::size_t c, std::uint64_t r) {
            const auto v = cell(c, r);
            std::uint64_t at = 0;
            if (v) {
                at = arrays.size();
                if (counted) arrays.insert(arrays.end(), {0, 0, 0, 0}), store<std::uint32_t>(arrays.data() + at, 1, !be);
                const auto rec = ssm::encode_array_record(be, columns[c].data_type, *v);
                arrays.insert(arrays.end(), rec.begin(), rec.end());
            }
            test::put_u64(buckets[r / per_bucket], 64 * c + 8 * (r % per_bucket), at, be);
        };
        for (std::uint64_t r = 0; r < rows; ++r) put(2, r);
        for (std::uint64_t r = 0; r < rows; ++r) put(0, r), put(1, r);
        const std::uint64_t last[] = {7, 15, 19};
        const std::uint32_t nums[] = {0, 1, 2};
        const auto idx = ssm::encode_ssm_index(be, per_bucket, 3, last, nums);
        SsmHeader h;
        h.big_endian = be;
        h.bucket_size = bucket_size;
        h.n_buckets = 4;
        h.nr_idx_buckets = 1;
        h.first_idx_bucket = 3;
        h.index_length = static_cast<std::uint32_t>(idx.size());
        h.nr_indices = 1;
        buckets.push_back(test::index_bucket(-1, idx));
        write_file(dir / "table.f0", test::make_ssm_file(h, buckets));
        write_file(dir / "table.f0i", arrays);
        TableDesc desc;
        desc.columns = columns;
        const StandardStMan blob{"SSM", {0, 64, 128}, {0, 0, 0}};
        const DmBlob dm{"StandardStMan", columnset::write_standard_stman(blob), 0};
        const std::uint32_t seqs[] = {0, 0, 0};
        write_file(dir / "table.dat", build_table_dat_with_seq_count(be, rows, desc, std::span(&dm, 1), seqs, 1));
    }
};

}  // namespace

TEST(TableRaw, IndirectRecordsReadInBulkEqualTheCells) {
    // Windows of rows: whole, within a bucket, across buckets, over the
    // undefined cells and over the change of shape.
    const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, 20}, {0, 4}, {5, 5}, {8, 2}, {10, 5},
                                                                {16, 4}, {3, 12}, {6, 3}, {19, 1}};
    for (const bool be : {false, true}) {
        for (const bool counted : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", be ? "big-endian" : "little-endian", counted ? "counted" : "plain"));
            TempDir dir;
            IndirectTable layout;
            layout.write(dir.path(), be, counted);
            const auto t = Table::open(dir.path());
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_TRUE(indirect_fill_serves(*t, c));
                for (const auto& [start, count] : windows) {
                    SCOPED_TRACE(fmt::format("column {} rows {}+{}", layout.columns[c].name, start, count));
                    const std::vector<RecordValue> cells = t->getcol(c, start, count);
                    std::optional<std::vector<std::uint32_t>> shape;
                    std::optional<std::uint64_t> missing;
                    bool one_shape = true;
                    std::vector<RecordValue> filled_cells;
                    for (std::uint64_t k = 0; k < count; ++k) {
                        const auto expected = IndirectTable::cell(c, start + k);
                        const auto& a = cells[k].as<ArrayValue>();
                        if (!expected) {
                            EXPECT_TRUE(a.shape.empty());
                            if (!missing) missing = k;
                            filled_cells.push_back(RecordValue(ArrayValue{{}, std::vector<bool>{}}));
                            continue;
                        }
                        EXPECT_EQ(cells[k], RecordValue(*expected));  // the cell reads as written
                        if (!shape) shape = a.shape;
                        one_shape = one_shape && a.shape == *shape;
                        filled_cells.push_back(cells[k]);
                    }
                    EXPECT_EQ(indirect_first_shape(*t, c, start, count), shape);
                    if (!shape) continue;
                    std::uint64_t elements = 1;
                    for (auto x : *shape) elements *= x;
                    const std::uint64_t size = c == 1 ? 1 : c == 0 ? 8 : 8;
                    for (const bool fresh : {false, true}) {
                        std::vector<std::uint8_t> out(count * elements * size, fresh ? 0 : 0xAB);
                        const auto got = fill_indirect(*t, c, start, count, *shape, out, fresh);
                        ASSERT_EQ(got.has_value(), one_shape);
                        if (!got) continue;
                        EXPECT_EQ(got->first_missing, missing);
                        // Undefined cells are zeros; the others their elements.
                        std::vector<std::uint8_t> want;
                        for (std::uint64_t k = 0; k < count; ++k) {
                            if (IndirectTable::cell(c, start + k)) {
                                const auto b = decoded_bytes({cells[k]});
                                want.insert(want.end(), b.begin(), b.end());
                            } else {
                                want.insert(want.end(), elements * size, 0);
                            }
                        }
                        EXPECT_EQ(out, want);
                    }
                    // A box of each cell (the last axis from 1, every other
                    // element of the first): as the cells cut one by one.
                    if (!one_shape || missing) continue;
                    std::vector<std::int64_t> blc(shape->size(), 0), trc, inc(shape->size(), 1);
                    for (auto x : *shape) trc.push_back(static_cast<std::int64_t>(x) - 1);
                    blc.back() = 1;
                    inc.front() = 2;
                    std::vector<RecordValue> cut;
                    for (const auto& cellv : cells)
                        cut.emplace_back(table::slice_array_value_inc(cellv.as<ArrayValue>(), blc, trc, inc));
                    const auto want = decoded_bytes(cut);
                    std::vector<std::uint8_t> out(want.size(), 0xCD);
                    EXPECT_TRUE(fill_slice_of_records(*t, c, start, count, 1, blc, trc, inc, out));
                    EXPECT_EQ(out, want);
                }
            }
            // A shape the cells do not have, a box outside them, strided rows:
            // the bulk reads decline and leave the cells to the cell path.
            std::vector<std::uint8_t> out(20 * 6 * 8);
            const std::uint32_t other[] = {6};
            EXPECT_EQ(fill_indirect(*t, 2, 0, 20, other, out, false), std::nullopt);
            const std::int64_t blc[] = {0, 0}, trc[] = {1, 3}, inc[] = {1, 1};
            EXPECT_FALSE(fill_slice_of_records(*t, 2, 0, 20, 1, blc, trc, inc, out));
            const std::int64_t in_trc[] = {1, 2};
            EXPECT_FALSE(fill_slice_of_records(*t, 2, 0, 10, 2, blc, in_trc, inc, out));
            // The raw fill of the fixed-shape column reads its records the same way.
            std::vector<std::uint8_t> raw(20 * 6 * 8);
            EXPECT_EQ(fill_raw_bytes(*t, 2, 0, 20, raw, false), std::nullopt);
            EXPECT_EQ(raw, decoded_bytes(t->getcol(2, 0, 20)));

            // Rows of a selection, in any order and with repeats, read their
            // records the same way: straight, and through a reference table
            // and one made of it.
            const std::vector<std::vector<std::uint64_t>> selections = {
                {0, 2, 4, 6, 8, 10, 12}, {19, 3, 3, 11, 0, 7}, {7, 8, 9}, {5}};
            for (const auto& rows : selections) {
                SCOPED_TRACE(fmt::format("rows {}", fmt::join(rows, ",")));
                for (const std::size_t c : {1u, 2u}) {
                    const auto shape = t->getcell(c, 0).as<ArrayValue>().shape;
                    std::uint64_t elements = 1;
                    for (auto x : shape) elements *= x;
                    const std::uint64_t size = c == 1 ? 1 : 8;
                    std::vector<std::uint8_t> want;
                    std::optional<std::uint64_t> missing;
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        if (IndirectTable::cell(c, rows[i])) {
                            const auto b = decoded_bytes({t->getcell(c, rows[i])});
                            want.insert(want.end(), b.begin(), b.end());
                        } else {
                            if (!missing) missing = i;
                            want.insert(want.end(), elements * size, 0);
                        }
                    }
                    std::vector<std::uint8_t> out(want.size(), 0xAB);
                    const auto got = fill_indirect_rows(*t, c, rows, shape, out, false);
                    ASSERT_TRUE(got.has_value()) << c;
                    EXPECT_EQ(got->first_missing, missing) << c;
                    EXPECT_EQ(out, want) << c;
                }
                const auto view = Table::reference(t, rows);
                std::vector<std::uint64_t> back(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) back[i] = rows.size() - 1 - i;
                const auto nested = Table::reference(view, back);
                for (const auto& v : {view, nested}) {
                    std::vector<std::uint8_t> got(rows.size() * 6 * 8, 0xCD);
                    EXPECT_EQ(fill_raw_bytes(*v, 2, 0, rows.size(), got, false), std::nullopt);
                    EXPECT_EQ(got, decoded_bytes(v->getcol(2, 0, rows.size())));
                }
            }
        }
    }
}

TEST_F(TableRawFixtures, IndirectRecordsOfTheReferenceTable) {
    // varf64: cells of several shapes and an undefined cell; vari32: one
    // axis of growing length. Each window whose cells share a shape reads in
    // bulk as the cells do; the others are declined.
    const auto t = Table::open(root_ / "ssm_arrays.tab");
    for (const char* name : {"varf64", "vari32"}) {
        const std::size_t c = *t->column_index(name);
        ASSERT_TRUE(indirect_fill_serves(*t, c)) << name;
        for (std::uint64_t start = 0; start < t->nrows(); ++start) {
            for (std::uint64_t count = 1; start + count <= t->nrows(); ++count) {
                const auto cells = t->getcol(c, start, count);
                std::optional<std::vector<std::uint32_t>> shape;
                bool one = true;
                std::optional<std::uint64_t> missing;
                for (std::uint64_t k = 0; k < count; ++k) {
                    const auto& a = cells[k].as<ArrayValue>();
                    if (a.shape.empty()) {
                        if (!missing) missing = k;
                        continue;
                    }
                    if (!shape) shape = a.shape;
                    one = one && a.shape == *shape;
                }
                EXPECT_EQ(indirect_first_shape(*t, c, start, count), shape) << name << " " << start << "+" << count;
                if (!shape) continue;
                std::uint64_t elements = 1;
                for (auto x : *shape) elements *= x;
                const std::uint64_t size = std::string(name) == "varf64" ? 8 : 4;
                std::vector<std::uint8_t> out(count * elements * size, 0);
                const auto got = fill_indirect(*t, c, start, count, *shape, out, true);
                ASSERT_EQ(got.has_value(), one) << name << " " << start << "+" << count;
                if (!got) continue;
                EXPECT_EQ(got->first_missing, missing);
                std::vector<std::uint8_t> want;
                for (std::uint64_t k = 0; k < count; ++k) {
                    const auto b = decoded_bytes({cells[k]});
                    want.insert(want.end(), b.begin(), b.end());
                    if (b.empty()) want.insert(want.end(), elements * size, 0);
                }
                EXPECT_EQ(out, want) << name << " " << start << "+" << count;
            }
        }
    }
}
