// FITS reading over hand-built files: card values, the checks of the
// primary header, the data array and its decoding, and the WCS coordinates.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/images/fits.hpp"
#include "core/images/image_error.hpp"
#include "images_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using namespace vornakel::images;
using namespace vornakel::test;

namespace {

// The axes are given as FITS counts them, NAXIS1 first and varying fastest, so the opened image
// reports them in reverse. An empty list writes NAXIS = 0, and the header then has just three
// cards, which the byte offsets below rely on.
std::vector<std::string> image_cards(std::int64_t bitpix, std::vector<std::int64_t> axes) {
    std::vector<std::string> cards{kv("SIMPLE", "T"), kv("BITPIX", std::to_string(bitpix)),
                                   kv("NAXIS", std::to_string(axes.size()))};
    for (std::size_t i = 0; i < axes.size(); ++i) cards.push_back(kv(fmt::format("NAXIS{}", i + 1), std::to_string(axes[i])));
    return cards;
}

// One of the two is filled: info after a successful open, error with the message otherwise. Tests
// of good files therefore check info first and print error.
struct Opened {
    std::optional<FitsImageInfo> info;
    std::string error;
};

// Writes the bytes to one fixed file name in tmp, so each call replaces the file of the call
// before. Errors other than ImageError are not caught and fail the test.
Opened open_bytes(const TempDir& tmp, const std::vector<std::uint8_t>& bytes) {
    const auto path = tmp / "x.fits";
    write_file(path, bytes);
    Opened out;
    try {
        out.info = FitsImageInfo::open(path);
    } catch (const ImageError& e) {
        EXPECT_EQ(e.kind(), ImageErrorKind::Fits);
        out.error = e.message();
        // Messages start with the path of the file, which changes with the temporary directory.
        // The prefix is checked here and cut off, so the tests can compare the rest word for word.
        const std::string prefix = path.string() + ": ";
        EXPECT_EQ(out.error.substr(0, prefix.size()), prefix);
        out.error.erase(0, prefix.size());
    }
    return out;
}

// parse_card takes exactly 80 bytes, so the text is filled up with blanks. The last two arguments
// are a file name and a byte offset for messages.
ParsedCard card(std::string text) {
    text.resize(80, ' ');
    return parse_card(std::span<const std::uint8_t, 80>(reinterpret_cast<const std::uint8_t*>(text.data()), 80), "f", 0);
}

}  // namespace

TEST(FitsCards, Values) {
    struct Case {
        std::string text;
        std::optional<CardValue> value;
    };
    // The forms a value can take: D as well as E for the exponent, a doubled quote for one quote,
    // and leading blanks kept in a string while trailing ones go. A slash starts a comment outside
    // quotes but not within them, and a string without its closing quote runs to the end of the
    // card. The smallest 64-bit integer must not overflow on the way.
    const Case cases[] = {
        {kv("A", "1.5D3"), CardValue{1500.0}},
        {kv("A", "-2.5e-1 / comment"), CardValue{-0.25}},
        {kv("A", ".5"), CardValue{0.5}},
        {kv("A", "'O''HARA '"), CardValue{std::string("O'HARA")}},
        {kv("A", "'  lead  ' / x"), CardValue{std::string("  lead")}},
        {kv("A", "'no close  "), CardValue{std::string("no close")}},
        {kv("A", "'a/b'"), CardValue{std::string("a/b")}},
        {kv("A", "T"), CardValue{true}},
        {kv("A", "F / no"), CardValue{false}},
        {kv("A", "                  42 / answer"), CardValue{std::int64_t{42}}},
        {kv("A", "+7"), CardValue{std::int64_t{7}}},
        {kv("A", "-9223372036854775808"), CardValue{INT64_MIN}},
        {kv("A", "/ only a comment"), std::nullopt},
        {kv("A", ""), std::nullopt},
        {"A        5", std::nullopt},  // byte 8 is not '='
    };
    // A card without a value is still a keyword card with its name; the missing value is not an
    // error.
    for (const Case& c : cases) {
        const ParsedCard p = card(c.text);
        EXPECT_EQ(p.kind, ParsedCard::Kind::Keyword) << c.text;
        EXPECT_EQ(p.keyword, "A") << c.text;
        EXPECT_EQ(p.value, c.value) << c.text;
    }
    // COMMENT is skipped even when it looks like an assignment, so text in a comment cannot set a
    // keyword.
    EXPECT_EQ(card("COMMENT = 5").kind, ParsedCard::Kind::Skip);
    EXPECT_EQ(card("HISTORY x").kind, ParsedCard::Kind::Skip);
    EXPECT_EQ(card("").kind, ParsedCard::Kind::Skip);
    EXPECT_EQ(card("END").kind, ParsedCard::Kind::End);
}

TEST(FitsCards, MalformedValuesNameTheCardOffset) {
    TempDir tmp;
    // Values with a decimal point are reported as bad floats, the others as bad integers. The
    // number of twenty digits is well formed but too large for 64 bits, and it is refused rather
    // than turned into a float.
    const std::pair<const char*, const char*> cases[] = {
        {"12AB", "bad integer \"12AB\""},
        {"99999999999999999999", "bad integer \"99999999999999999999\""},
        {"(1.0, 2.0)", "bad float \"(1.0, 2.0)\""},
        {"1.5.3", "bad float \"1.5.3\""},
        {"1.0E", "bad float \"1.0E\""},
    };
    for (const auto& [value, message] : cases) {
        // The fourth card of the first block, a keyword nothing reads.
        auto cards = image_cards(-32, {});
        // Three cards of 80 bytes come before this one, hence the offset 240. The open fails
        // although the keyword means nothing to the reader, because every card up to END is
        // parsed.
        cards.push_back(kv("JUNK", value));
        EXPECT_EQ(open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880))).error,
                  fmt::format("malformed card at byte 240: {}", message));
    }
    // A card in the second block.
    auto cards = image_cards(-32, {});
    // Forty cards take 3200 bytes, more than the 36 that fit into a block of 2880, so the bad card
    // opens at byte 3200. The offset counts from the start of the file and not of the block.
    cards.resize(40, kv("FILL", "1"));
    cards.push_back(kv("JUNK", "x"));
    EXPECT_EQ(open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880))).error,
              "malformed card at byte 3200: bad integer \"x\"");
}

