/*
 * Checks the conversions between type codes, type names and numpy dtype names, then how a table
 * record is edited and searched. A record holds two parallel lists, field descriptions and values,
 * and the entry at one position in the first describes the value at the same position in the
 * second. The tests share no state, so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/types.hpp"

using namespace vornakel;

// Fixed codes are checked by number because the round trip over 0 to 30 would still pass if two
// enumerators swapped values.
TEST(DataTypes, CodesAreNotVariantOrder) {
    EXPECT_EQ(data_type_from_i32(25), DataType::Record);
    EXPECT_EQ(data_type_from_i32(13), DataType::ArrayBool);
    EXPECT_EQ(data_type_from_i32(24), DataType::ArrayString);
    EXPECT_EQ(data_type_from_i32(12), DataType::Table);
    EXPECT_EQ(data_type_from_i32(30), DataType::ArrayInt64);
    for (int i = 0; i <= 30; ++i) {
        const auto t = static_cast<DataType>(i);
        EXPECT_EQ(data_type_from_i32(data_type_code(t)), t) << data_type_name(t);
    }
    // 31 is one past the last code and -1 one below the first. The message must keep the sign, as
    // in "unknown DataType value -1".
    for (std::int32_t bad : {31, -1, std::numeric_limits<std::int32_t>::min()}) {
        try {
            data_type_from_i32(bad);
            ADD_FAILURE() << bad;
        } catch (const RecordError& e) {
            EXPECT_EQ(e.kind(), RecordErrorKind::UnknownDataType);
            EXPECT_EQ(std::string(e.what()), "unknown DataType value " + std::to_string(bad));
        }
    }
    EXPECT_EQ(element_type(DataType::ArrayInt64), DataType::Int64);
    EXPECT_EQ(element_type(DataType::ArrayQuantity), DataType::Quantity);
}

TEST(DataTypes, ValueTypeNames) {
    struct Case { const char* name; std::optional<ValueType> t; };
    // Case is ignored, so "FCOMPLEX" and "Boolean" both match, but spaces are not: "BOOL " with
    // its trailing space gives no type.
    const Case cases[] = {
        {"dcomplex", ValueType::DComplex}, {"FCOMPLEX", ValueType::Complex}, {"Boolean", ValueType::Bool},
        {"byte", ValueType::UChar},        {"usmallint", ValueType::UShort}, {"int64", ValueType::Int64},
        {"Record", ValueType::Record},     {"BOOL ", std::nullopt},          {"CHAR", std::nullopt},
        {"LONG", std::nullopt},            {"", std::nullopt},               {"in t", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(value_type_from_casa_name(c.name), c.t) << c.name;
}

TEST(DataTypes, NumpyNames) {
    EXPECT_EQ(data_type_to_np(DataType::Int64), "int64");
    EXPECT_EQ(data_type_to_np(DataType::DComplex), "complex128");
    EXPECT_EQ(data_type_to_np(DataType::String), std::nullopt);
    EXPECT_EQ(data_type_to_np(DataType::ArrayInt), std::nullopt);
    EXPECT_EQ(data_type_to_np(std::nullopt), std::nullopt);
    EXPECT_EQ(np_kind_itemsize("i", 8), "int64");
    EXPECT_EQ(np_kind_itemsize("u", 1), "uint8");
    // The item size counts both parts of a complex number, so 8 bytes means two 4-byte floats,
    // hence complex64.
    EXPECT_EQ(np_kind_itemsize("c", 8), "complex64");
    // The size plays no part for kind "b": even 3 yields "bool".
    EXPECT_EQ(np_kind_itemsize("b", 3), "bool");
    EXPECT_EQ(np_kind_itemsize("f", 2), std::nullopt);
    EXPECT_EQ(np_kind_itemsize("ii", 4), std::nullopt);
    EXPECT_EQ(np_kind_itemsize("U", 4), std::nullopt);
}

TEST(TableRecordOps, SetGetRemove) {
    TableRecord r;
    r.set("a", std::int32_t{1});
    // ASSERT rather than EXPECT, since the lines after it index into the list and must not run if
    // it is empty.
    ASSERT_EQ(r.desc.fields.size(), 1u);
    EXPECT_EQ(r.desc.fields[0].data_type, DataType::Int);
    EXPECT_FALSE(r.desc.fields[0].shape.has_value());

    // Replacing keeps the position and takes the new type.
    r.set("b", 2.5);
    r.set("a", std::string("x"));
    EXPECT_EQ(r.desc.fields[0].name, "a");
    EXPECT_EQ(r.desc.fields[0].data_type, DataType::String);
    EXPECT_EQ(*r.get("a"), RecordValue("x"));

    TableRecord sub;
    sub.set("n", std::int64_t{5});
    r.set("rec", sub);
    ASSERT_TRUE(r.desc.fields[2].sub_desc);
    EXPECT_EQ(*r.desc.fields[2].sub_desc, sub.desc);
    // The array's type follows from its element type: 64-bit integers give ArrayInt64, whatever
    // the shape.
    r.set("arr", ArrayValue{{2}, std::vector<std::int64_t>{1, 2}});
    EXPECT_EQ(r.desc.fields[3].data_type, DataType::ArrayInt64);

    EXPECT_EQ(r.get("missing"), nullptr);
    const TableRecord before = r;
    r.remove("missing");
    EXPECT_EQ(r, before);
    r.remove("a");
    // Four fields less "a" leaves "b", "rec" and "arr", which move up one place in their old
    // order.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.desc.fields[0].name, "b");
    EXPECT_EQ(r.desc.fields[1].name, "rec");
    EXPECT_EQ(r.values.size(), r.desc.fields.size());

    // The first field of a repeated name wins every lookup.
    TableRecord dup;
    // The lists are filled directly because set replaces a field whose name already exists and so
    // cannot create a duplicate.
    dup.desc.fields = {RecordDescField{"k", DataType::Int}, RecordDescField{"k", DataType::Int}};
    dup.values = {std::int32_t{1}, std::int32_t{2}};
    EXPECT_EQ(*dup.get("k"), RecordValue(std::int32_t{1}));
}

TEST(TableRecordOps, ArrayElements) {
    const ArrayValue a{{2, 3}, std::vector<double>{0, 1, 2, 3, 4, 5}};
    const auto e = a.elements();
    ASSERT_EQ(e.size(), 6u);
    // Elements come out in storage order as scalar values, so index 4 of the 2 by 3 array holds
    // 4.0.
    EXPECT_EQ(e[4], RecordValue(4.0));
    const ArrayValue b{{2}, std::vector<bool>{true, false}};
    EXPECT_EQ(b.elements()[0], RecordValue(true));
    EXPECT_TRUE((ArrayValue{{0}, std::vector<std::string>{}}).elements().empty());
}
