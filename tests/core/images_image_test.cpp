// Opening images: the reference image table and its FITS export, image
// tables built here, metadata, errors, and damaged copies of the reference
// files opened in child processes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/images/image.hpp"
#include "core/table/writable.hpp"
#include "create_support.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

// The cell holds 0, 1, 2 and so on in storage order, so {2, 3} gives 0 to 5 and a misplaced
// element shows up as a wrong value. An empty shape gives one element, because the product starts
// at 1.
RecordValue float_cell(std::vector<std::uint32_t> shape) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return ArrayValue{std::move(shape), std::move(v)};
}

// Builds default coordinates for `naxes` axes, each 4 long whatever raster they are stored with.
// The images below have 2 by 3 rasters, so what has to agree here is the number of axes.
TableRecord coords_of(std::uint64_t naxes) {
    std::vector<std::uint64_t> shape(naxes, 4);
    return CoordinateSystem::completed_record(CoordinateSystem::default_for(shape).coordinates);
}

// An image table of one row: `columns`, the raster (if any) in column
// `raster`, table keywords, and a table.info marker.
fs::path make_image(const fs::path& dir, std::vector<ColumnDesc> columns, std::size_t raster, TableRecord keywords,
                    std::uint64_t rows = 1) {
    auto t = WritableTable::create(dir, desc_of(std::move(columns)));
    t.nrow = rows;
    // With no rows there is no row 0 to write. A `raster` index past the last column, such as the
    // 9 used in the error cases, means that the table gets no raster cell.
    if (rows && raster < t.desc->columns.size()) t.putcell(raster, 0, float_cell({2, 3}));
    for (std::size_t i = 0; i < keywords.size(); ++i) t.putkeyword(keywords.desc.fields[i].name, keywords.values[i]);
    t.flush();
    // Without this marker the directory is not taken for an image table: the error cases remove it
    // and expect "no such image".
    write_file(dir / "table.info", {'T', 'y', 'p', 'e', '\n'});
    return dir;
}

// The column shape is given in the reverse of NumPy order, so {3, 2} here matches the {2, 3} cell
// that make_image writes.
ColumnDesc map_col() {
    return array_col("map", DataType::Float, std::vector<std::int64_t>{3, 2}, 4, "TiledShapeStMan", "map");
}

// Returns the message of an ImageError, or "no error" when `f` returns normally. Exceptions of
// other types are not caught here, so they cannot pass for an expected error.
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const ImageError& e) {
        return e.message();
    }
    return "no error";
}

// The reference reading gives direction values in the coordinate's own
// unit with the longitude wrapped to [0, 2 pi); ours are radians, unwrapped.
double wrapped(double radians) {
    const double two_pi = 2 * std::numbers::pi;
    // fmod keeps the sign of its first argument, so the inner result can be negative. Adding a
    // turn and reducing again brings it into range: -0.5 becomes about 5.783, while 7.0 becomes
    // about 0.717.
    return std::fmod(std::fmod(radians, two_pi) + two_pi, two_pi);
}

// Compares toworld at the listed pixels with the reference reading, on the
// axes in `compared` (NumPy order), and topixel back.
void check_fixture_conversions(const Image& img, const nlohmann::json& expected, std::string_view unit,
                               const std::vector<std::size_t>& compared) {
    const auto& cs = img.coordinates();
    const std::size_t n = img.shape().size();
    for (std::size_t i = 0; i < expected["pixels"].size(); ++i) {
        std::vector<double> p;
        for (const auto& v : expected["pixels"][i]) p.push_back(v.get<double>());
        // The reference lists pixels in NumPy order and to_world takes them the other way round.
        // The pixel is reversed going in, and the world values are reversed coming out, to line up
        // with `toworld`.
        std::reverse(p.begin(), p.end());
        std::vector<double> w = cs.to_world(p);
        std::reverse(w.begin(), w.end());
        const auto& ref = expected["toworld"][i];
        for (std::size_t a : compared) {
            double want = ref[a].get<double>();
            double got = w[a];
            // In NumPy order the direction axes come last, longitude at n - 1 and latitude at n -
            // 2, so the image needs at least two axes. Both longitudes are wrapped before
            // comparing, since they may differ by whole turns. Other axes are compared without
            // unit conversion.
            if (a == n - 1) {  // longitude
                want = wrapped(angle_to_radians(unit, want));
                got = wrapped(got);
            } else if (a == n - 2) {  // latitude
                want = angle_to_radians(unit, want);
            }
            // The tolerance is absolute up to a magnitude of 1 and relative above it: a reference
            // value of 5e6 may differ by 0.005.
            EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << "pixel " << i << " axis " << a;
        }
        // Wrapping changed only the local `got`, so after this reversal to_pixel receives exactly
        // what to_world returned. The round trip covers every axis, including those left out of
        // `compared`, and its axis numbers count in coordinate order rather than NumPy order.
        std::reverse(w.begin(), w.end());
        const auto back = cs.to_pixel(w);
        for (std::size_t a = 0; a < n; ++a) EXPECT_NEAR(back[a], p[a], 1e-6) << "pixel " << i << " axis " << a;
    }
}

}  // namespace

