"""The default MeasurementSet layout (default_ms with DATA complex [32, 4]:
DATA and FLAG are indirect arrays of a StandardStMan, their records in
table.f0i) against the physical limit, in one run. Each figure is the best
time of a read divided by the best time of the reference measured beside
it:

  - getcol DATA within 1.5x copying all of table.f0i out of the page cache;
  - getcol FLAG within 10x np.unpackbits of the same number of bools plus
    copying FLAG's share of table.f0i (its records) out of the page cache;
  - getcol of DATA and of FLAG in 100-row chunks within 1.5x the whole read;
    the DATA chunks are also shown, without a goal, against a whole read
    held to one processor (a large whole read shares its rows out between
    two);
  - getcolslice DATA (channels 10..19) and FLAG are shown against the same
    references, and getcol DATA of selections of every 2nd and every 10th
    row against the whole read, without goals.

    python3 bench/default_ms_bench.py [--rows N] [--repeat K] [--keep DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import best, exit_status, page_cache_copy, report  # noqa: E402

import numpy as np  # noqa: E402
from vornakel.tables import default_ms, makearrcoldesc, maketabdesc, table  # noqa: E402

NCHAN, NCORR = 32, 4
CHUNK = 100


def build(path, rows):
    t = default_ms(str(path), maketabdesc([makearrcoldesc("DATA", 0j, shape=[NCHAN, NCORR], valuetype="complex")]))
    t.addrows(rows)
    rng = np.random.default_rng(1)
    step = 10_000
    for s in range(0, rows, step):
        n = min(step, rows - s)
        d = np.empty((n, NCHAN, NCORR), np.complex64)
        d.real = rng.standard_normal((n, NCHAN, NCORR), dtype=np.float32)
        d.imag = rng.standard_normal((n, NCHAN, NCORR), dtype=np.float32)
        t.putcol("DATA", d, startrow=s, nrow=n)
        t.putcol("FLAG", rng.random((n, NCHAN, NCORR)) < 0.1, startrow=s, nrow=n)
    t.close()


def cache_share(path, nbytes, repeat):
    """Best time of copying the first nbytes of the file out of the page
    cache into a buffer made once."""
    buf = np.empty(nbytes, np.uint8)

    def copy():
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            done, view = 0, memoryview(buf)
            while done < nbytes:
                n = os.preadv(fd, [view[done:]], done)
                if n <= 0:
                    break
                done += n
        finally:
            os.close(fd)

    copy()
    return best(copy, repeat)


def chunked(t, column, rows):
    def read():
        for s in range(0, rows, CHUNK):
            t.getcol(column, s, min(CHUNK, rows - s))
    return read


def one_processor(measure):
    """measure() with this thread held to one of its processors; None when
    it runs on one already or the set cannot be changed."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    cpus = os.sched_getaffinity(0)
    if len(cpus) < 2:
        return None
    try:
        os.sched_setaffinity(0, {min(cpus)})
    except OSError:
        return None
    try:
        return measure()
    finally:
        os.sched_setaffinity(0, cpus)


def rows_of(path, rows, repeat):
    out = []
    arrays = Path(path) / "table.f0i"
    t = table(str(path), readonly=True, lockoptions="nolock")
    data = t.getcol("DATA")
    flag = t.getcol("FLAG")
    assert data.shape == (rows, NCHAN, NCORR) and flag.shape == (rows, NCHAN, NCORR)
    t_copy, _ = page_cache_copy([arrays], repeat)
    t_data = best(lambda: t.getcol("DATA"), repeat)
    out.append(("getcol DATA / copying table.f0i", t_data, t_copy, 1.5))

    # FLAG's records: a u32 ndim, two extents and the bits of each cell.
    flag_bytes = rows * (4 + 8 + (NCHAN * NCORR + 7) // 8)
    packed = np.packbits(flag, bitorder="little")
    t_unpack = best(lambda: np.unpackbits(packed, bitorder="little"), repeat)
    t_share = cache_share(arrays, flag_bytes, repeat)
    t_flag = best(lambda: t.getcol("FLAG"), repeat)
    out.append(("getcol FLAG / unpackbits + copying its records", t_flag, t_unpack + t_share, 10.0))

    chunk_rep = max(1, repeat // 2)
    out.append((f"getcol DATA in {CHUNK}-row chunks / whole getcol", best(chunked(t, "DATA", rows), chunk_rep),
                t_data, 1.5))
    out.append((f"getcol FLAG in {CHUNK}-row chunks / whole getcol", best(chunked(t, "FLAG", rows), chunk_rep),
                t_flag, 1.5))
    # A whole read of 8 MiB or more shares its rows out with a helper on a
    # second processor; a chunk is read on one. Against a whole read held to
    # one processor, the cost a chunk adds per call shows.
    one_cpu = one_processor(lambda: best(lambda: t.getcol("DATA"), repeat))
    if one_cpu is not None:
        out.append((f"getcol DATA in {CHUNK}-row chunks / whole getcol on one processor",
                    best(chunked(t, "DATA", rows), chunk_rep), one_cpu, None))

    # Rows of a selection read their records as a whole read does, the
    # gaps between them read through while they are short.
    for step, nth in ((2, "2nd"), (10, "10th")):
        sel = t.query(f"rowid() % {step} == 0")
        assert np.array_equal(sel.getcol("DATA"), data[::step])
        out.append((f"getcol DATA of a selection of every {nth} row / whole getcol",
                    best(lambda: sel.getcol("DATA"), repeat), t_data, None))
        sel.close()

    blc, trc = [10, 0], [19, NCORR - 1]
    assert np.array_equal(t.getcolslice("DATA", blc, trc), data[:, 10:20, :])
    assert np.array_equal(t.getcolslice("FLAG", blc, trc), flag[:, 10:20, :])
    out.append(("getcolslice DATA channels 10..19 / copying table.f0i",
                best(lambda: t.getcolslice("DATA", blc, trc), repeat), t_copy, None))
    out.append(("getcolslice FLAG channels 10..19 / unpackbits + its records",
                best(lambda: t.getcolslice("FLAG", blc, trc), repeat), t_unpack + t_share, None))
    t.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=40_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--keep", help="build the table in this directory and keep it")
    args = ap.parse_args()
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-default-ms-"))
    work.mkdir(parents=True, exist_ok=True)
    path = work / f"default-{args.rows}.ms"
    try:
        if not (path / "table.dat").exists():
            t0 = time.perf_counter()
            build(path, args.rows)
            print(f"built {args.rows} rows in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
        print(f"default MeasurementSet layout, {args.rows} rows of DATA complex [{NCHAN}, {NCORR}], "
              f"best of {args.repeat}")
        missed = report(rows_of(path, args.rows, args.repeat))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
