"""Writes to a big table against the physical limit, in one run, with the
peak resident growth of each write measured in a fresh process.

A MeasurementSet-like table of R rows (default 100,000): TIME in
IncrementalStMan, ANTENNA1, ANTENNA2 and UVW in StandardStMan, DATA complex
[64, 4] tiled [4, 64, 64] and FLAG bool [64, 4] tiled [4, 64, 512] (fastest
axis first) in TiledShapeStMan. Each write runs on a fresh copy of it, in a
child process, timed through its flush (which makes it durable); its
reference is writing the bytes of the buckets or tiles it must write with
NumPy's tofile and an fsync (or, for the UPDATE, a pwrite of each 4 KiB page
that holds a changed cell and an fsync), measured in the same run:

- addcols of a complex [64, 4] column (StandardStMan, which joins the data
  manager of ANTENNA1, ANTENNA2 and UVW) / writing that data manager's files;
- addcols of a Double column (the same data manager) / the same;
- addcols of a Double or a complex [64, 4] column (the same data manager)
  and a putcol of all its cells before the flush / the same;
- addcols of a complex [64, 4] column in a TiledShapeStMan of its own /
  writing its tile file;
- addrows of 10% + putcol of every column of the new rows + flush /
  appending the bytes the table grew by;
- putcolslice of channels 10-20 of DATA over all rows + flush / writing the
  tiles of DATA;
- TaQL UPDATE of ANTENNA1 in 1% and in 50% of the rows + flush / the pages
  that hold those cells written in place + fsync;
- creating the table with R rows + putcol of every column + close / writing
  the bytes the table holds (one file, tofile + fsync).

Goals: 1.5x for the addcols and putcolslice, 1.3x for the append and the
creation, 1.5x for the UPDATE; every resident growth within 200 MB beyond
the bytes of the value the program itself hands over (the same bound at
any row count). Exit status 1 only when a goal is missed.

    prlimit --as=8000000000 python3 bench/big_writes_bench.py [--rows R] [--repeat K] [--dir D] [--only TEXT]
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import durable_write, exit_status, report, run_in_child  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from perf_paths_writes import cell_pages, column_file, mark, page_writes  # noqa: E402

CELL = (64, 4)  # NumPy order
GROWTH_BOUND = 200e6


def layout():
    """The table's description and data-manager info."""
    desc = maketabdesc([
        makescacoldesc("TIME", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ism"),
        makescacoldesc("ANTENNA1", 0), makescacoldesc("ANTENNA2", 0),
        makearrcoldesc("UVW", 0.0, shape=[3]),
        makearrcoldesc("DATA", 0j, shape=list(CELL), valuetype="complex"),
        makearrcoldesc("FLAG", False, shape=list(CELL))])
    tile = list(reversed(CELL))
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"],
                     "SPEC": {"DEFAULTTILESHAPE": tile + [64]}},
              "*2": {"TYPE": "TiledShapeStMan", "NAME": "TiledFlag", "COLUMNS": ["FLAG"],
                     "SPEC": {"DEFAULTTILESHAPE": tile + [512]}}}
    return desc, dminfo