TEST(ImageFixtures, ImageTable) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const Image img = Image::open(fixtures / "img.image");
    const auto expected = load_json(fixtures / "img.image.expected.json");
    ASSERT_TRUE(std::holds_alternative<CasaImage>(img.kind()));
    EXPECT_EQ(img.shape(), expected["shape"].get<std::vector<std::uint64_t>>());
    EXPECT_EQ(img.path(), (fixtures / "img.image").string());
    const RecordValue data = img.getdata();
    EXPECT_EQ(compare_cell(data, expected["data"]), "");
    // The unit comes back inside single quotes, so an image without a unit gives just the two
    // quote characters.
    EXPECT_EQ(img.unit(), "''");
    check_fixture_conversions(img, expected, "'", {0, 1, 2, 3});
    EXPECT_EQ(img.coordinates().coordinates.size(), 3u);
    EXPECT_TRUE(img.coordinates().record);
}

TEST(ImageFixtures, FitsFile) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const Image img = Image::open(fixtures / "img.fits");
    const auto expected = load_json(fixtures / "img.fits.expected.json");
    ASSERT_TRUE(std::holds_alternative<FitsImageInfo>(img.kind()));
    EXPECT_EQ(img.shape(), expected["shape"].get<std::vector<std::uint64_t>>());
    EXPECT_EQ(compare_cell(img.getdata(), expected["data"]), "");
    // Reading the raster must not use up any state: two reads of one open image give equal data.
    EXPECT_EQ(img.getdata(), img.getdata());
    EXPECT_EQ(img.unit(), "''");
    // The spectral axis is an optical velocity (VOPT), read as a plain
    // linear axis in m/s; the reference reading converts it to frequency.
    check_fixture_conversions(img, expected, "rad", {1, 2, 3});
    const auto& cs = img.coordinates();
    ASSERT_EQ(cs.coordinates.size(), 3u);
    EXPECT_EQ(coordinate_name(cs.coordinates[1]), "stokes1");
    // The Stokes axis is held as a Linear coordinate that also carries its labels, which is why it
    // is fetched as Linear here.
    EXPECT_EQ(std::get<Linear>(cs.coordinates[1]).stokes, (std::vector<std::string>{"I", "Q", "U"}));
    EXPECT_EQ(coordinate_name(cs.coordinates[2]), "linear1");
    const TableRecord info = img.imageinfo();
    EXPECT_EQ(info.size(), 2u);
    EXPECT_EQ(*info.get("imagetype"), RecordValue("Intensity"));
    EXPECT_TRUE(img.miscinfo().empty());
}

