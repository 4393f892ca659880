#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/storage/json.hpp"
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
    std::filesystem::remove(dir / "t" / "table.lock");
    const auto original = read_file(dir / "t" / "table.dat");
    const std::uint64_t n = Table::open(dir / "t")->nrows();
    ASSERT_GT(n, 1u);
    patch_copy_nrow(dir / "t", n - 1);
    EXPECT_EQ(Table::open(dir / "t")->nrows(), n - 1);
    const auto patched = read_file(dir / "t" / "table.dat");
    ASSERT_EQ(patched.size(), original.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < original.size(); ++i) differing += patched[i] != original[i];
    EXPECT_GE(differing, 1u);
    EXPECT_LE(differing, 8u);
}

}  // namespace
}  // namespace vornakel

namespace vornakel {
namespace {

TableRecord dminfo_moving(std::string_view column, std::string_view type) {
    return parse_json_record(fmt::format(R"({{"*1": {{"TYPE": "{}", "NAME": "moved", "SPEC": {{}}, "COLUMNS": ["{}"]}}}})",
                                         type, column));
}

TEST(ApplyDminfoInPlace, RelaysTheTableOutKeepingEveryCell) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    test::TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "t");
    const auto before = Table::open(dir / "t");
    apply_dminfo_in_place(dir / "t", dminfo_moving("i32", "IncrementalStMan"));
    const auto after = Table::open(dir / "t");
    ASSERT_EQ(after->nrows(), before->nrows());
    ASSERT_EQ(after->colnames(), before->colnames());
    EXPECT_EQ(after->desc().column("i32")->data_manager_type, "IncrementalStMan");
    EXPECT_EQ(after->desc().column("f64")->data_manager_type, "StandardStMan");
    EXPECT_EQ(to_json_string_ctx(after->desc().keywords, std::nullopt), to_json_string_ctx(before->desc().keywords, std::nullopt));
    for (std::size_t c = 0; c < before->colnames().size(); ++c)
        EXPECT_EQ(after->getcol(c, 0, after->nrows()), before->getcol(c, 0, before->nrows())) << c;
    EXPECT_FALSE(after->ism_readers().empty());
}

TEST(ApplyDminfoInPlace, RefusedRecordLeavesTheTableUnchanged) {
    VORNAKEL_REQUIRE_FIXTURES(refs);
    test::TempDir dir;
    test::copy_tree(refs / "ssm_scalars.tab", dir / "t");
    const auto dat = test::read_file(dir / "t" / "table.dat");
    try {
        apply_dminfo_in_place(dir / "t", dminfo_moving("nope", "IncrementalStMan"));
        ADD_FAILURE() << "no error";
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.kind(), TableDatErrorKind::Storage);
        EXPECT_EQ(e.message(),
                  "storage error: dminfo names column \"nope\", which is not among the columns being created");
    }
    EXPECT_EQ(test::read_file(dir / "t" / "table.dat"), dat);
    EXPECT_THROW(apply_dminfo_in_place(dir / "missing", TableRecord{}), TableDatError);
}

}  // namespace
}  // namespace vornakel
