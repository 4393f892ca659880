// FITS export: card texts, the header of each kind of coordinate, the
// block layout, reading back through the FITS reader, the reference image
// against the reference export, and the replacement of the target file.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/images/fits.hpp"
#include "core/images/fits_write.hpp"
#include "core/images/write.hpp"
#include "images_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

std::string pad80(std::string card) {
    card.resize(80, ' ');
    return card;
}

Image memory_image(ArrayValue raster, CoordinateSystem cs, std::string unit = "", TableRecord info = {}) {
    MemoryImage m;
    m.shape.assign(raster.shape.begin(), raster.shape.end());
    cs.naxes = m.shape.size();
    m.coordinates = std::move(cs);
    m.raster = std::move(raster);
    m.meta.unit = std::move(unit);
    m.meta.imageinfo = std::move(info);
    return Image(std::move(m));
}

ArrayValue counting(std::vector<std::uint32_t> shape) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) + 0.5f;
    return {std::move(shape), std::move(v)};
}

// The header cards up to END, trailing blanks kept.
std::vector<std::string> cards_of(const std::vector<std::uint8_t>& file) {
    std::vector<std::string> cards;
    for (std::size_t at = 0; at + 80 <= file.size(); at += 80) {
        cards.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 80));
        if (cards.back().starts_with("END ")) break;
    }
    return cards;
}

bool has_card(const std::vector<std::string>& cards, const std::string& text) {
    return std::find(cards.begin(), cards.end(), pad80(text)) != cards.end();
}

TableRecord quantity(double value, std::string unit) {
    TableRecord q;
    q.set("value", value);
    q.set("unit", std::move(unit));
    return q;
}

}  // namespace

// Floating-point values with 17 significant digits, which read back to the
// same double: right-aligned to column 30 where they fit, else (as every one
// of them does) from column 11 on, the free format.
TEST(FitsCards, TextsOfEachValueKind) {
    const std::pair<double, std::string> floats[] = {
        {1.0, "1.0000000000000000E+00"},
        {0.000015, "1.5000000000000000E-05"},
        {0.0, "0.0000000000000000E+00"},
        {-0.0, "-0.0000000000000000E+00"},
        {1e100, "1.0000000000000000E+100"},
        {-1e-300, "-1.0000000000000000E-300"},
        {-1.0 / 60, "-1.6666666666666666E-02"},
        {0.1, "1.0000000000000001E-01"},
        {123456789012.0, "1.2345678901200000E+11"},
        {1420405751.7860003, "1.4204057517860003E+09"},
        {std::numeric_limits<double>::denorm_min(), "4.9406564584124654E-324"},
        {NAN, "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& [value, text] : floats) {
        const std::string card = Card::floating("CRVAL1", value);
        EXPECT_EQ(card, text.size() <= 20 ? fmt::format("CRVAL1  = {:>20}", text) : "CRVAL1  = " + text) << text;
        EXPECT_LE(card.size(), 80u);
        if (!std::isfinite(value)) continue;
        // The reader's own parse gives the value back, bit for bit.
        const std::string padded = pad80(card);
        const ParsedCard back = parse_card(
            std::span<const std::uint8_t, 80>(reinterpret_cast<const std::uint8_t*>(padded.data()), 80), "f", 0);
        ASSERT_TRUE(back.value) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back.value->v)), std::bit_cast<std::uint64_t>(value))
            << text;
    }
    EXPECT_EQ(Card::integer("NAXIS1", 4), "NAXIS1  =                    4");
    EXPECT_EQ(Card::integer("BITPIX", -32), "BITPIX  =                  -32");
    EXPECT_EQ(Card::logical("SIMPLE", true), "SIMPLE  =                    T");
    EXPECT_EQ(Card::text("CTYPE1", "RA---SIN"), "CTYPE1  = 'RA---SIN'          ");
    EXPECT_EQ(Card::text("CUNIT4", ""), "CUNIT4  = ''                  ");
    // A quote inside is doubled, as FITS text values require.
    EXPECT_EQ(Card::text("BUNIT", "Jy'b"), "BUNIT   = 'Jy''b'             ");
    EXPECT_EQ(Card::text("BUNIT", std::string(30, 'x')), "BUNIT   = '" + std::string(30, 'x') + "'");
    // A text too long for the card ends before its closing quote would
    // leave it, and a doubled quote is not split.
    EXPECT_EQ(Card::text("BUNIT", std::string(100, 'u')), "BUNIT   = '" + std::string(68, 'u') + "'");
    EXPECT_EQ(Card::text("BUNIT", std::string(67, 'u') + "'x"), "BUNIT   = '" + std::string(67, 'u') + "'");
    EXPECT_EQ(Card::text("BUNIT", std::string(66, 'u') + "'x"), "BUNIT   = '" + std::string(66, 'u') + "'''");
}

