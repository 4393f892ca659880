// Python values into cells of one column, the check of one cell against its
// column, the buffered store of one cell, and the method `putcell`.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/to_record.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/reads_impl.hpp"
#include "python/tables/write_methods.hpp"
#include "python/tables/writes_impl.hpp"

namespace vornakel::py::tables {

namespace {

using Cells = std::vector<RecordValue>;

// ---------------------------------------------------------------- Python helpers

// An attribute, or null when reading it fails (the error is dropped).
Ref attr_or_null(PyObject* o, const char* name) {
    Ref r = Ref::steal(PyObject_GetAttrString(o, name));
    if (!r) PyErr_Clear();
    return r;
}

std::string str_of(PyObject* o) {
    Ref s = Ref::check(PyObject_Str(o));
    return std::string(utf8_view(s.get()));
}

// The name of the dtype's row in the NumPy table, byte order aside; none for
// a dtype without a row.
std::optional<std::string_view> dtype_name(PyObject* dtype) {
    const auto row = numpy_row_of_dtype(dtype);
    return row ? std::optional(row->name) : std::nullopt;
}

// value.astype(name) unless its dtype already has that name.
Ref astype_unless(Ref value, std::string_view name) {
    Ref dtype = Ref::check(PyObject_GetAttrString(value.get(), "dtype"));
    if (dtype_name(dtype.get()) == name) return value;
    const std::string n(name);
    return Ref::check(PyObject_CallMethod(value.get(), "astype", "s", n.c_str()));
}

// ---------------------------------------------------------------- NumPy arrays

template <class E>
E element_at(const char* p) {
    if constexpr (std::is_same_v<E, bool>) {
        return read_element<std::uint8_t>(p) != 0;
    } else {
        return read_element<E>(p);
    }
}

// The elements of one cell: `count` elements at `base` over `nd` axes; a
// row-major contiguous block is copied in one piece.
template <class E>
std::vector<E> cell_elements(const char* base, int nd, const npy_intp* dims, const npy_intp* strides,
                             std::size_t count, bool contiguous) {
    std::vector<E> out;
    if (contiguous) {
        out.resize(count);
        if constexpr (std::is_same_v<E, bool>) bools_into_vector(reinterpret_cast<const std::uint8_t*>(base), count, out, 0);
        else if (count) std::memcpy(out.data(), base, count * sizeof(E));
        return out;
    }
    out.reserve(count);
    for_each_element_at(base, nd, dims, strides, [&](const char* p) { out.push_back(element_at<E>(p)); });
    return out;
}

// The text of one element of an object array bound for a String cell. None
// is the empty text; anything else that is not a str cannot be stored.
std::string object_text(PyObject* item) {
    if (item == Py_None) return {};
    if (!item || !PyUnicode_Check(item))
        throw CellValueError(PyExc_TypeError,
                             fmt::format("an element is of type {}, not str", item ? type_name(item) : "NULL"));
    return std::string(utf8_view(item));
}

// Splits an array for an array column into at most `rows` cells, each an
// Array of element type E (std::string: an object array read as texts).
template <class E>
Cells split_cells(PyArrayObject* a, std::uint64_t rows, bool single_cell) {
    const int nd = PyArray_NDIM(a);
    if (nd == 0 || rows == 0) return {};
    const npy_intp* dims = PyArray_DIMS(a);
    // A cell may have an axis of length 0: it holds no elements, but it is a
    // cell of that shape. Only an array without rows gives no cell.
    if (!single_cell && dims[0] == 0) return {};
    const npy_intp* strides = PyArray_STRIDES(a);
    const int first = single_cell ? 0 : 1;
    std::vector<std::uint32_t> shape;
    std::size_t length = 1;
    for (int k = first; k < nd; ++k) {
        shape.push_back(static_cast<std::uint32_t>(dims[k]));
        length *= static_cast<std::size_t>(dims[k]);
    }
    const std::uint64_t available = single_cell ? 1 : static_cast<std::uint64_t>(dims[0]);
    const std::uint64_t count = std::min(rows, available);
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcol");
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(a);
    const char* data = PyArray_BYTES(a);
    const npy_intp itemsize = PyArray_ITEMSIZE(a);
    Cells out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const char* base = data + static_cast<npy_intp>(i) * (contiguous ? static_cast<npy_intp>(length) * itemsize
                                                                         : (single_cell ? 0 : strides[0]));
        if constexpr (std::is_same_v<E, std::string>) {
            std::vector<std::string> texts;
            texts.reserve(length);
            for_each_element_at(base, nd - first, dims + first, strides + first,
                                [&](const char* p) { texts.push_back(object_text(read_element<PyObject*>(p))); });
            out.emplace_back(ArrayValue{shape, std::move(texts)});
        } else {
            out.emplace_back(
                ArrayValue{shape, cell_elements<E>(base, nd - first, dims + first, strides + first, length, contiguous)});
        }
    }
    return out;
}

// Every element of an array as one scalar cell, in row-major order.
template <class E>
Cells scalar_cells(PyArrayObject* a) {
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcol");
    Cells out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) { out.emplace_back(element_at<E>(p)); });
    return out;
}

