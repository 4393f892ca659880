// The TaQL function library against the work it cannot avoid, measured in
// the same run:
//
//   - SQRT through scalar_func over 1,000,000 Floats, against std::sqrt on
//     the same doubles (goal: within 5x; the name lookup must not dominate);
//   - MEAN and MEDIAN over 200,000 lists of 64 Floats, against copying each
//     list, std::stable_sort and a sum (goal: within 3x; the reductions sort
//     first, so sorting is the floor);
//   - CDATETIME over 1,000,000 MJDs, against fmt::format of the same fields
//     computed beforehand (goal: within 5x).
//
// Each figure is the best of nine runs, the two loops of a comparison
// taking turns. Exit status 1 only when a goal is missed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/quanta/calendar.hpp"
#include "core/taql/functions.hpp"

using namespace vornakel;
using namespace vornakel::taql;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps results alive so that no loop is optimised away.
volatile double sink_f = 0;
volatile std::size_t sink_n = 0;

struct Pair {
    double ours = 1e300;
    double floor = 1e300;
};

template <class F>
double seconds(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The two loops run in turns, so that a busy machine slows both alike; the
// best of each is kept.
template <class Ours, class Floor>
Pair best_of(Ours&& ours, Floor&& floor) {
    Pair best;
    for (int run = 0; run < 9; ++run) {
        best.floor = std::min(best.floor, seconds(floor));
        best.ours = std::min(best.ours, seconds(ours));
    }
    return best;
}

int missed = 0;

void report(const char* what, Pair t, double goal) {
    const double ours = t.ours, floor = t.floor;
    const double ratio = ours / floor;
    missed += ratio > goal;
    fmt::print("{:<44} {:8.1f} ms  floor {:8.1f} ms  ratio {:5.2f}  (goal <= {}) {}\n", what, ours * 1e3,
               floor * 1e3, ratio, goal, ratio <= goal ? "ok" : "MISSED");
}

void bench_sqrt() {
    constexpr std::size_t n = 1'000'000;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(0.0, 1e6);
    std::vector<double> xs(n);
    std::vector<TqValue> vals(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = dist(rng);
        vals[i] = TqValue::real(xs[i]);
    }
    std::vector<double> out(n);
    const Pair t = best_of(
        [&] {
            for (std::size_t i = 0; i < n; ++i) out[i] = scalar_func("SQRT", {&vals[i], 1}).as_float();
            sink_f = out[n / 2];
        },
        [&] {
            for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(xs[i]);
            sink_f = out[n / 2];
        });
    report("SQRT, 1,000,000 Floats", t, 5);
}

void bench_mean_median() {
    constexpr std::size_t lists = 200'000, len = 64;
    std::mt19937_64 rng(2);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> raw(lists * len);
    std::vector<TqValue> vals(lists);
    for (std::size_t l = 0; l < lists; ++l) {
        TqValue::Arr a;
        a.reserve(len);
        for (std::size_t k = 0; k < len; ++k) {
            raw[l * len + k] = dist(rng);
            a.push_back(TqValue::real(raw[l * len + k]));
        }
        vals[l] = TqValue::arr(std::move(a));
    }
    const auto floor = [&] {
        std::vector<double> scratch(len);
        double total = 0;
        for (std::size_t l = 0; l < lists; ++l) {
            std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(l * len), len, scratch.begin());
            std::stable_sort(scratch.begin(), scratch.end());
            double s = 0;
            for (double x : scratch) s += x;
            total += s;
        }
        sink_f = total;
    };
    for (const char* name : {"MEAN", "MEDIAN"}) {
        const auto ours = [&] {
            double total = 0;
            for (std::size_t l = 0; l < lists; ++l) total += scalar_func(name, {&vals[l], 1}).as_float();
            sink_f = total;
        };
        report(fmt::format("{}, 200,000 lists of 64 Floats", name).c_str(), best_of(ours, floor), 3);
    }
}

void bench_cdatetime() {
    constexpr std::size_t n = 1'000'000;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> dist(40000.0, 70000.0);
    std::vector<TqValue> vals(n);
    struct Fields {
        CivilDate d;
        TimeOfDay t;
    };
    std::vector<Fields> fields(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double m = dist(rng);
        vals[i] = TqValue::real(m);
        fields[i] = {mjd_ymd(m), mjd_hms(m)};
    }
    const auto floor = [&] {
        std::size_t bytes = 0;
        for (const auto& f : fields)
            bytes += fmt::format("{:04}/{:02}/{:02}/{:02}:{:02}:{:06.3f}", f.d.year, f.d.month, f.d.day, f.t.hour,
                                 f.t.minute, f.t.second)
                         .size();
        sink_n = bytes;
    };
    const auto ours = [&] {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) bytes += scalar_func("CDATETIME", {&vals[i], 1}).as_str().size();
        sink_n = bytes;
    };
    report("CDATETIME, 1,000,000 MJDs", best_of(ours, floor), 5);
}

}  // namespace

int main() {
    bench_sqrt();
    bench_mean_median();
    bench_cdatetime();
    fmt::print("{}\n", missed == 0 ? std::string("every goal met") : fmt::format("{} goals missed", missed));
    return missed == 0 ? 0 : 1;
}
