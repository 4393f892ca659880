#include "core/taql/ordering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/bits.hpp"
#include "core/base/memory.hpp"
#include "core/taql/number_order.hpp"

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
        case Kind::ColumnInts: return three_way(column_ints[row(p)], column_ints[row(q)]);
        case Kind::ColumnFloats: return three_way_float(column_floats[row(p)], column_floats[row(q)]);
        case Kind::Values: break;
    }
    return compare(values[p], values[q]);
}

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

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

// Calls fn(j, bits) for j = first, first + 1, ... last - 1 with the key's
// integer (turned over, not less `least`) at position order[j], or at
// position j when `order` is empty, until fn answers false. The key's kind
// is looked at once, not per position.
template <class Fn>
void scan_key(const FixedKey& f, std::span<const u32> order, std::size_t first, std::size_t last, Fn fn) {
    const SortKey& k = *f.key;
    const u64 flip = f.flip;
    auto over = [&](auto value) {
        if (order.empty()) {
            for (std::size_t j = first; j < last; ++j)
                if (!fn(j, value(j) ^ flip)) return;
        } else {
            for (std::size_t j = first; j < last; ++j)
                if (!fn(j, value(order[j]) ^ flip)) return;
        }
    };
    const std::int64_t* rows = k.rows.data();
    // Positions that are the rows themselves are not looked up in a list.
    const bool direct = k.rows.empty();
    switch (k.kind) {
        case SortKey::Kind::Ints: over([v = k.ints.data()](std::size_t p) { return order_bits(v[p]); }); break;
        case SortKey::Kind::Floats: over([v = k.floats.data()](std::size_t p) { return order_bits(v[p]); }); break;
        case SortKey::Kind::ColumnInts:
            if (direct) over([v = k.column_ints.data()](std::size_t p) { return order_bits(v[p]); });
            else over([v = k.column_ints.data(), rows](std::size_t p) { return order_bits(v[rows[p]]); });
            break;
        case SortKey::Kind::ColumnFloats:
            if (direct) over([v = k.column_floats.data()](std::size_t p) { return order_bits(v[p]); });
            else over([v = k.column_floats.data(), rows](std::size_t p) { return order_bits(v[rows[p]]); });
            break;
        case SortKey::Kind::Values: break;
    }
}

// A key's numbers by position itself, when it holds them so (not through
// a list of rows): what the digits of a one-pass sort are made from four at
// a time.
struct DigitKey {
    const std::int64_t* ints = nullptr;
    const double* floats = nullptr;
    u64 flip = 0, least = 0;
    unsigned shift = 0;
};

std::optional<DigitKey> digit_key(const FixedKey& f) {
    const SortKey& k = *f.key;
    DigitKey d{nullptr, nullptr, f.flip, f.least, f.shift};
    switch (k.kind) {
        case SortKey::Kind::Ints: d.ints = k.ints.data(); break;
        case SortKey::Kind::Floats: d.floats = k.floats.data(); break;
        case SortKey::Kind::ColumnInts:
            if (!k.rows.empty()) return std::nullopt;
            d.ints = k.column_ints.data();
            break;
        case SortKey::Kind::ColumnFloats:
            if (!k.rows.empty()) return std::nullopt;
            d.floats = k.column_floats.data();
            break;
        case SortKey::Kind::Values: return std::nullopt;
    }
    return d;
}

#if defined(__x86_64__) && defined(__GNUC__)
// order_bits of four numbers of a key at `at`, turned over for a descending
// key, less its least, in place in the digit.
__attribute__((target("avx2"))) inline __m256i digit_part(const DigitKey& k, std::size_t at) noexcept {
    const __m256i top = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
    __m256i b;
    if (k.ints) {
        b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.ints + at)), top);
    } else {
        // As order_bits(double): -0 made +0, negatives turned over, NaN last.
        const __m256d v = _mm256_add_pd(_mm256_loadu_pd(k.floats + at), _mm256_setzero_pd());
        const __m256i raw = _mm256_castpd_si256(v);
        const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), raw);
        const __m256i nan = _mm256_castpd_si256(_mm256_cmp_pd(v, v, _CMP_UNORD_Q));
        b = _mm256_or_si256(_mm256_xor_si256(raw, _mm256_or_si256(negative, top)), nan);
    }
    b = _mm256_sub_epi64(_mm256_xor_si256(b, _mm256_set1_epi64x(static_cast<std::int64_t>(k.flip))),
                         _mm256_set1_epi64x(static_cast<std::int64_t>(k.least)));
    return _mm256_sll_epi64(b, _mm_cvtsi32_si128(static_cast<int>(k.shift)));
}

