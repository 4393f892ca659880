#pragma once
// A private working directory under the system temporary directory, for
// intermediate files an operation needs only while it runs.

#include <string>
#include <string_view>

namespace vornakel {

class PrivateTempDir {
public:
    // Makes "{prefix}XXXXXX" (a unique suffix, mode 0700) in the system
    // temporary directory. Throws Error "cannot create a scratch directory
    // in {dir}: {os error}".
    explicit PrivateTempDir(std::string_view prefix);
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    // Removes the directory with everything in it, never following a link.
    ~PrivateTempDir();

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

}  // namespace vornakel
