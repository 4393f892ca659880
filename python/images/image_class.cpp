// The Python class `image`: opening an image table or a FITS file, or
// creating an image table; reading its raster, coordinates and metadata;
// writing the raster, saving as an image table or a FITS file, and
// regridding into an image held in memory.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fork_renew.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_exit.hpp"
#include "core/images/box.hpp"
#include "core/images/fits_write.hpp"
#include "core/images/regrid.hpp"
#include "core/images/write.hpp"
#include "core/table/table.hpp"
#include "python/binding/constructor.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/heap_type.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/convert/claims.hpp"
#include "python/convert/dtypes.hpp"
#include "python/convert/to_python.hpp"
#include "python/convert/to_record.hpp"
#include "python/images/images.hpp"
#include "python/tables/gil.hpp"

namespace vornakel::py::images {

namespace {

PyTypeObject* image_type = nullptr;  // the class, kept for the process

ImageObject& self_of(PyObject* self) { return held<ImageObject>(self); }

// Every tile file of the process that box puts left unsynced, once for each
// image object that wrote it: what the exit hook makes durable.
std::mutex pending_mutex;
const bool pending_renewed = (renew_in_forked_child(pending_mutex), true);
std::multiset<std::filesystem::path> pending;

void note_unsynced(ImageObject& o, const std::filesystem::path& tiles) {
    if (std::find(o.unsynced.begin(), o.unsynced.end(), tiles) != o.unsynced.end()) return;
    o.unsynced.push_back(tiles);
    std::lock_guard g(pending_mutex);
    pending.insert(tiles);
}

// Makes the object's unsynced tile files durable (GIL released) and forgets
// them. Throws ImageError.
void sync_unsynced(ImageObject& o) {
    if (o.unsynced.empty()) return;
    std::vector<std::filesystem::path> files = std::move(o.unsynced);
    o.unsynced.clear();
    {
        std::lock_guard g(pending_mutex);
        for (const auto& f : files)
            if (auto it = pending.find(f); it != pending.end()) pending.erase(it);
    }
    tables::without_gil([&] { vornakel::images::sync_tile_files(files); });
}

// The box puts' held tiles are written and their files made durable when
// their image goes, as a table's edits at its close. Nobody called for
// this, so a failure is shown as Python shows one in a __del__: puts that
// never reached the files must not go unnoticed.
void image_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    ImageObject& o = self_of(self);
    if (!o.unsynced.empty() && !Py_IsFinalizing()) {
        PyObject *pending_type, *pending_value, *pending_tb;
        PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
        try {
            sync_unsynced(o);
        } catch (const ThreadExit&) {
            throw;
        } catch (...) {
            set_python_error_from_current();
            // Named by its path: the object itself, at a count of none,
            // would be freed again by a reference taken to show it.
            PyObject* where = PyUnicode_FromFormat("the image %s as it went", o.name.c_str());
            PyErr_WriteUnraisable(where);
            Py_XDECREF(where);
        }
        PyErr_Restore(pending_type, pending_value, pending_tb);
    }
    o.~ImageObject();
    type->tp_free(self);
    Py_DECREF(type);
}

inline constexpr FunctionDef sync_pending_def{
    "_sync_pending", "",
    "Makes the tiles written by box puts of images still open durable (registered with atexit)."};
Ref sync_pending(PyObject*) {
    std::vector<std::filesystem::path> files;
    {
        std::lock_guard g(pending_mutex);
        files.assign(pending.begin(), pending.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
    }
    tables::without_gil([&] { vornakel::images::sync_tile_files(files); });
    return Ref::borrow(Py_None);
}

// The image's path: a str, or the str an os.PathLike object gives.
std::string path_text(PyObject* name) {
    if (PyUnicode_Check(name)) return std::string(utf8_view(name));
    Ref path = Ref::check(PyObject_CallMethod(name, "__fspath__", nullptr));
    if (!PyUnicode_Check(path.get()))
        raise_type_error(fmt::format("expected str from __fspath__(), not {}", type_name(path.get())));
    return std::string(utf8_view(path.get()));
}

Ref float_tuple_object(const std::vector<double>& values) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Ref::check(PyFloat_FromDouble(values[i])).release());
    return t;
}

