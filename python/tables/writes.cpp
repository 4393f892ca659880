// Column writes: putcol (and its twin putcolnp) in its three forms, putvarcol
// and putcolslice.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/storage/json.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/rawfill.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/write_methods.hpp"
#include "python/tables/writes_impl.hpp"

namespace vornakel::py::tables {

namespace {

using Cells = std::vector<RecordValue>;

std::uint64_t clamp_start(std::int64_t startrow) { return startrow < 0 ? 0 : static_cast<std::uint64_t>(startrow); }

std::uint64_t row_at(std::uint64_t start, std::uint64_t offset) {
    return checked_add(start, offset).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::string rows_text(std::uint64_t n) { return fmt::format("{} row{}", n, n == 1 ? "" : "s"); }

// The rows a put is for: nrow when it is 1 or more, else every row of the
// table from the start row on.
std::uint64_t rows_meant(std::int64_t nrow, std::uint64_t start, std::uint64_t table_rows) {
    if (nrow >= 1) return static_cast<std::uint64_t>(nrow);
    return table_rows > start ? table_rows - start : 0;
}

// How many rows a value gives: the length of a sequence (a NumPy array for
// an array column: its first axis; for a scalar column: every element); none
// for a value that is no sequence (a text is one value, not a row per
// character).
std::optional<std::uint64_t> value_rows(const ColumnFacts& facts, PyObject* value) {
    if (is_ndarray(value)) {
        auto* a = reinterpret_cast<PyArrayObject*>(value);
        if (!facts.array) return static_cast<std::uint64_t>(PyArray_SIZE(a));
        if (PyArray_NDIM(a) == 0) return std::nullopt;
        return static_cast<std::uint64_t>(PyArray_DIM(a, 0));
    }
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyDict_Check(value)) return std::nullopt;
    const Py_ssize_t n = PyObject_Length(value);
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(n);
}

// A value of other rows than the put is for would land on rows nobody
// meant (a short array for a selection on the first rows) or leave some
// unwritten: it is refused. A value longer than the rows left in the table
// is left to the run-past-the-end check.
void check_value_rows(std::uint64_t given, std::int64_t nrow, std::uint64_t start, std::uint64_t table_rows) {
    if (nrow >= 1) {
        if (given != static_cast<std::uint64_t>(nrow))
            throw CellValueError(PyExc_ValueError,
                                 fmt::format("it gives {}, not the {} that nrow names", rows_text(given), nrow));
        return;
    }
    const std::uint64_t left = rows_meant(nrow, start, table_rows);
    if (given < left)
        throw CellValueError(PyExc_ValueError, fmt::format("it gives {}, not the {} the table has from row {} on "
                                                           "(give nrow to write fewer)",
                                                           rows_text(given), rows_text(left), start));
}

// The rows of a value for a put, checked against the rows the put is for.
std::uint64_t rows_of_value(const ColumnFacts& facts, PyObject* value, std::int64_t nrow, std::uint64_t start,
                            std::uint64_t table_rows) {
    const auto given = value_rows(facts, value);
    if (!given && nrow < 1)
        throw CellValueError(PyExc_TypeError, "it is not a sequence of one value per row, and nrow does not say how "
                                              "many rows it is for");
    const std::uint64_t n = given.value_or(1);
    check_value_rows(n, nrow, start, table_rows);
    return n;
}

// ---------------------------------------------------------------- bulk form

// The value as put_bulk_block takes it, when it is a NumPy array of
// numbers of the rows and cell shape the put is for: its values in the
// column's own element type, in the machine's byte order and row-major,
// made as the cell path makes them (the same refusals, then NumPy's cast),
// with at most one copy. Null for any other value, which the cell path
// takes as given.
Ref bulk_array(const ColumnFacts& facts, PyObject* value, std::uint64_t rows) {
    if (facts.record || !is_ndarray(value)) return {};
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    const auto typenum = numpy_typenum(element_type(facts.type));
    const char kind = PyArray_DESCR(a)->kind;
    const bool numbers = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
    if (!typenum || !numbers || PyArray_NDIM(a) < 1 || static_cast<std::uint64_t>(PyArray_DIM(a, 0)) != rows)
        return {};
    if (!facts.array && PyArray_NDIM(a) != 1) return {};
    if (facts.array) {
        // Only the column's fixed shape goes as a block: a copy for any
        // other would be made for nothing.
        if (!facts.shape || facts.shape->empty()) return {};
        const std::vector<std::uint32_t> cell = numpy_shape(*facts.shape);
        if (cell.size() != static_cast<std::size_t>(PyArray_NDIM(a) - 1)) return {};
        for (std::size_t k = 0; k < cell.size(); ++k)
            if (PyArray_DIM(a, static_cast<int>(k) + 1) != static_cast<npy_intp>(cell[k])) return {};
    }
    if (!PyArray_EquivTypenums(PyArray_TYPE(a), *typenum)) refuse_lossy_numpy_cast(value, facts);
    return native_array(a, typenum);
}

// Puts an array bulk_array made as one typed block of the edit buffer: a
// copy of its bytes, no value per cell. False, with nothing put, when the
// buffer cannot hold the cells so; the caller puts them as cells then.
bool put_bulk_block(Table& h, const ColumnFacts& facts, const ColumnSnapshot& column, PyArrayObject* a,
                    std::uint64_t start, std::uint64_t rows) {
    std::vector<std::uint32_t> shape;
    for (int k = 1; k < PyArray_NDIM(a); ++k) shape.push_back(static_cast<std::uint32_t>(PyArray_DIM(a, k)));
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcol");
    const WriteStatePtr state = writable_state(h);
    const DataType type = element_type(facts.type);
    const void* bytes = PyArray_DATA(a);
    return without_gil([&] { return state->put_block(column.at, start, rows, type, shape, facts.array, bytes); });
}

// The rows of a write of `count` cells from `start` must all be in the
// table: a write that runs past the end stores nothing.
void check_rows(std::string_view method, std::uint64_t start, std::uint64_t count, std::uint64_t nrow) {
    if (count == 0 || (start < nrow && count <= nrow - start)) return;
    if (count == 1) raise(TableErrorClass::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", start, nrow));
    raise(TableErrorClass::RowOutOfRange,
          fmt::format("{}: {} rows from row {} run past the end of the table (it has {} rows)", method, count, start, nrow));
}

void put_bulk(Table& h, std::string_view method, const ColumnSnapshot& column, PyObject* value, std::uint64_t start,
              std::int64_t nrow) {
    const ColumnFacts facts = column_facts(column.desc());
    const std::uint64_t table_rows = column.rows();
    const std::uint64_t meant = std::max<std::uint64_t>(rows_meant(nrow, start, table_rows), 1);
    const std::uint64_t rows = at_cell_place({method, facts, start, meant}, value,
                                             [&] { return rows_of_value(facts, value, nrow, start, table_rows); });
    const CellPlace place{method, facts, start, rows};
    const Ref bulk = at_cell_place(place, value, [&] { return bulk_array(facts, value, rows); });
    if (bulk && put_bulk_block(h, facts, column, reinterpret_cast<PyArrayObject*>(bulk.get()), start, rows)) return;
    Cells cells = at_cell_place(place, value, [&] {
        Cells out = value_to_cells(facts, bulk ? bulk.get() : value, rows, false);
        if (!out.empty() && out.size() != rows)
            throw CellValueError(PyExc_ValueError,
                                 fmt::format("it gives {} values for {}", out.size(), rows_text(rows)));
        return out;
    });
    const WriteStatePtr state = writable_state(h);
    if (cells.empty()) return;
    at_cell_place(place, value, [&] {
        without_gil([&] {
            state->edit_cells([&](WritableTable& edit) {
                const std::size_t c = write_position(edit, column.at);
                check_rows(method, start, cells.size(), edit.nrow);
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    check_cell_fits(edit.desc->columns[c], cells[i], start + i);
                    edit.check_flushable(PlannedEdit::cell(c, start + i, cells[i]));
                }
                for (std::size_t i = 0; i < cells.size(); ++i) edit.putcell(c, start + i, std::move(cells[i]));
            });
        });
    });
}

// ---------------------------------------------------------------- dictionary forms

void put_string_array(Table& h, const ColumnSnapshot& column, PyObject* value, std::uint64_t start,
                      std::int64_t nrow) {
    const ColumnFacts facts = column_facts(column.desc());
    RecordValue v = at_cell_place({"putcol", facts, start, 1}, value,
                                  [&] { return pyobject_to_record(value, ArrayOrder::Cell); });
    auto* array = v.if_<ArrayValue>();
    auto* texts = array ? std::get_if<std::vector<std::string>>(&array->data) : nullptr;
    const std::uint64_t rows = array && !array->shape.empty() ? array->shape.front() : 1;
    at_cell_place({"putcol", facts, start, rows}, value, [&] {
        if (!texts) throw CellValueError(PyExc_TypeError, "its 'array' must hold str");
        if (array->shape.empty()) throw CellValueError(PyExc_ValueError, "its shape is empty");
        const std::vector<std::uint32_t> cell_shape(array->shape.begin() + 1, array->shape.end());
        std::uint64_t k = 1;
        for (std::uint32_t d : cell_shape) k = checked_mul<std::uint64_t>(k, d).value_or(UINT64_MAX);
        const auto needed = checked_mul<std::uint64_t>(rows, k);
        // Strings past the shape would be dropped without a word.
        if (!needed || *needed != texts->size())
            throw CellValueError(PyExc_ValueError, element_count_text(texts->size(), needed.value_or(UINT64_MAX),
                                                                      true, array->shape));
        check_value_rows(rows, nrow, start, column.rows());
        std::vector<std::pair<std::uint64_t, RecordValue>> cells;
        cells.reserve(static_cast<std::size_t>(rows));
        for (std::uint64_t i = 0; i < rows; ++i) {
            const auto first = texts->begin() + static_cast<std::ptrdiff_t>(i * k);
            std::vector<std::string> cell(std::make_move_iterator(first),
                                          std::make_move_iterator(first + static_cast<std::ptrdiff_t>(k)));
            cells.emplace_back(row_at(start, i), RecordValue(ArrayValue{cell_shape, std::move(cell)}));
        }
        put_cells_all_or_none(h, column, std::move(cells));
    });
}

// The row number of a key once its r (putcol: exactly one; putvarcol: every
// leading one) is removed: an optional "+" and ASCII digits within 64 bits.
std::uint64_t row_number(std::string_view key, std::string_view rest) {
    std::string_view digits = rest;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    const auto n = all_digits ? parse_u64(digits) : std::nullopt;
    if (!n) raise_value_error(fmt::format("bad row key {}", key));
    return *n;
}

struct RowEntry {
    std::uint64_t number;
    Ref value;
    std::string key;
};

std::vector<RowEntry> row_entries(PyObject* dict, bool varcol) {
    std::vector<RowEntry> entries;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) raise_type_error(fmt::format("row keys must be str, not {}", type_name(k)));
        const std::string key(utf8_view(k));
        std::string_view rest = key;
        if (varcol) {
            while (!rest.empty() && rest.front() == 'r') rest.remove_prefix(1);
        } else {
            if (rest.empty() || rest.front() != 'r') continue;
            rest.remove_prefix(1);
        }
        entries.push_back({row_number(key, rest), Ref::borrow(v), key});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RowEntry& a, const RowEntry& b) { return a.number < b.number; });
    return entries;
}

