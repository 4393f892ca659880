"""Read paths of a MeasurementSet-like table against the physical limit.

Each ratio is the best time of one operation divided by the best time of
reading the same number of bytes out of the page cache (for a slice, the
bytes of the tiles it touches) in the same run; getcell is compared per call
with ndarray.item and with copying the cell's bytes. Every figure is taken
at 20,000, 200,000 and 2,000,000 rows (the last for scalar columns only),
with the cost per row beside it. The write figures of perf_paths_writes.py
(each through a flush or close, against tofile + fsync of the bytes it must
write, with the bytes written) are taken once, at the largest size up to
200,000 rows. Exit status 1 only when a goal is missed.

    python3 bench/perf_paths_bench.py [--sizes 20000,200000,2000000] [--repeat K] [--keep DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import BUILD, best, exit_status, verdict  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402

NCHAN, NCORR = 64, 4
CHAN_LO, CHAN_HI = 10, 19  # getcolslice channels 10..19 (inclusive)


def scalar_columns():
    return [
        makescacoldesc("TIME", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
        makescacoldesc("SCAN_T", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
        makescacoldesc("ANTENNA1", 0),
        makescacoldesc("INTERVAL", 0.0),
        makescacoldesc("NAME", "", maxlen=0),
    ]


def array_columns():
    return [
        makearrcoldesc("DATA", 0j, shape=[NCHAN, NCORR], valuetype="complex", options=4,
                       datamanagertype="TiledColumnStMan", datamanagergroup="TiledData"),
        makearrcoldesc("FLAG", False, shape=[NCHAN, NCORR], options=4,
                       datamanagertype="TiledColumnStMan", datamanagergroup="TiledFlag"),
        makearrcoldesc("UVW", 0.0, shape=[3], options=5),
    ]


def build(path, rows, with_arrays):
    cols = scalar_columns() + (array_columns() if with_arrays else [])
    t = table(str(path), maketabdesc(cols), nrow=rows, lockoptions="nolock")
    rng = np.random.default_rng(1)
    r = np.arange(rows)
    t.putcol("TIME", 4.5e9 + (r // 10) * 10.0)
    t.putcol("SCAN_T", 1.0 + r * 0.5)
    t.putcol("ANTENNA1", (r % 27).astype(np.int32))
    t.putcol("INTERVAL", np.full(rows, 10.0))
    t.putcol("NAME", [f"ant{i % 27:03d}" for i in range(rows)])
    if with_arrays:
        step = 20_000
        for s in range(0, rows, step):
            n = min(step, rows - s)
            d = (rng.standard_normal((n, NCHAN, NCORR)) + 1j).astype(np.complex64)
            t.putcol("DATA", d, startrow=s, nrow=n)
            t.putcol("FLAG", rng.random((n, NCHAN, NCORR)) < 0.1, startrow=s, nrow=n)
        t.putcol("UVW", rng.standard_normal((rows, 3)))
    t.close()


def cache_read(files, nbytes, repeat):
    """Best time of reading `nbytes` bytes (spread over the files from
    their start) out of the page cache into a buffer made once."""
    total = sum(Path(p).stat().st_size for p in files)
    want = min(nbytes, total) if total else nbytes
    buf = np.empty(max(want, 1), np.uint8)
    srcs = [p for p in files] or []

    def read():
        done = 0
        view = memoryview(buf)
        for p in srcs:
            if done >= want:
                break
            fd = os.open(p, os.O_RDONLY | os.O_CLOEXEC)
            try:
                off = 0
                while done < want:
                    n = os.preadv(fd, [view[done:want]], off)
                    if n <= 0:
                        break
                    done += n
                    off += n
            finally:
                os.close(fd)
        if done < want:  # not enough file bytes: copy memory instead
            buf[done:want] = 0

    read()
    return best(read, repeat)


def data_files(path):
    return sorted(p for p in Path(path).iterdir() if p.name.startswith("table.f"))


def rss_ratio(path, column):
    """Peak resident memory added by getcol, over the result's size, in a
    fresh process."""
    code = f"""
import sys
sys.path.insert(0, {str(BUILD / 'python')!r})
from vornakel.tables import table

def hwm():  # the peak of this process image (ru_maxrss carries the parent's over exec)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024

t = table({str(path)!r}, readonly=True, lockoptions="nolock")
t.getcol({column!r}, 0, 1)
base = hwm()
a = t.getcol({column!r})
print((hwm() - base) / a.nbytes)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def per_call(f, calls, repeat):
    return best(lambda: f(calls), repeat) / calls


