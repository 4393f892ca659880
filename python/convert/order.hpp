#pragma once
// Where an array value lives decides the order of its extents. Cells of array
// columns list them slowest axis first (NumPy's order), so their shape passes
// between NumPy and the core unchanged. Arrays inside records (keywords,
// record fields, record cells) keep the order casacore stores, fastest axis
// first, so their shape is reversed at the boundary; the elements keep their
// order either way (row-major for NumPy is first-axis-fastest for the
// reversed shape).

#include <cstdint>

namespace vornakel::py {

enum class ArrayOrder : std::uint8_t { Cell, Record };

}  // namespace vornakel::py
