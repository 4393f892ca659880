/*
 * Decodes and encodes AipsIO object streams. The Reader's fields all get their bytes through
 * need(), which checks the bounds and moves the cursor, so a short buffer ends in a Truncated
 * error instead of a read past its end. The Writer appends to one buffer and frames an object in
 * two steps: the start leaves a gap for the length and the end fills it in. Starts and ends must
 * therefore pair up, the innermost object closing first.
 */
#include "core/storage/aipsio.hpp"

#include <cassert>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

namespace vornakel {

AipsIoError AipsIoError::truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len) {
    AipsIoError e(Kind::Truncated, fmt::format("buffer too short: need {} bytes at offset {}, have {}", needed, offset, len));
    e.needed = needed;
    e.offset = offset;
    e.len = len;
    return e;
}

AipsIoError AipsIoError::bad_magic(std::uint64_t offset, std::uint32_t found) {
    AipsIoError e(Kind::BadMagic, fmt::format("bad AipsIO magic at offset {}: expected {:#010x}, found {:#010x}", offset,
                                              aipsio_magic, found));
    e.offset = offset;
    e.found_word = found;
    return e;
}

AipsIoError AipsIoError::bad_string(std::uint64_t offset) {
    AipsIoError e(Kind::BadString, fmt::format("invalid string at offset {}: not valid UTF-8", offset));
    e.offset = offset;
    return e;
}

AipsIoError AipsIoError::unexpected_type(std::uint64_t offset, std::string_view expected, std::string_view found) {
    AipsIoError e(Kind::UnexpectedType, fmt::format("unexpected object type at offset {}: expected {}, found {}", offset,
                                                    debug_quote(expected), debug_quote(found)));
    e.offset = offset;
    e.expected = std::string(expected);
    e.found = std::string(found);
    return e;
}

AipsIoError AipsIoError::unsupported_version(std::uint32_t version) {
    AipsIoError e(Kind::UnsupportedVersion, fmt::format("unsupported object version {}", version));
    e.version = version;
    return e;
}

