#pragma once
// The Earth-orientation series the system ships with: polar motion and
// UT1-UTC by Modified Julian Date, one row a day. It is built in as a
// zstd-compressed text, decoded on the first lookup that needs it (never at
// start-up) and kept read-only for the life of the process.

#include <span>

namespace vornakel {

struct EopRow {
    double mjd = 0;
    double xp = 0;    // polar motion x, arcseconds
    double yp = 0;    // polar motion y, arcseconds
    double dut1 = 0;  // UT1 - UTC, seconds
};

// The decoded table, sorted by strictly ascending MJD and never empty. The
// first call decodes it (concurrent first callers wait for that one decode).
// Throws std::runtime_error only when the built-in data is damaged, which a
// correct build never is.
std::span<const EopRow> eop_table();

struct EopValues {
    double dut1 = 0;  // seconds
    double xp = 0;    // radians
    double yp = 0;    // radians
};

// The values at `mjd` (UTC): linear interpolation between the two rows around
// it, with a leap second between them taken out of UT1 - UTC (which then
// steps by that second at the later row's midnight, as UTC does). Before the
// first row the first row's values hold, after the last row the last row's.
EopValues eop_lookup(double mjd);

}  // namespace vornakel
