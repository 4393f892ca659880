/*
 * Builds direction, position and epoch measures in fixed units and converts them between reference
 * types. Components are first brought to radians, metres or days, and the conversions then work on
 * bare numbers. Turning a direction to or from the horizon needs a position and an epoch, which
 * must have been put into the frame beforehand; the position becomes a geodetic site and the epoch
 * is moved to UTC before the astrometry runs. Failures of the time scales are rethrown as
 * conversion errors, so callers of these conversions meet one error type for them.
 */
#include "core/quanta/measures.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/quanta/time_scale.hpp"

namespace vornakel {

namespace {

// Names accepted as a direction's reference. Being listed does not make a type convertible: apart
// from a conversion to itself, only J2000 and ICRS to or from AZEL and AZELGEO work.
constexpr std::string_view direction_refers[] = {
    "J2000", "JMEAN",   "JTRUE",         "APP",  "B1950",   "BMEAN", "BTRUE",
    "GALACTIC", "ECLIPTIC", "SUPERGALACTIC", "AZEL", "AZELGEO", "ICRS",  "APPARENT",
};

constexpr std::string_view epoch_refers[] = {
    "UTC", "TAI", "UT1", "UT2", "TDT", "TCG", "TDB", "TCD", "GMST", "GAST", "LAST", "LMST", "GMST1",
};
constexpr std::string_view sidereal_refers[] = {"GMST", "GAST", "LAST", "LMST", "GMST1"};

template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Both horizontal names take the same path and get the same numbers, as do the two equatorial
// names below.
bool is_horizontal(std::string_view refer) { return refer == "AZEL" || refer == "AZELGEO"; }
bool is_equatorial(std::string_view refer) { return refer == "J2000" || refer == "ICRS"; }

std::string_view message_format(MeasuresErrorKind kind) {
    switch (kind) {
        case MeasuresErrorKind::QuantityError: return "quantity error: {}";
        case MeasuresErrorKind::MissingFrame: return "missing frame information: {}";
        case MeasuresErrorKind::BadReference: return "bad reference type: {}";
        case MeasuresErrorKind::Conversion: return "conversion error: {}";
    }
    return "{}";
}

MeasuresError conversion(std::string_view detail) { return {MeasuresErrorKind::Conversion, detail}; }

Measure direction(std::string refer, double first, double second) {
    return {std::move(refer), {first, second, 0.0}, MeasureKind::Direction};
}

std::string_view kind_name(MeasureKind kind) {
    switch (kind) {
        case MeasureKind::Direction: return "direction";
        case MeasureKind::Position: return "position";
        case MeasureKind::Epoch: return "epoch";
    }
    return "measure";
}

// NaN and infinities would run through ERFA into a finite but meaningless
// answer (a NaN site lands on the pole), so they are refused up front.
void require_finite(const Measure& m, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(m.values[i]))
            throw qerr(fmt::format("{} {} has a non-finite component m{}: {}", kind_name(m.kind), m.refer, i,
                                   m.values[i]));
}

// Falls back to the day for any text other than "rad" and "m", so callers may pass only those two
// and "d". The units are parsed once, on first use, and the reference stays valid afterwards.
const Unit& unit_named(std::string_view text) {
    static const Unit rad = parse_unit("rad"), metre = parse_unit("m"), day = parse_unit("d");
    return text == "rad" ? rad : text == "m" ? metre : day;
}

}  // namespace

// The pattern is picked at run time from the kind, so fmt cannot check it at compile time and
// needs fmt::runtime.
MeasuresError::MeasuresError(MeasuresErrorKind kind, std::string_view detail)
    : KindError(kind, fmt::format(fmt::runtime(message_format(kind)), detail)) {}

MeasuresError qerr(std::string_view message) { return {MeasuresErrorKind::QuantityError, message}; }

