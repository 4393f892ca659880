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


def test_frame_epoch_in_its_own_reference():
    # The same instant as UTC MJD 60000.5 shifted by hand: TAI - UTC is 37 s
    # in 2023, UT1 - UTC the series' value.
    dut1 = offset(measures(), 60000.5, "UTC", "UT1")
    src = {"type": "direction", "refer": "J2000", "m0": q(1.0, "rad"), "m1": q(0.5, "rad")}
    for refer, shift in (("TAI", 37.0), ("UT1", dut1), ("UTC", 0.0)):
        dm = measures()
        dm.do_frame(wgs84(dm))
        dm.do_frame(dm.epoch(refer, q(60000.5, "d")))
        want = framed(mjd=60000.5 - shift / 86400)
        for x, y in zip(values(dm.measure(src, "AZEL")), values(want.measure(src, "AZEL"))):
            assert abs(x - y) < 1e-9, refer
        h = dm.direction("AZEL", 0.3, 0.7)
        for x, y in zip(values(dm.measure(h, "J2000")), values(want.measure(h, "J2000"))):
            assert abs(x - y) < 1e-9, refer
    assert abs(values(dm.measure(src, "AZEL"))[0] - AZ) < 1e-9
    # A reference the time scales do not reach is refused by name when the
    # frame is used, never read as UTC.
    dm = measures()
    dm.do_frame(wgs84(dm))
    assert dm.do_frame(dm.epoch("TDT", q(60000.5, "d"))) is True
    with pytest.raises(RuntimeError, match=r"^conversion error: the frame epoch's reference TDT does not convert "
                                           r"to UTC for AZEL: only UTC, TAI, UT1 and UT2 epochs do$"):
        dm.measure(src, "AZEL")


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
    dm.do_frame({"type": "position", "refer": "itrf", "m0": {"value": ITRF[0]}})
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


def test_epochs_outside_the_time_scales_fail_cleanly():
    dm = framed(mjd=-2500000.0)
    j2000 = dm.direction("J2000", 1.0, 0.5)
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(j2000, "AZEL")
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(dm.direction("AZEL", 1.0, 0.5), "J2000")
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(dm.epoch("UTC", q(-2500000.0, "d")), "TAI")


def test_non_finite_components_are_refused():
    nan, inf = float("nan"), float("inf")
    dm = framed(itrf)
    j2000 = dm.direction("J2000", 1.0, 0.5)
    nan_site = measures()
    nan_site.do_frame(nan_site.position("ITRF", q(nan, "m"), q(0, "m"), q(6.4e6, "m")))
    nan_site.do_frame(nan_site.epoch("UTC", q(60000.5, "d")))
    inf_site = measures()
    inf_site.do_frame(inf_site.position("WGS84", q(0.1, "rad"), q(-inf, "rad"), q(0, "m")))
    inf_site.do_frame(inf_site.epoch("UTC", q(60000.5, "d")))
    cases = [
        (dm, dm.direction("J2000", nan, 0.5), "AZEL", "direction J2000 has a non-finite component m0: nan"),
        (dm, dm.direction("AZEL", 1.0, inf), "J2000", "direction AZEL has a non-finite component m1: inf"),
        (framed(mjd=nan), j2000, "AZEL", "epoch UTC has a non-finite component m0: nan"),
        (framed(mjd=-inf), dm.direction("AZEL", 1.0, 0.5), "ICRS", "epoch UTC has a non-finite component m0: -inf"),
        (nan_site, j2000, "AZEL", "position ITRF has a non-finite component m0: nan"),
        (inf_site, j2000, "AZEL", "position WGS84 has a non-finite component m1: -inf"),
        (dm, dm.epoch("UTC", q(nan, "d")), "TAI", "epoch UTC has a non-finite component m0: nan"),
        (dm, dm.epoch("UT1", q(inf, "d")), "UTC", "epoch UT1 has a non-finite component m0: inf"),
    ]
    for frame, m, target, message in cases:
        with pytest.raises(ValueError) as info:
            frame.measure(m, target)
        assert str(info.value) == "quantity error: " + message


