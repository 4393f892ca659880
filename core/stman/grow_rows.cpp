// Row counts after growth: the two fields of table.dat and the row count of
// table.lock's sync record.

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/lockfile.hpp"

namespace vornakel::grow {

namespace {

constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;

// The sync record: its length word at 260, the record at 264; inside the
// record the row count follows the magic word, the object length, the type
// name "sync" and the version.
constexpr std::size_t sync_length_at = 260;
constexpr std::size_t sync_record_at = 264;
constexpr std::size_t sync_rows_at = sync_record_at + 4 + 4 + 4 + 4 + 4;
constexpr std::uint32_t sync_length_max = 64u << 20;

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
    const File file = open_read(path);
    return read_at(file, path, 0, static_cast<std::size_t>(file_length(file, path)));
}

std::vector<std::uint8_t> be_field(NrowField field, std::uint64_t rows) {
    std::vector<std::uint8_t> out(field.width);
    for (std::size_t i = 0; i < field.width; ++i)
        out[i] = static_cast<std::uint8_t>(rows >> (8 * (field.width - 1 - i)));
    return out;
}

// The two row-count fields of table.dat, checked to take `rows`, or a GrowError.
std::pair<NrowField, NrowField> fields_for(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                           std::uint64_t rows) {
    const auto fields = table_dat_nrow_fields(bytes);
    if (!fields) throw GrowError(fmt::format("{}: cannot locate the row count", path.string()));
    for (const NrowField f : {fields->first, fields->second}) {
        if (!f.fits(rows)) throw GrowError(fmt::format("{}: {} rows do not fit", path.string(), rows));
    }
    return *fields;
}

}  // namespace

std::optional<std::pair<NrowField, NrowField>> table_dat_nrow_fields(std::span<const std::uint8_t> bytes) {
    try {
        const TableDatNrowFields f = locate_table_dat_nrow(bytes);
        if (!f.column_set) return std::nullopt;
        return std::make_pair(f.table, *f.column_set);
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t rows) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_whole(dir / "table.dat");
    } catch (const GrowError&) {
        return false;
    }
    const auto fields = table_dat_nrow_fields(bytes);
    return fields && fields->first.fits(rows) && fields->second.fits(rows);
}

void patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t rows, bool gate_held) {
    // Written in place: only the two fields change, and the processes that
    // hold table.dat open keep the file they read it through.
    const auto path = dir / "table.dat";
    const File file = open_rw(path);
    const auto bytes = read_at(file, path, 0, static_cast<std::size_t>(file_length(file, path)));
    const auto [first, second] = fields_for(path, bytes, rows);
    // Readers of this process see both fields change together. The table's
    // own count, which readers take, goes last: a write that fails between
    // the two leaves it as it was.
    const auto g = gate(dir);
    std::unique_lock lock(*g, std::defer_lock);
    if (!gate_held) lock.lock();
    write_at(file, path, second.position, be_field(second, rows));
    write_at(file, path, first.position, be_field(first, rows));
}

namespace {

// The bytes of table.lock and its parsed sync record; none when there is no
// lock file or no record. Read through the process's own descriptor when it
// has the file open, so that no record lock it holds is dropped.
std::optional<std::pair<std::vector<std::uint8_t>, TableSyncData>> stored_sync(const std::filesystem::path& dir) {
    if (auto open = lookup(dir); open && open->no_lock()) return std::nullopt;
    auto bytes = read_lock_file_bytes(dir);
    if (!bytes || bytes->size() < sync_record_at) return std::nullopt;
    const std::uint32_t length = load_be<std::uint32_t>(bytes->data() + sync_length_at);
    if (length == 0 || length > sync_length_max || bytes->size() - sync_record_at < length) return std::nullopt;
    try {
        TableSyncData record = parse_sync_record(std::span(*bytes).subspan(sync_record_at, length));
        return std::pair(std::move(*bytes), std::move(record));
    } catch (const LockFileError& e) {
        throw GrowError(fmt::format("{}: {}", (dir / "table.lock").string(), e.message()));
    }
}

}  // namespace

void publish_sync_without_lock(const std::filesystem::path& dir, const SyncChange& change) {
    const auto stored = stored_sync(dir);
    if (!stored) return;
    const std::vector<std::uint8_t> record = encode_sync_record(next_sync_record(stored->second, change));
    std::vector<std::uint8_t> field(4 + record.size());
    store_be<std::uint32_t>(field.data(), static_cast<std::uint32_t>(record.size()));
    std::copy(record.begin(), record.end(), field.begin() + 4);
    try {
        write_lock_file_at(dir, sync_length_at, field);
    } catch (const OsError& e) {
        throw GrowError(fmt::format("{}: {}", (dir / "table.lock").string(), e.message()));
    }
}

void patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t rows) {
    const auto path = dir / "table.lock";
    // A lock file that does not exist, or has no sync record, has no row
    // count to patch.
    const auto stored = stored_sync(dir);
    if (!stored) return;
    const auto* bytes = &stored->first;
    // A parsed record begins with the magic word and the "sync" object, so
    // its version word is at 280 and the row count follows it.
    const std::uint32_t version = load_be<std::uint32_t>(bytes->data() + sync_rows_at - 4);
    const std::size_t width = version == 1 ? 4 : 8;
    if (rows >= u32_limit && width == 4) throw GrowError(fmt::format("{}: {} rows do not fit", path.string(), rows));
    std::array<std::uint8_t, 8> field{};
    for (std::size_t i = 0; i < width; ++i) field[i] = static_cast<std::uint8_t>(rows >> (8 * (width - 1 - i)));
    // Only the field is written, in place: the request list before it may be
    // changing under other processes, and the file is never cut.
    try {
        write_lock_file_at(dir, sync_rows_at, std::span(field).first(width));
    } catch (const OsError& e) {
        throw GrowError(fmt::format("{}: {}", path.string(), e.message()));
    }
}

void patch_row_counts(const std::filesystem::path& dir, std::uint64_t rows, bool with_lock) {
    const auto path = dir / "table.dat";
    fields_for(path, read_whole(path), rows);
    if (with_lock) patch_lock_nrrow(dir, rows);
    patch_table_dat_nrow(dir, rows);
}

}  // namespace vornakel::grow
