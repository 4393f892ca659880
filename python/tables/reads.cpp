// Column and cell reads into Python values: the raw fill where a column
// qualifies, the cell path (decoded cells shaped into NumPy arrays, lists
// and dicts) everywhere else.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/table/slice_fill.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/fill.hpp"
#include "python/convert/to_python.hpp"
#include "python/tables/column_array.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/methods.hpp"
#include "python/tables/rawfill.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

namespace {

using Cells = std::vector<RecordValue>;

// ---------------------------------------------------------------- arguments

std::vector<std::int64_t> i64_list(const Args& a, std::string_view name) {
    // None is refused here because the line below dereferences the optional without a test.
    if (a.is_none(name)) a.type_error(name, "a sequence of int");
    return *a.i64_sequence_or_none(name);
}

// The rows are still as the caller gave them and may be negative; colslice_of resolves them
// against a snapshot's row count.
struct SliceRows {
    std::vector<std::int64_t> inc;
    std::int64_t startrow;
    std::int64_t nrow;
};

// The increments and the row arguments, with the legacy form in which an
// integer in the place of `inc` is the start row and `startrow` the count.
SliceRows split_inc_startrow_nrow(PyObject* inc, std::int64_t startrow, std::int64_t nrow) {
    constexpr std::string_view bad =
        "getcolslice/getcolslicenp inc must be a sequence of ints (python-casacore) or an int (legacy vornakel "
        "startrow)";
    if (inc == Py_None) return {{}, startrow, nrow};
    // An object that is both a sequence and usable as an index, such as a NumPy array, is kept as
    // a sequence. In the legacy form inc=5 with startrow=20 means 20 rows from row 5, and the nrow
    // argument is dropped.
    if (PyLong_Check(inc) || (!PySequence_Check(inc) && PyIndex_Check(inc))) {
        const long long v = PyLong_AsLongLong(Ref::check(PyNumber_Index(inc)).get());
        // -1 is also a valid value, so only a pending Python error tells a failed conversion from
        // a real -1.
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        return {{}, v, startrow};
    }
    // A str passes the sequence test, so it is refused by name before its characters are tried as
    // increments.
    if (PyUnicode_Check(inc) || !PySequence_Check(inc)) raise_type_error(std::string(bad));
    const Py_ssize_t n = PySequence_Size(inc);
    if (n < 0) throw_python_error();
    SliceRows out{{}, startrow, nrow};
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(inc, i));
        Ref index = Ref::steal(PyNumber_Index(item.get()));
        if (!index) {
            // Only a TypeError means that the item is no integer and gets the message about `inc`;
            // other errors raised by the conversion reach the caller unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
            PyErr_Clear();
            raise_type_error(std::string(bad));
        }
        const long long v = PyLong_AsLongLong(index.get());
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        out.inc.push_back(v);
    }
    return out;
}

bool any_negative(const std::vector<std::int64_t>& v) {
    return std::any_of(v.begin(), v.end(), [](std::int64_t x) { return x < 0; });
}

// ---------------------------------------------------------------- results

// An array cell with no axes and no elements is a cell that holds no array.
bool undefined_array(const RecordValue& cell) {
    // Both conditions count: a cell of shape [0] has an axis and is a real, empty array, while a
    // cell without axes that holds one element is a value.
    const auto* a = cell.if_<ArrayValue>();
    return a && a->shape.empty() && a->size() == 0;
}

// The single-cell readers use this, so a cell without an array becomes None here, where
// column_to_python raises an error for it.
Ref cell_value(const RecordValue& cell) {
    if (undefined_array(cell)) return Ref::borrow(Py_None);
    return cell_to_py(cell, ArrayOrder::Cell);
}

