/*
 * Declares the two halves of the AipsIO format: a Reader that moves over bytes it does not own and
 * a Writer that collects bytes it does. Both take their byte order at construction and keep it for
 * every number. Objects read with read_object_start or read_object leave the cursor at the body,
 * which the caller then reads field by field; objects written need a put_object_end for each
 * put_object_start. Read failures are AipsIoError, which carries the details of its kind beside
 * the message.
 */
#pragma once
// AipsIO object streams: the cursor that reads them and the builder that
// writes them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vornakel {

enum class AipsIoErrorKind { Truncated, BadMagic, BadString, UnexpectedType, UnsupportedVersion };

class AipsIoError : public KindError<AipsIoErrorKind> {
public:
    using Kind = AipsIoErrorKind;
    static AipsIoError truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len);
    static AipsIoError bad_magic(std::uint64_t offset, std::uint32_t found);
    static AipsIoError bad_string(std::uint64_t offset);
    static AipsIoError unexpected_type(std::uint64_t offset, std::string_view expected, std::string_view found);
    static AipsIoError unsupported_version(std::uint32_t version);

    // Fields of the variant (only those of its kind are meaningful).
    std::uint64_t needed = 0;
    // Set by every factory except unsupported_version; a byte position in the whole buffer, not
    // relative to an object.
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::uint32_t found_word = 0;
    std::uint32_t version = 0;
    std::string expected;
    std::string found;

private:
    AipsIoError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// Four equal bytes, so the word reads the same in either byte order.
inline constexpr std::uint32_t aipsio_magic = 0xBEBEBEBE;

struct ObjectHeader {
    std::string type_name;
    // Position in the Reader's buffer just after the version word.
    std::size_t body_offset = 0;
    // As stored in the stream, not checked against the bytes that remain; put_object_end counts it
    // from the length word itself.
    std::uint32_t length = 0;
    std::uint32_t version = 0;
};

// A forward-only cursor over borrowed bytes.
class Reader {
public:
    // `pos` may lie past the end: remaining() is then 0 and the first read throws Truncated.
    Reader(std::span<const std::uint8_t> data, std::size_t pos, bool little_endian)
        : data_(data), pos_(pos), little_endian_(little_endian) {}
    Reader(const void* data, std::size_t len, std::size_t pos, bool little_endian)
        : data_(static_cast<const std::uint8_t*>(data), len), pos_(pos), little_endian_(little_endian) {}

    std::uint8_t read_u8();
    bool read_bool();
    std::uint16_t read_u16();
    // The signed reads reuse the unsigned ones and reinterpret the bits, so 0xFFFE comes out as
    // -2.
    std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
    std::uint32_t read_u32();
    std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
    std::uint64_t read_u64();
    std::int64_t read_i64() { return static_cast<std::int64_t>(read_u64()); }
    float read_f32();
    double read_f64();
    std::string read_string();
    // Bounds are checked as for a read, so skipping past the end throws instead of leaving the
    // cursor outside.
    void skip(std::size_t n);
    // Borrow the next n bytes and move past them.
    std::span<const std::uint8_t> read_bytes(std::size_t n);

    ObjectHeader read_object_start(bool expect_magic);
    ObjectHeader read_object(bool expect_magic, std::string_view expected_type);
    std::vector<std::int64_t> read_iposition();

    std::size_t pos() const noexcept { return pos_; }
    std::size_t len() const noexcept { return data_.size(); }
    std::size_t remaining() const noexcept { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    bool little_endian() const noexcept { return little_endian_; }
    // The whole buffer, including what lies before the cursor.
    std::span<const std::uint8_t> data() const noexcept { return data_; }

private:
    const std::uint8_t* need(std::size_t n);

    // Borrowed: the bytes must outlive the Reader and the spans that read_bytes hands out.
    std::span<const std::uint8_t> data_;
    std::size_t pos_;
    bool little_endian_;
};

// An owned, growing output buffer with object framing.
class Writer {
public:
    explicit Writer(bool little_endian) : little_endian_(little_endian) {}

    void put_u8(std::uint8_t v) { bytes_.push_back(v); }
    void put_bool(bool v) { bytes_.push_back(v ? 1 : 0); }
    void put_i16(std::int16_t v);
    // The unsigned puts pass through the signed ones, which keeps the bit pattern.
    void put_u16(std::uint16_t v) { put_i16(static_cast<std::int16_t>(v)); }
    void put_i32(std::int32_t v);
    void put_u32(std::uint32_t v) { put_i32(static_cast<std::int32_t>(v)); }
    void put_u64(std::uint64_t v);
    void put_i64(std::int64_t v) { put_u64(static_cast<std::uint64_t>(v)); }
    void put_f32(float v);
    void put_f64(double v);
    void put_string(std::string_view s);
    void put_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void put_magic() { put_u8(0xBE); put_u8(0xBE); put_u8(0xBE); put_u8(0xBE); }

    // Writes no magic; for an outermost object that carries one, put_magic has to come first.
    void put_object_start(std::string_view type_name, std::uint32_t version);
    void put_object_end();
    // Version 1 when every value fits 32 bits, else version 2 with 64-bit values.
    void put_iposition(std::span<const std::int64_t> values);

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    // Moves the buffer out. Objects must be closed before, since the positions in open_ refer to
    // the bytes that leave.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool little_endian() const noexcept { return little_endian_; }
    std::size_t open_objects() const noexcept { return open_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
    // Offsets of the length words of objects not yet ended, innermost last. Offsets rather than
    // pointers, as bytes_ may move when it grows.
    std::vector<std::size_t> open_;
    bool little_endian_;
};

}  // namespace vornakel
