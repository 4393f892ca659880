// _vornakel_testing: a module for the test suite only. It exposes the value
// conversions and the binding toolkit to pytest, with record values written
// as tagged tuples:
//   ("Bool", True), ("Int", 5), ("Float", 0.5), ("Complex", 1+2j), ("String", "a"), ("Table", "./SUB"),
//   ("Record", [(name, value), ...]), ("Array", element_kind, [extents...], [elements...]).

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/quanta/calendar.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/create.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/table.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/fill.hpp"
#include "python/convert/to_python.hpp"
#include "python/convert/to_record.hpp"
#include "python/selftest/selftest.hpp"

namespace vornakel::py {

namespace {

// Indexed by the active alternative of a RecordValue (`value.v.index()`), so the names must stand
// in the order of that variant's alternatives; a name out of place would give values a wrong tag
// without any compile error. The first twelve are the scalar kinds that with_kind takes back;
// untag handles the last three itself.
constexpr std::string_view kind_names[] = {"Bool",  "UChar",  "Short",    "UShort", "Int",
                                           "UInt",  "Int64",  "Float",    "Double", "Complex",
                                           "DComplex", "String", "Record", "Table",  "Array"};

// PyTuple_SET_ITEM takes over a reference, and the items of an initializer_list are const and
// cannot be moved from. Each one is therefore copied and the copy's reference released into the
// tuple, while the caller's Ref stays valid.
Ref tuple(std::initializer_list<Ref> items) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) PyTuple_SET_ITEM(t.get(), i++, Ref(item).release());
    return t;
}

template <class T>
Ref scalar_object(const T& v) {
    // Must come before the integer branch: std::is_integral_v<bool> is true, so a bool would
    // otherwise become the Python int 1 or 0.
    if constexpr (std::is_same_v<T, bool>) {
        return Ref::borrow(v ? Py_True : Py_False);
    } else if constexpr (std::is_integral_v<T>) {
        // Signed types go through long long and unsigned ones through unsigned long long, so the
        // widening keeps the value of every integer kind.
        return Ref::check(std::is_signed_v<T> ? PyLong_FromLongLong(v) : PyLong_FromUnsignedLongLong(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Ref::check(PyFloat_FromDouble(v));
    } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
        return Ref::check(PyComplex_FromDoubles(v.real(), v.imag()));
    } else {
        static_assert(std::is_same_v<T, std::string>);
        return make_str(v);
    }
}

// Declared ahead because tagged and tagged_record call each other for nested records.
Ref tagged(const RecordValue& value);

// Pairs value i with the name of field i and stops at the shorter of the two lists. The fields
// become a list of pairs and not a dict, so their order can be compared too.
Ref tagged_record(const TableRecord& r) {
    Ref fields = Ref::check(PyList_New(0));
    for (std::size_t i = 0; i < r.values.size() && i < r.desc.fields.size(); ++i) {
        Ref pair = tuple({make_str(r.desc.fields[i].name), tagged(r.values[i])});
        if (PyList_Append(fields.get(), pair.get()) < 0) throw_python_error();
    }
    return tuple({make_str("Record"), fields});
}

Ref tagged(const RecordValue& value) {
    Ref kind = make_str(kind_names[value.v.index()]);
    return std::visit(
        [&]<class T>(const T& v) -> Ref {
            if constexpr (std::is_same_v<T, TableRecord>) {
                // `kind` is not used here: tagged_record writes the "Record" tag itself.
                return tagged_record(v);
            } else if constexpr (std::is_same_v<T, TableRef>) {
                return tuple({kind, make_str(v.path)});
            } else if constexpr (std::is_same_v<T, ArrayValue>) {
                Ref shape = Ref::check(PyList_New(0));
                // PyList_Append takes a reference of its own, so the temporary Ref may drop its
                // one at the end of the statement.
                for (auto d : v.shape)
                    if (PyList_Append(shape.get(), scalar_object(d).get()) < 0) throw_python_error();
                Ref elements = Ref::check(PyList_New(0));
                Ref element_kind;
                std::visit(
                    [&]<class E>(const std::vector<E>& es) {
                        // The kind comes from the vector's element type and not from an element,
                        // so an empty array still tells it: an empty vector of float gives
                        // "Float".
                        element_kind = make_str(kind_names[RecordValue(E{}).v.index()]);
                        // E is named in the call so that the element type picks the branch of
                        // scalar_object, and not whatever type indexing a std::vector<bool>
                        // returns.
                        for (std::size_t i = 0; i < es.size(); ++i)
                            if (PyList_Append(elements.get(), scalar_object<E>(es[i]).get()) < 0)
                                throw_python_error();
                    },
                    v.data);
                return tuple({kind, element_kind, shape, elements});
            } else {
                return tuple({kind, scalar_object(v)});
            }
        },
        value.v);
}

// Raises a TypeError unless `t` is a non-empty tuple whose first item is a str. The items after
// the tag are not looked at here.
std::string_view tag_of(PyObject* t) {
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(t, 0)))
        raise_type_error("a tagged value is a tuple (kind, ...)");
    return utf8_view(PyTuple_GET_ITEM(t, 0));
}

