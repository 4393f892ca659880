// StandardStMan encoders and the "SSM" blob, checked byte by byte.

#include <gtest/gtest.h>

#include "core/stman/columnset.hpp"
#include "core/stman/ssm_encode.hpp"
#include "test_support.hpp"

namespace vornakel {
namespace {

using test::hex;

// Lives in this namespace because argument-dependent lookup on std::vector searches only std. The
// left operand is taken by value, so a chain of + keeps appending to a temporary and leaves the
// named vectors unchanged.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Raw characters only, with no length prefix or terminator; expected streams spell the length out
// in hex beside it.
std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

TEST(SsmEncode, HeaderInBothVersions) {
    SsmHeader h;
    h.version = 3;
    h.bucket_size = 2148;
    h.n_buckets = 3;
    h.pers_cache_size = 2;
    h.free_buckets_nr = 0;
    h.first_free_bucket = -1;
    h.nr_idx_buckets = 1;
    h.first_idx_bucket = 2;
    h.idx_bucket_offset = 0;
    h.last_string_bucket = 1;
    h.index_length = 126;
    h.nr_indices = 1;
    // The object length 0x46 = 70 counts itself but not the 4 magic bytes, so the stream is 74
    // bytes. The single 00 after version 3 is the endianness flag, and eleven u32 fields follow
    // it.
    EXPECT_EQ(ssm::encode_ssm_header(h),
              hex("bebebebe 46000000 0d000000") + text("StandardStMan") +
                  hex("03000000 00 64080000 03000000 02000000 00000000 ffffffff 01000000 02000000 00000000 01000000"
                      "7e000000 01000000"));
    // Version 2 has no endianness byte, so the same header is one byte shorter: 73 instead of 74.
    // The integers now come out big endian.
    h.version = 2;
    h.big_endian = true;
    const auto v2 = ssm::encode_ssm_header(h);
    EXPECT_EQ(v2.size(), 73u);
    // The version sits at offset 25 (4 magic + 4 length + 4 string length + 13 characters). Bucket
    // size 0x864 = 2148 follows it directly, which shows that the flag byte is gone.
    EXPECT_EQ(std::vector<std::uint8_t>(v2.begin() + 25, v2.begin() + 33), hex("00000002 00000864"));
}

// The caller must keep from within v.size(), since a larger offset would form an invalid iterator
// range.
std::vector<std::uint8_t> tail(const std::vector<std::uint8_t>& v, std::size_t from) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

// "SSMIndex" stream layout: magic, object header (4 + 4 + 8 + 4 bytes), three
// u32, the map object (4 + 4 + 16 + 4 + 12 bytes), then the two Blocks.
constexpr std::size_t first_block = 4 + 20 + 12 + 40;

// Each index entry pairs the last row held by a bucket with that bucket's number. The first Block
// lists the rows, the second the buckets.
TEST(SsmEncode, IndexOfANewFile) {
    const auto s = ssm::build_index_stream(70, 32, 5);
    // 0x8a = 138 is the whole 142-byte stream less the magic: 76 bytes before the Blocks plus two
    // Blocks of 33 bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.begin() + 8), hex("bebebebe") + hex("8a000000"));
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 20, s.begin() + first_block),
              hex("01000000 03000000 20000000 05000000"
                  "28000000 10000000") +
                  text("SimpleOrderedMap") +
                  hex("01000000 00000000 00000000 01000000"));
    // 70 rows at 32 per bucket need three buckets, with last rows 31, 63 and 69 (0x1f, 0x3f,
    // 0x45); the last one is only partly filled. Each Block's length 0x21 = 33 covers its 21
    // header bytes and three u32 values.
    EXPECT_EQ(tail(s, first_block), hex("21000000 05000000 426c6f636b 01000000 03000000 1f000000 3f000000 45000000"
                                        "21000000 05000000 426c6f636b 01000000 03000000 00000000 01000000 02000000"));
    // No rows: both Blocks empty.
    EXPECT_EQ(tail(ssm::build_index_stream(0, 32, 1), first_block),
              hex("15000000 05000000 426c6f636b 01000000 00000000 15000000 05000000 426c6f636b 01000000 00000000"));
    // Exactly full buckets.
    EXPECT_EQ(tail(ssm::build_index_stream(64, 32, 1), first_block),
              hex("1d000000 05000000 426c6f636b 01000000 02000000 1f000000 3f000000"
                  "1d000000 05000000 426c6f636b 01000000 02000000 00000000 01000000"));
}

