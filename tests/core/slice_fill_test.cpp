// Slices read straight from the tiles equal the decoded cells cut one by
// one, for every reference table with a tiled fixed-shape column, both byte
// orders, row increments, strided boxes and unsorted reference rows.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/table/slice_fill.hpp"
#include "core/table/table.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

// Checks the direct byte path, fill_slice_bytes, against a slower reference that decodes each
// cell, cuts it and lays its elements out in host byte order. boxes_for derives the boxes from a
// column's cell shape, slice_box_elements gives the element count that sizes the output, and the
// two byte vectors must then match exactly. The same boxes are run over the stored table and over
// a reference view of it. A second test pins which boxes and columns the direct path declines.
template <class T>
void append_native(std::vector<std::uint8_t>& out, const T& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// The cell path: each cell decoded, cut, and its elements laid end to end.
std::vector<std::uint8_t> cut_cells(const Table& t, std::size_t column, const std::vector<std::uint64_t>& rows,
                                    std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                                    std::span<const std::int64_t> inc) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t r : rows) {
        const RecordValue cut = table::slice_stored_cell(t.getcell(column, r), blc, trc, inc);
        std::visit(
            [&](const auto& v) {
                using E = typename std::decay_t<decltype(v)>::value_type;
                // Strings have no fixed-size bytes to copy, and std::vector<bool> yields proxies
                // rather than addressable elements, so both add nothing here.
                if constexpr (!std::is_same_v<E, std::string> && !std::is_same_v<E, bool>)
                    for (const auto& e : v) append_native(out, e);
            },
            cut.as<ArrayValue>().data);
    }
    return out;
}

// Boxes over a cell of `shape` (axes slowest first): (blc, trc, inc).
struct Cut {
    std::vector<std::int64_t> blc, trc, inc;
};

// An empty inc, as in the first three boxes, leaves the step out. For an extent of 8, middle spans
// 2..5; strided takes 1, 4, 7 on axis 0 (step 3) and 1, 3, 5, 7 on axis 1 (step 2). With an extent
// of 1, strided starts at 0 so that the box stays inside the cell.
std::vector<Cut> boxes_for(const std::vector<std::int64_t>& shape) {
    const std::size_t n = shape.size();
    Cut whole, first, middle, strided;
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t e = shape[j];
        whole.blc.push_back(0), whole.trc.push_back(e - 1);
        first.blc.push_back(0), first.trc.push_back(0);
        middle.blc.push_back(e / 3), middle.trc.push_back(e - 1 - e / 4);
        strided.blc.push_back(e > 1 ? 1 : 0), strided.trc.push_back(e - 1), strided.inc.push_back(j % 2 ? 2 : 3);
    }
    return {whole, first, middle, strided};
}

using SliceFill = ReferenceTableCopies;

}  // namespace

TEST_F(SliceFill, EqualsTheCutCells) {
    std::set<std::string> checked;
    for (const std::string& rel : all_reference_tables(root_)) {
        SCOPED_TRACE(rel);
        const auto t = Table::open(root_ / rel);
        const std::uint64_t n = t->nrows();
        for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
            // Skipped columns leave no trace, so the set of checked tables is what proves at the
            // end that comparisons took place.
            if (!slice_fill_serves(*t, c)) continue;
            const ColumnDesc& cd = t->desc().columns[c];
            SCOPED_TRACE(cd.name);
            // The descriptor keeps its axes in the opposite order to the boxes, hence the reversal
            // to slowest first.
            const std::vector<std::int64_t> shape(cd.shape->rbegin(), cd.shape->rend());
            // Every row; every third row from row 1; rows in an order of their own, with repeats.
            struct Rows {
                std::uint64_t start, count, incr;
            };
            // With n = 10 the second range has (10 - 2) / 3 + 1 = 3 rows: 1, 4 and 7. The n > 1
            // guard keeps the unsigned n - 2 from wrapping.
            const Rows ranges[] = {{0, n, 1}, {1, n > 1 ? (n - 2) / 3 + 1 : 0, 3}};
            std::vector<std::uint64_t> shuffled;
            // For n = 10 this gives 5, 2, 9, 6, 3, 0, 7, 4, 1, 8 and then the same again, so each
            // row is repeated. An empty table never reaches the modulo.
            for (std::uint64_t k = 0; k < 2 * n; ++k) shuffled.push_back((k * 7 + 5) % n);
            const auto view = Table::reference(t, shuffled);
            for (const Cut& b : boxes_for(shape)) {
                const auto elements = slice_box_elements(cd, b.blc, b.trc, b.inc);
                ASSERT_TRUE(elements);
                const std::uint64_t cell = *elements * tsm::element_size(cd.data_type);
                for (const Rows& r : ranges) {
                    std::vector<std::uint64_t> rows;
                    for (std::uint64_t k = 0; k < r.count; ++k) rows.push_back(r.start + k * r.incr);
                    // The 0xAB filler makes bytes the fill fails to write stand out, where zeros
                    // could pass for real data.
                    std::vector<std::uint8_t> got(r.count * cell, 0xAB);
                    fill_slice_bytes(*t, c, r.start, r.count, r.incr, b.blc, b.trc, b.inc, got);
                    EXPECT_TRUE(got == cut_cells(*t, c, rows, b.blc, b.trc, b.inc));
                }
                ASSERT_TRUE(slice_fill_serves(*view, c));
                std::vector<std::uint8_t> got(shuffled.size() * cell, 0xAB);
                // Row numbers here are the view's own, 0 up to its size; the expected bytes come
                // from the base table at the shuffled rows they map to.
                fill_slice_bytes(*view, c, 0, shuffled.size(), 1, b.blc, b.trc, b.inc, got);
                EXPECT_TRUE(got == cut_cells(*t, c, shuffled, b.blc, b.trc, b.inc));
                checked.insert(rel);
            }
        }
    }
    // Both byte orders took part.
    EXPECT_TRUE(checked.count("tiledcolumnstman.tab") && checked.count("tiledcolumnstman_be.tab"));
}

TEST_F(SliceFill, BoxesOutsideTheCellAndOtherColumnsAreLeftToTheCellPath) {
    const auto t = Table::open(root_ / "tiledcolumnstman.tab");
    const std::size_t data = *t->column_index("DATA");
    const ColumnDesc& cd = t->desc().columns[data];
    const std::vector<std::int64_t> shape(cd.shape->rbegin(), cd.shape->rend());
    const std::vector<std::int64_t> zero(shape.size(), 0);
    std::vector<std::int64_t> last;
    for (std::int64_t e : shape) last.push_back(e - 1);
    std::vector<std::int64_t> past = last;
    // Only the last, fastest axis goes too far: for shape {2, 3}, last is {1, 2} and past is {1,
    // 3}.
    past.back() += 1;
    const std::vector<std::int64_t> negative(shape.size(), -1);
    struct Case {
        std::vector<std::int64_t> blc, trc;
        bool served;
    } cases[] = {
        {zero, last, true},
        {zero, past, false},                                   // beyond the cell
        {last, zero, shape == zero},                           // upside down
        {negative, last, false},                               // whole cells: the cell path's own rule
        {std::vector<std::int64_t>(shape.size() + 1, 0), last, false},  // axes do not match
    };
    for (const Case& k : cases) EXPECT_EQ(slice_box_elements(cd, k.blc, k.trc, {}).has_value(), k.served);
    auto ssm = Table::open(root_ / "ssm_arrays.tab");
    for (std::size_t c = 0; c < ssm->desc().columns.size(); ++c) EXPECT_FALSE(slice_fill_serves(*ssm, c));
}
