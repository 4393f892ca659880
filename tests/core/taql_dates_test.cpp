// TaQL date, time and angle functions: date texts, calendar fields and
// texts, sexagesimal angles and their rounding.

#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "core/quanta/calendar.hpp"
#include "core/taql/dates.hpp"
#include "taql_call_support.hpp"

using namespace taql_test;

namespace {
constexpr double kPi = std::numbers::pi;
}  // namespace

// Dates are counted in days from 1858-11-17, with the time of day as the fraction: 2000-01-01 is
// 51544, 06:00 adds 0.25 and 43.2 seconds add 43.2 / 86400 = 0.0005. The day is checked against 31
// and not against its month, so 2021-02-31 is three days past 28 February, day 59276. 1582-10-04
// and 1582-10-15 are neighbouring days, -100841 and -100840.
TEST(TaqlDates, DateTexts) {
    // A refusal names the field (year, month, day, hour or minute) when its text cannot be read as
    // a number. A number out of range, a wrong count of parts and bad seconds give the message
    // without a field. A tab does not part the date from the time, so in "2000-01-01\t12:00" the
    // day is what fails.
    check_calls({
        {"MJD", {S("2000-01-01")}, "Float(51544.0)"},
        {"MJD", {S(" 2000-01-01 ")}, "Float(51544.0)"},
        {"MJD", {S("\xe3\x80\x80\t2000-01-01\n")}, "Float(51544.0)"},
        {"MJD", {S("2000-01-01 06:00")}, "Float(51544.25)"},
        {"MJD", {S("2000/1/1 12:00")}, "Float(51544.5)"},
        {"MJD", {S("2000-01-01T12:00:00")}, "Float(51544.5)"},
        {"MJD", {S("2000/01-01T06")}, "Float(51544.25)"},
        {"MJD", {S("2000-01-01  T  06")}, "Float(51544.25)"},
        {"MJD", {S("2000-01-01 12:00 junk")}, "Float(51544.5)"},
        {"MJD", {S("2000-01-01 00:00:43.2")}, "Float(51544.0005)"},
        {"MJD", {S("2000-01-01 00:00:1e1")}, "Float(51544.00011574074)"},
        {"MJD", {S("+2000-+1-01")}, "Float(51544.0)"},
        {"MJD", {S("2021-02-31")}, "Float(59276.0)"},  // counts on into March
        {"DATETIME", {S("1582-10-15")}, "Float(-100840.0)"},
        // Before the reform dates are Julian, both ways.
        {"DATETIME", {S("1582-10-04")}, "Float(-100841.0)"},
        {"MJD", {S("1500-03-01")}, "Float(-131008.0)"},
        {"CDATE", {S("1500-02-29")}, "Str(\"29-Feb-1500\")"},
        {"MJD", {S("2000-01-01T24:00")}, "TaQL error: invalid date string \"2000-01-01T24:00\""},
        {"MJD", {S("2000-01-01 12:60")}, "TaQL error: invalid date string \"2000-01-01 12:60\""},
        {"MJD", {S("2000-13-01")}, "TaQL error: invalid date string \"2000-13-01\""},
        {"MJD", {S("2000-00-01")}, "TaQL error: invalid date string \"2000-00-01\""},
        {"MJD", {S("2000-01-32")}, "TaQL error: invalid date string \"2000-01-32\""},
        {"MJD", {S("2000-01")}, "TaQL error: invalid date string \"2000-01\""},
        {"MJD", {S("2000-01-01-01")}, "TaQL error: invalid date string \"2000-01-01-01\""},
        {"MJD", {S("-2000-01-01")}, "TaQL error: invalid date string \"-2000-01-01\""},
        {"MJD", {S(" \t ")}, "TaQL error: invalid date string \" \\t \""},
        {"MJD", {S("TT")}, "TaQL error: invalid date string \"TT\""},
        {"MJD", {S("2000-xx-01")}, "TaQL error: invalid date string \"2000-xx-01\": month"},
        {"MJD", {S("y\"2k-01-01")}, "TaQL error: invalid date string \"y\\\"2k-01-01\": year"},
        {"MJD", {S("2000-01-")}, "TaQL error: invalid date string \"2000-01-\": day"},
        {"MJD", {S("99999999999999999999-01-01")},
         "TaQL error: invalid date string \"99999999999999999999-01-01\": year"},
        {"MJD", {S("2000-01-01\t12:00")}, "TaQL error: invalid date string \"2000-01-01\\t12:00\": day"},
        {"MJD", {S("2000-01-01 x")}, "TaQL error: invalid date string \"2000-01-01 x\": hour"},
        {"MJD", {S("2000-01-01 12:")}, "TaQL error: invalid date string \"2000-01-01 12:\": minute"},
        {"MJD", {S("2000-01-01 12:00:x")}, "TaQL error: invalid date string \"2000-01-01 12:00:x\""},
        {"MJD", {S("2000-01-01 1:2:3:4")}, "TaQL error: invalid date string \"2000-01-01 1:2:3:4\""},
        {"MJD", {S("2000-01-01 12:00:NaN")}, "TaQL error: invalid date string \"2000-01-01 12:00:NaN\""},
        {"MJD", {S("2000-01-01 12:00:inf")}, "TaQL error: invalid date string \"2000-01-01 12:00:inf\""},
        {"MJD", {S("2000-01-01 12:00:60")}, "TaQL error: invalid date string \"2000-01-01 12:00:60\""},
        {"MJD", {B(true)}, "TaQL error: date/time on non-date Bool(true)"},
        {"MJD", {A({})}, "TaQL error: date/time on non-date Arr([])"},
        {"MJD", {I(1), I(2)}, "TaQL error: MJD expects 1 argument(s), got 2"},
        {"CDATE", {}, "TaQL error: CDATE expects 1 argument(s), got 0"},
        {"MJD", {I(-3)}, "Float(-3.0)"},
    });
}

