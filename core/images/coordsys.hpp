#pragma once
// The coordinate system of an image: its coordinates (a sky direction, or
// linear axes such as Stokes, frequency or a plain quantity), their record
// form as image tables store it, and pixel/world conversion.
//
// Pixel axes are numbered in casacore order: axis 0 varies fastest in
// storage (FITS NAXIS1) and is the last axis of the NumPy shape.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/storage/types.hpp"

namespace vornakel::images {

enum class CoordErrorKind {
    UnsupportedProjection,
    OutsideHemisphere,
    BadField,
    VectorLength,
    UnknownUnit,
    CoupledAxes,
    StokesPlane,
};

class CoordError : public KindError<CoordErrorKind> {
public:
    using Kind = CoordErrorKind;
    static CoordError unsupported_projection(std::string_view projection);
    // to_world: r is the pixel's radius in the projection plane (>= 1);
    // to_pixel: the world direction's angular distance from the reference
    // direction in radians (>= pi/2).
    static CoordError outside_hemisphere(double r);
    static CoordError bad_field(std::string_view field, std::string_view expected);
    static CoordError vector_length(std::uint64_t length, std::uint64_t naxes);
    // "unknown unit {unit} of FITS axis {n} ({ctype}); known: {known}"
    static CoordError unknown_unit(std::string_view unit, std::uint64_t fits_axis, std::string_view ctype,
                                   std::string_view known);
    // "{keyword} = {value} couples FITS axis {i} ({ctype_i}) with axis {j}
    // ({ctype_j}); only the two sky axes of a direction may share a matrix"
    static CoordError coupled_axes(std::string_view keyword, double value, std::uint64_t i, std::string_view ctype_i,
                                   std::uint64_t j, std::string_view ctype_j);
    // "pixel {pixel} is outside the Stokes planes {names}"
    static CoordError stokes_pixel(double pixel, std::span<const std::int64_t> codes);
    // "world value {value} is none of the Stokes planes {names}"
    static CoordError stokes_world(double value, std::span<const std::int64_t> codes);

private:
    CoordError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// A pair of sky axes. Angles (crval, cdelt) are in the units of `units`.
// The intermediate offsets of a pixel p are x = cdelt[0] (pc[0] dpa + pc[1]
// dpb) and y = cdelt[1] (pc[2] dpa + pc[3] dpb), dp = p - crpix, a the
// longitude axis and b the latitude axis: the matrix turns pixel offsets
// before they are scaled, as the FITS rules have it.
struct Direction {
    std::string name = "direction0";
    std::string system;
    std::string projection = "SIN";
    std::array<std::string, 2> units{"rad", "rad"};
    std::array<double, 2> crval{0.0, 0.0};
    std::array<double, 2> crpix{0.0, 0.0};  // 0-based
    std::array<double, 2> cdelt{0.0, 0.0};
    std::array<double, 4> pc{1.0, 0.0, 0.0, 1.0};
    std::array<std::uint64_t, 2> axes{0, 1};  // longitude axis, latitude axis
    // Galactic longitude and latitude (FITS GLON/GLAT) rather than a
    // right ascension and declination.
    bool galactic() const noexcept { return system == "GALACTIC"; }
    friend bool operator==(const Direction&, const Direction&) = default;
};

// Independent axes; the name's prefix ("stokes", "spectral", "linear") gives
// the kind. The lists all have the length of `crval`; `pc` is a diagonal.
// `axis_names` and `units` (the axis names and units of a plain linear
// coordinate, such as a FITS CTYPE and CUNIT) are empty or have that length
// too. A spectral axis (a frequency, or a velocity or wavelength axis read
// from FITS) may know its rest frequency and its frame.
struct Linear {
    std::string name;
    std::vector<double> crval, crpix, cdelt, pc;
    std::vector<std::uint64_t> axes;
    std::vector<std::string> stokes;  // Stokes plane names; empty otherwise
    std::vector<std::string> axis_names;
    std::vector<std::string> units;
    double restfreq = 0;          // Hz; 0 when not known
    std::string spectral_system;  // "LSRK", "BARY", "TOPO", ...; empty when not known
    friend bool operator==(const Linear&, const Linear&) = default;
};

using Coordinate = std::variant<Direction, Linear>;

const std::string& coordinate_name(const Coordinate& c) noexcept;
// Direction: longitude axis, latitude axis.
std::vector<std::uint64_t> pixel_axes(const Coordinate& c);

class FitsHeader;

struct CoordinateSystem {
    std::vector<Coordinate> coordinates;
    // The record the system was read from, kept whole; none for systems
    // built from FITS cards or from a shape.
    std::optional<TableRecord> record;
    std::uint64_t naxes = 0;

