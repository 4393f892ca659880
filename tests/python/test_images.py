"""vornakel.images: opening image tables and FITS files, their data,
coordinates, pixel/world conversion and metadata, and the coordinates class."""
import inspect
import math
import re
import pathlib

import numpy as np
import pytest

import vornakel.images as vi
from conftest import REFERENCE_TABLES
from image_support import cube_cards, run_child, write_fits
from table_support import decode, expected, needs_fixtures

IMG = REFERENCE_TABLES / "img.image"
FITS = REFERENCE_TABLES / "img.fits"
C = 299792458.0
NO_IMAGE = ": no such image (not a CASA table directory or a FITS file)"


def assert_close_values(got, want, where=""):
    """The reference record's values in ours: same keys (apart from the
    reference's own _axes_sizes), numbers and arrays by value."""
    if isinstance(want, dict):
        assert isinstance(got, dict), where
        assert set(got) == set(want) - {"_axes_sizes"}, where
        for k in got:
            assert_close_values(got[k], want[k], f"{where}.{k}")
    elif isinstance(want, np.ndarray):
        got = np.asarray(got)
        assert got.shape == want.shape, where
        if want.dtype.kind in "iuf":
            assert np.allclose(got, want, rtol=1e-12, atol=0), where
        else:
            assert np.array_equal(got, want), where
    elif isinstance(want, float):
        assert math.isclose(got, want, rel_tol=1e-12), where
    else:
        assert got == want, where


# ---------------------------------------------------------------- the reference image and its FITS export

@needs_fixtures
@pytest.mark.parametrize("name, unit", [("img.image", "'"), ("img.fits", "rad")])
def test_reference_images(name, unit):
    want = expected(name)
    im = vi.image(REFERENCE_TABLES / name)
    assert im.shape() == tuple(want["shape"])
    assert im.name() == str(REFERENCE_TABLES / name)
    data = im.getdata()
    wanted = decode(want["data"])
    assert data.dtype == np.float32 and data.shape == wanted.shape and np.array_equal(data, wanted)
    assert im.unit() == f"'{want['unit']}'"
    to_rad = {"'": math.pi / 180 / 60, "rad": 1.0}[unit]
    for pixel, ref in zip(want["pixels"], want["toworld"]):
        world = im.toworld(tuple(float(p) for p in pixel))
        assert all(isinstance(w, float) for w in world)
        # Longitude wrapped and latitude, in radians.
        assert math.isclose(world[3] % (2 * math.pi), ref[3] * to_rad % (2 * math.pi), abs_tol=1e-12)
        assert math.isclose(world[2], ref[2] * to_rad, abs_tol=1e-12)
        assert world[1] == ref[1]
        if name == "img.fits":
            # VOPT is read as a linear optical velocity in m/s; the reference
            # converts it to frequency.
            restfreq = 1.420405751786e9
            assert math.isclose(restfreq / (1 + world[0] / C), ref[0], abs_tol=1.0)
        else:
            assert world[0] == ref[0]
        assert np.allclose(im.topixel(world), pixel, atol=1e-6)


@needs_fixtures
def test_reference_coordinate_records():
    im = vi.image(str(IMG))
    assert_close_values(im.coordinates().dict(), decode(expected("img.image")["coordinates"]), "img.image")

    fits = vi.image(str(FITS)).coordinates()
    ref = decode(expected("img.fits")["coordinates"])
    got = fits.dict()
    for field in ("crval", "crpix", "cdelt", "pc"):
        assert np.allclose(got["direction0"][field], ref["direction0"][field], rtol=1e-9), field
    # RADESYS FK5 with EQUINOX 2000 is J2000.
    assert got["direction0"]["system"] == ref["direction0"]["system"] == "J2000"
    assert list(got["direction0"]["_image_axes"]) == [2, 3]
    assert got["stokes1"]["stokes"] == ref["stokes1"]["stokes"]
    assert list(got["stokes1"]["_image_axes"]) == [1]
    assert list(got["linear2"]["_image_axes"]) == [0]


