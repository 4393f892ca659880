"""The README is true: its Python examples run as written where the demo has
left its tables, the demo needs nothing but the checkout, the files and
folders it names are there, and the behaviour its differences from
python-casacore and its TaQL dialect state holds."""
import doctest
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
from typing import NamedTuple

import numpy as np
import pytest

import vornakel.images as images
import vornakel.tables as vt
from vornakel.measures import measures
from vornakel.quanta import quantity
from conftest import IMPORT_DIRS, REFERENCE_TABLES, ROOT, SHARED
from image_support import cube_cards, write_fits
from table_support import _table_class, needs_fixtures

README = (ROOT / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else None]


def run_demo(where):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    out = subprocess.run([sys.executable, str(ROOT / "demo" / "demo.py"), str(where)], env=env, cwd=where,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_the_demo_makes_its_tables_and_tells_a_short_story(tmp_path):
    out = run_demo(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sky.fits", "sky.im", "small.ms"]
    steps = re.split(r"\n\n(?=\d\. )", out.strip())
    assert [s.split(".")[0] for s in steps[1:]] == ["1", "2", "3", "4", "5"], out
    # A few readable lines per step, no dumps.
    assert all(len(s.splitlines()) <= 6 for s in steps), out
    assert max(len(line) for line in out.splitlines()) <= 120, out
    assert out.rstrip().endswith("done")


def test_the_python_examples_run_as_written(tmp_path, monkeypatch):
    run_demo(tmp_path)
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(README, {}, "README.md", str(ROOT / "README.md"), 0)
    assert len(test.examples) > 20
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)


def test_the_files_and_folders_it_names_are_there():
    named = set(re.findall(r"(?<![\w/.])((?:bench|demo|scripts|\.ci)/[\w.]+)", README))
    assert named and all((ROOT / p).exists() for p in named), sorted(p for p in named if not (ROOT / p).exists())
    for program in re.findall(r"\./build/bench/(\w+)", README):
        assert (ROOT / "bench" / f"{program}.cpp").exists(), program
    # Every folder of the checkout is described.
    layout = section("Folder layout")
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if tracked.returncode == 0 and tracked.stdout:
        folders = {line.split("/")[0] for line in tracked.stdout.splitlines() if "/" in line}
    else:  # not a git checkout: what is on disk, less what the set-up makes
        folders = {p.name for p in ROOT.iterdir() if p.is_dir() and not p.name.startswith((".git", ".venv", "build"))}
    assert {f for f in folders if f"`{f}/`" not in layout} == set()


def test_the_names_it_calls_absent_are_absent():
    absent = section("Differences from python-casacore").split("Behaviour that differs")[0]
    bullets = {b.split(":")[0].strip("` "): b for b in re.split(r"\n- ", absent)[1:]}

    def names(bullet):
        # What follows the label, less the asides that name what there is instead.
        return set(re.findall(r"`(\w+)`", re.sub(r"\(there is [^)]*\)", "", bullet.split(":", 1)[1])))

    module_names, method_names = names(bullets["vornakel.tables"]), names(bullets["table` methods"])
    assert {"tablecolumn", "tableiter", "msconcat", "tableiswritable", "tablecreatedesc"} <= module_names
    assert {"col", "row", "iter", "iscelldefined", "keywordnames", "coldesc", "getcellnp", "selectrows"} <= method_names
    assert sorted(n for n in module_names if hasattr(vt, n)) == []
    assert sorted(n for n in method_names if hasattr(_table_class(), n)) == []
    # The measures and image bullets name what there is, then what is absent ("such as ...").
    for label, cls in (("`measures` methods", measures), ("`image` methods", images.image)):
        there, absent = next(b for b in bullets.values() if b.startswith(label))[len(label):].split("(such as")
        assert [n for n in re.findall(r"`(\w+)`", there) if not hasattr(cls, n)] == [], label
        assert [n for n in re.findall(r"`(\w+)`", absent) if hasattr(cls, n)] == [], label


# ---- The behaviour "Differences from python-casacore" and "TaQL dialect"
# state, run as stated. Each claim is (what the README says, the call, what
# comes of it: a value, or Refused(type, words of the message)).

class Refused(NamedTuple):
    error: type
    words: str


def holds(claim, outcome, *args):
    if isinstance(outcome, Refused):
        with pytest.raises(outcome.error) as info:
            claim(*args)
        assert outcome.words in str(info.value)
    else:
        assert claim(*args) == outcome


@pytest.fixture(scope="module")
def demo_dir(tmp_path_factory):
    where = tmp_path_factory.mktemp("demo")
    run_demo(where)
    return where


@pytest.fixture
def ms(demo_dir, tmp_path):
    """A writable copy of the demo's small.ms: 30 rows, 6 baselines of 4
    antennas a time, FLAG_ROW all false."""
    shutil.copytree(demo_dir / "small.ms", tmp_path / "small.ms")
    with vt.table(str(tmp_path / "small.ms")) as t:
        yield t


ANTENNA1 = [0, 0, 0, 1, 1, 2] * 5
ANTENNA2 = [1, 2, 3, 2, 3, 3] * 5


def ids(claims):
    return [label for label, _, _ in claims]


def unexpected(keyword):
    return Refused(TypeError, f"unexpected keyword argument '{keyword}'")


def read_only():
    return Refused(vt.TableNotWritableError, "read-only")


def beside(t, name):
    return str(pathlib.Path(t.name()).parent / name)


def columns_and_rows(r):
    return r.colnames(), r.nrows()


def ism_putcell():
    with tempfile.TemporaryDirectory() as d:
        dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["I"]}}
        with vt.table(os.path.join(d, "ism.tab"), vt.maketabdesc([vt.makescacoldesc("I", 0)]), nrow=4,
                      dminfo=dminfo) as t:
            t.putcol("I", np.array([5, 5, 5, 7], np.int32))
            t.flush()
            t.putcell("I", 1, 9)
        return vt.table(os.path.join(d, "ism.tab"), readonly=True).getcol("I").tolist()


