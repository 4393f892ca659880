#pragma once
// Opening a data manager's files for writing cells in place: what the cell
// writers and the run writers check before they write anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/stman/grow.hpp"
#include "core/stman/ssm.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel::patch {

// A StandardStMan data manager's parsed file and its bucket file open for
// writing. Throws WriteTableError (Storage).
struct SsmTarget {
    StandardStManFile file;
    std::filesystem::path path;  // "table.f{seq}"
    grow::File data;
};
SsmTarget open_ssm_target(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian);

// The tiled data manager's file when cells of `column` can be placed in it
// for a table of `nrow` rows (its header counts them and it has tiles on
// disk); none otherwise. `header`, when not empty, stands in for the header
// on disk. Throws WriteTableError (Storage) for a column of an element type
// tiles cannot hold.
std::optional<TsmFile> open_tsm_target(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                                       const ColumnDesc& column, std::uint64_t nrow,
                                       std::span<const std::uint8_t> header = {});

}  // namespace vornakel::patch
