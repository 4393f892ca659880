"""Appending to a large table in the layout the other software writes: a copy
of a reference table (its tiled headers and StandardStMan buckets as that
software wrote them) is grown to --rows rows, then 1% rows are added, filled
and flushed. Each line gives the bytes the append wrote (this process's
write counter), the bytes of the new rows' cells, and the best time against
writing the same number of bytes with NumPy's tofile and os.fsync, in the
same run.

    python3 bench/shared_append_bench.py [--rows N] [--repeat K] [--keep DIR]

Needs ../shared/fixtures/reference-tables (or VORNAKEL_FIXTURES).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import ROOT  # noqa: E402  (sets the module path first)

import numpy as np  # noqa: E402
from vornakel.tables import table  # noqa: E402

FIXTURES = Path(os.environ.get("VORNAKEL_FIXTURES", ROOT.parent / "shared" / "fixtures" / "reference-tables"))
BASES = ["tiledcolumnstman.tab", "small.ms"]


def written_bytes():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise SystemExit("no write counter in /proc/self/io")


def filled_columns(t):
    """Each column whose every cell is defined, as getcol reads it."""
    out = {}
    for c in t.colnames():
        try:
            if all(t.getcell(c, r) is not None for r in range(t.nrows())):
                out[c] = t.getcol(c)
        except RuntimeError:
            pass
    return out


def rows_of(originals, first, count):
    """Cells for rows first .. first + count - 1: the original rows in turn."""
    n = len(next(iter(originals.values())))
    index = np.arange(first, first + count) % n
    return {c: np.asarray(v)[index] for c, v in originals.items()}


def append(t, originals, count):
    start = t.nrows()
    t.addrows(count)
    for c, values in rows_of(originals, start, count).items():
        t.putcol(c, values, startrow=start)


def cell_bytes(values):
    return sum(v.nbytes if v.dtype.kind != "U" else sum(len(s.encode()) for s in v.ravel())
               for v in values.values())


def tofile_fsync(path, nbytes, repeat):
    """Best seconds of appending nbytes to a file with tofile, then fsync."""
    buf = np.ones(nbytes, np.uint8)
    times = []
    for _ in range(repeat):
        np.zeros(nbytes, np.uint8).tofile(path)
        os.sync()
        t0 = time.perf_counter()
        with open(path, "r+b") as f:
            f.seek(0, os.SEEK_END)
            buf.tofile(f)
            f.flush()
            os.fsync(f.fileno())
        times.append(time.perf_counter() - t0)
    return min(times)


def bench(name, nrows, repeat, work, keep):
    path = work / name
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(FIXTURES / name, path)
    for p in [path, *path.rglob("*")]:
        p.chmod(0o755 if p.is_dir() else 0o644)
    t = table(str(path), readonly=False, ack=False)
    originals = filled_columns(t)
    t0 = time.perf_counter()
    while t.nrows() < nrows:
        append(t, originals, min(50_000, nrows - t.nrows()))
        t.flush()
    grow = time.perf_counter() - t0
    size = sum(p.stat().st_size for p in path.iterdir() if p.is_file())

    extra = max(1, nrows // 100)
    times, writes = [], []
    for _ in range(repeat):
        os.sync()
        before = written_bytes()
        t0 = time.perf_counter()
        append(t, originals, extra)
        t.flush()
        times.append(time.perf_counter() - t0)
        writes.append(written_bytes() - before)
    cells = cell_bytes(rows_of(originals, 0, extra))
    t.close()
    ref = tofile_fsync(work / "raw.bin", max(writes), repeat)
    ours = min(times)
    ratio = ours / ref
    # No goal: the flush makes each file it wrote durable (an fsync, a device
    # flush, apiece) where the reference makes one file durable.
    print(f"  {name:<22} {nrows} rows ({size / 1e6:.0f} MB, grown in {grow:.1f} s): "
          f"append {extra} rows + flush wrote {max(writes) / 1e6:.2f} MB for {cells / 1e6:.2f} MB of cells; "
          f"{ours * 1e3:.1f} ms / {ref * 1e3:.1f} ms tofile + fsync = {ratio:.2f}x")
    if not keep:
        shutil.rmtree(path, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()
    if not FIXTURES.is_dir():
        raise SystemExit(f"no reference tables at {FIXTURES}")
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-shared-append-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        print(f"best of {args.repeat}; ratios to tofile + fsync of the bytes the append wrote")
        for name in BASES:
            bench(name, args.rows, args.repeat, work, bool(args.keep))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
