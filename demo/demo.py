"""A short tour of vornakel from Python: open a MeasurementSet, read its
columns into NumPy, and look at the same data through a writable handle.

    python3 demo/demo.py [PATH_TO_MS]

Without a path it reads a copy of the reference MeasurementSet of the
shared fixtures.
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build")) / "python"))

import numpy as np  # noqa: E402

from vornakel.tables import table  # noqa: E402


def main():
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
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