// The reverse of scalar_object: T, chosen by the tag, decides how the Python object is read.
template <class T>
T scalar_from(PyObject* o) {
    if constexpr (std::is_same_v<T, bool>) {
        // Read by truth value, so objects other than True and False are accepted as well.
        return PyObject_IsTrue(o) == 1;
    } else if constexpr (std::is_integral_v<T>) {
        const long long v = PyLong_AsLongLong(o);
        // -1 is both a valid result and the error mark of the C API; only the error indicator
        // tells them apart. The same holds for -1.0 below.
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        // Narrowing to T is not range checked: 300 read as a UChar becomes 44.
        return static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw_python_error();
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
        const Py_complex c = PyComplex_AsCComplex(o);
        // The result is a struct with no single error value, so the error indicator is asked
        // directly.
        if (PyErr_Occurred()) throw_python_error();
        return T(static_cast<typename T::value_type>(c.real), static_cast<typename T::value_type>(c.imag));
    } else {
        return std::string(utf8_view(o));
    }
}

// Calls f(T{}) for the scalar kind named `kind`.
template <class F>
auto with_kind(std::string_view kind, F&& f) {
    // The argument of `f` only carries the type; its value is a default. The return type is
    // deduced, so `f` must return the same type for every kind. "Record", "Table" and "Array" are
    // not scalar kinds and end in the ValueError.
    if (kind == "Bool") return f(bool{});
    if (kind == "UChar") return f(std::uint8_t{});
    if (kind == "Short") return f(std::int16_t{});
    if (kind == "UShort") return f(std::uint16_t{});
    if (kind == "Int") return f(std::int32_t{});
    if (kind == "UInt") return f(std::uint32_t{});
    if (kind == "Int64") return f(std::int64_t{});
    if (kind == "Float") return f(float{});
    if (kind == "Double") return f(double{});
    if (kind == "Complex") return f(Complex{});
    if (kind == "DComplex") return f(DComplex{});
    if (kind == "String") return f(std::string{});
    raise_value_error(fmt::format("unknown kind {}", kind));
}

TableRecord untag_record(PyObject* t);

// The reverse of tagged. The three compound kinds are taken first, since with_kind would refuse
// their names; what remains is a scalar whose value is item 1.
RecordValue untag(PyObject* t) {
    const std::string_view kind = tag_of(t);
    if (kind == "Record") return untag_record(t);
    if (kind == "Table") return TableRef{std::string(utf8_view(PyTuple_GET_ITEM(t, 1)))};
    // ("Array", "Int", [2, 3], [1, 2, 3, 4, 5, 6]) gives the shape {2, 3} and a vector of six
    // std::int32_t. The extents are taken as given and not compared with the number of elements.
    if (kind == "Array") {
        ArrayValue a;
        PyObject* shape = PyTuple_GET_ITEM(t, 2);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shape); ++i)
            a.shape.push_back(scalar_from<std::uint32_t>(PyList_GET_ITEM(shape, i)));
        PyObject* elements = PyTuple_GET_ITEM(t, 3);
        // The vector's type follows from the kind's name, so an empty element list still gives an
        // array of the right type.
        with_kind(utf8_view(PyTuple_GET_ITEM(t, 1)), [&]<class E>(E) {
            std::vector<E> v;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i)
                v.push_back(scalar_from<E>(PyList_GET_ITEM(elements, i)));
            a.data = std::move(v);
            return 0;
        });
        return a;
    }
    // Wrapping the scalar in a RecordValue gives every instantiation the same return type, which
    // with_kind needs.
    return with_kind(kind, [&]<class T>(T) { return RecordValue(scalar_from<T>(PyTuple_GET_ITEM(t, 1))); });
}

