#include "core/base/bits.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/base/bytes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vornakel {

namespace {

enum class Op { Replace, Or };

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (!host_little_endian) v = __builtin_bswap64(v);
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (!host_little_endian) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// `v` (inside `mask`) into the byte at `p`.
template <Op op>
void put_byte(std::uint8_t* p, unsigned v, unsigned mask) noexcept {
    if constexpr (op == Op::Replace) *p = static_cast<std::uint8_t>((*p & ~mask) | v);
    else *p = static_cast<std::uint8_t>(*p | v);
}

// k <= 8 bits from bit s < 8 of `src`, reading only the bytes that hold them.
unsigned take(const std::uint8_t* src, unsigned s, unsigned k) noexcept {
    unsigned v = src[0] >> s;
    if (s + k > 8) v |= static_cast<unsigned>(src[1]) << (8 - s);
    return v & ((1u << k) - 1);
}

template <Op op>
void move_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint8_t* dst, std::uint64_t dst_bit,
               std::uint64_t n) noexcept {
    if (n == 0) return;
    src += src_bit >> 3;
    dst += dst_bit >> 3;
    auto s = static_cast<unsigned>(src_bit & 7);
    const auto d = static_cast<unsigned>(dst_bit & 7);
    if (d != 0) {
        // Up to the destination's next byte boundary, so that every later
        // store is of whole bytes.
        const auto k = static_cast<unsigned>(std::min<std::uint64_t>(n, 8 - d));
        put_byte<op>(dst, take(src, s, k) << d, ((1u << k) - 1) << d);
        s += k;
        src += s >> 3;
        s &= 7;
        ++dst;
        n -= k;
    }
    if (s == 0) {
        const std::uint64_t whole = n / 8;
        if constexpr (op == Op::Replace) {
            if (whole > 0) std::memcpy(dst, src, static_cast<std::size_t>(whole));
        } else {
            for (std::uint64_t i = 0; i < whole; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] | src[i]);
        }
        src += whole;
        dst += whole;
        n -= whole * 8;
    } else {
        // Each word's last bit lies in the ninth source byte (s > 0), so
        // reading it stays inside the run.
        for (; n >= 64; n -= 64, src += 8, dst += 8) {
            const std::uint64_t w = (load64(src) >> s) | (static_cast<std::uint64_t>(src[8]) << (64 - s));
            if constexpr (op == Op::Replace) store64(dst, w);
            else store64(dst, load64(dst) | w);
        }
        for (; n >= 8; n -= 8, ++src, ++dst)
            put_byte<op>(dst, ((src[0] >> s) | (static_cast<unsigned>(src[1]) << (8 - s))) & 0xffu, 0xffu);
    }
    if (n > 0) {
        const auto k = static_cast<unsigned>(n);
        put_byte<op>(dst, take(src, s, k), (1u << k) - 1);
    }
}

// Eight Bool bytes (any non-zero byte true) as one byte of bits.
unsigned pack8(const std::uint8_t* b) noexcept {
    std::uint64_t x;
    std::memcpy(&x, b, 8);
    if constexpr (!host_little_endian) x = __builtin_bswap64(x);
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    x = (((x & low7) + low7) | x) >> 7 & 0x0101010101010101ull;  // 1 in each non-zero byte
    // The product gathers byte i's bit into bit 56 + i; no two partial
    // products meet, so nothing carries.
    return static_cast<unsigned>((x * 0x0102040810204080ull) >> 56);
}

// 64 Bool bytes as a word of bits, element i in bit i.
std::uint64_t pack64(const std::uint8_t* b) noexcept {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t w = 0;
    for (int j = 0; j < 4; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * j));
        const auto is_zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        w |= static_cast<std::uint64_t>(~is_zero & 0xffffu) << (16 * j);
    }
    return w;
#else
    std::uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(pack8(b + 8 * j)) << (8 * j);
    return w;
#endif
}

// Each byte's eight bits as eight 0/1 bytes, lowest bit first in memory.
struct ByteBits {
    std::uint8_t v[256][8];
    constexpr ByteBits() : v{} {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) v[b][i] = static_cast<std::uint8_t>((b >> i) & 1);
    }
};
constexpr ByteBits byte_bits;

