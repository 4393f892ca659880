#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/lockfile.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::hex;
using vornakel::test::read_file;
using vornakel::test::TempDir;
using vornakel::test::write_file;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Helper processes

using Child = vornakel::test::ChildProcess;

int raw_lock(int fd, short type, off_t start, off_t len, int cmd = F_SETLK) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return ::fcntl(fd, cmd, &fl);
}

// A process that holds one raw record lock until told 'R' (release and
// exit); 'T' releases after 1.2 seconds.
struct Holder {
    Holder(const fs::path& file, short type, off_t start, off_t len)
        : child([=](Child& c) {
              const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
              if (fd < 0 || raw_lock(fd, type, start, len) != 0) return 1;
              c.send('L');
              const char cmd = c.recv(30000);
              if (cmd == 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1200));
              return 0;
          }) {
        ok = child.recv() == 'L';
    }
    Child child;
    bool ok = false;
};

struct SeenLock {
    char type;  // 'R' or 'W'
    std::int64_t start;
    std::int64_t len;
    pid_t pid;
    bool operator==(const SeenLock&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SeenLock& l) {
    return os << l.type << "[" << l.start << "," << l.len << ")@" << l.pid;
}

// The record locks that other processes hold on the file, as a third
// process sees them: all of them from `from` on (meaningful while one process
// holds locks there: the system reports conflicts owner by owner), or the
// first one found over [from, from + len).
std::vector<SeenLock> seen_locks(const fs::path& file, off_t from = 0, off_t len = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(1);
        off_t s = from;
        for (int i = 0; i < 64; ++i) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = s;
            fl.l_len = len;
            if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) break;
            SeenLock l{fl.l_type == F_WRLCK ? 'W' : 'R', fl.l_start, fl.l_len, fl.l_pid};
            (void)!::write(fds[1], &l, sizeof l);
            if (fl.l_len == 0 || len != 0) break;
            s = fl.l_start + fl.l_len;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<SeenLock> out;
    SeenLock l{};
    while (::read(fds[0], &l, sizeof l) == static_cast<ssize_t>(sizeof l)) out.push_back(l);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// Whether `pid` is blocked in a record-lock wait (from /proc/locks), or
// nullopt when the system does not show it.
std::optional<bool> blocked_in_kernel(pid_t pid) {
    std::ifstream in("/proc/locks");
    if (!in) return std::nullopt;
    std::string line;
    const std::string needle = " " + std::to_string(pid) + " ";
    while (std::getline(in, line))
        if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
    return false;
}

template <class Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

Bytes u32be(std::uint32_t v) {
    Bytes b(4);
    store_be(b.data(), v);
    return b;
}

// A lock file whose request list holds the given process ids.
Bytes lock_file_with_requests(const std::vector<std::uint32_t>& pids, std::size_t size = 260) {
    Bytes b(size, 0);
    store_be<std::uint32_t>(b.data(), static_cast<std::uint32_t>(pids.size()));
    for (std::size_t i = 0; i < pids.size(); ++i) store_be<std::uint32_t>(b.data() + 4 + 8 * i, pids[i]);
    return b;
}

std::vector<std::uint32_t> request_pids(const Bytes& file) {
    std::vector<std::uint32_t> out;
    if (file.size() < 4) return out;
    const std::uint32_t n = load_be<std::uint32_t>(file.data());
    for (std::uint32_t i = 0; i < n && i < 32; ++i) out.push_back(load_be<std::uint32_t>(file.data() + 4 + 8 * i));
    return out;
}

// The lock file's bytes, read without closing a descriptor of the file (which
// would drop this process's locks on it).
Bytes lock_bytes(const fs::path& dir) {
    auto b = read_lock_file_bytes(dir);
    return b ? *b : Bytes{};
}

pid_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

const pid_t me = ::getpid();

}  // namespace

// ---------------------------------------------------------------------------

TEST(LockMode, Words) {
    const std::pair<const char*, LockMode> words[] = {
        {"permanent", LockMode::Permanent}, {"permanentwait", LockMode::PermanentWait}, {"auto", LockMode::Auto},
        {"user", LockMode::User},           {"autonoread", LockMode::AutoNoRead},       {"usernoread", LockMode::UserNoRead},
        {"nolock", LockMode::NoLock},       {"default", LockMode::Default},
    };
    std::uint8_t expected = 0;
    for (const auto& [word, mode] : words) {
        EXPECT_EQ(static_cast<std::uint8_t>(mode), expected++);
        EXPECT_EQ(parse_lock_mode(word), mode) << word;
        EXPECT_EQ(lock_mode_word(mode), word);
    }
    for (const char* bad : {"Auto", "", "auto ", "permanent_wait", "none"}) EXPECT_FALSE(parse_lock_mode(bad)) << bad;
}

