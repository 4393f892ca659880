"""putcol speed against the physical limit, all figures from one run:

  * putcol of a whole ROWS x 64 x 4 complex column followed by flush (which
    makes it durable), divided by writing the same bytes with NumPy's
    tofile and an fsync; goal 1.3x;
  * putcol of 1% of the rows followed by flush, divided by the whole putcol
    (for information: no goal);
  * putcol + flush of the whole column from a byte-swapped ('>c8'), a
    complex128 and a Fortran-ordered array, each divided by the native
    putcol + flush plus one NumPy copy of that array into a native
    row-major complex64 one (the conversion such a value needs at least);
    goal 1.3x.

    python3 bench/putcol_bench.py [--rows N] [--repeat K] [--dm TYPE] [--keep DIR]

Each figure is the best of K runs on a fresh table. Exit status 1 only when
a goal is missed.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, durable_write, exit_status, measured, megabytes, report, timed  # sets the module path first

import numpy as np  # noqa: E402

from vornakel.tables import makearrcoldesc, maketabdesc, table  # noqa: E402


def make_table(path, rows, dm):
    desc = maketabdesc([makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex", datamanagertype=dm,
                                       datamanagergroup=dm.lower())])
    t = table(str(path), desc, nrow=rows)
    t.flush()
    return t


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
        tofile_sync = durable_write(data.nbytes, base / "raw.bin", args.repeat)

        full, partial = [], []
        for i in range(args.repeat):
            path = base / f"t{i}.tab"
            shutil.rmtree(path, ignore_errors=True)
            t = make_table(path, args.rows, args.dm)

            def put_all():
                t.putcol("DATA", data)
                t.flush()

            full.append(measured(put_all))

            def put_part():
                t.putcol("DATA", part, startrow=args.rows // 2, nrow=len(part))
                t.flush()

            partial.append(timed(put_part))
            check = table(str(path), readonly=True)
            assert np.array_equal(check.getcol("DATA", startrow=args.rows // 2, nrow=part_rows), part)
            assert np.array_equal(check.getcol("DATA", startrow=0, nrow=10), data[:10])
            del t, check
            shutil.rmtree(path, ignore_errors=True)
        t_full, w_full = min(full)
        rows = [
            ("putcol + flush (all) / tofile + fsync", t_full, tofile_sync, 1.3,
             f"  [wrote {megabytes(w_full)}, reference {megabytes(data.nbytes)}]"),
            ("putcol + flush (1%) / putcol + flush (all)", min(partial), t_full, None),
        ]
        forms = [("'>c8'", lambda: data.astype(">c8")), ("complex128", lambda: data.astype(np.complex128)),
                 ("Fortran order", lambda: np.asfortranarray(data))]
        for name, make in forms:
            value = make()  # one at a time: each is as big as the column or bigger
            copy = best(lambda: np.ascontiguousarray(value, dtype=np.complex64), args.repeat)
            times = []
            for i in range(args.repeat):
                path = base / f"f{i}.tab"
                shutil.rmtree(path, ignore_errors=True)
                t = make_table(path, args.rows, args.dm)

                def put_form():
                    t.putcol("DATA", value)
                    t.flush()

                times.append(timed(put_form))
                check = table(str(path), readonly=True)
                assert np.array_equal(check.getcol("DATA", startrow=args.rows - 10, nrow=10), data[-10:])
                del t, check
                shutil.rmtree(path, ignore_errors=True)
            rows.append((f"putcol + flush ({name}) / (native + NumPy copy)", min(times), t_full + copy, 1.3))
            del value
        print(f"column: {args.rows} x 64 x 4 complex64 ({data.nbytes / 1e6:.0f} MB) in {args.dm}, "
              f"best of {args.repeat}")
        missed = report(rows)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
