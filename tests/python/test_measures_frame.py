"""vornakel.measures: the frame, direction conversions to and from AZEL, epoch
and position references, posangle, and the object's borrow guard."""
import math

import pytest

from vornakel.measures import measures

AZ, EL = 1.430742907139, 0.537152072950  # J2000 (1.0, 0.5) at MJD 60000.5 UTC from the site below
LON, LAT = 6.60334, 52.91467  # degrees
ITRF = (3828690.3940999773, 443220.7721453158, 5064823.029483112)  # the same site, metres


def q(value, unit):
    return {"value": value, "unit": unit}


def wgs84(dm):
    return dm.position("WGS84", q(LON, "deg"), q(LAT, "deg"), q(0, "m"))


def itrf(dm):
    return dm.position("ITRF", *(q(v, "m") for v in ITRF))


def framed(position=wgs84, mjd=60000.5):
    dm = measures()
    assert dm.do_frame(position(dm)) is True
    assert dm.doframe(dm.epoch("UTC", q(mjd, "d"))) is True
    return dm


def values(m):
    return m["m0"]["value"], m["m1"]["value"]


def test_reference_value_both_ways():
    for position in (wgs84, itrf):
        dm = framed(position)
        src = dm.direction("J2000", 1.0, 0.5)
        for target in ("AZEL", "azelgeo"):
            h = dm.measure(src, target)
            assert h["type"] == "direction" and h["refer"] == target.upper() and list(h) == ["type", "refer", "m0", "m1"]
            az, el = values(h)
            assert abs(az - AZ) < 1e-9 and abs(el - EL) < 1e-9, (position, target)
            for back in ("J2000", "icrs"):
                e = dm.measure(h, back)
                assert e["refer"] == back.upper()
                ra, dec = values(e)
                assert abs(ra - 1.0) < 1e-9 and abs(dec - 0.5) < 1e-9


def test_frame_replacement_and_failures_leave_it_unchanged():
    dm = framed()
    src = dm.direction("J2000", 1.0, 0.5)
    before = dm.measure(src, "AZEL")
    # A later epoch replaces the first, and its AZEL differs.
    dm.do_frame(dm.epoch("UTC", q(60000.75, "d")))
    assert values(dm.measure(src, "AZEL")) != values(before)
    dm.do_frame(dm.epoch("UTC", q(60000.5, "d")))
    assert dm.measure(src, "AZEL") == before
    # Failing do_frame calls change nothing.
    bad = [
        {"type": "position", "refer": "WGS84", "m0": q(0, "rad"), "m1": 5},
        {"type": "position", "refer": "WGS84", "m0": {"unit": "rad"}},
        {"type": "epoch"},
        {"type": "planet", "refer": "WGS84"},
    ]
    for m in bad:
        with pytest.raises((TypeError, ValueError)):
            dm.do_frame(m)
    assert dm.measure(src, "AZEL") == before
    # The ITRF site gives the same result as the WGS84 one.
    dm.doframe(itrf(dm))
    assert values(dm.measure(src, "azel")) == pytest.approx(values(before), abs=1e-9)
    # A stored position refer is kept as given, and looked up exactly.
    dm.do_frame({"type": "position", "refer": "itrf", "m0": q(ITRF[0], "m")})
    with pytest.raises(ValueError, match="^bad reference type: itrf$"):
        dm.measure(src, "AZEL")


def test_direction_conversion_failures():
    dm = framed()
    empty = measures()
    no_epoch = measures()
    no_epoch.do_frame(wgs84(no_epoch))
    j2000 = dm.direction("J2000", 1.0, 0.5)
    cases = [
        (empty, j2000, "AZEL", RuntimeError, "missing frame information: position frame required for AZEL"),
        (no_epoch, j2000, "AZEL", RuntimeError, "missing frame information: epoch frame required for AZEL"),
        (dm, j2000, "foo", ValueError, "bad reference type: FOO"),
        (dm, j2000, "ICRS", RuntimeError, "conversion error: direction J2000 -> ICRS is not in the supported subset"),
        (dm, dm.direction("B1950", 1, 2), "J2000", RuntimeError,
         "conversion error: direction B1950 -> J2000 is not in the supported subset"),
        (dm, dm.direction("AZELGEO", 1, 0.5), "GALACTIC", RuntimeError,
         "conversion error: AZEL -> GALACTIC: only J2000/ICRS direction outputs are supported"),
        (dm, dm.direction("AZEL", 1, 0.5), "AZELGEO", RuntimeError,
         "conversion error: AZEL -> AZELGEO: only J2000/ICRS direction inputs are supported"),
    ]
    for frame, m, target, error, message in cases:
        with pytest.raises(error) as info:
            frame.measure(m, target)
        assert str(info.value) == message
    # The same refer needs no frame.
    assert empty.measure(j2000, "j2000") == j2000


