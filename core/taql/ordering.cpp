#include "core/taql/ordering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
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
        case Kind::ColumnInts:
            return three_way(column_ints[static_cast<std::size_t>(rows[p])], column_ints[static_cast<std::size_t>(rows[q])]);
        case Kind::ColumnFloats:
            return three_way_float(column_floats[static_cast<std::size_t>(rows[p])],
                                   column_floats[static_cast<std::size_t>(rows[q])]);
        case Kind::Values: break;
    }
    return compare(values[p], values[q]);
}

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// A plain number as an unsigned integer that orders as the key's numbers
// do: integers by value; doubles with -0 equal to 0 and every NaN after
// every number and equal to every other NaN.
u64 order_bits(std::int64_t v) noexcept { return static_cast<u64>(v) ^ (u64{1} << 63); }
u64 order_bits(double v) noexcept {
    if (std::isnan(v)) return ~u64{0};
    if (v == 0) v = 0.0;
    const auto b = std::bit_cast<u64>(v);
    return (b >> 63) ? ~b : b | (u64{1} << 63);
}

// One plain-number key as such integers in the sort's order (a descending
// key turned over), less the least of them, so that it spans only the bits
// its values differ in.
struct FixedKey {
    const SortKey* key = nullptr;
    u64 flip = 0;        // all ones for a descending key
    u64 least = 0;
    unsigned width = 0;  // bits of the greatest value less `least`
    unsigned shift = 0;  // where it sits in its composite
    // Whether its integers never fall, or never rise, from one position to
    // the next.
    bool rising = true, falling = true;
};

// Calls fn(j, bits) for j = 0, 1, ... n - 1 with the key's integer (turned
// over, not less `least`) at position order[j], or at position j when
// `order` is empty, until fn answers false. The key's kind is looked at
// once, not per position.
template <class Fn>
void scan_key(const FixedKey& f, std::span<const u32> order, std::size_t n, Fn fn) {
    const SortKey& k = *f.key;
    const u64 flip = f.flip;
    auto over = [&](auto value) {
        if (order.empty()) {
            for (std::size_t j = 0; j < n; ++j)
                if (!fn(j, value(j) ^ flip)) return;
        } else {
            for (std::size_t j = 0; j < n; ++j)
                if (!fn(j, value(order[j]) ^ flip)) return;
        }
    };
    const std::int64_t* rows = k.rows.data();
    switch (k.kind) {
        case SortKey::Kind::Ints: over([v = k.ints.data()](std::size_t p) { return order_bits(v[p]); }); break;
        case SortKey::Kind::Floats: over([v = k.floats.data()](std::size_t p) { return order_bits(v[p]); }); break;
        case SortKey::Kind::ColumnInts:
            over([v = k.column_ints.data(), rows](std::size_t p) { return order_bits(v[rows[p]]); });
            break;
        case SortKey::Kind::ColumnFloats:
            over([v = k.column_floats.data(), rows](std::size_t p) { return order_bits(v[rows[p]]); });
            break;
        case SortKey::Kind::Values: break;
    }
}

constexpr unsigned max_digit = 11;

// The passes of an LSD radix sort over `width` bits, and the bits of each.
struct Digits {
    unsigned passes, bits;
    explicit Digits(unsigned width) noexcept
        : passes((width + max_digit - 1) / max_digit), bits(passes ? (width + passes - 1) / passes : 0) {}
    std::size_t buckets() const noexcept { return std::size_t{1} << bits; }
};

// Turns bucket counts into the first slot of each bucket.
void starts(u32* c, std::size_t buckets) noexcept {
    u32 sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const u32 k = c[b];
        c[b] = sum;
        sum += k;
    }
}

// A stable LSD radix sort of `items` by bits [low, low + width) of each; a
// pass whose digit is the same for every item is skipped. `payload`, when
// not empty, moves along with the items.
void radix_sort(std::vector<u64>& items, std::vector<u32>& payload, unsigned low, unsigned width) {
    const Digits d(width);
    if (d.passes == 0) return;
    const std::size_t buckets = d.buckets();
    const u64 mask = buckets - 1;
    const std::size_t n = items.size();
    const bool carry = !payload.empty();
    std::vector<u32> counts(static_cast<std::size_t>(d.passes) * buckets);
    for (const u64 k : items)
        for (unsigned i = 0; i < d.passes; ++i) ++counts[i * buckets + ((k >> (low + i * d.bits)) & mask)];
    std::vector<u64> items2;
    std::vector<u32> payload2;
    for (unsigned i = 0; i < d.passes; ++i) {
        const unsigned at = low + i * d.bits;
        u32* c = counts.data() + i * buckets;
        if (c[(items[0] >> at) & mask] == n) continue;
        if (items2.empty()) {
            items2 = large_vector<u64>(n);
            if (carry) payload2 = large_vector<u32>(n);
        }
        starts(c, buckets);
        if (carry) {
            for (std::size_t j = 0; j < n; ++j) {
                const u32 to = c[(items[j] >> at) & mask]++;
                items2[to] = items[j];
                payload2[to] = payload[j];
            }
            payload.swap(payload2);
        } else {
            for (std::size_t j = 0; j < n; ++j) items2[c[(items[j] >> at) & mask]++] = items[j];
        }
        items.swap(items2);
    }
}

