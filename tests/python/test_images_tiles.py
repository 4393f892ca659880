"""Boxes of image rasters read from and written to the tiles they touch:
the same pixels as slicing the whole raster, across tile edges, with steps,
for several tile shapes, in TiledCellStMan and TiledShapeStMan images."""
import itertools
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import vornakel.images as vi
from conftest import REFERENCE_TABLES
from table_support import decode, expected, needs_fixtures

IMG = REFERENCE_TABLES / "img.image"
IMG_SHAPE = (2, 3, 20, 24)  # NumPy order; the tiles' order is the reverse


def tile_bytes(raster, tile):
    """The raster's tile data: tiles of `tile` (NumPy order) padded with
    zeros at the edges, the last axis fastest within a tile and among them."""
    counts = [-(-n // t) for n, t in zip(raster.shape, tile)]
    out = []
    for index in itertools.product(*(range(c) for c in counts)):
        block = np.zeros(tile, raster.dtype)
        part = raster[tuple(slice(i * t, (i + 1) * t) for i, t in zip(index, tile))]
        block[tuple(slice(0, n) for n in part.shape)] = part
        out.append(block.astype("<f4").tobytes())
    return b"".join(out)


def retiled_reference(dest, tile):
    """A copy of the reference image (TiledCellStMan, one tile) with its
    raster cut into tiles of `tile` (NumPy order): the tile shape in the
    header and the tile data file rewritten, all else as the reference
    wrote it."""
    shutil.copytree(IMG, dest)
    for p in [dest, *dest.rglob("*")]:
        p.chmod(0o755 if p.is_dir() else 0o644)
    raster = decode(expected("img.image")["data"]).astype(np.float32)
    data = tile_bytes(raster, tile)
    header = (dest / "table.f0").read_bytes()
    shape_entry = b"\0\0\0\x04" + struct.pack(">4i", *reversed(IMG_SHAPE))
    at = [i for i in range(len(header)) if header.startswith(shape_entry, i)]
    assert len(at) == 3  # default tile shape, cube shape, tile shape
    length = struct.pack(">I", raster.size * 4)
    assert header.count(length) == 1
    tile_entry = b"\0\0\0\x04" + struct.pack(">4i", *reversed(tile))
    header = header[:at[2]] + tile_entry + header[at[2] + len(tile_entry):]
    header = header.replace(length, struct.pack(">I", len(data)))
    (dest / "table.f0").write_bytes(header)
    (dest / "table.f0_TSM0").write_bytes(data)
    return dest, raster


def shape_tiled(dest, shape, tile):
    """An image table whose raster column is in TiledShapeStMan with tiles
    of `tile` (NumPy order) and pixels 0, 1, 2, ..."""
    from vornakel.tables import makearrcoldesc, maketabdesc, table
    pixels = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    desc = maketabdesc([makearrcoldesc("map", 0.0, shape=list(shape), valuetype="float",
                                       datamanagertype="TiledShapeStMan", datamanagergroup="map")])
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "map", "COLUMNS": ["map"],
                     "SPEC": {"DEFAULTTILESHAPE": list(reversed(tile)) + [1]}}}
    t = table(str(dest), desc, nrow=1, dminfo=dminfo)
    t.putcell("map", 0, pixels)
    n = len(shape)
    t.putkeyword("coords", {"linear0": {"crval": np.zeros(n), "crpix": np.zeros(n), "cdelt": np.ones(n)},
                            "pixelmap0": np.arange(n, dtype=np.int32)})
    t.close()
    (dest / "table.info").write_text("Type = Image\nSubType = \n\n")
    return dest, pixels


IMAGES = [
    pytest.param(lambda d: retiled_reference(d, IMG_SHAPE), id="reference, one tile", marks=needs_fixtures),
    pytest.param(lambda d: retiled_reference(d, (1, 2, 7, 5)), id="cell tiles 1x2x7x5", marks=needs_fixtures),
    pytest.param(lambda d: retiled_reference(d, (2, 1, 3, 8)), id="cell tiles 2x1x3x8", marks=needs_fixtures),
    pytest.param(lambda d: shape_tiled(d, (5, 11, 13), (2, 4, 3)), id="shape tiles 2x4x3"),
    pytest.param(lambda d: shape_tiled(d, (6, 9), (6, 2)), id="shape tiles 6x2"),
]


