// Writing image tables: creation with a zero-filled (or given) raster,
// replacing the raster, the Float rounding, and the metadata carried from
// one image into another.

#include "core/images/write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/stman/tsm.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/file.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/writable.hpp"

namespace vornakel::images {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view table_info = "Type = Image\nSubType = \n\n";

constexpr std::string_view logtable_desc =
    R"({"TIME": {"valueType": "double", "dataManagerType": "StandardStMan",)"
    "\n"
    R"(        "dataManagerGroup": "SSM", "option": 0, "comment": "MJD in seconds",)"
    "\n"
    R"(        "keywords": {"UNIT": "s", "MEASURE_TYPE": "EPOCH", "MEASURE_REFERENCE": "UTC"}},)"
    "\n"
    R"(        "PRIORITY": {"valueType": "string", "dataManagerType": "StandardStMan",)"
    "\n"
    R"(        "dataManagerGroup": "SSM", "option": 0, "maxlen": 9},)"
    "\n"
    R"(        "MESSAGE": {"valueType": "string", "dataManagerType": "StandardStMan",)"
    "\n"
    R"(        "dataManagerGroup": "SSM", "option": 0},)"
    "\n"
    R"(        "LOCATION": {"valueType": "string", "dataManagerType": "StandardStMan",)"
    "\n"
    R"(        "dataManagerGroup": "SSM", "option": 0},)"
    "\n"
    R"(        "OBJECT_ID": {"valueType": "string", "dataManagerType": "StandardStMan",)"
    "\n"
    R"(        "dataManagerGroup": "SSM", "option": 0}})";

}  // namespace

std::string raster_desc_json(std::span<const std::uint64_t> shape) {
    return fmt::format(R"({{"map": {{"valueType": "float", "dataManagerType": "TiledShapeStMan",)"
                       "\n"
                       R"(        "dataManagerGroup": "map", "option": 0, "ndim": {}, "shape": [{}], "_c_order": true}}}})",
                       shape.size(), fmt::join(shape, ", "));
}

std::string_view logtable_desc_json() { return logtable_desc; }