// Calls f(E{}) with the element type that the array's dtype is taken as
// (std::string for an object array of texts); false for a dtype without one.
template <class F>
bool with_element_type(PyArrayObject* a, F&& f) {
    return with_numpy_element<takes_values | takes_texts>(a, std::forward<F>(f));
}

PyArrayObject* as_array(PyObject* o) { return is_ndarray(o) ? reinterpret_cast<PyArrayObject*>(o) : nullptr; }

Cells array_column_cells(const ColumnFacts& column, Ref value, std::optional<std::string_view> col_dtype,
                         std::uint64_t rows, bool single_cell) {
    if (PyDict_Check(value.get())) {
        Cells out;
        out.push_back(py_to_string_array(value.get(), ArrayOrder::Cell));
        return out;
    }
    if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
        Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
        // "(O)": with "O" a tuple would be taken as asarray's argument list.
        value = Ref::check(PyObject_CallMethod(numpy.get(), "asarray", "(O)", value.get()));
        refuse_lossy_numpy_cast(value.get(), column);
        std::optional<std::string_view> target = col_dtype;
        if (!target && column.type == DataType::String) target = "object";
        if (target) value = astype_unless(std::move(value), *target);
    }
    if (PyArrayObject* a = as_array(value.get())) {
        Cells out;
        if (with_element_type(a, [&]<class E>(E) { out = split_cells<E>(a, rows, single_cell); })) return out;
    }
    // Neither an array nor a list of values: a scalar, or an array of a
    // dtype no column holds.
    if (!as_array(value.get())) throw CellValueError(PyExc_TypeError, "");
    throw CellValueError(PyExc_TypeError, "no column holds its dtype");
}

// The integer range of a column's integer type; none for other types.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(DataType t) {
    switch (t) {
        case DataType::UChar: return std::pair<std::int64_t, std::int64_t>{0, UINT8_MAX};
        case DataType::Short: return std::pair<std::int64_t, std::int64_t>{INT16_MIN, INT16_MAX};
        case DataType::UShort: return std::pair<std::int64_t, std::int64_t>{0, UINT16_MAX};
        case DataType::Int: return std::pair<std::int64_t, std::int64_t>{INT32_MIN, INT32_MAX};
        case DataType::UInt: return std::pair<std::int64_t, std::int64_t>{0, UINT32_MAX};
        case DataType::Int64: return std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX};
        default: return std::nullopt;
    }
}

