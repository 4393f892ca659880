"""vornakel.quanta.Quantity: methods, text forms, operators and equality."""
import inspect
import math

import pytest

from vornakel.quanta import Quantity, quantity

METHODS = {
    "get_value": "($self, target=None)",
    "get_unit": "($self)",
    "set_value": "($self, other)",
    "to_string": "($self)",
    "formatted": "($self)",
    "canonical": "($self)",
    "get": "($self)",
    "conforms": "($self, other)",
    "convert": "($self, other)",
    "to_dict": "($self)",
    "to_unix_time": "($self)",
    "to_angle": "($self)",
    "to_time": "($self)",
    "norm": "($self)",
}


def test_class_has_methods_in_order_and_no_constructor():
    assert Quantity.__name__ == "Quantity"
    assert Quantity.__doc__ == "A value with an attached unit (`casacore.quanta.Quantity`)."
    assert [n for n in vars(Quantity) if n in METHODS] == list(METHODS)
    for name, sig in METHODS.items():
        method = getattr(Quantity, name)
        assert method.__text_signature__ == sig, name
        bound = getattr(quantity(1, "m"), name)
        assert str(inspect.signature(bound)) == sig.replace("$self, ", "").replace("$self", ""), name
    assert Quantity.get.__doc__ == "The SI value and unit string (the same as canonical())."
    assert Quantity.convert.__doc__.startswith("`convert(other)` — convert this quantity in place")
    with pytest.raises(TypeError):
        Quantity()
    with pytest.raises(TypeError):
        Quantity.__new__(Quantity)
    with pytest.raises(TypeError):
        Quantity.extra = 1


def test_text_forms_and_conversions():
    km = quantity(1.5, "km")
    assert km.canonical() == km.get() == "1500 m"
    assert km.to_string() == str(km) == "1.5 km"
    assert repr(quantity(123456, "Hz")) == "123456 Hz"
    assert str(quantity(123456, "Hz")) == "1.2346e+05 Hz"
    assert quantity(123456, "Hz").to_string() == "123456 Hz"
    assert quantity(123456, "Hz").formatted() == "1.2346e+05 Hz"
    assert str(quantity(5, "")) == "5 " and quantity(5, "").canonical() == "5 "
    day = quantity(0.5, "d")
    assert repr(day) == day.formatted() == day.to_time() == "12:00:00"
    assert day.to_unix_time() == (0.5 - 40587) * 86400
    with pytest.raises(RuntimeError, match="^unit rad is not conforming to d$"):
        day.to_angle()
    deg = quantity(90, "deg")
    assert repr(deg) == deg.to_angle() == "+090.00.00"
    assert deg.get_value("rad") == math.pi / 2
    assert deg.get_value() == 90 and deg.get_value(target=None) == 90
    assert deg.get_value(quantity(1, "arcmin")) == pytest.approx(5400)
    assert quantity(-2, "m").norm() == 2.0
    assert km.to_dict() == {"value": 1.5, "unit": "km"}
    assert list(km.to_dict()) == ["value", "unit"]
    assert quantity(1, "s").conforms(quantity(1, "h")) and not km.conforms(quantity(1, "s"))


def test_time_of_day_texts():
    nan, inf = float("nan"), float("inf")
    cases = [
        (quantity(86399.6, "s"), "00:00:00"),  # rounds to the full day: the next one begins
        (quantity(-1e-12, "s"), "00:00:00"),
        (quantity(86399.4, "s"), "23:59:59"),
        (quantity(51544.99999999, "d"), "00:00:00"),
        (quantity(1.75, "h"), "01:45:00"),
        (quantity(nan, "s"), "nan"),
        (quantity(inf, "d"), "inf"),
        (quantity(-inf, "h"), "-inf"),
    ]
    for q, text in cases:
        assert q.to_time() == q.formatted() == repr(q) == text, q.get_value()
    # As the angles show them.
    assert quantity(nan, "rad").to_angle() == "+nan" and quantity(-inf, "deg").to_angle() == "-inf"


