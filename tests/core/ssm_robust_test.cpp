// Damaged copies of the reference tables' StandardStMan files: every
// truncation and byte change ends in a value or an SsmError, never a crash
// (run under the sanitizers in CI).

#include <gtest/gtest.h>

#include "core/stman/ssm.hpp"
#include "ssm_fixture_columns.hpp"
#include "ssm_support.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

// The name is the table's directory under the fixtures; big_endian is the order the reader is told
// to expect, so it must match the table.
struct Fixture {
    const char* name;
    bool big_endian;
    std::vector<ColumnDesc> columns;
};

// Opens the damaged copy and reads every cell of every column.
void read_everything(const std::filesystem::path& dir, const Fixture& fx, const StandardStMan& blob,
                     std::size_t& errors) {
    // A failed open counts as one error and ends the pass, while a failed cell counts one and the
    // loops go on. Exceptions of other types are not caught here and fail the test.
    try {
        const auto file = StandardStManFile::open(dir, 0, fx.big_endian);
        for (std::size_t c = 0; c < fx.columns.size(); ++c) {
            const auto& d = fx.columns[c];
            // Rows 10 and 11 lie past the last row, 9, of the scalar tables, so lookups without a
            // covering bucket run too.
            for (std::uint64_t r = 0; r < 12; ++r) {
                try {
                    if (d.kind.is_array()) {
                        ssm::read_array_cell(file, blob, c, d, r);
                        // Reached only when the cell decoded, since a throw from the read skips
                        // it.
                        file.array_cell_region(blob, c, d, r);
                    } else {
                        ssm::read_scalar_cell(file, blob, c, d, r);
                    }
                } catch (const SsmError&) {
                    ++errors;
                }
            }
        }
    } catch (const SsmError&) {
        ++errors;
    }
}

// Bytes worth changing one by one: the header area and the first bytes of
// every bucket (index and string-bucket headers, references).
bool dense(std::size_t i, std::size_t bucket_size) {
    // With buckets of 2148 bytes the second starts at 512 + 2148 = 2660, so bytes 2660 to 2819
    // count. A bucket_size of 0 leaves only the first 600 bytes and avoids a modulo by zero.
    return i < 600 || (i >= 512 && bucket_size != 0 && (i - 512) % bucket_size < 160);
}

TEST(SsmRobustness, DamagedReferenceFilesNeverCrash) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    const Fixture fixtures[] = {
        {"ssm_scalars.tab", false, test::ssm_scalars_columns()},
        {"ssm_scalars_be.tab", true, test::ssm_scalars_columns()},
        {"ssm_arrays.tab", false, test::ssm_arrays_columns()},
    };
    for (const auto& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        const auto table = dir / fx.name;
        const auto dat = test::read_file(table / "table.dat");
        // The blob and the bucket size come from the undamaged table, so only the data files vary.
        const auto blob = columnset::parse_standard_stman(test::find_ssm_blob(dat), "StandardStMan");
        const std::size_t bucket_size = StandardStManFile::open(table, 0, fx.big_endian).header().bucket_size;
        test::TempDir tmp;
        for (const char* file_name : {"table.f0", "table.f0i"}) {
            if (!std::filesystem::exists(table / file_name)) continue;
            for (const auto& f : std::filesystem::directory_iterator(table))
                if (f.is_regular_file()) std::filesystem::copy_file(f.path(), tmp / f.path().filename().string(),
                                                                   std::filesystem::copy_options::overwrite_existing);
            const auto original = test::read_file(table / file_name);
            const auto target = tmp / file_name;
            std::size_t errors = 0;
            // Lengths run 0, 3, 6 up to 600, then 697, 794 and so on; the full length is not among
            // them.
            for (std::size_t len = 0; len < original.size(); len += len < 600 ? 3 : 97) {
                test::write_file(target, std::vector<std::uint8_t>(original.begin(), original.begin() + len));
                read_everything(tmp.path(), fx, blob, errors);
            }
            const std::size_t stride_bucket = std::string_view(file_name) == "table.f0" ? bucket_size : 0;
            for (std::size_t pos = 0; pos < original.size(); ++pos) {
                const bool all = dense(pos, stride_bucket);
                if (!all && pos % 29 != 0) continue;
                // 0xFF inverts the whole byte; 0x01 changes its value by one, which gives near
                // misses in counts and offsets.
                for (const std::uint8_t x : {0xFF, 0x01}) {
                    if (x == 0x01 && pos >= 600) continue;
                    // A fresh copy each time keeps the damage to a single byte.
                    auto damaged = original;
                    damaged[pos] ^= x;
                    test::write_file(target, damaged);
                    read_everything(tmp.path(), fx, blob, errors);
                }
            }
            test::write_file(target, original);
            EXPECT_GT(errors, 0u) << file_name;
        }
    }
}

}  // namespace
}  // namespace vornakel