TABLE_CLAIMS = [
    ("the name is given as name=", lambda t: vt.table(name=t.name(), readonly=True).nrows(), 30),
    ("tablename= is not taken", lambda t: vt.table(tablename=t.name(), readonly=True),
     Refused(TypeError, "missing required argument 'name'")),
    ("tablename= is not taken beside the name", lambda t: vt.table(t.name(), tablename=t.name()),
     unexpected("tablename")),
    ("select keeps the rows where an integer column is not zero, with every column",
     lambda t: (t.select("ANTENNA1").getcol("ANTENNA1").tolist(), t.select("ANTENNA1").colnames() == t.colnames()),
     ([a for a in ANTENNA1 if a], True)),
    ("taql selects columns", lambda t: columns_and_rows(vt.taql("SELECT ANTENNA1 FROM $1", [t])), (["ANTENNA1"], 30)),
    *[(f"query takes no {k}=", lambda t, k=k, v=v: t.query("ANTENNA1 = 1", **{k: v}), unexpected(k))
      for k, v in {"sortlist": "TIME", "columns": "DATA", "limit": 10, "offset": 5}.items()],
    *[(f"sort takes no {k}=", lambda t, k=k, v=v: t.sort("TIME", **{k: v}), unexpected(k))
      for k, v in {"limit": 10, "offset": 5}.items()],
    ("the taql form of those keywords",
     lambda t: columns_and_rows(vt.taql("SELECT DATA FROM $1 WHERE ANTENNA1 = 1 ORDERBY TIME LIMIT 10 OFFSET 5", [t])),
     (["DATA"], 5)),
    ("a sort result is read-only", lambda t: t.sort("TIME").putcell("ANTENNA1", 0, 3), read_only()),
    ("a select result is read-only", lambda t: t.select("ANTENNA1 = 1").putcell("ANTENNA1", 0, 3), read_only()),
    ("a query result is read-only", lambda t: t.query("ANTENNA1 = 1").putcol("ANTENNA1", [3] * 10), read_only()),
    # The rows read here differ from the last three that getcol reads.
    ("getvarcol from a negative start reads from row 0", lambda t: t.getvarcol("ANTENNA2", -3, 3),
     {"r1": 1, "r2": 2, "r3": 3}),
    ("getcol from a negative start counts from the end", lambda t: t.getcol("ANTENNA2", -3).tolist(), [2, 3, 3]),
    ("copy takes no newtablename=", lambda t: t.copy(newtablename=beside(t, "copy")), unexpected("newtablename")),
    *[(f"copy takes no {k}=", lambda t, k=k, v=v: t.copy(beside(t, "copy"), **{k: v}), unexpected(k))
      for k, v in {"endian": "big", "memorytable": True, "copynorows": True}.items()],
    ("a table is not iterable", lambda t: iter(t), Refused(TypeError, "is not iterable")),
    ("getdminfo takes no column name", lambda t: t.getdminfo("DATA"), Refused(TypeError, "takes no arguments")),
    ("rownumbers takes no table", lambda t: t.rownumbers(t), Refused(TypeError, "takes no arguments")),
    ("putcolslice takes no inc=",
     lambda t: t.putcolslice("DATA", np.zeros((30, 1, 1), np.complex64), [0, 0], [0, 0], inc=[1, 1]),
     unexpected("inc")),
    ("an IncrementalStMan putcell changes only its row", lambda t: ism_putcell(), [5, 9, 5, 7]),
]


