#pragma once
// Bringing a freshly copied table directory up to date.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage/types.hpp"

namespace vornakel {

// Writes `nrow` into both row counts of the table.dat in `dir` (that of the
// "Table" object and that of the column set; a saved reference table has
// only the first), leaving every other byte as it is. The file is replaced
// atomically, and not at all when a count does not fit its field. A copy
// needs this because the live row count of a table sits in the sync record
// of its table.lock, which copies leave behind. Throws TableDatError.
void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow);

// The same for the table.dat of a copy this process has just made and no
// one else has opened yet: the bytes are written in place, without an
// fsync (the copy's data files have none either), and not at all when the
// counts are right already.
void patch_new_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow);

// Lays the table in `dir` out anew after a dminfo record: every cell is read,
// the description gets the record's data managers and the table is written
// back. The table must fit in memory. Throws TableDatError (opening errors as
// they are, everything else as its Storage case).
void apply_dminfo_in_place(const std::filesystem::path& dir, const TableRecord& dminfo);

// Copies the table directory `source` to the new directory `target` as
// copy_tree does (no lock files, hidden entries or links), then brings the
// row count of each copied table.dat up to the live count of its source
// (a table that cannot be read keeps its stored count). With `deep`, also
// copies the subtables the copied tables' keywords reference from outside
// their directory, each to the same place relative to its copy, as long as
// that place lies inside the directory that holds `target` ("././" names
// came along with the tree; a reference that climbs out is left as it is).
// Throws TreeCopyError; what was copied before a failure stays, and `made`
// (when given) lists the copies of subtables it began outside `target`, so
// that a caller can remove them with the target.
void copy_table_tree(const std::string& source, const std::string& target, bool deep,
                     std::vector<std::string>* made = nullptr);

}  // namespace vornakel
