/*
 * Checks how measures (directions, epochs and positions tagged with a reference name) are recorded
 * in a frame, converted and refused. Small builders make the measures, a frame is filled with a
 * site and an epoch, and the conversion result is held against one reference direction or against
 * a second frame whose epoch was shifted by hand. Refusals go through one helper that turns the
 * exception into its kind and text, so tables of cases can pin both. The later tests need no frame
 * for epoch, position and unit conversions, then return to frames to show that equivalent sites
 * agree and non-finite input is rejected.
 */
#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/quanta/eop.hpp"
#include "core/quanta/measures.hpp"
#include "core/quanta/time_scale.hpp"

using namespace vornakel;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180;

// The reference name is stored as given, with no change of case, so tests can pass spellings such
// as "j2000" or "itrf" as a source and see how the library treats them. Angles are in radians and
// the unused third value is 0.
Measure direction(std::string refer, double a, double b) { return {std::move(refer), {a, b, 0}, MeasureKind::Direction}; }
Measure position(std::string refer, double a, double b, double c) {
    return {std::move(refer), {a, b, c}, MeasureKind::Position};
}
// Fixed to UTC; tests that need another time scale build the Measure by hand.
Measure epoch(double mjd) { return {"UTC", {mjd, 0, 0}, MeasureKind::Epoch}; }

// Longitude and latitude in radians, height in metres.
const Measure wgs84 = position("WGS84", 6.60334 * deg, 52.91467 * deg, 0);
// The same site as wgs84, as geocentric X, Y, Z in metres. Tests run both forms to show that the
// result depends on the place and not on how it is written.
const Measure itrf = position("ITRF", 3828690.3940999773, 443220.7721453158, 5064823.029483112);
// Azimuth and elevation in radians of the J2000 direction (1.0, 0.5) seen from wgs84 at MJD
// 60000.5 UTC.
constexpr double ref_az = 1.430742907139;
constexpr double ref_el = 0.537152072950;

// Recording does not judge the values: a NaN epoch or a misspelt position reference goes in
// without an error and is refused only when a conversion uses it. That lets tests build bad frames
// outside failure().
Measures frame_with(const Measure& pos, double mjd) {
    Measures f;
    f.do_frame(pos);
    f.do_frame(epoch(mjd));
    return f;
}

// The message of the MeasuresError that `f` throws, with its kind.
template <class F>
std::pair<MeasuresErrorKind, std::string> failure(F&& f) {
    // Only MeasuresError is caught. Any other exception type leaves the helper and fails the
    // running test, so a wrong exception class cannot pass as the expected refusal.
    try {
        f();
    } catch (const MeasuresError& e) {
        return {e.kind(), e.what()};
    }
    // ADD_FAILURE does not stop the test, so a value must still be returned; the empty message
    // then also fails to match a caller's expected text.
    ADD_FAILURE() << "no MeasuresError";
    return {};
}

}  // namespace

// A new measure removes the old one of its kind and goes to the end. After epoch 1, position,
// direction, epoch 2 the list is position, direction, epoch 2: three entries, not four.
TEST(MeasuresFrame, DoFrameKeepsOneOfEachKindNewestLast) {
    Measures f;
    f.do_frame(epoch(1));
    f.do_frame(wgs84);
    f.do_frame(direction("J2000", 1, 2));
    f.do_frame(epoch(2));
    const auto& list = f.measures();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, MeasureKind::Position);
    EXPECT_EQ(list[1].kind, MeasureKind::Direction);
    EXPECT_EQ(list[2].values[0], 2);
    // The kind decides what is replaced, not the reference name: an ITRF position displaces the
    // WGS84 one, so the size stays 3 and the new position is last.
    f.do_frame(itrf);
    EXPECT_EQ(f.measures().size(), 3u);
    EXPECT_EQ(f.measures().back().refer, "ITRF");
}

