// FITS reading: header cards, the primary-image checks, the data array and
// the coordinate system of the WCS cards.

#include "core/images/fits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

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
// No axis has more Stokes planes than FITS has codes.
constexpr std::uint64_t max_stokes_planes = 12;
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
// A BLANK value outside the range of T marks no pixel.
template <class T>
void widen_in_place(std::uint8_t* out, std::uint64_t n, double bscale, double bzero, std::optional<std::int64_t> blank) {
    const std::uint8_t* src = out + n * (sizeof(double) - sizeof(T));
    if (blank && (*blank < std::numeric_limits<T>::min() || *blank > std::numeric_limits<T>::max())) blank.reset();
    if (!blank) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const double v = bzero + bscale * static_cast<double>(load_be<T>(src + i * sizeof(T)));
            std::memcpy(out + i * sizeof(double), &v, sizeof v);
        }
        return;
    }
    const auto undefined = static_cast<T>(*blank);
    for (std::uint64_t i = 0; i < n; ++i) {
        const T raw = load_be<T>(src + i * sizeof(T));
        const double v = raw == undefined ? std::numeric_limits<double>::quiet_NaN()
                                          : bzero + bscale * static_cast<double>(raw);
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
        case 8: widen_in_place<std::uint8_t>(out.data(), n, bscale, bzero, blank); break;
        case 16: widen_in_place<std::int16_t>(out.data(), n, bscale, bzero, blank); break;
        case 32: widen_in_place<std::int32_t>(out.data(), n, bscale, bzero, blank); break;
        default: widen_in_place<std::int64_t>(out.data(), n, bscale, bzero, blank); break;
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

// A primary HDU without axes followed by an extension holds no image: its
// data, an image or a tile-compressed one, are in the extension, which is
// not read. Taking the extension's first bytes for a pixel would give a
// number that is no part of the image.
void refuse_extension_data(const FitsImage& img, std::vector<std::uint8_t>& block) {
    const std::uint64_t at = img.data_offset;
    if (at + fits_block > img.map.size()) return;
    if (!read_exact(img.file.get(), img.path, at, block.data(), fits_block)) return;
    if (std::memcmp(block.data(), "XTENSION=", 9) != 0) return;
    bool compressed = false;
    for (std::uint64_t i = 0; i < fits_block; i += fits_card) {
        ParsedCard card;
        try {
            card = parse_card(std::span(block).subspan(i).first<80>(), img.path, at + i);
        } catch (const FitsError&) {
            continue;
        }
        if (card.kind == ParsedCard::Kind::End) break;
        if (card.keyword == "ZIMAGE" && card.value && card.value->v == CardValue{true}.v) compressed = true;
    }
    throw FitsError::unsupported(img.path, compressed ? "no image in the primary HDU: the image is tile-compressed "
                                                        "in an extension"
                                                      : "no image in the primary HDU: its data are in an extension");
}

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
    if (n == 0) refuse_extension_data(img, block);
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
    // BLANK marks undefined integer pixels; it means nothing for floats,
    // whose undefined pixels are NaN already.
    if (img.bitpix > 0)
        if (const CardValue* blank = header.get("BLANK"))
            if (const auto* v = std::get_if<std::int64_t>(&blank->v)) img.blank = *v;
    return img;
}

}  // namespace

FitsImageInfo FitsImageInfo::open(const std::filesystem::path& path) {
    try {
        FitsImageInfo info{open_fits(path), {}, {}};
        info.shape.assign(info.image.axes.rbegin(), info.image.axes.rend());
        try {
            info.coordinates = CoordinateSystem::from_fits(info.image.header, info.image.axes.size());
        } catch (const CoordError& e) {
            throw FitsError::unsupported(info.image.path, e.message());
        }
        return info;
    } catch (const FitsError& e) {
        throw ImageError::fits(e);
    }
}

// ---------------------------------------------------------------- WCS cards