TEST(FitsExport, BlocksOfAnImageWithoutCoordinates) {
    TempDir tmp;
    const fs::path out = tmp / "plain.fits";
    CoordinateSystem none;
    tofits(memory_image(counting({3, 4}), none), out);
    const auto file = read_file(out);
    ASSERT_EQ(file.size(), 2u * 2880);
    const std::vector<std::string> expected = {
        pad80("SIMPLE  =                    T"), pad80("BITPIX  =                  -32"),
        pad80("NAXIS   =                    2"), pad80("NAXIS1  =                    4"),
        pad80("NAXIS2  =                    3"), pad80("EXTEND  =                    T"), pad80("END")};
    EXPECT_EQ(cards_of(file), expected);
    EXPECT_TRUE(std::all_of(file.begin() + 7 * 80, file.begin() + 2880, [](std::uint8_t b) { return b == ' '; }));
    // 12 values in 48 big-endian bytes, then 2832 zero bytes.
    for (std::size_t i = 0; i < 12; ++i) {
        std::uint32_t bits;
        const float v = static_cast<float>(i) + 0.5f;
        std::memcpy(&bits, &v, 4);
        const std::uint8_t* p = file.data() + 2880 + 4 * i;
        EXPECT_EQ((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3], bits) << i;
    }
    EXPECT_TRUE(std::all_of(file.begin() + 2880 + 48, file.end(), [](std::uint8_t b) { return b == 0; }));

    // An empty raster gives no data blocks.
    tofits(memory_image(ArrayValue{{0}, std::vector<float>{}}, none), out);
    EXPECT_EQ(fs::file_size(out), 2880u);
}

