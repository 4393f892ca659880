#pragma once
// Helpers for the record and description tests: every table.dat under the
// reference tables, and the leading fields of a table.dat up to its table
// description.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage/aipsio.hpp"

namespace vornakel::test {

// Every table directory (subtables included) under `root`, sorted.
inline std::vector<std::filesystem::path> table_dirs(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename() == "table.dat") out.push_back(e.path().parent_path());
    std::sort(out.begin(), out.end());
    return out;
}

// The fields of table.dat before the table description.
struct TableDatHead {
    ObjectHeader header;
    std::uint64_t nrows = 0;
    std::uint32_t endian_flag = 0;
    std::string table_type;
    std::size_t desc_offset = 0;  // where the "TableDesc" object starts
};

inline TableDatHead read_table_dat_head(const std::vector<std::uint8_t>& bytes) {
    Reader r(bytes, 0, false);
    TableDatHead h;
    h.header = r.read_object(true, "Table");
    h.nrows = h.header.version >= 3 ? r.read_u64() : r.read_u32();
    h.endian_flag = r.read_u32();
    h.table_type = r.read_string();
    h.desc_offset = r.pos();
    return h;
}

}  // namespace vornakel::test