// The digits of positions [from, to) of a composite of at most 16 bits,
// eight positions a step with every key read once: the scalar loop takes a
// key at a time through a call per value, and this is a good part of the
// sort of a column of millions.
__attribute__((target("avx2"))) std::size_t digits_avx2(std::span<const DigitKey> keys, std::size_t from,
                                                         std::size_t to, std::uint16_t* out) noexcept {
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    std::size_t j = from;
    for (; j + 8 <= to; j += 8) {
        __m256i a = _mm256_setzero_si256(), b = a;
        for (const DigitKey& k : keys) {
            a = _mm256_or_si256(a, digit_part(k, j));
            b = _mm256_or_si256(b, digit_part(k, j + 4));
        }
        // Each 64-bit lane holds less than 2^16: its low 32 bits, then 16.
        const __m128i lo = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a, low_halves));
        const __m128i hi = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(b, low_halves));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi32(lo, hi));
    }
    return j;
}
#endif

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

struct PermTag;
struct SparePermTag;
struct ItemsTag;
struct SpareItemsTag;
struct MovedTag;
struct SpareMovedTag;

// Room for n elements of T, kept by the thread from one sort to the next:
// a sort's buffers are megabytes, and fresh memory costs a page fault per
// page at its first write (dear in a virtual machine), which each sort
// would pay afresh. Each Tag is a buffer of its own, kept up to 4 MiB
// (six of them, so at most 24 MiB a thread that sorts); the content is
// undefined, as every element is written before it is read.
template <class T, class Tag>
T* kept_room(KeptRoom<Tag>& k, std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return reinterpret_cast<T*>(k.room(n * sizeof(T)).data());
}

struct Sorted {
    u64* items;
    u32* payload;
};

// A stable LSD radix sort of the n `items` by bits [low, low + width) of
// each; a pass whose digit is the same for every item is skipped.
// `payload`, when not null, moves along with the items. Each pass moves
// them to the other room (`spare`, `payload_spare`): the sorted items and
// payload are where the answer says.
Sorted radix_sort(u64* items, u64* spare, u32* payload, u32* payload_spare, std::size_t n, unsigned low,
                  unsigned width) {
    const Digits d(width);
    if (d.passes == 0) return {items, payload};
    const std::size_t buckets = d.buckets();
    const u64 mask = buckets - 1;
    const bool carry = payload != nullptr;
    std::vector<u32> counts(static_cast<std::size_t>(d.passes) * buckets);
    for (std::size_t j = 0; j < n; ++j)
        for (unsigned i = 0; i < d.passes; ++i) ++counts[i * buckets + ((items[j] >> (low + i * d.bits)) & mask)];
    for (unsigned i = 0; i < d.passes; ++i) {
        const unsigned at = low + i * d.bits;
        u32* c = counts.data() + i * buckets;
        if (c[(items[0] >> at) & mask] == n) continue;
        starts(c, buckets);
        if (carry) {
            for (std::size_t j = 0; j < n; ++j) {
                const u32 to = c[(items[j] >> at) & mask]++;
                spare[to] = items[j];
                payload_spare[to] = payload[j];
            }
            std::swap(payload, payload_spare);
        } else {
            for (std::size_t j = 0; j < n; ++j) spare[c[(items[j] >> at) & mask]++] = items[j];
        }
        std::swap(items, spare);
    }
    return {items, payload};
}