// Tests pos_ against the size before subtracting, since the unsigned difference would wrap for a
// cursor past the end. With 10 bytes, pos_ 8 and n 4, only 2 are left, so it throws "need 4 bytes
// at offset 8, have 10" and pos_ stays at 8.
const std::uint8_t* Reader::need(std::size_t n) {
    if (pos_ > data_.size() || data_.size() - pos_ < n) throw AipsIoError::truncated(n, pos_, data_.size());
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t Reader::read_u8() { return *need(1); }
// Only the lowest bit counts: a byte of 3 reads as true, a byte of 2 as false.
bool Reader::read_bool() { return (*need(1) & 1) != 0; }
std::uint16_t Reader::read_u16() { return load<std::uint16_t>(need(2), little_endian_); }
std::uint32_t Reader::read_u32() { return load<std::uint32_t>(need(4), little_endian_); }
std::uint64_t Reader::read_u64() { return load<std::uint64_t>(need(8), little_endian_); }
float Reader::read_f32() { return load<float>(need(4), little_endian_); }
double Reader::read_f64() { return load<double>(need(8), little_endian_); }

// The length is checked against the buffer by need() before anything is copied, so a damaged
// length cannot cause a huge allocation. A bad_string error carries the offset of the length word,
// not of the first character.
std::string Reader::read_string() {
    const std::size_t at = pos_;
    const std::uint32_t n = read_u32();
    const auto* p = need(n);
    std::string_view s(reinterpret_cast<const char*>(p), n);
    if (!is_valid_utf8(s)) throw AipsIoError::bad_string(at);
    return std::string(s);
}

void Reader::skip(std::size_t n) { need(n); }

std::span<const std::uint8_t> Reader::read_bytes(std::size_t n) { return {need(n), n}; }

// The magic, when expected, comes before the length word and is checked first. body_offset is
// taken after the version, so it points at the first byte of the object's own data.
ObjectHeader Reader::read_object_start(bool expect_magic) {
    if (expect_magic) {
        const std::size_t at = pos_;
        const std::uint32_t magic = read_u32();
        if (magic != aipsio_magic) throw AipsIoError::bad_magic(at, magic);
    }
    ObjectHeader h;
    h.length = read_u32();
    h.type_name = read_string();
    h.version = read_u32();
    h.body_offset = pos_;
    return h;
}

ObjectHeader Reader::read_object(bool expect_magic, std::string_view expected_type) {
    ObjectHeader h = read_object_start(expect_magic);
    if (h.type_name != expected_type) throw AipsIoError::unexpected_type(h.body_offset, expected_type, h.type_name);
    return h;
}

// Reads the nested object without a magic. The version sets the element width, 4 bytes for version
// 1 and 8 for version 2; an empty list returns before the version is looked at.
std::vector<std::int64_t> Reader::read_iposition() {
    const ObjectHeader h = read_object(false, "IPosition");
    const std::uint32_t ndim = read_u32();
    std::vector<std::int64_t> out;
    if (ndim == 0) return out;
    if (h.version != 1 && h.version != 2) throw AipsIoError::unsupported_version(h.version);
    const std::size_t width = h.version == 1 ? 4 : 8;
    // Never reserve beyond what the remaining bytes can hold.
    out.reserve(std::min<std::size_t>(ndim, remaining() / width));
    for (std::uint32_t i = 0; i < ndim; ++i) {
        // The cast to a signed 32-bit value comes before widening, so 0xFFFFFFFF becomes -1 and
        // not 4294967295.
        if (width == 4) out.push_back(static_cast<std::int32_t>(read_u32()));
        else out.push_back(static_cast<std::int64_t>(read_u64()));
    }
    return out;
}

void Writer::put_i16(std::int16_t v) {
    std::uint8_t b[2];
    store(b, v, little_endian_);
    bytes_.insert(bytes_.end(), b, b + 2);
}

void Writer::put_i32(std::int32_t v) {
    std::uint8_t b[4];
    store(b, v, little_endian_);
    bytes_.insert(bytes_.end(), b, b + 4);
}

void Writer::put_u64(std::uint64_t v) {
    std::uint8_t b[8];
    store(b, v, little_endian_);
    bytes_.insert(bytes_.end(), b, b + 8);
}

void Writer::put_f32(float v) {
    std::uint8_t b[4];
    store(b, v, little_endian_);
    bytes_.insert(bytes_.end(), b, b + 4);
}

void Writer::put_f64(double v) {
    std::uint8_t b[8];
    store(b, v, little_endian_);
    bytes_.insert(bytes_.end(), b, b + 8);
}

void Writer::put_string(std::string_view s) {
    put_u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
}

void Writer::put_object_start(std::string_view type_name, std::uint32_t version) {
    // Remembers where the length word lies; the zero written next holds its place until
    // put_object_end knows the size.
    open_.push_back(bytes_.size());
    put_u32(0);
    put_string(type_name);
    put_u32(version);
}

void Writer::put_object_end() {
    if (open_.empty()) {
        // Internal fault: callers always pair starts and ends.
        assert(false && "put_object_end without put_object_start");
        std::abort();
    }
    const std::size_t p = open_.back();
    open_.pop_back();
    // The length counts from its own first byte, so it includes the length word, type name and
    // version but not a magic written before. An IPosition of two 32-bit values gives 4 + (4 + 9)
    // + 4 + 4 + 8 = 33.
    store(bytes_.data() + p, static_cast<std::uint32_t>(bytes_.size() - p), little_endian_);
}

void Writer::put_iposition(std::span<const std::int64_t> values) {
    bool fits = true;
    // One value outside the 32-bit range moves the whole list to 64-bit elements, because the
    // version holds for all of them.
    for (auto v : values)
        if (v < INT32_MIN || v > INT32_MAX) fits = false;
    put_object_start("IPosition", fits ? 1 : 2);
    put_u32(static_cast<std::uint32_t>(values.size()));
    for (auto v : values) {
        if (fits) put_i32(static_cast<std::int32_t>(v));
        else put_i64(v);
    }
    put_object_end();
}

}  // namespace vornakel