TEST(FitsOpen, HeaderChecks) {
    TempDir tmp;
    // One FITS block of zeros, added as data so that a case fails for the reason it names and not
    // because the file is too short.
    const std::vector<std::uint8_t> block(2880);
    auto with = [](std::vector<std::string> cards, std::string extra) {
        cards.push_back(std::move(extra));
        return cards;
    };
    // The sizes work out as follows: 3 x 1000 values of 2 bytes need 6000 bytes after the header
    // block, so the region ends at 8880, while the file has 5760. NAXIS = 0 still counts one
    // element, 4 bytes for BITPIX -32. Axes of 2^40 and 2^30 multiply to 2^70, and a GCOUNT of
    // 3E18 overflows as well; both must be noticed before the size is compared with the file.
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {fits_bytes({"SIMPLE =                    T"}, block), "not a FITS file (no SIMPLE card)"},
        {std::vector<std::uint8_t>(10, ' '), "not a FITS file (no SIMPLE card)"},
        {[] {
             // A valid SIMPLE card and 20 more blanks: the second card is incomplete and no END
             // was seen, so the header has no end.
             std::string s = fmt::format("{:<100}", "SIMPLE  =                    T");
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "not a FITS file (no END card)"},
        {fits_bytes({kv("SIMPLE", "F"), kv("NAXIS", "0")}, block), "unsupported FITS feature: SIMPLE is not T"},
        {fits_bytes(with(image_cards(8, {}), kv("GROUPS", "T")), block),
         "unsupported FITS feature: random-groups records"},
        {fits_bytes(with(image_cards(8, {}), kv("XTENSION", "'IMAGE'")), block),
         "unsupported FITS feature: extension HDUs"},
        {fits_bytes({kv("SIMPLE", "T")}, block), "unsupported FITS feature: missing/absurd NAXIS"},
        {fits_bytes({kv("SIMPLE", "T"), kv("NAXIS", "-1")}, block), "unsupported FITS feature: missing/absurd NAXIS"},
        {fits_bytes({kv("SIMPLE", "T"), kv("NAXIS", "21")}, block), "unsupported FITS feature: missing/absurd NAXIS"},
        {fits_bytes({kv("SIMPLE", "T"), kv("NAXIS", "'2'")}, block), "unsupported FITS feature: missing/absurd NAXIS"},
        {fits_bytes(image_cards(12, {}), block), "unsupported FITS feature: BITPIX 12"},
        {fits_bytes(image_cards(16, {3, 1000}), block), "data region 2880..8880 exceeds file length 5760"},
        {fits_bytes(image_cards(-32, {})), "data region 2880..2884 exceeds file length 2880"},
        {fits_bytes(image_cards(8, {1LL << 40, 1LL << 30}), block),
         "the data size of the header does not fit in 64 bits"},
        {fits_bytes(with(image_cards(64, {1 << 20}), kv("GCOUNT", "3E18")), block),
         "the data size of the header does not fit in 64 bits"},
    };
    // A file that opens leaves the error empty and so fails the comparison as well.
    for (const auto& [bytes, message] : cases) EXPECT_EQ(open_bytes(tmp, bytes).error, message);
}

TEST(FitsOpen, AxesAndKeywordEdges) {
    TempDir tmp;
    const std::vector<std::uint8_t> block(2880);
    // The later of two NAXIS1 cards; BITPIX named only in a comment.
    auto a = open_bytes(tmp, fits_bytes({kv("SIMPLE", "T"), "COMMENT BITPIX = 8", kv("NAXIS", "2.9"),
                                         kv("NAXIS1", "3"), kv("NAXIS1", "5")},
                                        block));
    // Only SIMPLE, NAXIS and NAXIS1 count here. BITPIX is missing and defaults to -32, NAXIS 2.9
    // is cut to 2, the missing NAXIS2 counts as 1 and the later NAXIS1 wins, which gives {1, 5}
    // and 5 x 4 = 20 bytes.
    ASSERT_TRUE(a.info) << a.error;
    EXPECT_EQ(a.info->image.bitpix, -32);
    EXPECT_EQ(a.info->shape, (std::vector<std::uint64_t>{1, 5}));
    // The header keeps both NAXIS1 cards in file order; that the last one wins is a matter of the
    // lookup.
    EXPECT_EQ(a.info->image.header.cards().back().first, "NAXIS1");
    EXPECT_EQ(a.info->image.data_offset, 2880u);
    EXPECT_EQ(a.info->image.data_len, 20u);

    // NAXIS 0 holds one element.
    auto b = open_bytes(tmp, fits_bytes(image_cards(-64, {}), block));
    ASSERT_TRUE(b.info) << b.error;
    EXPECT_TRUE(b.info->shape.empty());
    // An empty shape stands for a single value, since the product of no lengths is 1. That differs
    // from a length of 0, as in the next file, which holds nothing and needs no data block.
    const ArrayValue one = b.info->image.decode();
    EXPECT_TRUE(one.shape.empty());
    EXPECT_EQ(one.size(), 1u);

    // Keywords written in lower case are never found; negative lengths are 0.
    auto c = open_bytes(tmp, fits_bytes({kv("SIMPLE", "T"), kv("naxis", "1"), kv("NAXIS", "1"), kv("NAXIS1", "-4"),
                                         kv("bunit", "'Jy'")}));
    ASSERT_TRUE(c.info) << c.error;
    EXPECT_EQ(c.info->shape, std::vector<std::uint64_t>{0});
    // The lookup raises the requested name to upper case but not the names in the file, so the
    // card written as bunit is out of reach for either spelling.
    EXPECT_EQ(c.info->image.header.get("BUNIT"), nullptr);
    EXPECT_NE(c.info->image.header.get("naxis"), nullptr);  // the request is upper-cased
    EXPECT_EQ(c.info->image.decode().size(), 0u);
}

