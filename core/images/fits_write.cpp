// FITS export: the header cards, the big-endian float data and the
// replacement of the target file.

#include "core/images/fits_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/images/fits.hpp"
#include "core/images/write.hpp"
#include "core/storage/datafile.hpp"

namespace vornakel::images {

namespace fs = std::filesystem;

namespace {

constexpr double deg_to_rad = 0.017453292519943295;

// Degrees of an angle in radians, divided by the factor the reader
// multiplies with. Read back, the radians are the same or a unit in the
// last place away (not every double is a double times pi/180), and an
// export of that reading writes the same degrees again: values settle
// after one export. A product with 180/pi would change one value in twenty
// again on each further export.
double degrees(double radians) { return radians / deg_to_rad; }

// The header's cards as they are built. A floating-point value FITS has no
// form for (NaN, an infinity) refuses the export, naming its card: written
// as text, it would make a header no reader takes.
struct HeaderCards {
    const std::string& path;
    std::vector<std::string> cards;

    void add(std::string card) { cards.push_back(std::move(card)); }
    void floating(std::string_view keyword, double value) {
        if (!std::isfinite(value))
            throw ImageError::other(path, fmt::format("{} = {} has no FITS value; nothing was written", keyword,
                                                      format_f64(value)));
        cards.push_back(Card::floating(keyword, value));
    }
};

// The CTYPE of a sky axis: the coordinate type padded with '-' to four
// characters, then the projection code ("RA---SIN", "GLAT-SIN").
std::string sky_ctype(const Direction& d, int i) {
    std::string kind = d.galactic() ? (i == 0 ? "GLON" : "GLAT") : (i == 0 ? "RA" : "DEC");
    kind.resize(4, '-');
    return fmt::format("{}-{}", kind, d.projection);
}

// The coordinate that gives pixel axis `a` its cards: the first that covers it.
const Coordinate* covering(const CoordinateSystem& cs, std::uint64_t a) {
    for (const Coordinate& c : cs.coordinates) {
        const std::vector<std::uint64_t> axes = pixel_axes(c);
        if (std::find(axes.begin(), axes.end(), a) != axes.end()) return &c;
    }
    return nullptr;
}

// The cards of one pixel axis (0-based `a`, FITS axis n = a + 1) from the
// first coordinate that covers it.
void axis_cards(const CoordinateSystem& cs, std::uint64_t a, HeaderCards& cards) {
    const std::uint64_t n = a + 1;
    auto key = [n](std::string_view word) { return fmt::format("{}{}", word, n); };
    const Coordinate* c = covering(cs, a);
    if (!c) return;
    if (const auto* d = std::get_if<Direction>(c)) {
        const int i = d->axes[0] == a ? 0 : 1;
        cards.add(Card::text(key("CTYPE"), sky_ctype(*d, i)));
        cards.floating(key("CRVAL"), degrees(angle_to_radians(d->units[i], d->crval[i])));
        cards.floating(key("CDELT"), degrees(angle_to_radians(d->units[i], d->cdelt[i])));
        cards.floating(key("CRPIX"), d->crpix[i] + 1);
        cards.add(Card::text(key("CUNIT"), "deg"));
        return;
    }
    const Linear& l = std::get<Linear>(*c);
    const auto m = static_cast<std::size_t>(std::find(l.axes.begin(), l.axes.end(), a) - l.axes.begin());
    const bool stokes = l.name.size() >= 6 && l.name.starts_with("stokes");
    const bool spectral = !stokes && l.name.size() >= 8 && l.name.starts_with("spectral");
    const bool named = !stokes && !spectral && m < l.axis_names.size() && !l.axis_names[m].empty();
    cards.add(Card::text(key("CTYPE"), stokes     ? std::string("STOKES")
                                       : spectral ? std::string("FREQ")
                                       : named    ? l.axis_names[m]
                                                  : fmt::format("LINEAR{}", a)));
    if (stokes && !l.stokes.empty()) {
        // The planes' names are what the axis means; FITS gives plane k the
        // code CRVAL + (k + 1 - CRPIX) CDELT, so the names must have codes
        // that one step leads through.
        auto refuse = [&](std::string_view why) {
            std::string names;
            for (const std::string& n : l.stokes) names.append(names.empty() ? "" : ", ").append(debug_quote(n));
            return ImageError::other(cards.path, fmt::format("the Stokes planes {} cannot be written as a FITS STOKES "
                                                             "axis: {}; nothing was written",
                                                             names, why));
        };
        const auto codes = stokes_codes(l.stokes);
        if (!codes) throw refuse("a plane has a name without a FITS code, or two planes share one");
        const auto steps = stokes_steps(*codes);
        if (!steps) throw refuse("no single step leads through their codes");
        cards.floating(key("CRVAL"), static_cast<double>(steps->first));
        cards.floating(key("CDELT"), static_cast<double>(steps->second));
        cards.floating(key("CRPIX"), 1.0);
        cards.add(Card::text(key("CUNIT"), ""));
        return;
    }
    // A list shorter than the axes (a system edited out of shape) gives no card.
    if (m < l.crval.size()) cards.floating(key("CRVAL"), l.crval[m]);
    if (m < l.cdelt.size()) cards.floating(key("CDELT"), l.cdelt[m]);
    if (m < l.crpix.size()) cards.floating(key("CRPIX"), l.crpix[m] + 1);
    const std::string unit = spectral ? "Hz" : !stokes && m < l.units.size() ? l.units[m] : "";
    cards.add(Card::text(key("CUNIT"), unit));
}

// PCi_j cards of every matrix that is not the identity: a direction's four
// (its two FITS axes in both roles) and a linear axis's diagonal entry.
// Each axis takes the first coordinate that covers it, as its other cards.
void matrix_cards(const CoordinateSystem& cs, std::uint64_t naxes, HeaderCards& cards) {
    std::vector<bool> taken(naxes, false);
    for (const Coordinate& c : cs.coordinates) {
        if (const auto* d = std::get_if<Direction>(&c)) {
            const std::uint64_t a = d->axes[0], b = d->axes[1];
            if (a >= naxes || b >= naxes || a == b || taken[a] || taken[b]) continue;
            taken[a] = taken[b] = true;
            if (d->pc == std::array<double, 4>{1.0, 0.0, 0.0, 1.0}) continue;
            const std::uint64_t ab[2] = {a + 1, b + 1};
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    cards.floating(fmt::format("PC{}_{}", ab[i], ab[j]), d->pc[2 * i + j]);
            continue;
        }
        const Linear& l = std::get<Linear>(c);
        // A Stokes axis's CDELT is the step between its planes' codes.
        const bool named_planes = l.name.starts_with("stokes") && !l.stokes.empty();
        for (std::size_t m = 0; m < l.axes.size(); ++m) {
            const std::uint64_t a = l.axes[m];
            if (a >= naxes || taken[a]) continue;
            taken[a] = true;
            if (!named_planes && m < l.pc.size() && l.pc[m] != 1.0)
                cards.floating(fmt::format("PC{}_{}", a + 1, a + 1), l.pc[m]);
        }
    }
}

// The frames the axes are given in, as a reader needs them to read the
// axes back as the same coordinates: the equatorial frame of the sky axes
// (RADESYS and EQUINOX), and the rest frequency and frame of the spectral
// axis (RESTFRQ, SPECSYS). A header has one of each; the first axis that
// knows one gives it.
void frame_cards(const CoordinateSystem& cs, std::uint64_t naxes, HeaderCards& cards) {
    std::optional<EquatorialFrame> equatorial;
    double restfreq = 0;
    std::optional<std::string> specsys;
    for (std::uint64_t a = 0; a < naxes; ++a) {
        const Coordinate* c = covering(cs, a);
        if (const auto* d = c ? std::get_if<Direction>(c) : nullptr) {
            if (!equatorial && !d->galactic()) equatorial = equatorial_frame_to_fits(d->system);
        } else if (const auto* l = c ? std::get_if<Linear>(c) : nullptr) {
            if (restfreq == 0) restfreq = l->restfreq;
            if (!specsys) specsys = spectral_frame_to_fits(l->spectral_system);
        }
    }
    if (equatorial) {
        cards.add(Card::text("RADESYS", equatorial->radesys));
        cards.floating("EQUINOX", equatorial->equinox);
    }
    if (restfreq != 0) cards.floating("RESTFRQ", restfreq);
    if (specsys) cards.add(Card::text("SPECSYS", *specsys));
}

const TableRecord* record_field(const TableRecord& r, std::string_view name) {
    const RecordValue* v = r.get(name);
    const TableRecord* sub = v ? v->if_<TableRecord>() : nullptr;
    return sub && !sub->empty() ? sub : nullptr;
}

void beam_cards(const TableRecord& imageinfo, HeaderCards& cards) {
    const TableRecord* beam = record_field(imageinfo, "restoringbeam");
    if (!beam) return;
    auto card = [&](std::string_view field, std::string_view keyword, double scale) {
        const TableRecord* part = record_field(*beam, field);
        const RecordValue* value = part ? part->get("value") : nullptr;
        if (const double* v = value ? value->if_<double>() : nullptr) cards.floating(keyword, *v * scale);
    };
    card("major", "BMAJ", 1.0 / 3600);
    card("minor", "BMIN", 1.0 / 3600);
    card("positionangle", "BPA", 1.0);
}

// `path` names the file in errors.
std::vector<std::string> header_cards(const Image& image, const std::string& path) {
    const std::vector<std::uint64_t>& shape = image.shape();
    const std::uint64_t ndim = shape.size();
    HeaderCards cards{path, {Card::logical("SIMPLE", true), Card::integer("BITPIX", -32),
                             Card::integer("NAXIS", static_cast<std::int64_t>(ndim))}};
    for (std::uint64_t n = 1; n <= ndim; ++n)
        cards.add(Card::integer(fmt::format("NAXIS{}", n), static_cast<std::int64_t>(shape[ndim - n])));
    cards.add(Card::logical("EXTEND", true));
    for (std::uint64_t a = 0; a < ndim; ++a) axis_cards(image.coordinates(), a, cards);
    matrix_cards(image.coordinates(), ndim, cards);
    frame_cards(image.coordinates(), ndim, cards);
    const ImageMeta meta = ImageMeta::from_image(image);
    if (!meta.unit.empty()) cards.add(Card::text("BUNIT", meta.unit));
    beam_cards(meta.imageinfo, cards);
    cards.add("END");
    return std::move(cards.cards);
}

std::vector<std::uint8_t> header_bytes(const std::vector<std::string>& cards) {
    std::vector<std::uint8_t> out;
    for (const std::string& card : cards) {
        const std::size_t n = std::min<std::size_t>(card.size(), fits_card);
        out.insert(out.end(), card.begin(), card.begin() + static_cast<std::ptrdiff_t>(n));
        out.insert(out.end(), fits_card - n, ' ');
    }
    out.insert(out.end(), (fits_block - out.size() % fits_block) % fits_block, ' ');
    return out;
}

// The raster as big-endian floats, in its own row-major order.
std::vector<float> data_values(ArrayValue raster, const std::string& path) {
    std::vector<float> out;
    if (auto* f = std::get_if<std::vector<float>>(&raster.data)) {
        out = std::move(*f);
    } else if (const auto* d = std::get_if<std::vector<double>>(&raster.data)) {
        out = large_vector<float>(d->size());
        for (std::size_t i = 0; i < d->size(); ++i) out[i] = nearest_float((*d)[i]);
    } else {
        throw ImageError::other(path, "only numeric rasters export to FITS");
    }
    if constexpr (host_little_endian) swap_elements(out.data(), out.size(), sizeof(float));
    return out;
}

// The file written: the target of a symbolic link, else the path itself.
fs::path written_file(const fs::path& path) {
    struct stat st {};
    if (path_has_nul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? fs::path(real.get()) : path;
}

}  // namespace

// ---------------------------------------------------------------- cards

std::string Card::logical(std::string_view keyword, bool value) {
    return fmt::format("{:<8}= {:>20}", keyword, value ? "T" : "F");
}

std::string Card::integer(std::string_view keyword, std::int64_t value) {
    return fmt::format("{:<8}= {:>20}", keyword, value);
}

std::string Card::text(std::string_view keyword, std::string_view value) {
    // The text ends where its closing quote would leave the card, so that
    // the card stays a whole FITS string.
    constexpr std::size_t room = fits_card - 12;  // after "KEYWORD = '", before the closing quote
    std::string quoted = "'";
    for (char c : value) {
        const std::size_t width = c == '\'' ? 2 : 1;
        if (quoted.size() - 1 + width > room) break;
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    quoted += '\'';
    return fmt::format("{:<8}= {:<20}", keyword, quoted);
}

std::string Card::floating(std::string_view keyword, double value) {
    std::string number;
    if (std::isnan(value)) number = "NaN";
    else if (std::isinf(value)) number = value < 0 ? "-inf" : "inf";
    else number = fmt::format("{:.16E}", value);
    return fmt::format("{:<8}= {:>20}", keyword, number);
}

// ---------------------------------------------------------------- export

void tofits(const Image& image, const fs::path& path, RasterReader reader) {
    const std::string name = lossy_utf8(path.native());
    ArrayValue raster = read_raster(image, reader);
    const std::vector<std::uint8_t> header = header_bytes(header_cards(image, name));
    const std::vector<float> data = data_values(std::move(raster), image.path());
    const std::uint64_t data_bytes = data.size() * sizeof(float);
    const std::vector<std::uint8_t> padding((fits_block - data_bytes % fits_block) % fits_block, 0);

    const fs::path target = written_file(path);
    // A directory is never replaced by the file.
    struct stat st {};
    if (!path_has_nul(target) && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ImageError::other(name, fmt::format("cannot create FITS: {}", os_error_text(EISDIR)));
    std::optional<AtomicFile> file;
    try {
        file.emplace(target);
    } catch (const Error& e) {
        throw ImageError::other(name, fmt::format("cannot create FITS: {}", e.message()));
    }
    try {
        file->write(header);
        file->write({reinterpret_cast<const std::uint8_t*>(data.data()), data_bytes});
        file->write(padding);
        file->commit();
    } catch (const Error& e) {
        throw io_err(name)(e.message());
    }
}

}  // namespace vornakel::images