def make_table(path, rows):
    desc, dminfo = layout()
    t = table(str(path), desc, nrow=rows, dminfo=dminfo)
    rng = np.random.default_rng(5)
    step = 50000
    for s in range(0, rows, step):
        n = min(step, rows - s)
        t.putcol("TIME", 4.5e9 + np.arange(s, s + n) // 100 * 10.0, s, n)
        t.putcol("ANTENNA1", mark(np.arange(s, s + n)), s, n)
        t.putcol("ANTENNA2", rng.integers(0, 64, n).astype(np.int32), s, n)
        t.putcol("UVW", rng.standard_normal((n, 3)), s, n)
        t.putcol("DATA", (rng.standard_normal((n, *CELL), np.float32) + 1j).astype(np.complex64), s, n)
        t.putcol("FLAG", rng.random((n, *CELL)) < 0.1, s, n)
    t.close()


# Each write: the code run in the child between opening the table and its
# flush (`t` the table, `n` its rows, `np`), and the code that makes its
# value beforehand (outside the clock and the growth).
WRITES = {
    "addcols complex [64,4] (StandardStMan)": (
        "", "t.addcols(makearrcoldesc('NEWDATA', 0j, shape=[64, 4], valuetype='complex'))"),
    "addcols Double (StandardStMan)": ("", "t.addcols(makescacoldesc('NEWD', 0.0))"),
    "addcols Double + putcol (StandardStMan)": (
        "value = np.arange(n, dtype=np.float64)",
        "t.addcols(makescacoldesc('NEWD', 0.0))\nt.putcol('NEWD', value)"),
    "addcols complex [64,4] + putcol (StandardStMan)": (
        "value = np.full((n, 64, 4), 1 + 2j, np.complex64)",
        "t.addcols(makearrcoldesc('NEWDATA', 0j, shape=[64, 4], valuetype='complex'))\n"
        "t.putcol('NEWDATA', value)"),
    "addcols complex [64,4] (own TiledShapeStMan)": (
        "", "t.addcols(makearrcoldesc('NEWDATA', 0j, shape=[64, 4], valuetype='complex'), "
            "dminfo={'TYPE': 'TiledShapeStMan', 'NAME': 'TN', 'SPEC': {'DEFAULTTILESHAPE': [4, 64, 64]}})"),
    "addrows 10% + putcol new rows": (
        """
        e = n // 10
        rng = np.random.default_rng(2)
        new = {'TIME': 4.6e9 + np.arange(e) * 1.0, 'ANTENNA1': np.arange(e, dtype=np.int32),
               'ANTENNA2': np.arange(e, dtype=np.int32), 'UVW': rng.standard_normal((e, 3)),
               'DATA': (rng.standard_normal((e, 64, 4), np.float32) + 1j).astype(np.complex64),
               'FLAG': rng.random((e, 64, 4)) < 0.1}
        """,
        """
        t.addrows(e)
        for name, v in new.items():
            t.putcol(name, v, startrow=n)
        """),
    "putcolslice DATA channels 10-20, all rows": (
        "value = np.full((n, 11, 4), 1 + 2j, np.complex64)",
        "t.putcolslice('DATA', value, [10, 0], [20, 3])"),
    "TaQL UPDATE 1% of ANTENNA1": (
        "", "taql('UPDATE $1 SET ANTENNA1 = ANTENNA1 + 1 WHERE rowid() % 100 = 7', [t])"),
    "TaQL UPDATE 50% of ANTENNA1": (
        "", "taql('UPDATE $1 SET ANTENNA1 = ANTENNA1 + 1 WHERE rowid() % 2 = 1', [t])"),
}

# The rows each UPDATE changes: every hundredth from row 7, every other one
# from row 1.
UPDATED = {"TaQL UPDATE 1% of ANTENNA1": (7, 100), "TaQL UPDATE 50% of ANTENNA1": (1, 2)}


# What a child does between making the values it writes (from `base`, its
# resident size before) and the write: the values' bytes are noted, and the
# clock starts with the peak of making them forgotten.
VALUES_MADE = """
values = (status("VmRSS") - base) * 1024
start_clock(forget_peak=True)
"""


def run_child(path, before, work):
    """(seconds, resident growth in bytes, bytes of the values made before)."""
    return run_in_child(f"""
        import numpy as np
        from vornakel.tables import makearrcoldesc, makescacoldesc, table, taql
        t = table({str(path)!r}, readonly=False, ack=False)
        n = t.nrows()
        t.getcell("ANTENNA1", 0)
        base = status("VmRSS")
    """, before, VALUES_MADE, work, """
        t.flush()
        stop_clock(values)
        t.close()
    """)


def run_create_child(path, rows):
    """(seconds, resident growth in bytes, bytes of the values) of creating
    the table with its rows, a putcol of every column and close, in a fresh
    process; the values are made beforehand, outside the clock and the
    growth."""
    return run_in_child(f"""
        import numpy as np
        from big_writes_bench import layout
        from vornakel.tables import table
        n = {rows}
        desc, dminfo = layout()
        base = status("VmRSS")
        rng = np.random.default_rng(3)
        new = {{'TIME': 4.6e9 + np.arange(n) * 1.0, 'ANTENNA1': np.arange(n, dtype=np.int32),
               'ANTENNA2': np.arange(n, dtype=np.int32), 'UVW': rng.standard_normal((n, 3)),
               'DATA': (rng.standard_normal((n, 64, 4), np.float32) + 1j).astype(np.complex64),
               'FLAG': rng.random((n, 64, 4)) < 0.1}}
    """, VALUES_MADE, f"""
        t = table({str(path)!r}, desc, nrow=n, dminfo=dminfo, ack=False)
        for name, v in new.items():
            t.putcol(name, v)
        t.close()
        stop_clock(values)
    """)


def files_of(path):
    return {p.name: (p.stat().st_ino, p.stat().st_size, p.stat().st_mtime_ns) for p in path.iterdir() if p.is_file()}


def written_files_bytes(before, after):
    """Bytes of the data files a write made anew or changed."""
    total = 0
    for name, (ino, size, mtime) in after.items():
        if not name.startswith("table.f"):
            continue
        old = before.get(name)
        if old is None or old[0] != ino:
            total += size
        elif old[1] != size:
            total += max(size - old[1], 0)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    ap.add_argument("--only", default=None, help="run only the writes whose name holds this text")
    args = ap.parse_args()
    rows, k = args.rows, args.repeat
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-", dir=args.dir))
    try:
        base = work / "base.tab"
        raw = work / "raw.bin"
        print(f"{rows} rows, best of {k}; each write in a fresh process on a fresh copy, through its flush")
        out = []
        chosen = [name for name in WRITES if not args.only or args.only in name]
        if chosen:
            make_table(base, rows)
            t = table(str(base), ack=False)
            ant_file = column_file(t, "ANTENNA1")
            data_file = column_file(t, "DATA")
            t.close()
            data_tiles = max((p for p in base.iterdir() if p.name.startswith(data_file.name + "_TSM")),
                             key=lambda p: p.stat().st_size).stat().st_size
            pages_of = {}
            for name in chosen:
                if name in UPDATED:
                    _, held = cell_pages(ant_file, rows, np.arange(UPDATED[name][0], rows, UPDATED[name][1]))
                    pages_of[name] = (page_writes(ant_file, held, max(k, 7)), held)

        for name in chosen:
            before, work_code = WRITES[name]
            runs = []
            wrote = 0
            for _ in range(k):
                copy = work / "w.tab"
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(base, copy)
                os.sync()
                files = files_of(copy)
                runs.append(run_child(copy, before, work_code))
                wrote = written_files_bytes(files, files_of(copy))
                shutil.rmtree(copy, ignore_errors=True)
            seconds = min(r[0] for r in runs)
            growth = max(r[1] for r in runs)
            if name in UPDATED:
                ref, held = pages_of[name]
                goal, note = 1.5, f"  [{len(held)} pages of 4096 bytes]"
            elif name.startswith("putcolslice"):
                ref, goal, note = durable_write(data_tiles, raw, k), 1.5, f"  [{data_tiles / 1e6:.0f} MB of tiles]"
            elif name.startswith("addrows"):
                ref, goal = durable_write(wrote, raw, k, append_to=4096), 1.3
                note = f"  [{wrote / 1e6:.1f} MB appended]"
            else:
                ref, goal, note = durable_write(wrote, raw, k), 1.5, f"  [{wrote / 1e6:.1f} MB written]"
            out.append((f"{name} / its bytes", seconds, ref, goal, note))
            out.append((f"{name}: resident growth / 200 MB", growth, GROWTH_BOUND, 1.0, "", "bytes"))
        name = "create + putcol every column + close"
        if not args.only or args.only in name:
            runs = []
            for _ in range(k):
                made = work / "c.tab"
                shutil.rmtree(made, ignore_errors=True)
                os.sync()
                runs.append(run_create_child(made, rows))
                held = sum(p.stat().st_size for p in made.iterdir() if p.is_file())
                shutil.rmtree(made, ignore_errors=True)
            seconds = min(r[0] for r in runs)
            growth = max(r[1] for r in runs)
            out.append((f"{name} / its bytes", seconds, durable_write(held, raw, k), 1.3,
                        f"  [{held / 1e6:.1f} MB held]"))
            out.append((f"{name}: resident growth / 200 MB", growth, GROWTH_BOUND, 1.0, "", "bytes"))
        raw.unlink(missing_ok=True)
        return exit_status(report(out))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