TEST(ImageOpen, ImageTablesBuiltHere) {
    TempDir tmp;
    TableRecord kw;
    kw.set("coords", coords_of(2));
    kw.set("units", "Jy/beam");
    TableRecord misc;
    misc.set("note", "x");
    kw.set("miscinfo", misc);
    // The raster is the first array column.
    const auto path = make_image(tmp / "a.im", {scalar_col("n", DataType::Int), map_col()}, 1, kw);
    const Image img = Image::open(path);
    // The shape comes from the raster cell; the coordinates were built for axes of length 4.
    EXPECT_EQ(img.shape(), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(img.getdata(), RecordValue(float_cell({2, 3})).as<ArrayValue>());
    EXPECT_EQ(img.unit(), "'Jy/beam'");
    EXPECT_EQ(img.miscinfo(), misc);
    EXPECT_TRUE(img.imageinfo().empty());
    EXPECT_EQ(std::get<CasaImage>(img.kind()).column, 1u);
    EXPECT_EQ(CasaImage::keyword_value(*std::get<CasaImage>(img.kind()).table, "units"), RecordValue("Jy/beam"));
    // A keyword has to match by its whole name: "unit" finds nothing although "units" is present.
    EXPECT_FALSE(CasaImage::keyword_value(*std::get<CasaImage>(img.kind()).table, "unit"));

    // A unit stored with its quotes does not get a second pair.
    kw.set("units", "'K'");
    EXPECT_EQ(Image::open(make_image(tmp / "q.im", {map_col()}, 0, kw)).unit(), "'K'");
    // A units keyword that is not a string reads as no unit and does not stop the image from
    // opening.
    kw.set("units", std::int32_t{5});
    EXPECT_EQ(Image::open(make_image(tmp / "n.im", {map_col()}, 0, kw)).unit(), "''");
}

TEST(ImageOpen, Errors) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    TableRecord kw;
    kw.set("coords", coords_of(2));
    TableRecord tan = coords_of(2);
    // `dir` is a copy, so the changed projection reaches `tan` only through the set call that puts
    // it back.
    TableRecord dir = tan.get("direction0")->as<TableRecord>();
    dir.set("projection", "TAN");
    tan.set("direction0", dir);
    TableRecord tan_kw;
    tan_kw.set("coords", tan);

    // Each table below departs from a valid image in one respect, so its message can be tied to
    // one check. Here index 9 lies past the single scalar column, and no raster is written.
    const auto no_array = make_image(tmp / "s.im", {scalar_col("n", DataType::Int)}, 9, kw);
    const auto no_rows = make_image(tmp / "z.im", {map_col()}, 0, kw, 0);
    const auto no_coords = make_image(tmp / "c.im", {map_col()}, 0, TableRecord{});
    const auto tan_im = make_image(tmp / "t.im", {map_col()}, 0, tan_kw);
    const auto plain = make_image(tmp / "p", {map_col()}, 0, kw);
    fs::remove(plain / "table.info");
    const auto info_dir = make_image(tmp / "d.im", {map_col()}, 0, kw);
    fs::remove(info_dir / "table.info");
    // The name exists but is a directory, which must not count as the table.info marker.
    fs::create_directory(info_dir / "table.info");
    write_file(tmp / "notfits", std::vector<std::uint8_t>(100, 'x'));
    fs::create_symlink(tmp / "nowhere", tmp / "broken");

    const std::pair<fs::path, std::string> cases[] = {
        {no_array, no_array.string() + ": no raster (array) column in the image table"},
        {no_rows, "row 0 outside the 0 rows of the tiled data"},
        {no_coords, no_coords.string() + ": the image table has no coords keyword"},
        {tan_im, "unsupported direction projection \"TAN\" (SIN is implemented)"},
        {plain, plain.string() + ": no such image (not a CASA table directory or a FITS file)"},
        {info_dir, info_dir.string() + ": no such image (not a CASA table directory or a FITS file)"},
        {tmp / "missing", (tmp / "missing").string() + ": no such image (not a CASA table directory or a FITS file)"},
        {tmp / "broken", (tmp / "broken").string() + ": no such image (not a CASA table directory or a FITS file)"},
        {tmp / "notfits", (tmp / "notfits").string() + ": not a FITS file (no SIMPLE card)"},
        {tmp.path(), tmp.path().string() + ": no such image (not a CASA table directory or a FITS file)"},
    };
    for (const auto& [path, message] : cases) EXPECT_EQ(error_of([&] { Image::open(path); }), message) << path;

    // A symbolic link to a FITS file opens as FITS.
    fs::create_symlink(fixtures / "img.fits", tmp / "link.fits");
    EXPECT_TRUE(std::holds_alternative<FitsImageInfo>(Image::open(tmp / "link.fits").kind()));
}

TEST(ImageOpen, FitsMetadata) {
    TempDir tmp;
    // Writes a header-only FITS file and opens it. Each call overwrites the same m.fits, so the
    // checks on one image are done before the next call.
    auto file = [&](std::vector<std::string> extra) {
        std::string h;
        for (const char* c : {"SIMPLE  =                    T", "BITPIX  =                  -32",
                              "NAXIS   =                    0"})
            h += fmt::format("{:<80}", c);
        for (const auto& c : extra) h += fmt::format("{:<80}", c);
        h += fmt::format("{:<80}", "END");
        // Cards are 80 characters and FITS headers fill whole 2880-byte blocks, with spaces after
        // END. The longest header here has eight cards, 640 bytes, so the resize only ever pads.
        h.resize(2 * 2880, ' ');
        write_file(tmp / "m.fits", std::vector<std::uint8_t>(h.begin(), h.end()));
        return Image::open(tmp / "m.fits");
    };
    const Image beam = file({"BMAJ    = 0.001", "BMIN    = 0.0005", "BPA     = 45", "BUNIT   = 'Jy/beam '"});
    const TableRecord info = beam.imageinfo();
    const TableRecord& rb = info.get("restoringbeam")->as<TableRecord>();
    auto quantity = [](double v, const char* unit) {
        TableRecord q;
        q.set("value", v);
        q.set("unit", unit);
        return RecordValue(q);
    };
    // The header gives beam axes in degrees and the record holds arcseconds: 0.001 becomes 3.6.
    // The comparison is exact, so the expected value is written as the same product. The position
    // angle stays in degrees.
    EXPECT_EQ(*rb.get("major"), quantity(0.001 * 3600, "arcsec"));
    EXPECT_EQ(*rb.get("minor"), quantity(0.0005 * 3600, "arcsec"));
    EXPECT_EQ(*rb.get("positionangle"), quantity(45, "deg"));
    EXPECT_EQ(beam.unit(), "'Jy/beam'");

    // A BMIN of the wrong type and a missing BPA are left out of the beam while BMAJ is kept,
    // hence one field. A numeric BUNIT counts as no unit.
    const Image major_only = file({"BMAJ    = 0.001", "BMIN    = 'wide'", "BUNIT   = 3"});
    const TableRecord rb2 = major_only.imageinfo().get("restoringbeam")->as<TableRecord>();
    EXPECT_EQ(rb2.size(), 1u);
    EXPECT_NE(rb2.get("major"), nullptr);
    EXPECT_EQ(major_only.unit(), "''");
    EXPECT_EQ(file({}).imageinfo().size(), 2u);
}