// Element conversion of the array form; nullopt: the pair is not taken and
// the element stays zero.
template <class T, class S>
std::optional<T> element_as(const S& v) {
    using std::is_same_v;
    // The target type T and source type S are matched at compile time. A pair that no branch names
    // falls through to the final nullopt.
    if constexpr (is_same_v<T, NpBool>) {
        if constexpr (is_same_v<S, bool>) return NpBool(v);
        if constexpr (is_same_v<S, std::uint8_t>) return NpBool(v != 0);
    } else if constexpr (is_same_v<T, std::uint8_t>) {
        if constexpr (is_same_v<S, std::uint8_t>) return v;
    } else if constexpr (is_same_v<T, std::int16_t>) {
        if constexpr (is_same_v<S, std::int16_t>) return v;
        // The value keeps its low 16 bits instead of being clamped: 70000 becomes 70000 - 65536 =
        // 4464.
        if constexpr (is_same_v<S, std::int32_t>) return static_cast<std::int16_t>(static_cast<std::uint32_t>(v));
    } else if constexpr (is_same_v<T, std::uint16_t>) {
        if constexpr (is_same_v<S, std::uint8_t> || is_same_v<S, std::uint16_t>) return v;
    } else if constexpr (is_same_v<T, std::int32_t>) {
        if constexpr (is_same_v<S, bool> || is_same_v<S, std::uint8_t> || is_same_v<S, std::int16_t> ||
                      is_same_v<S, std::int32_t>)
            return static_cast<std::int32_t>(v);
        // Only the low 32 bits are kept, so 4294967301 becomes 5.
        if constexpr (is_same_v<S, std::int64_t>) return static_cast<std::int32_t>(static_cast<std::uint64_t>(v));
    } else if constexpr (is_same_v<T, std::uint32_t>) {
        // Negative values wrap round modulo 2^32: -1 becomes 4294967295.
        if constexpr (is_same_v<S, std::int32_t> || is_same_v<S, std::uint32_t>) return static_cast<std::uint32_t>(v);
    } else if constexpr (is_same_v<T, std::int64_t>) {
        if constexpr (is_same_v<S, std::uint8_t> || is_same_v<S, std::int16_t> || is_same_v<S, std::int32_t> ||
                      is_same_v<S, std::int64_t>)
            return static_cast<std::int64_t>(v);
    } else if constexpr (is_same_v<T, float>) {
        // A double is narrowed to float, so digits beyond float precision are lost.
        if constexpr (is_same_v<S, float> || is_same_v<S, double>) return static_cast<float>(v);
    } else if constexpr (is_same_v<T, double>) {
        if constexpr (is_same_v<S, std::int32_t> || is_same_v<S, float> || is_same_v<S, double>)
            return static_cast<double>(v);
    } else if constexpr (is_same_v<T, Complex>) {
        if constexpr (is_same_v<S, Complex>) return v;
        if constexpr (is_same_v<S, DComplex>)
            return Complex(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    } else if constexpr (is_same_v<T, DComplex>) {
        if constexpr (is_same_v<S, Complex>) return DComplex(v.real(), v.imag());
        if constexpr (is_same_v<S, DComplex>) return v;
    }
    return std::nullopt;
}

// PyList_SET_ITEM takes over the reference it is given, so each new int is released from its Ref;
// otherwise it would be dropped twice.
Ref int_list(std::span<const npy_intp> values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromSsize_t(values[i])).release());
    return list;
}

std::string shape_list(const std::vector<std::uint32_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A cell that holds no array has no values to stack: zeros in its place
// would pass for data.
[[noreturn]] void no_array_in(std::uint64_t row, std::string_view column) {
    raise_value_error(fmt::format("getcol: row {} of column {} holds no array; getvarcol and getcell read such cells "
                                  "(as None)",
                                  row, column));
}

// Cells of several shapes cannot be stacked without padding or cutting
// some of them: the first cell whose shape differs is named.
void check_one_shape(const Cells& cells, const ArrayValue& first, const RowRange& range, std::string_view column) {
    // Only needed for the message: it remembers which row set the shape. Non-array cells and cells
    // without an array are passed over; column_to_python has refused the latter before it calls
    // this.
    std::optional<std::size_t> first_at;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto* a = cells[i].if_<ArrayValue>();
        if (!a || undefined_array(cells[i])) continue;
        if (!first_at) {
            first_at = i;
            continue;
        }
        if (a->shape != first.shape)
            raise_value_error(fmt::format(
                "getcol: row {} of column {} has shape {}, unlike row {} with shape {}; getvarcol reads columns "
                "whose cells differ in shape",
                range.row(i), column, shape_list(a->shape), range.row(*first_at), shape_list(first.shape)));
    }
}

