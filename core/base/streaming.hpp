#pragma once
// Copies into memory that is written whole and not read back at once (a
// large result array), through a staging buffer that stays in the cache:
// the kernel pays for every place in a scatter list about as much again as
// the copy for pieces of a kilobyte, so pieces are read into the staging
// buffer in one call and go on to their places with stores that bypass
// the cache, which also spares reading each destination line in first.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vornakel {

// Bytes of the staging buffer.
inline constexpr std::uint64_t staging_bytes = std::uint64_t{512} << 10;

// The calling thread's staging buffer, staging_bytes long; null when it
// cannot be made.
std::uint8_t* staging_buffer() noexcept;

// Copies n bytes with streaming stores (a plain copy for a few bytes); the
// best the processor has.
using StreamingCopy = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t) noexcept;
StreamingCopy streaming_copy() noexcept;

// Orders the streaming stores before whatever the caller does next: call
// once after the last copy.
void streaming_done() noexcept;

// From this many bytes on, a read is shared out between the calling thread
// and a helper. Each thread reads its bands into its own staging buffer and
// places them itself, so that nothing read crosses between the caches of
// two cores: one thread is bound by how fast a core pulls the file out of
// the page cache, and the kernel's copy and the streaming stores cannot
// overlap on it.
inline constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;

// Whether the process may share reads out (it runs on two processors or
// more).
bool two_cpus() noexcept;

// Runs place(band, staging) for every band 0 .. bands - 1, on this thread
// with `staging` and on a helper thread with a staging buffer of its own,
// and ends each thread's part with streaming_done. Bands are taken from
// both ends, each thread reading a stretch of the file of its own, so the
// faster takes more; a helper a busy machine starts late finds nothing to
// do and touches nothing, and no band runs after the call returns. False
// when a place answered false or threw (no band is started after that).
// `place` must be safe to run on two threads at once for different bands.
bool share_bands(std::uint64_t bands, std::uint8_t* staging,
                 const std::function<bool(std::uint64_t band, std::uint8_t* staging)>& place);

}  // namespace vornakel
