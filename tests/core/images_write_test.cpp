// Writing image tables: the layout of a created table against its fixed
// bytes and the reference image table, what may be replaced at an image
// path, put_data and its checks, the Float rounding and the metadata.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/images/write.hpp"
#include "core/base/bytes.hpp"
#include "core/stman/tsm.hpp"
#include "core/table/dminfo_table.hpp"
#include "core/table/writable.hpp"
#include "create_support.hpp"
#include "images_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

std::vector<std::string> keyword_names(const TableRecord& r) {
    std::vector<std::string> names;
    for (const auto& f : r.desc.fields) names.push_back(f.name);
    return names;
}

std::string file_text(const fs::path& p) {
    const auto bytes = read_file(p);
    return {bytes.begin(), bytes.end()};
}

// Same field names and values at every depth; the descriptions' stored
// shapes and record types are the storage's business.
bool same_content(const TableRecord& a, const TableRecord& b) {
    if (keyword_names(a) != keyword_names(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto* ra = a.values[i].if_<TableRecord>();
        const auto* rb = b.values[i].if_<TableRecord>();
        if (ra && rb ? !same_content(*ra, *rb) : !(a.values[i] == b.values[i])) return false;
    }
    return true;
}

// A memory image of the given raster and unit, for metadata and writing.
Image memory_image(ArrayValue raster, std::string unit = "", TableRecord info = {}) {
    MemoryImage m;
    m.shape.assign(raster.shape.begin(), raster.shape.end());
    m.coordinates = CoordinateSystem::default_for(m.shape);
    m.raster = std::move(raster);
    m.meta.unit = std::move(unit);
    m.meta.imageinfo = std::move(info);
    return Image(std::move(m));
}

// Restores the working directory when the test ends.
struct WorkingDirectory {
    explicit WorkingDirectory(const fs::path& to) : before(fs::current_path()) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(before); }
    fs::path before;
};

}  // namespace

