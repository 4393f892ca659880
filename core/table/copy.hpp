#pragma once
// Bringing a freshly copied table directory up to date.

#include <cstdint>
#include <filesystem>

namespace vornakel {

// Writes `nrow` into both row counts of the table.dat in `dir` (that of the
// "Table" object and that of the column set; a saved reference table has
// only the first), leaving every other byte as it is. The file is replaced
// atomically, and not at all when a count does not fit its field. A copy
// needs this because the live row count of a table sits in the sync record
// of its table.lock, which copies leave behind. Throws TableDatError.
void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow);

}  // namespace vornakel