namespace {

std::string text_of(const fs::path& p) { return lossy_utf8(p.native()); }

[[noreturn]] void cannot_replace(const fs::path& path, std::string_view why) {
    throw ImageError::other(text_of(path), fmt::format("cannot replace existing image: {}", why));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `dir` is the working directory or one of its parents.
bool holds_working_directory(const struct stat& dir) {
    std::string up = ".";
    struct stat here {};
    if (::stat(up.c_str(), &here) != 0) return false;
    for (;;) {
        if (same_file(here, dir)) return true;
        up += "/..";
        struct stat parent {};
        if (::stat(up.c_str(), &parent) != 0 || same_file(parent, here)) return false;
        here = parent;
    }
}

bool is_empty_directory(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// Clears the way for a new image at `path`: removes an image or table
// directory or an empty directory there, refuses anything else.
void clear_image_path(const fs::path& path) {
    if (path_has_nul(path)) cannot_replace(path, os_error_text(EINVAL));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        cannot_replace(path, os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) cannot_replace(path, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) cannot_replace(path, os_error_text(ENOTDIR));
    struct stat dat {};
    const bool table = ::lstat((path / "table.dat").c_str(), &dat) == 0 && S_ISREG(dat.st_mode);
    if (!table && !is_empty_directory(path)) cannot_replace(path, "it is neither an image or table directory nor empty");
    if (holds_working_directory(st)) cannot_replace(path, "it is the working directory or one of its parents");
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) cannot_replace(path, os_error_text(ec.value()));
}

TableDesc parse_desc(std::string_view json, const fs::path& path, std::string_view what) {
    try {
        return TableDesc::from_desc_json(json);
    } catch (const Error& e) {
        throw ImageError::other(text_of(path), fmt::format("{}: {}", what, e.message()));
    }
}

void flush(WritableTable& t) {
    try {
        t.flush();
    } catch (const Error& e) {
        throw ImageError::write(e);
    }
}

void put_cell(WritableTable& t, std::size_t column, RecordValue cell) {
    try {
        t.putcell(column, 0, std::move(cell));
    } catch (const Error& e) {
        throw ImageError::write(e);
    }
}

void write_table_info(const fs::path& path) {
    const fs::path file = path / "table.info";
    FileDescriptor fd = open_file(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = fd ? 0 : errno;
    if (fd) {
        const IoResult r = write_fully(fd.get(), table_info.data(), table_info.size());
        err = r.error ? r.error : r.complete(table_info.size()) ? 0 : EIO;
        const int closed = fd.close_checked();
        if (!err) err = closed;
    }
    if (err) throw ImageError::other(text_of(path), fmt::format("cannot write table.info: {}", os_error_text(err)));
}

// The shape of an array cell: lengths of at most 2^31 - 1 and a product
// that fits in memory sizes.
std::vector<std::uint32_t> cell_shape(const fs::path& path, std::span<const std::uint64_t> shape) {
    std::vector<std::uint32_t> out;
    std::optional<std::uint64_t> count = 1;
    for (std::uint64_t n : shape) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw ImageError::other(text_of(path), fmt::format("image axis length {} is too large", n));
        out.push_back(static_cast<std::uint32_t>(n));
        count = count ? checked_mul(*count, n) : std::nullopt;
    }
    if (!count || *count > std::numeric_limits<std::size_t>::max() / sizeof(float))
        throw ImageError::other(text_of(path), fmt::format("image shape [{}] is too large", fmt::join(shape, ", ")));
    return out;
}

std::string_view type_name(const ArrayData& data) {
    static constexpr std::string_view names[] = {"Bool",  "uChar",  "Short", "uShort",  "Int",      "uInt",
                                                 "Int64", "Float", "Double", "Complex", "DComplex", "String"};
    return names[data.index()];
}

bool storable(const ArrayData& data) {
    return !std::holds_alternative<std::vector<bool>>(data) && !std::holds_alternative<std::vector<Complex>>(data) &&
           !std::holds_alternative<std::vector<DComplex>>(data) &&
           !std::holds_alternative<std::vector<std::string>>(data);
}

void write_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                 const ImageMeta& meta, std::optional<ArrayValue> raster) {
    const std::vector<std::uint32_t> cell = cell_shape(path, shape);
    clear_image_path(path);
    TableDesc desc = parse_desc(raster_desc_json(shape), path, "image descriptor");
    const std::vector<std::uint64_t> storage_order(shape.rbegin(), shape.rend());
    desc.columns[0].default_tile_shape = image_tile_shape(storage_order);
    WritableTable image = WritableTable::create(path, std::move(desc));
    // A raster of zeros is never made: the table is written without rows
    // and then grown by its one row, whose tiles the growth reserves as
    // zeros without writing them.
    if (raster) {
        image.nrow = 1;
        raster->shape = cell;
        put_cell(image, 0, std::move(*raster));
    }
    image.putkeyword("coords", cs.record ? *cs.record : CoordinateSystem::completed_record(cs.coordinates));
    image.putkeyword("imageinfo", meta.imageinfo.empty() ? ImageMeta::default_info() : meta.imageinfo);
    image.putkeyword("units", meta.unit);
    image.putkeyword("miscinfo", meta.miscinfo);

    // Its first flush makes the image directory too.
    const fs::path log_path = path / "logtable";
    WritableTable log = WritableTable::create(log_path, parse_desc(logtable_desc, log_path, "logtable descriptor"));
    flush(log);
    image.putkeyword("logtable", TableRef{text_of(log_path)});
    flush(image);
    if (image.nrow == 0) {
        image.nrow = 1;
        flush(image);
    }
    write_table_info(path);
}

}  // namespace

// ---------------------------------------------------------------- tiles

