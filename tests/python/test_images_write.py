"""vornakel.images, writing: creating images, putdata, saveas, tofits and
regrid, with what may be replaced at a path and what an export leaves to
images that are open."""
import json
import math
import os
import shutil

import numpy as np
import pytest

import vornakel.images as vi
from vornakel.tables import table, tablecopy
from conftest import REFERENCE_TABLES, SHARED
from table_support import needs_fixtures
from image_support import cube_cards, run_child, write_fits

IMG = REFERENCE_TABLES / "img.image"
FITS = REFERENCE_TABLES / "img.fits"
MASKED = SHARED / "fixtures" / "image-masks" / "masked.image"


def radec_freq_stokes(tmp_path):
    """A FITS image with axes RA, DEC, FREQ, STOKES (NumPy shape (2, 3, 4, 5))."""
    data = np.arange(120, dtype=">f4")
    return write_fits(tmp_path / "rdfs.fits", cube_cards(["RA---SIN", "DEC--SIN", "FREQ", "STOKES"],
                                                          shape=[5, 4, 3, 2]) + [("BUNIT", "'K'")], data.tobytes())


# ---------------------------------------------------------------- creation

def test_create_and_overwrite(tmp_path):
    path = tmp_path / "new.im"
    im = vi.image(str(path), shape=[2, 3, 4])
    assert im.shape() == (2, 3, 4) and im.name() == str(path)
    assert repr(im) == f"<image '{path}' shape [2, 3, 4]>"
    data = im.getdata()
    assert data.dtype == np.float32 and data.shape == (2, 3, 4) and not data.any()
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": ""}
    assert im.unit() == "''" and im.miscinfo() == {}
    assert (path / "table.info").read_bytes() == b"Type = Image\nSubType = \n\n"
    # The same table through the table class.
    t = table(str(path))
    assert t.colnames() == ["map"] and t.nrows() == 1 and t.getcell("map", 0).shape == (2, 3, 4)
    assert list(t.getkeywords()) == ["coords", "imageinfo", "units", "miscinfo", "logtable"]
    assert t.getkeyword("logtable") == f"Table: {path / 'logtable'}"
    assert table(str(path / "logtable")).colnames() == ["TIME", "PRIORITY", "MESSAGE", "LOCATION", "OBJECT_ID"]

    im.putdata(np.ones((2, 3, 4)))
    with pytest.raises(RuntimeError) as e:
        vi.image(path, shape=[5], overwrite=False)
    assert str(e.value) == f"file {path} already exists and should not be overwritten"
    assert vi.image(path).getdata().all()
    # The default replaces the image, with another shape and a given system.
    coords = vi.image(tmp_path / "c.im", shape=[8, 10]).coordinates()
    again = vi.image(path, [4, 6], coords, np.True_)
    assert again.shape() == (4, 6) and not again.getdata().any()
    assert again.coordinates().dict()["direction0"]["crpix"].tolist() == [5.0, 4.0]
    assert vi.image(path, shape=[4, 6]).coordinates().dict()["direction0"]["crpix"].tolist() == [3.0, 2.0]
    with pytest.raises(TypeError, match="coordsys"):
        vi.image(path, shape=[2], coordsys={"a": 1})


def test_shapes_that_make_no_image_leave_the_path_alone(tmp_path):
    """A shape with no axis or an empty one cannot be tiled: it is refused
    before the path is cleared, and the image already there stays whole."""
    path = tmp_path / "kept.im"
    vi.image(path, shape=[2, 3]).putdata(np.ones((2, 3)))
    for shape, message in [
            ([], "an image needs at least one axis (the shape is [])"),
            ([0, 3], "image shape [0, 3] has an axis of length 0"),
            ([2, 0, 4], "image shape [2, 0, 4] has an axis of length 0")]:
        with pytest.raises(RuntimeError) as e:
            vi.image(path, shape=shape)
        assert str(e.value) == f"{path}: {message}"
        assert vi.image(path).getdata().tolist() == [[1, 1, 1], [1, 1, 1]]


# ---------------------------------------------------------------- putdata

@pytest.mark.parametrize("data, error, message", [
    (np.ones((3, 2)), RuntimeError, "putdata: array shape [3, 2] does not match the image [2, 3]"),
    (np.ones((3, 2), complex), RuntimeError, "putdata: array shape [3, 2] does not match the image [2, 3]"),
    (np.ones((2, 3), np.complex64), RuntimeError,
     "putdata: invalid data type Array<Complex> for an image that stores Float"),
    (np.ones((2, 3), bool), RuntimeError, "putdata: invalid data type Array<Bool> for an image that stores Float"),
    ("abc", ValueError, "putdata expects an array"),
    (5.0, ValueError, "putdata expects an array"),
])
def test_putdata_errors(tmp_path, data, error, message):
    im = vi.image(tmp_path / "p.im", shape=[2, 3])
    with pytest.raises(error) as e:
        im.putdata(data)
    assert str(e.value) == message
    assert not im.getdata().any()


