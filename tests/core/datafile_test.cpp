#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::read_file;
using vornakel::test::TempDir;
using vornakel::test::write_file;

namespace fs = std::filesystem;

namespace {

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Names that inotify reports for a directory, in order, with their event.
class DirWatch {
public:
    explicit DirWatch(const fs::path& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    }
    ~DirWatch() { ::close(fd_); }
    // "create NAME", "from NAME", "to NAME", "delete NAME"
    std::vector<std::string> events() {
        std::vector<std::string> out;
        alignas(struct inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
                std::string name = ev->len ? std::string(ev->name) : std::string();
                const char* what = ev->mask & IN_CREATE       ? "create "
                                   : ev->mask & IN_MOVED_FROM ? "from "
                                   : ev->mask & IN_MOVED_TO   ? "to "
                                                              : "delete ";
                out.push_back(what + name);
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
        }
        return out;
    }

private:
    int fd_ = -1;
};

std::uint64_t seq_of(const std::string& tmp_name) {
    return std::stoull(tmp_name.substr(tmp_name.rfind('-') + 1));
}

}  // namespace

TEST(FlushGate, KeyedByCanonicalPath) {
    TempDir t;
    fs::create_directory(t / "d");
    fs::create_directory_symlink(t / "d", t / "link");
    const auto g = gate(t / "d");
    EXPECT_EQ(gate(t / "link"), g);
    EXPECT_EQ(gate(t.path() / "d" / ".." / "d" / "."), g);
    EXPECT_EQ(gate(t.path() / "link" / ".." / "link"), g);

    // Unresolvable: keyed as passed, so the same text finds the same gate and
    // another spelling of it does not.
    const auto missing = t / "missing";
    const auto gm = gate(missing);
    EXPECT_NE(gm, g);
    EXPECT_EQ(gate(missing), gm);
    EXPECT_NE(gate(t.path() / "missing" / ".." / "missing"), gm);
}

TEST(Buffer, ZeroAndOneByteFiles) {
    TempDir t;
    write_file(t / "empty", {});
    write_file(t / "one", {0x5a});
    const Buffer e = Buffer::open(t / "empty");
    EXPECT_EQ(e.size(), 0u);
    EXPECT_FALSE(e.mapped());
    e.drop_pages();
    const Buffer o = Buffer::open(t / "one");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o.mapped());
    o.drop_pages();
    EXPECT_EQ(o.bytes()[0], 0x5a);  // still readable after the pages are dropped

    try {
        Buffer::open(t / "absent");
        FAIL() << "opened a missing file";
    } catch (const FileIoError& err) {
        EXPECT_EQ(err.code(), ENOENT);
        EXPECT_EQ(std::string(err.what()), (t / "absent").string() + ": No such file or directory (os error 2)");
    }
}

TEST(WriteAtomic, TemporaryNamesAndSequence) {
    TempDir t;
    DirWatch watch(t.path());
    const std::string pid = std::to_string(::getpid());
    const std::string prefix = ".table.dat.vornakel-tmp-" + pid + "-";

    write_atomic(t / "table.dat", std::vector<std::uint8_t>{1, 2, 3});
    write_atomic(t / "table.dat", std::vector<std::uint8_t>{4, 5});
    auto ev = watch.events();
    ASSERT_EQ(ev.size(), 6u);
    const std::string first = ev[0].substr(7);
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const auto seq = seq_of(first);
    const std::string second = prefix + std::to_string(seq + 1);
    EXPECT_EQ(ev, (std::vector<std::string>{"create " + first, "from " + first, "to table.dat", "create " + second,
                                             "from " + second, "to table.dat"}));
    EXPECT_EQ(read_file(t / "table.dat"), (std::vector<std::uint8_t>{4, 5}));

    // A name already taken (here a symbolic link planted to redirect the
    // write) is skipped: the link and its target stay as they were.
    write_file(t / "victim", {9});
    const std::string planted = prefix + std::to_string(seq + 2);
    fs::create_symlink(t / "victim", t / planted);
    watch.events();
    write_atomic(t / "table.dat", std::vector<std::uint8_t>{6});
    ev = watch.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "create " + prefix + std::to_string(seq + 3));
    EXPECT_EQ(read_file(t / "victim"), (std::vector<std::uint8_t>{9}));
    EXPECT_TRUE(fs::is_symlink(t / planted));
    EXPECT_EQ(read_file(t / "table.dat"), (std::vector<std::uint8_t>{6}));

    // A name that is not UTF-8: the temporary name carries U+FFFD, the rename
    // still targets the name as given.
    const fs::path odd = t.path() / std::string("ab\xff");
    write_atomic(odd, std::vector<std::uint8_t>{7});
    ev = watch.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].rfind("create .ab\xEF\xBF\xBD.vornakel-tmp-" + pid + "-", 0), 0u) << ev[0];
    EXPECT_EQ(ev[2], std::string("to ab\xff"));
    EXPECT_EQ(read_file(odd), (std::vector<std::uint8_t>{7}));

    // Relative target: the temporary file is made in the current directory.
    const auto cwd = fs::current_path();
    fs::current_path(t.path());
    write_atomic("rel", std::vector<std::uint8_t>{8});
    fs::current_path(cwd);
    ev = watch.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].rfind("create .rel.vornakel-tmp-", 0), 0u);
}

