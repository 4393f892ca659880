// j2000_to_azel against the bare ERFA chain it is built on, on the same
// inputs in the same run: 1,000 epochs with 1,000 directions each. The bare
// chain makes the same ERFA calls (the leap-second table, TT, UT1, the
// precession-nutation, the observed place) but gets its Earth-orientation
// values and the Keplerian Earth ready-made, so the ratio carries everything
// j2000_to_azel adds (the series lookup, the orbit, the checks). Also
// reports the time of the one decode of the built-in Earth-orientation
// series.
//
//     ./build/bench/measures_bench [epochs [directions]]
//     ./build/bench/measures_bench --core [calls]
//
// The second form prints the nanoseconds per call of j2000_to_azel alone
// (MJD 60000.5, the site below, ICRS (1.0, 0.5)): the reference of
// measures_bench.py, which makes the same conversion through Python.
//
// Goal: the ratio within 1.1x. Exit status 1 when the goal is missed.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <erfa.h>

#include "core/quanta/astrometry.hpp"
#include "core/quanta/eop.hpp"

namespace {

using namespace vornakel;
using Clock = std::chrono::steady_clock;

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180;

const Site site{6.60334 * deg, 52.91467 * deg, 0.0};

struct Prepared {
    double mjd;
    EopValues eop;
    double earth[2][3];
};

Prepared prepare(double mjd) {
    Prepared p{mjd, eop_lookup(mjd), {}};
    earth_kepler(mjd, p.earth);
    return p;
}

// The ERFA calls of j2000_to_azel and nothing else.
AzEl bare(Prepared& p, double ra, double dec) {
    const double day = std::floor(p.mjd), fraction = p.mjd - day;
    int year, month, mday;
    double rest, dat, tt1, tt2, npb[3][3], x, y;
    eraJd2cal(2400000.5, day, &year, &month, &mday, &rest);
    eraDat(year, month, mday, fraction, &dat);
    eraTaitt(day + 2400000.5, fraction + dat / 86400, &tt1, &tt2);
    eraPnm06a(tt1, tt2, npb);
    eraBpn2xy(npb, &x, &y);
    const double s = eraS06(tt1, tt2, x, y);
    const double theta = eraEra00(day + 2400000.5, fraction + p.eop.dut1 / 86400);
    const double sp = eraSp00(tt1, tt2);
    eraASTROM astrom;
    eraApco(tt1, tt2, p.earth, p.earth[0], x, y, s, theta, site.longitude, site.latitude, site.height, p.eop.xp,
            p.eop.yp, sp, 0.0, 0.0, &astrom);
    double ri, di, aob, zob, hob, dob, rob;
    eraAtciq(ra, dec, 0.0, 0.0, 0.0, 0.0, &astrom, &ri, &di);
    eraAtioq(ri, di, &astrom, &aob, &zob, &hob, &dob, &rob);
    return {aob, pi / 2 - zob};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--core") == 0) {
        const long calls = argc > 2 ? std::atol(argv[2]) : 20000;
        volatile double sink = j2000_to_azel(60000.5, 1.0, 0.5, site).el;  // the series decoded outside the timing
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) sink = sink + j2000_to_azel(60000.5, 1.0, 0.5, site).el;
        const double ns = seconds(Clock::now() - t0) * 1e9 / static_cast<double>(calls);
        std::printf("%.1f\n", ns);
        return 0;
    }
    const long epochs = argc > 1 ? std::atol(argv[1]) : 1000;
    const long directions = argc > 2 ? std::atol(argv[2]) : 1000;

    const auto d0 = Clock::now();
    const std::size_t rows = eop_table().size();
    const double decode_ms = seconds(Clock::now() - d0) * 1e3;

    std::vector<double> ra(static_cast<std::size_t>(directions)), dec(ra.size());
    for (std::size_t i = 0; i < ra.size(); ++i) {
        ra[i] = std::fmod(0.61803398875 * static_cast<double>(i), 1.0) * 2 * pi;
        dec[i] = std::asin(2 * std::fmod(0.7548776662 * static_cast<double>(i), 1.0) - 1);
    }
    // The two take turns per epoch, each going first every other time, so
    // that drift of the clock rate and of the machine's load hits both.
    Clock::duration ours{}, base{};
    double sink = 0, worst = 0;
    for (long e = 0; e < epochs; ++e) {
        const double mjd = 41000 + 21000 * static_cast<double>(e) / static_cast<double>(epochs) + 0.123;
        double sum_bare = 0, sum_ours = 0;
        Prepared p = prepare(mjd);
        auto run_bare = [&] {
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < ra.size(); ++i) sum_bare += bare(p, ra[i], dec[i]).el;
            base += Clock::now() - t0;
        };
        auto run_ours = [&] {
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < ra.size(); ++i) sum_ours += j2000_to_azel(mjd, ra[i], dec[i], site).el;
            ours += Clock::now() - t0;
        };
        if (e % 2) {
            run_bare();
            run_ours();
        } else {
            run_ours();
            run_bare();
        }
        worst = std::fmax(worst, std::fabs(sum_ours - sum_bare));
        sink += sum_ours;
    }
    const double calls = static_cast<double>(epochs) * static_cast<double>(directions);
    const double ours_us = seconds(ours) * 1e6 / calls, base_us = seconds(base) * 1e6 / calls;
    const double ratio = ours_us / base_us;
    constexpr double goal = 1.1;
    std::printf("Earth-orientation series: %zu rows decoded in %.2f ms (once, on first use)\n", rows, decode_ms);
    std::printf("bare ERFA chain: %.2f us per call\n", base_us);
    std::printf("j2000_to_azel:   %.2f us per call (%.0f calls over %ld epochs)\n", ours_us, calls, epochs);
    std::printf("ratio: %.3fx (goal <= %.1fx) %s; largest difference of elevation sums %.3g rad (checksum %.6g)\n",
                ratio, goal, ratio <= goal ? "ok" : "SLOW", worst, sink);
    return ratio <= goal ? 0 : 1;
}
