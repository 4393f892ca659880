/*
 * Readies a data manager's files for in-place writes and sorts failures into a storage error or an
 * empty result. The StandardStMan side parses the layout, then opens the bucket file for writing,
 * and throws if either fails. The tiled side parses only, opening no tile file for writing.
 */
#include "core/table/patch_open.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/table/writable.hpp"

namespace vornakel::patch {

SsmTarget open_ssm_target(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian) {
    std::filesystem::path path = dir / fmt::format("table.f{}", seq);
    std::optional<StandardStManFile> file;
    try {
        // Rows that growth added are named by a header not written yet: the
        // cells of those rows are placed through it.
        const grow::RootWrites* roots = grow::RootWrites::active();
        const auto pending = roots ? roots->pending_root_header(path) : std::nullopt;
        file.emplace(pending ? StandardStManFile::open_with_header(dir, seq, big_endian, *pending)
                             : StandardStManFile::open(dir, seq, big_endian));
    } catch (const Error& e) {
        throw WriteTableError::storage(e.message());
    }
    grow::File data;
    try {
        data = grow::open_rw(path);
    } catch (const GrowError& e) {
        throw WriteTableError::storage(e.message());
    }
    return SsmTarget{std::move(*file), std::move(path), std::move(data)};
}

std::optional<TsmFile> open_tsm_target(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian,
                                       const ColumnDesc& column, std::uint64_t nrow,
                                       std::span<const std::uint8_t> header_bytes) {
    std::optional<TsmFile> file;
    try {
        file.emplace(header_bytes.empty() ? TsmFile::open(dir, seq, big_endian)
                                          : TsmFile::open_with_header(dir, seq, big_endian, header_bytes));
    } catch (const Error&) {
        // A header that cannot be read or parsed is no error here: patch_tsm_run turns the empty
        // result into CannotPatch.
        return std::nullopt;
    }
    const TsmHeader& header = file->header();
    // The counts must match exactly: a header of 90 rows in a table of 100 is refused even for
    // cells below row 90.
    if (header.nrrow != nrow) return std::nullopt;
    // One cube with a file number is enough; an empty cube list is refused too.
    if (std::none_of(header.cubes.begin(), header.cubes.end(), [](const TsmCube& c) { return c.file_seqnr >= 0; }))
        return std::nullopt;
    const DataType element = element_type(column.data_type);
    // Bool needs no byte size, its tiles being packed bits.
    if (element != DataType::Bool && tsm::element_size(element) == 0)
        throw WriteTableError::storage(static_cast<const Error&>(TsmError::element_type(column.data_type)).message());
    return file;
}

}  // namespace vornakel::patch
