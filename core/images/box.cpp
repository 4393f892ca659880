// Boxes of a raster: corners and steps checked against the image's shape,
// and the elements of a box cut out of the raster or pasted into it.

#include "core/images/box.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/images/image_error.hpp"
#include "core/images/write.hpp"
#include "core/table/table.hpp"

namespace vornakel::images {

namespace {

// A length above the int64 range becomes its maximum rather than a negative number, so that it can
// be compared with the signed corners.
std::int64_t axis_length(std::uint64_t n) { return saturating_cast<std::int64_t>(n); }

// Checks one axis of a box: a step of at least 1, first and last inside
// the axis, last not below first. The reason for a refusal, or empty.
std::string axis_fault(std::size_t k, std::int64_t length, std::int64_t first, std::int64_t last,
                       std::int64_t step) {
    if (step < 1) return fmt::format("step {} on axis {} is below 1", step, k);
    // Each first corner fails on an axis of length 0, since even 0 is not below the length. Once
    // this test has passed, first is at least 0, so the tests of last need no check for a negative
    // value.
    if (first < 0 || first >= length) return fmt::format("blc {} is outside axis {} of length {}", first, k, length);
    if (last < first) return fmt::format("trc {} is below blc {} on axis {}", last, first, k);
    if (last >= length) return fmt::format("trc {} is outside axis {} of length {}", last, k, length);
    return {};
}

// Calls f(box offset, raster offset) for each element of the box, both
// row-major.
template <class F>
void for_each_in_box(std::span<const std::uint64_t> shape, const Box& box, F&& f) {
    const std::size_t n = shape.size();
    const std::vector<std::uint32_t> count = box.shape();
    std::uint64_t total = 1;
    for (std::uint32_t c : count) total *= c;
    if (total == 0) return;
    std::vector<std::uint64_t> stride(n, 1);
    // Row-major strides from the last axis back: a shape of 3 x 4 x 5 gives 20, 5, 1.
    for (std::size_t k = n; k > 1; --k) stride[k - 2] = stride[k - 1] * shape[k - 1];
    std::vector<std::uint32_t> j(n, 0);
    for (std::uint64_t i = 0; i < total; ++i) {
        // With shape 3 x 5, first {1, 0}, inc {1, 2} and j = {0, 2}, at is (1 + 0) * 5 + (0 + 4) *
        // 1 = 9.
        std::uint64_t at = 0;
        for (std::size_t k = 0; k < n; ++k)
            at += static_cast<std::uint64_t>(box.first[k] + static_cast<std::int64_t>(j[k]) * box.inc[k]) * stride[k];
        f(i, at);
        // Counts j up like an odometer, last axis fastest: an axis that reaches its count goes
        // back to 0 and carries into the one before it. The first axis wraps only after the last
        // element, where i ends the loop.
        for (std::size_t k = n; k-- > 0;) {
            if (++j[k] < count[k]) break;
            j[k] = 0;
        }
    }
}

}  // namespace

// Counts whole steps, so last need not lie on one: first 2, last 9, inc 3 gives 7 / 3 + 1 = 3
// pixels (2, 5, 8). A last below first means an empty axis, which put_box writes as first - 1. The
// division needs a nonzero inc; image_box and put_box both refuse steps below 1.
std::vector<std::uint32_t> Box::shape() const {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < first.size(); ++k)
        out.push_back(last[k] < first[k] ? 0 : static_cast<std::uint32_t>((last[k] - first[k]) / inc[k] + 1));
    return out;
}

Box image_box(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
    const std::size_t n = shape.size();
    auto fail = [&](std::string_view why) { return ImageError::box(blc, trc, inc, shape, why); };
    for (std::size_t size : {blc.size(), trc.size(), inc.size()})
        if (size > n) throw fail(fmt::format("{} entries for an image of {} axes", size, n));
    Box box;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t length = axis_length(shape[k]);
        const std::int64_t first = k < blc.size() ? blc[k] : 0;
        // On an axis of length 0 the default is -1, but axis_fault refuses first before it looks
        // at last.
        const std::int64_t last = k < trc.size() ? trc[k] : length - 1;
        const std::int64_t step = k < inc.size() ? inc[k] : 1;
        if (const std::string why = axis_fault(k, length, first, last, step); !why.empty()) throw fail(why);
        box.first.push_back(first);
        box.last.push_back(last);
        box.inc.push_back(step);
    }
    return box;
}

