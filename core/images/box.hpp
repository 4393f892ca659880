#pragma once
// Boxes of an image's raster: the corners and steps that a caller reading
// or writing part of an image gives, checked against the image's shape, and
// the cut and the paste of the raster's elements in such a box.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/types.hpp"

namespace vornakel::images {

// The pixels first, first + inc, ... up to last (inclusive) on each axis,
// NumPy order.
struct Box {
    std::vector<std::int64_t> first, last, inc;
    // The number of pixels on each axis.
    std::vector<std::uint32_t> shape() const;
};

// The box `blc`, `trc` and `inc` (NumPy order) select in an image of
// `shape`. Each may be shorter than the shape, or empty: an axis without a
// corner entry is taken whole, one without a step by 1. Throws ImageError
// (Box) for a list longer than the shape, a corner outside the image, trc
// below blc, or a step below 1.
Box image_box(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
              std::span<const std::int64_t> trc, std::span<const std::int64_t> inc);

// The box an array of `part_shape` takes when stored from `blc` on with
// steps `inc` (each as image_box takes them). Throws ImageError (Box) when it
// does not fit the image, PutdataShape when the array has another number of
// axes than the image.
Box put_box(std::span<const std::uint64_t> shape, std::span<const std::uint32_t> part_shape,
            std::span<const std::int64_t> blc, std::span<const std::int64_t> inc);

// The elements of `raster` (the whole image, row-major) in the box.
ArrayValue cut_box(const ArrayValue& raster, const Box& box);

// `raster` as doubles with the elements of `part` (numeric, the box's shape)
// in the box, converted to double. Throws ImageError (PutdataType) for a
// part that is not numeric, before anything is copied.
ArrayValue paste_box(const ArrayValue& raster, const ArrayValue& part, const Box& box);

}  // namespace vornakel::images
