// Raw column reads against the physical limit: the time to gather a column
// through the raw path, as a ratio to copying the same number of bytes out
// of the page cache in the same run.
//
//   raw_read_bench                      tables made here, in a temporary directory
//   raw_read_bench TABLE COLUMN [...]   existing tables
//
// Without arguments it creates a 200,000-row TiledColumnStMan column of
// 64 x 4 Complex cells and a 200,000-row Int StandardStMan column, reports
// how long creating them took, and reads them.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/table/create.hpp"
#include "core/table/table.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t unit_width(DataType t) {
    switch (t) {
        case DataType::Complex: return 4;
        case DataType::DComplex: return 8;
        default: return static_cast<std::uint32_t>(tsm::element_size(t));
    }
}

// Best of `reps` runs of f, in seconds.
template <class F>
double best_of(int reps, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Reads `bytes` bytes of the table's data files with pread in 1 MiB pieces:
// the kernel copying cached pages into a buffer, the floor for any read of
// that many bytes.
double page_cache_copy(const fs::path& dir, std::uint64_t bytes, std::vector<std::uint8_t>& out) {
    std::vector<std::pair<int, std::uint64_t>> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (!e.is_regular_file() || name.rfind("table.f", 0) != 0) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        ::fstat(fd, &st);
        if (st.st_size > 0) files.emplace_back(fd, static_cast<std::uint64_t>(st.st_size));
        else ::close(fd);
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.second > b.second; });
    if (files.empty()) return 0;
    const double t = best_of(5, [&] {
        std::uint64_t done = 0;
        while (done < bytes) {
            for (const auto& [fd, n] : files) {
                for (std::uint64_t off = 0; off < n && done < bytes; off += 1 << 20) {
                    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>({1 << 20, n - off, bytes - done}));
                    const ssize_t got = ::pread(fd, out.data() + done, len, static_cast<off_t>(off));
                    if (got <= 0) return;
                    done += static_cast<std::uint64_t>(got);
                }
            }
        }
    });
    for (const auto& f : files) ::close(f.first);
    return t;
}

// One benchmark: raw gather of a column against the page-cache copy.
void bench_column(const fs::path& table, const std::string& column) {
    try {
        auto t = Table::open(table);
        const auto c = t->column_index(column);
        if (!c || !t->raw_column_supported(*c)) {
            fmt::print("{} {}: not a raw-readable column\n", table.string(), column);
            return;
        }
        const ColumnDesc& cd = t->desc().columns[*c];
        std::uint64_t n = 1;
        if (cd.kind.is_array())
            for (auto e : *cd.shape) n *= static_cast<std::uint64_t>(e);
        const bool is_bool = cd.data_type == DataType::Bool;
        const std::uint64_t cell = is_bool ? n : n * tsm::element_size(cd.data_type);
        const std::uint64_t total = cell * t->nrows();
        std::vector<std::uint8_t> out(total);
        const bool swap = t->data_table().big_endian() == host_little_endian;
        RawFill::Mode mode = RawFill::Mode::Bytes;
        if (is_bool) mode = cd.kind.is_array() ? RawFill::Mode::BoolFromBits : RawFill::Mode::BoolFromByte;
        RawFill fill(out, cell, swap && !is_bool ? unit_width(cd.data_type) : 0, mode, cd.name);
        const double raw = best_of(5, [&] { t->gather_raw(*c, 0, t->nrows(), fill); });
        const double floor = page_cache_copy(t->data_table().dir(), total, out);
        fmt::print("{} {}: {} rows, {:.1f} MB: raw {:.2f} ms, page-cache copy {:.2f} ms, ratio {:.2f}\n",
                   table.string(), column, t->nrows(), static_cast<double>(total) / 1e6, raw * 1e3, floor * 1e3,
                   floor > 0 ? raw / floor : 0.0);
    } catch (const Error& e) {
        fmt::print("{} {}: error: {}\n", table.string(), column, e.what());
    }
}

// A table of one column, created in `dir`; prints the time creation took.
void make_table(const fs::path& dir, ColumnDesc column, std::vector<RecordValue> cells) {
    TableDesc desc;
    desc.name = "bench";
    desc.columns.push_back(std::move(column));
    std::vector<std::vector<RecordValue>> values;
    values.push_back(std::move(cells));
    const double t = best_of(1, [&] { table::create_table(dir, desc, values); });
    fmt::print("created {} ({} rows) in {:.2f} s\n", dir.string(), values[0].size(), t);
}

constexpr std::uint64_t bench_rows = 200000;

void bench_own_tables() {
    fs::path tmp = fs::temp_directory_path() / fmt::format("vornakel-bench-{}", ::getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    try {
        {
            ColumnDesc data;
            data.name = "DATA";
            data.data_type = DataType::Complex;
            data.kind.v = ColumnKind::Array{};
            data.shape = std::vector<std::int64_t>{4, 64};  // fastest axis first: cells of 64 x 4
            data.ndim = 2;
            data.option = 4;
            data.data_manager_type = "TiledColumnStMan";
            data.data_manager_group = "TSM";
            std::vector<RecordValue> cells;
            cells.reserve(bench_rows);
            for (std::uint64_t r = 0; r < bench_rows; ++r) {
                std::vector<Complex> e(256);
                for (std::size_t k = 0; k < e.size(); ++k)
                    e[k] = Complex(static_cast<float>(r), static_cast<float>(k));
                cells.push_back(RecordValue(ArrayValue{{64, 4}, std::move(e)}));
            }
            make_table(tmp / "tiled.tab", std::move(data), std::move(cells));
        }
        {
            ColumnDesc ints;
            ints.name = "ID";
            ints.data_type = DataType::Int;
            ints.kind.v = ColumnKind::Scalar{RecordValue(std::int32_t{0})};
            ints.data_manager_type = "StandardStMan";
            std::vector<RecordValue> cells;
            cells.reserve(bench_rows);
            for (std::uint64_t r = 0; r < bench_rows; ++r) cells.push_back(RecordValue(static_cast<std::int32_t>(r)));
            make_table(tmp / "ssm.tab", std::move(ints), std::move(cells));
        }
        bench_column(tmp / "tiled.tab", "DATA");
        bench_column(tmp / "ssm.tab", "ID");
    } catch (const Error& e) {
        fmt::print("error: {}\n", e.what());
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        bench_own_tables();
        return 0;
    }
    if (argc % 2 == 0) {
        fmt::print(stderr, "usage: {} [TABLE COLUMN ...]\n", argv[0]);
        return 2;
    }
    for (int a = 1; a + 1 < argc; a += 2) bench_column(argv[a], argv[a + 1]);
    return 0;
}
