// The cost of a flush by its way, on a 200,000-row TiledColumnStMan column of
// 64 x 4 Complex cells (400 MiB of cell data):
//
//   - changing 1% of the cells (spread over the column, and as one block of
//     rows) patches them in place: the bytes written, as a share of the
//     column's bytes, and the time, as a ratio to a full rewrite of the table
//     with the same change;
//
// write_bytes counts whole page-cache units: where the cache holds a file in
// large folios (as after writing it sequentially), one changed cell makes
// its whole folio written back, which the run with the cache dropped first
// shows apart;
//   - appending 10% more rows grows the files in place: the time as a ratio
//     to writing only the new bytes to a fresh file (write and fsync).
//
// Bytes written are the process's own counts from /proc/self/io: wchar
// (bytes handed to write calls) and write_bytes (page-cache bytes sent to
// the storage layer, in whole pages).
//
//   flush_bench [DIR]     works in DIR (default: a new temporary directory)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/table/create.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t rows = 200000;
constexpr std::uint32_t nchan = 64, npol = 4;
constexpr std::uint64_t cell_bytes = nchan * npol * sizeof(Complex);

struct Io {
    std::uint64_t wchar = 0;
    std::uint64_t write_bytes = 0;
};

Io io_now() {
    Io io;
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") io.wchar = value;
        if (key == "write_bytes:") io.write_bytes = value;
    }
    return io;
}

RecordValue cell(std::uint64_t r, float shift) {
    std::vector<Complex> e(nchan * npol);
    for (std::size_t k = 0; k < e.size(); ++k)
        e[k] = Complex(static_cast<float>(r) + shift, static_cast<float>(k));
    return RecordValue(ArrayValue{{nchan, npol}, std::move(e)});
}

TableDesc data_desc() {
    ColumnDesc c;
    c.name = "DATA";
    c.data_type = DataType::Complex;
    c.data_manager_type = "TiledColumnStMan";
    c.data_manager_group = "TiledData";
    c.ndim = 2;
    c.shape = std::vector<std::int64_t>{npol, nchan};
    c.option = 4;
    c.kind.v = ColumnKind::Array{};
    TableDesc d;
    d.name = "bench";
    d.columns.push_back(std::move(c));
    return d;
}

void make_table(const fs::path& dir) {
    std::vector<std::vector<RecordValue>> values(1);
    values[0].reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) values[0].push_back(cell(r, 0));
    fs::remove_all(dir);
    table::create_table(dir, data_desc(), values);
}

WritableTable load(const fs::path& dir) {
    auto stored = Table::open(dir);
    auto t = WritableTable::create(dir, stored->desc());
    t.nrow = stored->nrows();
    return t;
}

struct Result {
    double seconds = 0;
    Io io;
};

template <class F>
Result measure(F&& f) {
    ::sync();
    const Io a = io_now();
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const Io b = io_now();
    return Result{s, Io{b.wchar - a.wchar, b.write_bytes - a.write_bytes}};
}

// 1% of the rows: every 100th, or the block 100000 .. 101999.
void change_one_percent(WritableTable& t, bool spread, float shift) {
    for (std::uint64_t k = 0; k < rows / 100; ++k) {
        const std::uint64_t r = spread ? k * 100 + 7 : 100000 + k;
        t.putcell(0, r, cell(r, shift));
    }
}

void drop_cache(const fs::path& table) {
    for (const auto& e : fs::directory_iterator(table)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

std::string share(std::uint64_t bytes, std::uint64_t of) {
    return fmt::format("{:.2f}%", 100.0 * static_cast<double>(bytes) / static_cast<double>(of));
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("flush-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path table = dir / "t.tab";
    const std::uint64_t total = rows * cell_bytes;
    fmt::print("column: {} rows of {} x {} Complex, {} MiB of cells\n", rows, nchan, npol, total >> 20);

    make_table(table);
    Result spread;
    {
        auto t = load(table);
        change_one_percent(t, true, 0.5f);
        spread = measure([&] { t.flush(); });
    }
    Result cold;
    {
        // The same with the tile file's pages dropped first, as for a table
        // that was not just written: the page cache then holds the pages a
        // patch touches in small units.
        drop_cache(table);
        auto t = load(table);
        change_one_percent(t, true, 0.6f);
        cold = measure([&] { t.flush(); });
    }
    Result block;
    {
        auto t = load(table);
        change_one_percent(t, false, 0.25f);
        block = measure([&] { t.flush(); });
    }
    Result rewrite;
    {
        // The same change, with one row removed: the table is written anew.
        auto t = load(table);
        change_one_percent(t, true, 0.75f);
        t.drop_rows({rows - 1});
        rewrite = measure([&] { t.flush(); });
    }
    fmt::print("patch 1% spread:  {:.3f} s, wchar {} ({}), write_bytes {} ({})\n", spread.seconds, spread.io.wchar,
               share(spread.io.wchar, total), spread.io.write_bytes, share(spread.io.write_bytes, total));
    fmt::print("  cache dropped:  {:.3f} s, wchar {} ({}), write_bytes {} ({})\n", cold.seconds, cold.io.wchar,
               share(cold.io.wchar, total), cold.io.write_bytes, share(cold.io.write_bytes, total));
    fmt::print("patch 1% block:   {:.3f} s, wchar {} ({}), write_bytes {} ({})\n", block.seconds, block.io.wchar,
               share(block.io.wchar, total), block.io.write_bytes, share(block.io.write_bytes, total));
    fmt::print("full rewrite:     {:.3f} s, wchar {} ({}), write_bytes {} ({})\n", rewrite.seconds, rewrite.io.wchar,
               share(rewrite.io.wchar, total), rewrite.io.write_bytes, share(rewrite.io.write_bytes, total));
    fmt::print("patch / rewrite time: spread {:.4f}, block {:.4f}\n", spread.seconds / rewrite.seconds,
               block.seconds / rewrite.seconds);

    // Growth by 10% (20,000 rows), three times in a row, against writing the
    // new bytes alone; the best of three of each.
    make_table(table);
    const std::uint64_t added = rows / 10;
    Result grown{1e30, {}};
    for (int round = 0; round < 3; ++round) {
        auto t = load(table);
        const std::uint64_t from = t.nrow;
        t.nrow = from + added;
        for (std::uint64_t r = from; r < from + added; ++r) t.putcell(0, r, cell(r, 0));
        const Result g = measure([&] { t.flush(); });
        if (g.seconds < grown.seconds) grown = g;
    }
    const auto grown_rows = Table::open(table)->nrows();
    const std::vector<std::uint8_t> bytes(added * cell_bytes, 0x5a);
    Result floor{1e30, {}};
    for (int round = 0; round < 3; ++round) {
        const Result f = measure([&] {
            const int fd = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 8 << 20));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::fsync(fd);
            ::close(fd);
        });
        if (f.seconds < floor.seconds) floor = f;
    }
    fmt::print("append 10%:       {:.3f} s ({} rows after three), wchar {}, write_bytes {}\n", grown.seconds,
               grown_rows, grown.io.wchar, grown.io.write_bytes);
    fmt::print("new bytes alone:  {:.3f} s, {} bytes\n", floor.seconds, bytes.size());
    fmt::print("append / new bytes time: {:.3f}\n", grown.seconds / floor.seconds);

    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