TEST(FitsDecode, BitpixAndScaling) {
    TempDir tmp;
    // Builds a file with the given raw bytes, opens it and decodes it. Extra cards go after the
    // axis cards.
    auto decode = [&](std::int64_t bitpix, std::vector<std::int64_t> axes, std::vector<std::uint8_t> data,
                      std::vector<std::string> extra = {}) {
        auto cards = image_cards(bitpix, std::move(axes));
        cards.insert(cards.end(), extra.begin(), extra.end());
        // Rounds the data up to whole blocks of 2880 bytes with an integer division: 6 bytes
        // become (6 + 2879) / 2880 = 1 block. The bytes added lie beyond the data region, so they
        // do not reach the array.
        data.resize((data.size() + 2879) / 2880 * 2880);
        auto opened = open_bytes(tmp, fits_bytes(cards, data));
        EXPECT_TRUE(opened.info) << opened.error;
        return opened.info->image.decode();
    };
    const std::vector<std::string> scaled{kv("BSCALE", "2"), kv("BZERO", "-1")};
    // Bytes are unsigned and scaled as BSCALE x raw + BZERO: 255 gives 2 x 255 - 1 = 509 and 1
    // gives 1.
    EXPECT_EQ(decode(8, {2}, {0xFF, 0x01}, scaled), (ArrayValue{{2}, std::vector<double>{509, 1}}));
    // The wider integers are signed and stored with the high byte first, so FF FE is -2. Integer
    // data come out as double even without scaling cards.
    EXPECT_EQ(decode(16, {1}, {0xFF, 0xFE}), (ArrayValue{{1}, std::vector<double>{-2}}));
    // The raw value is -2147483647, and doubling it leaves the range of 32 bits, so the scaling
    // has to be done in double.
    EXPECT_EQ(decode(32, {1}, {0x80, 0, 0, 1}, scaled), (ArrayValue{{1}, std::vector<double>{-4294967294.0 - 1}}));
    EXPECT_EQ(decode(64, {1}, {0, 0, 0, 0, 0, 0, 1, 0}), (ArrayValue{{1}, std::vector<double>{256}}));
    // Floating-point data is returned unscaled, in its own width.
    EXPECT_EQ(decode(-32, {2, 1}, {0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0}, scaled),
              (ArrayValue{{1, 2}, std::vector<float>{1.5f, -2.0f}}));
    EXPECT_EQ(decode(-64, {1}, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}),
              (ArrayValue{{1}, std::vector<double>{3.141592653589793}}));
    // Shape NAXISn first, elements in file order.
    EXPECT_EQ(decode(8, {3, 2}, {1, 2, 3, 4, 5, 6}), (ArrayValue{{2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6}}));

    // PCOUNT adds 2 to the 4 values of the axes, so the data region is 6 bytes long and lies
    // within the file. Opening succeeds; decode then finds more values than the shape {4} can hold
    // and throws.
    auto cards = image_cards(8, {4});
    cards.push_back(kv("PCOUNT", "2"));
    auto opened = open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880)));
    ASSERT_TRUE(opened.info);
    try {
        (void)opened.info->image.decode();
        ADD_FAILURE();
    } catch (const FitsError& e) {
        EXPECT_EQ(e.message(), (tmp / "x.fits").string() + ": decoded 6 pixels, expected 4");
    }
}

