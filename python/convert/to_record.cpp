/*
 * Turns Python objects into record values, raising Python exceptions for those that have no table
 * form. pyobject_to_record tests the object's type and passes it on: NumPy arrays to
 * ndarray_value, NumPy scalars to numpy_scalar_value, dicts to dict_value, lists and tuples to
 * list_to_array. Dicts, lists and zero-dimensional object arrays lead back to pyobject_to_record
 * for their contents, with Nesting bounding the depth. The ArrayOrder passed along decides whether
 * extents are reversed and which integer type is chosen. Array elements are read under a shared
 * ArrayClaim. cast_scalar_to is a separate step that fits a finished scalar to a given data type.
 */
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
#include "python/convert/dtypes.hpp"
#include "python/convert/nesting.hpp"

namespace vornakel::py {

namespace {

constexpr std::string_view read_claim = "value conversion";

Ref key(const char* name) { return Ref::check(PyUnicode_FromString(name)); }

// Copies the text, so the result does not depend on the Python str staying alive.
std::string utf8_of(PyObject* str) { return std::string(utf8_view(str)); }

// Any exception of a conversion attempt that only decides which test comes
// next: the Python error (if set) is dropped. Other C++ exceptions pass.
template <class F>
bool attempt(F&& f) {
    // An error left set would make later PyErr_Occurred checks report a failure that has already
    // been dealt with.
    try {
        f();
        return true;
    } catch (const PythonError&) {
        PyErr_Clear();
    } catch (const PyException&) {
    }
    return false;
}

// A value that has no table form: TypeError naming what it is.
[[noreturn]] void no_table_form(PyObject* obj) {
    // For an array the type name would only say that it is an array, so the message gives the
    // dtype instead.
    if (is_ndarray(obj)) {
        Ref dtype = Ref::check(PyObject_GetAttrString(obj, "dtype"));
        Ref text = Ref::check(PyObject_Str(dtype.get()));
        raise_type_error(fmt::format("a NumPy array of dtype {} cannot be stored in a table", utf8_view(text.get())));
    }
    raise_type_error(fmt::format("a value of type {} cannot be stored in a table", Py_TYPE(obj)->tp_name));
}

// An integer through the index protocol, by the integer range rule; nullopt
// when the object is no integer. An integer outside the signed 64-bit range
// has no table form: OverflowError, never a value cut to fewer bits.
std::optional<RecordValue> index_value(PyObject* obj) {
    // Accepts int, its subclasses and any object with __index__. An exception raised by __index__
    // itself also counts as "no integer", and the caller goes on to its next test.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is both a valid result and the error mark, so only a pending exception makes it a
    // failure. An integer that is too large sets overflow without raising anything.
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    if (overflow != 0) raise(PyExc_OverflowError, "Python int larger than 64 bits cannot be stored in a table");
    // The smallest type that fits is chosen by value: 2147483647 becomes an int32, 2147483648 an
    // int64.
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
        return RecordValue(static_cast<std::int32_t>(v));
    return RecordValue(static_cast<std::int64_t>(v));
}

// A Python int held by a record is an Int64 whatever its size, as casacore's
// Python binding stores it: a program that later puts the same Python value
// over it through that binding then finds a field of the type it gives
// (casacore refuses to change a field's type).
RecordValue int64_value(const RecordValue& v) {
    if (const auto* i = v.if_<std::int32_t>()) return static_cast<std::int64_t>(*i);
    return v;
}

// A NumPy integer held by a record keeps the width and signedness of its
// element type, in the nearest type a table has (no signed 8-bit type: Short;
// unsigned 64-bit: Int64 while the value fits).
std::optional<RecordValue> typed_integer_value(PyObject* obj, const PyArray_Descr* descr) {
    // Goes through index_value first, so an unsigned 64-bit value above the signed range raises
    // OverflowError before any cast below.
    std::optional<RecordValue> v = index_value(obj);
    if (!v) return v;
    const std::int64_t i = v->is<std::int32_t>() ? v->as<std::int32_t>() : v->as<std::int64_t>();
    const bool is_unsigned = descr->kind == 'u';
    // elsize is in bytes. The value came from an element of this width, so the casts lose nothing:
    // an int8 of -5 becomes a Short -5, a uint8 of 200 stays a UChar 200.
    switch (descr->elsize) {
        case 1:
            if (is_unsigned) return RecordValue(static_cast<std::uint8_t>(i));
            return RecordValue(static_cast<std::int16_t>(i));
        case 2:
            if (is_unsigned) return RecordValue(static_cast<std::uint16_t>(i));
            return RecordValue(static_cast<std::int16_t>(i));
        case 4:
            if (is_unsigned) return RecordValue(static_cast<std::uint32_t>(i));
            return RecordValue(static_cast<std::int32_t>(i));
        default: return RecordValue(i);
    }
}

// A NumPy scalar or a zero-dimensional array, by its element type: the
// value itself, never its printed text or a value of fewer bits.
RecordValue numpy_scalar_value(PyObject* obj, const PyArray_Descr* descr, ArrayOrder order) {
    // kind is NumPy's one-letter class of element types. A case that cannot take the value breaks
    // out of the switch and ends in the TypeError after it.
    switch (descr->kind) {
        case 'b': {
            const int truth = PyObject_IsTrue(obj);
            if (truth < 0) throw_python_error();
            return truth != 0;
        }
        case 'i':
        case 'u':
            // In a record an int16 of 7 stays a Short; elsewhere the value decides and it becomes
            // an int32.
            if (order == ArrayOrder::Record) {
                if (auto v = typed_integer_value(obj, descr)) return std::move(*v);
            } else if (auto v = index_value(obj)) {
                return std::move(*v);
            }
            break;
        case 'f':
            // Half, single and double precision all become double, which holds each of them
            // exactly. Wider floats are refused because they could lose digits.
            if (descr->elsize <= 8) {
                const double d = PyFloat_AsDouble(obj);
                // -1.0 is also the error return of PyFloat_AsDouble, so the pending exception has
                // to be checked as well.
                if (d == -1.0 && PyErr_Occurred()) throw_python_error();
                return d;
            }
            break;
        case 'c':
            if (descr->elsize <= 16) {
                const Py_complex c = PyComplex_AsCComplex(obj);
                if (c.real == -1.0 && PyErr_Occurred()) throw_python_error();
                return DComplex(c.real, c.imag);
            }
            break;
        case 'U': {
            // A NumPy str scalar is a subclass of str and was already taken by pyobject_to_record,
            // so it is zero-dimensional arrays that arrive here; item() gives their one element as
            // a str.
            Ref item = Ref::check(PyObject_CallMethod(obj, "item", nullptr));
            if (PyUnicode_Check(item.get())) return utf8_of(item.get());
            break;
        }
        case 'O':
            // A zero-dimensional object array stands for the object it holds, which is converted
            // from the start. Should it hold itself, Nesting in pyobject_to_record ends the
            // recursion.
            if (is_ndarray(obj)) {
                auto* a = reinterpret_cast<PyArrayObject*>(obj);
                Ref item = Ref::check(PyArray_GETITEM(a, PyArray_BYTES(a)));
                return pyobject_to_record(item.get(), ArrayOrder::Cell);
            }
            break;
        default:
            break;
    }
    no_table_form(obj);
}

std::vector<std::uint32_t> array_shape(PyArrayObject* a, ArrayOrder order) {
    std::vector<std::uint32_t> shape;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        const npy_intp d = PyArray_DIM(a, k);
        // Extents are stored in 32 bits, so a longer axis is refused and not cut to a wrong
        // length.
        if (d > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max()))
            raise_value_error(fmt::format("array axis of length {} is too long", d));
        shape.push_back(static_cast<std::uint32_t>(d));
    }
    // The counterpart of the reversal in array_to_ndarray: a NumPy shape (2, 3) is stored as [3,
    // 2] in a record, without moving elements.
    if (order == ArrayOrder::Record) std::reverse(shape.begin(), shape.end());
    return shape;
}

