// Typed runs of rows written into the data files in place.

#include "core/table/patch.hpp"

namespace vornakel::patch {

Outcome patch_ssm_run(const std::filesystem::path&, std::uint32_t, bool, const DataManagerBlob&, const ColumnDesc&,
                      std::size_t, const RowRun&) {
    return Outcome::CannotPatch;
}

Outcome patch_tsm_run(const std::filesystem::path&, std::uint32_t, bool, const ColumnDesc&, const RowRun&,
                      std::uint64_t, std::vector<std::uint8_t>*) {
    return Outcome::CannotPatch;
}

grow::CellChanges ism_changes_of_run(bool, const ColumnDesc&, const RowRun&) { return {}; }

}  // namespace vornakel::patch
