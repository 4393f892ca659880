// A new MeasurementSet: the main table, its subtable keywords and the
// required subtables, read back through a fresh open.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/table/ms.hpp"
#include "core/table/table.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::TempDir;
namespace fs = std::filesystem;

// Writes two new sets into a temporary directory and opens them again as tables, so what is
// checked has been through the disk. The first set gets no extra columns, and its subtables are
// held against schema_desc for the same names; the second adds a DATA column to see that only the
// main table grows.
TEST(DefaultMs, MainTableAndRequiredSubtables) {
    TempDir tmp;
    const fs::path dir = tmp / "obs.ms";
    ms::default_ms(dir.string(), std::nullopt, std::nullopt);

    auto main_table = Table::open(dir);
    EXPECT_EQ(main_table->nrows(), 0u);
    EXPECT_EQ(main_table->desc().columns.size(), 21u);
    const TableRecord& kw = main_table->desc().keywords;
    // MS_VERSION at index 0 plus twelve subtable references. The count is asserted because the
    // loop below indexes fields and values from 1 up.
    ASSERT_EQ(kw.size(), 13u);
    EXPECT_EQ(kw.desc.fields[0].name, "MS_VERSION");
    EXPECT_EQ(kw.values[0], RecordValue(2.0f));  // a Float, as casacore writes it
    std::size_t i = 1;
    for (const std::string_view name : ms::kRequiredSubtables) {
        EXPECT_EQ(kw.desc.fields[i].name, name);
        EXPECT_EQ(kw.values[i], RecordValue(TableRef{"././" + std::string(name)}));
        ++i;
        auto sub = Table::open(dir / name);
        EXPECT_EQ(sub->nrows(), 0u) << name;
        const TableDesc want = ms::schema_desc(name, false);
        ASSERT_EQ(sub->desc().columns.size(), want.columns.size()) << name;
        for (std::size_t c = 0; c < want.columns.size(); ++c) {
            EXPECT_EQ(sub->desc().columns[c].name, want.columns[c].name);
            EXPECT_EQ(sub->desc().columns[c].data_type, want.columns[c].data_type);
        }
    }
    // Only directories count here, so plain files lying beside them don't disturb the total.
    std::size_t subdirs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) subdirs += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(subdirs, 12u);
    // The schema has descriptors for these five too, but a new set must not create them.
    for (const char* absent : {"DOPPLER", "FREQ_OFFSET", "SOURCE", "SYSCAL", "WEATHER"})
        EXPECT_FALSE(fs::exists(dir / absent)) << absent;

    // The caller's columns join the main table; the subtables stay as described.
    const fs::path with_data = tmp / "data.ms";
    ms::default_ms(with_data.string(),
                   R"({"DATA": {"valueType": "complex", "ndim": 2, "dataManagerType": "StandardStMan"}})",
                   std::nullopt);
    auto t = Table::open(with_data);
    ASSERT_EQ(t->desc().columns.size(), 22u);
    // Indices 0 to 20 hold the required columns, so an added one lands at 21.
    EXPECT_EQ(t->desc().columns[21].name, "DATA");
    EXPECT_EQ(Table::open(with_data / "ANTENNA")->desc().columns.size(), 8u);
}