@pytest.mark.parametrize("label, claim, outcome", TABLE_CLAIMS, ids=ids(TABLE_CLAIMS))
def test_the_table_differences_it_lists_hold(ms, label, claim, outcome):
    holds(claim, outcome, ms)
    # Nothing refused left a trace in the table or beside it.
    assert sorted(p.name for p in pathlib.Path(ms.name()).parent.iterdir()) == ["small.ms"]
    assert (ms.getcol("ANTENNA1").tolist(), ms.getcol("ANTENNA2").tolist()) == (ANTENNA1, ANTENNA2)


def parts(q):
    return q.get_value(), q.get_unit()


SPEED = quantity(1.5, "km/s")
QUANTA_CLAIMS = [
    ("get takes no unit", lambda: SPEED.get("m/s"), Refused(TypeError, "takes no arguments")),
    ("formatted takes no format", lambda: SPEED.formatted("%.3f"), Refused(TypeError, "takes no arguments")),
    ("get_value converts", lambda: SPEED.get_value("m/s"), 1500),
    ("'12h30m00s' is refused", lambda: quantity("12h30m00s"), Refused(RuntimeError, 'invalid unit string "h30m00s"')),
    ("'12:30:00' is refused", lambda: quantity("12:30:00"), Refused(RuntimeError, 'found ":"')),
    *[(f"'{text}' is refused: a month or day of one digit", lambda text=text: quantity(text),
       Refused(RuntimeError, 'found "/"')) for text in ("2000/1/1", "2000/1/01", "2000/01/1")],
    ("'2000/01/01' is taken", lambda: parts(quantity("2000/01/01")), (51544, "d")),
    ("'today' is refused", lambda: quantity("today"), Refused(ValueError, 'invalid quantity string "today"')),
    ("quantity(12.5, 'h') is taken", lambda: quantity(12.5, "h").get_value("s"), 45000),
    ("'2000-01-01' is taken", lambda: parts(quantity("2000-01-01")), (51544, "d")),
    ("'2000-01-01T12:30:00' is taken", lambda: parts(quantity("2000-01-01T12:30:00")),
     (pytest.approx(51544 + 12.5 / 24, abs=1e-9), "d")),
    ("the unit beam is unknown", lambda: quantity("1 Jy/beam"), Refused(RuntimeError, 'unknown unit "beam"')),
    ("the unit lambda is unknown", lambda: quantity(1, "lambda"), Refused(RuntimeError, 'unknown unit "lambda"')),
    ("q * 2 is refused", lambda: SPEED * 2, Refused(TypeError, "cannot be cast as 'Quantity'")),
    ("q / 2 is refused", lambda: SPEED / 2, Refused(TypeError, "cannot be cast as 'Quantity'")),
    ("the form to write for q * 2", lambda: parts(quantity(SPEED.get_value() * 2, SPEED.get_unit())), (3, "km/s")),
    ("q * q", lambda: (SPEED * SPEED).get_value("m2/s2"), pytest.approx(2.25e6)),
    ("q / q", lambda: (SPEED / quantity(3, "m/s")).get_value(""), pytest.approx(500)),
    ("norm() is the absolute value, a number", lambda: quantity(-10, "deg").norm(), 10.0),
    ("norm() takes no argument", lambda: quantity(370, "deg").norm(-0.5), Refused(TypeError, "takes no arguments")),
]


@pytest.mark.parametrize("label, claim, outcome", QUANTA_CLAIMS, ids=ids(QUANTA_CLAIMS))
def test_the_quanta_differences_it_lists_hold(label, claim, outcome):
    holds(claim, outcome)


