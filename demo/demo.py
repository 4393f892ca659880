"""A short tour of vornakel on tables it makes itself: a small MeasurementSet
(DATA, FLAG and UVW of four antennas), a query on it, a write through a
second handle, and an image made from its visibilities.

    python3 demo/demo.py [DIR]

with a Python that has vornakel installed, or with VORNAKEL_BUILD_DIR naming
a build directory. The tables are made in DIR and kept there, or, without
DIR, in a temporary directory that is removed at the end.
"""
import os
import sys
import tempfile
from pathlib import Path

# The installed module, unless a build directory is named.
if "VORNAKEL_BUILD_DIR" in os.environ:
    sys.path.insert(0, str(Path(os.environ["VORNAKEL_BUILD_DIR"]) / "python"))

import numpy as np  # noqa: E402

import vornakel.images as vi  # noqa: E402
import vornakel.tables as vt  # noqa: E402

# Four antennas (east, north, up in metres), observed at 1.4 GHz for five
# integrations of 30 s: 6 baselines x 5 times = 30 rows of 8 channels x 2
# correlations.
ANTENNAS = np.array([[0.0, 0.0, 0.0], [120.0, 35.0, 0.0], [-60.0, 250.0, 1.0], [310.0, 180.0, -1.0]])
BASELINES = [(a, b) for a in range(len(ANTENNAS)) for b in range(a + 1, len(ANTENNAS))]
TIMES = 5
CHANNELS, CORRELATIONS = 8, 2
FREQUENCIES = 1.4e9 + 2e6 * np.arange(CHANNELS)
START = 60310.0 * 86400  # 2024-01-01 as an MJD in seconds, the unit of TIME
# The sky: 1.5 Jy at the phase centre and 0.5 Jy 4 arcmin east, 2 arcmin north.
SOURCES = [(1.5, 0.0, 0.0), (0.5, np.radians(4 / 60), np.radians(2 / 60))]


def uvw(baseline, hour_angle, dec=np.radians(45)):
    """The (u, v, w) in metres of an east/north/up baseline at a latitude of
    45 degrees, towards a source at declination `dec`."""
    east, north, up = baseline
    lat = np.radians(45)
    # East/north/up to the equatorial frame of the observatory.
    x = -np.sin(lat) * north + np.cos(lat) * up
    y = east
    z = np.cos(lat) * north + np.sin(lat) * up
    sh, ch, sd, cd = np.sin(hour_angle), np.cos(hour_angle), np.sin(dec), np.cos(dec)
    return np.array([sh * x + ch * y, -sd * ch * x + sd * sh * y + cd * z, cd * ch * x - cd * sh * y + sd * z])


def make_ms(path, seed=7):
    """Creates the demo's MeasurementSet at `path` and returns it, flushed
    and open for writing."""
    data = vt.makearrcoldesc("DATA", 0j, shape=[CHANNELS, CORRELATIONS], valuetype="complex")
    ms = vt.default_ms(str(path), vt.maketabdesc([data]))
    nrow = len(BASELINES) * TIMES
    ms.addrows(nrow)

    rows = [(t, a, b) for t in range(TIMES) for a, b in BASELINES]
    hour_angles = np.radians(-10 + 5 * np.arange(TIMES))
    coords = np.array([uvw(ANTENNAS[b] - ANTENNAS[a], hour_angles[t]) for t, a, b in rows])
    wavelengths = 299792458.0 / FREQUENCIES
    vis = np.zeros((nrow, CHANNELS), np.complex128)
    for flux, l, m in SOURCES:
        vis += flux * np.exp(-2j * np.pi * np.outer(coords[:, 0] * l + coords[:, 1] * m, 1 / wavelengths))
    rng = np.random.default_rng(seed)
    noise = 0.05 * (rng.standard_normal((nrow, CHANNELS, CORRELATIONS))
                    + 1j * rng.standard_normal((nrow, CHANNELS, CORRELATIONS)))
    flags = np.zeros((nrow, CHANNELS, CORRELATIONS), bool)
    flags[:, 0, :] = True  # the first channel is lost to interference

    ms.putcol("ANTENNA1", np.array([a for _, a, _ in rows], np.int32))
    ms.putcol("ANTENNA2", np.array([b for _, _, b in rows], np.int32))
    ms.putcol("TIME", START + 30.0 * np.array([t for t, _, _ in rows]))
    ms.putcol("INTERVAL", np.full(nrow, 30.0))
    ms.putcol("EXPOSURE", np.full(nrow, 30.0))
    ms.putcol("UVW", coords)
    ms.putcol("DATA", (vis[:, :, None] + noise).astype(np.complex64))
    ms.putcol("FLAG", flags)
    ms.flush()
    return ms


def step(title):
    print(f"\n{title}")


