#include "core/taql/scan_condition.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/bits.hpp"
#include "core/storage/types.hpp"
#include "core/table/direct_read.hpp"
#include "core/table/ssm_fill.hpp"
#include "core/table/table.hpp"
#include "core/taql/select.hpp"
#include "core/taql/source.hpp"

namespace vornakel::taql {

namespace {

// Chains deeper than this are left to the row evaluation, which walks them
// without recursion.
constexpr int max_depth = 64;

// The passes over a window go this many rows at a time, and the buffers
// are padded to a whole number of them: a pass of a fixed length is turned
// into vector instructions, one of any length is not.
constexpr std::size_t lane = 64;

// A member table covers at most this many values.
constexpr std::uint64_t max_member_span = std::uint64_t{1} << 16;

template <class T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes a scalar cell of real numbers or Bools is stored in; 0 for
// the other types, which the scan leaves alone.
std::size_t stored_size(DataType t) noexcept {
    const bool other = t == DataType::Char || t == DataType::Complex || t == DataType::DComplex;
    return other ? 0 : fixed_element_bytes(t);
}

// A comparison's literal as its pass compares it: `i` for an integer
// literal compared in an integer type, `f` for one compared as double.
struct Bound {
    std::int64_t i = 0;
    double f = 0;
};

template <class X>
X bound_as(const Bound& b) noexcept {
    if constexpr (std::is_floating_point_v<X>)
        return b.f;
    else
        return static_cast<X>(b.i);
}

// m[i] = v[i] op x over `n` values of stored type T read as X. IEEE
// comparisons give what the row evaluation gives with a NaN: false, and
// true for !=. A window's padded buffers go a lane at a time; the cells of
// a bucket, of any number, go in steps of 16 and the rest through a copy of
// one step, each a loop of fixed length.
using ComparePass = void (*)(const std::uint8_t* v, std::size_t n, Bound b, std::uint8_t* m);

template <class T, class X, class Op>
void compare_pass(const std::uint8_t* __restrict v, std::size_t n, Bound b, std::uint8_t* __restrict m) {
    const X x = bound_as<X>(b);
    const Op op{};
    std::size_t i = 0;
    for (; i + lane <= n; i += lane)
        for (std::size_t j = 0; j < lane; ++j)
            m[i + j] = op(static_cast<X>(load<T>(v + (i + j) * sizeof(T))), x) ? 1 : 0;
    constexpr std::size_t step = 16;
    for (; i + step <= n; i += step)
        for (std::size_t j = 0; j < step; ++j)
            m[i + j] = op(static_cast<X>(load<T>(v + (i + j) * sizeof(T))), x) ? 1 : 0;
    if (i == n) return;
    std::uint8_t rest[step * sizeof(T)] = {};
    std::uint8_t out[step];
    std::memcpy(rest, v + i * sizeof(T), (n - i) * sizeof(T));
    for (std::size_t j = 0; j < step; ++j) out[j] = op(static_cast<X>(load<T>(rest + j * sizeof(T))), x) ? 1 : 0;
    std::memcpy(m + i, out, n - i);
}

template <class T, class X>
ComparePass compare_as(BinOp::Kind k) {
    switch (k) {
        case BinOp::Kind::Eq: return &compare_pass<T, X, std::equal_to<X>>;
        case BinOp::Kind::Ne: return &compare_pass<T, X, std::not_equal_to<X>>;
        case BinOp::Kind::Lt: return &compare_pass<T, X, std::less<X>>;
        case BinOp::Kind::Le: return &compare_pass<T, X, std::less_equal<X>>;
        case BinOp::Kind::Gt: return &compare_pass<T, X, std::greater<X>>;
        default: return &compare_pass<T, X, std::greater_equal<X>>;
    }
}

// Calls f with a value of the C++ type a column of type `t` is stored as.
template <class F>
void with_stored_type(DataType t, F&& f) {
    switch (t) {
        case DataType::Bool:
        case DataType::UChar: return f(std::uint8_t{});
        case DataType::Short: return f(std::int16_t{});
        case DataType::UShort: return f(std::uint16_t{});
        case DataType::Int: return f(std::int32_t{});
        case DataType::UInt: return f(std::uint32_t{});
        case DataType::Int64: return f(std::int64_t{});
        case DataType::Float: return f(float{});
        default: return f(double{});
    }
}

// The pass of a comparison of a column stored as `t` with `literal`, and
// the literal as that pass takes it.
std::pair<ComparePass, Bound> compare_for(DataType t, BinOp::Kind op, const TqValue& literal) {
    ComparePass pass = nullptr;
    Bound b;
    with_stored_type(t, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T>) {
            // An integer literal within the stored type's range compares in
            // that type exactly as in 64 bits.
            if (literal.is_int()) {
                b.i = literal.as_int();
                if (b.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    b.i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    pass = compare_as<T, T>(op);
                else
                    pass = compare_as<T, std::int64_t>(op);
            } else {
                b.f = literal.as_float();
                pass = compare_as<T, double>(op);
            }
        } else {
            b.f = literal.is_int() ? static_cast<double>(literal.as_int()) : literal.as_float();
            pass = compare_as<T, double>(op);
        }
    });
    return {pass, b};
}

// The logical steps over `padded` bytes of 0 or 1, a lane at a time; the
// pointers never alias, which lets them be turned into vector
// instructions without a check at run time.
void flip(const std::uint8_t* __restrict a, std::size_t padded, std::uint8_t* __restrict m) noexcept {
    for (std::size_t i = 0; i < padded; i += lane)
        for (std::size_t j = 0; j < lane; ++j) m[i + j] = a[i + j] ^ 1;
}

void both(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::size_t padded,
          std::uint8_t* __restrict m) noexcept {
    for (std::size_t i = 0; i < padded; i += lane)
        for (std::size_t j = 0; j < lane; ++j) m[i + j] = a[i + j] & b[i + j];
}

void either(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::size_t padded,
            std::uint8_t* __restrict m) noexcept {
    for (std::size_t i = 0; i < padded; i += lane)
        for (std::size_t j = 0; j < lane; ++j) m[i + j] = a[i + j] | b[i + j];
}

// m[i] = whether v[i] (n values of integer type T) is wanted: in[x - least]
// for x in the set's span, the last entry (what a value of no member gives)
// for every other x.
template <class T>
void member_bytes(const std::uint8_t* __restrict v, std::size_t n, const SpanMembers& s,
                  std::uint8_t* __restrict m) noexcept {
    const auto base = static_cast<std::uint64_t>(s.least);
    const std::uint8_t* __restrict in = s.in.data();
    const std::uint64_t last = s.in.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Below least the distance wraps to past last as well.
        const std::uint64_t d = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<T>(v + i * sizeof(T)))) - base;
        m[i] = in[std::min(d, last)];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// member_bytes over a span of 1 to 64 integers, 32 cells a step: each
