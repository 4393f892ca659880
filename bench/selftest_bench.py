"""Whether run_benchmark measures what its report names: its putcol and getcol
figures for 20,000 doubles against the same operations timed directly in the
same process, on a table built the same way.

    python3 bench/selftest_bench.py [--runs K]

run_benchmark prints milliseconds with two decimals, so both sides are
averaged over K runs (the mean of rounded figures keeps the mean of the true
ones once the noise spans the rounding step). A side passes when the two
means differ by at most 10%, or by no more than the report's rounding
(0.005 ms). Exit status 1 when a side fails.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import bench_support  # noqa: F401  (puts the built module on the path)
import numpy as np

import vornakel
import vornakel.tables as vt

N = 20000


class StandInResult:
    def nrows(self):
        return 0


def report_of_one_run():
    """Runs run_benchmark with file descriptor 1 sent to a file; the report."""
    with tempfile.TemporaryFile() as out:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(out.fileno(), 1)
        try:
            vornakel.run_benchmark()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return out.read().decode()


def figures(report):
    """{op: own ms} from a report."""
    got = {}
    for line in report.splitlines():
        if line[:22].rstrip() in ("putcol", "getcol"):
            got[line[:22].rstrip()] = float(line[23:].split()[0])
    return got


def direct(tmp, i):
    """{op: ms} of the same operations on a new table built the same way."""
    col = {"valueType": "double", "option": 0, "comment": "", "keywords": {}}
    t = vt.table(os.path.join(tmp, f"t{i}"), {"TIME": dict(col), "WEIGHT": dict(col)}, N)
    t.putcol("TIME", np.arange(N))
    t.putcol("WEIGHT", np.ones(N))
    t.flush()
    t0 = time.perf_counter()
    t.putcol("WEIGHT", np.ones(N))
    t1 = time.perf_counter()
    t.getcol("TIME")
    t2 = time.perf_counter()
    t.close()
    return {"putcol": (t1 - t0) * 1000.0, "getcol": (t2 - t1) * 1000.0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    if not hasattr(vt, "taql"):
        # Only the putcol and getcol figures are compared here.
        vt.taql = lambda query, tables=(): StandInResult()
        print("(vornakel.tables has no taql: a stand-in answers the benchmark's query)")

    reported = {"putcol": [], "getcol": []}
    measured = {"putcol": [], "getcol": []}
    with tempfile.TemporaryDirectory() as tmp:
        # Alternate the two sides so that a change of machine load hits both.
        for i in range(args.runs):
            for op, ms in figures(report_of_one_run()).items():
                reported[op].append(ms)
            for op, ms in direct(tmp, i).items():
                measured[op].append(ms)

    failed = False
    print(f"{'op':<8} {'reported ms':>12} {'direct ms':>12} {'ratio':>7}  (means of {len(reported['putcol'])} runs)")
    for op in ("putcol", "getcol"):
        r, d = statistics.fmean(reported[op]), statistics.fmean(measured[op])
        ok = abs(r - d) <= 0.10 * d or abs(r - d) <= 0.005
        failed |= not ok
        print(f"{op:<8} {r:>12.4f} {d:>12.4f} {r / d:>7.3f}  {'ok' if ok else 'OFF BY MORE THAN 10%'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