TableRecord untag_record(PyObject* t) {
    // Checked again although untag has seen the tag, because record_to_dict passes its argument
    // straight to this function.
    if (tag_of(t) != "Record") raise_type_error("expected a tagged Record");
    TableRecord r;
    PyObject* fields = PyTuple_GET_ITEM(t, 1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
        PyObject* pair = PyList_GET_ITEM(fields, i);
        // The value goes back through untag, so records nest to any depth the input has.
        r.set(utf8_view(PyTuple_GET_ITEM(pair, 0)), untag(PyTuple_GET_ITEM(pair, 1)));
    }
    return r;
}

std::vector<RecordValue> untag_list(PyObject* list) {
    // PyList_GET_SIZE and PyList_GET_ITEM work on real lists only, so a tuple or another sequence
    // is refused before they are used.
    if (!PyList_Check(list)) raise_type_error("expected a list of tagged values");
    std::vector<RecordValue> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) out.push_back(untag(PyList_GET_ITEM(list, i)));
    return out;
}

// The names are matched exactly; any other text is a ValueError, so a misspelt order in a test
// cannot pass for the default.
ArrayOrder order_of(std::string_view name) {
    if (name == "cell") return ArrayOrder::Cell;
    if (name == "record") return ArrayOrder::Record;
    raise_value_error("order is \"cell\" or \"record\"");
}

inline constexpr FunctionDef to_record_def{"to_record", R"(obj, order="cell")", "pyobject_to_record, tagged."};
// Returned tagged so that a test sees which storage kind the conversion chose: Int and Int64 would
// look the same as plain Python integers.
Ref to_record(PyObject*, Args& a) { return tagged(pyobject_to_record(a.get("obj"), order_of(a.str("order")))); }

inline constexpr FunctionDef to_table_record_def{"to_table_record", "d", "dict_to_table_record, tagged."};
Ref to_table_record(PyObject*, Args& a) { return tagged_record(dict_to_table_record(a.dict("d"))); }

inline constexpr FunctionDef to_string_array_def{"to_string_array", R"(obj, order="cell")",
                                                 "py_to_string_array, tagged."};
Ref to_string_array(PyObject*, Args& a) {
    return tagged(py_to_string_array(a.get("obj"), order_of(a.str("order"))));
}

inline constexpr FunctionDef numpy_flat_def{"numpy_flat", "obj", "numpy_to_record_flat: None or a tagged list."};
Ref numpy_flat(PyObject*, Args& a) {
    auto values = numpy_to_record_flat(a.get("obj"));
    // None says that numpy_to_record_flat gave no result at all, which a test can tell from the
    // empty list of a result without values.
    if (!values) return Ref::borrow(Py_None);
    Ref list = Ref::check(PyList_New(0));
    for (const auto& v : *values)
        if (PyList_Append(list.get(), tagged(v).get()) < 0) throw_python_error();
    return list;
}

inline constexpr FunctionDef cast_def{"cast", "value, code", "cast_scalar_to a data type code, tagged."};
Ref cast(PyObject*, Args& a) {
    // Three steps: the tagged input becomes a RecordValue, the core casts it to the type of
    // `code`, and the result is tagged again so that its new kind shows.
    return tagged(cast_scalar_to(untag(a.get("value")), data_type_from_i32(static_cast<std::int32_t>(a.i64("code")))));
}

inline constexpr FunctionDef to_python_def{"to_python", R"(value, order="cell")", "cell_to_py of a tagged value."};
Ref to_python(PyObject*, Args& a) { return cell_to_py(untag(a.get("value")), order_of(a.str("order"))); }

