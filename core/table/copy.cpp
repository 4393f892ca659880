#include "core/table/copy.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/table_dat_nrow.hpp"
#include "core/storage/aipsio.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/dminfo.hpp"
#include "core/table/dm_bindings.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat_error.hpp"
#include "core/table/writable.hpp"

namespace vornakel {

void patch_copy_nrow(const std::filesystem::path& dir, std::uint64_t nrow) {
    const std::filesystem::path file = dir / "table.dat";
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_whole_file(file);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
    // The column set keeps its own copy of the row count; patching only the
    // first would leave the file disagreeing with itself.
    TableDatNrowFields fields;
    try {
        fields = locate_table_dat_nrow(bytes);
    } catch (const TableDatNrowError& e) {
        switch (e.kind()) {
            case TableDatNrowErrorKind::RootType: throw TableDatError::header_root_type(e.found);
            case TableDatNrowErrorKind::Version: throw TableDatError::header_version(e.stored_version);
            case TableDatNrowErrorKind::TooShort:
                throw TableDatError::io(Error(
                    fmt::format("table.dat too short to hold its row count at {}", debug_quote(file.string()))));
        }
        throw;
    } catch (const TableDescError& e) {
        throw TableDatError::table_desc(e);
    } catch (const AipsIoError& e) {
        throw TableDatError::aips_io(e);
    }
    if (const auto f = fields.misfit(nrow))
        throw TableDatError::io(Error(fmt::format("row count {} does not fit the {} row-count field at byte {} of {}",
                                                  nrow, f->is_signed ? "31-bit" : "32-bit", f->position,
                                                  debug_quote(file.string()))));
    for (const auto& f : {std::optional(fields.table), fields.column_set}) {
        if (!f) continue;
        std::uint8_t* at = bytes.data() + f->position;
        for (std::size_t i = 0; i < f->width; ++i)
            at[i] = static_cast<std::uint8_t>(nrow >> (8 * (f->width - 1 - i)));
    }
    try {
        write_atomic(file, bytes);
    } catch (const Error& e) {
        throw TableDatError::io(e);
    }
}

void apply_dminfo_in_place(const std::filesystem::path& path, const TableRecord& dminfo) {
    const std::filesystem::path dir = absolute_dir(path);
    const auto table = Table::open(dir);
    const std::uint64_t n = table->nrows();
    TableDesc desc = table->desc();
    // Start from where the cells are, not from the stored description alone.
    bind_to_data_managers(desc, *table);
    try {
        apply_dminfo(dminfo, desc.columns);
    } catch (const DmInfoError& e) {
        throw TableDatError::storage(e.message());
    }
    WritableTable buffer = WritableTable::create(dir, std::move(desc));
    buffer.nrow = n;
    for (std::size_t c = 0; c < buffer.desc.columns.size(); ++c) {
        const std::string& name = buffer.desc.columns[c].name;
        std::vector<RecordValue> cells;
        try {
            cells = table->getcol(c, 0, n);
        } catch (const Error& e) {
            throw TableDatError::storage(fmt::format("read column {}: {}", name, e.message()));
        }
        for (std::uint64_t row = 0; row < cells.size(); ++row) {
            try {
                buffer.putcell(c, row, std::move(cells[row]));
            } catch (const Error& e) {
                throw TableDatError::storage(fmt::format("buffer column {}: {}", name, e.message()));
            }
        }
    }
    try {
        buffer.flush();
    } catch (const Error& e) {
        throw TableDatError::storage(e.message());
    }
}

}  // namespace vornakel
