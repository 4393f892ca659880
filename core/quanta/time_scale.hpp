#pragma once
// Epochs moved between the solar time scales UTC, TAI, UT1 and UT2, as
// Modified Julian Dates: UTC and TAI differ by the leap seconds, UT1 by
// UT1-UTC from the shipped Earth-orientation series, and UT2 by the
// conventional seasonal variation of the Earth's rotation added to UT1.
//
// A UTC MJD's fraction is its seconds of the day over 86,400, also on a day
// with a leap second: the leap second itself has no UTC reading, and TAI -
// UTC is the whole count of seconds of the date. (ERFA's own UTC routines,
// and programs built on them, stretch such a day to 86,401 s: their MJD of
// the same instant reads up to 1 s less late on that day.) TAI -> UTC takes
// the offset of the UTC instant it lands on, so the TAI seconds just after
// the midnight that follows a leap second are still the old offset away.

#include <optional>
#include <string_view>

#include "core/quanta/eop.hpp"

namespace vornakel {

enum class TimeScale { Utc, Tai, Ut1, Ut2 };

// "UTC", "TAI", "UT1" or "UT2", compared exactly.
std::optional<TimeScale> solar_time_scale(std::string_view name);

// UT2 - UT1 in seconds at the MJD.
double ut2_minus_ut1(double mjd);

struct UtcOffsets {
    double tai_minus_utc = 0;  // seconds, from ERFA's table of leap seconds (0 before 1960)
    EopValues eop;             // eop.dut1 is UT1 - UTC
};

// The offsets at the UTC epoch `utc`. Throws AstroError: status -1 for an
// epoch that is not finite or outside ERFA's calendar, else ERFA's status.
UtcOffsets utc_offsets(double utc);

// The epoch `mjd` in scale `from` expressed in scale `to`. Throws AstroError:
// status -1 for an epoch that is not finite, else ERFA's status of the failing
// step (an epoch outside the range ERFA's calendar accepts).
double convert_time_scale(double mjd, TimeScale from, TimeScale to);

}  // namespace vornakel