inline constexpr FunctionDef record_to_dict_def{"record_to_dict", "record, table_dir=None",
                                                "table_record_to_dict_ctx of a tagged record."};
Ref record_to_dict(PyObject*, Args& a) {
    std::optional<std::string_view> dir;
    // None leaves `dir` unset, which differs from passing an empty string.
    if (!a.is_none("table_dir")) dir = a.str("table_dir");
    return table_record_to_dict_ctx(untag_record(a.get("record")), dir);
}

inline constexpr FunctionDef cells_to_array_def{"cells_to_array", "cells",
                                                "scalars_cells_to_array of a list of tagged values."};
Ref cells_to_array(PyObject*, Args& a) { return scalars_cells_to_array(untag_list(a.get("cells"))); }

inline constexpr FunctionDef fill_def{"fill", "buffer, cells, per_cell",
                                      "fill_buffer_by_dtype with a list of tagged cells."};
Ref fill(PyObject*, Args& a) {
    const auto cells = untag_list(a.get("cells"));
    fill_buffer_by_dtype(a.get("buffer"), cells, static_cast<std::uint64_t>(a.i64("per_cell")));
    // The outcome is in the buffer the caller passed in, so there is nothing else to return.
    return Ref::borrow(Py_None);
}

// A NumPy array as one array cell of its own element type (shape in NumPy
// order); other objects through pyobject_to_record.
RecordValue cell_of(PyObject* o) {
    if (!is_ndarray(o)) return pyobject_to_record(o, ArrayOrder::Cell);
    // Gives a C-contiguous, aligned array, copying when `o` is not one already, so that the
    // elements can be read below as one flat run. A transposed or strided view thus arrives in the
    // order of its own indices. `c` owns the reference and must outlive the reads.
    Ref c = Ref::check(PyArray_FROM_OF(o, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    auto* a = reinterpret_cast<PyArrayObject*>(c.get());
    ArrayValue v;
    for (int k = 0; k < PyArray_NDIM(a); ++k) v.shape.push_back(static_cast<std::uint32_t>(PyArray_DIM(a, k)));
    // The product of the extents; an array without axes has an empty shape and one element.
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    auto take = [&]<class T>(T) {
        // NumPy stores a bool in one byte, while std::vector<bool> has no plain array to copy
        // into, so the bytes are read as integers and converted one by one.
        if constexpr (std::is_same_v<T, bool>) {
            const auto* p = static_cast<const std::uint8_t*>(PyArray_DATA(a));
            v.data = std::vector<bool>(p, p + n);
        } else {
            const T* p = static_cast<const T*>(PyArray_DATA(a));
            v.data = std::vector<T>(p, p + n);
        }
    };
    // with_numpy_element calls `take` with the C++ type that matches the dtype; a false result
    // means no type was taken and `v.data` was not filled.
    if (!with_numpy_element<takes_values>(a, take)) raise_type_error("create_table: unsupported cell dtype");
    return v;
}

inline constexpr FunctionDef numpy_table_def{
    "numpy_table", "", "The NumPy element table: (dtype name, table type name or None, item size, use) per row."};
Ref numpy_table(PyObject*) {
    // Indexed by the numeric value of `row.use`, so the order must follow that enumeration.
    constexpr std::string_view uses[] = {"value", "text", "buffer"};
    Ref list = Ref::check(PyList_New(0));
    for_each_numpy_row([&](const auto& row) {
        Ref type = row.type == DataType::Other ? Ref::borrow(Py_None) : make_str(data_type_name(row.type));
        // "N" hands the reference over to the new tuple, hence the release() calls; "O" would add
        // a reference and leak the released one. "n" reads a Py_ssize_t, and variadic arguments
        // are not converted, hence the cast.
        Ref item = Ref::check(Py_BuildValue("(NNnN)", make_str(row.name).release(), type.release(),
                                            static_cast<Py_ssize_t>(row.item_size),
                                            make_str(uses[static_cast<std::size_t>(row.use)]).release()));
        if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
    });
    return list;
}

inline constexpr FunctionDef create_table_def{
    "create_table", "path, tabledesc, columns",
    "The core's create_table: a description dict and, per column, the list of its cells."};
Ref create_table_hook(PyObject*, Args& a) {
    ensure_numpy();  // cells given as NumPy arrays are read through its API
    const std::string path(a.str("path"));
    // The description is converted before any cell is read, so an error in it is reported first.
    const TableDesc desc = TableDesc::from_desc_record(dict_to_table_record(a.dict("tabledesc")));
    PyObject* columns = a.get("columns");
    std::vector<std::vector<RecordValue>> values;
    const Py_ssize_t n = PySequence_Size(columns);
    // PySequence_Size returns -1 for an object without a length, with the Python error already
    // set.
    if (n < 0) throw_python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref column = Ref::check(PySequence_GetItem(columns, i));
        const Py_ssize_t rows = PySequence_Size(column.get());
        if (rows < 0) throw_python_error();
        // The reference stays valid for this pass only: the next emplace_back may move the
        // vectors.
        auto& cells = values.emplace_back();
        // The temporary Ref keeps the row's item alive until cell_of has returned.
        for (Py_ssize_t r = 0; r < rows; ++r)
            cells.push_back(cell_of(Ref::check(PySequence_GetItem(column.get(), r)).get()));
    }
    // Every cell has been converted by now, so a value that cannot be read ends the call before
    // create_table starts.
    table::create_table(path, desc, values);
    return Ref::borrow(Py_None);
}

// A claim held from Python: a class without a constructor.
struct HeldClaim {
    // Optional so that the instance can exist before the claim is taken, and so that release() can
    // end the claim while Python still holds the object.
    std::optional<ArrayClaim> claim;
};

inline constexpr FunctionDef release_def{"release", "$self", "Release the claim."};
Ref claim_release(PyObject* self) {
    // Resetting an empty optional does nothing, so a second release() has no effect.
    held<HeldClaim>(self).claim.reset();
    return Ref::borrow(Py_None);
}

// The empty entry ends the table; CPython reads entries until it meets one without a name.
PyMethodDef claim_methods[] = {method_def<release_def, claim_release>(), {}};
PyType_Slot claim_slots[] = {
    {Py_tp_doc, const_cast<char*>("A claim on a NumPy array's memory.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<HeldClaim>)},
    {Py_tp_methods, claim_methods},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot derive a class from it.
PyType_Spec claim_spec = {"_vornakel_testing.Claim", sizeof(Holder<HeldClaim>), 0, Py_TPFLAGS_DEFAULT, claim_slots};
// Null until the module's init function sets it; hold_claim needs it to make instances.
PyTypeObject* claim_type = nullptr;

inline constexpr FunctionDef hold_claim_def{"hold_claim", "array, exclusive",
                                            "Claim the array's memory until release() is called."};
Ref hold_claim(PyObject*, Args& a) {
    PyObject* array = a.get("array");
    // Must precede the cast to PyArrayObject below, which checks nothing.
    if (!is_ndarray(array)) a.type_error("array", "numpy.ndarray");
    const auto mode = a.flag("exclusive") ? ArrayClaim::Mode::Exclusive : ArrayClaim::Mode::Shared;
    // The instance is made first and the claim is then built inside it. If taking the claim
    // throws, the optional is still empty and `self` drops the instance.
    Ref self = make_instance<HeldClaim>(claim_type);
    held<HeldClaim>(self.get()).claim.emplace(reinterpret_cast<PyArrayObject*>(array), mode, "hold_claim");
    return self;
}

// One signature with each form the binder has to parse: positional-only parameters, a default with
// escaped quotes, extra positionals, keyword-only parameters, a negative number and extra
// keywords.
inline constexpr FunctionDef probe_def{"probe", R"(a, b=1, /, c="x\"y", *rest, d=None, e=-2.5, **extra)",
                                       "Bind the arguments and return them with what was given."};
Ref probe(PyObject*, Args& a) {
    Ref out = Ref::check(PyDict_New());
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        // The flag separates a default from an equal value that was passed: probe(5) gives b as
        // (1, False), probe(5, 1) gives (1, True).
        Ref pair = tuple({Ref::borrow(a.get(name)), Ref::borrow(a.given(name) ? Py_True : Py_False)});
        if (PyDict_SetItemString(out.get(), name, pair.get()) < 0) throw_python_error();
    }
    if (PyDict_SetItemString(out.get(), "rest", a.var_positional()) < 0 ||
        PyDict_SetItemString(out.get(), "extra", a.var_keyword()) < 0)
        throw_python_error();
    return out;
}

inline constexpr FunctionDef probe_types_def{"probe_types",
                                             R"(text="", number=0, switch=False, mapping=None, sizes=None)",
                                             "Read each argument with its typed getter."};
Ref probe_types(PyObject*, Args& a) {
    const std::string text(a.str("text"));
    const std::int64_t number = a.i64("number");
    const bool on = a.flag("switch");
    PyObject* mapping = a.dict_or_none("mapping");
    // None and an empty sequence stay apart: the first comes back as None, the second as an empty
    // list.
    const auto sizes = a.i64_sequence_or_none("sizes");
    Ref size_list = Ref::borrow(Py_None);
    if (sizes) {
        size_list = Ref::check(PyList_New(0));
        for (auto s : *sizes)
            if (PyList_Append(size_list.get(), Ref::check(PyLong_FromLongLong(s)).get()) < 0) throw_python_error();
    }
    // A null `mapping` stands for None and must be turned into Py_None before a Ref borrows it.
    return tuple({make_str(text), Ref::check(PyLong_FromLongLong(number)), Ref::borrow(on ? Py_True : Py_False),
                  Ref::borrow(mapping ? mapping : Py_None), size_list});
}

inline constexpr FunctionDef table_keywords_def{
    "table_keywords", "table_dir, tagged=False",
    "The first keyword set in a table's table.dat (the table keywords), as the table class returns it,\n"
    "or tagged."};
Ref table_keywords(PyObject*, Args& a) {
    const std::string dir(a.str("table_dir"));
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_whole_file(dir + "/table.dat");
    } catch (const OsError&) {
        // Nothing read: reported below as a file without keywords.
    }
    // A nested object: its length, then the length-prefixed type name.
    static constexpr std::uint8_t name[] = {0, 0, 0, 11, 'T', 'a', 'b', 'l', 'e', 'R', 'e', 'c', 'o', 'r', 'd'};
    // Looks for the length-prefixed type name in the raw bytes without parsing what precedes it,
    // and takes the first match. An empty `bytes` gives no match and so the ValueError below.
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(name), std::end(name));
    // The object's own length takes the 4 bytes before the name's length, so a match nearer to the
    // start of the file cannot be a whole object.
    if (at == bytes.end() || at - bytes.begin() < 4) raise_value_error("no keyword set in table.dat");
    // Steps back over the object's length, where TableRecord::read has to begin: a match at byte
    // 40 starts the reader at byte 36.
    Reader r(bytes, static_cast<std::size_t>(at - bytes.begin()) - 4, false);
    const TableRecord keywords = TableRecord::read(r);
    if (a.flag("tagged")) return tagged_record(keywords);
    return table_record_to_dict_ctx(keywords, dir);
}

