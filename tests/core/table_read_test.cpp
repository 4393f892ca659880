// Reads of the reference tables cell by cell and column by column, compared
// with what the reference implementation reads back from them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/storage/json.hpp"
#include "core/table/table.hpp"
#include "table_support.hpp"
#include "taql_table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;
using nlohmann::json;

namespace {

using TableReadFixtures = ReferenceTableCopies;

// Every cell and every column of `name` equal the expected JSON.
void check_against_expected(const fs::path& root, const std::string& name) {
    SCOPED_TRACE(name);
    const json want = load_json(root / (name + ".expected.json"));
    auto t = Table::open(root / name);
    ASSERT_EQ(t->nrows(), want["nrows"].get<std::uint64_t>());
    std::vector<std::string> names;
    for (const auto& n : want["colnames"]) names.push_back(n.get<std::string>());
    ASSERT_EQ(t->colnames(), names);

    // Keywords: Table references resolve against the table that holds them.
    const std::string kw_dir = t->data_table().dir().string();
    const RecordValue keywords(t->desc().keywords);
    EXPECT_EQ(compare_keyword(keywords, want["keywords"], kw_dir, root.string()), "");
    for (std::size_t c = 0; c < names.size(); ++c)
        EXPECT_EQ(compare_keyword(RecordValue(t->desc().columns[c].keywords), want["colkeywords"][names[c]], kw_dir,
                                  root.string()),
                  "")
            << names[c];

    for (std::size_t c = 0; c < names.size(); ++c) {
        const json& cells = want["columns"][names[c]];
        bool any_error = false;
        for (std::uint64_t r = 0; r < t->nrows(); ++r) {
            try {
                const RecordValue v = t->getcell(c, r);
                EXPECT_EQ(compare_cell(v, cells[r]), "") << names[c] << " row " << r;
            } catch (const TableReadError& e) {
                // Only the strings of an IncrementalStMan, which are not
                // read, may refuse; a cell that holds nothing reads as such.
                const bool ism_string = e.kind() == TableReadErrorKind::Ism &&
                                        std::string(e.what()) == "IncrementalStMan strings are not supported yet";
                EXPECT_TRUE(ism_string) << names[c] << " row " << r << ": " << e.what();
                any_error = true;
            }
        }
        if (any_error) {
            EXPECT_THROW(t->getcol(c, 0, t->nrows()), TableReadError) << names[c];
            continue;
        }
        const auto col = t->getcol(c, 0, t->nrows());
        ASSERT_EQ(col.size(), t->nrows());
        for (std::uint64_t r = 0; r < t->nrows(); ++r)
            EXPECT_EQ(compare_cell(col[r], cells[r]), "") << names[c] << " getcol row " << r;
    }
}

}  // namespace

TEST_F(TableReadFixtures, EveryTableReadsAsExpected) {
    for (const char* name : {"ssm_scalars.tab", "ssm_scalars_be.tab", "ssm_arrays.tab", "ref_sorted.tab",
                             "ism_scalars.tab", "tiledcolumnstman.tab", "tiledcolumnstman_be.tab",
                             "tiledshapestman.tab", "tiledcellstman.tab", "small.ms"})
        check_against_expected(root_, name);
}

TEST_F(TableReadFixtures, SubtablesAndImageRead) {
    // Subtables have no expected listing: every cell reads (cells that hold
    // nothing as such), and columns read as their cells do.
    for (const std::string& rel : all_reference_tables(root_)) {
        SCOPED_TRACE(rel);
        auto t = Table::open(root_ / rel);
        for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
            std::vector<RecordValue> cells;
            bool ok = true;
            for (std::uint64_t r = 0; r < t->nrows(); ++r) {
                try {
                    cells.push_back(t->getcell(c, r));
                } catch (const TableReadError& e) {
                    // Only IncrementalStMan strings, which are not read, may refuse.
                    EXPECT_STREQ(e.what(), "IncrementalStMan strings are not supported yet")
                        << t->desc().columns[c].name << " row " << r;
                    ok = false;
                }
            }
            if (ok) {
                EXPECT_TRUE(t->getcol(c, 0, t->nrows()) == cells) << t->desc().columns[c].name;
            }
        }
    }
    auto sub = Table::open(root_ / "ssm_scalars.tab" / "SUB");
    EXPECT_GT(sub->desc().columns.size(), 0u);

    const json want = load_json(root_ / "img.image.expected.json");
    auto img = Table::open(root_ / "img.image");
    const auto map = img->column_index("map");
    ASSERT_TRUE(map);
    EXPECT_EQ(compare_cell(img->getcell(*map, 0), want["data"]), "");
    const RecordValue* logtable = img->desc().keywords.get("logtable");
    ASSERT_TRUE(logtable && logtable->is<TableRef>());
    EXPECT_EQ(resolve_subtable(logtable->as<TableRef>().path, img->dir().string()), (root_ / "img.image/logtable").string());
}

