// The record form of coordinate systems: reading a stored "coords" record,
// building a complete one from the coordinates, and the form handed out.

#include "core/images/coordsys.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/text.hpp"

namespace vornakel::images {

// ---------------------------------------------------------------- errors

CoordError CoordError::unsupported_projection(std::string_view projection) {
    return {Kind::UnsupportedProjection,
            fmt::format("unsupported direction projection {} (SIN is implemented)", debug_quote(projection))};
}

// to_world passes a radius, which is at least 1, and to_pixel an angular distance in radians,
// which is at least pi / 2, so the same point may show different numbers in the two directions.
CoordError CoordError::outside_hemisphere(double r) {
    return {Kind::OutsideHemisphere, fmt::format("world coordinate is outside the projection hemisphere (r = {:.6f})", r)};
}

CoordError CoordError::bad_field(std::string_view field, std::string_view expected) {
    return {Kind::BadField, fmt::format("coordinate record field {}: expected {}", field, expected)};
}

CoordError CoordError::vector_length(std::uint64_t length, std::uint64_t naxes) {
    return {Kind::VectorLength, fmt::format("pixel/world vector length {}, image has {} axes", length, naxes)};
}

CoordError CoordError::unknown_unit(std::string_view unit, std::uint64_t fits_axis, std::string_view ctype,
                                    std::string_view known) {
    return {Kind::UnknownUnit, fmt::format("unknown unit {} of FITS axis {} ({}); known: {}", debug_quote(unit),
                                           fits_axis, debug_quote(ctype), known)};
}

CoordError CoordError::coupled_axes(std::string_view keyword, double value, std::uint64_t i, std::string_view ctype_i,
                                    std::uint64_t j, std::string_view ctype_j) {
    return {Kind::CoupledAxes,
            fmt::format("{} = {} couples FITS axis {} ({}) with axis {} ({}); only the two sky axes of a direction "
                        "may share a matrix",
                        keyword, format_f64_debug(value), i, debug_quote(ctype_i), j, debug_quote(ctype_j))};
}

namespace {

// The separator depends on what is already there, so none comes first: codes 1, 2, -5 give "I, Q,
// XX".
std::string plane_names(std::span<const std::int64_t> codes) {
    std::string out;
    for (const std::int64_t c : codes) out.append(out.empty() ? "" : ", ").append(stokes_name(c));
    return out;
}

}  // namespace

CoordError CoordError::stokes_pixel(double pixel, std::span<const std::int64_t> codes) {
    return {Kind::StokesPlane,
            fmt::format("pixel {} is outside the Stokes planes {}", format_f64_debug(pixel), plane_names(codes))};
}

CoordError CoordError::stokes_world(double value, std::span<const std::int64_t> codes) {
    return {Kind::StokesPlane,
            fmt::format("world value {} is none of the Stokes planes {}", format_f64_debug(value), plane_names(codes))};
}

// ---------------------------------------------------------------- small pieces

const std::string& coordinate_name(const Coordinate& c) noexcept {
    // The explicit return type keeps the lambda from returning a copy of the name, to which the
    // outer reference would then dangle.
    return std::visit([](const auto& x) -> const std::string& { return x.name; }, c);
}

// Gives casacore axis numbers in the coordinate's own order, longitude before latitude for a
// direction; to_record turns them into NumPy ones.
std::vector<std::uint64_t> pixel_axes(const Coordinate& c) {
    if (const auto* d = std::get_if<Direction>(&c)) return {d->axes[0], d->axes[1]};
    return std::get<Linear>(c).axes;
}

// Accepts 32-bit and 64-bit integers, floats and doubles, alone or in an array, and gives no value
// for other types, so callers choose between a default and an error. A scalar becomes a list of
// one. An array loses its shape: a 2 x 2 matrix comes back as four numbers in storage order, which
// is why linear_from has to tell a matrix by its count.
std::optional<std::vector<double>> f64s(const RecordValue& value) {
    return std::visit(
        []<class T>(const T& v) -> std::optional<std::vector<double>> {
            if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, float> || std::is_same_v<T, double>) {
                return std::vector<double>{static_cast<double>(v)};
            } else if constexpr (std::is_same_v<T, ArrayValue>) {
                return std::visit(
                    []<class E>(const std::vector<E>& elements) -> std::optional<std::vector<double>> {
                        if constexpr (std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::int64_t> ||
                                      std::is_same_v<E, float> || std::is_same_v<E, double>) {
                            return std::vector<double>(elements.begin(), elements.end());
                        } else {
                            return std::nullopt;
                        }
                    },
                    v.data);
            } else {
                return std::nullopt;
            }
        },
        value.v);
}

