#pragma once
// The data managers that really hold a table's columns, written back into
// its description.
//
// A table's stored description keeps the data-manager type and group each
// column was described with, which need not be where its cells went: a
// column added later with a data manager of its own (the optional data
// columns of a MeasurementSet, typically) keeps the group of the column it
// was copied from. Laying such a table out again from the stored
// description would put columns of several data managers into one.

#include "core/storage/tabledesc.hpp"

namespace vornakel {

class Table;

// Sets the data-manager type and group of the columns of `desc` (the
// description of `table`, column for column) whose stored binding does not
// name exactly their data manager: the type becomes the data manager's and
// the group its name, made unique among the groups of the table. Columns
// whose binding already singles out their data manager are left as they
// are. A reference table is left alone. Throws TableDatError when a data
// manager's name cannot be read.
void bind_to_data_managers(TableDesc& desc, const Table& table);

}  // namespace vornakel