TEST(FitsCoordinates, FromWcsCards) {
    // Builds the coordinates from a bare header, without a file, so a test gives just the cards it
    // is about and the rest take their defaults.
    auto build = [](std::vector<std::pair<std::string, CardValue>> cards, std::uint64_t naxes) {
        FitsHeader h;
        for (auto& [k, v] : cards) h.add(k, v);
        return CoordinateSystem::from_fits(h, naxes);
    };
    auto s = [](const char* t) { return CardValue{std::string(t)}; };
    auto f = [](double v) { return CardValue{v}; };

    // Several cards are left out on purpose: CRPIX2, CDELT1, CDELT3 and most PC terms. They count
    // as 1, 1, 1 and the identity.
    const auto cube = build({{"CTYPE1", s("RA---TAN")}, {"CTYPE2", s("DEC--TAN")}, {"CTYPE3", s("FREQ")},
                             {"CRVAL1", f(180)}, {"CRVAL2", f(-45)}, {"CRPIX1", f(11)}, {"CDELT2", f(0.5)},
                             {"PC1_2", f(0.25)}, {"CRVAL3", f(1.4e9)}, {"CRPIX3", f(2)}},
                            3);
    ASSERT_EQ(cube.coordinates.size(), 2u);
    const auto& d = std::get<Direction>(cube.coordinates[0]);
    EXPECT_EQ(d.name, "direction0");
    EXPECT_EQ(d.system, "ICRS");
    EXPECT_EQ(d.projection, "TAN");
    EXPECT_EQ(d.units, (std::array<std::string, 2>{"rad", "rad"}));
    // Angles are converted from degrees to radians, steps included, so the default CDELT1 of 1
    // becomes 0.01745.
    EXPECT_EQ(d.crval, (std::array<double, 2>{180 * 0.017453292519943295, -45 * 0.017453292519943295}));
    // FITS counts pixels from 1 and the model from 0: CRPIX1 = 11 becomes 10, and the default 1
    // becomes 0.
    EXPECT_EQ(d.crpix, (std::array<double, 2>{10, 0}));
    EXPECT_EQ(d.cdelt, (std::array<double, 2>{0.017453292519943295, 0.5 * 0.017453292519943295}));
    EXPECT_EQ(d.pc, (std::array<double, 4>{1, 0.25, 0, 1}));
    EXPECT_EQ(d.axes, (std::array<std::uint64_t, 2>{0, 1}));
    EXPECT_EQ(std::get<Linear>(cube.coordinates[1]), (Linear{"spectral2", {1.4e9}, {1}, {1}, {1}, {2}, {}}));

    // A lone RA axis gets no coordinate; unknown CTYPEs are numbered linear axes.
    const auto lone = build({{"CTYPE1", s("RA---SIN")}, {"CTYPE2", s("FREQ")}, {"CTYPE3", s("X")},
                             {"CTYPE5", s("Y")}},
                            5);
    // Five axes give three coordinates, because axis 4 has no CTYPE and gets none, like the RA
    // axis. The spectral axis is called spectral2 whatever its place, whereas linear axes are
    // numbered in the order they are met, so Y on pixel axis 4 is linear2.
    ASSERT_EQ(lone.coordinates.size(), 3u);
    EXPECT_EQ(coordinate_name(lone.coordinates[0]), "spectral2");
    EXPECT_EQ(pixel_axes(lone.coordinates[0]), std::vector<std::uint64_t>{1});
    EXPECT_EQ(coordinate_name(lone.coordinates[1]), "linear1");
    EXPECT_EQ(coordinate_name(lone.coordinates[2]), "linear2");
    EXPECT_EQ(pixel_axes(lone.coordinates[2]), std::vector<std::uint64_t>{4});

    // Direction axes in either order: the longitude axis comes first and
    // names the projection.
    const auto swapped = build({{"CTYPE1", s("DEC--SIN")}, {"CTYPE2", s("STOKES")}, {"CTYPE3", s("RA---ARC")}}, 3);
    // The pair holds the longitude axis first: RA is pixel axis 2 and DEC pixel axis 0. Code that
    // uses axes must not assume that they rise.
    EXPECT_EQ(std::get<Direction>(swapped.coordinates[0]).axes, (std::array<std::uint64_t, 2>{2, 0}));
    EXPECT_EQ(std::get<Direction>(swapped.coordinates[0]).projection, "ARC");

    // Plane k has the code CRVAL + (k + 1 - CRPIX) CDELT, to the nearest
    // whole number, kept as the first code at pixel 0 and the step. Codes
    // without a name, or a plane twice, leave a plain axis of the numbers.
    struct StokesCase {
        double crval, cdelt, crpix;
        std::int64_t planes;
        std::vector<std::string> names;  // none: a plain axis
        double first, step;
    };
    // Fourth case: plane 0 is -6 + (1 - 2) x -1 = -5 and plane 1 is -6, so the names are XX, YY
    // and the stored start is -5 at pixel 0 instead of CRVAL at CRPIX. Fifth case: -1 and -1 + 3 =
    // 2 are RR and Q. There are twelve named codes, so thirteen planes cannot all have their own.
    const StokesCase stokes_cases[] = {
        {1, 1, 1, 4, {"I", "Q", "U", "V"}, 1, 1},
        {-5, -1, 1, 2, {"XX", "YY"}, -5, -1},
        {-1, -1, 1, 4, {"RR", "LL", "RL", "LR"}, -1, -1},
        {-6, -1, 2, 2, {"XX", "YY"}, -5, -1},
        {-1, 3, 1, 2, {"RR", "Q"}, -1, 3},
        {2.7, 3, 1, 1, {"U"}, 3, 1},  // one plane steps by 1
        {1, 0.5, 1, 2, {"I", "Q"}, 1, 1},  // 1.5 rounds away from zero
        {-1, 1, 1, 2, {}, -1, 1},          // code 0 has no plane
        {5, 1, 1, 2, {}, 5, 1},
        {1, 0, 1, 2, {}, 1, 0},            // the same plane twice
        {1, 1, 1, 13, {}, 1, 1},           // more planes than codes
    };
    for (const auto& c : stokes_cases) {
        const auto st = build({{"CTYPE1", s("STOKES")}, {"CRVAL1", f(c.crval)}, {"CDELT1", f(c.cdelt)},
                               {"CRPIX1", f(c.crpix)}, {"NAXIS1", CardValue{c.planes}}},
                              1);
        const auto& l = std::get<Linear>(st.coordinates.at(0));
        const std::string what = fmt::format("CRVAL {} CDELT {} CRPIX {} x {}", c.crval, c.cdelt, c.crpix, c.planes);
        EXPECT_EQ(l.stokes, c.names) << what;
        // A plain axis keeps the numbers of the header, with CRPIX counted from 0, and remembers
        // STOKES as its axis name. A Stokes coordinate is rewritten to the rounded first code and
        // step, which is why first and step are compared in the other branch.
        if (c.names.empty()) {
            EXPECT_EQ(l.name, "linear1") << what;
            EXPECT_EQ(l.axis_names, std::vector<std::string>{"STOKES"}) << what;
            EXPECT_EQ(l.crval, std::vector<double>{c.crval}) << what;
            EXPECT_EQ(l.crpix, std::vector<double>{c.crpix - 1}) << what;
        } else {
            EXPECT_EQ(l.name, "stokes1") << what;
            EXPECT_EQ(l.crval, std::vector<double>{c.first}) << what;
            EXPECT_EQ(l.crpix, std::vector<double>{0}) << what;
            EXPECT_EQ(l.cdelt, std::vector<double>{c.step}) << what;
        }
    }
}

// ---------------------------------------------------------------- world coordinates by the FITS rules

namespace {

constexpr double deg = 0.017453292519943295;

// The world position (radians) of a pixel by the FITS rules, worked out
// through the native spherical coordinates of the SIN projection: the
// intermediate offsets x = CD (p - crpix) in degrees, the native longitude
// phi = arg(-y, x) and latitude theta = acos(r), then the rotation to the
// celestial pole with the reference point at (lon0, lat0) and phi_p = 180.
std::array<double, 2> fits_rule_world(const std::array<double, 4>& cd, std::array<double, 2> crpix1,
                                      std::array<double, 2> ref_deg, std::array<double, 2> pixel0) {
    // The 1 turns the 0-based pixel into the 1-based count of CRPIX.
    const double dp0 = pixel0[0] + 1 - crpix1[0], dp1 = pixel0[1] + 1 - crpix1[1];
    // The matrix works in degrees and the result is turned into radians here, because the sines
    // and cosines below need them.
    const double x = (cd[0] * dp0 + cd[1] * dp1) * deg, y = (cd[2] * dp0 + cd[3] * dp1) * deg;
    // For SIN the distance from the reference point is the cosine of theta, so r must not exceed
    // 1. At the reference pixel x and y are 0, theta is 90 degrees, and the formulas below give
    // back lat0 and lon0.
    const double phi = std::atan2(x, -y), theta = std::acos(std::hypot(x, y));
    const double dp = ref_deg[1] * deg, phi_p = 3.141592653589793;
    const double lat = std::asin(std::sin(theta) * std::sin(dp) + std::cos(theta) * std::cos(dp) * std::cos(phi - phi_p));
    // atan2 with both terms keeps the quadrant, and lon0 is added afterwards. The longitude is not
    // folded into a range, so the comparison holds as long as the code under test gives the same
    // branch.
    const double lon = ref_deg[0] * deg + std::atan2(-std::cos(theta) * std::sin(phi - phi_p),
                                                     std::sin(theta) * std::cos(dp) -
                                                         std::cos(theta) * std::sin(dp) * std::cos(phi - phi_p));
    return {lon, lat};
}

}  // namespace

