/*
 * Turns dates, times of day and angles into numbers or text for the date functions of the
 * evaluator. date_func handles the angle functions first, since they read radians; for the rest
 * date_arg makes the argument a Modified Julian Date in days, parsing it when it is a string, and
 * a field or text is derived from that. Texts with seconds all go through round_to_millis before
 * append_minutes_seconds prints them, so the carries are settled before a digit is written.
 * Nothing is kept between calls, and bad input ends in a TaqlError.
 */
#include "core/taql/dates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/quanta/calendar.hpp"
#include "core/taql/error.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/strings.hpp"

namespace vornakel::taql {

namespace {

// A day counts as one full turn in the Time function, so the MJD 0.25 gives a quarter of this.
constexpr double two_pi = 2 * std::numbers::pi;

[[noreturn]] void bad_date(std::string_view text) {
    throw TaqlError::eval(fmt::format("invalid date string {}", debug_quote(text)));
}

[[noreturn]] void bad_field(std::string_view text, std::string_view field) {
    throw TaqlError::eval(fmt::format("invalid date string {}: {}", debug_quote(text), field));
}

// Pieces of `text` between any of the characters in `seps`; empty pieces
// are kept unless `drop_empty`.
std::vector<std::string_view> split(std::string_view text, std::string_view seps, bool drop_empty) {
    // The pieces are views into `text`, so the caller must keep that string alive while using
    // them.
    std::vector<std::string_view> out;
    std::size_t from = 0;
    // The loop runs one step past the last character, so the end closes the last piece as a
    // separator would. Without drop_empty there is therefore at least one piece, even for an empty
    // text.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && seps.find(text[i]) == std::string_view::npos) continue;
        if (!drop_empty || i > from) out.push_back(text.substr(from, i - from));
        from = i + 1;
    }
    return out;
}

// `whole` serves only the error message, which quotes the full string beside the name of the field
// that failed.
std::int64_t read_field(std::string_view whole, std::string_view piece, std::string_view field) {
    const auto v = parse_i64(piece);
    if (!v) bad_field(whole, field);
    return *v;
}

// Gives days, with the time as a fraction: a date followed by T06:00 comes out 0.25 above the bare
// date. Errors quote the string as it was passed, not the trimmed copy.
double date_text(const std::string& whole) {
    const std::string trimmed = str_trim(whole, TrimMode::Both, {});
    const auto parts = split(trimmed, "T ", true);
    if (parts.empty()) bad_date(whole);

    // Empty pieces are kept so that a stray separator changes the count: "-2020-01-02" splits into
    // four pieces and is refused.
    const auto ymd = split(parts[0], "-/", false);
    if (ymd.size() != 3) bad_date(whole);
    const std::int64_t year = read_field(whole, ymd[0], "year");
    const std::int64_t month = read_field(whole, ymd[1], "month");
    const std::int64_t day = read_field(whole, ymd[2], "day");
    if (month < 1 || month > 12 || day < 1 || day > 31) bad_date(whole);
    const double date = static_cast<double>(mjd_of_date(year, month, day));
    if (parts.size() == 1) return date;

    const auto hms = split(parts[1], ":", false);
    if (hms.size() > 3) bad_date(whole);
    const std::int64_t hour = read_field(whole, hms[0], "hour");
    const std::int64_t minute = hms.size() > 1 ? read_field(whole, hms[1], "minute") : 0;
    double second = 0;
    if (hms.size() > 2) {
        const auto s = parse_f64(hms[2]);
        if (!s) bad_date(whole);
        second = *s;
    }
    // The test on seconds is written as a negation so that NaN, for which both comparisons are
    // false, is refused too. 24:00 and a 60th second are refused as well.
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || !(second >= 0 && second < 60)) bad_date(whole);
    return (static_cast<double>(hour) * 3600 + static_cast<double>(minute) * 60 + second) / 86400 + date;
}

constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view weekday_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Monday 0 … Sunday 6 (MJD 0 was a Wednesday).
std::int64_t weekday_of(double mjd) noexcept {
    // Reducing by 7 before adding keeps a saturated day number from overflowing. The remainder of
    // a negative number is negative: MJD -3 gives -3 + 2 = -1, which the next line turns into 6, a
    // Sunday.
    std::int64_t w = (saturating_floor(mjd) % 7 + 2) % 7;
    return w < 0 ? w + 7 : w;
}

// A month far outside the calendar (the arithmetic saturates for such
// MJDs) has no name.
std::string_view month_name(std::int64_t month, const TqValue& arg) {
    if (month < 1 || month > 12) throw TaqlError::eval(fmt::format("date out of range: {}", debug(arg)));
    return month_names[month - 1];
}