// T is the type in the array's memory and Out the type that is stored; they differ where float32
// is kept as double.
template <class T, class Out>
std::vector<Out> read_elements(PyArrayObject* a) {
    std::vector<Out> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) { out.push_back(static_cast<Out>(read_element<T>(p))); });
    return out;
}

// The texts of an object array: a str element gives its text and None the
// empty text, as they do in a list. Any other element is refused (TypeError),
// and so is a str that cannot be encoded (UnicodeEncodeError): stored as an
// empty text, a number or a lone surrogate would be lost without a word.
std::vector<std::string> read_texts(PyArrayObject* a) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) {
        // The reference keeps the element alive while its text is copied or its type is named in
        // the error.
        Ref item = Ref::borrow(read_element<PyObject*>(p));
        // NumPy permits null pointers in an object array and reads them as None.
        if (!item || item.get() == Py_None) {
            out.emplace_back();
        } else if (PyUnicode_Check(item.get())) {
            out.push_back(utf8_of(item.get()));
        } else {
            raise_type_error(fmt::format("an element of an object array is of type {}, not str",
                                         Py_TYPE(item.get())->tp_name));
        }
    });
    return out;
}

RecordValue object_array_to_strings(PyArrayObject* a, ArrayOrder order) {
    // One claim covers both the shape and the elements, and is held until the returned value is
    // built.
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
    return ArrayValue{array_shape(a, order), read_texts(a)};
}