TEST(FitsExport, CardsOfCoordinatesUnitAndBeam) {
    TempDir tmp;
    Direction d;
    d.system = "J2000";
    d.units = {"arcmin", "arcmin"};
    d.cdelt = {-1, 1};
    d.crpix = {2, 1};
    CoordinateSystem cs;
    cs.coordinates = {d, Linear{"stokes1", {1}, {0}, {1}, {1}, {2}, {"I"}},
                      Linear{"linear3", {5}, {1}, {2}, {1}, {3}, {}},
                      Linear{"spectral2", {1.4e9}, {0}, {1e6}, {1}, {4}, {}, {}, {}, 1420405751.7860003, "BARY"}};
    TableRecord beam;
    beam.set("major", quantity(3.6, "arcsec"));
    beam.set("minor", quantity(1.8, "deg"));  // the unit is not read
    beam.set("positionangle", quantity(45, "rad"));
    TableRecord info;
    info.set("restoringbeam", beam);
    const fs::path out = tmp / "c.fits";
    tofits(memory_image(counting({1, 1, 1, 2, 2}), cs, "Jy/beam", info), out);
    const auto cards = cards_of(read_file(out));
    for (const std::string c : {
             "CTYPE1  = 'RA---SIN'", "CRVAL1  = 0.0000000000000000E+00", "CDELT1  = -1.6666666666666666E-02",
             "CRPIX1  = 3.0000000000000000E+00", "CUNIT1  = 'deg'", "CTYPE2  = 'DEC--SIN'",
             "CDELT2  = 1.6666666666666666E-02", "CRPIX2  = 2.0000000000000000E+00", "CUNIT2  = 'deg'",
             "CTYPE3  = 'STOKES'", "CRVAL3  = 1.0000000000000000E+00", "CUNIT3  = ''", "CTYPE4  = 'LINEAR3'",
             "CRVAL4  = 5.0000000000000000E+00", "CDELT4  = 2.0000000000000000E+00", "CRPIX4  = 2.0000000000000000E+00",
             "CUNIT4  = ''", "CTYPE5  = 'FREQ'", "CRVAL5  = 1.4000000000000000E+09", "CUNIT5  = 'Hz'",
             "RADESYS = 'FK5'", "EQUINOX = 2.0000000000000000E+03", "RESTFRQ = 1.4204057517860003E+09",
             "SPECSYS = 'BARYCENT'", "BUNIT   = 'Jy/beam'", "BMAJ    = 1.0000000000000000E-03",
             "BMIN    = 5.0000000000000001E-04", "BPA     = 4.5000000000000000E+01"})
        EXPECT_TRUE(has_card(cards, c)) << c;
    // Axis cards come in axis order, each axis's five together.
    const auto at = [&](const std::string& key) {
        return std::find_if(cards.begin(), cards.end(), [&](const std::string& c) { return c.starts_with(key); }) -
               cards.begin();
    };
    EXPECT_LT(at("EXTEND"), at("CTYPE1"));
    EXPECT_EQ(at("CUNIT1") + 1, at("CTYPE2"));
    EXPECT_LT(at("CUNIT5"), at("BUNIT"));
    EXPECT_LT(at("BPA"), at("END"));

    // A text too long for its card is cut before the closing quote; an empty
    // unit gives no BUNIT card, a beam part of another type no card.
    TableRecord odd;
    odd.set("major", quantity(1, "arcsec"));
    odd.set("minor", std::string("x"));
    TableRecord info2;
    info2.set("restoringbeam", odd);
    tofits(memory_image(counting({2}), CoordinateSystem{}, std::string(100, 'u'), info2), out);
    const auto long_cards = cards_of(read_file(out));
    EXPECT_TRUE(has_card(long_cards, "BUNIT   = '" + std::string(68, 'u') + "'"));
    EXPECT_FALSE(std::any_of(long_cards.begin(), long_cards.end(), [](const std::string& c) { return c.starts_with("BMIN"); }));
    tofits(memory_image(counting({2}), CoordinateSystem{}), out);
    const auto bare = cards_of(read_file(out));
    EXPECT_FALSE(std::any_of(bare.begin(), bare.end(), [](const std::string& c) { return c.starts_with("BUNIT"); }));
}

TEST(FitsExport, ReadsBackThroughTheFitsReader) {
    TempDir tmp;
    const std::vector<std::uint64_t> shape{2, 3, 6, 8};
    CoordinateSystem cs = CoordinateSystem::default_for(shape);
    TableRecord beam;
    beam.set("major", quantity(3.6, "arcsec"));
    beam.set("minor", quantity(1.8, "arcsec"));
    beam.set("positionangle", quantity(45, "deg"));
    TableRecord info;
    info.set("imagetype", "Intensity");
    info.set("objectname", "");
    info.set("restoringbeam", beam);
    // A quote in the unit survives the trip.
    const Image source = memory_image(counting({2, 3, 6, 8}), cs, "Jy'beam", info);
    tofits(source, tmp / "r.fits");
    const Image back = Image::open(tmp / "r.fits");
    EXPECT_EQ(back.shape(), shape);
    EXPECT_EQ(back.getdata(), source.getdata());
    EXPECT_EQ(back.unit(), "'Jy'beam'");
    const TableRecord got = back.imageinfo();
    const TableRecord& got_beam = got.get("restoringbeam")->as<TableRecord>();
    for (const auto& [field, value] : {std::pair{"major", 3.6}, {"minor", 1.8}, {"positionangle", 45.0}})
        EXPECT_NEAR(got_beam.get(field)->as<TableRecord>().get("value")->as<double>(), value, 1e-9) << field;
    for (const std::vector<double>& pixel : std::vector<std::vector<double>>{{0, 0, 0, 0}, {3, 2, 1, 1}, {7, 5, 2, 0}}) {
        const auto want = source.coordinates().to_world(pixel);
        const auto have = back.coordinates().to_world(pixel);
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], 1e-9 * (1 + std::fabs(want[i])));
    }
}

