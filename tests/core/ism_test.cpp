/*
 * Tests the reading and writing of IncrementalStMan data files, in which a value is stored where
 * it changes and stands for the rows after it. Expected values are turned into column bytes, the
 * encoders pack these into a header, buckets and a row index, and an IsmFile opened on the result
 * has to give the same values back. A reference table checked against JSON ties reader and
 * encoders to bytes made elsewhere. Other cases patch, truncate or hand-build files and compare
 * the exact error kind and message. The bulk fill is held against the cell-by-cell read
 * throughout, down to failing with the same kind of error.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/stman/ism.hpp"
#include "test_support.hpp"

using namespace vornakel;
using vornakel::test::hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests that need an array or record column start from this description and overwrite kind.v. The
// reader is handed a column number beside the description, so the name need not match anything in
// the file; it does turn up in error texts such as "column arr is not a scalar IncrementalStMan
// column".
ColumnDesc scalar_desc(std::string name, DataType type) {
    ColumnDesc d;
    d.name = std::move(name);
    d.data_manager_type = "IncrementalStMan";
    d.data_type = type;
    d.kind.v = ColumnKind::Scalar{};
    return d;
}

// One encoded cell of a scalar value, in the given byte order.
Bytes cell(const RecordValue& v, bool big_endian) {
    // store takes a little-endian flag, the reverse of the big_endian flag the tests pass around.
    const bool le = !big_endian;
    Bytes out;
    auto put = [&](auto x) {
        std::uint8_t b[sizeof x];
        store(b, x, le);
        out.insert(out.end(), b, b + sizeof x);
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // bool is an arithmetic type too, so it has to be tested first. It becomes a single
            // byte of 0 or 1, the same form fill_cells is compared in when as_bool is set.
            if constexpr (std::is_same_v<T, bool>) out.push_back(x ? 1 : 0);
            else if constexpr (std::is_arithmetic_v<T>) put(x);
            else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
                // A complex value is two numbers, real part first, each put in the file's byte
                // order on its own. Swapping the whole cell as one unit would also exchange the
                // two parts.
                put(x.real());
                put(x.imag());
            } else
                ADD_FAILURE() << "no cell form";
        },
        v.v);
    return out;
}

// A column's data: its values' cells back to back.
Bytes column_data(const std::vector<RecordValue>& values, bool big_endian) {
    // No padding or separators: the cell of row r starts at r times the cell size. The encoders
    // count on this and refuse data whose length is not rows times cell size.
    Bytes out;
    for (const auto& v : values) {
        auto c = cell(v, big_endian);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

IsmFile from_bytes(const Bytes& bytes, bool big_endian) { return IsmFile::from_buffer(Buffer(bytes), big_endian); }

// Header padded to the header area, buckets, index.
Bytes assemble(const Bytes& header, const std::vector<Bytes>& buckets, const Bytes& index) {
    Bytes out = header;
    // The first bucket has to start exactly at ism_header_area (byte 512 in the offsets used
    // below), so the gap after the header is zero-filled. resize would also cut a header longer
    // than the area.
    out.resize(ism_header_area, 0);
    for (const auto& b : buckets) out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), index.begin(), index.end());
    return out;
}

// Gives the position of the first match at or after from. A missing text is recorded as a
// non-fatal failure, so the test goes on with bytes.size() as the result.
std::size_t find_text(const Bytes& bytes, std::string_view text, std::size_t from = 0) {
    auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), text.begin(), text.end());
    EXPECT_NE(it, bytes.end()) << text;
    return static_cast<std::size_t>(it - bytes.begin());
}

// Compares the whole message, so a change of wording in the library shows up here. Exceptions of
// other types are not caught; they leave this helper and googletest reports them as failures of
// the test.
template <class F>
void expect_ism_error(F&& f, IsmErrorKind kind, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const IsmError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.message(), message);
    }
}

// The fixture's columns in description order, which numbers them within
// their data manager.
struct FixtureColumn {
    const char* name;
    DataType type;
};
// The position in this array is the column number passed to read_cell, read_cells, value_run and
// fill_cells, so entries must not be reordered. The reference test checks the names against the
// JSON's colnames before it relies on them.
const FixtureColumn kFixtureColumns[] = {
    {"b", DataType::Bool},     {"u8", DataType::UChar},      {"i16", DataType::Short}, {"i32", DataType::Int},
    {"u32", DataType::UInt},   {"i64", DataType::Int64},     {"f32", DataType::Float}, {"f64", DataType::Double},
    {"c64", DataType::Complex}, {"c128", DataType::DComplex}, {"s", DataType::String},
};

// The byte order of the data manager files is recorded in table.dat, whose own words are read as
// big-endian here. The word holding it sits at byte 25, or four bytes further on when the version
// at byte 17 is 3; zero means big-endian.
bool table_dat_big_endian(const std::filesystem::path& dir) {
    const Bytes dat = test::read_file(dir / "table.dat");
    const std::uint32_t version = load_be<std::uint32_t>(dat.data() + 17);
    return load_be<std::uint32_t>(dat.data() + (version == 3 ? 29 : 25)) == 0;
}

// Picks the comparison by the kind the reader returned, so a value that comes back as a kind
// without a branch here, such as a string, is a failure. Numbers are compared exactly, without a
// tolerance.
void expect_matches_json(const RecordValue& v, const nlohmann::json& want, const std::string& where) {
    switch (v.kind()) {
        case RecordValue::Kind::Bool: EXPECT_EQ(v.as<bool>(), want.get<bool>()) << where; break;
        case RecordValue::Kind::UChar: EXPECT_EQ(v.as<std::uint8_t>(), want.get<int>()) << where; break;
        case RecordValue::Kind::Short: EXPECT_EQ(v.as<std::int16_t>(), want.get<int>()) << where; break;
        case RecordValue::Kind::Int: EXPECT_EQ(v.as<std::int32_t>(), want.get<std::int64_t>()) << where; break;
        case RecordValue::Kind::UInt: EXPECT_EQ(v.as<std::uint32_t>(), want.get<std::uint64_t>()) << where; break;
        case RecordValue::Kind::Int64: EXPECT_EQ(v.as<std::int64_t>(), want.get<std::int64_t>()) << where; break;
        // JSON numbers are read as doubles. The expected value has to be rounded to float first,
        // or a value like 0.1 would differ from the float that was read.
        case RecordValue::Kind::Float: EXPECT_EQ(v.as<float>(), static_cast<float>(want.get<double>())) << where; break;
        case RecordValue::Kind::Double: EXPECT_EQ(v.as<double>(), want.get<double>()) << where; break;
        case RecordValue::Kind::Complex: {
            // JSON has no complex numbers, so the expected file wraps them as an object whose
            // "__complex__" member is the pair of real and imaginary part.
            const auto& c = want.at("__complex__");
            EXPECT_EQ(v.as<Complex>(), Complex(static_cast<float>(c[0].get<double>()),
                                               static_cast<float>(c[1].get<double>())))
                << where;
            break;
        }
        case RecordValue::Kind::DComplex: {
            const auto& c = want.at("__complex__");
            EXPECT_EQ(v.as<DComplex>(), DComplex(c[0].get<double>(), c[1].get<double>())) << where;
            break;
        }
        default: ADD_FAILURE() << where << ": unexpected value kind";
    }
}

// The bulk fill of rows [start, end) in the file's byte order equals the
// cells read one by one, or both fail with the same kind of error.
void expect_fill_equals_cells(const IsmFile& f, std::uint32_t column, const ColumnDesc& d, std::uint64_t start,
                              std::uint64_t end) {
    const std::uint32_t size = ism::cell_size(d.data_type);
    const bool as_bool = d.data_type == DataType::Bool;
    std::optional<IsmErrorKind> cells_error, fill_error;
    // The 0xAA prefill makes a row the fill skips stand out: leftover zeros could pass for real
    // values, while 0xAA bytes rarely match the wanted cell. Bools take one byte per row in the
    // output.
    Bytes want, got((end - start) * (as_bool ? 1 : size), 0xAA);
    try {
        // read_cells takes a start and a row count, whereas fill_cells below takes a start and an
        // end row.
        want = column_data(f.read_cells(column, d, start, end - start), f.big_endian());
    } catch (const IsmError& e) {
        cells_error = e.kind();
    }
    try {
        // The 0 before as_bool asks for no byte swap, so the output stays in the file's order,
        // which is also the order column_data was given above.
        f.fill_cells(column, size, start, end, got.data(), 0, as_bool);
    } catch (const IsmError& e) {
        fill_error = e.kind();
    }
    // Two empty optionals compare equal, so this also covers the case where neither read fails.
    // After an error the buffer may be partly filled, so the bytes are compared only when both
    // reads succeeded.
    EXPECT_EQ(fill_error, cells_error) << d.name << " rows " << start << ".." << end;
    if (!cells_error && !fill_error) {
        EXPECT_EQ(got, want) << d.name << " rows " << start << ".." << end;
    }
}

// Reads every cell of every column the way a column read does, the way the
// bulk fill does and the way a single-cell read does; only IsmError may come
// out, and the fill agrees with the cells.
void read_everything(const IsmFile& f, std::uint64_t nrows) {
    for (std::uint32_t c = 0; c < std::size(kFixtureColumns); ++c) {
        const auto d = scalar_desc(kFixtureColumns[c].name, kFixtureColumns[c].type);
        try {
            (void)f.read_cells(c, d, 0, nrows);
        } catch (const IsmError&) {
        }
        // Strings are left out because cell has no byte form for them to compare the fill with.
        if (d.data_type != DataType::String) expect_fill_equals_cells(f, c, d, 0, nrows);
        // The bound is inclusive on purpose: row nrows lies one past the end and has to fail with
        // an IsmError as well.
        for (std::uint64_t r = 0; r <= nrows; ++r) {
            try {
                (void)f.read_cell(c, d, r);
            } catch (const IsmError&) {
            }
        }
    }
}

}  // namespace

// ------------------------------------------------------------ reference table

TEST(IsmFixture, ReadsEveryCellOfTheReferenceTable) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const auto dir = fixtures / "ism_scalars.tab";
    const auto expected = nlohmann::json::parse(test::read_file(fixtures / "ism_scalars.tab.expected.json"));
    const std::uint64_t nrows = expected.at("nrows").get<std::uint64_t>();
    ASSERT_EQ(expected.at("colnames").size(), std::size(kFixtureColumns));
    for (std::size_t c = 0; c < std::size(kFixtureColumns); ++c)
        ASSERT_EQ(expected.at("colnames")[c].get<std::string>(), kFixtureColumns[c].name);

    const bool big_endian = table_dat_big_endian(dir);
    const IsmFile f = IsmFile::open(dir, 0, big_endian);
    EXPECT_EQ(f.header().version, 5u);
    EXPECT_EQ(f.bucket_size(), 32768u);
    EXPECT_EQ(f.n_buckets(), 1u);
    EXPECT_EQ(f.header().first_free, -1);
    // The index lists interval starts plus one closing row, so it holds one entry more than there
    // are buckets. Here a single interval, rows 0 up to nrows, lies in bucket 0.
    EXPECT_EQ(f.index().rows, (std::vector<std::uint64_t>{0, nrows}));
    EXPECT_EQ(f.index().buckets, (std::vector<std::uint32_t>{0}));

    for (std::uint32_t c = 0; c < std::size(kFixtureColumns); ++c) {
        const auto d = scalar_desc(kFixtureColumns[c].name, kFixtureColumns[c].type);
        if (d.data_type == DataType::String) {
            expect_ism_error([&] { (void)f.read_cell(c, d, 0); }, IsmErrorKind::StringsUnsupported,
                             "IncrementalStMan strings are not supported yet");
            continue;
        }
        const auto& want = expected.at("columns").at(d.name);
        const auto all = f.read_cells(c, d, 0, nrows);
        ASSERT_EQ(all.size(), nrows) << d.name;
        for (std::uint64_t r = 0; r < nrows; ++r) {
            const std::string where = d.name + "[" + std::to_string(r) + "]";
            expect_matches_json(all[r], want[r], where);
            EXPECT_EQ(f.read_cell(c, d, r), all[r]) << where;
        }
        // A read that starts inside a run and stops inside another.
        const auto middle = f.read_cells(c, d, 4, 5);
        // Start 4 and count 5 give rows 4 to 8, hence the end iterator at 9. In column b this
        // begins one row into the run of false values, which starts at row 3, so the reader has to
        // find a value stored before the first row asked for.
        EXPECT_EQ(middle, std::vector<RecordValue>(all.begin() + 4, all.begin() + 9)) << d.name;
        expect_ism_error([&] { (void)f.read_cell(c, d, nrows); }, IsmErrorKind::RowNotCovered,
                         "row 10 not covered by any bucket");
    }

    // Column b holds true, true, true, six times false, true: three runs.
    const auto run0 = f.value_run(0, 0, 1);
    EXPECT_EQ(run0.first, 0u);
    EXPECT_EQ(run0.end, 3u);
    EXPECT_EQ(run0.value[0] & 1, 1);
    // first is the row that was asked for, not the row where the stored value begins: the false
    // run covers rows 3 to 8, yet asking for row 4 gives first 4 and end 9.
    const auto run1 = f.value_run(0, 4, 1);
    EXPECT_EQ(run1.first, 4u);
    EXPECT_EQ(run1.end, 9u);
    EXPECT_EQ(run1.value[0] & 1, 0);
    // The last value has no later change to end it, so its run stops at the end of the bucket's
    // interval, row 10.
    EXPECT_EQ(f.value_run(0, 9, 1).end, 10u);

    // Our header encoder reproduces the reference header byte for byte.
    const Bytes raw = test::read_file(dir / "table.f0");
    // The header is encoded from the fields the reader decoded, so equality with the file's bytes
    // checks decoding and encoding together. The rest of the 512-byte area must be zero.
    const Bytes header = ism::encode_ism_header(f.header());
    ASSERT_LE(header.size(), ism_header_area);
    EXPECT_EQ(header, Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header.size())));
    EXPECT_TRUE(std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(header.size()), raw.begin() + 512,
                            [](std::uint8_t b) { return b == 0; }));
    // So does the index encoder, for the reference index.
    const Bytes index = ism::encode_ism_index(big_endian, f.index().rows, f.index().buckets);
    // The index follows directly after the last bucket and runs to the end of the file, so with
    // one bucket of 32768 bytes it begins at 512 + 32768.
    EXPECT_EQ(index, Bytes(raw.begin() + 512 + 32768, raw.end()));
}

TEST(IsmFixture, TruncationsAndByteFlipsNeverCrash) {
    VORNAKEL_REQUIRE_FIXTURES(fixtures);
    const auto dir = fixtures / "ism_scalars.tab";
    const bool big_endian = table_dat_big_endian(dir);
    const Bytes raw = test::read_file(dir / "table.f0");
    // An IsmError is an accepted outcome at any point, on opening or on reading, and so is a clean
    // read of altered values. Another standard exception is a failure, as is a disagreement
    // between fill and cells inside read_everything.
    auto attempt = [&](const Bytes& bytes, const std::string& what) {
        try {
            const IsmFile f = from_bytes(bytes, big_endian);
            read_everything(f, 10);
        } catch (const IsmError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
    };
    // Covers lengths from an empty file to one byte short of the full file, so cuts fall inside
    // the header, the bucket and the index alike.
    for (std::size_t len = 0; len < raw.size(); ++len)
        attempt(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(len)), "truncated to " + std::to_string(len));
    // The header, the used part of the bucket (values and bucket index) and
    // the index object.
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < 64; ++p) positions.push_back(p);
    for (std::size_t p = 512; p < 512 + 0x300; ++p) positions.push_back(p);
    for (std::size_t p = 512 + 32768; p < raw.size(); ++p) positions.push_back(p);
    for (std::size_t p : positions) {
        // Four masks flip one bit each, from the lowest to the highest of the byte, and 0xFF
        // inverts it. Depending on the byte's place in its word, that moves a count or offset by a
        // little or makes it enormous.
        for (std::uint8_t mask : {0x01, 0x08, 0x10, 0x80, 0xFF}) {
            Bytes b = raw;
            b[p] ^= mask;
            attempt(b, "flip at " + std::to_string(p));
        }
    }
}

// ------------------------------------------------------------ errors

namespace {

// A small valid little-endian file: one Int column, rows 7, 7, 9, bucket 64.
//   512: word 0 = 12 | 516: 7 | 520: 9 | 524: count 2 | 528: rows 0, 2 | 536: offsets 0, 4
Bytes small_file() {
    // Rows 0 and 1 are equal, so two values are stored for three rows. The bucket uses 4 + 8 bytes
    // for word 0 and the values, then 4 + 8 + 8 for count, change rows and offsets: 32 of its 64
    // bytes. The encoder therefore returns a bucket, and the dereference below is valid.
    const Bytes data = column_data({std::int32_t{7}, std::int32_t{7}, std::int32_t{9}}, false);
    const WriteIsmColumn col{data, 4};
    IsmHeader h;
    h.bucket_size = 64;
    h.n_buckets = 1;
    const std::uint64_t rows[] = {0, 3};
    const std::uint32_t buckets[] = {0};
    return assemble(ism::encode_ism_header(h), {*ism::encode_ism_bucket(false, 64, 3, {&col, 1})},
                    ism::encode_ism_index(false, rows, buckets));
}

}  // namespace

TEST(IsmErrors, BrokenFilesGiveTheirMessages) {
    const ColumnDesc int_col = scalar_desc("x", DataType::Int);
    const Bytes base = small_file();
    // Header area plus one bucket of 64 bytes: the index object starts at byte 576.
    const std::size_t index_at = 512 + 64;
    // The patches below write at fixed byte positions. These checks stop the test if the layout of
    // the base file moves, instead of letting each case damage some other field.
    ASSERT_EQ(load_le<std::uint32_t>(base.data() + 512), 12u);
    ASSERT_EQ(load_le<std::uint32_t>(base.data() + 524), 2u);
    ASSERT_EQ(load_le<std::uint32_t>(base.data() + index_at), aipsio_magic);
    {  // The base file itself reads.
        const IsmFile f = from_bytes(base, false);
        EXPECT_EQ(f.read_cells(0, int_col, 0, 3),
                  (std::vector<RecordValue>{std::int32_t{7}, std::int32_t{7}, std::int32_t{9}}));
    }
    auto patch_u32 = [](Bytes& b, std::size_t at, std::uint32_t v) { store_le(b.data() + at, v); };
    auto read_row = [&](std::uint64_t row, ColumnDesc d) {
        // row and d are captured by value because they are parameters of read_row and are gone by
        // the time the stored function runs.
        return [row, d](const IsmFile& f) { (void)f.read_cell(0, d, row); };
    };
    const std::function<void(const IsmFile&)> open_only = [](const IsmFile&) {};

    struct Case {
        std::string name;
        std::function<void(Bytes&)> mutate;
        bool big_endian;
        std::function<void(const IsmFile&)> act;
        IsmErrorKind kind;
        std::string message;
    };
    // An AipsIO object starts with its length word and the length of its type name, then the name
    // itself, so the object begins 8 bytes before the text. Searching from the index finds the
    // first of the two Blocks, the one with the row starts.
    const std::size_t rows_block = find_text(base, "Block", index_at) - 8;  // its length word
    // Skips the length word, the name length, the five letters of "Block" and the version, and
    // lands on the number of entries. Setting it to 0x40000000 claims 2^30 four-byte rows, and the
    // expected message names 4294967296 bytes, which shows the product is not cut to 32 bits.
    const std::size_t rows_count = rows_block + 4 + 4 + 5 + 4;
    // Cases that use open_only must fail while the file is opened; the others open and fail on the
    // read, since bucket numbers and bucket contents are checked when a row is looked up. Value
    // offsets count from byte 4 of the bucket: offset 57 puts a four-byte value at 61 to 65, past
    // the 64-byte end, whereas 56 would just fit. An index position of 62 likewise leaves no room
    // for the four-byte count.
    const Case cases[] = {
        {"magic", [](Bytes& b) { b[0] = 0; }, false, open_only, IsmErrorKind::AipsIo,
         "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0xbebebe00"},
        {"header type", [&](Bytes& b) { b[find_text(b, "IncrementalStMan") + 15] = 'X'; }, false, open_only,
         IsmErrorKind::UnexpectedType, "unexpected object type \"IncrementalStMaX\", expected \"IncrementalStMan\""},
        {"header truncated", [](Bytes& b) { b.resize(30); }, false, open_only, IsmErrorKind::AipsIo,
         "buffer too short: need 4 bytes at offset 28, have 30"},
        {"endian flag",
         [](Bytes& b) {
             // The whole header is written in big-endian words so that it parses under the table's
             // flag. With little-endian words the open would fail on the lengths before it reached
             // the flag.
             IsmHeader h;
             h.bucket_size = 64;
             h.n_buckets = 1;
             h.big_endian = true;
             Bytes header = ism::encode_ism_header(h);
             // Magic, two length words, the 16-letter type name and the version take 32 bytes, so
             // the flag is byte 32. The words after it are therefore unaligned: the bucket size
             // patched in the next case is at 33.
             header[32] = 0;  // the flag byte, after the version word
             std::copy(header.begin(), header.end(), b.begin());
         },
         true, open_only, IsmErrorKind::EndianMismatch, "data file endian flag false does not match table flag true"},
        {"bucket size", [&](Bytes& b) { patch_u32(b, 33, 2); }, false, open_only, IsmErrorKind::Corrupt,
         "IncrementalStMan bucket size 2 is too small"},
        {"file ends inside the buckets", [](Bytes& b) { b.resize(560); }, false, open_only, IsmErrorKind::AipsIo,
         "buffer too short: need 4 bytes at offset 576, have 560"},
        {"index name", [&](Bytes& b) { b[find_text(b, "ISMIndex") + 7] = 'X'; }, false, open_only,
         IsmErrorKind::AipsIo, "unexpected object type at offset 600: expected \"ISMIndex\", found \"ISMIndeX\""},
        {"block name", [&](Bytes& b) { b[rows_block + 12] = 'x'; }, false, open_only, IsmErrorKind::UnexpectedType,
         "unexpected object type \"Blocx\", expected \"Block\""},
        {"row count beyond the file", [&](Bytes& b) { patch_u32(b, rows_count, 0x40000000); }, false, open_only,
         IsmErrorKind::AipsIo,
         "buffer too short: need 4294967296 bytes at offset " + std::to_string(rows_count + 4) + ", have " +
             std::to_string(base.size())},
        {"row past the last", [](Bytes&) {}, false, read_row(3, int_col), IsmErrorKind::RowNotCovered,
         "row 3 not covered by any bucket"},
        {"bucket beyond the header's count",
         [&](Bytes& b) { patch_u32(b, b.size() - 4, 5); }, false, read_row(0, int_col),
         IsmErrorKind::BucketOutOfRange, "bucket 5 is out of range (file has 1)"},
        {"first change row after the row", [&](Bytes& b) { patch_u32(b, 528, 1); }, false, read_row(0, int_col),
         IsmErrorKind::NoData, "column 0 of the IncrementalStMan has no data for row 0"},
        {"value past the bucket", [&](Bytes& b) { patch_u32(b, 540, 57); }, false, read_row(2, int_col),
         IsmErrorKind::NoData, "column 0 of the IncrementalStMan has no data for row 2"},
        {"index position past the bucket", [&](Bytes& b) { patch_u32(b, 512, 62); }, false, read_row(0, int_col),
         IsmErrorKind::Corrupt,
         "IncrementalStMan bucket 0: the index entry of column 0 runs past the end of the bucket"},
        {"count past the bucket", [&](Bytes& b) { patch_u32(b, 524, 0x10000000); }, false, read_row(0, int_col),
         IsmErrorKind::Corrupt,
         "IncrementalStMan bucket 0: the index entry of column 0 runs past the end of the bucket"},
        {"array column",
         [](Bytes&) {}, false,
         [&](const IsmFile& f) {
             ColumnDesc d = scalar_desc("arr", DataType::Int);
             d.kind.v = ColumnKind::Array{};
             (void)f.read_cells(0, d, 0, 1);
         },
         IsmErrorKind::NotScalar, "column arr is not a scalar IncrementalStMan column"},
        {"string column", [](Bytes&) {}, false, read_row(0, scalar_desc("s", DataType::String)),
         IsmErrorKind::StringsUnsupported, "IncrementalStMan strings are not supported yet"},
        {"record column",
         [](Bytes&) {}, false,
         [&](const IsmFile& f) {
             ColumnDesc d = scalar_desc("rec", DataType::Record);
             d.kind.v = ColumnKind::ScalarRecord{};
             (void)f.read_cell(0, d, 0);
         },
         IsmErrorKind::Ssm, "array columns are not supported yet (column Record (rec))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so the order of the cases does not matter and the base
        // stays intact for the reads further down.
        Bytes bytes = base;
        c.mutate(bytes);
        expect_ism_error([&] { c.act(from_bytes(bytes, c.big_endian)); }, c.kind, c.message);
    }

    // A value the StandardStMan decoder refuses keeps that decoder's error,
    // in the single-cell and the bulk read alike.
    {
        ColumnDesc rec = scalar_desc("rec", DataType::Record);
        rec.kind.v = ColumnKind::ScalarRecord{};
        // The expected text is taken from the StandardStMan decoder itself rather than spelled
        // out, so the check is that it passes through unchanged. An empty cell is enough, because
        // the decoder refuses the column's description whatever the bytes are.
        std::string ssm_message;
        try {
            ssm::decode_scalar({}, rec, false);
        } catch (const SsmError& e) {
            ssm_message = e.message();
        }
        ASSERT_FALSE(ssm_message.empty());
        const IsmFile f = from_bytes(base, false);
        for (const auto& read : std::vector<std::function<void()>>{[&] { (void)f.read_cell(0, rec, 1); },
                                                                    [&] { (void)f.read_cells(0, rec, 0, 3); }}) {
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const IsmError& e) {
                EXPECT_EQ(e.kind(), IsmErrorKind::Ssm);
                EXPECT_EQ(e.ssm_kind, SsmErrorKind::ArrayColumnUnsupported);
                EXPECT_EQ(e.message(), ssm_message);
            }
        }
    }

    test::TempDir tmp;
    // The second argument selects the file inside the table directory: 7 stands for table.f7. A
    // missing file must give an IsmError that carries the path and the system's message.
    expect_ism_error([&] { (void)IsmFile::open(tmp.path(), 7, false); }, IsmErrorKind::FileIo,
                     (tmp.path() / "table.f7").string() + ": No such file or directory (os error 2)");
    test::write_file(tmp / "table.f3", base);
    EXPECT_EQ(IsmFile::open(tmp.path(), 3, false).read_cell(0, int_col, 2), RecordValue(std::int32_t{9}));
}

// ------------------------------------------------------------ reader rules

TEST(IsmReader, BucketForFindsIntervals) {
    // Three starts bound two intervals: rows 0 to 3 in bucket 2 and rows 4 to 9 in bucket 5. The
    // last start is the end of the covered rows, not an interval of its own.
    const IsmIndex idx{{0, 4, 10}, {2, 5}};
    struct Case {
        std::uint64_t row;
        std::optional<IsmPlace> want;
    };
    // A place holds the offset within the interval, the bucket number and the interval's length.
    // Row 9 lies in the interval that starts at 4, so its offset is 5 and the length is 10 - 4 =
    // 6.
    const Case cases[] = {
        {0, IsmPlace{0, 2, 4}}, {3, IsmPlace{3, 2, 4}}, {4, IsmPlace{0, 5, 6}},
        {9, IsmPlace{5, 5, 6}}, {10, std::nullopt},     {11, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(idx.bucket_for(c.row), c.want) << c.row;
    EXPECT_EQ(IsmIndex{}.bucket_for(0), std::nullopt);
    EXPECT_EQ((IsmIndex{{0, 4, 10}, {2}}).bucket_for(5), std::nullopt);  // fewer buckets than intervals
    EXPECT_EQ((IsmIndex{{3, 8}, {1}}).bucket_for(2), std::nullopt);      // before the first start
    // Unsorted starts never give a place beyond its row or a wrapped length.
    const IsmIndex bad{{5, 2, 9, 1}, {0, 1, 2}};
    // Lengths are unsigned differences of starts. Taking 5 from 2 would wrap to nearly 2^64, so a
    // bound of 9, the largest start in the list, is enough to catch it. The same holds for an
    // offset larger than the row.
    for (std::uint64_t r = 0; r < 12; ++r) {
        if (auto p = bad.bucket_for(r)) {
            EXPECT_LE(p->offset, r);
            EXPECT_LE(p->length, 9u);
        }
    }
}

TEST(IsmReader, OldHeaderBigEndianWithoutFlagByte) {
    // Version 4 has no flag byte; everything is in the table's byte order.
    IsmHeader h;
    h.version = 4;
    h.bucket_size = 128;
    h.n_buckets = 1;
    h.big_endian = true;
    const Bytes header = ism::encode_ism_header(h);
    // The length word 0x34 counts itself but not the magic before it: 4 + 4 + 16 + 4 for length,
    // name length, name and version, then six words, 52 bytes in all. The last word is first_free,
    // -1.
    EXPECT_EQ(header, hex("bebebebe 00000034 00000010 496e6372656d656e74616c53744d616e 00000004"
                          "00000080 00000001 00000000 00000000 00000000 ffffffff"));
    const std::vector<RecordValue> d = {1.5, 1.5, -2.25};
    const std::vector<RecordValue> z = {DComplex(1, -1), DComplex(2, 3), DComplex(2, 3)};
    const Bytes dd = column_data(d, true), zd = column_data(z, true);
    const WriteIsmColumn cols[] = {{dd, 8}, {zd, 16}};
    const std::uint64_t rows[] = {0, 3};
    const std::uint32_t buckets[] = {0};
    const Bytes file = assemble(header, {*ism::encode_ism_bucket(true, 128, 3, cols)},
                                ism::encode_ism_index(true, rows, buckets));
    const IsmFile f = from_bytes(file, true);
    // A version 4 header does not store the byte order, so big_endian in the decoded header can
    // only come from the flag given on opening.
    EXPECT_EQ(f.header(), h);
    EXPECT_EQ(f.read_cells(0, scalar_desc("d", DataType::Double), 0, 3), d);
    EXPECT_EQ(f.read_cells(1, scalar_desc("z", DataType::DComplex), 0, 3), z);
}

TEST(IsmReader, WideRowNumbersBoolBitsAndSurplusBuckets) {
    // A hand-made bucket with 8-byte row numbers (top bits of word 0 set):
    // Bool values 0xfe (false: only bit 0 counts) at row 0 and 0x03 (true) at row 2.
    Bytes bucket(64, 0);
    // The low bits still hold the position of the column index, 6, right after the two Bool bytes
    // at 4 and 5. The index is then a four-byte count at 6, eight-byte rows at 10 and 18, and
    // four-byte offsets at 26 and 30; offsets stay narrow even when rows are wide.
    store_le<std::uint32_t>(bucket.data(), 0x30000000u | 6u);
    bucket[4] = 0xFE;
    bucket[5] = 0x03;
    store_le<std::uint32_t>(bucket.data() + 6, 2);
    store_le<std::uint64_t>(bucket.data() + 10, 0);
    store_le<std::uint64_t>(bucket.data() + 18, 2);
    store_le<std::uint32_t>(bucket.data() + 26, 0);
    store_le<std::uint32_t>(bucket.data() + 30, 1);
    IsmHeader h;
    h.bucket_size = 64;
    h.n_buckets = 1;
    // An index whose bucket Block lists more numbers than nused.
    Writer w(true);
    // The Writer was built with true for little-endian words, the opposite sense of the big_endian
    // flags; the file is opened with false below.
    w.put_magic();
    w.put_object_start("ISMIndex", 1);
    // This is nused: one interval is in use, which takes two starts (0 and 4) and one bucket
    // number (0).
    w.put_u32(1);
    w.put_object_start("Block", 1);
    w.put_u32(2);
    w.put_u32(0);
    w.put_u32(4);
    w.put_object_end();
    w.put_object_start("Block", 1);
    w.put_u32(2);
    w.put_u32(0);
    // A surplus entry beyond nused. The reader has to drop it, or the index would list more
    // buckets than intervals and name a bucket the file does not have.
    w.put_u32(9);
    w.put_object_end();
    w.put_object_end();
    const IsmFile f = from_bytes(assemble(ism::encode_ism_header(h), {bucket}, w.take()), false);
    EXPECT_EQ(f.index().buckets, std::vector<std::uint32_t>{0});
    const ColumnIndex ci = f.column_index(0, 0);
    EXPECT_EQ(ci.rows, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(ci.offsets, (std::vector<std::uint32_t>{0, 1}));
    // Rows 1 and 3 have no stored value of their own and repeat the one before. The byte 0xfe at
    // row 0 is not zero and still reads as false.
    EXPECT_EQ(f.read_cells(0, scalar_desc("b", DataType::Bool), 0, 4),
              (std::vector<RecordValue>{false, false, true, true}));
    expect_fill_equals_cells(f, 0, scalar_desc("b", DataType::Bool), 0, 4);
}

TEST(IsmReader, RunsStopAtChangesAndIntervalEnds) {
    // Bucket 64 with one Int column: (64 - 4 - 4) / (4 + 8) = 4 rows per bucket.
    std::vector<RecordValue> values;
    for (std::int32_t x : {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}) values.push_back(x);
    const Bytes data = column_data(values, false);
    const WriteIsmColumn col{data, 4};
    const Bytes file = ism::encode_ism_file(false, 64, values.size(), {&col, 1});
    const IsmFile f = from_bytes(file, false);
    // Ten rows at four per bucket make intervals of 4, 4 and 2 rows, and row 10 closes the list.
    EXPECT_EQ(f.index().rows, (std::vector<std::uint64_t>{0, 4, 8, 10}));
    EXPECT_EQ(f.index().buckets, (std::vector<std::uint32_t>{0, 1, 2}));
    struct Case {
        std::uint64_t row, end;
        std::int32_t value;
    };
    // The value 1 holds for rows 0 to 4, but its run from row 0 ends at 4, where the first
    // bucket's interval ends. Bucket 1 stores the 1 again for row 4, and the change at row 5 ends
    // that run. Callers that want the whole stretch have to ask again from run.end.
    for (const Case c : {Case{0, 4, 1}, Case{2, 4, 1}, Case{4, 5, 1}, Case{5, 8, 2}, Case{8, 10, 2}}) {
        const IsmRun run = f.value_run(0, c.row, 4);
        EXPECT_EQ(run.first, c.row);
        EXPECT_EQ(run.end, c.end) << c.row;
        EXPECT_EQ(load_le<std::int32_t>(run.value.data()), c.value) << c.row;
    }
    // A cursor walks forward, then back, within and across intervals.
    IsmCursor cursor(f, 0, 4);
    // The jump from 9 to 3 goes back across buckets and the one from 4 to 0 leaves bucket 1 for
    // bucket 0, so a cursor that kept its last run or bucket without checking the row would give a
    // wrong value. run.end greater than r lets a loop that continues from end make progress.
    for (std::uint64_t r : {0, 1, 5, 6, 9, 3, 4, 0}) {
        const IsmRun run = cursor.run(r);
        EXPECT_EQ(load_le<std::int32_t>(run.value.data()), values[r].as<std::int32_t>()) << r;
        EXPECT_GT(run.end, r);
    }
    EXPECT_EQ(f.read_cells(0, scalar_desc("x", DataType::Int), 0, values.size()), values);
    EXPECT_EQ(f.read_cells(0, scalar_desc("x", DataType::Int), 3, 0), std::vector<RecordValue>{});
    // Rows 8 to 12 are asked for and 8 and 9 exist, so the error names the first uncovered row,
    // not the start of the request.
    expect_ism_error([&] { (void)f.read_cells(0, scalar_desc("x", DataType::Int), 8, 5); },
                     IsmErrorKind::RowNotCovered, "row 10 not covered by any bucket");
}

TEST(IsmReader, FillCellsEqualsTheCells) {
    // Several intervals of four rows in both byte orders, every stretch of
    // rows, swapped into the machine's order too.
    std::vector<RecordValue> values;
    for (std::int32_t x : {1, 1, 1, 1, 1, 2, 3, 3, 4, 5, 5}) values.push_back(x);
    const auto d = scalar_desc("x", DataType::Int);
    for (const bool be : {false, true}) {
        const Bytes data = column_data(values, be);
        const WriteIsmColumn col{data, 4};
        const IsmFile f = from_bytes(ism::encode_ism_file(be, 64, values.size(), {&col, 1}), be);
        // Empty ranges are included, and end goes one past the last row, where fill and cells must
        // fail with the same kind of error.
        for (std::uint64_t start = 0; start <= values.size(); ++start)
            for (std::uint64_t end = start; end <= values.size() + 1; ++end) expect_fill_equals_cells(f, 0, d, start, end);
        std::vector<std::int32_t> native(values.size());
        // A swap width of 4 reverses each cell's bytes, and 0 leaves them alone. The swap is
        // needed when file and machine disagree: a big-endian file on a little-endian host makes
        // both sides of the comparison true, a little-endian file on a big-endian host makes both
        // false.
        f.fill_cells(0, 4, 0, values.size(), reinterpret_cast<std::uint8_t*>(native.data()),
                     be == host_little_endian ? 4 : 0, false);
        for (std::size_t r = 0; r < values.size(); ++r) EXPECT_EQ(native[r], values[r].as<std::int32_t>()) << r;
    }
    // Broken change rows and offsets in small_file (rows 0, 2 at byte 528,
    // offsets at 536): backwards, repeated, missing row 0, a value past the
    // bucket. The fill finds each row's value as the cell reader does.
    struct Case {
        const char* what;
        // row0 and row1 replace the change rows, offset1 the place of the second value. The first
        // offset stays 0, so the value 7 remains reachable wherever row0 applies.
        std::uint32_t row0, row1, offset1;
    };
    // With "past the bucket", offset 60 puts the value at byte 64, just outside the bucket. With
    // "past the interval", the change at row 7 lies beyond the interval's three rows, so the 7
    // stored for row 0 holds for all of them.
    for (const Case c : {Case{"backwards", 2, 0, 4}, Case{"repeated", 0, 0, 4}, Case{"no row 0", 1, 2, 4},
                         Case{"past the bucket", 0, 2, 60}, Case{"past the interval", 0, 7, 4}}) {
        SCOPED_TRACE(c.what);
        Bytes bytes = small_file();
        store_le<std::uint32_t>(bytes.data() + 528, c.row0);
        store_le<std::uint32_t>(bytes.data() + 532, c.row1);
        store_le<std::uint32_t>(bytes.data() + 540, c.offset1);
        const IsmFile f = from_bytes(bytes, false);
        // Ranges that begin at rows 1 and 2 matter here, because the fill then has to settle which
        // change row applies at its start, and the list may be out of order.
        for (std::uint64_t start = 0; start < 3; ++start)
            for (std::uint64_t end = start + 1; end <= 3; ++end) expect_fill_equals_cells(f, 0, d, start, end);
    }
}

// ------------------------------------------------------------ encoders

TEST(IsmEncoders, BucketLayoutByteForByte) {
    // Short 5, 5, 6 and Int 1, 2, 2: values in row order, then per column
    // count, change rows, offsets from position 4.
    const Bytes s = column_data({std::int16_t{5}, std::int16_t{5}, std::int16_t{6}}, false);
    const Bytes i = column_data({std::int32_t{1}, std::int32_t{2}, std::int32_t{2}}, false);
    const WriteIsmColumn cols[] = {{s, 2}, {i, 4}};
    // 56 bytes is the exact need: 4 for word 0, 12 of values, and 20 for each column's index
    // (count 4, two rows 8, two offsets 8). The values of both columns share one area in row
    // order, so Int values may sit at unaligned positions such as byte 6.
    const auto bucket = ism::encode_ism_bucket(false, 56, 3, cols);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(*bucket, hex("10000000"                       // word 0: index at 16
                           "0500 01000000 02000000 0600"    // row 0: s, i; row 1: i; row 2: s
                           "02000000 00000000 02000000 00000000 0a000000"    // s: rows 0, 2 at 0, 10
                           "02000000 00000000 01000000 02000000 06000000")); // i: rows 0, 1 at 2, 6
    // A bucket that cannot hold the rows gives an empty result, not an exception, so a caller has
    // to check before using it.
    EXPECT_FALSE(ism::encode_ism_bucket(false, 55, 3, cols));  // one byte short of exactly full
    const auto padded = ism::encode_ism_bucket(true, 64, 3, cols);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size(), 64u);
    // Word 0 is still 16 in the larger bucket: the index follows the values directly, and the
    // spare bytes come after it.
    EXPECT_EQ(load_be<std::uint32_t>(padded->data()), 16u);
    EXPECT_TRUE(std::all_of(padded->begin() + 56, padded->end(), [](std::uint8_t b) { return b == 0; }));

    // No rows: word 0 = 4 and a zero count per column.
    const WriteIsmColumn empty[] = {{{}, 4}, {{}, 8}, {{}, 1}};
    EXPECT_EQ(ism::encode_ism_bucket(false, 16, 0, empty), hex("04000000 00000000 00000000 00000000"));
    EXPECT_FALSE(ism::encode_ism_bucket(false, 15, 0, empty));
    // Without columns, word 0 is the whole content, whatever the number of rows; the 9 leaves no
    // trace.
    EXPECT_EQ(ism::encode_ism_bucket(false, 4, 9, {}), hex("04000000"));
    EXPECT_FALSE(ism::encode_ism_bucket(false, 3, 9, {}));
    EXPECT_EQ(ism::empty_write_columns(std::vector<std::uint32_t>{4, 8}).size(), 2u);

    // A constant column stores one value; a changing one stores every row.
    const Bytes same = column_data({std::int32_t{3}, std::int32_t{3}, std::int32_t{3}, std::int32_t{3}}, false);
    const Bytes diff = column_data({std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}}, false);
    const WriteIsmColumn two[] = {{same, 4}, {diff, 4}};
    IsmHeader h;
    h.bucket_size = 128;
    h.n_buckets = 1;
    const std::uint64_t rows[] = {0, 4};
    const std::uint32_t buckets[] = {0};
    const IsmFile f = from_bytes(assemble(ism::encode_ism_header(h), {*ism::encode_ism_bucket(false, 128, 4, two)},
                                          ism::encode_ism_index(false, rows, buckets)),
                                 false);
    // Each column has its own list of change rows, so a column that changes on each row does not
    // make its neighbour store more.
    EXPECT_EQ(f.column_index(0, 0).rows, std::vector<std::uint64_t>{0});
    EXPECT_EQ(f.column_index(0, 1).rows, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(IsmEncoders, IndexVersionFollowsTheLargestRow) {
    const std::uint32_t buckets[] = {0};
    const std::uint64_t narrow[] = {0, 0xFFFFFFFFull};
    // The last start, 0xFFFFFFFF, still fits four bytes, so the index stays at version 1 with
    // narrow rows. One row more, in the next check, gives version 2.
    EXPECT_EQ(ism::encode_ism_index(false, narrow, buckets),
              hex("bebebebe 4e000000 08000000 49534d496e646578 01000000"  // ISMIndex v1
                  "01000000"                                              // nused
                  "1d000000 05000000 426c6f636b 01000000 02000000 00000000 ffffffff"
                  "19000000 05000000 426c6f636b 01000000 01000000 00000000"));
    const std::uint64_t wide[] = {0, 0x100000000ull};
    // In version 2 the Block of starts has eight-byte rows, so its length grows from 0x1d to 0x25
    // and that of the enclosing object from 0x4e to 0x56. The Block of bucket numbers keeps
    // four-byte entries.
    EXPECT_EQ(ism::encode_ism_index(true, wide, buckets),
              hex("bebebebe 00000056 00000008 49534d496e646578 00000002"
                  "00000001"
                  "00000025 00000005 426c6f636b 00000001 00000002 0000000000000000 0000000100000000"
                  "00000019 00000005 426c6f636b 00000001 00000001 00000000"));
    // Read back where a file with no buckets keeps it, after the header area.
    Bytes at512(512, 0);
    const Bytes enc = ism::encode_ism_index(true, wide, buckets);
    at512.insert(at512.end(), enc.begin(), enc.end());
    // The index position is the header area plus bucket count times bucket size. With 0 buckets
    // that is byte 512, and the 32768 has no effect.
    const IsmIndex idx = ism::read_index_bytes(at512, 32768, 0, true);
    EXPECT_EQ(idx.rows, (std::vector<std::uint64_t>{0, 0x100000000ull}));
    EXPECT_EQ(idx.buckets, std::vector<std::uint32_t>{0});
    // No rows: version 1 with empty Blocks.
    EXPECT_EQ(ism::encode_ism_index(false, {}, {})[20], 1);
}

TEST(IsmEncoders, WholeFileRowsPerBucketAndReadBack) {
    const std::uint32_t one_int[] = {4};
    // The estimate assumes the worst case, a new value on each row: 4 bytes of value plus 4 of row
    // and 4 of offset. (32768 - 4 - 4) / 12 gives 2730.
    EXPECT_EQ(ism::rows_per_bucket(32768, one_int), 2730u);
    // With no columns there is no cost per row to divide by; the result equals the bytes left
    // after word 0, 32768 - 4.
    EXPECT_EQ(ism::rows_per_bucket(32768, {}), 32764u);
    const std::vector<std::uint32_t> wide(2731, 4);  // 4 + 16 × 2731 bytes for one row
    expect_ism_error([&] { (void)ism::rows_per_bucket(32768, wide); }, IsmErrorKind::Encode,
                     "IncrementalStMan columns need 43700 bytes for a single row, more than a bucket of 32768 bytes "
                     "holds");

    // 2731 distinct Int values: the first bucket of 2730 rows is full to its
    // last byte (4 + 2730 × 4 + 4 + 2730 × 8 = 32768), the second holds one row.
    std::vector<RecordValue> values;
    // Neighbouring values differ, so each row is stored and the first bucket reaches the size that
    // was estimated.
    for (std::int32_t r = 0; r < 2731; ++r) values.push_back(std::int32_t{r * 3 - 1000});
    const Bytes data = column_data(values, false);
    const WriteIsmColumn col{data, 4};
    const Bytes file = ism::encode_ism_file(false, 32768, values.size(), {&col, 1});
    // bucket_size is left at its default, which must be the 32768 passed to encode_ism_file for
    // the header bytes to agree.
    IsmHeader h;
    h.n_buckets = 2;
    const Bytes header = ism::encode_ism_header(h);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    const std::uint64_t starts[] = {0, 2730, 2731};
    const std::uint32_t buckets[] = {0, 1};
    const Bytes index = ism::encode_ism_index(false, starts, buckets);
    ASSERT_EQ(file.size(), 512 + 2 * 32768 + index.size());
    EXPECT_EQ(Bytes(file.end() - static_cast<std::ptrdiff_t>(index.size()), file.end()), index);
    EXPECT_EQ(load_le<std::uint32_t>(file.data() + 512), 4u + 2730 * 4);
    // The offsets are the last part of a column's index, so in a bucket with no spare byte the
    // final word is the offset of row 2729, the 2730th value.
    EXPECT_EQ(load_le<std::uint32_t>(file.data() + 512 + 32768 - 4), 2729u * 4);  // last offset, last byte
    const IsmFile f = from_bytes(file, false);
    EXPECT_EQ(f.read_cells(0, scalar_desc("x", DataType::Int), 0, values.size()), values);

    // No rows: the header, then the index with one start and no buckets.
    const WriteIsmColumn none{{}, 8};
    const Bytes empty = ism::encode_ism_file(false, 32768, 0, {&none, 1});
    const std::uint64_t zero[] = {0};
    // A file without rows still needs its closing start, 0, so the index has one row entry and an
    // empty list of buckets. Reading row 0 then fails as not covered.
    EXPECT_EQ(Bytes(empty.begin() + 512, empty.end()), ism::encode_ism_index(false, zero, {}));
    const IsmFile e = from_bytes(empty, false);
    EXPECT_EQ(e.n_buckets(), 0u);
    expect_ism_error([&] { (void)e.read_cell(0, scalar_desc("d", DataType::Double), 0); },
                     IsmErrorKind::RowNotCovered, "row 0 not covered by any bucket");
}

TEST(IsmEncoders, EveryTypeRoundTripsInBothByteOrders) {
    struct Col {
        DataType type;
        std::vector<RecordValue> values;
    };
    const std::vector<Col> cols = {
        {DataType::Bool, {true, true, false, true, false}},
        {DataType::UChar, {std::uint8_t{0}, std::uint8_t{255}, std::uint8_t{255}, std::uint8_t{1}, std::uint8_t{1}}},
        {DataType::Short, {std::int16_t{-1}, std::int16_t{-1}, std::int16_t{-1}, std::int16_t{-1}, std::int16_t{2}}},
        {DataType::UShort, {std::uint16_t{65535}, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0},
                            std::uint16_t{0}}},
        {DataType::Int, {std::int32_t{-5}, std::int32_t{6}, std::int32_t{-5}, std::int32_t{6}, std::int32_t{6}}},
        {DataType::UInt, {4000000000u, 4000000000u, 1u, 1u, 1u}},
        {DataType::Int64, {std::int64_t{-1099511627773}, std::int64_t{3}, std::int64_t{3}, std::int64_t{3},
                           std::int64_t{4}}},
        {DataType::Float, {-0.25f, -0.25f, 1.25f, 1.25f, 1.25f}},
        {DataType::Double, {31415926535.89793, 0.0, -0.0, -0.0, 1e300}},
        {DataType::Complex, {Complex(1, -2), Complex(1, -2), Complex(1, -2), Complex(1, -2), Complex(1, -2)}},
        {DataType::DComplex, {DComplex(0.001, 8), DComplex(0.001, 8), DComplex(0, 7), DComplex(0, 7),
                              DComplex(0.002, 9)}},
    };
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        std::vector<Bytes> data;
        std::vector<WriteIsmColumn> write;
        for (const auto& c : cols) data.push_back(column_data(c.values, big_endian));
        for (std::size_t k = 0; k < cols.size(); ++k) write.push_back({data[k], ism::cell_size(cols[k].type)});
        // A small bucket forces several intervals.
        const Bytes file = ism::encode_ism_file(big_endian, 256, 5, write);
        const IsmFile f = from_bytes(file, big_endian);
        EXPECT_EQ(f.big_endian(), big_endian);
        EXPECT_GT(f.n_buckets(), 1u);
        for (std::uint32_t k = 0; k < cols.size(); ++k) {
            const auto d = scalar_desc("c" + std::to_string(k), cols[k].type);
            EXPECT_EQ(f.read_cells(k, d, 0, 5), cols[k].values) << k;
            for (std::uint64_t r = 0; r < 5; ++r) EXPECT_EQ(f.read_cell(k, d, r), cols[k].values[r]) << k << "," << r;
        }
        // Read in the other byte order, the header's words do not parse.
        expect_ism_error([&] { (void)from_bytes(file, !big_endian); }, IsmErrorKind::AipsIo,
                         "buffer too short: need 268435456 bytes at offset 12, have " + std::to_string(file.size()));
    }
}

TEST(IsmEncoders, InputsThatBreakTheLayoutAreErrors) {
    // Both encoders have to check the data length before they cut it into cells, as row 0 would
    // otherwise need a fourth byte that is not there.
    const Bytes three(3, 0);
    const WriteIsmColumn short_data{three, 4};
    expect_ism_error([&] { (void)ism::encode_ism_bucket(false, 64, 1, {&short_data, 1}); }, IsmErrorKind::Encode,
                     "IncrementalStMan column 0 holds 3 bytes of data, not 1 rows of 4 bytes");
    expect_ism_error([&] { (void)ism::encode_ism_file(false, 64, 1, {&short_data, 1}); }, IsmErrorKind::Encode,
                     "IncrementalStMan column 0 holds 3 bytes of data, not 1 rows of 4 bytes");
    // Empty cells cost nothing per row, yet the bucket count must fit 32 bits.
    const WriteIsmColumn nothing{{}, 0};
    // A 16-byte bucket has 16 - 4 - 4 = 8 bytes for rows, and even an empty cell needs 8 for its
    // row number and offset when it changes. That is one row per bucket, so 2^40 rows ask for 2^40
    // buckets, and the call has to fail before it tries to build them.
    expect_ism_error([&] { (void)ism::encode_ism_file(false, 16, std::uint64_t{1} << 40, {&nothing, 1}); },
                     IsmErrorKind::Encode,
                     "IncrementalStMan file of 1099511627776 rows needs 1099511627776 buckets, more than 32 bits "
                     "count");
    // A bucket of 2^40 rows of an empty-cell column is one stored value.
    const auto huge = ism::encode_ism_bucket(false, 16, std::uint64_t{1} << 40, {&nothing, 1});
    ASSERT_TRUE(huge);
    // Empty cells are all equal, so one change at row 0 covers the whole bucket: index position 4,
    // count 1, row 0, offset 0, exactly 16 bytes. The row number 2^40 itself is not stored, so
    // narrow rows suffice.
    EXPECT_EQ(*huge, hex("04000000 01000000 00000000 00000000"));
}
