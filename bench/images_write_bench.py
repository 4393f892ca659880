"""Image writes against the physical limit, as ratios measured in one run.
Each figure is timed against a reference of equal durability: every image
table write ends with the table engine's flush and tofits with the fsync of
its temporary file, so their references are the same bytes written with
ndarray.tofile followed by an fsync of the file.

- creating an N x N image table (image(path, shape=...)), putdata of a
  float32 array and saveas, each against tofile + fsync of the raster's
  bytes; goal 2x;
- tofits against arr.astype('>f4').tofile(path) + fsync; goal 1.5x;
- regrid of an M x M image, both direction axes interpolated, onto a target
  shifted by a fraction of a pixel, against a vectorised NumPy version of
  the same formulas (SIN to world and back, bilinear interpolation); goal
  1x. The two results are compared.

Measured and reference runs alternate and the best of each counts. The exit
status is the number of goals missed (0 when all are met).

On machines where a page fault is dear (virtual machines), fresh buffers of
many megabytes that malloc maps page by page dominate both sides. Running
with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 shows the ratios without that
cost.

    python3 bench/images_write_bench.py [--size N] [--regrid-size M] [--repeat K]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from bench_support import report  # sets the module path first

import numpy as np  # noqa: E402
import vornakel.images as vi  # noqa: E402

ARCMIN = np.pi / 180 / 60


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


def numpy_regrid(src, crpix_src, crpix_dst, shape):
    """Output pixel -> world through the target's SIN direction (reference
    point (0, 0), increments (-1, 1) arcmin, identity pc) -> source pixel ->
    bilinear interpolation, as the image code does it."""
    cx, cy = -ARCMIN, ARCMIN
    y, x = np.indices(shape, dtype=np.float64)  # NumPy axis 0 is the latitude axis
    dx = cx * (x - crpix_dst[0])
    dy = cy * (y - crpix_dst[1])
    r2 = dx * dx + dy * dy
    z = np.sqrt(1.0 - r2)
    lat = np.arcsin(np.clip(dy, -1.0, 1.0))  # reference latitude 0: cos d0 = 1, sin d0 = 0
    lon = np.arctan2(dx, z)
    cos_lat = np.cos(lat)
    px = (cos_lat * np.sin(lon)) / cx + crpix_src[0]
    py = np.sin(lat) / cy + crpix_src[1]
    out = np.zeros(shape)
    inside = np.ones(shape, bool)
    corners = []
    for p, n in ((py, src.shape[0]), (px, src.shape[1])):
        last = n - 1
        inside &= (p >= -0.5) & (p <= last + 0.5)
        base = np.clip(np.floor(p), 0, last)
        frac = np.clip(p - base, 0.0, 1.0)
        lo = base.astype(np.int64)
        corners.append((lo, np.minimum(lo + 1, last), frac))
    (ylo, yhi, fy), (xlo, xhi, fx) = corners
    src64 = src.astype(np.float64)
    for iy, wy in ((ylo, 1 - fy), (yhi, fy)):
        for ix, wx in ((xlo, 1 - fx), (xhi, fx)):
            out += (wy * wx) * src64[iy, ix]
    out[~inside] = 0.0
    return out.astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--regrid-size", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n, m = args.size, args.regrid_size
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-"))
    rng = np.random.default_rng(1)
    pixels = rng.standard_normal((n, n), dtype=np.float32)
    try:
        print(f"{n} x {n} pixels written, {m} x {m} regridded, best of {args.repeat} alternating runs")
        rows = []
        raw = work / "raw.bin"
        synced = lambda: tofile_synced(pixels, raw)  # noqa: E731

        im_path = str(work / "big.im")
        t, ref = interleaved(lambda: vi.image(im_path, shape=[n, n]), synced, args.repeat)
        rows.append(("create image table / tofile + fsync", t, ref, 2.0))
        im = vi.image(im_path)
        t, ref = interleaved(lambda: im.putdata(pixels), synced, args.repeat)
        rows.append(("putdata float32 / tofile + fsync", t, ref, 2.0))
        assert np.array_equal(vi.image(im_path).getdata(), pixels)
        copy = str(work / "copy.im")
        t, ref = interleaved(lambda: im.saveas(copy), synced, args.repeat)
        rows.append(("saveas / tofile + fsync", t, ref, 2.0))
        assert np.array_equal(vi.image(copy).getdata(), pixels)

        be = work / "be.bin"
        fits = str(work / "big.fits")
        t, ref = interleaved(lambda: im.tofits(fits), lambda: tofile_synced(pixels.astype(">f4"), be), args.repeat)
        rows.append(("tofits / astype('>f4').tofile + fsync", t, ref, 1.5))
        assert np.array_equal(vi.image(fits).getdata(), pixels)

        small = vi.image(str(work / "r.im"), shape=[m, m])
        src = rng.standard_normal((m, m), dtype=np.float32)
        small.putdata(src)
        target = small.coordinates()
        (crpix_src,) = target.get_referencepixel()
        crpix_dst = crpix_src + np.array([0.3, -0.6])
        target.set_referencepixel([crpix_dst])
        t_regrid, t_numpy = interleaved(lambda: small.regrid([0, 1], target),
                                        lambda: numpy_regrid(src, crpix_src, crpix_dst, (m, m)), args.repeat)
        ours, theirs = small.regrid([0, 1], target).getdata(), numpy_regrid(src, crpix_src, crpix_dst, (m, m))
        assert np.allclose(ours, theirs, atol=1e-4), np.abs(ours - theirs).max()
        rows.append(("regrid / vectorised NumPy", t_regrid, t_numpy, 1.0))

        return report(rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
