/*
 * Checks the AipsIO byte format from both sides: a Writer builds framed bytes that are compared
 * with hand-written hex, and a Reader takes them apart again. Objects nest, and each frame holds a
 * length word, a type name, a version and a body, with a magic word in front of the outermost one.
 * Error tests feed the Reader short or malformed bytes and inspect the AipsIoError it throws,
 * including the offsets it carries. The last test applies the same header rules to table.dat files
 * from the fixtures.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/aipsio.hpp"
#include "records_support.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::hex;

namespace {

// Runs f and hands back the AipsIoError it throws, so a test can inspect its fields. If nothing is
// thrown, the failure is recorded without stopping the test, and a placeholder error is returned
// because the function must return something; the caller's own checks then run against that
// placeholder. Exceptions of other types pass through.
AipsIoError catch_aipsio(auto&& f) {
    try {
        f();
    } catch (const AipsIoError& e) {
        return e;
    }
    ADD_FAILURE() << "no AipsIoError";
    return AipsIoError::unsupported_version(0);
}

}  // namespace

TEST(AipsIo, PrimitivesInBothByteOrders) {
    struct Case { bool le; std::vector<std::uint8_t> bytes; };
    const Case cases[] = {
        {false, hex("00 00 00 05  ff fe  00 00 00 00 00 00 01 00  3f f8 00 00 00 00 00 00  3f c0 00 00  01")},
        {true, hex("05 00 00 00  fe ff  00 01 00 00 00 00 00 00  00 00 00 00 00 00 f8 3f  00 00 c0 3f  01")},
    };
    // Each case is checked in both directions against fixed bytes, so a matching mistake in Writer
    // and Reader cannot cancel out. The puts and reads must keep the same order, since the bytes
    // carry no type tags.
    for (const auto& c : cases) {
        Writer w(c.le);
        w.put_u32(5);
        w.put_i16(-2);
        w.put_u64(256);
        w.put_f64(1.5);
        w.put_f32(1.5f);
        w.put_bool(true);
        EXPECT_EQ(w.bytes(), c.bytes) << "little-endian " << c.le;

        Reader r(c.bytes, 0, c.le);
        EXPECT_EQ(r.read_u32(), 5u);
        EXPECT_EQ(r.read_i16(), -2);
        EXPECT_EQ(r.read_u64(), 256u);
        EXPECT_EQ(r.read_f64(), 1.5);
        EXPECT_EQ(r.read_f32(), 1.5f);
        EXPECT_TRUE(r.read_bool());
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Only the lowest bit of a Bool byte counts.
    const auto b = hex("fe 03");
    Reader r(b, 0, false);
    EXPECT_FALSE(r.read_bool());
    EXPECT_TRUE(r.read_bool());
}

TEST(AipsIo, ObjectFramingPatchesLengths) {
    for (bool le : {false, true}) {
        Writer w(le);
        w.put_magic();
        w.put_object_start("X", 1);
        w.put_u32(1);
        w.put_object_start("Inner", 2);
        w.put_u8(7);
        w.put_object_end();
        w.put_u32(2);
        w.put_object_end();
        // Each start needs its own end, because the length is known only once the body is
        // complete.
        EXPECT_EQ(w.open_objects(), 0u);
        const auto& b = w.bytes();
        // The magic word is the same in either order; lengths exclude it.
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4), hex("be be be be"));
        Reader r(b, 0, le);
        const ObjectHeader outer = r.read_object(true, "X");
        // The length counts its own four bytes but not the magic word before it.
        EXPECT_EQ(outer.length, b.size() - 4);
        EXPECT_EQ(outer.version, 1u);
        // Magic, length word, the name "X" with its four-byte count, then the version: 4 + 4 + 5 +
        // 4 = 17.
        EXPECT_EQ(outer.body_offset, 4u + 4 + 5 + 4);
        EXPECT_EQ(r.read_u32(), 1u);
        const ObjectHeader inner = r.read_object(false, "Inner");
        // A nested object has no magic word, so its length covers the whole frame: length word 4,
        // counted name 9, version 4 and one body byte, 18 in all.
        EXPECT_EQ(inner.length, 4u + 9 + 4 + 1);
        EXPECT_EQ(inner.version, 2u);
        EXPECT_EQ(r.read_u8(), 7);
        EXPECT_EQ(r.read_u32(), 2u);
    }
    // The documented example: "X" v1 with two u32 is 21 bytes long.
    Writer w(false);
    w.put_object_start("X", 1);
    w.put_u32(0);
    w.put_u32(0);
    w.put_object_end();
    EXPECT_EQ(w.bytes(), hex("00 00 00 15 00 00 00 01 58 00 00 00 01 00 00 00 00 00 00 00 00"));
}

// The length word claims 65535 bytes where the object has only 13. The header still reads, and the
// false value is passed on as it stands, so a caller cannot take the length as proof that the data
// is there.
TEST(AipsIo, LengthWordIsNotChecked) {
    const auto b = hex("be be be be  00 00 ff ff  00 00 00 01 58  00 00 00 03");
    Reader r(b, 0, false);
    const ObjectHeader h = r.read_object(true, "X");
    EXPECT_EQ(h.length, 0xffffu);
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(r.pos(), b.size());
}

TEST(AipsIo, Strings) {
    Writer w(false);
    w.put_string("");
    w.put_string("\xC3\xA9");
    EXPECT_EQ(w.bytes(), hex("00 00 00 00  00 00 00 02 c3 a9"));
    Reader r(w.bytes(), 0, false);
    EXPECT_EQ(r.read_string(), "");
    EXPECT_EQ(r.read_string(), "\xC3\xA9");

    // Overlong forms and surrogates are not UTF-8; the offset is the count's.
    for (const char* bad : {"00 00 00 02 c0 80", "00 00 00 03 ed a0 80", "00 00 00 01 ff"}) {
        // The leading aa byte puts the count at offset 1, which tells the count's offset apart
        // from both the buffer start and the text at offset 5.
        const auto b = hex(std::string("aa ") + bad);
        Reader rb(b, 1, false);
        const auto e = catch_aipsio([&] { rb.read_string(); });
        EXPECT_EQ(e.kind(), AipsIoErrorKind::BadString);
        EXPECT_EQ(e.offset, 1u);
        EXPECT_EQ(e.message(), "invalid string at offset 1: not valid UTF-8");
    }
}

TEST(AipsIo, TruncationReportsWhatWasWanted) {
    // The expected `needed` is the full size of the read that failed, not the shortfall, and
    // `offset` is where that read began. A string makes two reads: with a count of 10 and three
    // bytes left, the count succeeds and the error names 10 bytes at offset 4.
    struct Case { std::vector<std::uint8_t> bytes; int op; std::uint64_t needed, offset; };
    const Case cases[] = {
        {hex("00 00 00 0a 61 62 63"), 0, 10, 4},  // string count beyond the data
        {hex("00 00"), 0, 4, 0},                  // no room for the count
        {hex("00 00 00"), 1, 4, 0},
        {hex("00 00 00 00 00 00 00"), 2, 8, 0},
        {hex("01 02 03 04 05"), 3, 6, 0},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes, 0, false);
        const auto e = catch_aipsio([&] {
            if (c.op == 0) r.read_string();
            else if (c.op == 1) r.read_u32();
            else if (c.op == 2) r.read_f64();
            else r.skip(6);
        });
        EXPECT_EQ(e.kind(), AipsIoErrorKind::Truncated);
        EXPECT_EQ(e.needed, c.needed);
        EXPECT_EQ(e.offset, c.offset);
        EXPECT_EQ(e.len, c.bytes.size());
    }
    const auto short_string = hex("00 00 00 0a 61 62 63");
    Reader r(short_string, 0, false);
    EXPECT_EQ(catch_aipsio([&] { r.read_string(); }).message(), "buffer too short: need 10 bytes at offset 4, have 7");
}

TEST(AipsIo, ObjectHeaderErrors) {
    const auto zeros = hex("00 00 00 00 00 00 00 00");
    Reader r(zeros, 0, false);
    auto e = catch_aipsio([&] { r.read_object_start(true); });
    EXPECT_EQ(e.kind(), AipsIoErrorKind::BadMagic);
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.found_word, 0u);
    EXPECT_EQ(e.message(), "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000");

    Writer w(false);
    // One byte of padding makes the reader start at offset 1, showing that reported offsets count
    // from the start of the buffer. The body then begins at 1 + 4 + 15 + 4 = 24.
    w.put_u8(0);
    w.put_object_start("TableRecord", 1);
    w.put_object_end();
    Reader r2(w.bytes(), 1, false);
    // The type is compared only after the whole header, version included, has been read, hence an
    // offset past the header.
    e = catch_aipsio([&] { r2.read_object(false, "RecordDesc"); });
    EXPECT_EQ(e.kind(), AipsIoErrorKind::UnexpectedType);
    EXPECT_EQ(e.offset, w.size());  // the body offset
    EXPECT_EQ(e.message(),
              "unexpected object type at offset 24: expected \"RecordDesc\", found \"TableRecord\"");
}

TEST(AipsIo, IPositionVersions) {
    struct Case { std::vector<std::int64_t> values; std::vector<std::uint8_t> bytes; };
    // The writer picks the version from the values: 1 with 32-bit elements if all fit, otherwise 2
    // with 64-bit elements for all of them. The last two cases sit on either side of the lower
    // limit. An empty list takes 4 + 13 + 4 + 4 = 25 bytes, the 0x19 in its length word.
    const Case cases[] = {
        {{}, hex("00 00 00 19 00 00 00 09 49506f736974696f6e 00 00 00 01 00 00 00 00")},
        {{3, -1}, hex("00 00 00 21 00 00 00 09 49506f736974696f6e 00 00 00 01 00 00 00 02 00 00 00 03 ff ff ff ff")},
        // A value beyond 32 bits keeps its value: version 2, 64-bit values.
        {{5000000000, 1},
         hex("00 00 00 29 00 00 00 09 49506f736974696f6e 00 00 00 02 00 00 00 02"
             " 00 00 00 01 2a 05 f2 00 00 00 00 00 00 00 00 01")},
        {{std::numeric_limits<std::int32_t>::min()}, hex("00 00 00 1d 00 00 00 09 49506f736974696f6e 00 00 00 01 00 00 00 01 80 00 00 00")},
        {{std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1},
         hex("00 00 00 21 00 00 00 09 49506f736974696f6e 00 00 00 02 00 00 00 01 ff ff ff ff 7f ff ff ff")},
    };
    for (const auto& c : cases) {
        Writer w(false);
        w.put_iposition(c.values);
        EXPECT_EQ(w.bytes(), c.bytes) << ::testing::PrintToString(c.values);
        Reader r(w.bytes(), 0, false);
        EXPECT_EQ(r.read_iposition(), c.values);
        // The same in a little-endian stream.
        Writer wl(true);
        wl.put_iposition(c.values);
        Reader rl(wl.bytes(), 0, true);
        EXPECT_EQ(rl.read_iposition(), c.values);
    }
}

TEST(AipsIo, IPositionReadErrors) {
    // Builds the frame by hand, since put_iposition chooses the version and count itself and could
    // not produce these mismatches.
    auto ipos = [](std::uint32_t version, std::uint32_t ndim, std::vector<std::uint8_t> tail) {
        Writer w(false);
        w.put_object_start("IPosition", version);
        w.put_u32(ndim);
        w.put_bytes(tail);
        w.put_object_end();
        return w.take();
    };
    {
        const auto b = ipos(7, 0, {});
        Reader r(b, 0, false);
        // With no elements there is no width to choose, so an unknown version is accepted; the
        // next block shows it rejected once there is one element.
        EXPECT_TRUE(r.read_iposition().empty());
    }
    {
        const auto b = ipos(7, 1, hex("00 00 00 01"));
        Reader r(b, 0, false);
        const auto e = catch_aipsio([&] { r.read_iposition(); });
        EXPECT_EQ(e.kind(), AipsIoErrorKind::UnsupportedVersion);
        EXPECT_EQ(e.message(), "unsupported object version 7");
    }
    {
        const auto b = ipos(1, 1, hex("ff ff ff ff"));
        Reader r(b, 0, false);
        // 32-bit elements are sign-extended when widened, so ff ff ff ff gives -1 and not
        // 4294967295.
        EXPECT_EQ(r.read_iposition(), std::vector<std::int64_t>{-1});
    }
    {
        // A huge count with two values present: short data at the third value.
        const auto b = ipos(1, 0xFFFFFFFF, hex("00 00 00 01 00 00 00 02"));
        Reader r(b, 0, false);
        const auto e = catch_aipsio([&] { r.read_iposition(); });
        EXPECT_EQ(e.kind(), AipsIoErrorKind::Truncated);
        EXPECT_EQ(e.needed, 4u);
        EXPECT_EQ(e.offset, b.size());
    }
    {
        const auto b = ipos(2, 2, hex("00 00 00 00 00 00 00 01 00 00"));
        Reader r(b, 0, false);
        const auto e = catch_aipsio([&] { r.read_iposition(); });
        EXPECT_EQ(e.needed, 8u);
        // The first 64-bit value is complete; the second starts two bytes before the end, and the
        // error points there.
        EXPECT_EQ(e.offset, b.size() - 2);
    }
}

TEST(AipsIo, ReferenceTablesFrame) {
    VORNAKEL_REQUIRE_FIXTURES(dir);
    const auto tables = vornakel::test::table_dirs(dir);
    // Keeps the loop below from passing on an empty or sparse fixture directory.
    ASSERT_GE(tables.size(), 20u);
    for (const auto& t : tables) {
        SCOPED_TRACE(t.string());
        const auto bytes = vornakel::test::read_file(t / "table.dat");
        const auto head = vornakel::test::read_table_dat_head(bytes);
        EXPECT_EQ(head.header.type_name, "Table");
        // The outermost object fills the file, so its length is the file size less the magic word.
        EXPECT_EQ(head.header.length, bytes.size() - 4);
        EXPECT_TRUE(head.header.version == 2 || head.header.version == 3);
        EXPECT_LE(head.endian_flag, 1u);
        EXPECT_TRUE(head.table_type == "PlainTable" || head.table_type == "RefTable") << head.table_type;
    }
}
