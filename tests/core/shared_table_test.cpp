// The shared table: reads with pending edits laid over the stored table,
// the registry (one object per directory), locks across processes, and
// reads that run while another thread flushes.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/storage/scratch.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table_handle.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

constexpr LockOptions user_lock{5, 0, LockMode::User, false};
constexpr LockOptions no_lock{5, 0, LockMode::NoLock, false};

std::vector<std::int32_t> ints(const std::vector<RecordValue>& cells) {
    std::vector<std::int32_t> out;
    for (const RecordValue& c : cells) out.push_back(c.as<std::int32_t>());
    return out;
}

// A table of `rows` rows: column "a" holds 0, 1, 2, ..., column "s" "r0", "r1", ...
SharedTablePtr make_table(const fs::path& dir, std::uint64_t rows, const LockOptions& options = no_lock) {
    auto t = SharedTable::create(dir, desc_of({scalar_col("a", DataType::Int), scalar_col("s", DataType::String)}),
                                 options, rows);
    t->edit([&](WritableTable& e) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            e.putcell(0, r, RecordValue(static_cast<std::int32_t>(r)));
            e.putcell(1, r, RecordValue("r" + std::to_string(r)));
        }
    });
    t->flush();
    return t;
}

// A hook that counts what it runs.
struct CountingHook final : WaitHook {
    mutable std::atomic<int> runs = 0;
    void run_released(const std::function<void()>& work) const override {
        ++runs;
        work();
    }
};

}  // namespace

TEST(SharedTableReads, PendingCellsRowsAndColumnsShowAtOnce) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto t = make_table(dir, 4);
    t->edit([](WritableTable& e) {
        e.putcell(0, 1, RecordValue(std::int32_t{10}));
        e.nrow += 2;  // rows 4 and 5, default cells
        e.putcell(0, 5, RecordValue(std::int32_t{50}));
        e.addcol(scalar_col("c", DataType::Int));
    });
    EXPECT_EQ(t->row_count(), 6u);
    EXPECT_EQ(ints(t->read_cells(0, 0, 6)), (std::vector<std::int32_t>{0, 10, 2, 3, 0, 50}));
    EXPECT_EQ(ints(t->read_cells(0, 1, 3, 2)), (std::vector<std::int32_t>{10, 3, 50}));
    EXPECT_EQ(t->read_cell(0, 5).as<std::int32_t>(), 50);
    EXPECT_EQ(ints(t->read_cells(2, 0, 6)), std::vector<std::int32_t>(6, 0));
    EXPECT_EQ(t->read_cell(1, 4).as<std::string>(), "");
    EXPECT_EQ(t->column_index("c"), 2u);

    // Removed rows renumber what follows, pending cells included.
    t->edit([](WritableTable& e) { e.drop_rows({0, 2}); });
    EXPECT_EQ(ints(t->read_cells(0, 0, 4)), (std::vector<std::int32_t>{10, 3, 0, 50}));
    EXPECT_EQ(t->read_cell(1, 1).as<std::string>(), "r3");

    // After a flush the disk holds the same.
    t->flush();
    auto stored = Table::open(dir);
    EXPECT_EQ(ints(stored->getcol(0, 0, 4)), (std::vector<std::int32_t>{10, 3, 0, 50}));
    EXPECT_EQ(ints(t->read_cells(0, 0, 4)), (std::vector<std::int32_t>{10, 3, 0, 50}));
}

