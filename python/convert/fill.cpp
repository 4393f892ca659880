/*
 * Writes a run of table cells into a NumPy buffer the caller supplies, converting each value to
 * the buffer's own element type. The dtype is resolved once to a C++ type, and everything below
 * that is instantiated for it, so the inner loops do no dtype dispatch. The buffer is checked and
 * claimed while the interpreter lock is held; the lock is then released for the writing, which
 * works on raw memory and C++ values only.
 */
#include "python/convert/fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/numpy.hpp"
#include "python/binding/ref.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"

namespace vornakel::py {

namespace {

using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;


template <class B, class S>
constexpr bool is = std::is_same_v<B, S>;

// What each buffer element type accepts from a scalar cell (Scalar = true) or
// from an array element (Scalar = false). nullopt: the kind is not accepted
// and the element is written as zero.
template <class B, bool Scalar, class E>
std::optional<B> convert(const E& v) {
    // Pairs are chosen at compile time and are not symmetric: a bool scalar fills a double buffer
    // as 1.0 or 0.0, but a bool array element gives no value, and neither does an int64 of either
    // kind.
    if constexpr (is<B, double>) {
        if constexpr (Scalar && is<E, bool>) return v ? 1.0 : 0.0;
        if constexpr (is<E, i32> || is<E, float> || is<E, double>) return static_cast<double>(v);
    } else if constexpr (is<B, float>) {
        if constexpr (Scalar && is<E, i32>) return static_cast<float>(v);
        if constexpr (is<E, float>) return v;
        if constexpr (is<E, double>) return nearest_float(v);
    } else if constexpr (is<B, i64>) {
        if constexpr (Scalar && is<E, bool>) return v ? 1 : 0;
        if constexpr (!Scalar && is<E, i16>) return v;
        if constexpr (is<E, u8> || is<E, i32> || is<E, i64>) return static_cast<i64>(v);
    } else if constexpr (is<B, i32>) {
        if constexpr (is<E, bool>) return v ? 1 : 0;
        if constexpr (is<E, u8> || is<E, i16> || is<E, i32>) return static_cast<i32>(v);
        // Keeps the low 32 bits instead of saturating: 4294967301 becomes 5.
        if constexpr (is<E, i64>) return static_cast<i32>(static_cast<u64>(v));
    } else if constexpr (is<B, i16>) {
        if constexpr (Scalar && is<E, u8>) return static_cast<i16>(v);
        if constexpr (is<E, i16>) return v;
        // Wraps modulo 65536, so 70000 is stored as 4464.
        if constexpr (is<E, i32>) return static_cast<i16>(static_cast<u32>(v));
    } else if constexpr (is<B, u64>) {
        // Widening through i64 extends the sign first: -1 becomes 18446744073709551615.
        if constexpr (is<E, i32>) return static_cast<u64>(static_cast<i64>(v));
        if constexpr (is<E, u32>) return v;
    } else if constexpr (is<B, u32>) {
        if constexpr (is<E, i32> || is<E, u32>) return static_cast<u32>(v);
    } else if constexpr (is<B, u16>) {
        if constexpr (is<E, u8> || is<E, u16>) return static_cast<u16>(v);
        if constexpr (Scalar && is<E, i32>) return static_cast<u16>(static_cast<u32>(v));
    } else if constexpr (is<B, u8>) {
        if constexpr (Scalar && is<E, bool>) return v ? 1 : 0;
        if constexpr (is<E, u8>) return v;
    } else if constexpr (is<B, bool>) {
        if constexpr (is<E, bool>) return v;
        if constexpr (is<E, u8>) return v != 0;
        if constexpr (Scalar && is<E, i32>) return v != 0;
    } else if constexpr (is<B, DComplex>) {
        if constexpr (is<E, Complex>) return DComplex(v.real(), v.imag());
        if constexpr (is<E, DComplex>) return v;
    } else if constexpr (is<B, Complex>) {
        if constexpr (is<E, Complex>) return v;
        if constexpr (is<E, DComplex>) return Complex(nearest_float(v.real()), nearest_float(v.imag()));
    }
    return std::nullopt;
}

// The index counts elements, not bytes, and is not checked here; callers keep it below the
// buffer's total.
template <class B>
void store(char* data, u64 index, const std::optional<B>& v) noexcept {
    // NumPy booleans are one byte 0 or 1; contiguous buffers may be unaligned.
    if constexpr (is<B, bool>) {
        const u8 byte = v.value_or(false) ? 1 : 0;
        std::memcpy(data + index, &byte, 1);
    } else {
        const B value = v.value_or(B{});
        std::memcpy(data + index * sizeof(B), &value, sizeof(B));
    }
}

// Runs without the interpreter lock, so it must not touch Python objects or raise. Elements that
// no cell reaches keep their old contents.
template <class B>
void fill_loop(char* data, u64 total, std::span<const RecordValue> cells, u64 per_cell) noexcept {
    auto scalar = [&](const RecordValue& cell, u64 index) {
        std::visit(
            [&]<class E>(const E& v) {
                if constexpr (is<E, ArrayValue>) {
                    return;
                } else {
                    store<B>(data, index, convert<B, true>(v));
                }
            },
            cell.v);
    };
    // With no elements per cell, cell i maps to element i; an array cell leaves its element
    // untouched.
    if (per_cell == 0) {
        for (u64 i = 0; i < cells.size() && i < total; ++i)
            if (!cells[i].is<ArrayValue>()) scalar(cells[i], i);
        return;
    }
    for (u64 j = 0; j < cells.size(); ++j) {
        const RecordValue& cell = cells[j];
        if (const auto* array = cell.if_<ArrayValue>()) {
            u64 base = 0;
            // The product is checked because a wrapped one could land back inside the buffer.
            // Later array cells would start further out still, so the loop can end. With per_cell
            // 3 and total 8, cell 3 would start at 9 and stops it.
            if (__builtin_mul_overflow(j, per_cell, &base) || base >= total) break;
            std::visit(
                [&]<class E>(const std::vector<E>& elements) {
                    // A long array is cut so that it cannot spill into the next cell's elements,
                    // and the last one is cut at the buffer's end: with per_cell 3 and total 8,
                    // cell 2 starts at 6 and writes at most 2 elements.
                    const u64 count = std::min<u64>({per_cell, elements.size(), total - base});
                    for (u64 k = 0; k < count; ++k) store<B>(data, base + k, convert<B, false, E>(elements[k]));
                },
                array->data);
        } else if (j < total) {
            scalar(cell, j);
        }
    }
}

template <class B>
void fill_as(PyArrayObject* a, std::span<const RecordValue> cells, u64 per_cell) {
    constexpr std::string_view what = "getcolnp";
    if (!PyArray_ISWRITEABLE(a)) raise_value_error("getcolnp: buffer is read-only");
    // Held until the function returns, so it covers the whole unlocked write; it is also given up
    // when the check below throws.
    ArrayClaim claim(a, ArrayClaim::Mode::Exclusive, what);
    // The loop writes one flat run and ignores strides, so either contiguous order will do; a
    // Fortran-ordered buffer is filled in memory order, column by column.
    if (!(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) || !PyArray_DATA(a))
        raise_value_error("getcolnp: non-contiguous buffer");
    char* data = PyArray_BYTES(a);
    const auto total = static_cast<u64>(PyArray_SIZE(a));
    without_gil([&] { fill_loop<B>(data, total, cells, per_cell); });
}

}  // namespace

void fill_buffer_by_dtype(PyObject* buffer, std::span<const RecordValue> cells, std::uint64_t per_cell) {
    if (is_ndarray(buffer)) {
        auto* a = reinterpret_cast<PyArrayObject*>(buffer);
        // Object arrays are left out of the accepted uses, so they fall through to the error
        // below, as do arrays in the other byte order.
        if (with_numpy_element<takes_values | takes_buffers>(a, [&]<class B>(B) { fill_as<B>(a, cells, per_cell); }))
            return;
    }
    // Objects that are not arrays get here too; one without a dtype attribute fails with the
    // attribute lookup's own exception.
    Ref dtype = Ref::check(PyObject_GetAttrString(buffer, "dtype"));
    Ref text = Ref::check(PyObject_Str(dtype.get()));
    raise_type_error(fmt::format("getcolnp: unsupported buffer dtype {}", utf8_view(text.get())));
}

}  // namespace vornakel::py
