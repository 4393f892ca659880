// Raw column reads against the physical limit: the time to gather a column
// through the raw path, as a ratio to copying the same number of bytes out
// of the page cache in the same run.
//
//   raw_read_bench TABLE COLUMN [TABLE COLUMN ...]
//
// Meant for a 200,000-row tiled column of 64 x 4 Complex cells and a
// 200,000-row Int StandardStMan column; any fixed-size column serves.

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

// Copies `bytes` bytes out of the mapped data files of the table (page
// cache), in 1 MiB pieces: the floor for any read of that many bytes.
double page_cache_copy(const fs::path& dir, std::uint64_t bytes, std::vector<std::uint8_t>& out) {
    std::vector<std::pair<const std::uint8_t*, std::size_t>> maps;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (!e.is_regular_file() || name.rfind("table.f", 0) != 0) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        ::fstat(fd, &st);
        if (st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) maps.emplace_back(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(st.st_size));
        }
        ::close(fd);
    }
    std::sort(maps.begin(), maps.end(), [](auto& a, auto& b) { return a.second > b.second; });
    if (maps.empty()) return 0;
    const double t = best_of(5, [&] {
        std::uint64_t done = 0;
        while (done < bytes) {
            for (const auto& [p, n] : maps) {
                for (std::size_t off = 0; off < n && done < bytes; off += 1 << 20) {
                    const std::size_t len = std::min<std::size_t>({std::size_t{1} << 20, n - off, bytes - done});
                    std::memcpy(out.data() + done, p + off, len);
                    done += len;
                }
            }
        }
    });
    for (const auto& [p, n] : maps) ::munmap(const_cast<std::uint8_t*>(p), n);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        fmt::print(stderr, "usage: {} TABLE COLUMN [TABLE COLUMN ...]\n", argv[0]);
        return 2;
    }
    for (int a = 1; a + 1 < argc; a += 2) {
        try {
            auto t = Table::open(argv[a]);
            const auto c = t->column_index(argv[a + 1]);
            if (!c || !t->raw_column_supported(*c)) {
                fmt::print("{} {}: not a raw-readable column\n", argv[a], argv[a + 1]);
                continue;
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
            fmt::print("{} {}: {} rows, {:.1f} MB: raw {:.2f} ms, page-cache copy {:.2f} ms, ratio {:.2f}\n", argv[a],
                       argv[a + 1], t->nrows(), static_cast<double>(total) / 1e6, raw * 1e3, floor * 1e3,
                       floor > 0 ? raw / floor : 0.0);
        } catch (const Error& e) {
            fmt::print("{} {}: error: {}\n", argv[a], argv[a + 1], e.what());
        }
    }
    return 0;
}