TEST(ImageTableLayout, DescriptionTextsAreTheFixedOnes) {
    const std::vector<std::uint64_t> shape{2, 3, 4};
    EXPECT_EQ(raster_desc_json(shape),
              "{\"map\": {\"valueType\": \"float\", \"dataManagerType\": \"TiledShapeStMan\",\n"
              "        \"dataManagerGroup\": \"map\", \"option\": 0, \"ndim\": 3, \"shape\": [2, 3, 4], "
              "\"_c_order\": true}}");
    const std::string_view log = logtable_desc_json();
    EXPECT_EQ(log.size(), 763u);
    EXPECT_TRUE(log.starts_with("{\"TIME\": {\"valueType\": \"double\", \"dataManagerType\": \"StandardStMan\",\n"
                                "        \"dataManagerGroup\": \"SSM\", \"option\": 0, \"comment\": \"MJD in seconds\",\n"));
    EXPECT_TRUE(log.ends_with("        \"OBJECT_ID\": {\"valueType\": \"string\", \"dataManagerType\": \"StandardStMan\",\n"
                              "        \"dataManagerGroup\": \"SSM\", \"option\": 0}}"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);
}

TEST(ImageTableLayout, CreatedTableHasTheImageLayout) {
    TempDir tmp;
    const fs::path path = tmp / "new.im";
    const std::vector<std::uint64_t> shape{2, 3, 4};
    const CoordinateSystem cs = CoordinateSystem::default_for(shape);
    create_casa_image(path, shape, cs, {});

    EXPECT_EQ(file_text(path / "table.info"), std::string("Type = Image\nSubType = \n\n"));
    EXPECT_EQ(fs::file_size(path / "table.info"), 25u);

    const auto t = Table::open(path);
    ASSERT_EQ(t->nrows(), 1u);
    ASSERT_EQ(t->desc().columns.size(), 1u);
    const ColumnDesc& map = t->desc().columns[0];
    EXPECT_EQ(map.name, "map");
    EXPECT_EQ(map.data_type, DataType::Float);
    EXPECT_TRUE(map.kind.is_array());
    EXPECT_EQ(map.ndim, 3);
    EXPECT_EQ(map.shape, (std::vector<std::int64_t>{4, 3, 2}));
    EXPECT_EQ(map.data_manager_type, "TiledShapeStMan");
    EXPECT_EQ(map.data_manager_group, "map");

    const TableRecord& kw = t->desc().keywords;
    EXPECT_EQ(keyword_names(kw), (std::vector<std::string>{"coords", "imageinfo", "units", "miscinfo", "logtable"}));
    EXPECT_TRUE(same_content(kw.get("coords")->as<TableRecord>(), CoordinateSystem::completed_record(cs.coordinates)));
    EXPECT_TRUE(same_content(kw.get("imageinfo")->as<TableRecord>(), ImageMeta::default_info()));
    EXPECT_EQ(*kw.get("units"), RecordValue(""));
    EXPECT_TRUE(kw.get("miscinfo")->as<TableRecord>().empty());
    EXPECT_EQ(*kw.get("logtable"), RecordValue(TableRef{"././logtable"}));
    EXPECT_EQ(keyword_names(ImageMeta::default_info()), (std::vector<std::string>{"imagetype", "objectname"}));

    const auto log = Table::open(path / "logtable");
    EXPECT_EQ(log->nrows(), 0u);
    EXPECT_EQ(log->colnames(), (std::vector<std::string>{"TIME", "PRIORITY", "MESSAGE", "LOCATION", "OBJECT_ID"}));
    const auto& time = log->desc().columns[0];
    EXPECT_EQ(time.data_type, DataType::Double);
    EXPECT_EQ(time.comment, "MJD in seconds");
    EXPECT_EQ(keyword_names(time.keywords), (std::vector<std::string>{"UNIT", "MEASURE_TYPE", "MEASURE_REFERENCE"}));
    EXPECT_EQ(*time.keywords.get("MEASURE_REFERENCE"), RecordValue("UTC"));
    EXPECT_EQ(log->desc().columns[1].maxlen, 9);
    for (const ColumnDesc& c : log->desc().columns) {
        EXPECT_EQ(c.data_manager_type, "StandardStMan") << c.name;
        EXPECT_EQ(c.data_manager_group, "SSM") << c.name;
        if (c.name != "TIME") {
            EXPECT_EQ(c.data_type, DataType::String) << c.name;
        }
    }

    const Image img = Image::open(path);
    EXPECT_EQ(img.shape(), shape);
    const ArrayValue raster = img.getdata();
    EXPECT_EQ(raster.shape, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(raster.data, ArrayData(std::vector<float>(24, 0.0f)));
    EXPECT_EQ(img.unit(), "''");
}

namespace {

// Every file under `dir` by its path inside it, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> tree_bytes(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
}

// The image table as the table layer's edit buffer writes it: the log
// subtable, then the image, its raster grown in as zeros or put as a cell.
void write_through_the_edit_buffer(const fs::path& path, std::span<const std::uint64_t> shape,
                                   const CoordinateSystem& cs, const std::optional<ArrayValue>& raster) {
    TableDesc desc = TableDesc::from_desc_json(raster_desc_json(shape));
    const std::vector<std::uint64_t> storage(shape.rbegin(), shape.rend());
    desc.columns[0].default_tile_shape = image_tile_shape(storage);
    WritableTable image = WritableTable::create(path, std::move(desc));
    if (raster) {
        image.nrow = 1;
        image.putcell(0, 0, *raster);
    }
    image.putkeyword("coords", CoordinateSystem::completed_record(cs.coordinates));
    image.putkeyword("imageinfo", ImageMeta::default_info());
    image.putkeyword("units", "Jy/beam");
    image.putkeyword("miscinfo", TableRecord{});
    WritableTable log = WritableTable::create(path / "logtable", TableDesc::from_desc_json(logtable_desc_json()));
    log.flush();
    image.putkeyword("logtable", TableRef{(path / "logtable").string()});
    image.flush();
    if (image.nrow == 0) {
        image.nrow = 1;
        image.flush();
    }
    std::ofstream(path / "table.info") << "Type = Image\nSubType = \n\n";
}

}  // namespace

TEST(ImageTableLayout, OnePassWritesWhatTheEditBufferWrites) {
    // A new image is written file by file in one pass; every file holds
    // the bytes the table layer writes for the same table, for zeros and
    // for a raster, tiles dividing the image or hanging over its edges.
    TempDir tmp;
    const std::vector<std::vector<std::uint64_t>> shapes = {{2, 3, 4}, {3, 300, 200}, {1999, 7}, {5}};
    for (const auto& shape : shapes) {
        const std::string what = fmt::format("[{}]", fmt::join(shape, ", "));
        const CoordinateSystem cs = CoordinateSystem::default_for(shape);
        ImageMeta meta;
        meta.unit = "Jy/beam";
        std::uint64_t n = 1;
        for (const auto e : shape) n *= e;
        std::vector<float> pixels(n);
        for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<float>(i % 977) - 3.5f;
        const ArrayValue raster{std::vector<std::uint32_t>(shape.begin(), shape.end()), pixels};

        create_casa_image(tmp / "zeros.im", shape, cs, meta);
        write_through_the_edit_buffer(tmp / "zeros.ref", shape, cs, std::nullopt);
        EXPECT_EQ(tree_bytes(tmp / "zeros.im"), tree_bytes(tmp / "zeros.ref")) << what;

        create_casa_image(tmp / "pixels.im", shape, cs, meta, raster);
        write_through_the_edit_buffer(tmp / "pixels.ref", shape, cs, raster);
        EXPECT_EQ(tree_bytes(tmp / "pixels.im"), tree_bytes(tmp / "pixels.ref")) << what;
        EXPECT_EQ(Image::open(tmp / "pixels.im").getdata(), raster) << what;
        for (const char* name : {"zeros.im", "zeros.ref", "pixels.im", "pixels.ref"}) fs::remove_all(tmp / name);
    }
}

TEST(ImageTableLayout, StructureOfTheReferenceImageTable) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const fs::path ours = tmp / "img.image";
    const auto reference = Table::open(fixtures / "img.image");
    const Image ref_image = Image::open(fixtures / "img.image");
    create_casa_image(ours, ref_image.shape(), ref_image.coordinates(), ImageMeta::from_image(ref_image));
    const auto mine = Table::open(ours);

    const ColumnDesc& want = reference->desc().columns.at(0);
    const ColumnDesc& got = mine->desc().columns.at(0);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.data_type, want.data_type);
    EXPECT_EQ(got.kind.is_array(), want.kind.is_array());
    EXPECT_EQ(got.ndim, want.ndim);
    // Columns report the data manager that holds them: the reference's map
    // lives in a TiledCellStMan, ours in a TiledShapeStMan; both are tiled.
    EXPECT_EQ(want.data_manager_type, "TiledCellStMan");
    EXPECT_EQ(got.data_manager_type, "TiledShapeStMan");
    EXPECT_EQ(got.data_manager_group, want.data_manager_group);
    EXPECT_EQ(mine->nrows(), reference->nrows());
    // The keywords the reference writes, with the same values; the coordinate
    // record is the one read from it.
    const TableRecord& ref_kw = reference->desc().keywords;
    const TableRecord& kw = mine->desc().keywords;
    EXPECT_EQ(*kw.get("logtable"), *ref_kw.get("logtable"));
    EXPECT_TRUE(same_content(kw.get("coords")->as<TableRecord>(), ref_kw.get("coords")->as<TableRecord>()));

    const auto ref_log = Table::open(fixtures / "img.image" / "logtable");
    const auto log = Table::open(ours / "logtable");
    ASSERT_EQ(log->colnames(), ref_log->colnames());
    for (std::size_t i = 0; i < log->desc().columns.size(); ++i) {
        const ColumnDesc& a = log->desc().columns[i];
        const ColumnDesc& b = ref_log->desc().columns[i];
        EXPECT_EQ(a.data_type, b.data_type) << a.name;
        EXPECT_EQ(a.comment, b.comment) << a.name;
        EXPECT_EQ(a.maxlen, b.maxlen) << a.name;
        EXPECT_TRUE(same_content(a.keywords, b.keywords)) << a.name;
        EXPECT_EQ(a.data_manager_type, b.data_manager_type) << a.name;
    }
    const DmInfoMap dm = get_dminfo(*log), ref_dm = get_dminfo(*ref_log);
    ASSERT_EQ(dm.size(), 1u);
    ASSERT_EQ(ref_dm.size(), 1u);
    EXPECT_EQ(dm.begin()->second.type, ref_dm.begin()->second.type);
    EXPECT_EQ(dm.begin()->second.name, ref_dm.begin()->second.name);
    EXPECT_EQ(dm.begin()->second.columns, ref_dm.begin()->second.columns);

    // Read back through the image reader: same shape, zeros, the reference's
    // coordinates and metadata.
    const Image back = Image::open(ours);
    EXPECT_EQ(back.shape(), ref_image.shape());
    EXPECT_EQ(back.coordinates().coordinates, ref_image.coordinates().coordinates);
    EXPECT_EQ(back.unit(), ref_image.unit());
}