def read_rows(path, rows, repeat, arrays):
    """(label, ours, reference, goal, note) for one table."""
    out = []
    ro = table(str(path), readonly=True, lockoptions="nolock")
    files = data_files(path)

    def col(label, column, goal, ref_bytes=None):
        a = ro.getcol(column)
        nbytes = ref_bytes if ref_bytes is not None else a.nbytes
        t = best(lambda: ro.getcol(column), repeat)
        out.append((label, t, cache_read(files, nbytes, repeat), goal, ""))
        return a

    col("getcol UVW double[3] StandardStMan", "UVW", 2.0) if arrays else None
    col("getcol FLAG Bool[64,4] tiled", "FLAG", 2.0) if arrays else None
    col("getcol IncrementalStMan, new value every row", "SCAN_T", 4.0)
    col("getcol IncrementalStMan, new value every 10 rows", "TIME", 4.0)
    col("getcol Int StandardStMan", "ANTENNA1", 3.0)
    names = ro.getcol("NAME")
    stored = sum(len(s) + 4 for s in names)  # characters and a length per cell
    t = best(lambda: ro.getcol("NAME"), repeat)
    # What any list of str costs to build: a bound below which no reader gets.
    arr = np.array(names)
    t_list = best(lambda: arr.tolist(), repeat)
    out.append(("getcol short strings (list of str)", t, cache_read(files, stored, repeat), 5.0,
                f"  [building the list alone: {t_list / cache_read(files, stored, repeat):.1f}x]"))

    if arrays:
        # The default tiles hold whole cells: a channel range touches every tile.
        touched = rows * NCHAN * NCORR * 8
        blc, trc = [CHAN_LO, 0], [CHAN_HI, NCORR - 1]
        t = best(lambda: ro.getcolslice("DATA", blc, trc), repeat)
        out.append(("getcolslice DATA complex[64,4], channels 10:20", t, cache_read(files, touched, repeat), 3.0, ""))

        full = col("getcol DATA complex[64,4] read-only", "DATA", 1.5)
        rw = table(str(path), lockoptions="nolock")
        assert np.array_equal(rw.getcol("DATA"), full)
        t_rw = best(lambda: rw.getcol("DATA"), repeat)
        t_ro = out[-1][1]
        out.append(("getcol DATA, writable over read-only handle", t_rw, t_ro, 1.05, ""))
        rw.close()
        del full

        # getcell of a DATA cell against copying its bytes.
        calls = min(rows, 5000)
        src = np.ones((calls, NCHAN, NCORR), np.complex64)
        t = per_call(lambda n: [ro.getcell("DATA", i) for i in range(n)], calls, repeat)
        ref = per_call(lambda n: [src[i].copy() for i in range(n)], calls, repeat)
        out.append(("getcell DATA cell (per call)", t, ref, 2.0, f"  [{t * 1e6:.2f} us/call]"))

        ratio = rss_ratio(path, "DATA")
        out.append(("peak RSS of getcol DATA over result size", ratio, 1.0, 1.1, ""))

    # getcell of a scalar against ndarray.item.
    calls = min(rows, 20000)
    vals = ro.getcol("ANTENNA1")
    t = per_call(lambda n: [ro.getcell("ANTENNA1", i) for i in range(n)], calls, repeat)
    ref = per_call(lambda n: [vals.item(i) for i in range(n)], calls, repeat)
    out.append(("getcell Int scalar (per call) vs ndarray.item", t, ref, 10.0, f"  [{t * 1e6:.2f} us/call]"))
    out.append(("getcell Int scalar (per call) vs 1.5 us", t, 1.5e-6, 1.0, ""))
    ro.close()
    return out


def write_rows(rows, work):
    """The write figures (perf_paths_writes.py) as (label, ours, reference,
    goal, note), bytes written in the note."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import perf_paths_writes  # noqa: PLC0415

    d = work / f"writes-{rows}"
    d.mkdir(exist_ok=True)
    return [(label, ours, ref, goal, note) for label, ours, ref, goal, note, *_ in perf_paths_writes.rows(rows, str(d))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="20000,200000,2000000")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", help="build the tables in this directory and keep them")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    # The write goals hold for 200,000 rows: they are measured once, at the
    # largest size up to that.
    write_size = max((n for n in sizes if n <= 200_000), default=None)
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-paths-"))
    work.mkdir(parents=True, exist_ok=True)
    results = {}  # label -> {rows: (ours, ref, goal, note)}
    order = []
    try:
        for rows in sizes:
            arrays = rows <= 200_000
            path = work / f"ms-{rows}"
            if not (path / "table.dat").exists():
                t0 = time.perf_counter()
                build(path, rows, arrays)
                print(f"built {rows} rows in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
            got = read_rows(path, rows, args.repeat, arrays)
            if rows == write_size:
                got += write_rows(rows, work)
            for label, ours, ref, goal, note in got:
                if label not in results:
                    results[label] = {}
                    order.append(label)
                results[label][rows] = (ours, ref, goal, note)
        print(f"ratios to the physical reference in this run (best of {args.repeat}); ns per row in brackets")
        head = "".join(f"{n:>22,}" for n in sizes)
        print(f"{'operation':<52}{head}   goal")
        slow = 0
        for label in order:
            cells = []
            goal = None
            notes = []
            for n in sizes:
                if n not in results[label]:
                    cells.append(f"{'-':>22}")
                    continue
                ours, ref, goal, note = results[label][n]
                ratio = ours / ref
                per_row = ours / n * 1e9
                per = ("" if "per call" in label or "RSS" in label or "over read-only" in label or "bytes" in label
                       or "/" in label else f" [{per_row:7.2f}]")
                cells.append(f"{ratio:>12.2f}x{per:>9}" if per else f"{ratio:>21.2f}x")
                slow += ratio > goal
                if ratio > goal:
                    notes.append(f"{n}: {verdict(ratio, goal)}")
                if note:
                    notes.append(f"{n}:{note.strip()}")
            print(f"{label:<52}{''.join(cells)}   <= {goal}x")
            for note in notes:
                print(f"{'':<8}{note}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return exit_status(slow)


if __name__ == "__main__":
    sys.exit(main())