// The raster as a NumPy array of its shape; numeric elements move into the
// array without a copy.
Ref raster_array(ArrayValue raster) {
    std::vector<npy_intp> shape(raster.shape.begin(), raster.shape.end());
    return std::visit(
        [&]<class T>(std::vector<T>& elements) -> Ref {
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return array_to_ndarray(raster, ArrayOrder::Cell);
            } else {
                ensure_numpy();
                return reshape_from(std::move(elements), shape);
            }
        },
        raster.data);
}

// A raster read straight into a new NumPy array: the array's type and
// shape; for an image table, the table the read is planned for.
struct DirectPlan {
    int typenum = 0;
    std::vector<npy_intp> shape;
    std::shared_ptr<const vornakel::Table> table;
};

// Under the image's lock.
std::optional<DirectPlan> plan_direct(const Image& image) {
    DirectPlan plan;
    plan.shape.assign(image.shape().begin(), image.shape().end());
    if (const auto* casa = std::get_if<vornakel::images::CasaImage>(&image.kind())) {
        const DataType type = casa->element_type();
        if (type == DataType::Float) plan.typenum = numpy_typenum_of<float>();
        else if (type == DataType::Double) plan.typenum = numpy_typenum_of<double>();
        else return std::nullopt;
        plan.table = casa->table;
        return plan;
    }
    const auto* info = std::get_if<vornakel::images::FitsImageInfo>(&image.kind());
    if (!info) return std::nullopt;
    const auto& fits = info->image;
    plan.typenum = fits.raster_type() == DataType::ArrayFloat ? numpy_typenum_of<float>() : numpy_typenum_of<double>();
    return plan;
}

// Under the image's lock; false when the image is no longer the one planned
// for, or its raster cannot be read straight (getdata then reads it).
bool fill_direct(const Image& image, const DirectPlan& plan, std::span<std::uint8_t> out) {
    using vornakel::images::ImageError;
    if (plan.table) {
        const auto* casa = std::get_if<vornakel::images::CasaImage>(&image.kind());
        if (!casa || casa->table != plan.table) return false;
        return casa->read_into(out);
    }
    const auto* fits = std::get_if<vornakel::images::FitsImageInfo>(&image.kind());
    if (!fits) return false;
    try {
        fits->image.decode_into(out);
    } catch (const vornakel::images::FitsError& e) {
        throw ImageError::fits(e);
    }
    return true;
}

// The elements of a NumPy array of element type E in row-major order; a
// C-contiguous block is copied in one piece.
template <class E>
std::vector<E> array_elements(PyArrayObject* a) {
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    if constexpr (!std::is_same_v<E, bool>) {
        if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
            // Copied into memory that is not zeroed first: a raster is
            // large, and each pass over it costs as much as the copy.
            std::vector<E> out;
            vornakel::reserve_large(out, n);
            const E* first = static_cast<const E*>(PyArray_DATA(a));
            out.insert(out.end(), first, first + n);
            return out;
        }
    }
    std::vector<E> out = vornakel::large_vector<E>(n);
    std::size_t i = 0;
    for_each_element(a, [&](const char* p) {
        if constexpr (std::is_same_v<E, bool>) out[i++] = read_element<std::uint8_t>(p) != 0;
        else out[i++] = read_element<E>(p);
    });
    return out;
}

// A NumPy array as an array value of its own element kind, shape in NumPy
// order; none for element types an image cannot take apart from the rest.
std::optional<ArrayValue> numpy_raster(PyArrayObject* a) {
    std::vector<std::uint32_t> shape;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        const npy_intp d = PyArray_DIM(a, k);
        if (d > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max()))
            raise_value_error(fmt::format("array axis of length {} is too long", d));
        shape.push_back(static_cast<std::uint32_t>(d));
    }
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putdata");
    auto as = [&]<class E>(E) { return ArrayValue{std::move(shape), array_elements<E>(a)}; };
    std::optional<ArrayValue> out;
    with_numpy_element<takes_values>(a, [&]<class E>(E) { out = as(E{}); });
    return out;
}

