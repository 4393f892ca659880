#pragma once
// Packed Bool bits, moved a machine word at a time.
//
// Bits lie lowest first: bit i of a run is bit i % 8 of byte i / 8, the
// layout of Bool cells in every data file. Positions are bit indices from the
// given pointer. The functions do not check bounds: callers have checked
// that every bit they name lies inside its buffer. Each one touches only the
// bytes that hold bits it names, and keeps every other bit of those bytes.

#include <cstdint>
#include <vector>

namespace vornakel {

// Bits src_bit .. src_bit + count - 1 of `src` replace bits dst_bit ..
// dst_bit + count - 1 of `dst`. The two runs must not overlap.
void copy_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint8_t* dst, std::uint64_t dst_bit,
               std::uint64_t count) noexcept;

// As copy_bits, but ORs the bits into `dst`.
void or_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint8_t* dst, std::uint64_t dst_bit,
             std::uint64_t count) noexcept;

// Sets bits dst_bit .. dst_bit + count - 1 of `dst` to `value`.
void fill_bits(std::uint8_t* dst, std::uint64_t dst_bit, std::uint64_t count, bool value) noexcept;

// `count` bytes, each one a Bool (any byte but 0 is true, as NumPy reads
// them), replace bits dst_bit .. dst_bit + count - 1 of `dst`.
void pack_bools(const std::uint8_t* bools, std::uint64_t count, std::uint8_t* dst, std::uint64_t dst_bit) noexcept;

// Bits src_bit .. src_bit + count - 1 of `src` as `count` bytes 0 or 1.
void unpack_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count, std::uint8_t* out) noexcept;

// The number of set bits among src_bit .. src_bit + count - 1 of `src`.
std::uint64_t count_ones(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count) noexcept;

// The set bits of each of `cells` runs of `cell_bits` bits that follow one
// another from bit 0 of `src`: the count of run i into out[i].
void count_ones_per_cell(const std::uint8_t* src, std::uint64_t cell_bits, std::uint64_t cells,
                         std::int64_t* out) noexcept;

// The same moves with a std::vector<bool> on one side (elements from .. from
// + count - 1 of it, which must exist).
void bits_from_vector(const std::vector<bool>& v, std::uint64_t from, std::uint64_t count, std::uint8_t* dst,
                      std::uint64_t dst_bit) noexcept;
void bits_into_vector(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count, std::vector<bool>& v,
                      std::uint64_t from) noexcept;
void bools_into_vector(const std::uint8_t* bools, std::uint64_t count, std::vector<bool>& v,
                       std::uint64_t from) noexcept;
void bools_from_vector(const std::vector<bool>& v, std::uint64_t from, std::uint64_t count,
                       std::uint8_t* out) noexcept;

// All of `v` packed: ceil(size / 8) bytes, the bits past its end 0.
std::vector<std::uint8_t> packed_bits(const std::vector<bool>& v);
// `count` bits from `src` at bit `src_bit` as a std::vector<bool>.
std::vector<bool> unpacked_bits(const std::uint8_t* src, std::uint64_t src_bit, std::uint64_t count);

#if defined(__x86_64__) && defined(__GNUC__)
// Whether the processor runs AVX2: passes over whole columns of numbers then
// go several numbers a step.
bool has_avx2() noexcept;
#endif

}  // namespace vornakel