// cell's distance from the least member shifts the set's bitmap, and a
// cell past the span (below it the distance wraps to past it too) takes
// the entry for outside. A byte-table lookup goes a cell at a time. Cells
// narrower than 32 bits widen to 32-bit lanes, where the distances are
// taken modulo 2^32: exact when the span lies in the lanes' range, as
// the choice of member_bits asks. In 32-bit lanes the bitmap goes in two halves
// (a shift of 32 or more gives 0); Int64 cells take it whole, four a
// vector. The cells after the last whole step go through the bytes.
#define VORNAKEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The constants of member_bits. In 32-bit lanes: least, the bitmap's low
// and high halves, span - 1, outside, 1. In 64-bit lanes: least, the
// bitmap, span - 1 with its sign bit flipped, the sign bit (for unsigned
// comparisons), outside, 1.
struct BitsConstants {
    __m256i k[6];
};

// Eight cells of 32 bits or less: 0 or 1 each in a 32-bit lane.
template <class T>
VORNAKEL_AVX2 __m256i member_bits8(const std::uint8_t* p, const BitsConstants& c) noexcept {
    __m256i x;
    if constexpr (sizeof(T) == 4)
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    else if constexpr (std::is_same_v<T, std::int16_t>)
        x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else
        x = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m256i d = _mm256_sub_epi32(x, c.k[0]);
    const __m256i b = _mm256_or_si256(_mm256_srlv_epi32(c.k[1], d),
                                      _mm256_srlv_epi32(c.k[2], _mm256_sub_epi32(d, _mm256_set1_epi32(32))));
    // Past the span (unsigned): max(d, span - 1) != span - 1.
    const __m256i past = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(d, c.k[3]), c.k[3]), c.k[4]);
    return _mm256_or_si256(_mm256_and_si256(b, c.k[5]), past);
}

// Four Int64 cells: 0 or 1 each in a 64-bit lane.
VORNAKEL_AVX2 __m256i member_bits4(const std::uint8_t* p, const BitsConstants& c) noexcept {
    const __m256i d = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c.k[0]);
    const __m256i past = _mm256_cmpgt_epi64(_mm256_xor_si256(d, c.k[3]), c.k[2]);
    return _mm256_or_si256(_mm256_and_si256(_mm256_srlv_epi64(c.k[1], d), c.k[5]), _mm256_and_si256(past, c.k[4]));
}

template <>
VORNAKEL_AVX2 __m256i member_bits8<std::int64_t>(const std::uint8_t* p, const BitsConstants& c) noexcept {
    // The low halves of the eight 64-bit results, in order.
    const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(member_bits4(p, c), low),
                              _mm256_permutevar8x32_epi32(member_bits4(p + 32, c), low), 0xF0);
}

template <class T>
__attribute__((target("avx2"))) void member_bits(const std::uint8_t* __restrict v, std::size_t n,
                                                 const SpanMembers& s, std::uint8_t* __restrict m) noexcept {
    const std::uint64_t span = s.in.size() - 1;
    BitsConstants c;
    if constexpr (sizeof(T) == 8) {
        c.k[0] = _mm256_set1_epi64x(s.least);
        c.k[1] = _mm256_set1_epi64x(static_cast<std::int64_t>(s.bits));
        c.k[2] = _mm256_set1_epi64x(static_cast<std::int64_t>((span - 1) ^ (std::uint64_t{1} << 63)));
        c.k[3] = _mm256_set1_epi64x(static_cast<std::int64_t>(std::uint64_t{1} << 63));
        c.k[4] = _mm256_set1_epi64x(s.in[span]);
        c.k[5] = _mm256_set1_epi64x(1);
    } else {
        c.k[0] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(s.least)));
        c.k[1] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(s.bits)));
        c.k[2] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(s.bits >> 32)));
        c.k[3] = _mm256_set1_epi32(static_cast<int>(span - 1));
        c.k[4] = _mm256_set1_epi32(s.in[span]);
        c.k[5] = _mm256_set1_epi32(1);
    }
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const std::uint8_t* p = v + i * sizeof(T);
        const __m256i ab = _mm256_packs_epi32(member_bits8<T>(p, c), member_bits8<T>(p + 8 * sizeof(T), c));
        const __m256i cd =
            _mm256_packs_epi32(member_bits8<T>(p + 16 * sizeof(T), c), member_bits8<T>(p + 24 * sizeof(T), c));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + i),
                            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order));
    }
    member_bytes<T>(v + i * sizeof(T), n - i, s, m + i);
}
#undef VORNAKEL_AVX2
#endif

