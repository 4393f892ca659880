#pragma once
// Resampling an image onto another coordinate system and shape: each output
// pixel is placed in world coordinates through the target system, brought
// back to a source pixel position through the source's own system, and
// given the source value there, interpolated multilinearly along the chosen
// axes and taken from the nearest pixel along the others.

#include <cstdint>
#include <span>

#include "core/images/image.hpp"

namespace vornakel::images {

// `axes` and `outshape` in NumPy order. The result is held in memory with
// the target system and the source's unit and information records. A
// direction of either system in another projection than SIN is refused
// before anything is resampled. The raster is read through `reader`.
// Throws ImageError.
Image regrid(const Image& image, std::span<const std::uint64_t> axes, const CoordinateSystem& target,
             std::span<const std::uint64_t> outshape, RasterReader reader = nullptr);

}  // namespace vornakel::images