namespace {

constexpr double tile_pixels = 32768;

// The tile length of an axis whose ideal share is `ideal` (> 1, below the
// length): a divisor of the length within a factor of two of the share,
// the nearest to it (the larger on a tie), so that no tile hangs over the
// end; else the length cut into equal parts of about that share.
std::int64_t axis_tile(std::uint64_t length, double ideal) {
    const auto low = static_cast<std::uint64_t>(std::max(1.0, std::ceil(ideal / 2)));
    const auto high = static_cast<std::uint64_t>(std::min(static_cast<double>(length), std::floor(ideal * 2)));
    std::uint64_t best = 0;
    double best_distance = 0.0;
    for (std::uint64_t d = low; d <= high; ++d) {
        if (length % d != 0) continue;
        const double distance = std::fabs(std::log(static_cast<double>(d) / ideal));
        if (best == 0 || distance <= best_distance + 1e-12) {
            best = d;
            best_distance = distance;
        }
    }
    if (best == 0) {
        const std::uint64_t parts = static_cast<std::uint64_t>(std::ceil(static_cast<double>(length) / ideal));
        best = (length + parts - 1) / std::max<std::uint64_t>(parts, 1);
    }
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(best, 1, length));
}

}  // namespace

std::vector<std::int64_t> image_tile_shape(std::span<const std::uint64_t> shape) {
    const std::size_t n = shape.size();
    std::vector<std::int64_t> tile(n, 0);
    double budget = tile_pixels;
    for (std::size_t k = 0; k < n; ++k)
        if (shape[k] <= 1) tile[k] = 1;
    for (;;) {
        std::size_t open = 0;
        for (std::size_t k = 0; k < n; ++k) open += tile[k] == 0;
        if (open == 0) break;
        // Axes no longer than their share are tiled whole; the share of the
        // others grows by what they leave.
        const double share = std::pow(std::max(budget, 1.0), 1.0 / static_cast<double>(open));
        bool whole = false;
        for (std::size_t k = 0; k < n; ++k) {
            if (tile[k] != 0 || static_cast<double>(shape[k]) > share) continue;
            tile[k] = static_cast<std::int64_t>(shape[k]);
            budget /= static_cast<double>(shape[k]);
            whole = true;
        }
        if (whole) continue;
        for (std::size_t k = 0; k < n; ++k) {
            if (tile[k] != 0) continue;
            const double ideal = std::pow(std::max(budget, 1.0), 1.0 / static_cast<double>(open--));
            tile[k] = axis_tile(shape[k], ideal);
            budget /= static_cast<double>(tile[k]);
        }
    }
    return tile;
}

// ---------------------------------------------------------------- metadata

TableRecord ImageMeta::default_info() {
    TableRecord r;
    r.set("imagetype", "Intensity");
    r.set("objectname", "");
    return r;
}

ImageMeta ImageMeta::from_image(const Image& image) {
    ImageMeta meta;
    meta.unit = image.unit();
    meta.imageinfo = image.imageinfo();
    meta.miscinfo = image.miscinfo();
    std::string& u = meta.unit;
    if (u.size() > 1 && u.front() == '\'' && u.back() == '\'') u = u.substr(1, u.size() - 2);
    return meta;
}

// ---------------------------------------------------------------- rasters

ArrayValue coerce_float(ArrayValue array) {
    if (!storable(array.data) || std::holds_alternative<std::vector<float>>(array.data)) return array;
    std::vector<float> out;
    std::visit(
        [&]<class T>(const std::vector<T>& elements) {
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                out = large_vector<float>(elements.size());
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    if constexpr (std::is_same_v<T, double>) out[i] = nearest_float(elements[i]);
                    else out[i] = static_cast<float>(elements[i]);
                }
            }
        },
        array.data);
    return ArrayValue{std::move(array.shape), std::move(out)};
}

void check_raster(const ArrayValue& array, std::span<const std::uint64_t> image_shape) {
    std::vector<std::uint32_t> image;
    for (std::uint64_t n : image_shape) image.push_back(static_cast<std::uint32_t>(n));
    if (array.shape != image) throw ImageError::putdata_shape(array.shape, image);
    if (!storable(array.data)) throw ImageError::putdata_type(type_name(array.data));
}

bool exists_at(const fs::path& path) {
    struct stat st {};
    return !path_has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- image tables

void create_casa_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                       const ImageMeta& meta) {
    write_image(path, shape, cs, meta, std::nullopt);
}

void create_casa_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                       const ImageMeta& meta, ArrayValue raster) {
    write_image(path, shape, cs, meta, std::move(raster));
}