Measure make_measure(MeasureKind kind, std::string refer, const std::array<MeasureComponent, 3>& components) {
    // A component without a unit fits any dimension, so a position with no units at all counts as
    // spherical unless it is ITRF.
    auto is = [&](std::size_t i, std::size_t dim) {
        const Unit* u = components[i].unit;
        return u == nullptr || u->is_exactly(dim);
    };
    const bool itrf = kind == MeasureKind::Position && refer == "ITRF";
    // Longitude, latitude and radius or height; for ITRF only when the units
    // say so, as a record without units holds X, Y, Z there.
    const bool spherical = kind == MeasureKind::Position && is(0, rad_dim) && is(1, rad_dim) && is(2, 0) &&
                           (!itrf || (components[0].unit && components[1].unit));
    std::array<std::string_view, 3> wanted{"rad", "rad", "m"};
    // A direction uses two components and an epoch one; the rest are ignored, even if they carry a
    // unit, and stay 0.
    std::size_t count = 3;
    if (kind == MeasureKind::Direction) count = 2;
    if (kind == MeasureKind::Epoch) {
        wanted[0] = "d";
        count = 1;
    }
    // Only ITRF has a Cartesian form. Any other position keeps rad, rad, m, so lengths in its
    // first two components are refused below.
    if (itrf && !spherical) wanted = {"m", "m", "m"};

    Measure m{std::move(refer), {}, kind};
    for (std::size_t i = 0; i < count; ++i) {
        const MeasureComponent& c = components[i];
        // A bare number is taken to be in the target unit already.
        if (c.unit == nullptr) {
            m.values[i] = c.value;
            continue;
        }
        const Unit& target = unit_named(wanted[i]);
        if (!c.unit->conforms(target))
            throw qerr(fmt::format("unit {} is not conforming to {}", target.text, c.unit->text));
        // Goes through the common base of both units: with a factor 1000 times the target's, 2
        // becomes 2000.
        m.values[i] = c.value * c.unit->factor / target.factor;
    }
    // ITRF is stored as X, Y, Z, so longitude, latitude and distance from the centre are turned
    // into them: longitude 90 degrees, latitude 0 and radius 6378137 m give Y = 6378137 and X and
    // Z about 0. WGS84 stays as angles and height.
    if (spherical && itrf) {
        const double lon = m.values[0], lat = m.values[1], radius = m.values[2];
        m.values = {radius * std::cos(lat) * std::cos(lon), radius * std::cos(lat) * std::sin(lon),
                    radius * std::sin(lat)};
    }
    return m;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string normalize_dir_refer(std::string_view text) {
    std::string upper = ascii_upper(text);
    if (!one_of(direction_refers, upper))
        throw MeasuresError(MeasuresErrorKind::BadReference, upper);
    return upper;
}

Site site_of(const Measure& position) {
    const auto& v = position.values;
    if (position.refer != "WGS84" && position.refer != "ITRF")
        throw MeasuresError(MeasuresErrorKind::BadReference, position.refer);
    require_finite(position, 3);
    if (position.refer == "WGS84") return {v[0], v[1], v[2]};
    // WGS84: a = 6378137 m, f = 1/298.257223563. ERFA handles the polar axis
    // itself (latitude +-pi/2, height |Z| minus the polar radius).
    double xyz[3] = {v[0], v[1], v[2]};
    Site site;
    // ERFA reports an error only for an impossible ellipsoid, which these constants rule out, so
    // the status is not read. The point (6378137, 0, 0) gives longitude, latitude and height 0.
    eraGc2gde(6378137.0, 1.0 / 298.257223563, xyz, &site.longitude, &site.latitude, &site.height);
    // Coordinates near the limit of a double overflow on the way.
    if (!std::isfinite(site.longitude) || !std::isfinite(site.latitude) || !std::isfinite(site.height))
        throw qerr(fmt::format("position ITRF ({}, {}, {}) m has no geodetic site", v[0], v[1], v[2]));
    return site;
}

// Only the identity is supported: ITRF to WGS84 or back throws BadReference, naming the target.
Measure convert_position(const Measure& m, std::string_view target) {
    std::string upper = ascii_upper(target);
    if ((upper == "ITRF" || upper == "WGS84") && m.refer == upper) return m;
    throw MeasuresError(MeasuresErrorKind::BadReference, upper);
}

bool is_epoch_refer(std::string_view name) { return one_of(epoch_refers, name); }

Measure convert_epoch(const Measure& m, std::string_view target) {
    std::string upper = ascii_upper(target);
    const double value = m.values[0];
    // The same reference returns the value unchecked, NaN included; finiteness is required only
    // where a computation follows.
    if (m.refer == upper) return {std::move(upper), {value, 0, 0}, MeasureKind::Epoch};
    const auto from = solar_time_scale(m.refer);
    const auto to = solar_time_scale(upper);
    if (from && to) {
        require_finite(m, 1);
        try {
            // The name is moved out before the conversion runs, so if that throws, the handler can
            // rely only on the exception.
            return {std::move(upper), {convert_time_scale(value, *from, *to), 0, 0}, MeasureKind::Epoch};
        } catch (const AstroError& e) {
            throw conversion(e.message());
        }
    }
    // Solar or sidereal epochs asked for in another sidereal scale get their own message; all
    // remaining pairs, such as sidereal to solar, are reported as a bad reference.
    if ((from || one_of(sidereal_refers, m.refer)) && one_of(sidereal_refers, upper))
        throw conversion("sidereal-time epoch conversion needs a position frame");
    throw MeasuresError(MeasuresErrorKind::BadReference, upper);
}

// Keeps at most one measure of each kind, a new one replacing the old. The argument is a copy, so
// erasing cannot destroy it even when it came from this list.
void Measures::do_frame(Measure m) {
    std::erase_if(list_, [&](const Measure& held) { return held.kind == m.kind; });
    list_.push_back(std::move(m));
}

// The reference points into the held list, so it must not be kept across a call of do_frame.
const Measure& Measures::require(MeasureKind kind, std::string_view missing) const {
    for (const Measure& m : list_)
        if (m.kind == kind) return m;
    throw MeasuresError(MeasuresErrorKind::MissingFrame, missing);
}

Measure Measures::convert_direction(const Measure& m, std::string_view target_text) const {
    std::string target = normalize_dir_refer(target_text);
    // An unchanged reference needs no frame and returns the measure as it is, before any check.
    if (target == m.refer) return m;
    // Exactly one side must be horizontal and the other equatorial. J2000 to ICRS and AZEL to
    // AZELGEO therefore fail here, before the frame is looked at.
    const bool to_horizontal = is_horizontal(target);
    if (to_horizontal && !is_equatorial(m.refer))
        throw conversion(fmt::format("{} -> {}: only J2000/ICRS direction inputs are supported", m.refer, target));
    if (!to_horizontal && !is_horizontal(m.refer))
        throw conversion(fmt::format("direction {} -> {} is not in the supported subset", m.refer, target));
    if (!to_horizontal && !is_equatorial(target))
        throw conversion(fmt::format("AZEL -> {}: only J2000/ICRS direction outputs are supported", target));

    require_finite(m, 2);
    const Measure& position = require(MeasureKind::Position, "position frame required for AZEL");
    const Measure& epoch_measure = require(MeasureKind::Epoch, "epoch frame required for AZEL");
    const Site site = site_of(position);
    require_finite(epoch_measure, 1);
    // The astrometry reads its epoch as UTC (and derives UT1 from it): an
    // epoch of another solar time scale is moved there first, and one the
    // time scales do not reach is refused rather than read as UTC.
    const auto scale = solar_time_scale(epoch_measure.refer);
    if (!scale)
        throw conversion(fmt::format("the frame epoch's reference {} does not convert to UTC for {}: only UTC, "
                                     "TAI, UT1 and UT2 epochs do",
                                     epoch_measure.refer, to_horizontal ? target : m.refer));
    try {
        const double epoch = convert_time_scale(epoch_measure.values[0], *scale, TimeScale::Utc);
        if (to_horizontal) {
            const AzEl h = j2000_to_azel(epoch, m.values[0], m.values[1], site);
            return direction(std::move(target), h.az, h.el);
        }
        const RaDec e = azel_to_j2000(epoch, m.values[0], m.values[1], site);
        return direction(std::move(target), e.ra, e.dec);
    } catch (const AstroError& e) {
        throw conversion(e.message());
    }
}

double Measures::posangle(const Measure& m0, const Measure& m1) const {
    if (m0.kind != MeasureKind::Direction || m1.kind != MeasureKind::Direction)
        throw conversion("posangle takes direction measures");
    // Only the second direction is converted, so the angle is measured in the first one's
    // reference; the frame is needed only when the two differ.
    const Measure other = m1.refer == m0.refer ? m1 : convert_direction(m1, m0.refer);
    const double a0 = m0.values[0], d0 = m0.values[1];
    const double a1 = other.values[0], d1 = other.values[1];
    // Towards the same direction the angle is 0 by definition; the formula
    // below would give atan2(0, x) with x rounding to either side of 0.
    if (a1 == a0 && d1 == d0) return 0.0;
    // The usual position-angle formula with both arguments divided by cos(d1), which is positive
    // away from the poles and leaves the angle alone. From (0, 0), a target at (0, 0.1) gives 0
    // and one at (0.1, 0) gives pi/2, so the angle grows from north towards increasing longitude,
    // within -pi to pi.
    return std::atan2(std::sin(a1 - a0), std::cos(d0) * std::tan(d1) - std::sin(d0) * std::cos(a1 - a0));
}

}  // namespace vornakel
