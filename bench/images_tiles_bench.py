"""Boxes of a large image cube read from and written to its tiles, against
the physical limit measured in the same run: the bytes of the tiles the
boxes touch, copied from the page cache with positioned reads (for reads),
or written with tofile and an fsync (for the fill).

- 100 spectra getdata(blc=[0, y, x], trc=[C-1, y, x]) of a C x N x N
  float32 cube tiled [128, 64, 4] (fastest axis first), against reading the
  C/4 tiles each spectrum touches; goal 1x;
- C planes getdata(blc=[k, 0, 0], trc=[k, N-1, N-1]), against reading the
  tiles each plane touches; goal 1x;
- a new image (image(path, shape=...)) filled plane by plane with
  putdata(plane, blc=[k, 0, 0]) and then let go (its tiles made durable),
  against tofile + fsync of the raster's bytes; goal 1.3x. Both write to a
  path that is new in each run, with earlier runs' bytes sent to the disk
  outside the clock. Shown for C/4 planes as well (the cost must grow with
  the planes, no faster), with the time of each phase and the peak
  resident growth of the fill, measured in a child process.

Every box read is compared with the same box of the whole raster.
Exit status 1 only when a goal is missed.

    prlimit --as=8000000000 python3 bench/images_tiles_bench.py [--size N] [--channels C] [--repeat K] [--dir D] [--reads-only]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import BUILD, best, exit_status, report, timed, tofile_fsync  # sets the module path first

import numpy as np  # noqa: E402
import vornakel.images as vi  # noqa: E402
from vornakel.tables import makearrcoldesc, maketabdesc, table  # noqa: E402

TILE = (4, 64, 128)  # NumPy order


def make_cube(path, pixels):
    desc = maketabdesc([makearrcoldesc("map", 0.0, shape=list(pixels.shape), valuetype="float",
                                       datamanagertype="TiledShapeStMan", datamanagergroup="map")])
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "map", "COLUMNS": ["map"],
                     "SPEC": {"DEFAULTTILESHAPE": list(reversed(TILE)) + [1]}}}
    t = table(str(path), desc, nrow=1, dminfo=dminfo)
    t.putcell("map", 0, pixels)
    n = pixels.ndim
    t.putkeyword("coords", {"linear0": {"crval": np.zeros(n), "crpix": np.zeros(n), "cdelt": np.ones(n)},
                            "pixelmap0": np.arange(n, dtype=np.int32)})
    t.close()
    (path / "table.info").write_text("Type = Image\nSubType = \n\n")
    (tiles,) = [p for p in path.iterdir() if "_TSM" in p.name and p.stat().st_size > 0]
    return tiles


def tile_reader(tiles, shape):
    """Reads whole tiles by their index along each axis (NumPy order), the
    tiles laid out with the last axis fastest from the file's start."""
    counts = [-(-n // t) for n, t in zip(shape, TILE)]
    tile_bytes = int(np.prod(TILE)) * 4
    buf = np.empty(tile_bytes, np.uint8)
    fd = os.open(tiles, os.O_RDONLY | os.O_CLOEXEC)

    def read(index):
        number = 0
        for i, c in zip(index, counts):
            number = number * c + i
        os.preadv(fd, [buf], number * tile_bytes)

    return read, lambda: os.close(fd)


def fill_runs(work, pixels, repeat):
    """Times (create, puts, close) of each of `repeat` fills of a new image
    with `pixels` plane by plane; the last image is left at the returned path."""
    phases = []
    made = None
    for r in range(repeat):
        if made is not None:
            shutil.rmtree(made)
        made = work / f"made{r}.im"
        os.sync()
        t0 = time.perf_counter()
        im = vi.image(str(made), shape=list(pixels.shape))
        t1 = time.perf_counter()
        for p in range(pixels.shape[0]):
            im.putdata(pixels[p:p + 1], blc=[p, 0, 0])
        t2 = time.perf_counter()
        del im
        t3 = time.perf_counter()
        phases.append((t1 - t0, t2 - t1, t3 - t2))
    return made, phases


FILL_CHILD = """
import sys
sys.path.insert(0, {build!r})
import numpy as np
import vornakel.images as vi
def status(key):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key)][0]
pixels = np.random.default_rng(3).standard_normal({shape!r}, dtype=np.float32)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
rss = status("VmRSS")
im = vi.image({path!r}, shape={shape!r})
for p in range({shape!r}[0]):
    im.putdata(pixels[p:p + 1], blc=[p, 0, 0])
del im
print((status("VmHWM") - rss) * 1024)
"""


def fill_growth(work, shape):
    """Peak resident growth in bytes of a child process filling a new image
    of `shape` plane by plane, beyond the pixels it holds."""
    path = work / "child.im"
    code = FILL_CHILD.format(build=str(BUILD / "python"), shape=tuple(shape), path=str(path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    shutil.rmtree(path, ignore_errors=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return int(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--channels", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    ap.add_argument("--reads-only", action="store_true", help="leave out the fill")
    args = ap.parse_args()
    n, c, k = args.size, args.channels, args.repeat
    work = Path(tempfile.mkdtemp(prefix="vornakel-bench-", dir=args.dir))
    rng = np.random.default_rng(3)
    try:
        shape = (c, n, n)
        pixels = rng.standard_normal(shape, dtype=np.float32)
        print(f"{c} x {n} x {n} float32 cube, tiles {list(reversed(TILE))} (fastest axis first), best of {k}")
        tiles = make_cube(work / "cube.im", pixels)
        im = vi.image(work / "cube.im")
        assert np.array_equal(im.getdata(), pixels)
        read_tile, close = tile_reader(tiles, shape)
        rows = []

        where = rng.integers(0, n, (100, 2))
        spectra = lambda: [im.getdata(blc=[0, y, x], trc=[c - 1, y, x]) for y, x in where]  # noqa: E731
        for (y, x), got in zip(where, spectra()):
            assert np.array_equal(got, pixels[:, y:y + 1, x:x + 1])

        def spectra_limit():
            for y, x in where:
                for ch in range(0, c, TILE[0]):
                    read_tile((ch // TILE[0], y // TILE[1], x // TILE[2]))

        rows.append(("100 spectra / their tiles from the page cache", best(spectra, k), best(spectra_limit, k), 1.0))

        planes = lambda: [im.getdata(blc=[p, 0, 0], trc=[p, n - 1, n - 1]) for p in range(c)]  # noqa: E731
        for p, got in enumerate(planes()):
            assert np.array_equal(got, pixels[p:p + 1])

        def planes_limit():
            for p in range(c):
                for ty in range(-(-n // TILE[1])):
                    for tx in range(-(-n // TILE[2])):
                        read_tile((p // TILE[0], ty, tx))

        rows.append((f"{c} planes / their tiles from the page cache", best(planes, k), best(planes_limit, k), 1.0))
        close()
        shutil.rmtree(work / "cube.im")

        if args.reads_only:
            return exit_status(report(rows))
        for planes in (max(c // 4, 1), c):
            made, phases = fill_runs(work, pixels[:planes], k)
            assert np.array_equal(vi.image(str(made)).getdata(), pixels[:planes])
            shutil.rmtree(made)
            raw = work / "raw.bin"

            def reference():
                raw.unlink(missing_ok=True)
                os.sync()
                return timed(lambda: tofile_fsync(pixels[:planes], raw))

            ref = min(reference() for _ in range(k))
            raw.unlink(missing_ok=True)
            total = min(sum(p) for p in phases)
            create, puts, close = (min(p[i] for p in phases) for i in range(3))
            rows.append((f"create + fill {planes} planes + close / tofile + fsync", total, ref, 1.3,
                         f"  (create {create * 1e3:.0f} ms, puts {puts * 1e3:.0f} ms, close {close * 1e3:.0f} ms; "
                         f"peak RSS +{fill_growth(work, (planes, n, n)) / 1e6:.1f} MB)"))
        return exit_status(report(rows))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
