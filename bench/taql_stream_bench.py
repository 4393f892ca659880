"""TaQL over array columns and taql SELECT * on a MeasurementSet-like table
(ANTENNA1, ANTENNA2, DATA_DESC_ID, TIME, FLAG_ROW in a StandardStMan; DATA
complex [64, 4] and FLAG bool [64, 4] each in a TiledShapeStMan, tiles
[4, 64, 64] and [4, 64, 512]) against the physical limit, in one run. Each
workload runs in a child process of its own: the figure is its best time
over the best time of copying the bytes of the tiles or buckets it touches
out of the page cache (for SELECT ... INTO also of writing the selected
cells with tofile + fsync), and the peak RSS growth of the child
(its VmHWM after the statement less its VmRSS before it).

    python3 bench/taql_stream_bench.py [--rows N] [--repeat K] [--dir DIR] [--keep]

The table is made once under DIR (default: a temporary directory) and
removed at the end unless --keep. Goals: reductions over FLAG or DATA
within 3x the copy of the column's tiles, the AND of two scalar conditions
within 3x the copy of the buckets of the two columns, taql SELECT * with a
WHERE, ORDERBY, IN set or IN subquery within 3x the copy of the buckets of the
columns it reads, and each of them with at most 300 MB of RSS growth;
small statements on a 100-row table (t.query, taql with a WHERE), also in a
heap holding many free chunks, each within 5x a stat of table.dat and a read
of the bucket file;
SELECT ... INTO of 10% of the rows within 3x its reference. Exit status 1
only when a goal is missed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import BUILD, durable_write, exit_status, page_cache_copy, report  # noqa: E402

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402

NCHAN, NCORR = 64, 4
RSS_GOAL = 300e6


def build(path, rows):
    desc = maketabdesc([
        makescacoldesc("ANTENNA1", 0), makescacoldesc("ANTENNA2", 0), makescacoldesc("DATA_DESC_ID", 0),
        makescacoldesc("TIME", 0.0), makescacoldesc("FLAG_ROW", False),
        makearrcoldesc("DATA", 0j, shape=[NCHAN, NCORR], valuetype="complex", datamanagertype="TiledShapeStMan",
                       datamanagergroup="TiledData"),
        makearrcoldesc("FLAG", False, shape=[NCHAN, NCORR], datamanagertype="TiledShapeStMan",
                       datamanagergroup="TiledFlag"),
    ])
    dminfo = {
        "*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"],
               "SPEC": {"DEFAULTTILESHAPE": [NCORR, NCHAN, 64]}},
        "*2": {"TYPE": "TiledShapeStMan", "NAME": "TiledFlag", "COLUMNS": ["FLAG"],
               "SPEC": {"DEFAULTTILESHAPE": [NCORR, NCHAN, 512]}},
    }
    t = table(str(path), desc, nrow=rows, dminfo=dminfo, lockoptions="nolock")
    rng = np.random.default_rng(1)
    step = 20_000
    for s in range(0, rows, step):
        n = min(step, rows - s)
        a1 = rng.integers(0, 27, n).astype(np.int32)
        t.putcol("ANTENNA1", a1, startrow=s, nrow=n)
        t.putcol("ANTENNA2", (a1 + rng.integers(1, 27, n)).astype(np.int32) % 28, startrow=s, nrow=n)
        t.putcol("DATA_DESC_ID", rng.integers(0, 4, n).astype(np.int32), startrow=s, nrow=n)
        t.putcol("TIME", 4.9e9 + np.arange(s, s + n) * 0.1, startrow=s, nrow=n)
        t.putcol("FLAG_ROW", rng.random(n) < 0.001, startrow=s, nrow=n)
        d = np.empty((n, NCHAN, NCORR), np.complex64)
        d.real = rng.standard_normal((n, NCHAN, NCORR), dtype=np.float32)
        d.imag = rng.standard_normal((n, NCHAN, NCORR), dtype=np.float32)
        t.putcol("DATA", d, startrow=s, nrow=n)
        t.putcol("FLAG", rng.random((n, NCHAN, NCORR)) < 0.02, startrow=s, nrow=n)
    t.close()


def column_files(path, column):
    """The data files of a column's data manager: its tile files, or its
    bucket file."""
    t = table(str(path), readonly=True, lockoptions="nolock")
    info = next(v for v in t.getdminfo().values() if column in v["COLUMNS"])
    t.close()
    seq = info["SEQNR"]
    tiles = sorted(Path(path).glob(f"table.f{seq}_TSM*"))
    return tiles or [Path(path) / f"table.f{seq}"]


CHILD = """
import json, sys, time
sys.path.insert(0, {build!r})
from vornakel.tables import table, taql

