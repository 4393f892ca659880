"""putcol speed against the physical limit, all figures from one run:

  * putcol of a whole ROWS x 64 x 4 complex column followed by flush, divided
    by writing the same bytes with NumPy's tofile (and fsync, as the flush
    replaces files durably);
  * putcol of 1% of the rows followed by flush, divided by the whole putcol.

    python3 bench/putcol_bench.py [--rows N] [--repeat K] [--dm TYPE] [--keep DIR]

Each figure is the best of K runs on a fresh table.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

import numpy as np  # noqa: E402

from vornakel.tables import makearrcoldesc, maketabdesc, table  # noqa: E402


def make_table(path, rows, dm):
    desc = maketabdesc([makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex", datamanagertype=dm,
                                       datamanagergroup=dm.lower())])
    t = table(str(path), desc, nrow=rows)
    t.flush()
    return t


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dm", default="StandardStMan")
    ap.add_argument("--keep", help="directory for the tables (default: a temporary one, removed)")
    args = ap.parse_args()

    base = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="vornakel-putcol-bench-"))
    base.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    data = (rng.standard_normal((args.rows, 64, 4), dtype=np.float32)
            + 1j * rng.standard_normal((args.rows, 64, 4), dtype=np.float32)).astype(np.complex64)
    part_rows = max(1, args.rows // 100)
    part = data[:part_rows] * 2
    try:
        raw_path = base / "raw.bin"

        def tofile(sync):
            data.tofile(raw_path)
            if sync:
                fd = os.open(raw_path, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)

        tofile_plain = min(timed(lambda: tofile(False)) for _ in range(args.repeat))
        tofile_sync = min(timed(lambda: tofile(True)) for _ in range(args.repeat))

        full, partial = [], []
        for i in range(args.repeat):
            path = base / f"t{i}.tab"
            shutil.rmtree(path, ignore_errors=True)
            t = make_table(path, args.rows, args.dm)

            def put_all():
                t.putcol("DATA", data)
                t.flush()

            full.append(timed(put_all))

            def put_part():
                t.putcol("DATA", part, startrow=args.rows // 2)
                t.flush()

            partial.append(timed(put_part))
            check = table(str(path), readonly=True)
            assert np.array_equal(check.getcol("DATA", startrow=args.rows // 2, nrow=part_rows), part)
            assert np.array_equal(check.getcol("DATA", startrow=0, nrow=10), data[:10])
            del t, check
            shutil.rmtree(path, ignore_errors=True)
        mb = data.nbytes / 1e6
        print(f"column: {args.rows} x 64 x 4 complex64 ({mb:.0f} MB) in {args.dm}")
        print(f"tofile:                  {tofile_plain:.3f} s   tofile + fsync: {tofile_sync:.3f} s")
        print(f"putcol + flush (all):    {min(full):.3f} s   ratio to tofile + fsync: {min(full) / tofile_sync:.2f}"
              f"   to tofile: {min(full) / tofile_plain:.2f}")
        print(f"putcol + flush (1%):     {min(partial):.3f} s   ratio to the whole putcol: "
              f"{min(partial) / min(full):.3f}")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
