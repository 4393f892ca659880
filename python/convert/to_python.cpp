/*
 * Turns record values into Python objects, one at a time or a whole column at once. Single values
 * go through value_to_py, which hands records to table_record_to_dict_ctx and arrays to
 * array_to_ndarray; a record's fields come back to value_to_py, so nesting is handled by
 * recursion. Numeric arrays and columns are gathered in a vector whose storage reshape_from_impl
 * passes on to NumPy without a copy. Text becomes Python lists, and string_column_to_list reuses
 * str objects for repeated short cells. Failed Python calls surface as C++ exceptions, and Ref
 * members release what was built so far.
 */
#include "python/convert/to_python.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bits.hpp"
#include "core/base/bytes.hpp"
#include "core/storage/json.hpp"
#include "core/table/string_fill.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/convert/nesting.hpp"

namespace vornakel::py {

namespace {


// One value; `table_dir` is set only for the fields of a keyword set.
Ref value_to_py(const RecordValue& value, ArrayOrder order, const std::optional<std::string_view>& table_dir) {
    return std::visit(
        [&]<class T>(const T& v) -> Ref {
            // The order of the branches matters: bool is also an integral type and would otherwise
            // come out as a Python int.
            if constexpr (std::is_same_v<T, bool>) {
                // True and False are shared objects, so the Ref is made with borrow, not with
                // check as for a newly created object.
                return Ref::borrow(v ? Py_True : Py_False);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // 64-bit values have a branch of their own because long has only 32 bits on some
                // platforms, Windows among them.
                return Ref::check(PyLong_FromLongLong(v));
            } else if constexpr (std::is_integral_v<T>) {
                return Ref::check(std::is_signed_v<T> ? PyLong_FromLong(static_cast<long>(v))
                                                      : PyLong_FromUnsignedLong(static_cast<unsigned long>(v)));
            } else if constexpr (std::is_floating_point_v<T>) {
                return Ref::check(PyFloat_FromDouble(static_cast<double>(v)));
            } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                return Ref::check(PyComplex_FromDoubles(static_cast<double>(v.real()), static_cast<double>(v.imag())));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return make_str(v);
            } else if constexpr (std::is_same_v<T, TableRef>) {
                if (table_dir) return make_str("Table: " + resolve_subtable(v.path, *table_dir));
                return make_str(v.path);
            } else if constexpr (std::is_same_v<T, TableRecord>) {
                // The directory is passed down, so table references in nested records are resolved
                // against the same table.
                return table_record_to_dict_ctx(v, table_dir);
            } else {
                static_assert(std::is_same_v<T, ArrayValue>);
                return array_to_ndarray(v, order);
            }
        },
        value.v);
}

// Owns the storage until a capsule takes over. Setting storage to null disarms it.
struct FreeOnError {
    void* storage;
    void (*free_storage)(void*);
    ~FreeOnError() {
        if (storage) free_storage(storage);
    }
};

}  // namespace

// Without a table directory, a table reference comes out as its stored path, with no "Table: "
// prefix.
Ref cell_to_py(const RecordValue& value, ArrayOrder order) { return value_to_py(value, order, std::nullopt); }

Ref table_record_to_dict_ctx(const TableRecord& record, std::optional<std::string_view> table_dir) {
    // Held for the whole call, so that each level of nested records counts towards the depth
    // limit.
    Nesting nesting;
    Ref dict = Ref::check(PyDict_New());
    // Only fields that have both a description and a value are converted.
    const std::size_t n = std::min(record.desc.fields.size(), record.values.size());
    for (std::size_t i = 0; i < n; ++i) {
        Ref key = make_str(record.desc.fields[i].name);
        Ref value = value_to_py(record.values[i], ArrayOrder::Record, table_dir);
        // PyDict_SetItem takes references of its own, so key and value can release theirs at the
        // end of the pass. If a field name occurs twice, the later value replaces the earlier one.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_python_error();
    }
    return dict;
}