// Whether each integer of the set's span is wanted, for cells of integer
// type T; none when the set holds reals that stand for no one integer or
// spans more than a member table covers.
template <class T>
std::optional<SpanMembers> span_members(const ConstantSet& set, bool want) {
    const auto span = set.integer_span();
    if (!span || (span->first <= span->second &&
                  static_cast<std::uint64_t>(span->second) - static_cast<std::uint64_t>(span->first) >= max_member_span))
        return std::nullopt;
    SpanMembers s;
    s.least = span->first;
    const std::size_t size = span->first <= span->second ? static_cast<std::size_t>(span->second - span->first) + 1 : 0;
    s.in.resize(size + 1);
    for (std::size_t x = 0; x < size; ++x) {
        s.in[x] = set.contains_number(span->first + static_cast<std::int64_t>(x)) == want ? 1 : 0;
        if (x < 64) s.bits |= std::uint64_t{s.in[x]} << x;
    }
    s.in[size] = want ? 0 : 1;
    s.pass = &member_bytes<T>;
#if defined(__x86_64__) && defined(__GNUC__)
    // The lanes hold the cells as 32-bit integers of T's signedness, or as
    // Int64s: the span must lie within them for the distances modulo 2^32
    // to be exact.
    using Lane = std::conditional_t<sizeof(T) == 8, std::int64_t,
                                    std::conditional_t<std::is_signed_v<T>, std::int32_t, std::uint32_t>>;
    const auto lo = static_cast<std::int64_t>(std::numeric_limits<Lane>::min());
    const auto hi = static_cast<std::int64_t>(std::numeric_limits<Lane>::max());
    // The last member, least + size - 1, is at most hi.
    if (size >= 1 && size <= 64 && s.least >= lo && s.least <= hi - static_cast<std::int64_t>(size - 1) &&
        has_avx2()) {
        s.pass = &member_bits<T>;
    }
#endif
    return s;
}

// span_members for cells stored as `t`: none for reals and Bools.
std::optional<SpanMembers> span_members_of(DataType t, const ConstantSet& set, bool want) {
    std::optional<SpanMembers> s;
    if (t == DataType::Bool) return s;
    with_stored_type(t, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T>) s = span_members<T>(set, want);
    });
    return s;
}

void truth(const std::uint8_t* __restrict v, std::size_t padded, std::uint8_t* __restrict m) noexcept {
    for (std::size_t i = 0; i < padded; i += lane)
        for (std::size_t j = 0; j < lane; ++j) m[i + j] = v[i + j] != 0 ? 1 : 0;
}

bool none_set(const std::uint8_t* m, std::size_t padded) noexcept {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < padded; i += 8) any |= load<std::uint64_t>(m + i);
    return any == 0;
}

// The rows row + i of the n whose m[i] is 1 (m padded to whole lanes), into
// `picked`; their number. Eight rows at a time: a window keeps few of its
// rows, or all of them; stretches of 32 rows none of which is kept are
// passed over at once.
std::size_t pick_rows(const std::uint8_t* m, std::size_t n, std::int64_t row, std::int64_t* picked) noexcept {
    std::size_t k = 0;
    constexpr std::uint64_t all = 0x0101010101010101ULL;
    for (std::size_t s = 0; s < n; s += 32) {
        if ((load<std::uint64_t>(m + s) | load<std::uint64_t>(m + s + 8) | load<std::uint64_t>(m + s + 16) |
             load<std::uint64_t>(m + s + 24)) == 0)
            continue;
        for (std::size_t i = s; i < std::min(s + 32, n); i += 8) {
            const std::uint64_t w = load<std::uint64_t>(m + i);
            if (w == 0) continue;
            if (w == all && i + 8 <= n) {
                for (std::size_t j = 0; j < 8; ++j) picked[k + j] = row + static_cast<std::int64_t>(i + j);
                k += 8;
                continue;
            }
            for (std::size_t j = i; j < std::min(i + 8, n); ++j) {
                picked[k] = row + static_cast<std::int64_t>(j);
                k += m[j];
            }
        }
    }
    return k;
}

