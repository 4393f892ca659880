#pragma once
// The two record-model helpers the conversions need from the storage layer:
// the resolved path of a subtable reference and the JSON text of a value.

#include <string>
#include <string_view>

#include "core/storage/types.hpp"

namespace vornakel::py {

// The path of the table a stored reference names, for the table whose
// directory is `table_dir`.
std::string resolve_subtable(std::string_view name, std::string_view table_dir);

// The JSON text of one value, without a table directory.
std::string value_json_text(const RecordValue& value);

}  // namespace vornakel::py