// Direction names are accepted in any case and come back in capitals, and the refusal shows the
// capitalised name too. The second half covers the step from a position to longitude, latitude and
// height.
TEST(MeasuresFrame, NormalizeAndSites) {
    EXPECT_EQ(normalize_dir_refer("j2000"), "J2000");
    EXPECT_EQ(normalize_dir_refer("AzElGeo"), "AZELGEO");
    EXPECT_EQ(normalize_dir_refer("apparent"), "APPARENT");
    EXPECT_EQ(failure([] { normalize_dir_refer("foo"); }).second, "bad reference type: FOO");
    EXPECT_EQ(failure([] { normalize_dir_refer(""); }).second, "bad reference type: ");

    const Site w = site_of(wgs84);
    EXPECT_EQ(w.longitude, wgs84.values[0]);
    EXPECT_EQ(w.latitude, wgs84.values[1]);
    EXPECT_EQ(w.height, 0);
    const Site i = site_of(itrf);
    // The geodetic inversion must give back the angles to 1e-12 rad, a few micrometres on the
    // ground, and the height to a micrometre.
    EXPECT_NEAR(i.longitude, wgs84.values[0], 1e-12);
    EXPECT_NEAR(i.latitude, wgs84.values[1], 1e-12);
    EXPECT_NEAR(i.height, 0, 1e-6);
    // On the polar axis: latitude +-pi/2 and the height over the pole.
    const Site north = site_of(position("ITRF", 0, 0, 6356752.314245179));
    // Longitude has no meaning on the axis, so 0 is pinned as the result.
    EXPECT_EQ(north.longitude, 0);
    EXPECT_EQ(north.latitude, pi / 2);
    EXPECT_NEAR(north.height, 0, 1e-9);
    // Ten metres further out than the pole's distance of 6356752.314 m, so the height is +10
    // although Z is negative.
    const Site south = site_of(position("ITRF", 0, 0, -6356752.314245179 - 10));
    EXPECT_EQ(south.latitude, -pi / 2);
    EXPECT_NEAR(south.height, 10, 1e-9);
    // Position names, unlike direction names, are matched exactly: lower-case "itrf" is refused,
    // and the message keeps the caller's spelling.
    EXPECT_EQ(failure([] { site_of(position("itrf", 1, 2, 3)); }).second, "bad reference type: itrf");
    EXPECT_EQ(failure([] { site_of(position("", 1, 2, 3)); }).second, "bad reference type: ");
}

// Every pairing of the two site forms with the two horizontal targets must give the same reference
// values, and the way back must restore (1.0, 0.5). AZELGEO therefore equals AZEL here, and a
// lower-case target is returned under its capitalised name.
TEST(MeasuresFrame, ReferenceConversion) {
    const Measure src = direction("J2000", 1.0, 0.5);
    for (const Measure& pos : {wgs84, itrf}) {
        const Measures f = frame_with(pos, 60000.5);
        for (const char* target : {"AZEL", "azelgeo"}) {
            const Measure h = f.convert_direction(src, target);
            EXPECT_EQ(h.refer, normalize_dir_refer(target));
            EXPECT_EQ(h.kind, MeasureKind::Direction);
            EXPECT_NEAR(h.values[0], ref_az, 1e-9) << pos.refer << " " << target;
            EXPECT_NEAR(h.values[1], ref_el, 1e-9) << pos.refer << " " << target;
            EXPECT_EQ(h.values[2], 0);
            for (const char* back : {"J2000", "ICRS"}) {
                const Measure e = f.convert_direction(h, back);
                EXPECT_EQ(e.refer, back);
                EXPECT_NEAR(e.values[0], 1.0, 1e-9);
                EXPECT_NEAR(e.values[1], 0.5, 1e-9);
            }
        }
        // ICRS is taken as J2000.
        const Measure h = f.convert_direction(direction("ICRS", 1.0, 0.5), "AZEL");
        EXPECT_NEAR(h.values[0], ref_az, 1e-9);
    }
    // The same refer needs no frame; the copy keeps every field.
    const Measure same = Measures().convert_direction(direction("J2000", 7.0, 9.0), "j2000");
    // 7.0 and 9.0 lie outside the usual ranges of an angle pair, so the exact comparison shows
    // that a copy does not wrap or normalise its values.
    EXPECT_EQ(same.refer, "J2000");
    EXPECT_EQ(same.values[0], 7.0);
    EXPECT_EQ(same.values[1], 9.0);
}