// The elements of a NumPy str (unicode) array as texts.
std::vector<std::string> read_unicode(PyArrayObject* a) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element(a, [&](const char* p) {
        // GETITEM builds a str from the fixed-width element, without the null characters that pad
        // it.
        Ref item = Ref::check(PyArray_GETITEM(a, p));
        if (!PyUnicode_Check(item.get())) raise_type_error("a NumPy str array element is not a str");
        out.push_back(utf8_of(item.get()));
    });
    return out;
}

// A NumPy array of at least one axis as an array value of the table type
// that matches its element type; TypeError for an element type without one.
RecordValue ndarray_value(PyArrayObject* a, ArrayOrder order) {
    // The readers below take elements as native values, so an array in the other byte order is
    // copied first. The recursion goes one step deep, because the copy is in native order.
    if (byte_swapped(a)) {
        Ref copy;
        {
            // Ends with this block: only the copying reads the caller's array, and the recursive
            // call claims the copy instead.
            ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
            copy = native_array(a);
        }
        return ndarray_value(reinterpret_cast<PyArrayObject*>(copy.get()), order);
    }
    // Handled before the claim below because object_array_to_strings takes its own.
    if (dtype_is(a, NPY_OBJECT)) return object_array_to_strings(a, order);
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
    ArrayData data;
    // with_numpy_element calls the lambda with a value of the matching C++ type, of which only the
    // type is used. It returns false for an element type it does not take, and then data is still
    // unset.
    const bool numeric = with_numpy_element<takes_values>(a, [&]<class E>(E) {
        if constexpr (std::is_same_v<E, bool>) {
            std::vector<bool> v;
            v.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
            // NumPy stores a bool as one byte, so it is read as such and compared with zero.
            for_each_element(a, [&](const char* p) { v.push_back(read_element<std::uint8_t>(p) != 0); });
            data = std::move(v);
        } else if constexpr (std::is_same_v<E, float>) {
            // A float32 array in a record or keyword is kept as Double, as
            // float32 scalars are.
            data = read_elements<float, double>(a);
        } else {
            data = read_elements<E, E>(a);
        }
    });
    if (!numeric) {
        // Of the types left over, only NumPy str arrays have a table form; bytes or dates, for
        // example, end in the TypeError.
        if (PyArray_DESCR(a)->kind != 'U') no_table_form(reinterpret_cast<PyObject*>(a));
        data = read_unicode(a);
    }
    return ArrayValue{array_shape(a, order), std::move(data)};
}