def test_putdata_kinds_of_images(tmp_path):
    im = vi.image(tmp_path / "p.im", shape=[2, 3])
    # NumPy arrays keep their element type up to the Float rounding: 64-bit
    # integers whole, small integer types, strided views.
    big = np.array([[0, 1, -2], [2**24 + 1, 2**40, -7]], dtype=np.int64)
    for value, stored in [(np.full((2, 3), 0.1), np.full((2, 3), np.float32(0.1))),
                          (big, big.astype(np.float32)),
                          (np.arange(6, dtype=np.uint8).reshape(2, 3), np.arange(6, dtype=np.float32).reshape(2, 3)),
                          (np.arange(6.0).reshape(3, 2).T, np.arange(6.0).reshape(3, 2).T)]:
        im.putdata(value)
        got = im.getdata()
        assert got.dtype == np.float32 and np.array_equal(got, stored)
        assert np.array_equal(vi.image(tmp_path / "p.im").getdata(), got)
    # Other values go through the value conversion: a flat list is an array,
    # a nested one is not convertible.
    row = vi.image(tmp_path / "row.im", shape=[3])
    row.putdata([1, 2, 3])
    assert row.getdata().tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        im.putdata([[1, 2, 3], [4, 5, 6]])

    fits = vi.image(radec_freq_stokes(tmp_path))
    with pytest.raises(RuntimeError) as e:
        fits.putdata(np.zeros((2, 3, 4, 5)))
    assert str(e.value) == ": cannot putdata into a FITS file"

    mem = im.regrid([0, 1], im.coordinates())
    mem.putdata(np.full((2, 3), 7, dtype=np.int16))
    assert mem.getdata().dtype == np.float32 and (mem.getdata() == 7).all()
    with pytest.raises(RuntimeError, match="invalid data type Array<DComplex>"):
        mem.putdata(np.zeros((2, 3), complex))


def file_identities(path):
    """Inode and size of each file; the lock file only by inode, as its sync
    record grows with what a writer under the lock tells the others."""
    return {p.name: (p.stat().st_ino, None if p.name == "table.lock" else p.stat().st_size)
            for p in path.iterdir() if p.is_file()}


def test_lists_tuples_and_arrays_alike(tmp_path):
    # Pixel and world vectors, corners, steps and shapes, as python-casacore
    # programs pass them.
    shapes = [(2, 3, 4, 5), [2, 3, 4, 5], np.array([2, 3, 4, 5])]
    images = [vi.image(tmp_path / f"s{k}.im", shape=shape) for k, shape in enumerate(shapes)]
    assert {im.shape() for im in images} == {(2, 3, 4, 5)}
    im = images[0]
    pixel = (1, 2, 3, 4)
    want = im.toworld(pixel)
    for given in ([1, 2, 3, 4], np.array(pixel), np.array(pixel, dtype=np.float32), [np.int64(1), 2.0, 3, 4]):
        assert im.toworld(given) == want
        assert im.topixel(list(want)) == pytest.approx(pixel, abs=1e-9)
        assert im.topixel(np.array(want)) == im.topixel(want)

    full = np.arange(120, dtype=np.float32).reshape(2, 3, 4, 5)
    im.putdata(full)
    for blc, trc, inc, cut in [([1, 0, 1, 2], (1, 2, 3, 4), np.array([1, 2, 1, 2]), full[1:2, 0:3:2, 1:4, 2:5:2]),
                               ((0, 1), None, None, full[:, 1:]),
                               (None, [0, 0, 0, 0], None, full[:1, :1, :1, :1]),
                               ((), (), (), full)]:
        got = im.getdata(blc, trc, inc)
        assert got.dtype == np.float32 and np.array_equal(got, cut), (blc, trc, inc)
    assert np.array_equal(im.getdata(trc=[1, 1], inc=(1, 1, 2)), full[:2, :2, ::2])

    # putdata of a box: the rest of the raster stays, in an image table and
    # in one held in memory alike.
    mem = im.regrid([0], im.coordinates())
    for target in (im, mem):
        expect = target.getdata().copy()
        part = -np.arange(12.0).reshape(1, 2, 3, 2)
        target.putdata(part, [1, 1, 0, 1], np.array([1, 1, 1, 2]))
        expect[1:2, 1:3, 0:3, 1:5:2] = part
        assert np.array_equal(target.getdata(), expect)
        target.putdata(np.ones((1, 1, 4, 5)), blc=(0, 0))
        expect[0, 0] = 1.0
        assert np.array_equal(target.getdata(), expect)
    assert np.array_equal(vi.image(tmp_path / "s0.im").getdata(), im.getdata())
    assert mem.regrid(np.array([0, 1]), mem.coordinates(), outshape=np.array([2, 3, 4, 5])).shape() == (2, 3, 4, 5)

    with pytest.raises(RuntimeError, match=r"does not fit the image shape \[2, 3, 4, 5\]: trc 5 is outside axis 3"):
        im.putdata(np.zeros((1, 1, 1, 2)), [0, 0, 0, 4])
    with pytest.raises(RuntimeError, match=r"^putdata: array shape \[2\] does not match the image \[2, 3, 4, 5\]$"):
        im.putdata(np.zeros(2), [0])
    with pytest.raises(TypeError, match="blc"):
        im.getdata(blc=[0.5])
    fits = vi.image(radec_freq_stokes(tmp_path))
    with pytest.raises(RuntimeError, match="^: cannot putdata into a FITS file$"):
        fits.putdata(np.zeros((1, 1, 1, 1)), [0, 0, 0, 0])
    assert np.array_equal(fits.getdata([1, 1], [1, 2], [1, 1, 1, 2]), fits.getdata()[1:2, 1:3, :, ::2])