// `n` whole bytes of bits as 8 x n bytes 0 or 1.
void unpack_bytes_table(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n) noexcept {
    for (std::uint64_t k = 0; k < n; ++k) std::memcpy(dst + 8 * k, byte_bits.v[src[k]], 8);
}

#if defined(__x86_64__) && defined(__GNUC__)
constexpr std::uint64_t stream_from_bytes = std::uint64_t{1} << 20;  // of packed bits: 8 MiB unpacked

// Each source byte moves the output on by 8 bytes: an output that is not
// 8-aligned never reaches the alignment streaming stores need.
bool streams_once_aligned(const std::uint8_t* dst) noexcept {
    return reinterpret_cast<std::uintptr_t>(dst) % 8 == 0;
}

// Unpacks source bytes one at a time until the output is `align`-aligned
// (an 8-aligned output gets there within align / 8 bytes); gives how many
// were unpacked.
std::uint64_t unpack_to_alignment(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n,
                                  std::uintptr_t align) noexcept {
    std::uint64_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(dst + 8 * k) % align != 0; ++k)
        unpack_bytes_table(src + k, dst + 8 * k, 1);
    return k;
}

// Four bytes of bits at a time: each output byte picks its source byte, keeps
// its own bit and turns it into 0 or 1; the output is written 32 bytes per
// store, which is what bounds the unpack.
__attribute__((target("avx2"))) void unpack_bytes_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                       std::uint64_t n) noexcept {
    const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i one = _mm256_set1_epi8(1);
    auto unpack4 = [&](std::uint64_t k) __attribute__((target("avx2"))) {
        std::int32_t word;
        std::memcpy(&word, src + k, 4);
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(word), pick);
        return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), one);
    };
    std::uint64_t k = 0;
    if (n >= stream_from_bytes && streams_once_aligned(dst)) {
        // A result larger than the caches goes past them: no reads of the
        // lines first, half the memory traffic.
        k = unpack_to_alignment(src, dst, n, 32);
        for (; k + 4 <= n; k += 4) _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 8 * k), unpack4(k));
        _mm_sfence();
    }
    for (; k + 4 <= n; k += 4) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * k), unpack4(k));
    unpack_bytes_table(src + k, dst + 8 * k, n - k);
}

// Eight bytes of bits at a time: the word is the byte mask of a masked move
// of ones, 64 output bytes with no shuffle. Four words per round keep the
// stores, which bound the unpack, back to back.
__attribute__((target("avx512f,avx512bw"))) void unpack_bytes_avx512(const std::uint8_t* src, std::uint8_t* dst,
                                                                   std::uint64_t n) noexcept {
    const __m512i one = _mm512_set1_epi8(1);
    auto unpack8 = [&](std::uint64_t k) __attribute__((target("avx512f,avx512bw"))) {
        std::uint64_t word;
        std::memcpy(&word, src + k, 8);
        return _mm512_maskz_mov_epi8(static_cast<__mmask64>(word), one);
    };
    std::uint64_t k = 0;
    if (n >= stream_from_bytes && streams_once_aligned(dst)) {
        k = unpack_to_alignment(src, dst, n, 64);
        for (; k + 8 <= n; k += 8) _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 8 * k), unpack8(k));
        _mm_sfence();
    }
    for (; k + 32 <= n; k += 32) {
        const __m512i a = unpack8(k), b = unpack8(k + 8), c = unpack8(k + 16), d = unpack8(k + 24);
        _mm512_storeu_si512(dst + 8 * k, a);
        _mm512_storeu_si512(dst + 8 * k + 64, b);
        _mm512_storeu_si512(dst + 8 * k + 128, c);
        _mm512_storeu_si512(dst + 8 * k + 192, d);
    }
    for (; k + 8 <= n; k += 8) _mm512_storeu_si512(dst + 8 * k, unpack8(k));
    unpack_bytes_table(src + k, dst + 8 * k, n - k);
}

using UnpackBytes = void (*)(const std::uint8_t*, std::uint8_t*, std::uint64_t) noexcept;