namespace {

constexpr double pi = 3.141592653589793;

// The coordinate type of a CTYPE: the text before the first '-' ("RA" of
// "RA---SIN", "GLON" of "GLON-CAR", "FREQ" of "FREQ").
std::string_view ctype_kind(std::string_view ctype) { return ctype.substr(0, ctype.find('-')); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Radians per unit of a direction axis; none for a unit that is not an angle.
std::optional<double> angle_unit(std::string_view unit) {
    const std::string u = lower_ascii(trim(unit));
    if (u.empty() || u == "deg" || u == "degree" || u == "degrees") return deg_to_rad;
    if (u == "arcmin") return deg_to_rad / 60;
    if (u == "arcsec") return deg_to_rad / 3600;
    if (u == "rad") return 1.0;
    return std::nullopt;
}

// Hz per unit of a frequency axis.
std::optional<double> frequency_unit(std::string_view unit) {
    const std::string u = lower_ascii(trim(unit));
    if (u.empty() || u == "hz") return 1.0;
    if (u == "khz") return 1e3;
    if (u == "mhz") return 1e6;
    if (u == "ghz") return 1e9;
    return std::nullopt;
}

bool is_sky_kind(std::string_view kind) { return kind == "RA" || kind == "DEC" || kind == "GLON" || kind == "GLAT"; }

// The spectral coordinate types: frequency, energy, wave number, the
// velocities, wavelength, redshift and their older spellings.
bool is_spectral_kind(std::string_view kind) {
    for (std::string_view k : {"FREQ", "ENER", "WAVN", "VRAD", "WAVE", "VOPT", "ZOPT", "AWAV", "VELO", "BETA", "FELO",
                               "VELOCITY"})
        if (kind == k) return true;
    return false;
}

std::optional<std::string> text_card(const FitsHeader& h, std::string_view keyword) {
    const CardValue* v = h.get(keyword);
    const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
    if (!s) return std::nullopt;
    return std::string(trim(*s));
}

// FITS SPECSYS values and the frame names of a spectral coordinate record.
constexpr std::pair<std::string_view, std::string_view> spectral_frames[] = {
    {"LSRK", "LSRK"},         {"LSRD", "LSRD"},        {"BARYCENT", "BARY"}, {"GEOCENTR", "GEO"},
    {"TOPOCENT", "TOPO"},     {"GALACTOC", "GALACTO"}, {"LOCALGRP", "LGROUP"}, {"CMBDIPOL", "CMB"},
    {"SOURCE", "REST"},
};

struct SkyAxes {
    std::uint64_t lon = 0, lat = 0;  // 1-based; 0 when absent
    bool galactic = false;
};

// The longitude and latitude axes of one sky frame, whatever their order;
// none unless the header has exactly one of each of the same frame.
std::optional<SkyAxes> sky_axes(const FitsHeader& h, std::uint64_t naxes) {
    std::vector<std::uint64_t> ra, dec, glon, glat;
    for (std::uint64_t i = 1; i <= naxes; ++i) {
        const std::string ctype = h.axis_str(i).value_or("");
        const std::string_view kind = ctype_kind(ctype);
        if (kind == "RA") ra.push_back(i);
        else if (kind == "DEC") dec.push_back(i);
        else if (kind == "GLON") glon.push_back(i);
        else if (kind == "GLAT") glat.push_back(i);
    }
    const bool equatorial = ra.size() == 1 && dec.size() == 1;
    const bool galactic = glon.size() == 1 && glat.size() == 1;
    // Two frames at once name no one direction.
    if (equatorial == galactic) return std::nullopt;
    if (equatorial) return SkyAxes{ra[0], dec[0], false};
    return SkyAxes{glon[0], glat[0], true};
}

// How the header scales and rotates its axes: PCi_j with CDELTi, CDi_j
// alone (its terms carry the steps), or neither (CDELTi, and CROTA on the
// latitude axis). PCi_j wins over CDi_j when both are present.
enum class MatrixForm { Pc, Cd, None };

// A matrix card of the header: "PC" or "CD", then i "_" j, each a decimal
// number without leading zeros (as the lookups by number spell them).
struct MatrixTerm {
    std::string keyword;
    std::uint64_t i = 0, j = 0;
    double value = 0;
};

std::optional<MatrixTerm> matrix_term(std::string_view keyword, const std::optional<CardValue>& value) {
    if (!value || keyword.size() < 5 || !(keyword.starts_with("PC") || keyword.starts_with("CD"))) return std::nullopt;
    const std::size_t bar = keyword.find('_', 2);
    if (bar == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return parse_u64(digits);
    };
    const auto i = number(keyword.substr(2, bar - 2)), j = number(keyword.substr(bar + 1));
    double v;
    if (const auto* d = std::get_if<double>(&value->v)) v = *d;
    else if (const auto* n = std::get_if<std::int64_t>(&value->v)) v = static_cast<double>(*n);
    else return std::nullopt;
    if (!i || !j) return std::nullopt;
    return MatrixTerm{std::string(keyword), *i, *j, v};
}

// The header's matrix form and its off-diagonal terms on the image's axes.
struct Matrix {
    MatrixForm form = MatrixForm::None;
    std::vector<MatrixTerm> off_diagonal;
};

Matrix header_matrix(const FitsHeader& h, std::uint64_t naxes) {
    std::vector<MatrixTerm> pc, cd;
    for (const auto& [keyword, value] : h.cards()) {
        auto term = matrix_term(keyword, value);
        if (!term || term->i > naxes || term->j > naxes) continue;
        (keyword.starts_with("PC") ? pc : cd).push_back(std::move(*term));
    }
    Matrix m;
    std::vector<MatrixTerm>* terms = nullptr;
    if (!pc.empty()) {
        m.form = MatrixForm::Pc;
        terms = &pc;
    } else if (!cd.empty()) {
        m.form = MatrixForm::Cd;
        terms = &cd;
    }
    if (terms)
        for (MatrixTerm& t : *terms)
            if (t.i != t.j) m.off_diagonal.push_back(std::move(t));
    return m;
}

// The coordinate model turns the two sky axes of a direction together and
// every other axis on its own: a term that mixes any other axis into
// another is refused rather than dropped, which would move its world
// coordinates without a word.
void refuse_coupling(const FitsHeader& h, const Matrix& m, const std::optional<SkyAxes>& sky) {
    auto on_sky = [&](std::uint64_t axis) { return sky && (axis == sky->lon || axis == sky->lat); };
    for (const MatrixTerm& t : m.off_diagonal) {
        if (t.value == 0.0 || (on_sky(t.i) && on_sky(t.j))) continue;
        throw CoordError::coupled_axes(t.keyword, t.value, t.i, h.axis_str(t.i).value_or(""), t.j,
                                       h.axis_str(t.j).value_or(""));
    }
}

// A direction's increments and matrix from the cards of its two axes a
// (longitude) and b (latitude), in the units of those axes: PCi_j with
// CDELTi, else CDi_j split into a scale per row and a matrix, else CROTA
// on the latitude axis.
void direction_matrix(const FitsHeader& h, MatrixForm form, std::uint64_t a, std::uint64_t b, Direction& d) {
    auto card = [&](std::string_view key, std::uint64_t i, std::uint64_t j) {
        return h.f64_of(fmt::format("{}{}_{}", key, i, j));
    };
    const std::uint64_t ax[2] = {a, b};
    d.cdelt = {h.axis_f64("CDELT", a).value_or(1.0), h.axis_f64("CDELT", b).value_or(1.0)};
    if (form == MatrixForm::Cd) {
        // Each row of CD is a scale times a row of the matrix; the scale
        // takes the sign of the row's diagonal, so that an unrotated CD gives
        // the usual negative longitude increment and the identity.
        for (int r = 0; r < 2; ++r) {
            const double m0 = card("CD", ax[r], a).value_or(0.0);
            const double m1 = card("CD", ax[r], b).value_or(0.0);
            const double diagonal = r == 0 ? m0 : m1;
            double scale = std::hypot(m0, m1);
            if (scale == 0.0) scale = 1.0;
            if (diagonal < 0.0) scale = -scale;
            d.cdelt[r] = scale;
            d.pc[2 * r] = m0 / scale;
            d.pc[2 * r + 1] = m1 / scale;
        }
        return;
    }
    if (form == MatrixForm::Pc) {
        d.pc = {card("PC", a, a).value_or(1.0), card("PC", a, b).value_or(0.0), card("PC", b, a).value_or(0.0),
                card("PC", b, b).value_or(1.0)};
        return;
    }
    if (const auto rho_deg = h.axis_f64("CROTA", b); rho_deg && *rho_deg != 0.0) {
        const double rho = *rho_deg * pi / 180.0;
        const double ratio = d.cdelt[0] != 0.0 ? d.cdelt[1] / d.cdelt[0] : 0.0;
        const double inverse = d.cdelt[1] != 0.0 ? d.cdelt[0] / d.cdelt[1] : 0.0;
        d.pc = {std::cos(rho), -std::sin(rho) * ratio, std::sin(rho) * inverse, std::cos(rho)};
    }
}

std::string unit_text(const FitsHeader& h, std::uint64_t i) {
    return text_card(h, fmt::format("CUNIT{}", i)).value_or("");
}

// The Stokes codes of the planes of FITS axis `i`, read into `l` as a plain
// axis: plane k (0-based) has the code CRVAL + (k + 1 - CRPIX) CDELT, to the
// nearest whole number (a missing CRVAL counts as 1, the first parameter).
// None when a plane's code has no Stokes name or two planes share one.
std::optional<std::vector<std::int64_t>> fits_stokes_codes(const FitsHeader& h, std::uint64_t i, const Linear& l) {
    const auto planes = h.axis_f64("NAXIS", i);
    const std::uint64_t m = planes && *planes >= 2.0 ? saturating_cast<std::uint64_t>(*planes) : 1;
    if (m > max_stokes_planes) return std::nullopt;
    const double first = h.axis_f64("CRVAL", i).value_or(1.0);
    const double step = l.cdelt[0] * l.pc[0];
    std::vector<std::string> names;
    for (std::uint64_t k = 0; k < m; ++k) {
        const double code = std::round(first + (static_cast<double>(k) - l.crpix[0]) * step);
        if (!(std::fabs(code) <= 8.0)) return std::nullopt;
        names.push_back(stokes_name(static_cast<std::int64_t>(code)));
    }
    return stokes_codes(names);
}

}  // namespace

std::optional<std::string> spectral_frame_from_fits(std::string_view specsys) {
    const std::string upper = upper_ascii(trim(specsys));
    for (const auto& [fits, name] : spectral_frames)
        if (upper == fits) return std::string(name);
    // The heliocentric frame differs from the barycentric by under 15 m/s.
    if (upper == "HELIOCEN") return "BARY";
    return std::nullopt;
}

std::optional<std::string> spectral_frame_to_fits(std::string_view system) {
    for (const auto& [fits, name] : spectral_frames)
        if (system == name) return std::string(fits);
    return std::nullopt;
}

std::optional<EquatorialFrame> equatorial_frame_to_fits(std::string_view system) {
    if (system == "ICRS") return EquatorialFrame{"ICRS", 2000};
    if (system == "J2000") return EquatorialFrame{"FK5", 2000};
    if (system == "B1950") return EquatorialFrame{"FK4", 1950};
    return std::nullopt;
}

std::string equatorial_system_from_fits(std::optional<std::string> radesys, std::optional<double> equinox) {
    if (radesys) {
        const std::string upper = upper_ascii(trim(*radesys));
        if (upper == "FK5") return "J2000";
        if (upper == "FK4" || upper == "FK4-NO-E") return "B1950";
        return "ICRS";
    }
    // Without RADESYS an equinox names FK4 before 1984 and FK5 from then on.
    if (equinox) return *equinox < 1984 ? "B1950" : "J2000";
    return "ICRS";
}

CoordinateSystem CoordinateSystem::from_fits(const FitsHeader& h, std::uint64_t naxes) {
    CoordinateSystem cs;
    cs.naxes = naxes;
    const std::optional<SkyAxes> sky = sky_axes(h, naxes);
    const Matrix matrix = header_matrix(h, naxes);
    refuse_coupling(h, matrix, sky);
    if (sky) {
        const std::uint64_t a = sky->lon, b = sky->lat;
        Direction d;
        // RADECSYS and EPOCH are the older names of RADESYS and EQUINOX.
        auto radesys = text_card(h, "RADESYS");
        if (!radesys) radesys = text_card(h, "RADECSYS");
        auto equinox = h.f64_of("EQUINOX");
        if (!equinox) equinox = h.f64_of("EPOCH");
        d.system = sky->galactic ? "GALACTIC" : equatorial_system_from_fits(radesys, equinox);
        const std::string ctype = h.axis_str(a).value_or("");
        if (const std::size_t cut = ctype.find('-'); cut != std::string::npos) {
            const std::size_t code = ctype.find_first_not_of('-', cut);
            if (code != std::string::npos) {
                const std::string rest = ctype.substr(code);
                d.projection = rest.substr(0, rest.find('-'));
            }
        }
        std::array<double, 2> scale{};
        for (int r = 0; r < 2; ++r) {
            const std::uint64_t i = r == 0 ? a : b;
            const std::string unit = unit_text(h, i);
            const auto per_unit = angle_unit(unit);
            if (!per_unit)
                throw CoordError::unknown_unit(unit, i, h.axis_str(i).value_or(""), "deg, arcmin, arcsec, rad");
            scale[static_cast<std::size_t>(r)] = *per_unit;
        }
        direction_matrix(h, matrix.form, a, b, d);
        d.crval = {h.axis_f64("CRVAL", a).value_or(0.0) * scale[0], h.axis_f64("CRVAL", b).value_or(0.0) * scale[1]};
        d.cdelt = {d.cdelt[0] * scale[0], d.cdelt[1] * scale[1]};
        auto crpix = [&](std::uint64_t i) {
            auto v = h.axis_f64("CRPIX", i);
            return v ? *v - 1.0 : 0.0;
        };
        d.crpix = {crpix(a), crpix(b)};
        d.axes = {a - 1, b - 1};
        cs.coordinates.emplace_back(std::move(d));
    }
    std::uint64_t linear_count = 0;
    for (std::uint64_t i = 1; i <= naxes; ++i) {
        const std::string ctype = h.axis_str(i).value_or("");
        // Sky axes without their partner name no direction and get no
        // coordinate: a plain linear one would take angles for numbers.
        if (ctype.empty() || is_sky_kind(ctype_kind(ctype))) continue;
        Linear l;
        const auto crval = h.axis_f64("CRVAL", i);
        const auto crpix = h.axis_f64("CRPIX", i);
        l.crval = {crval.value_or(0.0)};
        l.crpix = {crpix ? *crpix - 1.0 : 0.0};
        // With a CD matrix the step is the axis's diagonal term, CDELTi
        // is not read; an axis the matrix leaves out steps by 1.
        if (matrix.form == MatrixForm::Cd) {
            l.cdelt = {h.f64_of(fmt::format("CD{}_{}", i, i)).value_or(1.0)};
            l.pc = {1.0};
        } else {
            l.cdelt = {h.axis_f64("CDELT", i).value_or(1.0)};
            l.pc = {matrix.form == MatrixForm::Pc ? h.f64_of(fmt::format("PC{}_{}", i, i)).value_or(1.0) : 1.0};
        }
        l.axes = {i - 1};
        const auto codes = ctype.find("STOKES") != std::string::npos ? fits_stokes_codes(h, i, l) : std::nullopt;
        if (codes) {
            // Kept in the form image tables hold: the first plane's code at
            // pixel 0 and the step from plane to plane.
            l.name = "stokes1";
            const auto steps = stokes_steps(*codes);
            l.crval = {static_cast<double>(codes->front())};
            l.crpix = {0.0};
            l.cdelt = {steps ? static_cast<double>(steps->second) : 1.0};
            l.pc = {1.0};
            for (const std::int64_t c : *codes) l.stokes.push_back(stokes_name(c));
        } else if (ctype.find("STOKES") != std::string::npos) {
            // Codes no Stokes plane has, or one plane's twice: the numbers
            // stay as given on a plain axis, which every reader takes.
            l.name = fmt::format("linear{}", ++linear_count);
            l.axis_names = {ctype};
            l.units = {unit_text(h, i)};
        } else if (ctype_kind(ctype) == "FREQ") {
            l.name = "spectral2";
            const std::string unit = unit_text(h, i);
            const auto hz = frequency_unit(unit);
            if (!hz) throw CoordError::unknown_unit(unit, i, ctype, "Hz, kHz, MHz, GHz");
            l.crval[0] *= *hz;
            l.cdelt[0] *= *hz;
        } else {
            // Velocities, wavelengths and every other axis keep their type
            // and unit as given: a frequency model would convert them wrongly.
            l.name = fmt::format("linear{}", ++linear_count);
            l.axis_names = {ctype};
            l.units = {unit_text(h, i)};
        }
        if (is_spectral_kind(ctype_kind(ctype))) {
            auto rest = h.f64_of("RESTFRQ");
            if (!rest) rest = h.f64_of("RESTFREQ");  // the older name
            if (rest && std::isfinite(*rest)) l.restfreq = *rest;
            if (const auto specsys = text_card(h, "SPECSYS"))
                l.spectral_system = spectral_frame_from_fits(*specsys).value_or("");
        }
        cs.coordinates.emplace_back(std::move(l));
    }
    return cs;
}

}  // namespace vornakel::images