namespace {

// FITS numbers the Stokes parameters 1 to 4 and the correlation products
// -1 to -8.
constexpr std::string_view stokes_parameters[] = {"I", "Q", "U", "V"};
// The order carries the code: entry k of the parameters has code k + 1, and entry k of the
// products -(k + 1). stokes_name and stokes_code both depend on it.
constexpr std::string_view correlation_products[] = {"RR", "LL", "RL", "LR", "XX", "YY", "XY", "YX"};

}  // namespace

// Code 3 gives entry 2, U, and -5 gives entry 4, XX. 0 and codes beyond the two lists get a name
// such as S9, which stokes_code does not read back.
std::string stokes_name(std::int64_t code) {
    if (code >= 1 && code <= 4) return std::string(stokes_parameters[code - 1]);
    if (code >= -8 && code <= -1) return std::string(correlation_products[-code - 1]);
    return fmt::format("S{}", code);
}

// Matches whole names in upper case only. A name without a code makes stokes_codes give up the
// whole list.
std::optional<std::int64_t> stokes_code(std::string_view name) {
    for (std::int64_t k = 0; k < 4; ++k)
        if (name == stokes_parameters[k]) return k + 1;
    for (std::int64_t k = 0; k < 8; ++k)
        if (name == correlation_products[k]) return -(k + 1);
    return std::nullopt;
}

// All or nothing: an unknown name or a code met twice gives no list, since a world value could not
// be led back to a single plane. No names at all give an empty list, which is not the same as no
// list.
std::optional<std::vector<std::int64_t>> stokes_codes(std::span<const std::string> names) {
    std::vector<std::int64_t> codes;
    for (const std::string& name : names) {
        const auto code = stokes_code(name);
        if (!code || std::find(codes.begin(), codes.end(), *code) != codes.end()) return std::nullopt;
        codes.push_back(*code);
    }
    return codes;
}

// Gives the first code and the difference between neighbours, or nothing if the differences vary:
// {-5, -6, -7, -8} gives (-5, -1), {1, 2, 4} nothing, and a single code gets step 1. Lists from
// stokes_codes hold no code twice, so their step is never 0; to_pixel divides by it.
std::optional<std::pair<std::int64_t, std::int64_t>> stokes_steps(std::span<const std::int64_t> codes) {
    if (codes.empty()) return std::nullopt;
    const std::int64_t step = codes.size() > 1 ? codes[1] - codes[0] : 1;
    for (std::size_t k = 1; k < codes.size(); ++k)
        if (codes[k] - codes[k - 1] != step) return std::nullopt;
    return std::pair{codes[0], step};
}

// Codes go up by 1: first 1 and count 4 give I, Q, U, V, while first -2 and count 3 give LL, RR,
// S0.
std::vector<std::string> stokes_letters(std::int64_t first, std::uint64_t count) {
    std::vector<std::string> out;
    for (std::uint64_t k = 0; k < count; ++k) {
        // Codes past the 64-bit range wrap; no real Stokes axis gets there.
        out.push_back(stokes_name(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + k)));
    }
    return out;
}

std::string linear_axis_name(const Linear& l, std::size_t m) {
    // An empty stored name counts as missing. The fallback is the same for each axis, so names may
    // repeat.
    return m < l.axis_names.size() && !l.axis_names[m].empty() ? l.axis_names[m] : std::string("LINEAR");
}