TEST(FitsWorld, HeadersAgainstTheFitsRules) {
    TempDir tmp;
    const double c30 = std::cos(30 * deg), s30 = std::sin(30 * deg);
    struct Case {
        std::string name;
        std::vector<std::string> cards;  // after NAXIS; the image is 100 x 120 (x 2)
        // These two place the sky on the pixel axes. The matrix, reference pixel and reference
        // value below are ordered by longitude and latitude, so a case with DEC on axis 1 has them
        // exchanged against its cards.
        std::uint64_t lon_axis, lat_axis;  // 0-based pixel axes
        std::string system;
        // In degrees, over (longitude, latitude): the CD matrix, the reference
        // pixel (1-based) and the reference value.
        std::array<double, 4> cd;
        std::array<double, 2> crpix, crval;
    };
    // The expected matrix is worked out by hand from the cards. With DEC first, the longitude row
    // is CDELT2 times PC2_2 and PC2_1, that is -0.01 x 0.8 and -0.01 x 0.6. For arcsec and arcmin,
    // 540000 / 3600 = 150, -2400 / 60 = -40 and both steps are 0.01 degrees in size. CROTA2 turns
    // with the opposite step in the off-diagonal terms: -CDELT2 sin and CDELT1 sin.
    const std::vector<Case> cases = {
        {"PC rotated by 30 degrees",
         {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CRVAL1", "150.0"), kv("CRVAL2", "-40.0"),
          kv("CRPIX1", "50.0"), kv("CRPIX2", "60.0"), kv("CDELT1", "-0.01"), kv("CDELT2", "0.01"),
          kv("PC1_1", fmt::format("{:.17g}", c30)), kv("PC1_2", fmt::format("{:.17g}", -s30)),
          kv("PC2_1", fmt::format("{:.17g}", s30)), kv("PC2_2", fmt::format("{:.17g}", c30))},
         0, 1, "ICRS", {-0.01 * c30, 0.01 * s30, 0.01 * s30, 0.01 * c30}, {50, 60}, {150, -40}},
        {"CD matrix with skew",
         {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CRVAL1", "10.0"), kv("CRVAL2", "60.0"),
          kv("CRPIX1", "40.5"), kv("CRPIX2", "70.5"), kv("CD1_1", "-2.0E-3"), kv("CD1_2", "5.0E-4"),
          kv("CD2_1", "3.0E-4"), kv("CD2_2", "1.5E-3")},
         0, 1, "ICRS", {-2e-3, 5e-4, 3e-4, 1.5e-3}, {40.5, 70.5}, {10, 60}},
        {"declination first, with a rotation",
         {kv("CTYPE1", "'DEC--SIN'"), kv("CTYPE2", "'RA---SIN'"), kv("CRVAL1", "-40.0"), kv("CRVAL2", "150.0"),
          kv("CRPIX1", "50.0"), kv("CRPIX2", "60.0"), kv("CDELT1", "0.01"), kv("CDELT2", "-0.01"),
          kv("PC2_2", "0.8"), kv("PC2_1", "0.6"), kv("PC1_2", "-0.6"), kv("PC1_1", "0.8")},
         1, 0, "ICRS", {-0.01 * 0.8, -0.01 * 0.6, 0.01 * -0.6, 0.01 * 0.8}, {60, 50}, {150, -40}},
        {"units arcsec and arcmin",
         {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CUNIT1", "'arcsec'"), kv("CUNIT2", "'arcmin'"),
          kv("CRVAL1", "540000.0"), kv("CRVAL2", "-2400.0"), kv("CRPIX1", "1.0"), kv("CRPIX2", "1.0"),
          kv("CDELT1", "-36.0"), kv("CDELT2", "0.6")},
         0, 1, "ICRS", {-0.01, 0, 0, 0.01}, {1, 1}, {150, -40}},
        {"galactic",
         {kv("CTYPE1", "'GLON-SIN'"), kv("CTYPE2", "'GLAT-SIN'"), kv("CRVAL1", "300.0"), kv("CRVAL2", "5.0"),
          kv("CRPIX1", "20.0"), kv("CRPIX2", "30.0"), kv("CDELT1", "-0.02"), kv("CDELT2", "0.02")},
         0, 1, "GALACTIC", {-0.02, 0, 0, 0.02}, {20, 30}, {300, 5}},
        {"CROTA2",
         {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CRVAL1", "80.0"), kv("CRVAL2", "20.0"),
          kv("CRPIX1", "50.0"), kv("CRPIX2", "50.0"), kv("CDELT1", "-0.01"), kv("CDELT2", "0.02"),
          kv("CROTA2", "30.0")},
         0, 1, "ICRS", {-0.01 * c30, -0.02 * s30, -0.01 * s30, 0.02 * c30}, {50, 50}, {80, 20}},
    };
    // Corners of the image, a point between pixels and {49, 59}, which is the reference pixel of
    // the first case, where CRPIX is 50 and 60.
    const std::array<double, 2> pixels[] = {{0, 0}, {99, 119}, {10.5, 70.25}, {99, 0}, {49, 59}};
    for (const Case& c : cases) {
        std::vector<std::string> cards = image_cards(-32, {100, 120, 2});
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        cards.push_back(kv("CTYPE3", "'STOKES'"));
        // The image needs 100 x 120 x 2 x 4 = 96000 bytes. The zeros given are more than that and
        // a whole number of blocks; their values play no part here.
        auto opened = open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(5760 * 34)));
        ASSERT_TRUE(opened.info) << c.name << ": " << opened.error;
        const CoordinateSystem& cs = opened.info->coordinates;
        const auto& d = std::get<Direction>(cs.coordinates.at(0));
        EXPECT_EQ(d.system, c.system) << c.name;
        EXPECT_EQ(d.axes, (std::array<std::uint64_t, 2>{c.lon_axis, c.lat_axis})) << c.name;
        for (const auto& p : pixels) {
            // The third entry stays 1, the second Stokes plane, and the sky entries are
            // overwritten through the axis numbers, so the same loop serves the case with DEC
            // first.
            std::vector<double> pixel(3, 1.0);
            pixel[c.lon_axis] = p[0];
            pixel[c.lat_axis] = p[1];
            const auto world = cs.to_world(pixel);
            const auto want = fits_rule_world(c.cd, c.crpix, c.crval, p);
            // The tolerance is in radians. With a step of 0.01 degrees, about 1.7e-4 radians, it
            // is some 6e-9 of a pixel, in line with the 1e-8 pixels allowed on the way back.
            EXPECT_NEAR(world[c.lon_axis], want[0], 1e-12) << c.name << " at " << p[0] << ", " << p[1];
            EXPECT_NEAR(world[c.lat_axis], want[1], 1e-12) << c.name << " at " << p[0] << ", " << p[1];
            EXPECT_EQ(world[2], 2.0) << c.name;  // Stokes plane 1 (Q), untouched by the matrix
            const auto back = cs.to_pixel(world);
            EXPECT_NEAR(back[c.lon_axis], p[0], 1e-8) << c.name;
            EXPECT_NEAR(back[c.lat_axis], p[1], 1e-8) << c.name;
        }
    }
}

