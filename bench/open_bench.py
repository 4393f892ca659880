"""Opening a wide table, against the physical limit measured in the same
run: reading the bytes of the files an open must look at (table.dat and
table.lock) from the page cache.

- 100 x (table(path) + nrows() + close()) of a table of 200 columns (scalars
  of four types and fixed-shape arrays, in StandardStMan), 50 keyword
  records and 10 subtables named by keywords; goal a small multiple (10x)
  of reading table.dat and table.lock 100 times;
- the same for the opens alone, readonly=False (the writable open), for
  information.

Exit status 1 only when a goal is missed.

    python3 bench/open_bench.py [--columns N] [--keywords K] [--subtables S] [--repeat R] [--dir D]
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, report  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402

OPENS = 100


def make_wide(path, columns, keywords, subtables):
    cols = []
    for i in range(columns):
        if i % 4 == 3:
            cols.append(makearrcoldesc(f"A{i}", 0.0, shape=[4]))
        else:
            cols.append(makescacoldesc(f"C{i}", [0, 0.0, "", True][i % 4]))
    t = table(str(path), maketabdesc(cols), nrow=10)
    for i in range(keywords):
        t.putkeyword(f"K{i}", {"a": i, "b": [1.0, 2.0], "c": "text", "d": {"e": np.arange(4)}})
    for s in range(subtables):
        sub = path / f"SUB{s}"
        table(str(sub), maketabdesc([makescacoldesc("X", 0)]), nrow=5).close()
        t.putkeyword(f"SUB{s}", f"Table: {sub}")
    t.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--columns", type=int, default=200)
    ap.add_argument("--keywords", type=int, default=50)
    ap.add_argument("--subtables", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-", dir=args.dir))
    try:
        path = work / "wide.tab"
        make_wide(path, args.columns, args.keywords, args.subtables)
        files = [path / "table.dat", path / "table.lock"]
        print(f"{args.columns} columns, {args.keywords} keyword records, {args.subtables} subtables "
              f"(table.dat {files[0].stat().st_size} bytes), best of {args.repeat}")

        def opens(**kw):
            for _ in range(OPENS):
                t = table(str(path), **kw)
                t.nrows()
                t.close()

        def read_files():
            for _ in range(OPENS):
                for f in files:
                    fd = os.open(f, os.O_RDONLY | os.O_CLOEXEC)
                    try:
                        while os.read(fd, 1 << 20):
                            pass
                    finally:
                        os.close(fd)

        opens()
        t = table(str(path))
        assert t.nrows() == 10 and len(t.colnames()) == args.columns
        assert len(t.getkeywords()) == args.keywords + args.subtables
        t.close()
        limit = best(read_files, args.repeat)
        rows = [(f"{OPENS} opens + nrows + close / read table.dat + table.lock", best(opens, args.repeat), limit, 10.0),
                (f"{OPENS} writable opens + nrows + close / the same", best(lambda: opens(readonly=False), args.repeat),
                 limit, None)]
        return exit_status(report(rows))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