TEST(ImageTableLayout, TileShapeSpansTheCellsAxesAsTheReferenceStoresIt) {
    // The map column's data manager proposes a tile of exactly the cell's
    // axes, the IPosition the reference image table stores (its TiledCellStMan
    // header, first axis fastest), with no row axis; the hypercube alone
    // counts rows.
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const Image ref_image = Image::open(fixtures / "img.image");
    create_casa_image(tmp / "img.image", ref_image.shape(), ref_image.coordinates(), ImageMeta::from_image(ref_image));

    const TsmFile ref = TsmFile::open(fixtures / "img.image", 0, false);
    const TsmFile ours = TsmFile::open(tmp / "img.image", 0, false);
    ASSERT_EQ(ref.header().kind, "TiledCellStMan");
    ASSERT_EQ(ours.header().kind, "TiledShapeStMan");
    EXPECT_EQ(ref.header().default_tile_shape, (std::vector<std::int64_t>{24, 20, 3, 2}));
    EXPECT_EQ(ours.header().default_tile_shape, ref.header().default_tile_shape);
    std::vector<std::int64_t> with_rows = ref.header().default_tile_shape;
    with_rows.push_back(1);
    EXPECT_EQ(ours.header().cubes.at(1).tile_shape, with_rows);

    // Byte for byte: the reference's IPosition object of four values is in
    // our header (the hypercube's shapes have five).
    const std::vector<std::uint8_t> ref_bytes = read_file(fixtures / "img.image" / "table.f0");
    const std::vector<std::uint8_t> our_bytes = read_file(tmp / "img.image" / "table.f0");
    static constexpr std::string_view name = "IPosition";
    const auto named = std::search(ref_bytes.begin(), ref_bytes.end(), name.begin(), name.end());
    ASSERT_NE(named, ref_bytes.end());
    // Object length and name length before the name; version, count and
    // four values after it.
    const std::vector<std::uint8_t> want(named - 8, named + static_cast<std::ptrdiff_t>(name.size() + 8 + 16));
    ASSERT_EQ(load_be<std::uint32_t>(want.data() + 8 + name.size() + 4), 4u);
    EXPECT_NE(std::search(our_bytes.begin(), our_bytes.end(), want.begin(), want.end()), our_bytes.end());

    // The data-manager record reports it so.
    const DmInfoMap dm = get_dminfo(*Table::open(tmp / "img.image"));
    ASSERT_EQ(dm.size(), 1u);
    const auto* spec = std::get_if<DmSpec::TiledShape>(&dm.begin()->second.spec.v);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->default_tile_shape, ref.header().default_tile_shape);
}