namespace {

// ---- record values

RecordValue doubles(std::vector<double> v) {
    // The size is read first because the move on the next line takes the elements out of v.
    const auto n = static_cast<std::uint32_t>(v.size());
    return ArrayValue{{n}, std::move(v)};
}

RecordValue ints(std::span<const std::uint64_t> axes) {
    std::vector<std::int32_t> v;
    for (std::uint64_t a : axes) v.push_back(static_cast<std::int32_t>(a));
    const auto n = static_cast<std::uint32_t>(v.size());
    return ArrayValue{{n}, std::move(v)};
}

RecordValue strings(std::vector<std::string> v) {
    const auto n = static_cast<std::uint32_t>(v.size());
    return ArrayValue{{n}, std::move(v)};
}

// Double[rows, cols], elements in element order.
RecordValue matrix(std::vector<double> v, std::uint32_t rows, std::uint32_t cols) {
    return ArrayValue{{rows, cols}, std::move(v)};
}

TableRecord measure_value(double value, std::string_view unit) {
    TableRecord r;
    r.set("value", value);
    r.set("unit", std::string(unit));
    return r;
}

TableRecord measure(std::string_view type, std::string_view refer,
                    std::initializer_list<std::pair<const char*, TableRecord>> parts) {
    TableRecord r;
    r.set("type", std::string(type));
    r.set("refer", std::string(refer));
    for (const auto& [name, value] : parts) r.set(name, value);
    return r;
}

// Strings in a record may be padded with NULs, and a padded "SIN" would fail the comparison in
// direction_from. NULs inside the text stay.
std::string without_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Gives nullptr both for a missing field and for one of another type, so callers treat the two
// alike.
const std::string* string_field(const TableRecord& r, std::string_view name) {
    const RecordValue* v = r.get(name);
    return v ? v->if_<std::string>() : nullptr;
}

const std::vector<std::string>* string_array_field(const TableRecord& r, std::string_view name) {
    const RecordValue* v = r.get(name);
    const ArrayValue* a = v ? v->if_<ArrayValue>() : nullptr;
    return a ? std::get_if<std::vector<std::string>>(&a->data) : nullptr;
}

// A scalar counts as a list of one here, so a record may store the crval of a single axis either
// way.
std::optional<std::vector<double>> numbers(const TableRecord& r, std::string_view name) {
    const RecordValue* v = r.get(name);
    return v ? f64s(*v) : std::nullopt;
}

// ---- coordinate fields of a record

constexpr std::string_view coordinate_prefixes[] = {"direction", "stokes", "spectral", "linear"};

// The unsigned number after a prefix: one leading '+' allowed, digits only,
// at most 64 bits.
std::optional<std::uint64_t> field_index(std::string_view rest) {
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    return parse_u64(rest);
}

// prefix refers to the constant table and sub points into the record given to from_record, so an
// Entry is of use only while that record is unchanged.
struct Entry {
    std::uint64_t index;
    std::string_view prefix;
    const TableRecord* sub;
};

// The map is stored beside the coordinate under the same number. A missing or non-numeric one
// gives an empty list, for which direction_from and linear_from count the axes from 0.
std::vector<std::uint64_t> pixel_map(const TableRecord& record, std::uint64_t index) {
    std::vector<std::uint64_t> axes;
    if (auto v = numbers(record, fmt::format("pixelmap{}", index)))
        for (double d : *v) axes.push_back(saturating_cast<std::uint64_t>(d));
    return axes;
}

// crval and cdelt are required with at least two values each, and further values are ignored. The
// other fields have fallbacks, so that a sparse record can still be read.
Direction direction_from(const std::string& name, const TableRecord& sub, std::span<const std::uint64_t> map) {
    Direction d;
    d.name = name;
    auto crval = numbers(sub, "crval");
    if (!crval) throw CoordError::bad_field(name + ".crval", "a numeric array");
    const std::vector<double> crpix = numbers(sub, "crpix").value_or(std::vector<double>{0.0, 0.0});
    auto cdelt = numbers(sub, "cdelt");
    if (!cdelt) throw CoordError::bad_field(name + ".cdelt", "a numeric array");
    // Another projection is refused while reading, before any conversion is tried. A record
    // without the field counts as SIN.
    if (const std::string* p = string_field(sub, "projection")) {
        std::string projection = without_trailing_nuls(*p);
        if (projection != "SIN") throw CoordError::unsupported_projection(projection);
    }
    d.projection = "SIN";
    // A matrix that does not have four elements is ignored, and the one a Direction starts with
    // stays.
    if (auto pc = numbers(sub, "pc"); pc && pc->size() == 4) std::copy(pc->begin(), pc->end(), d.pc.begin());
    if (crval->size() < 2 || cdelt->size() < 2)
        throw CoordError::bad_field(name + ".crval/cdelt", "two values (long, lat)");
    d.crval = {(*crval)[0], (*crval)[1]};
    d.cdelt = {(*cdelt)[0], (*cdelt)[1]};
    d.crpix = {crpix.size() > 0 ? crpix[0] : 0.0, crpix.size() > 1 ? crpix[1] : 0.0};
    // An entry missing from a short list is taken as radians. Without the field the units stay as
    // a Direction starts with them.
    if (const auto* units = string_array_field(sub, "units"))
        d.units = {units->size() > 0 ? (*units)[0] : "rad", units->size() > 1 ? (*units)[1] : "rad"};
    if (const std::string* s = string_field(sub, "system")) d.system = without_trailing_nuls(*s);
    d.axes = {map.size() > 0 ? map[0] : 0, map.size() > 1 ? map[1] : 1};
    return d;
}

Linear linear_from(const std::string& name, const TableRecord& sub, std::vector<std::uint64_t> map) {
    Linear l;
    l.name = name;
    auto crval = numbers(sub, "crval");
    auto cdelt = numbers(sub, "cdelt");
    // The top-level lists count only if crval and cdelt are both there. With one of them missing,
    // all four lists come from the wcs sub-record, even if the top level has the other.
    if (crval && cdelt) {
        l.crval = std::move(*crval);
        l.cdelt = std::move(*cdelt);
        l.crpix = numbers(sub, "crpix").value_or(std::vector<double>(l.crval.size(), 0.0));
        l.pc = numbers(sub, "pc").value_or(std::vector<double>(l.crval.size(), 1.0));
    } else {
        const RecordValue* wcs_value = sub.get("wcs");
        const TableRecord* wcs = wcs_value ? wcs_value->if_<TableRecord>() : nullptr;
        if (!wcs) throw CoordError::bad_field(name + ".crval", "a numeric array or a wcs sub-record");
        l.crval = numbers(*wcs, "crval").value_or(std::vector<double>{});
        l.crpix = numbers(*wcs, "crpix").value_or(std::vector<double>{});
        l.cdelt = numbers(*wcs, "cdelt").value_or(std::vector<double>{});
        l.pc = numbers(*wcs, "pc").value_or(std::vector<double>{1.0});
    }
    // crval decides the number of axes. A list of another length is replaced whole by its default,
    // not cut or padded: three values in crval and two in crpix give crpix {0, 0, 0}. Conversion
    // indexes the lists together and relies on their equal length.
    const std::size_t n = l.crval.size();
    if (l.crpix.size() != n) l.crpix.assign(n, 0.0);
    if (l.cdelt.size() != n) l.cdelt.assign(n, 1.0);
    // An n x n matrix (casacore's form) keeps its diagonal; the axes of a
    // linear coordinate are converted one by one.
    if (n > 1 && l.pc.size() == n * n) {
        std::vector<double> diagonal(n);
        // For n = 2 and {2, 0, 0, 3} the elements 0 and 3 are kept, which gives {2, 3}.
        for (std::size_t i = 0; i < n; ++i) diagonal[i] = l.pc[i * n + i];
        l.pc = std::move(diagonal);
    }
    if (l.pc.size() != n) l.pc.assign(n, 1.0);
    // A map whose length differs from the number of axes is dropped, and the axes are numbered
    // from 0.
    if (map.size() == n) {
        l.axes = std::move(map);
    } else {
        l.axes.resize(n);
        for (std::size_t i = 0; i < n; ++i) l.axes[i] = i;
    }
    if (const auto* names = string_array_field(sub, "stokes")) l.stokes = *names;
    if (name.starts_with("spectral")) {
        // Only a single finite number is taken; several rest frequencies, an infinity or a NaN
        // leave the field at its default.
        if (auto rest = numbers(sub, "restfreq"); rest && rest->size() == 1 && std::isfinite(rest->front()))
            l.restfreq = rest->front();
        if (const std::string* system = string_field(sub, "system")) l.spectral_system = without_trailing_nuls(*system);
    }
    if (name.starts_with("linear")) {
        // Names and units are each taken only with exactly one entry per axis; otherwise
        // linear_axis_name and plain_linear_record supply the fallbacks.
        if (const auto* names = string_array_field(sub, "axes"); names && names->size() == n) l.axis_names = *names;
        if (const auto* units = string_array_field(sub, "units"); units && units->size() == n) l.units = *units;
    }
    return l;
}

// The kind prefix of a linear coordinate's name.
std::string_view linear_kind(std::string_view name) {
    for (std::string_view p : {"stokes", "spectral", "linear"})
        if (name.starts_with(p)) return p;
    return "linear";
}

// The name a coordinate's sub-record gets in a completed record.
std::string record_name(const Coordinate& c, std::size_t position) {
    // The number is the position in the list, not the one in the coordinate's name: spectral2 at
    // position 1 becomes spectral1. It has to match the number of the pixelmap that
    // completed_record writes, by which from_record finds the axes again.
    if (std::holds_alternative<Direction>(c)) return fmt::format("direction{}", position);
    return fmt::format("{}{}", linear_kind(std::get<Linear>(c).name), position);
}

TableRecord direction_record(const Direction& d) {
    TableRecord r;
    r.set("system", d.system);
    r.set("projection", d.projection);
    r.set("units", strings({d.units[0], d.units[1]}));
    r.set("projection_parameters", doubles({0.0, 0.0}));
    r.set("axes", d.galactic() ? strings({"Longitude", "Latitude"}) : strings({"Right Ascension", "Declination"}));
    r.set("conversionSystem", d.system);
    r.set("longpole", 180.0);
    r.set("latpole", 0.0);
    r.set("crval", doubles({d.crval[0], d.crval[1]}));
    r.set("crpix", doubles({d.crpix[0], d.crpix[1]}));
    r.set("cdelt", doubles({d.cdelt[0], d.cdelt[1]}));
    r.set("pc", matrix({d.pc[0], d.pc[1], d.pc[2], d.pc[3]}, 2, 2));
    return r;
}

// A plain linear coordinate in the fields casacore restores it from: the
// lists, an n x n matrix and a name and unit per axis.
TableRecord plain_linear_record(const Linear& l) {
    // crval gives the count here too. The diagonal goes to i * n + i, where linear_from picks it
    // up again: {2, 3} becomes {2, 0, 0, 3}. Missing units are written as empty strings and
    // missing matrix entries as 1, so that each list has an entry per axis.
    const std::size_t n = l.crval.size();
    std::vector<std::string> names, units;
    std::vector<double> pc(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        names.push_back(linear_axis_name(l, i));
        units.push_back(i < l.units.size() ? l.units[i] : std::string());
        pc[i * n + i] = i < l.pc.size() ? l.pc[i] : 1.0;
    }
    TableRecord r;
    r.set("crval", doubles(l.crval));
    r.set("crpix", doubles(l.crpix));
    r.set("cdelt", doubles(l.cdelt));
    r.set("pc", matrix(std::move(pc), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)));
    r.set("axes", strings(std::move(names)));
    r.set("units", strings(std::move(units)));
    return r;
}

