#pragma once
// The sync record of table.lock: the row and column counts and the change
// counters a writer publishes once its changes are durable, so that other
// processes can tell what to read again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace vornakel {

// Malformed sync records.
enum class LockFileErrorKind { SyncRecord };
class LockFileError : public KindError<LockFileErrorKind> {
public:
    explicit LockFileError(std::string message) : KindError(LockFileErrorKind::SyncRecord, std::move(message)) {}
};

// The parsed sync record.
struct TableSyncData {
    std::vector<std::uint32_t> dm_change_counters;  // empty when column_count < 0
    std::uint64_t row_count = 0;
    std::int32_t column_count = 0;
    std::uint32_t modify_counter = 0;
    std::uint32_t table_change_counter = 0;  // 0 when column_count < 0

    bool operator==(const TableSyncData&) const = default;
};

// The record a writer publishes once its changes are durable. Rows and
// columns are as they are now; the modify counter goes up by one; the table
// change counter goes up when the description or the layout changed; there
// is one change counter per data manager, by its position in table.dat, and
// each data manager whose files were written has its counter raised, so that
// a process that keeps a data manager's index can tell when to read it again.
// Without a record so far every counter starts at 1.
struct SyncChange {
    std::uint64_t rows = 0;
    std::int32_t columns = 0;
    std::size_t data_managers = 0;
    std::vector<std::size_t> changed;  // positions of the data managers written
    bool table_changed = false;
};
TableSyncData next_sync_record(const std::optional<TableSyncData>& now, const SyncChange& change);

// The AipsIO stream of a sync record (magic word first, no length prefix).
std::vector<std::uint8_t> encode_sync_record(const TableSyncData& data);
// Throws LockFileError on a malformed record.
TableSyncData parse_sync_record(std::span<const std::uint8_t> bytes);

}  // namespace vornakel
