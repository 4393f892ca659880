// Cells of new rows that go from the put straight to their place in a tile
// file: the table the flush leaves is byte for byte the one the buffered
// route writes, whatever comes between the put and the flush; until the
// flush no other process sees them or adds rows over them.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/shared_table.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

using namespace vornakel;
using namespace vornakel::test;
namespace fs = std::filesystem;

namespace {

const LockOptions auto_lock{5, 0, LockMode::Auto, true};
constexpr std::uint64_t stored_rows = 40;  // the last tile of each column part full
const std::vector<std::uint32_t> cell{8, 4};  // a block's order, slowest axis first

ColumnDesc tiled(std::string name, DataType type, std::vector<std::int64_t> tile, const std::string& kind) {
    ColumnDesc c = array_col(name, type, 2, std::vector<std::int64_t>{4, 8}, kind, 4);
    c.data_manager_group = name;
    c.default_tile_shape = std::move(tile);
    return c;
}

// Tiles of whole cells (placed) for a Complex and a Bool column, tiles that
// cut cells (always buffered) for a Float one, and the other kinds beside;
// the tiled columns in data managers of the column or the shape kind.
TableDesc appended_desc(const std::string& kind) {
    return desc_of({tiled("data", DataType::Complex, {4, 8, 16}, kind), tiled("flag", DataType::Bool, {4, 8, 32}, kind),
                    tiled("split", DataType::Float, {2, 8, 16}, kind), scalar_col("n", DataType::Int),
                    scalar_col("t", DataType::Double, "IncrementalStMan")});
}

// The cells of rows first .. first + n - 1 of a column as a block holds
// them, each value a function of the row, `salt` and the element.
std::vector<std::uint8_t> cells(DataType type, std::uint64_t first, std::uint64_t n, int salt) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t r = first; r < first + n; ++r)
        for (std::uint64_t k = 0; k < 32; ++k) {
            const auto v = static_cast<float>(r * 100 + k + static_cast<std::uint64_t>(salt) * 7);
            if (type == DataType::Bool) {
                out.push_back(((r + k + static_cast<std::uint64_t>(salt)) % 3) == 0);
            } else if (type == DataType::Complex) {
                const std::complex<float> c(v, -v);
                const auto* p = reinterpret_cast<const std::uint8_t*>(&c);
                out.insert(out.end(), p, p + sizeof c);
            } else {
                const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
                out.insert(out.end(), p, p + sizeof v);
            }
        }
    return out;
}

void put(SharedTable& t, std::size_t column, DataType type, std::uint64_t first, std::uint64_t n, int salt = 0) {
    const auto bytes = cells(type, first, n, salt);
    ASSERT_TRUE(t.put_block(ColumnAt{t.layout(), column}, first, n, type, cell, true, bytes.data()))
        << column << " " << first;
}

void add_rows(SharedTable& t, std::uint64_t n) {
    t.edit([&](WritableTable& e) { e.nrow += n; });
}

void make_table(const fs::path& dir, const std::string& kind = "TiledColumnStMan") {
    auto t = SharedTable::create(dir, appended_desc(kind), auto_lock, stored_rows);
    put(*t, 0, DataType::Complex, 0, stored_rows);
    put(*t, 1, DataType::Bool, 0, stored_rows);
    put(*t, 2, DataType::Float, 0, stored_rows);
    t->edit([](WritableTable& e) {
        for (std::uint64_t r = 0; r < stored_rows; ++r) {
            e.putcell(3, r, RecordValue(static_cast<std::int32_t>(r)));
            e.putcell(4, r, RecordValue(static_cast<double>(r / 8)));
        }
    });
    t->flush();
}

// The tile file of the first column's rows (a shape kind's first cube is an
// empty one, without a file).
fs::path data_tiles(const fs::path& dir) {
    fs::path last;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("table.f0_TSM") && e.path().filename() > last.filename()) last = e.path();
    return last;
}

// Every file of the directory, by name.
std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// A whole append of every column's new rows.
void put_new_rows(SharedTable& t, std::uint64_t first, std::uint64_t n, int salt = 0) {
    put(t, 0, DataType::Complex, first, n, salt);
    put(t, 1, DataType::Bool, first, n, salt);
    put(t, 2, DataType::Float, first, n, salt);
    t.edit([&](WritableTable& e) {
        for (std::uint64_t r = first; r < first + n; ++r) e.putcell(3, r, RecordValue(static_cast<std::int32_t>(r + 1000)));
    });
}

}  // namespace

