// Evaluation over a group of rows: the group functions and the aggregates.

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/reductions.hpp"
#include "core/taql/strings.hpp"
#include "core/taql/token.hpp"

namespace vornakel::taql {

namespace {

// How an aggregate is worked out. Every kind but Numeric is answered straight from the cells
// inside the switch of aggregate(); Numeric leaves the switch, gathers plain numbers, sorts them
// and hands them to reduce_sorted.
enum class Agg : std::uint8_t { First, Last, Any, All, NTrue, NFalse, Numeric };

struct AggName {
    // Compared exactly, so it must be upper case: callers look up the ascii_upper form of the
    // name.
    std::string_view name;
    Agg agg;
    // Read only when agg is Numeric. The other entries need some value here, which is why GFIRST
    // and GLAST carry Min without it having any effect.
    Reduction reduction;  // Numeric
};

constexpr std::array<AggName, 18> aggregates{{
    {"GMIN", Agg::Numeric, Reduction::Min},
    {"GMAX", Agg::Numeric, Reduction::Max},
    {"GSUM", Agg::Numeric, Reduction::Sum},
    {"GAVG", Agg::Numeric, Reduction::Mean},
    {"GMEAN", Agg::Numeric, Reduction::Mean},
    {"GRMS", Agg::Numeric, Reduction::Rms},
    {"GANY", Agg::Any, Reduction::Any},
    {"GALL", Agg::All, Reduction::All},
    {"GNTRUE", Agg::NTrue, Reduction::NTrue},
    {"GNFALSE", Agg::NFalse, Reduction::NFalse},
    {"GFIRST", Agg::First, Reduction::Min},
    {"GLAST", Agg::Last, Reduction::Min},
    {"GPRODUCT", Agg::Numeric, Reduction::Product},
    {"GSUMSQR", Agg::Numeric, Reduction::SumSqr},
    {"GVARIANCE", Agg::Numeric, Reduction::Variance},
    {"GSTDDEV", Agg::Numeric, Reduction::StdDev},
    {"GMEDIAN", Agg::Numeric, Reduction::Median},
    {"GFRACTILE", Agg::Numeric, Reduction::Fractile},
}};

// Null means the name is no aggregate; call_group then goes on to the scalar functions.
const AggName* aggregate_named(std::string_view upper) noexcept {
    for (const auto& a : aggregates)
        if (a.name == upper) return &a;
    return nullptr;
}

// An empty group yields row 0, which an empty table does not have either, so what is done with the
// result must cope with a row past the end.
std::int64_t first_row(std::span<const std::int64_t> rows) noexcept { return rows.empty() ? 0 : rows.front(); }

// The bare column name an aggregate or GAGGR is applied to.
const std::string& column_argument(std::string_view upper, std::span<const Expr> args) {
    // This check also lets aggregate() take args[0] as present later on. Only a bare name passes:
    // GSUM(x) is accepted, GSUM(x + 1) is refused, because the aggregates read a cached column
    // rather than evaluate an expression per row.
    if (args.empty()) throw TaqlError::eval(fmt::format("{} expects a column name argument", upper));
    const auto* name = std::get_if<Expr::Name>(&args[0].v);
    if (!name) throw TaqlError::eval(fmt::format("{} expects a column name, got {}", upper, debug(args[0])));
    return name->name;
}

}  // namespace

TqValue EvalCtx::eval_group(const Expr& expr, std::span<const std::int64_t> rows) {
    return std::visit(
        [&](const auto& x) -> TqValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Name>) {
                // Both names are functions in a group, handled by call_group, so the bare form is
                // refused before it can be looked up as a column.
                if (is_rowid_name(x.name) || equals_ci(x.name, "growid"))
                    throw TaqlError::eval(fmt::format("{} is only available as {}()", x.name, x.name));
                // A bare column stands for its value in the group's first row. For an empty group
                // that is the value at row 0, whereas GFIRST gives Int 0.
                return column_at(x.name, first_row(rows));
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                return call_group(x.name, x.args, rows);
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                return unary_value(x.op, eval_group(*x.operand, rows));
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                // These three are kept out of eval_chain, which takes only the plain operators;
                // the flag makes like_in evaluate its operands over the whole group.
                if (x.op.kind == BinOp::Kind::Like || x.op.kind == BinOp::Kind::In || x.op.kind == BinOp::Kind::Regex)
                    return like_in(x.op, *x.left, *x.right, rows, true);
                return eval_chain(x, rows, true);
            } else if constexpr (std::is_same_v<T, Expr::Index>) {
                // The base is evaluated before the index, so when both would fail it is the base's
                // error that is reported.
                TqValue base = eval_group(*x.base, rows);
                TqValue index = eval_group(*x.index, rows);
                return index_value(base, index);
            } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
                return run_subquery(*x.select);
            } else {
                // Literals and sets evaluate as they do for a row.
                return eval_row(expr, first_row(rows));
            }
        },
        expr.v);
}