// The rows a row-keyed write addresses: from the start row, `nrow` of them
// when it is 1 or more, else every row to the end of the table; the key
// numbered `base` names the start row.
struct KeyedRows {
    std::string_view method;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t base;
};

KeyedRows keyed_rows(std::uint64_t table_rows, std::string_view method, std::uint64_t start, std::int64_t nrow,
                     std::uint64_t base) {
    std::uint64_t end = table_rows;
    if (nrow >= 1) end = std::min(end, row_at(start, static_cast<std::uint64_t>(nrow)));
    return {method, start, std::max(start, end), base};
}

// A key naming a row outside them would silently write another row, or
// none: it is refused before anything is stored.
std::uint64_t keyed_row(const KeyedRows& rows, const RowEntry& e) {
    const std::uint64_t span = rows.end - rows.start;
    if (e.number >= rows.base && e.number - rows.base < span) return rows.start + (e.number - rows.base);
    if (span == 0)
        raise(TableErrorClass::RowOutOfRange, fmt::format("{}: row key {} is outside the table: it has no rows from "
                                                          "row {} on",
                                                          rows.method, e.key, rows.start));
    raise(TableErrorClass::RowOutOfRange, fmt::format("{}: row key {} is outside rows {} to {} (keys r{} to r{})",
                                                      rows.method, e.key, rows.start, rows.end - 1, rows.base,
                                                      rows.base + span - 1));
}

