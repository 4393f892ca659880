#pragma once
// The error of every image operation. Errors of the table engine, of FITS
// reading and of coordinate systems keep their own messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vornakel::images {

enum class ImageErrorKind {
    NotFound,
    Open,
    Read,
    Fits,
    Coord,
    Other,
    Write,
    RegridAxis,
    PutdataShape,
    PutdataType,
    Box,
};

class ImageError : public KindError<ImageErrorKind> {
public:
    using Kind = ImageErrorKind;
    // "{path}: no such image (not a CASA table directory or a FITS file)"
    static ImageError not_found(std::string_view path);
    // The wrapped error's message unchanged.
    static ImageError open(const Error& table_dat_error);
    static ImageError read(const Error& table_read_error);
    static ImageError fits(const Error& fits_error);
    static ImageError coord(const Error& coord_error);
    static ImageError write(const Error& write_table_error);
    // "{path}: {text}"
    static ImageError other(std::string_view path, std::string_view text);
    static ImageError regrid_axis(std::uint64_t axis, std::uint64_t naxes);
    static ImageError putdata_shape(std::span<const std::uint32_t> array, std::span<const std::uint32_t> image);
    static ImageError putdata_type(std::string_view type_name);
    // "box blc [..] trc [..] inc [..] does not fit the image shape [..]: {why}"
    static ImageError box(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                          std::span<const std::int64_t> inc, std::span<const std::uint64_t> shape,
                          std::string_view why);

private:
    ImageError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

}  // namespace vornakel::images