def test_the_measures_difference_near_a_leap_second_holds():
    # 2016-12-31 ends in a leap second: TAI - UTC is 36 s before it, 37 s
    # after. 5 s into 2017-01-01 TAI is 31 s before the end of the UTC day.
    dm = measures()
    tai = 57754 + 5 / 86400
    utc = dm.measure(dm.epoch("TAI", quantity(tai, "d")), "UTC")
    assert (utc["refer"], utc["m0"]["unit"]) == ("UTC", "d")
    assert utc["m0"]["value"] == pytest.approx(57753.99964120, abs=1e-8)
    assert (utc["m0"]["value"] - 57753) * 86400 == pytest.approx(86400 - 31, abs=1e-6)
    assert quantity(utc["m0"]["value"], "d").to_time() == "23:59:29"
    back = dm.measure(utc, "TAI")
    assert back["refer"] == "TAI"
    assert abs(back["m0"]["value"] - tai) * 86400 <= 1e-6


def test_the_measures_differences_it_lists_hold():
    dm = measures()
    xyz = (3828690.394, 443220.772, 5064823.029)
    p = dm.position("ITRF", *(quantity(v, "m") for v in xyz))
    assert [(p[k]["value"], p[k]["unit"]) for k in ("m0", "m1", "m2")] == [(v, "m") for v in xyz]

    def ut1_minus_utc(mjd):
        return (dm.measure(dm.epoch("UTC", quantity(mjd, "d")), "UT1")["m0"]["value"] - mjd) * 86400

    # 1973-01-02 is MJD 41684, the series' first day.
    first = ut1_minus_utc(41684)
    assert first == pytest.approx(0.8084, abs=1e-4)
    assert [ut1_minus_utc(mjd) for mjd in (40000, 41000, 41683.5)] == [first] * 3
    assert ut1_minus_utc(41700) != first


@pytest.mark.skipif(not (SHARED / "fixtures" / "image-masks").is_dir(), reason="shared fixtures absent")
def test_tofits_writes_masked_pixels_as_stored(tmp_path):
    src = tmp_path / "masked.image"
    shutil.copytree(SHARED / "fixtures" / "image-masks" / "masked.image", src)
    images.image(str(src)).tofits(str(tmp_path / "masked.fits"))
    data = images.image(str(tmp_path / "masked.fits")).getdata()
    # Pixel (y, x) holds 8y + x; the 23 above 40 are masked, and kept.
    assert data.tolist() == np.arange(64, dtype=np.float32).reshape(8, 8).tolist()


@needs_fixtures
def test_toworld_gives_directions_in_radians():
    # img.image names its direction axes in arcminutes; pixel 0 lies a few
    # of them from the reference pixel.
    im = images.image(str(REFERENCE_TABLES / "img.image"))
    direction = im.coordinates().dict()["direction0"]
    assert direction["units"] == ["'", "'"]
    world = im.toworld([0] * len(im.shape()))
    arcmin = np.pi / 180 / 60
    offsets = (0 - direction["crpix"]) * direction["cdelt"] * arcmin  # ra, dec
    assert [world[-1], world[-2]] == pytest.approx(offsets.tolist(), rel=1e-5)


def test_a_fits_velocity_axis_is_a_linear_coordinate(tmp_path):
    cards = cube_cards(["RA---SIN", "DEC--SIN", "VOPT"]) + [("CUNIT3", "'m/s'")]
    fits = images.image(str(write_fits(tmp_path / "v.fits", cards, np.zeros(8, ">f4").tobytes())))
    assert (fits.coordinates().dict()["linear1"]["axes"], fits.coordinates().dict()["linear1"]["units"]) == (
        ["VOPT"], ["m/s"])
    fits.saveas(str(tmp_path / "v.im"))
    saved = images.image(str(tmp_path / "v.im")).coordinates().dict()
    assert "linear1" in saved and not any(k.startswith("spectral") for k in saved)


def with_units(im, units):
    with vt.table(im.name()) as t:
        t.putkeyword("units", units)
    return images.image(im.name()).unit()


def spectral_defaults(im):
    spectral = im.coordinates().dict()["spectral2"]
    return spectral["crpix"].tolist(), spectral["restfreq"], spectral["restfreqs"].tolist()


