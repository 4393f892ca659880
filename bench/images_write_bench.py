"""Image writes against the physical limit, as ratios measured in one run:

- creating an N x N image table (image(path, shape=...)), putdata of a
  float32 array and saveas, each against writing the same bytes with
  ndarray.tofile and an fsync; goal 2x. Every table write ends with the
  table engine's flush, which makes the files durable, so the reference
  does too; the ratio to a bare tofile is shown beside each;
- tofits against arr.astype('>f4').tofile(path) and an fsync; goal 1.5x
  (the export replaces the file through a temporary one that it fsyncs
  before the rename);
- regrid of an M x M image, both direction axes interpolated, onto a target
  shifted by a fraction of a pixel, against a vectorised NumPy version of
  the same formulas (SIN to world and back, bilinear interpolation); target
  1x. The two results are compared.

Exit status 1 only when a goal is missed.

On machines where a page fault is dear (virtual machines), fresh buffers of
many megabytes that malloc maps page by page dominate both sides: the table
engine's flush builds the data files in such buffers, and so do NumPy's
temporaries. Running with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 shows the
ratios without that cost.

    python3 bench/images_write_bench.py [--size N] [--regrid-size M] [--repeat K]
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, report, tofile_fsync  # sets the module path first

import numpy as np  # noqa: E402
import vornakel.images as vi  # noqa: E402

ARCMIN = np.pi / 180 / 60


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
        print(f"{n} x {n} pixels written, {m} x {m} regridded, best of {args.repeat}")
        rows = []
        raw = work / "raw.bin"
        limit = best(lambda: pixels.tofile(raw), args.repeat)
        synced = best(lambda: tofile_fsync(pixels, raw), args.repeat)

        im_path = str(work / "big.im")
        t_create = best(lambda: vi.image(im_path, shape=[n, n]), args.repeat)
        rows.append(("create image table / tofile + fsync", t_create, synced, 2.0, limit))
        im = vi.image(im_path)
        t_put = best(lambda: im.putdata(pixels), args.repeat)
        rows.append(("putdata float32 / tofile + fsync", t_put, synced, 2.0, limit))
        assert np.array_equal(vi.image(im_path).getdata(), pixels)
        copy = str(work / "copy.im")
        t_save = best(lambda: im.saveas(copy), args.repeat)
        rows.append(("saveas / tofile + fsync", t_save, synced, 2.0, limit))
        assert np.array_equal(vi.image(copy).getdata(), pixels)

        be = work / "be.bin"
        be_limit = best(lambda: pixels.astype(">f4").tofile(be), args.repeat)
        be_synced = best(lambda: tofile_fsync(pixels.astype(">f4"), be), args.repeat)
        fits = str(work / "big.fits")
        t_fits = best(lambda: im.tofits(fits), args.repeat)
        rows.append(("tofits / astype('>f4').tofile + fsync", t_fits, be_synced, 1.5, be_limit))
        assert np.array_equal(vi.image(fits).getdata(), pixels)

        small = vi.image(str(work / "r.im"), shape=[m, m])
        src = rng.standard_normal((m, m), dtype=np.float32)
        small.putdata(src)
        target = small.coordinates()
        (crpix_src,) = target.get_referencepixel()
        crpix_dst = crpix_src + np.array([0.3, -0.6])
        target.set_referencepixel([crpix_dst])
        t_regrid = best(lambda: small.regrid([0, 1], target), args.repeat)
        t_numpy = best(lambda: numpy_regrid(src, crpix_src, crpix_dst, (m, m)), args.repeat)
        ours, theirs = small.regrid([0, 1], target).getdata(), numpy_regrid(src, crpix_src, crpix_dst, (m, m))
        assert np.allclose(ours, theirs, atol=1e-4), np.abs(ours - theirs).max()
        rows.append(("regrid / vectorised NumPy", t_regrid, t_numpy, 1.0, None))

        missed = report([(name, t, ref, goal, f"  ({t / bare:.2f}x of a bare tofile)" if bare else "")
                         for name, t, ref, goal, bare in rows])
        return exit_status(missed)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