// A converted Python scalar cast to the column's type. An integer that the
// column's integer type cannot hold is refused: keeping its low bits would
// store another number.
RecordValue cast_for_column(RecordValue v, const ColumnFacts& column) {
    std::optional<std::int64_t> integer;
    if (const auto* i = v.if_<std::int32_t>()) integer = *i;
    if (const auto* i = v.if_<std::int64_t>()) integer = *i;
    if (integer)
        if (const auto range = integer_range(column.type); range && (*integer < range->first || *integer > range->second))
            throw CellValueError(PyExc_OverflowError,
                                 fmt::format("{} does not fit in a value of type {}", *integer,
                                             value_type_word(column.type)));
    return cast_scalar_to(std::move(v), column.type);
}

// The value of a NumPy integer scalar (as a Python int) as a signed 64-bit
// number; none when it lies beyond (an unsigned value past INT64_MAX).
std::optional<std::int64_t> numpy_integer(PyObject* scalar) {
    Ref index = Ref::check(PyNumber_Index(scalar));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    if (overflow != 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

}  // namespace

// NumPy's astype, which brings a value to the column's dtype, keeps only the
// real part of a complex number and only the low bits of an integer, makes
// an arbitrary integer of NaN or of a real number past the integer's range,
// and a count of its units of a date: each would store another value than
// the one given, so all are refused here, before any cell is made.
void refuse_lossy_numpy_cast(PyObject* value, const ColumnFacts& column) {
    if (column.record || !numpy_if_loaded()) return;
    Ref held;
    PyArrayObject* a = nullptr;
    if (is_ndarray(value)) {
        a = reinterpret_cast<PyArrayObject*>(value);
    } else if (PyArray_IsScalar(value, Generic)) {
        held = Ref::check(PyArray_FromScalar(value, nullptr));
        a = reinterpret_cast<PyArrayObject*>(held.get());
    } else {
        return;
    }
    const char kind = PyArray_DESCR(a)->kind;
    const std::string word(value_type_word(column.type));
    if (kind == 'c' && column.type != DataType::Complex && column.type != DataType::DComplex)
        throw CellValueError(PyExc_TypeError, fmt::format("a complex value does not go in a column of type {}", word));
    if (kind == 'M' || kind == 'm') {
        Ref dtype = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(a), "dtype"));
        throw CellValueError(PyExc_TypeError, fmt::format("a value of dtype {} does not go in a column of type {}",
                                                          str_of(dtype.get()), word));
    }
    if ((kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') || PyArray_SIZE(a) == 0) return;
    const auto range = integer_range(column.type);
    if (!range) return;
    auto does_not_fit = [&](PyObject* number) {
        return CellValueError(PyExc_OverflowError, fmt::format("{} does not fit in a value of type {}", str_of(number), word));
    };
    // A real number keeps its integer part, as int() keeps it; one without
    // an integer part, or with one the column cannot hold, would be stored
    // as whatever the cast makes of it.
    auto check_real = [&](PyObject* number) {
        const double v = PyFloat_AsDouble(number);
        if (v == -1.0 && PyErr_Occurred()) throw_python_error();
        const double t = std::trunc(v);
        if (t >= static_cast<double>(range->first) && t < static_cast<double>(range->second) + 1.0) return;
        if (std::isnan(v)) throw CellValueError(PyExc_ValueError, fmt::format("NaN has no value of type {}", word));
        throw does_not_fit(number);
    };
    auto check_integer = [&](PyObject* number) {
        const auto v = numpy_integer(number);
        if (v && *v >= range->first && *v <= range->second) return;
        throw does_not_fit(number);
    };
    if (kind == 'O') {
        // The cast of an object array takes each element as int() takes it
        // and keeps the low bits: each number is checked as itself. Any
        // other number (a Decimal, a Fraction) is checked as the int it
        // gives; text is no number, though int() would read one from it.
        ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcol");
        for_each_element(a, [&](const char* p) {
            Ref item = Ref::borrow(read_element<PyObject*>(p));
            if (!item || PyBool_Check(item.get()) || PyArray_IsScalar(item.get(), Bool)) return;
            if (PyFloat_Check(item.get()) || PyArray_IsScalar(item.get(), Floating)) return check_real(item.get());
            if (PyLong_Check(item.get()) || PyArray_IsScalar(item.get(), Integer)) return check_integer(item.get());
            const auto refuse = [&] {
                return CellValueError(PyExc_TypeError, fmt::format("an element of type {} does not go in a column of type {}",
                                                                   type_name(item.get()), word));
            };
            if (PyUnicode_Check(item.get()) || PyBytes_Check(item.get()) || PyComplex_Check(item.get()) ||
                PyArray_IsScalar(item.get(), ComplexFloating) || PyArray_IsScalar(item.get(), Flexible))
                throw refuse();
            Ref whole = Ref::steal(PyNumber_Long(item.get()));
            if (!whole) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
                PyErr_Clear();
                throw refuse();
            }
            check_integer(whole.get());
        });
        return;
    }
    auto check = [&](PyObject* extreme) {
        Ref hold = Ref::check(extreme);
        if (kind == 'f') check_real(hold.get());
        else check_integer(hold.get());
    };
    check(PyArray_Max(a, NPY_MAXDIMS, nullptr));
    check(PyArray_Min(a, NPY_MAXDIMS, nullptr));
}

