#pragma once
// Scratch paths under the system temporary directory, handed out to a caller
// that makes them, and removed afterwards. The temporary directory is shared
// with other users, so removal takes only what the caller made: a path that
// something already occupied when it was handed out is left alone, and a
// symbolic link found there is removed itself, never followed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornakel {

// The system temporary directory: the environment variable TMPDIR, or
// "/tmp" when it is unset.
std::string system_temp_dir();

// The nanosecond part (0 to 999999999) of the wall-clock time since the Unix
// epoch; 0 when the clock reads earlier than the epoch.
std::uint32_t wall_clock_nanos() noexcept;

class ScratchPath {
public:
    // The system temporary directory joined with `name`, as UTF-8 text
    // (invalid bytes become U+FFFD). Notes whether anything, a dangling
    // symbolic link included, stands at that path now; nothing is made.
    static ScratchPath hand_out(std::string_view name);

    const std::string& path() const noexcept { return path_; }
    bool existed_before() const noexcept { return existed_before_; }

    // Removes the tree made at the path since it was handed out (a symbolic
    // link there is unlinked, its target kept). Does nothing when the path
    // was occupied at hand-out. Failures, a path never made among them, are
    // ignored.
    void remove() const noexcept;

private:
    ScratchPath(std::string path, bool existed_before) : path_(std::move(path)), existed_before_(existed_before) {}
    std::string path_;
    bool existed_before_;
};

// ---------------------------------------------------------------- result directories
//
// Directories of query results: one per result table, under the system
// temporary directory, named "vornakel-taql-{pid}-{nanoseconds}". Each is
// removed when the shared table that owns it goes, at interpreter exit, or,
// left behind by a process that ended without its exit hook, by the first
// later process that makes a result table once it is a day old. Removal
// never follows a symbolic link.

// Makes a new result directory (mode 0700; an existing path is never
// reused) and lists it in the process's set. Throws Error with the system's
// text when none can be made.
std::filesystem::path make_scratch_dir();
// Removes a directory this process made and takes it off the set; any
// other path is left alone.
void remove_scratch_dir(const std::filesystem::path& dir) noexcept;
// Removes every listed directory; the number removed.
std::size_t cleanup_scratch_dirs() noexcept;

// A result directory made (after the sweep of leftovers) for a table about
// to be built in it: removed when the object goes, unless its owner took it
// over first with keep().
class NewScratchDir {
public:
    NewScratchDir();  // throws as make_scratch_dir
    NewScratchDir(const NewScratchDir&) = delete;
    NewScratchDir& operator=(const NewScratchDir&) = delete;
    ~NewScratchDir() {
        if (!kept_) remove_scratch_dir(path_);
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};
// Once per process: removes leftovers of processes that no longer exist.
void sweep_stale_scratch_once() noexcept;

}  // namespace vornakel