TEST(PlacedRows, AppendsAreTheBufferedRoutesBytes) {
    struct Case {
        const char* what;
        std::function<void(SharedTable&)> steps;
        std::function<void(const fs::path&)> before = nullptr;  // on the stored table, before it is loaded
    };
    const std::vector<Case> cases = {
        {"every new row put at once", [](SharedTable& t) {
             add_rows(t, 30);
             put_new_rows(t, stored_rows, 30);
         }},
        {"rows left out, then more rows added and put", [](SharedTable& t) {
             add_rows(t, 30);
             put(t, 0, DataType::Complex, 45, 10);
             put(t, 1, DataType::Bool, 40, 30);
             add_rows(t, 10);
             put(t, 0, DataType::Complex, 60, 20, 1);
             put(t, 1, DataType::Bool, 72, 3, 2);
         }},
        {"placed rows put again, as a cell and as a block", [](SharedTable& t) {
             add_rows(t, 30);
             put_new_rows(t, stored_rows, 30);
             t.edit([](WritableTable& e) {
                 e.putcell(0, 50, RecordValue(arr<Complex>(cell, std::vector<Complex>(32, Complex(9, 9)))));
             });
             put(t, 0, DataType::Complex, 60, 5, 3);
             put(t, 1, DataType::Bool, 44, 2, 3);
         }},
        {"placed rows read before the flush", [](SharedTable& t) {
             add_rows(t, 30);
             put_new_rows(t, stored_rows, 30);
             const auto back = t.read_cells(0, 45, 3);
             const auto expected = cells(DataType::Complex, 46, 1, 0);
             ASSERT_EQ(back.size(), 3u);
             const auto& a = back[1].as<ArrayValue>();
             EXPECT_EQ(std::memcmp(std::get<std::vector<Complex>>(a.data).data(), expected.data(), expected.size()), 0);
             put(t, 1, DataType::Bool, 50, 4, 5);
         }},
        {"rows removed before the flush", [](SharedTable& t) {
             add_rows(t, 30);
             put_new_rows(t, stored_rows, 30);
             t.edit([](WritableTable& e) { e.drop_rows({3, 41, 55}); });
         }},
        {"stale bytes past the stored tiles", [](SharedTable& t) {
             add_rows(t, 30);
             put(t, 0, DataType::Complex, 50, 20);
         },
         [](const fs::path& dir) {
             auto tiles = read_file(data_tiles(dir));
             tiles.resize(tiles.size() + 3000, 0xEE);
             write_file(data_tiles(dir), tiles);
         }},
        {"a flush that fails, then one that succeeds", [](SharedTable& t) {
             add_rows(t, 30);
             put_new_rows(t, stored_rows, 30);
             grow::fault::fail_writes_after(2);
             EXPECT_THROW(t.flush(), WriteTableError);
             grow::fault::fail_writes_after(-1);
             EXPECT_EQ(t.read_cells(1, 60, 1).size(), 1u);
         }},
    };
    for (const char* kind : {"TiledColumnStMan", "TiledShapeStMan"})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(kind);
        TempDir tmp;
        std::map<bool, std::map<std::string, std::vector<std::uint8_t>>> result;
        for (const bool placed : {false, true}) {
            const fs::path dir = tmp / (placed ? "placed" : "buffered");
            make_table(dir, kind);
            if (c.before) c.before(dir);
            const fs::path tile_file = data_tiles(dir);
            const auto tiles = read_file(tile_file);
            {
                const NewRowPlacement sizes(placed ? 0 : std::numeric_limits<std::uint64_t>::max());
                auto t = SharedTable::load(dir, auto_lock);
                c.steps(*t);
                // The placed route wrote into the tile file past the stored
                // rows; the buffered one left it for the flush.
                if (std::string(c.what).find("fails") == std::string::npos) {
                    EXPECT_EQ(read_file(tile_file) != tiles, placed);
                }
                t->flush();
            }
            result[placed] = files_of(dir);
        }
        ASSERT_EQ(result[true].size(), result[false].size());
        for (const auto& [name, bytes] : result[false]) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(result[true][name] == bytes);
        }
    }
}