Box put_box(std::span<const std::uint64_t> shape, std::span<const std::uint32_t> part_shape,
            std::span<const std::int64_t> blc, std::span<const std::int64_t> inc) {
    const std::size_t n = shape.size();
    if (part_shape.size() != n) {
        std::vector<std::uint32_t> image;
        for (std::uint64_t s : shape) image.push_back(static_cast<std::uint32_t>(s));
        throw ImageError::putdata_shape(part_shape, image);
    }
    // A fault is kept here instead of thrown at once, so that the loop still works out the last
    // corner on each axis for the error.
    std::string why;
    if (blc.size() > n || inc.size() > n)
        why = fmt::format("{} entries for an image of {} axes", std::max(blc.size(), inc.size()), n);
    Box box;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t first = k < blc.size() ? blc[k] : 0;
        const std::int64_t step = k < inc.size() ? inc[k] : 1;
        // The last pixel the array reaches; for an axis the array has no
        // pixels on, the one before the first.
        std::int64_t last = first - 1;
        // Three pixels from 2 by steps of 4 end at 2 * 4 + 2 = 10. Where the product or the sum
        // overflows, last becomes the int64 maximum, which is never below an axis length, so
        // axis_fault refuses it.
        if (part_shape[k] > 0 && step >= 1 && first >= 0) {
            const auto reach = checked_mul<std::uint64_t>(part_shape[k] - 1, static_cast<std::uint64_t>(step));
            const auto end = reach ? checked_add<std::uint64_t>(*reach, static_cast<std::uint64_t>(first))
                                   : std::nullopt;
            constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            last = end && *end <= most ? static_cast<std::int64_t>(*end) : std::numeric_limits<std::int64_t>::max();
        }
        if (why.empty()) {
            // axis_fault would refuse an empty axis, because its last is below its first, so there
            // only the step and the sign of first are tested.
            if (part_shape[k] > 0) why = axis_fault(k, axis_length(shape[k]), first, last, step);
            else if (step < 1) why = fmt::format("step {} on axis {} is below 1", step, k);
            else if (first < 0) why = fmt::format("blc {} is outside axis {} of length {}", first, k, shape[k]);
        }
        box.first.push_back(first);
        box.last.push_back(last);
        box.inc.push_back(step);
    }
    if (!why.empty()) throw ImageError::box(blc, box.last, inc, shape, why);
    return box;
}

ArrayValue cut_box(const ArrayValue& raster, const Box& box) {
    return table::slice_array_value_inc(raster, box.first, box.last, box.inc);
}

ArrayValue paste_box(const ArrayValue& raster, const ArrayValue& part, const Box& box) {
    check_storable(part);
    if (part.shape != box.shape()) throw ImageError::putdata_shape(part.shape, box.shape());
    std::vector<std::uint64_t> shape(raster.shape.begin(), raster.shape.end());
    std::vector<double> whole = std::visit(
        []<class T>(const std::vector<T>& v) -> std::vector<double> {
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                std::vector<double> out = large_vector<double>(v.size());
                for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
                return out;
            } else {
                // The empty vector marks a raster of another type; the size comparison below turns
                // it into the error.
                return {};
            }
        },
        raster.data);
    if (whole.size() != raster.size()) throw ImageError::other("", "only numeric rasters take part of an array");
    std::visit(
        [&]<class T>(const std::vector<T>& v) {
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
                for_each_in_box(shape, box, [&](std::uint64_t i, std::uint64_t at) {
                    // i counts through the part in its own row-major order, which matches the box
                    // because their shapes were found equal above.
                    whole[at] = static_cast<double>(v[i]);
                });
        },
        part.data);
    return ArrayValue{raster.shape, std::move(whole)};
}

}  // namespace vornakel::images
