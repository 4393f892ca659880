#pragma once
// The one table between the core's element types and NumPy's: each data
// type with a fixed-size element, its C++ type and its NumPy type number.
// Every conversion that picks a dtype or dispatches on one goes through it.

#include <optional>
#include <string>

#include "core/storage/types.hpp"
#include "python/binding/numpy.hpp"

namespace vornakel::py {

// The NumPy type number of a data type's elements; none for String and the
// record and other types without a fixed-size element.
constexpr std::optional<int> numpy_typenum(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return NPY_BOOL;
        case DataType::UChar: return NPY_UBYTE;
        case DataType::Short: return NPY_SHORT;
        case DataType::UShort: return NPY_USHORT;
        case DataType::Int: return NPY_INT;
        case DataType::UInt: return NPY_UINT;
        case DataType::Float: return NPY_FLOAT;
        case DataType::Double: return NPY_DOUBLE;
        case DataType::Complex: return NPY_CFLOAT;
        case DataType::DComplex: return NPY_CDOUBLE;
        case DataType::Int64: return NPY_LONG;
        default: return std::nullopt;
    }
}

}  // namespace vornakel::py