// A dict with both keys may be the form array_to_ndarray gives to string arrays of two or more
// axes, or an ordinary record that happens to use those names. A cheap look at the first element
// decides whether the array reading is tried at all.
RecordValue dict_value(PyObject* dict, ArrayOrder order) {
    Ref shape_key = key("shape"), array_key = key("array");
    const int has_shape = PyDict_Contains(dict, shape_key.get());
    if (has_shape < 0) throw_python_error();
    const int has_array = PyDict_Contains(dict, array_key.get());
    if (has_array < 0) throw_python_error();
    if (has_shape && has_array) {
        PyObject* found = nullptr;
        // Returns a reference of our own, or null if the key has gone in the meantime; the check
        // on array below covers that.
        if (PyDict_GetItemRef(dict, array_key.get(), &found) < 0) throw_python_error();
        Ref array = Ref::steal(found);
        bool text_like = false;
        if (array && PyList_Check(array.get())) {
            // An empty list has no element to judge by and is tried as text.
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
            // If the reading fails, the dict is converted as an ordinary record. {"shape": "x",
            // "array": ["a"]} becomes a record of two fields, since a str is no valid shape.
            if (attempt([&] { result = py_to_string_array(dict, order); })) return result;
        }
    }
    return dict_to_table_record(dict);
}


}  // namespace

// The order of the tests decides the result, since Python types overlap: bool is an int, a NumPy
// float64 is a float, and many types offer __index__ or __float__. The more specific test has to
// come first.
RecordValue pyobject_to_record(PyObject* obj, ArrayOrder order) {
    Nesting nesting;
    // None has no type of its own in a table and becomes an empty string.
    if (obj == Py_None) return std::string();
    // Must precede index_value, which would turn True into the integer 1.
    if (Py_IS_TYPE(obj, &PyBool_Type)) return obj == Py_True;
    if (PyUnicode_Check(obj)) return utf8_of(obj);
    // Exact ints and floats, the common case, skip the NumPy tests. Subclasses do not, because
    // NumPy's float64 is one. While NumPy is not loaded, no object can be one of its types.
    if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj) && numpy_if_loaded()) {
        if (is_ndarray(obj)) {
            auto* a = reinterpret_cast<PyArrayObject*>(obj);
            // Arrays with axes claim themselves in ndarray_value; a zero-dimensional one is read
            // as a scalar and claimed here.
            if (PyArray_NDIM(a) > 0) return ndarray_value(a, order);
            ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
            return numpy_scalar_value(obj, PyArray_DESCR(a), order);
        }
        if (PyArray_IsScalar(obj, Generic)) {
            PyArray_Descr* descr = PyArray_DescrFromScalar(obj);
            if (!descr) throw_python_error();
            // PyArray_DescrFromScalar returns a new reference, which this releases once the value
            // has been read.
            Ref hold = Ref::steal(reinterpret_cast<PyObject*>(descr));
            return numpy_scalar_value(obj, descr, order);
        }
    }
    // A Python int 5 becomes an Int64 in a record and an int32 elsewhere.
    if (auto v = index_value(obj)) return order == ArrayOrder::Record ? int64_value(*v) : std::move(*v);
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    if (PyComplex_Check(obj)) return DComplex(PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj));
    if (PyDict_Check(obj)) return dict_value(obj, order);
    if (PyList_Check(obj)) return list_to_array(obj);
    if (PyTuple_Check(obj)) {
        // list_to_array uses list-only accessors, so a tuple is copied into a list first.
        Ref list = Ref::check(PySequence_List(obj));
        return list_to_array(list.get());
    }
    // Other numbers (Decimal, Fraction, ...) through their float form.
    if (!PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
        const double d = PyFloat_AsDouble(obj);
        // An error from the object's own __float__ is cleared too, and the caller sees the general
        // TypeError instead.
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        PyErr_Clear();
    }
    no_table_form(obj);
}