// The stable order of positions 0 .. n - 1 by keys that all hold plain
// numbers, each position p handed to place(slot, p) for its slot in that
// order; false, with nothing placed, when the order is the order of ties.
//
// A trailing key that already ascends in the order of ties (as TIME does in
// a table written in time order) changes nothing and is left out. The rest
// are packed into as few 64-bit composites as their spans allow (ANTENNA1
// and ANTENNA2 of a MeasurementSet share one), and the positions
// radix-sorted by each composite, least significant first. Where a
// composite leaves room, the position rides in its low bits, so that one
// array is sorted, not two; a composite of one pass is a counting sort that
// reads its keys twice and writes the positions alone.
template <class Place>
bool order_fixed(const std::vector<SortKey>& keys, std::size_t n, bool any_desc, Place place) {
    std::vector<FixedKey> fixed;
    for (const auto& k : keys) {
        FixedKey f;
        f.key = &k;
        f.flip = k.desc ? ~u64{0} : 0;
        // One pass for the span and for whether the key already ascends.
        u64 lo = ~u64{0}, hi = 0, last = 0;
        bool rising = true, falling = true;
        scan_key(f, {}, n, [&](std::size_t j, u64 b) {
            lo = std::min(lo, b);
            hi = std::max(hi, b);
            if (j == 0) last = b;
            rising = rising && b >= last;
            falling = falling && b <= last;
            last = b;
            return true;
        });
        f.least = lo;
        f.rising = rising;
        f.falling = falling;
        f.width = static_cast<unsigned>(std::bit_width(hi - lo));
        if (f.width > 0) fixed.push_back(f);
    }

    // The order so far, empty while it is that of the positions. Positions
    // whose keys are all equal keep their order, or take the reverse order
    // when a key is descending.
    std::vector<u32> perm;
    if (any_desc) {
        perm = large_vector<u32>(n);
        for (std::size_t j = 0; j < n; ++j) perm[j] = static_cast<u32>(n - 1 - j);
    }
    // The order of ties is that of the positions, or its reverse.
    auto ascends = [&](const FixedKey& f) { return perm.empty() ? f.rising : f.falling; };
    while (!fixed.empty() && ascends(fixed.back())) fixed.pop_back();
    if (fixed.empty()) return false;

    // Composites from the last key back; each a run of keys that share the
    // bits above the position's, or a key of its own too wide for that.
    const auto position_bits = static_cast<unsigned>(std::bit_width(n - 1));
    const unsigned room = 64 - position_bits;
    std::vector<std::pair<std::size_t, std::size_t>> composites;  // [first, last) into fixed, reversed
    unsigned used = 64;
    for (std::size_t i = fixed.size(); i-- > 0;) {
        if (used + fixed[i].width > room) {
            composites.emplace_back(i, i + 1);
            used = 0;
        }
        composites.back().first = i;
        fixed[i].shift = used;
        used += fixed[i].width;
    }

    auto position = [&](std::size_t j) -> std::size_t { return perm.empty() ? j : perm[j]; };
    // The composite of each position in the order so far, key by key.
    auto compose = [&](auto* items, std::size_t first, std::size_t last) {
        using T = std::remove_pointer_t<decltype(items)>;
        for (std::size_t i = first; i < last; ++i) {
            const FixedKey& f = fixed[i];
            if (i == first)
                scan_key(f, perm, n, [&](std::size_t j, u64 b) { return items[j] = static_cast<T>((b - f.least) << f.shift), true; });
            else
                scan_key(f, perm, n, [&](std::size_t j, u64 b) { return items[j] |= static_cast<T>((b - f.least) << f.shift), true; });
        }
    };
    std::vector<u64> items;
    for (std::size_t ci = 0; ci < composites.size(); ++ci) {
        const auto [first, last] = composites[ci];
        const bool final = ci + 1 == composites.size();
        unsigned width = 0;
        for (std::size_t i = first; i < last; ++i) width = std::max(width, fixed[i].shift + fixed[i].width);
        std::vector<u32> next;
        if (!final) next = large_vector<u32>(n);
        auto put = [&](std::size_t slot, std::size_t p) {
            if (final) place(slot, p);
            else next[slot] = static_cast<u32>(p);
        };
        const Digits d(width);
        if (d.passes == 1) {
            // A digit fits 16 bits: a quarter of the memory of full
            // composites, written before it is read, so never cleared.
            static_assert(max_digit <= 16);
            const std::unique_ptr<std::uint16_t[]> digits(new std::uint16_t[n]);
            advise_huge_pages(digits.get(), n * sizeof(std::uint16_t));
            compose(digits.get(), first, last);
            std::vector<u32> c(d.buckets());
            for (std::size_t j = 0; j < n; ++j) ++c[digits[j]];
            starts(c.data(), c.size());
            for (std::size_t j = 0; j < n; ++j) put(c[digits[j]]++, position(j));
            perm.swap(next);
            continue;
        }
        if (items.empty()) items = large_vector<u64>(n);
        compose(items.data(), first, last);
        if (width <= room) {
            for (std::size_t j = 0; j < n; ++j) items[j] = items[j] << position_bits | j;
            std::vector<u32> none;
            radix_sort(items, none, position_bits, width);
            const u64 mask = (u64{1} << position_bits) - 1;
            for (std::size_t j = 0; j < n; ++j) put(j, position(static_cast<std::size_t>(items[j] & mask)));
        } else {
            std::vector<u32> moved = large_vector<u32>(n);
            for (std::size_t j = 0; j < n; ++j) moved[j] = static_cast<u32>(position(j));
            radix_sort(items, moved, 0, width);
            for (std::size_t j = 0; j < n; ++j) put(j, moved[j]);
        }
        perm.swap(next);
    }
    return true;
}

