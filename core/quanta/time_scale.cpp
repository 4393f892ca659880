#include "core/quanta/time_scale.hpp"

#include <algorithm>
#include <cmath>

#include "core/quanta/astrometry.hpp"

namespace vornakel {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double seconds_per_day = 86400;

// Seconds by which `scale` is ahead of UTC at the UTC epoch the offsets were
// taken at.
double ahead_of_utc(TimeScale scale, const UtcOffsets& at, double utc) {
    switch (scale) {
        case TimeScale::Utc: return 0;
        case TimeScale::Tai: return at.tai_minus_utc;
        case TimeScale::Ut1: return at.eop.dut1;
        // The seasonal term moves by a few nanoseconds at most over the
        // second between the UTC and UT1 dates it could be taken at.
        case TimeScale::Ut2: return at.eop.dut1 + ut2_minus_ut1(utc);
    }
    return 0;
}

// The UTC epoch at which `scale` reads `mjd`. The offsets are taken at the
// UTC date, known only once the answer is, so a guess is refined. Both
// offsets step at a leap second's midnight, and the epochs of the scale
// that fall into the step (the leap second itself) have no UTC reading of
// their own: two guesses on either side of a midnight mean that, and the
// answer is the midnight, after which UTC goes on.
double utc_reading(double mjd, TimeScale scale) {
    if (scale == TimeScale::Utc) return mjd;
    double utc = mjd - ahead_of_utc(scale, utc_offsets(mjd), mjd) / seconds_per_day;
    for (int pass = 0; pass < 2; ++pass) {
        const double next = mjd - ahead_of_utc(scale, utc_offsets(utc), utc) / seconds_per_day;
        if (std::floor(next) != std::floor(utc)) return std::max(std::floor(next), std::floor(utc));
        utc = next;
    }
    return utc;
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

UtcOffsets utc_offsets(double utc) {
    if (!std::isfinite(utc)) throw AstroError(-1);
    const double day = std::floor(utc);
    int year, month, mday;
    double rest;
    if (eraJd2cal(2400000.5, day, &year, &month, &mday, &rest) != 0) throw AstroError(-1);
    double dat = 0;
    // The fraction matters only before 1972, when UTC ran at its own rate.
    if (const int status = eraDat(year, month, mday, utc - day, &dat); status < 0) throw AstroError(status);
    return {dat, eop_lookup(utc)};
}

double convert_time_scale(double mjd, TimeScale from, TimeScale to) {
    if (!std::isfinite(mjd)) throw AstroError(-1);
    if (from == to) return mjd;
    const double utc = utc_reading(mjd, from);
    if (to == TimeScale::Utc) return utc;
    // Both offsets from the one UTC reading: an epoch inside a leap second
    // (read as the midnight after it) keeps moving in step between TAI and
    // UT1 instead of stopping with UTC.
    const UtcOffsets at = utc_offsets(utc);
    return mjd + (ahead_of_utc(to, at, utc) - ahead_of_utc(from, at, utc)) / seconds_per_day;
}

}  // namespace vornakel
