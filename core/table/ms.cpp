/*
 * Builds the column descriptions of a MeasurementSet and its subtables from constant tables, and
 * turns them into table descriptions. Each table is first written out as JSON text in two forms,
 * complete and required only; the texts are made once and shared, and schema_desc parses the
 * matching one anew on each call. required_ms_desc hands out such a parsed result as it is.
 * default_ms_desc starts from the required main table, adjusts some keywords to casacore's types,
 * then merges the caller's columns and finally applies the data manager info. Errors from parsing
 * and from data manager info leave here as MsError.
 */
#include "core/table/ms.hpp"

#include <algorithm>
#include <cassert>
#include <span>

#include <fmt/format.h>

#include "core/storage/dminfo.hpp"
#include "core/storage/json.hpp"

namespace vornakel::ms {
namespace {

// The shape of a column's cells as the description dictionary states it.
enum class Dims : std::int8_t { Scalar, Fixed, Ndim, Any };
// The meaning of n depends on dims: for Fixed it is the length of the single axis, for Ndim the
// number of axes, for Any the -1 that is written out as "ndim". Scalar does not use it. So
// fixed(3) is a vector of three elements, while ndim(3) is a cube whose shape may differ from row
// to row.
struct Shape {
    Dims dims = Dims::Scalar;
    int n = 0;
};
constexpr Shape fixed(int n) { return {Dims::Fixed, n}; }  // direct, fixed shape [n]
constexpr Shape ndim(int n) { return {Dims::Ndim, n}; }    // n axes, shape per row
constexpr Shape any_ndim{Dims::Any, -1};                   // any number of axes

// A measure reference taken per row from another column; written as
// "MEASINFO" {"type", "VarRefCol", "TabRefTypes", "TabRefCodes"}.
constexpr std::string_view kFreqRefFromColumn = "frequency VarRefCol=MEAS_FREQ_REF";

// One column of the schema. The tables below mostly fill it by position, so the order of these
// members is part of their meaning: a new member belongs at the end, or every row needs checking.
// An empty units, measure or complete_keywords means that keyword is left out of the description,
// not written as empty.
struct Col {
    std::string_view name;
    std::string_view type;  // python-casacore valueType word
    std::string_view comment;
    Shape shape = {};
    // One entry per blank-separated word, so "m m m" gives three units and "s" gives one, whatever
    // the cell's shape is. A unit must therefore not contain a blank itself.
    std::string_view units = {};    // "QuantumUnits" entries, blank separated
    // Split at the first blank: "epoch UTC" is type "epoch" with reference "UTC". A reference
    // starting with "VarRefCol=" names a column that holds the reference for each row.
    std::string_view measure = {};  // "MEASINFO" as "type Ref"
    // Raw JSON members added to the keywords in the complete form only.
    std::string_view complete_keywords = {};
};

// Both spans point at the constant arrays below, so a table owns nothing. A column name may stand
// in just one of the two arrays, as the complete form writes both into the same JSON object, where
// a repeated name would be a repeated key. An empty extra means both forms have the same columns.
struct TableSpec {
    std::string_view name;
    std::span<const Col> required;
    std::span<const Col> extra;  // the complete form adds these after the required columns
};

// Comments follow the MeasurementSet definition 2.0 as the reference tables
// carry them (typos included), and are phrased here for the columns those
// tables do not show.

constexpr Col kAntenna[] = {
    {"OFFSET", "double", "Axes offset of mount to FEED REFERENCE point", fixed(3), "m m m", "position ITRF"},
    {"POSITION", "double", "Antenna X,Y,Z phase reference position", fixed(3), "m m m", "position ITRF"},
    {"TYPE", "string", "Antenna type (e.g. SPACE-BASED)"},
    {"DISH_DIAMETER", "double", "Physical diameter of dish", {}, "m"},
    {"FLAG_ROW", "boolean", "Flag for this row"},
    {"MOUNT", "string", "Mount type e.g. alt-az, equatorial, etc."},
    {"NAME", "string", "Antenna name, e.g. VLA22, CA03"},
    {"STATION", "string", "Station (antenna pad) name"},
};
// With any_ndim the complete form states "ndim":-1 for MEAN_ORBIT, leaving the number of axes
// open; the two columns after it have no shape and so are scalars.
constexpr Col kAntennaExtra[] = {
    {"MEAN_ORBIT", "double", "Mean Keplerian elements of the orbit of a space-borne antenna", any_ndim},
    {"ORBIT_ID", "int", "Index into the ORBIT table, for a space-borne antenna"},
    {"PHASED_ARRAY_ID", "int", "Index into the PHASED_ARRAY table"},
};

constexpr Col kDataDescription[] = {
    {"FLAG_ROW", "boolean", "Flag this row"},
    {"POLARIZATION_ID", "int", "Pointer to polarization table"},
    {"SPECTRAL_WINDOW_ID", "int", "Pointer to spectralwindow table"},
};
constexpr Col kDataDescriptionExtra[] = {
    {"LAG_ID", "int", "Index into the LAG table"},
};

constexpr Col kDoppler[] = {
    {"DOPPLER_ID", "int", "Identifier of this Doppler tracking entry"},
    {"SOURCE_ID", "int", "Index into the SOURCE table"},
    {"TRANSITION_ID", "int", "Index of the transition among those of the source"},
    {"VELDEF", "double", "Velocity definition of the Doppler shift", {}, "m/s", "doppler RADIO"},
};

// Array columns come first here and scalars after them. The order matters, since the JSON text
// lists the columns just as they stand in the array.
constexpr Col kFeed[] = {
    {"POSITION", "double", "Position of feed relative to feed reference position", fixed(3), "m m m", "position ITRF"},
    {"BEAM_OFFSET", "double", "Beam position offset (on sky but in antennareference frame)", ndim(2), "rad rad",
     "direction J2000"},
    {"POLARIZATION_TYPE", "string", "Type of polarization to which a given RECEPTOR responds", ndim(1)},
    {"POL_RESPONSE", "complex", "D-matrix i.e. leakage between two receptors", ndim(2)},
    {"RECEPTOR_ANGLE", "double", "The reference angle for polarization", ndim(1), "rad"},
    {"ANTENNA_ID", "int", "ID of antenna in this array"},
    {"BEAM_ID", "int", "Id for BEAM model"},
    {"FEED_ID", "int", "Feed id"},
    {"INTERVAL", "double", "Interval for which this set of parameters is accurate", {}, "s"},
    {"NUM_RECEPTORS", "int", "Number of receptors on this feed (probably 1 or 2)"},
    {"SPECTRAL_WINDOW_ID", "int", "ID for this spectral window setup"},
    {"TIME", "double", "Midpoint of time for which this set of parameters is accurate", {}, "s", "epoch UTC"},
};
constexpr Col kFeedExtra[] = {
    {"FOCUS_LENGTH", "double", "Focus length of the feed", {}, "m"},
    {"PHASED_FEED_ID", "int", "Index into the PHASED_FEED table"},
};

// The three directions are polynomials in time, so their cells have two axes and a shape per row
// instead of a fixed length of 2. "rad rad" gives the units of the two coordinates, not of every
// element.
constexpr Col kField[] = {
    {"DELAY_DIR", "double", "Direction of delay center (e.g. RA, DEC)as polynomial in time.", ndim(2), "rad rad",
     "direction J2000"},
    {"PHASE_DIR", "double", "Direction of phase center (e.g. RA, DEC).", ndim(2), "rad rad", "direction J2000"},
    {"REFERENCE_DIR", "double", "Direction of REFERENCE center (e.g. RA, DEC).as polynomial in time.", ndim(2),
     "rad rad", "direction J2000"},
    {"CODE", "string", "Special characteristics of field, e.g. Bandpass calibrator"},
    {"FLAG_ROW", "boolean", "Row Flag"},
    {"NAME", "string", "Name of this field"},
    {"NUM_POLY", "int", "Polynomial order of _DIR columns"},
    {"SOURCE_ID", "int", "Source id"},
    {"TIME", "double", "Time origin for direction and rate", {}, "s", "epoch UTC"},
};
constexpr Col kFieldExtra[] = {
    {"EPHEMERIS_ID", "int", "Index of the ephemeris of a moving source"},
};

constexpr Col kFlagCmd[] = {
    {"APPLIED", "boolean", "True if flag has been applied to main table"},
    {"COMMAND", "string", "Flagging command"},
    {"INTERVAL", "double", "Time interval for which this flag is valid", {}, "s"},
    {"LEVEL", "int", "Flag level - revision level "},
    {"REASON", "string", "Flag reason"},
    {"SEVERITY", "int", "Severity code (0-10) "},
    {"TIME", "double", "Midpoint of interval for which this flag is valid", {}, "s", "epoch UTC"},
    {"TYPE", "string", "Type of flag (FLAG or UNFLAG)"},
};

constexpr Col kFreqOffset[] = {
    {"ANTENNA1", "int", "ID of the first antenna"},
    {"ANTENNA2", "int", "ID of the second antenna"},
    {"FEED_ID", "int", "ID of the feed"},
    {"INTERVAL", "double", "Time interval for which this offset is valid", {}, "s"},
    {"OFFSET", "double", "Frequency offset", {}, "Hz"},
    {"SPECTRAL_WINDOW_ID", "int", "ID of the spectral window"},
    {"TIME", "double", "Midpoint of the time interval", {}, "s", "epoch UTC"},
};

// No extra columns go with this table, so its complete and required descriptions have the same
// text.
constexpr Col kHistory[] = {
    {"APP_PARAMS", "string", "Application parameters", ndim(1)},
    {"CLI_COMMAND", "string", "CLI command sequence", ndim(1)},
    {"APPLICATION", "string", "Application name"},
    {"MESSAGE", "string", "Log message"},
    {"OBJECT_ID", "int", "Originating ObjectID"},
    {"OBSERVATION_ID", "int", "Observation id (index in OBSERVATION table)"},
    {"ORIGIN", "string", "(Source code) origin from which message originated"},
    {"PRIORITY", "string", "Message priority"},
    {"TIME", "double", "Timestamp of message", {}, "s", "epoch UTC"},
};

// The required form has no visibility column at all: DATA, FLOAT_DATA and their kin are in
// kMainExtra, and a caller who wants one with the default description passes it in. FLAG_CATEGORY
// names its members because it skips units and measure to reach complete_keywords.
constexpr Col kMain[] = {
    {"UVW", "double", "Vector with uvw coordinates (in meters)", fixed(3), "m m m", "uvw ITRF"},
    {"FLAG", "boolean", "The data flags, array of bools with same shape as data", ndim(2)},
    {.name = "FLAG_CATEGORY",
     .type = "boolean",
     .comment = "The flag category, NUM_CAT flags for each datum",
     .shape = ndim(3),
     .complete_keywords = R"("CATEGORY":[])"},
    {"WEIGHT", "float", "Weight for each polarization spectrum", ndim(1)},
    {"SIGMA", "float", "Estimated rms noise for channel with unity bandpass response", ndim(1)},
    {"ANTENNA1", "int", "ID of first antenna in interferometer"},
    {"ANTENNA2", "int", "ID of second antenna in interferometer"},
    {"ARRAY_ID", "int", "ID of array or subarray"},
    {"DATA_DESC_ID", "int", "The data description table index"},
    {"EXPOSURE", "double", "The effective integration time", {}, "s"},
    {"FEED1", "int", "The feed index for ANTENNA1"},
    {"FEED2", "int", "The feed index for ANTENNA2"},
    {"FIELD_ID", "int", "Unique id for this pointing"},
    {"FLAG_ROW", "boolean", "Row flag - flag all data in this row if True"},
    {"INTERVAL", "double", "The sampling interval", {}, "s"},
    {"OBSERVATION_ID", "int", "ID for this observation, index in OBSERVATION table"},
    {"PROCESSOR_ID", "int", "Id for backend processor, index in PROCESSOR table"},
    {"SCAN_NUMBER", "int", "Sequential scan number from on-line system"},
    {"STATE_ID", "int", "ID for this observing state"},
    {"TIME", "double", "Modified Julian Day", {}, "s", "epoch UTC"},
    {"TIME_CENTROID", "double", "Modified Julian Day", {}, "s", "epoch UTC"},
};
// The data columns leave the number of axes open (-1), unlike FLAG with its two axes. UVW2 does
// the same although UVW is fixed at three elements, so nothing in its description limits its cells
// to three.
constexpr Col kMainExtra[] = {
    {"ANTENNA3", "int", "ID of the third antenna, for triple correlations"},
    {"BASELINE_REF", "boolean", "Reference antenna for this baseline, True for ANTENNA1"},
    {"CORRECTED_DATA", "complex", "The corrected data column", any_ndim},
    {"DATA", "complex", "The data column", any_ndim},
    {"FEED3", "int", "The feed index for ANTENNA3"},
    {"FLOAT_DATA", "float", "Floating point data, for single-dish observations", any_ndim},
    {"IMAGING_WEIGHT", "float", "Weight set by imaging task (e.g. uniform weighting)", any_ndim},
    {"LAG_DATA", "complex", "The lag data column", any_ndim},
    {"MODEL_DATA", "complex", "The model data column", any_ndim},
    {"PHASE_ID", "int", "Id for phase switching"},
    {"PULSAR_BIN", "int", "Pulsar pulse-phase bin for this data"},
    {"PULSAR_GATE_ID", "int", "Index into the pulsar gate table"},
    {"SIGMA_SPECTRUM", "float", "Estimated rms noise for each data point", any_ndim},
    {"TIME_EXTRA_PREC", "double", "Additional precision for TIME", {}, "s"},
    {"UVW2", "double", "uvw coordinates for the second pair of a triple correlation", any_ndim, "m m m", "uvw ITRF"},
    {"VIDEO_POINT", "complex", "Zero frequency point, needed for the transform to lag data", any_ndim},
    {"WEIGHT_SPECTRUM", "float", "Weight for each data point", any_ndim},
    {"CORRECTED_WEIGHT_SPECTRUM", "float", "Weight for each corrected data point", any_ndim},
};

// TIME_RANGE has two elements but one unit, so its "QuantumUnits" is ["s"] with a single entry.
constexpr Col kObservation[] = {
    {"TIME_RANGE", "double", "Start and end of observation", fixed(2), "s", "epoch UTC"},
    {"LOG", "string", "Observing log", ndim(1)},
    {"SCHEDULE", "string", "Observing schedule", ndim(1)},
    {"FLAG_ROW", "boolean", "Row flag"},
    {"OBSERVER", "string", "Name of observer(s)"},
    {"PROJECT", "string", "Project identification string"},
    {"RELEASE_DATE", "double", "Release date when data becomes public", {}, "s", "epoch UTC"},
    {"SCHEDULE_TYPE", "string", "Observing schedule type"},
    {"TELESCOPE_NAME", "string", "Telescope Name (e.g. WSRT, VLBA)"},
};

// TARGET is the one required column here with an open number of axes; DIRECTION, otherwise
// described alike, is held to two.
constexpr Col kPointing[] = {
    {"DIRECTION", "double", "Antenna pointing direction as polynomial in time", ndim(2), "rad rad",
     "direction J2000"},
    {"ANTENNA_ID", "int", "Antenna Id"},
    {"INTERVAL", "double", "Time interval", {}, "s"},
    {"NAME", "string", "Pointing position name"},
    {"NUM_POLY", "int", "Series order"},
    {"TARGET", "double", "target direction as polynomial in time", any_ndim, "rad rad", "direction J2000"},
    {"TIME", "double", "Time interval midpoint", {}, "s", "epoch UTC"},
    {"TIME_ORIGIN", "double", "Time origin for direction", {}, "s", "epoch UTC"},
    {"TRACKING", "boolean", "Tracking flag - True if on position"},
};
constexpr Col kPointingExtra[] = {
    {"ENCODER", "double", "Encoder values of the antenna axes", any_ndim, "rad rad", "direction J2000"},
    {"ON_SOURCE", "boolean", "True when the antenna is on source"},
    {"OVER_THE_TOP", "boolean", "True when the antenna points over the top"},
    {"POINTING_MODEL_ID", "int", "Index of the pointing model in use"},
    {"POINTING_OFFSET", "double", "Offset from the commanded pointing direction", any_ndim, "rad rad",
     "direction J2000"},
    {"SOURCE_OFFSET", "double", "Commanded offset from the source direction", any_ndim, "rad rad",
     "direction J2000"},
};

constexpr Col kPolarization[] = {
    {"CORR_TYPE", "int", "The polarization type for each correlation product, as a Stokes enum.", ndim(1)},
    {"CORR_PRODUCT", "int", "Indices describing receptors of feed going into correlation", ndim(2)},
    {"FLAG_ROW", "boolean", "Row flag"},
    {"NUM_CORR", "int", "Number of correlation products"},
};

constexpr Col kProcessor[] = {
    {"FLAG_ROW", "boolean", "Row flag"},
    {"MODE_ID", "int", "Processor mode id"},
    {"TYPE", "string", "Processor type"},
    {"TYPE_ID", "int", "Processor type id"},
    {"SUB_TYPE", "string", "Processor sub type"},
};
constexpr Col kProcessorExtra[] = {
    {"PASS_ID", "int", "Index of the processing pass"},
};

// DIRECTION states a unit for each of its two elements, PROPER_MOTION a single "rad/s" for both.
// Both are direct columns of shape [2].
constexpr Col kSource[] = {
    {"DIRECTION", "double", "Direction of the source (e.g. RA, DEC)", fixed(2), "rad rad", "direction J2000"},
    {"PROPER_MOTION", "double", "Proper motion of the source", fixed(2), "rad/s"},
    {"CALIBRATION_GROUP", "int", "Calibration group number"},
    {"CODE", "string", "Special characteristics of the source"},
    {"INTERVAL", "double", "Interval of time for which this entry is valid", {}, "s"},
    {"NAME", "string", "Name of the source"},
    {"NUM_LINES", "int", "Number of spectral lines"},
    {"SOURCE_ID", "int", "Source id"},
    {"SPECTRAL_WINDOW_ID", "int", "ID of the spectral window"},
    {"TIME", "double", "Midpoint of the time interval", {}, "s", "epoch UTC"},
};
// SOURCE_MODEL has the value type "record" and no shape, so it gets no "ndim" and is written like
// a scalar column.
constexpr Col kSourceExtra[] = {
    {"POSITION", "double", "Position of the source, for a near-field object", any_ndim, "m m m", "position ITRF"},
    {"PULSAR_ID", "int", "Index into the PULSAR table"},
    {"REST_FREQUENCY", "double", "Rest frequency of each transition", any_ndim, "Hz", "frequency LSRK"},
    {"SOURCE_MODEL", "record", "Component model of the source"},
    {"SYSVEL", "double", "Systemic velocity for each transition", any_ndim, "m/s", "radialvelocity LSRK"},
    {"TRANSITION", "string", "Name of each transition", any_ndim},
};

// CHAN_FREQ and REF_FREQUENCY take their frequency reference per row from MEAS_FREQ_REF, which
// must therefore stay in this table under that very name. These two are the only columns of the
// schema whose "MEASINFO" carries the lists of reference types and codes.
constexpr Col kSpectralWindow[] = {
    {"MEAS_FREQ_REF", "int", "Frequency Measure reference"},
    {"CHAN_FREQ", "double", "Center frequencies for each channel in the data matrix", ndim(1), "Hz",
     kFreqRefFromColumn},
    {"REF_FREQUENCY", "double", "The reference frequency", {}, "Hz", kFreqRefFromColumn},
    {"CHAN_WIDTH", "double", "Channel width for each channel", ndim(1), "Hz"},
    {"EFFECTIVE_BW", "double", "Effective noise bandwidth of each channel", ndim(1), "Hz"},
    {"RESOLUTION", "double", "The effective noise bandwidth for each channel", ndim(1), "Hz"},
    {"FLAG_ROW", "boolean", "Row flag"},
    {"FREQ_GROUP", "int", "Frequency group"},
    {"FREQ_GROUP_NAME", "string", "Frequency group name"},
    {"IF_CONV_CHAIN", "int", "The IF conversion chain number"},
    {"NAME", "string", "Spectral window name"},
    {"NET_SIDEBAND", "int", "Net sideband"},
    {"NUM_CHAN", "int", "Number of spectral channels"},
    {"TOTAL_BANDWIDTH", "double", "The total bandwidth for this window", {}, "Hz"},
};
constexpr Col kSpectralWindowExtra[] = {
    {"ASSOC_NATURE", "string", "Nature of the association with other spectral windows", any_ndim},
    {"ASSOC_SPW_ID", "int", "IDs of the associated spectral windows", any_ndim},
    {"BBC_NO", "int", "Baseband converter number"},
    {"BBC_SIDEBAND", "int", "Baseband converter sideband"},
    {"DOPPLER_ID", "int", "Index into the DOPPLER table"},
    {"RECEIVER_ID", "int", "Index of the receiver"},
};

constexpr Col kState[] = {
    {"CAL", "double", "Noise calibration temperature", {}, "K"},
    {"FLAG_ROW", "boolean", "Row flag"},
    {"LOAD", "double", "Load temperature", {}, "K"},
    {"OBS_MODE", "string", "Observing mode, e.g., OFF_SPECTRUM"},
    {"REF", "boolean", "True for a reference observation"},
    {"SIG", "boolean", "True for a source observation"},
    {"SUB_SCAN", "int", "Sub scan number, relative to scan number"},
};

constexpr Col kSyscal[] = {
    {"ANTENNA_ID", "int", "ID of the antenna"},
    {"FEED_ID", "int", "ID of the feed"},
    {"INTERVAL", "double", "Interval for which these values are valid", {}, "s"},
    {"SPECTRAL_WINDOW_ID", "int", "ID of the spectral window"},
    {"TIME", "double", "Midpoint of the time interval", {}, "s", "epoch UTC"},
};
// Every quantity that has a per-receptor value comes with one scalar flag column; the _SPECTRUM
// columns have no flag of their own.
constexpr Col kSyscalExtra[] = {
    {"PHASE_DIFF", "float", "Phase difference between the receptors", {}, "rad"},
    {"PHASE_DIFF_FLAG", "boolean", "Flag for PHASE_DIFF"},
    {"TANT", "float", "Antenna temperature for each receptor", any_ndim, "K"},
    {"TANT_FLAG", "boolean", "Flag for TANT"},
    {"TANT_SPECTRUM", "float", "Antenna temperature for each receptor and channel", any_ndim, "K"},
    {"TANT_TSYS", "float", "Ratio of antenna to system temperature for each receptor", any_ndim},
    {"TANT_TSYS_FLAG", "boolean", "Flag for TANT_TSYS"},
    {"TANT_TSYS_SPECTRUM", "float", "Ratio of antenna to system temperature for each receptor and channel",
     any_ndim},
    {"TCAL", "float", "Calibration temperature for each receptor", any_ndim, "K"},
    {"TCAL_FLAG", "boolean", "Flag for TCAL"},
    {"TCAL_SPECTRUM", "float", "Calibration temperature for each receptor and channel", any_ndim, "K"},
    {"TRX", "float", "Receiver temperature for each receptor", any_ndim, "K"},
    {"TRX_FLAG", "boolean", "Flag for TRX"},
    {"TRX_SPECTRUM", "float", "Receiver temperature for each receptor and channel", any_ndim, "K"},
    {"TSKY", "float", "Sky temperature for each receptor", any_ndim, "K"},
    {"TSKY_FLAG", "boolean", "Flag for TSKY"},
    {"TSKY_SPECTRUM", "float", "Sky temperature for each receptor and channel", any_ndim, "K"},
    {"TSYS", "float", "System temperature for each receptor", any_ndim, "K"},
    {"TSYS_FLAG", "boolean", "Flag for TSYS"},
    {"TSYS_SPECTRUM", "float", "System temperature for each receptor and channel", any_ndim, "K"},
};

constexpr Col kWeather[] = {
    {"ANTENNA_ID", "int", "ID of the antenna, -1 for the whole array"},
    {"INTERVAL", "double", "Interval for which these values are valid", {}, "s"},
    {"TIME", "double", "Midpoint of the time interval", {}, "s", "epoch UTC"},
};
// All of these are scalars, each measured value followed by its boolean flag. Units such as "m-2"
// and "%" go into the JSON text unchanged.
constexpr Col kWeatherExtra[] = {
    {"DEW_POINT", "float", "Dew point", {}, "K"},
    {"DEW_POINT_FLAG", "boolean", "Flag for DEW_POINT"},
    {"H2O", "float", "Average column density of water vapour", {}, "m-2"},
    {"H2O_FLAG", "boolean", "Flag for H2O"},
    {"IONOS_ELECTRON", "float", "Average column density of ionospheric electrons", {}, "m-2"},
    {"IONOS_ELECTRON_FLAG", "boolean", "Flag for IONOS_ELECTRON"},
    {"PRESSURE", "float", "Ambient atmospheric pressure", {}, "hPa"},
    {"PRESSURE_FLAG", "boolean", "Flag for PRESSURE"},
    {"REL_HUMIDITY", "float", "Ambient relative humidity", {}, "%"},
    {"REL_HUMIDITY_FLAG", "boolean", "Flag for REL_HUMIDITY"},
    {"TEMPERATURE", "float", "Ambient air temperature", {}, "K"},
    {"TEMPERATURE_FLAG", "boolean", "Flag for TEMPERATURE"},
    {"WIND_DIRECTION", "float", "Wind direction", {}, "rad"},
    {"WIND_DIRECTION_FLAG", "boolean", "Flag for WIND_DIRECTION"},
    {"WIND_SPEED", "float", "Wind speed", {}, "m/s"},
    {"WIND_SPEED_FLAG", "boolean", "Flag for WIND_SPEED"},
};

// Alphabetical by name: the order of each half of the descriptor table.
constexpr TableSpec kTables[] = {
    {"ANTENNA", kAntenna, kAntennaExtra},
    {"DATA_DESCRIPTION", kDataDescription, kDataDescriptionExtra},
    {"DOPPLER", kDoppler, {}},
    {"FEED", kFeed, kFeedExtra},
    {"FIELD", kField, kFieldExtra},
    {"FLAG_CMD", kFlagCmd, {}},
    {"FREQ_OFFSET", kFreqOffset, {}},
    {"HISTORY", kHistory, {}},
    {"MS", kMain, kMainExtra},
    {"OBSERVATION", kObservation, {}},
    {"POINTING", kPointing, kPointingExtra},
    {"POLARIZATION", kPolarization, {}},
    {"PROCESSOR", kProcessor, kProcessorExtra},
    {"SOURCE", kSource, kSourceExtra},
    {"SPECTRAL_WINDOW", kSpectralWindow, kSpectralWindowExtra},
    {"STATE", kState, {}},
    {"SYSCAL", kSyscal, kSyscalExtra},
    {"WEATHER", kWeather, kWeatherExtra},
};

// The texts above are plain ASCII without control characters, so quoting
// needs only the two JSON escapes.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        assert(static_cast<unsigned char>(c) >= 0x20);
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Appends "a","b",... for the blank-separated words of `words`.
void append_word_list(std::string& out, std::string_view words) {
    bool first = true;
    while (!words.empty()) {
        // For the last word find gives npos, and substr(0, npos) then takes all that is left. "rad
        // rad" runs twice: end is 3, "rad" is written and "rad" remains; then end is npos, a comma
        // and "rad" are written and words becomes empty. Two blanks in a row would yield an empty
        // entry, so words are parted by exactly one.
        auto end = words.find(' ');
        if (!first) out += ',';
        append_quoted(out, words.substr(0, end));
        first = false;
        words = end == std::string_view::npos ? std::string_view{} : words.substr(end + 1);
    }
}

// Writes the "MEASINFO" member, without a comma before or after it; the caller sets those. The
// measure must hold a blank between type and reference. "position ITRF" becomes
// {"type":"position","Ref":"ITRF"}, while "frequency VarRefCol=MEAS_FREQ_REF" drops the ten
// characters of the prefix and names MEAS_FREQ_REF as "VarRefCol".
void append_measinfo(std::string& out, std::string_view measure) {
    auto blank = measure.find(' ');
    assert(blank != std::string_view::npos);
    std::string_view type = measure.substr(0, blank);
    std::string_view ref = measure.substr(blank + 1);
    out += R"("MEASINFO":{"type":)";
    append_quoted(out, type);
    constexpr std::string_view var_prefix = "VarRefCol=";
    if (ref.starts_with(var_prefix)) {
        out += R"(,"VarRefCol":)";
        append_quoted(out, ref.substr(var_prefix.size()));
        // The two lists are parallel, ten entries each: the code at position i belongs to the type
        // at position i. They count up from REST = 0 to CMB = 8, but Undefined is 64, so a code is
        // not always a position. Both lists must change together.
        out += R"(,"TabRefTypes":["REST","LSRK","LSRD","BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"])";
        out += R"(,"TabRefCodes":[0,1,2,3,4,5,6,7,8,64])";
    } else {
        out += R"(,"Ref":)";
        append_quoted(out, ref);
    }
    out += '}';
}

// Appends one "NAME":{...} member without a trailing comma. Both forms of a table differ within a
// column only by complete_keywords; all other members are the same for either value of complete.
void append_column(std::string& out, const Col& col, bool complete) {
    append_quoted(out, col.name);
    out += R"(:{"valueType":)";
    append_quoted(out, col.type);
    out += R"(,"dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan")";
    // Option 5 goes with direct, fixed-shape columns only; scalars and arrays with a shape per row
    // both get 0 and are told apart by "ndim" below.
    out += fmt::format(R"(,"option":{},"maxlen":0,"comment":)", col.shape.dims == Dims::Fixed ? 5 : 0);
    append_quoted(out, col.comment);
    if (col.shape.dims != Dims::Scalar) {
        // A fixed column always has one axis, as its n is a length. So fixed(3) gives
        // "ndim":1,"shape":[3], ndim(2) gives "ndim":2 and no shape, and any_ndim gives "ndim":-1.
        // Scalars skip the whole block, since the presence of "ndim" is what marks an array
        // column.
        out += fmt::format(R"(,"ndim":{})", col.shape.dims == Dims::Fixed ? 1 : col.shape.n);
        if (col.shape.dims == Dims::Fixed) out += fmt::format(R"(,"shape":[{}])", col.shape.n);
        out += R"(,"_c_order":true)";
    }
    out += R"(,"keywords":{)";
    // Counts the keyword members written so far, just to place commas. The tests below look at the
    // count before raising it, so the first member present gets no comma, whichever it is:
    // FLAG_CATEGORY has neither units nor measure, and its raw member then follows the opening
    // brace directly.
    std::size_t members = 0;
    if (!col.units.empty()) {
        out += R"("QuantumUnits":[)";
        append_word_list(out, col.units);
        out += ']';
        ++members;
    }
    if (!col.measure.empty()) {
        if (members++) out += ',';
        append_measinfo(out, col.measure);
    }
    if (complete && !col.complete_keywords.empty()) {
        if (members++) out += ',';
        // Copied in without quoting or checks, so the constant must be one or more whole JSON
        // members with no comma at either end.
        out += col.complete_keywords;
    }
    out += "}}";
}

// Builds the JSON object of one table, a column per line. Each column can end in a comma without
// regard to being the last, because the three underscore members always follow.
std::string description_text(const TableSpec& table, bool complete) {
    std::string out = "{\n";
    for (const Col& col : table.required) {
        append_column(out, col, complete);
        out += ",\n";
    }
    if (complete) {
        for (const Col& col : table.extra) {
            append_column(out, col, complete);
            out += ",\n";
        }
    }
    out += R"("_define_hypercolumn_":{},)";
    out += '\n';
    // Only the main table has a version keyword, and it has it in both forms. Written as 2.0 it is
    // meant to be read as a floating-point number; as_casacore_writes_them later narrows a double
    // found there to float.
    out += table.name == "MS" ? R"("_keywords_":{"MS_VERSION":2.0},)" : R"("_keywords_":{},)";
    out += '\n';
    // The last brace of the text closes the object opened at the top; the two before it are the
    // empty private keywords.
    out += R"("_private_keywords_":{}})";
    return out;
}

std::vector<Descriptor> build_descriptors() {
    std::vector<Descriptor> out;
    out.reserve(2 * std::size(kTables));
    // All complete descriptors come first, then all required ones, each half in the order of
    // kTables. The 18 tables give 36 entries, which is the size reserved above.
    for (bool complete : {true, false})
        for (const TableSpec& table : kTables) out.push_back({table.name, complete, description_text(table, complete)});
    return out;
}

}  // namespace

const std::vector<Descriptor>& descriptors() {
    // Built on the first call and kept until the program ends, so the reference stays valid and
    // later calls cost nothing. The language makes this initialization run once even when several
    // threads arrive together.
    static const std::vector<Descriptor> table = build_descriptors();
    return table;
}

// Finds the descriptor by exact, case-sensitive name and form, and parses its text on every call.
// The caller thus gets a description of its own to change, and the shared texts stay as they are.
TableDesc schema_desc(std::string_view name, bool complete) {
    for (const Descriptor& d : descriptors()) {
        if (d.name != name || d.complete != complete) continue;
        try {
            return TableDesc::from_desc_json(d.text);
        } catch (const TableDescError& e) {
            // Wraps the parser's error so that callers have a single error type to catch.
            throw MsError::table_desc(e);
        }
    }
    throw MsError::schema_unreadable(name);
}

// Without a name, or with "main" in any mix of cases, this gives the main table, which the schema
// calls "MS". Other names go on unchanged and must match exactly: "MAIN" works, but "antenna" and
// an empty name end in the schema_unreadable error. The keywords keep the types the schema text
// gives them, as as_casacore_writes_them is not applied here.
TableDesc required_ms_desc(std::optional<std::string_view> name) {
    auto is_main = [](std::string_view n) {
        constexpr std::string_view main = "main";
        if (n.size() != main.size()) return false;
        for (std::size_t i = 0; i < n.size(); ++i) {
            char c = n[i];
            // Lowers ASCII letters by hand, which keeps the comparison independent of the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != main[i]) return false;
        }
        return true;
    };
    if (!name || is_main(*name)) return schema_desc("MS", false);
    return schema_desc(*name, false);
}

// No text gives no record, which is not the same as a text holding an empty object: that gives a
// record without fields. A text that cannot be read throws.
std::optional<TableRecord> desc_record(std::optional<std::string_view> desc_json) {
    if (!desc_json) return std::nullopt;
    try {
        return parse_json_record(*desc_json);
    } catch (const RecordError& e) {
        throw MsError::record(e);
    }
}

TableDesc default_ms_desc(std::optional<std::string_view> desc_json, const std::optional<TableRecord>& dminfo) {
    const std::optional<TableRecord> extra = desc_record(desc_json);
    // The overload below takes a pointer, null when the caller gave no columns. The record lives
    // in this function's local and outlasts the call.
    return default_ms_desc(extra ? &*extra : nullptr, dminfo);
}

TableDesc default_ms_desc(const TableRecord* extra, const std::optional<TableRecord>& dminfo) {
    TableDesc desc = schema_desc("MS", false);
    // casacore's MeasurementSet names the flag categories of FLAG_CATEGORY,
    // none at first.
    for (ColumnDesc& c : desc.columns)
        if (c.name == "FLAG_CATEGORY") c.keywords.set("CATEGORY", ArrayValue{{0}, std::vector<std::string>{}});
    // Comes before the caller's columns are merged, so those keep the keyword types they were
    // given; only the built-in ones are adjusted.
    as_casacore_writes_them(desc);
    if (extra) {
        for (std::size_t i = 0; i < extra->size(); ++i) {
            // Field names and values are separate lists of the record, matched by position.
            const std::string& name = extra->desc.fields[i].name;
            if (name.starts_with('_')) continue;  // _keywords_, _define_hypercolumn_ and the like
            ColumnDesc col;
            try {
                col = column_from_desc_dict(name, extra->values[i]);
            } catch (const TableDescError& e) {
                throw MsError::table_desc(e);
            }
            // A caller's column of a known name replaces the built-in one whole, keywords
            // included, and keeps its place; a new one goes to the end. Passing UVW and DATA swaps
            // the first column and adds DATA after the last. The search also covers columns
            // appended earlier in this loop.
            auto same = std::find_if(desc.columns.begin(), desc.columns.end(),
                                     [&](const ColumnDesc& c) { return c.name == name; });
            if (same != desc.columns.end())
                *same = std::move(col);
            else
                desc.columns.push_back(std::move(col));
        }
    }
    // Last on purpose: the data manager info has to see the final list, with the caller's columns
    // in it.
    if (dminfo) {
        try {
            apply_dminfo(*dminfo, desc.columns);
        } catch (const DmInfoError& e) {
            throw MsError::dm_info(e);
        }
    }
    return desc;
}

// Changes the description in place: a double MS_VERSION becomes a float, and signed 32-bit
// "TabRefCodes" become unsigned. Keywords that are absent or of another type are left alone, so
// codes already converted are not touched again.
void as_casacore_writes_them(TableDesc& desc) {
    if (const RecordValue* v = desc.keywords.get("MS_VERSION"))
        if (const auto* d = v->if_<double>()) desc.keywords.set("MS_VERSION", static_cast<float>(*d));
    for (ColumnDesc& c : desc.columns) {
        // Each step yields null when the one before did or when the type differs, so a single test
        // of ints at the end covers every way a column can lack such codes.
        RecordValue* info = c.keywords.get("MEASINFO");
        TableRecord* measinfo = info ? info->if_<TableRecord>() : nullptr;
        const RecordValue* codes = measinfo ? measinfo->get("TabRefCodes") : nullptr;
        const ArrayValue* a = codes ? codes->if_<ArrayValue>() : nullptr;
        const auto* ints = a ? std::get_if<std::vector<std::int32_t>>(&a->data) : nullptr;
        if (!ints) continue;
        // The new array is complete before the set below, because a and ints point into the record
        // that the set changes. Shape and order of the codes stay the same; only the element type
        // differs.
        ArrayValue unsigned_codes{a->shape, std::vector<std::uint32_t>(ints->begin(), ints->end())};
        measinfo->set("TabRefCodes", std::move(unsigned_codes));
        // The column's keyword set describes the sub-record it holds.
        c.keywords.set("MEASINFO", TableRecord(*measinfo));
    }
}

// Makes the error for a table name and form that have no descriptor. The name goes into the
// message and also into the table member as a string of its own, so the error does not depend on
// the caller's view.
MsError MsError::schema_unreadable(std::string_view table) {
    MsError e(Kind::SchemaUnreadable,
              fmt::format("descriptor for {} could not be read from the vendored schema", table));
    e.table = std::string(table);
    return e;
}

}  // namespace vornakel::ms