# ---------------------------------------------------------------- the class surface

def test_text_signatures_and_docs():
    assert str(inspect.signature(vi.image)) == "(imagename=None, shape=None, coordsys=None, overwrite=True)"
    methods = {"getdata": "(blc=None, trc=None, inc=None)", "coordinates": "()", "toworld": "(pixel)",
               "topixel": "(world)", "imageinfo": "()", "miscinfo": "()", "unit": "()", "shape": "()", "name": "()",
               "putdata": "(data, blc=None, inc=None)", "saveas": "(filename)", "tofits": "(filename)",
               "regrid": "(axes, coordsys, outshape=None)"}
    for name, params in methods.items():
        assert str(inspect.signature(getattr(vi.image, name))) == f"(self, /{', ' if params != '()' else ''}"\
            f"{params[1:-1]})", name
    assert vi.image.shape.__text_signature__ == "($self)"
    assert vi.image.shape.__doc__ == "The image's shape as a tuple, in NumPy axis order."
    for name in ("dict", "get_increment", "set_increment", "get_referencevalue", "set_referencevalue",
                 "get_referencepixel", "set_referencepixel"):
        sig = inspect.signature(getattr(vi.coordinates, name))
        assert list(sig.parameters)[1:] == (["value"] if name.startswith("set") else []), name
    assert "reverse" in vi.coordinates.get_increment.__doc__
    with pytest.raises(TypeError):
        vi.coordinates()
    assert [n for n in vars(vi) if not n.startswith("__")] == ["image", "coordinates"]


@needs_fixtures
def test_repr_and_paths(tmp_path, monkeypatch):
    im = vi.image(IMG)
    assert repr(im) == f"<image '{IMG}' shape [2, 3, 20, 24]>"
    monkeypatch.chdir(REFERENCE_TABLES)
    # A relative path is taken from the working directory, which the system
    # keeps with its links resolved.
    assert vi.image("./sub/../img.fits").name() == str(FITS.resolve())
    (tmp_path / "link.fits").symlink_to(FITS)
    assert vi.image(tmp_path / "link.fits").shape() == (2, 3, 20, 24)


@needs_fixtures
@pytest.mark.parametrize("call, error, message", [
    (lambda: vi.image(), ValueError, "image() needs a path (or imagename= + shape=)"),
    (lambda: vi.image(None, shape=[2, 3]), ValueError, "image() needs a path (or imagename= + shape=)"),
    (lambda: vi.image(shape=[2, -3]), OverflowError, "shape"),
    (lambda: vi.image("x", shape="ab"), TypeError, "shape"),
    (lambda: vi.image(str(IMG), overwrite=1), TypeError, "overwrite"),
    (lambda: vi.image(str(IMG), 5), TypeError, "shape"),
    (lambda: vi.image(3), AttributeError, "__fspath__"),
    (lambda: vi.image(type("P", (), {"__fspath__": lambda self: b"x"})()), TypeError, "__fspath__"),
    (lambda: vi.image(str(IMG)).toworld(0), TypeError, "toworld() argument 'pixel' must be a sequence of float"),
    (lambda: vi.image(str(IMG)).toworld("0000"), TypeError, "pixel"),
    (lambda: vi.image(str(IMG)).topixel(None), TypeError, "world"),
    (lambda: vi.image(str(IMG)).toworld(("a", 0, 0, 0)), TypeError, "real number"),
    (lambda: vi.image(str(IMG)).toworld((0, 0, 0)), RuntimeError, "pixel/world vector length 3, image has 4 axes"),
    # r is the distance from the reference direction, 3 rad along the equator.
    (lambda: vi.image(str(IMG)).topixel((0.0, 0.0, 0.0, 3.0)), RuntimeError,
     "world coordinate is outside the projection hemisphere (r = 3.000000)"),
    (lambda: vi.image(str(IMG)).getdata(1), TypeError, "argument"),
    (lambda: vi.image(str(IMG)).getdata([0, 0, 0, 24]), RuntimeError,
     "box blc [0, 0, 0, 24] trc [] inc [] does not fit the image shape [2, 3, 20, 24]: "
     "blc 24 is outside axis 3 of length 24"),
])
def test_argument_and_core_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