// Damaged copies of the reference files: cut short at fixed points and with
// fixed bytes flipped, each opened and read in a child process. Every
// outcome must be a value or an error, within a bounded time.
TEST(ImageRobust, DamagedReferenceFiles) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    // The returned function holds its own copy of the path, because it runs after this call has
    // ended. It returns 0 both for a full read and for an ImageError.
    auto read_all = [](const fs::path& path) {
        return [path](ChildProcess&) {
            try {
                const Image img = Image::open(path);
                (void)img.unit();
                (void)img.imageinfo();
                (void)img.miscinfo();
                (void)img.coordinates().to_record();
                // Conversion errors are caught separately so that a damaged coordinate system does
                // not keep getdata from being tried.
                try {
                    std::vector<double> p(img.shape().size(), 1.0);
                    (void)img.coordinates().to_pixel(img.coordinates().to_world(p));
                } catch (const CoordError&) {
                }
                (void)img.getdata();
            } catch (const ImageError&) {
            }
            return 0;
        };
    };
    struct Damage {
        fs::path file;  // relative to the copied fixture
        // The number of bytes to keep when truncating, otherwise the index of the byte to flip.
        std::uint64_t at;
        bool truncate;
    };
    auto run = [&](const std::string& name, const std::vector<Damage>& damages) {
        const fs::path copy = tmp / name;
        fs::copy(fixtures / name, copy, fs::copy_options::recursive);
        // The copy takes over the fixture's permissions, which may be read-only, and the loop
        // below rewrites these files in place.
        fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
        if (fs::is_directory(copy))
            for (const auto& e : fs::recursive_directory_iterator(copy))
                fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
        for (const Damage& d : damages) {
            const fs::path target = fs::is_directory(copy) ? copy / d.file : copy;
            const auto original = read_file(target);
            // An offset at or past the end is skipped: there is no byte to flip, and resize would
            // lengthen the data instead of cutting it.
            if (d.at >= original.size()) continue;
            auto bytes = original;
            // XOR with a nonzero mask changes the byte whatever it held: a space, 0x20, becomes
            // 0x7A.
            if (d.truncate) bytes.resize(d.at);
            else bytes[d.at] ^= 0x5A;
            write_file(target, bytes);
            // A crash or hang stays in the child and shows up as a failed wait, so the remaining
            // damages still run.
            ChildProcess child(read_all(copy));
            EXPECT_EQ(child.wait(30000), 0) << name << " " << d.file << " at " << d.at << (d.truncate ? " cut" : " flip");
            // Restoring the file keeps damages from adding up, so a failure belongs to the one
            // offset named in its message.
            write_file(target, original);
        }
    };
    std::vector<Damage> fits;
    // The cuts fall on and just before the ends of the first 80-byte card and of the first two
    // 2880-byte blocks. Offset 0 leaves an empty file.
    for (std::uint64_t at : {0, 9, 79, 80, 2879, 2880, 5759, 5760, 9000, 17279}) fits.push_back({"", at, true});
    // 61 shares no factor with 80, so successive flips land in different columns of the cards: 0,
    // 61, then 42.
    for (std::uint64_t at = 0; at < 5760; at += 61) fits.push_back({"", at, false});
    for (std::uint64_t at = 5760; at < 17280; at += 997) fits.push_back({"", at, false});
    run("img.fits", fits);

    std::vector<Damage> table;
    for (const char* file : {"table.dat", "table.f0", "table.f0_TSM0"}) {
        const auto size = fs::file_size(fixtures / "img.image" / file);
        // Cuts at sixths of the file, from empty up to five sixths; the full size is never
        // reached.
        for (std::uint64_t k = 0; k < 6; ++k) table.push_back({file, size * k / 6, true});
        // Spreads the flips over the file, 40 of them for 1000 bytes with a step of 25. The
        // minimum of 1 keeps the loop advancing for files under 40 bytes, where the division gives
        // 0.
        const std::uint64_t step = std::max<std::uint64_t>(1, size / 40);
        for (std::uint64_t at = 0; at < size; at += step) table.push_back({file, at, false});
    }
    run("img.image", table);
}
