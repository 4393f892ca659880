"""getcol speed against the physical limit: each figure is the best time of
a column read divided by the best time of copying the same bytes out of the
page cache (os.preadv into a NumPy buffer) in the same run.

    python3 bench/getcol_bench.py [--rows N] [--repeat K] [--keep DIR]

Goals: a fixed-shape TiledColumnStMan column on a read-only handle within
1.5x, Int and Double StandardStMan columns within 3x, a Bool one (bits
unpacked to a byte each, eight times the bytes stored) within 40x, and the same reads on
the default (writable) handle within 2x of the read-only figure. Reads make
nothing durable, so the page-cache copy is a reference of equal durability.
Exit status 1 only when a goal is missed.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, page_cache_copy, report  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402


def make(path, desc, rows):
    table(str(path), desc, nrow=rows, lockoptions="nolock")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", help="build the tables in this directory and keep them")
    args = ap.parse_args()
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    cases = [
        ("TiledColumnStMan Complex[64,4]", "DATA",
         maketabdesc([makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                                     datamanagertype="TiledColumnStMan", options=4)]), 1.5),
        ("StandardStMan Int", "I", maketabdesc([makescacoldesc("I", 0)]), 3.0),
        ("StandardStMan Double", "D", maketabdesc([makescacoldesc("D", 0.0)]), 3.0),
        # Stored as bits: the read writes eight times the bytes it copies.
        ("StandardStMan Bool", "B", maketabdesc([makescacoldesc("B", False)]), 40.0),
    ]
    rows = []
    try:
        print(f"{args.rows} rows, best of {args.repeat}; ratios to the page-cache copy of the same bytes")
        for label, column, desc, target in cases:
            path = work / column
            if not (path / "table.dat").exists():
                make(path, desc, args.rows)
            files = [p for p in Path(path).iterdir() if p.name.startswith("table.f")]
            limit, size = page_cache_copy(files, args.repeat)
            ro = table(str(path), readonly=True, lockoptions="nolock")
            rw = table(str(path), lockoptions="nolock")
            a, b = ro.getcol(column), rw.getcol(column)
            assert a.dtype == b.dtype and np.array_equal(a, b)
            t_ro = best(lambda: ro.getcol(column), args.repeat)
            t_rw = best(lambda: rw.getcol(column), args.repeat)
            rows.append((f"{label} read-only / page cache", t_ro, limit, target, f"  [{size / 1e6:.1f} MB]"))
            rows.append((f"{label} writable / read-only", t_rw, t_ro, 2.0))
        missed = report(rows)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