TEST(SharedTableReads, RangeErrors) {
    TempDir tmp;
    auto t = make_table(tmp / "t", 3);
    struct Case {
        std::function<void()> read;
        SharedTableErrorKind kind;
        std::string message;
    } cases[] = {
        {[&] { t->read_cell(0, 3); }, SharedTableErrorKind::RowOutOfRange, "row 3 is out of range (table has 3 rows)"},
        {[&] { t->read_cells(0, 1, 3); }, SharedTableErrorKind::RangeOutOfRange,
         "row range 1..4 is outside the table (3 rows)"},
        {[&] { t->read_cells(0, 0, 2, 3); }, SharedTableErrorKind::RangeOutOfRange,
         "row range 0..4 is outside the table (3 rows)"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const SharedTableError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(SharedTableReads, RawFillOnlyWithoutPendingCellsInRange) {
    TempDir tmp;
    auto t = make_table(tmp / "t", 8);
    CountingHook hook;
    std::vector<std::int32_t> out(4, -1);
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 4);
    ASSERT_TRUE(t->fill_raw(0, 2, 4, bytes, hook));
    EXPECT_EQ(out, (std::vector<std::int32_t>{2, 3, 4, 5}));
    EXPECT_GE(hook.runs.load(), 1);  // the copy ran with the caller's lock released

    t->edit([](WritableTable& e) { e.putcell(0, 3, RecordValue(std::int32_t{-3})); });
    std::fill(out.begin(), out.end(), -1);
    EXPECT_FALSE(t->fill_raw(0, 2, 4, bytes));
    EXPECT_EQ(out, std::vector<std::int32_t>(4, -1));
    EXPECT_TRUE(t->fill_raw(0, 4, 4, bytes));  // the edit lies outside these rows
    EXPECT_EQ(out, (std::vector<std::int32_t>{4, 5, 6, 7}));
    EXPECT_FALSE(t->fill_raw(1, 0, 1, bytes));  // strings have no fixed-size element
}

TEST(SharedTableReads, ReferenceViewOverTheStoredTable) {
    TempDir tmp;
    auto t = make_table(tmp / "t", 5);
    auto view = t->reference({4, 0, 2});
    EXPECT_EQ(view->nrows(), 3u);
    EXPECT_EQ(ints(view->getcol(0, 0, 3)), (std::vector<std::int32_t>{4, 0, 2}));
    EXPECT_EQ(view->getcell(1, 2).as<std::string>(), "r2");
}

TEST(SharedTableRegistry, TwoHandlesOfOneDirectoryShareOneState) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto created = make_table(dir, 3);
    fs::create_directory_symlink(dir, tmp / "link");
    auto one = SharedTable::open(dir, no_lock);
    auto two = SharedTable::open(tmp / "link" / "", no_lock);
    EXPECT_EQ(one, created);
    EXPECT_EQ(one, two);
    one->edit([](WritableTable& e) { e.putcell(0, 2, RecordValue(std::int32_t{20})); });
    EXPECT_EQ(two->read_cell(0, 2).as<std::int32_t>(), 20);
    // Nothing reached the disk yet.
    EXPECT_EQ(Table::open(dir)->getcell(0, 2).as<std::int32_t>(), 2);

    // A directory replaced on disk gets a state of its own.
    SharedTable::forget(dir, one.get());
    EXPECT_EQ(SharedTable::find(dir), nullptr);
    auto fresh = SharedTable::open(dir, no_lock);
    EXPECT_NE(fresh, one);
    EXPECT_EQ(fresh->read_cell(0, 2).as<std::int32_t>(), 2);
    SharedTable::forget(dir, fresh.get());
}

TEST(SharedTableRegistry, ResultDirectoryGoesWithTheLastReference) {
    const fs::path dir = make_scratch_dir();
    auto t = make_table(dir, 2);
    t->adopt_scratch(dir);
    EXPECT_TRUE(t->owns_scratch());
    std::weak_ptr<SharedTable> weak = t;
    t.reset();
    EXPECT_TRUE(fs::is_directory(dir));  // the registry still holds it
    SharedTable::forget(dir, weak.lock().get());
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
}

TEST(SharedTableThreads, HoldKeepsTheStoredTableStill) {
    TempDir tmp;
    auto t = make_table(tmp / "t", 3);
    t->edit([](WritableTable& e) { e.putcell(0, 1, RecordValue(std::int32_t{10})); });
    std::atomic<bool> flushed = false;
    std::thread flusher;
    {
        SharedTable::Held held = t->hold();
        flusher = std::thread([&] {
            t->flush();
            flushed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(flushed);
        EXPECT_EQ(held.snapshot->getcell(0, 1).as<std::int32_t>(), 1);
    }
    flusher.join();
    EXPECT_EQ(t->hold().snapshot->getcell(0, 1).as<std::int32_t>(), 10);
}

TEST(SharedTableLocks, LockModesAcrossProcesses) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto t = make_table(dir, 2, user_lock);
    const std::string gave_up = "storage error: Error (gave up acquiring the lock) when acquiring {}-lock on " +
                                absolute_dir(dir).string();
    auto refused = [&](const char* kind) {
        std::string m = gave_up;
        return m.replace(m.find("{}"), 2, kind);
    };
    struct Case {
        bool parent_write;  // the lock the parent holds
        bool child_write;   // the lock the child asks for, once
        bool granted;
    } cases[] = {{true, false, false}, {true, true, false}, {false, false, true}, {false, true, false}};
    for (const Case& c : cases) {
        ChildProcess child([&](ChildProcess& p) {
            // Its own state, opened before the parent locks (an open waits
            // for a writer elsewhere).
            auto own = SharedTable::load(dir, user_lock);
            p.send('O');
            if (p.recv() != 'L') return 2;
            try {
                own->lock(c.child_write, 1);
                p.send('G');
            } catch (const Error& e) {
                p.send(e.message() == refused(c.child_write ? "write" : "read") ? 'R' : 'x');
            }
            return 0;
        });
        ASSERT_EQ(child.recv(), 'O');
        t->lock(c.parent_write, 1);
        EXPECT_EQ(t->haslock(true), c.parent_write);
        child.send('L');
        EXPECT_EQ(child.recv(), c.granted ? 'G' : 'R') << c.parent_write << c.child_write;
        EXPECT_EQ(child.wait(), 0);
        t->unlock();
        EXPECT_FALSE(t->haslock(true));
    }

    // Once the parent lets go, a child's write is seen after the parent's next lock.
    ChildProcess writer([&](ChildProcess&) {
        auto own = SharedTable::load(dir, user_lock);
        own->lock(true, 1);
        own->edit([](WritableTable& e) {
            e.nrow += 1;
            e.putcell(0, 2, RecordValue(std::int32_t{77}));
        });
        own->unlock();
        return 0;
    });
    EXPECT_EQ(writer.wait(), 0);
    t->lock(false, 1);
    EXPECT_EQ(t->row_count(), 3u);
    EXPECT_EQ(t->read_cell(0, 2).as<std::int32_t>(), 77);
    t->unlock();
    SharedTable::forget(dir, t.get());
}

// A clean flush gives back the write lock an edit took, but not while
// another edit has taken it and not yet stored: that edit relies on it.
// The hook lets another thread flush just after the edit took the lock.
TEST(SharedTableLocks, AnEditOnItsWayKeepsTheWriteLock) {
    struct FlushAfterLocking final : WaitHook {
        SharedTable* t = nullptr;
        mutable bool flushed = false;
        void run_released(const std::function<void()>& work) const override {
            work();
            if (!flushed && t->haslock(true)) {
                flushed = true;
                std::thread([this] { t->flush(); }).join();
            }
        }
    };
    TempDir tmp;
    const fs::path dir = tmp / "t";
    auto t = make_table(dir, 2, LockOptions{5, 0, LockMode::Auto, false});
    EXPECT_FALSE(t->haslock(true));
    FlushAfterLocking hook;
    hook.t = t.get();
    t->edit([](WritableTable& e) { e.putcell(0, 1, RecordValue(std::int32_t{9})); }, hook);
    EXPECT_TRUE(hook.flushed);
    EXPECT_TRUE(t->haslock(true));
    t->flush();
    EXPECT_FALSE(t->haslock(true));
    EXPECT_EQ(t->read_cell(0, 1).as<std::int32_t>(), 9);
    SharedTable::forget(dir, t.get());
}

TEST(SharedTableLocks, PermanentLockRefusedWhileAnotherProcessHoldsIt) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    ChildProcess holder([&](ChildProcess& p) {
        if (p.recv() != 'C') return 2;
        auto own = SharedTable::open(dir, LockOptions{5, 0, LockMode::Permanent, false});
        p.send(own->haslock(true) ? 'H' : 'x');
        return p.recv() == 'Q' ? 0 : 3;
    });
    auto mine = make_table(dir, 1, user_lock);
    holder.send('C');
    ASSERT_EQ(holder.recv(), 'H');
    try {
        SharedTable::open(dir, LockOptions{5, 0, LockMode::Permanent, false});
        ADD_FAILURE() << "permanent lock granted twice";
    } catch (const SharedTableError& e) {
        EXPECT_EQ(e.kind(), SharedTableErrorKind::PermanentLock);
        EXPECT_EQ(e.message(), "Permanent lock on table " + dir.string() + " could not be acquired");
    }
    holder.send('Q');
    EXPECT_EQ(holder.wait(), 0);
    SharedTable::forget(dir, mine.get());
}

// An open that starts while another process holds the write lock waits
// for it, then reads the table as that process left it: every row it added
// under the lock, for read-only and writable opens alike.
TEST(SharedTableLocks, AnOpenThatWaitedSeesTheRowsTheWriterReleased) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    SharedTable::forget(dir, make_table(dir, 5, user_lock).get());
    ChildProcess writer([&](ChildProcess& p) {
        auto own = SharedTable::load(dir, user_lock);
        own->lock(true, 1);
        p.send('L');
        if (p.recv() != 'A') return 2;
        own->edit([](WritableTable& e) {
            for (std::uint64_t r = 5; r < 105; ++r) {
                e.nrow = r + 1;
                e.putcell(0, r, RecordValue(static_cast<std::int32_t>(r)));
                e.putcell(1, r, RecordValue("r" + std::to_string(r)));
            }
        });
        own->unlock();  // flushes, then lets go
        return 0;
    });
    ASSERT_EQ(writer.recv(), 'L');

    struct Seen {
        std::uint64_t rows = 0;
        RecordValue last, text;
    };
    auto of_table = [](TablePtr t) { return Seen{t->nrows(), t->getcell(0, t->nrows() - 1), t->getcell(1, 104)}; };
    auto of_shared = [](SharedTablePtr t) {
        return Seen{t->row_count(), t->read_cell(0, t->row_count() - 1), t->read_cell(1, 104)};
    };
    const std::pair<const char*, std::function<Seen()>> opens[] = {
        {"read-only, default locking",
         [&] { return of_table(Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::Default, false})); }},
        {"read-only, user locking", [&] { return of_table(Table::open_with_lock(dir, true, user_lock)); }},
        {"read-only, permanent lock",
         [&] { return of_table(Table::open_with_lock(dir, true, LockOptions{5, 0, LockMode::PermanentWait, false})); }},
        {"writable, user locking", [&] { return of_shared(SharedTable::load(dir, user_lock)); }},
        {"writable, automatic locking",
         [&] { return of_shared(SharedTable::load(dir, LockOptions{5, 0, LockMode::Auto, false})); }},
    };
    std::vector<Seen> seen(std::size(opens));
    std::vector<std::string> failed(std::size(opens));
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(opens); ++i)
        threads.emplace_back([&, i] {
            try {
                seen[i] = opens[i].second();
            } catch (const Error& e) {
                failed[i] = e.message();
            }
            ++finished;
        });
    // Every open is still waiting while the writer holds its lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(finished.load(), 0);
    writer.send('A');
    for (auto& t : threads) t.join();
    EXPECT_EQ(writer.wait(), 0);
    for (std::size_t i = 0; i < std::size(opens); ++i) {
        EXPECT_EQ(failed[i], "") << opens[i].first;
        EXPECT_EQ(seen[i].rows, 105u) << opens[i].first;
        EXPECT_EQ(seen[i].last, RecordValue(std::int32_t{104})) << opens[i].first;
        EXPECT_EQ(seen[i].text, RecordValue("r104")) << opens[i].first;
    }
}