@needs_fixtures
def test_putdata_into_a_table_casacore_wrote(tmp_path):
    """The raster goes into the existing tile file: the storage manager
    (TiledCellStMan), its layout and every file stay, so another reader
    keeps its files and casacore opens the table as before."""
    path = tmp_path / "img.image"
    shutil.copytree(IMG, path)
    for p in [path, *path.rglob("*")]:
        p.chmod(0o755 if p.is_dir() else 0o644)
    dminfo, header = table(str(path)).getdminfo(), (path / "table.f0").read_bytes()
    dat, files = (path / "table.dat").read_bytes(), file_identities(path)
    im = vi.image(path)
    reader = vi.image(path)
    pixels = np.arange(2 * 3 * 20 * 24, dtype=np.float32).reshape(2, 3, 20, 24)
    im.putdata(pixels)
    assert table(str(path)).getdminfo() == dminfo
    assert (path / "table.f0").read_bytes() == header and (path / "table.dat").read_bytes() == dat
    assert file_identities(path) == files
    assert np.array_equal(vi.image(path).getdata(), pixels)
    assert np.array_equal(im.getdata(), pixels) and np.array_equal(reader.getdata(), pixels)
    # A new shape is refused and changes nothing.
    with pytest.raises(RuntimeError, match=r"array shape \[3, 2, 20, 24\] does not match"):
        im.putdata(np.zeros((3, 2, 20, 24)))
    assert np.array_equal(vi.image(path).getdata(), pixels) and file_identities(path) == files


def test_putdata_into_our_image_keeps_its_files(tmp_path):
    path = tmp_path / "p.im"
    im = vi.image(path, shape=[3, 40, 50])
    files = file_identities(path)
    pixels = np.random.default_rng(2).standard_normal((3, 40, 50))
    im.putdata(pixels)
    assert file_identities(path) == files
    assert np.array_equal(vi.image(path).getdata(), pixels.astype(np.float32))


def map_tiling(path):
    spec = table(str(path)).getdminfo()["*1"]["SPEC"]
    (cube,) = spec["HYPERCUBES"].values()
    return spec["DEFAULTTILESHAPE"], cube["TileShape"]


@pytest.mark.parametrize("made", ["image", "saveas"])
def test_map_tile_shape_has_the_cells_axes(tmp_path, made):
    # The tile shape the map's data manager proposes spans the cell's axes
    # alone (first axis fastest); only the hypercube adds the row axis. It
    # stays so when rows are added to the table.
    path = tmp_path / "m.im"
    pixels = np.arange(1 * 4 * 32 * 48, dtype=np.float32).reshape(1, 4, 32, 48)
    if made == "image":
        vi.image(str(path), shape=(1, 4, 32, 48)).putdata(pixels)
    else:
        cards = cube_cards(["RA---SIN", "DEC--SIN", "STOKES", "FREQ"], shape=[48, 32, 4, 1])
        vi.image(write_fits(tmp_path / "m.fits", cards, pixels.astype(">f4").tobytes())).saveas(str(path))
    assert map_tiling(path) == ([48, 32, 4, 1], [48, 32, 4, 1, 1])
    t = table(str(path), readonly=False)
    t.addrows(1)
    t.putcell("map", 1, pixels + 1)
    t.close()
    assert map_tiling(path) == ([48, 32, 4, 1], [48, 32, 4, 1, 1])
    assert np.array_equal(table(str(path)).getcell("map", 1), pixels + 1)
    assert np.array_equal(vi.image(str(path)).getdata(), pixels)