// A frame epoch in TAI, UT1 or UT2 gives the horizontal direction of the UTC
// epoch it names. The UTC epochs are shifted by hand: TAI - UTC from ERFA's
// table of leap seconds, UT1 - UTC the series' value of that day.
TEST(MeasuresFrame, FrameEpochConvertedFromItsReference) {
    constexpr double t = 60000.5;  // 2023-02-25 12:00
    double tai_minus_utc = 0;
    // A return of 0 means ERFA accepted the date without a warning; the 37 s is then asserted, as
    // the hand-made shifts rest on it.
    ASSERT_EQ(eraDat(2023, 2, 25, 0.5, &tai_minus_utc), 0);
    ASSERT_EQ(tai_minus_utc, 37);
    const double dut1 = eop_lookup(t).dut1;
    struct Case {
        const char* refer;
        double utc;  // the same instant as t in that reference
    };
    // Each offset is subtracted because t is the reading in the named scale. TAI runs 37 s ahead,
    // so TAI 60000.5 is UTC 60000.5 - 37/86400, about 0.00043 d earlier; dut1 is negative here, so
    // the UT1 reading names a slightly later UTC.
    const Case cases[] = {
        {"UTC", t},
        {"TAI", t - tai_minus_utc / 86400},
        {"UT1", t - dut1 / 86400},
        {"UT2", t - (dut1 + ut2_minus_ut1(t)) / 86400},
    };
    const Measure src = direction("J2000", 1.0, 0.5);
    for (const Case& c : cases) {
        Measures in_scale;
        in_scale.do_frame(wgs84);
        in_scale.do_frame(Measure{c.refer, {t, 0, 0}, MeasureKind::Epoch});
        const Measures shifted = frame_with(wgs84, c.utc);
        const Measure h = in_scale.convert_direction(src, "AZEL");
        const Measure want = shifted.convert_direction(src, "AZEL");
        EXPECT_NEAR(h.values[0], want.values[0], 1e-9) << c.refer;
        EXPECT_NEAR(h.values[1], want.values[1], 1e-9) << c.refer;
        // The way back from AZEL also needs the frame epoch, so it must make the same scale
        // conversion.
        const Measure back = in_scale.convert_direction(direction("AZEL", 0.3, 0.7), "J2000");
        const Measure back_want = shifted.convert_direction(direction("AZEL", 0.3, 0.7), "J2000");
        EXPECT_NEAR(back.values[0], back_want.values[0], 1e-9) << c.refer;
        EXPECT_NEAR(back.values[1], back_want.values[1], 1e-9) << c.refer;
    }
    // 37 s of the Earth's turn: the TAI epoch is not read as UTC.
    Measures tai;
    tai.do_frame(wgs84);
    tai.do_frame(Measure{"TAI", {t, 0, 0}, MeasureKind::Epoch});
    // The two azimuths differ by about 0.002 rad, a thousand times the tolerance, so skipping the
    // TAI conversion could not go unnoticed.
    EXPECT_NEAR(tai.convert_direction(src, "AZEL").values[0], 1.428727, 2e-6);
    EXPECT_NEAR(frame_with(wgs84, t).convert_direction(src, "AZEL").values[0], 1.430743, 2e-6);

    // Any other reference is refused by name when the frame is used, both
    // ways; recording it is not an error.
    for (const char* refer : {"TDT", "TDB", "GMST", "LAST", "tai", ""}) {
        // do_frame stands outside failure(), so a throw while recording would break the test; the
        // refusal has to come from convert_direction. Epoch names are matched exactly, which is
        // why "tai" is in the list beside the unsupported scales.
        Measures f;
        f.do_frame(wgs84);
        f.do_frame(Measure{refer, {t, 0, 0}, MeasureKind::Epoch});
        for (const auto& [m, target] : {std::pair{src, "AZEL"}, {direction("AZELGEO", 0.3, 0.7), "ICRS"}}) {
            const auto [kind, message] = failure([&] { f.convert_direction(m, target); });
            EXPECT_EQ(kind, MeasuresErrorKind::Conversion);
            // The message names the horizontal side of the conversion: the target when starting
            // from J2000, the source when starting from AZELGEO.
            EXPECT_EQ(message, fmt::format("conversion error: the frame epoch's reference {} does not convert to "
                                           "UTC for {}: only UTC, TAI, UT1 and UT2 epochs do",
                                           refer, m.refer == "J2000" ? "AZEL" : "AZELGEO"));
        }
    }
}

