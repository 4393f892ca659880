#pragma once
// Applying a python-casacore data-manager info record to the column
// descriptions of a table about to be created.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

enum class DmInfoErrorKind { ValuesNotRecords, UnsupportedType, UnknownColumn, UnsupportedSpecField, BadTileShape };

class DmInfoError : public KindError<DmInfoErrorKind> {
public:
    using Kind = DmInfoErrorKind;
    static DmInfoError values_not_records();
    static DmInfoError unsupported_type(std::string_view type);
    static DmInfoError unknown_column(std::string_view column);
    static DmInfoError unsupported_spec_field(std::string_view type, std::string_view field);
    static DmInfoError bad_tile_shape(std::string detail);

    std::string type;    // UnsupportedType, UnsupportedSpecField
    std::string column;  // UnknownColumn
    std::string field;   // UnsupportedSpecField
    std::string detail;  // BadTileShape

private:
    DmInfoError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// Set the data-manager type, group and default tile shape of the columns
// that `dminfo` selects. Either one entry for all columns (a record with a
// TYPE field) or entries keyed "*1", "*2", ... Every check of an entry runs
// before it changes a column; entries before a failing one keep their
// changes.
void apply_dminfo(const TableRecord& dminfo, std::span<ColumnDesc> columns);

// One entry. `selected` lists column positions (none: all columns);
// `self_spec` reads the entry as its own SPEC when it has no SPEC field.
void apply_dm_record(const TableRecord& entry, const std::optional<std::string>& type,
                     const std::optional<std::string>& group, const std::optional<std::vector<std::size_t>>& selected,
                     bool self_spec, std::span<ColumnDesc> columns);

}  // namespace vornakel
