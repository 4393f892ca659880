/*
 * Looks a dtype object up in the row table by its type number alone.
 */
#include "python/convert/dtypes.hpp"

#include "python/binding/errors.hpp"

namespace vornakel::py {

std::optional<NumpyElement> numpy_row_of_dtype(PyObject* dtype) {
    // The load comes first because PyArray_DescrCheck itself reads the API table.
    if (!numpy_if_loaded() || !PyArray_DescrCheck(dtype)) return std::nullopt;
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype);
    return find_numpy_row([&](const auto& row) { return PyArray_EquivTypenums(descr->type_num, row.typenum) != 0; });
}

}  // namespace vornakel::py
