#pragma once
// Values of the record model to Python objects and NumPy arrays. Failures
// are Python exceptions (thrown as PythonError/PyException).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/types.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/ref.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/order.hpp"

namespace vornakel {
struct StringColumn;
}

namespace vornakel::py {

// The cells of a flat string column as a list of str.
Ref string_column_to_list(const StringColumn& column);

// One cell or value. `order` is where a top-level Array lives (Cell for a
// cell of an array column, Record for a keyword or field value); arrays
// inside a Record value are always record arrays.
Ref cell_to_py(const RecordValue& value, ArrayOrder order);

// A record as a dict, fields in record order. With a table directory, a
// Table value becomes "Table: " and the resolved subtable path.
Ref table_record_to_dict_ctx(const TableRecord& record, std::optional<std::string_view> table_dir);

// An array as a NumPy array of its shape (a String array as a list of str,
// or from two axes on as a {"shape": [...], "array": [...]} dict). A short
// element vector is padded with zeros, a long one cut to the shape.
Ref array_to_ndarray(const ArrayValue& array, ArrayOrder order);

// NumPy's bool element, distinct from uint8 for the element-type mapping.
enum class NpBool : std::uint8_t {};

template <class T>
constexpr int np_typenum() {
    if constexpr (std::is_same_v<T, NpBool>) return NPY_BOOL;
    else return numpy_typenum_of<T>();
}

// Hands the vector's storage to a new writeable C-ordered NumPy array of the
// given shape (no copy; the array frees the storage when it goes). The
// element count must equal the product of the shape, else ValueError.
Ref reshape_from_impl(void* storage, void (*free_storage)(void*), void* data, std::size_t count, int typenum,
                      std::span<const npy_intp> shape);

template <class T>
Ref reshape_from(std::vector<T>&& elements, std::span<const npy_intp> shape) {
    auto* owned = new std::vector<T>(std::move(elements));
    return reshape_from_impl(
        owned, [](void* p) { delete static_cast<std::vector<T>*>(p); }, owned->data(), owned->size(),
        np_typenum<T>(), shape);
}

// A column of scalar cells as one one-dimensional NumPy array typed by the
// first cell (a list of str for a text column).
Ref scalars_cells_to_array(std::span<const RecordValue> cells);

}  // namespace vornakel::py