namespace {

Cells scalar_column_cells(const ColumnFacts& column, Ref value) {
    auto items = [&](PyObject* seq) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        Cells out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(seq); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
            out.push_back(cast_for_column(pyobject_to_record(item.get(), ArrayOrder::Cell), column));
        }
        return out;
    };
    if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
        Ref seq = Ref::check(PySequence_Fast(value.get(), "a list or tuple"));
        return items(seq.get());
    }
    if (PyArrayObject* a = as_array(value.get())) {
        if (dtype_is(a, NPY_OBJECT)) {
            ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putcol");
            Cells out;
            out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
            for_each_element(a, [&](const char* p) {
                Ref item = Ref::borrow(read_element<PyObject*>(p));
                out.push_back(pyobject_to_record(item ? item.get() : Py_None, ArrayOrder::Cell));
            });
            return out;
        }
        Cells out;
        if (with_element_type(a, [&]<class E>(E) {
                if constexpr (!std::is_same_v<E, std::string>) out = scalar_cells<E>(a);
            }))
            return out;
    }
    RecordValue v = pyobject_to_record(value.get(), ArrayOrder::Cell);
    if (v.is<ArrayValue>()) throw CellValueError(PyExc_TypeError, "an array does not go in a scalar cell");
    Cells out;
    out.push_back(cast_for_column(std::move(v), column));
    return out;
}

bool fits(const ColumnDesc& column, const RecordValue& cell) {
    if (column.kind.is_record()) return cell.is<TableRecord>();
    const DataType t = column.data_type;
    if (column.kind.is_array()) {
        const auto* a = cell.if_<ArrayValue>();
        if (!a) return false;
        const DataType e = element_type(a->data_type());
        switch (t) {
            case DataType::Bool: case DataType::UChar: case DataType::Short: case DataType::UShort:
            case DataType::Int: case DataType::UInt: case DataType::Int64: case DataType::Float:
            case DataType::Double: case DataType::Complex: case DataType::DComplex: case DataType::String:
                return e == t;
            default:
                return false;
        }
    }
    switch (t) {
        case DataType::Bool: return cell.is<bool>();
        case DataType::UChar: return cell.is<std::uint8_t>();
        case DataType::Short: return cell.is<std::int16_t>();
        case DataType::UShort: return cell.is<std::uint16_t>();
        case DataType::Int: return cell.is<std::int32_t>();
        case DataType::UInt: return cell.is<std::uint32_t>();
        case DataType::Int64: return cell.is<std::int64_t>();
        case DataType::Float: return cell.is<float>();
        case DataType::Double: return cell.is<double>();
        case DataType::Complex: return cell.is<Complex>();
        case DataType::DComplex: return cell.is<DComplex>();
        case DataType::String: return cell.is<std::string>();
        default: return false;
    }
}