namespace {

// The array's elements as `type` (Float or Double), each rounded to the
// nearest value of that type.
ArrayValue coerce_to(ArrayValue array, DataType type) {
    if (type == DataType::Float) return coerce_float(std::move(array));
    if (std::holds_alternative<std::vector<double>>(array.data)) return array;
    std::vector<double> out;
    std::visit(
        [&]<class T>(const std::vector<T>& elements) {
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                out = large_vector<double>(elements.size());
                for (std::size_t i = 0; i < elements.size(); ++i) out[i] = static_cast<double>(elements[i]);
            }
        },
        array.data);
    return ArrayValue{std::move(array.shape), std::move(out)};
}

// Whether the flush will write the raster cell of row 0 into its tile data
// in place: a tiled column whose row 0 lies in a hypercube of the raster's
// shape, with a tile data file, in a header that counts the table's rows.
// Anything else would make the table layer lay the data manager out anew,
// replacing files another process may be reading.
bool writable_in_place(const Table& table, std::size_t column, std::span<const std::uint32_t> shape) {
    const auto cell = CasaImage::tiled_shape(table, column, 0);
    if (!cell || !std::equal(cell->begin(), cell->end(), shape.begin(), shape.end())) return false;
    const ColumnSource source = table.column_source(column);
    const TsmFile& file = *std::get<ColumnSource::Tsm>(source.v).file;
    if (file.header().nrrow != table.nrows()) return false;
    // The table layer places a tiled data manager's cells through its first
    // column only.
    const auto& entries = table.table_dat().column_set.columns;
    if (column >= entries.size()) return false;
    for (std::size_t i = 0; i < column; ++i)
        if (entries[i].seq == entries[column].seq) return false;
    // The cube, not the cell's place: placing a large cell works out all its
    // pieces, which the flush does once more anyway.
    const TsmCube* cube = file.cube_of(0);
    return cube && cube->file_seqnr >= 0;
}

}  // namespace

void put_data(const fs::path& path, ArrayValue array) {
    const std::string name = text_of(path);
    // Under the table's locks as any writer: another process may have the
    // image open, and then its files are written in place, not replaced.
    const LockOptions locking{5, 0, LockMode::Default, false};
    std::optional<WritableTable> edit;
    std::size_t column = 0;
    DataType element = DataType::Float;
    {
        std::shared_ptr<const Table> table;
        try {
            table = Table::open_with_lock(path, false, locking);
            edit.emplace(WritableTable::create_with_lock(absolute_dir(path), table->desc(), locking));
            edit->set_loaded_nrow(table->nrows());
        } catch (const Error& e) {
            throw ImageError::open(e);
        }
        const auto& columns = table->desc().columns;
        while (column < columns.size() && !columns[column].kind.is_array()) ++column;
        if (column == columns.size()) throw ImageError::other(name, "no raster (array) column in the image table");
        element = columns[column].data_type;
        std::optional<std::vector<std::uint32_t>> stored;
        if (table->nrows()) stored = CasaImage::fixed_shape(*table, column);
        if (!stored) stored = CasaImage::tiled_shape(*table, column, 0);
        if (!stored && table->nrows()) {
            try {
                const RecordValue cell = table->getcell(column, 0);
                if (const auto* a = cell.if_<ArrayValue>()) stored = a->shape;
            } catch (const Error&) {
                // An unreadable cell is refused below: it cannot be written in place.
            }
        }
        if (stored && array.shape != *stored) throw ImageError::putdata_shape(array.shape, *stored);
        if (!storable(array.data)) throw ImageError::putdata_type(type_name(array.data));
        if (element != DataType::Float && element != DataType::Double)
            throw ImageError::other(name, fmt::format("putdata: the raster column stores {}, not Float or Double",
                                                      data_type_name(element)));
        bool in_place = false;
        try {
            in_place = writable_in_place(*table, column, array.shape);
        } catch (const Error&) {
        }
        if (!in_place)
            throw ImageError::other(name, "putdata: the raster's storage cannot be written in place "
                                          "(a tiled column whose row 0 holds the raster is needed)");
    }
    // The cell keeps NumPy order, as the table takes array cells.
    put_cell(*edit, column, coerce_to(std::move(array), element));
    flush(*edit);
}

}  // namespace vornakel::images