inline constexpr FunctionDef ssm_cell_refs_def{
    "ssm_cell_refs", "table_dir, column",
    "The stored cells of an array column of a StandardStMan whose cells refer elsewhere, one a row\n"
    "as the number in its first 8 bytes: an offset into the array file, a string bucket and offset\n"
    "(0: the cell holds no array)."};
Ref ssm_cell_refs(PyObject*, Args& a) {
    const auto table = Table::open(std::string(a.str("table_dir")));
    const std::string name(a.str("column"));
    const auto& cols = table->desc().columns;
    const auto at = std::find_if(cols.begin(), cols.end(), [&](const ColumnDesc& c) { return c.name == name; });
    if (at == cols.end()) raise_value_error("no such column");
    // The source is looked up by the column's position in the description. `ssm` points into
    // `src`, so `src` has to live as long as the loop below.
    const ColumnSource src = table->column_source(static_cast<std::size_t>(at - cols.begin()));
    const auto* ssm = std::get_if<ColumnSource::Ssm>(&src.v);
    if (!ssm) raise_value_error("not a StandardStMan column");
    Ref out = Ref::check(PyList_New(0));
    for (std::uint64_t r = 0; r < table->nrows(); ++r) {
        // Read as Int64 whatever the column's own type, which gives the stored reference itself
        // and not the array it leads to.
        const CellSlice cell = ssm->file->scalar_cell_raw(*ssm->blob, ssm->column, 0, DataType::Int64, r);
        if (cell.bytes.size() < 8) raise_value_error("short cell");
        std::uint8_t b[8];
        std::copy_n(cell.bytes.begin(), 8, b);
        // The memcpy below takes the bytes in host order, little-endian here, so big-endian ones
        // are reversed first: 0 0 0 0 0 0 1 0 becomes 0 1 0 0 0 0 0 0, which is 256. The local
        // copy `b` keeps the table's bytes unchanged.
        if (ssm->file->big_endian()) std::reverse(b, b + 8);
        std::int64_t v = 0;
        std::memcpy(&v, b, 8);
        Ref item = Ref::check(PyLong_FromLongLong(v));
        if (PyList_Append(out.get(), item.get()) < 0) throw_python_error();
    }
    return out;
}