// ---------------------------------------------------------------- errors of a value

// Text shown of a value, cut short at a character boundary.
std::string shortened(std::string text) {
    constexpr std::size_t most = 60;
    if (text.size() <= most) return text;
    std::size_t cut = most - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
}

// The text of str(o) or repr(o); empty when it cannot be had.
std::string text_of(PyObject* o, bool repr) {
    Ref s = Ref::steal(repr ? PyObject_Repr(o) : PyObject_Str(o));
    Ref bytes = Ref::steal(s ? PyUnicode_AsEncodedString(s.get(), "utf-8", "replace") : nullptr);
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The value a caller gave, as an error names it: "float 1.5", "list [1, 2,
// 3]", "an array of dtype float64 with shape [3, 2]". Long containers are
// counted, not shown.
std::string given_text(PyObject* value) {
    if (is_ndarray(value)) {
        auto* a = reinterpret_cast<PyArrayObject*>(value);
        const std::span<const npy_intp> dims(PyArray_DIMS(a), static_cast<std::size_t>(PyArray_NDIM(a)));
        Ref dtype = attr_or_null(value, "dtype");
        return fmt::format("an array of dtype {} with shape [{}]", dtype ? text_of(dtype.get(), false) : "?",
                           fmt::join(dims, ", "));
    }
    const std::string_view type = type_name(value);
    if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) {
        const Py_ssize_t n = PyObject_Length(value);
        if (n > 6) return fmt::format("{} of {} {}", type, n, PyDict_Check(value) ? "entries" : "items");
    }
    return fmt::format("{} {}", type, shortened(text_of(value, true)));
}

// What a column holds: "int scalars", "double arrays of shape [2]", ...
std::string holds_text(const ColumnFacts& column) {
    if (column.record) return "records";
    const std::string_view word = value_type_word(column.type);
    if (!column.array) return fmt::format("{} scalars", word);
    if (column.shape && !column.shape->empty())
        return fmt::format("{} arrays of shape {}", word, shape_text(numpy_shape(*column.shape)));
    if (column.ndim > 0) return fmt::format("{} arrays of {} {}", word, column.ndim, column.ndim == 1 ? "axis" : "axes");
    return fmt::format("{} arrays", word);
}

bool is_table_error(PyObject* exception_type) {
    for (TableErrorClass c : {TableErrorClass::NoSuchColumn, TableErrorClass::RowOutOfRange,
                              TableErrorClass::NotWritable, TableErrorClass::Closed})
        if (PyErr_GivenExceptionMatches(exception_type, table_error_class(c))) return true;
    return false;
}

}  // namespace

void raise_at_cell_place(const CellPlace& place, PyObject* value) {
    PyObject* type = nullptr;
    std::string reason;
    std::optional<std::uint64_t> row;
    try {
        throw;
    } catch (const CellValueError& e) {
        type = e.type();
        reason = e.what();
        row = e.row;
    } catch (const PythonError&) {
        // An error of Python code that the conversion ran (NumPy's astype,
        // len(), an attribute the value lacks) is one of the value.
        PyObject* pending = PyErr_Occurred();
        if (!pending || is_table_error(pending)) throw;
        if (PyErr_GivenExceptionMatches(pending, PyExc_OverflowError)) type = PyExc_OverflowError;
        else if (PyErr_GivenExceptionMatches(pending, PyExc_ValueError)) type = PyExc_ValueError;
        else if (PyErr_GivenExceptionMatches(pending, PyExc_TypeError)) type = PyExc_TypeError;
        else if (PyErr_GivenExceptionMatches(pending, PyExc_AttributeError)) type = PyExc_TypeError;
        else throw;
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        Ref owned_t = Ref::steal(t), owned_v = Ref::steal(v), owned_tb = Ref::steal(tb);
        // "'float' object has no attribute 'dtype'" says nothing of the value.
        if (!PyErr_GivenExceptionMatches(owned_t.get(), PyExc_AttributeError) && owned_v)
            reason = text_of(owned_v.get(), false);
    } catch (const PyException& e) {
        if (e.type() != PyExc_TypeError && e.type() != PyExc_ValueError && e.type() != PyExc_OverflowError) throw;
        type = e.type();
        reason = e.what();
    }
    const ColumnFacts& column = place.column;
    const std::string where = place.count > 1 ? fmt::format("rows {} to {}", place.first, place.first + (place.count - 1))
                                              : fmt::format("row {}", place.first);
    std::string message = fmt::format("{}: cannot store {} in {} of column {}, which holds {}", place.method,
                                      given_text(value), where, column.name, holds_text(column));
    if (!reason.empty()) {
        message += ": ";
        if (row && place.count > 1) message += fmt::format("row {}: ", *row);
        message += reason;
    }
    raise(type, std::move(message));
}