// Units (hours or degrees), minutes and seconds, the seconds rounded to
// whole milliseconds with a full minute carried into the minutes and a full
// hour into the units, so that no text shows 60.000 seconds. Values outside
// the ordinary ranges (NaN, infinities, saturated units) are shown as they
// come.
struct Sexagesimal {
    std::int64_t units = 0;
    std::int64_t minutes = 0;
    // Seconds within the minute as whole milliseconds, 0 to 59999; filled only when `rounded` is
    // set, otherwise `seconds` holds what to print.
    std::int64_t millis = 0;
    double seconds = 0;
    bool rounded = false;
};

Sexagesimal round_to_millis(std::int64_t units, std::int64_t minutes, double seconds) noexcept {
    Sexagesimal s{units, minutes, 0, seconds, false};
    // Seconds found by subtraction can land slightly outside 0 to 60, so a margin of one is
    // accepted. NaN fails the comparison and is returned as it came. The limit on units leaves
    // room for the carry.
    if (!(seconds > -1 && seconds < 61) || minutes < 0 || minutes > 59 || units < 0 ||
        units > std::numeric_limits<std::int64_t>::max() / 2)
        return s;
    // A slightly negative remainder becomes zero rather than printing a minus sign.
    s.millis = std::max<std::int64_t>(0, std::llround(seconds * 1000));
    // 23 units, 59 minutes and 59.9996 seconds give 60000 ms, then minute 60, then 24 units with 0
    // minutes and 0 ms. The caller decides what 24 units mean.
    s.minutes += s.millis / 60000;
    s.millis %= 60000;
    s.units += s.minutes / 60;
    s.minutes %= 60;
    s.rounded = true;
    return s;
}

// "mm" + sep + "ss.sss" after the units.
void append_minutes_seconds(fmt::memory_buffer& out, const Sexagesimal& s, char sep) {
    if (s.rounded)
        fmt::format_to(std::back_inserter(out), "{:02}{}{:02}.{:03}", s.minutes, sep, s.millis / 1000, s.millis % 1000);
    else
        fmt::format_to(std::back_inserter(out), "{:02}{}{:06.3f}", s.minutes, sep, s.seconds);
}

// The time of day of `mjd`; `next_day` tells that rounding carried it into
// the following day (shown as 00:00:00.000).
Sexagesimal time_of_day(double mjd, bool& next_day) {
    const TimeOfDay t = mjd_hms(mjd);
    Sexagesimal s = round_to_millis(t.hour, t.minute, t.second);
    next_day = s.rounded && s.units >= 24;
    if (next_day) s.units -= 24;
    return s;
}

void append_time(fmt::memory_buffer& out, const Sexagesimal& s) {
    fmt::format_to(std::back_inserter(out), "{:02}:", s.units);
    append_minutes_seconds(out, s, ':');
}

std::string to_string(const fmt::memory_buffer& buf) { return std::string(buf.data(), buf.size()); }

// A time, date or angle that is not finite reads as what it is, in the
// place of the text: a time of day or a sign cannot be made of it.
std::optional<std::string> non_finite_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    return std::nullopt;
}

// A carry into the next day is dropped here, as no date is shown beside the time.
std::string ctime_text(double mjd) {
    bool next_day = false;
    const Sexagesimal s = time_of_day(mjd, next_day);
    fmt::memory_buffer out;
    append_time(out, s);
    return to_string(out);
}

std::string cdatetime_text(double mjd) {
    bool next_day = false;
    const Sexagesimal s = time_of_day(mjd, next_day);
    // The date must move with the rounded time: an MJD ending in .999999999 shows 00:00:00.000,
    // which belongs to the following day.
    const CivilDate d = mjd_ymd(next_day ? std::floor(mjd) + 1 : mjd);
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:04}/{:02}/{:02}/", d.year, d.month, d.day);
    append_time(out, s);
    return to_string(out);
}

[[noreturn]] void expects_one(std::string_view name, std::size_t n) {
    throw TaqlError::eval(fmt::format("{} expects 1 argument(s), got {}", name, n));
}

// The result is an array of texts, and one element that is not a number fails the whole call.
TqValue hdms(std::span<const TqValue> args) {
    TqValue::Arr out;
    for (const auto& e : flat_elements(args[0])) {
        const auto x = as_f(e);
        if (!x) throw TaqlError::eval("hdms on non-number");
        out.push_back(TqValue::str(dms_str(*x)));
    }
    return TqValue::arr(std::move(out));
}

}  // namespace

double date_arg(const TqValue& value) {
    switch (value.kind()) {
        case TqValue::Kind::Int: return static_cast<double>(value.as_int());
        case TqValue::Kind::Float: return value.as_float();
        case TqValue::Kind::Str: return date_text(value.as_str());
        default: throw TaqlError::eval(fmt::format("date/time on non-date {}", debug(value)));
    }
}

