"""vornakel.quanta: module contents, quantity(), the functions and the dicts."""
import datetime
import inspect
import math
import re
import sys

import pytest

import vornakel
from vornakel import quanta
from vornakel.quanta import Quantity, quantity

FUNCTIONS = {
    "quantity": "(value, unit=None)",
    "is_quantity": "(obj)",
    "near": "(a, b, prec=None)",
    "nearabs": "(a, b, prec)",
    "from_dict": "(d)",
    "pow": "(q, n)",
    "root": "(q, n)",
    "sqrt": "(q)",
    "abs": "(q)",
    "sin": "(q)",
    "cos": "(q)",
    "tan": "(q)",
    "asin": "(q)",
    "acos": "(q)",
    "atan": "(q)",
    "atan2": "(a, b)",
    "exp": "(q)",
    "log": "(q)",
    "log10": "(q)",
    "ceil": "(q)",
    "floor": "(q)",
}


def parts(q):
    return q.get_value(), q.get_unit()


def test_module_layout_and_signatures():
    assert quanta.__name__ == "vornakel.quanta"
    assert sys.modules["vornakel.quanta"] is vornakel.quanta
    assert quanta.__all__ == ["Quantity", *FUNCTIONS, "constants", "prefixes", "units"]
    for name, sig in FUNCTIONS.items():
        function = getattr(quanta, name)
        assert function.__text_signature__ == sig, name
        assert str(inspect.signature(function)) == sig, name
        assert function.__module__ == "vornakel.quanta"
    assert quanta.quantity.__doc__ == (
        'Build a `Quantity` from a value and unit, or from a combined string\n(`quantity("1.5Jy")`).'
    )
    assert quanta.exp.__doc__ == "`exp(q)` — dimensionless only."


def test_quantity_forms():
    cases = [
        (("1.5Jy",), (1.5, "Jy")),
        (("  -3 km/s ",), (-3, "km/s")),
        (("+2.5E3m",), (2500, "m")),
        (("5",), (5, "")),
        ((5, "m"), (5, "m")),
        ((True, "m"), (1, "m")),
        (("2000-01-01",), (51544, "d")),
        (("2000/01/01",), (51544, "d")),
        (("2000-01-01T12:00:00",), (51544.5, "d")),
        (("2000-01-01 12:00:00",), (51544.5, "d")),
        (("2000-01-01/06:00:00.5",), (51544.25 + 0.5 / 86400, "d")),
        ((" 2000-01-01 12:00:00:99 ",), (51544.5, "d")),
        (("2000-13-01",), (51910, "d")),
        (("2000-+1-01",), (51544, "d")),
    ]
    for args, expected in cases:
        q = quantity(*args)
        assert type(q) is Quantity
        assert parts(q) == expected, args
    assert parts(quantity(value="1", unit=None)) == (1, "")
    assert parts(quantity(unit="km", value=2)) == (2, "km")