// The array putdata stores. A NumPy array keeps its element type, so that
// 64-bit integers and small integer types reach the Float rounding whole
// and complex data is refused by name; anything else goes through the
// value conversion.
ArrayValue raster_value(PyObject* data) {
    if (is_ndarray(data))
        if (auto v = numpy_raster(reinterpret_cast<PyArrayObject*>(data))) return std::move(*v);
    RecordValue value = pyobject_to_record(data, ArrayOrder::Cell);
    auto* array = value.if_<ArrayValue>();
    if (!array) raise_value_error("putdata expects an array");
    return std::move(*array);
}

// The raster as Image::getdata gives it, Float and Double rasters read
// straight into a fresh vector. Under the image's lock.
ArrayValue fast_raster(const Image& image) {
    const auto plan = plan_direct(image);
    auto read = [&]<class T>(T) -> std::optional<ArrayValue> {
        std::vector<std::uint32_t> shape;
        std::size_t n = 1;
        for (npy_intp length : plan->shape) {
            if (length < 0 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
            shape.push_back(static_cast<std::uint32_t>(length));
            n *= static_cast<std::size_t>(length);
        }
        std::vector<T> elements = vornakel::large_vector<T>(n);
        const std::span<std::uint8_t> out{reinterpret_cast<std::uint8_t*>(elements.data()), n * sizeof(T)};
        if (!tables::without_gil([&] { return fill_direct(image, *plan, out); })) return std::nullopt;
        return ArrayValue{std::move(shape), std::move(elements)};
    };
    std::optional<ArrayValue> raster;
    if (plan && plan->typenum == numpy_typenum_of<float>()) raster = read(float{});
    else if (plan && plan->typenum == numpy_typenum_of<double>()) raster = read(double{});
    if (raster) return std::move(*raster);
    // Box puts still held are written first, under the table's locks.
    return tables::without_gil([&] { return image.getdata(); });
}

// Raster arrays start on a cache line. NumPy's own allocator leaves data
// 16 bytes into a line, so every tile row copied into a raster would begin
// and end in a line shared with its neighbour, and the streamed stores of
// those lines go out as partial writes: a third of the read's time. The
// array still owns its memory, freed through the same handler.
constexpr std::size_t raster_alignment = 64;

// Blocks come from malloc with room to move the start onto a line; the
// block's own start and the size asked for sit just below the aligned
// start. malloc (not posix_memalign) keeps a freed raster's memory for the
// next one, as NumPy's allocator does: fresh pages cost a fault each.
struct AlignedHead {
    void* block;
    std::size_t size;
};
constexpr std::size_t aligned_extra = raster_alignment + sizeof(AlignedHead);

AlignedHead& head_of(void* p) noexcept { return *(static_cast<AlignedHead*>(p) - 1); }

void* aligned_malloc(void*, std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() - aligned_extra) return nullptr;
    void* block = std::malloc(size + aligned_extra);
    if (!block) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(block) + sizeof(AlignedHead);
    void* p = reinterpret_cast<void*>((start + raster_alignment - 1) & ~std::uintptr_t{raster_alignment - 1});
    head_of(p) = AlignedHead{block, size};
    // As NumPy does for its large arrays: fewer page faults on first touch.
    if (size >= (std::size_t{4} << 20)) advise_huge_pages(p, size);
    return p;
}
void* aligned_calloc(void* ctx, std::size_t n, std::size_t elsize) noexcept {
    if (elsize && n > std::numeric_limits<std::size_t>::max() / elsize) return nullptr;
    void* p = aligned_malloc(ctx, n * elsize);
    if (p) std::memset(p, 0, n * elsize);
    return p;
}
void aligned_free(void*, void* p, std::size_t) noexcept {
    if (p) std::free(head_of(p).block);
}
void* aligned_realloc(void* ctx, void* p, std::size_t size) noexcept {
    if (!p) return aligned_malloc(ctx, size);
    void* q = aligned_malloc(ctx, size);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(size, head_of(p).size));
    aligned_free(ctx, p, 0);
    return q;
}

PyDataMem_Handler aligned_handler = {
    "vornakel_line_aligned", 1, {nullptr, aligned_malloc, aligned_calloc, aligned_realloc, aligned_free}};