// A sort's result longer than this is well past the processor's own
// caches.
constexpr std::size_t scatter_prefetch_from = std::size_t{256} << 10;

// The counting sort's last step: value(j) for j = 0 .. n - 1 to slot
// c[digits[j]]++ of `out`, `c` holding each digit's first slot.
//
// Each digit's slots are a stream of their own, and a long sort writes
// hundreds of them across megabytes: the store that reaches a new line of
// one waits for that line to come from memory. The line after next of the
// stream is asked for as each store goes out, so that it is there when the
// stream gets to it.
template <class To, class Value>
void scatter(const std::uint16_t* digits, std::size_t n, u32* c, To* out, Value value) {
    if (n < scatter_prefetch_from) {
        for (std::size_t j = 0; j < n; ++j) out[c[digits[j]]++] = value(j);
        return;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const u32 s = c[digits[j]]++;
        out[s] = value(j);
        // An address past the end is fine: a prefetch never faults.
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(out + s) + 128), 1);
    }
}

// The stable order of positions 0 .. n - 1 by keys that all hold plain
// numbers, written as value(p) for each position p to its slot of the n
// elements of 8 bytes that one call of start() gives; false, with neither
// called, when the order is the order of ties.
//
// A trailing key that already ascends in the order of ties (as TIME does in
// a table written in time order) changes nothing and is left out. The rest
// are packed into as few 64-bit composites as their spans allow (ANTENNA1
// and ANTENNA2 of a MeasurementSet share one), and the positions
// radix-sorted by each composite, least significant first. Where a
// composite leaves room, the position rides in its low bits, so that one
// array is sorted, not two; a composite of one pass is a counting sort that
// reads its keys twice and writes the positions alone.
template <class Start, class Value>
bool order_fixed(const std::vector<SortKey>& keys, std::size_t n, bool any_desc, Start start, Value value) {
    std::vector<FixedKey> fixed;
    for (const auto& k : keys) {
        FixedKey f;
        f.key = &k;
        f.flip = k.desc ? ~u64{0} : 0;
        // The span and whether the key already ascends: known from the
        // column's read when the key is the column whole, else one pass.
        NumberOrder o;
        if (k.order) {
            o = k.desc ? k.order->reversed() : *k.order;
        } else {
            u64 lo = ~u64{0}, hi = 0, last = 0;
            bool rising = true, falling = true;
            scan_key(f, {}, 0, n, [&](std::size_t j, u64 b) {
                lo = std::min(lo, b);
                hi = std::max(hi, b);
                if (j == 0) last = b;
                rising = rising && b >= last;
                falling = falling && b <= last;
                last = b;
                return true;
            });
            o.least = lo, o.greatest = hi, o.rising = rising, o.falling = falling;
        }
        const u64 lo = o.least, hi = o.greatest;
        f.least = lo;
        f.rising = o.rising;
        f.falling = o.falling;
        f.width = static_cast<unsigned>(std::bit_width(hi - lo));
        if (f.width > 0) fixed.push_back(f);
    }

    // The order so far, empty while it is that of the positions. Positions
    // whose keys are all equal keep their order, or take the reverse order
    // when a key is descending. The order of a composite goes to the other
    // of two rooms, `spare_perm`, which then takes the place of the last.
    KeptRoom<PermTag> perm_room;
    KeptRoom<SparePermTag> spare_perm_room;
    std::span<u32> perm;
    u32* spare_perm = nullptr;
    if (any_desc) {
        perm = std::span(kept_room<u32>(perm_room, n), n);
        for (std::size_t j = 0; j < n; ++j) perm[j] = static_cast<u32>(n - 1 - j);
    }
    auto next_perm = [&] {
        if (!spare_perm) spare_perm = perm.empty() ? kept_room<u32>(perm_room, n) : kept_room<u32>(spare_perm_room, n);
        return spare_perm;
    };
    auto take_perm = [&](u32* next) {
        spare_perm = perm.empty() ? nullptr : perm.data();
        perm = std::span(next, n);
    };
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
    // The composite of each position in [from, to) of the order so far, key by key.
    auto compose = [&](auto* items, std::size_t first, std::size_t last, std::size_t from, std::size_t to) {
        using T = std::remove_pointer_t<decltype(items)>;
        for (std::size_t i = first; i < last; ++i) {
            const FixedKey& f = fixed[i];
            if (i == first)
                scan_key(f, perm, from, to, [&](std::size_t j, u64 b) { return items[j] = static_cast<T>((b - f.least) << f.shift), true; });
            else
                scan_key(f, perm, from, to, [&](std::size_t j, u64 b) { return items[j] |= static_cast<T>((b - f.least) << f.shift), true; });
        }
    };
    KeptRoom<ItemsTag> items_room;
    KeptRoom<SpareItemsTag> spare_items_room;
    KeptRoom<MovedTag> moved_room;
    KeptRoom<SpareMovedTag> spare_moved_room;
    u64* items = nullptr;
    for (std::size_t ci = 0; ci < composites.size(); ++ci) {
        const auto [first, last] = composites[ci];
        const bool final = ci + 1 == composites.size();
        unsigned width = 0;
        for (std::size_t i = first; i < last; ++i) width = std::max(width, fixed[i].shift + fixed[i].width);
        u32* next = nullptr;
        decltype(start()) out = nullptr;
        if (!final) next = next_perm();
        else out = start();
        using To = std::remove_pointer_t<decltype(out)>;
        static_assert(sizeof(To) == 8);
        auto put = [&](std::size_t slot, std::size_t p) {
            if (final) out[slot] = static_cast<To>(value(p));
            else next[slot] = static_cast<u32>(p);
        };
        const Digits d(width);
        if (d.passes == 1) {
            // A digit fits 16 bits: a quarter of the memory of full
            // composites, written before it is read, so never cleared. The
            // keys go a stretch at a time, counted while the stretch's
            // digits are still in the processor's cache: one pass over
            // each key's values, not one per key and one more to count.
            static_assert(max_digit <= 16);
            const std::unique_ptr<std::uint16_t[]> digits(new std::uint16_t[n]);
            advise_huge_pages(digits.get(), n * sizeof(std::uint16_t));
            std::vector<u32> c(d.buckets());
            std::vector<DigitKey> direct;
#if defined(__x86_64__) && defined(__GNUC__)
            if (perm.empty() && has_avx2())
                for (std::size_t i = first; i < last; ++i)
                    if (const auto k = digit_key(fixed[i])) direct.push_back(*k);
            if (direct.size() != last - first) direct.clear();
#endif
            constexpr std::size_t stretch = 4096;
            for (std::size_t from = 0; from < n; from += stretch) {
                const std::size_t to = std::min(n, from + stretch);
#if defined(__x86_64__) && defined(__GNUC__)
                if (!direct.empty()) {
                    const std::size_t done = digits_avx2(direct, from, to, digits.get());
                    compose(digits.get(), first, last, done, to);
                } else {
                    compose(digits.get(), first, last, from, to);
                }
#else
                compose(digits.get(), first, last, from, to);
#endif
                for (std::size_t j = from; j < to; ++j) ++c[digits[j]];
            }
            starts(c.data(), c.size());
            if (final && perm.empty()) {
                scatter(digits.get(), n, c.data(), out, [&](std::size_t j) { return static_cast<To>(value(j)); });
            } else if (final) {
                scatter(digits.get(), n, c.data(), out, [&](std::size_t j) { return static_cast<To>(value(perm[j])); });
            } else {
                for (std::size_t j = 0; j < n; ++j) next[c[digits[j]]++] = static_cast<u32>(position(j));
            }
            if (!final) take_perm(next);
            continue;
        }
        if (!items) items = kept_room<u64>(items_room, n);
        u64* const spare = kept_room<u64>(spare_items_room, n);
        compose(items, first, last, 0, n);
        if (width <= room) {
            for (std::size_t j = 0; j < n; ++j) items[j] = items[j] << position_bits | j;
            const Sorted sorted = radix_sort(items, spare, nullptr, nullptr, n, position_bits, width);
            const u64 mask = (u64{1} << position_bits) - 1;
            for (std::size_t j = 0; j < n; ++j) put(j, position(static_cast<std::size_t>(sorted.items[j] & mask)));
        } else {
            u32* const moved = kept_room<u32>(moved_room, n);
            for (std::size_t j = 0; j < n; ++j) moved[j] = static_cast<u32>(position(j));
            const Sorted sorted =
                radix_sort(items, spare, moved, kept_room<u32>(spare_moved_room, n), n, 0, width);
            for (std::size_t j = 0; j < n; ++j) put(j, sorted.payload[j]);
        }
        if (!final) take_perm(next);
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
        if (order_fixed(keys, n, any_desc, [&] { return pos.data(); }, [](std::size_t p) { return p; })) return pos;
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

// The rows a sort orders: a list of them, or every row of the table in
// order, which needs no list (a WHERE that holds everywhere). The least and
// the greatest of a list are found once for all keys.
class SortRows {
public:
    explicit SortRows(const RowList& list) : list_(list.data()), n_(list.size()) {}
    static SortRows every(std::size_t n) noexcept { return SortRows(n); }
    std::size_t size() const noexcept { return n_; }
    std::int64_t operator[](std::size_t p) const noexcept { return list_ ? list_[p] : static_cast<std::int64_t>(p); }
    // The list, empty for every row in order.
    std::span<const std::int64_t> list() const noexcept { return list_ ? std::span(list_, n_) : std::span<const std::int64_t>(); }
    // Whether every row is one of a column of `size` values.
    bool within(std::uint64_t size) {
        find();
        return n_ == 0 || (lo_ >= 0 && static_cast<std::uint64_t>(hi_) < size);
    }
    // Whether row p is at position p, for every p.
    bool positions() {
        find();
        return same_;
    }
    // The same when it is known already, else false: no pass over the rows.
    bool known_positions() const noexcept { return found_ && same_; }

private:
    explicit SortRows(std::size_t n) noexcept
        : n_(n), found_(true), lo_(0), hi_(static_cast<std::int64_t>(n) - 1) {}
    void find() {
        if (found_) return;
        std::int64_t lo = lo_, hi = hi_;
        bool same = true;
        for (std::size_t p = 0; p < n_; ++p) {
            const std::int64_t r = list_[p];
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            same = same && r == static_cast<std::int64_t>(p);
        }
        lo_ = lo, hi_ = hi, same_ = same;
        found_ = true;
    }

    const std::int64_t* list_ = nullptr;
    std::size_t n_ = 0;
    bool found_ = false, same_ = true;
    std::int64_t lo_ = std::numeric_limits<std::int64_t>::max(), hi_ = std::numeric_limits<std::int64_t>::min();
};

// The key straight from a number-only column, when it is a bare name of one.
bool number_key(EvalCtx& ctx, const Expr& expr, SortRows& rows, SortKey& k) {
    const auto* name = std::get_if<Expr::Name>(&expr.v);
    if (!fast_paths() || !name || is_rowid_name(name->name) || !ctx.column_number(name->name)) return false;
    const CachedColumn& col = ctx.column(name->name);
    if (!col.numeric() || !rows.within(col.size())) return false;
    // Every row chosen in order (as a WHERE that holds everywhere leaves
    // them): the key reads its column straight, not through the list, and
    // when that is the whole column, its order is known from its read.
    if (!rows.positions()) k.rows = rows.list();
    else if (rows.size() == col.size()) k.order = col.order();
    if (col.kind() == CachedColumn::Kind::Floats) {
        k.kind = SortKey::Kind::ColumnFloats;
        k.column_floats = col.floats();
    } else {
        k.kind = SortKey::Kind::ColumnInts;
        k.column_ints = col.ints();
    }
    return true;
}

// What the order of the keys is, when it is the rows' own order or its reverse.
enum class Already : std::uint8_t { No, Same, Reversed };

// The rows in the order of the keys, written through room(n), which gives a
// list of n rows to fill, unless that order is the rows' own or its reverse,
// which the answer then says and nothing is written.
template <class Room>
Already sort_through(EvalCtx& ctx, SortRows rows, std::span<const OrderKey> keys, Room room) {
    for (const auto& k : keys) ctx.check_names(k.expr, false);
    std::vector<SortKey> sk(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SortKey& k = sk[i];
        k.desc = keys[i].desc;
        if (number_key(ctx, keys[i].expr, rows, k)) continue;
        k.values.reserve(rows.size());
        for (std::size_t p = 0; p < rows.size(); ++p) k.values.push_back(ctx.eval_row(keys[i].expr, rows[p]));
        k.narrow();
    }
    const std::size_t n = rows.size();
    if (fixed_keys(sk, n)) {
        // The keys read `rows`: the sorted rows go to a list of their own,
        // made only when the rows are not in order already.
        const std::int64_t* from = rows.list().data();
        auto start = [&] { return room(n); };
        auto row = [from](std::size_t p) { return from[p]; };
        // Rows that are their positions (a WHERE that holds everywhere)
        // need not be looked up: one stream of memory less in the scatter.
        auto position = [](std::size_t p) { return p; };
        const bool sorted = rows.known_positions() ? order_fixed(sk, n, any_descending(sk), start, position)
                                                   : order_fixed(sk, n, any_descending(sk), start, row);
        if (!sorted) return any_descending(sk) ? Already::Reversed : Already::Same;
    } else {
        const auto order = order_positions(sk, n);
        auto* to = room(n);
        using To = std::remove_pointer_t<decltype(to)>;
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<To>(rows[order[i]]);
    }
    return Already::No;
}

}  // namespace

namespace {

// sort_rows_into and sort_all_into: the rows sorted into `out`.
void sort_into(EvalCtx& ctx, SortRows rows, std::span<const OrderKey> keys, std::vector<std::uint64_t>& out) {
    // The pages of the elements `out` holds were written before: only the
    // rest of the room is set up, in one call rather than a fault a page.
    // Every element of the room is written by the sort, so those it holds
    // already are kept as they are rather than cleared first (a pass over
    // megabytes); only elements past them are made.
    auto room = [&](std::size_t n) {
        if (out.capacity() < n) {
            std::vector<std::uint64_t>().swap(out);
            reserve_large(out, n);
        }
        const std::size_t written = out.size();
        if (n > written) populate_for_write(out.data() + written, (n - written) * sizeof(std::uint64_t));
        out.resize(n);
        return out.data();
    };
    const Already a = sort_through(ctx, rows, keys, room);
    if (a == Already::No) return;
    const std::size_t n = rows.size();
    std::uint64_t* to = room(n);
    const std::span<const std::int64_t> list = rows.list();
    if (!list.empty() && a == Already::Same) std::copy(list.begin(), list.end(), to);
    else if (!list.empty()) std::reverse_copy(list.begin(), list.end(), to);
    else if (a == Already::Same) std::iota(to, to + n, std::uint64_t{0});
    else for (std::size_t p = 0; p < n; ++p) to[p] = n - 1 - p;
}

}  // namespace

void sort_rows(EvalCtx& ctx, RowList& rows, std::span<const OrderKey> keys) {
    RowList out;
    const Already a = sort_through(ctx, SortRows(rows), keys, [&](std::size_t n) {
        out = large_vector<std::int64_t, RowList::allocator_type>(n);
        return out.data();
    });
    if (a == Already::Reversed) std::reverse(rows.begin(), rows.end());
    if (a == Already::No) rows = std::move(out);
}

void sort_rows_into(EvalCtx& ctx, const RowList& rows, std::span<const OrderKey> keys, std::vector<std::uint64_t>& out) {
    sort_into(ctx, SortRows(rows), keys, out);
}

void sort_all_into(EvalCtx& ctx, std::size_t n, std::span<const OrderKey> keys, std::vector<std::uint64_t>& out) {
    sort_into(ctx, SortRows::every(n), keys, out);
}

}  // namespace vornakel::taql
