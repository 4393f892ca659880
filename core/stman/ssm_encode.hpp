#pragma once
// Byte encoders of the StandardStMan layouts: header object, index objects,
// scalar cells, array element data and indirect array records. Pure
// functions; the callers place the bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "core/stman/ssm.hpp"
#include "core/storage/types.hpp"

namespace vornakel::ssm {

// Magic word and "StandardStMan" object in the header's own byte order; the
// flag byte only for version 3 or more. Not padded to the header area.
std::vector<std::uint8_t> encode_ssm_header(const SsmHeader& header);

// One "SSMIndex" stream (magic word first); version 2, with 64-bit last
// rows, exactly when the last entry needs more than 32 bits.
std::vector<std::uint8_t> encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket, std::uint32_t n_columns,
                                           std::span<const std::uint64_t> last_rows,
                                           std::span<const std::uint32_t> bucket_numbers);

// The index of a new little-endian file whose buckets 0, 1, ... each hold
// `rows_per_bucket` rows (the last one the rest). rows_per_bucket > 0.
std::vector<std::uint8_t> build_index_stream(std::uint64_t row_count, std::uint32_t rows_per_bucket,
                                             std::uint32_t n_columns);

// One scalar cell of a column of `type` (`max_len` is the column's maximum
// string length). A variable-length String of more than 8 bytes belongs in
// string buckets: LongStringUnsupported. Values of another kind than the
// column's are converted as records convert them (RecordError when they
// cannot be represented).
std::vector<std::uint8_t> encode_scalar_cell(bool big_endian, std::int32_t max_len, DataType type,
                                             const RecordValue& value);

// Element bytes of an array: Bool packed lowest bit first, numbers at their
// width. String elements: ElementTypeUnsupported.
std::vector<std::uint8_t> encode_array_data(bool big_endian, const ArrayData& data);

// A record of the array file without reference count: axes, extents fastest
// axis first (the value's shape reversed), elements.
std::vector<std::uint8_t> encode_array_record(bool big_endian, DataType type, const ArrayValue& value);

// The array-file record of one record-column cell, without reference count:
// one axis of bytes (count and extent in the table's byte order) holding the
// record in its stand-alone form (encode_record_cell). RecordError when the
// record cannot be written, among them one of 4 GiB or more.
std::vector<std::uint8_t> encode_record_column_cell(bool big_endian, const TableRecord& value);
// A string-array record as string buckets hold it (always big-endian): axis
// count, extents fastest axis first, a 1, then each string as length and
// bytes; `bare`: the strings alone, as the cells of a Direct (fixed-shape)
// column hold them. Throws SsmError (ElementTypeUnsupported) for data that
// is not strings, Error for a string of 4 GiB or more.
std::vector<std::uint8_t> encode_string_array_record(const ArrayValue& value, bool bare);

}  // namespace vornakel::ssm