Ref reshape_from_impl(void* storage, void (*free_storage)(void*), void* data, std::size_t count, int typenum,
                      std::span<const npy_intp> shape) {
    // Set up before anything that can throw, so the storage is freed on each early exit, including
    // a shape that does not fit.
    FreeOnError guard{storage, free_storage};
    ensure_numpy();
    npy_intp product = 1;
    for (npy_intp d : shape) {
        auto p = checked_mul<npy_intp>(product, d);
        // The product is checked at each step, since a wrapped value could happen to equal count
        // and let the array reach past its data. An empty shape leaves the product at 1 and so
        // needs exactly one element.
        if (d < 0 || !p) raise_value_error(fmt::format("array shape ({}) is too large", fmt::join(shape, ", ")));
        product = *p;
    }
    if (static_cast<std::size_t>(product) != count)
        raise_value_error(
            fmt::format("cannot reshape array of size {} into shape ({})", count, fmt::join(shape, ", ")));
    const int nd = static_cast<int>(shape.size());
    // The guard is still armed here and frees the handed-over vector on return.
    if (count == 0) {
        // NumPy allocates (and owns) the storage of an empty array itself.
        return Ref::check(PyArray_ZEROS(nd, const_cast<npy_intp*>(shape.data()), typenum, 0));
    }
    // The capsule becomes the array's base object and frees the storage when the last array using
    // it goes. It starts without a destructor because the free function has to be in its context
    // first. PyCapsule_GetPointer compares names, so the string here and the one in the destructor
    // must match.
    Ref owner = Ref::check(PyCapsule_New(storage, "vornakel.array_storage", nullptr));
    // From here on the guard must not free. Until the destructor is set, the capsule does not free
    // either, so the two failure branches below do it by hand.
    guard.storage = nullptr;
    if (PyCapsule_SetContext(owner.get(), reinterpret_cast<void*>(free_storage)) < 0) {
        free_storage(storage);
        throw_python_error();
    }
    if (PyCapsule_SetDestructor(owner.get(), [](PyObject* capsule) {
            void* p = PyCapsule_GetPointer(capsule, "vornakel.array_storage");
            auto free_fn = reinterpret_cast<void (*)(void*)>(PyCapsule_GetContext(capsule));
            if (p && free_fn) free_fn(p);
        }) < 0) {
        free_storage(storage);
        throw_python_error();
    }
    // Kept as a raw pointer because PyArray_NewFromDescr takes over this reference, even when it
    // fails.
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) throw_python_error();
    // Null strides ask for C order over the given data. NumPy does not own that memory, so the
    // array must not be handed out before its base object is set.
    Ref array = Ref::check(PyArray_NewFromDescr(&PyArray_Type, descr, nd, const_cast<npy_intp*>(shape.data()),
                                                nullptr, data, NPY_ARRAY_CARRAY, nullptr));
    // The reference to the capsule is taken over even on failure, which is why it is released and
    // not just passed. Dropping the capsule then frees the storage.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        throw_python_error();
    return array;
}