TableRecord linear_record(const Linear& l) {
    // Stokes names count for more than the kind in the name: a linear coordinate that has them is
    // written with the Stokes fields below.
    if (l.stokes.empty() && linear_kind(l.name) == "linear") return plain_linear_record(l);
    TableRecord r;
    if (!l.stokes.empty()) {
        // The axes field also makes complete_stokes leave the sub-record alone; without it the
        // plane names would be worked out anew from crval.
        r.set("axes", strings({"Stokes"}));
        r.set("pc", matrix({l.pc.empty() ? 1.0 : l.pc[0]}, 1, 1));
    }
    r.set("crval", doubles(l.crval));
    r.set("crpix", doubles(l.crpix));
    r.set("cdelt", doubles(l.cdelt));
    if (!l.stokes.empty()) r.set("stokes", strings(l.stokes));
    // What a spectral axis knows of itself; the rest is filled in as for
    // every spectral coordinate.
    if (linear_kind(l.name) == "spectral") {
        // Only known values are set, because complete_spectral fills in just the fields that are
        // absent. A rest frequency of 0 stands for none.
        if (!l.spectral_system.empty()) r.set("system", l.spectral_system);
        if (l.restfreq != 0) {
            r.set("restfreq", l.restfreq);
            r.set("restfreqs", doubles({l.restfreq}));
        }
    }
    return r;
}

