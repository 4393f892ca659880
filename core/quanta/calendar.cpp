/*
 * Turns calendar dates into Modified Julian Dates and splits an MJD into date, time of day and
 * week number. Dates become day counts by closed formulas, one Gregorian and one Julian, whose
 * years start on 1 March; the way back runs through a single Julian-day routine that serves both
 * the date and the week. Its 128-bit results are narrowed to 64 bits only at the end.
 */
#include "core/quanta/calendar.hpp"

#include "core/base/bytes.hpp"

#include <cmath>
#include <limits>

namespace vornakel {

namespace {

__extension__ typedef __int128 i128;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(i128 v) {
    if (v > i64_max) return i64_max;
    if (v < i64_min) return i64_min;
    return static_cast<std::int64_t>(v);
}

// Division in C++ rounds towards zero, so -1 / 400 would give 0; the floor, -1, keeps the year
// within its era at 0 to 399 for negative years too.
i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr i128 unix_epoch_mjd = 40587;
constexpr i128 gregorian_reform_mjd = -100840;  // 1582-10-15

// Days from 1970-01-01 in the proleptic Gregorian calendar, counted in
// 400-year eras.
i128 gregorian_days(i128 year, i128 month, i128 day) {
    const i128 y = month < 3 ? year - 1 : year;
    const i128 era = floor_div(y, 400);
    const i128 yoe = y - 400 * era;
    const i128 mp = month > 2 ? month - 3 : month + 9;
    // Five months from March span 153 days, which gives the days before the month: January has mp
    // 10 and (1530 + 2) / 5 = 306.
    const i128 doy = floor_div(153 * mp + 2, 5) + day;
    const i128 doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return 146097 * era + doe - 719469;
}

// Year, month and day as 128-bit integers: the Julian-day method with the
// Gregorian correction, floors taken in 64-bit floats as the method asks.
struct WideDate {
    i128 year, month, day;
};

WideDate wide_ymd(double mjd) {
    const i128 j = static_cast<i128>(saturating_floor(mjd)) + 2400001;
    i128 a = j;
    // Day 2299161 is 1582-10-15; earlier days skip the Gregorian correction and come out as Julian
    // dates.
    if (j > 2299160) {
        const double alpha_f = std::floor((static_cast<double>(j) - 1867216.25) / 36524.25);
        const i128 alpha = saturating_cast<std::int64_t>(alpha_f);
        a = j + 1 + alpha - static_cast<i128>(saturating_trunc(static_cast<double>(alpha) / 4));
    }
    const i128 b = a + 1524;
    const double bf = static_cast<double>(b);
    const i128 c = saturating_floor((bf - 122.1) / 365.25);
    const i128 d = saturating_floor(365.25 * static_cast<double>(c));
    const i128 e = saturating_floor(static_cast<double>(b - d) / 30.6001);
    const i128 day = b - d - saturating_floor(30.6001 * static_cast<double>(e));
    // Months run from March, so e of 14 or 15 means January or February: MJD 40587 has c = 6685
    // and e = 14, hence 1970-01-01.
    const i128 month = e < 14 ? e - 1 : e - 13;
    const i128 year = month <= 2 ? c - 4715 : c - 4716;
    return {year, month, day};
}

}  // namespace

std::int64_t saturating_floor(double x) { return saturating_cast<std::int64_t>(std::floor(x)); }
std::int64_t saturating_trunc(double x) { return saturating_cast<std::int64_t>(std::trunc(x)); }

std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day) {
    return saturate(gregorian_days(year, month, day));
}

std::int64_t mjd_of_date(std::int64_t year, std::int64_t month, std::int64_t day) {
    const i128 gregorian = gregorian_days(year, month, day) + unix_epoch_mjd;
    if (gregorian >= gregorian_reform_mjd) return saturate(gregorian);
    // Julian: 4-year cycles of 1,461 days counted from 1 March, so that the
    // leap day closes its cycle. The constant puts 1582-10-04 on the day
    // before the reform.
    const i128 y = month < 3 ? i128{year} - 1 : i128{year};
    const i128 cycle = floor_div(y, 4);
    const i128 yoc = y - 4 * cycle;
    const i128 mp = month > 2 ? i128{month} - 3 : i128{month} + 9;
    const i128 doy = floor_div(153 * mp + 2, 5) + day;
    return saturate(1461 * cycle + 365 * yoc + doy - 678884);
}

CivilDate mjd_ymd(double mjd) {
    const WideDate w = wide_ymd(mjd);
    return {saturate(w.year), saturate(w.month), saturate(w.day)};
}

TimeOfDay mjd_hms(double mjd) {
    // NaN and infinities make f NaN, which ends as hour 0, minute 0 and a NaN second.
    double f = mjd - std::trunc(mjd);
    if (f < 0) f += 1;
    const double s = 86400 * f;
    const std::int64_t hour = saturating_floor(s / 3600);
    const double rest = s - 3600 * static_cast<double>(hour);
    const std::int64_t minute = saturating_floor(rest / 60);
    return {hour, minute, rest - 60 * static_cast<double>(minute)};
}

std::int64_t mjd_yearweek(double mjd) {
    const WideDate w = wide_ymd(mjd);
    const bool leap = (w.year % 4 == 0 && w.year % 100 != 0) || w.year % 400 == 0;
    const i128 k = leap ? 1 : 2;
    // Day of the year: 1 March 2024 gives 91 - 1 + 1 - 30 = 61.
    const i128 n = 275 * w.month / 9 - k * ((w.month + 9) / 12) + w.day - 30;
    i128 weekday = (static_cast<i128>(saturating_floor(mjd)) + 2) % 7;
    if (weekday < 0) weekday += 7;
    // With Monday as 0, a 1 January on Thursday gives (1 - 3 + 9) / 7 = 1, on Friday (1 - 4 + 9) /
    // 7 = 0.
    return saturate((n - weekday + 9) / 7);
}

}  // namespace vornakel