def test_open_errors(tmp_path):
    with pytest.raises(RuntimeError) as e:
        vi.image(str(tmp_path / "missing"))
    assert str(e.value) == f"{tmp_path / 'missing'}{NO_IMAGE}"
    (tmp_path / "plain").mkdir()
    with pytest.raises(RuntimeError, match="no such image"):
        vi.image(tmp_path / "plain")
    (tmp_path / "junk").write_bytes(b"x" * 100)
    with pytest.raises(RuntimeError) as e:
        vi.image(tmp_path / "junk")
    assert str(e.value) == f"{tmp_path / 'junk'}: not a FITS file (no SIMPLE card)"
    with pytest.raises(RuntimeError) as e:
        vi.image(write_fits(tmp_path / "bad.fits", [("SIMPLE", "T"), ("NAXIS", "1"), ("NAXIS1", "12AB")]))
    assert str(e.value).endswith("bad.fits: malformed card at byte 160: bad integer \"12AB\"")


def test_fits_rasters_and_metadata(tmp_path):
    cards = cube_cards(["X", "Y"], bitpix=16, shape=[3, 2]) + [("BSCALE", "0.5"), ("BZERO", "10"),
                                                               ("BUNIT", "'Jy/beam'"), ("BMAJ", "0.001")]
    raw = np.arange(-3, 3, dtype=">i2")
    im = vi.image(write_fits(tmp_path / "i16.fits", cards, raw.tobytes()))
    data = im.getdata()
    assert data.dtype == np.float64 and data.shape == (2, 3)
    assert np.array_equal(data, (10 + 0.5 * raw.astype(np.float64)).reshape(2, 3))
    assert im.unit() == "'Jy/beam'"
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": "",
                              "restoringbeam": {"major": {"value": 3.6, "unit": "arcsec"}}}
    assert im.miscinfo() == {}
    # Each call gives a new array.
    a, b = im.getdata(), im.getdata()
    a[0, 0] = 99
    assert b[0, 0] == 8.5
    assert im.toworld((1, 2)) == (1.5, 2.0)


# ---------------------------------------------------------------- coordinates objects