// Stacks the cells behind a leading row axis, with the element type and shape of `first`. Ten
// cells of shape [3, 2] give a result of shape (10, 3, 2) and cell_elems 6.
Ref array_form(const Cells& cells, const ArrayValue& first) {
    std::vector<npy_intp> shape{static_cast<npy_intp>(cells.size())};
    std::uint64_t cell_elems = 1;
    for (std::uint32_t d : first.shape) {
        shape.push_back(static_cast<npy_intp>(d));
        // On overflow the product sticks at UINT64_MAX, which the size check below turns into
        // bad_alloc. An extent of 0 still brings it back to 0, as an empty cell needs.
        cell_elems = checked_mul<std::uint64_t>(cell_elems, d).value_or(UINT64_MAX);
    }
    const auto total = checked_mul<std::uint64_t>(cells.size(), cell_elems);
    // The check comes before any allocation, so `*total` can size the output vector and the
    // extents fit NumPy's index type.
    if (!total || *total > static_cast<std::uint64_t>(NPY_MAX_INTP)) throw std::bad_alloc();

    // String arrays do not become an ndarray but a dict: "shape" with the row axis first, and
    // "array" with all strings in one flat list. Two cells of shape [3] give shape [2, 3] and 6
    // strings.
    if (std::holds_alternative<std::vector<std::string>>(first.data)) {
        Ref strings = Ref::check(PyList_New(0));
        if (cell_elems > 0) {
            Ref empty = make_str("");
            for (const RecordValue& cell : cells) {
                const auto* a = cell.if_<ArrayValue>();
                const auto* s = a ? std::get_if<std::vector<std::string>>(&a->data) : nullptr;
                for (std::uint64_t j = 0; j < cell_elems; ++j) {
                    // Each cell must add exactly cell_elems entries or later rows would shift
                    // against "shape". A cell that is no string array, or is too short, is
                    // therefore filled up with empty strings.
                    Ref item = s && j < s->size() ? make_str((*s)[j]) : empty;
                    if (PyList_Append(strings.get(), item.get()) < 0) throw_python_error();
                }
            }
        }
        Ref dict = Ref::check(PyDict_New());
        // The dict takes its own references, so the temporary shape list may go at the end of the
        // statement.
        if (PyDict_SetItemString(dict.get(), "shape", int_list(shape).get()) < 0 ||
            PyDict_SetItemString(dict.get(), "array", strings.get()) < 0)
            throw_python_error();
        return dict;
    }

    // This outer visit only picks the output element type from the first cell; its data are read
    // with the other cells in the loop.
    return std::visit(
        [&]<class E>(const std::vector<E>&) -> Ref {
            if constexpr (std::is_same_v<E, std::string>) {
                return Ref();  // handled above
            } else {
                using T = std::conditional_t<std::is_same_v<E, bool>, NpBool, E>;
                // std::vector<bool> is packed and has no plain element storage, so booleans go
                // into NpBool. Starting from zeros gives a defined value to each element that the
                // loop does not write.
                std::vector<T> out(static_cast<std::size_t>(*total), T{});
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    const auto* a = cells[i].if_<ArrayValue>();
                    // A cell that is no array leaves its row zero.
                    if (!a) continue;
                    std::visit(
                        [&]<class S>(const std::vector<S>& src) {
                            if constexpr (!std::is_same_v<S, std::string>) {
                                // The bound keeps a longer source from running into the next row's
                                // elements; a shorter one leaves the rest of its row zero.
                                const std::uint64_t n = std::min<std::uint64_t>(cell_elems, src.size());
                                // Row i starts at i * cell_elems: with 6 elements a cell, row 2
                                // starts at element 12.
                                T* dst = out.data() + i * cell_elems;
                                for (std::uint64_t j = 0; j < n; ++j)
                                    if (auto v = element_as<T, S>(static_cast<S>(src[j]))) dst[j] = *v;
                            }
                        },
                        a->data);
                }
                return reshape_from(std::move(out), shape);
            }
        },
        first.data);
}

}  // namespace

Ref column_to_python(const Cells& cells, const RowRange& range, std::string_view column) {
    // The first cell that is not a string decides whether the column takes the array form, so
    // leading string cells do not hide array cells behind them.
    const RecordValue* first = nullptr;
    for (const RecordValue& c : cells)
        if (!c.is<std::string>()) {
            first = &c;
            break;
        }
    if (first && first->is<ArrayValue>()) {
        // This must come before the two calls below: check_one_shape skips cells without an array,
        // and array_form would leave zeros in their rows.
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (undefined_array(cells[i])) no_array_in(range.row(i), column);
        const ArrayValue& shape_cell = first->as<ArrayValue>();
        check_one_shape(cells, shape_cell, range, column);
        return array_form(cells, shape_cell);
    }
    // Here the very first cell decides, unlike the array test above.
    if (!cells.empty() && cells.front().is<TableRecord>()) {
        // Record cells: one dict per row.
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(cells.size())));
        for (std::size_t i = 0; i < cells.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), cell_to_py(cells[i], ArrayOrder::Cell).release());
        return list;
    }
    // An empty list of cells ends up here too, which getcol_once uses for a zero-row read of a
    // column without a dtype.
    return scalars_cells_to_array(cells);
}

std::uint64_t RowRange::row(std::uint64_t k) const {
    // Row k of the range: start 10, incr 3 and k 4 give 22. Overflow yields UINT64_MAX instead of
    // wrapping round to a low row that exists.
    const auto step = checked_mul(k, incr);
    return step ? checked_add(start, *step).value_or(UINT64_MAX) : UINT64_MAX;
}

std::vector<std::uint64_t> RowRange::rows() const {
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) out.push_back(row(k));
    return out;
}

RowRange from_end_rule(std::int64_t startrow, std::int64_t nrow, std::uint64_t n, std::uint64_t incr) {
    // A nrow of 0 or more is taken as given, even past the last row; a negative one reads to the
    // end. With n 10, start 1 and incr 4 the count is (10 - 1 - 1) / 4 + 1 = 3: rows 1, 5 and 9. A
    // start at or past n gives 0. `incr` is a divisor and must not be 0.
    RowRange r;
    r.incr = incr;
    if (startrow >= 0) {
        r.start = static_cast<std::uint64_t>(startrow);
    } else {
        // Adding 1 before the negation keeps the lowest int64 value from overflowing. For -3 this
        // is 2 + 1 = 3.
        const std::uint64_t back = static_cast<std::uint64_t>(-(startrow + 1)) + 1;
        // With 10 rows, going 3 back starts at row 7; going back further than the table is long
        // starts at row 0.
        r.start = back >= n ? 0 : n - back;
    }
    // Every incr-th row from the start row up to the last one.
    r.count = nrow >= 0 ? static_cast<std::uint64_t>(nrow) : (r.start < n ? (n - r.start - 1) / incr + 1 : 0);
    return r;
}

