// FITS reading: header cards, the primary-image checks, the data array and
// the coordinate system of the WCS cards.

#include "core/images/fits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"
#include "core/images/image_error.hpp"
#include "core/storage/file.hpp"

namespace vornakel::images {

// ---------------------------------------------------------------- errors

FitsError FitsError::not_fits(std::string_view path, std::string_view reason) {
    return {Kind::NotFits, fmt::format("{}: not a FITS file ({})", path, reason)};
}
FitsError FitsError::io(std::string_view path, std::string_view error) {
    return {Kind::Io, fmt::format("{}: {}", path, error)};
}
FitsError FitsError::malformed_card(std::string_view path, std::uint64_t offset, std::string_view message) {
    return {Kind::MalformedCard, fmt::format("{}: malformed card at byte {}: {}", path, offset, message)};
}
FitsError FitsError::unsupported(std::string_view path, std::string_view feature) {
    return {Kind::Unsupported, fmt::format("{}: unsupported FITS feature: {}", path, feature)};
}
FitsError FitsError::invalid(std::string_view path, std::string_view message) {
    return {Kind::Invalid, fmt::format("{}: {}", path, message)};
}

namespace {

constexpr double deg_to_rad = 0.017453292519943295;
constexpr std::uint64_t max_stokes_names = 65536;
constexpr std::string_view space = " \t\n\r\f\v";

std::string_view trim_end(std::string_view s) {
    const std::size_t e = s.find_last_not_of(space);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(space);
    return b == std::string_view::npos ? std::string_view{} : trim_end(s.substr(b));
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A quoted value: up to the first single quote that is not doubled; ''
// stands for one quote.
std::string quoted_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '\'') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else {
            break;
        }
    }
    return std::string(trim_end(out));
}

}  // namespace

// ---------------------------------------------------------------- cards

ParsedCard parse_card(std::span<const std::uint8_t, 80> card, std::string_view path, std::uint64_t offset) {
    auto text_of = [&](std::size_t from, std::size_t n) {
        return lossy_utf8(std::string_view(reinterpret_cast<const char*>(card.data()) + from, n));
    };
    ParsedCard out;
    out.keyword = std::string(trim_end(text_of(0, 8)));
    if (out.keyword.empty() || out.keyword == "COMMENT" || out.keyword == "HISTORY") return out;
    if (out.keyword == "END") {
        out.kind = ParsedCard::Kind::End;
        return out;
    }
    out.kind = ParsedCard::Kind::Keyword;
    if (card[8] != '=') return out;
    const std::string raw = text_of(9, 71);
    const std::string_view value = trim(raw);
    if (value.starts_with('\'')) {
        out.value = CardValue{quoted_text(value)};
        return out;
    }
    const std::string_view bare = trim(value.substr(0, value.find('/')));
    if (bare.empty()) return out;
    if (bare == "T" || bare == "F") {
        out.value = CardValue{bare == "T"};
    } else if (bare.find_first_of(".EeDd") != std::string_view::npos) {
        std::string number(bare);
        std::replace_if(number.begin(), number.end(), [](char c) { return c == 'D' || c == 'd'; }, 'E');
        // Only the decimal form: no words such as inf or nan.
        const bool decimal = std::all_of(number.begin(), number.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'E' || c == 'e' || c == '+' || c == '-';
        });
        auto v = decimal ? parse_f64(number) : std::nullopt;
        if (!v) throw FitsError::malformed_card(path, offset, fmt::format("bad float {}", debug_quote(bare)));
        out.value = CardValue{*v};
    } else {
        auto v = parse_i64(bare);
        if (!v) throw FitsError::malformed_card(path, offset, fmt::format("bad integer {}", debug_quote(bare)));
        out.value = CardValue{*v};
    }
    return out;
}

// ---------------------------------------------------------------- header

void FitsHeader::add(std::string keyword, std::optional<CardValue> value) {
    std::erase_if(cards_, [&](const auto& c) { return c.first == keyword; });
    cards_.emplace_back(std::move(keyword), std::move(value));
}

const CardValue* FitsHeader::exact(std::string_view keyword) const {
    for (auto it = cards_.rbegin(); it != cards_.rend(); ++it)
        if (it->second && it->first == keyword) return &*it->second;
    return nullptr;
}

const CardValue* FitsHeader::get(std::string_view keyword) const { return exact(upper_ascii(keyword)); }

std::optional<double> FitsHeader::f64_of(std::string_view keyword) const {
    const CardValue* v = get(keyword);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v->v)) return *d;
    return std::nullopt;
}