@needs_fixtures
def test_coordinates_values_and_setters():
    im = vi.image(IMG)
    c = im.coordinates()
    rp = c.get_referencepixel()
    assert isinstance(rp[0], float) and rp[0] == 1.0
    assert rp[1].dtype == np.float64 and list(rp[1]) == [0.0]
    assert list(rp[2]) == [12.0, 10.0]
    assert c.get_increment()[0] == 1000.0
    assert list(c.get_referencevalue()[2]) == [0.0, 0.0]
    stored = c.dict()
    assert stored["telescope"] == "ALMA"

    # The values just read change nothing and keep the stored record.
    c.set_referencepixel(rp)
    c.set_increment(c.get_increment())
    assert c.dict()["telescope"] == "ALMA"
    # Values that do not give each coordinate one entry of its own length
    # are refused, and change nothing.
    coords = "it takes one per coordinate, 3 (spectral2, stokes1, direction0), each as get_{} gives it"
    refused = [
        (c.set_referencepixel, [522.5, 504.75], f"set_referencepixel: 2 entries given; {coords.format('referencepixel')}"),
        (c.set_referencepixel, [3.0, [1.0], [0.0, 9.0], [5.0]],
         f"set_referencepixel: 4 entries given; {coords.format('referencepixel')}"),
        (c.set_increment, [], f"set_increment: 0 entries given; {coords.format('increment')}"),
        (c.set_referencepixel, [3.0, [1.0, 2.0], [0.0, 9.0]],
         "set_referencepixel: entry 1 (coordinate stokes1) holds 2 values; it should hold a number or a one-element "
         "sequence"),
        (c.set_referencevalue, [[], [1.0], [0.0, 9.0]],
         "set_referencevalue: entry 0 (coordinate spectral2) holds 0 values; it should hold a number or a "
         "one-element sequence"),
        (c.set_increment, [1.0, [1.0], [0.5]],
         "set_increment: entry 2 (coordinate direction0) holds 1 value; it should hold a sequence of 2 numbers"),
        (c.set_increment, [1.0, [1.0], [0.5, 0.5, 0.5]],
         "set_increment: entry 2 (coordinate direction0) holds 3 values; it should hold a sequence of 2 numbers"),
    ]
    for setter, value, message in refused:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            setter(value)
    assert repr(c.dict()) == repr(stored)

    # A setter changes what it sets and keeps the rest of the stored record.
    c.set_referencepixel([1.0, np.array([0.0]), (13.0, 10.0)])
    assert list(c.get_referencepixel()[2]) == [13.0, 10.0]
    changed = c.dict()
    for key in ("telescope", "observer", "obsdate", "telescopeposition", "worldmap0"):
        assert repr(changed[key]) == repr(stored[key]), key
    assert list(changed["direction0"]["crpix"]) == [13.0, 10.0]
    assert list(changed["direction0"]["_image_axes"]) == [2, 3]
    assert changed["direction0"]["units"] == stored["direction0"]["units"]
    c.set_referencevalue([2e9, [1.0], [float("nan"), 0.0]])
    assert c.get_referencevalue()[0] == 2e9 and math.isnan(c.get_referencevalue()[2][0])
    spectral = c.dict()["spectral2"]
    assert spectral["wcs"]["crval"] == 2e9
    assert spectral["restfreq"] == stored["spectral2"]["restfreq"]
    # The image's own system is not affected.
    assert list(im.coordinates().get_referencepixel()[2]) == [12.0, 10.0]
    assert im.coordinates().dict()["telescope"] == "ALMA"

    assert repr(c._csys) == repr(c.dict())
    with pytest.raises(AttributeError) as e:
        c.other
    assert str(e.value) == "other"
    with pytest.raises(TypeError):
        c.set_increment(5)
    with pytest.raises(TypeError):
        c.set_increment(["ab"])
    with pytest.raises(TypeError):
        c.set_increment([[1.0, None]])


def test_other_projections_read_but_do_not_convert(tmp_path):
    path = write_fits(tmp_path / "tan.fits", cube_cards(["RA---TAN", "DEC--TAN", "FREQ"]),
                      np.arange(8, dtype=">f4").tobytes())
    im = vi.image(path)
    assert np.array_equal(im.getdata().ravel(), np.arange(8, dtype=np.float32))
    assert im.unit() == "''"
    d = im.coordinates().dict()
    assert d["direction0"]["projection"] == "TAN"
    for call in (lambda: im.toworld((0.0, 0.0, 0.0)), lambda: im.topixel((1.0, 0.0, 0.0))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == 'unsupported direction projection "TAN" (SIN is implemented)'


def test_cd_matrix_steps_every_axis(tmp_path):
    # CD form on the sky and on a FREQ, a STOKES and a linear axis; CDELTn
    # beside the matrix is not read.
    def cube(*extra):
        cards = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "5"), *((f"NAXIS{i}", "2") for i in range(1, 6)),
                 ("CTYPE1", "'RA---SIN'"), ("CTYPE2", "'DEC--SIN'"), ("CD1_1", "-1.0E-3"), ("CD2_2", "1.0E-3"),
                 ("CTYPE3", "'FREQ'"), ("CRVAL3", "1.4E9"), ("CRPIX3", "1.0"), ("CD3_3", "1.0E6"), ("CDELT3", "1.0"),
                 ("CTYPE4", "'STOKES'"), ("CRVAL4", "1.0"), ("CRPIX4", "1.0"), ("CD4_4", "1.0"), ("CDELT4", "3.0"),
                 ("CTYPE5", "'OFFSET'"), ("CUNIT5", "'m'"), ("CRVAL5", "10.0"), ("CRPIX5", "1.0"), ("CD5_5", "-0.5"),
                 *extra]
        return vi.image(write_fits(tmp_path / "cd.fits", cards, bytes(128)))

    im = cube()
    # NumPy order: OFFSET, STOKES, FREQ, DEC, RA.
    assert im.toworld((1, 1, 1, 0, 0))[:3] == (9.5, 2.0, 1401000000.0)
    assert im.topixel(im.toworld((1, 1, 1, 1, 1))) == pytest.approx((1, 1, 1, 1, 1), abs=1e-9)
    d = im.coordinates().dict()
    assert d["stokes2"]["stokes"] == ["I", "Q"] and list(d["linear3"]["cdelt"]) == [-0.5]
    with pytest.raises(RuntimeError, match=r'unsupported FITS feature: CD3_1 = 0\.5 couples FITS axis 3 \("FREQ"\) '
                                           r'with axis 1 \("RA---SIN"\); only the two sky axes'):
        cube(("CD3_1", "0.5"))