# ---------------------------------------------------------------- saveas

def test_saveas_of_a_fits_image_keeps_the_world(tmp_path):
    fits = vi.image(radec_freq_stokes(tmp_path))
    fits.saveas(str(tmp_path / "copy.im"))
    saved = vi.image(tmp_path / "copy.im")
    assert saved.shape() == fits.shape() and saved.unit() == "'K'"
    assert np.array_equal(saved.getdata(), fits.getdata())
    for pixel in [(0, 0, 0, 0), (1, 2, 3, 4), (1, 0, 2, 1), (0.5, 1.5, 2.5, 3.5)]:
        assert np.allclose(saved.toworld(pixel), fits.toworld(pixel), rtol=1e-12, atol=1e-15), pixel
    # The record is numbered by position: spectral at 1, Stokes at 2.
    d = saved.coordinates().dict()
    assert list(d["pixelmap1"]) == [2] and list(d["pixelmap2"]) == [3]


def test_saveas_replaces_only_images(tmp_path, monkeypatch):
    im = vi.image(tmp_path / "a.im", shape=[2, 2])
    im.putdata(np.arange(4.0).reshape(2, 2))
    target = tmp_path / "b.im"
    vi.image(target, shape=[3])
    im.saveas(str(target))
    assert vi.image(target).shape() == (2, 2)

    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "keep.txt").write_text("x")
    (tmp_path / "link.im").symlink_to(target)
    (tmp_path / "file").write_text("x")
    # A table directory that holds the image, or lies inside it, is refused.
    holder = tmp_path / "holder.im"
    vi.image(holder, shape=[2])
    im.saveas(str(holder / "b.im"))
    inner = vi.image(holder / "b.im")
    for name in [holder, holder / "b.im" / "logtable"]:
        with pytest.raises(RuntimeError, match="lies inside the image .* or holds it"):
            inner.saveas(str(name))
    assert np.array_equal(inner.getdata(), np.arange(4.0).reshape(2, 2))
    monkeypatch.chdir(tmp_path / "a.im")
    # Saving an image table onto itself, here as ".", leaves it as it is.
    im.saveas(".")
    for name, why in [("..", "it is neither an image or table directory nor empty"),
                      (str(tmp_path / "notes"), "it is neither an image or table directory nor empty"),
                      (str(tmp_path / "link.im"), "it is a symbolic link"),
                      (str(tmp_path / "file"), "Not a directory (os error 20)")]:
        with pytest.raises(RuntimeError) as e:
            im.saveas(name)
        assert str(e.value) == f"{os.path.abspath(name)}: cannot replace existing image: {why}"
    assert (tmp_path / "notes" / "keep.txt").exists() and (tmp_path / "link.im").is_symlink()
    assert (tmp_path / "file").read_text() == "x"
    assert np.array_equal(vi.image(tmp_path / "a.im").getdata(), np.arange(4.0).reshape(2, 2))

    # Saved onto its own path: the data survive, and the object still reads.
    monkeypatch.chdir(tmp_path)
    im.saveas(str(tmp_path / "a.im"))
    assert np.array_equal(vi.image(tmp_path / "a.im").getdata(), np.arange(4.0).reshape(2, 2))
    assert np.array_equal(im.getdata(), np.arange(4.0).reshape(2, 2))
    im.putdata(np.ones((2, 2)))
    assert im.getdata().all()


