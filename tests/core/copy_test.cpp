/*
 * Checks the operations that change or copy a whole table directory: patching the stored row
 * count, moving columns to another data manager, and copying a table with or without the sibling
 * tables its keywords name. Each test copies a reference table into its own temporary directory
 * and alters only that copy. Results are judged by reopening the table and comparing counts, cells
 * and descriptions, or by comparing the raw bytes of table.dat.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/storage/json.hpp"
#include "core/storage/tree_copy.hpp"
#include "core/table/copy.hpp"
#include "core/table/table.hpp"
#include "core/table/tabledat_error.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

using test::hex;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PatchCopyNrow, ReferenceTableReopensWithThePatchedCount) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "t");
    // With table.lock in place, Table::open takes the row count from there and would hide the
    // patched one in table.dat.
    std::filesystem::remove(dir / "t" / "table.lock");
    const auto original = read_file(dir / "t" / "table.dat");
    const std::uint64_t n = Table::open(dir / "t")->nrows();
    // Keeps n - 1 at one row or more, so the unsigned subtraction cannot wrap.
    ASSERT_GT(n, 1u);
    patch_copy_nrow(dir / "t", n - 1);
    EXPECT_EQ(Table::open(dir / "t")->nrows(), n - 1);
    const auto patched = read_file(dir / "t" / "table.dat");
    // Fatal on mismatch, because the loop below indexes both buffers by the original's size.
    ASSERT_EQ(patched.size(), original.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < original.size(); ++i) differing += patched[i] != original[i];
    EXPECT_GE(differing, 1u);
    // Only the 64-bit count may change, so at most 8 bytes differ. Usually it is one, but a borrow
    // touches more: 256 to 255 changes two.
    EXPECT_LE(differing, 8u);
}

}  // namespace
}  // namespace vornakel

namespace vornakel {
namespace {

// Builds a record with one group that puts a single column under the given manager type. Doubled
// braces are literal braces to fmt; the two single pairs take the type first, then the column, the
// reverse of the parameter order. Both are inserted unescaped, so they must be plain text that is
// valid inside a JSON string.
TableRecord dminfo_moving(std::string_view column, std::string_view type) {
    return parse_json_record(fmt::format(R"({{"*1": {{"TYPE": "{}", "NAME": "moved", "SPEC": {{}}, "COLUMNS": ["{}"]}}}})",
                                         type, column));
}

TEST(ApplyDminfoInPlace, RelaysTheTableOutKeepingEveryCell) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    test::TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "t");
    // Opened before the rewrite but read again after it: the cell comparison below relies on this
    // object still giving the original values.
    const auto before = Table::open(dir / "t");
    apply_dminfo_in_place(dir / "t", dminfo_moving("i32", "IncrementalStMan"));
    const auto after = Table::open(dir / "t");
    ASSERT_EQ(after->nrows(), before->nrows());
    // The loop below addresses both tables by column index, so names and order have to agree
    // first.
    ASSERT_EQ(after->colnames(), before->colnames());
    EXPECT_EQ(after->desc().column("i32")->data_manager_type, "IncrementalStMan");
    EXPECT_EQ(after->desc().column("f64")->data_manager_type, "StandardStMan");
    EXPECT_EQ(to_json_string_ctx(after->desc().keywords, std::nullopt), to_json_string_ctx(before->desc().keywords, std::nullopt));
    for (std::size_t c = 0; c < before->colnames().size(); ++c)
        EXPECT_EQ(after->getcol(c, 0, after->nrows()), before->getcol(c, 0, before->nrows())) << c;
    // Shows that an incremental reader really serves the new layout, beyond the manager name in
    // the description.
    EXPECT_FALSE(after->ism_readers().empty());
}

TEST(ApplyDminfoInPlace, RefusedRecordLeavesTheTableUnchanged) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    test::TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "t");
    const auto dat = test::read_file(dir / "t" / "table.dat");
    try {
        apply_dminfo_in_place(dir / "t", dminfo_moving("nope", "IncrementalStMan"));
        // Not fatal, so the byte comparison after the catch still runs.
        ADD_FAILURE() << "no error";
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.kind(), TableDatErrorKind::Storage);
        EXPECT_EQ(e.message(),
                  "storage error: dminfo names column \"nope\", which is not among the columns being created");
    }
    // The refusal has to come before table.dat is touched, so the file must match byte for byte.
    EXPECT_EQ(test::read_file(dir / "t" / "table.dat"), dat);
    EXPECT_THROW(apply_dminfo_in_place(dir / "missing", TableRecord{}), TableDatError);
}

}  // namespace
}  // namespace vornakel

namespace vornakel {
namespace {

namespace fs = std::filesystem;

// Overwrites the first match with text of the same length, so no later byte in the file moves. The
// fatal assertions need a void function and end only this helper; the calling test carries on.
void replace_in_table_dat(const fs::path& dir, std::string_view from, std::string_view to) {
    auto bytes = test::read_file(dir / "table.dat");
    std::string text(bytes.begin(), bytes.end());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test::write_file(dir / "table.dat", std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(CopyTableTree, BringsTheRowCountUpToTheLiveOneAndCopiesSiblingsOnlyWhenDeep) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    test::TempDir tmp;
    const fs::path here = tmp / "here";
    fs::create_directory(here);
    test::copy_tree(refs / "ssm_scalars.tab", here / "src");
    test::copy_tree(refs / "ssm_scalars.tab", here / "SIBLI");
    // The copied file may be read-only, and both the replacement and the count patch below write
    // to it.
    fs::permissions(here / "src" / "table.dat", fs::perms::owner_write, fs::perm_options::add);
    // The table keyword SUB now names a directory beside the table.
    replace_in_table_dat(here / "src", "././SUB", "./SIBLI");
    const std::uint64_t live = Table::open(here / "src")->nrows();
    ASSERT_GT(live, 1u);
    patch_copy_nrow(here / "src", live - 1);  // table.dat lags behind table.lock
    ASSERT_EQ(Table::open(here / "src")->nrows(), live);

    // The parent directory "shallow" does not exist yet, so the copy has to create it.
    copy_table_tree((here / "src").string(), (tmp / "shallow" / "t").string(), false);
    EXPECT_FALSE(fs::exists(tmp / "shallow" / "t" / "table.lock"));
    // The copy has no table.lock, so the live count can only come from its table.dat, which the
    // copy must have brought up to date.
    EXPECT_EQ(Table::open(tmp / "shallow" / "t")->nrows(), live);
    // SUB lies inside the source directory and is copied with it, although the keyword no longer
    // names it.
    EXPECT_TRUE(fs::exists(tmp / "shallow" / "t" / "SUB" / "table.dat"));
    EXPECT_FALSE(fs::exists(tmp / "shallow" / "SIBLI"));

    copy_table_tree((here / "src").string(), (tmp / "deep" / "t").string(), true);
    // "./SIBLI" is relative to the table's parent, so the deep copy puts the sibling beside the
    // new table.
    EXPECT_EQ(Table::open(tmp / "deep" / "SIBLI")->nrows(), Table::open(here / "SIBLI")->nrows());

    // Where the sibling would go something stands already: never written into.
    fs::create_directories(tmp / "busy" / "SIBLI");
    try {
        copy_table_tree((here / "src").string(), (tmp / "busy" / "t").string(), true);
        ADD_FAILURE() << "copied over an existing directory";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.kind(), TreeCopyErrorKind::Exists);
        // The message names the sibling's destination, not the table path passed in.
        EXPECT_EQ(e.message(), fmt::format("Table {} already exists", (tmp / "busy" / "SIBLI").string()));
    }
    EXPECT_TRUE(fs::is_empty(tmp / "busy" / "SIBLI"));
}

}  // namespace
}  // namespace vornakel