TEST_F(TableReadFixtures, BigEndianEqualsLittleEndian) {
    // (The two tiled tables hold different values; each matches its own listing.)
    for (auto [le, be] : {std::pair{"ssm_scalars.tab", "ssm_scalars_be.tab"}}) {
        auto a = Table::open(root_ / le);
        auto b = Table::open(root_ / be);
        EXPECT_FALSE(a->big_endian());
        EXPECT_TRUE(b->big_endian());
        ASSERT_EQ(a->colnames(), b->colnames());
        for (std::size_t c = 0; c < a->desc().columns.size(); ++c)
            EXPECT_TRUE(a->getcol(c, 0, a->nrows()) == b->getcol(c, 0, b->nrows())) << le << " " << c;
    }
}

TEST_F(TableReadFixtures, ReferenceTableRows) {
    auto src = Table::open(root_ / "ssm_scalars.tab");
    const std::size_t i32 = *src->column_index("i32");
    auto ref = Table::reference(src, {7, 3, 7, 1, 0, 2, 9, 4, 5, 6});
    EXPECT_EQ(ref->nrows(), 10u);
    // Unsorted and repeated rows come back in request order.
    const std::vector<std::uint64_t> rows{7, 3, 7};
    const auto got = src->gather_cells(i32, rows);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], src->getcell(i32, 7));
    EXPECT_EQ(got[1], src->getcell(i32, 3));
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(ref->getcell(i32, 1), src->getcell(i32, 3));
    const auto col = ref->getcol(i32, 0, 10);
    EXPECT_EQ(col[0], src->getcell(i32, 7));
    EXPECT_EQ(col[9], src->getcell(i32, 6));
    EXPECT_TRUE(ref->getcol(i32, 4, 0).empty());

    // A view of 10 rows asked for rows 5 .. 14 names row 10.
    try {
        ref->getcol(i32, 5, 10);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(e.kind(), TableReadErrorKind::RowOutOfRange);
        EXPECT_STREQ(e.what(), "row 10 is out of range for column i32");
    }
    try {
        ref->getcell(99, 10);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_STREQ(e.what(), "row 10 is out of range for column <reference table>");
    }
    try {
        ref->column_source(i32);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "column i32 is not backed by a readable data manager (reference table (query/sort result): its "
                  "reads must map rows to the source table)");
    }
    // A view of a view follows both row lists.
    auto ref2 = Table::reference(ref, {1, 0});
    EXPECT_EQ(ref2->getcell(i32, 0), src->getcell(i32, 3));
    EXPECT_EQ(ref2->getcol(i32, 0, 2)[1], src->getcell(i32, 7));
}

TEST_F(TableReadFixtures, IsmRowsPastTheLastInterval) {
    auto t = Table::open(root_ / "ism_scalars.tab");
    const std::size_t c = *t->column_index("i32");
    try {
        t->getcol(c, 5, 10);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(e.kind(), TableReadErrorKind::RowOutOfRange);
        EXPECT_EQ(e.row, 10u);
    }
    try {
        t->getcell(c, 10);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(e.kind(), TableReadErrorKind::Ism);
        EXPECT_STREQ(e.what(), "row 10 not covered by any bucket");
    }
    // Column reads of zero rows still find the column's reader.
    EXPECT_TRUE(t->getcol(c, 0, 0).empty());
}

