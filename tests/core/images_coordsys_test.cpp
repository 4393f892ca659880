// Coordinate systems in record form: reading stored "coords" records, the
// completed record built from coordinates, and the form handed to Python.

#include <gtest/gtest.h>

#include "core/images/coordsys.hpp"
#include "core/images/fits.hpp"
#include "core/storage/json.hpp"

#include <fmt/format.h>

using namespace vornakel;
using namespace vornakel::images;

namespace {

// The array gets one axis whose length is the number of values, so dbl({3.0, 4.0}) has the shape
// {2}. A matrix such as pc needs its shape {2, 2} written out, as the tests below do.
RecordValue dbl(std::vector<double> v) {
    // The length is taken before v is moved from; the return line reads n, not v.size(), so the
    // order in which its parts are evaluated does not matter.
    const auto n = static_cast<std::uint32_t>(v.size());
    return ArrayValue{{n}, std::move(v)};
}

RecordValue strs(std::vector<std::string> v) {
    const auto n = static_cast<std::uint32_t>(v.size());
    return ArrayValue{{n}, std::move(v)};
}

// One axis per entry of crval, with reference pixel 0 and step 1, so the world value is crval plus
// the pixel. The same sub-record serves under linear, stokes and spectral names, because
// from_record takes the kind from the field name and not from the contents. It has no pc and no
// axes field.
TableRecord linear_sub(std::vector<double> crval) {
    TableRecord r;
    r.set("crval", dbl(crval));
    r.set("crpix", dbl(std::vector<double>(crval.size(), 0.0)));
    r.set("cdelt", dbl(std::vector<double>(crval.size(), 1.0)));
    return r;
}

// A direction that from_record accepts as it stands, although it has no projection and no pc. The
// error cases below each start from it and spoil one or two fields, so a value changed here also
// changes what those cases test.
TableRecord direction_sub() {
    TableRecord r;
    r.set("crval", dbl({0.1, 0.2}));
    r.set("crpix", dbl({3.0, 4.0}));
    r.set("cdelt", dbl({-0.01, 0.01}));
    r.set("units", strs({"rad", "rad"}));
    return r;
}

// The names come in the order the record holds them. The tests compare them as vectors, so a field
// written in another place fails just as a missing one does.
std::vector<std::string> field_names(const TableRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : r.desc.fields) out.push_back(f.name);
    return out;
}

// The result is a reference into r and not a copy, so the record passed in has to outlive its use.
// Nested calls such as sub(sub(r, "spectral2"), "wcs") work because the outermost record holds
// both levels.
const TableRecord& sub(const TableRecord& r, std::string_view name) {
    const RecordValue* v = r.get(name);
    EXPECT_NE(v, nullptr) << name;
    return v->as<TableRecord>();
}

}  // namespace

