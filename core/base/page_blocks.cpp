#include "core/base/page_blocks.hpp"

#include "core/base/fork_renew.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

namespace vornakel {

namespace {

// What the cache may keep for reuse, in blocks and bytes.
constexpr std::size_t max_blocks = 4;
constexpr std::size_t max_bytes = std::size_t{1} << 30;

struct Cache {
    std::mutex mutex;
    std::vector<PageBlock> blocks;  // most recently given back last
    std::size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = [] {
        auto* made = new Cache();  // outlives every block handed out
        renew_in_forked_child(made->mutex);
        return made;
    }();
    return *c;
}

std::size_t page_round(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - (page - 1)) throw std::bad_alloc();
    return (n + page - 1) / page * page;
}

// From this size on a block is laid on 2 MiB pages where the system allows
// it. Populating such a block page by page costs a fault per 4 kB page, and
// on a virtual machine each of those can be dear (seconds for a 2 GB read);
// whole huge pages set it up with one fault per 2 MiB.
constexpr std::size_t huge_page_block = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

PageBlock map_huge(std::size_t size) {
    void* p = map_on_huge_page_boundary(size);
#ifdef MADV_POPULATE_WRITE
    // Faulting the block in now, as a populated mapping would, keeps the
    // faults out of the reads that fill it; older kernels refuse the advice
    // and the reads fault the pages in instead.
    (void)::madvise(p, size, MADV_POPULATE_WRITE);
#endif
    return {p, size};
}

void unmap(const std::vector<PageBlock>& blocks) noexcept {
    for (const PageBlock& b : blocks) ::munmap(b.data, b.size);
}

}  // namespace

void* map_on_huge_page_boundary(std::size_t size) {
    // Over-map by one huge page and cut the ends, so that the block starts
    // on a huge-page boundary and every 2 MiB of it can be one page.
    if (size > SIZE_MAX - huge_page) throw std::bad_alloc();
    const std::size_t span = size + huge_page;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (begin + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    const std::size_t head = aligned - begin;
    if (head) ::munmap(raw, head);
    if (span - head > size) ::munmap(reinterpret_cast<void*>(aligned + size), span - head - size);
    void* p = reinterpret_cast<void*>(aligned);
    // Advice only: refused, the pages are small ones.
    (void)::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

PageBlock take_page_block(std::size_t bytes) {
    const std::size_t size = page_round(bytes == 0 ? 1 : bytes);
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it) {
            // A block at most a quarter larger serves; a much larger one
            // would pin memory the caller does not use.
            if (it->size >= size && it->size - size <= size / 4) {
                const PageBlock b = *it;
                c.blocks.erase(std::next(it).base());
                c.bytes -= b.size;
                return b;
            }
        }
    }
    if (size < huge_page_block) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return {p, size};
    }
    return map_huge(size);
}

void give_back_page_block(PageBlock block) noexcept {
    std::vector<PageBlock> drop;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        if (block.size <= max_bytes) {
            c.blocks.push_back(block);
            c.bytes += block.size;
        } else {
            drop.push_back(block);
        }
        while (!c.blocks.empty() && (c.blocks.size() > max_blocks || c.bytes > max_bytes)) {
            drop.push_back(c.blocks.front());
            c.bytes -= c.blocks.front().size;
            c.blocks.erase(c.blocks.begin());
        }
    }
    unmap(drop);
}

void trim_page_blocks() noexcept {
    std::vector<PageBlock> drop;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        drop.swap(c.blocks);
        c.bytes = 0;
    }
    unmap(drop);
}

}  // namespace vornakel