inline constexpr FunctionDef core_read_def{
    "core_read", "table_dir, cells=True",
    "A table read through the core: {\"nrows\", \"colnames\", \"keywords\" (stored paths),\n"
    "\"types\" (column name -> (type name, is array, data-manager type)), \"columns\" (name -> cells)}."};
Ref core_read(PyObject*, Args& a) {
    const auto table = Table::open(std::string(a.str("table_dir")));
    Ref out = Ref::check(PyDict_New());
    // PyDict_SetItemString adds its own reference, so the Refs passed in stay owned by this
    // function.
    auto put = [&](const char* key, const Ref& v) {
        if (PyDict_SetItemString(out.get(), key, v.get()) < 0) throw_python_error();
    };
    put("nrows", Ref::check(PyLong_FromUnsignedLongLong(table->nrows())));
    Ref names = Ref::check(PyList_New(0));
    Ref types = Ref::check(PyDict_New());
    Ref columns = Ref::check(PyDict_New());
    const auto& cols = table->desc().columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        Ref name = make_str(cols[i].name);
        if (PyList_Append(names.get(), name.get()) < 0) throw_python_error();
        Ref type = tuple({make_str(column_type_name(cols[i].data_type)),
                          Ref::borrow(cols[i].kind.is_array() ? Py_True : Py_False), make_str(cols[i].data_manager_type)});
        if (PyDict_SetItem(types.get(), name.get(), type.get()) < 0) throw_python_error();
        // With cells=False no column data is read: names and types are still complete, and
        // "columns" comes back as an empty dict.
        if (!a.flag("cells")) continue;
        Ref cells = Ref::check(PyList_New(0));
        for (const RecordValue& v : table->getcol(i, 0, table->nrows()))
            if (PyList_Append(cells.get(), cell_to_py(v, ArrayOrder::Cell).get()) < 0) throw_python_error();
        if (PyDict_SetItem(columns.get(), name.get(), cells.get()) < 0) throw_python_error();
    }
    put("colnames", names);
    put("types", types);
    put("columns", columns);
    // No table directory is passed, so references to other tables keep their paths as stored;
    // table_keywords passes its directory instead.
    put("keywords", table_record_to_dict_ctx(table->desc().keywords, std::nullopt));
    return out;
}