def show_ms(path):
    step(f"1. A MeasurementSet, made from scratch: {path.name}")
    ms = make_ms(path)
    print(f"   {ms.nrows()} rows: {len(BASELINES)} baselines of {len(ANTENNAS)} antennas x {TIMES} times of 30 s; "
          f"{len(ms.colnames())} columns, subtables {', '.join(Path(s).name for s in ms.getsubtables()[:3])}, ...")
    for name in ("DATA", "FLAG", "UVW"):
        column = ms.getcol(name)
        print(f"   {name:5s} {str(column.dtype):9s} shape {column.shape}")
    ms.close()

    step("2. Reading it back through a read-only handle")
    t = vt.table(str(path), readonly=True)
    data, flag, coords = t.getcol("DATA"), t.getcol("FLAG"), t.getcol("UVW")
    print(f"   {flag.mean():.1%} of the visibilities are flagged (channel 0 of every row)")
    print(f"   mean amplitude of the rest: {np.abs(data[~flag]).mean():.3f} Jy")
    lengths = np.hypot(coords[:, 0], coords[:, 1])
    print(f"   projected baselines from {lengths.min():.0f} m to {lengths.max():.0f} m")
    return t


def show_query(t):
    step("3. A query")
    sel = t.query("ANTENNA1 = 1")
    pairs = sorted({(int(a), int(b)) for a, b in zip(sel.getcol("ANTENNA1"), sel.getcol("ANTENNA2"))})
    print(f"   t.query(\"ANTENNA1 = 1\"): {sel.nrows()} rows, baselines {', '.join(f'{a}-{b}' for a, b in pairs)}")
    per = vt.taql("SELECT ANTENNA1, gcount() AS n FROM $1 GROUPBY ANTENNA1 ORDERBY ANTENNA1", [t])
    counts = ", ".join(f"{a}: {n}" for a, n in zip(per.getcol("ANTENNA1"), per.getcol("n")))
    print(f"   rows per ANTENNA1 (TaQL GROUPBY): {counts}")


def show_write(t, path):
    step("4. Flagging a baseline through a writable handle")
    w = vt.table(str(path))  # writable unless readonly=True
    rows = w.query("ANTENNA1 = 2 AND ANTENNA2 = 3").rownumbers()
    for row in rows:
        w.putcell("FLAG", int(row), np.ones((CHANNELS, CORRELATIONS), bool))
    w.flush()
    print(f"   flagged baseline 2-3 in rows {', '.join(str(r) for r in rows)} and flushed")
    print(f"   the read-only handle now sees {t.getcol('FLAG').mean():.1%} flagged")
    w.close()


def show_image(t, path):
    step(f"5. An image of the visibilities: {path.name}")
    coordsys = vi.image(str(path), shape=[1, 1, 64, 64]).coordinates()
    # Direction values are in arcmin, right ascension first: point the image
    # at RA 180, Dec 45 degrees, the declination the UVW were made for.
    reference = coordsys.get_referencevalue()
    reference[2] = np.array([180.0 * 60, 45.0 * 60])
    coordsys.set_referencevalue(reference)
    im = vi.image(str(path), shape=[1, 1, 64, 64], coordsys=coordsys)
    ny, nx = im.shape()[-2:]
    dra, ddec = np.radians(coordsys.get_increment()[2] / 60)
    xpix, ypix = coordsys.get_referencepixel()[2]
    l = (np.arange(nx) - xpix) * dra
    m = (np.arange(ny) - ypix) * ddec

    data, flag, coords = t.getcol("DATA"), t.getcol("FLAG"), t.getcol("UVW")
    rows, chans = np.nonzero(~flag[:, :, 0])
    u = coords[rows, 0] * FREQUENCIES[chans] / 299792458.0
    v = coords[rows, 1] * FREQUENCIES[chans] / 299792458.0
    vis = data[rows, chans, :].mean(axis=1)
    # The dirty image: the direct Fourier sum of the unflagged visibilities
    # (and, through the real part, their conjugates) at every pixel.
    sky = np.real(np.einsum("k,km,kl->ml", vis, np.exp(2j * np.pi * np.outer(v, m)),
                            np.exp(2j * np.pi * np.outer(u, l)))) / len(vis)
    im.putdata(sky[None, None].astype(np.float32))
    peak = np.unravel_index(np.argmax(sky), sky.shape)
    dec, ra = np.degrees(im.toworld((0, 0, *peak))[2:])
    print(f"   {nx} x {ny} pixels of {abs(np.degrees(dra)) * 60:.0f} arcmin, from {len(vis)} unflagged visibilities")
    print(f"   peak {sky[peak]:.2f} Jy at pixel (y, x) = {tuple(int(i) for i in peak)}: RA {ra:.2f}, Dec {dec:.2f} deg")
    fits = path.with_suffix(".fits")
    im.tofits(str(fits))
    print(f"   written as FITS: {fits.name}, {fits.stat().st_size} bytes, which opens again as an image of shape "
          f"{vi.image(str(fits)).shape()}")


def main():
    keep = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory(prefix="vornakel-demo-") as tmp:
        where = keep or Path(tmp)
        where.mkdir(parents=True, exist_ok=True)
        print(f"vornakel demo, in {where}")
        t = show_ms(where / "small.ms")
        show_query(t)
        show_write(t, where / "small.ms")
        show_image(t, where / "sky.im")
        print("\ndone")


if __name__ == "__main__":
    main()