UnpackBytes pick_unpack_bytes() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw")) return unpack_bytes_avx512;
    if (__builtin_cpu_supports("avx2")) return unpack_bytes_avx2;
    return unpack_bytes_table;
}

void unpack_bytes(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n) noexcept {
    static const UnpackBytes unpack = pick_unpack_bytes();
    unpack(src, dst, n);
}
#else
void unpack_bytes(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n) noexcept {
    unpack_bytes_table(src, dst, n);
}
#endif

// Counts a word at a time; only the bytes that hold bits of the run are
// read. Instantiated for the popcnt instruction and without it: the portable
// count of a word takes a dozen operations where the instruction takes one.
template <bool hw>
inline __attribute__((always_inline)) std::uint64_t ones_in(const std::uint8_t* src, std::uint64_t src_bit,
                                                            std::uint64_t n) noexcept {
    auto pop = [](std::uint64_t w) -> std::uint64_t {
        if constexpr (hw) return static_cast<std::uint64_t>(__builtin_popcountll(w));
        else return static_cast<std::uint64_t>(std::popcount(w));
    };
    if (n == 0) return 0;
    src += src_bit >> 3;
    const auto s = static_cast<unsigned>(src_bit & 7);
    std::uint64_t c = 0;
    if (s != 0) {
        const auto k = static_cast<unsigned>(std::min<std::uint64_t>(n, 8 - s));
        c += pop((static_cast<unsigned>(src[0]) >> s) & ((1u << k) - 1));
        ++src;
        n -= k;
    }
    for (; n >= 64; n -= 64, src += 8) c += pop(load64(src));
    for (; n >= 8; n -= 8, ++src) c += pop(*src);
    if (n > 0) c += pop(static_cast<unsigned>(*src) & ((1u << n) - 1));
    return c;
}

// Cells of whole words from a byte boundary (as tiles of cells of 64, 128,
// 256 ... elements lay them out): no partial words. A count of words known
// here (`known`, else 0) unrolls the loop of each cell.
template <bool hw, std::uint64_t known>
inline __attribute__((always_inline)) void ones_per_word_cell(const std::uint8_t* src, std::uint64_t words,
                                                              std::uint64_t cells, std::int64_t* out) noexcept {
    if constexpr (known != 0) {
        // Each word counted into a sum of its own: a popcnt waits for the
        // last write of its destination register on many processors, and
        // one running sum chains every count of the window behind the last.
        for (std::uint64_t i = 0; i < cells; ++i, src += known * 8) {
            std::uint64_t c[known];
#pragma GCC unroll 8
            for (std::uint64_t w = 0; w < known; ++w) {
                std::uint64_t v;
                std::memcpy(&v, src + w * 8, 8);
                if constexpr (hw) c[w] = static_cast<std::uint64_t>(__builtin_popcountll(v));
                else c[w] = static_cast<std::uint64_t>(std::popcount(v));
            }
            std::uint64_t sum = 0;
#pragma GCC unroll 8
            for (std::uint64_t w = 0; w < known; ++w) sum += c[w];
            out[i] = static_cast<std::int64_t>(sum);
        }
        return;
    }
    for (std::uint64_t i = 0; i < cells; ++i, src += words * 8) {
        std::uint64_t c = 0;
        for (std::uint64_t w = 0; w < words; ++w) {
            std::uint64_t v;
            std::memcpy(&v, src + w * 8, 8);
            if constexpr (hw) c += static_cast<std::uint64_t>(__builtin_popcountll(v));
            else c += static_cast<std::uint64_t>(std::popcount(v));
        }
        out[i] = static_cast<std::int64_t>(c);
    }
}

