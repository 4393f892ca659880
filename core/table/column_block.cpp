#include "core/table/column_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/base/fork_renew.hpp"

namespace vornakel {

// ---------------------------------------------------------------- bytes

namespace {

// Maps of blocks that went, kept for the next blocks of the process: a fresh
// page costs a fault and the kernel's zeroing of it, about as much as the
// copy into it, and a table kept open puts again after each flush (the
// last handle of a table to go lets them all go: let_go). Their
// pages are given back lazily (MADV_FREE): the kernel takes them when it
// needs memory, and a reused page it took reads as zeros again, which a
// block never reads before writing. A few maps, bounded in bytes.
class SpareMaps {
public:
    SpareMaps() { renew_in_forked_child(mutex_); }

    // The smallest kept map of at least `want` bytes, or none; a new small
    // block never takes a map many times its size, a growing one (which
    // grows on with the next puts of a loop) any.
    std::pair<std::uint8_t*, std::size_t> take(std::size_t want, bool growing) noexcept {
        std::lock_guard lock(mutex_);
        std::size_t best = maps_.size();
        for (std::size_t i = 0; i < maps_.size(); ++i)
            if (maps_[i].second >= want && (growing || maps_[i].second / 4 <= want) &&
                (best == maps_.size() || maps_[i].second < maps_[best].second))
                best = i;
        if (best == maps_.size()) return {nullptr, 0};
        const auto map = maps_[best];
        maps_.erase(maps_.begin() + static_cast<std::ptrdiff_t>(best));
        held_ -= map.second;
        return map;
    }
    // Keeps a map or unmaps it; the smallest kept ones make room for it.
    void give(std::uint8_t* data, std::size_t capacity) noexcept {
#ifdef MADV_FREE
        if (capacity >= min_bytes && capacity <= max_bytes && ::madvise(data, capacity, MADV_FREE) == 0) {
            std::vector<std::pair<std::uint8_t*, std::size_t>> dropped;
            {
                std::lock_guard lock(mutex_);
                try {
                    maps_.emplace_back(data, capacity);
                    held_ += capacity;
                    std::sort(maps_.begin(), maps_.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
                    while (maps_.size() > max_maps || held_ > max_bytes) {
                        dropped.push_back(maps_.back());
                        held_ -= maps_.back().second;
                        maps_.pop_back();
                    }
                    data = nullptr;
                } catch (...) {
                }
            }
            for (const auto& [d, c] : dropped) ::munmap(d, c);
            if (!data) return;
        }
#endif
        ::munmap(data, capacity);
    }

    void release() noexcept {
        std::vector<std::pair<std::uint8_t*, std::size_t>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(maps_);
            held_ = 0;
        }
        for (const auto& [d, c] : dropped) ::munmap(d, c);
    }

private:
    static constexpr std::size_t min_bytes = std::size_t{4} << 20;
    static constexpr std::size_t max_bytes = std::size_t{1} << 30;
    static constexpr std::size_t max_maps = 4;
    std::mutex mutex_;
    std::vector<std::pair<std::uint8_t*, std::size_t>> maps_;  // largest first
    std::size_t held_ = 0;
};

SpareMaps& spare_maps() {
    static SpareMaps* s = new SpareMaps;  // lives as long as the process
    return *s;
}

}  // namespace

void release_spare_block_maps() noexcept { spare_maps().release(); }

GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
    if (this != &other) {
        if (data_) spare_maps().give(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

GrowingBytes::~GrowingBytes() {
    if (data_) spare_maps().give(data_, capacity_);
}

void GrowingBytes::reserve(std::size_t n) {
    if (n <= capacity_) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Doubling keeps the number of remaps logarithmic; a remap moves page
    // tables, not bytes.
    std::size_t want = capacity_ ? capacity_ : std::size_t{1} << 20;
    while (want < n) want *= 2;
    want = (want + page - 1) / page * page;
    // A kept map's pages were touched already; fresh ones cost a fault each
    // and may wait for the kernel to free memory. A growing block moves into
    // one with a copy of what it holds: the copies of a block that grows to
    // its end this way add up to less than its final size.
    if (const auto [kept, size] = spare_maps().take(want, data_ != nullptr); kept) {
        if (data_) {
            std::memcpy(kept, data_, size_);
            spare_maps().give(data_, capacity_);
        }
        data_ = kept;
        capacity_ = size;
        return;
    }
    void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = want;
#ifdef MADV_HUGEPAGE
    // Large blocks fault in far fewer pages.
    if (want >= (std::size_t{4} << 20)) ::madvise(data_, capacity_, MADV_HUGEPAGE);
#endif
}

void GrowingBytes::append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

// ---------------------------------------------------------------- blocks

std::size_t block_element_bytes(DataType type) noexcept {
    // Char cells have no element type of their own in a value: they go as cells.
    return type == DataType::Char ? 0 : fixed_element_bytes(type);
}

std::size_t ColumnBlock::cell_elements() const noexcept {
    std::size_t k = 1;
    for (const std::uint32_t e : shape) k *= e;
    return k;
}

std::size_t ColumnBlock::cell_bytes() const noexcept { return cell_elements() * block_element_bytes(type); }

namespace {

// Calls f(T{}) with the C++ element type of a block type.
template <class F>
decltype(auto) with_element(DataType type, F&& f) {
    switch (type) {
        case DataType::Bool: return f(bool{});
        case DataType::UChar: return f(std::uint8_t{});
        case DataType::Short: return f(std::int16_t{});
        case DataType::UShort: return f(std::uint16_t{});
        case DataType::Int: return f(std::int32_t{});
        case DataType::UInt: return f(std::uint32_t{});
        case DataType::Int64: return f(std::int64_t{});
        case DataType::Float: return f(float{});
        case DataType::Double: return f(double{});
        case DataType::Complex: return f(Complex{});
        default: return f(DComplex{});
    }
}

}  // namespace

RecordValue scalar_of_bytes(DataType type, const std::uint8_t* p) {
    return with_element(type, [&]<class T>(T) -> RecordValue {
        if constexpr (std::is_same_v<T, bool>) {
            return RecordValue(p[0] != 0);
        } else {
            T x;
            std::memcpy(&x, p, sizeof(T));
            return RecordValue(x);
        }
    });
}

bool scalar_bytes(DataType type, const RecordValue& value, std::uint8_t* out) {
    return with_element(type, [&]<class T>(T) -> bool {
        const T* x = value.if_<T>();
        if (!x) return false;
        if constexpr (std::is_same_v<T, bool>) out[0] = *x ? 1 : 0;
        else std::memcpy(out, x, sizeof(T));
        return true;
    });
}

RecordValue ColumnBlock::cell(std::uint64_t row) const {
    const std::uint8_t* p = row_bytes(row);
    if (!array) return scalar_of_bytes(type, p);
    const std::size_t k = cell_elements();
    return with_element(type, [&]<class T>(T) -> RecordValue {
        if constexpr (std::is_same_v<T, bool>) {
            std::vector<bool> v(k);
            for (std::size_t i = 0; i < k; ++i) v[i] = p[i] != 0;
            return ArrayValue{shape, ArrayData(std::move(v))};
        } else {
            std::vector<T> v(k);
            if (k) std::memcpy(v.data(), p, k * sizeof(T));
            return ArrayValue{shape, ArrayData(std::move(v))};
        }
    });
}

bool ColumnBlock::set(std::uint64_t row, const RecordValue& value) {
    std::uint8_t* p = bytes.data() + static_cast<std::size_t>(row - start) * cell_bytes();
    if (!array) return scalar_bytes(type, value, p);
    const std::size_t k = cell_elements();
    return with_element(type, [&]<class T>(T) -> bool {
        const auto* a = value.if_<ArrayValue>();
        if (!a || a->shape != shape) return false;
        const auto* v = std::get_if<std::vector<T>>(&a->data);
        if (!v || v->size() != k) return false;
        if constexpr (std::is_same_v<T, bool>) {
            for (std::size_t i = 0; i < k; ++i) p[i] = (*v)[i] ? 1 : 0;
        } else if (k) {
            std::memcpy(p, v->data(), k * sizeof(T));
        }
        return true;
    });
}

}  // namespace vornakel