IMAGE_CLAIMS = [
    ("the coordinates are not subscriptable", lambda im: im.coordinates()["direction"],
     Refused(TypeError, "is not subscriptable")),
    ("nor by the record's name", lambda im: im.coordinates()["direction0"], Refused(TypeError, "is not subscriptable")),
    ("their dict is", lambda im: im.coordinates().dict()["direction0"]["axes"], ["Right Ascension", "Declination"]),
    ("shape() is a tuple", lambda im: im.shape(), (4, 3, 8, 10)),
    ("the default spectral axis has reference pixel 1 and rest frequency 0", spectral_defaults,
     ([1.0], 0.0, [0.0])),
    ("unit() of an image without one", lambda im: im.unit(), "''"),
    ("unit() is quoted", lambda im: with_units(im, "Jy/beam"), "'Jy/beam'"),
]


@pytest.mark.parametrize("label, claim, outcome", IMAGE_CLAIMS, ids=ids(IMAGE_CLAIMS))
def test_the_image_differences_it_lists_hold(tmp_path, label, claim, outcome):
    # Frequency, Stokes, declination, right ascension: casacore's default
    # coordinates for four axes.
    holds(claim, outcome, images.image(str(tmp_path / "x.im"), shape=[4, 3, 8, 10]))


def rows_of(t, statement, tables=None):
    r = vt.taql(statement, [t] if tables is None else tables)
    return [list(r.getcol(c)) if isinstance(r.getcol(c), list) else r.getcol(c).tolist() for c in r.colnames()]


def swap(t):
    vt.taql("UPDATE $1 SET ANTENNA1 = ANTENNA2, ANTENNA2 = ANTENNA1", [t])
    return t.getcol("ANTENNA1").tolist(), t.getcol("ANTENNA2").tolist()


def first_element(t):
    t.putcell("DATA", 0, np.full((8, 2), 3 - 4j, np.complex64))
    return rows_of(t, "CALC flatten(DATA)[0] FROM $1")


def complex_views(t):
    data = t.getcol("DATA").astype(np.complex128)
    want = {"real": data.real, "imag": data.imag, "phase": np.angle(data), "amplitude": np.abs(data),
            "conj": np.stack([data.real, -data.imag], axis=-1)}
    got = {f: vt.taql(f"SELECT {f}(DATA) AS v FROM $1", [t]).getcol("v") for f in [*want, "norm"]}
    return ({f: (v.dtype.name, v.shape) for f, v in got.items()},
            [f for f in want if not np.allclose(got[f], want[f], rtol=1e-6, atol=1e-6)])


def with_columns_t_and_f(t):
    t.addcols(vt.maketabdesc([vt.makescacoldesc("F", True), vt.makescacoldesc("T", False)]))
    t.putcol("F", np.arange(30) % 3 == 0)
    return [t.query(q).nrows() for q in ("FLAG_ROW = F", "F", "T")]


def into(t):
    out = beside(t, "sel.tab")
    vt.taql(f"SELECT ANTENNA1 INTO {out} FROM $1 WHERE ANTENNA2 = 3", [t])
    with vt.table(out, readonly=True) as r:
        return r.colnames(), r.getcol("ANTENNA1").tolist()


def ending_with(t, clause):
    out = beside(t, "sel.tab")
    try:
        vt.taql(f"SELECT ANTENNA1 FROM $1 {clause} {out}", [t])
    finally:
        assert not os.path.exists(out)