@pytest.mark.parametrize("epoch", [float("nan"), float("inf"), float("-inf"), -2500000.0])
def test_epochs_outside_the_time_scales_fail_cleanly(epoch):
    dm = framed(mjd=epoch)
    j2000 = dm.direction("J2000", 1.0, 0.5)
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(j2000, "AZEL")
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(dm.direction("AZEL", 1.0, 0.5), "J2000")
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(dm.epoch("UTC", q(epoch, "d")), "TAI")


def test_epoch_and_position_references():
    dm = measures()
    utc = dm.epoch("UTC", q(60000.5, "d"))
    tai = dm.measure(utc, "tai")
    assert tai["refer"] == "TAI" and list(tai) == ["type", "refer", "m0"]
    assert (tai["m0"]["value"] - 60000.5) * 86400 == pytest.approx(37, abs=1e-6)
    ut1 = dm.measure(dm.epoch("UTC", q(60000.0, "d")), "UT1")
    assert (ut1["m0"]["value"] - 60000.0) * 86400 == pytest.approx(-0.0151470, abs=1e-6)
    back = dm.measure(tai, "UTC")
    assert back["m0"]["value"] == pytest.approx(60000.5, abs=1e-10)
    ut2 = dm.measure(utc, "UT2")
    assert ut2["refer"] == "UT2" and abs(ut2["m0"]["value"] - 60000.5) * 86400 < 0.1
    assert dm.measure(utc, "utc") == utc
    cases = [
        (utc, "LAST", RuntimeError, "conversion error: sidereal-time epoch conversion needs a position frame"),
        (utc, "TDT", ValueError, "bad reference type: TDT"),
        (dm.epoch("GMST", q(1, "d")), "UTC", ValueError, "bad reference type: UTC"),
        (itrf(dm), "WGS84", ValueError, "bad reference type: WGS84"),
    ]
    for m, target, error, message in cases:
        with pytest.raises(error) as info:
            dm.measure(m, target)
        assert str(info.value) == message
    # The sidereal failure does not depend on a position in the frame.
    with pytest.raises(RuntimeError, match="sidereal-time epoch conversion needs a position frame"):
        framed().measure(utc, "GMST1")
    p = itrf(dm)
    assert dm.measure(p, "itrf") == p and dm.measure(p, "ITRF") == p


def test_posangle():
    dm = framed()
    origin = dm.direction("J2000", 0, 0)
    east = dm.posangle(origin, dm.direction("J2000", 0.1, 0))
    assert (east.get_value(), east.get_unit()) == (90.0, "deg")
    # Towards the same direction the angle is 0, also where the bare formula
    # cos(d)tan(d) - sin(d) rounds below zero.
    d = 0.25
    assert math.atan2(0.0, math.cos(d) * math.tan(d) - math.sin(d)) == math.pi
    same = dm.direction("J2000", 1.0, d)
    assert dm.posangle(same, same).get_value() == 0
    # Another refer goes through the frame first.
    near = dm.measure(dm.direction("J2000", 1.0, 0.6), "AZEL")
    assert dm.posangle(dm.direction("J2000", 1.0, 0.5), near).get_value() == pytest.approx(0, abs=1e-6)
    with pytest.raises(RuntimeError, match="^conversion error: posangle takes direction measures$"):
        dm.posangle(origin, wgs84(dm))
    with pytest.raises(RuntimeError, match="^missing frame information: position frame required for AZEL$"):
        measures().posangle(origin, near)


def test_reentry_while_recording_is_refused():
    dm = framed()
    src = dm.direction("J2000", 1.0, 0.5)
    before = dm.measure(src, "AZEL")
    seen = []

    class Sneaky:
        def __init__(self, call):
            self.call = call

        def __float__(self):
            try:
                self.call()
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return 0.0

    calls = [
        lambda: dm.measure(src, "AZEL"),
        lambda: dm.do_frame(dm.epoch("UTC", q(1, "d"))),
        lambda: dm.direction("J2000", 1, 2),
    ]
    for call in calls:
        seen.clear()
        with pytest.raises(RuntimeError):
            dm.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": Sneaky(call)}})
        assert len(seen) == 1 and "borrowed" in seen[0]
    # The frame is as it was, and usable again.
    assert dm.measure(src, "AZEL") == before
    # Re-entering while only reading is allowed.
    inner = []

    class Reader:
        def __float__(self):
            inner.append(dm.measure(src, "AZEL"))
            return 1.0

    assert dm.measure({"type": "direction", "refer": "J2000", "m0": {"value": Reader()}, "m1": q(0.5, "rad")},
                      "AZEL") == before
    assert inner == [before]
