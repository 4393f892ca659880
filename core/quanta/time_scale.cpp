#include "core/quanta/time_scale.hpp"

#include <cmath>

#include "core/quanta/astrometry.hpp"
#include "core/quanta/eop.hpp"

namespace vornakel {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double seconds_per_day = 86400;

// Back from a two-part Julian date whose first part holds the whole day.
double to_mjd(double day, double fraction) { return (day - 2400000.5) + fraction; }

void check(int status) {
    if (status < 0) throw AstroError(status);
}

double utc_to(double utc, TimeScale to) {
    const JulianDate jd = utc_julian_date(utc);
    double a, b;
    switch (to) {
        case TimeScale::Utc: return utc;
        case TimeScale::Tai: check(eraUtctai(jd.day, jd.fraction, &a, &b)); return to_mjd(a, b);
        case TimeScale::Ut1:
        case TimeScale::Ut2: {
            check(eraUtcut1(jd.day, jd.fraction, eop_lookup(utc).dut1, &a, &b));
            const double ut1 = to_mjd(a, b);
            return to == TimeScale::Ut1 ? ut1 : ut1 + ut2_minus_ut1(ut1) / seconds_per_day;
        }
    }
    return utc;
}

// UT1 to UTC with UT1-UTC taken at the UTC date, which is only known once
// the conversion is done: a first pass with the value at the UT1 date, a
// second with the value at the UTC date that pass gave.
double ut1_to_utc(double ut1) {
    const JulianDate jd = utc_julian_date(ut1);
    double a, b;
    check(eraUt1utc(jd.day, jd.fraction, eop_lookup(ut1).dut1, &a, &b));
    check(eraUt1utc(jd.day, jd.fraction, eop_lookup(to_mjd(a, b)).dut1, &a, &b));
    return to_mjd(a, b);
}

double to_utc(double mjd, TimeScale from) {
    switch (from) {
        case TimeScale::Utc: return mjd;
        case TimeScale::Tai: {
            const JulianDate jd = utc_julian_date(mjd);
            double a, b;
            check(eraTaiutc(jd.day, jd.fraction, &a, &b));
            return to_mjd(a, b);
        }
        case TimeScale::Ut1: return ut1_to_utc(mjd);
        case TimeScale::Ut2: {
            // The seasonal term varies by well under a microsecond over its
            // own size, so one refinement of the date it is taken at suffices.
            const double guess = mjd - ut2_minus_ut1(mjd) / seconds_per_day;
            return ut1_to_utc(mjd - ut2_minus_ut1(guess) / seconds_per_day);
        }
    }
    return mjd;
}

}  // namespace

std::optional<TimeScale> solar_time_scale(std::string_view name) {
    if (name == "UTC") return TimeScale::Utc;
    if (name == "TAI") return TimeScale::Tai;
    if (name == "UT1") return TimeScale::Ut1;
    if (name == "UT2") return TimeScale::Ut2;
    return std::nullopt;
}

double ut2_minus_ut1(double mjd) {
    const double t = 2000 + (mjd - 51544.03) / 365.2422;  // Besselian year
    const double a = two_pi * t;
    return 0.022 * std::sin(a) - 0.012 * std::cos(a) - 0.006 * std::sin(2 * a) + 0.007 * std::cos(2 * a);
}

double convert_time_scale(double mjd, TimeScale from, TimeScale to) {
    if (!std::isfinite(mjd)) throw AstroError(-1);
    if (from == to) return mjd;
    return utc_to(to_utc(mjd, from), to);
}

}  // namespace vornakel