    // Throws CoordError.
    static CoordinateSystem from_record(const TableRecord& record, std::uint64_t naxes);
    // A full record of the coordinates. Each coordinate's sub-record, and
    // its pixelmap, worldmap, worldreplace and pixelreplace fields, carry
    // the coordinate's position in the list, so that the record reads back
    // to the same coordinates on the same axes.
    static TableRecord completed_record(std::span<const Coordinate> coordinates);
    // The stored record (or the completed one) with "_image_axes" (NumPy
    // axis numbers) in each coordinate's sub-record.
    TableRecord to_record() const;
    // Built from the WCS cards of a FITS header with `naxes` axes.
    static CoordinateSystem from_fits(const FitsHeader& header, std::uint64_t naxes);
    // The system of a new image of the given NumPy shape.
    static CoordinateSystem default_for(std::span<const std::uint64_t> shape);

    enum class Field { Increment, ReferenceValue, ReferencePixel };
    // Sets one field (cdelt, crval or crpix) of the coordinates, one entry
    // of `values` per coordinate in coordinate order; an entry whose length
    // is not the coordinate's number of axes, and coordinates past the end
    // of `values`, stay as they are. The stored record, when there is one,
    // gets the same values in the coordinates' sub-records and keeps every
    // other field (observer, telescope, dates, rest frequencies...).
    // Answers whether anything changed.
    bool set_field(Field field, std::span<const std::vector<double>> values);

    // One value per axis, casacore order, both ways; directions in radians.
    // Throws CoordError.
    std::vector<double> to_world(std::span<const double> pixel) const;
    std::vector<double> to_pixel(std::span<const double> world) const;

    friend bool operator==(const CoordinateSystem&, const CoordinateSystem&) = default;
};

// Pixel/world conversion of one system for vectors of one length, with what
// each coordinate needs worked out once: the angles of a direction in
// radians with the sines and cosines of its reference latitude. Converting
// many positions through one Conversion gives the same numbers as the
// system's to_world and to_pixel, which are built on it, without their
// allocations and unit lookups per call.
class Conversion {
public:
    Conversion(const CoordinateSystem& system, std::size_t length);

    // Whether every conversion fails, whatever the values: a vector length
    // other than the system's number of axes, an axis number at or past it,
    // a direction in another projection than SIN, and for to_pixel a
    // singular direction matrix.
    bool world_always_fails() const noexcept { return always_fails_; }
    bool pixel_always_fails() const noexcept { return always_fails_ || singular_; }

    // `in` holds the vector's `length` values, `out` the system's number of
    // axes. Throws CoordError, the first error in coordinate order; `out`
    // is then undefined.
    void to_world(const double* in, double* out) const;
    void to_pixel(const double* in, double* out) const;

private:
    struct LinearAxis {
        std::uint64_t axis;
        double crval, crpix, cdelt, pc;
    };
    struct Frame {
        std::uint64_t a, b;  // longitude and latitude axes
        double a0, d0;       // reference point, radians
        double cx, cy;       // increments, radians
        double sin_d0, cos_d0;
        std::array<double, 2> crpix;
        std::array<double, 4> pc;
        double det;
    };
    // A Stokes axis whose planes no single step leads through: each plane
    // has its own code.
    struct StokesPlanes {
        std::uint64_t axis;
        std::vector<std::int64_t> codes;
    };
    // One coordinate: its axes, or the error converting through it raises.
    struct Step {
        std::variant<std::vector<LinearAxis>, Frame, StokesPlanes, CoordError> v;
    };

    std::vector<Step> steps_;
    std::uint64_t naxes_ = 0;
    std::size_t length_ = 0;
    bool always_fails_ = false;
    bool singular_ = false;
};

// The numbers held by an Int, Int64, Float or Double scalar or array;
// nullopt for every other value.
std::optional<std::vector<double>> f64s(const RecordValue& value);
// Names of `count` Stokes codes from `first` on, as stokes_name gives them.
std::vector<std::string> stokes_letters(std::int64_t first, std::uint64_t count);
// The name of a FITS Stokes code: 1 I, 2 Q, 3 U, 4 V, and the correlation
// products -1 RR, -2 LL, -3 RL, -4 LR, -5 XX, -6 YY, -7 XY, -8 YX; any other
// code c gives S{c}, a name no image reader knows.
std::string stokes_name(std::int64_t code);
// The FITS code of a Stokes plane name; none for a name without one.
std::optional<std::int64_t> stokes_code(std::string_view name);
// The codes of Stokes plane names that all have one and that no two planes
// share; none otherwise.
std::optional<std::vector<std::int64_t>> stokes_codes(std::span<const std::string> names);
// First code and step of codes that one step leads through (one code: a
// step of 1); none when no single step does.
std::optional<std::pair<std::int64_t, std::int64_t>> stokes_steps(std::span<const std::int64_t> codes);
// The name of a plain linear axis in the coordinate record and as a FITS
// CTYPE: its own name, else "LINEAR".
std::string linear_axis_name(const Linear& l, std::size_t m);
// An angle in the named unit as radians: deg/degree/degrees, arcmin or ',
// arcsec or "; anything else is taken as radians already.
double angle_to_radians(std::string_view unit, double value);

}  // namespace vornakel::images