RowRange clamp_rule(std::int64_t startrow, std::int64_t nrow, std::uint64_t n, std::uint64_t incr) {
    // A negative start row means row 0 here and does not count from the end: -3 in a table of 10
    // rows reads from row 0, where from_end_rule would start at row 7.
    return from_end_rule(std::max<std::int64_t>(startrow, 0), nrow, n, incr);
}

std::uint64_t range_end(const RowRange& r) {
    // An empty range ends where it starts; without this case count - 1 would wrap. Otherwise the
    // end is one past the last row read, increments included: start 1, incr 4 and count 3 give 10.
    if (r.count == 0) return r.start;
    return checked_add(r.row(r.count - 1), std::uint64_t{1}).value_or(UINT64_MAX);
}

std::uint64_t rowincr_arg(const Args& a, std::string_view name) {
    const std::int64_t incr = a.i64(name);
    // from_end_rule divides by the increment, so 0 has to be stopped here. The cast below also
    // relies on a positive value.
    if (incr < 1) raise_value_error(fmt::format("{} must be 1 or more, not {}", name, incr));
    return static_cast<std::uint64_t>(incr);
}

std::uint64_t u64_arg(const Args& a, std::string_view name) {
    PyObject* o = a.get(name);
    // Anything with __index__ is accepted, NumPy integers included, while a float is a type error.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        a.type_error(name, "int");
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The largest unsigned value doubles as the error mark, so the pending error decides. A
    // negative integer fails here with Python's OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

// The row stays a Python int. checked_row can then compare it with the snapshot's row count and
// quote it in full, even when it does not fit 64 bits.
Ref row_index_arg(const Args& a, std::string_view name) {
    Ref index = Ref::steal(PyNumber_Index(a.get(name)));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        a.type_error(name, "int");
    }
    return index;
}

std::uint64_t checked_row(PyObject* index, std::uint64_t rows) {
    int overflow = 0;
    // An integer too large for 64 bits sets the flag and raises nothing, so 2**70 gets the same
    // out-of-range error as any other row that does not exist.
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw_python_error();
    // Negative rows are refused and do not count from the end. The sign is tested before the cast,
    // which would turn -1 into a huge row.
    if (overflow == 0 && v >= 0 && static_cast<std::uint64_t>(v) < rows) return static_cast<std::uint64_t>(v);
    // The text comes from the Python int, because `v` does not hold the value after an overflow.
    Ref text = Ref::check(PyObject_Str(index));
    raise(TableErrorClass::RowOutOfRange,
          fmt::format("row {} is out of range (table has {} rows)", utf8_view(text.get()), rows));
}

// ---------------------------------------------------------------- the cell path

std::uint64_t cell_elements_of(const Cells& cells) {
    // The first array cell speaks for all of them, and the others are not compared with it.
    // Columns without array cells count one element a cell.
    for (const RecordValue& c : cells)
        if (const auto* a = c.if_<ArrayValue>()) {
            std::uint64_t n = 1;
            for (std::uint32_t d : a->shape) n = checked_mul<std::uint64_t>(n, d).value_or(UINT64_MAX);
            // Cells with no elements also report 1, so the result is never 0.
            return n < 2 ? 1 : n;
        }
    return 1;
}

Cells read_col(Table& h, const ColumnSnapshot& column, const RowRange& range) {
    // No gil_hook is passed, so the callers wrap this in without_gil themselves. Nothing in here
    // may touch a Python object.
    return h.core().read_cells(column, range.start, range.count, range.incr);
}

RecordValue read_cell(Table& h, const ColumnSnapshot& column, std::uint64_t row) {
    // Unlike read_col this passes gil_hook to the core, and it is called with the interpreter lock
    // held.
    return h.core().read_cell(column, row, gil_hook);
}

Cells read_colslice(Table& h, const ColumnSnapshot& column, const std::vector<std::int64_t>& blc,
                    const std::vector<std::int64_t>& trc, const std::vector<std::int64_t>& inc,
                    const RowRange& range) {
    // A negative number in either corner selects whole cells, and the increments are then ignored
    // too.
    if (any_negative(blc) || any_negative(trc)) return read_col(h, column, range);
    return h.core().read_cells_sliced(column, range.start, range.count, range.incr, blc, trc, inc);
}

