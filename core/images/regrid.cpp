// Regridding: every output pixel through the target system to world
// coordinates, back to a source position, and the source value there.

#include "core/images/regrid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/images/write.hpp"

namespace vornakel::images {

namespace {

// Directions are converted with the SIN formulas only; resampling through
// another projection would give a wrong image (or one of zeros).
void check_projections(const CoordinateSystem& cs) {
    for (const Coordinate& c : cs.coordinates)
        if (const auto* d = std::get_if<Direction>(&c); d && d->projection != "SIN")
            throw ImageError::coord(CoordError::unsupported_projection(d->projection));
}

// Strides count elements, not bytes, and the last axis varies fastest: shape {4, 3, 2} gives {6,
// 2, 1}. An empty shape gives no strides.
std::vector<std::uint64_t> strides_of(std::span<const std::uint64_t> shape) {
    std::vector<std::uint64_t> s(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = shape[i] * s[i];
    return s;
}

// One interpolated axis of one output pixel.
struct Interpolated {
    std::uint64_t stride;
    // The two are equal when the lower corner is already the axis's last pixel.
    std::uint64_t low, high;  // indices of the corners with bit 0 and bit 1
    // The weight of `high`; `low` gets 1 - frac.
    double frac;
};

// The index of a nearest-pixel axis: halves away from zero, negative
// positions and NaN to 0.
std::uint64_t nearest_index(double x) {
    const double r = std::round(x);
    // Written as a negation so that NaN, which fails every comparison, also ends at 0.
    if (!(r > 0.0)) return 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined. The maximum is no
    // valid index on any axis, so resample treats such a pixel as outside.
    if (r >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Fills `out` in row-major order. A pixel that cannot be converted or falls outside the source is
// skipped and keeps what `out` already held. Indexing is unchecked here: regrid must have verified
// the axes, the raster's size and that there are at most 63 axes.
template <class T>
void resample(const std::vector<T>& in, std::span<const std::uint64_t> src_shape, std::span<const std::uint64_t> axes,
              const Conversion& to_world, const Conversion& to_pixel, std::span<const std::uint64_t> outshape,
              std::vector<float>& out) {
    const std::size_t n = src_shape.size();
    std::vector<std::uint64_t> sorted(axes.begin(), axes.end());
    std::sort(sorted.begin(), sorted.end());
    // A repeated axis would add its offset to the source index twice, so {1, 0, 1} becomes {0, 1}.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<bool> interpolated(n, false);
    for (std::uint64_t a : sorted) interpolated[a] = true;
    const std::size_t k = sorted.size();
    const std::vector<std::uint64_t> in_stride = strides_of(src_shape);

    std::vector<std::uint64_t> o(n, 0);  // the output pixel, NumPy order
    std::vector<double> pixel(n), world(n), source(n);
    std::vector<Interpolated> corners(k);
    for (std::size_t j = 0; j < out.size(); ++j) {
        // The position advances at the top of the loop, so the `continue`s below cannot leave it
        // behind j. The last axis moves first: with outshape {2, 3}, {0, 2} is followed by {1, 0}.
        if (j > 0) {
            for (std::size_t i = n; i-- > 0;) {
                if (++o[i] < outshape[i]) break;
                o[i] = 0;
            }
        }
        // The conversions take casacore order, the reverse of NumPy order: with three axes, o[0]
        // goes to pixel[2].
        for (std::size_t i = 0; i < n; ++i) pixel[n - 1 - i] = static_cast<double>(o[i]);
        try {
            to_world.to_world(pixel.data(), world.data());
            to_pixel.to_pixel(world.data(), source.data());
        } catch (const CoordError&) {
            continue;
        }
        // source[] is in casacore order: NumPy axis d is source[n - 1 - d].
        bool outside = false;
        // The part of the source offset that the nearest-pixel axes fix; all corners share it.
        std::uint64_t base = 0;
        for (std::size_t d = 0; d < n && !outside; ++d) {
            if (interpolated[d]) continue;
            const std::uint64_t index = nearest_index(source[n - 1 - d]);
            if (index >= src_shape[d]) outside = true;
            else base += index * in_stride[d];
        }
        for (std::size_t u = 0; u < k && !outside; ++u) {
            const std::uint64_t a = sorted[u];
            const std::uint64_t last = src_shape[a] ? src_shape[a] - 1 : 0;
            const double x = source[n - 1 - a];
            // Positions up to half a pixel beyond the outer pixel centres still count: an axis of
            // length 4 accepts -0.5 to 3.5. The negated test also rejects NaN before it reaches
            // the integer cast.
            if (!(x >= -0.5 && x <= static_cast<double>(last) + 0.5) || src_shape[a] == 0) {
                outside = true;
                break;
            }
            const double floor_x = std::floor(x);
            // On an axis of length 4, x = 2.25 gives low 2, high 3, frac 0.25. At x = -0.3, frac
            // is clamped to 0, and at x = 3.3 both corners are pixel 3, so the margins take the
            // edge pixel's value.
            const std::uint64_t low = floor_x <= 0.0 ? 0 : std::min(static_cast<std::uint64_t>(floor_x), last);
            const double frac = std::clamp(x - static_cast<double>(low), 0.0, 1.0);
            corners[u] = {in_stride[a], low, low + 1 > last ? last : low + 1, frac};
        }
        if (outside) continue;
        double sum = 0.0;
        // Bit u of c picks the high or low corner on axis u. With fracs 0.25 and 0.5, c = 3 weighs
        // 0.125. Without interpolated axes the single pass has weight 1 and copies the nearest
        // pixel.
        for (std::uint64_t c = 0; c < (std::uint64_t{1} << k); ++c) {
            double weight = 1.0;
            std::uint64_t at = base;
            for (std::size_t u = 0; u < k; ++u) {
                const Interpolated& axis = corners[u];
                if (c >> u & 1) {
                    weight *= axis.frac;
                    at += axis.high * axis.stride;
                } else {
                    weight *= 1.0 - axis.frac;
                    at += axis.low * axis.stride;
                }
            }
            // A corner of no weight is left out because 0 times NaN or infinity is NaN and would
            // spoil the sum.
            if (weight != 0.0) sum += weight * static_cast<double>(in[at]);
        }
        out[j] = nearest_float(sum);
    }
}

}  // namespace

Image regrid(const Image& image, std::span<const std::uint64_t> axes, const CoordinateSystem& target,
             std::span<const std::uint64_t> outshape, RasterReader reader) {
    const std::vector<std::uint64_t>& src_shape = image.shape();
    const std::size_t n = src_shape.size();
    if (outshape.size() != n)
        throw ImageError::other(image.path(),
                                fmt::format("regrid outshape [{}] must have {} axes", fmt::join(outshape, ", "), n));
    // resample indexes by these axes unchecked.
    for (std::uint64_t a : axes)
        if (a >= outshape.size()) throw ImageError::regrid_axis(a, outshape.size());
    check_projections(image.coordinates());
    check_projections(target);

    // Up to 63 distinct axes can be interpolated (2^k corners); an image has
    // far fewer.
    std::vector<std::uint32_t> shape32;
    // Once a length or the product is too large, this stays empty and the call is refused below,
    // so a length cut short in shape32 is never used.
    std::optional<std::uint64_t> count = 1;
    for (std::uint64_t length : outshape) {
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) count = std::nullopt;
        shape32.push_back(static_cast<std::uint32_t>(length));
        if (count) count = checked_mul(*count, length);
    }
    if (!count || *count > std::numeric_limits<std::size_t>::max() / sizeof(double) || n > 63)
        throw ImageError::other(image.path(), fmt::format("regrid outshape [{}] is too large", fmt::join(outshape, ", ")));

    const ArrayValue raster = read_raster(image, reader);
    std::uint64_t expected = 1;
    for (std::uint64_t length : src_shape) expected *= length;  // the raster of that shape was read
    // A supplied reader may return anything; resample relies on this size to stay inside the
    // raster.
    if (raster.size() != expected)
        throw ImageError::other(image.path(), fmt::format("the raster holds {} values, its shape [{}] {}", raster.size(),
                                                          fmt::join(src_shape, ", "), expected));
    std::vector<float> out = large_vector<float>(*count);
    const Conversion to_world(target, n);
    const Conversion to_pixel(image.coordinates(), n);
    const bool raster_empty = raster.size() == 0;
    auto run = [&](const auto& in) {
        // When nothing could be sampled the loop is skipped, but the raster's element type is
        // still checked below.
        if (!to_world.world_always_fails() && !to_pixel.pixel_always_fails() && !raster_empty)
            resample(in, src_shape, axes, to_world, to_pixel, outshape, out);
    };
    // Double rasters are weighted in double too, but the result is Float either way. Every other
    // element type, integers included, is refused.
    if (const auto* f = std::get_if<std::vector<float>>(&raster.data)) run(*f);
    else if (const auto* d = std::get_if<std::vector<double>>(&raster.data)) run(*d);
    else throw ImageError::other(image.path(), "only numeric rasters regrid");

    MemoryImage result;
    result.raster = ArrayValue{std::move(shape32), std::move(out)};
    // The same lengths as the raster's own 32-bit shape; the two must agree.
    result.shape.assign(outshape.begin(), outshape.end());
    result.coordinates = target;
    result.meta = ImageMeta::from_image(image);
    return Image(std::move(result));
}

}  // namespace vornakel::images
