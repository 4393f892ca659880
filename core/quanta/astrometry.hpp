#pragma once
// Astrometry for the measures frame: ICRS right ascension and declination to
// observed azimuth and elevation for a site and a UTC epoch, and back, through
// ERFA (the IAU SOFA routines) with the shipped Earth-orientation series. The
// Earth's orbit comes from a Keplerian model instead of ERFA's ephemeris, and
// no refraction is applied. Nothing is cached: every call runs the whole
// set-up for its epoch and site.

#include <erfa.h>

#include "core/base/error.hpp"

namespace vornakel {

enum class AstroErrorKind {
    TimeScale,  // "time scale conversion failed (status {})"
};

// A failed time-scale step, with ERFA's (negative) status; -1 also stands for
// an epoch that is not a finite number, refused before any ERFA call.
class AstroError : public KindError<AstroErrorKind> {
public:
    explicit AstroError(int status);
    int status() const noexcept { return status_; }

private:
    int status_;
};

// An observing site on the WGS84 ellipsoid.
struct Site {
    double longitude = 0;  // radians, east positive
    double latitude = 0;   // geodetic, radians
    double height = 0;     // metres above the ellipsoid
};

// The UTC epoch (MJD) as ERFA's two-part Julian date: the whole day plus
// 2400000.5, then the fraction. Throws AstroError(-1) for NaN and infinities,
// which would reach float-to-integer casts inside ERFA.
struct JulianDate {
    double day = 0;
    double fraction = 0;
};
JulianDate utc_julian_date(double mjd);

// The Earth's barycentric position (au) and velocity (au/day) at the UTC
// epoch, from mean Keplerian elements referred to the J2000 ecliptic and
// rotated to the equator; the Sun is taken to sit at the barycentre.
void earth_kepler(double mjd, double pv[2][3]);

// ERFA's star-independent astrometry parameters for the epoch and site, with
// polar motion and UT1-UTC from the Earth-orientation series and refraction
// constants of zero. Throws AstroError.
eraASTROM apco_astrom(double mjd, const Site& site);

struct AzEl {
    double az = 0;  // from north through east, in (-pi, pi]
    double el = 0;  // above the horizon, negative below it
};

struct RaDec {
    double ra = 0;  // in [0, 2pi)
    double dec = 0;
};

// Throw AstroError for an epoch outside the time scales' range.
AzEl j2000_to_azel(double mjd, double ra, double dec, const Site& site);
RaDec azel_to_j2000(double mjd, double az, double el, const Site& site);

}  // namespace vornakel
