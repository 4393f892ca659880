// Writing image tables: creation with a zero-filled (or given) raster,
// replacing the raster, the Float rounding, and the metadata carried from
// one image into another.

#include "core/images/write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/bytes.hpp"
#include "core/base/fork_renew.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/images/box.hpp"
#include "core/stman/columnset.hpp"
#include "core/stman/ssm_writer.hpp"
#include "core/stman/tsm.hpp"
#include "core/table/held_writes.hpp"
#include "core/table/shared_table.hpp"
#include "core/stman/tsm_writer.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/file.hpp"
#include "core/storage/flushgate.hpp"
#include "core/storage/lockfile.hpp"
#include "core/storage/paths.hpp"
#include "core/storage/tree_copy.hpp"
#include "core/storage/tabledesc.hpp"
#include "core/table/copy.hpp"
#include "core/table/tabledat.hpp"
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

// Whether a new image may take the place of what is at `path`: nothing, an
// image or table directory or an empty directory; anything else is refused.
// True when something is there to remove.
bool check_image_path(const fs::path& path) {
    if (path_has_nul(path)) cannot_replace(path, os_error_text(EINVAL));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        cannot_replace(path, os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) cannot_replace(path, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) cannot_replace(path, os_error_text(ENOTDIR));
    struct stat dat {};
    const bool table = ::lstat((path / "table.dat").c_str(), &dat) == 0 && S_ISREG(dat.st_mode);
    if (!table && !is_empty_directory(path)) cannot_replace(path, "it is neither an image or table directory nor empty");
    if (holds_working_directory(st)) cannot_replace(path, "it is the working directory or one of its parents");
    return true;
}

void remove_image_path(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) cannot_replace(path, os_error_text(ec.value()));
}