Ref array_to_ndarray(const ArrayValue& array, ArrayOrder order) {
    std::vector<npy_intp> shape(array.shape.begin(), array.shape.end());
    // An array of no axes holds no elements (casacore stores an empty array
    // put without a shape that way): one empty axis, never a 0-d array that
    // would show an element the file does not hold.
    if (shape.empty()) shape.push_back(0);
    // Only the extents are reversed: a record array stored as [3, 2] becomes shape (2, 3), and the
    // elements stay where they are.
    if (order == ArrayOrder::Record) std::reverse(shape.begin(), shape.end());
    std::size_t count = 1;
    for (npy_intp d : shape) {
        // Checked here as well as in reshape_from_impl, because the vector below is allocated with
        // count elements before that function sees the shape.
        auto p = checked_mul<std::size_t>(count, static_cast<std::size_t>(d));
        if (!p || *p > static_cast<std::size_t>(NPY_MAX_INTP))
            raise_value_error(fmt::format("array shape ({}) is too large", fmt::join(shape, ", ")));
        count = *p;
    }
    return std::visit(
        [&]<class T>(const std::vector<T>& elements) -> Ref {
            if constexpr (std::is_same_v<T, std::string>) {
                // Texts are listed as stored; the padding and cutting to count further down apply
                // to the other element types.
                Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(elements.size())));
                // PyList_SET_ITEM takes over the released reference. If make_str throws midway,
                // the list is dropped with its remaining slots still null, which Python allows.
                for (std::size_t i = 0; i < elements.size(); ++i)
                    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(elements[i]).release());
                // With one axis the length of the list already tells the shape. From two axes on,
                // the dict carries it, in the form that py_to_string_array reads back.
                if (shape.size() < 2) return list;
                Ref dims = Ref::check(PyList_New(static_cast<Py_ssize_t>(shape.size())));
                for (std::size_t i = 0; i < shape.size(); ++i)
                    PyList_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i),
                                    Ref::check(PyLong_FromSsize_t(shape[i])).release());
                Ref dict = Ref::check(PyDict_New());
                if (PyDict_SetItemString(dict.get(), "shape", dims.get()) < 0 ||
                    PyDict_SetItemString(dict.get(), "array", list.get()) < 0)
                    throw_python_error();
                return dict;
            } else {
                using Np = std::conditional_t<std::is_same_v<T, bool>, NpBool, T>;
                ensure_numpy();
                // Starts zeroed, so elements missing from a short vector read as 0. bool goes
                // through NpBool because std::vector<bool> packs bits, while NumPy needs one byte
                // per element.
                std::vector<Np> out(count, Np{});
                const std::size_t n = std::min(count, elements.size());
                if constexpr (std::is_same_v<T, bool>)
                    bools_from_vector(elements, 0, n, reinterpret_cast<std::uint8_t*>(out.data()));
                else
                    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Np>(elements[i]);
                return reshape_from(std::move(out), shape);
            }
        },
        array.data);
}

namespace {

// Equal short cells share one str: columns of names repeat a few values over
// many rows, and handing out a str made before costs a fraction of making
// one. A column whose values rarely repeat soon stops looking them up.
class SharedStrs {
public:
    explicit SharedStrs(bool ascii) : ascii_(ascii) {}

    Ref get(std::string_view text) {
        if (!looking_ || text.size() > max_len) return make(text);
        // Decided once, at the 4096th short cell: with fewer than 512 hits by then, lookups stop
        // for good; otherwise they go on to the end.
        if (++seen_ == probe_cells && hits_ < probe_cells / 8) looking_ = false;
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char ch : text) h = (h ^ ch) * 16777619u;
        // Each text has exactly one possible slot, so a lookup costs one comparison, and a
        // different text with the same slot replaces the one there.
        Slot& slot = slots_[h % slots];
        // slot.str is tested first because an unused slot has an empty text, which would match an
        // empty cell and return a null Ref.
        if (slot.str && slot.text == text) {
            ++hits_;
            return Ref::borrow(slot.str.get());
        }
        Ref s = make(text);
        slot.str = Ref::borrow(s.get());
        // The slot keeps a view, not a copy, so the text passed to get must outlive this object.
        slot.text = text;
        return s;
    }

private:
    static constexpr std::size_t slots = 256;
    static constexpr std::size_t max_len = 32;
    static constexpr std::uint64_t probe_cells = 4096;
    struct Slot {
        Ref str;
        std::string_view text;
    };

    Ref make(std::string_view text) const { return ascii_ ? make_ascii_str(text) : make_str(text); }

    bool ascii_;
    bool looking_ = true;
    std::uint64_t seen_ = 0;
    std::uint64_t hits_ = 0;
    std::array<Slot, slots> slots_{};
};

}  // namespace

Ref string_column_to_list(const StringColumn& column) {
    const std::size_t n = column.size();
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    // Lives only for this call, while the column that its slots point into is held by the caller.
    SharedStrs strs(column.ascii);
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), strs.get(column.at(i)).release());
    return list;
}

