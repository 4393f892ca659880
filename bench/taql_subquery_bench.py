"""TaQL subqueries against the same statements with the subqueries' results
written out as literal sets, in the same run: each figure is the best time
of the statement with its subqueries divided by the best time of the one
with literals (the same rows come out of both; the literal statement's text
is parsed in its time, as the subqueries are run in theirs).

    python3 bench/taql_subquery_bench.py [--rows N] [--big-rows M] [--repeat K]

The table has one Int column I = rowid % 50. Targets, each within 2x of its
literal set: a nested IN of depth 2 on N rows (4,000 by default),
    SELECT I FROM $1 WHERE I IN ([SELECT I FROM $1 WHERE I IN
                                 ([SELECT I FROM $1 WHERE I > 45])])
and one level on M rows (1,000,000 by default),
    SELECT I FROM $1 WHERE I IN ([SELECT I FROM $1 WHERE I > 45])
Exit status 1 only when a goal is missed.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, report  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makescacoldesc, maketabdesc, table, taql  # noqa: E402

INNER = "SELECT I FROM $1 WHERE I > 45"
DEPTH1 = f"SELECT I FROM $1 WHERE I IN ([{INNER}])"
DEPTH2 = f"SELECT I FROM $1 WHERE I IN ([{DEPTH1}])"


def make_table(path, rows):
    t = table(str(path), maketabdesc([makescacoldesc("I", 0)]), nrow=rows, lockoptions="nolock")
    t.putcol("I", (np.arange(rows) % 50).astype(np.int32))
    t.close()
    return table(str(path), readonly=True, lockoptions="nolock")


def literal_form(t, subquery):
    """The statement that selects by the values `subquery` gives, written out."""
    values = taql(subquery, [t]).getcol("I")
    return "SELECT I FROM $1 WHERE I IN [" + ",".join(str(v) for v in values) + "]", values.size


def case(t, label, statement, subquery, repeat):
    literal, members = literal_form(t, subquery)
    got, want = taql(statement, [t]).getcol("I"), taql(literal, [t]).getcol("I")
    assert np.array_equal(got, want), label
    ours = best(lambda: taql(statement, [t]), repeat)
    ref = best(lambda: taql(literal, [t]), repeat)
    return (f"{label}: {got.size} out, literal set of {members}", ours, ref, 2.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000)
    ap.add_argument("--big-rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-"))
    try:
        small = make_table(work / "small", args.rows)
        big = make_table(work / "big", args.big_rows)
        print(f"best of {args.repeat}; ratios to the same statement with its subqueries' results as literals")
        rows = [
            case(small, f"depth 2, {args.rows} rows", DEPTH2, DEPTH1, args.repeat),
            case(big, f"depth 1, {args.big_rows} rows", DEPTH1, INNER, args.repeat),
        ]
        missed = report(rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
