#pragma once
// Table and column descriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/storage/types.hpp"

namespace vornakel {

struct ColumnKind {
    struct Scalar {
        RecordValue default_value;
        friend bool operator==(const Scalar&, const Scalar&) = default;
    };
    struct Array {
        friend bool operator==(const Array&, const Array&) = default;
    };
    struct ScalarRecord {
        friend bool operator==(const ScalarRecord&, const ScalarRecord&) = default;
    };
    std::variant<Scalar, Array, ScalarRecord> v;

    bool is_scalar() const noexcept { return v.index() == 0; }
    bool is_array() const noexcept { return v.index() == 1; }
    bool is_record() const noexcept { return v.index() == 2; }
    friend bool operator==(const ColumnKind&, const ColumnKind&) = default;
};

struct ColumnDesc {
    std::string name;
    std::string comment;
    std::string data_manager_type;
    std::string data_manager_group;
    DataType data_type = DataType::Int;  // element type for array columns
    std::int32_t option = 0;
    std::int32_t ndim = -1;
    std::optional<std::vector<std::int64_t>> shape;  // casacore order, fastest axis first
    std::int32_t maxlen = 0;
    TableRecord keywords;
    ColumnKind kind;
    std::optional<std::vector<std::int64_t>> default_tile_shape;
    friend bool operator==(const ColumnDesc&, const ColumnDesc&) = default;
};

struct TableDesc {
    std::string name;
    std::string version;
    std::string comment;
    TableRecord keywords;
    TableRecord private_keywords;
    std::vector<ColumnDesc> columns;

    const ColumnDesc* column(std::string_view n) const {
        for (const auto& c : columns)
            if (c.name == n) return &c;
        return nullptr;
    }
    friend bool operator==(const TableDesc&, const TableDesc&) = default;
};

}  // namespace vornakel
