#include "core/quanta/eop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

namespace vornakel {

// The compressed series, embedded by the build (cmake/embed_bytes.cmake).
extern const unsigned char eop_blob[];
extern const std::size_t eop_blob_size;

namespace {

constexpr double arcsec_to_rad = 4.84813681109536e-6;
// Far above the 0.7 MB of the shipped text: a size field beyond it means the
// data is damaged, not that a bigger buffer is wanted.
constexpr unsigned long long max_text_size = 64ull << 20;

[[noreturn]] void damaged(std::string_view what) {
    throw std::runtime_error("built-in Earth-orientation data is damaged: " + std::string(what));
}

std::string decompress() {
    const unsigned long long size = ZSTD_getFrameContentSize(eop_blob, eop_blob_size);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > max_text_size)
        damaged("no usable frame size");
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t got = ZSTD_decompress(text.data(), text.size(), eop_blob, eop_blob_size);
    if (ZSTD_isError(got)) damaged(ZSTD_getErrorName(got));
    if (got != text.size()) damaged("short frame");
    return text;
}

// One line "MJD xp yp dut1", fields separated by blanks.
EopRow parse_row(std::string_view line) {
    double fields[4];
    const char* p = line.data();
    const char* const end = p + line.size();
    for (double& f : fields) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        const auto [next, ec] = std::from_chars(p, end, f);
        if (ec != std::errc()) damaged("bad number");
        p = next;
    }
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    if (p != end) damaged("extra field");
    return {fields[0], fields[1], fields[2], fields[3]};
}

std::vector<EopRow> decode() {
    const std::string text = decompress();
    std::vector<EopRow> rows;
    rows.reserve(text.size() / 32);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const EopRow row = parse_row(line);
        if (!rows.empty() && !(row.mjd > rows.back().mjd)) damaged("rows out of order");
        rows.push_back(row);
    }
    if (rows.empty()) damaged("no rows");
    return rows;
}

}  // namespace

std::span<const EopRow> eop_table() {
    static std::once_flag once;
    static std::vector<EopRow> rows;
    std::call_once(once, [] { rows = decode(); });
    return rows;
}

EopValues eop_lookup(double mjd) {
    const std::span<const EopRow> rows = eop_table();
    auto at = [](const EopRow& r) { return EopValues{r.dut1, r.xp * arcsec_to_rad, r.yp * arcsec_to_rad}; };
    // Beyond the series its nearest row holds: any made-up value would put a
    // step into UT1 at the edge. NaN lands here too, on a defined value.
    if (!(mjd > rows.front().mjd)) return at(rows.front());
    if (!(mjd < rows.back().mjd)) return at(rows.back());
    // k = the number of rows whose MJD is <= mjd, 1 <= k < rows.size() here.
    const auto after = std::upper_bound(rows.begin(), rows.end(), mjd,
                                        [](double d, const EopRow& r) { return d < r.mjd; });
    const std::size_t k = static_cast<std::size_t>(after - rows.begin());
    const EopRow& r0 = rows[k - 1];
    const EopRow& r1 = rows[k];
    const double fraction = std::clamp((mjd - r0.mjd) / (r1.mjd - r0.mjd), 0.0, 1.0);
    const EopValues v0 = at(r0), v1 = at(r1);
    // A leap second at r1 shows as a whole-second step of UT1 - UTC, while
    // UT1 itself changes by milliseconds a day. UTC before r1's midnight
    // still runs on the old count, so the step is taken out and comes back
    // at r1 exactly.
    const double step = v1.dut1 - v0.dut1;
    const double leap = std::fabs(step) > 0.5 ? std::round(step) : 0.0;
    return {v0.dut1 + (step - leap) * fraction, v0.xp + (v1.xp - v0.xp) * fraction,
            v0.yp + (v1.yp - v0.yp) * fraction};
}

}  // namespace vornakel