TEST(SyncRecord, Encoding) {
    // Version 1: row count u32, column count, modify counter, then the table
    // change counter and a Block of data-manager counters.
    TableSyncData d{{7, 8}, 10, 2, 3, 4};
    const Bytes v1 = hex(
        "bebebebe 0000003d 00000004 73796e63 00000001"  // magic, length 61, "sync", version 1
        "0000000a 00000002 00000003 00000004"           // rows, columns, modify, table change
        "0000001d 00000005 426c6f636b 00000001"         // Block: length 29, "Block", version 1
        "00000002 00000007 00000008");
    EXPECT_EQ(encode_sync_record(d), v1);
    EXPECT_EQ(parse_sync_record(v1), d);

    // Version 2 once the row count needs 64 bits; a negative column count
    // has no table change counter and no Block.
    TableSyncData wide{{}, 1ull << 32, -1, 5, 0};
    const Bytes v2 = hex(
        "bebebebe 00000020 00000004 73796e63 00000002"
        "0000000100000000 ffffffff 00000005");
    EXPECT_EQ(encode_sync_record(wide), v2);
    EXPECT_EQ(parse_sync_record(v2), wide);
    TableSyncData narrow{{}, 0xffffffffu, -1, 5, 0};
    EXPECT_EQ(encode_sync_record(narrow)[19], 1);  // still version 1

    struct Case {
        Bytes bytes;
        const char* message;
    };
    const Case bad[] = {
        {hex("00000000"), "table.lock sync record: bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000"},
        {hex("bebebebe 00000010 00000004 73796e64 00000001"),
         "table.lock sync record: unexpected object type at offset 20: expected \"sync\", found \"synd\""},
        {hex("bebebebe 00000010 00000004 73796e63 00000003 00000000"), "unsupported table.lock sync version 3"},
        {hex("bebebebe 00000010 00000004 73796e63 00000001 0000000a 00000001 00000000 00000000"
             "00000010 00000005 426c6f636c 00000001"),
         "table.lock sync Block: unexpected object type at offset 53: expected \"Block\", found \"Blocl\""},
        {hex("bebebebe 00000010 00000004 73796e63 00000001 0000000a 00000001 00000000 00000000"
             "00000010 00000005 426c6f636b 00000002"),
         "unsupported table.lock Block version 2"},
        {hex("bebebebe 00000010 00000004 73796e63 00000001 0000000a 00000001 00000000 00000000"
             "00000010 00000005 426c6f636b 00000001 40000000 00000001"),
         "buffer too short: need 4294967296 bytes at offset 57, have 61"},
        {hex("bebebebe 00000010 00000004 73796e63 00000001 0000000a"),
         "buffer too short: need 4 bytes at offset 24, have 24"},
    };
    for (const auto& c : bad) {
        try {
            parse_sync_record(c.bytes);
            ADD_FAILURE() << "parsed: " << c.message;
        } catch (const LockFileError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(SyncRecord, NextRecordRaisesTheCountersOfWhatChanged) {
    struct Case {
        const char* what;
        std::optional<TableSyncData> now;
        SyncChange change;
        TableSyncData want;
    };
    const Case cases[] = {
        {"first record: every counter 1", std::nullopt, {5, 2, 3, {0}, false}, {{1, 1, 1}, 5, 2, 1, 1}},
        {"cells of data manager 1 patched", TableSyncData{{4, 7}, 5, 2, 9, 2}, {5, 2, 2, {1}, false},
         {{4, 8}, 5, 2, 10, 2}},
        {"rows grown in both", TableSyncData{{4, 7}, 5, 2, 9, 2}, {8, 2, 2, {0, 1}, false}, {{5, 8}, 8, 2, 10, 2}},
        {"nothing written", TableSyncData{{4, 7}, 5, 2, 9, 2}, {5, 2, 2, {}, false}, {{4, 7}, 5, 2, 10, 2}},
        {"description changed", TableSyncData{{4, 7}, 5, 2, 9, 2}, {5, 2, 2, {}, true}, {{4, 7}, 5, 2, 10, 3}},
        {"rewritten with a third data manager", TableSyncData{{4, 7}, 5, 2, 9, 2}, {5, 3, 3, {0, 1, 2}, true},
         {{5, 8, 1}, 5, 3, 10, 3}},
        {"a record without counters gets them", TableSyncData{{}, 5, -1, 9, 0}, {5, 1, 1, {0}, false},
         {{1}, 5, 1, 10, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(next_sync_record(c.now, c.change), c.want) << c.what;
}

TEST(LockFile, SyncRecordAtOffset260) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    ASSERT_TRUE(lf);
    EXPECT_EQ(lock_bytes(t.path()), Bytes(260, 0));
    EXPECT_FALSE(lf->get_info());
    EXPECT_FALSE(lf->set_sync_row_count(3));  // no record: nothing written
    EXPECT_EQ(lock_bytes(t.path()), Bytes(260, 0));

    const TableSyncData d{{7, 8, 9}, 10, 3, 1, 2};
    {
        auto w = lf->acquire(true, 1);
        ASSERT_TRUE(w);
        lf->put_info(d);
    }
    const Bytes rec = encode_sync_record(d);
    Bytes file = lock_bytes(t.path());
    ASSERT_EQ(file.size(), 264 + rec.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 260), Bytes(260, 0));
    EXPECT_EQ(Bytes(file.begin() + 260, file.begin() + 264), u32be(static_cast<std::uint32_t>(rec.size())));
    EXPECT_EQ(Bytes(file.begin() + 264, file.end()), rec);
    EXPECT_EQ(lf->get_info(), d);

    // A shorter record leaves the bytes after it as they were.
    ASSERT_TRUE(lf->set_sync_row_count(5'000'000'000ull));
    TableSyncData wide = d;
    wide.row_count = 5'000'000'000ull;
    EXPECT_EQ(lf->get_info(), wide);
    EXPECT_EQ(lf->sync_row_count(), 5'000'000'000ull);
    lf->put_info(TableSyncData{{}, 4, -1, 6, 0});
    const Bytes after = lock_bytes(t.path());
    ASSERT_EQ(after.size(), 264 + encode_sync_record(wide).size());
    const Bytes small = encode_sync_record(TableSyncData{{}, 4, -1, 6, 0});
    EXPECT_EQ(Bytes(after.begin() + 264, after.begin() + 264 + static_cast<long>(small.size())), small);
    const Bytes longrec = encode_sync_record(wide);
    EXPECT_EQ(Bytes(after.begin() + 264 + static_cast<long>(small.size()), after.end()),
              Bytes(longrec.begin() + static_cast<long>(small.size()), longrec.end()));
    EXPECT_EQ(lf->sync_row_count(), 4u);

    // Lengths that give no record, a length past the end, and a malformed one.
    for (std::uint32_t len : {0u, (64u << 20) + 1, 500u}) {
        Bytes b = lock_bytes(t.path());
        store_be(b.data() + 260, len);
        write_lock_file_bytes(t.path(), b);
        EXPECT_FALSE(lf->get_info()) << len;
    }
    Bytes b(268, 0);
    store_be<std::uint32_t>(b.data() + 260, 4);
    write_lock_file_bytes(t.path(), b);
    EXPECT_THROW(lf->get_info(), LockFileError);

    // Records of many data managers, longer than most, read whole; one cut short gives none.
    const TableSyncData many{std::vector<std::uint32_t>(600, 3), 12, 700, 4, 5};
    {
        auto w = lf->acquire(true, 1);
        ASSERT_TRUE(w);
        lf->put_info(many);
    }
    ASSERT_GT(encode_sync_record(many).size(), 2000u);
    EXPECT_EQ(lf->get_info(), many);
    Bytes cut = lock_bytes(t.path());
    cut.resize(cut.size() - 1);
    write_lock_file_bytes(t.path(), cut);
    EXPECT_FALSE(lf->get_info());
}

TEST(LockFile, ByteRangesSeenByOtherProcesses) {
    TempDir t;
    write_file(t / "table.lock", Bytes(260, 0));
    const auto file = t / "table.lock";
    auto lf = attach(t.path(), 5, LockMode::Auto, false);
    ASSERT_TRUE(lf);
    EXPECT_FALSE(lf->read_only());
    // Only the use lock (the write probe was dropped again).
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 1, me}}));

    auto r = lf->acquire(false, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(lf->held(), LockState::Read);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 0, 2, me}}));  // main and use lock, merged

    auto w = lf->acquire(true, 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(lf->held(), LockState::Write);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'W', 0, 1, me}, {'R', 1, 1, me}}));

    // The writer that upgraded from read goes back to read.
    w.reset();
    EXPECT_EQ(lf->held(), LockState::Read);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 0, 2, me}}));
    r->release();
    EXPECT_FALSE(r->active());
    EXPECT_EQ(lf->held(), LockState::None);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 1, me}}));

    // The permanent modes hold two bytes of use lock.
    TempDir p;
    write_file(p / "table.lock", Bytes(260, 0));
    auto lp = attach(p.path(), 5, LockMode::PermanentWait, false);
    EXPECT_EQ(seen_locks(p / "table.lock"), (std::vector<SeenLock>{{'R', 1, 2, me}}));
    // ...also when a permanent user joins an existing lock file.
    auto again = attach(t.path(), 5, LockMode::Permanent, false);
    EXPECT_EQ(again, lf);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 2, me}}));

    // Dropping the last user closes the file and with it every lock.
    lf.reset();
    again.reset();
    EXPECT_TRUE(seen_locks(file).empty());
}

