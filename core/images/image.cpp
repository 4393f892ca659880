// Opening images and reading their raster and metadata.

#include "core/images/image.hpp"
#include "core/images/write.hpp"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/images/box.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/flushgate.hpp"
#include "core/table/tabledat_error.hpp"

namespace vornakel::images {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

ImageError ImageError::not_found(std::string_view path) {
    return {Kind::NotFound, fmt::format("{}: no such image (not a CASA table directory or a FITS file)", path)};
}
// The five wrappers from here to write keep just the message of the lower-layer error and put a
// Kind on it. They add no path, unlike other below, so a message that must name the image has to
// carry the path already.
ImageError ImageError::open(const Error& e) { return {Kind::Open, e.message()}; }
ImageError ImageError::read(const Error& e) { return {Kind::Read, e.message()}; }
ImageError ImageError::fits(const Error& e) { return {Kind::Fits, e.message()}; }
ImageError ImageError::coord(const Error& e) { return {Kind::Coord, e.message()}; }
ImageError ImageError::write(const Error& e) { return {Kind::Write, e.message()}; }
ImageError ImageError::other(std::string_view path, std::string_view text) {
    return {Kind::Other, fmt::format("{}: {}", path, text)};
}
ImageError ImageError::regrid_axis(std::uint64_t axis, std::uint64_t naxes) {
    return {Kind::RegridAxis, fmt::format("regrid axis {} is out of range (the image has {} axes)", axis, naxes)};
}
ImageError ImageError::putdata_shape(std::span<const std::uint32_t> array, std::span<const std::uint32_t> image) {
    return {Kind::PutdataShape, fmt::format("putdata: array shape [{}] does not match the image [{}]",
                                            fmt::join(array, ", "), fmt::join(image, ", "))};
}
ImageError ImageError::box(std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
                           std::span<const std::int64_t> inc, std::span<const std::uint64_t> shape,
                           std::string_view why) {
    return {Kind::Box, fmt::format("box blc [{}] trc [{}] inc [{}] does not fit the image shape [{}]: {}",
                                   fmt::join(blc, ", "), fmt::join(trc, ", "), fmt::join(inc, ", "),
                                   fmt::join(shape, ", "), why)};
}
ImageError ImageError::putdata_type(std::string_view type_name) {
    return {Kind::PutdataType,
            fmt::format("putdata: invalid data type Array<{}> for an image that stores Float", type_name)};
}

// ---------------------------------------------------------------- image tables

namespace {

// Reads the raster cell; throws ImageError.
ArrayValue raster_cell(const CasaImage& image) {
    RecordValue cell;
    try {
        cell = image.table->getcell(image.column, 0);
    } catch (const Error& e) {
        throw ImageError::read(e);
    }
    auto* array = cell.if_<ArrayValue>();
    if (!array) throw ImageError::other(image.path, "the raster cell is not an array");
    // The cell is local to this function, so the array is moved out rather than copied; a raster
    // can be large.
    return std::move(*array);
}

// Gives null both for a missing keyword and for one that holds something other than a record. The
// pointer is borrowed from the table's keywords, so callers that hand the record on return a copy.
const TableRecord* record_keyword(const Table& table, std::string_view name) {
    const RecordValue* v = table.desc().keywords.get(name);
    return v ? v->if_<TableRecord>() : nullptr;
}

}  // namespace

std::optional<RecordValue> CasaImage::keyword_value(const Table& table, std::string_view name) {
    if (const RecordValue* v = table.desc().keywords.get(name)) return *v;
    return std::nullopt;
}

// Takes the cell shape from the column description alone, without touching a row. The stored order
// is reversed to NumPy order: a description of [512, 256, 4] gives {4, 256, 512}. The dereference
// of cd.shape relies on the raw_column_supported test coming first.
std::optional<std::vector<std::uint32_t>> CasaImage::fixed_shape(const Table& table, std::size_t column) {
    if (!table.raw_column_supported(column)) return std::nullopt;
    const ColumnDesc& cd = table.desc().columns[column];
    std::vector<std::uint32_t> shape;
    for (auto it = cd.shape->rbegin(); it != cd.shape->rend(); ++it) {
        const auto length = checked_cast<std::uint32_t>(*it);
        // This tests whether the cast succeeded, not whether the length is zero. One length beyond
        // 32 bits gives up the whole shape, while a zero length is kept.
        if (!length) return std::nullopt;
        shape.push_back(*length);
    }
    return shape;
}

namespace {

// The tile data reader of a tiled raster column; null for another storage manager.
const TsmFile* tiled_file(const Table& table, std::size_t column) {
    try {
        const ColumnSource source = table.column_source(column);
        const auto* tsm = std::get_if<ColumnSource::Tsm>(&source.v);
        return tsm ? tsm->file : nullptr;
    } catch (const Error&) {
        // An error here counts as "not tiled", so the callers move on to their fallback instead of
        // failing on the shortcut.
        return nullptr;
    }
}

// The shape of the cells a hypercube holds, NumPy order: every axis of a
// TiledCellStMan cube, the cube without its row axis for the other kinds.
std::optional<std::vector<std::uint32_t>> cube_cell_shape(const TsmHeader& header, const TsmCube& cube) {
    // Tests for an empty cube first because size() - 1 is unsigned and would wrap. For a cube with
    // a row axis, {512, 256, 4, 1} gives n = 3 and the loop below then yields {4, 256, 512}.
    const std::size_t n = header.is_cell_kind() ? cube.cube_shape.size()
                                                : (cube.cube_shape.empty() ? 0 : cube.cube_shape.size() - 1);
    std::vector<std::uint32_t> shape;
    for (std::size_t i = n; i-- > 0;) {
        const auto length = checked_cast<std::uint32_t>(cube.cube_shape[i]);
        if (!length) return std::nullopt;
        shape.push_back(*length);
    }
    return shape;
}

void swap_to_host(std::span<std::uint8_t> out, bool big_endian, std::uint64_t width) {
    // Equal flags mean the orders differ: big-endian data on a little-endian host (true, true) and
    // little-endian data on a big-endian host (false, false) are swapped. Unequal flags mean the
    // data already has the host's order. Single bytes have no order to change.
    if (big_endian != host_little_endian || width < 2) return;
    swap_elements(out.data(), out.size() / width, width);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> CasaImage::tiled_shape(const Table& table, std::size_t column,
                                                                 std::uint64_t row) {
    // Row 0 of a table without rows stops here, before the storage manager is asked for a cube.
    if (column >= table.desc().columns.size() || row >= table.nrows()) return std::nullopt;
    const TsmFile* file = tiled_file(table, column);
    if (!file) return std::nullopt;
    try {
        const TsmCube* cube = file->cube_of(row);
        if (!cube) return std::nullopt;
        return cube_cell_shape(file->header(), *cube);
    } catch (const Error&) {
        return std::nullopt;
    }
}

DataType CasaImage::element_type() const { return table->desc().columns.at(column).data_type; }

// Fills out straight from the tiles, in host byte order, without building an ArrayValue. A false
// result means this route does not apply or did not complete, so the caller must not use out and
// has to read the raster another way.
bool CasaImage::read_into(std::span<std::uint8_t> out) const {
    // The three methods that read the raster of an opened table image, this one, read_box_into and
    // getdata, make this call before they touch the data. A further read method has to keep that
    // order.
    flush_box_puts(path);
    const TsmFile* file = tiled_file(*table, column);
    if (!file || table->nrows() == 0) return false;
    const DataType type = element_type();
    const std::uint64_t width = tsm::element_size(type);
    if (width == 0 || type == DataType::Bool) return false;
    const TsmCube* cube = file->cube_of(0);
    const auto cell = cube ? cube_cell_shape(file->header(), *cube) : std::nullopt;
    // The shape member was set when the image was opened, so the cube is checked against it again
    // before any bytes are copied. This form of std::equal compares the lengths too, so a cube
    // with fewer or more axes is refused as well.
    if (!cell || !std::equal(cell->begin(), cell->end(), shape.begin(), shape.end())) return false;
    bool done = false;
    {
        // A writer of this process patches the tiles under the gate.
        const auto g = table->flush_gate();
        // The shared hold lets several readers run together and keeps out a holder of the
        // exclusive side. It is declared after g, so it is released before g goes away. The byte
        // swap waits until after the block because it touches only the caller's buffer.
        std::shared_lock hold(*g);
        done = file->read_cell_into(type, 0, out);
    }
    if (done) swap_to_host(out, file->big_endian(), width);
    return done;
}

namespace {

// The box in the tiles' order, first axis fastest.
std::vector<BoxAxis> tiled_box(const Box& box) {
    std::vector<BoxAxis> axes;
    for (std::size_t k = box.first.size(); k-- > 0;) {
        // Once first is not negative and last is not below it, both convert to unsigned without
        // wrapping. The empty list returned for a bad axis is the refusal signal: read_box_into
        // sees that its length differs from the image's axis count and returns false.
        if (box.first[k] < 0 || box.last[k] < box.first[k] || box.inc[k] < 1) return {};
        // The loop runs from the last axis to the first, so first {0, 10, 20}, last {0, 19, 29},
        // inc {1, 1, 2} becomes (20, 29, 2), (10, 19, 1), (0, 0, 1).
        axes.push_back({static_cast<std::uint64_t>(box.first[k]), static_cast<std::uint64_t>(box.last[k]),
                        static_cast<std::uint64_t>(box.inc[k])});
    }
    return axes;
}

}  // namespace

bool CasaImage::read_box_into(const Box& box, std::span<std::uint8_t> out) const {
    flush_box_puts(path);
    const TsmFile* file = tiled_file(*table, column);
    // The rank is compared before tiled_box runs. That function takes its axis count from
    // box.first and indexes last and inc with it, so the three lists must have equal lengths.
    if (!file || table->nrows() == 0 || box.first.size() != shape.size()) return false;
    const DataType type = element_type();
    const std::uint64_t width = tsm::element_size(type);
    if (width == 0 || type == DataType::Bool) return false;
    const std::vector<BoxAxis> axes = tiled_box(box);
    if (axes.size() != shape.size()) return false;
    bool done = false;
    try {
        const TsmCube* cube = file->cube_of(0);
        const auto cell = cube ? cube_cell_shape(file->header(), *cube) : std::nullopt;
        if (!cell || !std::equal(cell->begin(), cell->end(), shape.begin(), shape.end())) return false;
        const auto plan = file->box_plan(type, 0, axes);
        // The buffer must have exactly the size of the planned box, since the read below writes
        // into it by that plan; a smaller or larger one is turned down.
        if (!plan || plan->box_bytes() != out.size()) return false;
        // A writer of this process patches the tiles under the gate.
        const auto g = table->flush_gate();
        std::shared_lock hold(*g);
        done = file->read_box_into(*plan, out);
    } catch (const TsmError& e) {
        // A tile error is a real failure and is thrown, whereas false only says that the box
        // cannot be served this way.
        throw ImageError::read(e);
    }
    if (done) swap_to_host(out, file->big_endian(), width);
    return done;
}

// The steps depend on each other: path is set first because later errors quote it, the column is
// needed to find the shape, and the coordinates need the number of axes the shape gives.
CasaImage CasaImage::open(const fs::path& path) {
    CasaImage image;
    image.path = path.string();
    try {
        image.table = Table::open_with_lock(path, true, LockOptions{5, 0, LockMode::NoLock, false});
    } catch (const Error& e) {
        throw ImageError::open(e);
    }
    const auto& columns = image.table->desc().columns;
    std::size_t c = 0;
    while (c < columns.size() && !columns[c].kind.is_array()) ++c;
    if (c == columns.size()) throw ImageError::other(image.path, "no raster (array) column in the image table");
    // The first array column in table order is taken as the raster, whatever its name.
    image.column = c;
    // A table without rows still fails here, with the table engine's error.
    auto shape = image.table->nrows() ? fixed_shape(*image.table, c) : std::nullopt;
    // The sources go from cheap to costly: the column description, the tile header, and last a
    // read of the whole raster of which only the shape is kept. With no rows the first two give
    // nothing, so raster_cell is reached and its getcell call raises the error.
    if (!shape) shape = tiled_shape(*image.table, c, 0);
    if (!shape) shape = raster_cell(image).shape;
    image.shape.assign(shape->begin(), shape->end());
    const TableRecord* coords = record_keyword(*image.table, "coords");
    if (!coords) throw ImageError::other(image.path, "the image table has no coords keyword");
    try {
        image.coordinates = CoordinateSystem::from_record(*coords, image.shape.size());
    } catch (const CoordError& e) {
        throw ImageError::coord(e);
    }
    return image;
}

// ---------------------------------------------------------------- Image

Image Image::open(const fs::path& path) {
    const std::string text = path.string();
    // A path with an embedded NUL would be cut short by c_str(), and stat would then look at a
    // different file. It ends as not found instead.
    if (!path_has_nul(path)) {
        // A table.info found under the path makes it a directory: one look
        // for the image tables that are opened most.
        struct stat info {};
        const fs::path marker = path / "table.info";
        if (::stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return Image(CasaImage::open(path));
        struct stat st {};
        // Any regular file is handed to the FITS reader, which has to reject other contents
        // itself. A directory without table.info passes neither test and falls through to
        // not_found. stat follows symbolic links, so a link to a file is opened like the file.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Image(FitsImageInfo::open(path));
    }
    throw ImageError::not_found(text);
}

const std::string& Image::path() const noexcept {
    // An in-memory image has no path, yet the method returns a reference, so it needs a string
    // that outlives the call.
    static const std::string none;
    return std::visit(
        []<class T>(const T& k) -> const std::string& {
            if constexpr (std::is_same_v<T, CasaImage>) return k.path;
            else if constexpr (std::is_same_v<T, FitsImageInfo>) return k.image.path;
            else return none;
        },
        kind_);
}

const std::vector<std::uint64_t>& Image::shape() const noexcept {
    // The explicit return type matters: with a deduced one the lambda would return a copy, and the
    // reference handed out would dangle.
    return std::visit([](const auto& k) -> const std::vector<std::uint64_t>& { return k.shape; }, kind_);
}

const CoordinateSystem& Image::coordinates() const noexcept {
    return std::visit([](const auto& k) -> const CoordinateSystem& { return k.coordinates; }, kind_);
}

ArrayValue Image::getdata() const {
    if (const auto* casa = std::get_if<CasaImage>(&kind_)) {
        flush_box_puts(casa->path);
        return raster_cell(*casa);
    }
    // Returns a copy of the raster, so the caller may change the result without altering the
    // image. The other two kinds read or decode afresh on each call.
    if (const auto* memory = std::get_if<MemoryImage>(&kind_)) return memory->raster;
    const FitsImage& fits = std::get<FitsImageInfo>(kind_).image;
    try {
        return fits.decode();
    } catch (const FitsError& e) {
        throw ImageError::fits(e);
    }
}

std::string Image::unit() const {
    std::string text;
    if (const auto* casa = std::get_if<CasaImage>(&kind_)) {
        if (const RecordValue* v = casa->table->desc().keywords.get("units"))
            if (const auto* s = v->if_<std::string>()) text = *s;
    } else if (const auto* memory = std::get_if<MemoryImage>(&kind_)) {
        text = memory->meta.unit;
    } else if (const CardValue* v = std::get<FitsImageInfo>(kind_).image.header.exact("BUNIT")) {
        if (const auto* s = std::get_if<std::string>(&v->v)) text = *s;
    }
    // The result is always in single quotes: Jy/beam becomes 'Jy/beam', and a missing unit or one
    // that is not a string becomes ''. Text already quoted is left as it is. The size test keeps a
    // lone quote from counting as both its opening and its closing one.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text;
    return fmt::format("'{}'", text);
}

TableRecord Image::imageinfo() const {
    if (const auto* casa = std::get_if<CasaImage>(&kind_)) {
        const TableRecord* r = record_keyword(*casa->table, "imageinfo");
        return r ? *r : TableRecord{};
    }
    if (const auto* memory = std::get_if<MemoryImage>(&kind_))
        return memory->meta.imageinfo.empty() ? ImageMeta::default_info() : memory->meta.imageinfo;
    const FitsHeader& header = std::get<FitsImageInfo>(kind_).image.header;
    TableRecord info;
    info.set("imagetype", "Intensity");
    info.set("objectname", "");
    TableRecord beam;
    // Adds one beam quantity, skipping cards that are absent or not numeric. The scales are the
    // inverse of those in beam_cards of the FITS export, which reads "value" and ignores "unit";
    // the two must change together. A BMAJ of 0.002 degrees becomes 7.2 arcsec here and 0.002
    // again on export.
    auto add = [&](const char* field, const char* keyword, double scale, const char* unit) {
        const CardValue* v = header.exact(keyword);
        if (!v) return;
        double value;
        // A header may give a whole number without a decimal point, such as BPA = 45, which
        // arrives as an integer and is just as valid.
        if (const auto* i = std::get_if<std::int64_t>(&v->v)) value = static_cast<double>(*i);
        else if (const auto* d = std::get_if<double>(&v->v)) value = *d;
        else return;
        TableRecord q;
        q.set("value", value * scale);
        q.set("unit", unit);
        beam.set(field, std::move(q));
    };
    add("major", "BMAJ", 3600.0, "arcsec");
    add("minor", "BMIN", 3600.0, "arcsec");
    add("positionangle", "BPA", 1.0, "deg");
    // Without any beam card the field is left out rather than set to an empty record. With only
    // some of the cards, the beam holds just those parts.
    if (!beam.empty()) info.set("restoringbeam", std::move(beam));
    return info;
}

TableRecord Image::miscinfo() const {
    if (const auto* casa = std::get_if<CasaImage>(&kind_)) {
        const TableRecord* r = record_keyword(*casa->table, "miscinfo");
        return r ? *r : TableRecord{};
    }
    if (const auto* memory = std::get_if<MemoryImage>(&kind_)) return memory->meta.miscinfo;
    // For a FITS image the record is empty; header cards are not carried over into it.
    return {};
}

}  // namespace vornakel::images
