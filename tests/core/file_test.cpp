// The transfer loops: a pipe hands data over in pieces, so a loop that takes
// one short read for the end (or loses a piece) shows here; a file read past
// its end answers what it has; refusals come back as errno.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/storage/file.hpp"
#include "test_support.hpp"

using namespace vornakel;
using namespace vornakel::test;

TEST(FileLoops, PipeDeliversInPiecesAndEndsShort) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    FileDescriptor in(p[0]), out(p[1]);
    std::thread writer([&] {
        for (const std::string piece : {"abc", "defgh", "ij"}) {
            EXPECT_TRUE(write_fully(out.get(), piece.data(), piece.size()).complete(piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out.close();
    });
    char buf[16] = {};
    const IoResult whole = read_fully(in.get(), buf, 8);
    EXPECT_TRUE(whole.complete(8));
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    // The writer closes after two more bytes: the rest is end of file, not an error.
    const IoResult rest = read_fully(in.get(), buf, 8);
    writer.join();
    EXPECT_EQ(rest.done, 2u);
    EXPECT_EQ(rest.error, 0);
    EXPECT_FALSE(rest.complete(8));
    EXPECT_EQ(std::string(buf, 2), "ij");
}

TEST(FileLoops, PositionedTransfersAtTheEndAndRefusals) {
    TempDir tmp;
    const auto path = tmp / "f";
    FileDescriptor fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    write_all_at(fd.get(), "0123456789", 10, 0);
    write_all_at(fd.get(), "XY", 2, 12);  // leaves a hole of zeros

    std::vector<char> buf(32);
    IoResult r = read_fully_at(fd.get(), buf.data(), 20, 8);
    EXPECT_EQ(r.done, 6u);  // 8, 9, the hole, X, Y
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(buf.data(), 6), std::string("89\0\0XY", 6));
    EXPECT_TRUE(read_fully_at(fd.get(), buf.data(), 0, 100).complete(0));

    const FileDescriptor ro = open_file(path, O_RDONLY);
    ASSERT_TRUE(ro);
    r = write_fully_at(ro.get(), "a", 1, 0);
    EXPECT_EQ(r.error, EBADF);
    try {
        write_all_at(ro.get(), "a", 1, 0);
        ADD_FAILURE() << "write through a read-only descriptor";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EBADF);
    }
    EXPECT_EQ(read_fully_at(fd.get(), buf.data(), 1, UINT64_MAX).error, EINVAL);
    errno = 0;
    EXPECT_FALSE(open_file(tmp / "missing", O_RDONLY));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fd.close_checked(), 0);
    EXPECT_FALSE(fd);
}

// An fsync on a thread of its own: its result reaches whoever waits, an
// error once; nothing is started where fsyncs are deferred or the file
// cannot be opened; a child forked while it runs does not wait for a
// thread it does not have.
TEST(EarlySyncs, ReportTheirResultAndNeverHoldAForkedChild) {
    TempDir tmp;
    const auto path = tmp / "f";
    {
        FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(fd);
        const std::vector<char> bytes(std::size_t{16} << 20, 'x');
        ASSERT_TRUE(write_fully_at(fd.get(), bytes.data(), bytes.size(), 0).complete(bytes.size()));
    }
    auto sync = EarlySync::start(path);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->path(), path);
    ChildProcess child([&](ChildProcess&) {
        sync->wait();
        if (!sync->done()) return 1;
        sync.reset();
        return 0;
    });
    EXPECT_EQ(child.wait(10000), 0);
    sync->wait();
    EXPECT_TRUE(sync->done());

    // A character device has no fsync.
    auto refused = EarlySync::start("/dev/null");
    ASSERT_TRUE(refused);
    try {
        refused->wait();
        ADD_FAILURE() << "no error";
    } catch (const FileIoError& e) {
        EXPECT_EQ(e.code(), EINVAL);
        EXPECT_EQ(e.path(), "/dev/null");
    }
    EXPECT_NO_THROW(refused->wait());  // reported once

    EXPECT_FALSE(EarlySync::start(tmp / "missing"));
    DeferredSyncs deferred;
    EXPECT_FALSE(EarlySync::start(path));
}