@pytest.mark.skipif(not MASKED.is_dir(), reason="shared fixtures absent")
def test_saveas_of_an_image_table_keeps_its_masks_and_log_table(tmp_path):
    want = json.loads(MASKED.with_name("masked.image.expected.json").read_text())
    out = tmp_path / "copy.image"
    vi.image(MASKED).saveas(str(out))

    def files(root):
        return {p.relative_to(root): p.read_bytes() for p in sorted(root.rglob("*"))
                if p.is_file() and p.name != "table.lock"}

    theirs, ours = files(MASKED), files(out)
    # Every file of the image, the mask and log subtables among them, byte for byte.
    assert set(ours) == set(theirs)
    assert {str(p) for p in ours if p.parent.name in ("mask0", "logtable")} >= {"mask0/table.f0_TSM0",
                                                                                  "logtable/table.f0"}
    for p in ours:
        assert ours[p] == theirs[p], p
    saved = table(str(out), readonly=True)
    assert saved.getkeyword("Image_defaultmask") == "mask0"
    assert saved.getkeyword("masks")["mask0"]["mask"] == f"Table: {out / 'mask0'}"
    assert saved.getkeyword("logtable") == f"Table: {out / 'logtable'}"
    cell = table(str(out / "mask0"), readonly=True).getcell(want["mask0_column"], 0)
    assert cell.tolist() == want["mask0_cell"] and int((~cell).sum()) == want["masked_pixels"]
    assert np.array_equal(vi.image(out).getdata(), np.array(want["data"], np.float32))


# ---------------------------------------------------------------- tofits

@needs_fixtures
def test_tofits_of_the_reference_image(tmp_path):
    out = tmp_path / "img.fits"
    vi.image(IMG).tofits(str(out))
    ours, theirs = vi.image(out), vi.image(FITS)
    assert ours.shape() == theirs.shape()
    assert np.array_equal(ours.getdata(), theirs.getdata())
    assert ours.unit() == theirs.unit()
    for pixel in [(0, 0, 0, 0), (1, 2, 10, 12), (1, 1, 19, 23)]:
        # Direction and Stokes agree; the reference writes the spectral axis
        # as a velocity.
        assert np.allclose(ours.toworld(pixel)[1:], theirs.toworld(pixel)[1:], rtol=1e-9, atol=1e-12)


def test_tofits_reads_back(tmp_path):
    im = vi.image(tmp_path / "q.im", shape=[3, 4, 5])
    im.putdata(np.random.default_rng(1).standard_normal((3, 4, 5)))
    t = table(str(tmp_path / "q.im"), readonly=False)
    # A quote inside the unit, and a restoring beam.
    t.putkeyword("units", "Jy'beam")
    t.putkeyword("imageinfo", {"imagetype": "Intensity", "objectname": "",
                               "restoringbeam": {"major": {"value": 3.6, "unit": "arcsec"},
                                                 "minor": {"value": 1.8, "unit": "arcsec"},
                                                 "positionangle": {"value": 45.0, "unit": "deg"}}})
    t.close()
    im = vi.image(tmp_path / "q.im")
    im.tofits(str(tmp_path / "q.fits"))
    back = vi.image(tmp_path / "q.fits")
    assert np.array_equal(back.getdata(), im.getdata())
    assert back.unit() == "'Jy'beam'"
    beam = back.imageinfo()["restoringbeam"]
    assert [beam[k]["value"] for k in ("major", "minor", "positionangle")] == pytest.approx([3.6, 1.8, 45.0])
    for pixel in [(0, 0, 0), (2, 3, 4), (1, 1.5, 2.5)]:
        assert np.allclose(back.toworld(pixel), im.toworld(pixel), rtol=1e-9, atol=1e-12)
    with pytest.raises(TypeError, match="filename"):
        im.tofits(tmp_path / "p.fits")


