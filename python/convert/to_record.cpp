#include "python/convert/to_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/ref.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/nesting.hpp"

namespace vornakel::py {

namespace {

constexpr std::string_view read_claim = "value conversion";

Ref key(const char* name) { return Ref::check(PyUnicode_FromString(name)); }

std::string utf8_of(PyObject* str) { return std::string(utf8_view(str)); }

// Any exception of a conversion attempt that only decides which test comes
// next: the Python error (if set) is dropped. Other C++ exceptions pass.
template <class F>
bool attempt(F&& f) {
    try {
        f();
        return true;
    } catch (const PythonError&) {
        PyErr_Clear();
    } catch (const PyException&) {
    }
    return false;
}

// An integer through the index protocol, by the integer range rule; nullopt
// when the object is no integer or needs more than 128 bits.
std::optional<RecordValue> index_value(PyObject* obj) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    unsigned char bytes[16];
    const Py_ssize_t needed = PyLong_AsNativeBytes(index.get(), bytes, sizeof bytes, -1);
    if (needed < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (needed > static_cast<Py_ssize_t>(sizeof bytes)) return std::nullopt;
    std::uint64_t low = 0, high = 0;
    if constexpr (PY_LITTLE_ENDIAN) {
        std::memcpy(&low, bytes, 8);
        std::memcpy(&high, bytes + 8, 8);
    } else {
        std::memcpy(&high, bytes, 8);
        std::memcpy(&low, bytes + 8, 8);
    }
    const auto low_signed = static_cast<std::int64_t>(low);
    const std::uint64_t sign_extension = low_signed < 0 ? ~std::uint64_t{0} : 0;
    if (high == sign_extension && low_signed >= std::numeric_limits<std::int32_t>::min() &&
        low_signed <= std::numeric_limits<std::int32_t>::max())
        return RecordValue(static_cast<std::int32_t>(low_signed));
    return RecordValue(low_signed);
}

std::vector<std::uint32_t> array_shape(PyArrayObject* a, ArrayOrder order) {
    std::vector<std::uint32_t> shape;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        const npy_intp d = PyArray_DIM(a, k);
        if (d > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max()))
            raise_value_error(fmt::format("array axis of length {} is too long", d));
        shape.push_back(static_cast<std::uint32_t>(d));
    }
    if (order == ArrayOrder::Record) std::reverse(shape.begin(), shape.end());
    return shape;
}

template <class T, class Out>
std::vector<Out> read_elements(PyArrayObject* a) {
    std::vector<Out> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) { out.push_back(static_cast<Out>(read_element<T>(p))); });
    return out;
}

// The texts of an object array: a str element gives its text, any other
// element (or one that cannot be encoded) the empty text.
std::vector<std::string> read_texts(PyArrayObject* a) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) {
        Ref item = Ref::borrow(read_element<PyObject*>(p));
        std::string text;
        if (item && PyUnicode_Check(item.get())) {
            Py_ssize_t len = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len)) {
                text.assign(s, static_cast<std::size_t>(len));
            } else {
                PyErr_Clear();
            }
        }
        out.push_back(std::move(text));
    });
    return out;
}

RecordValue object_array_to_strings(PyArrayObject* a, ArrayOrder order) {
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
    return ArrayValue{array_shape(a, order), read_texts(a)};
}

// Step 10: a NumPy array of one of the six element types read as an array
// value; nullopt for other element types.
std::optional<RecordValue> ndarray_value(PyArrayObject* a, ArrayOrder order) {
    if (dtype_is(a, NPY_OBJECT)) return object_array_to_strings(a, order);
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
    ArrayData data;
    if (dtype_is(a, NPY_INT)) {
        data = read_elements<std::int32_t, std::int32_t>(a);
    } else if (dtype_is(a, NPY_LONG)) {
        // Keyword arrays of 64-bit integers keep the low 32 bits of each element.
        data = read_elements<std::int64_t, std::int32_t>(a);
    } else if (dtype_is(a, NPY_DOUBLE)) {
        data = read_elements<double, double>(a);
    } else if (dtype_is(a, NPY_FLOAT)) {
        data = read_elements<float, double>(a);
    } else if (dtype_is(a, NPY_BOOL)) {
        std::vector<bool> v;
        v.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
        for_each_element(a, [&](const char* p) { v.push_back(read_element<std::uint8_t>(p) != 0); });
        data = std::move(v);
    } else {
        return std::nullopt;
    }
    return ArrayValue{array_shape(a, order), std::move(data)};
}