TEST(TaqlDates, CalendarFields) {
    // The day is the floor of the number, not its whole part: -0.25 lies on day -1 and -7.5 on day
    // -8, a Tuesday. TIME gives the fraction in radians, so 0.75 of a day is 1.5 pi. For -1e-20
    // the fraction rounds to a whole day in a double, which must come out as 0 and not as 2 pi.
    // WEEK stays within the date's own year: 2014-12-29 is in week 53 although it shares a
    // Monday-to-Sunday week with 2015-01-01, and days before a year's first week give 0.
    check_calls({
        {"YEAR", {S("2000-01-01")}, "Int(2000)"},
        {"MONTH", {I(51544)}, "Int(1)"},
        {"DAY", {F(51544.99)}, "Int(1)"},
        {"WEEK", {I(57023)}, "Int(1)"},   // 2015-01-01, a Thursday
        {"WEEK", {I(57020)}, "Int(53)"},  // 2014-12-29
        {"WEEK", {I(57388)}, "Int(0)"},   // 2016-01-01
        {"WEEKDAY", {I(0)}, "Int(3)"},
        {"CWEEKDAY", {I(0)}, "Str(\"Wed\")"},
        {"DOW", {I(-1)}, "Int(2)"},
        {"CDOW", {F(-7.5)}, "Str(\"Tue\")"},
        {"DATE", {F(51544.75)}, "Float(51544.0)"},
        {"DATE", {F(-0.25)}, "Float(-1.0)"},
        {"TIME", {F(51544.75)}, "Float(4.71238898038469)"},
        {"TIME", {F(-0.25)}, "Float(4.71238898038469)"},
        {"TIME", {S("2000-01-01 12:00")}, "Float(3.141592653589793)"},
        {"TIME", {F(-1e-20)}, "Float(0.0)"},
        {"MJDTODATE", {F(51544.75)}, "Float(51544.75)"},
        // The Gregorian switch: the day before is a Julian date.
        {"CDATE", {I(-100840)}, "Str(\"15-Oct-1582\")"},
        {"CDATE", {I(-100841)}, "Str(\"04-Oct-1582\")"},
        {"CDATE", {I(0)}, "Str(\"17-Nov-1858\")"},
        {"CDATE", {S("0001-01-01")}, "Str(\"01-Jan-0001\")"},  // Julian both ways
        {"CMONTH", {S("2021-12-05")}, "Str(\"Dec\")"},
        {"CMONTH", {F(kNan)}, "Str(\"nan\")"},
        {"CMONTH", {F(1e300)}, "TaQL error: date out of range: Float(1e300)"},
        {"CDATE", {F(-kInf)}, "Str(\"-inf\")"},
    });
}