#if defined(__x86_64__) && defined(__GNUC__)
// pick_rows 32 rows a step: the kept rows of a step come from the bits of
// its mask, one a kept row, and a step that keeps all 32 is stored four
// rows a vector; the scalar pass stores each row alone.
__attribute__((target("avx2,bmi"))) std::size_t pick_rows_avx2(const std::uint8_t* m, std::size_t n,
                                                               std::int64_t row, std::int64_t* picked) noexcept {
    std::size_t k = 0, s = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i four = _mm256_set1_epi64x(4);
    for (; s + 32 <= n; s += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + s));
        const auto bits = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, zero)));
        if (bits == 0) continue;
        const std::int64_t r = row + static_cast<std::int64_t>(s);
        if (bits == 0xFFFFFFFFu) {
            __m256i v = _mm256_add_epi64(_mm256_set1_epi64x(r), _mm256_setr_epi64x(0, 1, 2, 3));
            for (std::size_t j = 0; j < 32; j += 4) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(picked + k + j), v);
                v = _mm256_add_epi64(v, four);
            }
            k += 32;
            continue;
        }
        for (std::uint32_t b = bits; b != 0; b &= b - 1) picked[k++] = r + __builtin_ctz(b);
    }
    for (; s < n; ++s) {
        picked[k] = row + static_cast<std::int64_t>(s);
        k += m[s];
    }
    return k;
}
#endif

// pick_rows, on the vector instructions the processor has.
std::size_t pick_kept(const std::uint8_t* m, std::size_t n, std::int64_t row, std::int64_t* picked) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) return pick_rows_avx2(m, n, row, picked);
#endif
    return pick_rows(m, n, row, picked);
}

// Appends the k rows pick_rows found. Row numbers are never negative: as
// the list's unsigned type they are the same bits, which go in as one block
// copy instead of converted one by one.
template <class Row, class A>
void append_picked(std::vector<Row, A>& out, const std::int64_t* picked, std::size_t k) {
    static_assert(sizeof(Row) == sizeof(std::int64_t) && std::is_integral_v<Row>);
    const auto* rows = reinterpret_cast<const Row*>(picked);
    out.insert(out.end(), rows, rows + k);
}

}  // namespace

struct ScanCondition::Program {
    static constexpr std::size_t no_visit = SIZE_MAX;
    struct Node {
        enum Kind : std::uint8_t { Compare, Member, Truth, Not, And, Or } kind = Compare;
        std::size_t slot = 0;                 // Compare, Member, Truth: the column's slot
        BinOp::Kind op = BinOp::Kind::Eq;     // Compare
        std::optional<TqValue> literal;       // Compare: the right side, an Int or a Float
        ComparePass pass = nullptr;           // Compare: of the column's stored type with the literal
        Bound bound;                          // Compare: the literal as `pass` takes it
        std::size_t visited = no_visit;       // Compare, Member, Truth: the column's place in `visit_columns`
        const Expr* set_expr = nullptr;       // Member
        const ConstantSet* set = nullptr;     // Member
        bool want = true;                     // Member: false for NOT IN
        std::size_t a = 0, b = 0;             // Not, And, Or: operand nodes
    };
    // A column's stored values of the window, read once however often the
    // condition names it; the padding repeats the first value, so that a
    // pass over it stays within a member table and decides as a real row.
    struct Slot {
        std::size_t column = 0;
        DataType type = DataType::Int;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t first = UINT64_MAX, count = 0;
        bool ok = false;
    };
    // Of a Member node: whether each value in [least, least + in.size()) is
    // wanted, kept from window to window.
    struct Members {
        std::int64_t least = 0;
        std::vector<std::uint8_t> in;
        // Of a Member node of integers over a short span: its lookup.
        SpanMembers span;
    };

    std::vector<Node> nodes;  // operands before the step that uses them; the condition last
    std::vector<Slot> slots;
    std::vector<std::vector<std::uint8_t>> masks;  // per node
    std::vector<Members> members;                  // per node
    std::vector<std::int64_t> picked;

    // The comparisons whose columns are scalars of one StandardStMan are
    // decided on the cells where they lie in the window of the file, a
    // bucket at a time, without copying them into the slots first: for a
    // few dozen rows to a bucket the copies cost more than the
    // comparisons.
    std::vector<std::size_t> visit_columns;
    std::vector<std::size_t> visit_nodes;
    bool visit_ok = true;  // false once a window could not be had so
    std::uint64_t visited_first = UINT64_MAX, visited_count = 0;  // the window the masks of visit_nodes hold
    struct Visit;

    // Enters node k's column among those visited in place.
    void enter_visited(std::size_t k);
    // Takes the Bool columns out of the visit; false when there were none.
    bool drop_visited_truths();

    std::optional<std::size_t> add(const EvalCtx& ctx, const Expr& e, int depth);
    std::optional<std::size_t> slot_of(const EvalCtx& ctx, const Expr& e, bool bool_only);
    const std::uint8_t* values(const TableSource& table, Slot& s, std::uint64_t first, std::uint64_t count);
    const std::uint8_t* eval(const TableSource& table, std::size_t k, std::uint64_t first, std::uint64_t count);
    void visit(const TableSource& table, std::uint64_t first, std::uint64_t count);
    template <class T>
    void member_pass(Node& node, Members& mt, const std::uint8_t* v, std::size_t count, std::size_t padded,
                     std::uint8_t* m);
};

// The slot of a bare name that is a scalar column of numbers (of Bools
// alone with `bool_only`).
std::optional<std::size_t> ScanCondition::Program::slot_of(const EvalCtx& ctx, const Expr& e, bool bool_only) {
    const auto* name = std::get_if<Expr::Name>(&e.v);
    if (!name || is_rowid_name(name->name)) return std::nullopt;
    const auto c = ctx.column_number(name->name);
    if (!c) return std::nullopt;
    const ColumnDesc& cd = ctx.table().desc().columns[*c];
    const std::size_t size = stored_size(cd.data_type);
    if (!cd.kind.is_scalar() || size == 0 || (bool_only && cd.data_type != DataType::Bool)) return std::nullopt;
    for (std::size_t s = 0; s < slots.size(); ++s)
        if (slots[s].column == *c) return s;
    Slot s;
    s.column = *c;
    s.type = cd.data_type;
    s.size = size;
    slots.push_back(std::move(s));
    return slots.size() - 1;
}