// Clears the way for a new image at `path` (see check_image_path).
void clear_image_path(const fs::path& path) {
    if (check_image_path(path)) remove_image_path(path);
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

// The shape of an array cell: at least one axis, lengths from 1 to
// 2^31 - 1 and a product that fits in memory sizes. A table of no axes or
// of an empty axis cannot hold a tiled raster.
std::vector<std::uint32_t> cell_shape(const fs::path& path, std::span<const std::uint64_t> shape) {
    if (shape.empty()) throw ImageError::other(text_of(path), "an image needs at least one axis (the shape is [])");
    std::vector<std::uint32_t> out;
    std::optional<std::uint64_t> count = 1;
    for (std::uint64_t n : shape) {
        if (n == 0)
            throw ImageError::other(text_of(path),
                                    fmt::format("image shape [{}] has an axis of length 0", fmt::join(shape, ", ")));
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

// The files of a new image table, created and written one after another
// and made durable together at the end: each file is fsynced once, then the
// directories that name them. Nobody holds a file of a new directory open,
// so each is written where it stays, with no temporary file to rename.
class NewFiles {
public:
    explicit NewFiles(fs::path table) : table_(std::move(table)) {}

    // An empty file made for writing (refused when something is there).
    int create(const fs::path& path) {
        FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!fd) fail(path, errno);
        files_.emplace_back(path, std::move(fd));
        return files_.back().second.get();
    }
    void write(const fs::path& path, std::span<const std::uint8_t> bytes) {
        const int fd = create(path);
        const IoResult r = write_fully(fd, bytes.data(), bytes.size());
        if (r.error || !r.complete(bytes.size())) fail(path, r.error ? r.error : EIO);
    }
    // A file of `length` zero bytes that are reserved, not written.
    void zeros(const fs::path& path, std::uint64_t length) {
        const int fd = create(path);
        int err = 0;
        while ((err = ::posix_fallocate(fd, 0, static_cast<off_t>(length))) == EINTR) {
        }
        if (err == 0) return;
        if (err != EOPNOTSUPP && err != EINVAL) fail(path, err);
        while (::ftruncate(fd, static_cast<off_t>(length)) != 0)
            if (errno != EINTR) fail(path, errno);
    }
    // Every file written, then each directory, as it was made.
    void make_durable(std::span<const fs::path> dirs) {
#ifdef SYNC_FILE_RANGE_WRITE
        // Writeback of every file starts first, so that the writes reach
        // the device together (and, on a journalling file system, one
        // commit) and each fsync waits for writes already under way rather
        // than starting its file's alone.
        for (auto& [path, fd] : files_) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        for (auto& [path, fd] : files_) {
            if (const int err = fsync_descriptor(fd.get())) fail(path, err);
            if (const int err = fd.close_checked()) fail(path, err);
        }
        files_.clear();
        for (const fs::path& dir : dirs) {
            try {
                sync_directory(dir);
            } catch (const Error& e) {
                throw ImageError::write(TableCreateError::io(e));
            }
        }
    }
    [[noreturn]] void fail(const fs::path& path, int err) const {
        // table.info, written last, marks the directory as an image.
        if (path == table_ / "table.info")
            throw ImageError::other(text_of(table_), fmt::format("cannot write table.info: {}", os_error_text(err)));
        fail_at(path, err);
    }
    [[noreturn]] static void fail_at(const fs::path& path, int err) {
        throw ImageError::write(TableCreateError::io(fmt::format("{}: {}", text_of(path), os_error_text(err))));
    }

private:
    fs::path table_;
    std::vector<std::pair<fs::path, FileDescriptor>> files_;
};

// The table.lock of a new table: the empty request list and no sync record,
// as a writer's first attach makes it; written here with the other files so
// that it is made durable with them.
void write_lock_file(NewFiles& files, const fs::path& dir) {
    const std::vector<std::uint8_t> empty(static_cast<std::size_t>(lock_layout::sync_length_offset), 0);
    files.write(dir / "table.lock", empty);
}

// The log subtable's files: a StandardStMan of no rows and its table.dat.
void write_logtable(NewFiles& files, const fs::path& dir) {
    const TableDesc desc = parse_desc(logtable_desc, dir, "logtable descriptor");
    std::vector<std::size_t> columns(desc.columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
    const std::vector<std::vector<RecordValue>> values(desc.columns.size());
    std::vector<std::uint8_t> dat;
    SsmData data;
    try {
        data = build_ssm_data(0, desc.columns.front().data_manager_group, desc, values, columns);
        const DmBlob blob{"StandardStMan", columnset::write_standard_stman(data.blob), 0};
        const std::vector<std::uint32_t> seqs(desc.columns.size(), 0);
        dat = build_table_dat_with_seq_count(false, 0, desc, std::span(&blob, 1), seqs, 1);
    } catch (const Error& e) {
        throw ImageError::write(e);
    }
    files.write(dir / "table.f0", data.file);
    if (data.array_file) files.write(dir / "table.f0i", *data.array_file);
    files.write(dir / "table.dat", dat);
    write_lock_file(files, dir);
}

// Writes the image table in one pass: the log subtable, the tile data (the
// raster's elements gathered straight into the file, or zeros that are
// only reserved), the tiled header, table.dat, the lock files and
// table.info, each file written once and all of them made durable together
// at the end. The table holds the same bytes the table layer would write
// for it.
void write_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                 const ImageMeta& meta, const ArrayValue* raster) {
    // Every refusal comes before the path is cleared, or the image there
    // would be lost to a call that could never succeed.
    const std::vector<std::uint32_t> cell = cell_shape(path, shape);
    if (raster && (raster->size() != std::accumulate(cell.begin(), cell.end(), std::uint64_t{1},
                                                     std::multiplies<std::uint64_t>()) ||
                   !std::holds_alternative<std::vector<float>>(raster->data)))
        throw ImageError::other(text_of(path), "the raster is not a Float array of the image's shape");
    clear_image_path(path);
    const fs::path dir = absolute_dir(path);
    const fs::path log_dir = dir / "logtable";
    TableDesc desc = parse_desc(raster_desc_json(shape), path, "image descriptor");
    const std::vector<std::uint64_t> storage_order(shape.rbegin(), shape.rend());
    desc.columns[0].default_tile_shape = image_tile_shape(storage_order);
    auto keyword = [&](std::string_view name, const RecordValue& value) {
        desc.keywords.set(name, relativize_subtables(value, dir));
    };
    keyword("coords", cs.record ? *cs.record : CoordinateSystem::completed_record(cs.coordinates));
    keyword("imageinfo", meta.imageinfo.empty() ? ImageMeta::default_info() : meta.imageinfo);
    keyword("units", meta.unit);
    keyword("miscinfo", meta.miscinfo);
    keyword("logtable", TableRef{text_of(log_dir)});

    // Everything is laid out in memory before the directory is made.
    const ColumnDesc& column = desc.columns[0];
    OneCellTiles tiles;
    std::vector<std::uint8_t> dat;
    try {
        tiles = one_cell_tiles(column.data_manager_type, 0, column.data_manager_group, desc, column);
        const DmBlob blob{column.data_manager_type, {}, 0};
        const std::uint32_t seq = 0;
        dat = build_table_dat_with_seq_count(false, 1, desc, std::span(&blob, 1), std::span(&seq, 1), 1);
    } catch (const Error& e) {
        throw ImageError::write(e);
    }

    for (const fs::path& d : {dir, log_dir}) {
        std::error_code ec;
        fs::create_directories(d, ec);
        if (ec) NewFiles::fail_at(d, ec.value());
    }
    NewFiles files(dir);
    {
        // Readers of this process wait until every file is in place.
        const auto g = gate(dir);
        std::unique_lock hold(*g);
        write_logtable(files, log_dir);
        const fs::path tile_path = dir / fmt::format("table.f0_TSM{}", tiles.tile_file);
        bool zero = true;
        if (raster) {
            const auto& elements = std::get<std::vector<float>>(raster->data);
            zero = std::all_of(elements.begin(), elements.end(), [](float v) {
                return std::bit_cast<std::uint32_t>(v) == 0;
            });
        }
        if (zero) {
            files.zeros(tile_path, tiles.file_length);
        } else {
            const auto& elements = std::get<std::vector<float>>(raster->data);
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(elements.data()),
                                                elements.size() * sizeof(float));
            std::vector<std::uint8_t> swapped;
            if constexpr (!host_little_endian) {
                swapped.assign(bytes.begin(), bytes.end());
                swap_elements(swapped.data(), elements.size(), sizeof(float));
                bytes = swapped;
            }
            const int fd = files.create(tile_path);
            try {
                write_cell_tiles(fd, tiles, sizeof(float), bytes);
            } catch (const OsError& e) {
                files.fail(tile_path, e.code());
            }
        }
        files.write(dir / "table.f0", tiles.header);
        files.write(dir / "table.dat", dat);
        write_lock_file(files, dir);
        files.write(dir / "table.info", std::span(reinterpret_cast<const std::uint8_t*>(table_info.data()),
                                                  table_info.size()));
        const fs::path dirs[] = {log_dir, dir};
        files.make_durable(dirs);
    }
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
    check_storable(array);
}

void check_storable(const ArrayValue& array) {
    if (!storable(array.data)) throw ImageError::putdata_type(type_name(array.data));
}

bool exists_at(const fs::path& path) {
    struct stat st {};
    return !path_has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- image tables

void create_casa_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                       const ImageMeta& meta) {
    write_image(path, shape, cs, meta, nullptr);
}

void create_casa_image(const fs::path& path, std::span<const std::uint64_t> shape, const CoordinateSystem& cs,
                       const ImageMeta& meta, ArrayValue raster) {
    write_image(path, shape, cs, meta, &raster);
}

void copy_casa_image(const fs::path& source, const fs::path& target) {
    const auto from = resolved_components(text_of(source));
    const auto to = resolved_components(text_of(target));
    if (!from || !to) throw ImageError::other(text_of(target), "cannot resolve the image paths");
    if (*from == *to) return;
    flush_box_puts(source);
    const bool occupied = check_image_path(target);
    // Clearing the target would take the source, or part of it, along.
    if (strictly_inside(*to, *from) || strictly_inside(*from, *to))
        cannot_replace(target, fmt::format("it lies inside the image {} or holds it", text_of(source)));
    if (occupied) remove_image_path(target);
    try {
        copy_table_tree(text_of(source), text_of(target), false);
    } catch (const TreeCopyError& e) {
        throw ImageError::other(text_of(target), e.message());
    }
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

namespace {

// The raster's elements as the tile file holds them when no conversion is
// needed: `element` values in the machine's byte order, which is the file's.
std::optional<std::span<const std::uint8_t>> raw_elements(const ArrayValue& raster, DataType element,
                                                         bool big_endian) {
    if (big_endian == host_little_endian) return std::nullopt;
    auto bytes = [](const auto& v) {
        return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(v[0]));
    };
    if (element == DataType::Float)
        if (const auto* v = std::get_if<std::vector<float>>(&raster.data)) return bytes(*v);
    if (element == DataType::Double)
        if (const auto* v = std::get_if<std::vector<double>>(&raster.data)) return bytes(*v);
    return std::nullopt;
}

// Box puts of this process not yet in their tile file, per image table
// directory. A plane put into tiles many planes deep touches a thin stretch
// of each tile; written one by one, the kernel's cost per write (and per
// partly written page cache folio) outweighs copying the bytes, so the
// stretches are gathered here, where the next planes' stretches join them,
// and written in long runs once enough are held, or when the image is
// closed, read in this process or made durable.
// Bytes that grow at their end without being set first (each is copied
// over right away): setting them was a tenth of a plane put.
class HeldBytes {
public:
    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::uint64_t size() const noexcept { return size_; }
    void clear() noexcept { size_ = 0; }
    // At least `n` bytes; those past the old size are unset. Room for
    // `room` bytes is made at once when more is needed.
    void grow(std::uint64_t n, std::uint64_t room = 0) {
        if (n > capacity_) {
            const std::uint64_t capacity = std::max({n, 2 * capacity_, room});
            auto more = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (size_) std::memcpy(more.get(), data_.get(), size_);
            data_ = std::move(more);
            capacity_ = capacity;
        }
        size_ = std::max(size_, n);
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::uint64_t size_ = 0, capacity_ = 0;
};

struct PendingTiles {
    // Taken under the table's write lock, never before it. A forked child
    // refuses the puts a thread of its parent was holding or writing.
    ForkSafeMutex mutex;
    fs::path tiles;    // the tile file the extents belong to
    // That file as it was when the extents were held: another writer may
    // lay the table out anew under the same name.
    dev_t tiles_dev = 0;
    ino_t tiles_ino = 0;
    // That file kept open while extents are held: a file removed meanwhile
    // cannot hand its inode number on to a new one, which would pass the
    // check above.
    FileDescriptor pinned;
    // Disjoint extents by file offset; neighbours are always joined. They
    // hold only bytes the box puts gave: a stretch a box covers in part is
    // written to the file at once, as its other bytes are read under the
    // lock and another process may change them once it is released.
    std::map<std::uint64_t, HeldBytes> extents;
    std::uint64_t bytes = 0;
    // Whether puts wrote to the file directly since the last publication:
    // the sync record must still announce them.
    bool unpublished = false;
    // Whether this table is counted in tables_holding.
    bool counted = false;
    // The tiles of the cube the extents lie in: where they start in the
    // file and the bytes of each (none known: 0).
    std::uint64_t tiles_start = 0, tile_bytes = 0;
    // The buffers of extents written out while puts go on, emptied for the
    // next ones: fresh memory costs a page fault a page.
    std::vector<HeldBytes> spare;

    HeldBytes buffer() {
        if (spare.empty()) return {};
        HeldBytes v = std::move(spare.back());
        spare.pop_back();
        return v;
    }
};

// What pending box puts may hold before they are written out; a put as
// large as this goes to the file directly.
constexpr std::uint64_t pending_limit = std::uint64_t{32} << 20;

// The image tables with puts held or unannounced: reads of other tables
// look no further while none is.
std::atomic<std::uint32_t> tables_holding{0};

bool any_held() noexcept { return tables_holding.load(std::memory_order_acquire) != 0; }

// Counts the table in tables_holding or not, as it now holds puts or not;
// under its mutex.
void recount(PendingTiles& pending) noexcept {
    const bool holding = !pending.extents.empty() || pending.unpublished;
    if (holding == pending.counted) return;
    pending.counted = holding;
    if (holding)
        tables_holding.fetch_add(1, std::memory_order_acq_rel);
    else
        tables_holding.fetch_sub(1, std::memory_order_acq_rel);
}

std::mutex pending_registry_mutex;
std::map<fs::path, std::shared_ptr<PendingTiles>> pending_registry;

// A forked child drops the box puts its parent holds, unwritten: they are
// the parent's, which may change them again or write them out itself, and
// a child that wrote them too (at its first read of the image, or its
// close) would put back tiles the parent has changed since. The child sees
// the tiles as any other process does, in their files. A registry another
// thread was changing at the fork is left for an empty one. Puts a thread
// was making or writing at the fork keep that thread's reference and are
// never let go in the child: their mutex may be held.
void drop_pending_in_child() noexcept {
    const bool whole = pending_registry_mutex.try_lock();
    new (&pending_registry_mutex) std::mutex;
    tables_holding.store(0, std::memory_order_relaxed);
    if (whole)
        pending_registry.clear();
    else
        new (&pending_registry) std::map<fs::path, std::shared_ptr<PendingTiles>>();
}
[[maybe_unused]] const int pending_dropped_in_child = ::pthread_atfork(nullptr, nullptr, drop_pending_in_child);
// Whether any box put of this process was held: reads of a process that
// never held one look no further.
std::atomic<bool> pending_registry_used{false};

std::shared_ptr<PendingTiles> pending_tiles_of(const fs::path& dir, bool make) {
    if (!make && !pending_registry_used.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard g(pending_registry_mutex);
    if (make && !pending_registry_used.exchange(true, std::memory_order_acq_rel))
        set_held_writes_hooks({&any_held, &flush_box_puts});
    auto it = pending_registry.find(dir);
    if (it != pending_registry.end()) return it->second;
    if (!make) return nullptr;
    return pending_registry.emplace(dir, std::make_shared<PendingTiles>()).first->second;
}

// Writebacks started by a thread of their own: the device queue throttles
// writeback that nobody waits for, and a put waiting there would no longer
// overlap its copying with the device's writing. At most this many run at
// once; past that the fsync when the image goes writes the tiles.
std::atomic<int> writebacks_running{0};
constexpr int writebacks_at_most = 2;
// A child forked while some run has their count but not the threads that
// would bring it down again.
[[maybe_unused]] const int writebacks_reset_in_child =
    ::pthread_atfork(nullptr, nullptr, [] { writebacks_running.store(0, std::memory_order_relaxed); });

// Starts sending to the disk the tiles whose last bytes the extents just
// written hold: a fill in file order (plane by plane) is then done with
// them, and their writeback runs while the next puts are copied instead of
// all of it in the fsync when the image goes. Only runs of such tiles go,
// in long stretches the device takes at its full rate; the thin stretches
// of tiles still being filled wait, as writing them one by one costs the
// device far more than writing each tile once. A tile written again after
// all goes out again at the fsync, as before.
void start_writeback_of_finished_tiles(int fd, const PendingTiles& pending) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    const std::uint64_t start = pending.tiles_start, tile = pending.tile_bytes;
    if (!tile) return;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [from, to) in the file
    try {
        for (const auto& [at, bytes] : pending.extents) {
            // The tiles whose last byte the extent holds (joined extents
            // may span many, or end inside the tile after the last one).
            if (at < start) continue;
            const std::uint64_t first = start + (at - start) / tile * tile;
            const std::uint64_t last_end = start + (at + bytes.size() - start) / tile * tile;
            if (last_end <= at) continue;
            if (runs.empty() || runs.back().second != first)
                runs.emplace_back(first, last_end);
            else
                runs.back().second = last_end;
        }
        if (runs.empty()) return;
        if (writebacks_running.fetch_add(1, std::memory_order_acq_rel) >= writebacks_at_most) {
            writebacks_running.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        // Its own descriptor: the put closes its own at once.
        FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            writebacks_running.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        try {
            std::thread([own = std::move(own), runs = std::move(runs)] {
                for (const auto& [from, to] : runs)
                    (void)::sync_file_range(own.get(), static_cast<off_t>(from), static_cast<off_t>(to - from),
                                            SYNC_FILE_RANGE_WRITE);
                writebacks_running.fetch_sub(1, std::memory_order_acq_rel);
            }).detach();
        } catch (...) {
            writebacks_running.fetch_sub(1, std::memory_order_acq_rel);
        }
    } catch (...) {
        // Only a head start: the fsync writes the tiles all the same.
    }
#else
    (void)fd;
    (void)pending;
#endif
}

// Writes the pending extents into `fd`; their buffers are kept for the
// next puts with `keep`, and freed otherwise. Throws OsError.
void write_out(int fd, PendingTiles& pending, bool keep) {
    for (const auto& [at, bytes] : pending.extents) write_all_at(fd, bytes.data(), bytes.size(), at);
    if (keep) {
        start_writeback_of_finished_tiles(fd, pending);
        for (auto& [at, bytes] : pending.extents) {
            bytes.clear();
            pending.spare.push_back(std::move(bytes));
        }
    } else {
        pending.spare.clear();
        pending.spare.shrink_to_fit();
    }
    pending.extents.clear();
    pending.bytes = 0;
    pending.unpublished = false;
    pending.pinned.close();
}

// The tile file as a change made in place sees it: reads and writes go to
// the file, or, with pending tiles given, writes are held there and reads
// see them over the file's bytes. Throws OsError.
class TileIo {
public:
    TileIo(int fd, PendingTiles* pending) : fd_(fd), pending_(pending) {}
    int fd() const noexcept { return fd_; }

    void read(std::uint8_t* out, std::uint64_t n, std::uint64_t at) {
        const IoResult r = read_fully_at(fd_, out, n, at);
        if (r.error) throw OsError(r.error);
        if (!r.complete(n)) throw OsError(EIO);
        if (!pending_) return;
        for_each_overlap(n, at, [&](std::uint8_t* held, std::uint64_t offset, std::uint64_t length) {
            std::memcpy(out + offset, held, length);
        });
    }

    // Writes to the file; held extents the bytes overlap take them too, so
    // that writing those out later does not undo this write.
    void write(const std::uint8_t* bytes, std::uint64_t n, std::uint64_t at) {
        write_all_at(fd_, bytes, n, at);
        if (!pending_ || !n) return;
        pending_->unpublished = true;
        for_each_overlap(n, at, [&](std::uint8_t* held, std::uint64_t offset, std::uint64_t length) {
            std::memcpy(held, bytes + offset, length);
        });
    }

    // Where the held bytes of [at, at + n) are, for a box that covers that
    // stretch whole to be copied there (every byte of it, as some are
    // unset): none when writes go to the file. A stretch held anew gets
    // room for `room` bytes, what the puts to come are expected to join
    // to it.
    std::uint8_t* held_stretch(std::uint64_t n, std::uint64_t at, std::uint64_t room) {
        return pending_ && n ? hold(n, at, room) : nullptr;
    }

    // Where the held byte at `at` is; it must be held.
    std::uint8_t* held_at(std::uint64_t at) {
        auto it = std::prev(pending_->extents.upper_bound(at));
        return it->second.data() + (at - it->first);
    }

    bool holds_nothing() const noexcept { return !pending_ || pending_->extents.empty(); }

    // The tiles the held stretches lie in (see PendingTiles).
    void note_tiles(std::uint64_t start, std::uint64_t tile_bytes) noexcept {
        if (!pending_) return;
        pending_->tiles_start = start;
        pending_->tile_bytes = tile_bytes;
    }

private:
    // f(held bytes, their offset in [at, at + n), length) for each held
    // extent that overlaps that stretch.
    template <class F>
    void for_each_overlap(std::uint64_t n, std::uint64_t at, F&& f) {
        const std::uint64_t end = at + n;
        auto it = pending_->extents.upper_bound(at);
        if (it != pending_->extents.begin()) --it;
        for (; it != pending_->extents.end() && it->first < end; ++it) {
            const std::uint64_t from = std::max(at, it->first);
            const std::uint64_t to = std::min(end, it->first + it->second.size());
            if (from < to) f(it->second.data() + (from - it->first), from - at, to - from);
        }
    }

    // Makes the extents hold [at, at + n) (what was held stays and the rest
    // is unset, for the caller to set), and gives where it is held.
    std::uint8_t* hold(std::uint64_t n, std::uint64_t at, std::uint64_t room) {
        auto& extents = pending_->extents;
        const std::uint64_t end = at + n;
        // The first extent that overlaps or touches [at, end), and the end
        // of the run of those that do.
        auto first = extents.upper_bound(at);
        if (first != extents.begin() && std::prev(first)->first + std::prev(first)->second.size() >= at) --first;
        auto stop = first;
        std::uint64_t merged_end = end;
        while (stop != extents.end() && stop->first <= end) {
            merged_end = std::max(merged_end, stop->first + stop->second.size());
            ++stop;
        }
        std::uint8_t* out = nullptr;
        if (first == stop) {
            HeldBytes v = pending_->buffer();
            v.clear();
            v.grow(n, room);
            pending_->bytes += n;
            out = extents.emplace(at, std::move(v)).first->second.data();
        } else if (first->first <= at && std::next(first) == stop) {
            // The usual case: the next plane's stretch of a tile, right
            // after the stretches held for it.
            HeldBytes& v = first->second;
            const std::uint64_t size = merged_end - first->first;
            pending_->bytes += size - v.size();
            v.grow(size);
            out = v.data() + (at - first->first);
        } else {
            const std::uint64_t start = std::min(at, first->first);
            HeldBytes merged;
            merged.grow(merged_end - start);
            for (auto it = first; it != stop; ++it) {
                std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
                pending_->bytes -= it->second.size();
            }
            extents.erase(first, stop);
            pending_->bytes += merged.size();
            out = extents.emplace(start, std::move(merged)).first->second.data() + (at - start);
        }
        return out;
    }

private:
    int fd_;
    PendingTiles* pending_;
};

// The tile file writes of a change made in place, and the bytes they
// change: `run` is called with the tile data file open for reading and
// writing; throws OsError.
struct TileWrites {
    std::function<void(TileIo&)> run;
    std::uint64_t bytes = 0;
};

// The table as stored, read under the table's lock, and the sync record it
// was read under (none: the table had none).
struct StoredTable {
    std::shared_ptr<const Table> table;
    std::optional<TableSyncData> sync;
};

// Changes the raster (of `shape` and the element type) in its tiles in
// place, under the table's write lock as a flush writes: `plan` looks at
// the tile data of the table as it is under the lock (and the length of the
// file its cell lies in) and gives the writes, or none when it cannot. Only
// the tile file changes, so only it is made durable before the change is
// published in table.lock. False, with nothing written, when the table as
// it is under the lock does not allow it (the caller then takes another
// way). With `unsynced` given, the writes join the pending tiles of the
// table and are published only when those are written out: when they
// reach pending_limit, or with `flushing`. Pending tiles of the table are
// written out before any direct write. Throws ImageError.
//
// With `kept` given, the table read under the lock is kept there with the
// sync record it was read under (or the one this change published), and
// the next change takes it again while the record is still that one: no
// other writer has changed the table since, and reading and parsing its
// files again was most of a plane put's fixed cost.
bool change_tiles_in_place(WritableTable& edit, std::size_t column, DataType element,
                           std::span<const std::uint32_t> shape,
                           const std::function<std::optional<TileWrites>(const TsmFile&, std::int32_t& file_seqnr,
                                                                         std::uint64_t file_length)>& plan,
                           std::filesystem::path* unsynced = nullptr, bool flushing = false,
                           StoredTable* kept = nullptr) {
    if (!edit.lock_file || edit.lock_file->no_lock()) return false;
    // A statement of another thread between its read and its flush would
    // write its copy of the table over these tiles.
    const std::unique_lock<WriterGate> writers = edit.exclude_writers();
    std::optional<LockHold> hold;
    try {
        hold = edit.lock_file->acquire(true, 0);
    } catch (const Error& e) {
        throw ImageError::write(WriteTableError::storage(storage_error(edit.dir, e)));
    }
    if (!hold) return false;
    // The table as it is under the lock: another writer may have changed it.
    // No record at all is a state of its own: every writer leaves one.
    std::optional<TableSyncData> sync;
    bool sync_read = true;
    try {
        sync = edit.lock_file->get_info();
    } catch (const Error&) {
        sync_read = false;
    }
    std::shared_ptr<const Table> table;
    if (kept && kept->table && sync_read && kept->sync == sync) {
        table = kept->table;
    } else {
        if (kept) *kept = {};
        try {
            table = open_stored_table(edit.dir);
        } catch (const Error&) {
            return false;
        }
        if (kept && sync_read) *kept = {table, sync};
    }
    if (table->nrows() != 1 || edit.loaded_nrow() != std::optional<std::uint64_t>(1) || column >= table->desc().columns.size() ||
        table->desc().columns[column].data_type != element)
        return false;
    bool usable = false;
    try {
        usable = writable_in_place(*table, column, shape);
    } catch (const Error&) {
    }
    if (!usable) return false;
    const TsmFile& file = *std::get<ColumnSource::Tsm>(table->column_source(column).v).file;
    const TsmCube* cube = file.cube_of(0);
    if (!cube) return false;
    std::int32_t file_seqnr = cube->file_seqnr;
    std::uint64_t file_length = 0;
    bool found = false;
    for (const auto& [number, buffer] : file.tile_files())
        if (number == file_seqnr) {
            file_length = buffer.size();
            found = true;
        }
    if (!found) return false;
    std::optional<TileWrites> writes;
    try {
        writes = plan(file, file_seqnr, file_length);
    } catch (const TsmError&) {
        return false;
    }
    if (!writes) return false;
    const ColumnSet& set = table->table_dat().column_set;
    const std::uint32_t seq = set.columns.at(column).seq;
    std::size_t dm_index = 0;
    while (dm_index < set.data_managers.size() && set.data_managers[dm_index].seq != seq) ++dm_index;
    if (dm_index == set.data_managers.size()) return false;
    const fs::path tiles = edit.dir / fmt::format("table.f{}_TSM{}", seq, file_seqnr);
    const std::uint64_t rows = table->nrows();
    const auto columns = static_cast<std::int32_t>(std::min<std::size_t>(table->desc().columns.size(), INT32_MAX));
    const std::size_t managers = set.data_managers.size();
    table.reset();

    auto fail = [&](int err) -> bool {
        throw ImageError::write(WriteTableError::storage(fmt::format("{}: {}", text_of(tiles), os_error_text(err))));
    };
    bool publish = true;
    {
        // Readers of this process wait while the tiles change.
        const auto g = gate(edit.dir);
        std::unique_lock write_hold(*g);
        FileDescriptor fd = open_file(tiles, O_RDWR | O_NOFOLLOW);
        if (!fd) return fail(errno);
        const std::shared_ptr<PendingTiles> pending = pending_tiles_of(edit.dir, unsynced != nullptr);
        std::unique_lock<ForkSafeMutex> pending_hold;
        // Counted again however the change ends, under the table's mutex.
        struct Recount {
            PendingTiles* pending;
            ~Recount() {
                if (pending) recount(*pending);
            }
        };
        if (pending) pending_hold = std::unique_lock(pending->mutex);
        const Recount recount_after{pending.get()};
        if (pending) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return fail(errno);
            if (!pending->extents.empty() &&
                (pending->tiles != tiles || pending->tiles_dev != st.st_dev || pending->tiles_ino != st.st_ino)) {
                // The table was laid out anew by another writer: the
                // stretches held belong to a file that is gone.
                pending->extents.clear();
                pending->bytes = 0;
                pending->pinned.close();
                throw ImageError::other(text_of(edit.dir), "box puts held in memory were lost: the image's tile "
                                                           "file was replaced by another writer");
            }
            pending->tiles = tiles;
            pending->tiles_dev = st.st_dev;
            pending->tiles_ino = st.st_ino;
        }
        try {
            if (unsynced && !flushing && writes->bytes < pending_limit) {
                TileIo io(fd.get(), pending.get());
                writes->run(io);
                // Pixels written to the file at once are announced at once,
                // and what is held with them: readers elsewhere see them.
                publish = pending->bytes >= pending_limit || pending->unpublished;
                if (publish) write_out(fd.get(), *pending, true);
                if (!pending->extents.empty() && !pending->pinned)
                    pending->pinned = FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            } else {
                // What is held goes first: the direct writes are newer.
                publish = !flushing || (pending && (!pending->extents.empty() || pending->unpublished));
                if (pending) write_out(fd.get(), *pending, false);
                TileIo io(fd.get(), nullptr);
                writes->run(io);
            }
        } catch (const OsError& e) {
            fail(e.code());
        }
        if (!unsynced)
            if (const int err = fsync_descriptor(fd.get())) fail(err);
        if (const int err = fd.close_checked()) fail(err);
    }
    if (unsynced) *unsynced = tiles;
    if (!publish) {
        try {
            hold->release();
        } catch (const Error& e) {
            throw ImageError::write(WriteTableError::storage(storage_error(edit.dir, e)));
        }
        return true;
    }
    // Published only now that the tiles are durable, or at once when their
    // owner makes them durable later: the record only counts changes, and
    // the tiles stay where they were, so it names nothing a crash can lose.
    std::optional<DeferredSyncs> record_unsynced;
    if (unsynced) record_unsynced.emplace();
    SyncChange change;
    change.rows = rows;
    change.columns = columns;
    change.data_managers = managers;
    change.changed.push_back(dm_index);
    try {
        // The record read when the lock was taken: nobody else writes it
        // while the lock is held.
        const TableSyncData next = next_sync_record(sync, change);
        edit.lock_file->put_info(next);
        if (kept && kept->table) kept->sync = next;
        hold->release();
    } catch (const Error& e) {
        throw ImageError::write(WriteTableError::storage(storage_error(edit.dir, e)));
    }
    return true;
}

// Writes the whole raster (of the image's shape and element type) into its
// tiles in place, gathered straight from the raster's elements. False as
// change_tiles_in_place.
bool write_raster_in_place(WritableTable& edit, std::size_t column, DataType element,
                           const ArrayValue& raster) {
    return change_tiles_in_place(
        edit, column, element, raster.shape,
        [&](const TsmFile& file, std::int32_t& file_seqnr, std::uint64_t file_length) -> std::optional<TileWrites> {
            const auto bytes = raw_elements(raster, element, file.big_endian());
            if (!bytes) return std::nullopt;
            const std::uint64_t esize = tsm::element_size(element);
            const std::optional<CellPlace> place = file.cell_place(element, 0);
            if (!place) return std::nullopt;
            // The pieces of the cell in file order: (offset in the file,
            // offset in the cell, length), in bytes.
            struct Piece {
                std::uint64_t at, from, length;
            };
            std::vector<Piece> pieces;
            if (const auto* loc = std::get_if<TileLocation>(&*place)) {
                if (loc->length != bytes->size() || loc->file_seqnr != file_seqnr) return std::nullopt;
                pieces.push_back({loc->offset, 0, loc->length});
            } else {
                const auto& cell = std::get<TiledCell>(*place);
                if (cell.elements * esize != bytes->size() || cell.file_seqnr != file_seqnr) return std::nullopt;
                pieces.reserve(cell.runs.size());
                for (const TileRun& run : cell.runs)
                    pieces.push_back({cell.start + cell.tile_bytes * run.tile +
                                          esize * (cell.row_offset + run.offset_in_tile),
                                      esize * run.offset_in_cell, esize * run.length});
            }
            // Every piece inside the tile file and inside the raster.
            for (const Piece& p : pieces)
                if (p.from > bytes->size() || p.length > bytes->size() - p.from || p.at > file_length ||
                    p.length > file_length - p.at)
                    return std::nullopt;
            const std::uint64_t size = bytes->size();
            return TileWrites{[pieces = std::move(pieces), bytes = *bytes](TileIo& io) {
                const int fd = io.fd();
                std::vector<iovec> parts;
                parts.reserve(IOV_MAX);
                std::uint64_t batch_at = 0, batch_end = 0;
                for (const Piece& p : pieces) {
                    if (!parts.empty() && (p.at != batch_end || parts.size() == IOV_MAX))
                        write_vector_at(fd, parts, batch_at);
                    if (parts.empty()) batch_at = batch_end = p.at;
                    parts.push_back(iovec{const_cast<std::uint8_t*>(bytes.data() + p.from),
                                          static_cast<std::size_t>(p.length)});
                    batch_end += p.length;
                }
                if (!parts.empty()) write_vector_at(fd, parts, batch_at);
            }, size};
        });
}

// The box's elements (packed, first axis fastest: the NumPy order of the
// box) as bytes of `element` in the file's byte order.
std::vector<std::uint8_t> box_bytes(const ArrayValue& part, DataType element, bool big_endian) {
    const ArrayValue values = coerce_to(ArrayValue{part.shape, part.data}, element);
    std::vector<std::uint8_t> out;
    std::visit(
        [&]<class T>(const std::vector<T>& v) {
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                const auto* first = reinterpret_cast<const std::uint8_t*>(v.data());
                vornakel::reserve_large(out, v.size() * sizeof(T));
                out.insert(out.end(), first, first + v.size() * sizeof(T));
                if (big_endian == host_little_endian) swap_elements(out.data(), v.size(), sizeof(T));
            }
        },
        values.data);
    return out;
}

// Writes the box's elements into the stretches of the tiles it touches: a
// stretch that is all box is written from the box alone, any other is read,
// patched and written back. Stretches that follow one another in the file
// go out in one write.
void write_box_tiles(TileIo& io, const TsmBox& plan, std::span<const std::uint8_t> box) {
    const std::uint64_t esize = plan.element_size();
    const std::uint64_t step = plan.inc0() * esize;
    constexpr std::uint64_t batch_bytes = std::uint64_t{8} << 20;
    std::vector<std::uint8_t> pending;
    std::uint64_t pending_at = 0;
    auto flush_pending = [&] {
        if (!pending.empty()) io.write(pending.data(), pending.size(), pending_at);
        pending.clear();
    };
    auto copy_runs = [&](const TsmBox::Tile& tile, std::uint8_t* stretch) {
        plan.for_each_run(tile, [&](std::uint64_t at, std::uint64_t from, std::uint64_t count) {
            if (step == esize) {
                std::memcpy(stretch + at, box.data() + from, count * esize);
            } else {
                for (std::uint64_t i = 0; i < count; ++i)
                    std::memcpy(stretch + at + i * step, box.data() + from + i * esize, esize);
            }
        });
    };
    // Puts of boxes like this one that fit in what is held before it is
    // written out: a plane fill's next planes extend each stretch held, and
    // room for them from the start spares copying it at every doubling.
    // Only the first put after a write-out makes room, so that scattered
    // boxes never reserve more than the limit beyond what they hold.
    io.note_tiles(plan.tiles_start(), plan.tile_bytes());
    const std::uint64_t puts_held =
        io.holds_nothing() ? std::clamp<std::uint64_t>(pending_limit / std::max<std::uint64_t>(box.size(), 1), 1, 64) : 1;
    // Held stretches of tiles side by side along the first axis are filled
    // together, a run of each in turn: the box is then read in its own
    // order, as the memory's prefetching expects. Filled one tile after
    // another, every run began in another row of the box, and the put
    // waited on memory for most of its copying (half its time for a plane).
    struct RowTile {
        std::uint64_t offset;  // the stretch's place in the file
        std::uint64_t shift;   // its box offset past that of the row's first tile
        std::uint64_t bytes;   // the bytes of each of its runs
    };
    const auto& first_axis = plan.axes()[0];
    // Room for a whole row from the start: copying a row then needs no
    // memory, so that a put that fails part-way still gives every stretch
    // it held its pixels (held, they are written out later as they are).
    std::vector<RowTile> row;
    row.reserve(first_axis.size());
    std::vector<std::size_t> row_at(plan.axes().size());  // the row's first tile
    std::vector<std::uint8_t*> row_stretches;
    row_stretches.reserve(first_axis.size());
    auto copy_row = [&] {
        if (row.empty()) return;
        // Found only now: holding a later stretch may have moved the
        // extent an earlier one lies in.
        row_stretches.clear();
        for (const RowTile& t : row) row_stretches.push_back(io.held_at(t.offset));
        TsmBox::Tile first;
        first.at = row_at;
        plan.for_each_run(first, [&](std::uint64_t at, std::uint64_t from, std::uint64_t) {
            for (std::size_t i = 0; i < row.size(); ++i)
                std::memcpy(row_stretches[i] + at, box.data() + from + row[i].shift, row[i].bytes);
        });
        row.clear();
    };
    try {
        plan.for_each_tile([&](const TsmBox::Tile& tile) {
            if (!row.empty() && !std::equal(tile.at.begin() + 1, tile.at.end(), row_at.begin() + 1, row_at.end()))
                copy_row();
            // A stretch the box covers whole goes straight where it is held.
            if (tile.covered)
                if (std::uint8_t* held = io.held_stretch(tile.length, tile.offset, tile.length * puts_held)) {
                    if (step != esize) return copy_runs(tile, held);
                    if (row.empty()) std::copy(tile.at.begin(), tile.at.end(), row_at.begin());
                    const auto& a = first_axis[tile.at[0]];
                    row.push_back({tile.offset, (a.m_lo - first_axis[row_at[0]].m_lo) * esize,
                                   (a.m_hi - a.m_lo + 1) * esize});
                    return;
                }
            copy_row();
            if (!pending.empty() && (pending_at + pending.size() != tile.offset || pending.size() >= batch_bytes))
                flush_pending();
            if (pending.empty()) pending_at = tile.offset;
            const std::size_t base = pending.size();
            pending.resize(base + tile.length);
            std::uint8_t* stretch = pending.data() + base;
            if (!tile.covered) io.read(stretch, tile.length, tile.offset);
            copy_runs(tile, stretch);
        });
    } catch (...) {
        copy_row();
        throw;
    }
    copy_row();
    flush_pending();
}

// An image's table, opened under the locks any writer of it takes.
const LockOptions writer_locking{5, 0, LockMode::Default, false};

std::shared_ptr<const Table> open_for_writing(const fs::path& path) {
    try {
        return Table::open_with_lock(path, false, writer_locking);
    } catch (const Error& e) {
        throw ImageError::open(e);
    }
}

// The edit buffer over `table`, holding its rows as they stand.
WritableTable edit_over(const Table& table, const fs::path& path) {
    try {
        // The table.dat just read serves the edit buffer too, its description
        // shared until changed: a second read and parse of it was a fifth of
        // a box put's fixed cost.
        WritableTable edit =
            WritableTable::create_with_lock(absolute_dir(path), SharedTableDesc(table.shared_desc()),
                                            writer_locking, &table.table_dat(), table.nrows());
        edit.set_loaded_nrow(table.nrows());
        return edit;
    } catch (const Error& e) {
        throw ImageError::open(e);
    }
}

// The raster: the first array column (the column count when none is).
std::size_t raster_column(const Table& table) {
    const auto& columns = table.desc().columns;
    std::size_t column = 0;
    while (column < columns.size() && !columns[column].kind.is_array()) ++column;
    return column;
}

}  // namespace

void put_data(const fs::path& path, ArrayValue array) {
    const std::string name = text_of(path);
    flush_box_puts(path);
    SharedTable::flush_edits_at(path);
    // Under the table's locks as any writer: another process may have the
    // image open, and then its files are written in place, not replaced.
    std::optional<WritableTable> edit;
    std::size_t column = 0;
    DataType element = DataType::Float;
    {
        const auto table = open_for_writing(path);
        edit.emplace(edit_over(*table, path));
        column = raster_column(*table);
        const auto& columns = table->desc().columns;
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
    ArrayValue raster = coerce_to(std::move(array), element);
    if (write_raster_in_place(*edit, column, element, raster)) return;
    put_cell(*edit, column, std::move(raster));
    flush(*edit);
}

namespace {

// An image table whose raster (its one row, Float or Double, tiled) can be
// changed in its tiles, opened for that.
struct TiledRaster {
    WritableTable edit;
    std::size_t column;
    DataType element;
    std::vector<std::uint32_t> shape;
};

std::optional<TiledRaster> tiled_raster(const fs::path& path) {
    const auto table = open_for_writing(path);
    if (table->nrows() != 1) return std::nullopt;
    const std::size_t column = raster_column(*table);
    const auto& columns = table->desc().columns;
    if (column == columns.size()) return std::nullopt;
    const DataType element = columns[column].data_type;
    if (element != DataType::Float && element != DataType::Double) return std::nullopt;
    auto shape = CasaImage::tiled_shape(*table, column, 0);
    if (!shape) return std::nullopt;
    return TiledRaster{edit_over(*table, path), column, element, std::move(*shape)};
}

}  // namespace

struct KeptTable::State {
    std::optional<TiledRaster> raster;  // none: opened afresh at the next put
    StoredTable stored;

    void forget() noexcept {
        raster.reset();
        stored = {};
    }
};

KeptTable::KeptTable() = default;
KeptTable::~KeptTable() = default;
KeptTable::KeptTable(KeptTable&&) noexcept = default;
KeptTable& KeptTable::operator=(KeptTable&&) noexcept = default;

KeptTable::State& KeptTable::state() {
    if (!state_) state_ = std::make_unique<State>();
    return *state_;
}

namespace {

// put_box_elements into `raster`, the box given by its axes (casacore
// order).
bool put_box_into(TiledRaster& raster, std::span<const BoxAxis> axes, const ArrayValue* part,
                  std::optional<std::span<const std::uint8_t>> floats, fs::path* unsynced, StoredTable* kept) {
    const DataType element = raster.element;
    return change_tiles_in_place(
        raster.edit, raster.column, element, raster.shape,
        [&](const TsmFile& file, std::int32_t& file_seqnr, std::uint64_t file_length) -> std::optional<TileWrites> {
            auto plan = file.box_plan(element, 0, axes);
            if (!plan || plan->file_seqnr() != file_seqnr) return std::nullopt;
            // The plan checked every tile against the mapped file; the file
            // under the lock is the same length or the plan is not used.
            if (file.tile_files().at(plan->file_index()).second.size() != file_length) return std::nullopt;
            // Elements already of the raster's type and byte order are
            // written from the array itself: a box is as large as a plane.
            if (floats && (element != DataType::Float || file.big_endian() != !host_little_endian))
                return std::nullopt;
            if (const auto raw = floats ? floats : raw_elements(*part, element, file.big_endian())) {
                if (raw->size() != plan->box_bytes()) return std::nullopt;
                const std::uint64_t size = raw->size();
                return TileWrites{[plan = std::move(*plan), raw = *raw](TileIo& io) { write_box_tiles(io, plan, raw); },
                                  size};
            }
            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(box_bytes(*part, element, file.big_endian()));
            if (bytes->size() != plan->box_bytes()) return std::nullopt;
            const std::uint64_t size = bytes->size();
            return TileWrites{[plan = std::move(*plan), bytes](TileIo& io) { write_box_tiles(io, plan, *bytes); },
                              size};
        },
        unsynced, false, kept);
}

// put_box_data of `part`, or, with `floats` given instead, of Float
// elements in the machine's byte order (false when the raster does not
// keep them so).
bool put_box_elements(const fs::path& path, const Box& box, const ArrayValue* part,
                      std::optional<std::span<const std::uint8_t>> floats, fs::path* unsynced, KeptTable* keep) {
    std::vector<BoxAxis> axes;
    for (std::size_t k = box.first.size(); k-- > 0;) {
        if (box.first[k] < 0 || box.last[k] < box.first[k] || box.inc[k] < 1) return false;
        axes.push_back({static_cast<std::uint64_t>(box.first[k]), static_cast<std::uint64_t>(box.last[k]),
                        static_cast<std::uint64_t>(box.inc[k])});
    }
    // Edits made through a table object of this process come first (they
    // were made first); their flush changes the sync record, so a kept
    // table is read again.
    SharedTable::flush_edits_at(path);
    KeptTable::State* kept = keep ? &keep->state() : nullptr;
    // A table made anew at the path has a table.lock of its own.
    if (kept && kept->raster && !kept->raster->edit.lock_file->is_current()) kept->forget();
    auto put = [&](TiledRaster& raster, StoredTable* stored) {
        if (raster.shape.size() != box.first.size() || (floats && raster.element != DataType::Float)) return false;
        return put_box_into(raster, axes, part, floats, unsynced, stored);
    };
    try {
        if (kept && kept->raster) {
            if (put(*kept->raster, &kept->stored)) return true;
            // What was kept may no longer fit the table: it is opened afresh.
            kept->forget();
        }
        std::optional<TiledRaster> raster = tiled_raster(path);
        if (!raster) return false;
        if (!kept) return put(*raster, nullptr);
        kept->raster = std::move(raster);
        return put(*kept->raster, &kept->stored);
    } catch (...) {
        if (kept) kept->forget();
        throw;
    }
}

}  // namespace

bool put_box_data(const fs::path& path, const Box& box, const ArrayValue& part, fs::path* unsynced, KeptTable* kept) {
    check_storable(part);
    if (part.shape != box.shape()) throw ImageError::putdata_shape(part.shape, box.shape());
    return put_box_elements(path, box, &part, std::nullopt, unsynced, kept);
}

bool put_box_floats(const fs::path& path, const Box& box, std::span<const float> part, fs::path* unsynced,
                    KeptTable* kept) {
    std::uint64_t n = 1;
    for (std::uint32_t c : box.shape()) n *= c;
    if (n != part.size()) return false;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size_bytes());
    return put_box_elements(path, box, nullptr, bytes, unsynced, kept);
}

void flush_box_puts(const fs::path& path) {
    if (!pending_registry_used.load(std::memory_order_acquire)) return;
    const fs::path dir = absolute_dir(path);
    const auto pending = pending_tiles_of(dir, false);
    if (!pending) return;
    {
        std::lock_guard g(pending->mutex);
        if (pending->extents.empty() && !pending->unpublished) {
            // Nothing held or unannounced, and nothing kept for puts to come.
            pending->spare.clear();
            pending->spare.shrink_to_fit();
            return;
        }
    }
    std::optional<TiledRaster> raster;
    try {
        raster = tiled_raster(dir);
    } catch (const ImageError&) {
        // The table is gone or cannot be opened: what is held is let go
        // below, reported once.
    }
    fs::path tiles;
    bool usable = false;
    if (raster)
        usable = change_tiles_in_place(
            raster->edit, raster->column, raster->element, raster->shape,
            [](const TsmFile&, std::int32_t&, std::uint64_t) -> std::optional<TileWrites> {
                return TileWrites{[](TileIo&) {}, 0};
            },
            &tiles, true);
    if (!usable) {
        std::lock_guard g(pending->mutex);
        pending->extents.clear();
        pending->bytes = 0;
        pending->unpublished = false;
        pending->pinned.close();
        recount(*pending);
        throw ImageError::other(text_of(dir), "box puts held in memory were lost: the image's raster can no "
                                              "longer be written in place");
    }
}

void sync_tile_files(std::span<const fs::path> files) {
    int first_error = 0;
    fs::path failed;
    // Box puts still held in memory go to their files first.
    std::optional<ImageError> unflushed;
    for (const fs::path& f : files) {
        try {
            flush_box_puts(f.parent_path());
        } catch (const ImageError& e) {
            if (!unflushed) unflushed = e;
        }
    }
    for (const fs::path& f : files) {
        // A file removed since (the image replaced) has nothing left to keep.
        FileDescriptor fd = open_file(f, O_RDONLY | O_NOFOLLOW);
        int err = fd ? fsync_descriptor(fd.get()) : (errno == ENOENT ? 0 : errno);
        if (fd && !err) err = fd.close_checked();
        if (err && !first_error) {
            first_error = err;
            failed = f;
        }
    }
    if (unflushed) throw *unflushed;
    if (first_error)
        throw ImageError::write(WriteTableError::storage(fmt::format("{}: {}", text_of(failed), os_error_text(first_error))));
}

}  // namespace vornakel::images
