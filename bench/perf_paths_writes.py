"""Write paths of a MeasurementSet-like table against the physical limit, in
one run: each figure is the best time of a table operation, timed through
its flush or close (which make the table durable), divided by the best time
of writing the bytes that operation must write with NumPy's tofile and an
fsync, and the bytes each side wrote are shown beside it.

Goals:
  - putcol DATA in chunks of 1,000 rows + flush within 1.2x one whole-column
    putcol + flush; both within 1.3x tofile + fsync of the column's bytes;
  - create with nrow + putcol of every column + close within 1.2x tofile +
    fsync of the bytes the table holds;
  - addrows of 10% + putcol of the new rows + flush within 1.3x appending
    the new bytes to a file with tofile + fsync;
  - TaQL DELETE of 10% of the rows within 1.5x tofile + fsync of the bytes
    that remain;
  - TaQL UPDATE of 1% of the rows of one scalar column: bytes written within
    2x the 4 KiB pages of its data file that hold those cells (found by
    their values), and its time within 2x writing those pages in place
    (a pwrite each) and an fsync;
  - putcol FLAG + flush within 2x packing the column's bits (np.packbits)
    and writing them with tofile + fsync;
  - putcol of one Int column + flush on 25,000 rows within 2x tofile +
    fsync of the data manager's bucket file that holds the column.

    python3 bench/perf_paths_writes.py [--rows N] [--repeat K] [--keep DIR]

Other benchmarks import `rows(nrows, workdir)`: a list of (label, ours,
reference, goal ratio, note[, unit]), in seconds unless the unit says
"bytes". Bytes written are the process's write_bytes (/proc/self/io).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import (best, durable_write, exit_status, measured, megabytes, report,  # noqa: E402
                           tofile_fsync)

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql  # noqa: E402

NCHAN, NPOL = 64, 4
REPEAT = 3
# Operations of a few milliseconds, most of them one fsync whose time
# varies by half from run to run, take the best of at least this many runs
# on both sides.
SHORT_REPEAT = 7
PAGE = 4096
INT_ROWS = 25_000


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


def table_bytes(path):
    return sum(p.stat().st_size for p in Path(path).iterdir() if p.is_file())


def fresh_copy(src, dst):
    """A copy of the table, on disk before any clock starts."""
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)
    os.sync()


def mark(rows):
    """Distinct Int values, one a row: 0x5A in the high byte, the row's
    number six bits at a time in the other three. No byte of a mark but the
    high one is 0x5A, so no four bytes that straddle two marks read as a
    mark in either byte order next to the mark of a neighbouring row."""
    rows = np.asarray(rows, np.int64)
    return (0x5A000000 | (rows >> 12) << 16 | (rows >> 6 & 63) << 8 | (rows & 63)).astype(np.int32)


def unmark(values):
    v = values.astype(np.int64)
    return (v >> 16 & 0xFF) << 12 | (v >> 8 & 0xFF) << 6 | (v & 0xFF)


def page_writes(path, pages, repeat):
    """Best time of writing the given 4 KiB pages of a copy of the file in
    place, one pwrite each, and an fsync: what an update of the cells they
    hold must at least do."""
    copy = Path(str(path) + ".pages")
    shutil.copyfile(path, copy)
    os.sync()
    page = np.ones(PAGE, np.uint8).tobytes()
    times = []
    fd = os.open(copy, os.O_RDWR | os.O_CLOEXEC)
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            for p in sorted(pages):
                os.pwrite(fd, page, p * PAGE)
            os.fsync(fd)
            times.append(time.perf_counter() - t0)
    finally:
        os.close(fd)
        copy.unlink()
    return min(times)


def cell_pages(path, nrows, wanted):
    """(cells found, the numbers of the pages of PAGE bytes) of the file that hold the cells of
    the rows `wanted`, where every row's cell holds mark(row). A cell is
    taken where its mark lies in the file, in either byte order at any
    offset, beside the mark of the row before or after it (cells of
    neighbouring rows lie side by side but at bucket edges)."""
    raw = np.fromfile(path, np.uint8)
    marks = mark(np.arange(nrows))
    offsets = []
    for order in ("<i4", ">i4"):
        for a in range(4):
            n = (raw.size - a) // 4
            v = raw[a:a + 4 * n].view(order)
            is_mark = np.isin(v, marks)
            rows = unmark(v)
            i = np.flatnonzero(is_mark)
            after = np.minimum(i + 1, n - 1)
            before = np.maximum(i - 1, 0)
            near = ((i + 1 < n) & is_mark[after] & (rows[after] == rows[i] + 1)) | \
                   ((i > 0) & is_mark[before] & (rows[before] == rows[i] - 1))
            keep = i[near & np.isin(rows[i], wanted)]
            offsets.extend((a + 4 * keep).tolist())
    pages = {o // PAGE for o in offsets} | {(o + 3) // PAGE for o in offsets}
    return len(offsets), pages


def column_file(t, column):
    """The bucket file of the data manager that holds the column."""
    for dm in t.getdminfo().values():
        if column in dm["COLUMNS"]:
            return Path(t.name()) / f"table.f{dm['SEQNR']}"
    raise KeyError(column)


def note(ours, ref_bytes):
    return f"  [wrote {megabytes(ours)}, reference {megabytes(ref_bytes)}]"


def create_table(path, desc, nrows, cols):
    shutil.rmtree(path, ignore_errors=True)
    os.sync()

    def create():
        t = table(str(path), desc, nrow=nrows)
        for name, values in cols.items():
            t.putcol(name, values)
        t.close()

    return measured(create)


def rows(nrows, workdir):
    """(label, seconds ours, seconds reference, goal ratio, note) of each
    write path on an nrows-row table made in workdir."""
    work = Path(workdir)
    work.mkdir(parents=True, exist_ok=True)
    cols = ms_columns(nrows)
    desc = ms_desc()
    raw = work / "raw.bin"
    out = []

    # Create: the best of REPEAT fresh tables.
    base = work / "create.tab"
    made = [create_table(base, desc, nrows, cols) for _ in range(REPEAT)]
    t_create, w_create = min(made)
    held = table_bytes(base)
    out.append((f"create {nrows} rows + putcol every column + close", t_create,
                durable_write(held, raw, REPEAT), 1.2, note(w_create, held)))

    # Whole-column and chunked putcol of DATA, alternating two sets of
    # values so that every flush has new bytes to write.
    data = cols["DATA"]
    turns = [data * 2, data]
    work_tab = work / "put.tab"
    fresh_copy(base, work_tab)
    t = table(str(work_tab), readonly=False)

    def put_whole():
        t.putcol("DATA", turns[0])
        t.flush()
        turns.reverse()

    def put_chunks():
        values = turns[0]
        for s in range(0, nrows, 1000):
            n = min(1000, nrows - s)
            t.putcol("DATA", values[s:s + n], startrow=s, nrow=n)
        t.flush()
        turns.reverse()

    whole = min(measured(put_whole) for _ in range(REPEAT))
    chunked = min(measured(put_chunks) for _ in range(REPEAT))
    ref_data = durable_write(data.nbytes, raw, REPEAT)
    out.append(("putcol DATA 1,000-row chunks + flush / whole putcol", chunked[0], whole[0], 1.2,
                note(chunked[1], whole[1])))
    out.append((f"putcol DATA whole ({data.nbytes / 1e6:.0f} MB) + flush", whole[0], ref_data, 1.3,
                note(whole[1], data.nbytes)))
    out.append(("putcol DATA in 1,000-row chunks + flush", chunked[0], ref_data, 1.3,
                note(chunked[1], data.nbytes)))

    # FLAG: the packing and the durable write of its bits.
    flag = cols["FLAG"]
    flags = [~flag, flag]

    def put_flag():
        t.putcol("FLAG", flags[0])
        t.flush()
        flags.reverse()

    t_flag, w_flag = min(measured(put_flag) for _ in range(REPEAT))
    packed_size = np.packbits(flag, bitorder="little").nbytes
    t_pack = best(lambda: tofile_fsync(np.packbits(flag, bitorder="little"), raw), REPEAT)
    out.append(("putcol FLAG + flush / packbits + tofile + fsync", t_flag, t_pack, 2.0,
                note(w_flag, packed_size)))
    t.close()
    shutil.rmtree(work_tab, ignore_errors=True)

    # Appending a tenth of the rows, each column filled, on a fresh copy each time.
    extra = max(1, nrows // 10)
    more = ms_columns(extra, seed=2)
    appended = []
    grown = 0
    for i in range(REPEAT):
        copy = work / "append.tab"
        fresh_copy(base, copy)
        before = table_bytes(copy)
        t = table(str(copy), readonly=False)

        def append():
            t.addrows(extra)
            for name, values in more.items():
                t.putcol(name, values, startrow=nrows)
            t.flush()

        appended.append(measured(append))
        t.close()
        grown = table_bytes(copy) - before
        shutil.rmtree(copy, ignore_errors=True)
    t_app, w_app = min(appended)
    out.append((f"addrows {extra} + putcol new rows + flush", t_app,
                durable_write(grown, raw, REPEAT, append_to=PAGE), 1.3, note(w_app, grown)))

    # DELETE of a tenth of the rows, on a fresh copy each time.
    deleted = []
    remaining = 0
    for i in range(REPEAT):
        copy = work / "delete.tab"
        fresh_copy(base, copy)
        t = table(str(copy), readonly=False)

        def delete():
            taql("DELETE FROM $1 WHERE rowid() % 10 = 3", [t])
            t.flush()

        deleted.append(measured(delete))
        t.close()
        remaining = table_bytes(copy)
        shutil.rmtree(copy, ignore_errors=True)
    t_del, w_del = min(deleted)
    out.append(("TaQL DELETE 10% of rows", t_del, durable_write(remaining, raw, REPEAT), 1.5,
                note(w_del, remaining)))

    # UPDATE of 1% of one scalar column: bytes written against the pages
    # that hold the changed cells, found by marking every cell first.
    copy = work / "update.tab"
    fresh_copy(base, copy)
    t = table(str(copy), readonly=False)
    marks = mark(np.arange(nrows))
    changed = np.arange(7, nrows, 100)
    t.putcol("ANTENNA1", marks)
    t.flush()
    data_file = column_file(t, "ANTENNA1")
    found, held = cell_pages(data_file, nrows, changed)
    pages = len(held)
    t.close()
    marked = work / "update-marked.tab"
    shutil.rmtree(marked, ignore_errors=True)
    shutil.copytree(copy, marked)
    short = max(REPEAT, SHORT_REPEAT)
    t_pages = page_writes(data_file, held, short)
    updates = []
    for _ in range(short):
        fresh_copy(marked, copy)
        t = table(str(copy), readonly=False)

        def update():
            taql("UPDATE $1 SET ANTENNA1 = ANTENNA1 + 1 WHERE rowid() % 100 = 7", [t])
            t.flush()

        updates.append(measured(update))
        assert np.array_equal(t.getcol("ANTENNA1")[changed], marks[changed] + 1)
        t.close()
    t_upd, w_upd = min(updates)
    shutil.rmtree(copy, ignore_errors=True)
    shutil.rmtree(marked, ignore_errors=True)
    assert found == changed.size, (found, changed.size)
    if w_upd is not None:
        out.append(("UPDATE 1% of an Int column: bytes / pages held", max(w_upd, 1), pages * PAGE,
                    2.0, f"  [{found} cells in {pages} pages of {PAGE} bytes; {t_upd * 1e3:.1f} ms]", "bytes"))
    out.append(("UPDATE 1% of an Int column + flush / writing its pages + fsync", t_upd, t_pages, 2.0,
                f"  [{pages} pages]"))
    shutil.rmtree(base, ignore_errors=True)

    # One Int column of a 25,000-row table.
    small = work / "small.tab"
    ints = ms_columns(INT_ROWS, seed=3)
    create_table(small, desc, INT_ROWS, ints)
    t = table(str(small), readonly=False)
    ant = ints["ANTENNA1"]
    antennas = [ant + 1, ant]

    def put_int():
        t.putcol("ANTENNA1", antennas[0])
        t.flush()
        antennas.reverse()

    t_int, w_int = min(measured(put_int) for _ in range(max(REPEAT, SHORT_REPEAT)))
    bucket_bytes = column_file(t, "ANTENNA1").stat().st_size
    t.close()
    shutil.rmtree(small, ignore_errors=True)
    out.append((f"putcol one Int column + flush, {INT_ROWS} rows", t_int,
                durable_write(bucket_bytes, raw, max(REPEAT, SHORT_REPEAT)), 2.0, note(w_int, bucket_bytes)))
    raw.unlink(missing_ok=True)
    return out


def main():
    global REPEAT
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=REPEAT)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()
    REPEAT = args.repeat
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-writes-bench-"))
    try:
        print(f"{args.rows} rows, best of {REPEAT} (of {max(REPEAT, SHORT_REPEAT)} for UPDATE and the one Int column); "
              "ratios to tofile + fsync of the bytes each must write")
        missed = report(rows(args.rows, work / str(args.rows)))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