// Record locks belong to the process, and closing any descriptor of the
// lock file drops them all: other handles of the process, opened and closed
// while one handle keeps a permanent lock, must leave that lock in place.
// The probe is a fresh process asking for the write lock once.
namespace {
bool write_lock_free(const fs::path& dir) {
    ChildProcess probe([&](ChildProcess&) {
        auto lf = attach(dir, 5, LockMode::User, false);
        return lf && lf->acquire(true, 1) ? 0 : 1;
    });
    return probe.wait() == 0;
}
}  // namespace

TEST(SharedTableLocks, PermanentLockOutlivesOtherHandlesOfTheProcess) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    SharedTable::forget(dir, make_table(dir, 1, user_lock).get());
    constexpr LockOptions permanent{5, 0, LockMode::Permanent, false};
    SharedTablePtr shared = SharedTable::open(dir, permanent);
    TableHandle keeper(dir, shared, permanent, false);
    ASSERT_TRUE(keeper.haslock(true));
    ASSERT_FALSE(write_lock_free(dir));

    const std::pair<const char*, std::function<void()>> others[] = {
        {"shared, user", [&] { TableHandle(dir, SharedTable::open(dir, user_lock), user_lock, false).close(); }},
        {"read-only, user",
         [&] {
             TableHandle h(dir, Table::open_with_lock(dir, false, user_lock), user_lock, false);
             h.lock(false, 1);
             h.close();
         }},
        {"plain open", [&] { Table::open(dir); }},
        {"fresh shared state",
         [&] {
             auto fresh = SharedTable::load(dir, user_lock);
             fresh->lock(false, 1);
             fresh->unlock();
         }},
        {"lock file bytes", [&] { read_lock_file_bytes(dir); }},
    };
    for (const auto& [name, other] : others) {
        other();
        EXPECT_TRUE(keeper.haslock(true)) << name;
        EXPECT_FALSE(write_lock_free(dir)) << name;
    }
    // The lock is the shared table's: it goes with the last reference.
    keeper.close();
    SharedTable::forget(dir, shared.get());
    shared.reset();
    EXPECT_TRUE(write_lock_free(dir));
}

