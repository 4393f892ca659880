// The sync record of table.lock: what a writer publishes once its changes
// are durable, as an AipsIO stream.

#include "core/storage/sync_record.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/storage/aipsio.hpp"

namespace vornakel {


// Counters of data managers that stay keep their position: with {4, 7} now, three data managers
// and changed = {1, 2}, the result is {4, 8, 1}.
TableSyncData next_sync_record(const std::optional<TableSyncData>& now, const SyncChange& change) {
    TableSyncData out;
    out.row_count = change.rows;
    out.column_count = change.columns;
    if (!now) {
        out.dm_change_counters.assign(change.data_managers, 1);
        out.modify_counter = 1;
        out.table_change_counter = 1;
        return out;
    }
    out.modify_counter = now->modify_counter + 1;
    out.table_change_counter = now->table_change_counter + (change.table_changed ? 1 : 0);
    // A data manager new to the record has never been seen by a reader.
    out.dm_change_counters = now->dm_change_counters;
    // A new position starts at 0 and reaches 1 only if the loop below finds it in `changed`; fewer
    // data managers than before cut counters off the end. Positions past the end are skipped by
    // the loop.
    out.dm_change_counters.resize(change.data_managers, 0);
    for (const std::size_t i : change.changed)
        if (i < out.dm_change_counters.size()) ++out.dm_change_counters[i];
    return out;
}

// Version 1 holds the row count in 32 bits and serves up to 4294967295 rows; one row more selects
// version 2 with 64 bits. The order of the fields must match parse_sync_record.
std::vector<std::uint8_t> encode_sync_record(const TableSyncData& data) {
    const bool wide = data.row_count > UINT32_MAX;
    Writer w(false);
    w.put_magic();
    w.put_object_start("sync", wide ? 2 : 1);
    if (wide) w.put_u64(data.row_count);
    else w.put_u32(static_cast<std::uint32_t>(data.row_count));
    w.put_i32(data.column_count);
    w.put_u32(data.modify_counter);
    // A negative column count ends the record after the modify counter. The parser tests the same
    // sign, so both conditions have to change together.
    if (data.column_count >= 0) {
        w.put_u32(data.table_change_counter);
        w.put_object_start("Block", 1);
        w.put_u32(static_cast<std::uint32_t>(data.dm_change_counters.size()));
        for (auto c : data.dm_change_counters) w.put_u32(c);
        w.put_object_end();
    }
    w.put_object_end();
    return w.take();
}

TableSyncData parse_sync_record(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, 0, false);
    TableSyncData out;
    ObjectHeader head;
    try {
        head = r.read_object(true, "sync");
    } catch (const AipsIoError& e) {
        throw LockFileError(fmt::format("table.lock sync record: {}", e.message()));
    }
    // The version decides the width of the row count, so it is settled before the first field is
    // read.
    if (head.version != 1 && head.version != 2)
        throw LockFileError(fmt::format("unsupported table.lock sync version {}", head.version));
    try {
        out.row_count = head.version == 1 ? r.read_u32() : r.read_u64();
        out.column_count = r.read_i32();
        out.modify_counter = r.read_u32();
        if (out.column_count >= 0) {
            out.table_change_counter = r.read_u32();
            ObjectHeader block;
            try {
                block = r.read_object(false, "Block");
            } catch (const AipsIoError& e) {
                throw LockFileError(fmt::format("table.lock sync Block: {}", e.message()));
            }
            if (block.version != 1)
                throw LockFileError(fmt::format("unsupported table.lock Block version {}", block.version));
            const std::uint32_t n = r.read_u32();
            // Checked before the reserve, so a corrupt count cannot request gigabytes. The product
            // is taken in 64 bits because 1073741824 * 4 would wrap to 0 in 32.
            if (static_cast<std::uint64_t>(n) * 4 > r.remaining())
                throw AipsIoError::truncated(static_cast<std::uint64_t>(n) * 4, r.pos(), r.len());
            out.dm_change_counters.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) out.dm_change_counters.push_back(r.read_u32());
        }
    } catch (const AipsIoError& e) {
        throw LockFileError(e.message());
    }
    return out;
}


}  // namespace vornakel