def offset(dm, mjd, source, target):
    """Seconds from an epoch in `source` to its reading in `target`."""
    return (dm.measure(dm.epoch(source, q(mjd, "d")), target)["m0"]["value"] - mjd) * 86400


def test_leap_second_day():
    # 2016-12-31 ends with a leap second; an MJD's fraction is UTC seconds
    # over 86,400 also on that day.
    dm = measures()
    assert offset(dm, 57753.9, "UTC", "TAI") == pytest.approx(36, abs=1e-6)
    assert offset(dm, 57753.9, "TAI", "UTC") == pytest.approx(-36, abs=1e-6)
    assert offset(dm, 57754.0, "UTC", "TAI") == pytest.approx(37, abs=1e-6)
    assert offset(dm, 57753.9, "UTC", "UT1") == pytest.approx(-0.4086, abs=2e-3)
    assert offset(dm, 57754.1, "UTC", "UT1") == pytest.approx(0.5912, abs=2e-3)


# The UTC days that began after a leap second, 1972-07-01 to 2017-01-01; TAI -
# UTC is 11 s from the first on and one more from each later one.
LEAP_DAYS = [41499, 41683, 42048, 42413, 42778, 43144, 43509, 43874, 44239, 44786, 45151, 45516, 46247, 47161,
             47892, 48257, 48804, 49169, 49534, 50083, 50630, 51179, 53736, 54832, 56109, 57204, 57754]


def test_tai_and_utc_around_every_leap_second():
    dm = measures()

    def convert(mjd, source, target):
        return dm.measure(dm.epoch(source, q(mjd, "d")), target)["m0"]["value"]

    for n, day in enumerate(LEAP_DAYS):
        after = 11.0 + n
        for k in (-3, -1, -0.25, 0, 0.5, 1, 3):  # UTC seconds from midnight
            utc = day + k / 86400
            tai = convert(utc, "UTC", "TAI")
            assert (tai - utc) * 86400 == pytest.approx(after - (k < 0), abs=1e-6), (day, k)
            assert (convert(tai, "TAI", "UTC") - utc) * 86400 == pytest.approx(0, abs=1e-6), (day, k)
        # TAI seconds of the new day: before the leap second, in it (no UTC
        # reading: midnight), after it.
        for k in (0, 1, 5, after - 1.5, after - 1, after - 0.5, after, after + 2):
            tai = day + k / 86400
            utc = convert(tai, "TAI", "UTC")
            if after - 1 <= k < after:
                assert utc == day, (day, k)
                continue
            offset_by_hand = after - 1 if k < after - 1 else after
            assert (tai - utc) * 86400 == pytest.approx(offset_by_hand, abs=1e-6), (day, k)
            assert (convert(utc, "UTC", "TAI") - tai) * 86400 == pytest.approx(0, abs=1e-6), (day, k)


def test_ut1_continuous_over_every_leap_second():
    dm = measures()
    # The leap seconds of the series: where TAI - UTC steps from one day to
    # the next.
    dat = {d: offset(dm, d, "UTC", "TAI") for d in range(41684, 61548)}
    boundaries = [d for d in range(41685, 61548) if dat[d] != dat[d - 1]]
    assert len(boundaries) == 25 and 57754 in boundaries
    for b in boundaries:
        assert dat[b] - dat[b - 1] == pytest.approx(1, abs=1e-6)
        # Read from TAI across the leap second, UT1 keeps pace with TAI.
        start = b + (dat[b] - 2) / 86400
        base = offset(dm, start, "TAI", "UT1")
        for k in range(1, 13):
            assert abs(offset(dm, start + 0.25 * k / 86400, "TAI", "UT1") - base) < 5e-3, (b, k)
        # Read from UTC, UT1 - UTC goes up by the leap second at midnight.
        assert offset(dm, b, "UTC", "UT1") - offset(dm, b - 1e-7, "UTC", "UT1") == pytest.approx(1, abs=5e-3)


