#pragma once
// Reading FITS files that hold one primary image: the header cards, the
// checks that the HDU is a plain image, the data array and its decoding, and
// the coordinate system the WCS cards describe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/images/coordsys.hpp"
#include "core/stman/grow.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/types.hpp"

namespace vornakel::images {

inline constexpr std::uint64_t fits_block = 2880;
inline constexpr std::uint64_t fits_card = 80;

enum class FitsErrorKind { NotFits, Io, MalformedCard, Unsupported, Invalid };

// Every message begins with the file's path.
class FitsError : public KindError<FitsErrorKind> {
public:
    using Kind = FitsErrorKind;
    static FitsError not_fits(std::string_view path, std::string_view reason);
    static FitsError io(std::string_view path, std::string_view error);
    static FitsError malformed_card(std::string_view path, std::uint64_t offset, std::string_view message);
    static FitsError unsupported(std::string_view path, std::string_view feature);
    static FitsError invalid(std::string_view path, std::string_view message);

private:
    FitsError(Kind kind, std::string message) : KindError(kind, std::move(message)) {}
};

// The value of a header card.
struct CardValue {
    std::variant<bool, std::int64_t, double, std::string> v;
    friend bool operator==(const CardValue&, const CardValue&) = default;
};

// One card's outcome: a keyword (with or without value), nothing (blank,
// COMMENT, HISTORY) or the END card.
struct ParsedCard {
    enum class Kind { Keyword, Skip, End } kind = Kind::Skip;
    std::string keyword;
    std::optional<CardValue> value;
};
// The 80 bytes of a card. A value that is neither text, logical, integer
// nor float fails with the malformed-card message ("bad float ...",
// "bad integer ...") as a FitsError naming `path` and `offset`.
ParsedCard parse_card(std::span<const std::uint8_t, 80> card, std::string_view path, std::uint64_t offset);

// The header's keywords in order, each at most once (a repeated keyword
// replaces the earlier card and moves to the end). Lookups upper-case the
// requested keyword and skip cards without value.
class FitsHeader {
public:
    void add(std::string keyword, std::optional<CardValue> value);
    const std::vector<std::pair<std::string, std::optional<CardValue>>>& cards() const noexcept { return cards_; }

    const CardValue* get(std::string_view keyword) const;
    // Int (converted) or Float values.
    std::optional<double> f64_of(std::string_view keyword) const;
    // f64_of of the keyword followed by n ("CRVAL", 3 -> CRVAL3).
    std::optional<double> axis_f64(std::string_view keyword, std::uint64_t n) const;
    // The text of CTYPE{n}.
    std::optional<std::string> axis_str(std::uint64_t n) const;
    // The text of XTENSION.
    std::optional<std::string> string_of() const;
    // The last card of exactly this keyword that has a value, compared
    // byte for byte (no upper-casing).
    const CardValue* exact(std::string_view keyword) const;

private:
    std::vector<std::pair<std::string, std::optional<CardValue>>> cards_;
};

// An opened FITS file: its header, its whole content mapped, and the file
// kept open. Header and data are read with pread from the open file rather
// than through the map: the kernel copies from the page cache without the
// page faults that touching a mapping costs, and a file cut short after
// opening gives an error rather than a fault.
struct FitsImage {
    std::string path;
    FitsHeader header;
    Buffer map;
    grow::File file;
    std::vector<std::uint64_t> axes;  // NAXIS1 first
    std::int32_t bitpix = -32;
    double bscale = 1.0;
    double bzero = 0.0;
    std::optional<std::int64_t> blank;  // BLANK of integer data: decodes as NaN
    std::uint64_t data_offset = 0;
    std::uint64_t data_len = 0;

    // The bytes of the data array. Throws FitsError (Invalid).
    std::span<const std::uint8_t> data() const;
    // The raster: shape NAXISn first, elements in file order; Float for
    // BITPIX -32, Double otherwise (integers scaled by BSCALE and BZERO,
    // the BLANK value as NaN).
    // Throws FitsError.
    ArrayValue decode() const;
    // The element type decode gives (ArrayFloat or ArrayDouble) and the
    // number of elements, the product of the axis lengths.
    DataType raster_type() const noexcept;
    std::uint64_t raster_elements() const noexcept;
    // The same elements written into `out`, which holds exactly
    // raster_elements() of them, in the machine's byte order. Throws FitsError.
    void decode_into(std::span<std::uint8_t> out) const;
};

// The frame of a spectral axis between its FITS SPECSYS value ("LSRK",
// "BARYCENT", "TOPOCENT", ...) and the name an image's coordinate record
// gives it ("LSRK", "BARY", "TOPO", ...); none for a name the other side
// lacks.
std::optional<std::string> spectral_frame_from_fits(std::string_view specsys);
std::optional<std::string> spectral_frame_to_fits(std::string_view system);

// The equatorial frame of a direction between the FITS RADESYS and EQUINOX
// cards and the name of its system: ICRS, FK5 at 2000 (J2000) and FK4 at
// 1950 (B1950).
struct EquatorialFrame {
    std::string radesys;
    double equinox = 2000;
};
std::optional<EquatorialFrame> equatorial_frame_to_fits(std::string_view system);
// The system of RADESYS (when present) and EQUINOX (when present): "ICRS",
// "J2000" or "B1950"; without either card the FITS default, "ICRS".
std::string equatorial_system_from_fits(std::optional<std::string> radesys, std::optional<double> equinox);

struct FitsImageInfo {
    FitsImage image;
    CoordinateSystem coordinates;
    std::vector<std::uint64_t> shape;  // NumPy order

    // Throws ImageError (its Fits kind).
    static FitsImageInfo open(const std::filesystem::path& path);
};

}  // namespace vornakel::images
