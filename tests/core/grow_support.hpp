#pragma once
// Helpers of the in-place growth tests: write faults, file-size limits and
// byte comparisons from outside.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/stman/grow.hpp"

namespace vornakel::test {

// Every write through grow::write_at after the first n fails with EIO.
class WriteFault {
public:
    explicit WriteFault(std::int64_t n) { grow::fault::fail_writes_after(n); }
    ~WriteFault() { grow::fault::fail_writes_after(-1); }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
};

// Files of this process cannot grow beyond `bytes` (as on a full disk: the
// write or allocation that would pass it fails with EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_signal_{};
};

// Calls `see` for every write through grow::write_at while it lives, just
// before the write is made.
class WriteWatch {
public:
    explicit WriteWatch(grow::fault::WriteObserver see) { grow::fault::observe_writes(std::move(see)); }
    ~WriteWatch() { grow::fault::observe_writes({}); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;
};

inline ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Byte ranges [first, last) where two byte strings differ, over the length
// of the shorter one.
inline std::vector<std::pair<std::size_t, std::size_t>> diff_ranges(const std::vector<std::uint8_t>& a,
                                                                      const std::vector<std::uint8_t>& b) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n;) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && a[j] != b[j]) ++j;
        out.emplace_back(i, j);
        i = j;
    }
    return out;
}

// Every byte of `before` that differs in `after` lies in one of `allowed`.
inline void expect_changes_within(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& allowed,
                                  const std::string& what) {
    for (const auto& [first, last] : diff_ranges(before, after)) {
        bool ok = false;
        for (const auto& [lo, hi] : allowed)
            if (first >= lo && last <= hi) ok = true;
        EXPECT_TRUE(ok) << what << ": bytes " << first << ".." << last << " changed";
    }
}

}  // namespace vornakel::test
