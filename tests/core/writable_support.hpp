#pragma once
// Column descriptions and cell values for the writable-table tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/base/error.hpp"
#include "core/storage/types.hpp"

namespace vornakel::test {

inline ColumnDesc scalar_col(std::string name, DataType type, std::string dm = "StandardStMan",
                             std::string group = "") {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = type;
    c.data_manager_type = dm;
    c.data_manager_group = group.empty() ? dm : group;
    c.kind.v = ColumnKind::Scalar{zero_value(type)};
    return c;
}

// `shape` in description order (fastest axis first); none for a column
// whose cells may differ in shape.
inline ColumnDesc array_col(std::string name, DataType element, std::int32_t ndim,
                            std::optional<std::vector<std::int64_t>> shape = std::nullopt,
                            std::string dm = "StandardStMan", std::int32_t option = 0) {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = element;
    c.data_manager_type = dm;
    c.data_manager_group = dm;
    c.ndim = ndim;
    c.shape = std::move(shape);
    c.option = option;
    c.kind.v = ColumnKind::Array{};
    return c;
}

inline ColumnDesc record_col(std::string name) {
    ColumnDesc c;
    c.name = std::move(name);
    c.data_type = DataType::Record;
    c.data_manager_type = "StandardStMan";
    c.data_manager_group = "StandardStMan";
    c.kind.v = ColumnKind::ScalarRecord{};
    return c;
}

inline TableDesc desc_of(std::vector<ColumnDesc> columns) {
    TableDesc d;
    d.columns = std::move(columns);
    return d;
}

// An array cell value: extents slowest axis first.
template <class T>
ArrayValue arr(std::vector<std::uint32_t> shape, std::vector<T> elements) {
    return ArrayValue{std::move(shape), ArrayData(std::move(elements))};
}

// The message of the Error f throws, or "(no error)".
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace vornakel::test