@pytest.mark.parametrize("ctype, cunit, crval, cdelt, frames, cards", [
    ("VOPT", "m/s", "1.1453029083130001E+06", "-2.1267671250920000E+02",
     [("RESTFRQ", "1.420405752E+09"), ("SPECSYS", "'LSRK'"), ("RADESYS", "'FK5'"), ("EQUINOX", "2000.0")],
     ["CRVAL3  = 1.1453029083130001E+06", "CDELT3  = -2.1267671250920000E+02", "RESTFRQ = 1.4204057520000000E+09",
      "SPECSYS = 'LSRK'", "RADESYS = 'FK5'", "EQUINOX = 2.0000000000000000E+03"]),
    ("VRAD", "km/s", "-12.5", "0.25",
     [("RESTFRQ", "1.1527120180E+11"), ("SPECSYS", "'BARYCENT'")],
     ["CRVAL3  = -1.2500000000000000E+01", "RESTFRQ = 1.1527120180000000E+11", "SPECSYS = 'BARYCENT'",
      "RADESYS = 'ICRS'", "EQUINOX = 2.0000000000000000E+03"]),
])
def test_tofits_of_velocity_cubes(tmp_path, ctype, cunit, crval, cdelt, frames, cards):
    # The export keeps what a reader needs to take the axes for the same
    # coordinates, and every value to 17 digits.
    header = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "3"), ("NAXIS1", "4"), ("NAXIS2", "4"), ("NAXIS3", "3"),
              ("CTYPE1", "'RA---SIN'"), ("CTYPE2", "'DEC--SIN'"), ("CRVAL1", "8.3633083333333332E+01"),
              ("CRVAL2", "22.0145"), ("CDELT1", "-2.7777777777777778E-04"), ("CDELT2", "2.7777777777777778E-04"),
              ("CRPIX1", "2.5"), ("CRPIX2", "3.0"), ("CTYPE3", f"'{ctype}'"), ("CUNIT3", f"'{cunit}'"),
              ("CRVAL3", crval), ("CDELT3", cdelt), ("CRPIX3", "2.0"), *frames]
    source = vi.image(write_fits(tmp_path / "in.fits", header, np.arange(48, dtype=">f4").tobytes()))
    source.tofits(str(tmp_path / "out.fits"))
    raw = (tmp_path / "out.fits").read_bytes()
    end = raw.index(b"END" + b" " * 77)
    written = {raw[i:i + 80].decode().rstrip() for i in range(0, end, 80)}
    for card in cards + [f"CTYPE3  = '{ctype}'", f"CUNIT3  = '{cunit}'", "CRVAL1  = 8.3633083333333332E+01"]:
        assert card in written, card
    back = vi.image(tmp_path / "out.fits")
    assert np.array_equal(back.getdata(), source.getdata())
    for pixel in [(0, 0, 0), (2, 3, 1), (1, 1.5, 2.5)]:
        assert np.allclose(back.toworld(pixel), source.toworld(pixel), rtol=1e-9, atol=0), pixel
    # 17 digits: every value comes back as the same double.
    for get in ("get_referencevalue", "get_increment", "get_referencepixel"):
        for ours, theirs in zip(getattr(back.coordinates(), get)(), getattr(source.coordinates(), get)()):
            assert np.array_equal(ours, theirs), get


def header_cards(path):
    raw = path.read_bytes()
    end = raw.index(b"END" + b" " * 77)
    return {raw[i:i + 80].decode().rstrip() for i in range(0, end, 80)}


def stokes_record(path):
    """The name and sub-record of the Stokes coordinate an image table stores."""
    coords = table(str(path)).getkeyword("coords")
    (name,) = [k for k in coords if k.startswith("stokes")]
    return name, coords[name]


@pytest.mark.parametrize("crval, cdelt, crpix, names, codes", [
    ("-5.0", "-1.0", "1.0", ["XX", "YY"], [-5, -6]),
    ("-1.0", "-1.0", "1.0", ["RR", "LL"], [-1, -2]),
    ("-6.0", "-1.0", "2.0", ["XX", "YY"], [-5, -6]),
    ("1.0", "1.0", "1.0", ["I", "Q"], [1, 2]),
])
def test_stokes_planes_through_tables_and_fits(tmp_path, crval, cdelt, crpix, names, codes):
    # FITS gives plane k the code CRVAL + (k + 1 - CRPIX) CDELT; image tables
    # name the planes, and the export writes the codes back from the names.
    header = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "3"), ("NAXIS1", "3"), ("NAXIS2", "4"), ("NAXIS3", "2"),
              ("CTYPE1", "'RA---SIN'"), ("CTYPE2", "'DEC--SIN'"), ("CRVAL1", "10.0"), ("CRVAL2", "20.0"),
              ("CDELT1", "-0.01"), ("CDELT2", "0.01"), ("CRPIX1", "2.0"), ("CRPIX2", "2.0"),
              ("CTYPE3", "'STOKES'"), ("CRVAL3", crval), ("CDELT3", cdelt), ("CRPIX3", crpix)]
    pixels = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
    fits = vi.image(write_fits(tmp_path / "in.fits", header, pixels.astype(">f4").tobytes()))
    saved = tmp_path / "saved.im"
    fits.saveas(str(saved))
    name, record = stokes_record(saved)
    assert record["stokes"] == names and list(record["axes"]) == ["Stokes"]
    assert list(record["crval"]) == [codes[0]] and list(record["cdelt"]) == [codes[1] - codes[0]]
    assert list(record["crpix"]) == [0.0]

    out = tmp_path / "out.fits"
    vi.image(saved).tofits(str(out))
    cards = header_cards(out)
    for card in ["CTYPE3  = 'STOKES'", f"CRVAL3  = {float(codes[0]):.16E}", f"CDELT3  = {float(codes[1] - codes[0]):.16E}",
                 f"CRPIX3  = {1.0:.16E}"]:
        assert card in cards, card
    back = vi.image(out)
    assert back.coordinates().dict()["stokes1"]["stokes"] == names
    for im in (fits, vi.image(saved), back):
        assert [im.toworld((k, 1, 1))[0] for k in (0, 1)] == codes
        assert [im.topixel((c, 0.1, 0.2))[0] for c in codes] == [0, 1]
    assert np.array_equal(back.getdata(), pixels)