TableRecord dict_to_table_record(PyObject* dict) {
    Nesting nesting;
    TableRecord record;
    // The size at the start is the reference for both checks below. PyDict_Next is only reliable
    // while the dict's keys stay the same, and the conversion of a value can change them.
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        // Catches keys swapped without a change in size: more entries turn up than the dict had at
        // the start.
        if (seen == size) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        ++seen;
        // Converting a value can run Python code that changes the dict.
        Ref name = Ref::borrow(k), value = Ref::borrow(v);
        if (!PyUnicode_Check(name.get())) raise_type_error("keyword names must be strings");
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len);
        if (!utf8) {
            // A name with a lone surrogate cannot be encoded; the encoding error is replaced by
            // the same TypeError as for a name that is not a str.
            PyErr_Clear();
            raise_type_error("keyword names must be strings");
        }
        std::string field(utf8, static_cast<std::size_t>(len));
        // Values in a dict are record values, whatever order the dict itself was reached with.
        RecordValue converted = pyobject_to_record(value.get(), ArrayOrder::Record);
        // Checked before PyDict_Next runs again, since the conversion above may have added or
        // removed keys.
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        record.set(field, std::move(converted));
    }
    return record;
}

RecordValue list_to_array(PyObject* list) {
    const Py_ssize_t initial = PyList_GET_SIZE(list);
    std::vector<RecordValue> items;
    items.reserve(static_cast<std::size_t>(initial));
    // Converting an item can run Python code that changes the list. The current size is tested on
    // each pass, so a shrunken list is not read past its end, and items added meanwhile are left
    // out.
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        // Cell order makes Python ints come back as int32 or int64 according to their value, which
        // the choice of array type below relies on; Record order would make them all int64.
        items.push_back(pyobject_to_record(item.get(), ArrayOrder::Cell));
    }
    const auto n = static_cast<std::uint32_t>(items.size());
    auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
    // The tests run from here to the TypeError, and the first that holds for all items wins. An
    // empty list satisfies this one and becomes an int32 array of shape [0].
    if (all([](const RecordValue& v) { return v.is<std::int32_t>() || v.is<std::int64_t>(); })) {
        // One item beyond 32 bits makes the whole array 64-bit: no item is cut.
        if (std::any_of(items.begin(), items.end(), [](const RecordValue& v) { return v.is<std::int64_t>(); })) {
            std::vector<std::int64_t> out;
            for (const auto& v : items)
                out.push_back(v.is<std::int32_t>() ? v.as<std::int32_t>() : v.as<std::int64_t>());
            return ArrayValue{{n}, std::move(out)};
        }
        std::vector<std::int32_t> out;
        for (const auto& v : items) out.push_back(v.as<std::int32_t>());
        return ArrayValue{{n}, std::move(out)};
    }
    // Integers are not mixed with floats: [1, 2.5] fails this test and the others and ends in the
    // TypeError.
    if (all([](const RecordValue& v) { return v.is<float>() || v.is<double>(); })) {
        std::vector<double> out;
        for (const auto& v : items) out.push_back(v.is<float>() ? v.as<float>() : v.as<double>());
        return ArrayValue{{n}, std::move(out)};
    }
    // None was converted to an empty string, so ["a", None] becomes the texts "a" and "".
    if (all([](const RecordValue& v) { return v.is<std::string>(); })) {
        std::vector<std::string> out;
        for (auto& v : items) out.push_back(std::move(v.as<std::string>()));
        return ArrayValue{{n}, std::move(out)};
    }
    // [True, False] is a bool array, but [True, 1] is mixed, because the items are compared by
    // converted type.
    if (all([](const RecordValue& v) { return v.is<bool>(); })) {
        std::vector<bool> out;
        for (const auto& v : items) out.push_back(v.as<bool>());
        return ArrayValue{{n}, std::move(out)};
    }
    // Lists of lists end here too, since their items are arrays and no test above accepts those.
    raise_type_error("cannot convert mixed list to a keyword array");
}