namespace {

Table& self_handle(PyObject* self) { return handle_of(self); }


// A zero-filled C-ordered array of the column's dtype, or none.
Ref zeros_for_column(const ColumnDesc& column, std::span<const npy_intp> shape) {
    // An element type without a dtype gives a null Ref, not an error, so getcol_once can fall back
    // to the empty form of column_to_python.
    const auto typenum = numpy_typenum(column.data_type);
    if (!typenum) return Ref();
    ensure_numpy();
    return Ref::check(PyArray_ZEROS(static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()), *typenum, 0));
}

}  // namespace

// ---------------------------------------------------------------- methods

namespace {

// Cells of one shape stored as array records in a column without a fixed
// shape: the shape of the first cell sizes the result, and the core checks
// every other cell against it.
Ref records_column(Table& h, const ColumnSnapshot& column, const RowRange& range) {
    const ColumnDesc& cd = column.desc();
    const auto typenum = numpy_typenum(cd.data_type);
    // The core calls below take a start and a count but no increment, so only consecutive rows
    // qualify. Null sends the caller on to the slower paths.
    if (!typenum || !cd.kind.is_array() || range.incr != 1 || range.count == 0) return Ref();
    // Into a new array of rows of `cell`; null when a record has another
    // shape or the rows must be read cell by cell.
    const auto read_as = [&](std::span<const std::uint32_t> cell, std::optional<std::uint64_t>& missing) -> Ref {
        // The record's extents are appended in the order given, whereas raw_shape reverses those
        // of the column description.
        std::vector<npy_intp> shape{static_cast<npy_intp>(range.count)};
        std::uint64_t total = range.count;
        for (std::uint32_t d : cell) {
            shape.push_back(static_cast<npy_intp>(d));
            total = checked_mul<std::uint64_t>(total, d).value_or(UINT64_MAX);
        }
        // A saturated product is caught here as well, before an array of that size is requested.
        if (total > static_cast<std::uint64_t>(NPY_MAX_INTP)) return Ref();
        Ref array = new_column_array(*typenum, shape);
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                          static_cast<std::size_t>(PyArray_NBYTES(a)));
        // On refusal the new array is dropped with its Ref, so a partly written result cannot get
        // out. `missing` is an offset into the range, which the callers turn into a table row.
        if (!h.core().fill_cells_of_shape(column, range.start, range.count, cell, false, out, &missing, gil_hook))
            return Ref();
        return array;
    };
    // The shape the last read of the column found serves when every row
    // holds a record of it; anything else is looked at afresh.
    if (const std::vector<std::uint32_t>* hint = h.record_shape_hint(column.index())) {
        std::optional<std::uint64_t> missing;
        // A row without an array does not raise yet under the hinted shape; the hint is given up
        // and the stored cells are asked again.
        if (Ref array = read_as(*hint, missing); array && !missing) return array;
        h.record_shape_failed(column.index());
    }
    const auto cell = h.core().stored_cell_shape(column, range.start, range.count, gil_hook);
    // With no common shape to size the array by, the read is left to the cell path, which can name
    // the row that differs.
    if (!cell) return Ref();
    std::optional<std::uint64_t> missing;
    Ref array = read_as(*cell, missing);
    if (!array) return Ref();
    // The shape has now been read from the cells themselves, so a row without an array is an error
    // and not a stale hint.
    if (missing) no_array_in(range.row(*missing), cd.name);
    // Noted only after the whole range was read with this shape, so the next read can try it
    // before asking the core for the shape.
    h.note_record_shape(column.index(), *cell);
    return array;
}

// The column read straight from the stored bytes into a new array, or
// null when the handle cannot serve the range that way.
Ref raw_column(Table& h, const ColumnSnapshot& column, const RowRange& range) {
    const ColumnDesc& cd = column.desc();
    const auto typenum = raw_typenum(cd);
    // Columns without a fixed shape may still hold equal-shaped records, so they get a second
    // chance there before the cell path.
    if (!typenum) return records_column(h, column, range);
    const auto total = checked_mul(range.count, raw_cell_elements(cd));
    // An overflowing or oversized product gives null before anything is allocated.
    if (!total || *total > static_cast<std::uint64_t>(NPY_MAX_INTP)) return Ref();
    Ref array = new_column_array(*typenum, raw_shape(cd, range.count));
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    std::optional<std::uint64_t> missing;
    // A refusal is no error: the array is dropped and the caller goes on with the next way of
    // reading.
    if (!h.core().fill_raw(column, range.start, range.count, range.incr, false, out, &missing, gil_hook))
        return Ref();
    // `missing` was handed to the core so that such a row is reported here; fill_numpy_raw passes
    // a null pointer in its place and leaves those cells zeroed.
    if (missing) no_array_in(range.row(*missing), cd.name);
    return array;
}

