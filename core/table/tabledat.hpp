#pragma once
// table.dat: the row count, the data files' byte order, the table
// description and the column set (which data manager stores each column,
// and each data manager's private blob).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/stman/columnset.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/tabledat_error.hpp"

namespace vornakel {

// A data manager's blob: parsed for StandardStMan, the bytes as read otherwise.
struct DataManagerBlob {
    using Raw = std::vector<std::uint8_t>;
    std::variant<StandardStMan, Raw> v;

    const StandardStMan* ssm() const noexcept { return std::get_if<StandardStMan>(&v); }
    const Raw* raw() const noexcept { return std::get_if<Raw>(&v); }
    friend bool operator==(const DataManagerBlob&, const DataManagerBlob&) = default;
};

struct DataManager {
    std::string type_name;
    DataManagerBlob blob;
    std::uint32_t seq = 0;
    friend bool operator==(const DataManager&, const DataManager&) = default;
};

struct ColumnInfo {
    std::string name;
    std::optional<std::vector<std::int64_t>> fixed_shape;  // array columns only
    std::uint32_t seq = 0;                                  // sequence number of its data manager
    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct StorageOption {
    std::uint32_t option = 0;
    std::uint32_t block_size = 0;
    friend bool operator==(const StorageOption&, const StorageOption&) = default;
};

struct ColumnSet {
    std::vector<DataManager> data_managers;
    std::vector<ColumnInfo> columns;
    std::uint64_t nrrow = 0;
    std::optional<StorageOption> storage_option;  // column-set version 3 and above
    std::uint32_t version = 2;
    std::uint32_t seq_count = 0;

    const DataManager* data_manager(std::uint32_t seq) const noexcept {
        for (const auto& dm : data_managers)
            if (dm.seq == seq) return &dm;
        return nullptr;
    }
    friend bool operator==(const ColumnSet&, const ColumnSet&) = default;
};

// A saved reference table ("RefTable"): the rows of another table, seen
// through a row list. The source is named relative to this table.
struct RefTableDat {
    std::uint32_t version = 0;
    std::string source;                                      // stored reference to the source table
    std::vector<std::pair<std::string, std::string>> names;  // this table's column name -> source column name
    std::vector<std::string> columns;                        // this table's columns, in order
    std::uint64_t source_nrrow = 0;
    bool row_order = false;
    std::vector<std::uint64_t> rows;  // source row of each row
    friend bool operator==(const RefTableDat&, const RefTableDat&) = default;
};

struct TableDat {
    std::string table_type;
    std::uint64_t nrrow = 0;
    std::uint32_t version = 2;
    bool big_endian = false;
    TableDesc desc;
    ColumnSet column_set;
    // Present for a saved reference table, which has neither description nor
    // column set of its own.
    std::optional<RefTableDat> ref;
    friend bool operator==(const TableDat&, const TableDat&) = default;
};

// One data manager as the writer lays it out.
struct DmBlob {
    std::string type_name;
    std::vector<std::uint8_t> blob;
    std::uint32_t seq = 0;
};

// Throws TableDatError.
TableDat parse_table_dat(std::span<const std::uint8_t> bytes);
// The table type its header names ("PlainTable", "RefTable"), read without
// the rest. Throws TableDatError.
std::string table_dat_type(std::span<const std::uint8_t> bytes);

// The row count does not fit the version-2 column set.
class TableDatWriteError : public Error {
public:
    using Error::Error;
};

// The complete bytes of a new table.dat. Throws TableDatWriteError for a row
// count of 2^32 or more.
std::vector<std::uint8_t> build_table_dat_with_seq_count(bool big_endian, std::uint64_t nrrow, const TableDesc& desc,
                                                         std::span<const DmBlob> data_managers,
                                                         std::span<const std::uint32_t> column_seqs,
                                                         std::uint32_t seq_count);

// Column number of column i: its position among the columns of its data
// manager, in description order.
std::uint32_t column_number(const ColumnSet& cs, std::size_t column);

}  // namespace vornakel
