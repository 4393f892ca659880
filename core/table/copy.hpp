#pragma once
// Bringing a freshly copied table directory up to date.

#include <cstdint>
#include <filesystem>

namespace vornakel {

// Writes `nrow` into the row count of the table.dat in `dir`, leaving every
// other byte as it is; the file is replaced atomically. A copy needs this
// because the live row count of a table sits in the sync record of its
// table.lock, which copies leave behind. Throws TableDatError.
void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow);

}  // namespace vornakel
