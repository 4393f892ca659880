#pragma once
// MeasurementSet table descriptions (main table and the 17 subtables, each in
// a complete and a required form) and the creation of an empty
// MeasurementSet from them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel::ms {

// One built-in description: the python-casacore description dictionary of a
// table in the JSON text form of records.
struct Descriptor {
    std::string_view name;  // "MS", "ANTENNA", ...
    bool complete;          // complete form (true) or required form (false)
    std::string text;
};

// The 36 descriptions: the 18 complete forms, then the 18 required forms, each
// group in alphabetical order of table name. Built once, on first use.
const std::vector<Descriptor>& descriptors();

// Subtables every new MeasurementSet gets, in creation order.
inline constexpr std::string_view kRequiredSubtables[] = {
    "ANTENNA",      "DATA_DESCRIPTION", "FEED",      "FIELD",           "FLAG_CMD", "HISTORY",
    "OBSERVATION",  "POINTING",         "POLARIZATION", "PROCESSOR",    "SPECTRAL_WINDOW", "STATE",
};

enum class MsErrorKind { SchemaUnreadable, TableDesc, Record, DmInfo, WriteTable };

class MsError : public KindError<MsErrorKind> {
public:
    using Kind = MsErrorKind;
    // "descriptor for {} could not be read from the vendored schema"
    static MsError schema_unreadable(std::string_view table);
    // The wrapping variants show the inner error's text unchanged.
    static MsError table_desc(const Error& inner) { return MsError(Kind::TableDesc, inner.message()); }
    static MsError record(const Error& inner) { return MsError(Kind::Record, inner.message()); }
    static MsError dm_info(const Error& inner) { return MsError(Kind::DmInfo, inner.message()); }
    static MsError write_table(const Error& inner) { return MsError(Kind::WriteTable, inner.message()); }

    std::string table;  // SchemaUnreadable: the name asked for

private:
    MsError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// The description of one MeasurementSet table. Names match byte for byte;
// throws MsError (SchemaUnreadable for an unknown name, TableDesc when the
// built-in text cannot be read).
TableDesc schema_desc(std::string_view name, bool complete);

// The required form; no name, or "main" in any letter case, means "MS".
TableDesc required_ms_desc(std::optional<std::string_view> name = std::nullopt);

// The main-table description of a new MeasurementSet: the required "MS"
// form, each column of `desc_json` replacing the column of its name in place
// or appended after the last, then `dminfo` applied. Throws MsError.
TableDesc default_ms_desc(std::optional<std::string_view> desc_json, const std::optional<TableRecord>& dminfo);
// The caller's description text as a record (none without text). Throws
// MsError.
std::optional<TableRecord> desc_record(std::optional<std::string_view> desc_json);
// The same with the caller's columns as a description record (none: null),
// whose keyword values keep their types and arrays.
TableDesc default_ms_desc(const TableRecord* extra, const std::optional<TableRecord>& dminfo);

// Gives the keywords of a MeasurementSet table the types casacore's
// MeasurementSet writes: MS_VERSION a Float, the reference codes of a
// MEASINFO (TabRefCodes) unsigned integers. A casacore program then finds
// fields of the types it puts and reads.
void as_casacore_writes_them(TableDesc& desc);

// Creates an empty MeasurementSet at `path`: the main table from the required
// "MS" description, extended by the columns of `desc_json` (a description
// dictionary in JSON text form) with `dminfo` applied, plus the required
// subtables, each linked from a main-table keyword. Throws MsError.
void default_ms(std::string_view path, std::optional<std::string_view> desc_json,
                const std::optional<TableRecord>& dminfo);
// The same with the caller's columns as a description record (none: null).
void default_ms(std::string_view path, const TableRecord* extra, const std::optional<TableRecord>& dminfo);

}  // namespace vornakel::ms