TEST(LockFile, HoldersAreCounted) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    const auto file = t / "table.lock";
    auto r1 = lf->acquire(false, 1);
    auto r2 = lf->acquire(false, 1);
    auto w1 = lf->acquire(true, 1);
    auto w2 = lf->acquire(true, 1);
    auto r3 = lf->acquire(false, 1);  // satisfied by the write lock
    ASSERT_TRUE(r1 && r2 && w1 && w2 && r3);

    w1.reset();
    EXPECT_EQ(seen_locks(file)[0], (SeenLock{'W', 0, 1, me}));
    w2.reset();
    EXPECT_EQ(lf->held(), LockState::Read);
    EXPECT_EQ(seen_locks(file)[0], (SeenLock{'R', 0, 2, me}));
    r1.reset();
    r3.reset();
    EXPECT_EQ(lf->held(), LockState::Read);
    r2.reset();
    EXPECT_EQ(lf->held(), LockState::None);
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 1, me}}));

    // A hold moved from keeps nothing; the moved-to one releases once.
    auto w = lf->acquire(true, 1);
    LockHold moved = std::move(*w);
    EXPECT_FALSE(w->active());
    w.reset();
    EXPECT_EQ(lf->held(), LockState::Write);
    moved.release();
    EXPECT_EQ(lf->held(), LockState::None);
}

