#pragma once
// Calendar arithmetic on Modified Julian Dates (days since 1858-11-17 00:00).
// Pure functions that never fail: any input, however absurd (±inf, NaN,
// ±1e300, months and days out of range), gives a defined result. Floors and
// truncations of floats saturate at the limits of a signed 64-bit integer
// (NaN becomes 0) and the integer steps run in 128 bits, saturated at the end.

#include <cstdint>

namespace vornakel {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar; the
// MJD of the date is the result plus 40587. Months and days are not checked:
// day 30 of February counts on into March, month 13 is January of the next
// year.
std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day);

// The MJD of a calendar date in the calendar of its day: Julian before
// 1582-10-15, Gregorian from it on, so that mjd_ymd gives the date back.
// Months and days count on as for civil_days; which calendar applies is
// decided by the Gregorian reading (the ten days 1582-10-05 to 1582-10-14
// read as Julian dates, the same days as 1582-10-15 to 1582-10-24).
std::int64_t mjd_of_date(std::int64_t year, std::int64_t month, std::int64_t day);

struct CivilDate {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
};

// The calendar date of the whole day of `mjd` (its floor): Gregorian from
// 1582-10-15 on, Julian before.
CivilDate mjd_ymd(double mjd);

struct TimeOfDay {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    double second = 0;  // with its fraction
};

// The time of day of the fraction of `mjd`; a negative MJD counts from the
// start of its own day (-0.25 is 18:00).
TimeOfDay mjd_hms(double mjd);

// The ISO 8601 week number counted inside the calendar year of the date:
// days before the year's week 1 are week 0, and the last days of December
// that belong to week 1 of the next year are week 53.
std::int64_t mjd_yearweek(double mjd);

// floor(x) and trunc(x) as signed 64-bit integers, saturated; NaN gives 0.
std::int64_t saturating_floor(double x);
std::int64_t saturating_trunc(double x);

}  // namespace vornakel