std::vector<double> world_replace(const Coordinate& c) {
    if (const auto* d = std::get_if<Direction>(&c)) return {d->crval[0], d->crval[1]};
    return std::get<Linear>(c).crval;
}

// Adds the axis name, the matrix and the plane names to a stokes sub-record that has no axes
// field. The names follow from crval: its first value, rounded, is the first code, and its length
// is the number of names, so {-5} gives XX. Without numbers in crval the one name is I.
void complete_stokes(TableRecord& record) {
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (!record.desc.fields[i].name.starts_with("stokes")) continue;
        const TableRecord* found = record.values[i].if_<TableRecord>();
        if (!found || found->get("axes")) return;
        TableRecord sub = *found;
        std::vector<std::string> names = {"I"};
        if (auto c = numbers(sub, "crval"); c && !c->empty())
            names = stokes_letters(saturating_cast<std::int64_t>(std::round((*c)[0])), c->size());
        sub.set("axes", strings({"Stokes"}));
        sub.set("pc", matrix({1.0}, 1, 1));
        sub.set("stokes", strings(std::move(names)));
        record.set(record.desc.fields[i].name, std::move(sub));
        return;
    }
}

// Fills a spectral sub-record up in three stages: the wcs scalars, the defaults of absent fields,
// and the conversion frame. Fields already there are kept. The conversion has to come last, as it
// reads the system that set_absent may just have added.
void complete_spectral(TableRecord& record) {
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (!record.desc.fields[i].name.starts_with("spectral")) continue;
        const TableRecord* found = record.values[i].if_<TableRecord>();
        if (!found) return;
        TableRecord sub = *found;
        if (!sub.get("wcs")) {
            // Takes the first entry of a list, or the fallback where the list is missing, empty or
            // not numeric.
            auto first = [&](std::string_view name, double fallback) {
                auto v = numbers(sub, name);
                return v && !v->empty() ? v->front() : fallback;
            };
            TableRecord wcs;
            wcs.set("crval", first("crval", 1.415e9));
            wcs.set("crpix", first("crpix", 0.0));
            wcs.set("cdelt", first("cdelt", 1000.0));
            wcs.set("pc", 1.0);
            // The length is given because a string built from the literal alone would end at its
            // first NUL. The field holds 9 characters, FREQ and five NULs.
            wcs.set("ctype", std::string("FREQ\0\0\0\0\0", 9));
            sub.set("wcs", std::move(wcs));
        }
        auto set_absent = [&](std::string_view name, RecordValue value) {
            if (!sub.get(name)) sub.set(name, std::move(value));
        };
        set_absent("version", std::int32_t{2});
        set_absent("system", "LSRK");
        set_absent("restfreq", 0.0);
        set_absent("restfreqs", doubles({0.0}));
        set_absent("velType", std::int32_t{0});
        set_absent("nativeType", std::int32_t{0});
        set_absent("velUnit", "km/s");
        set_absent("waveUnit", "mm");
        set_absent("formatUnit", "");
        set_absent("unit", "Hz");
        set_absent("name", "Frequency");
        if (!sub.get("conversion")) {
            TableRecord conversion;
            conversion.set("direction", measure("direction", "J2000",
                                                {{"m1", measure_value(1.5707963267948966, "rad")},
                                                 {"m0", measure_value(0.0, "rad")}}));
            conversion.set("position", measure("position", "ITRF",
                                               {{"m2", measure_value(0.0, "m")},
                                                {"m1", measure_value(0.0, "rad")},
                                                {"m0", measure_value(0.0, "rad")}}));
            conversion.set("epoch", measure("epoch", "LAST", {{"m0", measure_value(0.0, "d")}}));
            // The frame world values are given in: the axis's own, so that
            // nothing is converted on the way.
            const std::string* system = string_field(sub, "system");
            // A missing system was filled in above, so the fallback here serves only a field that
            // holds something other than a string.
            conversion.set("system", system ? *system : std::string("LSRK"));
            sub.set("conversion", std::move(conversion));
        }
        record.set(record.desc.fields[i].name, std::move(sub));
        return;
    }
}

}  // namespace

