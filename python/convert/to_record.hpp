#pragma once
// Python objects, NumPy arrays and NumPy scalars to values of the record
// model. Failures are Python exceptions (thrown as PythonError/PyException).

#include <optional>
#include <vector>

#include "core/storage/types.hpp"
#include "python/binding/python.hpp"
#include "python/convert/order.hpp"

namespace vornakel::py {

// One value. `order` is where an Array result will live: ArrayOrder::Cell for
// a cell of an array column, ArrayOrder::Record for a keyword or field value.
// Arrays nested in a dict always go into a record.
RecordValue pyobject_to_record(PyObject* obj, ArrayOrder order);

// A keyword or field value: pyobject_to_record for a value held by a record.
inline RecordValue pyobject_to_keyword(PyObject* obj) { return pyobject_to_record(obj, ArrayOrder::Record); }

// A dict (or dict subclass) as a record, fields in the dict's order.
TableRecord dict_to_table_record(PyObject* dict);

// A list as a one-dimensional array of Int, Double, String or Bool elements.
RecordValue list_to_array(PyObject* list);

// A {"shape": ..., "array": [str, ...]} dict (shape in NumPy's order) or a
// NumPy object array, as one String array value.
RecordValue py_to_string_array(PyObject* obj, ArrayOrder order);

// The elements of a NumPy array of one of nine element types, in row-major
// order; nullopt for any other object or element type.
std::optional<std::vector<RecordValue>> numpy_to_record_flat(PyObject* obj);

// The value cast to a column's data type where the pair is a numeric
// conversion; every other pair comes back unchanged. Never fails.
RecordValue cast_scalar_to(RecordValue value, DataType type);

}  // namespace vornakel::py
