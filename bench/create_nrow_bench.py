"""Creating a table with rows, in one run against the physical limits:

  - table(path, desc, nrow=N) + close, no puts: its time against writing
    the files' non-zero pages with tofile + fsync (one file of that many
    bytes), and the bytes it wrote against those pages;
  - table(path, desc, nrow=N) + putcol of every column + close: its time
    against tofile + fsync of the bytes the table holds.

The table is the MeasurementSet-like one of perf_paths_writes.py. A fresh
table's rows hold zeros wherever their defaults are zero, so the pages that
must be written are only those that hold something else (headers, indexes,
non-zero defaults).

    python3 bench/create_nrow_bench.py [--rows N] [--repeat K]
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import durable_write, exit_status, measured, megabytes, report  # noqa: E402
from perf_paths_writes import ms_columns, ms_desc, table_bytes  # noqa: E402

import numpy as np  # noqa: E402
from vornakel.tables import table  # noqa: E402

PAGE = 4096


def nonzero_pages(path):
    """4 KiB pages of the table's files that hold a byte other than zero."""
    pages = 0
    for p in Path(path).iterdir():
        if not p.is_file() or p.name == "table.lock":
            continue
        raw = np.fromfile(p, np.uint8)
        padded = np.zeros(-(-raw.size // PAGE) * PAGE, np.uint8)
        padded[:raw.size] = raw
        pages += int(np.count_nonzero(padded.reshape(-1, PAGE).any(axis=1)))
    return pages


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def run(nrows, work, repeat):
    desc = ms_desc()
    cols = ms_columns(nrows)
    path = work / "create.tab"
    raw = work / "raw.bin"
    out = []

    def bare():
        table(str(path), desc, nrow=nrows).close()

    made = []
    for _ in range(repeat):
        fresh(path)
        made.append(measured(bare))
    t_bare, w_bare = min(made)
    pages = nonzero_pages(path)
    held = table_bytes(path)
    ref_pages = durable_write(pages * PAGE, raw, repeat)
    out.append((f"create {nrows} rows + close, no puts", t_bare, ref_pages, 3.0,
                f"  [wrote {megabytes(w_bare)} of a {megabytes(held)} table]"))
    if w_bare is not None:
        out.append(("  bytes written / non-zero pages of its files", max(w_bare, 1), pages * PAGE, 2.0,
                    f"  [{pages} pages of {PAGE} bytes]", "bytes"))

    def filled():
        t = table(str(path), desc, nrow=nrows)
        for name, values in cols.items():
            t.putcol(name, values)
        t.close()

    made = []
    for _ in range(repeat):
        fresh(path)
        made.append(measured(filled))
    t_full, w_full = min(made)
    held = table_bytes(path)
    out.append((f"create {nrows} rows + putcol every column + close", t_full,
                durable_write(held, raw, repeat), 1.2, f"  [wrote {megabytes(w_full)}, holds {megabytes(held)}]"))
    shutil.rmtree(path, ignore_errors=True)
    raw.unlink(missing_ok=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vornakel-create-bench-"))
    try:
        print(f"{args.rows} rows, best of {args.repeat}")
        missed = report(run(args.rows, work, args.repeat))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