Ref getcol_once(Table& h, std::string_view column, std::int64_t startrow, std::int64_t nrow, std::uint64_t incr) {
    // Row count, description and data all come from this one snapshot, so a range resolved against
    // c.rows() matches the rows that are read.
    const ColumnSnapshot c = h.column(column);
    const RowRange range = from_end_rule(startrow, nrow, c.rows(), incr);
    const ColumnDesc& cd = c.desc();
    if (range.count == 0) {
        // The result has the single axis (0,), for array columns too, since no cell was read that
        // could supply the others.
        const npy_intp zero = 0;
        if (Ref empty = zeros_for_column(cd, std::span(&zero, 1))) return empty;
        // No rows to read, wherever they would start: the empty form, as
        // for the columns above, not a range error.
        return column_to_python(Cells{}, range, column);
    }
    // The ways of reading run from the most direct to the most general: stored bytes, then scalar
    // strings in bulk, then decoded cells. Each one that does not apply leaves the range to the
    // next.
    if (Ref array = raw_column(h, c, range)) return array;
    if (cd.data_type == DataType::String && !cd.kind.is_array() && !cd.kind.is_record())
        if (auto strings = h.core().read_strings(c, range.start, range.count, range.incr, gil_hook))
            return string_column_to_list(*strings);
    // The cells are plain C++ values, so they can be read without the interpreter lock. Building
    // Python objects has to wait until it is held again.
    const Cells cells = without_gil([&] { return read_col(h, c, range); });
    return column_to_python(cells, range, column);
}

Ref getcol_impl(Table& h, std::string_view column, std::int64_t startrow, std::int64_t nrow, std::uint64_t incr) {
    h.auto_tick();
    return read_whole([&] { return getcol_once(h, column, startrow, nrow, incr); });
}

}  // namespace

Ref getcol(PyObject* self, Args& a) {
    const std::string_view column = a.str("column");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    const std::uint64_t incr = rowincr_arg(a, "rowincr");
    // A negative startrow counts from the end here: -5 with nrow -1 returns the last five rows, or
    // with rowincr 2 the first, third and fifth of them.
    return getcol_impl(self_handle(self), column, startrow, nrow, incr);
}

Ref getcolnp(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const std::string_view column = a.str("column");
    PyObject* buf = a.get("buf");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    h.auto_tick();
    read_whole([&] {
        const ColumnSnapshot c = h.column(column);
        // The same rule as in getcol, so a negative start row counts from the end. The increment
        // is not an argument of this method.
        const RowRange range = from_end_rule(startrow, nrow, c.rows());
        // When the buffer's dtype, layout or size does not fit the raw copy, the decoded cells are
        // converted to whatever dtype the buffer has.
        if (fill_numpy_raw(h, c, range.start, range.count, range.incr, buf) == RawOutcome::Filled) return;
        const Cells cells = without_gil([&] { return read_col(h, c, range); });
        fill_buffer_by_dtype(buf, cells, cell_elements_of(cells));
    });
    return Ref::borrow(Py_None);
}

Ref getvarcol(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const std::string_view column = a.str("column");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    return read_whole([&] {
        const ColumnSnapshot c = h.column(column);
        // Unlike in getcol, a negative start row means row 0.
        const RowRange range = clamp_rule(startrow, nrow, c.rows());
        Ref dict = Ref::check(PyDict_New());
        for (std::uint64_t k = 1; k <= range.count; ++k) {
            const RecordValue cell = read_cell(h, c, range.start + k - 1);
            Ref value = cell_value(cell);
            // Keys count from the first row read, not from the table's start: with startrow 5,
            // "r1" holds row 5 and "r2" row 6. Cells may differ in shape, and one without an array
            // is None.
            const std::string key = fmt::format("r{}", k);
            if (PyDict_SetItemString(dict.get(), key.c_str(), value.get()) < 0) throw_python_error();
        }
        return dict;
    });
}

Ref getcell(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const std::string_view column = a.str("column");
    const Ref index = row_index_arg(a, "row");
    h.auto_tick();
    auto [ndim, cell] = read_whole([&] {
        const ColumnSnapshot c = h.column(column);
        const std::uint64_t row = checked_row(index.get(), c.rows());
        RecordValue cell = read_cell(h, c, row);
        // The column snapshot ends with this callback, so the number of axes is carried out
        // together with the cell.
        return std::pair(c.desc().ndim, std::move(cell));
    });
    if (auto* array = cell.if_<ArrayValue>(); array && !undefined_array(cell)) {
        // A cell stored with extra leading axes of extent 1 keeps the
        // column's number of axes.
        if (ndim > 0)
            while (array->shape.size() > static_cast<std::size_t>(ndim) && array->shape.front() == 1)
                array->shape.erase(array->shape.begin());
        return array_to_ndarray(*array, ArrayOrder::Cell);
    }
    // Scalars, records and cells without an array end here, the last as None.
    return cell_value(cell);
}