TEST(CoordRecord, NumbersAndStokesNames) {
    // A scalar number becomes a vector of one. 32-bit and 64-bit signed integers, floats and
    // arrays of them are widened to double.
    EXPECT_EQ(f64s(RecordValue(std::int32_t{3})), std::vector<double>{3.0});
    EXPECT_EQ(f64s(RecordValue(std::int64_t{-4})), std::vector<double>{-4.0});
    EXPECT_EQ(f64s(RecordValue(2.5f)), std::vector<double>{2.5});
    EXPECT_EQ(f64s(RecordValue(ArrayValue{{2}, std::vector<std::int64_t>{1, 2}})), (std::vector<double>{1, 2}));
    EXPECT_EQ(f64s(RecordValue(ArrayValue{{1}, std::vector<float>{0.5f}})), std::vector<double>{0.5});
    // f64s does not convert whatever looks like a number: 16-bit and unsigned integers, booleans,
    // digits in a string, complex values and byte arrays give no result. Readers built on it
    // therefore see such a field as not numeric.
    for (const RecordValue& v : {RecordValue(std::int16_t{1}), RecordValue(std::uint32_t{1}), RecordValue(true),
                                 RecordValue("1"), RecordValue(DComplex(1, 0)), RecordValue(TableRecord{}),
                                 RecordValue(ArrayValue{{1}, std::vector<std::uint8_t>{1}})})
        EXPECT_FALSE(f64s(v)) << debug_value(v);

    // The arguments are the first code and a count, and the codes go up by one: 1 to 4 are I, Q,
    // U, V. A code without a plane gets S and its number, so the result has as many entries as
    // were asked for; -1 with a count of 3 passes through 0 and gives RR, S0, I.
    EXPECT_EQ(stokes_letters(1, 4), (std::vector<std::string>{"I", "Q", "U", "V"}));
    EXPECT_EQ(stokes_letters(5, 2), (std::vector<std::string>{"S5", "S6"}));
    EXPECT_EQ(stokes_letters(-1, 3), (std::vector<std::string>{"RR", "S0", "I"}));
    EXPECT_EQ(stokes_letters(-8, 8),
              (std::vector<std::string>{"YX", "XY", "YY", "XX", "LR", "RL", "LL", "RR"}));
    // Codes -8 to -1 and 1 to 4 survive the way to a name and back. For -9, 0 and 5 the name is a
    // placeholder such as S5, which stokes_code does not accept as a plane.
    for (std::int64_t code = -9; code <= 5; ++code)
        EXPECT_EQ(stokes_code(stokes_name(code)), code != 0 && code > -9 && code < 5 ? std::optional(code) : std::nullopt)
            << code;

    // Codes of plane names, and the one step that leads through them.
    using Codes = std::vector<std::int64_t>;
    // The codes keep the order of the names, so XX, YY gives the descending pair -5, -6. One name
    // that is repeated or unknown, placeholders included, makes the whole list fail rather than
    // drop an entry.
    EXPECT_EQ(stokes_codes(std::vector<std::string>{"XX", "YY"}), (Codes{-5, -6}));
    EXPECT_EQ(stokes_codes(std::vector<std::string>{"I", "V", "Q"}), (Codes{1, 4, 2}));
    EXPECT_FALSE(stokes_codes(std::vector<std::string>{"XX", "XX"}));  // casacore refuses a plane twice
    EXPECT_FALSE(stokes_codes(std::vector<std::string>{"I", "S5"}));
    EXPECT_FALSE(stokes_codes(std::vector<std::string>{"PP"}));
    // The result is the first code and the step. A single code has no neighbour to take a step
    // from and gets 1. Two codes fit with whatever gap they have, 1 to 4 being a step of 3, but 1,
    // 4, 2 goes up by 3 and then down by 2, so no single step describes it.
    EXPECT_EQ(stokes_steps(Codes{-5, -6}), (std::pair<std::int64_t, std::int64_t>{-5, -1}));
    EXPECT_EQ(stokes_steps(Codes{-2}), (std::pair<std::int64_t, std::int64_t>{-2, 1}));
    EXPECT_EQ(stokes_steps(Codes{1, 4}), (std::pair<std::int64_t, std::int64_t>{1, 3}));
    EXPECT_FALSE(stokes_steps(Codes{1, 4, 2}));
    EXPECT_FALSE(stokes_steps(Codes{}));
}

TEST(CoordRecord, FromRecordOrdersAndFiltersCoordinateFields) {
    TableRecord r;
    // The fields go in out of order on purpose. The coordinates must come out by the number in
    // their names, where 3 precedes 10; sorting the names as text would put linear10 before
    // linear3.
    r.set("linear10", linear_sub({5.0}));
    r.set("direction0", direction_sub());
    r.set("stokes2", linear_sub({1.0}));
    // Names and values that are not coordinates.
    r.set("direction", direction_sub());
    // A coordinate name is a known kind followed by a number and nothing else. A minus sign, a
    // plus sign without digits and a letter after the digits each disqualify the name, and the
    // field is passed over without an error.
    r.set("stokes-1", linear_sub({1.0}));
    r.set("linear+", linear_sub({1.0}));
    r.set("spectral1x", linear_sub({1.0}));
    // The name fits, but the value is a number and not a sub-record, so this is skipped too.
    r.set("direction1", 2.0);
    // A plus sign before digits is accepted, and the coordinate is then called linear3: the name
    // is rebuilt from the kind and the number.
    r.set("linear+3", linear_sub({7.0}));
    // A pixelmap belongs to the coordinate with the same number, so this one serves linear10. Its
    // values are cut to whole axis numbers, 3.9 to 3, and in pixelmap0 the negative entry -1.0
    // becomes axis 0.
    r.set("pixelmap10", dbl({3.9}));
    r.set("pixelmap0", dbl({2.0, -1.0}));

    const auto cs = CoordinateSystem::from_record(r, 4);
    std::vector<std::string> names;
    for (const auto& c : cs.coordinates) names.push_back(coordinate_name(c));
    EXPECT_EQ(names, (std::vector<std::string>{"direction0", "stokes2", "linear3", "linear10"}));
    EXPECT_EQ(std::get<Direction>(cs.coordinates[0]).axes, (std::array<std::uint64_t, 2>{2, 0}));
    EXPECT_EQ(std::get<Linear>(cs.coordinates[3]).axes, std::vector<std::uint64_t>{3});
    EXPECT_EQ(std::get<Linear>(cs.coordinates[2]).crval, std::vector<double>{7.0});
    // The stored record is kept whole, including the fields that gave no coordinate, so that
    // to_record can hand them out again.
    EXPECT_EQ(cs.record, r);
    EXPECT_EQ(cs.naxes, 4u);
}

