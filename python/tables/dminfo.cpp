// The data-manager info of a table as python-casacore's getdminfo gives it:
// always the table as stored, after the handle's pending edits are written.

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/table/dminfo_table.hpp"
#include "python/binding/dict.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/text.hpp"
#include "python/tables/gil.hpp"
#include "python/tables/write_methods.hpp"
#include "python/tables/writes_impl.hpp"

namespace vornakel::py::tables {

namespace {

Ref uint_object(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }

// PyList_SET_ITEM takes over the reference it is given, hence the release() on each item. The list
// is filled completely before it is returned, since its slots start out null.
Ref int_list(const std::vector<std::int64_t>& values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromLongLong(values[i])).release());
    return list;
}

// Builds the SPEC entry for one data manager. The keys depend on which alternative the variant
// holds, and their spelling, mixed case included, is what Python callers look up.
Ref spec_dict(const DmSpec& spec) {
    Ref d = Ref::check(PyDict_New());
    std::visit(
        [&]<class S>(const S& s) {
            if constexpr (std::is_same_v<S, SsmSpec>) {
                set_item(d.get(), "MaxCacheSize", uint_object(s.max_cache_size));
                set_item(d.get(), "BUCKETSIZE", uint_object(s.bucket_size));
                set_item(d.get(), "PERSCACHESIZE", uint_object(s.pers_cache_size));
                set_item(d.get(), "IndexLength", uint_object(s.index_length));
            } else if constexpr (std::is_same_v<S, IsmSpec>) {
                set_item(d.get(), "MaxCacheSize", uint_object(s.max_cache_size));
                set_item(d.get(), "BUCKETSIZE", uint_object(s.bucket_size));
                set_item(d.get(), "PERSCACHESIZE", uint_object(s.pers_cache_size));
            } else if constexpr (std::is_same_v<S, TiledColumnSpec>) {
                // Only the first shape of each list is reported, and an empty list leaves its key
                // out rather than giving an empty value.
                if (!s.tile_shapes.empty()) set_item(d.get(), "DEFAULTTILESHAPE", int_list(s.tile_shapes.front()));
                if (!s.cube_shapes.empty()) set_item(d.get(), "DEFAULTCUBESHAPE", int_list(s.cube_shapes.front()));
            } else if constexpr (std::is_same_v<S, TiledShapeSpec>) {
                // This and MAXIMUMCACHESIZE below are reported as a constant 0; neither is taken
                // from the spec.
                set_item(d.get(), "MaxCacheSize", uint_object(0));
                set_item(d.get(), "DEFAULTTILESHAPE", int_list(s.default_tile_shape));
                set_item(d.get(), "MAXIMUMCACHESIZE", uint_object(0));
                Ref cubes = Ref::check(PyDict_New());
                for (std::size_t i = 0; i < s.hypercubes.size(); ++i) {
                    const TsmHypercube& h = s.hypercubes[i];
                    Ref cube = Ref::check(PyDict_New());
                    set_item(cube.get(), "CubeShape", int_list(h.cube_shape));
                    set_item(cube.get(), "TileShape", int_list(h.tile_shape));
                    set_item(cube.get(), "CellShape", int_list(h.cell_shape));
                    set_item(cube.get(), "BucketSize", uint_object(h.bucket_size));
                    set_item(cube.get(), "ID", Ref::check(PyDict_New()));
                    // Keys count from one, so the hypercube at index 0 becomes "*1" and the next
                    // "*2".
                    const std::string key = fmt::format("*{}", i + 1);
                    set_item(cubes.get(), key.c_str(), cube);
                }
                set_item(d.get(), "HYPERCUBES", cubes);
                set_item(d.get(), "SEQNR", uint_object(s.seqnr));
                // Equals the number of entries in HYPERCUBES, and is 0 when that dict is empty.
                set_item(d.get(), "IndexSize", uint_object(s.hypercubes.size()));
            } else {
                // Takes every alternative not named above. A new one added to the variant lands
                // here too and must have a `type_name` to compile.
                set_item(d.get(), "SPEC", make_str(s.type_name));
            }
        },
        spec.v);
    return d;
}

// Keeps the map's own keys in the outer dict and gives each data manager a dict with its type,
// name, sequence number, spec and column names, the columns in their stored order.
Ref dminfo_dict(const DmInfoMap& info) {
    Ref outer = Ref::check(PyDict_New());
    for (const auto& [key, dm] : info) {
        Ref entry = Ref::check(PyDict_New());
        set_item(entry.get(), "TYPE", make_str(dm.type));
        set_item(entry.get(), "NAME", make_str(dm.name));
        set_item(entry.get(), "SEQNR", uint_object(dm.seqnr));
        set_item(entry.get(), "SPEC", spec_dict(dm.spec));
        Ref columns = Ref::check(PyList_New(static_cast<Py_ssize_t>(dm.columns.size())));
        for (std::size_t i = 0; i < dm.columns.size(); ++i)
            PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), make_str(dm.columns[i]).release());
        set_item(entry.get(), "COLUMNS", columns);
        set_item(outer.get(), key.c_str(), entry);
    }
    return outer;
}

}  // namespace

// Describes the table by opening its directory afresh instead of asking the handle's state. The
// work has three steps: write pending edits, copy out what the reopening needs, then read and
// convert.
Ref getdminfo(PyObject* self) {
    Table& h = handle_of(self);
    // Must come before the reopening below, which reads from the disk and would otherwise miss
    // edits still held in memory.
    h.flush();
    std::filesystem::path dir;
    vornakel::LockOptions options;
    {
        // The scope drops `stored` once the path and lock options are copied, so this function
        // does not hold it during the wait for the lock.
        const TablePtr stored = h.core().stored(gil_hook);
        dir = stored->dir();
        options = stored->lock_options();
    }
    // A directory whose name is not text cannot be named to the reader by
    // any other path: refuse it rather than read another table.
    if (!is_valid_utf8(dir.native()))
        throw Error(fmt::format("{}: the table path is not valid UTF-8", lossy_utf8(dir.native())));
    // Wait for a writer elsewhere to finish, but keep no lock afterwards.
    if (options.mode == LockMode::Auto) options.mode = LockMode::User;
    // The work inside touches no Python objects, as it runs without the interpreter lock. The
    // reopened table is local to the lambda, so its reference is dropped before the lock is taken
    // again; only the plain map comes out, and the dicts are built from it with the lock held.
    const DmInfoMap info = without_gil([&] {
        const auto table = CoreTable::open_with_lock(dir, true, options);
        DmInfoMap m = get_dminfo(*table);
        return m;
    });
    return dminfo_dict(info);
}

}  // namespace vornakel::py::tables
