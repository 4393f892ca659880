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

// Magic, object length, the type name, the version, then what follows.
std::vector<std::uint8_t> header(std::string_view type, std::uint32_t version, std::string_view rest_hex) {
    std::vector<std::uint8_t> b = hex("bebebebe 00000040");
    b.push_back(0);
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(type.size()));
    b.insert(b.end(), type.begin(), type.end());
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    const auto rest = hex(rest_hex);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

TEST(PatchCopyNrow, WritesTheCountRightAfterTheVersionWord) {
    struct Case {
        std::uint32_t version;
        std::uint64_t nrow;
        std::string_view before, after;
    };
    const Case cases[] = {
        {2, 7, "00000003 00000001 aabb", "00000007 00000001 aabb"},
        {2, 0xFFFFFFFF, "00000003 00", "ffffffff 00"},
        {3, 0x0102030405060708, "0000000000000003 00000000 cc", "0102030405060708 00000000 cc"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "table.dat", header("Table", c.version, c.before));
        patch_copy_nrow(dir.path(), c.nrow);
        EXPECT_EQ(read_file(dir / "table.dat"), header("Table", c.version, c.after)) << c.version;
    }
}

TEST(PatchCopyNrow, RefusesAndLeavesTheFileUnchanged) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint64_t nrow;
        TableDatErrorKind kind;
        std::string_view message_part;
    };
    const Case cases[] = {
        {header("TableRecord", 2, "00000003"), 1, TableDatErrorKind::Header, "root object has type \"TableRecord\""},
        {header("Table", 4, "00000003"), 1, TableDatErrorKind::Header, "version 4"},
        {header("Table", 3, "00000003"), 1, TableDatErrorKind::Io, "too short to hold its row count at"},
        {header("Table", 2, "000000"), 1, TableDatErrorKind::Io, "too short to hold its row count at"},
        {header("Table", 2, "00000003"), 0x100000000, TableDatErrorKind::Io, "does not fit"},
        {hex("bebebebe 0000"), 1, TableDatErrorKind::AipsIo, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "table.dat", c.bytes);
        try {
            patch_copy_nrow(dir.path(), c.nrow);
            ADD_FAILURE() << "no error for " << c.message_part;
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.message();
            EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
        }
        EXPECT_EQ(read_file(dir / "table.dat"), c.bytes);
    }
    TempDir empty;
    EXPECT_THROW(patch_copy_nrow(empty.path(), 1), TableDatError);
}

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
