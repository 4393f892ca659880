#pragma once
// The runners of the statements other than SELECT. Each takes the whole
// statement text, tokenizes it again and parses it with its own grammar.

#include <span>
#include <string_view>

#include "core/taql/result.hpp"
#include "core/taql/source.hpp"

namespace vornakel::taql {

// COUNT [* | columns] FROM table [WHERE condition]: one Int64 cell "count".
TaqlTable run_count(std::string_view text, std::span<const SourcePtr> tables);
// CALC expression, ... FROM table: the expressions at row 0, col0, col1, ...
TaqlTable run_calc(std::string_view text, std::span<const SourcePtr> tables);
// SHOW | HELP [TABLE table]: the help text, or the table's columns.
TaqlTable run_show(std::string_view text, std::span<const SourcePtr> tables);

// The text SHOW and HELP give without TABLE.
inline constexpr std::string_view help_text =
    "TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, DROPTABLE, ALTER TABLE "
    "(ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC";

}  // namespace vornakel::taql
