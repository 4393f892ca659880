"""TaQL statements that change tables against the same change made through
the table class, in the same run:

    python3 bench/taql_edit_bench.py [--rows N] [--scalar-rows M] [--repeat K]

Targets: UPDATE of one scalar column in 1% of the rows of a table with a
Complex[64,4] DATA column within 3x of getcol, putcol and flush of the same
change, for time and for bytes written (peak RSS is reported against the
table size); SELECT INTO of M rows x 2 scalar columns within 2x of
maketabdesc, putcol and flush; DELETE of 10% of those rows within 2x of
removerows and flush. Each statement is followed by a flush inside its
clock, so both sides are equally durable. Exit status 1 only when a goal
is missed.
"""
import argparse
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

from bench_support import best, exit_status, measured, report  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql  # noqa: E402


def dir_bytes(path):
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--scalar-rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-"))
    rng = np.random.default_rng(1)
    rows = []
    try:
        n = args.rows
        path = work / "ms"
        desc = maketabdesc([makescacoldesc("ANTENNA1", 0),
                            makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                                           datamanagertype="TiledColumnStMan", options=4)])
        t = table(str(path), desc, nrow=n)
        t.putcol("ANTENNA1", rng.integers(0, 100, n).astype(np.int32))
        t.putcol("DATA", np.zeros((n, 64, 4), np.complex64))
        t.close()
        t = table(str(path), readonly=False)

        def by_statement():
            taql("UPDATE $1 SET ANTENNA1 = ANTENNA1 + 100 WHERE ANTENNA1 % 100 = 7", [t])
            t.flush()

        def by_putcol():
            a = t.getcol("ANTENNA1")
            a[a % 100 == 7] += 100
            t.putcol("ANTENNA1", a)
            t.flush()

        st, sb = measured(by_statement)
        pt, pb = measured(by_putcol)
        for _ in range(args.repeat - 1):
            st = min(st, measured(by_statement)[0])
            pt = min(pt, measured(by_putcol)[0])
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        rows.append((f"UPDATE 1% of {n} rows / getcol+putcol+flush", st, pt, 3.0,
                     f"  [peak RSS {rss / dir_bytes(path):.2f}x of the table's {dir_bytes(path)} bytes]"))
        if sb is not None and pb is not None:
            rows.append(("UPDATE 1%: bytes written / getcol+putcol+flush's", max(sb, 1), max(pb, 1), 3.0, "",
                         "bytes"))
        t.close()

        m = args.scalar_rows
        src = work / "src"
        sdesc = maketabdesc([makescacoldesc("A", 0), makescacoldesc("T", 0.0)])
        a, x = rng.integers(0, 28, m).astype(np.int32), rng.random(m)
        s = table(str(src), sdesc, nrow=m)
        s.putcol("A", a)
        s.putcol("T", x)
        s.close()
        s = table(str(src), readonly=True)

        def into():
            shutil.rmtree(work / "into", ignore_errors=True)
            taql(f"SELECT A, T INTO '{work / 'into'}' FROM $1", [s]).close()

        def made():
            shutil.rmtree(work / "made", ignore_errors=True)
            u = table(str(work / "made"), sdesc, nrow=m)
            u.putcol("A", s.getcol("A"))
            u.putcol("T", s.getcol("T"))
            u.flush()
            u.close()

        rows.append((f"SELECT INTO {m} rows x 2 / maketabdesc+putcol+flush", best(into, args.repeat),
                     best(made, args.repeat), 2.0))

        drop = np.sort(rng.choice(m, m // 10, replace=False))

        def fresh(name):
            shutil.rmtree(work / name, ignore_errors=True)
            shutil.copytree(work / "made", work / name)
            return table(str(work / name), readonly=False)

        def delete_times():
            u = fresh("del")
            u.putcell("A", 0, int(u.getcell("A", 0)))  # the same open handle state for both
            u.flush()
            t0 = time.perf_counter()
            taql("DELETE FROM $1 WHERE rowid() % 10 = 3", [u])
            u.flush()
            d1 = time.perf_counter() - t0
            u.close()
            v = fresh("rem")
            t0 = time.perf_counter()
            v.removerows(drop)
            v.flush()
            d2 = time.perf_counter() - t0
            v.close()
            return d1, d2

        ds = [delete_times() for _ in range(args.repeat)]
        rows.append((f"DELETE 10% of {m} rows / removerows+flush", min(d[0] for d in ds), min(d[1] for d in ds),
                     2.0))
        missed = report(rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
