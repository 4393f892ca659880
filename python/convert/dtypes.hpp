#pragma once
// The one table between NumPy's element types and the table element types.
// Every conversion that picks a dtype or dispatches on one goes through it:
// the writes of columns, cells and slices, record and keyword values, image
// rasters, the buffers of getcolnp and the arrays the reads make. Rows match
// arrays in the machine's byte order only (the record conversion brings the
// other order to it first). A dtype without a row (int8, float16, long
// double, str, bytes, dates, structured types) has no table form, nor has
// uint64 outside a getcolnp buffer; where a column's type is known, putcol and
// putcell cast the value to that column's dtype first.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/storage/types.hpp"
#include "python/binding/numpy.hpp"

namespace vornakel::py {

// How a row is used.
enum class NumpyUse : std::uint8_t {
    Value,   // arrays of it become, and are made from, table values of `type`
    Text,    // object arrays, whose elements (str or None) become String values
    Buffer,  // only a destination that getcolnp converts table values into
};

// Which uses a conversion takes: a set of NumpyUse bits.
enum NumpyTakes : unsigned {
    takes_values = 1u << static_cast<unsigned>(NumpyUse::Value),
    takes_texts = 1u << static_cast<unsigned>(NumpyUse::Text),
    takes_buffers = 1u << static_cast<unsigned>(NumpyUse::Buffer),
};

// One row: the C++ element read from or written to the array (bool is one
// byte 0 or 1 in NumPy; std::string stands for an object array's str).
template <class T>
struct NumpyRow {
    using Element = T;
    int typenum;            // NumPy's type number
    std::string_view name;  // NumPy's dtype name
    DataType type;          // the table element type; Other when there is none
    std::size_t item_size;  // bytes per array element
    NumpyUse use;
};

inline constexpr auto numpy_rows = std::make_tuple(
    NumpyRow<bool>{NPY_BOOL, "bool", DataType::Bool, 1, NumpyUse::Value},
    NumpyRow<std::uint8_t>{NPY_UBYTE, "uint8", DataType::UChar, 1, NumpyUse::Value},
    NumpyRow<std::int16_t>{NPY_SHORT, "int16", DataType::Short, 2, NumpyUse::Value},
    NumpyRow<std::uint16_t>{NPY_USHORT, "uint16", DataType::UShort, 2, NumpyUse::Value},
    NumpyRow<std::int32_t>{NPY_INT, "int32", DataType::Int, 4, NumpyUse::Value},
    NumpyRow<std::uint32_t>{NPY_UINT, "uint32", DataType::UInt, 4, NumpyUse::Value},
    NumpyRow<std::int64_t>{NPY_LONG, "int64", DataType::Int64, 8, NumpyUse::Value},
    NumpyRow<std::uint64_t>{NPY_ULONG, "uint64", DataType::Other, 8, NumpyUse::Buffer},
    NumpyRow<float>{NPY_FLOAT, "float32", DataType::Float, 4, NumpyUse::Value},
    NumpyRow<double>{NPY_DOUBLE, "float64", DataType::Double, 8, NumpyUse::Value},
    NumpyRow<Complex>{NPY_CFLOAT, "complex64", DataType::Complex, 8, NumpyUse::Value},
    NumpyRow<DComplex>{NPY_CDOUBLE, "complex128", DataType::DComplex, 16, NumpyUse::Value},
    NumpyRow<std::string>{NPY_OBJECT, "object", DataType::String, sizeof(PyObject*), NumpyUse::Text});

namespace dtypes_detail {

template <class Row>
constexpr bool sized_right(const Row& row) {
    using E = typename Row::Element;
    return std::is_same_v<E, std::string> || row.item_size == sizeof(E);
}
static_assert(std::apply([](const auto&... row) { return (sized_right(row) && ...); }, numpy_rows));

constexpr bool taken(unsigned takes, NumpyUse use) { return (takes >> static_cast<unsigned>(use)) & 1u; }

}  // namespace dtypes_detail

// The row-independent facts of a row, for lookups that need no C++ type.
struct NumpyElement {
    int typenum;
    std::string_view name;
    DataType type;
    std::size_t item_size;
    NumpyUse use;
};

// Calls f(row) for every row in table order.
template <class F>
constexpr void for_each_numpy_row(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, numpy_rows);
}

// The first row that satisfies `pred`, as its facts.
template <class P>
constexpr std::optional<NumpyElement> find_numpy_row(P&& pred) {
    std::optional<NumpyElement> found;
    for_each_numpy_row([&](const auto& row) {
        if (!found && pred(row)) found = NumpyElement{row.typenum, row.name, row.type, row.item_size, row.use};
    });
    return found;
}

// Calls f(E{}) with the C++ element of the row whose dtype the array's is
// (native byte order), when that row's use is among `Takes`; false, with f
// not called, otherwise. f is instantiated only for the rows taken.
template <unsigned Takes, class F>
bool with_numpy_element(PyArrayObject* a, F&& f) {
    bool done = false;
    auto try_row = [&]<std::size_t K>() {
        constexpr const auto& row = std::get<K>(numpy_rows);
        if constexpr (dtypes_detail::taken(Takes, row.use)) {
            if (!done && dtype_is(a, row.typenum)) {
                done = true;
                f(typename std::decay_t<decltype(row)>::Element{});
            }
        }
    };
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        (try_row.template operator()<K>(), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(numpy_rows)>>>{});
    return done;
}

// The row of a dtype object, whatever its byte order; none for anything else.
std::optional<NumpyElement> numpy_row_of_dtype(PyObject* dtype);

// The NumPy type number of a table element type's arrays; none for String
// and the types without a fixed-size element.
constexpr std::optional<int> numpy_typenum(DataType t) noexcept {
    const auto row = find_numpy_row([&](const auto& r) { return r.use == NumpyUse::Value && r.type == t; });
    return row ? std::optional<int>(row->typenum) : std::nullopt;
}

// The NumPy dtype name of a table element type's arrays; none as above.
constexpr std::optional<std::string_view> numpy_name(DataType t) noexcept {
    const auto row = find_numpy_row([&](const auto& r) { return r.use == NumpyUse::Value && r.type == t; });
    return row ? std::optional<std::string_view>(row->name) : std::nullopt;
}

// The NumPy type number of arrays made from C++ elements of type T.
template <class T>
constexpr int numpy_typenum_of() {
    constexpr auto row = find_numpy_row(
        [](const auto& r) { return std::is_same_v<typename std::decay_t<decltype(r)>::Element, T>; });
    static_assert(row && row->use != NumpyUse::Text, "no NumPy element type");
    return row->typenum;
}

}  // namespace vornakel::py
