#pragma once
// An opened image: an image table (a table directory holding the raster in
// one array cell and its metadata in table keywords), a FITS file, or an
// image held in memory (made by regridding). Opened images never change;
// every getdata reads the raster again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/images/coordsys.hpp"
#include "core/images/fits.hpp"
#include "core/images/image_error.hpp"
#include "core/table/table.hpp"

namespace vornakel::images {

struct Box;

struct CasaImage {
    std::string path;
    std::vector<std::uint64_t> shape;  // NumPy order
    CoordinateSystem coordinates;
    std::shared_ptr<const Table> table;  // read-only, no table locking
    std::size_t column = 0;              // the raster column

    // Opens the table and reads its keywords; the raster's shape comes from
    // the storage manager's layout where it tells it, so nothing of the
    // raster is decoded. Throws ImageError.
    static CasaImage open(const std::filesystem::path& path);
    // The raster's element type (Float for every image casacore or this
    // system makes).
    DataType element_type() const;
    // Copies the raster straight from its tile data into `out`, which holds
    // exactly the raster's elements of element_type() in the machine's byte
    // order, row-major. False, with `out` untouched, when the raster is not
    // kept in tiles this can read (the caller then takes getdata). Throws
    // ImageError.
    bool read_into(std::span<std::uint8_t> out) const;
    // The same for the elements of `box` (checked against the shape; NumPy
    // order) into `out`, which holds exactly the box's elements: only the
    // tiles the box touches are read, each once, and of each only the
    // stretch from the box's first element in it to its last. False, with
    // `out` undefined, when the raster is not kept in tiles this can read.
    // Throws ImageError.
    bool read_box_into(const Box& box, std::span<std::uint8_t> out) const;
    // The shape (NumPy order) of the cell in row `row` of a tiled raster
    // column, from the storage manager's layout; none for any other column
    // or a row no hypercube holds.
    static std::optional<std::vector<std::uint32_t>> tiled_shape(const Table& table, std::size_t column,
                                                                 std::uint64_t row);
    // The shape (NumPy order) every cell of a raster column has when its
    // description fixes one and the cells are stored whole in a data file;
    // none otherwise, when only reading a cell tells.
    static std::optional<std::vector<std::uint32_t>> fixed_shape(const Table& table, std::size_t column);
    // A copy of the table keyword, or none.
    static std::optional<RecordValue> keyword_value(const Table& table, std::string_view name);
};

class Image;

// The brightness unit, the image information and the miscellaneous
// information of an image, carried into an image that is being written.
struct ImageMeta {
    TableRecord imageinfo;
    std::string unit;  // without enclosing quotes
    TableRecord miscinfo;

    // From an opened image; one pair of enclosing quotes is taken off the unit.
    static ImageMeta from_image(const Image& image);
    // {"imagetype": "Intensity", "objectname": ""}
    static TableRecord default_info();
};

// An image without a path, held whole in memory.
struct MemoryImage {
    ArrayValue raster;                 // shape in NumPy order
    std::vector<std::uint64_t> shape;  // NumPy order
    CoordinateSystem coordinates;
    ImageMeta meta;
};

class Image {
public:
    using Kind = std::variant<CasaImage, FitsImageInfo, MemoryImage>;

    explicit Image(Kind kind) : kind_(std::move(kind)) {}

    // A directory with a "table.info" file opens as an image table, a
    // regular file as FITS. Throws ImageError.
    static Image open(const std::filesystem::path& path);

    const Kind& kind() const noexcept { return kind_; }
    // The image held in memory, or null for an image on disk.
    MemoryImage* memory() noexcept { return std::get_if<MemoryImage>(&kind_); }
    // The path as given; empty for an image held in memory.
    const std::string& path() const noexcept;
    const std::vector<std::uint64_t>& shape() const noexcept;
    const CoordinateSystem& coordinates() const noexcept;

    // The raster: shape in NumPy order, elements row-major. Throws ImageError.
    ArrayValue getdata() const;
    // The brightness unit, always in single quotes ('Jy/beam', '').
    std::string unit() const;
    TableRecord imageinfo() const;
    TableRecord miscinfo() const;

private:
    Kind kind_;
};

// Reads the raster of an image as Image::getdata does (null: getdata
// itself); a caller may supply a faster way to the same raster.
using RasterReader = ArrayValue (*)(const Image& image);
inline ArrayValue read_raster(const Image& image, RasterReader reader) {
    return reader ? reader(image) : image.getdata();
}

}  // namespace vornakel::images
