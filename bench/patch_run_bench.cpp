// The run writer of tiled columns at memory speed: patch_tsm_run over a whole
// 200,000-row TiledColumnStMan column, made durable with fsync, against the
// least the same bytes cost on the same disk:
//
//   - Bool [64, 4] (6.25 MiB of bits): packing the bits with the
//     word-at-a-time packer and writing them over an existing file with
//     pwrite + fsync; goal <= 2x;
//   - Complex [64, 4] (391 MiB): writing the bytes over an existing file with
//     pwrite + fsync; goal <= 1.3x.
//
// The cell writer (patch_tsm with one value object per cell, the values
// built beforehand) is timed the same way for comparison. Best of three of
// each.
//
//   patch_run_bench [DIR]     works in DIR (default: a new temporary directory)
// Exit status 1 when a goal is missed.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/bits.hpp"
#include "core/storage/datafile.hpp"
#include "core/table/create.hpp"
#include "core/table/patch.hpp"
#include "core/table/tabledat.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t rows = 200000;
constexpr std::uint32_t nchan = 64, npol = 4;
constexpr std::uint64_t cell_elements = nchan * npol;

ColumnDesc column_of(DataType type) {
    ColumnDesc c;
    c.name = "DATA";
    c.data_type = type;
    c.data_manager_type = "TiledColumnStMan";
    c.data_manager_group = "TiledData";
    c.ndim = 2;
    c.shape = std::vector<std::int64_t>{npol, nchan};
    c.option = 4;
    c.kind.v = ColumnKind::Array{};
    return c;
}

// The column's cells as value objects, each of row r.
std::vector<RecordValue> cells_of(DataType type, float shift) {
    std::vector<RecordValue> v;
    v.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (type == DataType::Bool) {
            std::vector<bool> e(cell_elements);
            for (std::size_t k = 0; k < e.size(); ++k) e[k] = (r + k + static_cast<std::uint64_t>(shift)) % 3 == 0;
            v.push_back(RecordValue(ArrayValue{{nchan, npol}, std::move(e)}));
        } else {
            std::vector<Complex> e(cell_elements);
            for (std::size_t k = 0; k < e.size(); ++k) e[k] = Complex(static_cast<float>(r) + shift, static_cast<float>(k));
            v.push_back(RecordValue(ArrayValue{{nchan, npol}, std::move(e)}));
        }
    }
    return v;
}

void make_table(const fs::path& dir, DataType type) {
    TableDesc d;
    d.name = "bench";
    d.columns.push_back(column_of(type));
    std::vector<std::vector<RecordValue>> values{cells_of(type, 0)};
    fs::remove_all(dir);
    table::create_table(dir, d, values);
}

void fsync_path(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        std::perror(p.c_str());
        std::exit(2);
    }
    ::close(fd);
}

template <class F>
double best_of_three(F&& f) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        ::sync();
        const auto t0 = Clock::now();
        f(round);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// pwrite of `bytes` over the start of an existing file of that length, then fsync.
void write_over(const fs::path& p, const std::uint8_t* bytes, std::size_t n) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(done));
        if (w <= 0) {
            std::perror("pwrite");
            std::exit(2);
        }
        done += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
}

struct Figures {
    double run = 0, cells = 0, floor = 0;
};

Figures measure(const fs::path& dir, DataType type) {
    const fs::path table = dir / (type == DataType::Bool ? "bool.tab" : "complex.tab");
    make_table(table, type);
    const TableDat dat = parse_table_dat(read_whole_file(table / "table.dat"));
    const ColumnDesc& column = dat.desc.columns[0];
    const std::uint32_t seq = dat.column_set.columns[0].seq;
    const fs::path tiles = table / fmt::format("table.f{}_TSM0", seq);
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t esize = is_bool ? 1 : sizeof(Complex);

    // The run: one block of native elements, as the edit buffer holds it.
    std::vector<std::uint8_t> block(rows * cell_elements * esize);
    if (is_bool) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i * 7 + i / 5) % 3 == 0;
    } else {
        auto* c = reinterpret_cast<Complex*>(block.data());
        for (std::size_t i = 0; i < rows * cell_elements; ++i) c[i] = Complex(static_cast<float>(i), 0.5f);
    }
    std::vector<std::uint8_t> staging;
    Figures f;
    f.run = best_of_three([&](int round) {
        block[static_cast<std::size_t>(round)] ^= 1;
        const patch::RowRun run{0, rows, type, cell_elements, block.data()};
        if (patch::patch_tsm_run(table, seq, false, column, run, rows, &staging) != patch::Outcome::Written) {
            std::fprintf(stderr, "the run was not written\n");
            std::exit(2);
        }
        fsync_path(tiles);
    });

    {
        const std::vector<RecordValue> values = cells_of(type, 1.5f);
        patch::Cells cells;
        cells.reserve(rows);
        for (std::uint64_t r = 0; r < rows; ++r) cells.emplace_back(r, &values[r]);
        f.cells = best_of_three([&](int) {
            if (patch::patch_tsm(table, seq, false, column, cells, rows, &staging) != patch::Outcome::Written) {
                std::fprintf(stderr, "the cells were not written\n");
                std::exit(2);
            }
            fsync_path(tiles);
        });
    }

    // The floor: the same bytes (bits packed a word at a time for Bool) over
    // an existing file of their length.
    const fs::path plain = dir / "plain";
    const std::size_t file_bytes = is_bool ? block.size() / 8 : block.size();
    {
        const std::vector<std::uint8_t> zeros(file_bytes, 0);
        const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::close(fd);
        write_over(plain, zeros.data(), zeros.size());
    }
    std::vector<std::uint8_t> packed(file_bytes);
    f.floor = best_of_three([&](int round) {
        block[static_cast<std::size_t>(round)] ^= 1;
        if (is_bool) {
            pack_bools(block.data(), block.size(), packed.data(), 0);
            write_over(plain, packed.data(), packed.size());
        } else {
            write_over(plain, block.data(), block.size());
        }
    });
    fs::remove(plain);
    fs::remove_all(table);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("patch-run-bench-{}", ::getpid());
    fs::create_directories(dir);
    bool missed = false;
    struct Goal {
        DataType type;
        const char* name;
        const char* floor;
        double limit;
    };
    for (const Goal& g : {Goal{DataType::Bool, "Bool [64, 4]", "pack + pwrite + fsync", 2.0},
                          Goal{DataType::Complex, "Complex [64, 4]", "pwrite + fsync", 1.3}}) {
        const Figures f = measure(dir, g.type);
        const double ratio = f.run / f.floor;
        const bool met = ratio <= g.limit;
        missed = missed || !met;
        fmt::print("{} x {} rows: run writer {:.4f} s, cell writer {:.4f} s, {} {:.4f} s\n", g.name, rows, f.run,
                   f.cells, g.floor, f.floor);
        fmt::print("  run / floor {:.3f} (goal <= {}): {}; cells / floor {:.3f}\n", ratio, g.limit,
                   met ? "met" : "MISSED", f.cells / f.floor);
    }
    if (argc <= 1) fs::remove_all(dir);
    return missed ? 1 : 0;
}