std::optional<double> FitsHeader::axis_f64(std::string_view keyword, std::uint64_t n) const {
    return f64_of(fmt::format("{}{}", keyword, n));
}

std::optional<std::string> FitsHeader::axis_str(std::uint64_t n) const {
    const CardValue* v = get(fmt::format("CTYPE{}", n));
    if (const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr) return *s;
    return std::nullopt;
}

std::optional<std::string> FitsHeader::string_of() const {
    const CardValue* v = get("XTENSION");
    if (const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr) return *s;
    return std::nullopt;
}

// ---------------------------------------------------------------- data

namespace {

std::uint64_t current_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Exactly n bytes at `offset`; false when the file ends first. Throws
// FitsError (Io) for a failed read.
bool read_exact(int fd, std::string_view path, std::uint64_t offset, std::uint8_t* dst, std::uint64_t n) {
    const IoResult r = read_fully_at(fd, dst, static_cast<std::size_t>(n), offset);
    if (r.error) throw FitsError::io(path, os_error_text(r.error));
    return r.done == n;
}

// Integers of type T read into the last bytes of `out` become doubles from
// its start. Element i is written over bytes that no later element is read
// from, so the widening runs in place.
template <class T>
void widen_in_place(std::uint8_t* out, std::uint64_t n, double bscale, double bzero) {
    const std::uint8_t* src = out + n * (sizeof(double) - sizeof(T));
    for (std::uint64_t i = 0; i < n; ++i) {
        const double v = bzero + bscale * static_cast<double>(load_be<T>(src + i * sizeof(T)));
        std::memcpy(out + i * sizeof(double), &v, sizeof v);
    }
}

}  // namespace

std::span<const std::uint8_t> FitsImage::data() const {
    const std::uint64_t size = map.size();
    const auto end = checked_add(data_offset, data_len);
    if (!end || *end > size)
        throw FitsError::invalid(path, fmt::format("data region {}..{} exceeds file length {}", data_offset,
                                                   end.value_or(UINT64_MAX), size));
    return map.bytes().subspan(data_offset, data_len);
}

DataType FitsImage::raster_type() const noexcept {
    return bitpix == -32 ? DataType::ArrayFloat : DataType::ArrayDouble;
}

std::uint64_t FitsImage::raster_elements() const noexcept {
    std::uint64_t n = 1;
    for (std::uint64_t a : axes) n *= a;  // open() checked that the data size fits
    return n;
}

void FitsImage::decode_into(std::span<std::uint8_t> out) const {
    (void)data();
    const auto width = static_cast<std::uint64_t>(std::abs(bitpix) / 8);
    switch (bitpix) {
        case 8: case 16: case 32: case 64: case -32: case -64: break;
        default: throw FitsError::invalid(path, fmt::format("BITPIX {}", bitpix));
    }
    const std::uint64_t n = raster_elements();
    const std::uint64_t decoded = data_len / width;
    if (decoded != n) throw FitsError::invalid(path, fmt::format("decoded {} pixels, expected {}", decoded, n));
    const std::uint64_t out_width = bitpix == -32 ? 4 : 8;
    if (out.size() != n * out_width)
        throw FitsError::invalid(path, fmt::format("decoded {} pixels, expected {}", out.size() / out_width, n));
    const std::uint64_t bytes = n * width;
    if (!read_exact(file.fd(), path, data_offset, out.data() + out.size() - bytes, bytes))
        throw FitsError::invalid(path, fmt::format("data region {}..{} exceeds file length {}", data_offset,
                                                   data_offset + data_len, current_size(file.fd())));
    switch (bitpix) {
        case -32: case -64:
            if constexpr (host_little_endian) swap_elements(out.data(), n, width);
            break;
        case 8: widen_in_place<std::uint8_t>(out.data(), n, bscale, bzero); break;
        case 16: widen_in_place<std::int16_t>(out.data(), n, bscale, bzero); break;
        case 32: widen_in_place<std::int32_t>(out.data(), n, bscale, bzero); break;
        default: widen_in_place<std::int64_t>(out.data(), n, bscale, bzero); break;
    }
}