Ref getcellslice(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const std::string_view column = a.str("column");
    const Ref index = row_index_arg(a, "row");
    const std::vector<std::int64_t> blc = i64_list(a, "blc");
    const std::vector<std::int64_t> trc = i64_list(a, "trc");
    h.auto_tick();
    RecordValue cell = read_whole([&] {
        const ColumnSnapshot c = h.column(column);
        return read_cell(h, c, checked_row(index.get(), c.rows()));
    });
    // The cell has been read whole either way; a negative corner only means that nothing is cut
    // from it.
    if (any_negative(blc) || any_negative(trc)) return cell_value(cell);
    // The cut works on the cell already in memory, with an empty list of increments.
    return cell_value(table::slice_stored_cell(std::move(cell), blc, trc, {}));
}

namespace {

// What getcolslice and getcolslicenp read: the box, the increments and
// the rows as given (the legacy row form resolved).
struct ColSliceArgs {
    // An owned copy of the name, because ColSlice keeps a reference to it.
    std::string name;
    std::vector<std::int64_t> blc;
    std::vector<std::int64_t> trc;
    SliceRows rows;
    std::uint64_t incr;
};

// The same with the column and the rows (clamped) of one table snapshot.
struct ColSlice {
    // The snapshot is held by value, but the name, box and increments refer to the ColSliceArgs,
    // which must outlive this object. Both users keep the arguments in a local variable or take
    // them by reference for the whole read.
    ColumnSnapshot column;
    const std::string& name;
    const std::vector<std::int64_t>& blc;
    const std::vector<std::int64_t>& trc;
    const std::vector<std::int64_t>& inc;
    RowRange range;
};

ColSliceArgs colslice_args(Table& h, Args& a) {
    const std::string_view column = a.str("column");
    std::vector<std::int64_t> blc = i64_list(a, "blc");
    std::vector<std::int64_t> trc = i64_list(a, "trc");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    const std::uint64_t incr = rowincr_arg(a, "rowincr");
    SliceRows s = split_inc_startrow_nrow(a.get("inc"), startrow, nrow);
    // All arguments have been parsed by now, so a bad one raises before the table is touched.
    h.auto_tick();
    return ColSliceArgs{std::string(column), std::move(blc), std::move(trc), std::move(s), incr};
}

ColSlice colslice_of(Table& h, const ColSliceArgs& a) {
    ColumnSnapshot c = h.column(a.name);
    // The legacy row form is already resolved, so the clamp applies to whichever argument supplied
    // the start row.
    const RowRange range = clamp_rule(a.rows.startrow, a.rows.nrow, c.rows(), a.incr);
    return ColSlice{std::move(c), a.name, a.blc, a.trc, a.rows.inc, range};
}

}  // namespace

// The slice read straight from the tiles into a new array, or null when
// the column's storage does not serve it that way.
Ref raw_slice(Table& h, const ColSlice& s) {
    // A negative corner asks for whole cells, which have no box to size the array by. Empty ranges
    // are left to the cell path as well.
    if (any_negative(s.blc) || any_negative(s.trc) || s.range.count == 0) return Ref();
    const ColumnDesc& cd = s.column.desc();
    // Without a fixed shape the core checks the box against the cells.
    const auto elements = cd.shape && !cd.shape->empty() ? slice_box_elements(cd, s.blc, s.trc, s.inc)
                                                         : box_elements(s.blc, s.trc, s.inc);
    const auto typenum = numpy_typenum(cd.data_type);
    // Without a box size or a dtype there is no array to allocate, so the cell path decides what
    // to return or raise.
    if (!elements || !typenum) return Ref();
    const auto total = checked_mul(s.range.count, *elements);
    if (!total || *total > static_cast<std::uint64_t>(NPY_MAX_INTP)) return Ref();
    std::vector<npy_intp> shape{static_cast<npy_intp>(s.range.count)};
    for (std::size_t j = 0; j < s.blc.size(); ++j) {
        // A missing increment, or one below 2, counts as step 1.
        const std::int64_t step = j < s.inc.size() && s.inc[j] >= 2 ? s.inc[j] : 1;
        // Both corners are inclusive: blc 2, trc 9 and step 3 give 7 / 3 + 1 = 3 elements, at 2, 5
        // and 8.
        shape.push_back(static_cast<npy_intp>((s.trc[j] - s.blc[j]) / step + 1));
    }
    Ref array = new_column_array(*typenum, shape);
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    // The core may still refuse the storage; the array is then dropped and getcolslice reads
    // cells.
    if (!h.core().fill_slice(s.column, s.range.start, s.range.count, s.range.incr, s.blc, s.trc, s.inc, out, gil_hook))
        return Ref();
    return array;
}

Ref getcolslice(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const ColSliceArgs args = colslice_args(h, a);
    return read_whole([&] {
        // The rows are resolved inside the callback, so they match the snapshot that the same call
        // reads from.
        const ColSlice s = colslice_of(h, args);
        if (Ref array = raw_slice(h, s)) return array;
        const Cells cells = without_gil([&] { return read_colslice(h, s.column, s.blc, s.trc, s.inc, s.range); });
        // The range goes along so that an error can name the table row, not the position among the
        // cells.
        return column_to_python(cells, s.range, s.name);
    });
}