std::string hms_str(double radians) {
    if (auto text = non_finite_text(radians)) return *text;
    double t = radians / two_pi;
    // Wraps into one turn, negative angles included: -0.25 turns become 0.75, shown as 18h. A tiny
    // negative angle can round to exactly 1, hence the check for 24 units below.
    t -= std::floor(t);
    t *= 24;
    const std::int64_t hours = saturating_floor(t);
    const double f = t - static_cast<double>(hours);
    const std::int64_t minutes = saturating_floor(60 * f);
    Sexagesimal s = round_to_millis(hours, minutes, 3600 * f - 60 * static_cast<double>(minutes));
    // A full turn (by the wrap or by rounding) is the start of the next one.
    if (s.rounded && s.units >= 24) s.units -= 24;
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:02}h", s.units);
    append_minutes_seconds(out, s, 'm');
    return to_string(out);
}

std::string dms_str(double radians) {
    const double d = radians * 180 / std::numbers::pi;
    // Tested on the degrees, since a huge finite angle can overflow to infinity in the
    // multiplication.
    if (auto text = non_finite_text(d)) return *text;
    const double a = std::fabs(d);
    const std::int64_t degrees = saturating_floor(a);
    const double f = a - static_cast<double>(degrees);
    const std::int64_t minutes = saturating_floor(60 * f);
    const Sexagesimal s = round_to_millis(degrees, minutes, 3600 * f - 60 * static_cast<double>(minutes));
    fmt::memory_buffer out;
    // The sign is printed apart from the magnitude, so half a degree below zero reads
    // -000d30m00.000. Degrees are not wrapped, and a negative angle that rounds to zero keeps its
    // minus.
    fmt::format_to(std::back_inserter(out), "{}{:03}d", d < 0 ? '-' : '+', s.units);
    append_minutes_seconds(out, s, 'm');
    return to_string(out);
}

TqValue date_func(DateFn fn, std::string_view name, std::span<const TqValue> args) {
    if (args.size() != 1) expects_one(name, args.size());
    const TqValue& arg = args[0];
    switch (fn) {
        case DateFn::Hms:
        case DateFn::Dms: {
            const auto x = as_f(arg);
            if (!x) throw TaqlError::eval(fmt::format("{} on non-number", name));
            return TqValue::str(fn == DateFn::Hms ? hms_str(*x) : dms_str(*x));
        }
        case DateFn::Hdms: return hdms(args);
        default: break;
    }
    const double m = date_arg(arg);
    // Only the functions that give text replace NaN and infinities by their names.
    if (fn == DateFn::CWeekday || fn == DateFn::CMonth || fn == DateFn::CDate || fn == DateFn::CTime ||
        fn == DateFn::CDateTime)
        if (auto text = non_finite_text(m)) return TqValue::str(*text);
    switch (fn) {
        case DateFn::Mjd: return TqValue::real(m);
        case DateFn::Date: return TqValue::real(std::floor(m));
        case DateFn::Time: {
            // Subtracting the floor keeps the fraction positive before MJD 0: -0.25 gives 0.75 of
            // a day.
            double f = m - std::floor(m);
            if (f >= 1) f = 0;  // a tiny negative MJD rounds up to a whole day
            return TqValue::real(two_pi * f);
        }
        case DateFn::Year: return TqValue::integer(mjd_ymd(m).year);
        case DateFn::Month: return TqValue::integer(mjd_ymd(m).month);
        case DateFn::Day: return TqValue::integer(mjd_ymd(m).day);
        case DateFn::Week: return TqValue::integer(mjd_yearweek(m));
        // Numbered from Monday 1 to Sunday 7, while the name table below is indexed from 0.
        case DateFn::Weekday: return TqValue::integer(weekday_of(m) + 1);
        case DateFn::CWeekday: return TqValue::str(std::string(weekday_names[weekday_of(m)]));
        case DateFn::CMonth: return TqValue::str(std::string(month_name(mjd_ymd(m).month, arg)));
        case DateFn::CDate: {
            const CivilDate d = mjd_ymd(m);
            return TqValue::str(fmt::format("{:02}-{}-{:04}", d.day, month_name(d.month, arg), d.year));
        }
        case DateFn::CTime: return TqValue::str(ctime_text(m));
        case DateFn::CDateTime: return TqValue::str(cdatetime_text(m));
        // Already returned by the first switch; listed so that this one names them too.
        case DateFn::Hms:
        case DateFn::Dms:
        case DateFn::Hdms: break;
    }
    return TqValue::real(m);
}

}  // namespace vornakel::taql