inline constexpr FunctionDef numpy_loaded_def{"numpy_loaded", "", "Whether this module has loaded NumPy's C API."};
// Only looks at the API pointer and does not load NumPy, so asking does not change the answer.
Ref numpy_loaded(PyObject*) { return Ref::borrow(vornakel_numpy_api ? Py_True : Py_False); }

inline constexpr FunctionDef calendar_def{"calendar", "mjd",
                                          "(year, month, day, week) of an MJD, from the core calendar functions."};
Ref calendar(PyObject*, Args& a) {
    const double mjd = PyFloat_AsDouble(a.get("mjd"));
    // -1.0 is a valid day number, so it counts as an error only when a Python error is set.
    if (mjd == -1.0 && PyErr_Occurred()) throw_python_error();
    const CivilDate d = mjd_ymd(mjd);
    // "L" reads a long long and variadic arguments are not converted, so each field needs its
    // cast.
    return Ref::check(Py_BuildValue("(LLLL)", static_cast<long long>(d.year), static_cast<long long>(d.month),
                                    static_cast<long long>(d.day), static_cast<long long>(mjd_yearweek(mjd))));
}

inline constexpr FunctionDef benchmark_report_def{
    "benchmark_report", "n, rows", "The benchmark report of rows (name, own ms, compared ms or None)."};
