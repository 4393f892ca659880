/*
 * Builds the text form of TaQL results by appending to one string, a query's through the table
 * overload and a created table's from its quoted path alone.
 */
#include "core/taql/result.hpp"

#include "core/base/text.hpp"
#include "core/storage/value_debug.hpp"

namespace vornakel::taql {

// `declared` is not printed, so tables differing only there compare unequal yet give the same
// text.
std::string debug(const TaqlTable& table) {
    std::string out = "TaqlTable { colnames: [";
    for (std::size_t i = 0; i < table.colnames.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(table.colnames[i]);
    }
    out += "], columns: [";
    // The outer list is by column, not by row: one Int column holding 1 and 2 gives [[Int(1),
    // Int(2)]].
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (c) out += ", ";
        out += '[';
        for (std::size_t r = 0; r < table.columns[c].size(); ++r) {
            if (r) out += ", ";
            out += structural_debug(table.columns[c][r]);
        }
        out += ']';
    }
    out += "], source_keywords: ";
    out += structural_debug(table.source_keywords);
    out += " }";
    return out;
}

std::string debug(const TaqlResult& result) {
    if (const auto* c = std::get_if<TaqlResult::Created>(&result.v)) return "Created(" + debug_quote(c->path) + ")";
    // Created was ruled out above, which leaves Query as the variant's other alternative.
    return "Query(" + debug(std::get<TaqlResult::Query>(result.v).table) + ")";
}

}  // namespace vornakel::taql