TEST(LockFile, RequestListWhileWaiting) {
    TempDir t;
    const auto file = t / "table.lock";
    const pid_t dead = dead_pid();
    const Bytes seeded = lock_file_with_requests({static_cast<std::uint32_t>(dead), 0, 0xffffffffu,
                                                  static_cast<std::uint32_t>(me)});
    write_file(file, seeded);
    Holder holder(file, F_WRLCK, 0, 1);
    ASSERT_TRUE(holder.ok);

    Child waiter([&](Child& c) {
        auto lf = attach(t.path(), 5, LockMode::Auto, false);
        auto w = lf->acquire(true, 0);
        if (!w) return 2;
        c.send('G');
        c.recv();
        return 0;
    });
    const auto wpid = static_cast<std::uint32_t>(waiter.pid());
    ASSERT_TRUE(eventually([&] { return request_pids(read_file(file)).size() == 5; }));
    Bytes file_now = read_file(file);
    EXPECT_EQ(request_pids(file_now),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(dead), 0, 0xffffffffu,
                                          static_cast<std::uint32_t>(me), wpid}));
    EXPECT_EQ(Bytes(file_now.begin() + 36, file_now.begin() + 44), hex(fmt::format("{:08x} 00000000", wpid)));
    EXPECT_EQ(Bytes(file_now.begin() + 44, file_now.end()), Bytes(seeded.begin() + 44, seeded.end()));

    holder.child.send('R');
    ASSERT_EQ(waiter.recv(), 'G');
    // The waiter's entry and those of dead processes (and the ids 0 and
    // 0xffffffff, which are no process) are gone; the list end is rewritten,
    // older bytes after it stay.
    file_now = read_file(file);
    EXPECT_EQ(request_pids(file_now), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(me)}));
    Bytes expected = seeded;
    store_be<std::uint32_t>(expected.data(), 1);
    store_be<std::uint32_t>(expected.data() + 4, static_cast<std::uint32_t>(me));
    store_be<std::uint32_t>(expected.data() + 36, wpid);
    EXPECT_EQ(file_now, expected);
    EXPECT_EQ(seen_locks(file)[0], (SeenLock{'W', 0, 1, waiter.pid()}));
    waiter.send('X');
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_EQ(holder.child.wait(), 0);
}