// ---------------------------------------------------------------- from_record

CoordinateSystem CoordinateSystem::from_record(const TableRecord& record, std::uint64_t naxes) {
    std::vector<Entry> entries;
    for (const RecordDescField& field : record.desc.fields) {
        const std::string_view name = field.name;
        for (std::string_view prefix : coordinate_prefixes) {
            // A bare prefix has no number and names no coordinate. A longer word such as
            // "linearity" passes this test but is turned away by field_index.
            if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
            auto index = field_index(name.substr(prefix.size()));
            if (!index) continue;
            // A field with a fitting name that is not a sub-record is passed over without an
            // error.
            if (const TableRecord* sub = record.get(name)->if_<TableRecord>())
                entries.push_back({*index, prefix, sub});
            break;
        }
    }
    // Orders by number, not by spelling, so linear10 comes after linear2. The stable sort keeps
    // the record's order for two kinds with the same number, such as direction1 and linear1.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.index < b.index; });

    CoordinateSystem cs;
    for (const Entry& e : entries) {
        const std::string name = fmt::format("{}{}", e.prefix, e.index);
        std::vector<std::uint64_t> map = pixel_map(record, e.index);
        if (e.prefix == "direction") {
            cs.coordinates.emplace_back(direction_from(name, *e.sub, map));
        } else {
            cs.coordinates.emplace_back(linear_from(name, *e.sub, std::move(map)));
        }
    }
    // The record is kept as it was stored, so that to_record can hand out fields the coordinates
    // do not hold, and set_field can write changes into it.
    cs.record = record;
    cs.naxes = naxes;
    return cs;
}