def test_quantity_failures():
    class Number:
        def __float__(self):
            return 4.0

    assert parts(quantity(Number(), "s")) == (4.0, "s")
    cases = [
        ((5.0,), TypeError, "quantity: a unit is required"),
        ((Number(),), TypeError, "quantity: a unit is required"),
        (([1],), TypeError, "quantity: value must be a number or string"),
        (("5", "m"), TypeError, "quantity: value must be a number or string"),
        ((None, "m"), TypeError, "quantity: value must be a number or string"),
        ((5, 3), TypeError, "quantity: unit must be a string"),
        (("abc",), ValueError, 'invalid quantity string "abc"'),
        (('a"b\t',), ValueError, 'invalid quantity string "a\\"b\\t"'),
        (("1e- m",), ValueError, 'invalid quantity string "1e- m"'),
        (("5 furlong",), RuntimeError, 'unknown unit "furlong"'),
        ((5, "furlong"), RuntimeError, 'unknown unit "furlong"'),
        (("2000-01-01 12",), ValueError, 'invalid date string "2000-01-01 12"'),
        (("2000-01-01T12:",), ValueError, 'invalid date string "2000-01-01T12:"'),
        (("2000-01-01x",), ValueError, 'invalid date string "2000-01-01x"'),
        (("1 m99999999999",), RuntimeError, 'unit exponent out of range in "m99999999999"'),
        (("1 " + "(" * 100000 + "m",), RuntimeError, "unbalanced parentheses in unit"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as info:
            quantity(*args)
        assert str(info.value) == message, args


def test_signed_exponents_and_times_without_seconds():
    cases = [
        ("1e-3 m", (0.001, "m")),
        ("2.5e+2 s", (250, "s")),
        ("1.5E-3km", (0.0015, "km")),
        ("-4E+0 Jy", (-4, "Jy")),
        ("7e-1m/s", (0.7, "m/s")),
        ("2020-01-01T12:00", (58849.5, "d")),
        ("2020-01-01/12:00", (58849.5, "d")),
        ("2020-01-01 12:00", (58849.5, "d")),
        ("2020/01/01T06:30", (58849.0 + 6.5 / 24, "d")),
        ("2020-01-01T12:00:00", (58849.5, "d")),
    ]
    for text, expected in cases:
        assert parts(quantity(text)) == expected, text


def test_calendar_is_julian_before_the_reform():
    calendar = pytest.importorskip("_vornakel_testing").calendar
    assert quantity("1500-03-01").get_value() == -131008
    assert quantity("1582-10-04").get_value() == -100841
    assert quantity("1582-10-15").get_value() == -100840
    # Every day of 1500 to 1600, one after the other, there and back; the
    # Julian calendar has 1500-02-29, and 1582-10-05 to -14 never were.
    expected = quantity("1500-01-01").get_value()
    for year in range(1500, 1601):
        leap = year % 4 == 0 and (year < 1582 or year % 100 != 0 or year % 400 == 0)
        for month in range(1, 13):
            length = 29 if month == 2 and leap else 28 if month == 2 else 30 if month in (4, 6, 9, 11) else 31
            for day in range(1, length + 1):
                if (year, month) == (1582, 10) and 4 < day < 15:
                    continue
                mjd = quantity(f"{year:04}-{month:02}-{day:02}").get_value()
                assert mjd == expected, (year, month, day)
                assert calendar(mjd)[:3] == (year, month, day)
                expected += 1


def test_calendar_matches_datetime():
    calendar = pytest.importorskip("_vornakel_testing").calendar
    epoch = datetime.date(1858, 11, 17)
    day = datetime.date(1900, 1, 1)
    while day.year <= 2100:
        mjd = (day - epoch).days
        y, m, d, week = calendar(mjd + 0.75)
        assert (y, m, d) == (day.year, day.month, day.day)
        iso_year, iso_week, _ = day.isocalendar()
        assert week == (iso_week if iso_year == day.year else 0 if iso_year < day.year else 53), day
        # The date form of quantity() goes the other way.
        if day.day == 1 or day.month == 12:
            assert quantity(day.isoformat()).get_value() == mjd
        day += datetime.timedelta(days=1)


def test_near_and_nearabs():
    assert quanta.near(quantity(1, "km"), quantity(1000.00000000005, "m"))
    assert not quanta.near(quantity(1, "km"), quantity(1000.0000000002, "m"))
    assert not quanta.near(quantity(1, "km"), quantity(1, "s"))
    assert quanta.near(quantity(1, "km"), quantity(1001, "m"), prec=1e-2)
    assert quanta.near(quantity(1, "m"), quantity(1, "m"), 0)
    assert not quanta.near(quantity(math.nan, "m"), quantity(math.nan, "m"))
    assert quanta.nearabs(quantity(1, "m"), quantity(1.5, "s"), 1)
    assert not quanta.nearabs(quantity(1, "m"), quantity(2.5, "m"), prec=1)
    with pytest.raises(TypeError, match="prec"):
        quanta.near(quantity(1, "m"), quantity(1, "m"), "x")
    with pytest.raises(TypeError, match="prec"):
        quanta.nearabs(quantity(1, "m"), quantity(1, "m"), None)
    with pytest.raises(TypeError, match="^'float' object cannot be cast as 'Quantity'$"):
        quanta.near(1.0, quantity(1, "m"))


def test_from_dict():
    q = quanta.from_dict({"value": 2.5, "unit": "km", "other": 1})
    assert parts(q) == (2.5, "km")
    assert parts(quanta.from_dict(quantity(3, "s").to_dict())) == (3, "s")
    cases = [
        ({"unit": "m"}, ValueError, "from_dict: missing 'value'"),
        ({"value": 1}, ValueError, "from_dict: missing 'unit'"),
        ({"value": "1", "unit": "m"}, TypeError, "from_dict: 'value' must be a number"),
        ({"value": 1, "unit": 1}, TypeError, "from_dict: 'unit' must be a string"),
        ({"value": 1, "unit": "furlong"}, RuntimeError, 'unknown unit "furlong"'),
    ]
    for d, error, message in cases:
        with pytest.raises(error) as info:
            quanta.from_dict(d)
        assert str(info.value) == message
    with pytest.raises(TypeError, match="'d'"):
        quanta.from_dict([("value", 1)])


def test_pow_root_sqrt_abs():
    p = quanta.pow(quantity(3, "m"), 2)
    assert parts(p) == (9, "(m)2") and p.canonical() == "9 m2"
    assert parts(quanta.pow(quantity(2, ""), 3)) == (8, "()3")
    assert quanta.pow(quantity(2, "km"), -1).canonical() == "0.0005 m-1"
    assert parts(quanta.root(quantity(27, "m3"), 3)) == (pytest.approx(3), "m")
    assert parts(quanta.sqrt(quantity(4, "km2"))) == (pytest.approx(2000), "m")
    assert parts(quanta.root(quantity(16, "m4"), n=-2)) == (0.25, "m-2")
    assert parts(quanta.abs(quantity(-2, "km"))) == (2, "km")
    with pytest.raises(ValueError, match="^root: zero index$"):
        quanta.root("not even a quantity", 0)
    with pytest.raises(TypeError, match="'n'"):
        quanta.pow(quantity(1, "m"), 2.0)
    with pytest.raises(OverflowError):
        quanta.root(quantity(1, "m"), 2**64)
    # Exponents are 32-bit: n beyond that and products that leave it are refused.
    for call in (
        lambda: quanta.pow(quantity(1, "m"), 2**31),
        lambda: quanta.pow(quantity(1, ""), -(2**31) - 1),
        lambda: quanta.root(quantity(1, "m"), 2**40),
        lambda: quanta.pow(quantity(1, "m2"), 2**30),
        lambda: quanta.root(quanta.pow(quantity(1, "m"), -(2**31)), -1),
    ):
        with pytest.raises(ValueError, match="^unit exponent out of range$"):
            call()
    assert quanta.pow(quantity(1, "m"), -(2**31)).canonical() == "1 m-2147483648"


def test_function_family_units():
    assert parts(quanta.sin(quantity(90, "deg"))) == (1.0, "")
    assert parts(quanta.asin(quantity(1, ""))) == (math.pi / 2, "")
    assert quanta.cos(quantity(50, "%")).get_value() == math.cos(0.5)
    assert quanta.atan2(quantity(1, "deg"), quantity(1, "deg")).get_value() == pytest.approx(math.pi / 4)
    assert quanta.exp(quantity(0, "")).get_value() == 1
    assert quanta.log10(quantity(1000, "")).get_value() == pytest.approx(3)
    assert parts(quanta.ceil(quantity(1.2, "km/s"))) == (2, "km/s")
    assert parts(quanta.floor(quantity(-1.2, "m"))) == (-2, "m")
    cases = [
        (lambda: quanta.sin(quantity(1, "m")), "Quantum::sin illegal unit type 'm'"),
        (lambda: quanta.sin(quantity(1, "rad/s")), "unit rad is not conforming to rad/s"),
        (lambda: quanta.acos(quantity(1, "s")), "Quantum::acos illegal unit type 's'"),
        (lambda: quanta.exp(quantity(1, "rad")), "Quantum::exp illegal unit type 'rad'"),
        (lambda: quanta.log(quantity(1, "m")), "Quantum::log illegal unit type 'm'"),
        (lambda: quanta.atan2(quantity(1, "m"), quantity(1, "s")), "atan2: quantities must conform"),
        (lambda: quanta.atan2(quantity(1, "m"), quantity(1, "m")), "Quantum::atan2 illegal unit type 'm'"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^'str' object cannot be cast as 'Quantity'$"):
        quanta.tan("1 rad")


@pytest.mark.parametrize("call, want", [
    # A dimensionless unit with a scale enters by its value in canonical units.
    (lambda: quanta.exp(quantity(100, "%")), math.e),
    (lambda: quanta.log(quantity(50, "%")), math.log(0.5)),
    (lambda: quanta.log10(quantity(1000, "ppm")), -3),
    (lambda: quanta.log(quantity(2, "km/m")), math.log(2000)),
    (lambda: quanta.sin(quantity(50, "%")), math.sin(0.5)),
    (lambda: quanta.tan(quantity(50, "%")), math.tan(0.5)),
    (lambda: quanta.asin(quantity(50, "%")), math.asin(0.5)),
    (lambda: quanta.acos(quantity(50, "%")), math.acos(0.5)),
    (lambda: quanta.atan(quantity(50, "%")), math.atan(0.5)),
    (lambda: quanta.pow(quantity(50, "%"), 2), 0.25),
    (lambda: quanta.pow(quantity(200, "%"), -1), 0.5),
    (lambda: quanta.sqrt(quantity(4, "%")), 0.2),
])
def test_a_scaled_dimensionless_quantity_enters_functions_by_its_value(call, want):
    got = call()
    assert got.get_unit() == "" and got.get_value() == pytest.approx(want, rel=1e-15)


def test_roots_of_units_whose_exponents_do_not_divide_are_refused():
    for q, n, unit in [(quantity(4, "Hz"), 2, "Hz (s-1)"), (quantity(4, "m"), 2, "m (m)"),
                       (quantity(4, "Jy"), 2, "Jy (kg.s-2)"), (quantity(8, "m2"), 3, "m2 (m2)"),
                       (quantity(4, "m3.s-2"), -2, "m3.s-2 (m3.s-2)")]:
        for call in [lambda: quanta.root(q, n)] + ([lambda: quanta.sqrt(q)] if n == 2 else []):
            with pytest.raises(RuntimeError, match="^" + re.escape(f"Illegal unit dimensions for root: {unit} has an "
                                                                    f"exponent that {n} does not divide") + "$"):
                call()
    assert parts(quanta.sqrt(quantity(4, "m2"))) == (2, "m")
    assert parts(quanta.root(quantity(8, "m3.s-6"), 3)) == (pytest.approx(2), "m.s-2")


def test_is_quantity():
    assert quanta.is_quantity(quantity(1, "m"))
    assert not quanta.is_quantity(1.0) and not quanta.is_quantity({"value": 1, "unit": "m"})


CONSTANTS = ["pi", "ee", "c", "G", "h", "k", "NA", "R", "e", "me", "mp", "mu0", "eps0"]
PREFIXES = ["da", "Y", "Z", "E", "P", "T", "G", "M", "k", "h", "d", "c", "m", "u", "\u00b5", "n", "p", "f", "a", "z", "y"]
UNITS = ["m", "km", "cm", "mm", "um", "nm", "pc", "kpc", "Mpc", "au", "ly", "kg", "g", "t", "s", "min", "h", "d", "yr",
         "Hz", "N", "J", "W", "Pa", "T", "V", "Wb", "Jy", "rad", "deg", "arcmin", "arcsec", "mas", "K", "A", "mol",
         "cd", "%"]


def test_dictionaries():
    assert list(quanta.constants) == CONSTANTS
    assert list(quanta.prefixes) == PREFIXES
    assert list(quanta.units) == UNITS
    assert parts(quanta.constants["c"]) == (299792458, "m/s")
    assert parts(quanta.constants["G"]) == (6.67408e-11, "m3/(kg.s2)")
    assert parts(quanta.constants["pi"]) == (math.pi, "")
    assert quanta.constants["R"].canonical() == "8.3145 m2.kg.s-2.K-1.mol-1"
    name, k = quanta.prefixes["k"]
    assert name == "kilo" and parts(k) == (1000, "")
    name, micro = quanta.prefixes["\u00b5"]
    assert name == quanta.prefixes["u"][0] == "micro" and parts(micro) == (1e-06, "")
    description, km = quanta.units["km"]
    assert description == "kilometer" and parts(km) == (1000, "m")
    assert parts(quanta.units["N"][1]) == (1, "m.kg.s-2")
    assert parts(quanta.units["%"][1]) == (0.01, "")
    assert parts(quanta.units["deg"][1]) == (0.017453292519943295, "rad")
    assert quanta.units["au"][0] == "astronomical unit"