TEST(LockFile, FullRequestListStillWaits) {
    if (!blocked_in_kernel(me)) GTEST_SKIP() << "/proc/locks is not readable";
    TempDir t;
    const auto file = t / "table.lock";
    const Bytes seeded = lock_file_with_requests(std::vector<std::uint32_t>(32, static_cast<std::uint32_t>(me)));
    write_file(file, seeded);
    Holder holder(file, F_WRLCK, 0, 1);
    ASSERT_TRUE(holder.ok);
    Child waiter([&](Child& c) {
        auto lf = attach(t.path(), 5, LockMode::Auto, false);
        auto r = lf->acquire(false, 0);
        c.send(r ? 'G' : 'N');
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return *blocked_in_kernel(waiter.pid()); }));
    EXPECT_EQ(read_file(file), seeded);
    holder.child.send('R');
    EXPECT_EQ(waiter.recv(), 'G');
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_EQ(read_file(file), seeded);  // every entry names a live process
}

TEST(LockFile, AttemptsAreHonoured) {
    TempDir t;
    const auto file = t / "table.lock";
    const pid_t dead = dead_pid();
    const Bytes seeded = lock_file_with_requests({static_cast<std::uint32_t>(dead)});
    write_file(file, seeded);
    Holder holder(file, F_WRLCK, 0, 1);
    ASSERT_TRUE(holder.ok);
    auto lf = attach(t.path(), 5, LockMode::Auto, false);

    // One attempt: refused at once, the request list untouched.
    auto start = Clock::now();
    EXPECT_FALSE(lf->acquire(true, 1));
    EXPECT_FALSE(lf->acquire(false, 1));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(lock_bytes(t.path()), seeded);

    // Two attempts: three tries one second apart; afterwards the list holds
    // neither this process nor the dead one.
    start = Clock::now();
    EXPECT_FALSE(lf->acquire(true, 2));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(request_pids(lock_bytes(t.path())), std::vector<std::uint32_t>{});
    EXPECT_EQ(lf->held(), LockState::None);

    // Five attempts against a holder that lets go after 1.2 s: granted.
    write_lock_file_bytes(t.path(), seeded);
    holder.child.send('T');
    start = Clock::now();
    auto w = lf->acquire(true, 5);
    EXPECT_TRUE(w);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(lf->held(), LockState::Write);
    EXPECT_EQ(request_pids(lock_bytes(t.path())), std::vector<std::uint32_t>{});
    EXPECT_EQ(holder.child.wait(), 0);
}

TEST(LockFile, ForkedChildHoldsNothing) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    auto w = lf->acquire(true, 1);
    ASSERT_TRUE(w);
    Child child([&](Child&) {
        if (lf->held() != LockState::None) return 2;
        w->release();  // the parent's hold: nothing to release here
        if (lf->acquire(false, 1)) return 3;  // the parent still writes
        if (lf->acquire(true, 1)) return 4;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lf->held(), LockState::Write);
    EXPECT_EQ(seen_locks(t / "table.lock")[0], (SeenLock{'W', 0, 1, me}));

    w.reset();
    Child second([&](Child&) {
        auto r = lf->acquire(true, 1);
        if (!r) return 2;
        // The parent keeps its use lock, so look at the main byte alone.
        return seen_locks(t / "table.lock", 0, 1) == std::vector<SeenLock>{{'W', 0, 1, ::getpid()}} ? 0 : 3;
    });
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(lf->held(), LockState::None);
}