// ---------------------------------------------------------------- completed_record

TableRecord CoordinateSystem::completed_record(std::span<const Coordinate> coordinates) {
    TableRecord r;
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        const Coordinate& c = coordinates[k];
        if (const auto* d = std::get_if<Direction>(&c)) {
            r.set(record_name(c, k), direction_record(*d));
        } else {
            r.set(record_name(c, k), linear_record(std::get<Linear>(c)));
        }
        r.set(fmt::format("pixelmap{}", k), ints(pixel_axes(c)));
    }
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        const std::vector<std::uint64_t> axes = pixel_axes(coordinates[k]);
        r.set(fmt::format("worldmap{}", k), ints(axes));
        r.set(fmt::format("worldreplace{}", k), doubles(world_replace(coordinates[k])));
        r.set(fmt::format("pixelmap{}", k), ints(axes));
        r.set(fmt::format("pixelreplace{}", k), doubles(std::vector<double>(axes.size(), 0.0)));
    }
    r.set("telescope", "UNKNOWN");
    r.set("observer", "UNKNOWN");
    r.set("obsdate", measure("epoch", "UTC", {{"m0", measure_value(0.0, "d")}}));
    TableRecord pointing;
    pointing.set("value", doubles({0.0, 0.0}));
    pointing.set("initial", true);
    r.set("pointingcenter", std::move(pointing));
    r.set("telescopeposition", measure("position", "ITRF",
                                       {{"m0", measure_value(0.0, "rad")},
                                        {"m1", measure_value(0.0, "rad")},
                                        {"m2", measure_value(0.0, "m")}}));
    // Both look for the coordinates by field name in r, so they run after the sub-records are in
    // place.
    complete_stokes(r);
    complete_spectral(r);
    return r;
}

// ---------------------------------------------------------------- to_record

