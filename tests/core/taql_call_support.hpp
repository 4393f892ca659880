#pragma once
// Calls of the TaQL function library as tables of cases: a function name and
// its argument values, and the outcome as one text, the result's debug form
// (Int(3), Str("a")) or the error's full message ("TaQL error: …").

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/taql/error.hpp"
#include "core/taql/functions.hpp"

namespace taql_test {

using vornakel::taql::TqValue;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline TqValue I(std::int64_t v) { return TqValue::integer(v); }
inline TqValue F(double v) { return TqValue::real(v); }
inline TqValue S(std::string v) { return TqValue::str(std::move(v)); }
inline TqValue B(bool v) { return TqValue::boolean(v); }
inline TqValue A(TqValue::Arr v) { return TqValue::arr(std::move(v)); }

struct Call {
    std::string name;
    std::vector<TqValue> args;
    std::string want;
};

inline std::string outcome(const std::string& name, const std::vector<TqValue>& args) {
    try {
        return vornakel::taql::debug(vornakel::taql::scalar_func(name, args));
    } catch (const vornakel::taql::TaqlError& e) {
        return e.message();
    }
}

inline void check_calls(const std::vector<Call>& calls) {
    for (const auto& c : calls) {
        std::string args;
        for (const auto& a : c.args) args += (args.empty() ? "" : ", ") + vornakel::taql::debug(a);
        EXPECT_EQ(outcome(c.name, c.args), c.want) << c.name << "(" << args << ")";
    }
}

}  // namespace taql_test
