#pragma once
// Quantities as text: a number cut off the front of a combined text
// ("1.5Jy"), the %g-like number form every text form uses, and the plain and
// display forms of a quantity. None of these fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quanta/unit.hpp"

namespace vornakel {

struct SplitQuantity {
    double number = 0;
    std::string_view unit;  // the rest of the text, trimmed; may be empty
};

// The number at the front of `text` (white space trimmed, one optional sign,
// then the longest run of digits, ".", "E", "e" and "x", with a sign after
// "e" or "E" when a digit follows it, read as a decimal number), or none when
// there is no run or it does not read as a number.
std::optional<SplitQuantity> split_quantity_string(std::string_view text);

// `x` with `sig` significant digits (clamped to 1..17): fixed notation for
// decimal exponents from -sig to sig-1, else d.ddde±XX; trailing zeros and a
// trailing point removed. Zero gives "0", NaN "NaN", infinities "inf" and
// "-inf"; subnormal values take the exponent form, with the digits of their
// shortest round-trip text (5e-320 gives 5e-320).
std::string format_g(std::int64_t sig, double x);

// "{format_g(5, value)} {unit text}" (the blank also for an empty unit).
std::string plain_text(const Quantity& q);
// A time of day for a unit of exactly the second, a sexagesimal angle for
// exactly the radian, else "{format_g(6, value)} {unit text}".
std::string display_text(const Quantity& q);

// "HH:MM:SS" of the fraction of a day count (whole days dropped; seconds
// rounded, a rounded 60 carried into the minute and hour, and a full day
// shown as 00:00:00); "nan", "inf" or "-inf" for a count that is not finite.
std::string time_of_day_text(double days);
// "+DDD.MM.SS" of an angle in radians (not wrapped; seconds rounded with
// their carry, as for the time).
std::string angle_text(double radians);

}  // namespace vornakel
