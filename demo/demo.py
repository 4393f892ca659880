"""A short tour of vornakel from Python: a new MeasurementSet, visibilities
written into it and read back, its imaging columns and an ASCII export."""
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

# Run from a checkout: find the extension in the build directory.
root = Path(__file__).resolve().parents[1]
build = Path(os.environ.get("VORNAKEL_BUILD_DIR", root / "build"))
sys.path.insert(0, str(build / "python"))

import vornakel.tables as vt  # noqa: E402


def main():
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
