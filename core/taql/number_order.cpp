#include "core/taql/number_order.hpp"

#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/bits.hpp"

namespace vornakel::taql {

namespace {

// What one pass over a run finds: its least and greatest (as the numbers
// they are), whether it never fell or never rose, and whether a double of it
// is NaN (the comparisons then mean nothing).
template <class T>
struct RunShape {
    T lo, hi;
    bool up, down, nan;
};

// Each value against the one before it in memory rather than a carried
// one, so that the comparisons of neighbouring values do not wait on
// each other.
template <class T>
RunShape<T> shape_plain(const T* v, std::size_t from, std::size_t n, RunShape<T> s) noexcept {
    T lo = s.lo, hi = s.hi;
    unsigned up = s.up, down = s.down, nan = s.nan;
    for (std::size_t i = from; i < n; ++i) {
        const T x = v[i], p = v[i - 1];
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        up &= x >= p;
        down &= x <= p;
        if constexpr (std::is_floating_point_v<T>) nan |= x != x;
    }
    return {lo, hi, up != 0, down != 0, nan != 0};
}

template <class T>
RunShape<T> shape_scalar(const T* v, std::size_t n) noexcept {
    return shape_plain(v, 1, n, RunShape<T>{v[0], v[0], true, true, v[0] != v[0]});
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight values a step, in two sets of four, each value against the one
// before it in memory: a column read whole is millions of them, and this
// pass is a good part of what its read costs. A set's least and greatest
// each wait on the step before: two sets halve that wait.
__attribute__((target("avx2"), always_inline)) inline void int_step(const std::int64_t* at, __m256i& l, __m256i& h,
                                                                    __m256i& fell, __m256i& rose) noexcept {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
    l = _mm256_blendv_epi8(l, x, _mm256_cmpgt_epi64(l, x));
    h = _mm256_blendv_epi8(h, x, _mm256_cmpgt_epi64(x, h));
    fell = _mm256_or_si256(fell, _mm256_cmpgt_epi64(p, x));
    rose = _mm256_or_si256(rose, _mm256_cmpgt_epi64(x, p));
}

__attribute__((target("avx2"))) RunShape<std::int64_t> shape_ints_avx2(const std::int64_t* v, std::size_t n) noexcept {
    if (n < 9) return shape_scalar(v, n);
    __m256i lo = _mm256_set1_epi64x(v[0]), hi = lo, lo2 = lo, hi2 = lo;
    __m256i fell = _mm256_setzero_si256(), rose = fell;
    std::size_t i = 1;
    for (; i + 8 <= n; i += 8) {
        int_step(v + i, lo, hi, fell, rose);
        int_step(v + i + 4, lo2, hi2, fell, rose);
    }
    if (i + 4 <= n) {
        int_step(v + i, lo, hi, fell, rose);
        i += 4;
    }
    lo = _mm256_blendv_epi8(lo, lo2, _mm256_cmpgt_epi64(lo, lo2));
    hi = _mm256_blendv_epi8(hi, hi2, _mm256_cmpgt_epi64(hi2, hi));
    alignas(32) std::int64_t l[4], h[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    RunShape<std::int64_t> s{l[0], h[0], _mm256_testz_si256(fell, fell) != 0, _mm256_testz_si256(rose, rose) != 0,
                             false};
    for (int k = 1; k < 4; ++k) {
        s.lo = l[k] < s.lo ? l[k] : s.lo;
        s.hi = h[k] > s.hi ? h[k] : s.hi;
    }
    return shape_plain(v, i, n, s);
}

// The same for doubles; min and max of lanes that hold a NaN are whatever
// they are, as the caller then goes by order_bits instead.
__attribute__((target("avx2"), always_inline)) inline void float_step(const double* at, __m256d& l, __m256d& h,
                                                                      __m256d& fell, __m256d& rose,
                                                                      __m256d& nan) noexcept {
    const __m256d x = _mm256_loadu_pd(at);
    const __m256d p = _mm256_loadu_pd(at - 1);
    l = _mm256_min_pd(x, l);
    h = _mm256_max_pd(x, h);
    fell = _mm256_or_pd(fell, _mm256_cmp_pd(x, p, _CMP_LT_OQ));
    rose = _mm256_or_pd(rose, _mm256_cmp_pd(x, p, _CMP_GT_OQ));
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
}

__attribute__((target("avx2"))) RunShape<double> shape_floats_avx2(const double* v, std::size_t n) noexcept {
    if (n < 9) return shape_scalar(v, n);
    __m256d lo = _mm256_set1_pd(v[0]), hi = lo, lo2 = lo, hi2 = lo;
    __m256d fell = _mm256_setzero_pd(), rose = fell, nan = fell;
    std::size_t i = 1;
    for (; i + 8 <= n; i += 8) {
        float_step(v + i, lo, hi, fell, rose, nan);
        float_step(v + i + 4, lo2, hi2, fell, rose, nan);
    }
    if (i + 4 <= n) {
        float_step(v + i, lo, hi, fell, rose, nan);
        i += 4;
    }
    lo = _mm256_min_pd(lo2, lo);
    hi = _mm256_max_pd(hi2, hi);
    alignas(32) double l[4], h[4];
    _mm256_store_pd(l, lo);
    _mm256_store_pd(h, hi);
    RunShape<double> s{l[0], h[0], _mm256_movemask_pd(fell) == 0, _mm256_movemask_pd(rose) == 0,
                       _mm256_movemask_pd(nan) != 0 || v[0] != v[0]};
    for (int k = 1; k < 4; ++k) {
        s.lo = l[k] < s.lo ? l[k] : s.lo;
        s.hi = h[k] > s.hi ? h[k] : s.hi;
    }
    return shape_plain(v, i, n, s);
}

RunShape<std::int64_t> shape(const std::int64_t* v, std::size_t n) noexcept {
    return has_avx2() ? shape_ints_avx2(v, n) : shape_scalar(v, n);
}
RunShape<double> shape(const double* v, std::size_t n) noexcept {
    return has_avx2() ? shape_floats_avx2(v, n) : shape_scalar(v, n);
}
#else
RunShape<std::int64_t> shape(const std::int64_t* v, std::size_t n) noexcept { return shape_scalar(v, n); }
RunShape<double> shape(const double* v, std::size_t n) noexcept { return shape_scalar(v, n); }
#endif

}  // namespace

void NumberOrder::add(std::span<const std::int64_t> values) noexcept {
    if (values.empty()) return;
    const auto s = shape(values.data(), values.size());
    take(order_bits(s.lo), order_bits(s.hi), order_bits(values.front()), order_bits(values.back()), s.up, s.down);
}

void NumberOrder::add(std::span<const double> values) noexcept {
    if (values.empty()) return;
    const auto s = shape(values.data(), values.size());
    if (!s.nan) {
        take(order_bits(s.lo), order_bits(s.hi), order_bits(values.front()), order_bits(values.back()), s.up, s.down);
        return;
    }
    std::uint64_t blo = ~std::uint64_t{0}, bhi = 0, bprev = order_bits(values[0]);
    unsigned up = 1, down = 1;
    for (const double v : values) {
        const std::uint64_t b = order_bits(v);
        blo = b < blo ? b : blo;
        bhi = b > bhi ? b : bhi;
        up &= b >= bprev;
        down &= b <= bprev;
        bprev = b;
    }
    take(blo, bhi, order_bits(values[0]), bprev, up, down);
}

}  // namespace vornakel::taql
