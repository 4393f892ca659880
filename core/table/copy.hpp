#pragma once
// Bringing a freshly copied table directory up to date.

#include <cstdint>
#include <filesystem>

#include "core/storage/types.hpp"

namespace vornakel {

// Writes `nrow` into both row counts of the table.dat in `dir` (that of the
// "Table" object and that of the column set; a saved reference table has
// only the first), leaving every other byte as it is. The file is replaced
// atomically, and not at all when a count does not fit its field. A copy
// needs this because the live row count of a table sits in the sync record
// of its table.lock, which copies leave behind. Throws TableDatError.
void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow);

// Lays the table in `dir` out anew after a dminfo record: every cell is read,
// the description gets the record's data managers and the table is written
// back. The table must fit in memory. Throws TableDatError (opening errors as
// they are, everything else as its Storage case).
void apply_dminfo_in_place(const std::filesystem::path& dir, const TableRecord& dminfo);

}  // namespace vornakel
