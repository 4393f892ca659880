#pragma once
// The JSON text form of records, the resolution of subtable references and
// lexical path normalisation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/types.hpp"

namespace vornakel {

// JSON text of a value. `table_dir` (the directory of the table that holds
// the value) only matters for Table values, which then read
// "Table: {resolved path}". Never fails.
std::string to_json_string_ctx(const RecordValue& value, std::optional<std::string_view> table_dir);
// A JSON object: fields in description order, no spaces. Never fails.
std::string to_json_string_ctx(const TableRecord& record, std::optional<std::string_view> table_dir);
// The text as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// The path of the table that the stored reference `name` names, for a
// reference held by the table in `table_dir`. Purely lexical.
std::string resolve_subtable(std::string_view name, std::string_view table_dir);
// Fold "." and ".." and repeated separators without looking at the file
// system; ".." never climbs above the start or the root.
std::string lexical_normalize(std::string_view path);

// Parse JSON text holding one object into a record. Failures are
// RecordError::message with the parser's message.
TableRecord parse_json_record(std::string_view text);

// The variant name and contents of a value, for messages: Int(5),
// String("a"), Double(2.5).
std::string debug_value(const RecordValue& value);
// Some(...) or None.
std::string debug_value(const RecordValue* value);

// The cursor of parse_json_record.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // A parsed value with the data type of its field and, for records, the
    // nested description.
    struct Parsed {
        RecordValue value;
        DataType data_type = DataType::String;
        std::optional<RecordDesc> sub_desc;
    };

    TableRecord parse_object();
    std::string parse_string();
    Parsed parse_value();
    // After the opening bracket.
    Parsed parse_array();

    void skip_whitespace();
    bool at_end() const noexcept { return pos_ >= text_.size(); }
    std::size_t pos() const noexcept { return pos_; }

private:
    [[noreturn]] void fail(std::string message) const;
    void expect(char c);
    Parsed parse_number();
    void enter();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace vornakel
