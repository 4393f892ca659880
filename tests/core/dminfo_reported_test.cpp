// A data-manager info record as a table reports it lays out new columns.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"

using namespace vornakel;

namespace {

std::vector<ColumnDesc> columns() {
    std::vector<ColumnDesc> cols(2);
    cols[0].name = "DATA";
    cols[1].name = "FLAG";
    for (auto& c : cols) c.data_manager_type = c.data_manager_group = "StandardStMan";
    return cols;
}

}  // namespace

TEST(DmInfoReported, TiledShapeReportsApply) {
    // The whole SPEC of a TiledShapeStMan report, hypercubes and all.
    auto cols = columns();
    apply_dminfo(parse_json_record(
                     R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","SEQNR":1,"COLUMNS":["DATA"],)"
                     R"("SPEC":{"MaxCacheSize":0,"DEFAULTTILESHAPE":[4,32,8],"MAXIMUMCACHESIZE":0,)"
                     R"("HYPERCUBES":{"*1":{"CubeShape":[4,32,30],"TileShape":[4,32,8],"CellShape":[4,32],)"
                     R"("BucketSize":4096,"ID":{}}},"SEQNR":1,"IndexSize":1}}})"),
                 cols);
    EXPECT_EQ(cols[0].data_manager_type, "TiledShapeStMan");
    EXPECT_EQ(cols[0].data_manager_group, "TiledData");
    EXPECT_EQ(cols[0].default_tile_shape, (std::vector<std::int64_t>{4, 32, 8}));
    EXPECT_EQ(cols[1].data_manager_type, "StandardStMan");

    // A manager without a default tile shape reports an empty one: no tile
    // shape is set, for any type.
    for (const char* type : {"TiledShapeStMan", "StandardStMan"}) {
        auto c2 = columns();
        apply_dminfo(parse_json_record(std::string(R"({"*1":{"TYPE":")") + type +
                                       R"(","COLUMNS":["FLAG"],"SPEC":{"DEFAULTTILESHAPE":[]}}})"),
                     c2);
        EXPECT_EQ(c2[1].data_manager_type, type);
        EXPECT_FALSE(c2[1].default_tile_shape.has_value());
    }
}