// Every entry is converted, and every row and cell checked, before the
// first cell is stored: a bad entry anywhere stores nothing.
void put_entries(Table& h, const ColumnSnapshot& column, PyObject* dict, const std::vector<RowEntry>& entries,
                 const KeyedRows& rows) {
    (void)writable_state(h);
    for (const RowEntry& e : entries) (void)keyed_row(rows, e);
    const ColumnFacts facts = column_facts(column.desc());
    std::vector<std::pair<std::uint64_t, RecordValue>> cells;
    cells.reserve(entries.size());
    for (const RowEntry& e : entries) {
        const std::uint64_t row = keyed_row(rows, e);
        Cells converted = at_cell_place({rows.method, facts, row, 1}, e.value.get(), [&] {
            Cells out = value_to_cells(facts, e.value.get(), 1, true);
            if (out.empty()) no_cell();
            return out;
        });
        cells.emplace_back(row, std::move(converted.back()));
    }
    // The entries come sorted by row.
    const std::uint64_t first = cells.empty() ? rows.start : cells.front().first;
    const std::uint64_t last = cells.empty() ? rows.start : cells.back().first;
    at_cell_place({rows.method, facts, first, last - first + 1}, dict,
                  [&] { put_cells_all_or_none(h, column, std::move(cells)); });
}