// Unlike dict_value, this raises on any mismatch, so that a caller that requires a string array
// learns what is wrong with it.
RecordValue py_to_string_array(PyObject* obj, ArrayOrder order) {
    if (PyDict_Check(obj)) {
        Ref shape_key = key("shape"), array_key = key("array");
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(obj, shape_key.get(), &found) < 0) throw_python_error();
        Ref shape_obj = Ref::steal(found);
        if (!shape_obj) raise_value_error("missing 'shape'");
        // A str is itself a sequence, so it has to be excluded by name; otherwise its characters
        // would be taken as extents.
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
            // Extents are stored as unsigned 32-bit values, so both ends are checked before the
            // cast, which would otherwise wrap -1 to 4294967295.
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
            // Each element is checked, as dict_value has looked only at the first.
            if (!PyUnicode_Check(item.get()))
                raise_type_error(
                    fmt::format("string array elements must be str, not {}", Py_TYPE(item.get())->tp_name));
            texts.push_back(utf8_of(item.get()));
        }
        // Reverses what array_to_ndarray did on the way out: a record array shown with shape [2,
        // 3] is stored as [3, 2] again.
        if (order == ArrayOrder::Record) std::reverse(shape.begin(), shape.end());
        return ArrayValue{std::move(shape), std::move(texts)};
    }
    if (is_ndarray(obj) && dtype_is(reinterpret_cast<PyArrayObject*>(obj), NPY_OBJECT))
        return object_array_to_strings(reinterpret_cast<PyArrayObject*>(obj), order);
    raise_value_error("expected a string {shape,array} dict");
}

// Gives the elements one by one without their shape, each in the type of the array. float32 stays
// float here, whereas ndarray_value widens it. nullopt means that the object is no array or has an
// element type that is not taken; it is not an error.
std::optional<std::vector<RecordValue>> numpy_to_record_flat(PyObject* obj) {
    if (!is_ndarray(obj)) return std::nullopt;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    std::vector<RecordValue> out;
    auto read = [&]<class T>(T) {
        // Taken inside the lambda, so an array whose element type is not accepted is never claimed
        // here.
        ArrayClaim claim(a, ArrayClaim::Mode::Shared, read_claim);
        out.reserve(static_cast<std::size_t>(PyArray_SIZE(a)));
        for_each_element(a, [&](const char* p) {
            if constexpr (std::is_same_v<T, bool>) {
                out.emplace_back(read_element<std::uint8_t>(p) != 0);
            } else {
                out.emplace_back(read_element<T>(p));
            }
        });
    };
    if (!with_numpy_element<takes_values>(a, read)) return std::nullopt;
    return out;
}

RecordValue cast_scalar_to(RecordValue value, DataType type) {
    // The source as an integer (two's complement, unsigned kinds zero-extended),
    // as a real number, or as a complex number.
    std::optional<std::int64_t> integer;
    std::optional<double> real;
    std::optional<DComplex> complex;
    // A float source fills both single and real. Keeping the original lets the Float and Complex
    // targets return it as it is, without a detour through double.
    const float* single = value.if_<float>();
    const Complex* single_complex = value.if_<Complex>();
    std::visit(
        [&]<class T>(const T& v) {
            // At most one of integer, real and complex is set. A bool, text, table reference,
            // array or record sets none, so it passes through the switch unchanged.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                integer = static_cast<std::int64_t>(v);
            } else if constexpr (std::is_floating_point_v<T>) {
                real = static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                complex = DComplex(v.real(), v.imag());
            }
        },
        value.v);
    // Keeps the low bits of the integer: 300 becomes 44 as a UChar, and -1 becomes 65535 as a
    // UShort. Call it only when integer is set.
    const auto low = [&]<class T>(T) { return RecordValue(static_cast<T>(static_cast<std::uint64_t>(*integer))); };
    switch (type) {
        case DataType::UChar:
            // The integer targets accept integers only. A real value such as 2.5 is not rounded
            // but leaves the switch unchanged.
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
            // float has 24 significant bits, so larger integers are rounded: 16777217 becomes
            // 16777216.
            if (integer) return static_cast<float>(*integer);
            // Must be tested before real, which is also set for a float source.
            if (single) return *single;
            if (real) return nearest_float(*real);
            break;
        case DataType::Double:
            if (integer) return static_cast<double>(*integer);
            // A complex source has no branch for the real targets, so its imaginary part is not
            // dropped silently.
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
    // Reached when the target type has no conversion for this source. The value keeps its kind, so
    // a caller that needs the target type has to check the result.
    return value;
}

}  // namespace vornakel::py
