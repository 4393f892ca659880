#pragma once
// The AipsIO form of records, record descriptions and arrays.
//
// TableRecord::read and RecordDesc::read (declared in types.hpp) live in
// record.cpp as well. Every function here reports failures as RecordError;
// short or malformed streams arrive as RecordError::aips_io.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/aipsio.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

// Records nest at most this deep (the outermost record is level 1), in the
// AipsIO form as in the JSON form. Deeper input is refused, so that hostile
// files cannot exhaust the stack.
inline constexpr std::size_t max_record_depth = 256;

// Values of the fields of `desc`, in order, as stored after a description.
std::vector<RecordValue> read_record_data(Reader& r, const RecordDesc& desc);
// One scalar of the given type (Char is read as UChar).
RecordValue read_scalar_value(Reader& r, DataType type);
// An "Array" object whose elements have the given element type.
ArrayValue read_array(Reader& r, DataType element);

// The value of a Bool (0 or 1) or of an integer kind; none for any other kind.
std::optional<std::int64_t> integer_kind_value(const RecordValue& v) noexcept;

// A complete nested "TableRecord" object (the caller writes a magic word
// first when it is the outermost object). Values are written by position:
// value i under field i.
void write_table_record(Writer& w, const TableRecord& record);
// The record's description with every Record field's sub-description
// replaced by the synced description of the value actually held there.
RecordDesc synced_desc(const TableRecord& record);
// A nested "RecordDesc" object.
void write_record_desc(Writer& w, const RecordDesc& desc);
// The inline form of a sub-record: its values only, no header.
void write_record_data_values(Writer& w, const TableRecord& record);
// An "Array<void>" object, version 3.
void write_array_value(Writer& w, std::span<const std::uint32_t> shape, const ArrayData& data);
inline void write_array_value(Writer& w, const ArrayValue& a) { write_array_value(w, a.shape, a.data); }
// The stand-alone form in which a record column keeps one cell: the magic
// word and a complete "TableRecord" object, big-endian in tables of either
// byte order, its arrays named after their element type ("Array<double>")
// as in the cells casacore writes.
std::vector<std::uint8_t> encode_record_cell(const TableRecord& record);
// The record of such a cell.
TableRecord decode_record_cell(std::span<const std::uint8_t> bytes);
// One scalar in the width of `type`. A value of another numeric kind is
// converted when it is representable in `type`; anything else (a value out of
// range, a fraction for an integer type, a string for a number, a type with no
// scalar form) is a RecordError, never silently written as zeros.
void write_scalar_value(Writer& w, DataType type, const RecordValue& value);

}  // namespace vornakel