// The stream version sets the width of the row numbers: version 1 stores them as u32, version 2 as
// u64. Bucket numbers stay u32 in both.
TEST(SsmEncode, IndexVersionFollowsTheLastRow) {
    const std::uint32_t buckets[] = {4};
    // The largest row that still fits a u32, so this must stay version 1.
    const std::uint64_t narrow[] = {0xFFFFFFFFu};
    const auto v1 = ssm::encode_ssm_index(true, 32, 1, narrow, buckets);
    EXPECT_EQ(std::vector<std::uint8_t>(v1.begin() + 20, v1.begin() + 24), hex("00000001"));
    EXPECT_EQ(tail(v1, first_block),
              hex("00000019 00000005 426c6f636b 00000001 00000001 ffffffff 00000019 00000005 426c6f636b 00000001 "
                  "00000001 00000004"));
    // 2^32 is the first row that needs 64 bits. The width applies to the whole Block, so row 5 is
    // written in 8 bytes as well.
    const std::uint64_t wide[] = {5, std::uint64_t{1} << 32};
    const std::uint32_t two[] = {0, 1};
    const auto v2 = ssm::encode_ssm_index(true, 32, 1, wide, two);
    EXPECT_EQ(std::vector<std::uint8_t>(v2.begin() + 20, v2.begin() + 28), hex("00000002 00000002"));
    EXPECT_EQ(tail(v2, first_block),
              hex("00000025 00000005 426c6f636b 00000001 00000002 0000000000000005 0000000100000000"
                  "0000001d 00000005 426c6f636b 00000001 00000002 00000000 00000001"));
    // With no last row to look at, the index falls back to version 1.
    const auto empty = ssm::encode_ssm_index(false, 32, 1, {}, {});
    EXPECT_EQ(std::vector<std::uint8_t>(empty.begin() + 20, empty.begin() + 24), hex("01000000"));
}

TEST(SsmEncode, ScalarCells) {
    // A max_len of 0 means a variable-length string, stored as 8 inline bytes and a u32 length;
    // only the length follows the byte order. A positive max_len gives a fixed field, cut or
    // zero-padded, with no length. Mismatched values can yield a default cell, such as Int32 1 in
    // a Bool column giving 00, while Int32 -1 in an Int64 column is sign-extended.
    struct Case {
        DataType type;
        std::int32_t max_len;
        RecordValue value;
        bool big_endian;
        std::string hex;
    };
    const Case cases[] = {
        {DataType::String, 0, "abc", true, "616263 0000000000 00000003"},
        {DataType::String, 0, "abc", false, "616263 0000000000 03000000"},
        {DataType::String, 0, "abcdefgh", false, "6162636465666768 08000000"},
        {DataType::String, 0, "", false, "0000000000000000 00000000"},
        {DataType::String, 0, std::int32_t(5), false, "0000000000000000 00000000"},
        {DataType::String, 4, "abcdef", false, "61626364"},
        {DataType::String, 4, "ab", false, "61620000"},
        {DataType::Bool, 0, true, false, "01"},
        {DataType::Bool, 0, std::uint8_t(7), false, "01"},
        {DataType::Bool, 0, std::int32_t(1), false, "00"},
        {DataType::UChar, 0, std::uint8_t(200), false, "c8"},
        {DataType::Short, 0, std::int16_t(-2), true, "fffe"},
        {DataType::UShort, 0, std::uint16_t(0x1234), false, "3412"},
        {DataType::Int, 0, std::int32_t(-300), true, "fffffed4"},
        {DataType::UInt, 0, std::uint32_t(4000000000u), false, "00286bee"},
        {DataType::Int64, 0, std::int64_t(-1), true, "ffffffffffffffff"},
        {DataType::Int64, 0, std::int32_t(-1), false, "ffffffffffffffff"},
        {DataType::Float, 0, -0.25f, false, "000080be"},
        {DataType::Double, 0, 2.5, true, "4004000000000000"},
        {DataType::Complex, 0, Complex(1.0f, -2.0f), true, "3f800000 c0000000"},
        {DataType::DComplex, 0, DComplex(0.0, 7.0), false, "0000000000000000 0000000000001c40"},
        {DataType::Record, 0, std::int32_t(1), false, ""},
        {DataType::Table, 0, "x", false, ""},
    };
    for (const auto& c : cases) {
        // Labels a failure with the expected hex, as all rows share one assertion.
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(ssm::encode_scalar_cell(c.big_endian, c.max_len, c.type, c.value), hex(c.hex));
    }
    // Eight characters is the longest string that fits inline, as "abcdefgh" shows above; nine
    // must throw rather than be truncated.
    try {
        ssm::encode_scalar_cell(false, 0, DataType::String, "ninechars");
        FAIL();
    } catch (const SsmError& e) {
        EXPECT_EQ(e.kind(), SsmErrorKind::LongStringUnsupported);
        EXPECT_EQ(e.message(), "string data stored in string buckets (bucket nr 0, len 9) is not supported yet");
    }
}