TEST(FitsWorld, UnitsOfSpectralAndOtherAxes) {
    TempDir tmp;
    // The cards for both axes follow the header of a 2 x 3 image, and the result is handed back
    // unopened or not, so the same helper serves the refused units.
    auto open_with = [&](std::vector<std::string> axis_cards) {
        auto cards = image_cards(-32, {2, 3});
        cards.insert(cards.end(), axis_cards.begin(), axis_cards.end());
        return open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880)));
    };
    // Frequencies in Hz whatever the unit; other axes keep their type and unit.
    auto a = open_with({kv("CTYPE1", "'FREQ-LSR'"), kv("CUNIT1", "'MHz'"), kv("CRVAL1", "1420.0"),
                        kv("CDELT1", "0.5"), kv("CTYPE2", "'VOPT'"), kv("CUNIT2", "'km/s'"), kv("CRVAL2", "-3.0"),
                        kv("CDELT2", "2.0")});
    ASSERT_TRUE(a.info) << a.error;
    const auto& freq = std::get<Linear>(a.info->coordinates.coordinates.at(0));
    EXPECT_EQ(freq.name, "spectral2");
    // 1420 MHz and a step of 0.5 MHz, both turned into Hz; CRVAL and CDELT must be scaled
    // together. The suffix of FREQ-LSR does not keep the axis from being read as a frequency.
    EXPECT_EQ(freq.crval, std::vector<double>{1.42e9});
    EXPECT_EQ(freq.cdelt, std::vector<double>{5e5});
    // The velocity stays at -3 and 2 in km/s. No unit is converted for such an axis, so whoever
    // uses the values has to look at the unit kept beside them.
    EXPECT_EQ(std::get<Linear>(a.info->coordinates.coordinates.at(1)),
              (Linear{"linear1", {-3}, {0}, {2}, {1}, {1}, {}, {"VOPT"}, {"km/s"}}));

    // The units known depend on the kind of axis, and so does the list in the message: m/s is fine
    // for a velocity but not for FREQ. The axis number in the message counts from 1.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CUNIT2", "'furlong'")},
         R"(unsupported FITS feature: unknown unit "furlong" of FITS axis 2 ("DEC--SIN"); known: deg, arcmin, arcsec, rad)"},
        {{kv("CTYPE2", "'FREQ'"), kv("CUNIT2", "'m/s'")},
         R"(unsupported FITS feature: unknown unit "m/s" of FITS axis 2 ("FREQ"); known: Hz, kHz, MHz, GHz)"},
    };
    for (const auto& [cards, message] : refused) EXPECT_EQ(open_with(cards).error, message);
}

