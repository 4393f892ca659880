#pragma once
// Helpers of the table tests: the reference tables copied to a temporary
// directory, and comparison of read values with the expected JSON.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/types.hpp"
#include "test_support.hpp"

namespace vornakel::test {

// Copies every reference table (and its expected JSON) under `to`, writable.
void copy_reference_tables(const std::filesystem::path& from, const std::filesystem::path& to);

nlohmann::json load_json(const std::filesystem::path& p);

// "" when the cell value equals the expected JSON, else what differs. A JSON
// null stands for an undefined cell: an array with no axes and no elements.
std::string compare_cell(const RecordValue& v, const nlohmann::json& j);

// The same for a keyword value; arrays inside records list their extents
// fastest axis first. Table references are resolved against `table_dir`
// and compared with "Table: " + path, where {FIXTURES} in the expected text
// stands for `fixtures`.
std::string compare_keyword(const RecordValue& v, const nlohmann::json& j, const std::string& table_dir,
                            const std::string& fixtures);

// A writable copy of every reference table under root_, for one test;
// the test is skipped when the shared fixtures are absent.
class ReferenceTableCopies : public ::testing::Test {
protected:
    void SetUp() override {
        auto src = reference_tables();
        if (!src) GTEST_SKIP() << "shared fixtures are absent";
        root_ = tmp_.path() / "fixtures";
        copy_reference_tables(*src, root_);
    }
    TempDir tmp_;
    std::filesystem::path root_;
};

// Relative directories (from the fixtures folder) of every table, subtables included.
std::vector<std::string> all_reference_tables(const std::filesystem::path& fixtures);

}  // namespace vornakel::test
