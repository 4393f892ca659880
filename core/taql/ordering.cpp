#include "core/taql/ordering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/memory.hpp"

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

namespace {

// Each plain-number key as unsigned integers in the key's order (NaN after
// every number and equal to every NaN, -0 equal to 0, a descending key
// turned over), less the key's least such integer, so that a key spans only
// the bits its values differ in.
struct FixedKey {
    const SortKey* key;
    std::uint64_t least = 0;
    unsigned width = 0;  // bits of the greatest value less `least`
    unsigned shift = 0;  // where it sits in its composite

    static std::uint64_t bits(std::int64_t v) noexcept {
        return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
    }
    static std::uint64_t bits(double v) noexcept {
        if (std::isnan(v)) return ~std::uint64_t{0};
        if (v == 0) v = 0.0;
        const auto b = std::bit_cast<std::uint64_t>(v);
        return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
    }
    std::uint64_t at(std::size_t p) const noexcept {
        const std::uint64_t b = key->kind == SortKey::Kind::Ints ? bits(key->ints[p]) : bits(key->floats[p]);
        return key->desc ? ~b : b;
    }
};

// A stable LSD radix sort of `perm` by `keys` (keys[j] belongs to perm[j]),
// over the low `width` bits of the keys, eleven bits a pass; a pass whose
// digit is the same for every key is skipped.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& perm, unsigned width) {
    constexpr unsigned digit = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit;
    const unsigned passes = (width + digit - 1) / digit;
    if (passes == 0) return;
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) * buckets);
    for (const std::uint64_t k : keys)
        for (unsigned d = 0; d < passes; ++d) ++counts[d * buckets + ((k >> (d * digit)) & (buckets - 1))];
    std::vector<std::uint64_t> keys2 = large_vector<std::uint64_t>(n);
    std::vector<std::uint32_t> perm2 = large_vector<std::uint32_t>(n);
    for (unsigned d = 0; d < passes; ++d) {
        std::uint32_t* c = counts.data() + d * buckets;
        if (c[(keys[0] >> (d * digit)) & (buckets - 1)] == n) continue;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t k = c[b];
            c[b] = sum;
            sum += k;
        }
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t at = c[(keys[j] >> (d * digit)) & (buckets - 1)]++;
            keys2[at] = keys[j];
            perm2[at] = perm[j];
        }
        keys.swap(keys2);
        perm.swap(perm2);
    }
}

// order_positions for keys that all hold plain numbers: the keys packed into
// as few 64-bit composites as their spans allow (ANTENNA1, ANTENNA2 and TIME
// of a MeasurementSet fit in one), and the positions radix-sorted by each
// composite, least significant first.
std::vector<std::size_t> order_fixed(const std::vector<SortKey>& keys, std::size_t n, bool any_desc) {
    std::vector<FixedKey> fixed;
    for (const auto& k : keys) {
        FixedKey f{&k};
        std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint64_t b = f.at(p);
            lo = std::min(lo, b);
            hi = std::max(hi, b);
        }
        f.least = lo;
        f.width = static_cast<unsigned>(std::bit_width(hi - lo));
        if (f.width > 0) fixed.push_back(f);
    }
    // Composites from the last key back; each a run of keys that share 64 bits.
    std::vector<std::pair<std::size_t, std::size_t>> composites;  // [first, last) into fixed, reversed
    unsigned used = 64;
    for (std::size_t i = fixed.size(); i-- > 0;) {
        if (used + fixed[i].width > 64) {
            composites.emplace_back(i, i + 1);
            used = 0;
        }
        composites.back().first = i;
        fixed[i].shift = used;
        used += fixed[i].width;
    }

    // Rows whose keys are all equal keep their order, or take the reverse
    // order when a key is descending.
    std::vector<std::uint32_t> perm = large_vector<std::uint32_t>(n);
    for (std::size_t j = 0; j < n; ++j) perm[j] = static_cast<std::uint32_t>(any_desc ? n - 1 - j : j);
    std::vector<std::uint64_t> composite = large_vector<std::uint64_t>(n);
    for (const auto& [first, last] : composites) {
        unsigned width = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint64_t c = 0;
            for (std::size_t i = first; i < last; ++i) c |= (fixed[i].at(perm[j]) - fixed[i].least) << fixed[i].shift;
            composite[j] = c;
        }
        for (std::size_t i = first; i < last; ++i) width = std::max(width, fixed[i].shift + fixed[i].width);
        radix_sort(composite, perm, width);
    }
    std::vector<std::size_t> out;
    reserve_large(out, n);
    out.assign(perm.begin(), perm.end());
    return out;
}

}  // namespace

void SortKey::narrow() {
    if (kind != Kind::Values || !fast_paths()) return;
    bool floats_seen = false;
    bool exact = true;  // every Int and Bool is exact as a double
    for (const auto& v : values) {
        if (v.is_float()) floats_seen = true;
        else if (v.is_int()) exact = exact && v.as_int() >= -(std::int64_t{1} << 53) && v.as_int() <= (std::int64_t{1} << 53);
        else if (!v.is_bool()) return;
    }
    // Ints and Bools compare as integers, and with a Float as doubles: a key
    // that mixes them is a key of doubles only when no integer loses bits.
    if (floats_seen && !exact) return;
    if (floats_seen) {
        floats.resize(values.size());
        for (std::size_t p = 0; p < values.size(); ++p) {
            const TqValue& v = values[p];
            floats[p] = v.is_float() ? v.as_float() : v.is_int() ? static_cast<double>(v.as_int()) : (v.as_bool() ? 1.0 : 0.0);
        }
        kind = Kind::Floats;
    } else {
        ints.resize(values.size());
        for (std::size_t p = 0; p < values.size(); ++p)
            ints[p] = values[p].is_int() ? values[p].as_int() : (values[p].as_bool() ? 1 : 0);
        kind = Kind::Ints;
    }
    values = {};
}

std::vector<std::size_t> order_positions(const std::vector<SortKey>& keys, std::size_t n) {
    bool any_desc = false;
    for (const auto& k : keys) any_desc = any_desc || k.desc;
    const bool fixed = std::all_of(keys.begin(), keys.end(), [](const SortKey& k) { return k.kind != SortKey::Kind::Values; });
    if (fast_paths() && fixed && n > 0 && n <= std::numeric_limits<std::uint32_t>::max())
        return order_fixed(keys, n, any_desc);

    auto before = [&](std::size_t p, std::size_t q) {
        for (const auto& k : keys) {
            const Cmp o = k.compare_at(p, q);
            if (o != Cmp::Equal) return (k.desc ? reversed(o) : o) == Cmp::Less;
        }
        return any_desc && p > q;
    };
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
    auto gather = [&rows](auto& out, const auto& from) {
        reserve_large(out, rows.size());
        out.resize(rows.size());
        for (std::size_t j = 0; j < rows.size(); ++j) out[j] = from[static_cast<std::size_t>(rows[j])];
    };
    if (col.kind() == CachedColumn::Kind::Floats) {
        k.kind = SortKey::Kind::Floats;
        gather(k.floats, col.floats());
    } else {
        k.kind = SortKey::Kind::Ints;
        gather(k.ints, col.ints());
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
        k.narrow();
    }
    const auto order = order_positions(sk, rows.size());
    RowList out;
    reserve_large(out, rows.size());
    for (std::size_t p : order) out.push_back(rows[p]);
    rows = std::move(out);
}

}  // namespace vornakel::taql
