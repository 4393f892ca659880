#pragma once
// Scratch paths under the system temporary directory, handed out to a caller
// that makes them, and removed afterwards. The temporary directory is shared
// with other users, so removal takes only what the caller made: a path that
// something already occupied when it was handed out is left alone, and a
// symbolic link found there is removed itself, never followed.

#include <cstdint>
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

}  // namespace vornakel