// Children forked while other threads open and let go of lock files (the
// registry's maps change under them): each finds the registry whole, with
// one object per file that it can lock through, and ends.
TEST(LockFile, ChildrenForkedWhileTheRegistryChanges) {
#if defined(__SANITIZE_ADDRESS__)
    // Children forked from the sanitizer's runtime while other threads
    // allocate hung there (no answer in 10 s), whatever the registry did.
    GTEST_SKIP() << "children forked beside busy threads hang in the sanitizer's runtime";
#endif
    TempDir t;
    constexpr unsigned tables = 24;
    std::vector<fs::path> dirs;
    for (unsigned i = 0; i < tables; ++i) {
        dirs.push_back(t / fmt::format("t{}", i));
        fs::create_directory(dirs.back());
        attach(dirs.back(), 5, LockMode::Auto, true);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (unsigned k = 0; k < 2; ++k)
        churn.emplace_back([&, k] {
            std::vector<std::shared_ptr<LockFile>> kept(tables);
            for (unsigned n = k * 7; !stop; ++n)
                kept[n % tables] = (n / tables) % 2 ? attach(dirs[n % tables], 5, LockMode::Auto, false) : nullptr;
        });
    std::vector<int> failed;
    for (int f = 0; f < 400 && failed.empty(); ++f) {
        Child child([&](Child&) {
            for (const auto& dir : dirs) {
                auto lf = attach(dir, 5, LockMode::Auto, false);
                if (!lf || lookup(dir) != lf || !lf->acquire(false, 1)) return 1;
            }
            return 0;
        });
        if (const int code = child.wait(10000); code != 0) failed.push_back(code);
    }
    stop = true;
    for (auto& th : churn) th.join();
    EXPECT_EQ(failed, std::vector<int>{});
}

// At the fork one thread waits in an acquire for another process's lock
// (holding the lock file's mutex) and another waits in an attach for that
// mutex (holding the registry). The child still finds the object its parent
// had: a second one would open a second descriptor, whose close drops the
// locks taken through the first.
TEST(LockFile, ChildForkedWhileAnAttachWaits) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    Holder holder(t / "table.lock", F_WRLCK, 0, 1);
    ASSERT_TRUE(holder.ok);
    std::thread reader([&] { auto r = lf->acquire(false, 0); });
    ASSERT_TRUE(eventually([&] { return request_pids(lock_bytes(t.path())) == std::vector<std::uint32_t>{std::uint32_t(me)}; }));
    std::thread permanent([&] { attach(t.path(), 5, LockMode::Permanent, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Child child([&](Child&) {
        auto again = attach(t.path(), 5, LockMode::Auto, false);
        return again == lf && lookup(t.path()) == lf ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    holder.child.send('R');
    EXPECT_EQ(holder.child.wait(), 0);
    reader.join();
    permanent.join();
}

TEST(LockFile, AttachWithoutLockFile) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, false);
    ASSERT_TRUE(lf);
    EXPECT_TRUE(lf->no_lock());
    EXPECT_FALSE(fs::exists(t / "table.lock"));
    auto w = lf->acquire(true, 1);
    auto r = lf->acquire(false, 0);
    EXPECT_TRUE(w && r);
    EXPECT_EQ(lf->held(), LockState::Write);
    EXPECT_FALSE(lf->get_info());
    lf->put_info(TableSyncData{{}, 1, -1, 0, 0});
    EXPECT_FALSE(lf->is_multi_used());
    EXPECT_EQ(lf->request_count(), 0u);
    EXPECT_TRUE(lf->is_current());
    EXPECT_EQ(lookup(t.path()), lf);
    EXPECT_EQ(attach(t.path(), 5, LockMode::User, false), lf);
    EXPECT_FALSE(fs::exists(t / "table.lock"));
    EXPECT_EQ(attach(t.path(), 5, LockMode::NoLock, true), nullptr);
    EXPECT_FALSE(fs::exists(t / "table.lock"));

    // Once the file exists, attaching gives a real lock file.
    auto real = attach(t.path(), 5, LockMode::Auto, true);
    EXPECT_NE(real, lf);
    EXPECT_FALSE(real->no_lock());
    EXPECT_FALSE(lf->is_current());
    EXPECT_EQ(lookup(t.path()), real);
    EXPECT_EQ(lock_bytes(t.path()), Bytes(260, 0));
}

TEST(LockFile, AttachRefusals) {
    TempDir t;
    // A writer never creates the table directory.
    try {
        attach(t / "newtab", 5, LockMode::Auto, true);
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(t / "newtab"));

    // A symbolic link is refused and its target left alone.
    fs::create_directory(t / "tab");
    write_file(t / "victim", {1, 2, 3});
    fs::create_symlink(t / "victim", t / "tab" / "table.lock");
    for (bool writing : {false, true}) {
        try {
            attach(t / "tab", 5, LockMode::Auto, writing);
            ADD_FAILURE() << "attached through a link";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), ELOOP);
        }
    }
    EXPECT_EQ(read_file(t / "victim"), (Bytes{1, 2, 3}));
    fs::remove(t / "tab" / "table.lock");
    fs::create_symlink(t / "nothing", t / "tab" / "table.lock");  // dangling: not created through
    EXPECT_THROW(attach(t / "tab", 5, LockMode::Auto, true), OsError);
    EXPECT_FALSE(fs::exists(t / "nothing"));
    fs::remove(t / "tab" / "table.lock");

    // Not a regular file.
    ASSERT_EQ(::mkfifo((t / "tab" / "table.lock").c_str(), 0666), 0);
    EXPECT_THROW(attach(t / "tab", 5, LockMode::Auto, false), OsError);
    fs::remove(t / "tab" / "table.lock");

    // A writer fills a short file to 260 zero bytes and leaves a longer one.
    write_file(t / "tab" / "table.lock", Bytes(10, 7));
    attach(t / "tab", 5, LockMode::Auto, true);
    EXPECT_EQ(read_file(t / "tab" / "table.lock"), Bytes(260, 0));
    fs::create_directory(t / "long");
    write_file(t / "long" / "table.lock", Bytes(300, 9));
    attach(t / "long", 5, LockMode::Auto, true);
    EXPECT_EQ(read_file(t / "long" / "table.lock"), Bytes(300, 9));
}

TEST(LockFile, OneObjectAndDescriptorPerFile) {
    TempDir t;
    fs::create_directory(t / "tab");
    fs::create_directory_symlink(t / "tab", t / "alias");
    auto a = attach(t / "tab", 5, LockMode::Auto, true);
    const int fds = open_fd_count();
    auto b = attach(t / "alias", 5, LockMode::Auto, false);
    auto c = attach(t.path() / "tab" / "." / "..", 5, LockMode::User, false);  // the parent: another table
    auto d = attach(t.path() / "alias" / ".", 5, LockMode::Auto, true);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, d);
    EXPECT_NE(a, c);
    EXPECT_TRUE(c->no_lock());
    EXPECT_EQ(lookup(t / "alias"), a);
    EXPECT_EQ(open_fd_count(), fds);

    // Replaced on disk: the old object is no longer handed out.
    auto hold = a->acquire(false, 1);
    write_file(t / "fresh", Bytes(260, 0));
    fs::rename(t / "fresh", t / "tab" / "table.lock");
    EXPECT_FALSE(a->is_current());
    auto e = attach(t / "tab", 5, LockMode::Auto, false);
    EXPECT_NE(e, a);
    EXPECT_TRUE(e->is_current());
    EXPECT_EQ(lookup(t / "tab"), e);

    // Gone with its last user; the next attach makes a new one.
    const LockFile* old = e.get();
    e.reset();
    EXPECT_EQ(lookup(t / "tab"), nullptr);
    auto f = attach(t / "tab", 5, LockMode::Auto, false);
    EXPECT_TRUE(f);
    (void)old;
}