TEST(CoordRecord, DirectionFieldsAndDefaults) {
    TableRecord d;
    // A direction uses the first two values; the third is dropped without an error.
    d.set("crval", dbl({1.0, 2.0, 9.0}));
    d.set("cdelt", dbl({0.5, 0.25}));
    // The length is passed because a plain literal would end at its first zero byte. Stored
    // strings can carry zero bytes as padding, and the reader has to drop them, or "SIN" would not
    // match the projection it implements.
    d.set("projection", std::string("SIN\0\0", 5));
    d.set("system", std::string("J2000\0", 6));
    // Six values cannot be a 2 x 2 matrix, so the direction falls back to the identity instead of
    // using the first four.
    d.set("pc", dbl({1, 2, 3, 4, 5, 6}));
    TableRecord r;
    r.set("direction0", d);
    const auto cs = CoordinateSystem::from_record(r, 2);
    const auto& dir = std::get<Direction>(cs.coordinates.at(0));
    EXPECT_EQ(dir.system, "J2000");
    EXPECT_EQ(dir.projection, "SIN");
    EXPECT_EQ(dir.crval, (std::array<double, 2>{1.0, 2.0}));
    EXPECT_EQ(dir.crpix, (std::array<double, 2>{0.0, 0.0}));
    EXPECT_EQ(dir.units, (std::array<std::string, 2>{"rad", "rad"}));
    EXPECT_EQ(dir.pc, (std::array<double, 4>{1, 0, 0, 1}));
    // There is no pixelmap0 in the record, so the axes are numbered in turn from 0.
    EXPECT_EQ(dir.axes, (std::array<std::uint64_t, 2>{0, 1}));

    // A short list is filled up entry by entry: {"deg"} becomes deg and rad, and the crpix {4.0}
    // becomes 4 and 0.
    d.set("units", strs({"deg"}));
    d.set("crpix", dbl({4.0}));
    r.set("direction0", d);
    const auto cs2 = CoordinateSystem::from_record(r, 2);
    const auto& dir2 = std::get<Direction>(cs2.coordinates.at(0));
    EXPECT_EQ(dir2.units, (std::array<std::string, 2>{"deg", "rad"}));
    EXPECT_EQ(dir2.crpix, (std::array<double, 2>{4.0, 0.0}));
}

