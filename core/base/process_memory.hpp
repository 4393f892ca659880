#pragma once
// The process's own memory, as the kernel counts it.

#include <cstddef>

namespace vornakel {

// The anonymous resident bytes of the process (resident less file and
// shared pages, as /proc/self/statm counts them): the pages of the heap are
// among them, the pages of mapped table files are not. 0 when unreadable.
std::size_t anonymous_resident() noexcept;

}  // namespace vornakel
