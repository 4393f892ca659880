#pragma once
// Large buffers backed by huge pages where the system allows it: a buffer of
// many megabytes is then set up with a few page faults instead of one per
// page, which matters where a page fault is dear (virtual machines).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornakel {

// Advice only: without it the memory is simply faulted in page by page.
// Takes effect on the whole 2 MiB pages inside [data, data + bytes) that
// have not been touched yet.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Sets up the pages of [data, data + bytes) for writing in one call, where
// the system allows it, instead of a page fault at the first write to each
// page (dear in a virtual machine). For memory about to be written whole;
// pages set up already are left as they are.
void populate_for_write(void* data, std::size_t bytes) noexcept;

// Room for `bytes` bytes that the caller writes whole, its contents
// undefined. From a megabyte on it starts on a 2 MiB boundary and lies on
// whole 2 MiB pages where the system allows it: its first touch is then a
// fault per 2 MiB instead of one per 4 kB page, and a fault is dear in a
// virtual machine (milliseconds for a few megabytes of small pages, even
// when set up ahead). Smaller room comes from the ordinary allocator.
// Throws std::bad_alloc.
class WrittenRoom {
public:
    WrittenRoom() noexcept = default;
    explicit WrittenRoom(std::size_t bytes);
    ~WrittenRoom();
    WrittenRoom(WrittenRoom&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
    WrittenRoom& operator=(WrittenRoom&& other) noexcept {
        if (this != &other) {
            WrittenRoom gone(std::move(*this));
            data_ = std::exchange(other.data_, nullptr);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }
    WrittenRoom(const WrittenRoom&) = delete;
    WrittenRoom& operator=(const WrittenRoom&) = delete;

    std::uint8_t* data() const noexcept { return data_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t mapped_ = 0;  // bytes of its own mapping; 0 when from the allocator
};

// The same placement for the buffers of a container: an allocation of a
// megabyte or more starts on a 2 MiB boundary and may lie on 2 MiB pages
// (its pages are not set up: a container reserves more than it fills).
void* allocate_on_huge_pages(std::size_t bytes);
void free_on_huge_pages(void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t huge_allocation_from = std::size_t{1} << 20;

template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < huge_allocation_from) return std::allocator<T>().allocate(n);
        return static_cast<T*>(allocate_on_huge_pages(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < huge_allocation_from) std::allocator<T>().deallocate(p, n);
        else free_on_huge_pages(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

// Gives `v` room for `n` elements in a fresh allocation advised to lie on
// huge pages (advise_huge_pages), nothing when it has the room already; its
// elements stay as they are.
template <class T, class A>
void reserve_large(std::vector<T, A>& v, std::size_t n) {
    if constexpr (!std::is_same_v<T, bool>) {
        if (v.capacity() >= n) return;
        v.reserve(n);
        advise_huge_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
    }
}

// A vector of n value-initialised elements in such a buffer.
template <class T, class A = std::allocator<T>>
std::vector<T, A> large_vector(std::size_t n) {
    std::vector<T, A> v;
    reserve_large(v, n);
    v.resize(n);
    return v;
}

// A byte buffer of the calling thread, kept from one use to the next: fresh
// memory costs a page fault per page when first touched, which every use
// would pay again. Empty when taken, with room for `capacity` bytes;
// emptied when the holder goes, and given back when it grew past `limit`.
// Each Tag names a buffer of its own, so that holders of different tags
// can be alive at once.
template <class Tag, std::size_t limit = std::size_t{4} << 20>
class KeptBytes {
public:
    explicit KeptBytes(std::size_t capacity = 0) : bytes(kept()) {
        bytes.clear();
        if (bytes.capacity() < capacity) bytes.reserve(capacity);
    }
    ~KeptBytes() {
        if (bytes.capacity() > limit) std::vector<std::uint8_t>().swap(bytes);
        else bytes.clear();
    }
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;
    std::vector<std::uint8_t>& bytes;

private:
    static std::vector<std::uint8_t>& kept() {
        thread_local std::vector<std::uint8_t> v;
        return v;
    }
};

// The same for a caller that writes every byte it reads back: room for n
// bytes, their content undefined, with no pass over them to clear them.
template <class Tag, std::size_t limit = std::size_t{4} << 20>
class KeptRoom {
public:
    KeptRoom() = default;
    ~KeptRoom() {
        Kept& k = kept();
        if (k.size > limit) {
            k.bytes.reset();
            k.size = 0;
        }
    }
    KeptRoom(const KeptRoom&) = delete;
    KeptRoom& operator=(const KeptRoom&) = delete;

    // Valid until the next call or until the holder goes.
    std::span<std::uint8_t> room(std::size_t n) {
        Kept& k = kept();
        if (k.size < n) {
            k.bytes.reset();
            k.size = 0;
            // Rounded up, so that a slightly larger request next time (spans
            // of a few bytes more) finds the pages already touched instead
            // of fresh memory; the rounding is never touched unless used.
            constexpr std::size_t grain = std::size_t{64} << 10;
            const std::size_t size = n > limit ? n : std::min(limit, (n + grain - 1) / grain * grain);
            k.bytes.reset(new std::uint8_t[size]);
            k.size = size;
        }
        return {k.bytes.get(), n};
    }

private:
    struct Kept {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    static Kept& kept() {
        thread_local Kept k;
        return k;
    }
};

}  // namespace vornakel