TEST(CoordRecord, LinearFieldsAndSpectralWcs) {
    TableRecord l;
    l.set("crval", dbl({1.0, 2.0}));
    l.set("cdelt", dbl({1.0, 1.0}));
    // One reference pixel for two axes. Unlike a direction, which pads a short crpix, a linear
    // coordinate drops the whole list and uses 0 for both axes.
    l.set("crpix", dbl({5.0}));
    // The record holds a full matrix, the model one factor per axis, so the reader keeps the
    // diagonal and {1, 0, 0, 1} becomes {1, 1}.
    l.set("pc", ArrayValue{{2, 2}, std::vector<double>{1, 0, 0, 1}});
    l.set("stokes", strs({"I", "V"}));
    TableRecord wcs;
    // Inside wcs the values are scalars and not arrays. The spectral sub-record itself has no
    // crval or cdelt, so they are taken from here; a missing crpix becomes 0.
    wcs.set("crval", 1.4e9);
    wcs.set("cdelt", 1e6);
    TableRecord spectral;
    spectral.set("wcs", wcs);
    // A wcs without values is no error: the coordinate stays in the list, so the positions of the
    // others hold, but it covers no axes.
    TableRecord empty_wcs;
    empty_wcs.set("wcs", TableRecord{});
    TableRecord r;
    r.set("linear0", l);
    r.set("spectral1", spectral);
    r.set("spectral2", empty_wcs);
    r.set("pixelmap0", dbl({3.0}));  // wrong length: axes 0, 1
    const auto cs = CoordinateSystem::from_record(r, 3);
    const auto& lin = std::get<Linear>(cs.coordinates.at(0));
    EXPECT_EQ(lin.pc, (std::vector<double>{1, 1}));
    EXPECT_EQ(lin.crpix, (std::vector<double>{0, 0}));
    EXPECT_EQ(lin.axes, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(lin.stokes, (std::vector<std::string>{"I", "V"}));
    const auto& spec = std::get<Linear>(cs.coordinates.at(1));
    EXPECT_EQ(spec.crval, std::vector<double>{1.4e9});
    EXPECT_EQ(spec.crpix, std::vector<double>{0.0});
    EXPECT_EQ(spec.cdelt, std::vector<double>{1e6});
    EXPECT_EQ(spec.pc, std::vector<double>{1.0});
    EXPECT_TRUE(std::get<Linear>(cs.coordinates.at(2)).axes.empty());
}

TEST(CoordRecord, FromRecordErrors) {
    struct Case {
        const char* name;
        TableRecord sub;
        const char* message;
    };
    // The record is taken by value, so each case edits its own copy and the calls can be nested.
    auto without = [](TableRecord r, const char* field) {
        r.remove(field);
        return r;
    };
    auto with = [](TableRecord r, const char* field, RecordValue v) {
        r.set(field, std::move(v));
        return r;
    };
    // The messages name the field with its sub-record in front, apart from the projection ones,
    // which quote the value. The spectral case lacks cdelt, yet the message speaks of crval: the
    // two are needed as a pair, and a wcs sub-record could stand in for both.
    const Case cases[] = {
        {"direction0", without(direction_sub(), "crval"),
         "coordinate record field direction0.crval: expected a numeric array"},
        {"direction0", with(direction_sub(), "cdelt", "x"),
         "coordinate record field direction0.cdelt: expected a numeric array"},
        {"direction3", with(direction_sub(), "projection", "TAN"),
         "unsupported direction projection \"TAN\" (SIN is implemented)"},
        // The projection is checked before the lengths.
        {"direction0", with(with(direction_sub(), "crval", dbl({1.0})), "projection", "ARC"),
         "unsupported direction projection \"ARC\" (SIN is implemented)"},
        {"direction0", with(direction_sub(), "crval", dbl({1.0})),
         "coordinate record field direction0.crval/cdelt: expected two values (long, lat)"},
        {"spectral1", without(linear_sub({1.0}), "cdelt"),
         "coordinate record field spectral1.crval: expected a numeric array or a wcs sub-record"},
    };
    for (const Case& c : cases) {
        TableRecord r;
        r.set(c.name, c.sub);
        try {
            (void)CoordinateSystem::from_record(r, 2);
            // Reached when nothing was thrown. The catch takes CoordError alone, so an exception
            // of another type also fails the test.
            ADD_FAILURE() << c.message;
        } catch (const CoordError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(CoordRecord, CompletedRecordOfTheDefaultSystem) {
    // The shape is in NumPy order, slowest axis first, while pixel axes count from the fastest.
    // The sky is axes 0 and 1 (24 and 20), Stokes axis 2 with 3 planes and the spectral axis is 3
    // with 2 channels, hence pixelmap2 = {3} below.
    const std::uint64_t shape[] = {2, 3, 20, 24};
    const TableRecord r = CoordinateSystem::completed_record(CoordinateSystem::default_for(shape).coordinates);
    // Each coordinate is followed by its pixelmap; the world maps and replacement values come
    // after all the coordinates, again grouped by number, and the fields about the observation
    // close the record.
    EXPECT_EQ(field_names(r),
              (std::vector<std::string>{"direction0", "pixelmap0", "stokes1", "pixelmap1", "spectral2", "pixelmap2",
                                        "worldmap0", "worldreplace0", "pixelreplace0", "worldmap1",
                                        "worldreplace1", "pixelreplace1", "worldmap2", "worldreplace2",
                                        "pixelreplace2", "telescope", "observer", "obsdate", "pointingcenter",
                                        "telescopeposition"}));
    EXPECT_EQ(field_names(sub(r, "spectral2")),
              (std::vector<std::string>{"crval", "crpix", "cdelt", "wcs", "version", "system", "restfreq",
                                        "restfreqs", "velType", "nativeType", "velUnit", "waveUnit", "formatUnit",
                                        "unit", "name", "conversion"}));
    EXPECT_EQ(field_names(sub(r, "direction0")),
              (std::vector<std::string>{"system", "projection", "units", "projection_parameters", "axes",
                                        "conversionSystem", "longpole", "latpole", "crval", "crpix", "cdelt",
                                        "pc"}));
    EXPECT_EQ(field_names(sub(r, "stokes1")), (std::vector<std::string>{"axes", "pc", "crval", "crpix", "cdelt",
                                                                         "stokes"}));
    const TableRecord& wcs = sub(sub(r, "spectral2"), "wcs");
    EXPECT_EQ(*wcs.get("crval"), RecordValue(1.415e9));
    EXPECT_EQ(*wcs.get("crpix"), RecordValue(1.0));
    // The string has nine bytes, "FREQ" and five zero bytes. Without the explicit length the
    // expected value would stop after four and not compare equal.
    EXPECT_EQ(*wcs.get("ctype"), RecordValue(std::string("FREQ\0\0\0\0\0", 9)));
    const TableRecord& conversion = sub(sub(r, "spectral2"), "conversion");
    EXPECT_EQ(field_names(conversion), (std::vector<std::string>{"direction", "position", "epoch", "system"}));
    EXPECT_EQ(field_names(sub(conversion, "direction")), (std::vector<std::string>{"type", "refer", "m1", "m0"}));
    EXPECT_EQ(field_names(sub(conversion, "position")),
              (std::vector<std::string>{"type", "refer", "m2", "m1", "m0"}));
    EXPECT_EQ(*r.get("worldreplace0"), dbl({0.0, 0.0}));
    // The pixel maps are written as 32-bit integers, whereas the _image_axes that to_record adds
    // are 64-bit.
    EXPECT_EQ(*r.get("pixelmap2"), RecordValue(ArrayValue{{1}, std::vector<std::int32_t>{3}}));
    EXPECT_EQ(*sub(r, "direction0").get("pc"), RecordValue(ArrayValue{{2, 2}, std::vector<double>{1, 0, 0, 1}}));
}

// A spectral coordinate's rest frequency and frame go into its record and
// come back from it; the conversion layer takes the same frame, so that
// world values are not converted on the way.
TEST(CoordRecord, SpectralRestFrequencyAndFrame) {
    // The last two members are the rest frequency and the frame. The empty lists before them are
    // the Stokes names, axis names and units, which have to be spelled out to reach those two by
    // position.
    const Linear known{"spectral0", {1.4e9}, {0}, {1e6}, {1}, {0}, {}, {}, {}, 1420405751.7860003, "BARY"};
    const TableRecord r = CoordinateSystem::completed_record(std::vector<Coordinate>{known});
    const TableRecord& spectral = sub(r, "spectral0");
    EXPECT_EQ(*spectral.get("restfreq"), RecordValue(1420405751.7860003));
    EXPECT_EQ(*spectral.get("restfreqs"), dbl({1420405751.7860003}));
    EXPECT_EQ(*spectral.get("system"), RecordValue(std::string("BARY")));
    EXPECT_EQ(*sub(spectral, "conversion").get("system"), RecordValue(std::string("BARY")));
    const auto back = CoordinateSystem::from_record(r, 1);
    // The whole coordinate is compared, its name and empty lists included, so anything the record
    // adds by itself must not leak back into the model.
    EXPECT_EQ(std::get<Linear>(back.coordinates.at(0)), known);

    // Unknown, they are left to the defaults: no rest frequency, LSRK.
    const Linear unknown{"spectral0", {1.4e9}, {0}, {1e6}, {1}, {0}, {}};
    const TableRecord d = CoordinateSystem::completed_record(std::vector<Coordinate>{unknown});
    EXPECT_EQ(*sub(d, "spectral0").get("restfreq"), RecordValue(0.0));
    EXPECT_EQ(*sub(sub(d, "spectral0"), "conversion").get("system"), RecordValue(std::string("LSRK")));
    const CoordinateSystem read_back = CoordinateSystem::from_record(d, 1);
    // The way back is not exact here: the empty frame was written as LSRK and is read as LSRK, so
    // a default can no longer be told from a frame that was given.
    const auto& read = std::get<Linear>(read_back.coordinates.at(0));
    EXPECT_EQ(read.restfreq, 0);
    EXPECT_EQ(read.spectral_system, "LSRK");
}

TEST(CoordRecord, CompletedRecordFillsStokesNames) {
    // The coordinate carries no plane names, so the record takes them from the reference values as
    // codes: 2 is Q and 3 is U. The pc written is still a 1 x 1 matrix.
    Linear plain{"stokes0", {2.0, 3.0}, {0, 0}, {1, 1}, {1, 1}, {0, 1}, {}};
    const TableRecord r = CoordinateSystem::completed_record(std::vector<Coordinate>{plain});
    EXPECT_EQ(*sub(r, "stokes0").get("stokes"), strs({"Q", "U"}));
    EXPECT_EQ(*sub(r, "stokes0").get("pc"), RecordValue(ArrayValue{{1, 1}, std::vector<double>{1.0}}));
}

TEST(CoordRecord, ToRecordKeepsTheStoredRecordAndAddsImageAxes) {
    TableRecord r;
    r.set("direction0", direction_sub());
    r.set("pixelmap0", dbl({0.0, 1.0}));
    r.set("stokes1", linear_sub({1.0}));
    r.set("pixelmap1", dbl({2.0}));
    r.set("observer", "someone");
    const TableRecord out = CoordinateSystem::from_record(r, 4).to_record();
    // The expected record starts as a copy of the stored one, so fields unknown to the model, here
    // observer, must come through unchanged.
    TableRecord expected = r;
    TableRecord d = direction_sub();
    // With four axes, pixel axis p is NumPy axis 3 - p. The sky axes 0 and 1 give 3 and 2, listed
    // in rising order as {2, 3}, and Stokes on pixel axis 2 gives 1.
    d.set("_image_axes", ArrayValue{{2}, std::vector<std::int64_t>{2, 3}});
    expected.set("direction0", d);
    TableRecord s = linear_sub({1.0});
    s.set("_image_axes", ArrayValue{{1}, std::vector<std::int64_t>{1}});
    expected.set("stokes1", s);
    EXPECT_EQ(out, expected);
}

// Records built from coordinates read back to the same coordinates on the
// same axes, whatever names the coordinates carry and in whatever order
// their axes come.
TEST(CoordRecord, CompletedRecordsReadBackOnTheirOwnAxes) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, double>> axes;  // CTYPE, CRVAL
    };
    const Case cases[] = {
        {"RA DEC FREQ STOKES", {{"RA---SIN", 10}, {"DEC--SIN", 20}, {"FREQ", 1.4e9}, {"STOKES", 1}}},
        {"two linear axes", {{"X", 3}, {"Y", 4}}},
        {"two STOKES axes", {{"STOKES", 1}, {"STOKES", 4}}},
        {"STOKES before RA", {{"STOKES", 2}, {"RA---SIN", 10}, {"FREQ", 1e9}, {"DEC--SIN", 5}}},
    };
    for (const Case& c : cases) {
        FitsHeader h;
        for (std::size_t i = 0; i < c.axes.size(); ++i) {
            h.add(fmt::format("CTYPE{}", i + 1), CardValue{std::string(c.axes[i].first)});
            h.add(fmt::format("CRVAL{}", i + 1), CardValue{c.axes[i].second});
            // The steps differ from axis to axis so that exchanged axes would show. They also
            // decide what a STOKES axis becomes: with CRVAL 1, two planes and the step 3.5 of a
            // fourth axis the codes are 1 and 5, and as 5 has no name the axis is a plain linear
            // one. As first axis, with step 0.5, it gets the codes 1 and 2.
            h.add(fmt::format("CDELT{}", i + 1), CardValue{0.5 + static_cast<double>(i)});
            h.add(fmt::format("NAXIS{}", i + 1), CardValue{std::int64_t{2}});
        }
        const auto built = CoordinateSystem::from_fits(h, c.axes.size());
        const TableRecord record = CoordinateSystem::completed_record(built.coordinates);
        const auto back = CoordinateSystem::from_record(record, c.axes.size());
        ASSERT_EQ(back.coordinates.size(), built.coordinates.size()) << c.what;
        for (std::size_t k = 0; k < built.coordinates.size(); ++k) {
            EXPECT_EQ(pixel_axes(back.coordinates[k]), pixel_axes(built.coordinates[k])) << c.what << " " << k;
            if (const auto* l = std::get_if<Linear>(&built.coordinates[k])) {
                const auto& b = std::get<Linear>(back.coordinates[k]);
                EXPECT_EQ(b.crval, l->crval) << c.what;
                EXPECT_EQ(b.stokes, l->stokes) << c.what;
                // Six characters tell linear, stokes and spectral apart without the number, which
                // may differ: completed_record numbers the coordinates by position, from_fits does
                // not.
                EXPECT_EQ(b.name.substr(0, 6), l->name.substr(0, 6)) << c.what;
            }
        }
        // Conversion through the record agrees with the system it came from.
        std::vector<double> p(c.axes.size(), 1.0);
        EXPECT_EQ(back.to_world(p), built.to_world(p)) << c.what;
        // And the handed-out form names each coordinate's NumPy axes.
        const TableRecord handed = back.to_record();
        for (std::size_t k = 0; k < back.coordinates.size(); ++k)
            EXPECT_NE(sub(handed, coordinate_name(back.coordinates[k])).get("_image_axes"), nullptr) << c.what;
    }
}

TEST(CoordRecord, ToRecordOfABuiltSystemFindsPositionNamedRecords) {
    FitsHeader h;
    // FREQ lies on pixel axis 2 and STOKES on 3, the reverse of the default order. from_fits calls
    // them spectral2 and stokes1, but the record built here numbers them by position as spectral1
    // and stokes2, so to_record must look up the record's names to attach the axes.
    const char* ctypes[] = {"RA---SIN", "DEC--SIN", "FREQ", "STOKES"};
    for (int i = 0; i < 4; ++i) h.add(fmt::format("CTYPE{}", i + 1), CardValue{std::string(ctypes[i])});
    const auto cs = CoordinateSystem::from_fits(h, 4);
    const TableRecord r = cs.to_record();
    auto image_axes = [&](const char* name) { return *sub(r, name).get("_image_axes"); };
    EXPECT_EQ(image_axes("direction0"), RecordValue(ArrayValue{{2}, std::vector<std::int64_t>{2, 3}}));
    EXPECT_EQ(image_axes("spectral1"), RecordValue(ArrayValue{{1}, std::vector<std::int64_t>{1}}));
    EXPECT_EQ(image_axes("stokes2"), RecordValue(ArrayValue{{1}, std::vector<std::int64_t>{0}}));
    // The model keeps the names it was built with.
    EXPECT_EQ(coordinate_name(cs.coordinates[1]), "spectral2");
    EXPECT_EQ(coordinate_name(cs.coordinates[2]), "stokes1");
}

TEST(CoordRecord, LinearRecordsHoldWhatCasacoreRestoresThemFrom) {
    // The fifth axis of a default system, and a linear coordinate of two
    // named axes with their units and scales.
    const auto five = CoordinateSystem::completed_record(
        CoordinateSystem::default_for(std::vector<std::uint64_t>{3, 1, 1, 64, 128}).coordinates);
    // The coordinate has neither an axis name nor a unit of its own; the record still needs one
    // entry per axis, so it gets LINEAR and an empty unit.
    const TableRecord& l3 = sub(five, "linear3");
    EXPECT_EQ(field_names(l3), (std::vector<std::string>{"crval", "crpix", "cdelt", "pc", "axes", "units"}));
    EXPECT_EQ(*l3.get("pc"), RecordValue(ArrayValue{{1, 1}, std::vector<double>{1.0}}));
    EXPECT_EQ(*l3.get("axes"), RecordValue(ArrayValue{{1}, std::vector<std::string>{"LINEAR"}}));
    EXPECT_EQ(*l3.get("units"), RecordValue(ArrayValue{{1}, std::vector<std::string>{""}}));

    // The factors 2 and 0.5 become the diagonal of the matrix {2, 0, 0, 0.5} and are read back
    // from it. They differ from 1 and from each other, so a lost or exchanged factor breaks the
    // last comparison.
    const Linear two{"linear0", {1, 2}, {0, 5}, {3, 4}, {2, 0.5}, {0, 1}, {}, {"VOPT", "FELO"}, {"km/s", "m/s"}};
    const auto r = CoordinateSystem::completed_record(std::vector<Coordinate>{two});
    const TableRecord& l0 = sub(r, "linear0");
    EXPECT_EQ(*l0.get("pc"), RecordValue(ArrayValue{{2, 2}, std::vector<double>{2, 0, 0, 0.5}}));
    EXPECT_EQ(*l0.get("axes"), RecordValue(ArrayValue{{2}, std::vector<std::string>{"VOPT", "FELO"}}));
    EXPECT_EQ(*l0.get("units"), RecordValue(ArrayValue{{2}, std::vector<std::string>{"km/s", "m/s"}}));
    EXPECT_EQ(std::get<Linear>(CoordinateSystem::from_record(r, 2).coordinates.at(0)), two);
}

TEST(CoordRecord, SettersChangeOnlyWhatTheySet) {
    CoordinateSystem built = CoordinateSystem::default_for(std::vector<std::uint64_t>{1, 1, 4, 6});
    TableRecord stored = CoordinateSystem::completed_record(built.coordinates);
    stored.set("observer", "Karl Jansky");
    // sub gives a constant reference, so a nested field is changed in a copy that is then put back
    // under its name.
    TableRecord spectral = sub(stored, "spectral2");
    spectral.set("restfreq", 1420405751.786);
    stored.set("spectral2", spectral);
    CoordinateSystem cs = CoordinateSystem::from_record(stored, 4);

    using Field = CoordinateSystem::Field;
    // The outer list has one entry per coordinate, in their order. It may stop early: here the
    // direction is set and the others are left alone. In the next call the empty entries skip the
    // direction and Stokes to reach the spectral coordinate.
    EXPECT_TRUE(cs.set_field(Field::ReferencePixel, std::vector<std::vector<double>>{{3, 4}}));
    EXPECT_TRUE(cs.set_field(Field::ReferenceValue, std::vector<std::vector<double>>{{}, {}, {2e9}}));
    // Entries of the wrong length and values already held change nothing.
    EXPECT_FALSE(cs.set_field(Field::Increment, std::vector<std::vector<double>>{{1}, {1, 2}, {1000}}));

    EXPECT_EQ(std::get<Direction>(cs.coordinates[0]).crpix, (std::array<double, 2>{3, 4}));
    EXPECT_EQ(std::get<Linear>(cs.coordinates[2]).crval, std::vector<double>{2e9});
    ASSERT_TRUE(cs.record.has_value());
    TableRecord want = stored;
    TableRecord direction = sub(stored, "direction0");
    direction.set("crpix", ArrayValue{{2}, std::vector<double>{3, 4}});
    want.set("direction0", direction);
    // The spectral reference value stands twice in the record, as an array in the sub-record and
    // as a scalar in its wcs. Both have to change together, or a reader of one would disagree with
    // a reader of the other.
    spectral.set("crval", ArrayValue{{1}, std::vector<double>{2e9}});
    TableRecord wcs = sub(spectral, "wcs");
    wcs.set("crval", 2e9);
    spectral.set("wcs", wcs);
    want.set("spectral2", spectral);
    EXPECT_EQ(*cs.record, want);
    // Reading the edited record again must give the edited model, which shows that the setter kept
    // the two in step.
    EXPECT_EQ(CoordinateSystem::from_record(*cs.record, 4).coordinates, cs.coordinates);

    // A system without a stored record gets none.
    EXPECT_TRUE(built.set_field(Field::ReferencePixel, std::vector<std::vector<double>>{{0, 0}}));
    EXPECT_FALSE(built.record.has_value());
}
