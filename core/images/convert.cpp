// Pixel/world conversion, angle units and the default coordinate system of
// a new image.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/images/coordsys.hpp"

namespace vornakel::images {

namespace {

constexpr double deg_to_rad = 0.017453292519943295;
// The smallest normal double. A determinant of smaller magnitude counts as a matrix without an
// inverse.
constexpr double smallest_normal = 2.2250738585072014e-308;

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The axis count to report for an axis number at or past the end.
std::uint64_t axis_count(std::uint64_t axis) { return axis == UINT64_MAX ? axis : axis + 1; }

}  // namespace

// The unit is matched exactly, in lower case, once white space is trimmed. Other units, "rad"
// among them, leave the value as it is, so it is taken to be in radians already. For example 30
// with "arcmin" gives 30 * 0.0174533 / 60 = 0.0087266.
double angle_to_radians(std::string_view unit, double value) {
    unit = trim(unit);
    const double b = value * deg_to_rad;
    if (unit == "\"" || unit == "arcsec") return b / 3600;
    if (unit == "'" || unit == "arcmin") return b / 60;
    if (unit == "deg" || unit == "degree" || unit == "degrees") return b;
    return value;
}

// Turns each coordinate into a step, in the same order. A coordinate that cannot be converted does
// not stop the construction: its error is stored as the step, and to_world or to_pixel throws it
// on reaching that step.
Conversion::Conversion(const CoordinateSystem& system, std::size_t length)
    : naxes_(system.naxes), length_(length) {
    always_fails_ = length != naxes_;
    for (const Coordinate& c : system.coordinates) {
        Step step;
        if (const auto* l = std::get_if<Linear>(&c)) {
            // A Stokes axis converts by the codes of its planes' names, what
            // other readers take from the record (its numbers may be in
            // another numbering); names without codes leave the numbers.
            const auto codes = l->axes.size() == 1 ? stokes_codes(l->stokes) : std::nullopt;
            // An axis without Stokes names gives an empty list, not a missing one, hence the test
            // for empty. An axis number past the end goes on to the loop below, which stores the
            // error for it.
            if (codes && !codes->empty() && l->axes[0] < naxes_) {
                if (const auto steps = stokes_steps(*codes)) {
                    // Evenly spaced codes become a linear axis with the first code at pixel 0: XX,
                    // YY are -5 and -6, so crval is -5 and cdelt -1, and pixel 1 gives -6.
                    step.v = std::vector<LinearAxis>{{l->axes[0], static_cast<double>(steps->first), 0.0,
                                                      static_cast<double>(steps->second), 1.0}};
                } else {
                    // Uneven codes, such as 1, 2, 4 for I, Q, V, have no linear form and are
                    // looked up plane by plane.
                    step.v = StokesPlanes{l->axes[0], *codes};
                }
                steps_.push_back(std::move(step));
                continue;
            }
            std::vector<LinearAxis> axes;
            for (std::size_t j = 0; j < l->axes.size(); ++j) {
                const std::uint64_t i = l->axes[j];
                if (i >= naxes_) {
                    step.v = CoordError::vector_length(axis_count(i), naxes_);
                    break;
                }
                axes.push_back({i, l->crval[j], l->crpix[j], l->cdelt[j], l->pc[j]});
            }
            if (!std::holds_alternative<CoordError>(step.v)) step.v = std::move(axes);
        } else {
            const Direction& d = std::get<Direction>(c);
            const std::uint64_t top = std::max(d.axes[0], d.axes[1]);
            if (top >= naxes_) {
                step.v = CoordError::vector_length(axis_count(top), naxes_);
            } else if (d.projection != "SIN") {
                // Only the SIN formulas are implemented: another projection
                // must not be converted with them.
                step.v = CoordError::unsupported_projection(d.projection);
            } else {
                // Reference values and increments are turned into radians here, each by its own
                // axis's unit, so the conversions need no units later. The two zeros are replaced
                // by the sine and cosine just below, and the last entry is the determinant: {2, 1,
                // 1, 1} gives 2 * 1 - 1 * 1 = 1.
                Frame f{d.axes[0],
                        d.axes[1],
                        angle_to_radians(d.units[0], d.crval[0]),
                        angle_to_radians(d.units[1], d.crval[1]),
                        angle_to_radians(d.units[0], d.cdelt[0]),
                        angle_to_radians(d.units[1], d.cdelt[1]),
                        0.0,
                        0.0,
                        d.crpix,
                        d.pc,
                        d.pc[0] * d.pc[3] - d.pc[1] * d.pc[2]};
                f.sin_d0 = std::sin(f.d0);
                f.cos_d0 = std::cos(f.d0);
                // Only to_pixel divides by the determinant, so to_world still works with such a
                // matrix and always_fails_ is not set for it.
                if (std::fabs(f.det) < smallest_normal) singular_ = true;
                step.v = f;
            }
        }
        if (std::holds_alternative<CoordError>(step.v)) always_fails_ = true;
        steps_.push_back(std::move(step));
    }
}

// The caller provides room for naxes_ values. Axes that no coordinate covers stay 0. The length is
// tested before anything is written, but an error in a later step leaves the results of earlier
// ones in the output. Direction values come out in radians, whatever unit the coordinate is stored
// in.
void Conversion::to_world(const double* p, double* world) const {
    if (length_ != naxes_) throw CoordError::vector_length(length_, naxes_);
    std::fill_n(world, naxes_, 0.0);
    for (const Step& step : steps_) {
        if (const auto* axes = std::get_if<std::vector<LinearAxis>>(&step.v)) {
            for (const LinearAxis& l : *axes) world[l.axis] = l.crval + l.cdelt * (l.pc * (p[l.axis] - l.crpix));
            continue;
        }
        if (const auto* planes = std::get_if<StokesPlanes>(&step.v)) {
            const double x = p[planes->axis];
            const double plane = std::round(x);
            // The range test is negated so that a NaN pixel is refused as well. Pixel 1.4 rounds
            // to plane 1, while -0.5 rounds to -1 and is outside.
            if (!(plane >= 0.0 && plane < static_cast<double>(planes->codes.size())))
                throw CoordError::stokes_pixel(x, planes->codes);
            world[planes->axis] = static_cast<double>(planes->codes[static_cast<std::size_t>(plane)]);
            continue;
        }
        if (const auto* error = std::get_if<CoordError>(&step.v)) throw *error;
        const Frame& f = std::get<Frame>(step.v);
        const double da = p[f.a] - f.crpix[0];
        const double db = p[f.b] - f.crpix[1];
        const double x = f.cx * (f.pc[0] * da + f.pc[1] * db);
        const double y = f.cy * (f.pc[2] * da + f.pc[3] * db);
        const double r2 = x * x + y * y;
        // x, y and z form a unit vector, so a radius above 1 leaves no real z; the rim itself, at
        // exactly 1, is refused too.
        if (r2 >= 1.0) throw CoordError::outside_hemisphere(std::sqrt(r2));
        const double z = std::sqrt(1.0 - r2);
        // The clamp keeps a sum that rounding takes just past 1 from giving NaN in asin. At the
        // reference pixel x and y are 0 and z is 1, which gives the reference latitude back. The
        // longitude is not brought into a fixed range; it lies within pi of the reference
        // longitude.
        const double s = std::clamp(f.cos_d0 * y + f.sin_d0 * z, -1.0, 1.0);
        world[f.b] = std::asin(s);
        world[f.a] = f.a0 + std::atan2(x, f.cos_d0 * z - f.sin_d0 * y);
    }
}

void Conversion::to_pixel(const double* w, double* pixel) const {
    if (length_ != naxes_) throw CoordError::vector_length(length_, naxes_);
    std::fill_n(pixel, naxes_, 0.0);
    for (const Step& step : steps_) {
        if (const auto* axes = std::get_if<std::vector<LinearAxis>>(&step.v)) {
            // A zero cdelt or pc gives an infinite or NaN position, not an error.
            for (const LinearAxis& l : *axes) pixel[l.axis] = (w[l.axis] - l.crval) / l.cdelt / l.pc + l.crpix;
            continue;
        }
        if (const auto* planes = std::get_if<StokesPlanes>(&step.v)) {
            const double x = w[planes->axis];
            // World values are rounded as pixels are in to_world, so 1.9 finds code 2. A NaN
            // matches no code and is refused.
            const auto at = std::find_if(planes->codes.begin(), planes->codes.end(),
                                         [&](std::int64_t c) { return static_cast<double>(c) == std::round(x); });
            if (at == planes->codes.end()) throw CoordError::stokes_world(x, planes->codes);
            pixel[planes->axis] = static_cast<double>(at - planes->codes.begin());
            continue;
        }
        if (const auto* error = std::get_if<CoordError>(&step.v)) throw *error;
        const Frame& f = std::get<Frame>(step.v);
        const double alpha = w[f.a], delta = w[f.b];
        const double da = alpha - f.a0;
        const double sin_delta = std::sin(delta), cos_delta = std::cos(delta), cos_da = std::cos(da);
        // The reported r is the point's distance from the reference: the
        // latitude at hand here would read as a radius, and inside the
        // hemisphere at that.
        if (const double cos_distance = f.sin_d0 * sin_delta + f.cos_d0 * cos_delta * cos_da; cos_distance <= 0.0)
            throw CoordError::outside_hemisphere(std::acos(std::max(cos_distance, -1.0)));
        // Tested after the distance, so a point beyond the hemisphere is reported as such even
        // when the matrix has no inverse.
        if (std::fabs(f.det) < smallest_normal) throw CoordError::bad_field("direction.pc", "an invertible 2x2 matrix");
        const double X = cos_delta * std::sin(da);
        const double Y = f.cos_d0 * sin_delta - f.sin_d0 * cos_delta * cos_da;
        // The matrix is undone after the increments, the reverse of to_world.
        const double u = X / f.cx, v = Y / f.cy;
        // Undoes the 2 x 2 matrix: with {2, 0, 0, 4} det is 8, and u = 2, v = 4 give the offsets 4
        // * 2 / 8 = 1 and 2 * 4 / 8 = 1 from the reference pixel.
        pixel[f.a] = (f.pc[3] * u - f.pc[1] * v) / f.det + f.crpix[0];
        pixel[f.b] = (f.pc[0] * v - f.pc[2] * u) / f.det + f.crpix[1];
    }
}

std::vector<double> CoordinateSystem::to_world(std::span<const double> p) const {
    const Conversion conversion(*this, p.size());
    // With a wrong length the buffer stays empty, and the conversion throws before it touches
    // either array.
    std::vector<double> world(p.size() == naxes ? naxes : 0);
    conversion.to_world(p.data(), world.data());
    return world;
}

std::vector<double> CoordinateSystem::to_pixel(std::span<const double> w) const {
    const Conversion conversion(*this, w.size());
    std::vector<double> pixel(w.size() == naxes ? naxes : 0);
    conversion.to_pixel(w.data(), pixel.data());
    return pixel;
}

CoordinateSystem CoordinateSystem::default_for(std::span<const std::uint64_t> shape) {
    CoordinateSystem cs;
    const std::size_t n = shape.size();
    cs.naxes = n;
    // Length of casacore axis k.
    auto length = [&](std::size_t k) { return shape[n - 1 - k]; };
    if (n == 0) return cs;
    if (n == 1) {
        cs.coordinates.emplace_back(Linear{"spectral0", {1.415e9}, {0.0}, {1000.0}, {1.0}, {0}, {}});
        return cs;
    }
    Direction d;
    d.system = "J2000";
    d.units = {"'", "'"};
    // The middle is rounded down: a NumPy shape of {4, 2, 101, 200} has length(0) = 200 and
    // length(1) = 101, which gives {100, 50}.
    d.crpix = {static_cast<double>(length(0) / 2), static_cast<double>(length(1) / 2)};
    d.cdelt = {-1.0, 1.0};
    cs.coordinates.emplace_back(std::move(d));
    for (std::size_t k = 2; k < n; ++k) {
        if (k == 2 && length(k) <= 4) {
            // One name per plane, as casacore converts each plane of the axis.
            const std::uint64_t planes = std::max<std::uint64_t>(length(k), 1);
            cs.coordinates.emplace_back(Linear{"stokes1", {1.0}, {0.0}, {1.0}, {1.0}, {k}, stokes_letters(1, planes)});
        } else if (k == 2) {
            // No more than four Stokes planes exist: a longer axis is a plain one.
            cs.coordinates.emplace_back(Linear{"linear1", {0.0}, {static_cast<double>(length(k) / 2)}, {1.0}, {1.0},
                                               {k}, {}});
        } else if (k == 3) {
            cs.coordinates.emplace_back(Linear{"spectral2", {1.415e9}, {1.0}, {1000.0}, {1.0}, {k}, {}});
        } else {
            // The number in the name is the coordinate's position: the direction stands for the
            // first two axes, so axis 4 becomes linear3.
            cs.coordinates.emplace_back(Linear{fmt::format("linear{}", k - 1), {0.0},
                                               {static_cast<double>(length(k) / 2)}, {1.0}, {1.0}, {k}, {}});
        }
    }
    return cs;
}

}  // namespace vornakel::images