// ---------------------------------------------------------------- shared operations

std::string_view cell_kind_name(const RecordValue& cell) {
    switch (cell.kind()) {
        case RecordValue::Kind::Bool: return "boolean";
        case RecordValue::Kind::UChar: return "uchar";
        case RecordValue::Kind::Short: return "short";
        case RecordValue::Kind::UShort: return "ushort";
        case RecordValue::Kind::Int: return "int";
        case RecordValue::Kind::UInt: return "uint";
        case RecordValue::Kind::Int64: return "int64";
        case RecordValue::Kind::Float: return "float";
        case RecordValue::Kind::Double: return "double";
        case RecordValue::Kind::Complex: return "complex";
        case RecordValue::Kind::DComplex: return "dcomplex";
        case RecordValue::Kind::String: return "string";
        case RecordValue::Kind::Record: return "record";
        case RecordValue::Kind::Table: return "string";
        case RecordValue::Kind::Array: return "array";
    }
    return "array";
}

std::string shape_text(std::span<const std::uint32_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::vector<std::uint32_t> numpy_shape(const std::vector<std::int64_t>& casacore_shape) {
    std::vector<std::uint32_t> out;
    for (auto it = casacore_shape.rbegin(); it != casacore_shape.rend(); ++it)
        out.push_back(*it < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(*it, UINT32_MAX)));
    return out;
}

namespace {

std::optional<std::string> element_count_refusal(const ArrayValue& a) {
    std::uint64_t want = a.shape.empty() ? 0 : 1;  // no axes: the undefined cell
    for (const std::uint32_t e : a.shape) want = checked_mul<std::uint64_t>(want, e).value_or(UINT64_MAX);
    const std::uint64_t have = a.size();
    if (have == want) return std::nullopt;
    return element_count_text(have, want, std::holds_alternative<std::vector<std::string>>(a.data), a.shape);
}

}  // namespace

std::string element_count_text(std::uint64_t have, std::uint64_t want, bool texts,
                               std::span<const std::uint32_t> shape) {
    return fmt::format("it holds {} {}, {} than its shape {} {}", have, texts ? "strings" : "values",
                       have < want ? "fewer" : "more", shape_text(shape), have < want ? "needs" : "takes");
}

