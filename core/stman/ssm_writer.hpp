#pragma once
// The whole-file writer of StandardStMan: the data file and, when an
// indirect array column exists, the array file of one new data manager.
// Inputs: the row count, the table description, one value list per
// description column (each exactly row-count long) and the selection: the
// description positions of the data manager's columns, in the order the data
// manager holds them. The file made is little-endian; nothing is written to
// disk (the caller names and writes the bytes). Failures are TableCreateError.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stman/cell_rows.hpp"
#include "core/stman/columnset.hpp"
#include "core/stman/create_error.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel {

// The string buckets of one new StandardStMan file. Each bucket is exactly
// bucket-size bytes: a 16-byte big-endian header (0, used, free, next) and
// the data room after it.
class StringBuckets {
public:
    // bucket_size >= 64; first_bucket: the file's number of the first string bucket.
    StringBuckets(std::uint64_t bucket_size, std::uint32_t first_bucket);

    // Stores one byte string (continuing into new buckets when it does not
    // fit) and answers the bucket number and offset where it begins.
    std::pair<std::uint32_t, std::uint32_t> put(std::span<const std::uint8_t> bytes);
    // Appends a fresh bucket and makes it the current one.
    void new_bucket();

    const std::vector<std::vector<std::uint8_t>>& buckets() const noexcept { return buckets_; }
    std::vector<std::vector<std::uint8_t>> take() noexcept { return std::move(buckets_); }

private:
    std::vector<std::vector<std::uint8_t>> buckets_;
    std::uint64_t bucket_size_;
    std::uint64_t data_room_;
    std::uint64_t used_ = 0;  // of the current (last) bucket
    std::uint32_t first_bucket_;
};

struct SsmData {
    std::vector<std::uint8_t> file;                       // "table.f{N}"
    // Set when every column's cells come as bytes in a kind stored as they
    // come (numbers, fixed arrays of them, Bools): `file` holds only the
    // header area, and the file is that, `groups` data buckets of
    // `group_bytes` made on demand by produce(first, n, out) into `out`,
    // which holds zeros, and then `tail` (the index buckets). So a data
    // manager of any size is written a few buckets at a time. produce reads
    // the CellRows, which must outlive it, and throws what they throw.
    std::function<void(std::uint64_t first, std::uint64_t n, std::uint8_t* out)> produce;
    std::uint64_t groups = 0;
    std::uint64_t group_bytes = 0;
    std::vector<std::uint8_t> tail;
    // Set with produce when a column's cells are array records: the array
    // file is `*array_file` (its header), then `array_records` bytes made
    // on demand by array_produce(first byte, n bytes, out).
    std::function<void(std::uint64_t first, std::uint64_t n, std::uint8_t* out)> array_produce;
    std::uint64_t array_records = 0;
    std::optional<std::vector<std::uint8_t>> array_file;  // "table.f{N}i", when an indirect column exists
    StandardStMan blob;                                   // the data manager's "SSM" blob value
};

// `rows`: empty, or one entry per description column; a column with one
// takes its cells from it (see CellRows) and its value list is not read.
SsmData build_ssm_data(std::uint64_t row_count, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection,
                       std::span<const CellRows* const> rows = {});

}  // namespace vornakel
