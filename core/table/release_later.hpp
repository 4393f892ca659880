#pragma once
// The last reference to a table read before a rewrite replaced its files.
// Letting go of it closes the last descriptors and maps of the replaced
// files, and the file system frees their blocks then: for a large table
// that is a good part of a rewrite's time (on a file system that discards
// freed blocks, as long as writing the new files), spent after the new files
// are in place and published. A helper thread lets go of such tables, so
// that the caller goes on at once.

#include <cstdint>
#include <memory>

#include "core/table/table.hpp"

namespace vornakel {

// Smaller tables are let go of at once: their files cost little to free,
// less than starting a thread.
inline constexpr std::uint64_t release_later_from = std::uint64_t{64} << 20;

// Lets go of `table` on a helper thread when this is its last reference, it
// holds no lock file that others do not hold too (its descriptor carries
// this process's record locks) and it maps at least `from_bytes` of data
// files; otherwise here and now.
// Either way `table` is empty afterwards. At the process's exit the helpers
// are waited for.
void release_later(std::shared_ptr<const Table>& table, std::uint64_t from_bytes = release_later_from) noexcept;

}  // namespace vornakel
