"""Image reads and writes against the physical limit, as ratios measured in
one run. Each figure is timed against a reference of equal durability: a
write that ends with an fsync (every table flush does) against tofile
followed by an fsync of the same bytes, a read against copying the same
bytes out of the page cache. Measured and reference runs alternate, and the
best of each counts, so that a burst of load elsewhere hits both alike.

- open + getdata of an N x N float32 image table (as image() creates it,
  tiled as casacore tiles its images) against copying its tile file into a
  new array (np.fromfile); goal 1.2x;
- putdata into that existing table against tofile + fsync of the same
  bytes; goal 1.5x;
- create (image(path, shape=...)) + putdata against tofile + fsync of the
  same bytes; goal 1.5x;
- getdata of a BITPIX -32 FITS file against
  np.fromfile(path, '>f4', offset=...).astype('float32'); goal 1.5x;
- getdata of a BITPIX 16 FITS file (BSCALE, BZERO) against the same read
  scaled in float64; goal 2x;
- opening the large FITS file against opening a one-block file; goal 2x.

Exit status 1 only when a goal is missed.

    python3 bench/images_bench.py [--size N] [--repeat K] [--keep DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from bench_support import exit_status, report  # sets the module path first

import numpy as np  # noqa: E402
import vornakel.images as vi  # noqa: E402


def card(key, value):
    return f"{key:<8}= {value:>20}".ljust(80)


def write_fits(path, bitpix, shape, data, extra=()):
    cards = [card("SIMPLE", "T"), card("BITPIX", bitpix), card("NAXIS", len(shape))]
    cards += [card(f"NAXIS{i + 1}", n) for i, n in enumerate(reversed(shape))]
    cards += [card(k, v) for k, v in extra] + ["END".ljust(80)]
    header = "".join(cards)
    header += " " * (-len(header) % 2880)
    raw = data.tobytes()
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(raw)
        f.write(b"\0" * (-len(raw) % 2880))
    return len(header)


def tofile_synced(arr, path):
    arr.tofile(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def interleaved(measured, reference, repeat):
    """Best times of two callables run alternately, `repeat` times each."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, f in enumerate((measured, reference)):
            t0 = time.perf_counter()
            f()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", help="build the files in this directory and keep them")
    args = ap.parse_args()
    n, k = args.size, args.repeat
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    pixels = rng.standard_normal((n, n), dtype=np.float32)
    raw = work / "raw.bin"
    try:
        print(f"{n} x {n} pixels, best of {k} alternating runs")
        rows = []

        im_path = work / "big.im"
        vi.image(str(im_path), shape=[n, n]).putdata(pixels)
        assert np.array_equal(vi.image(im_path).getdata(), pixels)
        tiles = sorted(p for p in im_path.iterdir() if "_TSM" in p.name)

        def open_getdata():
            vi.image(im_path).getdata()

        t, ref = interleaved(open_getdata, lambda: [np.fromfile(p, np.uint8) for p in tiles], k)
        rows.append(("open + getdata / tile-file copy into a new array", t, ref, 1.2))

        im = vi.image(im_path)
        t, ref = interleaved(lambda: im.putdata(pixels), lambda: tofile_synced(pixels, raw), k)
        rows.append(("putdata / tofile + fsync", t, ref, 1.5))
        assert np.array_equal(vi.image(im_path).getdata(), pixels)

        made = str(work / "made.im")
        t, ref = interleaved(lambda: vi.image(made, shape=[n, n]).putdata(pixels), lambda: tofile_synced(pixels, raw),
                             k)
        rows.append(("create + putdata / tofile + fsync", t, ref, 1.5))
        assert np.array_equal(vi.image(made).getdata(), pixels)

        f32 = work / "f32.fits"
        offset = write_fits(f32, -32, (n, n), pixels.astype(">f4"))
        im32 = vi.image(f32)
        assert np.array_equal(im32.getdata(), pixels)
        t, ref = interleaved(im32.getdata, lambda: np.fromfile(f32, ">f4", offset=offset).astype("float32"), k)
        rows.append(("FITS -32 getdata / fromfile+astype", t, ref, 1.5))

        i16 = work / "i16.fits"
        ints = (pixels * 1000).astype(">i2")
        offset16 = write_fits(i16, 16, (n, n), ints, [("BSCALE", "0.001"), ("BZERO", "5.0")])
        im16 = vi.image(i16)
        assert np.allclose(im16.getdata(), 5.0 + 0.001 * ints.astype(np.float64))
        t, ref = interleaved(im16.getdata,
                             lambda: np.fromfile(i16, ">i2", offset=offset16).astype("float64") * 0.001 + 5.0, k)
        rows.append(("FITS 16 getdata / fromfile scaled in float64", t, ref, 2.0))

        small = work / "small.fits"
        write_fits(small, -32, (1,), np.zeros(1, ">f4"))
        opens = 50
        t, ref = interleaved(lambda: [vi.image(f32) for _ in range(opens)],
                             lambda: [vi.image(small) for _ in range(opens)], k)
        rows.append(("open large FITS / open one-block FITS", t / opens, ref / opens, 2.0))

        return exit_status(report(rows))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
