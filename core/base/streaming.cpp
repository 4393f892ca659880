#include "core/base/streaming.hpp"

#include "core/base/fork_renew.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vornakel {

namespace {

// Copies n bytes to memory that is written whole and not read back at once,
// with stores that bypass the cache instead of reading each line in first.
void copy_streaming_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
#if defined(__SSE2__)
    if (n >= 256) {
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        n -= head;
        for (; n >= 64; n -= 64, dst += 64, src += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        }
    }
#endif
    std::memcpy(dst, src, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same a whole cache line per store: where the processor has them, the
// scatter of tile rows then takes half the time of four 16-byte stores a
// line. A NumPy array starts 16 bytes into a line, so a piece's partial
// lines at either end go out 16 bytes per store, streamed too: one plain
// store there would read the line in first.
__attribute__((target("avx512f"))) void copy_streaming_avx512(std::uint8_t* dst, const std::uint8_t* src,
                                                              std::size_t n) noexcept {
    if (n >= 256) {
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
        if (head) {
            std::memcpy(dst, src, head);
            dst += head;
            src += head;
            n -= head;
        }
        for (; reinterpret_cast<std::uintptr_t>(dst) & 63; n -= 16, dst += 16, src += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        for (; n >= 128; n -= 128, dst += 128, src += 128) {
            const __m512i a = _mm512_loadu_si512(src);
            const __m512i b = _mm512_loadu_si512(src + 64);
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), a);
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 64), b);
        }
        if (n >= 64) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), _mm512_loadu_si512(src));
            n -= 64;
            dst += 64;
            src += 64;
        }
        for (; n >= 16; n -= 16, dst += 16, src += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        if (n == 0) return;
    }
    std::memcpy(dst, src, n);
}
#endif

}  // namespace

// The thread's staging buffer, a mapping of its own: taken from the heap it
// could sit above large arrays that callers free and allocate again, and
// keep their memory from going back. Null when it cannot be made.
std::uint8_t* staging_buffer() noexcept {
    struct Mapping {
        void* p = nullptr;
        ~Mapping() {
            if (p) ::munmap(p, staging_bytes);
        }
    };
    thread_local Mapping buffer;
    if (!buffer.p) {
        void* p = ::mmap(nullptr, staging_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        buffer.p = p;
    }
    return static_cast<std::uint8_t*>(buffer.p);
}

StreamingCopy streaming_copy() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const StreamingCopy chosen =
        __builtin_cpu_supports("avx512f") ? copy_streaming_avx512 : copy_streaming_sse2;
    return chosen;
#else
    return copy_streaming_sse2;
#endif
}

// The streaming stores are ordered before whatever the caller does next.
void streaming_done() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

bool two_cpus() noexcept {
    // The processors this thread may run on, not those of the machine: a
    // process held to one (taskset, a batch system's CPU set) would have its
    // helper take turns with it there. Asked each time, as the set can change.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 2;
    return std::thread::hardware_concurrency() >= 2;
}

namespace {

// The staging buffer of the helper thread: one for the process, made on
// first use and kept (a fresh one would fault in every page again), taken
// by one read at a time.
struct HelperStaging {
    std::mutex in_use;
    std::uint8_t* buffer = nullptr;
};

HelperStaging& helper_staging() noexcept {
    static HelperStaging* staging = [] {
        auto* s = new HelperStaging;  // lives for the process, as its mapping
        renew_in_forked_child(s->in_use);
        void* p = ::mmap(nullptr, staging_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) s->buffer = static_cast<std::uint8_t*>(p);
        return s;
    }();
    return *staging;
}

}  // namespace

bool share_bands(std::uint64_t bands, std::uint8_t* staging,
                 const std::function<bool(std::uint64_t band, std::uint8_t* staging)>& place) {
    if (bands < 2 || bands > 0xffffffffu || !two_cpus()) {
        bool ok = true;
        try {
            for (std::uint64_t band = 0; ok && band < bands; ++band) ok = place(band, staging);
        } catch (...) {
            ok = false;
        }
        streaming_done();
        return ok;
    }
    // The bands not taken yet, [low, high) packed into one word: this
    // thread takes them from the front, the helper from the back (two
    // threads reading neighbouring bands slow each other down in the page
    // cache). When this thread runs out of bands it closes the job and
    // waits only for a band the helper is placing.
    struct Job {
        const std::function<bool(std::uint64_t, std::uint8_t*)>* place = nullptr;
        std::atomic<std::uint64_t> left{0};
        std::atomic<bool> helper_busy{false};
        std::atomic<bool> failed{false};

        std::optional<std::uint64_t> take(bool front) noexcept {
            std::uint64_t now = left.load();
            for (;;) {
                const std::uint64_t low = now >> 32, high = now & 0xffffffffu;
                if (low >= high) return std::nullopt;
                const std::uint64_t next = front ? ((low + 1) << 32) | high : (low << 32) | (high - 1);
                if (left.compare_exchange_weak(now, next)) return front ? low : high - 1;
            }
        }
        void run(std::uint64_t band, std::uint8_t* buffer) noexcept {
            bool ok = false;
            try {
                ok = (*place)(band, buffer);
            } catch (...) {
            }
            if (!ok) {
                failed.store(true);
                left.store(0);  // nothing more to take
            }
        }
        // The helper thread's part; the staging buffer is taken here, by
        // the thread that lets it go.
        void help() noexcept {
            HelperStaging& h = helper_staging();
            std::unique_lock lock(h.in_use, std::try_to_lock);
            if (!lock.owns_lock() || !h.buffer) return;
            for (;;) {
                // Busy before taking: once this thread took a band, the
                // caller sees it busy when it closes the job.
                helper_busy.store(true);
                const auto band = take(false);
                if (band) run(*band, h.buffer);
                streaming_done();
                helper_busy.store(false);
                if (!band) return;
            }
        }
    };
    auto job = std::make_shared<Job>();
    job->place = &place;
    job->left.store(bands);
    try {
        std::thread([job] { job->help(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this one takes every band.
    }
    while (const auto band = job->take(true)) job->run(*band, staging);
    streaming_done();
    job->left.store(0);
    while (job->helper_busy.load()) std::this_thread::yield();
    return !job->failed.load();
}

}  // namespace vornakel