def status(key):
    # VmHWM starts afresh at exec; ru_maxrss would carry the parent's peak.
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key)][0]

t = table({path!r}, readonly=True, lockoptions="nolock")
t.nrows()
kind, text, repeat, into = {kind!r}, {text!r}, {repeat}, {into!r}
def run():
    if kind == "query":
        r = t.query(text)
    else:
        r = taql(text, [t])
    n = r.nrows()
    if kind == "taql":
        # A reference table: only its row numbers are shown.
        r.rownumbers()
    r.close()
    return n
base = status("VmRSS")
best = None
for i in range(repeat):
    if into:
        import shutil; shutil.rmtree(into, ignore_errors=True)
    t0 = time.perf_counter()
    n = run()
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print(json.dumps({{"seconds": best, "rss": status("VmHWM") - base, "rows": n}}))
"""


# Loops of small statements: what each statement costs beyond its rows.
SMALL = """
import json, os, sys, time
sys.path.insert(0, {build!r})
import numpy as np
from vornakel.tables import table, taql

t = table({path!r}, readonly=True, lockoptions="nolock")
t.nrows()
kind, count, repeat = {kind!r}, {count}, {repeat}
if {fragmented!r}:
    # A program's heap with many free chunks between live arrays, as after
    # work on arrays of many sizes.
    keep = [np.empty(int(n)) for n in np.random.default_rng(2).integers(16, 4000, 40000)]
    del keep[::2]
def one():
    if kind == "query":
        r = t.query("ANTENNA1 = 3")
    else:
        r = taql("SELECT * FROM $1 WHERE ANTENNA1 IN [1,3,5,7]", [t])
    r.nrows()
    r.close()
# What a statement must do at the least to see another process's change and
# read the cells: look at table.dat and read the bucket file.
files = [os.path.join({path!r}, "table.dat"), os.path.join({path!r}, "table.f0")]
size = os.stat(files[1]).st_size
def reference():
    os.stat(files[0])
    fd = os.open(files[1], os.O_RDONLY | os.O_CLOEXEC)
    os.pread(fd, size, 0)
    os.close(fd)
def best(f):
    for _ in range(3):
        f()
    b = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(count):
            f()
        dt = (time.perf_counter() - t0) / count
        b = dt if b is None else min(b, dt)
    return b
