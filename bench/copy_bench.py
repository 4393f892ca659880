"""Copies of a big table against copying its files, in one run, with the
peak resident growth of each copy measured in a fresh process.

A MeasurementSet-like table of R rows (default 100,000), laid out as in
big_writes_bench.py (DATA complex [64, 4] tiled [4, 64, 64] and FLAG bool
[64, 4] tiled [4, 64, 512] in TiledShapeStMan, the scalar columns in
StandardStMan and IncrementalStMan), with two small subtables inside its
directory named by table keywords. Each copy runs in a child process on the
source held in the page cache:

- `t.copy(new, deep=True)` of the table opened for writing (the copy is
  handed back opened, as a table);
- `tablecopy(src, new, deep=True)`.

The reference is copying every file of the tree that the copy holds (all
but lock files and hidden entries) with os.copy_file_range into fresh
directories, measured in the same run. Neither side fsyncs the data files:
a copy is made durable by the flushes of whoever writes it.

Goals: 1.3x the file copy; resident growth within 100 MB at any row count.
Exit status 1 only when a goal is missed.

    prlimit --as=8000000000 python3 bench/copy_bench.py [--rows R] [--repeat K] [--dir D]
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import exit_status, report, run_in_child, timed  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makescacoldesc, maketabdesc, table  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from big_writes_bench import make_table  # noqa: E402

GROWTH_BOUND = 100e6


def add_subtables(path):
    t = table(str(path), readonly=False, ack=False)
    for name, n in (("ANTENNA", 64), ("SPECTRAL_WINDOW", 4)):
        sub = table(str(path / name), maketabdesc([makescacoldesc("NAME", ""), makescacoldesc("ID", 0)]),
                    nrow=n, ack=False)
        sub.putcol("NAME", [f"{name}{i}" for i in range(n)])
        sub.putcol("ID", np.arange(n, dtype=np.int32))
        sub.close()
        t.putkeyword(name, "Table: " + str(path / name))
    t.close()


def copy_files(src, dst):
    """The physical limit: each file the copy holds, copied in the kernel."""
    os.mkdir(dst)
    for entry in os.scandir(src):
        if entry.name.startswith(".") or entry.name.endswith(".lock"):
            continue
        target = os.path.join(dst, entry.name)
        if entry.is_dir(follow_symlinks=False):
            copy_files(entry.path, target)
        elif entry.is_file(follow_symlinks=False):
            fin = os.open(entry.path, os.O_RDONLY | os.O_CLOEXEC)
            fout = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            try:
                left = os.fstat(fin).st_size
                while left > 0:
                    n = os.copy_file_range(fin, fout, min(left, 1 << 30))
                    if n <= 0:
                        break
                    left -= n
            finally:
                os.close(fin)
                os.close(fout)


def tree_bytes(path):
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file() and not p.name.endswith(".lock"))


CODES = {
    "t.copy(deep=True)": (
        "t = table(src, readonly=False, ack=False); t.nrows()",
        "c = t.copy(dst, deep=True)"),
    "tablecopy(deep=True)": ("", "tablecopy(src, dst, deep=True)"),
}


def run_child(src, dst, before, work):
    """(seconds, resident growth in bytes)."""
    seconds, growth = run_in_child(f"""
        from vornakel.tables import table, tablecopy
        src, dst = {str(src)!r}, {str(dst)!r}
    """, before, "start_clock()", work, "stop_clock()")
    return seconds, growth


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()
    rows, k = args.rows, args.repeat
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-", dir=args.dir))
    try:
        src = work / "src.ms"
        make_table(src, rows)
        add_subtables(src)
        dst = work / "copy.ms"
        size = tree_bytes(src)
        print(f"{rows} rows, {size / 1e6:.0f} MB of files, best of {k}; each copy in a fresh process")
        # The reference and the copies take turns, so that the load of this
        # shared machine and the writeback of earlier runs fall on each alike.
        limit, runs = [], {name: [] for name in CODES}
        for _ in range(k):
            shutil.rmtree(dst, ignore_errors=True)
            os.sync()
            limit.append(timed(lambda: copy_files(src, dst)))
            for name, (before, code) in CODES.items():
                shutil.rmtree(dst, ignore_errors=True)
                os.sync()
                runs[name].append(run_child(src, dst, before, code))
        shutil.rmtree(dst, ignore_errors=True)
        ref = min(limit)
        out = []
        for name, got in runs.items():
            out.append((f"{name} / copy_file_range of its files", min(r[0] for r in got), ref, 1.3,
                        f"  [{size / 1e6:.0f} MB]"))
            out.append((f"{name}: resident growth / 100 MB", max(r[1] for r in got), GROWTH_BOUND, 1.0, "",
                        "bytes"))
        return exit_status(report(out))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