ArrayValue FitsImage::decode() const {
    std::vector<std::uint32_t> shape;
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
        auto extent = checked_cast<std::uint32_t>(*it);
        if (!extent) throw FitsError::invalid(path, fmt::format("axis length {} is too large for an array", *it));
        shape.push_back(*extent);
    }
    auto fill = [&](auto elements) -> ArrayValue {
        decode_into({reinterpret_cast<std::uint8_t*>(elements.data()), elements.size() * sizeof(elements[0])});
        return ArrayValue{std::move(shape), std::move(elements)};
    };
    // The element count is checked against the data before anything is allocated.
    (void)data();
    const auto width = static_cast<std::uint64_t>(std::abs(bitpix) / 8);
    if (width && data_len / width != raster_elements())
        throw FitsError::invalid(path, fmt::format("decoded {} pixels, expected {}", data_len / width, raster_elements()));
    if (bitpix == -32) return fill(std::vector<float>(raster_elements()));
    return fill(std::vector<double>(raster_elements()));
}

// ---------------------------------------------------------------- opening

namespace {

FitsImage open_fits(const std::filesystem::path& file) {
    FitsImage img;
    img.path = file.string();
    const std::string& path = img.path;
    if (path_has_nul(file)) throw FitsError::io(path, os_error_text(EINVAL));
    img.file = open_file(file, O_RDONLY);
    if (!img.file) throw FitsError::io(path, os_error_text(errno));
    const int fd = img.file.get();
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw FitsError::io(path, os_error_text(errno));
    try {
        img.map = Buffer::from_file(dup);
    } catch (const Error& e) {
        throw FitsError::io(path, e.message());
    }
    const std::uint64_t file_size = img.map.size();

    std::vector<std::uint8_t> block(fits_block);
    auto read_block = [&](std::uint64_t at, std::uint64_t n) {
        if (!read_exact(fd, path, at, block.data(), n)) throw FitsError::not_fits(path, "no END card");
    };
    if (file_size < fits_card) throw FitsError::not_fits(path, "no SIMPLE card");
    read_block(0, fits_card);
    if (std::memcmp(block.data(), "SIMPLE  =", 9) != 0) throw FitsError::not_fits(path, "no SIMPLE card");

    FitsHeader& header = img.header;
    bool ended = false;
    for (std::uint64_t at = 0; !ended; at += fits_block) {
        if (at + fits_block > file_size) throw FitsError::not_fits(path, "no END card");
        read_block(at, fits_block);
        for (std::uint64_t i = 0; i < fits_block; i += fits_card) {
            ParsedCard card = parse_card(std::span(block).subspan(i).first<80>(), path, at + i);
            if (card.kind == ParsedCard::Kind::End) {
                img.data_offset = at + fits_block;
                ended = true;
                break;
            }
            if (card.kind == ParsedCard::Kind::Keyword) header.add(std::move(card.keyword), std::move(card.value));
        }
    }
    auto is_true = [&](std::string_view keyword) {
        const CardValue* v = header.get(keyword);
        const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
        return b && *b;
    };
    if (!is_true("SIMPLE")) throw FitsError::unsupported(path, "SIMPLE is not T");
    if (is_true("GROUPS"))
        throw FitsError::unsupported(path, "random-groups records");
    if (header.string_of()) throw FitsError::unsupported(path, "extension HDUs");
    const auto naxis = header.f64_of("NAXIS");
    if (!naxis || !(*naxis >= 0.0 && *naxis <= 20.0)) throw FitsError::unsupported(path, "missing/absurd NAXIS");
    const auto n = static_cast<std::uint64_t>(*naxis);
    for (std::uint64_t i = 1; i <= n; ++i) {
        const auto len = header.axis_f64("NAXIS", i);
        img.axes.push_back(!len ? 1 : *len <= 0.0 ? 0 : saturating_cast<std::uint64_t>(*len));
    }
    img.bitpix = saturating_cast<std::int32_t>(header.f64_of("BITPIX").value_or(-32.0));
    switch (img.bitpix) {
        case 8: case 16: case 32: case 64: case -32: case -64: break;
        default: throw FitsError::unsupported(path, fmt::format("BITPIX {}", img.bitpix));
    }

    const std::uint64_t pcount = saturating_cast<std::uint64_t>(header.f64_of("PCOUNT").value_or(0.0));
    std::uint64_t gcount = saturating_cast<std::uint64_t>(header.f64_of("GCOUNT").value_or(1.0));
    if (gcount < 2) gcount = 1;
    std::optional<std::uint64_t> size = 1;
    for (std::uint64_t a : img.axes) size = size ? checked_mul(*size, a) : std::nullopt;
    if (size) size = checked_add(*size, pcount);
    if (size) size = checked_mul(*size, static_cast<std::uint64_t>(std::abs(img.bitpix) / 8));
    if (size) size = checked_mul(*size, gcount);
    if (!size) throw FitsError::invalid(path, "the data size of the header does not fit in 64 bits");
    img.data_len = *size;
    (void)img.data();

    img.bscale = header.f64_of("BSCALE").value_or(1.0);
    img.bzero = header.f64_of("BZERO").value_or(0.0);
    return img;
}

}  // namespace