def boxes(shape, rng, count):
    """(blc, trc, inc) lists: whole, single pixels, lines along each axis,
    planes, and random boxes with random steps."""
    n = len(shape)
    last = [s - 1 for s in shape]
    out = [([0] * n, last, [1] * n), (last, last, [1] * n)]
    for k in range(n):
        line_blc = [s // 2 for s in shape]
        line_trc = list(line_blc)
        line_blc[k], line_trc[k] = 0, last[k]
        out.append((line_blc, line_trc, [1] * n))
        plane_blc, plane_trc = [0] * n, list(last)
        plane_blc[k] = plane_trc[k] = last[k] // 2
        out.append((plane_blc, plane_trc, [1] * n))
    for _ in range(count):
        blc = [int(rng.integers(0, s)) for s in shape]
        trc = [int(rng.integers(b, s)) for b, s in zip(blc, shape)]
        inc = [int(rng.choice([1, 1, 2, 3])) for _ in shape]
        out.append((blc, trc, inc))
    return out


def cut(raster, blc, trc, inc):
    return raster[tuple(slice(b, t + 1, i) for b, t, i in zip(blc, trc, inc))]


@pytest.mark.parametrize("make", IMAGES)
def test_boxes_read_as_slices_of_the_raster(tmp_path, make):
    path, pixels = make(tmp_path / "im")
    im = vi.image(path)
    assert np.array_equal(im.getdata(), pixels)
    rng = np.random.default_rng(7)
    for blc, trc, inc in boxes(pixels.shape, rng, 40):
        got = im.getdata(blc, trc, inc)
        want = cut(pixels, blc, trc, inc)
        assert got.dtype == np.float32 and got.shape == want.shape, (blc, trc, inc)
        assert np.array_equal(got, want), (blc, trc, inc)
        assert got.flags.c_contiguous


@pytest.mark.parametrize("make", IMAGES)
def test_box_puts_change_only_the_box_in_place(tmp_path, make):
    path, pixels = make(tmp_path / "im")
    tiles = sorted(p for p in path.iterdir() if "_TSM" in p.name)
    before = {p: (p.stat().st_ino, p.stat().st_size) for p in tiles}
    im = vi.image(path)
    want = pixels.copy()
    rng = np.random.default_rng(11)
    for step, (blc, trc, inc) in enumerate(boxes(pixels.shape, rng, 25)):
        shape = cut(want, blc, trc, inc).shape
        # Integers and doubles are rounded to the raster's Float as a whole put rounds them.
        part = (rng.standard_normal(shape) * 100 if step % 2 else rng.integers(-50, 50, shape))
        im.putdata(part, blc, inc)
        cut(want, blc, trc, inc)[...] = part.astype(np.float32)
        assert np.array_equal(im.getdata(), want), (blc, trc, inc)
        assert np.array_equal(im.getdata(blc, trc, inc), part.astype(np.float32)), (blc, trc, inc)
    assert np.array_equal(vi.image(path).getdata(), want)
    # The tile files were written where they are, not replaced or grown.
    assert {p: (p.stat().st_ino, p.stat().st_size) for p in tiles} == before


def test_plane_fill_of_a_new_image(tmp_path):
    """An image made with image(shape=...) filled plane by plane and along
    a second axis holds what a whole put would."""
    shape = (6, 40, 33)
    im = vi.image(str(tmp_path / "new.im"), shape=shape)
    want = np.zeros(shape, np.float32)
    for k in range(shape[0]):
        plane = np.full(shape[1:], k + 0.5, np.float32) + np.arange(shape[2], dtype=np.float32)
        im.putdata(plane[np.newaxis], blc=[k, 0, 0])
        want[k] = plane
    im.putdata(np.ones((6, 40, 1)), blc=[0, 0, 32])
    want[:, :, 32] = 1
    assert np.array_equal(vi.image(str(tmp_path / "new.im")).getdata(), want)
    assert np.array_equal(im.getdata([0, 3, 2], [5, 3, 2]), want[:, 3:4, 2:3])



FILL_SHAPE = (37, 67, 71)  # its tiles hang over the raster's end on two axes


def boxes_of(shape, step):
    """(blc, trc) of the boxes of `step` that cut the raster into pieces,
    the last along each axis short."""
    starts = [range(0, n, s) for n, s in zip(shape, step)]
    for blc in itertools.product(*starts):
        yield list(blc), [min(b + s, n) - 1 for b, s, n in zip(blc, step, shape)]


def fill_planes(im, cube):
    for k in range(cube.shape[0]):
        im.putdata(cube[k:k + 1], blc=[k, 0, 0])


def fill_columns(im, cube):
    # The last axis is the fastest in the file: each put touches every tile of its column of tiles.
    for j in reversed(range(cube.shape[2])):
        im.putdata(cube[:, :, j:j + 1], blc=[0, 0, j])


def fill_boxes(im, cube):
    for blc, trc in boxes_of(cube.shape, (5, 13, 17)):
        im.putdata(cut(cube, blc, trc, [1, 1, 1]), blc=blc)


def fill_over_wrong_values(im, cube):
    """Every box put twice, first with wrong values, then boxes that
    overlap the earlier ones put again with the right values."""
    for blc, trc in boxes_of(cube.shape, (16, 30, 30)):
        box = cut(cube, blc, trc, [1, 1, 1])
        im.putdata(-box - 1, blc=blc)
        im.putdata(box, blc=blc)
    for blc, trc in boxes_of(cube.shape, (10, 40, 25)):
        im.putdata(-cut(cube, blc, trc, [1, 1, 1]), blc=blc)
    for blc, trc in boxes_of(cube.shape, (11, 23, 29)):
        im.putdata(cut(cube, blc, trc, [1, 1, 1]), blc=blc)


def fill_strided(im, cube):
    """Even planes and columns in steps of two, then the rest."""
    im.putdata(cube[::2, :, ::2], blc=[0, 0, 0], inc=[2, 1, 2])
    im.putdata(cube[1::2, :, ::2], blc=[1, 0, 0], inc=[2, 1, 2])
    im.putdata(cube[:, :, 1::2], blc=[0, 0, 1], inc=[1, 1, 2])


def put_whole(path, cube):
    """A new image at `path` given `cube` in one put."""
    im = vi.image(str(path), shape=cube.shape)
    im.putdata(cube)


def assert_same_data_files(path, other):
    """The two images' data manager files have the same names and bytes."""
    data = sorted(p.name for p in path.iterdir() if p.name.startswith("table.f0"))
    assert data == sorted(p.name for p in other.iterdir() if p.name.startswith("table.f0"))
    for name in data:
        assert (path / name).read_bytes() == (other / name).read_bytes(), name


@pytest.mark.parametrize("fill", [fill_planes, fill_columns, fill_boxes, fill_over_wrong_values, fill_strided])
def test_box_fills_write_the_bytes_of_a_whole_put(tmp_path, fill):
    """A new image filled box by box in any order holds, read in this
    process and by a fresh open, the pixels put, and its files hold the
    same bytes as an image given the whole cube in one put."""
    cube = np.random.default_rng(5).standard_normal(FILL_SHAPE).astype(np.float32)
    put_whole(tmp_path / "whole.im", cube)
    path = tmp_path / "boxes.im"
    im = vi.image(str(path), shape=FILL_SHAPE)
    fill(im, cube)
    assert np.array_equal(im.getdata(), cube)
    assert np.array_equal(vi.image(str(path)).getdata(), cube)
    assert np.array_equal(im.getdata([3, 60, 0], [36, 66, 70]), cube[3:, 60:, :])
    del im
    assert np.array_equal(vi.image(str(path)).getdata(), cube)
    assert_same_data_files(path, tmp_path / "whole.im")


def test_a_fill_deeper_than_what_is_held_sent_to_disk_early_and_put_again(tmp_path):
    """A plane fill of more than is held in memory writes tiles it has
    finished while it goes on (here the first 24 planes deep, written out
    with the 32nd plane) and sends them to the disk early. Filled twice,
    the second pass writing those tiles again while they may still be on
    their way, the files end as a whole put of the cube, read as such by
    another process."""
    shape = (48, 512, 512)  # tiles 24 planes deep, a plane of 1 MB
    cube = np.random.default_rng(7).standard_normal(shape).astype(np.float32)
    put_whole(tmp_path / "whole.im", cube)
    path = tmp_path / "fill.im"
    im = vi.image(str(path), shape=shape)
    fill_planes(im, -cube)
    fill_planes(im, cube)
    del im
    assert_same_data_files(path, tmp_path / "whole.im")
    from conftest import IMPORT_DIRS
    code = (f"import sys; sys.path[:0] = {IMPORT_DIRS!r}; import vornakel.images as vi; "
            f"print(float(vi.image({str(path)!r}).getdata().astype('float64').sum()))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert float(done.stdout) == float(cube.astype(np.float64).sum())


READER = """
import sys
sys.path[:0] = {dirs!r}
import numpy as np
import vornakel.images as vi
im = vi.image({path!r})
for line in sys.stdin:
    k = int(line)
    plane = im.getdata(blc=[k, 0, 0], trc=[k, {last0}, {last1}])
    print(float(plane.sum()), flush=True)
"""


def test_box_puts_reach_other_processes_when_written_and_stay_after_close(tmp_path):
    """Box puts are held in memory, a few tens of MB at most, and published
    when written: once as many are held (here the first eight planes of
    4 MB), then at close. A process that opened the image before reads
    every plane as put from then on, and the sync record counts each
    publication."""
    from conftest import IMPORT_DIRS
    from shared_support import read_sync
    shape = (10, 1024, 1024)
    path = tmp_path / "new.im"
    im = vi.image(str(path), shape=shape)
    reader = subprocess.Popen([sys.executable, "-c", READER.format(dirs=IMPORT_DIRS, path=str(path),
                                                                   last0=shape[1] - 1, last1=shape[2] - 1)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    want = np.zeros(shape, np.float32)

    def read_back(k):
        reader.stdin.write(f"{k}\n")
        reader.stdin.flush()
        return float(reader.stdout.readline())

    try:
        for k in range(shape[0]):
            want[k] = np.arange(shape[1] * shape[2], dtype=np.float32).reshape(shape[1:]) % 1000 * (k + 1)
            im.putdata(want[k:k + 1], blc=[k, 0, 0])
        for k in range(8):
            assert read_back(k) == float(want[k].sum()), k
        first = read_sync(path)
        del im
        for k in range(shape[0]):
            assert read_back(k) == float(want[k].sum()), k
        after = read_sync(path)
        assert after["modify"] == first["modify"] + 1
        assert after["dm_changes"][0] == first["dm_changes"][0] + 1
    finally:
        reader.stdin.close()
        reader.wait(timeout=60)
    assert np.array_equal(vi.image(str(path)).getdata(), want)


def test_box_puts_held_in_memory_meet_later_puts_and_reads(tmp_path):
    """Puts that patch stretches partly held in memory, reads through
    another image object of this process, and a whole put after box puts
    all see the held bytes; the files end as a whole put of the result
    leaves them."""
    shape = (6, 40, 33)
    rng = np.random.default_rng(9)
    path = tmp_path / "held.im"
    im = vi.image(str(path), shape=shape)
    want = rng.standard_normal(shape).astype(np.float32)
    for k in range(shape[0]):
        im.putdata(want[k:k + 1], blc=[k, 0, 0])
    # Doubles in steps of two: every stretch is read, patched, written back.
    part = rng.standard_normal((3, 40, 17)) * 10
    im.putdata(part, blc=[0, 0, 0], inc=[2, 1, 2])
    want[::2, :, ::2] = part.astype(np.float32)
    im.putdata(want[2:4, 5:30, 3:20] * 2, blc=[2, 5, 3])
    want[2:4, 5:30, 3:20] *= 2
    other = vi.image(str(path))
    assert np.array_equal(other.getdata(), want)
    assert np.array_equal(other.getdata([1, 0, 0], [4, 39, 32], [1, 3, 2]), want[1:5, ::3, ::2])
    im.putdata(want[1:2] + 1, blc=[1, 0, 0])
    want[1] += 1
    whole = -want
    im.putdata(whole)
    im.putdata(want[:, :, :8], blc=[0, 0, 0])
    whole[:, :, :8] = want[:, :, :8]
    assert np.array_equal(im.getdata(), whole)
    del im, other
    reference = vi.image(str(tmp_path / "ref.im"), shape=shape)
    reference.putdata(whole)
    del reference
    for name in sorted(p.name for p in path.iterdir() if p.name.startswith("table.f0")):
        assert (path / name).read_bytes() == (tmp_path / "ref.im" / name).read_bytes(), name


def test_box_puts_of_whole_tiles_join_the_stretches_held_beside_them(tmp_path):
    """Boxes of whole tiles (three along the fastest axis, 64 wide) put
    where earlier puts are held on both sides: every stretch of a put
    joins the held ones next to it in the file, and the pixels of the
    whole put land where they belong."""
    shape = (8, 64, 192)
    cube = np.random.default_rng(11).standard_normal(shape).astype(np.float32)
    put_whole(tmp_path / "whole.im", cube)
    path = tmp_path / "joined.im"
    im = vi.image(str(path), shape=shape)
    im.putdata(cube[:, :, 128:], blc=[0, 0, 128])
    im.putdata(cube[:, :, :128], blc=[0, 0, 0])
    assert np.array_equal(im.getdata(), cube)
    im.putdata(-cube[:4], blc=[0, 0, 0])
    im.putdata(cube[4:], blc=[4, 0, 0])
    im.putdata(cube[:4], blc=[0, 0, 0])
    del im
    assert_same_data_files(path, tmp_path / "whole.im")


def test_box_puts_after_the_raster_is_laid_out_anew_go_where_it_now_lies(tmp_path):
    """Another writer replaces the raster column by one tiled otherwise
    between two box puts of an image object: the second put lands in the
    raster as it is now laid out, not where the first put found it."""
    from vornakel.tables import makearrcoldesc, maketabdesc, table
    shape = (4, 32, 32)
    path = tmp_path / "relaid.im"
    im = vi.image(str(path), shape=shape)
    im.putdata(np.ones((1, 32, 32), np.float32), blc=[0, 0, 0])
    im.getdata()  # the put held in memory is written
    t = table(str(path), readonly=False)
    t.removecols("map")
    t.addcols(maketabdesc([makearrcoldesc("map", 0.0, shape=list(shape), valuetype="float",
                                          datamanagertype="TiledShapeStMan", datamanagergroup="map2")]),
              dminfo={"TYPE": "TiledShapeStMan", "NAME": "map2", "SPEC": {"DEFAULTTILESHAPE": [16, 16, 2, 1]}})
    t.putcell("map", 0, np.full(shape, 7, np.float32))
    t.close()
    im.putdata(np.full((1, 32, 32), 2, np.float32), blc=[1, 0, 0])
    del im
    want = np.full(shape, 7, np.float32)
    want[1] = 2
    assert np.array_equal(table(str(path)).getcell("map", 0), want)


@pytest.mark.parametrize("mine, theirs", [
    # Half of each stretch of a plane: read and patched under the lock.
    ((slice(0, 1), slice(0, 64), slice(0, 32)), (slice(0, 1), slice(0, 64), slice(32, 64))),
    # Every other pixel of two planes, and the pixels between them.
    ((slice(1, 3), slice(0, 64), slice(0, 64, 2)), (slice(1, 3), slice(0, 64), slice(1, 64, 2))),
    # A whole plane held in memory, and the planes beside it.
    ((slice(2, 3), slice(0, 64), slice(0, 64)), (slice(1, 2), slice(0, 64), slice(0, 64))),
])
def test_box_puts_held_here_keep_another_processs_puts_between_them(tmp_path, mine, theirs):
    """Another process puts other pixels of the same tiles while this one
    still holds its box puts: when they are written, the other's pixels
    stay as it put them."""
    from conftest import IMPORT_DIRS
    shape = (4, 64, 64)
    path = tmp_path / "shared.im"
    vi.image(str(path), shape=shape).putdata(np.zeros(shape, np.float32))
    im = vi.image(str(path))

    def put(box, value, image):
        blc = [s.start for s in box]
        inc = [s.step or 1 for s in box]
        image.putdata(np.full(np.zeros(shape)[box].shape, value, np.float32), blc=blc, inc=inc)

    put(mine, 1, im)
    code = (f"import sys; sys.path[:0] = {IMPORT_DIRS!r}\n"
            "import numpy as np, vornakel.images as vi\n"
            f"shape, box = {shape!r}, {theirs!r}\n"
            f"im = vi.image({str(path)!r})\n"
            "im.putdata(np.full(np.zeros(shape)[box].shape, 2, np.float32),\n"
            "           blc=[s.start for s in box], inc=[s.step or 1 for s in box])\n"
            "del im\n")
    subprocess.run([sys.executable, "-c", code], check=True)
    del im
    want = np.zeros(shape, np.float32)
    want[mine] = 1
    want[theirs] = 2
    assert np.array_equal(vi.image(str(path)).getdata(), want)


def test_box_puts_held_in_memory_are_seen_by_table_reads_of_this_process(tmp_path):
    """The image's table, read, queried by its path or copied through
    vornakel.tables in the process that holds the puts (opened before them
    or after), shows them."""
    from vornakel.tables import table, tablecopy, taql
    shape = (4, 32, 32)
    path = tmp_path / "seen.im"
    im = vi.image(str(path), shape=shape)
    before = table(str(path))
    im.putdata(np.full((1, 32, 32), 3, np.float32), blc=[1, 0, 0])
    want = np.zeros(shape, np.float32)
    want[1] = 3
    assert np.array_equal(before.getcol("map")[0], want)
    assert np.array_equal(table(str(path)).getcell("map", 0), want)
    im.putdata(np.full((1, 32, 32), 5, np.float32), blc=[3, 0, 0])
    want[3] = 5
    assert np.array_equal(taql(f"SELECT map FROM {path}").getcell("map", 0), want)
    want[3] = 0
    im.putdata(np.zeros((1, 32, 32), np.float32), blc=[3, 0, 0])
    im.putdata(np.full((1, 32, 32), 4, np.float32), blc=[2, 0, 0])
    want[2] = 4
    tablecopy(str(path), str(tmp_path / "copy.im"))
    assert np.array_equal(vi.image(str(tmp_path / "copy.im")).getdata(), want)


@pytest.mark.parametrize("image_first", [True, False])
@pytest.mark.parametrize("box", [(1, 32, 32), (1, 3, 3)])
def test_box_puts_and_table_writes_of_this_process_land_in_the_order_made(tmp_path, image_first, box):
    """A box put (a whole plane, held in memory, or a few pixels, written
    at once) and a putcell through vornakel.tables of the same process,
    neither flushed before the other: the later one is what stays."""
    from vornakel.tables import table
    shape = (4, 32, 32)
    path = tmp_path / "order.im"
    im = vi.image(str(path), shape=shape)
    t = table(str(path), readonly=False, ack=False)
    put_image = lambda: im.putdata(np.ones(box, np.float32), blc=[0, 0, 0])
    put_table = lambda: t.putcell("map", 0, np.full(shape, 7, np.float32))
    if image_first:
        put_image()
        put_table()
    else:
        put_table()
        put_image()
    t.close()
    del im
    want = np.full(shape, 7, np.float32)
    if not image_first:
        want[:box[0], :box[1], :box[2]] = 1
    assert np.array_equal(vi.image(str(path)).getdata(), want)


def test_box_puts_held_for_an_image_made_anew_are_reported_once_and_let_go(tmp_path):
    """An image removed and made anew at the same path while puts for it
    are held: the first read says the puts were lost, the new image keeps
    its own pixels and later reads go on."""
    path = tmp_path / "gone.im"
    im = vi.image(str(path), shape=(4, 32, 32))
    im.putdata(np.ones((1, 32, 32), np.float32), blc=[1, 0, 0])
    shutil.rmtree(path)
    vi.image(str(path), shape=(4, 32, 32))
    with pytest.raises(RuntimeError, match="box puts held in memory were lost"):
        vi.image(str(path)).getdata()
    assert not vi.image(str(path)).getdata().any()
    del im
    assert not vi.image(str(path)).getdata().any()


def test_box_puts_of_an_image_left_open_at_exit_are_on_disk(tmp_path):
    """The exit hook syncs the tiles of images still open when the
    interpreter ends, and the program ends cleanly."""
    from conftest import IMPORT_DIRS
    path = tmp_path / "new.im"
    code = (f"import sys; sys.path[:0] = {IMPORT_DIRS!r}\n"
            "import numpy as np, vornakel.images as vi\n"
            f"im = vi.image({str(path)!r}, shape=(4, 16, 16))\n"
            "for k in range(4):\n"
            "    im.putdata(np.full((1, 16, 16), k + 1, np.float32), blc=[k, 0, 0])\n")
    subprocess.run([sys.executable, "-c", code], check=True)
    got = vi.image(str(path)).getdata()
    assert np.array_equal(got, np.repeat(np.arange(1, 5, dtype=np.float32), 256).reshape(4, 16, 16))


def test_box_puts_that_cannot_be_written_when_their_image_goes_are_reported(tmp_path):
    """Held puts that fail to reach the files at the image's end (here a
    file-size limit) are shown as a failure in __del__ is, not dropped."""
    from conftest import IMPORT_DIRS
    path = tmp_path / "new.im"
    code = (f"import sys; sys.path[:0] = {IMPORT_DIRS!r}\n"
            "import resource, signal, numpy as np, vornakel.images as vi\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            f"im = vi.image({str(path)!r}, shape=(4, 256, 256))\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
            "im.putdata(np.ones((1, 256, 256), np.float32), blc=[3, 0, 0])\n"
            "del im\n"
            "print('went on')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "went on\n", done.stderr
    assert "Exception ignored" in done.stderr and "File too large" in done.stderr, done.stderr
