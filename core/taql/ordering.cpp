#include "core/taql/ordering.hpp"

#include <cmath>
#include <type_traits>

namespace vornakel::taql {

namespace {

template <class T>
Cmp three_way(T a, T b) noexcept {
    if (a < b) return Cmp::Less;
    if (b < a) return Cmp::Greater;
    return Cmp::Equal;
}

// NaN after every number and equal to itself, so that an order of floats
// that hold NaN is still an order and the numbers come out sorted.
Cmp three_way_float(double a, double b) noexcept {
    const bool x = std::isnan(a), y = std::isnan(b);
    if (x || y) return x == y ? Cmp::Equal : (x ? Cmp::Greater : Cmp::Less);
    return three_way(a, b);
}

Cmp reversed(Cmp c) noexcept { return static_cast<Cmp>(-static_cast<int>(c)); }

// Bool, Int and Float compare as numbers: TRUE is 1 and FALSE is 0, which is
// what the literals TRUE and FALSE are in an expression, so that a Bool
// column compared with FALSE selects its false rows only.
bool numeric(const TqValue& v) noexcept { return v.is_bool() || v.is_int() || v.is_float(); }

Cmp compare_numbers(const TqValue& a, const TqValue& b) noexcept {
    if (a.is_float() || b.is_float()) {
        auto f = [](const TqValue& v) {
            if (v.is_float()) return v.as_float();
            if (v.is_int()) return static_cast<double>(v.as_int());
            return v.as_bool() ? 1.0 : 0.0;
        };
        return three_way_float(f(a), f(b));
    }
    auto i = [](const TqValue& v) -> std::int64_t { return v.is_int() ? v.as_int() : (v.as_bool() ? 1 : 0); };
    return three_way(i(a), i(b));
}

std::size_t subtable_rows(const TqValue& v) noexcept {
    const auto& t = v.as_subtable();
    return t && !t->columns.empty() ? t->columns.front().size() : 0;
}

}  // namespace

Cmp compare(const TqValue& a, const TqValue& b) noexcept {
    if (numeric(a) && numeric(b)) return compare_numbers(a, b);
    if (a.is_str() && b.is_str()) {
        const int c = a.as_str().compare(b.as_str());
        return c < 0 ? Cmp::Less : (c > 0 ? Cmp::Greater : Cmp::Equal);
    }
    if (a.is_arr() && b.is_arr()) return three_way(a.as_arr().size(), b.as_arr().size());
    if (a.is_subtable() && b.is_subtable()) return three_way(subtable_rows(a), subtable_rows(b));
    if (a.is_str()) return Cmp::Less;
    if (b.is_str()) return Cmp::Greater;
    return Cmp::Equal;
}

bool same_value(const TqValue& a, const TqValue& b) noexcept {
    if ((a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()))) return false;
    return compare(a, b) == Cmp::Equal;
}

Cmp SortKey::compare_at(std::size_t p, std::size_t q) const noexcept {
    switch (kind) {
        case Kind::Ints: return three_way(ints[p], ints[q]);
        case Kind::Floats: return three_way_float(floats[p], floats[q]);
        case Kind::Values: break;
    }
    return compare(values[p], values[q]);
}

std::vector<std::size_t> order_positions(const std::vector<SortKey>& keys, std::size_t n) {
    bool any_desc = false;
    for (const auto& k : keys) any_desc = any_desc || k.desc;
    auto before = [&](std::size_t p, std::size_t q) {
        for (const auto& k : keys) {
            const Cmp o = k.compare_at(p, q);
            if (o != Cmp::Equal) return (k.desc ? reversed(o) : o) == Cmp::Less;
        }
        return any_desc && p > q;
    };

    // One plain-number key: the values travel with their positions, so the
    // comparisons touch neighbouring memory.
    if (fast_paths() && keys.size() == 1 && keys[0].kind != SortKey::Kind::Values) {
        const SortKey& k = keys[0];
        auto sort_pairs = [&](const auto& vals) {
            using V = typename std::decay_t<decltype(vals)>::value_type;
            std::vector<std::pair<V, std::size_t>> items(n);
            for (std::size_t i = 0; i < n; ++i) items[i] = {vals[i], i};
            auto less = [](V a, V b) {
                if constexpr (std::is_floating_point_v<V>) return three_way_float(a, b) == Cmp::Less;
                else return a < b;
            };
            merge_sort(items, [&](const auto& x, const auto& y) {
                if (k.desc) return less(y.first, x.first) || (!less(x.first, y.first) && x.second > y.second);
                return less(x.first, y.first);
            });
            std::vector<std::size_t> out(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = items[i].second;
            return out;
        };
        return k.kind == SortKey::Kind::Ints ? sort_pairs(k.ints) : sort_pairs(k.floats);
    }

    std::vector<std::size_t> pos(n);
    for (std::size_t i = 0; i < n; ++i) pos[i] = i;
    merge_sort(pos, before);
    return pos;
}

namespace {

// The key values straight from a number-only column of the rows, when the
// key is a bare name of one.
bool number_key(EvalCtx& ctx, const Expr& expr, const RowList& rows, SortKey& k) {
    const auto* name = std::get_if<Expr::Name>(&expr.v);
    if (!fast_paths() || !name || is_rowid_name(name->name) || !ctx.column_number(name->name)) return false;
    const CachedColumn& col = ctx.column(name->name);
    if (!col.numeric()) return false;
    for (std::int64_t r : rows)
        if (static_cast<std::uint64_t>(r) >= col.size()) return false;
    if (col.kind() == CachedColumn::Kind::Floats) {
        k.kind = SortKey::Kind::Floats;
        k.floats.reserve(rows.size());
        for (std::int64_t r : rows) k.floats.push_back(col.floats()[static_cast<std::size_t>(r)]);
    } else {
        k.kind = SortKey::Kind::Ints;
        k.ints.reserve(rows.size());
        for (std::int64_t r : rows) k.ints.push_back(col.ints()[static_cast<std::size_t>(r)]);
    }
    return true;
}

}  // namespace

void sort_rows(EvalCtx& ctx, RowList& rows, std::span<const OrderKey> keys) {
    for (const auto& k : keys) ctx.check_names(k.expr, false);
    std::vector<SortKey> sk(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SortKey& k = sk[i];
        k.desc = keys[i].desc;
        if (number_key(ctx, keys[i].expr, rows, k)) continue;
        k.values.reserve(rows.size());
        for (std::int64_t r : rows) k.values.push_back(ctx.eval_row(keys[i].expr, r));
    }
    const auto order = order_positions(sk, rows.size());
    RowList out;
    out.reserve(rows.size());
    for (std::size_t p : order) out.push_back(rows[p]);
    rows = std::move(out);
}

}  // namespace vornakel::taql