// An uninitialised C-order array whose data starts on a cache line.
Ref empty_line_aligned(int nd, npy_intp* dims, int typenum) {
    ensure_numpy();
    static PyObject* handler = nullptr;  // kept for the process: arrays refer to it
    if (!handler) handler = Ref::check(PyCapsule_New(&aligned_handler, "mem_handler", nullptr)).release();
    Ref previous = Ref::check(PyDataMem_SetHandler(handler));
    PyObject* made = PyArray_EMPTY(nd, dims, typenum, 0);
    Ref ours = Ref::steal(PyDataMem_SetHandler(previous.get()));
    if (!made || !ours) {
        Py_XDECREF(made);
        throw_python_error();
    }
    return Ref::steal(made);
}

// ---------------------------------------------------------------- constructor

inline constexpr FunctionDef image_def{"image", "imagename=None, shape=None, coordsys=None, overwrite=True",
                                       "python-casacore's image object: an image table or a FITS file."};

// A list of non-negative integers, or none for None.
std::optional<std::vector<std::uint64_t>> lengths_or_none(const Args& a, std::string_view function,
                                                          std::string_view name) {
    const auto values = a.i64_sequence_or_none(name);
    if (!values) return std::nullopt;
    if (std::any_of(values->begin(), values->end(), [](std::int64_t v) { return v < 0; }))
        raise(PyExc_OverflowError, fmt::format("{}() argument '{}' must hold non-negative integers", function, name));
    return std::vector<std::uint64_t>(values->begin(), values->end());
}

Ref make_image(PyTypeObject* type, Args& a) {
    const auto shape = lengths_or_none(a, "image", "shape");
    const bool overwrite = a.flag("overwrite");
    if (a.is_none("imagename")) raise_value_error("image() needs a path (or imagename= + shape=)");
    const std::filesystem::path path = absolute_dir(path_text(a.get("imagename")));
    const std::string name = lossy_utf8(path.native());
    if (!shape) return make_instance<ImageObject>(type, Image::open(path), name);

    if (!overwrite && vornakel::images::exists_at(path))
        raise(PyExc_RuntimeError, fmt::format("file {} already exists and should not be overwritten", name));
    CoordinateSystem cs;
    if (a.is_none("coordsys")) {
        cs = CoordinateSystem::default_for(*shape);
    } else {
        CoordinatesObject& given = coordinates_of(a.get("coordsys"), "image", "coordsys");
        auto lock = read_lock(given.lock);
        cs = given.cs;
    }
    vornakel::images::create_casa_image(path, *shape, cs, {});
    return make_instance<ImageObject>(type, Image::open(path), name);
}

// ---------------------------------------------------------------- methods

// The box read from the tiles it touches straight into a new NumPy array;
// null when the image's raster cannot be read that way.
Ref box_direct(ImageObject& o, const vornakel::images::Box& box) {
    std::optional<DirectPlan> plan;
    {
        auto lock = read_lock(o.lock);
        plan = plan_direct(o.image);
    }
    if (!plan || !plan->table) return {};
    std::vector<npy_intp> shape;
    for (std::uint32_t n : box.shape()) shape.push_back(static_cast<npy_intp>(n));
    Ref array = empty_line_aligned(static_cast<int>(shape.size()), shape.data(), plan->typenum);
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                      static_cast<std::size_t>(PyArray_NBYTES(a)));
    auto lock = read_lock(o.lock);
    const auto* casa = std::get_if<vornakel::images::CasaImage>(&o.image.kind());
    if (!casa || casa->table != plan->table) return {};
    if (!tables::without_gil([&] { return casa->read_box_into(box, out); })) return {};
    return array;
}

inline constexpr FunctionDef getdata_def{
    "getdata", "$self, blc=None, trc=None, inc=None",
    "The raster, or the box from blc to trc (inclusive) in steps of inc, as a NumPy array; corners and steps are "
    "lists, tuples or arrays in NumPy axis order, a missing entry taking the whole axis."};