RecordValue dict_value(PyObject* dict, ArrayOrder order) {
    Ref shape_key = key("shape"), array_key = key("array");
    const int has_shape = PyDict_Contains(dict, shape_key.get());
    if (has_shape < 0) throw_python_error();
    const int has_array = PyDict_Contains(dict, array_key.get());
    if (has_array < 0) throw_python_error();
    if (has_shape && has_array) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict, array_key.get(), &found) < 0) throw_python_error();
        Ref array = Ref::steal(found);
        bool text_like = false;
        if (array && PyList_Check(array.get())) {
            if (PyList_GET_SIZE(array.get()) == 0) {
                text_like = true;
            } else {
                Ref first = Ref::borrow(PyList_GET_ITEM(array.get(), 0));
                text_like = PyUnicode_Check(first.get()) ||
                            (is_ndarray(first.get()) &&
                             dtype_is(reinterpret_cast<PyArrayObject*>(first.get()), NPY_OBJECT));
            }
        }
        if (text_like) {
            RecordValue result;
            if (attempt([&] { result = py_to_string_array(dict, order); })) return result;
        }
    }
    return dict_to_table_record(dict);
}


}  // namespace

RecordValue pyobject_to_record(PyObject* obj, ArrayOrder order) {
    Nesting nesting;
    if (obj == Py_None) return std::string();
    if (Py_IS_TYPE(obj, &PyBool_Type)) return obj == Py_True;
    if (PyUnicode_Check(obj)) return utf8_of(obj);
    // The index and float() tests read an array's memory too.
    std::optional<ArrayClaim> claim;
    if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj) && is_ndarray(obj))
        claim.emplace(reinterpret_cast<PyArrayObject*>(obj), ArrayClaim::Mode::Shared, read_claim);
    if (auto v = index_value(obj)) return std::move(*v);
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    if (PyComplex_Check(obj)) return DComplex(PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj));
    {
        const double d = PyFloat_AsDouble(obj);
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        PyErr_Clear();
    }
    if (PyDict_Check(obj)) return dict_value(obj, order);
    if (PyList_Check(obj)) return list_to_array(obj);
    if (PyTuple_Check(obj)) {
        Ref list = Ref::check(PySequence_List(obj));
        return list_to_array(list.get());
    }
    if (is_ndarray(obj))
        if (auto v = ndarray_value(reinterpret_cast<PyArrayObject*>(obj), order)) return std::move(*v);
    Ref text = Ref::check(PyObject_Str(obj));
    return utf8_of(text.get());
}

TableRecord dict_to_table_record(PyObject* dict) {
    Nesting nesting;
    TableRecord record;
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (seen == size) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        ++seen;
        // Converting a value can run Python code that changes the dict.
        Ref name = Ref::borrow(k), value = Ref::borrow(v);
        if (!PyUnicode_Check(name.get())) raise_type_error("keyword names must be strings");
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len);
        if (!utf8) {
            PyErr_Clear();
            raise_type_error("keyword names must be strings");
        }
        std::string field(utf8, static_cast<std::size_t>(len));
        RecordValue converted = pyobject_to_record(value.get(), ArrayOrder::Record);
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        record.set(field, std::move(converted));
    }
    return record;
}

