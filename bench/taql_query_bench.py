"""TaQL query speed against NumPy on the same data: each figure is the best
time of a query divided by the best time of reading the column(s) with
getcol and doing the same work in NumPy, in the same run.

    python3 bench/taql_query_bench.py [--rows N] [--repeat K]

Targets: t.query('ANTENNA1 = 1') within 15x of getcol + np.flatnonzero;
t.sort('TIME') within 5x of getcol + np.argsort(kind='stable'); GROUPBY
ANTENNA1 with gcount() within 5x of getcol + np.unique(return_counts=True);
two projected columns into a result table within 2x of the query figure
plus tofile of the same bytes (the result is a scratch table, which is not
made durable, so neither is the reference). Exit status 1 only when a goal
is missed.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, report  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makescacoldesc, maketabdesc, table, taql  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-"))
    try:
        path = work / "t"
        rng = np.random.default_rng(1)
        t = table(str(path), maketabdesc([makescacoldesc("ANTENNA1", 0), makescacoldesc("TIME", 0.0)]),
                  nrow=args.rows, lockoptions="nolock")
        t.putcol("ANTENNA1", rng.integers(0, 28, args.rows).astype(np.int32))
        t.putcol("TIME", rng.random(args.rows) * 1e4)
        t.close()
        t = table(str(path), readonly=True, lockoptions="nolock")

        def np_query():
            return np.flatnonzero(t.getcol("ANTENNA1") == 1)

        def np_sort():
            return np.argsort(t.getcol("TIME"), kind="stable")

        def np_group():
            return np.unique(t.getcol("ANTENNA1"), return_counts=True)

        assert np.array_equal(t.query("ANTENNA1 = 1").rownumbers(), np_query())
        assert np.array_equal(t.sort("TIME").rownumbers(), np_sort())
        g = taql("SELECT ANTENNA1, gcount() AS n FROM $1 GROUPBY ANTENNA1 ORDERBY ANTENNA1", [t])
        keys, counts = np_group()
        assert np.array_equal(g.getcol("ANTENNA1"), keys) and np.array_equal(g.getcol("n"), counts)
        del g

        out = work / "bytes"

        def np_project():
            sel = np.flatnonzero(t.getcol("ANTENNA1") == 1)
            with open(out, "wb") as f:
                t.getcol("ANTENNA1")[sel].tofile(f)
                t.getcol("TIME")[sel].tofile(f)

        def project():
            r = taql("SELECT ANTENNA1, TIME FROM $1 WHERE ANTENNA1 = 1", [t])
            del r

        print(f"{args.rows} rows, best of {args.repeat}; ratios to NumPy doing the same on getcol")
        t_query = best(lambda: t.query("ANTENNA1 = 1"), args.repeat)
        base = best(np_query, args.repeat)
        rows = [("query ANTENNA1 = 1 / getcol + flatnonzero", t_query, base, 15.0)]
        for label, f, ref, goal in [
            ("sort TIME / getcol + argsort", lambda: t.sort("TIME"), np_sort, 5.0),
            ("GROUPBY gcount() / getcol + unique",
             lambda: taql("SELECT ANTENNA1, gcount() FROM $1 GROUPBY ANTENNA1", [t]), np_group, 5.0),
        ]:
            rows.append((label, best(f, args.repeat), best(ref, args.repeat), goal))
        a = best(project, args.repeat)
        b = t_query + best(np_project, args.repeat) - base
        rows.append(("projection to scratch / query + tofile", a, b, 2.0))
        missed = report(rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