def test_stokes_names_decide_over_stored_numbers(tmp_path):
    # Names are what a stored Stokes coordinate means: numbers in another
    # numbering beside them neither move toworld nor reach the FITS export,
    # and names that no FITS STOKES axis can carry refuse the export.
    path = tmp_path / "s.im"
    vi.image(str(path), shape=[3, 4, 5])
    name, record = stokes_record(path)

    def store(names, crval, cdelt):
        t = table(str(path), readonly=False)
        coords = t.getkeyword("coords")
        coords[name] = dict(record, stokes=names, crval=np.array([crval]), cdelt=np.array([cdelt]))
        t.putkeyword("coords", coords)
        t.close()

    store(["RR", "LL"], 5.0, 3.0)
    im = vi.image(str(path))
    assert [im.toworld((k, 0, 0))[0] for k in (0, 1)] == [-1, -2]
    im.tofits(str(tmp_path / "s.fits"))
    assert {"CRVAL3  = -1.0000000000000000E+00", "CDELT3  = -1.0000000000000000E+00",
            "CRPIX3  = 1.0000000000000000E+00"} <= header_cards(tmp_path / "s.fits")

    # Planes no single step leads through still convert plane by plane.
    store(["I", "V", "Q"], 1.0, 1.0)
    im = vi.image(str(path))
    assert [im.toworld((k, 0, 0))[0] for k in (0, 1, 2)] == [1, 4, 2]
    assert im.topixel((4, 0, 0))[0] == 1
    with pytest.raises(RuntimeError, match=r"world value 3\.0 is none of the Stokes planes I, V, Q"):
        im.topixel((3, 0, 0))
    with pytest.raises(RuntimeError, match="pixel 3.0 is outside the Stokes planes I, V, Q"):
        im.toworld((3, 0, 0))
    for names, why in [(["I", "V", "Q"], "no single step leads through their codes"),
                       (["XX", "PP"], "a plane has a name without a FITS code")]:
        store(names, 1.0, 1.0)
        target = tmp_path / "refused.fits"
        with pytest.raises(RuntimeError, match="cannot be written as a FITS STOKES axis: " + why):
            vi.image(str(path)).tofits(str(target))
        assert not target.exists()


def test_tofits_over_open_images(tmp_path):
    """Exporting over a FITS file that open images read, the exporting one
    included, leaves those images reading the old data."""
    code = f"""
        import numpy as np, vornakel.images as vi
        path = {str(radec_freq_stokes(tmp_path))!r}
        old = vi.image(path)
        before = old.getdata().copy()
        old.tofits(path)
        other = vi.image({str(tmp_path / 'other.im')!r}, shape=[1, 1, 1, 1])
        other.tofits(path)
        assert np.array_equal(old.getdata(), before)
        assert vi.image(path).shape() == (1, 1, 1, 1)
        print("done")
    """
    code_, output = run_child(code)
    assert code_ == 0 and "done" in output, output


def test_failed_tofits_keeps_the_old_file(tmp_path):
    path = tmp_path / "old.fits"
    vi.image(tmp_path / "s.im", shape=[2]).tofits(str(path))
    vi.image(tmp_path / "big.im", shape=[100, 100])
    before = path.read_bytes()
    code = f"""
        import resource, signal, vornakel.images as vi
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (6000, 6000))
        im = vi.image({str(tmp_path / 'big.im')!r})
        try:
            im.tofits({str(path)!r})
        except RuntimeError as e:
            print(e)
    """
    _, output = run_child(code)
    assert f"{path}: FITS write: File too large (os error 27)" in output, output
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.im", "old.fits", "s.im"]


# ---------------------------------------------------------------- regrid