RecordValue list_to_array(PyObject* list) {
    const Py_ssize_t initial = PyList_GET_SIZE(list);
    std::vector<RecordValue> items;
    items.reserve(static_cast<std::size_t>(initial));
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        items.push_back(pyobject_to_record(item.get(), ArrayOrder::Cell));
    }
    const auto n = static_cast<std::uint32_t>(items.size());
    auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
    if (all([](const RecordValue& v) { return v.is<std::int32_t>() || v.is<std::int64_t>(); })) {
        std::vector<std::int32_t> out;
        for (const auto& v : items)
            out.push_back(v.is<std::int32_t>() ? v.as<std::int32_t>()
                                               : static_cast<std::int32_t>(v.as<std::int64_t>()));
        return ArrayValue{{n}, std::move(out)};
    }
    if (all([](const RecordValue& v) { return v.is<float>() || v.is<double>(); })) {
        std::vector<double> out;
        for (const auto& v : items) out.push_back(v.is<float>() ? v.as<float>() : v.as<double>());
        return ArrayValue{{n}, std::move(out)};
    }
    if (all([](const RecordValue& v) { return v.is<std::string>(); })) {
        std::vector<std::string> out;
        for (auto& v : items) out.push_back(std::move(v.as<std::string>()));
        return ArrayValue{{n}, std::move(out)};
    }
    if (all([](const RecordValue& v) { return v.is<bool>(); })) {
        std::vector<bool> out;
        for (const auto& v : items) out.push_back(v.as<bool>());
        return ArrayValue{{n}, std::move(out)};
    }
    raise_type_error("cannot convert mixed list to a keyword array");
}

RecordValue py_to_string_array(PyObject* obj, ArrayOrder order) {
    if (PyDict_Check(obj)) {
        Ref shape_key = key("shape"), array_key = key("array");
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(obj, shape_key.get(), &found) < 0) throw_python_error();
        Ref shape_obj = Ref::steal(found);
        if (!shape_obj) raise_value_error("missing 'shape'");
        if (PyUnicode_Check(shape_obj.get()) || !PySequence_Check(shape_obj.get()))
            raise_type_error(fmt::format("string array shape must be a sequence of int, not {}",
                                         Py_TYPE(shape_obj.get())->tp_name));
        const Py_ssize_t ndim = PySequence_Size(shape_obj.get());
        if (ndim < 0) throw_python_error();
        std::vector<std::uint32_t> shape;
        for (Py_ssize_t i = 0; i < ndim; ++i) {
            Ref item = Ref::check(PySequence_GetItem(shape_obj.get(), i));
            const long length = PyLong_AsLong(item.get());
            if (length == -1 && PyErr_Occurred()) throw_python_error();
            if (length < 0) raise(PyExc_OverflowError, "number too small to fit in target type");
            if (static_cast<unsigned long>(length) > std::numeric_limits<std::uint32_t>::max())
                raise(PyExc_OverflowError, "number too large to fit in target type");
            shape.push_back(static_cast<std::uint32_t>(length));
        }
        if (PyDict_GetItemRef(obj, array_key.get(), &found) < 0) throw_python_error();
        Ref texts_obj = Ref::steal(found);
        if (!texts_obj) raise_value_error("missing 'array'");
        if (PyUnicode_Check(texts_obj.get()) || !PySequence_Check(texts_obj.get()))
            raise_type_error(fmt::format("string array data must be a sequence of str, not {}",
                                         Py_TYPE(texts_obj.get())->tp_name));
        const Py_ssize_t count = PySequence_Size(texts_obj.get());
        if (count < 0) throw_python_error();
        std::vector<std::string> texts;
        for (Py_ssize_t i = 0; i < count; ++i) {
            Ref item = Ref::check(PySequence_GetItem(texts_obj.get(), i));
            if (!PyUnicode_Check(item.get()))
                raise_type_error(
                    fmt::format("string array elements must be str, not {}", Py_TYPE(item.get())->tp_name));
            texts.push_back(utf8_of(item.get()));
        }
        if (order == ArrayOrder::Record) std::reverse(shape.begin(), shape.end());
        return ArrayValue{std::move(shape), std::move(texts)};
    }
    if (is_ndarray(obj) && dtype_is(reinterpret_cast<PyArrayObject*>(obj), NPY_OBJECT))
        return object_array_to_strings(reinterpret_cast<PyArrayObject*>(obj), order);
    raise_value_error("expected a string {shape,array} dict");
}