void check_cell_fits(const ColumnDesc& column, RecordValue& cell, std::uint64_t row) {
    if (!fits(column, cell)) {
        const auto* a = cell.if_<ArrayValue>();
        const std::string got =
            a ? fmt::format("an array of type {} with shape {}", value_type_word(element_type(a->data_type())),
                            shape_text(a->shape))
              : cell.is<TableRecord>() ? std::string("a record")
                                       : fmt::format("a value of type {}", cell_kind_name(cell));
        throw CellValueError(PyExc_TypeError, fmt::format("the cell would be {}", got), row);
    }
    if (const auto why = cell_text_refusal(column, cell)) throw CellValueError(PyExc_ValueError, *why, row);
    auto* a = cell.if_<ArrayValue>();
    if (!a) return;
    // A {"shape", "array"} dict may hold more or fewer strings than its
    // shape has places: such a cell could never be written, and its failed
    // flush would keep every other pending edit from the files too.
    if (const auto why = element_count_refusal(*a)) throw CellValueError(PyExc_ValueError, *why, row);
    // A cell with fewer axes than the column gives its cells would be stored
    // as one that holds no array, or as another; extra leading axes of
    // extent 1 (getvarcol's form, a row axis) are taken, and dropped, so
    // that the cell is stored with the column's axes.
    const bool fixed = column.shape && !column.shape->empty();
    if (!fixed && column.ndim > 0) {
        const auto ndim = static_cast<std::size_t>(column.ndim);
        const bool axes_fit = a->shape.size() >= ndim &&
                              std::all_of(a->shape.begin(), a->shape.end() - static_cast<std::ptrdiff_t>(ndim),
                                          [](std::uint32_t e) { return e == 1; });
        if (!axes_fit)
            throw CellValueError(PyExc_ValueError, fmt::format("the cell would have shape {}", shape_text(a->shape)),
                                 row);
        a->shape.erase(a->shape.begin(), a->shape.end() - static_cast<std::ptrdiff_t>(ndim));
    }
    if (fixed) {
        // Compared axis by axis: a whole column checks every cell, and a
        // shape made per cell would cost an allocation each.
        const std::vector<std::int64_t>& stored = *column.shape;
        bool same = a->shape.size() == stored.size();
        for (std::size_t k = 0; k < stored.size() && same; ++k)
            same = static_cast<std::int64_t>(a->shape[k]) == std::max<std::int64_t>(stored[stored.size() - 1 - k], 0);
        if (!same)
            throw CellValueError(PyExc_ValueError, fmt::format("the cell would have shape {}", shape_text(a->shape)),
                                 row);
        return;
    }
    // What else the column's storage can never hold (an axis of length 0 in
    // a tiled column).
    if (const auto why = cell_shape_refusal(column, a->shape)) throw CellValueError(PyExc_ValueError, *why, row);
}

ColumnFacts column_facts(const ColumnDesc& c) {
    ColumnFacts f;
    f.name = c.name;
    f.type = c.data_type;
    f.array = c.kind.is_array();
    f.record = c.kind.is_record();
    f.ndim = c.ndim;
    f.shape = c.shape;
    return f;
}

WriteStatePtr writable_state(Table& h) { return h.core().writable(gil_hook); }

Cells value_to_cells(const ColumnFacts& column, PyObject* value_in, std::uint64_t rows, bool single_cell) {
    Ref value = Ref::borrow(value_in);
    const std::optional<std::string_view> col_dtype = numpy_name(column.type);
    bool coerce = true;
    // Fixed-width text arrays go on as lists of str.
    if (Ref dtype = attr_or_null(value.get(), "dtype")) {
        const std::string kind = str_of(Ref::check(PyObject_GetAttrString(dtype.get(), "kind")).get());
        if (kind == "U" || kind == "S") {
            value = Ref::check(PyObject_CallMethod(value.get(), "tolist", nullptr));
            coerce = false;
        }
    }
    if (coerce && col_dtype && !PyList_Check(value.get()) && !PyDict_Check(value.get())) {
        if (Ref dtype = attr_or_null(value.get(), "dtype")) {
            if (dtype_name(dtype.get()) != col_dtype) {
                refuse_lossy_numpy_cast(value.get(), column);
                if (PyArrayObject* a = as_array(value.get())) {
                    value = native_array(a, numpy_typenum(column.type));
                } else {
                    const std::string n(*col_dtype);
                    value = Ref::check(PyObject_CallMethod(value.get(), "astype", "s", n.c_str()));
                }
            }
        }
    }
    // Elements in the other byte order hold the same numbers: the copy in
    // the machine's order takes the road of any other array.
    if (PyArrayObject* a = as_array(value.get()); a && byte_swapped(a)) value = native_array(a);
    if (column.array) return array_column_cells(column, std::move(value), col_dtype, rows, single_cell);
    return scalar_column_cells(column, std::move(value));
}