// A process forked after its parent opened the table takes a permanent lock
// (through the state it inherited) and adds a row; the parent then opens the
// table again with user locking and closes that handle. The child's lock must
// hold throughout. The parent's side runs in a process of its own too, so
// that a wait that never ends fails the test instead of hanging it.
TEST(SharedTableLocks, ForkedPermanentLockOutlivesTheParentsReopen) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    SharedTable::forget(dir, make_table(dir, 1, user_lock).get());
    for (const bool append : {false, true}) {
        ChildProcess parent([&](ChildProcess&) {
            TableHandle first(dir, SharedTable::open(dir, user_lock), user_lock, false);
            ChildProcess child([&](ChildProcess& p) {
                constexpr LockOptions permanent{5, 0, LockMode::Permanent, false};
                TableHandle mine(dir, SharedTable::open(dir, permanent), permanent, false);
                if (append) {
                    mine.writable()->edit([](WritableTable& e) { e.nrow += 1; });
                    mine.flush();
                }
                p.send(mine.haslock(true) ? 'H' : 'x');
                if (p.recv() != 'Q') return 2;
                return mine.haslock(true) ? 0 : 3;
            });
            if (child.recv() != 'H') return 10;
            TableHandle(dir, SharedTable::open(dir, user_lock), user_lock, false).close();
            first.close();
            if (write_lock_free(dir)) return 11;
            child.send('Q');
            return child.wait();
        });
        EXPECT_EQ(parent.wait(40000), 0) << append;
    }
}