TableRecord CoordinateSystem::to_record() const {
    TableRecord r = record ? *record : completed_record(coordinates);
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        const Coordinate& c = coordinates[k];
        // A stored record has the coordinate under the coordinate's own name, a completed one
        // under its kind and position.
        const std::string name = record ? coordinate_name(c) : record_name(c, k);
        const RecordValue* v = r.get(name);
        const TableRecord* found = v ? v->if_<TableRecord>() : nullptr;
        if (!found) continue;
        // Casacore and NumPy number the axes in opposite order: with four axes, pixel axes 0 and 1
        // become 3 and 2, and {2, 3} once sorted. The sorted list no longer tells which of the two
        // was the longitude.
        std::vector<std::int64_t> numpy_axes;
        for (std::uint64_t a : pixel_axes(c))
            numpy_axes.push_back(static_cast<std::int64_t>(naxes) - 1 - saturating_cast<std::int64_t>(a));
        std::sort(numpy_axes.begin(), numpy_axes.end());
        // A copy is changed and put back, because found points into r and is read-only.
        TableRecord sub = *found;
        const auto n = static_cast<std::uint32_t>(numpy_axes.size());
        sub.set("_image_axes", ArrayValue{{n}, std::move(numpy_axes)});
        r.set(name, std::move(sub));
    }
    return r;
}

// ---------------------------------------------------------------- set_field

namespace {

// The keys serve for the lists of a sub-record and for the scalars of its wcs record alike.
std::string_view field_key(CoordinateSystem::Field f) {
    switch (f) {
        case CoordinateSystem::Field::Increment: return "cdelt";
        case CoordinateSystem::Field::ReferenceValue: return "crval";
        default: return "crpix";
    }
}

// The new values in a coordinate's stored sub-record: the top-level list
// where the sub-record has one, and the scalar of a spectral "wcs"
// sub-record, which casacore reads in place of the lists.
void store_field(TableRecord& sub, std::string_view key, const std::vector<double>& values) {
    // The list is written where it exists, or where there is no wcs in its place. A spectral
    // sub-record with both gets the new value in both, so that they stay equal.
    if (sub.get(key) || !sub.get("wcs")) sub.set(key, doubles(values));
    if (const RecordValue* w = sub.get("wcs"); w && w->if_<TableRecord>() && values.size() == 1) {
        TableRecord wcs = *w->if_<TableRecord>();
        wcs.set(key, values[0]);
        sub.set("wcs", std::move(wcs));
    }
}

}  // namespace

// Returns whether a value changed. values[k] belongs to coordinate k. Lists past the last
// coordinate are ignored, and so, without an error, is one that is empty or differs in length from
// the coordinate's own.
bool CoordinateSystem::set_field(Field field, std::span<const std::vector<double>> values) {
    bool any = false;
    const std::size_t n = std::min(values.size(), coordinates.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<double>& given = values[k];
        Coordinate& c = coordinates[k];
        // A view of the coordinate's own numbers, so the copy below writes straight into the
        // coordinate.
        std::span<double> stored;
        if (auto* d = std::get_if<Direction>(&c)) {
            stored = field == Field::Increment ? std::span<double>(d->cdelt)
                     : field == Field::ReferenceValue ? std::span<double>(d->crval)
                                                      : std::span<double>(d->crpix);
        } else {
            Linear& l = std::get<Linear>(c);
            stored = field == Field::Increment ? std::span<double>(l.cdelt)
                     : field == Field::ReferenceValue ? std::span<double>(l.crval)
                                                      : std::span<double>(l.crpix);
        }
        if (given.empty() || given.size() != stored.size()) continue;
        // NaN always counts as a change.
        bool differs = false;
        for (std::size_t i = 0; i < given.size(); ++i) differs = differs || !(stored[i] == given[i]);
        if (!differs) continue;
        std::copy(given.begin(), given.end(), stored.begin());
        any = true;
        // Without a stored record nothing more is needed, as to_record builds one from the
        // coordinates on each call.
        if (!record) continue;
        const std::string& name = coordinate_name(c);
        const RecordValue* v = record->get(name);
        const TableRecord* found = v ? v->if_<TableRecord>() : nullptr;
        if (!found) continue;
        TableRecord sub = *found;
        store_field(sub, field_key(field), given);
        record->set(name, std::move(sub));
    }
    return any;
}

}  // namespace vornakel::images