Ref benchmark_report_hook(PyObject*, Args& a) {
    std::vector<selftest::BenchRow> rows;
    // Gives a list or tuple to index directly. The rows taken from it below are borrowed, so
    // `items` must stay alive through the loop.
    Ref items = Ref::check(PySequence_Fast(a.get("rows"), "rows must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* row = PySequence_Fast_GET_ITEM(items.get(), i);
        // PyTuple_GET_ITEM checks neither type nor length, so both are settled here.
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 3) raise_type_error("a row is (name, own, compared)");
        selftest::BenchRow r;
        r.name = std::string(utf8_view(PyTuple_GET_ITEM(row, 0)));
        r.own_ms = scalar_from<double>(PyTuple_GET_ITEM(row, 1));
        // None leaves `compared_ms` unset, which says there is no time to compare with, unlike a
        // time of 0.
        if (PyTuple_GET_ITEM(row, 2) != Py_None) r.compared_ms = scalar_from<double>(PyTuple_GET_ITEM(row, 2));
        rows.push_back(std::move(r));
    }
    return make_str(selftest::benchmark_report(static_cast<std::uint64_t>(a.i64("n")), rows));
}

// The method table is null because the init function adds the functions one by one. The definition
// is static since the module keeps pointing to it.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vornakel_testing", "", 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr};

}  // namespace

}  // namespace vornakel::py

// Python finds this function by its name, "PyInit_" followed by the module's name, so the two must
// change together. The body runs inside guard because its steps throw on failure, and a C++
// exception must not pass into the interpreter's C code.
PyMODINIT_FUNC PyInit__vornakel_testing() {
    using namespace vornakel::py;
    return guard([] {
        Ref m = Ref::check(PyModule_Create(&module_def));
        Ref type = make_class(claim_spec, m.get());
        // A copy of the Ref is released, so `claim_type` holds a reference of its own that is
        // never given back: the class stays alive even if its name is deleted from the module.
        claim_type = reinterpret_cast<PyTypeObject*>(Ref(type).release());
        module_add(m.get(), "Claim", type);
        // The template arguments tie a definition to its function; a new hook can be called from
        // Python only once it has a line here.
        add_function<numpy_loaded_def, numpy_loaded>(m.get());
        add_function<to_record_def, to_record>(m.get());
        add_function<to_table_record_def, to_table_record>(m.get());
        add_function<to_string_array_def, to_string_array>(m.get());
        add_function<numpy_flat_def, numpy_flat>(m.get());
        add_function<cast_def, cast>(m.get());
        add_function<to_python_def, to_python>(m.get());
        add_function<record_to_dict_def, record_to_dict>(m.get());
        add_function<cells_to_array_def, cells_to_array>(m.get());
        add_function<fill_def, fill>(m.get());
        add_function<numpy_table_def, numpy_table>(m.get());
        add_function<create_table_def, create_table_hook>(m.get());
        add_function<hold_claim_def, hold_claim>(m.get());
        add_function<probe_def, probe>(m.get());
        add_function<probe_types_def, probe_types>(m.get());
        add_function<table_keywords_def, table_keywords>(m.get());
        add_function<core_read_def, core_read>(m.get());
        add_function<ssm_cell_refs_def, ssm_cell_refs>(m.get());
        add_function<calendar_def, calendar>(m.get());
        add_function<benchmark_report_def, benchmark_report_hook>(m.get());
        // Hands the module's reference to the interpreter. If an earlier step throws, `m` still
        // owns the half-filled module and drops it.
        return m.release();
    });
}
