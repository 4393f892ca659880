#include "core/taql/reductions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/taql/error.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/name_table.hpp"

namespace vornakel::taql {

namespace {

// The IEEE total order as an unsigned key: negative numbers have every bit
// flipped, the others only the sign bit.
std::uint64_t total_key(double x) noexcept {
    const auto b = std::bit_cast<std::uint64_t>(x);
    return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}

bool total_less(double a, double b) noexcept { return total_key(a) < total_key(b); }

bool is_logical(Reduction r) noexcept {
    return r == Reduction::Any || r == Reduction::All || r == Reduction::NTrue || r == Reduction::NFalse;
}

// Sums add one value at a time from the smallest, starting from -0.0, so
// that the result depends on the values alone.
double sum_of(std::span<const double> v) noexcept {
    double s = -0.0;
    for (double x : v) s += x;
    return s;
}

double sum_of_squares(std::span<const double> v) noexcept {
    double s = -0.0;
    for (double x : v) s += x * x;
    return s;
}

double mean_of(std::span<const double> v) noexcept { return sum_of(v) / static_cast<double>(v.size()); }

double squared_deviations(std::span<const double> v) noexcept {
    const double m = mean_of(v);
    double s = -0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s;
}

// MIN, MAX, SUM, SUMSQR and PRODUCT are Ints when no input was a Float.
TqValue typed(double x, bool integral) {
    return integral ? TqValue::integer(saturating_i64(x)) : TqValue::real(x);
}

// Position of a fractile in the sorted values: saturated to the range of
// the values, so that a fraction above 1 (or infinite) gives the largest
// value and a negative or NaN one the smallest.
std::size_t fractile_index(double p, std::size_t n) noexcept {
    return std::min(saturating_cast<std::size_t>(p), n - 1);
}

double fractile_of(std::span<const double> v, double fraction) noexcept {
    const std::size_t n = v.size();
    const double p = fraction * (static_cast<double>(n) - 1.0);
    const std::size_t lo = fractile_index(std::floor(p), n);
    const std::size_t hi = fractile_index(std::ceil(p), n);
    if (lo == hi) return v[lo];
    return v[lo] + (p - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

}  // namespace

std::span<const double> without_nan(std::span<const double> v) noexcept {
    // The total order puts negative NaNs first and positive ones last.
    std::size_t lo = 0, hi = v.size();
    while (lo < hi && std::isnan(v[lo])) ++lo;
    while (hi > lo && std::isnan(v[hi - 1])) --hi;
    return v.subspan(lo, hi - lo);
}

TqValue reduce_sorted(Reduction r, std::span<const double> all, bool integral, double fraction) {
    // A NaN is no value: the extremes, sums and spreads are of the others,
    // so that GMAX and GMIN of one group answer alike. Values that are all
    // NaN have nothing else to give.
    const std::span<const double> v = without_nan(all);
    if (v.empty() && !all.empty() && !is_logical(r)) return TqValue::real(std::numeric_limits<double>::quiet_NaN());
    const std::size_t n = v.size();
    const auto nd = static_cast<double>(n);
    if (n == 0) {
        switch (r) {
            case Reduction::Min:
            case Reduction::Max:
            case Reduction::Sum:
            case Reduction::SumSqr: return TqValue::integer(0);
            case Reduction::Product: return TqValue::integer(1);
            default: return TqValue::real(0.0);
        }
    }
    switch (r) {
        case Reduction::Min: return typed(v.front(), integral);
        case Reduction::Max: return typed(v.back(), integral);
        case Reduction::Sum: return typed(sum_of(v), integral);
        case Reduction::SumSqr: return typed(sum_of_squares(v), integral);
        case Reduction::Product: {
            double p = 1.0;
            for (double x : v) p *= x;
            return typed(p, integral);
        }
        case Reduction::Mean: return TqValue::real(mean_of(v));
        case Reduction::Variance: return TqValue::real(squared_deviations(v) / nd);
        case Reduction::StdDev: return TqValue::real(std::sqrt(squared_deviations(v) / nd));
        case Reduction::SampleVariance: return TqValue::real(n == 1 ? 0.0 : squared_deviations(v) / (nd - 1));
        case Reduction::SampleStdDev:
            return TqValue::real(n == 1 ? 0.0 : std::sqrt(squared_deviations(v) / (nd - 1)));
        case Reduction::AvDev: {
            const double m = mean_of(v);
            double s = -0.0;
            for (double x : v) s += std::fabs(x - m);
            return TqValue::real(s / nd);
        }
        case Reduction::Rms: return TqValue::real(std::sqrt(sum_of_squares(v) / nd));
        case Reduction::Median: return TqValue::real(median_of(v));
        case Reduction::Fractile: return TqValue::real(fractile_of(v, fraction));
        case Reduction::Any:
        case Reduction::All:
        case Reduction::NTrue:
        case Reduction::NFalse: break;
    }
    return TqValue::real(0.0);
}

namespace {

TqValue logical_result(Reduction r, std::int64_t ntrue, std::int64_t nfalse) {
    switch (r) {
        case Reduction::Any: return TqValue::boolean(ntrue > 0);
        case Reduction::All: return TqValue::boolean(ntrue > 0 && nfalse == 0);
        case Reduction::NTrue: return TqValue::integer(ntrue);
        default: return TqValue::integer(nfalse);
    }
}

[[noreturn]] void non_number(std::string_view name, const TqValue& v) {
    throw TaqlError::eval(fmt::format("{} on non-number {}", name, debug(v)));
}

}  // namespace

std::optional<Reduction> reduction_named(std::string_view name) noexcept {
    static const NameTable<Reduction> table{
        {"SUM", Reduction::Sum},
        {"PRODUCT", Reduction::Product},
        {"SUMSQR", Reduction::SumSqr},
        {"MIN", Reduction::Min},
        {"MAX", Reduction::Max},
        {"AVG", Reduction::Mean},
        {"MEAN", Reduction::Mean},
        {"VARIANCE", Reduction::Variance},
        {"SAMPLEVARIANCE", Reduction::SampleVariance},
        {"STDDEV", Reduction::StdDev},
        {"SAMPLESTDDEV", Reduction::SampleStdDev},
        {"AVDEV", Reduction::AvDev},
        {"RMS", Reduction::Rms},
        {"MEDIAN", Reduction::Median},
        {"FRACTILE", Reduction::Fractile},
        {"ANY", Reduction::Any},
        {"ALL", Reduction::All},
        {"NTRUE", Reduction::NTrue},
        {"NFALSE", Reduction::NFalse},
    };
    const Reduction* r = table.find(name);
    return r ? std::optional<Reduction>(*r) : std::nullopt;
}

StatInput stat_input(std::string_view name, std::span<const TqValue> args) {
    StatInput in;
    std::size_t count = 0;
    for (const auto& a : args) count += flat_elements(a).size();
    in.values.reserve(count);
    for (const auto& a : args) {
        for (const auto& e : flat_elements(a)) {
            const auto x = as_f(e);
            if (!x) non_number(name, e);
            if (e.is_float()) in.integral = false;
            in.values.push_back(*x);
        }
    }
    return in;
}

std::vector<double> sorted(std::vector<double> values) {
    // Values equal in the total order have the same bits, so an unstable
    // sort gives the same list as a stable one.
    std::sort(values.begin(), values.end(), total_less);
    return values;
}

double median_of(std::span<const double> v) noexcept {
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

TqValue stats(std::string_view name, std::span<const TqValue> args) {
    const auto r = reduction_named(name);
    if (!r) throw TaqlError::unknown_name(std::string(name));
    return stats(*r, name, args);
}

TqValue stats(Reduction r, std::string_view name, std::span<const TqValue> args) {
    if (is_logical(r)) {
        std::int64_t ntrue = 0, nfalse = 0;
        for (const auto& a : args)
            for (const auto& e : flat_elements(a)) ++(e.truthy() ? ntrue : nfalse);
        return logical_result(r, ntrue, nfalse);
    }
    if (r == Reduction::Fractile) {
        if (args.size() != 2) throw TaqlError::eval("fractile expects (array, fraction)");
        StatInput in = stat_input(name, args.first(1));
        const auto fraction = as_f(args[1]);
        if (!fraction) throw TaqlError::eval("fractile fraction must be numeric");
        const std::vector<double> v = sorted(std::move(in.values));
        return reduce_sorted(r, v, in.integral, *fraction);
    }
    StatInput in = stat_input(name, args);
    const std::vector<double> v = sorted(std::move(in.values));
    return reduce_sorted(r, v, in.integral);
}

TqValue stats_elementwise(Reduction r, std::string_view name, std::string_view plain,
                          std::span<const TqValue> args) {
    std::size_t n = 0;
    for (const auto& a : args) n = std::max(n, flat_elements(a).size());
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::size_t len = flat_elements(args[k]).size();
        if (len != 1 && len != n)
            throw TaqlError::eval(fmt::format("{}: argument {} has {} elements, expected {}", name, k + 1, len, n));
    }
    TqValue::Arr out;
    out.reserve(n);
    std::vector<TqValue> at;
    at.reserve(args.size());
    for (std::size_t i = 0; i < n; ++i) {
        at.clear();
        for (const auto& a : args) {
            const auto elems = flat_elements(a);
            at.push_back(elems[elems.size() == 1 ? 0 : i]);
        }
        out.push_back(stats(r, plain, at));
    }
    // The result has the shape of the arrays it was taken over.
    for (const auto& a : args)
        if (a.is_array() && a.as_arr().size() == n) return TqValue::arr(std::move(out), a.arr_shape());
    return TqValue::arr(std::move(out));
}

TqValue stats_running(Reduction r, std::string_view plain, std::span<const TqValue> args) {
    if (r == Reduction::Fractile) throw TaqlError::unknown_name(std::string(plain));
    StatInput in = stat_input(plain, args);
    TqValue::Arr out;
    out.reserve(in.values.size());
    // Each prefix is reduced as a whole, as a call on that prefix would be;
    // the prefix is kept sorted by inserting each new value, so that only the
    // reduction itself runs per prefix.
    std::vector<double> prefix;
    prefix.reserve(in.values.size());
    std::int64_t ntrue = 0, nfalse = 0;
    bool integral = true;
    std::size_t k = 0;
    for (const auto& a : args) {
        for (const auto& e : flat_elements(a)) {
            const double x = in.values[k++];
            if (is_logical(r)) {
                ++(e.truthy() ? ntrue : nfalse);
                out.push_back(logical_result(r, ntrue, nfalse));
                continue;
            }
            if (e.is_float()) integral = false;
            // A NaN stays in the prefix at one end of it, where the
            // reduction passes over it.
            prefix.insert(std::upper_bound(prefix.begin(), prefix.end(), x, total_less), x);
            out.push_back(reduce_sorted(r, prefix, integral));
        }
    }
    if (args.size() == 1 && args[0].is_array()) return TqValue::arr(std::move(out), args[0].arr_shape());
    return TqValue::arr(std::move(out));
}

}  // namespace vornakel::taql