Ref getdata(PyObject* self, Args& a) {
    ImageObject& o = self_of(self);
    const auto blc = a.i64_sequence_or_none("blc"), trc = a.i64_sequence_or_none("trc");
    const auto inc = a.i64_sequence_or_none("inc");
    if (blc || trc || inc) {
        namespace im = vornakel::images;
        const im::Box box = im::image_box(o.shape, blc.value_or(std::vector<std::int64_t>{}),
                                          trc.value_or(std::vector<std::int64_t>{}),
                                          inc.value_or(std::vector<std::int64_t>{}));
        if (Ref array = box_direct(o, box)) return array;
        ArrayValue part;
        {
            auto lock = read_lock(o.lock);
            part = im::cut_box(fast_raster(o.image), box);
        }
        return raster_array(std::move(part));
    }
    std::optional<DirectPlan> plan;
    {
        auto lock = read_lock(o.lock);
        plan = plan_direct(o.image);
    }
    if (plan) {
        // Made before the lock is taken again: allocating may run Python code.
        Ref array = empty_line_aligned(static_cast<int>(plan->shape.size()), plan->shape.data(), plan->typenum);
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                          static_cast<std::size_t>(PyArray_NBYTES(a)));
        bool filled;
        {
            auto lock = read_lock(o.lock);
            filled = tables::without_gil([&] { return fill_direct(o.image, *plan, out); });
        }
        if (filled) return array;
    }
    ArrayValue raster;
    {
        auto lock = read_lock(o.lock);
        raster = tables::without_gil([&] { return o.image.getdata(); });
    }
    return raster_array(std::move(raster));
}

inline constexpr FunctionDef coordinates_def{"coordinates", "$self",
                                             "A copy of the image's coordinate system as a coordinates object."};
Ref coordinates(PyObject* self) {
    ImageObject& o = self_of(self);
    CoordinateSystem cs;
    {
        auto lock = read_lock(o.lock);
        cs = o.image.coordinates();
    }
    return wrap_coordinates(std::move(cs));
}

// toworld and topixel: NumPy order outside, casacore order inside.
// The vector is converted before the lock is taken: a list, a tuple or a
// NumPy array alike.
template <std::vector<double> (CoordinateSystem::*Convert)(std::span<const double>) const>
Ref convert(PyObject* self, Args& a, std::string_view argument) {
    std::vector<double> in = a.f64_sequence(argument);
    std::reverse(in.begin(), in.end());
    ImageObject& o = self_of(self);
    std::vector<double> out;
    {
        auto lock = read_lock(o.lock);
        out = (o.image.coordinates().*Convert)(in);
    }
    std::reverse(out.begin(), out.end());
    return float_tuple_object(out);
}

inline constexpr FunctionDef toworld_def{
    "toworld", "$self, pixel",
    "World coordinates (a tuple) of a pixel position (a list, tuple or array), in NumPy axis order."};
Ref toworld(PyObject* self, Args& a) { return convert<&CoordinateSystem::to_world>(self, a, "pixel"); }

inline constexpr FunctionDef topixel_def{
    "topixel", "$self, world",
    "Pixel position (a tuple) of world coordinates (a list, tuple or array), in NumPy axis order."};
Ref topixel(PyObject* self, Args& a) { return convert<&CoordinateSystem::to_pixel>(self, a, "world"); }

template <TableRecord (Image::*Read)() const>
Ref record_method(PyObject* self) {
    ImageObject& o = self_of(self);
    TableRecord r;
    {
        auto lock = read_lock(o.lock);
        r = (o.image.*Read)();
    }
    return table_record_to_dict_ctx(r, std::nullopt);
}

inline constexpr FunctionDef imageinfo_def{"imageinfo", "$self", "The image information (type, object, beam)."};
inline constexpr FunctionDef miscinfo_def{"miscinfo", "$self", "The miscellaneous information record."};

inline constexpr FunctionDef unit_def{"unit", "$self", "The brightness unit, in single quotes."};
Ref unit(PyObject* self) {
    ImageObject& o = self_of(self);
    std::string text;
    {
        auto lock = read_lock(o.lock);
        text = o.image.unit();
    }
    return make_str(text);
}

inline constexpr FunctionDef shape_def{"shape", "$self", "The image's shape as a tuple, in NumPy axis order."};
Ref shape(PyObject* self) {
    const auto& s = self_of(self).shape;
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(s.size())));
    for (std::size_t i = 0; i < s.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromUnsignedLongLong(s[i])).release());
    return t;
}