Ref scalars_cells_to_array(std::span<const RecordValue> cells) {
    using K = RecordValue::Kind;
    // The first cell alone picks the element type. A column without cells becomes an empty int32
    // array.
    const K first = cells.empty() ? K::Int : cells.front().kind();
    const std::array<npy_intp, 1> shape{static_cast<npy_intp>(cells.size())};
    // One element per cell: the value of a cell of an accepted kind, else 0.
    auto column = [&]<class T>(T, auto element) {
        std::vector<T> out;
        out.reserve(cells.size());
        for (const RecordValue& c : cells) out.push_back(element(c));
        return reshape_from(std::move(out), shape);
    };
    auto get = []<class T>(const RecordValue& c, T) -> std::optional<T> {
        if (auto* p = c.if_<T>()) return *p;
        return std::nullopt;
    };
    switch (first) {
        case K::Bool:
            return column(NpBool{}, [&](const RecordValue& c) { return NpBool(get(c, bool{}).value_or(false)); });
        case K::UChar:
            return column(std::uint8_t{}, [&](const RecordValue& c) { return get(c, std::uint8_t{}).value_or(0); });
        case K::Short:
            return column(std::int16_t{}, [&](const RecordValue& c) -> std::int16_t {
                // An int32 cell is accepted here and keeps its low 16 bits: 70000 becomes 4464.
                if (auto v = get(c, std::int32_t{})) return static_cast<std::int16_t>(*v);
                return get(c, std::int16_t{}).value_or(0);
            });
        case K::UShort:
            return column(std::uint16_t{},
                          [&](const RecordValue& c) { return get(c, std::uint16_t{}).value_or(0); });
        case K::UInt:
            return column(std::uint32_t{}, [&](const RecordValue& c) -> std::uint32_t {
                // The bits of a signed cell are kept, so -1 becomes 4294967295.
                if (auto v = get(c, std::int32_t{})) return static_cast<std::uint32_t>(*v);
                return get(c, std::uint32_t{}).value_or(0);
            });
        case K::Int64:
            return column(std::int64_t{}, [&](const RecordValue& c) -> std::int64_t {
                // Narrower integer cells are widened, so they keep their value and do not fall
                // through to 0.
                if (auto v = get(c, std::int32_t{})) return *v;
                if (auto v = get(c, std::uint8_t{})) return *v;
                return get(c, std::int64_t{}).value_or(0);
            });
        case K::Float:
            return column(float{}, [&](const RecordValue& c) { return get(c, float{}).value_or(0.0f); });
        case K::Double:
            return column(double{}, [&](const RecordValue& c) -> double {
                // Float cells in a column that starts with a double are widened, not zeroed.
                if (auto v = get(c, float{})) return *v;
                return get(c, double{}).value_or(0.0);
            });
        case K::Complex:
            return column(Complex{}, [&](const RecordValue& c) { return get(c, Complex{}).value_or(Complex{}); });
        case K::DComplex:
            return column(DComplex{}, [&](const RecordValue& c) -> DComplex {
                if (auto v = get(c, Complex{})) return DComplex(v->real(), v->imag());
                return get(c, DComplex{}).value_or(DComplex{});
            });
        case K::String:
        case K::Table: {
            Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(cells.size())));
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const RecordValue& c = cells[i];
                Ref text;
                if (auto* s = c.if_<std::string>()) {
                    text = make_str(*s);
                } else if (auto* t = c.if_<TableRef>()) {
                    text = make_str(t->path);
                } else {
                    // A cell of another kind is shown as its JSON text, so the list still has one
                    // entry per cell.
                    text = make_str(to_json_string_ctx(c, std::nullopt));
                }
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
            }
            return list;
        }
        // Takes Int and the kinds without a case above. A cell that holds no int32 or int64, such
        // as an array, gives 0, so the row count is kept.
        default:
            return column(std::int32_t{}, [&](const RecordValue& c) -> std::int32_t {
                if (auto v = get(c, std::int64_t{})) return static_cast<std::int32_t>(*v);
                return get(c, std::int32_t{}).value_or(0);
            });
    }
}

}  // namespace vornakel::py