TEST(TaqlDates, TimeTexts) {
    // The fraction of a day that ends 0.4 ms before midnight. At three decimals 86399.9996 seconds
    // round to 86400.000, which has to carry into the next day.
    const double almost_midnight = (86400 - 0.0004) / 86400;
    // The rounding cases lie on both sides of half a millisecond: 59.9996 seconds become a full
    // minute, while 59.9994 stay at 59.999. CTIME shows the carry past midnight as 00:00:00.000
    // alone; CDATETIME starts from day 51543 and must show the following date, 2000/01/01.
    check_calls({
        {"CTIME", {F(51544.75)}, "Str(\"18:00:00.000\")"},
        {"CTIME", {F(-0.25)}, "Str(\"18:00:00.000\")"},
        {"CTIME", {F(51544 + 3725.5 / 86400)}, "Str(\"01:02:05.500\")"},
        {"CDATETIME", {F(51544.5)}, "Str(\"2000/01/01/12:00:00.000\")"},
        {"CTOD", {I(0)}, "Str(\"1858/11/17/00:00:00.000\")"},
        {"CDATETIME", {F(-0.25)}, "Str(\"1858/11/16/18:00:00.000\")"},
        // Seconds that round up to a whole minute carry into the minute, the
        // hour and the date.
        {"CTIME", {F(51544 + 59.9996 / 86400)}, "Str(\"00:01:00.000\")"},
        {"CTIME", {F(51544 + 3599.9996 / 86400)}, "Str(\"01:00:00.000\")"},
        {"CTIME", {F(51544 + almost_midnight)}, "Str(\"00:00:00.000\")"},
        {"CDATETIME", {F(51543 + almost_midnight)}, "Str(\"2000/01/01/00:00:00.000\")"},
        {"CDATETIME", {F(-1e-20)}, "Str(\"1858/11/17/00:00:00.000\")"},
        {"CTIME", {F(51544 + 59.9994 / 86400)}, "Str(\"00:00:59.999\")"},
    });
}