def test_regrid(tmp_path):
    im = vi.image(tmp_path / "r.im", shape=[4, 6])
    pixels = np.arange(24, dtype=np.float32).reshape(4, 6)
    im.putdata(pixels)
    same = im.regrid([0, 1], im.coordinates())
    assert same.name() == "" and same.shape() == (4, 6)
    assert repr(same) == "<image '' shape [4, 6]>"
    assert np.allclose(same.getdata(), pixels, atol=1e-4)
    assert same.imageinfo() == im.imageinfo() and same.unit() == im.unit()

    # A target shifted by one pixel along the latitude axis, in a larger shape.
    c = im.coordinates()
    c.set_referencepixel([[c.get_referencepixel()[0][0], c.get_referencepixel()[0][1] + 1]])
    shifted = im.regrid([0, 1], c, outshape=[5, 6])
    assert shifted.shape() == (5, 6)
    assert np.allclose(shifted.getdata()[1:], pixels, atol=1e-3) and not shifted.getdata()[0].any()

    # The result is an image like the others.
    shifted.saveas(str(tmp_path / "s.im"))
    shifted.tofits(str(tmp_path / "s.fits"))
    assert np.array_equal(vi.image(tmp_path / "s.fits").getdata(), shifted.getdata())
    assert np.array_equal(vi.image(tmp_path / "s.im").getdata(), shifted.getdata())

    for call, error, message in [
            (lambda: im.regrid([5], c), RuntimeError, "regrid axis 5 is out of range (the image has 2 axes)"),
            (lambda: im.regrid([0], c, [4]), RuntimeError, f"{tmp_path / 'r.im'}: regrid outshape [4] must have 2 axes"),
            (lambda: im.regrid([0], {}), TypeError, "coordsys"),
            (lambda: im.regrid(None, c), TypeError, "axes"),
            (lambda: im.regrid([-1], c), OverflowError, "axes")]:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)


def test_regrid_refuses_other_projections(tmp_path):
    tan = vi.image(write_fits(tmp_path / "tan.fits", cube_cards(["RA---TAN", "DEC--TAN"]),
                              np.arange(4, dtype=">f4").tobytes()))
    sin = vi.image(tmp_path / "sin.im", shape=[2, 2])
    message = 'unsupported direction projection "TAN" (SIN is implemented)'
    for call in (lambda: tan.regrid([0, 1], sin.coordinates()), lambda: sin.regrid([0, 1], tan.coordinates())):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    # A table saved from it keeps its projection, and refuses to reopen.
    tan.saveas(str(tmp_path / "tan.im"))
    with pytest.raises(RuntimeError, match="TAN"):
        vi.image(tmp_path / "tan.im")


def test_argument_types(tmp_path):
    im = vi.image(tmp_path / "t.im", shape=[2])
    with pytest.raises(TypeError, match="filename"):
        im.saveas(None)
    with pytest.raises(TypeError, match="outshape"):
        im.regrid([0], im.coordinates(), "ab")
    assert math.isclose(im.toworld((1.0,))[0], 1.415e9 + 1000)


def test_large_raster_arrays_own_their_memory(tmp_path):
    # getdata's arrays come from an allocator of our own: they must behave
    # as any array NumPy made, through growth in place and release.
    pixels = np.arange(700 * 600, dtype=np.float32).reshape(700, 600)
    im = vi.image(str(tmp_path / "big.im"), shape=[700, 600])
    im.putdata(pixels)
    data = vi.image(tmp_path / "big.im").getdata()
    assert data.flags.owndata and data.flags.c_contiguous and data.flags.writeable
    assert np.array_equal(data, pixels)
    data.resize((800, 600), refcheck=False)
    assert np.array_equal(data[:700], pixels) and not data[700:].any()
    data.resize((10,), refcheck=False)
    assert np.array_equal(data, np.arange(10, dtype=np.float32))
    views = [vi.image(tmp_path / "big.im").getdata()[::7] for _ in range(3)]
    del data
    assert all(np.array_equal(v, pixels[::7]) for v in views)


@pytest.mark.parametrize("shape", [
    [1013, 1009],          # tiles of 169 x 169: the last ones cut at both edges
    [5, 211, 401],         # a cube, tiles cut along two axes
    [2, 3, 130, 401],      # four axes
    [1500, 1500],          # large enough to be shared out between two threads
])
def test_large_rasters_read_whole_in_either_byte_order(tmp_path, shape):
    # Rasters of a megabyte and more are read tile band by tile band and
    # their rows placed one by one, a path that smaller images never take.
    rng = np.random.default_rng(len(shape))
    pixels = rng.standard_normal(shape, dtype=np.float32)
    little = tmp_path / "le.im"
    vi.image(str(little), shape=shape).putdata(pixels)
    big = tmp_path / "be.im"
    tablecopy(str(little), str(big), valuecopy=True, _endian="big")
    for path in (little, big):
        for _ in range(2):  # the second read reuses what the first set up
            assert np.array_equal(vi.image(path).getdata(), pixels), path
