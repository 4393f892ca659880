#pragma once
// What a TaQL statement yields: an in-memory table (Query) or the path of a
// table it wrote on disk (Created).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/storage/tabledesc.hpp"
#include "core/storage/types.hpp"

namespace vornakel::taql {

// An in-memory result table. Every column holds one cell per row, so all
// inner lists have the row count as their length.
struct TaqlTable {
    std::vector<std::string> colnames;
    std::vector<std::vector<RecordValue>> columns;
    // The table keywords of the statement's source table (empty without one).
    TableRecord source_keywords;
    // Per column (or none), the type and axes it has when no row shows a
    // cell to type it by: a source column's for a bare column name, a
    // scalar of the expression's type otherwise, where the expression tells.
    std::vector<std::optional<ColumnDesc>> declared;

    std::size_t nrows() const noexcept { return columns.empty() ? 0 : columns.front().size(); }
    friend bool operator==(const TaqlTable&, const TaqlTable&) = default;
};

struct TaqlResult {
    struct Query {
        TaqlTable table;
        friend bool operator==(const Query&, const Query&) = default;
    };
    struct Created {
        std::string path;
        friend bool operator==(const Created&, const Created&) = default;
    };
    std::variant<Query, Created> v;

    bool is_query() const noexcept { return v.index() == 0; }
    bool is_created() const noexcept { return v.index() == 1; }
    friend bool operator==(const TaqlResult&, const TaqlResult&) = default;
};

// TaqlTable { colnames: ["a"], columns: [[Int(1)]], source_keywords: TableRecord { ... } }
std::string debug(const TaqlTable& table);
// Created("/path") or Query(TaqlTable { ... }).
std::string debug(const TaqlResult& result);

}  // namespace vornakel::taql