TEST(TaqlDates, Angles) {
    // Short of one degree by 0.000036 arcseconds, far less than the half millisecond-of-arc step
    // at which rounding goes up, so the text must read a full degree.
    const double nearly_one_degree = (1 - 1e-8) * kPi / 180;
    // Angles come in radians. HMS brings them into one turn, so -pi/2 is 18h and 5 pi is 12h; DMS
    // keeps sign and size, so 7 pi is +1260d, and negative zero gets a plus. A bool counts as 0 or
    // 1. HDMS answers with an array even for a single number, and one element that is no number
    // fails the whole call.
    check_calls({
        {"HMS", {F(kPi)}, "Str(\"12h00m00.000\")"},
        {"HMS", {F(-kPi / 2)}, "Str(\"18h00m00.000\")"},
        {"HMS", {F(5 * kPi)}, "Str(\"12h00m00.000\")"},
        {"HMS", {I(0)}, "Str(\"00h00m00.000\")"},
        {"HMS", {F(2 * kPi * (5.5 / 86400))}, "Str(\"00h00m05.500\")"},
        {"DMS", {I(1)}, "Str(\"+057d17m44.806\")"},
        {"DMS", {F(-kPi / 2)}, "Str(\"-090d00m00.000\")"},
        {"DMS", {F(-0.0)}, "Str(\"+000d00m00.000\")"},
        {"DMS", {F(7 * kPi)}, "Str(\"+1260d00m00.000\")"},
        {"DMS", {B(true)}, "Str(\"+057d17m44.806\")"},
        {"DMS", {S("x")}, "TaQL error: DMS on non-number"},
        {"HMS", {A({})}, "TaQL error: HMS on non-number"},
        // Rounding to the millisecond carries instead of showing 60.000.
        {"HMS", {F(2 * kPi * (59.9996 / 86400))}, "Str(\"00h01m00.000\")"},
        {"HMS", {F(2 * kPi * (1 - 0.0004 / 86400))}, "Str(\"00h00m00.000\")"},
        {"HMS", {F(-1e-20)}, "Str(\"00h00m00.000\")"},
        {"DMS", {F(nearly_one_degree)}, "Str(\"+001d00m00.000\")"},
        {"DMS", {F(-nearly_one_degree)}, "Str(\"-001d00m00.000\")"},
        {"HDMS", {I(1)}, "Arr([Str(\"+057d17m44.806\")])"},
        {"HDMS", {A({I(0), B(true)})}, "Arr([Str(\"+000d00m00.000\"), Str(\"+057d17m44.806\")])"},
        {"HDMS", {A({})}, "Arr([])"},
        {"HDMS", {A({I(1), S("x")})}, "TaQL error: hdms on non-number"},
        {"HDMS", {S("x")}, "TaQL error: hdms on non-number"},
        {"HDMS", {I(1), I(2)}, "TaQL error: HDMS expects 1 argument(s), got 2"},
    });
}

// A time, date or angle text of NaN or an infinity is that word in the place
// of the number, whatever the sign bit of the NaN (0/0.0 gives a negative one).
TEST(TaqlDates, NonFiniteTextsNameTheValue) {
    // The sign bit is set on purpose, because a formatter may print such a NaN as "-nan".
    const double negative_nan = std::copysign(kNan, -1.0);
    // The first pair spells out its type, from which the list's element type is deduced; the bare
    // braces after it convert to that type.
    for (const auto& [x, text] : {std::pair{kNan, "nan"}, {negative_nan, "nan"}, {kInf, "inf"}, {-kInf, "-inf"}}) {
        for (const char* name : {"HMS", "DMS", "CTIME", "CDATETIME", "CDATE", "CMONTH", "CWEEKDAY"})
            EXPECT_EQ(outcome(name, {F(x)}), fmt::format("Str(\"{}\")", text)) << name << " " << x;
        // HDMS stands apart because it answers with an array. The 1 beside the odd value shows
        // that the other elements are still written as angles.
        EXPECT_EQ(outcome("HDMS", {A({F(x), I(1)})}), fmt::format("Arr([Str(\"{}\"), Str(\"+057d17m44.806\")])", text));
    }
}

// Saturated inputs give some text, never a crash.
TEST(TaqlDates, AbsurdAnglesAndDates) {
    using namespace vornakel::taql;
    // The degrees saturate at the largest 64-bit integer. The first 21 characters are the sign,
    // its 19 digits and the d; the minutes and seconds after them are left open.
    EXPECT_EQ(dms_str(1e300).substr(0, 21), "+9223372036854775807d");
    EXPECT_EQ(date_arg(S("2000-01-01")), 51544.0);
    // 9.2e18 lies just under the 64-bit limit of about 9.223e18, where adding a calendar offset
    // could overflow. CMONTH is not in the list below, since it refuses 1e300 as out of range.
    for (const double m : {kInf, -kInf, kNan, 1e300, -1e300, 9.2e18}) {
        for (const char* name : {"CTIME", "CDATETIME", "WEEK", "YEAR", "DOW"}) {
            const std::string out = outcome(name, {F(m)});
            // Any result passes as long as it is no error; which year or time such a day has is
            // not fixed here.
            EXPECT_EQ(out.find("TaQL error"), std::string::npos) << name << " " << m << ": " << out;
        }
    }
}
