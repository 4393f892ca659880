#pragma once
// The Python classes `image` and `coordinates` of vornakel.images.
//
// Each object guards its core value with a reader/writer lock. No Python
// code runs while such a lock is held: arguments are converted to C++
// values before it is taken and results become Python objects after it is
// given back, so a Python callback (a __float__, an iterator) may use the
// same object again. A busy lock is waited for with the interpreter lock
// released.

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/fork_renew.hpp"
#include "core/images/coordsys.hpp"
#include "core/images/image.hpp"
#include "core/images/write.hpp"
#include "python/binding/ref.hpp"
#include "python/tables/gil.hpp"

namespace vornakel::py::images {

using vornakel::images::CoordinateSystem;
using vornakel::images::Image;

struct ImageObject {
    ImageObject(Image opened, std::string object_name)
        : image(std::move(opened)), shape(image.shape()), name(std::move(object_name)) {}

    // Shared for reads, exclusive for changes of `image`. A forked child
    // refuses an image one of its parent's threads was changing.
    ForkSafeSharedMutex lock;
    Image image;
    const std::vector<std::uint64_t> shape;  // NumPy order, fixed when made
    const std::string name;                  // the absolute path, or empty
    // Tile files written by box puts and not yet made durable: synced when
    // the object goes, or by the exit hook.
    std::vector<std::filesystem::path> unsynced;
    // The image table as box puts last opened it, for the next ones.
    vornakel::images::KeptTable kept;
};

struct CoordinatesObject {
    explicit CoordinatesObject(CoordinateSystem system) : cs(std::move(system)) {}

    ForkSafeSharedMutex lock;
    CoordinateSystem cs;
};

// `Lock` (std::shared_lock or std::unique_lock) on `m`, taken by a thread
// that holds the interpreter lock.
template <class Lock>
Lock take(ForkSafeSharedMutex& m) {
    Lock lock(m, std::try_to_lock);
    if (!lock.owns_lock()) tables::without_gil([&] { lock.lock(); });
    return lock;
}
inline std::shared_lock<ForkSafeSharedMutex> read_lock(ForkSafeSharedMutex& m) {
    return take<std::shared_lock<ForkSafeSharedMutex>>(m);
}
inline std::unique_lock<ForkSafeSharedMutex> write_lock(ForkSafeSharedMutex& m) {
    return take<std::unique_lock<ForkSafeSharedMutex>>(m);
}

// The classes, registered in the submodule.
void add_image_class(PyObject* module);
void add_coordinates_class(PyObject* module);

// A new `coordinates` object holding `cs`.
Ref wrap_coordinates(CoordinateSystem cs);
// The object behind a `coordinates` argument; TypeError naming `argument`
// of `function` for anything else.
CoordinatesObject& coordinates_of(PyObject* object, std::string_view function, std::string_view argument);

// Each item of `value` as a list of floats: a number gives one value, a
// sequence (not a str) its values. Python's own errors propagate.
std::vector<std::vector<double>> per_coord_values(PyObject* value);

}  // namespace vornakel::py::images