bool fixed_keys(const std::vector<SortKey>& keys, std::size_t n) {
    return fast_paths() && n > 0 && n <= std::numeric_limits<u32>::max() &&
           std::all_of(keys.begin(), keys.end(), [](const SortKey& k) { return k.kind != SortKey::Kind::Values; });
}

bool any_descending(const std::vector<SortKey>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](const SortKey& k) { return k.desc; });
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
    const bool any_desc = any_descending(keys);
    std::vector<std::size_t> pos;
    if (fixed_keys(keys, n)) {
        pos = large_vector<std::size_t>(n);
        if (order_fixed(keys, n, any_desc, [&](std::size_t slot, std::size_t p) { pos[slot] = p; })) return pos;
        for (std::size_t j = 0; j < n; ++j) pos[j] = any_desc ? n - 1 - j : j;
        return pos;
    }

    auto before = [&](std::size_t p, std::size_t q) {
        for (const auto& k : keys) {
            const Cmp o = k.compare_at(p, q);
            if (o != Cmp::Equal) return (k.desc ? reversed(o) : o) == Cmp::Less;
        }
        return any_desc && p > q;
    };
    pos.resize(n);
    for (std::size_t i = 0; i < n; ++i) pos[i] = i;
    merge_sort(pos, before);
    return pos;
}

namespace {

// The least and the greatest of the rows, found once for all keys.
class RowSpan {
public:
    explicit RowSpan(const RowList& rows) : rows_(rows) {}
    // Whether every row is one of a column of `size` values.
    bool within(std::uint64_t size) {
        if (!found_) {
            for (const std::int64_t r : rows_) {
                lo_ = std::min(lo_, r);
                hi_ = std::max(hi_, r);
            }
            found_ = true;
        }
        return rows_.empty() || (lo_ >= 0 && static_cast<std::uint64_t>(hi_) < size);
    }

private:
    const RowList& rows_;
    bool found_ = false;
    std::int64_t lo_ = std::numeric_limits<std::int64_t>::max(), hi_ = std::numeric_limits<std::int64_t>::min();
};

// The key straight from a number-only column, when it is a bare name of one.
bool number_key(EvalCtx& ctx, const Expr& expr, const RowList& rows, RowSpan& span, SortKey& k) {
    const auto* name = std::get_if<Expr::Name>(&expr.v);
    if (!fast_paths() || !name || is_rowid_name(name->name) || !ctx.column_number(name->name)) return false;
    const CachedColumn& col = ctx.column(name->name);
    if (!col.numeric() || !span.within(col.size())) return false;
    k.rows = rows;
    if (col.kind() == CachedColumn::Kind::Floats) {
        k.kind = SortKey::Kind::ColumnFloats;
        k.column_floats = col.floats();
    } else {
        k.kind = SortKey::Kind::ColumnInts;
        k.column_ints = col.ints();
    }
    return true;
}

}  // namespace

void sort_rows(EvalCtx& ctx, RowList& rows, std::span<const OrderKey> keys) {
    for (const auto& k : keys) ctx.check_names(k.expr, false);
    std::vector<SortKey> sk(keys.size());
    RowSpan span(rows);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SortKey& k = sk[i];
        k.desc = keys[i].desc;
        if (number_key(ctx, keys[i].expr, rows, span, k)) continue;
        k.values.reserve(rows.size());
        for (std::int64_t r : rows) k.values.push_back(ctx.eval_row(keys[i].expr, r));
        k.narrow();
    }
    const std::size_t n = rows.size();
    RowList out;
    if (fixed_keys(sk, n)) {
        // The keys read `rows`: the sorted rows go to a list of their own,
        // made only when the rows are not in order already.
        auto place = [&](std::size_t slot, std::size_t p) {
            if (out.empty()) out = large_vector<std::int64_t>(n);
            out[slot] = rows[p];
        };
        if (!order_fixed(sk, n, any_descending(sk), place)) {
            if (any_descending(sk)) std::reverse(rows.begin(), rows.end());
            return;
        }
    } else {
        const auto order = order_positions(sk, n);
        reserve_large(out, n);
        for (std::size_t p : order) out.push_back(rows[p]);
    }
    rows = std::move(out);
}

}  // namespace vornakel::taql