Ref putcol_impl(Table& h, Args& a) {
    const std::string_view column = a.str("column");
    PyObject* value = a.get("value");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    const ColumnSnapshot c = h.column(column);
    const std::uint64_t start = clamp_start(startrow);
    if (PyDict_Check(value)) {
        Ref shape_key = make_str("shape"), array_key = make_str("array");
        const int has_shape = PyDict_Contains(value, shape_key.get());
        if (has_shape < 0) throw_python_error();
        const int has_array = has_shape ? PyDict_Contains(value, array_key.get()) : 0;
        if (has_array < 0) throw_python_error();
        if (has_shape && has_array) {
            put_string_array(h, c, value, start, nrow);
        } else {
            put_entries(h, c, value, row_entries(value, false), keyed_rows(c.rows(), "putcol", start, nrow, 0));
        }
    } else {
        put_bulk(h, "putcol", c, value, start, nrow);
    }
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------- putcolslice

float narrow(double d) {
    constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;  // FLT_MAX plus half an ulp
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d >= overflow) return std::numeric_limits<float>::infinity();
    if (d <= -overflow) return -std::numeric_limits<float>::infinity();
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

template <class T>
constexpr bool is_int = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool is_real = std::is_floating_point_v<T>;
template <class T>
constexpr bool is_cplx = std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>;

// Whether an element of type S is stored in a cell of element type D: the
// numeric conversions of a scalar cast (integers keep their low bits, reals
// and complex values narrow), nothing across to or from Bool.
template <class D, class S>
constexpr bool convertible() {
    if constexpr (std::is_same_v<D, bool>) return std::is_same_v<S, bool>;
    else if constexpr (is_int<D>) return is_int<S>;
    else if constexpr (is_real<D>) return is_int<S> || is_real<S>;
    else if constexpr (is_cplx<D>) return is_int<S> || is_real<S> || is_cplx<S>;
    else return false;
}

template <class D, class S>
D convert(const S& v) {
    if constexpr (std::is_same_v<D, S>) {
        return v;
    } else if constexpr (is_int<D>) {
        return static_cast<D>(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<D, float>) {
        if constexpr (std::is_same_v<S, double>) return narrow(v);
        else return static_cast<float>(v);
    } else if constexpr (std::is_same_v<D, double>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, Complex>) {
        if constexpr (std::is_same_v<S, DComplex>) return Complex(narrow(v.real()), narrow(v.imag()));
        else if constexpr (std::is_same_v<S, double>) return Complex(narrow(v), 0.0f);
        else return Complex(static_cast<float>(v), 0.0f);
    } else {
        static_assert(std::is_same_v<D, DComplex>);
        if constexpr (std::is_same_v<S, Complex>) return DComplex(v.real(), v.imag());
        else return DComplex(static_cast<double>(v), 0.0);
    }
}

template <class S>
std::vector<S> flat_elements(PyArrayObject* a) {
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcolslice");
    std::vector<S> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) {
        if constexpr (std::is_same_v<S, bool>) out.push_back(read_element<std::uint8_t>(p) != 0);
        else out.push_back(read_element<S>(p));
    });
    return out;
}

