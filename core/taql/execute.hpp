#pragma once
// The entry of every TaQL statement: the first word picks the runner.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/result.hpp"
#include "core/taql/source.hpp"

namespace vornakel::taql {

// Runs one statement with `tables` standing for $1, $2, ... (only read).
// The directories of tables the statement creates, changes or drops are
// appended to `touched` (never cleared), also when it fails after touching
// them. Throws TaqlError.
TaqlResult execute_into(std::string_view text, std::span<const SourcePtr> tables, std::vector<std::string>& touched);

// The same with one table as $1; what it touched is not reported.
TaqlResult execute(std::string_view text, const SourcePtr& table);

}  // namespace vornakel::taql