TEST(ImageTableLayout, MetadataIsCarriedAndInfoDefaulted) {
    TempDir tmp;
    TableRecord info;
    info.set("objectname", "M31");
    TableRecord misc;
    misc.set("origin", "test");
    const std::vector<std::uint64_t> shape{2};
    create_casa_image(tmp / "a.im", shape, CoordinateSystem::default_for(shape), {info, "Jy/beam", misc});
    const Image img = Image::open(tmp / "a.im");
    EXPECT_EQ(img.imageinfo(), info);
    EXPECT_EQ(img.miscinfo(), misc);
    EXPECT_EQ(img.unit(), "'Jy/beam'");

    // One pair of enclosing quotes comes off the unit; a lone quote stays.
    const std::pair<std::string, std::string> units[] = {
        {"Jy/beam", "Jy/beam"}, {"'K'", "K"}, {"", ""}, {"'", "'"}, {"'open", "'open"}, {"a'b", "a'b"}};
    for (const auto& [unit, carried] : units) {
        const Image m = memory_image(ArrayValue{{1}, std::vector<float>{0}}, unit);
        EXPECT_EQ(ImageMeta::from_image(m).unit, carried) << unit;
    }
    const Image m = memory_image(ArrayValue{{1}, std::vector<float>{0}});
    EXPECT_EQ(m.imageinfo(), ImageMeta::default_info());
    EXPECT_EQ(ImageMeta::from_image(m).imageinfo, ImageMeta::default_info());
}