TEST_F(TableReadFixtures, TiledRowsWithoutHypercube) {
    // MODEL_DATA and CORRECTED_DATA of the MeasurementSet have no hypercube
    // and no fixed shape: their cells hold no array, in every read.
    auto ms = Table::open(root_ / "small.ms");
    const ArrayValue none{{}, std::vector<Complex>{}};
    for (const char* name : {"MODEL_DATA", "CORRECTED_DATA"}) {
        SCOPED_TRACE(name);
        const std::size_t c = *ms->column_index(name);
        EXPECT_EQ(ms->getcell(c, 3), RecordValue(none));
        EXPECT_EQ(ms->getcol(c, 0, ms->nrows()), std::vector<RecordValue>(ms->nrows(), RecordValue(none)));
        const std::uint64_t rows[] = {29, 0, 29};
        EXPECT_EQ(ms->gather_cells(c, rows), std::vector<RecordValue>(3, RecordValue(none)));
        // Rows past the table's end still fail.
        try {
            ms->getcell(c, 30);
            FAIL() << "no error";
        } catch (const TableReadError& e) {
            EXPECT_EQ(e.kind(), TableReadErrorKind::Tsm);
            EXPECT_STREQ(e.what(), "row 30 outside the 30 rows of the tiled data");
        }
        // The raw path needs a fixed cell size and leaves such columns to the cell path.
        EXPECT_FALSE(ms->raw_column_supported(c));
    }
    // With a fixed shape the same rows read as zero cells of that shape.
    const std::size_t model = *ms->column_index("MODEL_DATA");
    ColumnDesc cd = ms->desc().columns[model];
    cd.shape = std::vector<std::int64_t>{2, 3};
    const ColumnSource src = ms->column_source(model);
    const RecordValue v = ms->read_cell_from(src, cd, 3);
    const ArrayValue& a = v.as<ArrayValue>();
    EXPECT_EQ(a.shape, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(a.data, ArrayData(std::vector<Complex>(6)));
    // Bool cells without a shape hold no array either; element types the
    // tiled managers cannot store are refused.
    cd.shape.reset();
    cd.data_type = DataType::Bool;
    EXPECT_EQ(ms->read_cell_from(src, cd, 3), RecordValue(ArrayValue{{}, std::vector<bool>{}}));
    cd.data_type = DataType::String;
    try {
        ms->read_cell_from(src, cd, 3);
        FAIL() << "no error";
    } catch (const TableReadError& e) {
        EXPECT_EQ(e.kind(), TableReadErrorKind::Tsm);
    }
}

TEST(TableSlice, CutsAndRefusals) {
    ArrayValue a;
    a.shape = {2, 4};
    a.data = std::vector<std::int32_t>{0, 1, 2, 3, 10, 11, 12, 13};
    const RecordValue cell(a);
    EXPECT_EQ(table::slice_stored_cell(cell, {}, {}, {}), cell);
    EXPECT_EQ(table::slice_stored_cell(RecordValue(std::int32_t{5}), std::vector<std::int64_t>{0},
                                       std::vector<std::int64_t>{0}, {}),
              RecordValue(std::int32_t{5}));
    const auto cut = table::slice_array_value_inc(a, std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{1, 3},
                                                  std::vector<std::int64_t>{1, 2});
    EXPECT_EQ(cut.shape, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(cut.data, ArrayData(std::vector<std::int32_t>{1, 3, 11, 13}));
    // Steps below 2 count as 1; missing steps too.
    const auto all = table::slice_array_value_inc(a, std::vector<std::int64_t>{1, 0}, std::vector<std::int64_t>{1, 3},
                                                  std::vector<std::int64_t>{-4});
    EXPECT_EQ(all.data, ArrayData(std::vector<std::int32_t>{10, 11, 12, 13}));

    struct Bad {
        std::vector<std::int64_t> blc, trc;
    };
    const Bad bad[] = {
        {{0, 0}, {1, 4}},                       // trc at the axis length
        {{-1, 0}, {1, 3}},                      // negative blc
        {{0, 2}, {1, 1}},                       // trc below blc
        {{0}, {1}},                             // too few axes
        {{0, 0}, {1, (std::int64_t{1} << 32) + 1}},  // would wrap to 1 in 32 bits
    };
    for (const auto& b : bad) {
        try {
            table::slice_array_value_inc(a, b.blc, b.trc, {});
            ADD_FAILURE() << "no error";
        } catch (const TableReadError& e) {
            EXPECT_EQ(e.kind(), TableReadErrorKind::BadSlice);
        }
    }
    try {
        table::slice_array_value_inc(a, std::vector<std::int64_t>{0, 0}, std::vector<std::int64_t>{1, 4}, {});
    } catch (const TableReadError& e) {
        EXPECT_STREQ(e.what(), "slice [0, 0]..[1, 4] does not fit the cell shape [2, 4]");
    }
}

TEST(TableSourceOrder, SortsOnlyWhenNeeded) {
    const std::vector<std::uint64_t> sorted{1, 1, 4, 9};
    const auto a = table::source_order(sorted);
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], (std::pair<std::uint64_t, std::uint64_t>{sorted[k], k}));
    const std::vector<std::uint64_t> rows{7, 3, 7, 0};
    const auto b = table::source_order(rows);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
    EXPECT_EQ(b[1], (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_EQ(b[2].first, 7u);
    EXPECT_EQ(b[3].first, 7u);
}

TEST_F(TableReadFixtures, FixedShapeStringCellsNeverWrittenReadAsEmptyTexts) {
    // A row another writer added without putting its cell keeps a reference
    // to nothing (12 zero bytes). A column of fixed shape reads that cell as
    // its shape of empty texts, in every read, as the writer's own readers do.
    const fs::path dir = root_ / "ssm_fixed_strings.tab";
    const std::pair<const char*, std::uint64_t> unwritten[] = {{"str2", 1}, {"str23", 4}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // (offset in table.f0, length)
    std::vector<RecordValue> before;
    {
        auto t = Table::open(dir);
        for (const auto& [name, row] : unwritten) {
            const std::size_t c = *t->column_index(name);
            const ColumnSource source = t->column_source(c);
            const auto& s = std::get<ColumnSource::Ssm>(source.v);
            const CellSlice slice = s.file->cell_bytes(s.blob->column_index_map[s.column],
                                                           s.blob->column_offsets[s.column], row, 12);
            spans.emplace_back(static_cast<std::uint64_t>(slice.bytes.data() - s.file->data().bytes().data()), 12);
            before.push_back(t->getcell(c, row == 1 ? 0 : 3));
        }
    }
    std::vector<std::uint8_t> bytes = read_file(dir / "table.f0");
    for (const auto& [at, n] : spans) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, 0);
    write_file(dir / "table.f0", bytes);

    auto t = Table::open(dir);
    const RecordValue two(ArrayValue{{2}, std::vector<std::string>(2)});
    const RecordValue two_by_three(ArrayValue{{2, 3}, std::vector<std::string>(6)});
    const std::size_t str2 = *t->column_index("str2"), str23 = *t->column_index("str23");
    EXPECT_EQ(t->getcell(str2, 1), two);
    EXPECT_EQ(t->getcell(str23, 4), two_by_three);
    const auto col2 = t->getcol(str2, 0, t->nrows());
    const auto col23 = t->getcol(str23, 0, t->nrows());
    EXPECT_EQ(col2[1], two);
    EXPECT_EQ(col23[4], two_by_three);
    // The cells around them keep their texts.
    EXPECT_EQ(col2[0], before[0]);
    EXPECT_EQ(col23[3], before[1]);
    // A query reads them the same way.
    const std::vector<taql::SourcePtr> tables{taql::table_source(t)};
    taql_test::check({{"SELECT str2 FROM $1 WHERE rowid() == 1", R"(str2=[{"shape":[2],"array":["",""]}])"},
                      {"SELECT shape(str23) AS s FROM $1 WHERE rowid() == 4", R"(s=[{"shape":[2],"array":[2,3]}])"}},
                     tables);
}