def test_edges_of_the_series():
    # Before the first row and after the last the nearest row holds: no step
    # in UT1 - UTC, nor in the horizontal direction.
    dm = measures()
    for edge in (41684, 61547):
        assert abs(offset(dm, edge + 0.001, "UTC", "UT1") - offset(dm, edge - 0.001, "UTC", "UT1")) < 1e-4
    assert offset(dm, 70000, "UTC", "UT1") == pytest.approx(offset(dm, 61547, "UTC", "UT1"), abs=3e-6)
    assert offset(dm, 30000, "UTC", "UT1") == pytest.approx(offset(dm, 41684, "UTC", "UT1"), abs=3e-6)
    eps = 1e-8  # days: the sky turns by under 1e-6 rad, a step of the old 0.16 s by 1e-5
    for edge in (41684, 61547):
        a, b = (framed(mjd=edge + d) for d in (-eps, eps))
        src = a.direction("J2000", 1.0, 0.5)
        for x, y in zip(values(a.measure(src, "AZEL")), values(b.measure(src, "AZEL"))):
            assert abs(x - y) < 1e-6, edge


def test_units_of_dictionary_components():
    dm = framed(itrf)
    for unit, scale in (("deg", 180 / math.pi), ("arcsec", 648000 / math.pi), ("rad", 1)):
        d = {"type": "direction", "refer": "J2000", "m0": q(1.0 * scale, unit), "m1": q(0.5 * scale, unit)}
        az, el = values(dm.measure(d, "AZEL"))
        assert abs(az - AZ) < 1e-9 and abs(el - EL) < 1e-9, unit
        assert [v.get_unit() for v in dm.get_value(d)] == ["rad", "rad"]
        assert dm.get_value(d)[1].get_value() == pytest.approx(0.5, abs=1e-15)
    # An ITRF position as longitude, latitude and radius (as casacore writes
    # it) is the site of its X, Y, Z.
    x, y, z = ITRF
    lon, lat, radius = math.atan2(y, x), math.atan2(z, math.hypot(x, y)), math.sqrt(x * x + y * y + z * z)
    epoch = dm.epoch("UTC", q(60000.5, "d"))
    src = dm.direction("J2000", 1.0, 0.5)
    want = values(dm.measure(src, "AZEL"))
    spherical = [
        {"type": "position", "refer": "ITRF", "m0": q(lon, "rad"), "m1": q(lat, "rad"), "m2": q(radius, "m")},
        {"type": "position", "refer": "ITRF", "m0": q(math.degrees(lon), "deg"), "m1": q(math.degrees(lat), "deg"),
         "m2": q(radius / 1000, "km")},
        dm.position("ITRF", q(math.degrees(lon), "deg"), q(lat, "rad"), q(radius, "m")),
    ]
    for p in spherical:
        f = measures()
        f.do_frame(p)
        f.do_frame(epoch)
        got = values(f.measure(src, "AZEL"))
        assert abs(got[0] - want[0]) < 1e-9 and abs(got[1] - want[1]) < 1e-9, p
    assert [v.get_value() for v in dm.get_value(spherical[1])] == pytest.approx(ITRF, abs=1e-6)
    # An epoch in seconds, a WGS84 height in km.
    assert dm.get_value({"type": "epoch", "refer": "UTC", "m0": q(86400, "s")})[0].get_value() == 1
    h = dm.get_value({"type": "position", "refer": "WGS84", "m0": q(0, "rad"), "m1": q(0, "rad"), "m2": q(2, "km")})
    assert h[2].get_value() == 2000
    refused = [
        ({"type": "direction", "refer": "J2000", "m0": q(1, "m")}, "unit rad is not conforming to m"),
        ({"type": "epoch", "refer": "UTC", "m0": q(1, "deg")}, "unit d is not conforming to deg"),
        ({"type": "position", "refer": "WGS84", "m0": q(1, "m"), "m1": q(1, "m"), "m2": q(1, "m")},
         "unit rad is not conforming to m"),
        ({"type": "position", "refer": "ITRF", "m0": q(1, "deg"), "m1": q(1, "m"), "m2": q(1, "m")},
         "unit m is not conforming to deg"),
        ({"type": "direction", "refer": "J2000", "m0": q(1, "furlong")},
         'm0 of direction J2000: unknown unit "furlong"'),
    ]
    for m, message in refused:
        for call in (lambda: dm.get_value(m), lambda: dm.measure(m, "AZEL"), lambda: dm.do_frame(m)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == "quantity error: " + message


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
