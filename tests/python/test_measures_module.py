"""vornakel.measures: the module, the measures class, measure dictionaries
and quantity arguments, and the failure table."""
import inspect
import math

import numpy as np
import pytest

import vornakel
from vornakel import measures as measures_module
from vornakel.measures import is_measure, measures
from vornakel.quanta import Quantity, quantity

METHODS = {
    "do_frame": ("($self, m)", "`do_frame(m)` / `doframe(m)` — record a measure as the current frame\n"
                 "component; returns True."),
    "doframe": ("($self, m)", "Record a measure as the current frame component; returns True."),
    "epoch": ("($self, refer, q)", "`epoch(refer, quantity)` — a time measure. The quantity is\n"
              "interpreted as **days since MJD 0** (casacore's `MEpoch` semantics)."),
    "direction": ("($self, refer, v0, v1)", "`direction(refer, v0, v1)` — a sky direction (quantities in rad, or\n"
                  "raw radians)."),
    "position": ("($self, refer, v0, v1, v2)", "`position(refer, v0, v1, v2)` — ITRF Cartesian metres or WGS84\n"
                 "(lon, lat, height)."),
    "measure": ("($self, m, refer)", "`measure(m, refer)` — convert `m` to `refer` using the frame."),
    "posangle": ("($self, m0, m1)", "`posangle(m0, m1)` — the position angle at `m0` toward `m1`, as a\n"
                 "quantity in degrees (casacore returns a `Quantity`)."),
    "get_value": ("($self, m)", "`get_value(m)` — the measure's components as quantities (a list)."),
}


def q(value, unit):
    return {"value": value, "unit": unit}


