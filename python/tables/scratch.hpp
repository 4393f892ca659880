#pragma once
// Scratch directories of query results: one per result table, under the
// system temporary directory, named "vornakel-taql-{pid}-{nanoseconds}".
// Each is removed when the write state that owns it goes, at interpreter
// exit, or, left behind by a process that ended without its exit hook, by
// the first later process that makes a result table once it is a day old.

#include <cstddef>
#include <filesystem>

namespace vornakel::py::tables {

// Makes a new scratch directory (mode 0700; an existing path is never
// reused) and lists it in the process's set. Throws Error with the system's
// text when none can be made.
std::filesystem::path make_scratch_dir();
// Removes a directory this process made and takes it off the set.
void remove_scratch_dir(const std::filesystem::path& dir) noexcept;
// Removes every listed directory; the number removed.
std::size_t cleanup_scratch_dirs() noexcept;
// Once per process: removes leftovers of processes that no longer exist.
void sweep_stale_scratch_once() noexcept;

}  // namespace vornakel::py::tables