def test_method_failures():
    km = quantity(1, "km")
    cases = [
        (lambda: km.get_value("s"), RuntimeError, "unit s is not conforming to km"),
        (lambda: km.get_value("furlong"), RuntimeError, 'unknown unit "furlong"'),
        (lambda: km.get_value(quantity(1, "s")), RuntimeError, "non-conforming unit type"),
        (lambda: km.get_value(5), TypeError, "'int' object cannot be cast as 'Quantity'"),
        (lambda: km.set_value(quantity(1, "s")), RuntimeError, "Quantum::assure non-conforming unit type"),
        (lambda: km.convert(quantity(1, "s")), RuntimeError, "Quantum::assure non-conforming unit type"),
        (lambda: km.conforms(1.0), TypeError, "'float' object cannot be cast as 'Quantity'"),
        (lambda: km.set_value({"value": 1}), TypeError, "'dict' object cannot be cast as 'Quantity'"),
        (lambda: km.to_time(), RuntimeError, "unit d is not conforming to km"),
        (lambda: km.to_unix_time(), RuntimeError, "unit d is not conforming to km"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    assert km.get_value() == 1 and km.get_unit() == "km"  # unchanged by the failures


def test_set_value_and_convert_change_in_place():
    m = quantity(1500, "m")
    assert m.convert(quantity(1, "km")) is None
    assert (m.get_value(), m.get_unit()) == (1.5, "km")
    assert m.canonical() == "1500 m"
    m2 = quantity(5, "m")
    assert m2.set_value(other=quantity(2, "km")) is None
    assert (m2.get_value(), m2.get_unit()) == (2000, "m")


def test_arithmetic():
    s = quantity(1, "km") + quantity(1, "m")
    assert (s.get_value(), s.get_unit()) == (1.001, "km")
    d = quantity(1, "km") - quantity(1, "m")
    assert (d.get_value(), d.get_unit()) == (0.999, "km")
    p = quantity(2, "m") * quantity(3, "s")
    assert (p.get_value(), p.get_unit(), p.canonical()) == (6, "m.s", "6 m.s")
    q = quantity(2, "m") / quantity(4, "s")
    assert (q.get_value(), q.get_unit()) == (0.5, "m/(s)")
    assert (quantity(2, "m") / quantity(4, "")).get_unit() == "m"
    assert (quantity(2, "") / quantity(4, "m")).get_unit() == "/(m)"
    assert (quantity(2, "") * quantity(4, "m")).get_unit() == "m"
    kmh = quantity(36, "km") / quantity(1, "h")
    assert kmh.get_value("m/s") == pytest.approx(10)
    neg = -quantity(0.0, "m")
    assert math.copysign(1, neg.get_value()) == -1 and neg.get_unit() == "m"
    with pytest.raises(RuntimeError, match="^cannot add quantities of different dimensions$"):
        quantity(1, "km") + quantity(1, "s")
    with pytest.raises(RuntimeError, match="^cannot subtract quantities of different dimensions$"):
        quantity(1, "km") - quantity(1, "s")
    with pytest.raises(TypeError, match="^'int' object cannot be cast as 'Quantity'$"):
        quantity(1, "km") + 1
    with pytest.raises(TypeError, match="unsupported operand"):
        1 + quantity(1, "km")
    with pytest.raises(TypeError, match="unsupported operand"):
        2.0 * quantity(1, "km")
    # Exponent sums that leave 32 bits are refused, not wrapped.
    big = quantity(1, "m2147483647")
    with pytest.raises(RuntimeError, match="^unit exponent out of range$"):
        big * big
    with pytest.raises(RuntimeError, match="^unit exponent out of range$"):
        quantity(1, "m-2147483647") / quantity(1, "m2")


# Equal within 1e-12 of the larger value, both in the left one's unit.
EQUALITY = [
    ((1, "Jy"), (-5e6, "Jy"), False),
    ((1, "pm"), (2, "pm"), False),
    ((1, "mas"), (1.0001, "mas"), False),
    ((1e-14, "m"), (2e-14, "m"), False),
    ((1, "km"), (1000, "m"), True),
    ((1000, "m"), (1, "km"), True),
    ((0, "m"), (0, "m"), True),
    ((0, "m"), (1e-300, "m"), False),
    ((1, "m"), (1 + 1e-15, "m"), True),
    ((1, "m"), (1 + 1e-13, "m"), True),
    ((1, "m"), (1.01, "m"), False),
    ((1, "m"), (1, "s"), False),
    ((float("inf"), "m"), (float("inf"), "m"), True),
    ((float("nan"), "m"), (float("nan"), "m"), False),
]


@pytest.mark.parametrize("a, b, equal", EQUALITY)
def test_equality_is_relative(a, b, equal):
    qa, qb = quantity(*a), quantity(*b)
    assert (qa == qb) is equal and (qa != qb) is not equal
    assert (qb == qa) is equal


def test_equality_only():
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b", {"a": quantity(1, "m"), "b": quantity(2, "m")})
    for compare in (lambda: quantity(1, "m") == 1, lambda: quantity(1, "m") != 1, lambda: 1 == quantity(1, "m")):
        with pytest.raises(TypeError, match="^'int' object cannot be cast as 'Quantity'$"):
            compare()
