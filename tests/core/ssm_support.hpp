#pragma once
// Helpers for the StandardStMan tests: locating a data manager's blob in a
// reference table.dat, hand-made data files, and comparing decoded values
// with the reference tables' expected JSON.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stman/columnset.hpp"
#include "core/stman/ssm.hpp"
#include "core/storage/tabledesc.hpp"

namespace vornakel::test {

// The bytes of the first "SSM" object (magic word onward) inside table.dat.
std::span<const std::uint8_t> find_ssm_blob(const std::vector<std::uint8_t>& table_dat);

ColumnDesc scalar_column(std::string name, DataType type, std::int32_t maxlen = 0);
// `shape` fastest axis first, as in table.dat; none for a variable shape.
ColumnDesc array_column(std::string name, DataType type, std::optional<std::vector<std::int64_t>> shape,
                        std::int32_t option);

// A data file: the encoded header, zero padding to 512 bytes, then the
// buckets, each zero-padded to the header's bucket size.
std::vector<std::uint8_t> make_ssm_file(const SsmHeader& header, const std::vector<std::vector<std::uint8_t>>& buckets);
// An index bucket's first bytes: word 0, the next-bucket word (big-endian), then `share`.
std::vector<std::uint8_t> index_bucket(std::int32_t next, std::span<const std::uint8_t> share);
// A string bucket: its 16-byte big-endian header, then `data`.
std::vector<std::uint8_t> string_bucket(std::int32_t used, std::int32_t next, std::string_view data);

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, bool big_endian);
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, bool big_endian);

// Whether a decoded cell equals the value the reference implementation
// read; on a difference, `why` says where.
bool matches_expected(const RecordValue& value, const nlohmann::json& expected, std::string& why);

}  // namespace vornakel::test
