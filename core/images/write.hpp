#pragma once
// Writing image tables: a new table with a zero-filled raster, the raster of
// an existing one replaced, and the Float rounding of rasters.
//
// An image table is a table directory with one row whose one Float array
// cell ("map", TiledShapeStMan, tiled by image_tile_shape) holds the raster, the table keywords
// "coords", "imageinfo", "units", "miscinfo" and "logtable" (an empty log
// subtable inside the directory), and a "table.info" file naming it an image.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/coordsys.hpp"
#include "core/images/image.hpp"
#include "core/storage/types.hpp"

namespace vornakel::images {

struct Box;

// What the box puts of one image object keep from one put to the next: the
// image's table as they opened it, taken again while table.lock is the file
// it was opened with and its sync record shows that no other writer has
// changed the table since. Empty until the first put.
class KeptTable {
public:
    KeptTable();
    ~KeptTable();
    KeptTable(KeptTable&&) noexcept;
    KeptTable& operator=(KeptTable&&) noexcept;

    struct State;
    State& state();

private:
    std::unique_ptr<State> state_;
};

// A new image table at `path` (absolute and normalised) of the NumPy-order
// `shape`, holding zeros. What is at `path` is replaced only when it is an
// image or table directory (a directory holding a regular "table.dat") or an
// empty directory, and never when it is the working directory or one of its
// parents or a symbolic link. Throws ImageError.
void create_casa_image(const std::filesystem::path& path, std::span<const std::uint64_t> shape,
                       const CoordinateSystem& cs, const ImageMeta& meta);
// The same with `raster` stored in place of the zeros: a Float array of
// `shape` (as coerce_float gives).
void create_casa_image(const std::filesystem::path& path, std::span<const std::uint64_t> shape,
                       const CoordinateSystem& cs, const ImageMeta& meta, ArrayValue raster);

// A copy of the image table in `source` at `target` (absolute and
// normalised, replaced under the rules of create_casa_image): the directory
// copied file for file, so that what the table holds beside the raster (the
// mask subtables and the keywords naming them, the log table, any other
// subtable or keyword) comes along byte for byte. Nothing is done when
// `target` is `source`; a target inside the source, or one that holds the
// source, is refused before anything is removed. Throws ImageError.
void copy_casa_image(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces the raster of the image table at `path` by `array` (shape in
// NumPy order, any numeric kind), rounded to the raster's element type
// (Float, or Double for a Double image). The bytes go into the existing
// tile data file in place, so the storage manager, its layout and every
// file stay (another process reading the image keeps its files); a raster
// of another shape, and one whose storage cannot take it in place, are
// refused before anything is written. Throws ImageError.
void put_data(const std::filesystem::path& path, ArrayValue array);

// Stores `part` (any numeric kind, of the box's shape) into `box` of the
// raster of the image table at `path`, rounded to the raster's element
// type, in place under the table's locks: only the tiles the box touches
// change, and of each only the stretch from the box's first element in it
// to its last, read first unless the box covers all of it. False, with
// nothing written, when the raster's storage does not allow that (the
// caller then stores the whole raster). The tile file is made durable
// before the change is published, or, with `unsynced` given, left to the
// caller: the change is published at once (the page cache holds it for
// every process), the tile file's path is stored there, and the caller
// passes it to sync_tile_files when it closes or flushes the image, as a
// table defers its writes to its flush. Throws ImageError.
// With `kept` given, the table is taken from there when it may, and kept
// there for the next put.
bool put_box_data(const std::filesystem::path& path, const Box& box, const ArrayValue& part,
                  std::filesystem::path* unsynced = nullptr, KeptTable* kept = nullptr);

// Box puts given `unsynced` may be held in memory, joined with the
// stretches of later puts, until enough are held to write them in long
// runs; they are published when written. flush_box_puts writes and
// publishes what is held for the image table at `path`; every read of an
// image table in this process, its copy and a whole put call it first.
// Throws ImageError.
void flush_box_puts(const std::filesystem::path& path);

// put_box_data of Float elements in the machine's byte order, `part`
// holding the box's elements (packed, NumPy order): false, with nothing
// written, also when the raster does not keep Float elements in that order
// (the caller then takes put_box_data).
bool put_box_floats(const std::filesystem::path& path, const Box& box, std::span<const float> part,
                    std::filesystem::path* unsynced = nullptr, KeptTable* kept = nullptr);

// fsync of each of `files` (tile files box puts left unsynced), after the
// box puts held for their tables are written; a file no longer there is
// skipped. Every file is tried; the first failure is thrown afterwards as
// ImageError.
void sync_tile_files(std::span<const std::filesystem::path> files);

// The tile shape of the raster of a new image of `shape` (casacore order,
// fastest axis first), as casacore tiles its own images: about 32768
// pixels a tile, axes shorter than their share whole, the others cut as
// evenly as their lengths allow (2048 x 2048 gives 256 x 128; a stack of 8
// planes of 2048 x 2048 gives 64 x 64 x 8).
std::vector<std::int64_t> image_tile_shape(std::span<const std::uint64_t> shape);

// Numeric arrays as Float, each element rounded to the nearest Float (ties
// to even, beyond the range to infinity); Bool, Complex, DComplex and String
// arrays come back unchanged.
ArrayValue coerce_float(ArrayValue array);

// The checks before a raster is stored into an image of `image_shape`
// (NumPy order): the shape first (PutdataShape), then the element kind
// (PutdataType for Bool, Complex, DComplex and String). Throws ImageError.
void check_raster(const ArrayValue& array, std::span<const std::uint64_t> image_shape);
// The element kind check alone: PutdataType for Bool, Complex, DComplex and
// String arrays.
void check_storable(const ArrayValue& array);

// The table descriptions of an image table of the NumPy-order `shape` and of
// its log subtable, as the JSON text the description reader takes.
std::string raster_desc_json(std::span<const std::uint64_t> shape);
std::string_view logtable_desc_json();

// Whether something is at `path`, following symbolic links.
bool exists_at(const std::filesystem::path& path);

}  // namespace vornakel::images