def test_module_class_and_signatures():
    assert measures_module.__name__ == "vornakel.measures"
    assert measures_module.__all__ == ["measures", "is_measure"]
    assert vornakel.measures is measures_module
    assert "measures" in vornakel.__all__
    import sys
    assert sys.modules["vornakel.measures"] is measures_module
    assert measures.__doc__ == ("`vornakel.measures.measures` — the measures server (holds the current\n"
                                "frame: position + epoch).")
    assert measures.__text_signature__ == "()"
    assert is_measure.__text_signature__ == "(v)"
    assert is_measure.__doc__ == 'Whether a value is a measure (a dict holding "type").'
    assert [n for n in vars(measures) if n in METHODS] == list(METHODS)
    dm = measures()
    for name, (sig, doc) in METHODS.items():
        method = getattr(measures, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ == doc or (doc is None and method.__doc__ in (None, "")), name
        assert str(inspect.signature(getattr(dm, name))) == sig.replace("$self, ", ""), name
    with pytest.raises(TypeError):
        measures(1)
    with pytest.raises(TypeError):
        measures(frame=None)
    with pytest.raises(TypeError):
        measures.extra = 1


def test_built_dictionaries_have_their_keys_and_units_in_order():
    dm = measures()
    d = dm.direction("j2000", 1.0, 0.5)
    assert d == {"type": "direction", "refer": "J2000", "m0": q(1.0, "rad"), "m1": q(0.5, "rad")}
    assert list(d) == ["type", "refer", "m0", "m1"] and list(d["m0"]) == ["value", "unit"]
    assert type(d["m0"]["value"]) is float
    e = dm.epoch("utc", q(59000.0, "d"))
    assert e == {"type": "epoch", "refer": "UTC", "m0": q(59000.0, "d")}
    assert dm.epoch("tai", q(12, "h"))["m0"] == q(0.5, "d")
    p = dm.position("itrf", q(1, "km"), q(2, "m"), q(3, "m"))
    assert p == {"type": "position", "refer": "ITRF", "m0": q(1000.0, "m"), "m1": q(2.0, "m"), "m2": q(3.0, "m")}
    assert list(p) == ["type", "refer", "m0", "m1", "m2"]
    w = dm.position("WGS84", q(90, "deg"), 0.5, q(10, "m"))
    assert w["m0"] == q(math.pi / 2, "rad") and w["m1"] == q(0.5, "rad") and w["m2"] == q(10.0, "m")
    assert dm.direction("J2000", q(90, "deg"), 0)["m0"] == q(math.pi / 2, "rad")
    assert dm.direction("B1950", 1, 2)["refer"] == "B1950"


def test_quantity_argument_forms():
    dm = measures()
    forms = [
        (quantity(90, "deg"), math.pi / 2),
        ({"value": 180, "unit": "deg"}, math.pi),
        (2, 2.0),
        (True, 1.0),
        (np.float32(0.25), 0.25),
        (np.int64(3), 3.0),
    ]
    for form, radians in forms:
        assert dm.direction("J2000", form, 0)["m0"]["value"] == pytest.approx(radians, abs=0, rel=1e-15), form
    # A Quantity argument is copied, not taken over.
    arg = quantity(1, "rad")
    dm.direction("J2000", arg, arg)
    assert arg.get_value() == 1 and arg.get_unit() == "rad"

    failures = [
        (lambda: dm.direction("J2000", "1", 0), TypeError, "expected a Quantity, dict or number"),
        (lambda: dm.direction("J2000", [1], 0), TypeError, "expected a Quantity, dict or number"),
        (lambda: dm.direction("J2000", 1j, 0), TypeError, None),
        (lambda: dm.direction("J2000", {"unit": "rad"}, 0), ValueError, "quantity dict has no 'value'"),
        (lambda: dm.direction("J2000", {"value": "x", "unit": "rad"}, 0), TypeError, None),
        (lambda: dm.direction("J2000", {"value": 1, "unit": 5}, 0), TypeError,
         "'int' object cannot be cast as 'str'"),
        (lambda: dm.direction("J2000", {"value": 1, "unit": "furlong"}, 0), RuntimeError, 'unknown unit "furlong"'),
        (lambda: dm.direction("J2000", {"value": 1}, 0), ValueError,
         "quantity error: unit rad is not conforming to "),
        (lambda: dm.direction("J2000", {"value": 1, "unit": None}, 0), ValueError,
         "quantity error: unit rad is not conforming to "),
        (lambda: dm.direction("J2000", q(1, "m"), q(1, "s")), ValueError,
         "quantity error: unit rad is not conforming to m"),
        (lambda: dm.epoch("utc", 59000.0), ValueError, "quantity error: unit d is not conforming to rad"),
        (lambda: dm.position("WGS84", 0, 0, 5), ValueError, "quantity error: unit m is not conforming to rad"),
        (lambda: dm.position("ITRF", q(1, "m"), 0, 0), ValueError, "quantity error: unit m is not conforming to rad"),
    ]
    for call, error, message in failures:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message


def test_reference_checks_come_after_the_quantities():
    dm = measures()
    cases = [
        (lambda: dm.epoch("xyz", q(1, "d")), ValueError, "bad reference type: XYZ"),
        (lambda: dm.epoch("xyz", q(1, "m")), ValueError, "quantity error: unit d is not conforming to m"),
        (lambda: dm.epoch("xyz", "x"), TypeError, "expected a Quantity, dict or number"),
        (lambda: dm.direction("foo", 1, 2), ValueError, "bad reference type: FOO"),
        (lambda: dm.direction("foo", q(1, "m"), 2), ValueError, "bad reference type: FOO"),
        (lambda: dm.direction("foo", "x", 2), TypeError, "expected a Quantity, dict or number"),
        (lambda: dm.position("galactic", 0, 0, 0), ValueError, "bad reference type: GALACTIC"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    for name in ["UTC", "tai", "ut1", "UT2", "TDT", "TCG", "TDB", "TCD", "GMST", "GAST", "LAST", "LMST", "gmst1"]:
        assert dm.epoch(name, q(1, "d"))["refer"] == name.upper()


def test_reading_measure_dictionaries():
    dm = measures()
    # Missing components read as 0; a component's unit is converted to the
    # one the measure holds, a value without a unit taken as in it.
    vals = dm.get_value({"type": "direction", "refer": "J2000", "m0": q(180, "deg"), "m1": {"value": 2}})
    assert [(v.get_value(), v.get_unit()) for v in vals] == [(math.pi, "rad"), (2.0, "rad")]
    assert all(isinstance(v, Quantity) for v in vals)
    vals = dm.get_value({"type": "position", "refer": "ITRF", "m2": {"value": 7}})
    assert [(v.get_value(), v.get_unit()) for v in vals] == [(0.0, "m"), (0.0, "m"), (7.0, "m")]
    vals = dm.get_value({"type": "position", "refer": "itrf"})
    assert [v.get_unit() for v in vals] == ["rad", "rad", "m"]
    vals = dm.get_value(dm.epoch("UTC", q(59000, "d")))
    assert len(vals) == 1 and (vals[0].get_value(), vals[0].get_unit()) == (59000.0, "d")

    class Sub(dict):
        pass

    sub = Sub(type="direction", refer="J2000", m0=Sub(value=1.0))
    assert dm.get_value(sub)[0].get_value() == 1.0
    assert is_measure({"type": None}) and is_measure(Sub(type=1))
    assert not is_measure({}) and not is_measure([("type", "epoch")]) and not is_measure("type")

    class Failing(dict):
        def __contains__(self, key):
            raise KeyError(key)

    assert is_measure(Failing(type=1)) is False


def test_failure_table():
    dm = measures()
    good = dm.direction("J2000", 1, 2)
    cases = [
        (lambda: dm.epoch(5, 1), TypeError, "argument 'refer': 'int' object cannot be cast as 'str'"),
        (lambda: dm.direction(None, 1, 2), TypeError, "argument 'refer': 'NoneType' object cannot be cast as 'str'"),
        (lambda: dm.measure(good, b"AZEL"), TypeError, "argument 'refer': 'bytes' object cannot be cast as 'str'"),
        (lambda: dm.measure([], 5), TypeError, "argument 'm': 'list' object cannot be cast as 'dict'"),
        (lambda: dm.do_frame("x"), TypeError, "argument 'm': 'str' object cannot be cast as 'dict'"),
        (lambda: dm.posangle(good, 1), TypeError, "argument 'm1': 'int' object cannot be cast as 'dict'"),
        (lambda: dm.get_value(None), TypeError, "argument 'm': 'NoneType' object cannot be cast as 'dict'"),
        (lambda: dm.get_value({"refer": "J2000"}), ValueError, "measure dict has no 'type'"),
        (lambda: dm.get_value({"type": "direction"}), ValueError, "measure dict has no 'refer'"),
        (lambda: dm.get_value({"type": 1, "refer": "J2000"}), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda: dm.get_value({"type": "direction", "refer": 1}), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda: dm.get_value({"type": "frequency", "refer": "LSRK"}), ValueError, "bad measure type frequency"),
        (lambda: dm.get_value({"type": "Epoch", "refer": "UTC"}), ValueError, "bad measure type Epoch"),
        (lambda: dm.get_value({"type": "epoch", "refer": "UTC", "m0": 5}), TypeError,
         "'int' object cannot be cast as 'dict'"),
        (lambda: dm.get_value({"type": "epoch", "refer": "UTC", "m0": {"unit": "d"}}), ValueError,
         "measure component has no 'value'"),
        (lambda: dm.get_value({"type": "epoch", "refer": "UTC", "m0": {"value": "1"}}), TypeError, None),
        (lambda: dm.measure(good, refer="AZEL", extra=1), TypeError, None),
        (lambda: measures.measure(5, good, "AZEL"), TypeError, None),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    # Keyword arguments under the signature's names.
    assert dm.direction(refer="J2000", v0=1, v1=2) == good
    assert dm.get_value(m=good)[1].get_value() == 2