RecordValue keyword_value(PyObject* self, PyObject* value, ArrayOrder order) {
    if (PyObject_TypeCheck(value, Py_TYPE(self))) {
        Ref name = Ref::check(PyObject_CallMethod(value, "name", nullptr));
        if (!PyUnicode_Check(name.get()))
            raise_type_error(fmt::format("name() of a table object returned {}, not a str", type_name(name.get())));
        // A subtable handle is named "parent::child": the reference names its directory.
        return TableRef{Table::dir_of(utf8_view(name.get())).native()};
    }
    RecordValue v = pyobject_to_record(value, order);
    if (const auto* s = v.if_<std::string>(); s && s->size() >= 6 && s->starts_with("Table:")) {
        std::string_view rest = std::string_view(*s).substr(6);
        constexpr std::string_view blanks = " \t\n\r\f\v";
        const auto b = rest.find_first_not_of(blanks);
        rest = b == std::string_view::npos ? std::string_view() : rest.substr(b, rest.find_last_not_of(blanks) - b + 1);
        return TableRef{std::string(rest)};
    }
    return v;
}

void no_cell() { throw CellValueError(PyExc_TypeError, "it holds no value for the cell"); }

void put_cell(Table& h, const ColumnSnapshot& column, std::uint64_t row, std::optional<RecordValue> cell) {
    const WriteStatePtr state = writable_state(h);
    if (!cell) return;
    state->edit([&](WritableTable& edit) {
        const std::size_t c = write_position(edit, column.at);
        check_cell_fits(edit.desc->columns[c], *cell, row);
        edit.putcell(c, row, std::move(*cell));
    }, gil_hook);
}

void put_cells_all_or_none(Table& h, const ColumnSnapshot& column,
                           std::vector<std::pair<std::uint64_t, RecordValue>> cells, WriteTo to) {
    const WriteStatePtr state = writable_state(h);
    if (cells.empty()) return;
    state->edit([&](WritableTable& edit) {
        const std::size_t c = write_position(edit, column.at, to);
        for (auto& [row, cell] : cells) {
            if (row >= edit.nrow) throw WriteTableError::row_out_of_range(row, edit.nrow);
            check_cell_fits(edit.desc->columns[c], cell, row);
            edit.check_flushable(PlannedEdit::cell(c, row, cell));
        }
        for (auto& [row, cell] : cells) edit.putcell(c, row, std::move(cell));
    }, gil_hook);
}

// ---------------------------------------------------------------- putcell

Ref putcell(PyObject* self, Args& a) {
    Table& h = handle_of(self);
    const std::string_view column = a.str("column");
    const Ref index = row_index_arg(a, "row");
    // The column is resolved again where the cell is stored, under the
    // table's mutex: another thread's removecols and addcols meanwhile
    // make the put fail or find the column where it went, never store the
    // value in another column.
    const ColumnSnapshot c = h.column(column);
    const std::uint64_t row = checked_row(index.get(), c.rows());
    // The value of one row, converted as putcol converts each row's value.
    PyObject* value = a.get("value");
    const ColumnFacts facts = column_facts(c.desc());
    at_cell_place({"putcell", facts, row, 1}, value, [&] {
        Cells cells = value_to_cells(facts, value, 1, true);
        if (cells.empty()) no_cell();
        if (cells.size() > 1)
            throw CellValueError(PyExc_TypeError, fmt::format("it gives {} values for one cell", cells.size()));
        put_cell(h, c, row, std::move(cells.front()));
    });
    return Ref::borrow(Py_None);
}

}  // namespace vornakel::py::tables
