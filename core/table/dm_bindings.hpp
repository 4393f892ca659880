#pragma once
// The data managers that really hold a table's columns, written back into
// its description.
//
// A table's stored description keeps the data-manager type and group each
// column was described with, which need not be where its cells went: a
// column added later with a data manager of its own (the optional data
// columns of a MeasurementSet, typically) keeps the group of the column it
// was copied from. Laying such a table out again from the stored
// description would put columns of several data managers into one, so the
// binding in the column set always wins: an opened table reports it, and a
// rewrite keeps it.

#include <filesystem>
#include <functional>
#include <string>

#include "core/storage/tabledesc.hpp"
#include "core/table/tabledat.hpp"

namespace vornakel {

class Table;

// The name of one data manager of the column set; throws Error when the
// file that holds it cannot be read.
using DmNameOf = std::function<std::string(const DataManager& dm)>;

// Sets the data-manager type and group of the columns of `desc` (a stored
// description, column for column with `set`) whose stored binding does not
// name exactly their data manager: the type becomes the data manager's and
// the group its name, made unique among the groups of the table. Columns
// whose binding already singles out their data manager are left as they
// are, and no name is asked for then. Answers whether a column changed.
bool bind_to_data_managers(TableDesc& desc, const ColumnSet& set, const DmNameOf& name_of);

// The stored description of the table in `dir` whose table.dat is `dat`,
// bound as above (names read from its files). Throws Error when a data
// manager's name cannot be read.
TableDesc bound_description(const std::filesystem::path& dir, const TableDat& dat);

// The same for the description of an open table, names read from its
// files. A reference table is left alone. Throws TableDatError when a data
// manager's name cannot be read.
void bind_to_data_managers(TableDesc& desc, const Table& table);

}  // namespace vornakel