FitsImageInfo FitsImageInfo::open(const std::filesystem::path& path) {
    try {
        FitsImageInfo info{open_fits(path), {}, {}};
        info.shape.assign(info.image.axes.rbegin(), info.image.axes.rend());
        info.coordinates = CoordinateSystem::from_fits(info.image.header, info.image.axes.size());
        return info;
    } catch (const FitsError& e) {
        throw ImageError::fits(e);
    }
}

// ---------------------------------------------------------------- WCS cards

CoordinateSystem CoordinateSystem::from_fits(const FitsHeader& h, std::uint64_t naxes) {
    CoordinateSystem cs;
    cs.naxes = naxes;
    std::vector<std::uint64_t> direction_axes;  // 1-based
    for (std::uint64_t i = 1; i <= naxes; ++i) {
        const std::string ctype = h.axis_str(i).value_or("");
        for (std::string_view p : {"RA", "DEC", "GLON", "GLAT"})
            if (ctype.starts_with(p)) {
                direction_axes.push_back(i);
                break;
            }
    }
    const bool direction = direction_axes.size() == 2;
    if (direction) {
        const std::uint64_t a = direction_axes[0], b = direction_axes[1];
        Direction d;
        d.system = "ICRS";
        const std::string ctype = h.axis_str(a).value_or("");
        if (const std::size_t cut = ctype.find("---"); cut != std::string::npos) {
            const std::string rest = ctype.substr(cut + 3);
            d.projection = rest.substr(0, rest.find("---"));
        }
        d.crval = {h.axis_f64("CRVAL", a).value_or(0.0) * deg_to_rad, h.axis_f64("CRVAL", b).value_or(0.0) * deg_to_rad};
        auto crpix = [&](std::uint64_t i) {
            auto v = h.axis_f64("CRPIX", i);
            return v ? *v - 1.0 : 0.0;
        };
        d.crpix = {crpix(a), crpix(b)};
        d.cdelt = {h.axis_f64("CDELT", a).value_or(1.0) * deg_to_rad, h.axis_f64("CDELT", b).value_or(1.0) * deg_to_rad};
        auto pc = [&](std::uint64_t i, std::uint64_t j) {
            return h.f64_of(fmt::format("PC{}_{}", i, j)).value_or(i == j ? 1.0 : 0.0);
        };
        d.pc = {pc(a, a), pc(a, b), pc(b, a), pc(b, b)};
        d.axes = {a - 1, b - 1};
        cs.coordinates.emplace_back(std::move(d));
    }
    std::uint64_t linear_count = 0;
    for (std::uint64_t i = 1; i <= naxes; ++i) {
        if (std::find(direction_axes.begin(), direction_axes.end(), i) != direction_axes.end()) continue;
        const std::string ctype = h.axis_str(i).value_or("");
        if (ctype.empty()) continue;
        Linear l;
        const auto crval = h.axis_f64("CRVAL", i);
        const auto crpix = h.axis_f64("CRPIX", i);
        l.crval = {crval.value_or(0.0)};
        l.crpix = {crpix ? *crpix - 1.0 : 0.0};
        l.cdelt = {h.axis_f64("CDELT", i).value_or(1.0)};
        l.pc = {1.0};
        l.axes = {i - 1};
        auto contains = [&](std::string_view word) { return ctype.find(word) != std::string::npos; };
        if (contains("STOKES")) {
            l.name = "stokes1";
            const auto planes = h.axis_f64("NAXIS", i);
            std::uint64_t m = planes && *planes >= 2.0 ? saturating_cast<std::uint64_t>(*planes) : 1;
            // An empty image may declare any length on its other axes: name
            // no more planes than a Stokes axis can sensibly have.
            m = std::min(m, max_stokes_names);
            l.stokes = stokes_letters(crval ? saturating_cast<std::int64_t>(*crval) : 1, m);
        } else if (contains("FREQ") || contains("VRAD") || contains("VELO") || contains("WAVE") || contains("AWAV")) {
            l.name = "spectral2";
        } else {
            l.name = fmt::format("linear{}", ++linear_count);
        }
        cs.coordinates.emplace_back(std::move(l));
    }
    return cs;
}

}  // namespace vornakel::images
