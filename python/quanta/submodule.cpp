// vornakel.quanta: the Quantity class, its functions and the constants,
// prefixes and units dictionaries.

#include <string_view>

#include "python/binding/errors.hpp"
#include "python/binding/module.hpp"
#include "python/binding/text.hpp"
#include "python/quanta/functions.hpp"
#include "python/quanta/quantity_class.hpp"
#include "python/submodules.hpp"

namespace vornakel::py {

namespace {

struct Constant {
    const char* name;
    double value;
    std::string_view unit;
};

// The unit texts reach Quantity::make only when constants_dict runs, so the compiler does not
// check them. The order of the rows becomes the order of the dict.
constexpr Constant constants[] = {
    {"pi", 3.141592653589793, ""},
    {"ee", 2.718281828459045, ""},
    {"c", 299792458, "m/s"},
    {"G", 6.67408e-11, "m3/(kg.s2)"},
    {"h", 6.62607015e-34, "J.s"},
    {"k", 1.380649e-23, "J/K"},
    {"NA", 6.02214076e+23, "mol-1"},
    {"R", 8.314462618, "J/(mol.K)"},
    {"e", 1.602176634e-19, "C"},
    {"me", 9.1093837015e-31, "kg"},
    {"mp", 1.67262192369e-27, "kg"},
    {"mu0", 1.25663706212e-06, "N/A2"},
    {"eps0", 8.8541878128e-12, "F/m"},
};

// Holds only the wording. The factor and the dimensions are looked up in unit_table() by name, so
// the spelling must match a row there exactly.
struct UnitEntry {
    const char* name;  // a row of the unit table
    const char* description;
};

constexpr UnitEntry unit_entries[] = {
    {"m", "metre"},
    {"km", "kilometer"},
    {"cm", "centimeter"},
    {"mm", "millimeter"},
    {"um", "micrometer"},
    {"nm", "nanometer"},
    {"pc", "parsec"},
    {"kpc", "kpc"},
    {"Mpc", "Mpc"},
    {"au", "astronomical unit"},
    {"ly", "light year"},
    {"kg", "kilogram"},
    {"g", "gram"},
    {"t", "tonne"},
    {"s", "second"},
    {"min", "minute"},
    {"h", "hour"},
    {"d", "day"},
    {"yr", "year"},
    {"Hz", "hertz"},
    {"N", "newton"},
    {"J", "joule"},
    {"W", "watt"},
    {"Pa", "pascal"},
    {"T", "tesla"},
    {"V", "volt"},
    {"Wb", "weber"},
    {"Jy", "jansky"},
    {"rad", "radian"},
    {"deg", "degree"},
    {"arcmin", "arcmin"},
    {"arcsec", "arcsecond"},
    {"mas", "milliarcsecond"},
    {"K", "kelvin"},
    {"A", "ampere"},
    {"mol", "mole"},
    {"cd", "candela"},
    {"%", "percent"},
};

// PyDict_SetItem takes references of its own, so the temporary key and `value` can both be dropped
// on return.
void set_entry(PyObject* dict, std::string_view key, Ref value) {
    if (PyDict_SetItem(dict, make_str(key).get(), value.get()) < 0) throw_python_error();
}

// PyList_SET_ITEM takes over the reference it is given, hence the release() calls; a plain get()
// would leave the list and the Ref both owning the same reference.
Ref pair(std::string_view text, Ref quantity) {
    Ref list = Ref::check(PyList_New(2));
    PyList_SET_ITEM(list.get(), 0, make_str(text).release());
    PyList_SET_ITEM(list.get(), 1, quantity.release());
    return list;
}

Ref constants_dict() {
    Ref d = Ref::check(PyDict_New());
    for (const Constant& c : constants) set_entry(d.get(), c.name, wrap_quantity(Quantity::make(c.unit, c.value)));
    return d;
}

Ref prefixes_dict() {
    Ref d = Ref::check(PyDict_New());
    for (const PrefixRow& p : prefix_table())
        set_entry(d.get(), p.symbol, pair(p.name, wrap_quantity(Quantity{Unit{}, p.factor})));
    return d;
}

// Each unit as its factor in the canonical SI unit of its exponents.
Ref units_dict() {
    Ref d = Ref::check(PyDict_New());
    for (const UnitEntry& entry : unit_entries) {
        // An entry without a matching row is left out of the dict and raises no error.
        for (const UnitRow& row : unit_table()) {
            if (row.name != entry.name) continue;
            // The factor becomes the value and the dimensions become the unit, so km is stored as
            // 1000 in metres, beside its description.
            Quantity q = Quantity::make(Unit::canonical_string(row.dims), row.factor);
            set_entry(d.get(), row.name, pair(entry.description, wrap_quantity(std::move(q))));
            break;
        }
    }
    return d;
}

}  // namespace

// The class has to be added first, because the three dictionaries are filled through
// wrap_quantity, which throws until the class exists. Attaching comes last, so if an earlier step
// throws, this call never attaches a partly filled module to the parent.
void quanta_submodule(PyObject* parent) {
    Ref module = new_module("vornakel.quanta",
                            "Quantities with units: the class Quantity, quantity() to make one from text or a\n"
                            "value and a unit, functions of quantities (sqrt, sin, ...), and the constants,\n"
                            "prefixes and units tables.");
    PyObject* m = module.get();
    add_quantity_class(m);
    add_quanta_functions(m);
    module_add(m, "constants", constants_dict());
    module_add(m, "prefixes", prefixes_dict());
    module_add(m, "units", units_dict());
    attach_submodule(parent, m);
}

}  // namespace vornakel::py