template <bool hw>
inline __attribute__((always_inline)) void ones_per_cell(const std::uint8_t* src, std::uint64_t cell_bits,
                                                         std::uint64_t cells, std::int64_t* out) noexcept {
    if (cell_bits % 64 == 0) {
        const std::uint64_t words = cell_bits / 64;
        switch (words) {
            case 1: return ones_per_word_cell<hw, 1>(src, words, cells, out);
            case 2: return ones_per_word_cell<hw, 2>(src, words, cells, out);
            case 4: return ones_per_word_cell<hw, 4>(src, words, cells, out);
            case 8: return ones_per_word_cell<hw, 8>(src, words, cells, out);
            default: return ones_per_word_cell<hw, 0>(src, words, cells, out);
        }
    }
    for (std::uint64_t i = 0; i < cells; ++i)
        out[i] = static_cast<std::int64_t>(ones_in<hw>(src, i * cell_bits, cell_bits));
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) std::uint64_t ones_popcnt(const std::uint8_t* src, std::uint64_t src_bit,
                                                            std::uint64_t n) noexcept {
    return ones_in<true>(src, src_bit, n);
}
__attribute__((target("popcnt"))) void per_cell_popcnt(const std::uint8_t* src, std::uint64_t cell_bits,
                                                       std::uint64_t cells, std::int64_t* out) noexcept {
    ones_per_cell<true>(src, cell_bits, cells, out);
}
bool has_popcnt() noexcept {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return yes;
}
#else
std::uint64_t ones_popcnt(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t n) noexcept {
    return ones_in<false>(src, src_bit, n);
}
void per_cell_popcnt(const std::uint8_t* src, std::uint64_t cell_bits, std::uint64_t cells,
                     std::int64_t* out) noexcept {
    ones_per_cell<false>(src, cell_bits, cells, out);
}
bool has_popcnt() noexcept { return false; }
#endif

// libstdc++ keeps a vector<bool> in words, element i in bit i % w of word
// i / w: on a little-endian machine its storage is byte for byte the packed
// layout, and the moves above apply to it directly.
#if defined(__GLIBCXX__)
constexpr bool vector_words_packed = host_little_endian;
const std::uint8_t* vector_bytes(const std::vector<bool>& v) noexcept {
    return reinterpret_cast<const std::uint8_t*>(v.begin()._M_p);
}
std::uint8_t* vector_bytes(std::vector<bool>& v) noexcept { return reinterpret_cast<std::uint8_t*>(v.begin()._M_p); }
#else
constexpr bool vector_words_packed = false;
const std::uint8_t* vector_bytes(const std::vector<bool>&) noexcept { return nullptr; }
std::uint8_t* vector_bytes(std::vector<bool>&) noexcept { return nullptr; }
#endif

}  // namespace

std::uint64_t count_ones(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count) noexcept {
    return has_popcnt() ? ones_popcnt(src, src_bit, count) : ones_in<false>(src, src_bit, count);
}

void count_ones_per_cell(const std::uint8_t* src, std::uint64_t cell_bits, std::uint64_t cells,
                         std::int64_t* out) noexcept {
    if (has_popcnt()) per_cell_popcnt(src, cell_bits, cells, out);
    else ones_per_cell<false>(src, cell_bits, cells, out);
}

void copy_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint8_t* dst, std::uint64_t dst_bit,
               std::uint64_t count) noexcept {
    move_bits<Op::Replace>(src, src_bit, dst, dst_bit, count);
}

void or_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint8_t* dst, std::uint64_t dst_bit,
             std::uint64_t count) noexcept {
    move_bits<Op::Or>(src, src_bit, dst, dst_bit, count);
}

void fill_bits(std::uint8_t* dst, std::uint64_t dst_bit, std::uint64_t count, bool value) noexcept {
    if (count == 0) return;
    dst += dst_bit >> 3;
    const auto d = static_cast<unsigned>(dst_bit & 7);
    const unsigned ones = value ? 0xffu : 0u;
    if (d != 0) {
        const auto k = static_cast<unsigned>(std::min<std::uint64_t>(count, 8 - d));
        const unsigned mask = ((1u << k) - 1) << d;
        put_byte<Op::Replace>(dst, ones & mask, mask);
        ++dst;
        count -= k;
    }
    const std::uint64_t whole = count / 8;
    if (whole > 0) std::memset(dst, static_cast<int>(ones), static_cast<std::size_t>(whole));
    dst += whole;
    count -= whole * 8;
    if (count > 0) {
        const unsigned mask = (1u << count) - 1;
        put_byte<Op::Replace>(dst, ones & mask, mask);
    }
}