inline constexpr FunctionDef name_def{"name", "$self", "The image's name: the path it was opened from or made at."};
Ref name(PyObject* self) { return make_str(self_of(self).name); }

inline constexpr FunctionDef putdata_def{
    "putdata", "$self, data, blc=None, inc=None",
    "Replaces the raster by an array of the image's shape, or the box of the array's shape from blc on in steps "
    "of inc (lists, tuples or arrays in NumPy axis order), stored as the image stores it (float32), in place."};
// A box put of a float32 array in the machine's byte order, C-contiguous,
// into an image table, written from the array's own memory (a plane put
// copies no more than its tiles take). False when it cannot be.
bool put_float_box(ImageObject& o, PyObject* data, const std::optional<std::vector<std::int64_t>>& blc,
                   const std::optional<std::vector<std::int64_t>>& inc) {
    namespace im = vornakel::images;
    if (!is_ndarray(data) || !std::holds_alternative<im::CasaImage>(o.image.kind())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_TYPE(a) != NPY_FLOAT32 || !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a)) return false;
    std::vector<std::uint32_t> shape;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        const npy_intp d = PyArray_DIM(a, k);
        if (d > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max())) return false;
        shape.push_back(static_cast<std::uint32_t>(d));
    }
    const im::Box box = im::put_box(o.shape, shape, blc.value_or(std::vector<std::int64_t>{}),
                                    inc.value_or(std::vector<std::int64_t>{}));
    ArrayClaim claim(a, ArrayClaim::Mode::Shared, "putdata");
    const std::span part(static_cast<const float*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a)));
    const std::filesystem::path path = o.image.path();
    std::filesystem::path tiles;
    if (!tables::without_gil([&] { return im::put_box_floats(path, box, part, &tiles, &o.kept); })) return false;
    note_unsynced(o, tiles);
    return true;
}

