#pragma once
// Statements over small tables made in the test, as tables of cases: the
// statement and its outcome as one text, the result's columns
// ("name=[cell,cell] | name=[…]", cells in their JSON form) or the error's
// full message.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/json.hpp"
#include "core/table/create.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/execute.hpp"
#include "create_support.hpp"
#include "test_support.hpp"

namespace taql_test {

using namespace vornakel;
using namespace vornakel::taql;

inline std::string render(const TaqlTable& t) {
    std::string out;
    for (std::size_t c = 0; c < t.colnames.size(); ++c) {
        if (c) out += " | ";
        out += t.colnames[c] + "=[";
        for (std::size_t r = 0; r < t.columns[c].size(); ++r) {
            if (r) out += ",";
            out += to_json_string_ctx(t.columns[c][r], std::nullopt);
        }
        out += "]";
    }
    return out;
}

inline std::string outcome(const std::string& text, std::span<const SourcePtr> tables) {
    try {
        std::vector<std::string> touched;
        const TaqlResult r = execute_into(text, tables, touched);
        if (r.is_created()) return debug(r);
        return render(std::get<TaqlResult::Query>(r.v).table);
    } catch (const TaqlError& e) {
        return e.message();
    }
}

struct Case {
    std::string statement;
    std::string want;
};

inline void check(const std::vector<Case>& cases, std::span<const SourcePtr> tables) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.statement, tables), c.want) << c.statement;
}

// The outcome of a statement with the fast paths on, checked to be the
// outcome of the general evaluation.
inline std::string both_ways(const std::string& q, std::span<const SourcePtr> tables) {
    const std::string fast = outcome(q, tables);
    std::string slow;
    {
        FastPathsOff off;
        slow = outcome(q, tables);
    }
    EXPECT_EQ(fast, slow) << q;
    return fast;
}

// Six rows:            0      1      2      3      4      5
//   x  Int             2      1      2      3      1      5
//   y  Double          0.5    1.5   -2.0    1.5    4.0    2.0
//   s  String          b      a      b      c      a      B
//   flag Bool          T      F      T      F      F      T
//   c  Complex         (r, -r)
//   v  Double [2]      [r, 10r]
// Keywords: k_int 42, SUB (a table reference "SUB" relative to the table)
// and rec {inner: the same reference}.
inline std::filesystem::path make_small_table(const std::filesystem::path& dir) {
    using test::array_col;
    using test::scalar_col;
    TableDesc desc = test::desc_of({scalar_col("x", DataType::Int), scalar_col("y", DataType::Double),
                                    scalar_col("s", DataType::String), scalar_col("flag", DataType::Bool),
                                    scalar_col("c", DataType::Complex),
                                    array_col("v", DataType::Double, std::vector<std::int64_t>{2}, 4)});
    desc.keywords.set("k_int", RecordValue(std::int32_t{42}));
    desc.keywords.set("SUB", RecordValue(vornakel::TableRef{"SUB"}));
    TableRecord inner;
    inner.set("inner", RecordValue(vornakel::TableRef{"SUB"}));
    desc.keywords.set("rec", RecordValue(inner));
    const std::int32_t xs[] = {2, 1, 2, 3, 1, 5};
    const double ys[] = {0.5, 1.5, -2.0, 1.5, 4.0, 2.0};
    const char* ss[] = {"b", "a", "b", "c", "a", "B"};
    const bool fs[] = {true, false, true, false, false, true};
    std::vector<std::vector<RecordValue>> values(6);
    for (int r = 0; r < 6; ++r) {
        values[0].emplace_back(xs[r]);
        values[1].emplace_back(ys[r]);
        values[2].emplace_back(std::string(ss[r]));
        values[3].emplace_back(fs[r]);
        values[4].emplace_back(Complex(static_cast<float>(r), static_cast<float>(-r)));
        ArrayValue a;
        a.shape = {2};
        a.data = std::vector<double>{double(r), 10.0 * r};
        values[5].emplace_back(std::move(a));
    }
    table::create_table(dir, desc, values);
    return dir;
}

// A test over the small table above, as $1.
class SmallTableTest : public ::testing::Test {
protected:
    void SetUp() override { src_ = table_source(Table::open(make_small_table(tmp_ / "t"))); }
    std::vector<SourcePtr> tables() const { return {src_}; }

    vornakel::test::TempDir tmp_;
    SourcePtr src_;
};

}  // namespace taql_test
