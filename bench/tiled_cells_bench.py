"""Cells of tiled columns read in the orders programs use, against the
physical limit measured in the same run: the bytes of the tiles the reads
touch, copied from the page cache with positioned reads.

A table of R rows (default 1,000,000) with DATA complex64 [64, 4] tiled
[4, 64, 64] and FLAG bool [64, 4] tiled [4, 64, 512] (fastest axis first)
in TiledShapeStMan:

- 10,000 getcell('DATA', r) at random rows, in a fresh process: the growth
  of its resident memory from before the first read to its peak, against
  a bound of 150 MB (the tiles are left to the page cache); and the time,
  against reading the 10,000 tiles those cells lie in; goal 1x;
- getcol('FLAG', start, 1000) over all rows (chunks that cut the tiles of
  512 rows), against reading the tiles each chunk touches; goal 1x. A Bool
  chunk is handed out as bytes, eight times its bits: the same chunks are
  also shown, without a goal, against those tile reads plus one pass of
  writes over a result-sized buffer, the floor of any read that returns it;
- getcolslice of half of each cell of DATA in the same chunks, against the
  tiles each chunk touches; goal 1x. getcol('DATA', start, 1000) and the
  same slices of FLAG are shown against those tiles without a goal (the
  tiles are read into one buffer the size of a tile, which stays in the
  caches, where a chunk's result is sixteen times larger).

Exit status 1 only when a goal is missed.

    prlimit --as=8000000000 python3 bench/tiled_cells_bench.py [--rows R] [--repeat K] [--dir D]
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, report, run_in_child  # sets the module path first

import numpy as np  # noqa: E402
from vornakel.tables import makearrcoldesc, maketabdesc, table  # noqa: E402

CELL = (64, 4)  # NumPy order
DATA_ROWS, FLAG_ROWS = 64, 512  # rows per tile
GETCELLS = 10000


def make_table(path, rows):
    desc = maketabdesc([makearrcoldesc("DATA", 0j, shape=list(CELL), valuetype="complex"),
                        makearrcoldesc("FLAG", False, shape=list(CELL), valuetype="boolean")])
    tile = list(reversed(CELL))
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"],
                     "SPEC": {"DEFAULTTILESHAPE": tile + [DATA_ROWS]}},
              "*2": {"TYPE": "TiledShapeStMan", "NAME": "TiledFlag", "COLUMNS": ["FLAG"],
                     "SPEC": {"DEFAULTTILESHAPE": tile + [FLAG_ROWS]}}}
    t = table(str(path), desc, nrow=rows, dminfo=dminfo)
    rng = np.random.default_rng(5)
    step = 50000
    for start in range(0, rows, step):
        n = min(step, rows - start)
        data = (rng.standard_normal((n, *CELL), np.float32) + 1j).astype(np.complex64)
        t.putcol("DATA", data, start, n)
        t.putcol("FLAG", rng.random((n, *CELL)) < 0.1, start, n)
    t.close()


def tile_file(path, tile_bytes):
    """The tile data file whose size is a multiple of `tile_bytes` and holds the most."""
    files = [p for p in path.iterdir() if "_TSM" in p.name and p.stat().st_size]
    return max((p for p in files if p.stat().st_size % tile_bytes == 0), key=lambda p: p.stat().st_size)


def tile_reads(path, tile_bytes):
    buf = np.empty(tile_bytes, np.uint8)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    return (lambda number: os.preadv(fd, [buf], number * tile_bytes)), (lambda: os.close(fd))


def getcells_in_child(path, rows):
    """(seconds, resident growth in bytes) of the random getcells in a fresh
    process: VmRSS before the first read against VmHWM, the peak, after the
    last (ru_maxrss would start from the parent's peak, taken over at the
    fork)."""
    seconds, growth = run_in_child(f"""
        import numpy as np
        from vornakel.tables import table
        t = table({str(path)!r}, ack=False)
        rows = np.random.default_rng(9).integers(0, {rows}, {GETCELLS})
        t.getcell("DATA", 0)
        start_clock()
        for r in rows:
            t.getcell("DATA", int(r))
        stop_clock()
    """)
    return seconds, growth


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()
    rows, k = args.rows, args.repeat
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-", dir=args.dir))
    try:
        path = work / "t.tab"
        make_table(path, rows)
        print(f"{rows} rows, DATA tiles of {DATA_ROWS} rows, FLAG tiles of {FLAG_ROWS} rows, best of {k}")
        rowsout = []

        data_tile = CELL[0] * CELL[1] * 8 * DATA_ROWS
        read_data_tile, close_data = tile_reads(tile_file(path, data_tile), data_tile)
        random_rows = np.random.default_rng(9).integers(0, rows, GETCELLS)
        # The file into the page cache for both sides.
        shutil.copyfileobj(open(tile_file(path, data_tile), "rb"), open(os.devnull, "wb"), 1 << 24)
        runs = [getcells_in_child(path, rows) for _ in range(k)]
        t_cells = min(r[0] for r in runs)
        growth = max(r[1] for r in runs)
        limit = best(lambda: [read_data_tile(int(r) // DATA_ROWS) for r in random_rows], k)
        close_data()
        rowsout.append((f"{GETCELLS} random getcell DATA / their tiles", t_cells, limit, 1.0))
        rowsout.append((f"{GETCELLS} random getcell DATA: resident growth / 150 MB", growth, 150e6, 1.0, "",
                        "bytes"))

        flag_tile = CELL[0] * CELL[1] * FLAG_ROWS // 8
        read_flag_tile, close_flag = tile_reads(tile_file(path, flag_tile), flag_tile)
        read_data_tile, close_data = tile_reads(tile_file(path, data_tile), data_tile)
        t = table(str(path), ack=False)
        chunk = 1000
        starts = range(0, rows, chunk)
        box = ([0, 0], [CELL[0] // 2 - 1, CELL[1] - 1])  # half of each cell, along its slower axis

        def chunks(column):
            def run():
                for start in starts:
                    t.getcol(column, start, min(chunk, rows - start))
            return run

        def slices(column):
            def run():
                for start in starts:
                    t.getcolslice(column, box[0], box[1], [], start, min(chunk, rows - start))
            return run

        def tiles_touched(read_tile, tile_rows, then=None):
            def run():
                for start in starts:
                    last = min(start + chunk, rows) - 1
                    for number in range(start // tile_rows, last // tile_rows + 1):
                        read_tile(number)
                    if then is not None:
                        then()
            return run

        for column in ("FLAG", "DATA"):
            whole = t.getcol(column)
            got = np.concatenate([t.getcol(column, s, min(chunk, rows - s)) for s in starts])
            assert np.array_equal(got, whole)
            got = np.concatenate([t.getcolslice(column, box[0], box[1], [], s, min(chunk, rows - s)) for s in starts])
            assert np.array_equal(got, whole[:, : CELL[0] // 2])
            del whole, got

        flag_limit = best(tiles_touched(read_flag_tile, FLAG_ROWS), k)
        flag_chunks = best(chunks("FLAG"), k)
        rowsout.append((f"FLAG in {chunk}-row chunks / the tiles each touches", flag_chunks, flag_limit, 1.0))
        result = np.empty((chunk, *CELL), bool)
        rowsout.append((f"FLAG in {chunk}-row chunks / the tiles + writing the result", flag_chunks,
                        best(tiles_touched(read_flag_tile, FLAG_ROWS, lambda: result.fill(True)), k), None))
        rowsout.append((f"getcolslice FLAG in {chunk}-row chunks / the tiles each touches", best(slices("FLAG"), k),
                        flag_limit, None))
        data_limit = best(tiles_touched(read_data_tile, DATA_ROWS), k)
        rowsout.append((f"DATA in {chunk}-row chunks / the tiles each touches", best(chunks("DATA"), k), data_limit,
                        None))
        rowsout.append((f"getcolslice DATA in {chunk}-row chunks / the tiles each touches", best(slices("DATA"), k),
                        data_limit, 1.0))
        close_flag()
        close_data()
        t.close()
        return exit_status(report(rowsout))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