Ref putdata(PyObject* self, Args& a) {
    namespace im = vornakel::images;
    using im::ImageError;
    const auto blc = a.i64_sequence_or_none("blc"), inc = a.i64_sequence_or_none("inc");
    ImageObject& o = self_of(self);
    if (blc || inc) {
        auto lock = write_lock(o.lock);
        if (put_float_box(o, a.get("data"), blc, inc)) return Ref::borrow(Py_None);
    }
    ArrayValue array = raster_value(a.get("data"));
    auto lock = write_lock(o.lock);
    if (blc || inc) {
        const im::Box box = im::put_box(o.shape, array.shape, blc.value_or(std::vector<std::int64_t>{}),
                                        inc.value_or(std::vector<std::int64_t>{}));
        im::check_storable(array);
        if (std::holds_alternative<im::FitsImageInfo>(o.image.kind()))
            throw ImageError::other("", "cannot putdata into a FITS file");
        // Only the tiles the box touches are written, in place: the opened
        // table's files stay, and reads go to them afresh.
        if (std::holds_alternative<im::CasaImage>(o.image.kind())) {
            const std::filesystem::path path = o.image.path();
            // The tiles are left in the page cache, where every process
            // reads them, and made durable when the image goes: a fill
            // plane by plane costs one fsync, not one a plane.
            std::filesystem::path tiles;
            if (tables::without_gil([&] { return im::put_box_data(path, box, array, &tiles, &o.kept); })) {
                note_unsynced(o, tiles);
                return Ref::borrow(Py_None);
            }
        }
        // The rest of the raster is kept: read, the box replaced, all of it
        // stored again (values the image holds come back unchanged).
        array = im::paste_box(fast_raster(o.image), array, box);
    }
    vornakel::images::check_raster(array, o.shape);
    if (auto* memory = o.image.memory()) {
        memory->raster = vornakel::images::coerce_float(std::move(array));
    } else if (std::holds_alternative<vornakel::images::FitsImageInfo>(o.image.kind())) {
        throw ImageError::other("", "cannot putdata into a FITS file");
    } else {
        const std::filesystem::path path = o.image.path();
        // The table's locks are waited for without the interpreter lock.
        tables::without_gil([&] {
            vornakel::images::put_data(path, std::move(array));
            // Later reads see the new raster; a failed reopening keeps the old image.
            o.image = Image::open(path);
        });
    }
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef saveas_def{"saveas", "$self, filename",
                                        "Writes the image as an image table, replacing an image at that path; an image\n"
                                        "table is copied whole, with its masks and log table."};
Ref saveas(PyObject* self, Args& a) {
    namespace im = vornakel::images;
    const std::filesystem::path path = absolute_dir(std::string(a.str("filename")));
    ImageObject& o = self_of(self);
    auto lock = read_lock(o.lock);
    // An image table is copied whole: its masks, log table and any other
    // subtable or keyword come along as they are.
    if (const auto* casa = std::get_if<im::CasaImage>(&o.image.kind())) {
        tables::without_gil([&] { im::copy_casa_image(casa->table->dir(), path); });
        return Ref::borrow(Py_None);
    }
    ArrayValue raster = fast_raster(o.image);
    // Checked before anything at the path is replaced.
    im::check_raster(raster, o.image.shape());
    im::create_casa_image(path, o.image.shape(), o.image.coordinates(), im::ImageMeta::from_image(o.image),
                          im::coerce_float(std::move(raster)));
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef tofits_def{"tofits", "$self, filename",
                                        "Writes the image as a FITS file (32-bit floats), replacing a file there."};
Ref tofits(PyObject* self, Args& a) {
    const std::filesystem::path path = absolute_dir(std::string(a.str("filename")));
    ImageObject& o = self_of(self);
    auto lock = read_lock(o.lock);
    vornakel::images::tofits(o.image, path, &fast_raster);
    return Ref::borrow(Py_None);
}

inline constexpr FunctionDef regrid_def{"regrid", "$self, axes, coordsys, outshape=None",
                                        "The image resampled onto a coordinate system and shape, held in memory."};
Ref regrid(PyObject* self, Args& a) {
    const auto axes = lengths_or_none(a, "regrid", "axes");
    if (!axes) a.type_error("axes", "a sequence of int");
    const auto outshape = lengths_or_none(a, "regrid", "outshape");
    CoordinatesObject& target = coordinates_of(a.get("coordsys"), "regrid", "coordsys");
    ImageObject& o = self_of(self);
    std::optional<Image> result;
    {
        auto lock = read_lock(o.lock);
        CoordinateSystem cs;
        {
            auto target_lock = read_lock(target.lock);
            cs = target.cs;
        }
        result.emplace(vornakel::images::regrid(o.image, *axes, cs, outshape ? *outshape : o.shape, &fast_raster));
    }
    return make_instance<ImageObject>(image_type, std::move(*result), std::string());
}

PyObject* repr_slot(PyObject* self) {
    return guard([&] {
        const ImageObject& o = self_of(self);
        return make_str(fmt::format("<image '{}' shape [{}]>", o.name, fmt::join(o.shape, ", "))).release();
    });
}

PyMethodDef* method_table() {
    static PyMethodDef methods[] = {
        method_def<getdata_def, getdata>(),
        method_def<coordinates_def, coordinates>(),
        method_def<toworld_def, toworld>(),
        method_def<topixel_def, topixel>(),
        method_def<imageinfo_def, record_method<&Image::imageinfo>>(),
        method_def<miscinfo_def, record_method<&Image::miscinfo>>(),
        method_def<unit_def, unit>(),
        method_def<shape_def, shape>(),
        method_def<name_def, name>(),
        method_def<putdata_def, putdata>(),
        method_def<saveas_def, saveas>(),
        method_def<tofits_def, tofits>(),
        method_def<regrid_def, regrid>(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

}  // namespace

void add_image_class(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, class_doc<image_def>()},
        {Py_tp_new, new_slot<image_def, make_image>()},
        {Py_tp_dealloc, reinterpret_cast<void*>(&image_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr_slot)},
        {Py_tp_methods, method_table()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vornakel.images.image", static_cast<int>(sizeof(Holder<ImageObject>)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    Ref type = make_class(spec, module);
    if (!image_type) image_type = reinterpret_cast<PyTypeObject*>(Ref(type).release());  // kept for the process
    module_add(module, "image", type);
    // Tiles that box puts left in the page cache are made durable at exit,
    // as tables flush their edits then; the hook is not one of the module's
    // names.
    Ref hook = make_function<sync_pending_def, sync_pending>(module);
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref registered = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace vornakel::py::images