TEST(ImageTableReplacement, WhatMayBeReplaced) {
    TempDir tmp;
    const std::vector<std::uint64_t> shape{2, 2};
    const CoordinateSystem cs = CoordinateSystem::default_for(shape);
    auto create = [&](const fs::path& p) { create_casa_image(p, shape, cs, {}); };
    auto refused = [&](const fs::path& p, std::string_view why) {
        EXPECT_EQ(error_of([&] { create(p); }), fmt::format("{}: cannot replace existing image: {}", p.string(), why));
    };

    // An image table is replaced, an empty directory taken.
    create(tmp / "old.im");
    write_file(tmp / "old.im" / "extra", {1});
    create(tmp / "old.im");
    EXPECT_FALSE(fs::exists(tmp / "old.im" / "extra"));
    fs::create_directory(tmp / "empty");
    create(tmp / "empty");
    EXPECT_TRUE(fs::exists(tmp / "empty" / "table.info"));

    // A plain file, a directory of other things and links stay as they are.
    write_file(tmp / "plain", {1, 2, 3});
    refused(tmp / "plain", "Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp / "plain"), (std::vector<std::uint8_t>{1, 2, 3}));
    fs::create_directory(tmp / "data");
    write_file(tmp / "data" / "keep", {7});
    refused(tmp / "data", "it is neither an image or table directory nor empty");
    EXPECT_TRUE(fs::exists(tmp / "data" / "keep"));
    fs::create_directory_symlink(tmp / "old.im", tmp / "link.im");
    refused(tmp / "link.im", "it is a symbolic link");
    fs::create_directory_symlink(tmp / "gone", tmp / "dangling");
    refused(tmp / "dangling", "it is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(tmp / "link.im"));
    EXPECT_TRUE(fs::exists(tmp / "old.im" / "table.info"));

    // Never the working directory or one of its parents, even when it is a
    // table directory.
    create(tmp / "outer.im");
    fs::create_directories(tmp / "outer.im" / "logtable" / "deeper");
    {
        WorkingDirectory cd(tmp / "outer.im" / "logtable" / "deeper");
        for (const fs::path& p : {tmp / "outer.im", tmp / "outer.im" / "logtable"})
            refused(p, "it is the working directory or one of its parents");
    }
    {
        WorkingDirectory cd(tmp / "outer.im");
        refused(absolute_dir("."), "it is the working directory or one of its parents");
    }
    EXPECT_TRUE(fs::exists(tmp / "outer.im" / "table.dat"));
}

TEST(ImageTablePutData, ChecksAndRounding) {
    TempDir tmp;
    const fs::path path = tmp / "p.im";
    const std::vector<std::uint64_t> shape{2, 3};
    create_casa_image(path, shape, CoordinateSystem::default_for(shape), {});

    const std::pair<ArrayValue, std::string> refused[] = {
        {ArrayValue{{3, 2}, std::vector<double>(6)}, "putdata: array shape [3, 2] does not match the image [2, 3]"},
        {ArrayValue{{2}, std::vector<Complex>(2)}, "putdata: array shape [2] does not match the image [2, 3]"},
        {ArrayValue{{2, 3}, std::vector<bool>(6)},
         "putdata: invalid data type Array<Bool> for an image that stores Float"},
        {ArrayValue{{2, 3}, std::vector<Complex>(6)},
         "putdata: invalid data type Array<Complex> for an image that stores Float"},
        {ArrayValue{{2, 3}, std::vector<DComplex>(6)},
         "putdata: invalid data type Array<DComplex> for an image that stores Float"},
        {ArrayValue{{2, 3}, std::vector<std::string>(6)},
         "putdata: invalid data type Array<String> for an image that stores Float"},
    };
    for (const auto& [array, message] : refused) {
        EXPECT_EQ(error_of([&] { put_data(path, array); }), message);
        EXPECT_EQ(error_of([&] { check_raster(array, shape); }), message);
    }

    const std::int64_t big = (std::int64_t{1} << 24) + 1;
    put_data(path, ArrayValue{{2, 3}, std::vector<std::int64_t>{0, 1, -2, big, INT64_MAX, -7}});
    EXPECT_EQ(Image::open(path).getdata(),
              (ArrayValue{{2, 3}, std::vector<float>{0, 1, -2, 16777216.0f, 9.223372e18f, -7}}));
    // The last value lies just under the midpoint between the largest Float
    // and the first value that rounds to infinity.
    put_data(path, ArrayValue{{2, 3}, std::vector<double>{0.1, 1e300, -1e300, 1.5, NAN, 3.4028235677973362e38}});
    const auto stored = std::get<std::vector<float>>(Image::open(path).getdata().data);
    EXPECT_EQ(stored[0], 0.1f);
    EXPECT_EQ(stored[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(stored[2], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(stored[3], 1.5f);
    EXPECT_TRUE(std::isnan(stored[4]));
    EXPECT_EQ(stored[5], FLT_MAX);  // within half a unit of the largest Float

    // A table without an array column.
    auto t = WritableTable::create(tmp / "scalar.tab", desc_of({scalar_col("x", DataType::Int)}));
    t.nrow = 1;
    t.flush();
    EXPECT_EQ(error_of([&] { put_data(tmp / "scalar.tab", ArrayValue{{1}, std::vector<float>{1}}); }),
              (tmp / "scalar.tab").string() + ": no raster (array) column in the image table");
    EXPECT_NE(error_of([&] { put_data(tmp / "missing.im", ArrayValue{{1}, std::vector<float>{1}}); }), "no error");
}

TEST(CoerceFloat, RoundsToNearestAndKeepsOtherKinds) {
    // Ties go to the even Float.
    const ArrayValue ints{{3}, std::vector<std::int32_t>{16777217, 16777219, -16777217}};
    EXPECT_EQ(coerce_float(ints), (ArrayValue{{3}, std::vector<float>{16777216.0f, 16777220.0f, -16777216.0f}}));
    EXPECT_EQ(coerce_float(ArrayValue{{2}, std::vector<std::uint8_t>{0, 255}}),
              (ArrayValue{{2}, std::vector<float>{0, 255}}));
    EXPECT_EQ(coerce_float(ArrayValue{{1}, std::vector<std::uint32_t>{4294967295u}}),
              (ArrayValue{{1}, std::vector<float>{4294967296.0f}}));
    const double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    EXPECT_EQ(coerce_float(ArrayValue{{3}, std::vector<double>{overflow, std::nextafter(overflow, 0.0), -overflow}}),
              (ArrayValue{{3}, std::vector<float>{INFINITY, FLT_MAX, -INFINITY}}));
    for (const ArrayValue& kept : {ArrayValue{{1}, std::vector<float>{0.5f}}, ArrayValue{{1}, std::vector<bool>{true}},
                                   ArrayValue{{1}, std::vector<Complex>{{1, 2}}},
                                   ArrayValue{{1}, std::vector<std::string>{"a"}}})
        EXPECT_EQ(coerce_float(kept), kept);
}

TEST(ImageTiles, TiledAsCasacoreTilesItsImages) {
    // Shapes in storage order, fastest axis first.
    const std::pair<std::vector<std::uint64_t>, std::vector<std::int64_t>> cases[] = {
        {{2048, 2048}, {256, 128}},
        {{2048, 2048, 8}, {64, 64, 8}},
        {{2048, 2048, 1, 1}, {256, 128, 1, 1}},
        {{24, 20, 3, 2}, {24, 20, 3, 2}},  // small images are one tile
        {{100}, {100}},
        {{1000000}, {31250}},
        {{5000, 3}, {5000, 3}},
        {{1000, 1000}, {200, 200}},  // divisors of the lengths: no tile hangs over the end
        {{1999, 1999}, {167, 182}},  // a prime length is cut into even parts
        {{0, 7}, {1, 7}},
    };
    for (const auto& [shape, tile] : cases) {
        EXPECT_EQ(image_tile_shape(shape), tile) << fmt::format("{}", fmt::join(shape, ", "));
        std::uint64_t pixels = 1;
        for (const auto t : image_tile_shape(shape)) pixels *= static_cast<std::uint64_t>(t);
        EXPECT_LE(pixels * sizeof(float), std::uint64_t{1} << 20);
    }
}

TEST(ImageTiles, CreatedTablesHaveTheReferenceTileShape) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const Image reference = Image::open(fixtures / "img.image");
    create_casa_image(tmp / "a.im", reference.shape(), reference.coordinates(), {});
    const TsmFile theirs = TsmFile::open(fixtures / "img.image", 0, false);
    const TsmFile ours = TsmFile::open(tmp / "a.im", 0, false);
    const TsmCube& cube = ours.header().cubes.at(1);  // the first is TiledShapeStMan's unused one
    EXPECT_EQ(std::vector<std::int64_t>(cube.tile_shape.begin(), cube.tile_shape.end() - 1),
              theirs.header().cubes.at(0).tile_shape);

    // A large one is many tiles, its zeros reserved rather than written, and
    // reads back through the positioned reads.
    const std::vector<std::uint64_t> shape{300, 400};
    create_casa_image(tmp / "b.im", shape, CoordinateSystem::default_for(shape), {});
    const TsmFile big = TsmFile::open(tmp / "b.im", 0, false);
    EXPECT_EQ(big.header().cubes.at(1).tile_shape, (std::vector<std::int64_t>{200, 150, 1}));
    EXPECT_EQ(fs::file_size(tmp / "b.im" / "table.f0_TSM1"), 2u * 2 * 200 * 150 * 4);
    std::vector<float> pixels(300 * 400);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i);
    put_data(tmp / "b.im", ArrayValue{{300, 400}, pixels});
    const Image back = Image::open(tmp / "b.im");
    std::vector<float> read(pixels.size());
    ASSERT_TRUE(std::get<CasaImage>(back.kind()).read_into(
        {reinterpret_cast<std::uint8_t*>(read.data()), read.size() * sizeof(float)}));
    EXPECT_EQ(read, pixels);
    EXPECT_EQ(back.getdata(), (ArrayValue{{300, 400}, pixels}));
}

TEST(ImageTablePutData, WritesWhatAFlushOfTheCellWrites) {
    // put_data writes the tiles itself; the files, and the sync record it
    // publishes in table.lock, are what putting the cell into the table's
    // edit buffer and flushing it gives: for our own image (a cell spread
    // over tiles, edge tiles hanging over) and for casacore's.
    TempDir tmp;
    auto flushed = [](const fs::path& dir, ArrayValue raster) {
        const LockOptions locking{5, 0, LockMode::Default, false};
        const auto table = Table::open_with_lock(dir, false, locking);
        WritableTable edit = WritableTable::create_with_lock(dir, table->desc(), locking);
        edit.set_loaded_nrow(table->nrows());
        edit.putcell(0, 0, std::move(raster));
        edit.flush();
    };
    std::vector<std::pair<fs::path, std::vector<std::uint32_t>>> images;
    const std::vector<std::uint64_t> shape{3, 300, 200};
    create_casa_image(tmp / "ours", shape, CoordinateSystem::default_for(shape), {});
    images.emplace_back(tmp / "ours", std::vector<std::uint32_t>{3, 300, 200});
    if (const auto fixtures = reference_tables()) {
        copy_tree(*fixtures / "img.image", tmp / "theirs");
        images.emplace_back(tmp / "theirs", std::vector<std::uint32_t>{2, 3, 20, 24});
    }
    for (const auto& [dir, cell] : images) {
        copy_tree(dir, fs::path(dir.string() + ".ref"));
        std::uint64_t n = 1;
        for (const auto e : cell) n *= e;
        for (int round = 0; round < 2; ++round) {
            std::vector<float> pixels(n);
            for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<float>(i * (round + 2)) - 7.0f;
            put_data(dir, ArrayValue{cell, pixels});
            flushed(fs::path(dir.string() + ".ref"), ArrayValue{cell, pixels});
            EXPECT_EQ(tree_bytes(dir), tree_bytes(fs::path(dir.string() + ".ref"))) << dir << " round " << round;
            EXPECT_EQ(Image::open(dir).getdata(), (ArrayValue{cell, pixels})) << dir;
        }
    }
}

TEST(ImageTiles, LargeRastersReadBackWhole) {
    // Rasters of a megabyte and more are read tile row by tile row through
    // a staging buffer: every element lands in its place, with tiles that
    // hang over the edges and in tiles that hold several rows of a column.
    TempDir tmp;
    const std::vector<std::vector<std::uint64_t>> shapes = {{600, 700}, {3, 500, 300}, {1, 1031, 257}};
    for (const auto& shape : shapes) {
        const std::string what = fmt::format("[{}]", fmt::join(shape, ", "));
        std::uint64_t n = 1;
        for (const auto e : shape) n *= e;
        std::vector<float> pixels(n);
        for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<float>(i);
        const ArrayValue raster{std::vector<std::uint32_t>(shape.begin(), shape.end()), pixels};
        create_casa_image(tmp / "a.im", shape, CoordinateSystem::default_for(shape), {}, raster);
        const Image image = Image::open(tmp / "a.im");
        std::vector<float> read(n, -1.0f);
        ASSERT_TRUE(std::get<CasaImage>(image.kind()).read_into(
            {reinterpret_cast<std::uint8_t*>(read.data()), read.size() * sizeof(float)}))
            << what;
        EXPECT_EQ(read, pixels) << what;
        fs::remove_all(tmp / "a.im");
    }
    // Two rows a tile: the second row's cell lies after the first one's in
    // every tile.
    auto t = WritableTable::create(tmp / "rows", desc_of({array_col("map", DataType::Float, std::vector<std::int64_t>{700, 600}, 4, "TiledShapeStMan")}));
    t.desc.mut().columns[0].default_tile_shape = std::vector<std::int64_t>{128, 64, 2};
    t.nrow = 2;
    std::vector<float> second(420000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.5f * static_cast<float>(i);
    t.putcell(0, 0, ArrayValue{{600, 700}, std::vector<float>(420000, 1.0f)});
    t.putcell(0, 1, ArrayValue{{600, 700}, second});
    t.flush();
    const auto table = Table::open(tmp / "rows");
    const TsmFile& file = *std::get<ColumnSource::Tsm>(table->column_source(0).v).file;
    std::vector<float> read(second.size());
    ASSERT_TRUE(file.read_cell_into(DataType::Float, 1,
                                    {reinterpret_cast<std::uint8_t*>(read.data()), read.size() * sizeof(float)}));
    EXPECT_EQ(read, second);
}

TEST(ImageTiles, LargeRastersReadIntoAnyAlignment) {
    // Tile rows go to their places with whole-line streamed stores between
    // partial lines at either end; every start within a line (a caller's
    // buffer need only hold floats) puts each element in its place and
    // nothing outside the raster's bytes.
    TempDir tmp;
    const std::vector<std::uint64_t> shape{3, 500, 300};  // edge tiles, pieces of many lengths
    std::uint64_t n = 1;
    for (const auto e : shape) n *= e;
    std::vector<float> pixels(n);
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<float>(i) + 0.25f;
    create_casa_image(tmp / "a.im", shape, CoordinateSystem::default_for(shape), {},
                      ArrayValue{std::vector<std::uint32_t>(shape.begin(), shape.end()), pixels});
    const Image image = Image::open(tmp / "a.im");
    const std::size_t bytes = n * sizeof(float);
    constexpr std::uint8_t guard = 0xA5;
    std::vector<std::uint8_t> storage(bytes + 256);
    const auto base = (reinterpret_cast<std::uintptr_t>(storage.data()) + 63) & ~std::uintptr_t{63};
    for (std::size_t shift = 0; shift < 64; shift += 4) {
        std::fill(storage.begin(), storage.end(), guard);
        auto* at = reinterpret_cast<std::uint8_t*>(base + shift);
        ASSERT_TRUE(std::get<CasaImage>(image.kind()).read_into({at, bytes})) << "shift " << shift;
        std::vector<float> read(n);
        std::memcpy(read.data(), at, bytes);
        EXPECT_EQ(read, pixels) << "shift " << shift;
        const auto before = static_cast<std::size_t>(at - storage.data());
        EXPECT_TRUE(std::all_of(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(before),
                                [](std::uint8_t b) { return b == guard; }))
            << "shift " << shift;
        EXPECT_TRUE(std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(before + bytes), storage.end(),
                                [](std::uint8_t b) { return b == guard; }))
            << "shift " << shift;
    }
}

TEST(ImageTablePutData, WritesInPlaceOrRefuses) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const fs::path path = tmp / "img.image";
    copy_tree(fixtures / "img.image", path);
    std::map<std::string, std::vector<std::uint8_t>> before;
    for (const char* name : {"table.dat", "table.f0", "table.info"}) before[name] = read_file(path / name);
    struct stat tiles {};
    ASSERT_EQ(::stat((path / "table.f0_TSM0").c_str(), &tiles), 0);

    std::vector<float> pixels(2 * 3 * 20 * 24);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0.25f * static_cast<float>(i);
    put_data(path, ArrayValue{{2, 3, 20, 24}, std::vector<double>(pixels.begin(), pixels.end())});
    for (const auto& [name, bytes] : before) EXPECT_EQ(read_file(path / name), bytes) << name;
    struct stat after {};
    ASSERT_EQ(::stat((path / "table.f0_TSM0").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, tiles.st_ino);
    EXPECT_EQ(after.st_size, tiles.st_size);
    EXPECT_EQ(Table::open(path)->getcell(0, 0), RecordValue(ArrayValue{{2, 3, 20, 24}, pixels}));
    EXPECT_EQ(error_of([&] { put_data(path, ArrayValue{{3, 2, 20, 24}, pixels}); }),
              "putdata: array shape [3, 2, 20, 24] does not match the image [2, 3, 20, 24]");

    // A Double raster takes doubles; a raster outside tiles is refused
    // rather than laid out anew.
    auto dbl = WritableTable::create(tmp / "d.im", desc_of({array_col("map", DataType::Double, std::vector<std::int64_t>{3, 2}, 4, "TiledShapeStMan")}));
    dbl.nrow = 1;
    dbl.flush();
    put_data(tmp / "d.im", ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 16777217}});
    EXPECT_EQ(Table::open(tmp / "d.im")->getcell(0, 0),
              RecordValue(ArrayValue{{2, 3}, std::vector<double>{1, 2, 3, 4, 5, 16777217}}));
    auto ssm = WritableTable::create(tmp / "s.im", desc_of({array_col("map", DataType::Float, std::vector<std::int64_t>{3, 2}, 4)}));
    ssm.nrow = 1;
    ssm.flush();
    const auto ssm_before = read_file(tmp / "s.im" / "table.f0");
    EXPECT_EQ(error_of([&] { put_data(tmp / "s.im", ArrayValue{{2, 3}, std::vector<float>(6, 1)}); }),
              (tmp / "s.im").string() + ": putdata: the raster's storage cannot be written in place "
                                        "(a tiled column whose row 0 holds the raster is needed)");
    EXPECT_EQ(read_file(tmp / "s.im" / "table.f0"), ssm_before);
}