// Calls f(std::vector<S>) with the value's elements; false for a value that
// is not a NumPy array of a dtype with a table element type.
template <class F>
bool with_value_elements(PyObject* value, F&& f) {
    if (!is_ndarray(value)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    return with_numpy_element<takes_values>(a, [&]<class S>(S) { f(flat_elements<S>(a)); });
}

std::string corners_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// The content of a row's cell as read (null: the storage could not give
// it) as an array to write into; a cell that holds no array gives the
// zero-filled cell of a fixed-shape column.
ArrayValue slice_target(const ColumnDesc& desc, std::uint64_t row, RecordValue* read) {
    if (read)
        if (auto* a = read->if_<ArrayValue>(); a && !(a->shape.empty() && a->size() == 0)) return std::move(*a);
    if (desc.shape && !desc.shape->empty()) return default_cell_value(desc).as<ArrayValue>();
    throw CellValueError(PyExc_ValueError, "it holds no array to write a slice into", row);
}

template <class S>
void put_slices(Table& h, std::string_view column, const std::vector<S>& elems, const std::vector<std::uint32_t>& s,
                const std::vector<std::int64_t>& b, const std::vector<std::int64_t>& t, std::uint64_t start,
                std::uint64_t rows) {
    const std::size_t n = s.size();
    std::size_t k = 1;
    for (std::uint32_t e : s) k *= e;
    if (k == 0) return;
    const std::uint64_t value_rows = elems.size() / k;
    // Rows the value gives no elements for are left as they are.
    const std::uint64_t count = std::min(rows, value_rows);
    std::vector<std::size_t> index(n);
    // The cells as they stand are read from the column of that name, the
    // slice is put into them and they are stored only into that column as
    // it was read (WriteTo::AsFound), under one hold of the table: another
    // thread's removal of rows comes before or after, never between the
    // read of a row and its store. All is done again from a new snapshot
    // when another thread removed or added columns meanwhile, so that a
    // column added under the same name never gets the old one's elements
    // outside the slice. Every row's cell is made before the first is
    // stored: all or none.
    const WriteStatePtr state = writable_state(h);
    if (count == 0) return;
    read_whole([&] {
        const ColumnSnapshot cs = h.column(column);
        state->change_cells(cs.at, start, count, [&](const ColumnDesc& desc, std::uint64_t r, RecordValue* read) {
            const std::uint64_t i = r - start;
            ArrayValue cell = slice_target(desc, r, read);
            bool fit = cell.shape.size() == n;
            for (std::size_t ax = 0; fit && ax < n; ++ax) fit = t[ax] < static_cast<std::int64_t>(cell.shape[ax]);
            if (!fit)
                throw CellValueError(PyExc_ValueError,
                                     fmt::format("the slice {}..{} does not fit its cell, of shape {}", corners_text(b),
                                                 corners_text(t), shape_text(cell.shape)),
                                     r);
            std::visit(
                [&]<class D>(std::vector<D>& out) {
                    if constexpr (!convertible<D, S>()) {
                        RecordValue probe = S{};
                        throw CellValueError(PyExc_TypeError,
                                             fmt::format("elements of type {} do not go in it", cell_kind_name(probe)));
                    } else {
                        // Row-major strides of the cell.
                        std::vector<std::size_t> stride(n, 1);
                        for (std::size_t ax = n; ax-- > 1;) stride[ax - 1] = stride[ax] * cell.shape[ax];
                        std::fill(index.begin(), index.end(), 0);
                        const std::size_t from = static_cast<std::size_t>(i) * k;
                        for (std::size_t j = 0; j < k; ++j) {
                            std::size_t at = 0;
                            for (std::size_t ax = 0; ax < n; ++ax)
                                at += (static_cast<std::size_t>(b[ax]) + index[ax]) * stride[ax];
                            if constexpr (is_int<D> && is_int<S>) {
                                if (!std::in_range<D>(elems[from + j]))
                                    throw CellValueError(PyExc_OverflowError,
                                                         fmt::format("{} does not fit in a value of type {}",
                                                                     elems[from + j], value_type_word(desc.data_type)),
                                                         r);
                            }
                            if (at < out.size()) out[at] = convert<D>(static_cast<S>(elems[from + j]));
                            for (std::size_t ax = n; ax-- > 0;) {
                                if (++index[ax] < s[ax]) break;
                                index[ax] = 0;
                            }
                        }
                    }
                },
                cell.data);
            RecordValue made(std::move(cell));
            check_cell_fits(desc, made, r);
            return made;
        }, gil_hook);
    });
}

// Rows of a slice put read, changed and handed to the edit buffer at once.
constexpr std::uint64_t slice_block_bytes = std::uint64_t{8} << 20;
// Pending bytes of a slice put past which the buffer is written out, so
// that a slice over every row of a big column holds a bounded part of it.
constexpr std::uint64_t slice_spill_bytes = std::uint64_t{64} << 20;

// Whether putcolslice stores each element of the array as NumPy's cast to
// the column's dtype `to` stores it, with nothing to refuse: the same
// numbers in either byte order, or numbers that convert() takes without a
// check (integers and reals into reals, those and complex values into
// complex ones, integers into an integer type that holds all of theirs).
// False for a dtype put_slices takes no elements of.
bool slice_cast_plain(PyArrayObject* a, int to) {
    const auto row = numpy_row_of_dtype(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    if (!row || row->use != NumpyUse::Value) return false;
    const int from = row->typenum;
    if (PyArray_EquivTypenums(from, to)) return true;
    if (PyTypeNum_ISBOOL(from) || PyTypeNum_ISBOOL(to)) return false;
    if (PyTypeNum_ISCOMPLEX(to)) return true;
    if (PyTypeNum_ISFLOAT(to)) return !PyTypeNum_ISCOMPLEX(from);
    return PyTypeNum_ISINTEGER(from) && PyArray_CanCastSafely(from, to);
}

// A slice of a fixed-shape number column from a NumPy array whose elements
// go in as slice_cast_plain says: a block of rows at a time, the block's
// cells read as bytes, the slice copied over them, and the block put as one
// typed block, with the buffer written out every few blocks. An array of
// another dtype, byte order or layout than the column's row-major one is
// converted first (native_array). False, with nothing put, where the value or the column takes the
// cell path (which reports what is wrong with them).
bool put_slices_in_blocks(Table& h, const ColumnSnapshot& column, PyObject* value,
                          const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                          std::uint64_t start, std::int64_t nrow) {
    const std::uint64_t table_rows = column.rows();
    if (!is_ndarray(value)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(value);
    const int ndim = PyArray_NDIM(arr);
    if (ndim < 2) return false;
    const ColumnDesc& cd = column.desc();
    if (!cd.kind.is_array() || !cd.shape || cd.shape->size() != static_cast<std::size_t>(ndim - 1)) return false;
    const auto typenum = raw_typenum(cd);
    if (!typenum || !slice_cast_plain(arr, *typenum) || blc.size() != cd.shape->size() ||
        trc.size() != cd.shape->size())
        return false;
    const std::size_t n = cd.shape->size();
    // Axes slowest first, as the value gives them.
    std::vector<std::uint32_t> cell(n), s(n);
    std::vector<std::int64_t> b(n), t(n);
    for (std::size_t ax = 0; ax < n; ++ax) {
        const std::int64_t extent = (*cd.shape)[n - 1 - ax];
        if (extent <= 0 || extent > static_cast<std::int64_t>(UINT32_MAX)) return false;
        cell[ax] = static_cast<std::uint32_t>(extent);
        const npy_intp d = PyArray_DIM(arr, static_cast<int>(ax) + 1);
        if (d <= 0 || d > static_cast<npy_intp>(UINT32_MAX)) return false;
        s[ax] = static_cast<std::uint32_t>(d);
        b[ax] = std::max<std::int64_t>(blc[ax], 0);
        t[ax] = trc[ax] >= 0 ? trc[ax] : b[ax] + static_cast<std::int64_t>(s[ax]) - 1;
        if (t[ax] - b[ax] + 1 != static_cast<std::int64_t>(s[ax]) || t[ax] >= extent) return false;
    }
    const auto rows = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
    if (rows == 0 || start >= table_rows || rows > table_rows - start) return false;
    check_value_rows(rows, nrow, start, table_rows);

    const auto esize = static_cast<std::uint64_t>(block_element_bytes(cd.data_type));
    std::uint64_t cell_elements = 1, slice_elements = 1;
    for (std::size_t ax = 0; ax < n; ++ax) {
        cell_elements *= cell[ax];
        slice_elements *= s[ax];
    }
    const std::uint64_t cell_bytes = cell_elements * esize;
    const std::uint64_t run = s[n - 1];  // elements copied at once
    std::vector<std::uint64_t> stride(n, 1);  // of the cell, in elements
    for (std::size_t ax = n - 1; ax-- > 0;) stride[ax] = stride[ax + 1] * cell[ax + 1];
    // Block boundaries fall on multiples of a power of two of rows, as tile
    // boundaries do, so that no tile is written out twice.
    const std::uint64_t block = std::bit_floor(std::max<std::uint64_t>(1, slice_block_bytes / cell_bytes));

    ArrayClaim claim(arr, ArrayClaim::Mode::Shared, "putcolslice");
    // Rows are taken from a plain ndarray view of the value: a subclass's
    // own slicing could give anything but the rows its buffer holds.
    Ref plain = Ref::check(PyArray_View(arr, nullptr, &PyArray_Type));
    // A row-major value is converted a block of rows at a time; one laid
    // out otherwise is converted whole, as a block of its rows lies spread
    // over all of it.
    Ref whole;
    if (!PyArray_IS_C_CONTIGUOUS(arr)) whole = native_array(reinterpret_cast<PyArrayObject*>(plain.get()), typenum);
    auto* rows_from = reinterpret_cast<PyArrayObject*>(whole ? whole.get() : plain.get());
    const bool convert_blocks =
        !whole && !(PyArray_EquivTypenums(PyArray_TYPE(arr), *typenum) && PyArray_ISNOTSWAPPED(arr));
    const auto rows_of_block = [&](std::uint64_t i0, std::uint64_t m) {
        return Ref::check(PySequence_GetSlice(reinterpret_cast<PyObject*>(rows_from), static_cast<Py_ssize_t>(i0),
                                              static_cast<Py_ssize_t>(i0 + m)));
    };
    const WriteStatePtr state = writable_state(h);
    std::vector<std::uint8_t> buf;
    std::vector<std::uint32_t> idx(n);
    std::uint64_t pending = 0;
    for (std::uint64_t i0 = 0; i0 < rows;) {
        const std::uint64_t r0 = start + i0;
        const std::uint64_t m = std::min(block - r0 % block, rows - i0);
        buf.resize(static_cast<std::size_t>(m * cell_bytes));
        // The block's rows of the value as the column's elements.
        Ref converted;
        if (convert_blocks)
            converted = native_array(reinterpret_cast<PyArrayObject*>(rows_of_block(i0, m).get()), typenum);
        const auto* src = reinterpret_cast<const std::uint8_t*>(
            converted ? PyArray_BYTES(reinterpret_cast<PyArrayObject*>(converted.get()))
                      : PyArray_BYTES(rows_from) + i0 * slice_elements * esize);
        // The block's cells are read from the column of that name as it
        // stands, the slice is copied over them and they are stored only
        // into that column as it was read (WriteTo::AsFound), all under one
        // hold of the table: another thread's removal of rows comes before
        // or after, never between the read of a row and its store, and
        // when another thread removed or added columns meanwhile all is
        // done again from a new snapshot, so that a column added under the
        // same name never gets the old one's elements outside the slice.
        // One that no longer stores its cells as `cd` says takes the cell
        // path.
        enum class Block { Put, CellPath, Refused };
        const Block done = read_whole([&] {
            const ColumnSnapshot now = h.column(cd.name);
            if (!same_cells(now.desc(), cd)) return Block::CellPath;
            const SharedTable::BlockChange changed = state->change_block(
                now.at, r0, m, cd.data_type, cell, buf, [&](std::span<std::uint8_t> cells) {
                    for (std::uint64_t j = 0; j < m; ++j) {
                        const std::uint8_t* from = src + j * slice_elements * esize;
                        std::uint8_t* cell_at = cells.data() + j * cell_bytes;
                        std::fill(idx.begin(), idx.end(), 0);
                        for (std::uint64_t copied = 0; copied < slice_elements; copied += run) {
                            std::uint64_t at = 0;
                            for (std::size_t ax = 0; ax < n; ++ax)
                                at += (static_cast<std::uint64_t>(b[ax]) + idx[ax]) * stride[ax];
                            std::memcpy(cell_at + at * esize, from + copied * esize,
                                        static_cast<std::size_t>(run * esize));
                            for (std::size_t ax = n - 1; ax-- > 0;) {
                                if (++idx[ax] < s[ax]) break;
                                idx[ax] = 0;
                            }
                        }
                    }
                }, gil_hook);
            if (changed == SharedTable::BlockChange::Unread) return Block::CellPath;
            return changed == SharedTable::BlockChange::Put ? Block::Put : Block::Refused;
        });
        if (done == Block::CellPath) {
            // Cells the bytes do not give: the cell path takes these rows
            // (all of them when none was put yet).
            if (i0 == 0) return false;
            const Ref part = converted ? converted : rows_of_block(i0, m);
            const bool taken = with_value_elements(part.get(), [&]<class S>(const std::vector<S>& elems) {
                put_slices(h, cd.name, elems, s, b, t, r0, m);
            });
            if (!taken) throw CellValueError(PyExc_TypeError, "no column holds its dtype");
            i0 += m;
            continue;
        }
        if (done == Block::Refused) {
            if (i0 == 0) return false;
            throw CellValueError(PyExc_RuntimeError, "the edit buffer refused a block of its rows");
        }
        pending += m * cell_bytes;
        if (pending >= slice_spill_bytes) {
            state->flush_own_edits(gil_hook);
            pending = 0;
        }
        i0 += m;
    }
    return true;
}

}  // namespace

Ref putcol(PyObject* self, Args& a) { return putcol_impl(handle_of(self), a); }

Ref putvarcol(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string_view column = a.str("column");
    PyObject* rows = a.dict("rows");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    const ColumnSnapshot c = h.column(column);
    const std::vector<RowEntry> entries = row_entries(rows, true);
    if (entries.empty()) return Ref::borrow(Py_None);
    // The keys count from 1, as getvarcol gives them: r1 is the start row.
    put_entries(h, c, rows, entries, keyed_rows(c.rows(), "putvarcol", clamp_start(startrow), nrow, 1));
    return Ref::borrow(Py_None);
}

Ref putcolslice(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string_view column = a.str("column");
    PyObject* value = a.get("value");
    if (a.is_none("blc")) a.type_error("blc", "a sequence of int");
    if (a.is_none("trc")) a.type_error("trc", "a sequence of int");
    const std::vector<std::int64_t> blc = *a.i64_sequence_or_none("blc");
    const std::vector<std::int64_t> trc = *a.i64_sequence_or_none("trc");
    const std::int64_t startrow = a.i64("startrow");
    const std::int64_t nrow = a.i64("nrow");
    const ColumnSnapshot c = h.column(column);
    const std::uint64_t start = clamp_start(startrow);
    const ColumnFacts facts = column_facts(c.desc());
    const bool whole = trc.size() == blc.size() && std::all_of(blc.begin(), blc.end(), [](auto v) { return v <= 0; }) &&
                       std::all_of(trc.begin(), trc.end(), [](auto v) { return v < 0; });
    if (whole) {
        put_bulk(h, "putcolslice", c, value, start, nrow);
        return Ref::borrow(Py_None);
    }

    const std::uint64_t table_rows = c.rows();
    const std::uint64_t meant = std::max<std::uint64_t>(rows_meant(nrow, start, table_rows), 1);
    at_cell_place({"putcolslice", facts, start, meant}, value, [&] {
        if (put_slices_in_blocks(h, c, value, blc, trc, start, nrow)) return;
        // Elements in the other byte order hold the same numbers: the slice
        // is written from their copy in the machine's order.
        Ref native;
        if (is_ndarray(value) && byte_swapped(reinterpret_cast<PyArrayObject*>(value)))
            native = native_array(reinterpret_cast<PyArrayObject*>(value));
        PyObject* elements = native ? native.get() : value;
        const bool taken = with_value_elements(elements, [&]<class S>(const std::vector<S>& elems) {
            auto* arr = reinterpret_cast<PyArrayObject*>(elements);
            if (PyArray_NDIM(arr) == 0) throw CellValueError(PyExc_ValueError, "it has no axes");
            std::vector<std::uint32_t> s;
            for (int ax = 1; ax < PyArray_NDIM(arr); ++ax) s.push_back(static_cast<std::uint32_t>(PyArray_DIM(arr, ax)));
            if (blc.size() != s.size() || trc.size() != s.size())
                throw CellValueError(PyExc_ValueError,
                                     fmt::format("blc and trc need {} entries, one per cell axis of the value", s.size()));
            std::vector<std::int64_t> b(s.size()), t(s.size());
            for (std::size_t ax = 0; ax < s.size(); ++ax) {
                b[ax] = std::max<std::int64_t>(blc[ax], 0);
                t[ax] = trc[ax] >= 0 ? trc[ax] : b[ax] + static_cast<std::int64_t>(s[ax]) - 1;
                if (t[ax] - b[ax] + 1 != static_cast<std::int64_t>(s[ax]))
                    throw CellValueError(PyExc_ValueError,
                                         fmt::format("its cells, of shape {}, do not match the slice {}..{}",
                                                     shape_text(s), corners_text(b), corners_text(t)));
            }
            const auto rows = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
            check_value_rows(rows, nrow, start, table_rows);
            if (!facts.array) throw CellValueError(PyExc_TypeError, "a slice goes only in an array column");
            put_slices(h, column, elems, s, b, t, start, rows);
        });
        if (taken) return;
        if (!is_ndarray(value)) throw CellValueError(PyExc_TypeError, "a slice is written from a NumPy array");
        throw CellValueError(PyExc_TypeError, "no column holds its dtype");
    });
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