TEST(WriteAtomic, FailuresLeaveNothingBehind) {
    TempDir t;
    // Directory missing: fails creating the temporary file.
    try {
        write_atomic(t / "nodir" / "table.dat", std::vector<std::uint8_t>{1});
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_TRUE(listing(t.path()).empty());

    // Rename refused (the target is a directory): the temporary file goes.
    fs::create_directory(t / "table.dat");
    write_file(t / "table.dat" / "inner", {1});
    EXPECT_THROW(write_atomic(t / "table.dat", std::vector<std::uint8_t>{1, 2}), OsError);
    EXPECT_EQ(listing(t.path()), (std::set<std::string>{"table.dat"}));

    // Writing fails halfway (file size limit): the old file is untouched and
    // no temporary file remains. Run in a child so the limit stays there.
    write_file(t / "data", std::vector<std::uint8_t>(100, 0x11));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        int code = 1;
        try {
            write_atomic(t / "data", std::vector<std::uint8_t>(100000, 0x22));
        } catch (const OsError& e) {
            code = e.code() == EFBIG ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listing(t.path()), (std::set<std::string>{"table.dat", "data"}));
    EXPECT_EQ(read_file(t / "data"), std::vector<std::uint8_t>(100, 0x11));
}

TEST(WriteAtomic, KeepsModeAndReplacesWhole) {
    TempDir t;
    const mode_t old_mask = ::umask(022);
    write_atomic(t / "fresh", std::vector<std::uint8_t>{1});
    struct stat st {};
    ASSERT_EQ(::stat((t / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    for (mode_t mode : {0640u, 0600u, 0755u}) {
        write_file(t / "kept", {1, 2, 3});
        ASSERT_EQ(::chmod((t / "kept").c_str(), mode), 0);
        const Buffer before = Buffer::open(t / "kept");
        write_atomic(t / "kept", std::vector<std::uint8_t>{9, 9});
        ASSERT_EQ(::stat((t / "kept").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(t / "kept"), (std::vector<std::uint8_t>{9, 9}));
        // A map made before keeps the old content: the file was replaced, not
        // rewritten.
        ASSERT_EQ(before.size(), 3u);
        EXPECT_EQ(before.bytes()[2], 3);
    }
    ::umask(old_mask);
}

// A writer that replaces one file and patches another in place, both under
// the exclusive gate, against a reader that maps both under the shared gate
// reached through another spelling of the directory: the reader must always
// see one generation in both files.
TEST(FlushGate, ReaderNeverSeesTornFiles) {
    TempDir t;
    fs::create_directory(t / "tab");
    fs::create_directory_symlink(t / "tab", t / "alias");
    const fs::path dir = t / "tab";
    const std::size_t n = 64 * 1024;
    write_file(dir / "table.dat", std::vector<std::uint8_t>(n, 0));
    write_file(dir / "table.f0", std::vector<std::uint8_t>(n, 0));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        const auto g = gate(t.path() / "alias" / ".");
        while (!stop.load()) {
            std::shared_lock lock(*g);
            const Buffer a = Buffer::open(t / "alias" / "table.dat");
            const Buffer b = Buffer::open(t / "alias" / "table.f0");
            const std::uint8_t gen = a.bytes()[0];
            for (auto byte : a.bytes()) torn += byte != gen;
            for (auto byte : b.bytes()) torn += byte != gen;
            ++reads;
        }
    });
    const auto g = gate(dir);
    const int fd = ::open((dir / "table.f0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int gen = 1; gen <= 200; ++gen) {
        std::unique_lock lock(*g);
        write_atomic(dir / "table.dat", std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(gen)));
        const std::vector<std::uint8_t> half(n / 2, static_cast<std::uint8_t>(gen));
        ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
        std::this_thread::yield();
        ASSERT_EQ(::pwrite(fd, half.data(), half.size(), n / 2), static_cast<ssize_t>(half.size()));
        lock.unlock();
        std::this_thread::yield();
    }
    ::close(fd);
    // Let the reader finish at least a few rounds against the last state.
    for (int i = 0; i < 1000 && reads.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}
