#pragma once
// The reductions of TaQL: sums, extremes, means, spreads, medians, fractiles
// and logical counts over the flat elements of their arguments, with their
// element-wise ("SUMS": position by position across the arguments) and
// running ("RUNNINGSUM", "BOXEDSUM": every prefix) forms.
//
// Numeric reductions sort their values by the IEEE total order first and then
// add (or multiply) from the smallest, so every result is fixed to the last
// bit whatever order the values came in. The group aggregates use
// `stat_input`, `sorted` and `median_of` to reduce a group the same way.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/taql/value.hpp"

namespace vornakel::taql {

enum class Reduction : std::uint8_t {
    Sum, Product, SumSqr, Min, Max, Mean, Variance, SampleVariance, StdDev, SampleStdDev, AvDev, Rms,
    Median, Fractile, Any, All, NTrue, NFalse,
};

// The reduction named `name` (upper case; AVG and MEAN are both Mean).
std::optional<Reduction> reduction_named(std::string_view name) noexcept;

// The plain reduction `name` over `args`; `name` must be a reduction name
// (else UnknownName). Throws TaqlError (Eval) for non-numbers and FRACTILE's
// argument rules.
TqValue stats(std::string_view name, std::span<const TqValue> args);
TqValue stats(Reduction r, std::string_view name, std::span<const TqValue> args);

// The element-wise form: `name` is the full name (with its S, for the length
// message), `plain` the reduction's own name (for the reduction's messages).
TqValue stats_elementwise(Reduction r, std::string_view name, std::string_view plain,
                          std::span<const TqValue> args);

// The running form (not for Fractile): the reduction of every prefix of the
// values. `plain` names the reduction in messages.
TqValue stats_running(Reduction r, std::string_view plain, std::span<const TqValue> args);

struct StatInput {
    std::vector<double> values;
    bool integral = true;  // no element was a Float
};

// The numbers of the flat elements of `args`: Bool 0/1, Int and Float as
// doubles. Throws TaqlError::eval "NAME on non-number VALUE" at the first
// element of another kind.
StatInput stat_input(std::string_view name, std::span<const TqValue> args);

// A numeric reduction (not Any, All, NTrue or NFalse) of values already
// sorted by the total order; `integral` as StatInput says. NaNs are passed
// over (without_nan); values that are all NaN give NaN. Empty input gives
// Int 0 (Int 1 for Product) for the reductions that keep integers, else 0.0.
TqValue reduce_sorted(Reduction r, std::span<const double> sorted_values, bool integral, double fraction = 0);

// The values sorted by the total order without the NaNs at either end.
std::span<const double> without_nan(std::span<const double> sorted_values) noexcept;

// `values` sorted ascending by the IEEE total order (-NaN, -inf, …, -0.0,
// +0.0, …, +inf, +NaN).
std::vector<double> sorted(std::vector<double> values);

// The median of values sorted ascending: the middle one, or the mean of the
// two middle ones; 0.0 for none.
double median_of(std::span<const double> sorted_values) noexcept;

}  // namespace vornakel::taql