void pack_bools(const std::uint8_t* bools, std::uint64_t count, std::uint8_t* dst, std::uint64_t dst_bit) noexcept {
    if (count == 0) return;
    dst += dst_bit >> 3;
    const auto d = static_cast<unsigned>(dst_bit & 7);
    auto pack_few = [&](unsigned k) {
        unsigned v = 0;
        for (unsigned i = 0; i < k; ++i) v |= static_cast<unsigned>(bools[i] != 0) << i;
        bools += k;
        return v;
    };
    if (d != 0) {
        const auto k = static_cast<unsigned>(std::min<std::uint64_t>(count, 8 - d));
        put_byte<Op::Replace>(dst, pack_few(k) << d, ((1u << k) - 1) << d);
        ++dst;
        count -= k;
    }
    for (; count >= 64; count -= 64, bools += 64, dst += 8) store64(dst, pack64(bools));
    for (; count >= 8; count -= 8, bools += 8, ++dst) *dst = static_cast<std::uint8_t>(pack8(bools));
    if (count > 0) {
        const auto k = static_cast<unsigned>(count);
        put_byte<Op::Replace>(dst, pack_few(k), (1u << k) - 1);
    }
}

void unpack_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count, std::uint8_t* out) noexcept {
    std::uint64_t i = 0;
    // Bits one at a time up to a byte boundary, then eight at a time.
    for (; i < count && ((src_bit + i) & 7) != 0; ++i) {
        const std::uint64_t b = src_bit + i;
        out[i] = (src[b >> 3] >> (b & 7)) & 1;
    }
    const std::uint64_t whole = (count - i) / 8;
    if (whole > 0) unpack_bytes(src + ((src_bit + i) >> 3), out + i, whole);
    i += whole * 8;
    for (; i < count; ++i) {
        const std::uint64_t b = src_bit + i;
        out[i] = (src[b >> 3] >> (b & 7)) & 1;
    }
}

void bits_from_vector(const std::vector<bool>& v, std::uint64_t from, std::uint64_t count, std::uint8_t* dst,
                      std::uint64_t dst_bit) noexcept {
    if (count == 0) return;
    if constexpr (vector_words_packed) return copy_bits(vector_bytes(v), from, dst, dst_bit, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t b = dst_bit + i;
        const auto mask = static_cast<std::uint8_t>(1u << (b & 7));
        if (v[static_cast<std::size_t>(from + i)]) dst[b >> 3] |= mask;
        else dst[b >> 3] &= static_cast<std::uint8_t>(~mask);
    }
}

void bits_into_vector(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count, std::vector<bool>& v,
                      std::uint64_t from) noexcept {
    if (count == 0) return;
    if constexpr (vector_words_packed) return copy_bits(src, src_bit, vector_bytes(v), from, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t b = src_bit + i;
        v[static_cast<std::size_t>(from + i)] = ((src[b >> 3] >> (b & 7)) & 1) != 0;
    }
}

void bools_into_vector(const std::uint8_t* bools, std::uint64_t count, std::vector<bool>& v,
                       std::uint64_t from) noexcept {
    if (count == 0) return;
    if constexpr (vector_words_packed) return pack_bools(bools, count, vector_bytes(v), from);
    for (std::uint64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(from + i)] = bools[i] != 0;
}

void bools_from_vector(const std::vector<bool>& v, std::uint64_t from, std::uint64_t count,
                       std::uint8_t* out) noexcept {
    if (count == 0) return;
    if constexpr (vector_words_packed) return unpack_bits(vector_bytes(v), from, count, out);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = v[static_cast<std::size_t>(from + i)] ? 1 : 0;
}

std::vector<std::uint8_t> packed_bits(const std::vector<bool>& v) {
    std::vector<std::uint8_t> out(v.size() / 8 + (v.size() % 8 != 0), 0);
    bits_from_vector(v, 0, v.size(), out.data(), 0);
    return out;
}

std::vector<bool> unpacked_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count) {
    std::vector<bool> v(static_cast<std::size_t>(count));
    bits_into_vector(src, src_bit, count, v, 0);
    return v;
}

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() noexcept {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return yes;
}
#endif

}  // namespace vornakel