std::optional<std::size_t> ScanCondition::Program::add(const EvalCtx& ctx, const Expr& e, int depth) {
    if (depth > max_depth) return std::nullopt;
    Node node;
    if (const auto* u = std::get_if<Expr::Unary>(&e.v)) {
        if (u->op != UnOp::Not) return std::nullopt;
        const auto a = add(ctx, *u->operand, depth + 1);
        if (!a) return std::nullopt;
        node.kind = Node::Not;
        node.a = *a;
    } else if (const auto* b = std::get_if<Expr::Binary>(&e.v)) {
        const BinOp::Kind k = b->op.kind;
        if (k == BinOp::Kind::And || k == BinOp::Kind::Or) {
            const auto l = add(ctx, *b->left, depth + 1);
            if (!l) return std::nullopt;
            const auto r = add(ctx, *b->right, depth + 1);
            if (!r) return std::nullopt;
            node.kind = k == BinOp::Kind::And ? Node::And : Node::Or;
            node.a = *l;
            node.b = *r;
        } else if (k == BinOp::Kind::In) {
            const auto s = slot_of(ctx, *b->left, false);
            if (!s || !std::holds_alternative<Expr::Set>(b->right->v)) return std::nullopt;
            node.kind = Node::Member;
            node.slot = *s;
            node.set_expr = b->right.get();
            node.want = !b->op.negated;
        } else if (is_comparison(k)) {
            node.kind = Node::Compare;
            node.op = k;
            auto s = slot_of(ctx, *b->left, false);
            node.literal = s ? literal_number(*b->right) : std::nullopt;
            if (!s || !node.literal) {
                s = slot_of(ctx, *b->right, false);
                node.literal = s ? literal_number(*b->left) : std::nullopt;
                node.op = mirrored(k);
            }
            if (!s || !node.literal) return std::nullopt;
            node.slot = *s;
        } else {
            return std::nullopt;
        }
    } else {
        const auto s = slot_of(ctx, e, true);
        if (!s) return std::nullopt;
        node.kind = Node::Truth;
        node.slot = *s;
    }
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

const std::uint8_t* ScanCondition::Program::values(const TableSource& table, Slot& s, std::uint64_t first,
                                                   std::uint64_t count) {
    if (s.first == first && s.count == count) return s.ok ? s.bytes.data() : nullptr;
    s.first = first;
    s.count = count;
    s.ok = false;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t padded = (n + lane - 1) / lane * lane;
    s.bytes.resize(padded * s.size);
    try {
        s.ok = n > 0 && table.fill_raw(s.column, first, count, std::span<std::uint8_t>(s.bytes.data(), n * s.size));
    } catch (const TableReadError&) {
        // The row evaluation reads the cells again and reports the failure.
        s.ok = false;
    }
    if (!s.ok) return nullptr;
    for (std::size_t i = n; i < padded; ++i) std::memcpy(s.bytes.data() + i * s.size, s.bytes.data(), s.size);
    return s.bytes.data();
}

template <class T>
void ScanCondition::Program::member_pass(Node& node, Members& mt, const std::uint8_t* v, std::size_t count,
                                         std::size_t padded, std::uint8_t* m) {
    const ConstantSet& set = *node.set;
    const bool want = node.want;
    if (mt.span.pass) {
        // The set's own span serves every window.
        mt.span.pass(v, padded, mt.span, m);
        return;
    }
    if constexpr (std::is_integral_v<T>) {
        T lo = load<T>(v), hi = lo;
        for (std::size_t i = 0; i < padded; i += lane)
            for (std::size_t j = 0; j < lane; ++j) {
                const T x = load<T>(v + (i + j) * sizeof(T));
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        const auto least = static_cast<std::int64_t>(lo), most = static_cast<std::int64_t>(hi);
        // Each value of a table costs a lookup in the set, as each row does:
        // one is made when it is no longer than the window, or grown to
        // cover the windows before when that is at most twice as long.
        // How far b (>= a) lies past a: the full range of 64-bit values is
        // one short of 2^64, so the distance never wraps where a count of
        // the values between would.
        const auto reach = [](std::int64_t a, std::int64_t b) {
            return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
        };
        const auto covers = [&] {
            return !mt.in.empty() && least >= mt.least && reach(mt.least, most) < mt.in.size();
        };
        if (!covers()) {
            std::int64_t from = least, to = most;
            if (!mt.in.empty()) {
                const std::int64_t a = std::min(least, mt.least);
                const std::int64_t b = std::max(most, mt.least + static_cast<std::int64_t>(mt.in.size() - 1));
                if (reach(a, b) < 2 * static_cast<std::uint64_t>(count) && reach(a, b) < max_member_span) {
                    from = a;
                    to = b;
                }
            }
            if (reach(from, to) < std::max<std::uint64_t>(count, 256) && reach(from, to) < max_member_span) {
                mt.least = from;
                mt.in.resize(static_cast<std::size_t>(reach(from, to) + 1));
                for (std::size_t x = 0; x < mt.in.size(); ++x)
                    mt.in[x] = set.contains_number(from + static_cast<std::int64_t>(x)) == want ? 1 : 0;
            } else {
                mt.in.clear();
            }
        }
        if (covers()) {
            const std::uint8_t* in = mt.in.data();
            const std::int64_t base = mt.least;
            for (std::size_t i = 0; i < padded; ++i)
                m[i] = in[reach(base, static_cast<std::int64_t>(load<T>(v + i * sizeof(T))))];
            return;
        }
        for (std::size_t i = 0; i < padded; ++i)
            m[i] = set.contains_number(static_cast<std::int64_t>(load<T>(v + i * sizeof(T)))) == want ? 1 : 0;
    } else {
        for (std::size_t i = 0; i < padded; ++i)
            m[i] = set.contains_number(static_cast<double>(load<T>(v + i * sizeof(T)))) == want ? 1 : 0;
    }
}

const std::uint8_t* ScanCondition::Program::eval(const TableSource& table, std::size_t k, std::uint64_t first,
                                                 std::uint64_t count) {
    Node& node = nodes[k];
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t padded = (n + lane - 1) / lane * lane;
    std::vector<std::uint8_t>& mask = masks[k];
    if (mask.size() < padded) mask.resize(padded);
    std::uint8_t* m = mask.data();
    switch (node.kind) {
        case Node::Not: {
            const std::uint8_t* a = eval(table, node.a, first, count);
            if (!a) return nullptr;
            flip(a, padded, m);
            return m;
        }
        case Node::And:
        case Node::Or: {
            const std::uint8_t* a = eval(table, node.a, first, count);
            if (!a) return nullptr;
            // The right side cannot change a window the left decides alone.
            if (node.kind == Node::And && none_set(a, padded)) return a;
            if (node.kind == Node::Or && std::all_of(a, a + padded, [](std::uint8_t x) { return x != 0; })) return a;
            const std::uint8_t* b = eval(table, node.b, first, count);
            if (!b) return nullptr;
            if (node.kind == Node::And) {
                both(a, b, padded, m);
            } else {
                either(a, b, padded, m);
            }
            return m;
        }
        default: break;
    }
    if (node.visited != no_visit &&
        visited_first == first && visited_count == count)
        return m;
    Slot& s = slots[node.slot];
    const std::uint8_t* v = values(table, s, first, count);
    if (!v) return nullptr;
    if (node.kind == Node::Compare) {
        node.pass(v, padded, node.bound, m);
        return m;
    }
    with_stored_type(s.type, [&](auto tag) {
        using T = decltype(tag);
        if (node.kind == Node::Truth)
            truth(v, padded, m);
        else
            member_pass<T>(node, members[k], v, n, padded, m);
    });
    return m;
}

struct ScanCondition::Program::Visit final : SsmRowsVisitor {
    explicit Visit(Program& p) : p(p) {}
    bool rows(std::uint64_t i, std::uint64_t n, const std::uint8_t* const* cells) override {
        for (const std::size_t k : p.visit_nodes) {
            const Node& node = p.nodes[k];
            if (node.kind == Node::Truth) {
                unpack_bits(cells[node.visited], first_bit, static_cast<std::size_t>(n), p.masks[k].data() + i);
            } else if (const SpanMembers& span = p.members[k].span; span.pass) {
                span.pass(cells[node.visited], static_cast<std::size_t>(n), span, p.masks[k].data() + i);
            } else {
                node.pass(cells[node.visited], static_cast<std::size_t>(n), node.bound, p.masks[k].data() + i);
            }
        }
        return true;
    }
    Program& p;
};

void ScanCondition::Program::visit(const TableSource& table, std::uint64_t first, std::uint64_t count) {
    if (!visit_ok || visit_nodes.empty()) return;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t padded = (n + lane - 1) / lane * lane;
    for (const std::size_t k : visit_nodes)
        if (masks[k].size() < padded) masks[k].resize(padded);
    Visit v(*this);
    visited_first = UINT64_MAX;
    if (!table.visit_stored(visit_columns, first, count, v)) {
        // A Bool column kept in another storage manager than the numbers
        // must not send them through the slots too: without it, try again.
        if (drop_visited_truths()) return visit(table, first, count);
        // Not a window of such cells: then none is, and the slots serve.
        visit_ok = false;
        return;
    }
    // The padding decides as the first row, as that of the slots does.
    for (const std::size_t k : visit_nodes) std::fill(masks[k].begin() + n, masks[k].begin() + padded, masks[k][0]);
    visited_first = first;
    visited_count = count;
}

bool ScanCondition::Program::drop_visited_truths() {
    std::vector<std::size_t> kept;
    for (const std::size_t k : visit_nodes)
        if (nodes[k].kind == Node::Truth)
            nodes[k].visited = no_visit;
        else
            kept.push_back(k);
    if (kept.size() == visit_nodes.size()) return false;
    visit_columns.clear();
    visit_nodes.clear();
    for (const std::size_t k : kept) enter_visited(k);
    return true;
}

void ScanCondition::Program::enter_visited(std::size_t k) {
    const std::size_t column = slots[nodes[k].slot].column;
    const auto at = std::find(visit_columns.begin(), visit_columns.end(), column);
    nodes[k].visited = static_cast<std::size_t>(at - visit_columns.begin());
    if (at == visit_columns.end()) visit_columns.push_back(column);
    visit_nodes.push_back(k);
}

ScanCondition::ScanCondition(std::unique_ptr<Program> p) : p_(std::move(p)) {}
ScanCondition::ScanCondition(ScanCondition&&) noexcept = default;
ScanCondition& ScanCondition::operator=(ScanCondition&&) noexcept = default;
ScanCondition::~ScanCondition() = default;

std::optional<ScanCondition> ScanCondition::of(EvalCtx& ctx, const Expr& condition) {
    auto p = std::make_unique<Program>();
    const auto root = p->add(ctx, condition, 0);
    if (!root || p->nodes[*root].kind == Program::Node::Compare) return std::nullopt;
    for (auto& node : p->nodes) {
        if (node.kind != Program::Node::Member) continue;
        node.set = ctx.constant_set(*node.set_expr);
        if (!node.set || !node.set->numbers_only()) return std::nullopt;
    }
    p->masks.resize(p->nodes.size());
    p->members.resize(p->nodes.size());
    for (std::size_t k = 0; k < p->nodes.size(); ++k) {
        auto& node = p->nodes[k];
        if (node.kind != Program::Node::Member && node.kind != Program::Node::Compare &&
            node.kind != Program::Node::Truth)
            continue;
        const Program::Slot& s = p->slots[node.slot];
        if (node.kind == Program::Node::Truth) {
            // A Bool column alone: its bits unpacked where they lie.
        } else if (node.kind == Program::Node::Member) {
            // A set of integers over a short span is looked up in a table of
            // it made once, on the cells where they lie; other sets, and
            // real numbers, go through the slots.
            auto span = span_members_of(s.type, *node.set, node.want);
            if (!span) continue;
            p->members[k].span = std::move(*span);
        } else {
            std::tie(node.pass, node.bound) = compare_for(s.type, node.op, *node.literal);
            // Bools lie in the buckets as bits: those the slots unpack.
            if (s.type == DataType::Bool) continue;
        }
        p->enter_visited(k);
    }
    return ScanCondition(std::move(p));
}

template <class Row, class A>
bool ScanCondition::run(const TableSource& table, std::uint64_t first, std::uint64_t count,
                        std::vector<Row, A>& out) {
    Program& p = *p_;
    if (count == 0) return true;
    p.visit(table, first, count);
    const std::uint8_t* m = p.eval(table, p.nodes.size() - 1, first, count);
    if (!m) return false;
    const std::size_t n = static_cast<std::size_t>(count);
    if (p.picked.size() < n) p.picked.resize(n);
    const std::size_t k = pick_kept(m, n, static_cast<std::int64_t>(first), p.picked.data());
    append_picked(out, p.picked.data(), k);
    return true;
}

template bool ScanCondition::run(const TableSource&, std::uint64_t, std::uint64_t, RowList&);
template bool ScanCondition::run(const TableSource&, std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&);

namespace {

// The types whose cells a subquery's result gives as the numbers stored
// (Int and Int64 as integers, Double as a real).
bool fusable_type(DataType t) noexcept { return t == DataType::Int || t == DataType::Int64 || t == DataType::Double; }

// Copies the IN column's cells of a window to their place in the copy, and
// the subquery's column's (when it is another) to a buffer of the window.
struct CopyCells final : SsmRowsVisitor {
    std::uint8_t* outer = nullptr;
    std::size_t outer_size = 0;
    std::uint8_t* sub = nullptr;
    std::size_t sub_size = 0;
    bool rows(std::uint64_t i, std::uint64_t n, const std::uint8_t* const* cells) override {
        std::memcpy(outer + i * outer_size, cells[0], n * outer_size);
        if (sub) std::memcpy(sub + i * sub_size, cells[1], n * sub_size);
        return true;
    }
};

// A bare column name of the context's table, a scalar of a fusable type.
std::optional<std::size_t> fusable_column(const EvalCtx& ctx, const Expr& e) {
    const auto* name = std::get_if<Expr::Name>(&e.v);
    if (!name || is_rowid_name(name->name)) return std::nullopt;
    const auto c = ctx.column_number(name->name);
    if (!c) return std::nullopt;
    const ColumnDesc& cd = ctx.table().desc().columns[*c];
    if (!cd.kind.is_scalar() || !fusable_type(cd.data_type)) return std::nullopt;
    return c;
}

// The room of the last copy a pass gave up, up to spare_copy_bytes: a
// statement run again and again finds its pages in place of fresh memory
// that faults in and is cleared anew. Taken, not shared, so that a pass
// within another's subquery makes room of its own.
std::vector<std::uint8_t>& spare_copy() {
    thread_local std::vector<std::uint8_t> v;
    return v;
}
constexpr std::size_t spare_copy_bytes = std::size_t{16} << 20;


}  // namespace

InSubqueryScan::~InSubqueryScan() {
    if (copy_.capacity() <= spare_copy_bytes && copy_.capacity() > spare_copy().capacity())
        spare_copy() = std::move(copy_);
}

std::optional<InSubqueryScan> InSubqueryScan::of(EvalCtx& ctx, const Expr& condition) {
    const auto* in = std::get_if<Expr::Binary>(&condition.v);
    if (!in || in->op.kind != BinOp::Kind::In) return std::nullopt;
    const auto* set = std::get_if<Expr::Set>(&in->right->v);
    if (!set || set->elements.size() != 1) return std::nullopt;
    const auto* sub = std::get_if<Expr::Subquery>(&set->elements.front().v);
    if (!sub) return std::nullopt;
    const Select& q = *sub->select;
    if (q.unique || !q.columns || q.columns->size() != 1 || !q.where_ || !q.orderby.empty() || !q.groupby.empty() ||
        q.having || q.limit || q.offset || q.into)
        return std::nullopt;
    // The subquery reads the statement's own table, not one that only
    // looks like it.
    const auto* ref = std::get_if<TableRef::Table>(&q.table.v);
    if (!ref || ref->n == 0 || ref->n > ctx.tables().size() || ctx.tables()[ref->n - 1] != ctx.table_ptr())
        return std::nullopt;
    const auto outer = fusable_column(ctx, *in->left);
    const auto inner = fusable_column(ctx, q.columns->front().first);
    const std::uint64_t n = ctx.nrows();
    if (!outer || !inner || n == 0) return std::nullopt;
    const DataType outer_type = ctx.table().desc().columns[*outer].data_type;
    const DataType inner_type = ctx.table().desc().columns[*inner].data_type;
    const std::size_t size = fixed_element_bytes(outer_type), inner_size = fixed_element_bytes(inner_type);
    if (n * size > max_copy_bytes) return std::nullopt;
    EvalCtx sub_ctx = row_ctx(ctx.table_ptr(), ctx.tables());
    auto scan = ScanCondition::of(sub_ctx, *q.where_);
    if (!scan) return std::nullopt;

    InSubqueryScan f;
    f.size_ = size;
    with_stored_type(outer_type, [&](auto tag) { f.integral_ = std::is_integral_v<decltype(tag)>; });
    const std::size_t padded_rows = (static_cast<std::size_t>(n) + lane - 1) / lane * lane;
    // The values are all written below: the room left by the last pass
    // is not cleared first.
    f.copy_.swap(spare_copy());
    if (f.copy_.size() < padded_rows * size) f.copy_.resize(padded_rows * size);
    const bool same = *outer == *inner;
    std::vector<std::uint8_t> window(same ? 0 : static_cast<std::size_t>(ScanCondition::window_rows) * inner_size);
    const std::size_t columns[2] = {*outer, *inner};
    std::vector<std::int64_t> kept;
    std::vector<TqValue> members;
    {
        // The columns of a window lie in the same buckets: read once for all.
        StagingShare share;
        for (std::uint64_t from = 0; from < n;) {
            const std::uint64_t count = std::min(ScanCondition::window_rows, n - from);
            CopyCells copy;
            copy.outer = f.copy_.data() + from * size;
            copy.outer_size = size;
            copy.sub = same ? nullptr : window.data();
            copy.sub_size = inner_size;
            if (!ctx.table().visit_stored(std::span(columns, same ? 1 : 2), from, count, copy)) return std::nullopt;
            kept.clear();
            if (!scan->run(sub_ctx.table(), from, count, kept)) return std::nullopt;
            const std::uint8_t* values = same ? copy.outer : window.data();
            for (const std::int64_t r : kept) {
                const std::uint8_t* p = values + static_cast<std::size_t>(r - static_cast<std::int64_t>(from)) * inner_size;
                if (inner_type == DataType::Int) members.push_back(TqValue::integer(load<std::int32_t>(p)));
                else if (inner_type == DataType::Int64) members.push_back(TqValue::integer(load<std::int64_t>(p)));
                else members.push_back(TqValue::real(load<double>(p)));
            }
            from += count;
        }
    }
    // The padding repeats the first value, so that it decides as a real row.
    for (std::size_t i = static_cast<std::size_t>(n); i < padded_rows; ++i)
        std::memcpy(f.copy_.data() + i * size, f.copy_.data(), size);
    f.set_ = ctx.adopt_set(*in->right, std::move(members));
    f.want_ = !in->op.negated;
    if (f.integral_)
        if (auto span = span_members_of(outer_type, *f.set_, f.want_)) f.span_ = std::move(*span);
    return f;
}

template <class Row, class A>
void InSubqueryScan::run(std::uint64_t first, std::uint64_t count, std::vector<Row, A>& out) {
    if (count == 0) return;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t padded = (n + lane - 1) / lane * lane;
    if (mask_.size() < padded) mask_.resize(padded);
    if (picked_.size() < n) picked_.resize(n);
    std::uint8_t* m = mask_.data();
    const std::uint8_t* v = copy_.data() + first * size_;
    const DataType type = size_ == 4 ? DataType::Int : integral_ ? DataType::Int64 : DataType::Double;
    with_stored_type(type, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T>) {
            if (span_.pass) {
                span_.pass(v, padded, span_, m);
                return;
            }
            for (std::size_t i = 0; i < padded; ++i)
                m[i] = set_->contains_number(static_cast<std::int64_t>(load<T>(v + i * sizeof(T)))) == want_ ? 1 : 0;
        } else {
            for (std::size_t i = 0; i < padded; ++i)
                m[i] = set_->contains_number(static_cast<double>(load<T>(v + i * sizeof(T)))) == want_ ? 1 : 0;
        }
    });
    const std::size_t k = pick_kept(m, n, static_cast<std::int64_t>(first), picked_.data());
    append_picked(out, picked_.data(), k);
}

template void InSubqueryScan::run(std::uint64_t, std::uint64_t, RowList&);
template void InSubqueryScan::run(std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&);

}  // namespace vornakel::taql
