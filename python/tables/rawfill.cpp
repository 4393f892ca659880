// The raw column fill into a NumPy array: the destination checked and
// claimed here, the bytes copied by the core with the interpreter lock released.

#include "python/tables/rawfill.hpp"

#include "core/table/raw_fill.hpp"
#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"
#include "python/tables/gil.hpp"

namespace vornakel::py::tables {

// A column that raw_fill_serves refuses has no type here, even when its element type has a dtype;
// fill_numpy_raw then tries the record route with numpy_typenum directly.
std::optional<int> raw_typenum(const ColumnDesc& column) {
    if (!raw_fill_serves(column)) return std::nullopt;
    return numpy_typenum(column.data_type);
}

// The stored extents are walked backwards behind the row axis, and a negative extent becomes 0. A
// shape of {4, 64} with count 10 gives (10, 64, 4).
std::vector<npy_intp> raw_shape(const ColumnDesc& column, std::uint64_t count) {
    std::vector<npy_intp> shape{static_cast<npy_intp>(count)};
    if (column.kind.is_array() && column.shape)
        for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it)
            shape.push_back(*it < 0 ? 0 : static_cast<npy_intp>(*it));
    return shape;
}

RawOutcome fill_numpy_raw(Table& h, const ColumnSnapshot& column, std::uint64_t start, std::uint64_t count,
                          std::uint64_t incr, PyObject* destination) {
    const ColumnDesc& cd = column.desc();
    // Cells of a column without a fixed shape, stored as array records:
    // every cell must have the first one's shape.
    std::optional<std::vector<std::uint32_t>> records;
    auto typenum = raw_typenum(cd);
    if (!typenum && cd.kind.is_array() && incr == 1 && count > 0 && is_ndarray(destination)) {
        // The record route takes no increment, hence the test for incr == 1. Without a dtype
        // `records` stays empty, so the next check also leaves.
        typenum = numpy_typenum(cd.data_type);
        if (typenum) records = h.core().stored_cell_shape(column, start, count, gil_hook);
        if (!records) return RawOutcome::NotServed;
    }
    if (!typenum || !is_ndarray(destination)) return RawOutcome::NotServed;
    auto* a = reinterpret_cast<PyArrayObject*>(destination);
    // The dtype is compared before writeability, so a read-only array of another dtype is reported
    // as not served instead of raising.
    if (!dtype_is(a, *typenum)) return RawOutcome::NotServed;
    if (!PyArray_ISWRITEABLE(a)) raise_value_error("getcolnp: buffer is read-only");
    // The claim lives until the function returns and so covers the copy, during which other Python
    // threads may run.
    ArrayClaim claim(a, ArrayClaim::Mode::Exclusive, "getcolnp");
    if (!(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a))) return RawOutcome::NotServed;
    std::uint64_t elements = raw_cell_elements(cd);
    if (records) {
        // Records of shape {4, 64} give 256 elements a cell. An overflowing product sticks at
        // UINT64_MAX so that it cannot wrap round to a plausible size.
        elements = 1;
        for (std::uint32_t d : *records) elements = checked_mul<std::uint64_t>(elements, d).value_or(UINT64_MAX);
    }
    const auto want = checked_mul(count, elements);
    // Only the total number of elements is compared, not the axes: 10 cells of 256 elements fit
    // any contiguous array of 2560.
    if (!want || *want != static_cast<std::uint64_t>(PyArray_SIZE(a))) return RawOutcome::NotServed;
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    if (records)
        return h.core().fill_cells_of_shape(column, start, count, *records, false, out, nullptr, gil_hook)
                   ? RawOutcome::Filled
                   : RawOutcome::NotServed;
    return h.core().fill_raw(column, start, count, incr, false, out, nullptr, gil_hook) ? RawOutcome::Filled
                                                                                : RawOutcome::NotServed;
}

}  // namespace vornakel::py::tables
