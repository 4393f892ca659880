// Pixel/world conversion, angle units and the default coordinate system of
// a new image.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/images/coordsys.hpp"

namespace vornakel::images {

namespace {

constexpr double deg_to_rad = 0.017453292519943295;
constexpr double smallest_normal = 2.2250738585072014e-308;

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The axis count to report for an axis number at or past the end.
std::uint64_t axis_count(std::uint64_t axis) { return axis == UINT64_MAX ? axis : axis + 1; }

void check_length(std::size_t length, std::uint64_t naxes) {
    if (length != naxes) throw CoordError::vector_length(length, naxes);
}

// A direction's axes, and its reference point and increments in radians.
struct Frame {
    std::uint64_t a, b;  // longitude and latitude axes
    double a0, d0;       // reference point
    double cx, cy;       // increments
};

Frame frame_of(const Direction& d, std::uint64_t naxes) {
    const std::uint64_t top = std::max(d.axes[0], d.axes[1]);
    if (top >= naxes) throw CoordError::vector_length(axis_count(top), naxes);
    // Only the SIN formulas are implemented: another projection must not be
    // converted with them.
    if (d.projection != "SIN") throw CoordError::unsupported_projection(d.projection);
    return {d.axes[0],
            d.axes[1],
            angle_to_radians(d.units[0], d.crval[0]),
            angle_to_radians(d.units[1], d.crval[1]),
            angle_to_radians(d.units[0], d.cdelt[0]),
            angle_to_radians(d.units[1], d.cdelt[1])};
}

void check_linear_axis(std::uint64_t axis, std::uint64_t naxes) {
    if (axis >= naxes) throw CoordError::vector_length(axis_count(axis), naxes);
}

}  // namespace

double angle_to_radians(std::string_view unit, double value) {
    unit = trim(unit);
    const double b = value * deg_to_rad;
    if (unit == "\"" || unit == "arcsec") return b / 3600;
    if (unit == "'" || unit == "arcmin") return b / 60;
    if (unit == "deg" || unit == "degree" || unit == "degrees") return b;
    return value;
}

std::vector<double> CoordinateSystem::to_world(std::span<const double> p) const {
    check_length(p.size(), naxes);
    std::vector<double> world(naxes, 0.0);
    for (const Coordinate& c : coordinates) {
        if (const auto* l = std::get_if<Linear>(&c)) {
            for (std::size_t j = 0; j < l->axes.size(); ++j) {
                const std::uint64_t i = l->axes[j];
                check_linear_axis(i, naxes);
                world[i] = l->crval[j] + ((p[i] - l->crpix[j]) * l->cdelt[j]) * l->pc[j];
            }
            continue;
        }
        const Direction& d = std::get<Direction>(c);
        const auto [a, b, a0, d0, cx, cy] = frame_of(d, naxes);
        const double dx = cx * (p[a] - d.crpix[0]);
        const double dy = cy * (p[b] - d.crpix[1]);
        const double x = d.pc[0] * dx + d.pc[1] * dy;
        const double y = d.pc[2] * dx + d.pc[3] * dy;
        const double r2 = x * x + y * y;
        if (r2 >= 1.0) throw CoordError::outside_hemisphere(std::sqrt(r2));
        const double z = std::sqrt(1.0 - r2);
        const double s = std::clamp(std::cos(d0) * y + std::sin(d0) * z, -1.0, 1.0);
        world[b] = std::asin(s);
        world[a] = a0 + std::atan2(x, std::cos(d0) * z - std::sin(d0) * y);
    }
    return world;
}

std::vector<double> CoordinateSystem::to_pixel(std::span<const double> w) const {
    check_length(w.size(), naxes);
    std::vector<double> pixel(naxes, 0.0);
    for (const Coordinate& c : coordinates) {
        if (const auto* l = std::get_if<Linear>(&c)) {
            for (std::size_t j = 0; j < l->axes.size(); ++j) {
                const std::uint64_t i = l->axes[j];
                check_linear_axis(i, naxes);
                pixel[i] = (w[i] - l->crval[j]) / (l->cdelt[j] * l->pc[j]) + l->crpix[j];
            }
            continue;
        }
        const Direction& d = std::get<Direction>(c);
        const auto [a, b, a0, d0, cx, cy] = frame_of(d, naxes);
        const double alpha = w[a], delta = w[b];
        const double da = alpha - a0;
        if (std::sin(d0) * std::sin(delta) + std::cos(d0) * std::cos(delta) * std::cos(da) <= 0.0)
            throw CoordError::outside_hemisphere(delta);
        const double det = d.pc[0] * d.pc[3] - d.pc[1] * d.pc[2];
        if (std::fabs(det) < smallest_normal) throw CoordError::bad_field("direction.pc", "an invertible 2x2 matrix");
        const double X = std::cos(delta) * std::sin(da);
        const double Y = std::cos(d0) * std::sin(delta) - std::sin(d0) * std::cos(delta) * std::cos(da);
        pixel[a] = ((d.pc[3] * X - d.pc[1] * Y) / det) / cx + d.crpix[0];
        pixel[b] = ((d.pc[0] * Y - d.pc[2] * X) / det) / cy + d.crpix[1];
    }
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
    d.crpix = {static_cast<double>(length(0) / 2), static_cast<double>(length(1) / 2)};
    d.cdelt = {-1.0, 1.0};
    cs.coordinates.emplace_back(std::move(d));
    for (std::size_t k = 2; k < n; ++k) {
        if (k == 2) {
            cs.coordinates.emplace_back(Linear{"stokes1", {1.0}, {0.0}, {1.0}, {1.0}, {k}, {"I"}});
        } else if (k == 3) {
            cs.coordinates.emplace_back(Linear{"spectral2", {1.415e9}, {1.0}, {1000.0}, {1.0}, {k}, {}});
        } else {
            cs.coordinates.emplace_back(Linear{fmt::format("linear{}", k - 1), {0.0},
                                               {static_cast<double>(length(k) / 2)}, {1.0}, {1.0}, {k}, {}});
        }
    }
    return cs;
}

}  // namespace vornakel::images
