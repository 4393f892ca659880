#pragma once
// Whole-file writers of storage-manager data: the files of one data manager,
// built in memory from the complete column values. They touch no file; the
// caller names and writes the bytes. Every file they make is little-endian.
//
// Inputs shared by the three writers: the row count, the table description,
// one value list per description column (each exactly row-count long) and the
// selection: the description positions of the data manager's columns, in the
// order the data manager holds them. All failures are TableCreateError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stman/columnset.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"
#include "core/table/create.hpp"

namespace vornakel::table {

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
    std::optional<std::vector<std::uint8_t>> array_file;  // "table.f{N}i", when an indirect column exists
    StandardStMan blob;                                   // the data manager's "SSM" blob value
};

struct TsmData {
    std::vector<std::uint8_t> header;  // "table.f{N}"
    std::vector<std::uint8_t> tiles;   // "table.f{N}_TSM{tile_file}"
    std::uint32_t tile_file = 0;       // 1 for TiledShapeStMan, 0 for TiledColumnStMan
    bool has_tile_file = true;         // false: the header names no tile file (no row holds a cell)
};

SsmData build_ssm_data(std::uint64_t row_count, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection);

std::vector<std::uint8_t> build_ism_data(std::uint64_t row_count, const TableDesc& desc,
                                         std::span<const std::vector<RecordValue>> values,
                                         std::span<const std::size_t> selection);

// `dm_type` is "TiledColumnStMan" or "TiledShapeStMan"; `seq` the data
// manager's sequence number, recorded in the header.
TsmData build_tsm_data(std::string_view dm_type, std::uint32_t seq, std::string_view dm_name, const TableDesc& desc,
                       std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> selection);

}  // namespace vornakel::table