// With a CD matrix every axis takes its step from its CDi_i, not from
// CDELTi: spectral, Stokes and other axes as well as the sky. Terms that mix
// an axis other than the two sky axes into another are refused.
TEST(FitsWorld, CdMatrixStepsEveryAxis) {
    TempDir tmp;
    // A 2 x 2 sky in CD form, axis 3 as each case says, axis 4 a plain
    // linear axis with CD4_4.
    auto open_with = [&](std::vector<std::string> axis3) {
        // CD4_4 and CDELT4 disagree on purpose, 0.25 against 100. At pixel 2 the fourth axis must
        // read 5 + 2 x 0.25 = 5.5; taking CDELT4 would give 205.
        auto cards = image_cards(-32, {2, 2, 4, 2});
        for (std::string c : {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CRVAL1", "30.0"),
                              kv("CRVAL2", "10.0"), kv("CRPIX1", "1.0"), kv("CRPIX2", "1.0"), kv("CD1_1", "-1.0E-3"),
                              kv("CD2_2", "1.0E-3"), kv("CTYPE4", "'OFFSET'"), kv("CRVAL4", "5.0"), kv("CRPIX4", "1.0"),
                              kv("CDELT4", "100.0"), kv("CD4_4", "0.25")})
            cards.push_back(c);
        cards.insert(cards.end(), axis3.begin(), axis3.end());
        return open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880)));
    };
    struct Case {
        std::string name;
        std::vector<std::string> cards;
        std::string coordinate;
        double world_at_1, world_at_3;  // axis 3 at pixels 1 and 3 (0-based)
    };
    // With 0-based pixel p the value is CRVAL + (p + 1 - CRPIX) x CD3_3. The MHz case has CRPIX3 =
    // 2, so pixel 1 is the reference at 1.4e9 and pixel 3 lies two steps of -0.5 MHz further, at
    // 1.399e9. VRAD gives 1000 - 250 = 750 and 1000 - 750 = 250. The 0 among the coupling terms is
    // written as an integer once, and a missing CD3_3 counts as 1.
    const Case cases[] = {
        {"FREQ with CDELT3 beside",
         {kv("CTYPE3", "'FREQ'"), kv("CRVAL3", "1.4E9"), kv("CRPIX3", "1.0"), kv("CD3_3", "1.0E6"), kv("CDELT3", "1.0")},
         "spectral2", 1.401e9, 1.403e9},
        {"FREQ in MHz", {kv("CTYPE3", "'FREQ'"), kv("CUNIT3", "'MHz'"), kv("CRVAL3", "1400.0"), kv("CRPIX3", "2.0"),
                          kv("CD3_3", "-0.5")},
         "spectral2", 1.4e9, 1.399e9},
        {"STOKES", {kv("CTYPE3", "'STOKES'"), kv("CRVAL3", "1.0"), kv("CRPIX3", "1.0"), kv("CD3_3", "1.0")}, "stokes1",
         2, 4},
        {"VRAD", {kv("CTYPE3", "'VRAD'"), kv("CUNIT3", "'m/s'"), kv("CRVAL3", "1000.0"), kv("CRPIX3", "1.0"),
                   kv("CD3_3", "-250.0"), kv("CDELT3", "7.0")},
         "linear1", 750, 250},
        {"zero coupling terms", {kv("CTYPE3", "'FREQ'"), kv("CRVAL3", "1.0E9"), kv("CRPIX3", "1.0"), kv("CD3_3", "2.0"),
                                  kv("CD3_1", "0.0"), kv("CD1_3", "0"), kv("CD3_4", "0.0")},
         "spectral2", 1e9 + 2, 1e9 + 6},
        {"no CD3_3: a step of 1, not CDELT3", {kv("CTYPE3", "'FREQ'"), kv("CRVAL3", "1.0E9"), kv("CDELT3", "1.0E6")},
         "spectral2", 1e9 + 1, 1e9 + 3},
    };
    for (const Case& c : cases) {
        const Opened o = open_with(c.cards);
        ASSERT_TRUE(o.info) << c.name << ": " << o.error;
        const CoordinateSystem& cs = o.info->coordinates;
        // The sky pair is one coordinate, and axes 3 and 4 are one each, so index 1 is the axis
        // the case is about.
        ASSERT_EQ(cs.coordinates.size(), 3u) << c.name;
        EXPECT_EQ(coordinate_name(cs.coordinates[1]), c.coordinate) << c.name;
        const auto at1 = cs.to_world(std::vector<double>{0, 0, 1, 2});
        const auto at3 = cs.to_world(std::vector<double>{0, 0, 3, 0});
        EXPECT_DOUBLE_EQ(at1[2], c.world_at_1) << c.name;
        EXPECT_DOUBLE_EQ(at3[2], c.world_at_3) << c.name;
        EXPECT_DOUBLE_EQ(at1[3], 5.5) << c.name;  // CD4_4, not CDELT4
        // Pixel 0 is the reference pixel, as CRPIX1 and CRPIX2 are 1, so the sky must give back
        // CRVAL in radians.
        EXPECT_NEAR(at1[0], 30 * deg, 1e-15) << c.name;
        EXPECT_NEAR(at1[1], 10 * deg, 1e-15) << c.name;
        EXPECT_NEAR(cs.to_pixel(at1)[2], 1, 1e-9) << c.name;
        // The sky steps come from its own CD terms.
        EXPECT_NEAR(cs.to_world(std::vector<double>{0, 1, 0, 0})[1], 10 * deg + 1e-3 * deg, 1e-12) << c.name;
    }
    // This picks the STOKES case by its place in the table, so the index has to follow if cases
    // are added before it. Start 1, step CD3_3 = 1 and NAXIS3 = 4 give the codes 1 to 4.
    EXPECT_EQ(std::get<Linear>(open_with(cases[2].cards).info->coordinates.coordinates[1]).stokes,
              (std::vector<std::string>{"I", "Q", "U", "V"}));

    // Each case has one term off the diagonal that is not 0 and leaves the sky pair, into an axis,
    // out of it, or between two other axes. The message prints the parsed number and not the text
    // of the card, so 1.0E-3 appears as 0.001 and -2 as -2.0.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{kv("CTYPE3", "'FREQ'"), kv("CD3_3", "1.0E6"), kv("CD3_1", "0.5")},
         R"(CD3_1 = 0.5 couples FITS axis 3 ("FREQ") with axis 1 ("RA---SIN"))"},
        {{kv("CTYPE3", "'FREQ'"), kv("CD3_3", "1.0E6"), kv("CD1_3", "1.0E-3")},
         R"(CD1_3 = 0.001 couples FITS axis 1 ("RA---SIN") with axis 3 ("FREQ"))"},
        {{kv("CTYPE3", "'STOKES'"), kv("CD3_4", "-2")},
         R"(CD3_4 = -2.0 couples FITS axis 3 ("STOKES") with axis 4 ("OFFSET"))"},
        // The same holds for a PC matrix, which wins over CD when both are there.
        {{kv("CTYPE3", "'FREQ'"), kv("PC3_3", "1.0"), kv("PC4_3", "0.2")},
         R"(PC4_3 = 0.2 couples FITS axis 4 ("OFFSET") with axis 3 ("FREQ"))"},
    };
    for (const auto& [cards, coupling] : refused)
        EXPECT_EQ(open_with(cards).error,
                  "unsupported FITS feature: " + coupling + "; only the two sky axes of a direction may share a matrix");
}

