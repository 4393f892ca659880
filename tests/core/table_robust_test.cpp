// Damaged tables: every reference table cut short at fixed points and with
// fixed bytes flipped opens and reads with errors or values, never a crash,
// a hang or a read outside the data (the sanitizer build runs this too).

#include <gtest/gtest.h>

#include <algorithm>

#include "core/table/table.hpp"
#include "table_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vornakel;
using namespace vornakel::test;

namespace {

// Reads a bounded number of rows of every column, through cells, columns
// and the raw path. Every failure must be one of the core's errors.
void read_everything(const fs::path& dir) {
    std::shared_ptr<const Table> t;
    try {
        t = Table::open(dir);
    } catch (const Error&) {
        return;
    }
    const std::uint64_t rows = std::min<std::uint64_t>(t->nrows(), 40);
    for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            try {
                (void)t->getcell(c, r);
            } catch (const Error&) {
            }
        }
        try {
            (void)t->getcol(c, 0, rows);
        } catch (const Error&) {
        }
        if (!t->raw_column_supported(c)) continue;
        struct Sink : RawStep {
            std::uint64_t sum = 0;
            void cells(const RawCells& run) override {
                // Touch every byte the run claims, as a fill would.
                if (!run.data) return;
                if (run.bits_per_cell) {
                    for (std::uint64_t i = 0; i < run.cell_bytes; ++i) sum += run.data[i];
                    return;
                }
                for (std::uint64_t j = 0; j < run.count; ++j)
                    for (std::uint64_t i = 0; i < run.cell_bytes; ++i) sum += run.data[j * run.stride + i];
            }
        } sink;
        try {
            t->gather_raw(c, 0, rows, sink);
        } catch (const Error&) {
        }
    }
}

class TableRobust : public ::testing::Test {
protected:
    void SetUp() override {
        auto src = reference_tables();
        if (!src) GTEST_SKIP() << "shared fixtures are absent";
        src_ = *src;
    }
    fs::path src_;
};

}  // namespace

TEST_F(TableRobust, TruncatedAndFlippedFilesNeverCrash) {
    std::size_t mutations = 0;
    for (const std::string& rel : all_reference_tables(src_)) {
        if (rel.find('/') != std::string::npos && rel.rfind("small.ms/", 0) != 0) continue;  // nested ones once
        TempDir tmp;
        // Keep the source of the saved reference table beside it.
        copy_reference_tables(src_ / rel, tmp / "t");
        if (rel == "ref_sorted.tab") copy_reference_tables(src_ / "ssm_scalars.tab", tmp / "ssm_scalars.tab");
        const fs::path dir = tmp / "t";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "table.info") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            SCOPED_TRACE(rel + " " + f.filename().string());
            const auto original = read_file(f);
            const std::size_t n = original.size();
            // Cuts.
            for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, n / 3, n / 2, n - n / 8, n - 1}) {
                if (cut >= n) continue;
                write_file(f, std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)));
                read_everything(dir);
                ++mutations;
            }
            // Flips at fixed positions spread over the file.
            for (std::size_t k = 0; k < 24 && n > 0; ++k) {
                auto bytes = original;
                const std::size_t pos = (k * 2654435761u + 13) % n;
                bytes[pos] ^= (k % 3 == 0) ? 0xFF : (k % 3 == 1 ? 0x80 : 0x01);
                write_file(f, bytes);
                read_everything(dir);
                ++mutations;
            }
            write_file(f, original);
        }
    }
    EXPECT_GT(mutations, 500u);
}
