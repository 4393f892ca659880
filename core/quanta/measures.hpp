#pragma once
// The measures frame: at most one position, one epoch and one direction that
// say where and when an observation is made, and the direction conversions
// that need them (J2000/ICRS to AZEL/AZELGEO and back), the site of a stored
// position and the position angle between two directions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/quanta/astrometry.hpp"
#include "core/quanta/unit.hpp"

namespace vornakel {

enum class MeasureKind : std::uint8_t { Direction = 0, Position = 1, Epoch = 2 };

// One measure. Components by kind: a direction is longitude and latitude in
// radians (azimuth and elevation for AZEL and AZELGEO), 0; a WGS84 position
// is longitude and geodetic latitude in radians and height in metres, an ITRF
// position geocentric X, Y, Z in metres; an epoch is an MJD in days, 0, 0.
struct Measure {
    std::string refer;  // the reference name exactly as stored
    std::array<double, 3> values{};
    MeasureKind kind = MeasureKind::Direction;
};

enum class MeasuresErrorKind {
    QuantityError,  // "quantity error: {}"
    MissingFrame,   // "missing frame information: {}"
    BadReference,   // "bad reference type: {}"
    Conversion,     // "conversion error: {}"
};

class MeasuresError : public KindError<MeasuresErrorKind> {
public:
    // `detail` is put unchanged into the message of the kind.
    MeasuresError(MeasuresErrorKind kind, std::string_view detail);
};

// A failed unit conversion's message as a QuantityError.
MeasuresError qerr(std::string_view message);

// One component of a measure as a caller gives it: a value and its unit, or
// no unit for a value already in the unit the measure holds.
struct MeasureComponent {
    double value = 0;
    const Unit* unit = nullptr;
};

// The measure of `kind` with `refer` kept as given, its components converted
// to the units the measure holds: radians for a direction, days for an
// epoch (its first component only), and for a position metres when the
// refer is exactly "ITRF", else radians, radians and metres. A position whose
// first two components are angles and third a length is longitude, latitude
// and radius: geocentric for ITRF (turned into X, Y, Z), geodetic longitude,
// latitude and height for any other refer. A unit that does not convert
// throws QuantityError "unit {wanted} is not conforming to {given}", as
// Quantity::value_in words it.
Measure make_measure(MeasureKind kind, std::string refer, const std::array<MeasureComponent, 3>& components);

// ASCII letters upper-cased, every other byte left alone.
std::string ascii_upper(std::string_view text);

// The canonical (upper-case) form of one of the 14 direction reference
// names; anything else throws BadReference carrying the upper-cased text.
std::string normalize_dir_refer(std::string_view text);

// The WGS84 site of a position measure: a WGS84 position as it is, an ITRF
// one converted from geocentric metres. Any other refer (compared exactly)
// throws BadReference carrying it; a component that is not finite, or a site
// that comes out so, throws QuantityError.
Site site_of(const Measure& position);

// A position measure in the `target` reference (upper-cased here): only to
// its own reference (ITRF to ITRF, WGS84 to WGS84); anything else throws
// BadReference carrying the upper-cased target.
Measure convert_position(const Measure& m, std::string_view target);

// Whether `name` (upper case) is one of the 13 epoch reference names.
bool is_epoch_refer(std::string_view name);

// An epoch measure in the `target` reference (upper-cased here). The same
// reference keeps the value; among UTC, TAI, UT1 and UT2 the time-scale
// offsets are applied (an epoch that is not finite throws QuantityError, a
// failing step Conversion with the AstroError's message); a sidereal target
// throws Conversion
// "sidereal-time epoch conversion needs a position frame"; anything else
// throws BadReference carrying the upper-cased target.
Measure convert_epoch(const Measure& m, std::string_view target);

class Measures {
public:
    // Records `m`, replacing the measure of its kind; the newest is last.
    void do_frame(Measure m);

    // `m` (a direction) in the `target` reference. Between the equatorial
    // (J2000, ICRS) and horizontal (AZEL, AZELGEO) references it needs the
    // frame's position and epoch; the two names of each pair are treated
    // alike. The epoch is converted to UTC from its own reference (UTC, TAI,
    // UT1 or UT2, compared exactly); any other reference throws Conversion
    // naming it. A direction, epoch or site component that is not finite
    // throws QuantityError before anything is converted. Throws
    // MeasuresError; the frame is never changed.
    Measure convert_direction(const Measure& m, std::string_view target) const;

    // The position angle at m0 towards m1 (radians, from north through
    // east); m1 is first converted to the reference of m0 when it differs.
    double posangle(const Measure& m0, const Measure& m1) const;

    const std::vector<Measure>& measures() const noexcept { return list_; }

private:
    const Measure& require(MeasureKind kind, std::string_view missing) const;

    std::vector<Measure> list_;
};

}  // namespace vornakel