// Dispatches on the upper-case name, and the order matters: functions that need their arguments
// unevaluated come first, and only what is left has its arguments evaluated. Thus in ABS(GMIN(x))
// the outer call falls through to the end, and evaluating its argument comes back here for GMIN.
TqValue EvalCtx::call_group(std::string_view name, std::span<const Expr> args, std::span<const std::int64_t> rows) {
    const std::string upper = ascii_upper(name);
    if (upper == "GCOUNT") return TqValue::integer(static_cast<std::int64_t>(rows.size()));
    if (upper == "GROWID") {
        TqValue::Arr out;
        out.reserve(rows.size());
        for (std::int64_t r : rows) out.push_back(TqValue::integer(r));
        return TqValue::arr(std::move(out));
    }
    if (upper == "GAGGR") {
        // One element per row in the group's order, with the cell's value unchanged, so an array
        // cell becomes a nested array. An empty group gives an empty array.
        const CachedColumn& col = column(column_argument(upper, args));
        TqValue::Arr out;
        out.reserve(rows.size());
        for (std::int64_t r : rows) out.push_back(col.at(static_cast<std::uint64_t>(r)));
        return TqValue::arr(std::move(out));
    }
    // Passed on with their arguments unevaluated: ISCOLUMN and ISKEYWORD look up names, which
    // eval_group would try to read as columns.
    if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER" || upper == "ISKEYWORD" || upper == "ISCOLUMN")
        return call_row(name, args, first_row(rows));
    if (aggregate_named(upper)) return aggregate(upper, name, args, rows);
    // Arguments are evaluated over the group, so a bare column among them contributes its first
    // row's value and an aggregate its result for all rows.
    std::vector<TqValue> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(eval_group(a, rows));
    return scalar_func(upper, values);
}

TqValue EvalCtx::aggregate(std::string_view upper, std::string_view, std::span<const Expr> args,
                           std::span<const std::int64_t> rows) {
    // Dereferenced without a test: call_group comes here only after the same lookup has succeeded.
    const AggName& agg = *aggregate_named(upper);
    const CachedColumn& col = column(column_argument(upper, args));
    auto at = [&](std::int64_t r) { return col.at(static_cast<std::uint64_t>(r)); };

    switch (agg.agg) {
        // First and last follow the order of the rows in the group, not the size of the values.
        case Agg::First: return rows.empty() ? TqValue::integer(0) : at(rows.front());
        case Agg::Last: return rows.empty() ? TqValue::integer(0) : at(rows.back());
        case Agg::Any:
        case Agg::All:
        case Agg::NTrue:
        case Agg::NFalse: {
            // An array cell counts each of its elements, as the plain
            // reductions do.
            std::int64_t ntrue = 0, nfalse = 0;
            if (col.numeric()) {
                for (std::int64_t r : rows) ++(at(r).truthy() ? ntrue : nfalse);
            } else {
                for (std::int64_t r : rows) {
                    // Held in a local because the one-element span below points at it for the
                    // length of the inner loop.
                    const TqValue v = at(r);
                    for (const auto& e : v.is_array() ? flat_elements(v) : std::span<const TqValue>(&v, 1))
                        ++(e.truthy() ? ntrue : nfalse);
                }
            }
            if (agg.agg == Agg::Any) return TqValue::boolean(ntrue > 0);
            // An empty group has no true element, so GALL is false there rather than vacuously
            // true. With values 1, 1, 0 the counts are 2 and 1: GANY is true, GALL false, GNTRUE
            // 2, GNFALSE 1.
            if (agg.agg == Agg::All) return TqValue::boolean(ntrue > 0 && nfalse == 0);
            return TqValue::integer(agg.agg == Agg::NTrue ? ntrue : nfalse);
        }
        case Agg::Numeric: break;
    }

    StatInput in;
    // The branch below indexes the number buffers directly, and a span does not check its bounds.
    // The cast turns a negative row into a huge one, so it fails this test too.
    const bool in_range = std::all_of(rows.begin(), rows.end(),
                                      [&](std::int64_t r) { return static_cast<std::uint64_t>(r) < col.size(); });
    if (col.numeric() && in_range) {
        in.values.reserve(rows.size());
        if (col.kind() == CachedColumn::Kind::Floats) {
            in.integral = false;
            for (std::int64_t r : rows) in.values.push_back(col.floats()[static_cast<std::size_t>(r)]);
        } else {
            for (std::int64_t r : rows) in.values.push_back(static_cast<double>(col.ints()[static_cast<std::size_t>(r)]));
        }
    } else {
        // Columns of other kinds, and rows past the end, go through at(), which gives Int 0 where
        // there is no cell; stat_input then turns the values into numbers.
        std::vector<TqValue> values;
        values.reserve(rows.size());
        for (std::int64_t r : rows) values.push_back(at(r));
        in = stat_input(upper, values);
    }
    // Sorted once for all the reductions, since reduce_sorted expects its input in order.
    const std::vector<double> v = sorted(std::move(in.values));

    double fraction = 0.5;
    if (agg.reduction == Reduction::Fractile) {
        // column_argument has already refused an empty list, so a size other than 1 means a second
        // argument exists. It is evaluated at the group's first row, not per row; a value that is
        // no number leaves the fraction at 0.5, the median.
        if (args.size() != 1) {
            const TqValue f = eval_row(args[1], first_row(rows));
            if (f.is_float()) fraction = f.as_float();
            else if (f.is_int()) fraction = static_cast<double>(f.as_int());
            else if (f.is_bool()) fraction = f.as_bool() ? 1.0 : 0.0;
        }
        // NaNs are left out of the count, so the position is checked against the real values
        // alone.
        const std::size_t n = without_nan(v).size();
        if (n >= 2) {
            // The fraction becomes a position among n sorted values. With n = 5, 0.5 gives
            // position 2, 0.9 gives 3.6 and so needs value 4, the last; 1.25 gives 5, past the
            // end, and is refused.
            const double x = (static_cast<double>(n) - 1.0) * fraction;
            const double hi = std::ceil(x);
            if (hi > static_cast<double>(n - 1))
                throw TaqlError::eval(fmt::format("{} fraction {} lies past the last value", upper, float_debug(fraction)));
        }
    }
    return reduce_sorted(agg.reduction, v, in.integral, fraction);
}

}  // namespace vornakel::taql
