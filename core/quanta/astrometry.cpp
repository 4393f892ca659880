#include "core/quanta/astrometry.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/quanta/time_scale.hpp"

namespace vornakel {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double deg_to_rad = 0.017453292519943295;

// [0, 2pi) by fmod, plus 2pi when negative.
double wrap_two_pi(double a) {
    a = std::fmod(a, two_pi);
    return a < 0 ? a + two_pi : a;
}

}  // namespace

AstroError::AstroError(int status)
    : KindError(AstroErrorKind::TimeScale, fmt::format("time scale conversion failed (status {})", status)),
      status_(status) {}

JulianDate utc_julian_date(double mjd) {
    if (!std::isfinite(mjd)) throw AstroError(-1);
    const double day = std::floor(mjd);
    return {day + 2400000.5, mjd - day};
}

void earth_kepler(double mjd, double pv[2][3]) {
    const double t = (mjd - 51544.5) / 36525;
    const double a = 1.00000261 + 0.00000562 * t;
    const double e = 0.01671123 - 0.00004392 * t;
    const double incl = -0.01294668 * t * deg_to_rad;
    const double mean_longitude = 100.46457166 + 35999.37244981 * t;
    const double perihelion = 102.93768193 + 0.32327364 * t;  // the node is 0: this is also omega

    double m = std::fmod(mean_longitude - perihelion, 360.0);
    if (m < 0) m += 360;
    m *= deg_to_rad;
    double ea = m;
    for (int i = 0; i < 4; ++i) ea = wrap_two_pi(ea - (ea - e * std::sin(ea) - m) / (1 - e * std::cos(ea)));

    const double sin_e = std::sin(ea), cos_e = std::cos(ea);
    const double root = std::sqrt(1 - e * e);
    const double x_orb = a * (cos_e - e);
    const double y_orb = a * root * sin_e;
    constexpr double gm = 0.0002959122082855911;  // au^3/day^2, the Gaussian constant squared
    const double n = std::sqrt(gm / (a * a * a));
    const double denom = 1 - e * cos_e;
    const double vx_orb = -n * a * sin_e / denom;
    const double vy_orb = n * a * root * cos_e / denom;

    const double omega = perihelion * deg_to_rad;
    const double cw = std::cos(omega), sw = std::sin(omega);
    const double ci = std::cos(incl), si = std::sin(incl);
    // Obliquity of the J2000 ecliptic, 84381.448 arcseconds.
    constexpr double ce = 0.9174820620699532, se = 0.39777715593013446;
    auto to_equator = [&](double xo, double yo, double out[3]) {
        const double x = cw * xo - sw * yo;
        const double in_plane = sw * xo + cw * yo;
        const double y = ci * in_plane;
        const double z = si * in_plane;
        out[0] = x;
        out[1] = ce * y - se * z;
        out[2] = se * y + ce * z;
    };
    to_equator(x_orb, y_orb, pv[0]);
    to_equator(vx_orb, vy_orb, pv[1]);
}

eraASTROM apco_astrom(double mjd, const Site& site) {
    const JulianDate utc = utc_julian_date(mjd);
    // TT and UT1 as the UTC day with its fraction moved by the offsets of
    // that moment. The fraction is UTC seconds over 86,400, as the epoch
    // conversions read it, so that a day ending with a leap second is not
    // stretched into UT1 (ERFA's UTC routines would read it as 86,401 s).
    const UtcOffsets offsets = utc_offsets(mjd);
    const EopValues& eop = offsets.eop;
    double tt1, tt2;
    eraTaitt(utc.day, utc.fraction + offsets.tai_minus_utc / 86400, &tt1, &tt2);
    const double ut11 = utc.day, ut12 = utc.fraction + eop.dut1 / 86400;

    double npb[3][3], x, y;
    eraPnm06a(tt1, tt2, npb);
    eraBpn2xy(npb, &x, &y);
    const double s = eraS06(tt1, tt2, x, y);
    const double theta = eraEra00(ut11, ut12);
    const double sp = eraSp00(tt1, tt2);

    double earth[2][3];
    earth_kepler(mjd, earth);
    eraASTROM astrom;
    eraApco(tt1, tt2, earth, earth[0], x, y, s, theta, site.longitude, site.latitude, site.height, eop.xp,
            eop.yp, sp, 0.0, 0.0, &astrom);
    return astrom;
}

AzEl j2000_to_azel(double mjd, double ra, double dec, const Site& site) {
    eraASTROM astrom = apco_astrom(mjd, site);
    double ri, di, aob, zob, hob, dob, rob;
    eraAtciq(ra, dec, 0.0, 0.0, 0.0, 0.0, &astrom, &ri, &di);
    eraAtioq(ri, di, &astrom, &aob, &zob, &hob, &dob, &rob);
    double az = wrap_two_pi(aob);
    if (az > pi) az -= two_pi;
    return {az, pi / 2 - zob};
}

RaDec azel_to_j2000(double mjd, double az, double el, const Site& site) {
    eraASTROM astrom = apco_astrom(mjd, site);
    double ri, di, rc, dc;
    eraAtoiq("A", wrap_two_pi(az), pi / 2 - el, &astrom, &ri, &di);
    eraAticq(ri, di, &astrom, &rc, &dc);
    return {rc, dc};
}

}  // namespace vornakel
