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

std::vector<std::uint32_t> reversed(std::vector<std::uint32_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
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
    WritableTable image = WritableTable::create(path, parse_desc(raster_desc_json(shape), path, "image descriptor"));
    image.nrow = 1;
    if (raster) {
        raster->shape = reversed(cell);
        put_cell(image, 0, std::move(*raster));
    } else {
        std::size_t n = 1;
        for (std::uint32_t length : cell) n *= length;
        put_cell(image, 0, ArrayValue{reversed(cell), large_vector<float>(n)});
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
    write_table_info(path);
}

}  // namespace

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

void put_data(const fs::path& path, ArrayValue array) {
    const std::string name = text_of(path);
    // Under the table's locks as any writer: another process may have the
    // image open, and then its files are written in place, not replaced.
    const LockOptions locking{5, 0, LockMode::Default, false};
    std::optional<WritableTable> edit;
    std::size_t column = 0;
    std::vector<std::uint32_t> stored;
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
        if (auto fixed = table->nrows() ? CasaImage::fixed_shape(*table, column) : std::nullopt) {
            stored = std::move(*fixed);
        } else {
            try {
                const RecordValue cell = table->getcell(column, 0);
                if (const auto* array = cell.if_<ArrayValue>()) stored = array->shape;
            } catch (const Error&) {
                // An unreadable cell is overwritten without a shape check.
            }
        }
    }
    if (!stored.empty() && array.shape != stored) throw ImageError::putdata_shape(array.shape, stored);
    if (!storable(array.data)) throw ImageError::putdata_type(type_name(array.data));
    ArrayValue cell = coerce_float(std::move(array));
    std::reverse(cell.shape.begin(), cell.shape.end());
    put_cell(*edit, column, std::move(cell));
    flush(*edit);
}

}  // namespace vornakel::images
