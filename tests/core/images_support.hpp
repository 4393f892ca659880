#pragma once
// Helpers shared by the image tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vornakel::test {

// The message of the error `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

// A FITS card "KEY     = value".
inline std::string kv(std::string_view key, std::string_view value) { return fmt::format("{:<8}= {}", key, value); }

// The header cards (END added), padded to whole blocks, then the data bytes
// as given.
inline std::vector<std::uint8_t> fits_bytes(const std::vector<std::string>& cards,
                                            const std::vector<std::uint8_t>& data = {}) {
    std::string header;
    for (const std::string& c : cards) header += fmt::format("{:<80}", c.substr(0, 80));
    header += fmt::format("{:<80}", "END");
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace vornakel::test
