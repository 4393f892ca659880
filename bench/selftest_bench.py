"""Whether run_benchmark measures what its report names: its putcol and getcol
figures for 20,000 doubles against the same operations timed directly in the
same process, on a table built the same way.

    python3 bench/selftest_bench.py [--runs K]

Both sides are timed K times, taking turns, and each run of run_benchmark
is paired with the direct run after it: the ratio of a pair cancels the
slow drifts of the machine's load. A putcol this large may write its
file and fsync it, whose time on a shared disk varies by tens of percent
from one call to the next, so a single summary (a mean, or a median) lands outside any narrow
band now and then even when both sides time the same thing. The check is
therefore a test: the goal is missed only when the 99% confidence interval
of the median ratio (from the order statistics of the pairs, which assumes
nothing of the distribution) lies wholly outside 1 +- 10%, widened by the
report's rounding to two decimals of a millisecond (0.005 ms over the
direct median). Exit status 1 only when the goal is missed.
"""
import argparse
import math
import os
import shutil
import statistics
import sys
import tempfile
import time

from bench_support import exit_status  # puts the built module on the path first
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
    """{op: ms} of the same operations on a new table built the same way and,
    as run_benchmark does, removed afterwards (a removal leaves the file
    system work that the next run's writes and fsync wait on)."""
    col = {"valueType": "double", "option": 0, "comment": ""}
    path = os.path.join(tmp, f"t{i}")
    t = vt.table(path, {"TIME": dict(col), "WEIGHT": dict(col)}, N)
    t.putcol("TIME", np.arange(N))
    t.putcol("WEIGHT", np.ones(N))
    t.flush()
    t0 = time.perf_counter()
    t.putcol("WEIGHT", np.ones(N))
    t1 = time.perf_counter()
    t.getcol("TIME")
    t2 = time.perf_counter()
    vt.taql(f"SELECT * FROM $1 WHERE TIME > {N // 2} ORDERBY TIME", [t]).nrows()
    t.close()
    shutil.rmtree(path)
    return {"putcol": (t1 - t0) * 1000.0, "getcol": (t2 - t1) * 1000.0}


def median_interval(ratios, z=2.576):
    """(low, median, high): the median of the ratios and a distribution-free
    99% confidence interval for it, from their order statistics."""
    xs = sorted(ratios)
    n = len(xs)
    half = z * math.sqrt(n) / 2
    lo = max(0, math.floor(n / 2 - half))
    hi = min(n - 1, math.ceil(n / 2 + half) - 1)
    return xs[lo], statistics.median(xs), xs[hi]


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

    missed = 0
    print(f"{'op':<8} {'reported ms':>12} {'direct ms':>12} {'ratio':>7} {'99% interval':>16}  "
          f"(medians of {len(reported['putcol'])} pairs)")
    for op in ("putcol", "getcol"):
        r, d = statistics.median(reported[op]), statistics.median(measured[op])
        lo, mid, hi = median_interval([a / b for a, b in zip(reported[op], measured[op])])
        slack = 0.10 + 0.005 / d
        ok = lo <= 1 + slack and hi >= 1 - slack
        missed += not ok
        print(f"{op:<8} {r:>12.4f} {d:>12.4f} {mid:>7.3f} {f'[{lo:.3f}, {hi:.3f}]':>16}  "
              f"(goal: overlaps 1 +- {slack:.3f}) {'ok' if ok else 'MISSED'}")
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