namespace {

void getcolslicenp_once(Table& h, const ColSliceArgs& args, PyObject* buf) {
    const ColSlice s = colslice_of(h, args);
    const ColumnDesc& cd = s.column.desc();
    // These cases cut nothing: no box, cells that are not arrays, or a negative corner, which
    // read_colslice also takes as whole cells.
    bool whole = (s.blc.empty() && s.trc.empty()) || !cd.kind.is_array() || any_negative(s.blc) || any_negative(s.trc);
    if (!whole && cd.shape && cd.shape->size() == s.blc.size() && cd.shape->size() == s.trc.size()) {
        // Does the slice cover every axis whole?
        whole = true;
        const std::size_t nd = s.blc.size();
        for (std::size_t j = 0; j < nd && whole; ++j) {
            // The box runs in the reverse order of the stored shape. For a shape of {4, 64}, axis
            // j = 0 has extent 64, so it is whole with blc 0 and trc 63.
            const std::int64_t extent = std::max<std::int64_t>((*cd.shape)[nd - 1 - j], 0);
            const bool step = j < s.inc.size() && s.inc[j] >= 2;
            // One shortened or stepped axis ends the loop and rules out the raw copy, which can
            // only deliver full cells.
            whole = s.blc[j] == 0 && !step && s.trc[j] == extent - 1;
        }
    }
    // A box that covers the cells gives the same values as no box, so the raw copy may stand in
    // for the slice. If the buffer does not qualify, the cell path below fills it.
    if (whole && fill_numpy_raw(h, s.column, s.range.start, s.range.count, s.range.incr, buf) == RawOutcome::Filled)
        return;
    const Cells cells = without_gil([&] { return read_colslice(h, s.column, s.blc, s.trc, s.inc, s.range); });
    fill_buffer_by_dtype(buf, cells, cell_elements_of(cells));
}

}  // namespace

Ref getcolslicenp(PyObject* self, Args& a) {
    Table& h = self_handle(self);
    const ColSliceArgs args = colslice_args(h, a);
    PyObject* buf = a.get("buf");
    // The values go into the caller's buffer, and the method itself returns None.
    read_whole([&] { getcolslicenp_once(h, args, buf); });
    return Ref::borrow(Py_None);
}

Ref rownumbers(PyObject* self) {
    Table& h = self_handle(self);
    ensure_numpy();
    auto array_of = [](const std::vector<std::uint64_t>& rows) {
        const npy_intp len = static_cast<npy_intp>(rows.size());
        // Every element is written: no pass to clear them first.
        Ref array = Ref::check(PyArray_EMPTY(1, const_cast<npy_intp*>(&len), NPY_ULONG, 0));
        void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
        // A long list lands in fresh memory as a rule: its pages are set up
        // in one call (whole huge pages where they fit) instead of a fault
        // a page as the copy reaches them. A short one is mostly in memory
        // the heap had in use already, where the call would cost more.
        if (rows.size() * 8 >= (std::size_t{4} << 20)) {
            advise_huge_pages(data, rows.size() * 8);
            populate_for_write(data, rows.size() * 8);
        }
        // An empty list is not copied, as its data pointer may be null.
        if (len) std::memcpy(data, rows.data(), rows.size() * 8);
        return array;
    };
    // A reference table's rows straight from its view, not through a copy
    // of them; the table held keeps them alive.
    const TableHandle::Inner in = h.core().inner(gil_hook);
    // `in` has to stay in scope until array_of has copied the rows, since they are read in place
    // through it.
    if (const auto* t = std::get_if<TablePtr>(&in); t && (*t)->view()) return array_of((*t)->view()->rows);
    // Tables without a view have no stored list of rows to borrow, so the core supplies one.
    return array_of(h.core().row_numbers(gil_hook));
}

Ref subscript(PyObject* self, PyObject* key) {
    Table& h = self_handle(self);
    // A string key reads the whole column: from row 0, through the last row, with increment 1.
    if (PyUnicode_Check(key)) return getcol_impl(h, utf8_view(key), 0, -1, 1);
    Ref index = Ref::steal(PyNumber_Index(key));
    if (!index) {
        PyErr_Clear();
        raise_type_error("table key must be a column name (str) or a row number (int)");
    }
    // Every cell of the row from one snapshot: none is another column's.
    return read_whole([&] {
        const TableSnapshot t = h.snapshot();
        // A negative key is an error as in getcell; it does not select a row from the end.
        const std::uint64_t r = checked_row(index.get(), t.rows());
        Ref dict = Ref::check(PyDict_New());
        for (std::size_t c = 0; c < t.desc().columns.size(); ++c) {
            // Cells go through the same conversion as in getvarcol, so one without an array is
            // None and the other columns of the row can still be read.
            Ref value = cell_value(read_cell(h, t.column(c), r));
            Ref name = make_str(t.desc().columns[c].name);
            if (PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) throw_python_error();
        }
        return dict;
    });
}

}  // namespace vornakel::py::tables