TEST(LockFile, LockFileBytesKeepLocks) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    auto w = lf->acquire(true, 1);
    ASSERT_TRUE(w);
    const auto before = seen_locks(t / "table.lock");
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(read_lock_file_bytes(t.path()), Bytes(260, 0));
    write_lock_file_bytes(t.path(), Bytes(270, 3));
    EXPECT_EQ(lock_bytes(t.path()), Bytes(270, 3));
    write_lock_file_bytes(t.path(), Bytes(265, 4));
    EXPECT_EQ(read_lock_file_bytes(t.path()), Bytes(265, 4));
    EXPECT_EQ(seen_locks(t / "table.lock"), before);

    TempDir other;
    EXPECT_FALSE(read_lock_file_bytes(other.path()));
    EXPECT_THROW(write_lock_file_bytes(other.path(), Bytes(1, 1)), OsError);
    write_file(other / "table.lock", Bytes(5, 1));
    EXPECT_EQ(read_lock_file_bytes(other.path()), Bytes(5, 1));
}

TEST(LockFile, WriteProbeRefusedIsNotReadOnly) {
    TempDir t;
    const auto file = t / "table.lock";
    write_file(file, Bytes(260, 0));
    Holder holder(file, F_RDLCK, 1048576, 1);
    ASSERT_TRUE(holder.ok);
    auto lf = attach(t.path(), 5, LockMode::Auto, false);
    EXPECT_FALSE(lf->read_only());
    auto w = lf->acquire(true, 1);
    EXPECT_TRUE(w);
    holder.child.send('R');
    EXPECT_EQ(holder.child.wait(), 0);
}