// Pins both kind and full text for each refusal, including which one wins when several apply: with
// an empty frame the missing position is reported, not the missing epoch.
TEST(MeasuresFrame, ConversionFailures) {
    using K = MeasuresErrorKind;
    const Measures full = frame_with(wgs84, 60000.5);
    Measures no_epoch;
    no_epoch.do_frame(wgs84);
    Measures lower_itrf;
    lower_itrf.do_frame(position("itrf", 1, 2, 3));
    Measures lower_itrf_with_epoch = lower_itrf;
    lower_itrf_with_epoch.do_frame(epoch(60000));
    const Measures nan_epoch = frame_with(wgs84, std::nan(""));
    // A finite epoch, so it passes the check for NaN and infinity and fails later, in the time
    // scale conversion. That failure must reach the caller as a MeasuresError of kind Conversion.
    const Measures ancient = frame_with(wgs84, -2500000);

    struct Case {
        // Null stands for a frame with nothing recorded.
        const Measures* frame;
        Measure m;
        const char* target;
        K kind;
        const char* message;
    };
    // Targets are normalised but sources are not: "foo" is reported as FOO, while a "j2000" source
    // keeps its spelling and matches nothing. J2000 to ICRS is refused as well, although ICRS is
    // accepted as J2000 when going to or from AZEL.
    const Case cases[] = {
        {&full, direction("J2000", 1, 0.5), "foo", K::BadReference, "bad reference type: FOO"},
        {&full, direction("J2000", 1, 0.5), "ICRS", K::Conversion,
         "conversion error: direction J2000 -> ICRS is not in the supported subset"},
        {&full, direction("B1950", 1, 0.5), "J2000", K::Conversion,
         "conversion error: direction B1950 -> J2000 is not in the supported subset"},
        {&full, direction("j2000", 1, 0.5), "ICRS", K::Conversion,
         "conversion error: direction j2000 -> ICRS is not in the supported subset"},
        {&full, direction("AZELGEO", 1, 0.5), "GALACTIC", K::Conversion,
         "conversion error: AZEL -> GALACTIC: only J2000/ICRS direction outputs are supported"},
        {&full, direction("AZEL", 1, 0.5), "AZELGEO", K::Conversion,
         "conversion error: AZEL -> AZELGEO: only J2000/ICRS direction inputs are supported"},
        {&full, direction("B1950", 1, 0.5), "azel", K::Conversion,
         "conversion error: B1950 -> AZEL: only J2000/ICRS direction inputs are supported"},
        {nullptr, direction("J2000", 1, 0.5), "AZEL", K::MissingFrame,
         "missing frame information: position frame required for AZEL"},
        {&no_epoch, direction("J2000", 1, 0.5), "AZEL", K::MissingFrame,
         "missing frame information: epoch frame required for AZEL"},
        {nullptr, direction("AZEL", 1, 0.5), "J2000", K::MissingFrame,
         "missing frame information: position frame required for AZEL"},
        // The epoch is looked for before the site is made.
        {&lower_itrf, direction("J2000", 1, 0.5), "AZEL", K::MissingFrame,
         "missing frame information: epoch frame required for AZEL"},
        {&lower_itrf_with_epoch, direction("J2000", 1, 0.5), "AZEL", K::BadReference, "bad reference type: itrf"},
        {&nan_epoch, direction("J2000", 1, 0.5), "AZEL", K::QuantityError,
         "quantity error: epoch UTC has a non-finite component m0: nan"},
        {&ancient, direction("AZEL", 1, 0.5), "ICRS", K::Conversion,
         "conversion error: time scale conversion failed (status -1)"},
    };
    const Measures empty;
    for (const Case& c : cases) {
        const Measures& f = c.frame ? *c.frame : empty;
        const auto [kind, message] = failure([&] { f.convert_direction(c.m, c.target); });
        EXPECT_EQ(kind, c.kind) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// The angle is counted from north through east: a point to the east gives pi/2, one to the north
// 0.
TEST(MeasuresFrame, Posangle) {
    const Measures f = frame_with(wgs84, 60000.5);
    EXPECT_EQ(f.posangle(direction("J2000", 0, 0), direction("J2000", 0.1, 0)), pi / 2);
    EXPECT_EQ(f.posangle(direction("J2000", 1, 0.2), direction("J2000", 1, 0.3)), 0);
    // The tolerance is wide because a great circle between two points of equal declination leaves
    // the first one slightly north of west: by about 0.05 * sin(0.2) = 0.0099 rad for this step of
    // 0.1 in right ascension.
    EXPECT_NEAR(f.posangle(direction("J2000", 1, 0.2), direction("J2000", 0.9, 0.2)), -pi / 2, 1e-2);
    // Towards itself the angle is 0 for every direction, also where the
    // formula's second term rounds below zero.
    for (double a = -3; a < 7; a += 0.37)
        for (double d = -1.5; d < 1.55; d += 0.013)
            ASSERT_EQ(f.posangle(direction("J2000", a, d), direction("J2000", a, d)), 0) << a << " " << d;
    // Another refer is converted to that of the first: the AZEL direction of
    // a point is the point itself.
    const Measure m0 = direction("J2000", 1.0, 0.5);
    // The second point is due north, 0.1 rad away. A round trip error of 1e-9 rad seen over that
    // distance turns the angle by up to about 1e-8, hence the tolerance.
    const Measure h = f.convert_direction(direction("J2000", 1.0, 0.6), "AZEL");
    EXPECT_NEAR(f.posangle(m0, h), 0, 1e-8);
    EXPECT_EQ(failure([&] { f.posangle(m0, position("WGS84", 0, 0, 0)); }).second,
              "conversion error: posangle takes direction measures");
    // The frame is needed only because the second direction has to be converted; the J2000 pairs
    // above do not depend on it.
    EXPECT_EQ(failure([&] { Measures().posangle(m0, direction("AZEL", 0, 0)); }).second,
              "missing frame information: position frame required for AZEL");
}

TEST(MeasuresFrame, EpochAndPositionReferences) {
    using K = MeasuresErrorKind;
    auto in = [](std::string refer, double mjd) { return Measure{std::move(refer), {mjd, 0, 0}, MeasureKind::Epoch}; };
    const Measure same = convert_epoch(in("UTC", 60000.5), "utc");
    EXPECT_EQ(same.refer, "UTC");
    EXPECT_EQ(same.values[0], 60000.5);
    // The time-scale offsets apply between the solar scales.
    EXPECT_NEAR((convert_epoch(in("UTC", 60000.5), "tai").values[0] - 60000.5) * 86400, 37, 1e-6);
    // MJD 60000.0 falls on a row of the series, so the expected value is that row's own, with no
    // interpolation.
    EXPECT_NEAR((convert_epoch(in("UTC", 60000.0), "UT1").values[0] - 60000.0) * 86400, -0.0151470, 1e-6);
    EXPECT_NEAR((convert_epoch(in("TAI", 60000.5), "UTC").values[0] - 60000.5) * 86400, -37, 1e-6);
    // Equal references return the value untouched, so a sidereal epoch passes here without the
    // position frame that other sidereal conversions ask for.
    EXPECT_EQ(convert_epoch(in("GMST", 1.5), "GMST").values[0], 1.5);

    struct Case {
        Measure m;
        const char* target;
        K kind;
        const char* message;
    };
    // A sidereal target is refused for want of a position frame, but a sidereal source with a
    // solar target is a bad reference. The message names the capitalised target even when the
    // source is at fault: "utc" to "tai" reports TAI.
    const Case cases[] = {
        {in("UTC", 60000), "last", K::Conversion,
         "conversion error: sidereal-time epoch conversion needs a position frame"},
        {in("GAST", 1), "GMST1", K::Conversion,
         "conversion error: sidereal-time epoch conversion needs a position frame"},
        {in("UTC", 60000), "TDT", K::BadReference, "bad reference type: TDT"},
        {in("GMST", 1), "utc", K::BadReference, "bad reference type: UTC"},
        {in("utc", 60000), "tai", K::BadReference, "bad reference type: TAI"},
        {in("UTC", std::nan("")), "TAI", K::QuantityError,
         "quantity error: epoch UTC has a non-finite component m0: nan"},
        {in("TAI", -HUGE_VAL), "UT1", K::QuantityError,
         "quantity error: epoch TAI has a non-finite component m0: -inf"},
        {in("UT1", -2500000), "UT2", K::Conversion, "conversion error: time scale conversion failed (status -1)"},
    };
    for (const Case& c : cases) {
        const auto [kind, message] = failure([&] { convert_epoch(c.m, c.target); });
        EXPECT_EQ(kind, c.kind) << c.message;
        EXPECT_EQ(message, c.message);
    }

    // Positions convert only to their own reference. The target may be in any case, the source may
    // not: "itrf" to "ITRF" is refused.
    EXPECT_EQ(convert_position(itrf, "itrf").values, itrf.values);
    EXPECT_EQ(convert_position(wgs84, "WGS84").refer, "WGS84");
    EXPECT_EQ(failure([] { convert_position(itrf, "wgs84"); }).second, "bad reference type: WGS84");
    EXPECT_EQ(failure([] { convert_position(position("itrf", 0, 0, 0), "ITRF"); }).second,
              "bad reference type: ITRF");
    EXPECT_TRUE(is_epoch_refer("GMST1"));
    EXPECT_FALSE(is_epoch_refer("utc"));
}

// Components in the units a caller names: converted to those the measure
// holds, or refused.
TEST(MeasuresFrame, ComponentUnits) {
    // Components hold pointers to these units, so the units must outlive every component built
    // from them.
    const Unit rad = parse_unit("rad"), deg_unit = parse_unit("deg"), arcsec = parse_unit("arcsec"),
               m = parse_unit("m"), km = parse_unit("km"), s = parse_unit("s"), d = parse_unit("d");
    using C = MeasureComponent;
    struct Case {
        MeasureKind kind;
        const char* refer;
        std::array<MeasureComponent, 3> in;
        std::array<double, 3> out;
    };
    // A component without a unit is taken in the measure's own: radians, days or metres.
    // Components the kind has no use for are dropped whatever their unit, as the 7 m of the AZEL
    // row and the 3 m of the UTC row. For ITRF, angles in the first two places select the
    // spherical form: 90 degrees, 0 and 2 km give X = 2000 cos(pi/2), Y = 2000, Z = 0.
    const Case cases[] = {
        {MeasureKind::Direction, "J2000", {C{10, &deg_unit}, C{-20, &deg_unit}, C{}}, {10 * deg, -20 * deg, 0}},
        {MeasureKind::Direction, "J2000", {C{3600, &arcsec}, C{-1800, &arcsec}, C{}}, {deg, -deg / 2, 0}},
        {MeasureKind::Direction, "AZEL", {C{1.5, &rad}, C{0.25}, C{7, &m}}, {1.5, 0.25, 0}},
        {MeasureKind::Epoch, "UTC", {C{86400, &s}, C{3, &m}, C{}}, {1, 0, 0}},
        {MeasureKind::Epoch, "TAI", {C{60000.5, &d}, C{}, C{}}, {60000.5, 0, 0}},
        {MeasureKind::Epoch, "UTC", {C{60000.5}, C{}, C{}}, {60000.5, 0, 0}},
        {MeasureKind::Position, "WGS84", {C{6, &deg_unit}, C{52, &deg_unit}, C{1, &km}}, {6 * deg, 52 * deg, 1000}},
        {MeasureKind::Position, "WGS84", {C{0.1}, C{0.9}, C{5}}, {0.1, 0.9, 5}},
        {MeasureKind::Position, "ITRF", {C{1}, C{2}, C{3}}, {1, 2, 3}},
        {MeasureKind::Position, "ITRF", {C{1, &km}, C{2, &m}, C{3}}, {1000, 2, 3}},
        // Longitude, latitude and radius.
        {MeasureKind::Position, "ITRF", {C{90, &deg_unit}, C{0, &rad}, C{2, &km}}, {2000 * std::cos(pi / 2), 2000, 0}},
        {MeasureKind::Position, "ITRF", {C{0, &rad}, C{-90, &deg_unit}, C{7, &m}}, {7 * std::cos(pi / 2), 0, -7}},
    };
    for (const Case& c : cases) {
        const Measure got = make_measure(c.kind, c.refer, c.in);
        EXPECT_EQ(got.refer, c.refer);
        EXPECT_EQ(got.kind, c.kind);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got.values[i], c.out[i], 1e-12) << c.refer << " m" << i;
    }

    struct Refusal {
        MeasureKind kind;
        const char* refer;
        std::array<MeasureComponent, 3> in;
        const char* message;
    };
    // The message gives the unit wanted first, then the one received. An ITRF position that is not
    // angle, angle, length throughout is judged as X, Y, Z, so both mixed rows complain about the
    // degrees in the first place, even where the seconds in the third would not fit either.
    const Refusal refusals[] = {
        {MeasureKind::Direction, "J2000", {C{1, &m}, C{1}, C{}}, "quantity error: unit rad is not conforming to m"},
        {MeasureKind::Direction, "J2000", {C{1}, C{1, &s}, C{}}, "quantity error: unit rad is not conforming to s"},
        {MeasureKind::Epoch, "UTC", {C{1, &deg_unit}, C{}, C{}}, "quantity error: unit d is not conforming to deg"},
        {MeasureKind::Position, "WGS84", {C{1, &m}, C{1, &m}, C{1, &m}},
         "quantity error: unit rad is not conforming to m"},
        {MeasureKind::Position, "ITRF", {C{1, &deg_unit}, C{1, &m}, C{1, &m}},
         "quantity error: unit m is not conforming to deg"},
        {MeasureKind::Position, "ITRF", {C{1, &deg_unit}, C{1, &deg_unit}, C{1, &s}},
         "quantity error: unit m is not conforming to deg"},
    };
    for (const Refusal& r : refusals) {
        const auto [kind, message] = failure([&] { make_measure(r.kind, r.refer, r.in); });
        EXPECT_EQ(kind, MeasuresErrorKind::QuantityError) << r.message;
        EXPECT_EQ(message, r.message);
    }

    // A site given as longitude, latitude and radius is the site of its X,
    // Y, Z: the same horizontal direction.
    const auto& v = itrf.values;
    // This is the geocentric latitude, about 52.73 degrees, not the geodetic 52.91 of wgs84; the
    // spherical ITRF form expects the geocentric one.
    const double lon = std::atan2(v[1], v[0]), lat = std::atan2(v[2], std::hypot(v[0], v[1]));
    const double radius = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Three different units on purpose, so that each component must go through its own conversion
    // before X, Y, Z are formed.
    const Measure spherical = make_measure(MeasureKind::Position, "ITRF",
                                           {C{lon / deg, &deg_unit}, C{lat, &rad}, C{radius / 1000, &km}});
    const Measure src = direction("J2000", 1.0, 0.5);
    // The second epoch lies on a day that ends with a leap second.
    for (double mjd : {60000.5, 57753.9}) {
        const Measure want = frame_with(itrf, mjd).convert_direction(src, "AZEL");
        const Measure got = frame_with(spherical, mjd).convert_direction(src, "AZEL");
        EXPECT_NEAR(got.values[0], want.values[0], 1e-9) << mjd;
        EXPECT_NEAR(got.values[1], want.values[1], 1e-9) << mjd;
    }
}

// A NaN or an infinity in a direction, an epoch or a site is refused before
// anything is converted (ERFA would turn a NaN site into the pole).
TEST(MeasuresFrame, NonFiniteComponentsRefused) {
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        Measure pos;
        double mjd;
        Measure m;
        const char* target;
        const char* message;
    };
    // The message numbers the first bad component from m0. The last row is finite throughout and
    // so passes that check, but 1e300 squared is beyond the range of a double, so no geodetic site
    // comes out and the position itself is refused.
    const Case cases[] = {
        {itrf, 60000.5, direction("J2000", nan, 0.5), "AZEL", "quantity error: direction J2000 has a non-finite component m0: nan"},
        {itrf, 60000.5, direction("J2000", 1, -inf), "AZEL", "quantity error: direction J2000 has a non-finite component m1: -inf"},
        {wgs84, 60000.5, direction("AZEL", inf, 0.5), "J2000", "quantity error: direction AZEL has a non-finite component m0: inf"},
        {itrf, nan, direction("J2000", 1, 0.5), "AZEL", "quantity error: epoch UTC has a non-finite component m0: nan"},
        {itrf, inf, direction("AZEL", 1, 0.5), "ICRS", "quantity error: epoch UTC has a non-finite component m0: inf"},
        {position("ITRF", nan, 0, 6e6), 60000.5, direction("J2000", 1, 0.5), "AZEL",
         "quantity error: position ITRF has a non-finite component m0: nan"},
        {position("ITRF", 1e6, 1e6, inf), 60000.5, direction("J2000", 1, 0.5), "AZEL",
         "quantity error: position ITRF has a non-finite component m2: inf"},
        {position("WGS84", 0.1, nan, 0), 60000.5, direction("AZEL", 1, 0.5), "J2000",
         "quantity error: position WGS84 has a non-finite component m1: nan"},
        {position("ITRF", 1e300, 1e300, 1e300), 60000.5, direction("J2000", 1, 0.5), "AZEL",
         "quantity error: position ITRF (1e+300, 1e+300, 1e+300) m has no geodetic site"},
    };
    for (const Case& c : cases) {
        // The frame is built inside the lambda, so the expected error may come from recording or
        // from converting; only its kind and text are pinned.
        const auto [kind, message] = failure([&] { frame_with(c.pos, c.mjd).convert_direction(c.m, c.target); });
        EXPECT_EQ(kind, MeasuresErrorKind::QuantityError) << c.message;
        EXPECT_EQ(message, c.message);
    }
    // site_of makes the check itself, so a caller that uses it without a frame gets the same
    // refusal.
    EXPECT_EQ(failure([&] { site_of(position("ITRF", 0, -inf, 0)); }).second,
              "quantity error: position ITRF has a non-finite component m1: -inf");
}
