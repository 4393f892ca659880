#pragma once
// An opened image: an image table (a table directory holding the raster in
// one array cell and its metadata in table keywords) or a FITS file. Opened
// images never change; every getdata reads the raster again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/images/coordsys.hpp"
#include "core/images/fits.hpp"
#include "core/images/image_error.hpp"
#include "core/table/table.hpp"

namespace vornakel::images {

struct CasaImage {
    std::string path;
    std::vector<std::uint64_t> shape;  // NumPy order
    CoordinateSystem coordinates;
    std::shared_ptr<const Table> table;  // read-only, no table locking
    std::size_t column = 0;              // the raster column

    // Throws ImageError.
    static CasaImage open(const std::filesystem::path& path);
    // A copy of the table keyword, or none.
    static std::optional<RecordValue> keyword_value(const Table& table, std::string_view name);
};

class Image {
public:
    using Kind = std::variant<CasaImage, FitsImageInfo>;

    explicit Image(Kind kind) : kind_(std::move(kind)) {}

    // A directory with a "table.info" file opens as an image table, a
    // regular file as FITS. Throws ImageError.
    static Image open(const std::filesystem::path& path);

    const Kind& kind() const noexcept { return kind_; }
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

}  // namespace vornakel::images
