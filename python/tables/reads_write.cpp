// Reads through a shared table: the core lays the pending cells over the
// stored table; here only the dtype of the raw path is settled.

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/to_python.hpp"
#include "python/tables/column_array.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/rawfill.hpp"
#include "python/tables/reads_impl.hpp"

namespace vornakel::py::tables {

namespace {

// The dtype the cell path gives a column of this type: the scalar form is
// typed by its cells, arrays by their element type.
int cell_path_typenum(const ColumnDesc& column, int raw) {
    if (column.kind.is_array()) return raw;
    const std::vector<RecordValue> one{zero_value(column.data_type)};
    Ref probe = scalars_cells_to_array(one);
    if (!is_ndarray(probe.get())) return raw;
    return PyArray_TYPE(reinterpret_cast<PyArrayObject*>(probe.get()));
}

}  // namespace

Ref getcol_write_raw(WriteState& state, std::size_t column, const RowRange& range) {
    const TableDesc desc = state.desc(gil_hook);
    if (column >= desc.columns.size() || range.count == 0) return Ref();
    const ColumnDesc& cd = desc.columns[column];
    const auto raw = raw_typenum(cd);
    if (!raw) return Ref();
    const auto total = checked_mul(range.count, raw_cell_elements(cd));
    if (!total || *total > static_cast<std::uint64_t>(NPY_MAX_INTP)) return Ref();
    Ref array = new_column_array(*raw, raw_shape(cd, range.count));
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    if (!state.fill_raw(column, range.start, range.count, out, gil_hook)) return Ref();
    const int want = cell_path_typenum(cd, *raw);
    if (want == *raw) return array;
    return Ref::check(PyArray_Cast(a, want));
}

}  // namespace vornakel::py::tables