print(json.dumps({{"seconds": best(one), "reference": best(reference)}}))
"""


def small_loops(work, repeat):
    """Per-statement time of small statements on a 100-row table, over a
    stat of table.dat and a read of the bucket file: 2000 in a fresh heap,
    200 in one holding many free chunks."""
    path = work / "small"
    if not (path / "table.dat").exists():
        shutil.rmtree(path, ignore_errors=True)
        t = table(str(path), maketabdesc([makescacoldesc("ANTENNA1", 0)]), nrow=100, lockoptions="nolock")
        t.putcol("ANTENNA1", (np.arange(100) % 27).astype(np.int32))
        t.close()
    rows = []
    for name, kind in [("query ANTENNA1 = 3", "query"), ("taql SELECT * WHERE IN set", "taql")]:
        for fragmented in (False, True):
            count = 200 if fragmented else 2000
            code = SMALL.format(build=str(BUILD / "python"), path=str(path), kind=kind, count=count,
                                repeat=repeat, fragmented=fragmented)
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
            label = f"{count} x {name}{' in a fragmented heap' if fragmented else ''}, each"
            if out.returncode != 0:
                print(f"  {label:<56} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            got = json.loads(out.stdout.strip().splitlines()[-1])
            rows.append((label, got["seconds"], got["reference"], 5.0))
    return rows


def child(path, kind, text, repeat, into=None):
    code = CHILD.format(build=str(BUILD / "python"), path=str(path), kind=kind, text=text, repeat=repeat,
                        into=str(into) if into else None)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1:] or ["failed"]
    return json.loads(out.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", type=Path, default=None)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--only", default="", help="run only the workloads whose name holds this text")
    args = ap.parse_args()
    work = args.dir or Path(tempfile.mkdtemp(prefix="vornakel-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    path = work / f"ms{args.rows}"
    try:
        if not (path / "table.dat").exists():
            shutil.rmtree(path, ignore_errors=True)
            build(path, args.rows)
        t_data, n_data = page_cache_copy(column_files(path, "DATA"), args.repeat)
        t_flag, n_flag = page_cache_copy(column_files(path, "FLAG"), args.repeat)
        t_scal, n_scal = page_cache_copy(column_files(path, "ANTENNA1"), args.repeat)
        print(f"{args.rows} rows: DATA tiles {n_data / 1e6:.1f} MB, FLAG tiles {n_flag / 1e6:.1f} MB, "
              f"scalar buckets {n_scal / 1e6:.1f} MB")
        tenth = 4.9e9 + args.rows * 0.01
        into = work / "into"
        # The rows SELECT ... INTO keeps are the first tenth: their DATA
        # tiles read, their cells written and made durable.
        t_into_read = t_data / 10
        t_into_write = durable_write(n_data // 10, work / "ref-write", args.repeat)
        workloads = [
            ("query any(FLAG)", "query", "any(FLAG)", t_flag),
            ("query ntrue(FLAG) > 8", "query", "ntrue(FLAG) > 8", t_flag),
            ("query mean(amplitude(DATA)) > 1.26", "query", "mean(amplitude(DATA)) > 1.26", t_data),
            ("query max(real(DATA)) > 3", "query", "max(real(DATA)) > 3", t_data),
            ("query median(amplitude(DATA)) > 1.2", "query", "median(amplitude(DATA)) > 1.2", t_data),
            ("query ANTENNA1 = 3 AND DATA_DESC_ID = 0", "query", "ANTENNA1 = 3 AND DATA_DESC_ID = 0", t_scal),
            ("taql SELECT * WHERE ORDERBY", "taql",
             "SELECT * FROM $1 WHERE ANTENNA1 >= 0 ORDERBY ANTENNA1, ANTENNA2, TIME", t_scal),
            # Keys of more bits than one counting pass takes: a radix sort
            # of several passes.
            ("taql SELECT * WHERE ORDERBY 3 int keys", "taql",
             "SELECT * FROM $1 WHERE ANTENNA1 >= 0 ORDERBY ANTENNA1, ANTENNA2, DATA_DESC_ID", t_scal),
            ("taql SELECT * WHERE IN subquery", "taql",
             "SELECT * FROM $1 WHERE ANTENNA1 IN ([SELECT ANTENNA1 FROM $1 WHERE FLAG_ROW])", t_scal),
            ("taql SELECT * WHERE IN set", "taql", "SELECT * FROM $1 WHERE ANTENNA1 IN [1,3,5,7]", t_scal),
            ("taql SELECT * WHERE LIMIT OFFSET", "taql",
             "SELECT * FROM $1 WHERE DATA_DESC_ID = 1 LIMIT 1000 OFFSET 10", t_scal),
            ("taql SELECT DATA INTO (10% of rows)", "into",
             f"SELECT DATA, ANTENNA1 INTO {into} FROM $1 WHERE TIME < {tenth!r}", t_into_read + t_into_write),
        ]
        rows = [] if args.only and args.only not in "small statements" else small_loops(work, args.repeat)
        for name, kind, text, ref in workloads:
            if args.only and args.only not in name:
                continue
            got, err = child(path, "taql" if kind == "into" else kind, text, args.repeat,
                             into if kind == "into" else None)
            if got is None:
                print(f"  {name:<56} failed: {err}")
                continue
            rows.append((f"{name} [{got['rows']} rows]", got["seconds"], ref, 3.0))
            rows.append((f"  RSS growth", got["rss"], RSS_GOAL, 1.0, "", "bytes"))
        missed = report(rows)
    finally:
        if not args.keep:
            shutil.rmtree(path, ignore_errors=True)
            shutil.rmtree(work / "into", ignore_errors=True)
            shutil.rmtree(work / "small", ignore_errors=True)
            if args.dir is None:
                shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