TEST(LockFile, MultiUseKeepsOwnUseLock) {
    TempDir t;
    auto lf = attach(t.path(), 5, LockMode::Auto, true);
    const auto file = t / "table.lock";
    EXPECT_FALSE(lf->is_multi_used());
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 1, me}}));
    {
        Holder other(file, F_RDLCK, 1, 1);
        ASSERT_TRUE(other.ok);
        EXPECT_TRUE(lf->is_multi_used());
        other.child.send('R');
        EXPECT_EQ(other.child.wait(), 0);
    }
    EXPECT_FALSE(lf->is_multi_used());
    EXPECT_EQ(seen_locks(file), (std::vector<SeenLock>{{'R', 1, 1, me}}));
}

TEST(LockFile, ReadOnlyFile) {
    // Permission checks need an ordinary user: run the case in a child that
    // gives up root when it has it.
    TempDir t;
    ::chmod(t.path().c_str(), 0777);
    Child child([&](Child&) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
        const fs::path ro = t / "ro";
        fs::create_directory(ro);
        write_file(ro / "table.lock", Bytes(260, 0));
        ::chmod((ro / "table.lock").c_str(), 0444);
        auto lf = attach(ro, 5, LockMode::Auto, false);
        if (!lf->read_only() || lf->no_lock()) return 2;
        auto r = lf->acquire(false, 1);
        if (!r || lf->held() != LockState::Read) return 3;
        try {
            lf->acquire(true, 1);
            return 4;  // a write lock that is no lock
        } catch (const OsError& e) {
            if (e.code() != EACCES) return 5;
        }
        lf->put_info(TableSyncData{{}, 9, -1, 0, 0});
        if (lock_bytes(ro) != Bytes(260, 0)) return 6;
        try {
            attach(ro, 5, LockMode::Auto, true);
            return 7;
        } catch (const OsError& e) {
            if (e.code() != EACCES) return 8;
        }
        if (attach(ro, 5, LockMode::Auto, false) != lf) return 9;

        // Once writable, a writer upgrades the same object; the read hold
        // taken before stays, and the writer goes back to it.
        ::chmod((ro / "table.lock").c_str(), 0644);
        auto lw = attach(ro, 5, LockMode::Auto, true);
        if (lw != lf || lf->read_only()) return 10;
        auto w = lf->acquire(true, 1);
        if (!w) return 11;
        if (seen_locks(ro / "table.lock") != std::vector<SeenLock>{{'W', 0, 1, ::getpid()}, {'R', 1, 1, ::getpid()}})
            return 12;
        w.reset();
        if (seen_locks(ro / "table.lock") != std::vector<SeenLock>{{'R', 0, 2, ::getpid()}}) return 13;
        return 0;
    });
    const int code = child.wait();
    if (code == 90) GTEST_SKIP() << "cannot drop root";
    EXPECT_EQ(code, 0);
}

TEST(LockFile, RequestInspection) {
    TempDir t;
    write_file(t / "table.lock", lock_file_with_requests({static_cast<std::uint32_t>(me)}));
    auto lf = attach(t.path(), 5, LockMode::Auto, false);
    EXPECT_EQ(lf->request_count(), 1u);
    // Interval 5: 25 calls pass, the 26th looks, and within 5 seconds the
    // next round does not look again.
    for (int i = 0; i < 25; ++i) EXPECT_FALSE(lf->inspect_requests()) << i;
    EXPECT_TRUE(lf->inspect_requests());
    for (int i = 0; i < 26; ++i) EXPECT_FALSE(lf->inspect_requests()) << i;

    TempDir z;
    write_file(z / "table.lock", Bytes(260, 0));
    auto lz = attach(z.path(), 0, LockMode::Auto, false);
    EXPECT_FALSE(lz->inspect_requests());
    write_lock_file_bytes(z.path(), lock_file_with_requests({1}));
    EXPECT_TRUE(lz->inspect_requests());  // interval 0: every call looks
    write_lock_file_bytes(z.path(), Bytes(2, 0));
    EXPECT_FALSE(lz->inspect_requests());  // a short file counts as no request
    EXPECT_EQ(lz->request_count(), 0u);
}

TEST(LockFile, LocksRefusedNoteOnce) {
    // In a fresh process, since the note is printed once per process.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        enolck_note();
        enolck_note();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n");
}