TEST(SsmEncode, ArrayDataAndRecords) {
    // Bools are packed eight to a byte, lowest bit first: bit 0 gives 01, and bits 8 and 9 give 03
    // in a second, partly used byte.
    std::vector<bool> bits(10, false);
    bits[0] = bits[8] = bits[9] = true;
    EXPECT_EQ(ssm::encode_array_data(false, bits), hex("01 03"));
    EXPECT_EQ(ssm::encode_array_data(false, std::vector<bool>{}), hex(""));
    EXPECT_EQ(ssm::encode_array_data(true, std::vector<std::int16_t>{1, -2}), hex("0001 fffe"));
    EXPECT_EQ(ssm::encode_array_data(false, std::vector<std::uint32_t>{0x01020304}), hex("04030201"));
    EXPECT_EQ(ssm::encode_array_data(true, std::vector<std::int64_t>{-1}), hex("ffffffffffffffff"));
    EXPECT_EQ(ssm::encode_array_data(true, std::vector<Complex>{{1.0f, -2.0f}}), hex("3f800000 c0000000"));
    EXPECT_EQ(ssm::encode_array_data(false, std::vector<DComplex>{{1.0, 0.5}}),
              hex("000000000000f03f 000000000000e03f"));
    EXPECT_EQ(ssm::encode_array_data(false, std::vector<std::uint8_t>{7, 8}), hex("07 08"));

    // Shape [2, 3] (slowest first) is stored as 2 axes, 3 then 2.
    const ArrayValue v{{2, 3}, std::vector<float>{0, 1, 2, 3, 4, 5}};
    // Only the axis order is reversed; the values keep their order. The 12-byte prefix is the axis
    // count and two lengths, so offset 16 holds the second float, 1.0.
    const auto rec = ssm::encode_array_record(false, DataType::Float, v);
    EXPECT_EQ(std::vector<std::uint8_t>(rec.begin(), rec.begin() + 12), hex("02000000 03000000 02000000"));
    EXPECT_EQ(rec.size(), 12u + 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(rec.begin() + 16, rec.begin() + 20), hex("0000803f"));

    // A String on either side is enough to be refused, whether it is the column type or the
    // element type, and the message names String in all three cases.
    for (const auto& [type, value] :
         {std::pair{DataType::String, ArrayValue{{1}, std::vector<std::string>{"x"}}},
          std::pair{DataType::String, ArrayValue{{1}, std::vector<double>{1}}},
          std::pair{DataType::Double, ArrayValue{{1}, std::vector<std::string>{"x"}}}}) {
        try {
            ssm::encode_array_record(false, type, value);
            ADD_FAILURE();
        } catch (const SsmError& e) {
            EXPECT_EQ(e.kind(), SsmErrorKind::ElementTypeUnsupported);
            EXPECT_EQ(e.message(), "array elements of type String are not supported in the array index file yet");
        }
    }
}

TEST(SsmBlob, WrittenBytesAndParseErrors) {
    const StandardStMan blob{"SSM", {0, 4}, {0, 1}};
    // The object length 0x50 = 80 again leaves out the magic, so the blob is 84 bytes. The first
    // "SSM" is the object type and the second the stored name; the two vectors follow as u32
    // Blocks.
    const auto bytes = columnset::write_standard_stman(blob);
    EXPECT_EQ(bytes, hex("bebebebe 00000050 00000003 53534d 00000002 00000003 53534d"
                         "0000001d 00000005 426c6f636b 00000001 00000002 00000000 00000004"
                         "0000001d 00000005 426c6f636b 00000001 00000002 00000000 00000001"));
    EXPECT_EQ(columnset::parse_standard_stman(bytes, "StandardStMan"), blob);

    struct Case {
        std::vector<std::uint8_t> bytes;
        ColumnSetErrorKind kind;
        std::string message;
    };
    auto renamed = bytes;
    // Offset 14 is the last letter of the object type: 4 magic, 4 length and 4 string-length bytes
    // come before its three characters.
    renamed[14] = '2';  // "SSM" -> "SS2"
    auto block = bytes;
    const std::string_view name = "Block";
    *std::find_end(block.begin(), block.end(), name.begin(), name.end()) = 'X';  // second "Block" -> "Xlock"
    // Dropping 2 of the 84 bytes leaves the last u32, at offset 80, incomplete, so the error
    // arises there and not at the object length.
    const Case cases[] = {
        {renamed, ColumnSetErrorKind::BlobType, R"(data-manager blob has type "SS2", expected "SSM" for "StandardStMan")"},
        {block, ColumnSetErrorKind::UnexpectedType, R"(unexpected object type "Xlock", expected "Block")"},
        {std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 2), ColumnSetErrorKind::AipsIo,
         "buffer too short: need 4 bytes at offset 80, have 82"},
        {hex("bebebebf"), ColumnSetErrorKind::AipsIo,
         "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0xbebebebf"},
    };
    for (const auto& c : cases) {
        try {
            columnset::parse_standard_stman(c.bytes, "StandardStMan");
            ADD_FAILURE() << c.message;
        } catch (const TableDatError& e) {
            EXPECT_EQ(e.kind(), TableDatErrorKind::ColumnSet);
            EXPECT_EQ(e.column_set_kind, c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // A Block's count larger than its values: short data, nothing reserved for it.
    const auto long_count = hex("00000019 00000005 426c6f636b 00000001 7fffffff 00000001");
    // The Block length 0x19 = 25 matches the one value present, but the count claims 0x7fffffff.
    // The read must end in an AipsIo error once the data runs out.
    Reader r(long_count, 0, false);
    try {
        columnset::read_block_u32(r);
        ADD_FAILURE();
    } catch (const TableDatError& e) {
        EXPECT_EQ(e.column_set_kind, ColumnSetErrorKind::AipsIo);
    }
}

}  // namespace
}  // namespace vornakel
