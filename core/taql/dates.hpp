#pragma once
// TaQL's date, time and angle functions. TaQL has no date or angle type: a
// date is a Modified Julian Date in days (a number, or a date text such as
// "2000-01-01T12:00"), an angle a number of radians. The calendar arithmetic
// is the quanta calendar's.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/taql/value.hpp"

namespace vornakel::taql {

enum class DateFn : std::uint8_t {
    Mjd,       // MJD, DATETIME, MJDTODATE
    Date,      // DATE
    Time,      // TIME
    Year,      // YEAR
    Month,     // MONTH
    Day,       // DAY
    Week,      // WEEK
    Weekday,   // WEEKDAY, DOW
    CWeekday,  // CWEEKDAY, CDOW
    CMonth,    // CMONTH
    CDate,     // CDATE
    CTime,     // CTIME
    CDateTime, // CDATETIME, CTOD
    Hms,       // HMS
    Dms,       // DMS
    Hdms,      // HDMS
};

// Calls the date or angle function `fn`; `name` is the name it was called by
// (for messages). Throws TaqlError (Eval).
TqValue date_func(DateFn fn, std::string_view name, std::span<const TqValue> args);

// The MJD a value stands for: an Int or a Float is one, a Str is read as a
// date text ("2000-01-01", "2000/1/1 12:00", "2000-01-01T06:30:15.5").
double date_arg(const TqValue& value);

// An angle as a time of day, wrapped into one turn: 12h00m00.000. NaN and
// the infinities read "nan", "inf" and "-inf".
std::string hms_str(double radians);
// An angle in degrees with its sign: +057d17m44.806; NaN and the infinities
// as hms_str. The date texts (CDATE, CTIME, CDATETIME, CMONTH, CWEEKDAY) of
// such an MJD read the same.
std::string dms_str(double radians);

}  // namespace vornakel::taql
