"""Image reads against the physical limit, as ratios measured in one run:

- getdata of a float32 image table of N x N pixels (one TiledShapeStMan
  cell) against copying its tile file's bytes out of the page cache into a
  new array (np.fromfile), as getdata makes a new array; target 2x. The
  ratio to a copy into a buffer made once (os.preadv) is shown beside it:
  the difference is the cost of fresh memory;
- getdata of a BITPIX -32 FITS file of that size against
  np.fromfile(path, '>f4', offset=...).astype('float32'); target 1.5x;
- getdata of a BITPIX 16 FITS file (BSCALE, BZERO) against the same read
  scaled in float64; target 2x;
- opening the large FITS file against opening a one-block file; target 2x.

Reads make nothing durable, so neither do the references. Exit status 1
only when a goal is missed.

    python3 bench/images_bench.py [--size N] [--repeat K] [--keep DIR]
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench_support import best, exit_status, page_cache_copy, report  # sets the module path first

import numpy as np  # noqa: E402
import vornakel.images as vi  # noqa: E402
from vornakel.tables import makearrcoldesc, maketabdesc, table  # noqa: E402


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


def make_image_table(path, pixels):
    n = pixels.shape[0]
    desc = maketabdesc([makearrcoldesc("map", 0.0, shape=[n, n], valuetype="float",
                                       datamanagertype="TiledShapeStMan", datamanagergroup="map")])
    t = table(str(path), desc, nrow=1, lockoptions="nolock")
    t.putcol("map", pixels[np.newaxis])
    t.putkeyword("coords", {
        "direction0": {"crval": np.zeros(2), "crpix": np.full(2, n / 2), "cdelt": np.array([-1e-6, 1e-6]),
                       "units": ["rad", "rad"], "projection": "SIN", "system": "J2000"},
        "pixelmap0": np.array([0, 1], dtype=np.int32)})
    t.close()
    (path / "table.info").write_text("Type = Image\nSubType = \n\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", help="build the files in this directory and keep them")
    args = ap.parse_args()
    n = args.size
    work = Path(args.keep or tempfile.mkdtemp(prefix="vornakel-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    pixels = rng.standard_normal((n, n), dtype=np.float32)
    try:
        print(f"{n} x {n} pixels, best of {args.repeat}")
        rows = []

        im_path = work / "big.im"
        if not im_path.exists():
            make_image_table(im_path, pixels)
        im = vi.image(im_path)
        assert np.array_equal(im.getdata(), pixels)
        tiles = sorted(p for p in im_path.iterdir() if "_TSM" in p.name)
        reused, _ = page_cache_copy(tiles, args.repeat)
        fresh = best(lambda: [np.fromfile(p, np.uint8) for p in tiles], args.repeat)
        t_im = best(im.getdata, args.repeat)
        rows.append(("image table getdata / tile-file copy", t_im, fresh, 2.0))

        f32 = work / "f32.fits"
        offset = write_fits(f32, -32, (n, n), pixels.astype(">f4"))
        im32 = vi.image(f32)
        assert np.array_equal(im32.getdata(), pixels)
        limit = best(lambda: np.fromfile(f32, ">f4", offset=offset).astype("float32"), args.repeat)
        rows.append(("FITS -32 getdata / fromfile+astype", best(im32.getdata, args.repeat), limit, 1.5))

        i16 = work / "i16.fits"
        ints = (pixels * 1000).astype(">i2")
        offset16 = write_fits(i16, 16, (n, n), ints, [("BSCALE", "0.001"), ("BZERO", "5.0")])
        im16 = vi.image(i16)
        assert np.allclose(im16.getdata(), 5.0 + 0.001 * ints.astype(np.float64))
        limit = best(lambda: np.fromfile(i16, ">i2", offset=offset16).astype("float64") * 0.001 + 5.0,
                     args.repeat)
        rows.append(("FITS 16 getdata / fromfile scaled in float64", best(im16.getdata, args.repeat), limit, 2.0))

        small = work / "small.fits"
        write_fits(small, -32, (1,), np.zeros(1, ">f4"))
        opens = 50
        t_small = best(lambda: [vi.image(small) for _ in range(opens)], args.repeat) / opens
        t_big = best(lambda: [vi.image(f32) for _ in range(opens)], args.repeat) / opens
        rows.append(("open large FITS / open one-block FITS", t_big, t_small, 2.0))

        missed = report(rows)
        print(f"  (image table getdata / tile-file copy into a buffer made once: {t_im / reused:.2f}x)")
        return exit_status(missed)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
