#pragma once
// Table and column descriptions as python-casacore description dictionaries.

#include <optional>
#include <string>
#include <string_view>

#include "core/storage/tabledesc.hpp"
#include "python/binding/ref.hpp"
#include "python/tables/table_class.hpp"

namespace vornakel::py::tables {

// One column: "valueType", "dataManagerType", "dataManagerGroup", "option",
// "maxlen", "comment", for array columns "ndim", "shape" (slowest axis
// first) and "_c_order", then "keywords" (table references as stored).
Ref self_coldesc(const ColumnDesc& column);
// Every column under its name, then "_keywords_" and "_private_keywords_"
// (table references resolved against `table_dir` when given) and an empty
// "_define_hypercolumn_".
Ref desc_to_pydict(const TableDesc& desc, std::optional<std::string_view> table_dir);
// The directory that subtable references of the handle's keywords are
// resolved against: the handle's table directory, or for a reference table
// the directory of the table that holds its data.
std::string dir_text(Table& h);

}  // namespace vornakel::py::tables