TAQL_CLAIMS = [
    ("a backslash in LIKE makes the next character literal",
     lambda t: rows_of(t, r"CALC 'a%c' LIKE 'a\%c', 'abc' LIKE 'a\%c', 'abc' LIKE 'a%c' FROM $1"),
     [[True], [False], [True]]),
    ("LIMIT 0 selects no rows", lambda t: vt.taql("SELECT * FROM $1 LIMIT 0", [t]).nrows(), 0),
    ("UPDATE evaluates on the table as it was: SET a = b, b = a swaps", swap, (ANTENNA2, ANTENNA1)),
    ("flatten(DATA)[0] of a complex cell is the pair (real, imaginary)", first_element, [[[3.0, -4.0]]]),
    ("one index into a cell of two axes is refused", lambda t: vt.taql("CALC DATA[0] FROM $1", [t]),
     Refused(RuntimeError, "has no [i, j]")),
    ("complex results are Double arrays with a last axis of 2, and the complex functions take complex cells",
     complex_views,
     ({**{f: ("float64", (30, 8, 2)) for f in ("real", "imag", "phase", "amplitude", "norm")},
       "conj": ("float64", (30, 8, 2, 2))}, [])),
    ("arithmetic on complex cells is refused", lambda t: vt.taql("CALC DATA * 2 FROM $1", [t]),
     Refused(RuntimeError, "not numeric")),
    ("the boolean literals are TRUE and FALSE",
     lambda t: [t.query(q).nrows() for q in ("FLAG_ROW = FALSE", "FLAG_ROW = TRUE", "TRUE", "FALSE")], [30, 0, 30, 0]),
    ("F is a column name", lambda t: t.query("FLAG_ROW = F"), Refused(RuntimeError, "`F` of table does not exist")),
    ("T and F are the columns of that name", with_columns_t_and_f, [20, 10, 0]),
    ("$2 stands for the second table given",
     lambda t: vt.taql("SELECT * FROM $2 WHERE ANTENNA1 = 1", [t, t.query("ANTENNA2 = 3")]).nrows(), 5),
    ("$name is a parse error", lambda t: vt.taql("SELECT * FROM $t", [t]),
     Refused(RuntimeError, "parse error: invalid table reference $t")),
    ("a SELECT without a column list is a parse error",
     lambda t: vt.taql("SELECT FROM $1 WHERE ANTENNA1 = 1", [t]), Refused(RuntimeError, "parse error")),
    ("SELECT * takes every column",
     lambda t: columns_and_rows(vt.taql("SELECT * FROM $1 WHERE ANTENNA1 = 1", [t])) == (t.colnames(), 10), True),
    ("there is no GIVING", lambda t: ending_with(t, "GIVING"), Refused(RuntimeError, "parse error")),
    ("nor an INTO at the end", lambda t: ending_with(t, "INTO"), Refused(RuntimeError, "parse error")),
    ("SELECT columns INTO path FROM ... writes a result table", into, (["ANTENNA1"], [0, 1, 2] * 5)),
    ("CALC evaluates once, on the first row", lambda t: rows_of(t, "CALC rowid() FROM $1"), [[0]]),
    ("SUBSTR's third argument is the end position, and a start past the end takes the last character",
     lambda t: rows_of(t, "CALC SUBSTR('hello', 1, 3), SUBSTR('hello', 10) FROM $1"), [["ell"], ["o"]]),
    ("TRUE is the integer 1",
     lambda t: vt.taql("SELECT TRUE AS x FROM $1", [t]).getcoldesc("x")["valueType"], "int64"),
    ("a doubled quote in a text, and characters counted",
     lambda t: rows_of(t, "CALC 'it''s', strlength('\u00e9') FROM $1"), [["it's"], [1]]),
    ("a subquery in IN is in brackets",
     lambda t: t.query("ANTENNA1 IN ([SELECT ANTENNA2 FROM $1])").nrows(), 15),
    *[(f"refused: {q}", lambda t, q=q: vt.taql(q, [t]), Refused(RuntimeError, "")) for q in (
        "SELECT ANTENNA1 FROM $1 WHERE ANTENNA1 IN (SELECT ANTENNA2 FROM $1)",
        "SELECT ANTENNA1 AS a FROM $1 ORDERBY a",
        "SELECT gmax(ANTENNA1 + 1) FROM $1 GROUPBY ANTENNA2",
        "SELECT * FROM (SELECT * FROM $1)",
        "SELECT * FROM $1 WHERE ANTENNA1 BETWEEN 0 AND 1",
        "SELECT DATA[0:2] FROM $1",
        "SELECT * FROM $1 WHERE 'a' ~ p/a*/",
        "SELECT * FROM $1 WHERE 'a' ~ m/a*/",
        "SELECT 3 m FROM $1",
        "CALC near(1.0, 1.0) FROM $1",
    )],
    ("a date is no literal", lambda t: rows_of(t, "CALC 2020/01/01 FROM $1"), [[2020]]),
]


@pytest.mark.parametrize("label, claim, outcome", TAQL_CLAIMS, ids=ids(TAQL_CLAIMS))
def test_the_taql_dialect_it_lists_holds(ms, label, claim, outcome):
    holds(claim, outcome, ms)
