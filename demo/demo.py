"""A short tour of vornakel from Python: open a MeasurementSet, read its
columns into NumPy, look at the same data through a writable handle and
run a few queries on it;
then create a new MeasurementSet, write visibilities into it, read them
back, add the imaging columns and export a few columns as ASCII.

    python3 demo/demo.py [PATH_TO_MS]

with a Python that has vornakel installed, or with VORNAKEL_BUILD_DIR naming
a build directory.

Without a path it reads a copy of the reference MeasurementSet of the
shared fixtures.
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The installed module, unless a build directory is named.
if "VORNAKEL_BUILD_DIR" in os.environ:
    sys.path.insert(0, str(Path(os.environ["VORNAKEL_BUILD_DIR"]) / "python"))

import numpy as np  # noqa: E402

import vornakel.tables as vt  # noqa: E402
from vornakel.tables import table  # noqa: E402


def read_tour():
    work = None
    if len(sys.argv) > 1:
        ms = Path(sys.argv[1])
    else:
        fixture = ROOT.parent / "shared" / "fixtures" / "reference-tables" / "small.ms"
        if not fixture.is_dir():
            print(f"no MeasurementSet given and none at {fixture}")
            return
        work = Path(tempfile.mkdtemp(prefix="vornakel-demo-"))
        ms = work / "small.ms"
        shutil.copytree(fixture, ms)
    try:
        t = table(str(ms), readonly=True)
        print(f"{t.name()}: {t.nrows()} rows, {len(t.colnames())} columns")
        for name in t.colnames():
            try:
                v = t.getcol(name)
            except RuntimeError as e:
                print(f"  {name:16s} (no cells: {e})")
                continue
            if isinstance(v, np.ndarray):
                print(f"  {name:16s} {str(v.dtype):11s} {str(v.shape):14s} first {np.ravel(v)[:2]}")
            else:
                print(f"  {name:16s} {type(v).__name__}")
        data = t.getcol("DATA")
        uvw = t.getcol("UVW")
        print(f"mean |DATA| = {np.abs(data).mean():.4f}, longest baseline {np.sqrt((uvw ** 2).sum(1)).max():.1f} m")
        print(f"row 0: ANTENNA1={t.getcell('ANTENNA1', 0)} ANTENNA2={t.getcell('ANTENNA2', 0)} "
              f"DATA[0, 0:2]={t.getcellslice('DATA', 0, [0, 0], [0, 1])}")
        # The default handle is writable and reads the same arrays.
        w = table(str(ms))
        same = all(np.array_equal(w.getcol(c), t.getcol(c)) for c in ("DATA", "UVW", "TIME", "ANTENNA1"))
        print(f"writable handle: iswritable={w.iswritable()}, same columns as read-only: {same}")
        print(f"lock options: {t.lockoptions()}, read lock held: {t.haslock(False)}")
        # Queries: a selection of rows is a view of the table, anything else a new table.
        sel = t.query("ANTENNA1 = 1 AND ANTENNA2 > 1")
        print(f"query ANTENNA1 = 1 AND ANTENNA2 > 1: {sel.nrows()} rows {list(sel.rownumbers())[:5]} ...")
        late = t.sort("TIME DESC")
        print(f"sort TIME DESC: first TIME {late.getcell('TIME', 0)}")
        per = vt.taql("SELECT ANTENNA1, gcount() AS n, gmean(EXPOSURE) AS exposure FROM $1 GROUPBY ANTENNA1", [t])
        print(f"rows per ANTENNA1: {dict(zip(per.getcol('ANTENNA1'), per.getcol('n')))}")
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


def write_tour():
    nchan, npol = 8, 2
    antennas = 4
    baselines = [(a, b) for a in range(antennas) for b in range(a + 1, antennas)]
    times = 3
    nrow = len(baselines) * times

    with tempfile.TemporaryDirectory(prefix="vornakel-demo-") as tmp:
        path = Path(tmp) / "demo.ms"

        # A default MeasurementSet whose main table also has a DATA column.
        data = vt.makearrcoldesc("DATA", 0j, shape=[nchan, npol], valuetype="complex",
                                 datamanagertype="TiledColumnStMan", datamanagergroup="TiledData")
        ms = vt.default_ms(path, vt.maketabdesc([data]))
        print(f"created {path.name}: {len(ms.colnames())} columns, subtables "
              f"{', '.join(Path(s).name for s in ms.getsubtables())}")

        # Visibilities of a point source at the phase centre plus noise.
        rng = np.random.default_rng(7)
        vis = (1.0 + 0.1 * rng.standard_normal((nrow, nchan, npol))
               + 0.1j * rng.standard_normal((nrow, nchan, npol))).astype(np.complex64)
        ms.addrows(nrow)
        ms.putcol("ANTENNA1", np.array([a for _ in range(times) for a, _ in baselines], np.int32))
        ms.putcol("ANTENNA2", np.array([b for _ in range(times) for _, b in baselines], np.int32))
        ms.putcol("TIME", np.repeat(4.8e9 + 10.0 * np.arange(times), len(baselines)))
        ms.putcol("DATA", vis)
        ms.flush()
        print(f"wrote {nrow} rows of {nchan} x {npol} visibilities")

        # Read them back through a fresh read-only handle.
        back = vt.table(str(path), readonly=True)
        got = back.getcol("DATA")
        print(f"read back {got.shape} {got.dtype}: identical = {np.array_equal(got, vis)}")
        amplitude = np.abs(got).mean(axis=(0, 2))
        print(f"mean amplitude per channel: {' '.join(f'{a:.3f}' for a in amplitude)}")
        first = back.getcell("DATA", 0)[0]
        print(f"row 0, channel 0: {' '.join(f'{v.real:+.3f}{v.imag:+.3f}j' for v in first)}")

        # The columns an imager needs, added and listed.
        del back
        vt.addImagingColumns(str(path))
        imaging = vt.table(str(path), readonly=True)
        print(f"columns now end with {imaging.colnames()[-4:]}")

        # A plain-text view of three columns.
        text = Path(tmp) / "baselines.txt"
        imaging.toascii(text, columnnames=["ANTENNA1", "ANTENNA2", "TIME"])
        lines = text.read_text().splitlines()
        print(f"ASCII export ({len(lines)} lines), first rows:")
        for line in lines[:5]:
            print("   ", line)


def main():
    read_tour()
    print()
    write_tour()


if __name__ == "__main__":
    main()
