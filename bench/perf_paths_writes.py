"""Write paths against the physical limit on a MeasurementSet-like table:
each figure is the best time of a table operation divided by the best time of
writing the same number of bytes with NumPy's tofile and os.fsync, in the
same run.

    python3 bench/perf_paths_writes.py [--repeat K] [--keep DIR]

prints the table at 20,000 and 200,000 rows with the cost per row. Other
benchmarks import `rows(nrows, workdir)`: a list of (label, seconds ours,
seconds reference, goal ratio).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import best  # noqa: E402  (sets the module path first)

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402

NCHAN, NPOL = 64, 4
REPEAT = 3


def ms_desc():
    ssm = dict(datamanagertype="StandardStMan", datamanagergroup="ssm")
    ism = dict(datamanagertype="IncrementalStMan", datamanagergroup="ism")
    return maketabdesc([
        makescacoldesc("TIME", 0.0, **ism),
        makescacoldesc("SCAN_NUMBER", 0, **ism),
        makescacoldesc("ANTENNA1", 0, **ssm),
        makescacoldesc("ANTENNA2", 0, **ssm),
        makescacoldesc("FLAG_ROW", False, **ssm),
        makearrcoldesc("UVW", 0.0, shape=[3], **ssm),
        makearrcoldesc("WEIGHT", 0.0, shape=[NPOL], valuetype="float", **ssm),
        makearrcoldesc("DATA", 0j, shape=[NCHAN, NPOL], valuetype="complex", datamanagertype="TiledColumnStMan",
                       datamanagergroup="data"),
        makearrcoldesc("FLAG", False, shape=[NCHAN, NPOL], datamanagertype="TiledColumnStMan",
                       datamanagergroup="flag"),
    ])


def ms_columns(nrows, seed=1):
    rng = np.random.default_rng(seed)
    data = np.empty((nrows, NCHAN, NPOL), np.complex64)
    data.real = rng.standard_normal((nrows, NCHAN, NPOL), dtype=np.float32)
    data.imag = rng.standard_normal((nrows, NCHAN, NPOL), dtype=np.float32)
    return {
        "TIME": np.repeat(np.arange((nrows + 9) // 10, dtype=np.float64) * 10.0, 10)[:nrows] + 4.5e9,
        "SCAN_NUMBER": (np.arange(nrows, dtype=np.int32) // 1000),
        "ANTENNA1": rng.integers(0, 64, nrows, dtype=np.int32),
        "ANTENNA2": rng.integers(0, 64, nrows, dtype=np.int32),
        "FLAG_ROW": rng.random(nrows) < 0.01,
        "UVW": rng.standard_normal((nrows, 3)),
        "WEIGHT": rng.random((nrows, NPOL), dtype=np.float32),
        "DATA": data,
        "FLAG": rng.random((nrows, NCHAN, NPOL)) < 0.05,
    }


def data_bytes(path):
    return sum(p.stat().st_size for p in Path(path).iterdir() if p.name.startswith("table.f"))


def tofile_fsync(path, nbytes, append=False):
    """Seconds of writing nbytes with tofile (appended to an existing file when
    `append`) and fsync of the file."""
    buf = np.ones(nbytes, np.uint8)
    if append:
        np.zeros(nbytes, np.uint8).tofile(path)

    def write():
        if append:
            with open(path, "r+b") as f:
                f.truncate(nbytes)
                f.seek(0, os.SEEK_END)
                buf.tofile(f)
                f.flush()
                os.fsync(f.fileno())
        else:
            buf.tofile(path)
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    return best(write, REPEAT)


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def rows(nrows, workdir):
    """(label, seconds ours, seconds reference, goal ratio) of each write path
    on an nrows-row table made in workdir."""
    work = Path(workdir)
    work.mkdir(parents=True, exist_ok=True)
    cols = ms_columns(nrows)
    desc = ms_desc()
    raw = work / "raw.bin"
    out = []

    def create(path):
        shutil.rmtree(path, ignore_errors=True)
        t = table(str(path), desc, nrow=nrows)
        for name, values in cols.items():
            t.putcol(name, values)
        t.close()

    created = []
    for i in range(REPEAT):
        path = work / f"create{i}.tab"
        created.append(timed(lambda: create(path)))
    path = work / "create0.tab"
    out.append(("create table (putcol each column, close)", min(created),
                tofile_fsync(raw, data_bytes(path)), 1.5))
    for i in range(1, REPEAT):
        shutil.rmtree(work / f"create{i}.tab", ignore_errors=True)

    # Appending a tenth of the rows, each column filled, on a fresh copy each time.
    extra = max(1, nrows // 10)
    more = ms_columns(extra, seed=2)
    appended, grown = [], 0
    for i in range(REPEAT):
        copy = work / f"append{i}.tab"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(path, copy)
        # The copy's own bytes reach the disk before the clock starts, so the
        # flush's fsync waits only on what the append writes, as the
        # reference's does.
        os.sync()
        before = data_bytes(copy)
        t = table(str(copy), readonly=False)

        def append():
            t.addrows(extra)
            for name, values in more.items():
                t.putcol(name, values, startrow=nrows)
            t.flush()

        appended.append(timed(append))
        t.close()
        grown = data_bytes(copy) - before
        shutil.rmtree(copy, ignore_errors=True)
    out.append((f"addrows {extra} + putcol new rows + flush", min(appended),
                tofile_fsync(raw, grown, append=True), 1.5))

    t = table(str(path), readonly=False)

    def put_column(name, values, label):
        """Whole-column putcol + flush, alternating two sets of values so
        that every flush has new bytes to write."""
        turns = [values * 2 if values.dtype.kind == "c" else values[::-1].copy(), values]

        def put():
            t.putcol(name, turns[0])
            t.flush()
            turns.reverse()

        out.append((label, best(put, REPEAT), tofile_fsync(raw, values.nbytes), 1.5))

    ant = cols["ANTENNA1"]
    put_column("ANTENNA1", ant, f"putcol one int column ({ant.nbytes / 1e6:.1f} MB) + flush")
    data = cols["DATA"]
    put_column("DATA", data, f"putcol DATA ({data.nbytes / 1e6:.0f} MB) + flush")
    t.close()
    shutil.rmtree(path, ignore_errors=True)
    raw.unlink(missing_ok=True)
    return out


def main():
    global REPEAT
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=REPEAT)
    ap.add_argument("--rows", type=int, nargs="*", default=[20_000, 200_000])
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()
    REPEAT = args.repeat
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-writes-bench-"))
    failed = 0
    try:
        for n in args.rows:
            print(f"{n} rows, best of {REPEAT}; ratios to tofile + fsync of the same bytes")
            for label, ours, ref, goal in rows(n, work / str(n)):
                ratio = ours / ref
                failed += ratio > goal
                print(f"  {label:<46} {ours * 1e3:9.1f} ms / {ref * 1e3:8.1f} ms = {ratio:5.2f}x "
                      f"(goal {goal}x) {'ok' if ratio <= goal else 'SLOW'}  {ours / n * 1e9:8.0f} ns/row")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
