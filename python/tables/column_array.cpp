#include "python/tables/column_array.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/base/bytes.hpp"
#include "python/binding/errors.hpp"

namespace vornakel::py::tables {

namespace {

// Arrays below this size are NumPy's business.
constexpr std::size_t min_cached = std::size_t{1} << 17;
// What the cache may keep for reuse, in blocks and bytes.
constexpr std::size_t max_blocks = 4;
constexpr std::size_t max_bytes = std::size_t{1} << 30;

struct Block {
    void* p;
    std::size_t size;
};

struct Cache {
    std::mutex mutex;
    std::vector<Block> blocks;  // most recently given back last
    std::size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = new Cache();  // outlives every array
    return *c;
}

std::size_t page_round(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// A block of at least n bytes, reused when one of a fitting size is cached.
Block take_block(std::size_t n) {
    const std::size_t size = page_round(n);
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it) {
            // A block at most a quarter larger serves; a much larger one
            // would pin memory the array does not use.
            if (it->size >= size && it->size - size <= size / 4) {
                Block b = *it;
                c.blocks.erase(std::next(it).base());
                c.bytes -= b.size;
                return b;
            }
        }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return {p, size};
}

void give_back(Block b) noexcept {
    std::vector<Block> drop;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        if (b.size <= max_bytes) {
            c.blocks.push_back(b);
            c.bytes += b.size;
        } else {
            drop.push_back(b);
        }
        while (!c.blocks.empty() && (c.blocks.size() > max_blocks || c.bytes > max_bytes)) {
            drop.push_back(c.blocks.front());
            c.bytes -= c.blocks.front().size;
            c.blocks.erase(c.blocks.begin());
        }
    }
    for (const Block& d : drop) ::munmap(d.p, d.size);
}

constexpr const char* capsule_name = "vornakel.column_array";

void free_capsule(PyObject* capsule) noexcept {
    auto* b = static_cast<Block*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!b) {
        PyErr_Clear();
        return;
    }
    give_back(*b);
    delete b;
}

}  // namespace

Ref new_column_array(int typenum, std::span<const npy_intp> shape) {
    ensure_numpy();
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) throw_python_error();
    std::size_t bytes = static_cast<std::size_t>(descr->elsize);
    for (npy_intp d : shape) {
        auto m = checked_mul<std::size_t>(bytes, static_cast<std::size_t>(d < 0 ? 0 : d));
        if (!m || *m > static_cast<std::size_t>(NPY_MAX_INTP)) {
            Py_DECREF(descr);
            throw std::bad_alloc();
        }
        bytes = *m;
    }
    const int nd = static_cast<int>(shape.size());
    auto* dims = const_cast<npy_intp*>(shape.data());
    if (bytes < min_cached) {
        Py_DECREF(descr);
        return Ref::check(PyArray_ZEROS(nd, dims, typenum, 0));
    }
    auto* block = new Block(take_block(bytes));
    Ref owner = Ref::steal(PyCapsule_New(block, capsule_name, &free_capsule));
    if (!owner) {
        give_back(*block);
        delete block;
        Py_DECREF(descr);
        throw_python_error();
    }
    Ref array = Ref::check(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, block->p,
                                                NPY_ARRAY_CARRAY, nullptr));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        throw_python_error();
    return array;
}

void trim_column_arrays() noexcept {
    std::vector<Block> drop;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        drop.swap(c.blocks);
        c.bytes = 0;
    }
    for (const Block& d : drop) ::munmap(d.p, d.size);
}

}  // namespace vornakel::py::tables
