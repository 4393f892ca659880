#pragma once
// Exporting an image as a FITS file: one primary header and data unit with
// the shape, a world coordinate description of every axis, the brightness
// unit and the restoring beam, and the raster as big-endian 32-bit floats.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/images/image.hpp"

namespace vornakel::images {

// Header cards as text; the writer cuts or pads each to 80 bytes.
struct Card {
    // "{keyword:<8}= {value:>20}"
    static std::string logical(std::string_view keyword, bool value);
    static std::string integer(std::string_view keyword, std::int64_t value);
    // The value in single quotes, a quote inside doubled, left-aligned in 20
    // columns; a text too long for the card is cut before its closing quote.
    static std::string text(std::string_view keyword, std::string_view value);
    // Scientific notation with 17 significant digits, which read back to the
    // same double, and an exponent of at least two digits with its sign
    // (1.0 -> 1.0000000000000000E+00). Right-aligned in 20 columns when it
    // fits there (the fixed format), else from column 11 on (the free
    // format, which every card but the mandatory ones may use). NaN, inf
    // and -inf, which FITS has no value for, are written as such; tofits
    // refuses them.
    static std::string floating(std::string_view keyword, double value);
};

// Turns the text of an I/O error into the error of a failed FITS write:
// "{path}: FITS write: {text}".
inline auto io_err(std::string path) {
    return [path = std::move(path)](std::string_view text) {
        return ImageError::other(path, std::string("FITS write: ").append(text));
    };
}

// Writes `image` to `path` (absolute and normalised) through a temporary
// file beside it that replaces the old file only once it is complete, so a
// failed export keeps the old file and an image that has the old file open
// keeps reading it. A symbolic link at `path` stays; the file it names is
// replaced. The raster is read through `reader`. Throws ImageError.
void tofits(const Image& image, const std::filesystem::path& path, RasterReader reader = nullptr);

}  // namespace vornakel::images
