#pragma once
// The structural rendering of values: the whole of a record or an array
// spelled out field by field, for messages and plain-text exports that must
// show a value of any kind in one line.
//
//     Short(5)   UInt(7)   Double(2.0)   String("a")   Complex(1.0, 2.0)
//     Array(ArrayValue { shape: [2, 3], data: Double([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]) })
//     Record(TableRecord { desc: RecordDesc { fields: [...] }, record_type: 0, values: [Int(1)] })

#include <string>

#include "core/storage/types.hpp"

namespace vornakel {

std::string structural_debug(const RecordValue& value);
std::string structural_debug(const TableRecord& record);

}  // namespace vornakel