// The frames of the axes: RADESYS and EQUINOX (or their older names) give
// the direction's system, RESTFRQ (or RESTFREQ) and SPECSYS the rest
// frequency and frame of a spectral axis.
TEST(FitsWorld, FramesOfTheAxes) {
    TempDir tmp;
    // The type of axis 3 comes with its FITS quotes, as it is put into the card unchanged. The
    // coordinates are returned by value, so they outlive the opened file.
    auto open_with = [&](std::string ctype3, std::vector<std::string> frames) {
        auto cards = image_cards(-32, {2, 2, 2});
        for (std::string c : {kv("CTYPE1", "'RA---SIN'"), kv("CTYPE2", "'DEC--SIN'"), kv("CTYPE3", ctype3)})
            cards.push_back(c);
        cards.insert(cards.end(), frames.begin(), frames.end());
        Opened o = open_bytes(tmp, fits_bytes(cards, std::vector<std::uint8_t>(2880)));
        EXPECT_TRUE(o.info) << o.error;
        return o.info->coordinates;
    };
    // A RADESYS that is known decides, whatever the case of its letters, and FK4 without the
    // E-terms counts as B1950 too. Without one the equinox decides, 1950 or 2000. An unknown name
    // with no equinox ends at ICRS, as does a header that says nothing.
    const std::pair<std::vector<std::string>, std::string> systems[] = {
        {{}, "ICRS"},
        {{kv("RADESYS", "'FK5'")}, "J2000"},
        {{kv("RADESYS", "'ICRS'"), kv("EQUINOX", "2000.0")}, "ICRS"},
        {{kv("RADESYS", "'FK4'"), kv("EQUINOX", "1950.0")}, "B1950"},
        {{kv("RADESYS", "'fk4-no-e'")}, "B1950"},
        {{kv("EQUINOX", "1950.0")}, "B1950"},
        {{kv("EQUINOX", "2000")}, "J2000"},
        {{kv("RADECSYS", "'FK5'")}, "J2000"},
        {{kv("EPOCH", "1950.0")}, "B1950"},
        {{kv("RADESYS", "'GAPPT'")}, "ICRS"},
    };
    for (const auto& [frames, system] : systems)
        EXPECT_EQ(std::get<Direction>(open_with("'FREQ'", frames).coordinates.at(0)).system, system)
            << (frames.empty() ? "none" : frames[0]);

    struct Spectral {
        std::string ctype;
        std::vector<std::string> frames;
        double restfreq;
        std::string system;
    };
    // The velocity and wavelength types read the cards just as FREQ does. HELIOCEN and BARYCENT
    // both become BARY, and an unknown frame leaves the name empty, so the default is chosen
    // later. A missing rest frequency is 0.
    const Spectral spectral[] = {
        {"'FREQ'", {kv("RESTFRQ", "1.420405752E9"), kv("SPECSYS", "'LSRK'")}, 1.420405752e9, "LSRK"},
        {"'VOPT'", {kv("RESTFREQ", "1.1527120180E+11"), kv("SPECSYS", "'BARYCENT'")}, 1.152712018e11, "BARY"},
        {"'VRAD'", {kv("SPECSYS", "'TOPOCENT'")}, 0, "TOPO"},
        {"'VELO-LSR'", {kv("RESTFRQ", "1.0E9"), kv("SPECSYS", "'HELIOCEN'")}, 1e9, "BARY"},
        {"'WAVE'", {kv("SPECSYS", "'NOWHERE'")}, 0, ""},
        // Not a spectral axis: the cards are not its.
        {"'OFFSET'", {kv("RESTFRQ", "1.0E9"), kv("SPECSYS", "'LSRK'")}, 0, ""},
    };
    for (const Spectral& c : spectral) {
        // The system is kept in a variable because l refers into it.
        const CoordinateSystem cs = open_with(c.ctype, c.frames);
        const auto& l = std::get<Linear>(cs.coordinates.at(1));
        EXPECT_EQ(l.restfreq, c.restfreq) << c.ctype;
        EXPECT_EQ(l.spectral_system, c.system) << c.ctype;
    }
    // The way back to FITS has one name per frame, so a header with HELIOCEN would be written as
    // BARYCENT. A name that is not one of the model's frames gives no value instead of passing
    // through.
    EXPECT_EQ(spectral_frame_to_fits("BARY"), "BARYCENT");
    EXPECT_EQ(spectral_frame_to_fits("LSRK"), "LSRK");
    EXPECT_EQ(spectral_frame_to_fits("LSR"), std::nullopt);
}

TEST(FitsDecode, BlankIntegersAreNaN) {
    TempDir tmp;
    auto decode = [&](std::int64_t bitpix, std::vector<std::uint8_t> data, std::vector<std::string> extra) {
        // The axis length is computed from the raw bytes, 6 bytes of 16 bits being 3 values, and
        // must be taken before the data are padded to a block.
        auto cards = image_cards(bitpix, {static_cast<std::int64_t>(data.size() * 8 / std::abs(bitpix))});
        cards.insert(cards.end(), extra.begin(), extra.end());
        data.resize(2880);
        auto opened = open_bytes(tmp, fits_bytes(cards, data));
        EXPECT_TRUE(opened.info) << opened.error;
        return std::get<std::vector<double>>(opened.info->image.decode().data);
    };
    // NaN never equals itself, so comparing the vectors directly would fail on every blank value.
    // Here two NaNs in the same place count as equal.
    auto same = [](const std::vector<double>& got, const std::vector<double>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))) return false;
        return true;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // BLANK is compared with the raw value, before scaling: -32768 becomes NaN, while 1 and 3
    // become 2 x 1 + 1 = 3 and 2 x 3 + 1 = 7. Compared after scaling, the blank value would be
    // -65535 and be missed.
    EXPECT_TRUE(same(decode(16, {0, 1, 0x80, 0, 0, 3}, {kv("BLANK", "-32768"), kv("BSCALE", "2"), kv("BZERO", "1")}),
                     {3, nan, 7}));
    // Bytes are unsigned, so the mark is 255 here.
    EXPECT_TRUE(same(decode(8, {255, 4}, {kv("BLANK", "255")}), {nan, 4}));
    EXPECT_TRUE(same(decode(32, {0, 0, 0, 9, 0, 0, 0, 8}, {kv("BLANK", "9")}), {nan, 8}));
    // A BLANK no value of the type can hold marks nothing.
    EXPECT_TRUE(same(decode(8, {255, 4}, {kv("BLANK", "-1")}), {255, 4}));
}

TEST(FitsOpen, NoImageInThePrimaryHdu) {
    TempDir tmp;
    auto file = [&](std::vector<std::string> ext_cards) {
        // The primary header has no data of its own, so the extension starts right after it at
        // byte 2880. As NAXIS = 0 counts one element, the first byte of the extension would
        // otherwise pass for the image's single value.
        auto bytes = fits_bytes({kv("SIMPLE", "T"), kv("BITPIX", "8"), kv("NAXIS", "0"), kv("EXTEND", "T")});
        const auto ext = fits_bytes(ext_cards, std::vector<std::uint8_t>(2880));
        bytes.insert(bytes.end(), ext.begin(), ext.end());
        return bytes;
    };
    EXPECT_EQ(open_bytes(tmp, file({kv("XTENSION", "'IMAGE   '"), kv("BITPIX", "-32"), kv("NAXIS", "1"),
                                    kv("NAXIS1", "4")}))
                  .error,
              "unsupported FITS feature: no image in the primary HDU: its data are in an extension");
    // A compressed image is stored as a binary table, and ZIMAGE tells it from an ordinary one. It
    // gets its own message, since the data are an image but not one that can be read as plain
    // pixels.
    EXPECT_EQ(open_bytes(tmp, file({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", "8"), kv("NAXIS", "2"),
                                    kv("ZIMAGE", "T")}))
                  .error,
              "unsupported FITS feature: no image in the primary HDU: the image is tile-compressed in an extension");
    // A true zero-axis image with its one element still opens.
    auto one = open_bytes(tmp, fits_bytes({kv("SIMPLE", "T"), kv("BITPIX", "8"), kv("NAXIS", "0")},
                                          std::vector<std::uint8_t>(2880, 7)));
    ASSERT_TRUE(one.info) << one.error;
    // The first data byte, 7, is the whole image. It comes out as a double with an empty shape,
    // like other integer data.
    EXPECT_EQ(one.info->image.decode(), (ArrayValue{{}, std::vector<double>{7}}));
}