TEST(FitsExport, ReferenceImageAgreesWithTheReferenceExport) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    TempDir tmp;
    const Image image = Image::open(fixtures / "img.image");
    tofits(image, tmp / "img.fits");
    const Image ours = Image::open(tmp / "img.fits");
    const Image theirs = Image::open(fixtures / "img.fits");
    EXPECT_EQ(ours.shape(), theirs.shape());
    EXPECT_EQ(ours.getdata(), theirs.getdata());
    EXPECT_EQ(ours.unit(), theirs.unit());
    // The direction and Stokes axes mean the same; the reference describes
    // the spectral axis as an optical velocity, this export as frequency.
    const auto& cards = cards_of(read_file(tmp / "img.fits"));
    for (const std::string c : {"CTYPE1  = 'RA---SIN'", "CTYPE2  = 'DEC--SIN'", "CTYPE3  = 'STOKES'",
                                 "CTYPE4  = 'FREQ'", "CUNIT1  = 'deg'", "RESTFRQ = 1.4204057517860003E+09",
                                 "SPECSYS = 'LSRK'", "RADESYS = 'FK5'", "EQUINOX = 2.0000000000000000E+03"})
        EXPECT_TRUE(has_card(cards, c)) << c;
    EXPECT_EQ(std::get<Direction>(ours.coordinates().coordinates.at(0)).system, "J2000");

    // The reference export itself (a VOPT cube) goes out with its frames and
    // comes back with the same coordinates.
    tofits(theirs, tmp / "again.fits");
    const auto& again = cards_of(read_file(tmp / "again.fits"));
    for (const std::string c : {"CTYPE4  = 'VOPT'", "CUNIT4  = 'm/s'", "RESTFRQ = 1.4204057517860000E+09",
                                 "SPECSYS = 'LSRK'", "RADESYS = 'FK5'", "EQUINOX = 2.0000000000000000E+03"})
        EXPECT_TRUE(has_card(again, c)) << c;
    EXPECT_EQ(Image::open(tmp / "again.fits").coordinates().coordinates, theirs.coordinates().coordinates);
    for (const std::vector<double>& pixel : std::vector<std::vector<double>>{{0, 0, 0, 0}, {12, 10, 1, 1}, {23, 19, 2, 1}}) {
        const auto want = theirs.coordinates().to_world(pixel);
        const auto have = ours.coordinates().to_world(pixel);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(have[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << i;
        EXPECT_NEAR(have[3], 1.415e9 + (pixel[3] - 1) * 1000, 1e-3);
    }
}

TEST(FitsExport, FailuresKeepTheOldFile) {
    TempDir tmp;
    const fs::path out = tmp / "old.fits";
    const Image small = memory_image(counting({2}), CoordinateSystem{});
    tofits(small, out);
    const auto before = read_file(out);
    auto leftovers = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with(".");
        return n;
    };

    // A raster that is not numeric fails before the file is touched.
    const Image ints = memory_image(ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}, CoordinateSystem{});
    EXPECT_EQ(error_of([&] { tofits(ints, out); }), ": only numeric rasters export to FITS");
    EXPECT_EQ(read_file(out), before);
    // So does a value FITS cannot hold.
    CoordinateSystem nan_cs;
    nan_cs.coordinates = {Linear{"linear0", {std::nan("")}, {0}, {1}, {1}, {0}, {}}};
    EXPECT_EQ(error_of([&] { tofits(memory_image(counting({2}), nan_cs), out); }),
              out.string() + ": CRVAL1 = NaN has no FITS value; nothing was written");
    EXPECT_EQ(read_file(out), before);

    // A write cut short by the file size limit leaves the old file and no
    // temporary one.
    ChildProcess child([&](ChildProcess&) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4000, 4000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string e = error_of([&] { tofits(memory_image(counting({4000}), CoordinateSystem{}), out); });
        return e == out.string() + ": FITS write: File too large (os error 27)" ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(out), before);
    EXPECT_EQ(leftovers(), 0u);

    EXPECT_EQ(error_of([&] { tofits(small, tmp / "no" / "x.fits"); }),
              (tmp / "no" / "x.fits").string() + ": cannot create FITS: No such file or directory (os error 2)");
    fs::create_directory(tmp / "dir.fits");
    EXPECT_EQ(error_of([&] { tofits(small, tmp / "dir.fits"); }),
              (tmp / "dir.fits").string() + ": cannot create FITS: Is a directory (os error 21)");
}

