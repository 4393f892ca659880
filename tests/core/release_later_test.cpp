// A table read before a rewrite is let go of on a helper thread only when
// nothing else can see the difference: the caller held its last reference
// and no lock file closes with it. Everything else goes at once, or stays
// with its other holders.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/table/create.hpp"
#include "core/table/release_later.hpp"
#include "core/table/table.hpp"
#include "create_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using namespace vornakel::test;

namespace {

void make_table(const std::filesystem::path& dir) {
    const TableDesc desc = desc_of({scalar_col("d", DataType::Double)});
    std::vector<std::vector<RecordValue>> values(1);
    for (int r = 0; r < 100; ++r) values[0].emplace_back(static_cast<double>(r));
    table::create_table(dir, desc, values);
}

bool expires_within(const std::weak_ptr<const Table>& w, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!w.expired()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(ReleaseLater, LetsGoOnlyOfWhatNoOneElseSees) {
    TempDir tmp;
    make_table(tmp / "t");
    const LockOptions user{5, 0, LockMode::User, false};
    struct Case {
        std::string name;
        bool with_lock;       // opened with its own lock file
        bool other_holder;    // another reference to the table is kept
        std::uint64_t from;   // the size threshold
        bool at_once;         // expired when release_later returns
    };
    const std::vector<Case> cases = {
        {"sole holder of a large enough table", false, false, 0, false},
        {"below the size threshold", false, false, std::uint64_t{1} << 40, true},
        {"another holder keeps it", false, true, 0, false},
        {"a lock file it alone holds closes now", true, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const Table> t = c.with_lock ? Table::open_with_lock(tmp / "t", true, user) : Table::open(tmp / "t");
        ASSERT_EQ(c.with_lock, t->lock_file() != nullptr);
        std::shared_ptr<const Table> other = c.other_holder ? t : nullptr;
        const std::weak_ptr<const Table> w = t;
        release_later(t, c.from);
        EXPECT_EQ(t, nullptr);
        if (c.at_once) {
            EXPECT_TRUE(w.expired());
        }
        if (c.other_holder) {
            EXPECT_FALSE(expires_within(w, std::chrono::milliseconds(50)));
            other.reset();
        }
        EXPECT_TRUE(expires_within(w, std::chrono::seconds(10)));
    }
}

// The lock file another holder shares stays open through that holder, so
// the table may go on a helper thread; the lock file lives on.
TEST(ReleaseLater, ASharedLockFileStaysWithItsOtherHolder) {
    TempDir tmp;
    make_table(tmp / "t");
    std::shared_ptr<const Table> t = Table::open_with_lock(tmp / "t", true, LockOptions{5, 0, LockMode::User, false});
    ASSERT_NE(t->lock_file(), nullptr);
    const std::shared_ptr<LockFile> lock = t->lock_file();
    const std::weak_ptr<const Table> w = t;
    release_later(t, 0);
    EXPECT_TRUE(expires_within(w, std::chrono::seconds(10)));
    EXPECT_EQ(lock.use_count(), 1);
}