// Edits put a whole generation of values under the mutex; a reader thread
// must never see a column half of one generation and half of another, nor
// fail, while the writer flushes between generations.
TEST(SharedTableThreads, ReaderDuringFlush) {
    TempDir tmp;
    constexpr std::uint64_t rows = 200;
    auto t = make_table(tmp / "t", rows, user_lock);
    std::atomic<bool> done = false;
    std::atomic<int> reads = 0, torn = 0, failed = 0;
    std::thread reader([&] {
        std::vector<std::int32_t> raw(rows);
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(raw.data()), rows * 4);
        while (!done) {
            try {
                const auto cells = ints(t->read_cells(0, 0, rows));
                for (std::uint64_t r = 1; r < rows; ++r)
                    if (cells[r] - cells[0] != static_cast<std::int32_t>(r)) ++torn;
                if (t->fill_raw(0, 0, rows, bytes))
                    for (std::uint64_t r = 1; r < rows; ++r)
                        if (raw[r] - raw[0] != static_cast<std::int32_t>(r)) ++torn;
                ++reads;
            } catch (...) {
                ++failed;
            }
        }
    });
    t->lock(true, 0);  // user locking: edits are made under the write lock
    for (std::int32_t g = 1; g <= 20; ++g) {
        t->edit([&](WritableTable& e) {
            for (std::uint64_t r = 0; r < rows; ++r) e.putcell(0, r, RecordValue(g * 1000 + static_cast<std::int32_t>(r)));
        });
        t->flush();
    }
    t->unlock();
    while (reads < 5) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(t->read_cell(0, 7).as<std::int32_t>(), 20007);
    SharedTable::forget(tmp / "t", t.get());
}
