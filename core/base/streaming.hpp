#pragma once
// Copies into memory that is written whole and not read back at once (a
// large result array), through a staging buffer that stays in the cache:
// the kernel pays for every place in a scatter list about as much again as
// the copy for pieces of a kilobyte, so pieces are read into the staging
// buffer in one call and go on to their places with stores that bypass
// the cache, which also spares reading each destination line in first.

#include <cstddef>
#include <cstdint>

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

}  // namespace vornakel