std::optional<std::vector<RecordValue>> numpy_to_record_flat(PyObject* obj) {
    if (!is_ndarray(obj)) return std::nullopt;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    std::vector<RecordValue> out;
    auto read = [&]<class T>(T) {
        ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
        out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
        for_each_element(a, [&](const char* p) {
            if constexpr (std::is_same_v<T, bool>) {
                out.emplace_back(read_element<std::uint8_t>(p) != 0);
            } else {
                out.emplace_back(read_element<T>(p));
            }
        });
        return std::optional(std::move(out));
    };
    if (dtype_is(a, NPY_DOUBLE)) return read(double{});
    if (dtype_is(a, NPY_FLOAT)) return read(float{});
    if (dtype_is(a, NPY_LONG)) return read(std::int64_t{});
    if (dtype_is(a, NPY_INT)) return read(std::int32_t{});
    if (dtype_is(a, NPY_UBYTE)) return read(std::uint8_t{});
    if (dtype_is(a, NPY_USHORT)) return read(std::uint16_t{});
    if (dtype_is(a, NPY_BOOL)) return read(bool{});
    if (dtype_is(a, NPY_CDOUBLE)) return read(DComplex{});
    if (dtype_is(a, NPY_CFLOAT)) return read(Complex{});
    return std::nullopt;
}

RecordValue cast_scalar_to(RecordValue value, DataType type) {
    // The source as an integer (two's complement, unsigned kinds zero-extended),
    // as a real number, or as a complex number.
    std::optional<std::int64_t> integer;
    std::optional<double> real;
    std::optional<DComplex> complex;
    const float* single = value.if_<float>();
    const Complex* single_complex = value.if_<Complex>();
    std::visit(
        [&]<class T>(const T& v) {
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                integer = static_cast<std::int64_t>(v);
            } else if constexpr (std::is_floating_point_v<T>) {
                real = static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                complex = DComplex(v.real(), v.imag());
            }
        },
        value.v);
    const auto low = [&]<class T>(T) { return RecordValue(static_cast<T>(static_cast<std::uint64_t>(*integer))); };
    switch (type) {
        case DataType::UChar:
            if (integer) return low(std::uint8_t{});
            break;
        case DataType::Short:
            if (integer) return low(std::int16_t{});
            break;
        case DataType::UShort:
            if (integer) return low(std::uint16_t{});
            break;
        case DataType::Int:
            if (integer) return low(std::int32_t{});
            break;
        case DataType::UInt:
            if (integer) return low(std::uint32_t{});
            break;
        case DataType::Int64:
            if (integer) return *integer;
            break;
        case DataType::Float:
            if (integer) return static_cast<float>(*integer);
            if (single) return *single;
            if (real) return nearest_float(*real);
            break;
        case DataType::Double:
            if (integer) return static_cast<double>(*integer);
            if (real) return *real;
            break;
        case DataType::Complex:
            if (integer) return Complex(static_cast<float>(*integer), 0.0f);
            if (single) return Complex(*single, 0.0f);
            if (real) return Complex(nearest_float(*real), 0.0f);
            if (single_complex) return *single_complex;
            if (complex) return Complex(nearest_float(complex->real()), nearest_float(complex->imag()));
            break;
        case DataType::DComplex:
            if (integer) return DComplex(static_cast<double>(*integer), 0.0);
            if (real) return DComplex(*real, 0.0);
            if (complex) return *complex;
            break;
        default:
            break;
    }
    return value;
}

}  // namespace vornakel::py