TEST(FitsExport, ReplacesWithoutDisturbingOpenImagesOrLinks) {
    TempDir tmp;
    const fs::path out = tmp / "open.fits";
    tofits(memory_image(counting({2, 2}), CoordinateSystem{}), out);
    const Image open = Image::open(out);
    const ArrayValue old_data = open.getdata();

    // Exported over the file it is reading, and another image over it.
    tofits(open, out);
    tofits(memory_image(counting({50, 50}), CoordinateSystem{}), out);
    EXPECT_EQ(open.getdata(), old_data);
    EXPECT_EQ(Image::open(out).shape(), (std::vector<std::uint64_t>{50, 50}));

    // A link keeps naming its file, which gets the new contents.
    fs::create_symlink(out, tmp / "link.fits");
    tofits(memory_image(counting({3}), CoordinateSystem{}), tmp / "link.fits");
    EXPECT_TRUE(fs::is_symlink(tmp / "link.fits"));
    EXPECT_EQ(Image::open(out).shape(), (std::vector<std::uint64_t>{3}));
}

TEST(FitsExport, MatricesFramesAndAxisNamesGoOutAndComeBack) {
    TempDir tmp;
    // Latitude on axis 0, a rotated galactic frame, and a named linear axis
    // with a scale.
    Direction d;
    d.system = "GALACTIC";
    d.units = {"deg", "deg"};
    d.crval = {300.0, 5.0};
    d.crpix = {3, 2};
    d.cdelt = {-0.5, 0.25};
    d.pc = {0.8, -0.6, 0.6, 0.8};
    d.axes = {1, 0};
    CoordinateSystem cs;
    cs.coordinates = {d, Linear{"linear1", {-3}, {1}, {2}, {0.5}, {2}, {}, {"VOPT"}, {"km/s"}}};
    const Image source = memory_image(counting({4, 5, 6}), cs);
    tofits(source, tmp / "m.fits");
    const auto cards = cards_of(read_file(tmp / "m.fits"));
    for (const char* card : {"CTYPE1  = 'GLAT-SIN'", "CTYPE2  = 'GLON-SIN'", "CTYPE3  = 'VOPT'",
                             "CUNIT3  = 'km/s'", "PC2_2   = 8.0000000000000004E-01",
                             "PC2_1   = -5.9999999999999998E-01", "PC1_2   = 5.9999999999999998E-01",
                             "PC1_1   = 8.0000000000000004E-01", "PC3_3   = 5.0000000000000000E-01"})
        EXPECT_TRUE(has_card(cards, card)) << card;

    const Image back = Image::open(tmp / "m.fits");
    const auto& got = std::get<Direction>(back.coordinates().coordinates.at(0));
    EXPECT_EQ(got.system, "GALACTIC");
    EXPECT_EQ(got.axes, (std::array<std::uint64_t, 2>{1, 0}));
    for (const std::vector<double>& pixel : std::vector<std::vector<double>>{{0, 0, 0}, {3, 5, 1}, {1.5, 4.25, 3}}) {
        const auto want = source.coordinates().to_world(pixel);
        const auto have = back.coordinates().to_world(pixel);
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], 1e-12 * (1 + std::fabs(want[i])));
    }
}