def test_records_of_built_systems_name_coordinates_by_position(tmp_path):
    im = vi.image(write_fits(tmp_path / "c.fits", cube_cards(["RA---SIN", "DEC--SIN", "FREQ", "STOKES"]),
                             bytes(64)))
    d = im.coordinates().dict()
    assert list(d["spectral1"]["_image_axes"]) == [1] and list(d["pixelmap1"]) == [2]
    assert list(d["stokes2"]["_image_axes"]) == [0] and list(d["pixelmap2"]) == [3]
    assert d["stokes2"]["stokes"] == ["I", "Q"]


# ---------------------------------------------------------------- locks and callbacks

@needs_fixtures
def test_callbacks_may_use_the_same_object():
    code = f"""
        import vornakel.images as vi
        im = vi.image({str(IMG)!r})
        c = im.coordinates()

        class Reentrant:
            def __init__(self, v, f):
                self.v, self.f = v, f
            def __float__(self):
                self.f()
                return self.v

        c.set_referencepixel([1.0, [0.0], [Reentrant(5.0, lambda: c.set_increment(c.get_increment())),
                                           Reentrant(6.0, lambda: c.dict())]])
        assert list(c.get_referencepixel()[2]) == [5.0, 6.0]
        w = im.toworld((Reentrant(0.0, lambda: im.getdata()), 0.0, Reentrant(0.0, lambda: im.toworld((0, 0, 0, 0))),
                        0.0))
        print("done", len(w))
    """
    code_, output = run_child(code)
    assert code_ == 0, output
    assert "done 4" in output


def test_image_table_with_a_fixed_raster_shape(tmp_path):
    """The raster of a fixed-shape column is read straight into the array."""
    from vornakel.tables import makearrcoldesc, maketabdesc, table
    pixels = np.arange(24, dtype=np.float32).reshape(4, 6)
    desc = maketabdesc([makearrcoldesc("map", 0.0, shape=[4, 6], valuetype="float",
                                       datamanagertype="TiledShapeStMan", datamanagergroup="map")])
    t = table(str(tmp_path / "f.im"), desc, nrow=1, lockoptions="nolock")
    t.putcol("map", pixels[np.newaxis])
    t.putkeyword("coords", {"linear0": {"crval": np.zeros(2), "crpix": np.zeros(2), "cdelt": np.ones(2)},
                            "pixelmap0": np.array([0, 1], dtype=np.int32)})
    t.putkeyword("units", "K")
    t.close()
    (tmp_path / "f.im" / "table.info").write_text("Type = Image\nSubType = \n\n")
    im = vi.image(tmp_path / "f.im")
    data = im.getdata()
    assert data.dtype == np.float32 and np.array_equal(data, pixels)
    assert im.unit() == "'K'"
    assert im.toworld((2, 3)) == (2.0, 3.0)