// Placed cells are named by nothing another process reads until the flush,
// and no other process takes the lock (to add rows over them) before it:
// the edits hold the write lock, as pending edits under automatic locking
// do. Once the flush went, the other process sees the rows and gets the
// lock.
TEST(PlacedRows, OtherProcessesSeeNothingAndWaitUntilTheFlush) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir);
    const auto stored = Table::open(dir)->getcol(0, 0, stored_rows);
    ChildProcess child([&](ChildProcess& c) {
        if (c.recv() != 'R') return 2;
        {
            auto t = Table::open(dir);
            const bool same = t->nrows() == stored_rows && t->getcol(0, 0, stored_rows) == stored;
            auto lf = attach(dir, 5, LockMode::Auto, true);
            const bool refused = !lf->acquire(false, 1) && !lf->acquire(true, 1);
            c.send(same && refused ? 'y' : 'n');
        }
        if (c.recv() != 'F') return 3;
        auto t = Table::open(dir);
        auto lf = attach(dir, 5, LockMode::Auto, true);
        const bool granted = lf->acquire(true, 1).has_value();
        c.send(t->nrows() == stored_rows + 30 && granted ? 'y' : 'n');
        return 0;
    });
    const NewRowPlacement sizes(0);
    auto t = SharedTable::load(dir, auto_lock);
    add_rows(*t, 30);
    put(*t, 0, DataType::Complex, stored_rows, 30);
    child.send('R');
    EXPECT_EQ(child.recv(), 'y');
    t->flush();
    child.send('F');
    EXPECT_EQ(child.recv(), 'y');
    EXPECT_EQ(child.wait(), 0);
}

// Giving the lock up (unlock), or another process asking for it under
// automatic locking, does not lose placed cells: unlock takes them back into
// the buffer before it lets go, and the request makes the flush come at the
// next call that inspects the lock.
TEST(PlacedRows, TheLockGoesWithoutTheCells) {
    TempDir tmp;
    const fs::path dir = tmp / "t";
    make_table(dir);
    const auto expected = cells(DataType::Complex, stored_rows, 30, 0);
    const auto data_of = [&](const TablePtr& t) {
        std::vector<std::uint8_t> out;
        for (const RecordValue& v : t->getcol(0, stored_rows, 30)) {
            const auto& c = std::get<std::vector<Complex>>(v.as<ArrayValue>().data);
            const auto* p = reinterpret_cast<const std::uint8_t*>(c.data());
            out.insert(out.end(), p, p + c.size() * sizeof(Complex));
        }
        return out;
    };
    const NewRowPlacement sizes(0);
    {
        auto t = SharedTable::load(dir, auto_lock);
        add_rows(*t, 30);
        put(*t, 0, DataType::Complex, stored_rows, 30);
        t->unlock();
        // Another writer may come now: its lock is granted.
        auto lf = attach(dir, 5, LockMode::Auto, true);
        auto other = lf->acquire(true, 1);
        ASSERT_TRUE(other.has_value());
        other->release();
        t->flush();
    }
    EXPECT_EQ(data_of(Table::open(dir)), expected);

    // Inspected at every call (an interval of 0 seconds), a waiting writer
    // gets the lock once the table flushed at the next inspection.
    TempDir tmp2;
    const fs::path dir2 = tmp2 / "t";
    make_table(dir2);
    const LockOptions inspected{0, 0, LockMode::Auto, true};
    auto t = SharedTable::load(dir2, inspected);
    add_rows(*t, 30);
    put(*t, 0, DataType::Complex, stored_rows, 30);
    ChildProcess child([&](ChildProcess& c) {
        auto lf = attach(dir2, 0, LockMode::Auto, true);
        c.send('w');
        auto hold = lf->acquire(true, 0);  // waits in the request list
        c.send(hold && Table::open(dir2)->nrows() == stored_rows + 30 ? 'y' : 'n');
        return 0;
    });
    ASSERT_EQ(child.recv(), 'w');
    char answer = 0;
    for (int k = 0; k < 200 && !answer; ++k) {
        t->follow_others();
        answer = child.recv(20);
    }
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(data_of(Table::open(dir2)), expected);
}