// A velocity or frequency cube exported and read back: the same world
// coordinates, and in the header bytes the rest frequency, the spectral and
// the equatorial frames a reader needs to read the axes as the same
// coordinates. Values go out with 17 digits, so a second export of the
// export is the same file.
TEST(FitsExport, SpectralCubesKeepTheirFrames) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::vector<std::string> axis3;  // CTYPE3 and the rest of axis 3
        std::vector<std::string> frames;
        std::vector<std::string> want;  // cards of the export
    };
    const Case cases[] = {
        {"VOPT",
         {kv("CTYPE3", "'VOPT'"), kv("CUNIT3", "'m/s'"), kv("CRVAL3", "1.1453029083130001E+06"),
          kv("CDELT3", "-2.1267671250920001E+02"), kv("CRPIX3", "2.0")},
         {kv("RESTFRQ", "1.420405752E+09"), kv("SPECSYS", "'LSRK'"), kv("RADESYS", "'FK5'"), kv("EQUINOX", "2000.0")},
         {"CTYPE3  = 'VOPT'", "CUNIT3  = 'm/s'", "CRVAL3  = 1.1453029083130001E+06", "RESTFRQ = 1.4204057520000000E+09",
          "SPECSYS = 'LSRK'", "RADESYS = 'FK5'", "EQUINOX = 2.0000000000000000E+03"}},
        {"VRAD",
         {kv("CTYPE3", "'VRAD'"), kv("CUNIT3", "'km/s'"), kv("CRVAL3", "-12.5"), kv("CDELT3", "0.25"),
          kv("CRPIX3", "1.0")},
         {kv("RESTFREQ", "1.1527120180E+11"), kv("SPECSYS", "'BARYCENT'"), kv("RADESYS", "'ICRS'")},
         {"CTYPE3  = 'VRAD'", "CUNIT3  = 'km/s'", "RESTFRQ = 1.1527120180000000E+11", "SPECSYS = 'BARYCENT'",
          "RADESYS = 'ICRS'", "EQUINOX = 2.0000000000000000E+03"}},
        {"FREQ",
         {kv("CTYPE3", "'FREQ'"), kv("CUNIT3", "'GHz'"), kv("CRVAL3", "115.2712018"), kv("CDELT3", "-1.0E-4"),
          kv("CRPIX3", "3.0")},
         {kv("RESTFRQ", "1.152712018E+11"), kv("SPECSYS", "'TOPOCENT'"), kv("EQUINOX", "1950.0")},
         {"CTYPE3  = 'FREQ'", "CUNIT3  = 'Hz'", "CRVAL3  = 1.1527120180000000E+11", "RESTFRQ = 1.1527120180000000E+11",
          "SPECSYS = 'TOPOCENT'", "RADESYS = 'FK4'", "EQUINOX = 1.9500000000000000E+03"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> cards{kv("SIMPLE", "T"), kv("BITPIX", "-32"), kv("NAXIS", "3"), kv("NAXIS1", "4"),
                                       kv("NAXIS2", "4"), kv("NAXIS3", "3"), kv("CTYPE1", "'RA---SIN'"),
                                       kv("CTYPE2", "'DEC--SIN'"), kv("CRVAL1", "83.633083333333333"),
                                       kv("CRVAL2", "22.0145"), kv("CDELT1", "-2.7777777777777778E-04"),
                                       kv("CDELT2", "2.7777777777777778E-04"), kv("CRPIX1", "2.5"), kv("CRPIX2", "3.0")};
        cards.insert(cards.end(), c.axis3.begin(), c.axis3.end());
        cards.insert(cards.end(), c.frames.begin(), c.frames.end());
        write_file(tmp / "in.fits", fits_bytes(cards, std::vector<std::uint8_t>(2880)));
        const Image source = Image::open(tmp / "in.fits");
        tofits(source, tmp / "out.fits");
        const auto bytes = read_file(tmp / "out.fits");
        const auto written = cards_of(bytes);
        for (const std::string& card : c.want) EXPECT_TRUE(has_card(written, card)) << c.name << ": " << card;

        const Image back = Image::open(tmp / "out.fits");
        EXPECT_EQ(back.coordinates().coordinates, source.coordinates().coordinates) << c.name;
        const auto& d = std::get<Direction>(back.coordinates().coordinates.at(0));
        const auto& l = std::get<Linear>(back.coordinates().coordinates.at(1));
        EXPECT_EQ(d.system, std::get<Direction>(source.coordinates().coordinates.at(0)).system) << c.name;
        EXPECT_NE(l.restfreq, 0) << c.name;
        EXPECT_FALSE(l.spectral_system.empty()) << c.name;
        for (const std::vector<double>& pixel : std::vector<std::vector<double>>{{0, 0, 0}, {3, 1.5, 2}, {1, 3, 1}}) {
            const auto want = source.coordinates().to_world(pixel);
            const auto have = back.coordinates().to_world(pixel);
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(have[i], want[i], 1e-9 * std::fabs(want[i])) << c.name << " axis " << i;
        }
        // The export of the export is the same file: nothing moves.
        tofits(back, tmp / "again.fits");
        EXPECT_EQ(read_file(tmp / "again.fits"), bytes) << c.name;
    }
}

// Every value of the coordinates comes back from the export as the same
// double, but for what the reading computes: an angle (written in degrees,
// read into radians) comes back at most a unit in its last place away, a
// reference pixel (written from 1, read from 0) at most a unit in the last
// place of the pixel written. An export of what was read is the same file.
TEST(FitsExport, ValuesComeBackToTheLastBit) {
    TempDir tmp;
    std::mt19937_64 rng(51);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto within_an_ulp = [](std::array<double, 2> got, std::array<double, 2> want) {
        for (int i = 0; i < 2; ++i)
            if (got[i] != want[i] && std::nextafter(got[i], want[i]) != want[i]) return false;
        return true;
    };
    auto pixel_close = [](double got, double want) {
        const double written = want + 1;
        return std::fabs(got - want) <= std::nextafter(std::fabs(written), INFINITY) - std::fabs(written);
    };
    for (int round = 0; round < 100; ++round) {
        Direction d;
        d.system = "J2000";
        d.crval = {3.14159 * (1 + unit(rng)), 1.5 * unit(rng)};
        d.cdelt = {-1e-5 * (1.5 + unit(rng)), 1e-5 * (1.5 + unit(rng))};
        d.crpix = {100 * unit(rng), 100 * unit(rng)};
        Linear freq{"spectral2", {1e11 * (1.5 + unit(rng))}, {10 * unit(rng)}, {1e5 * unit(rng)}, {1}, {2}, {}};
        freq.restfreq = 1e11 * (1.5 + unit(rng));
        freq.spectral_system = "LSRK";
        CoordinateSystem cs;
        cs.coordinates = {d, freq};
        tofits(memory_image(counting({1, 1, 1}), cs), tmp / "r.fits");
        const Image reopened = Image::open(tmp / "r.fits");
        const CoordinateSystem& back = reopened.coordinates();
        const auto& bd = std::get<Direction>(back.coordinates.at(0));
        const auto& bl = std::get<Linear>(back.coordinates.at(1));
        ASSERT_TRUE(within_an_ulp(bd.crval, d.crval)) << round;
        ASSERT_TRUE(within_an_ulp(bd.cdelt, d.cdelt)) << round;
        ASSERT_TRUE(pixel_close(bd.crpix[0], d.crpix[0]) && pixel_close(bd.crpix[1], d.crpix[1])) << round;
        ASSERT_EQ(bl.crval, freq.crval) << round;
        ASSERT_EQ(bl.cdelt, freq.cdelt) << round;
        ASSERT_TRUE(pixel_close(bl.crpix.at(0), freq.crpix[0])) << round;
        ASSERT_EQ(bl.restfreq, freq.restfreq) << round;
        tofits(reopened, tmp / "again.fits");
        ASSERT_EQ(read_file(tmp / "again.fits"), read_file(tmp / "r.fits")) << round;
    }
}
