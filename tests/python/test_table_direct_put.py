"""putcol of many rows of a NumPy array goes straight into the data files when
the stored layout allows it; the files and what every handle reads are those
of the same values put a few rows at a time through the edit buffer."""
import re
from pathlib import Path

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, tablecopy

ROWS = 9000
MID = (3001, 4500)  # starts and ends inside a bucket and a tile
SSM = dict(datamanagertype="StandardStMan", datamanagergroup="ssm")


def desc():
    return maketabdesc([
        makescacoldesc("i", 0, **SSM),
        makescacoldesc("d", 0.0, **SSM),
        makearrcoldesc("u", 0.0, shape=[3], **SSM),
        makearrcoldesc("v", 0.0, shape=[4], valuetype="float", options=5, **SSM),
        makearrcoldesc("c", 0j, shape=[6, 2], valuetype="complex", datamanagertype="TiledColumnStMan",
                       datamanagergroup="tc"),
        makearrcoldesc("f", 0.0, shape=[5], valuetype="float", datamanagertype="TiledColumnStMan",
                       datamanagergroup="tf"),
        makearrcoldesc("g", False, shape=[5, 3], datamanagertype="TiledColumnStMan", datamanagergroup="tg"),
    ])


def column_values(name, rows, seed):
    rng = np.random.default_rng(seed)
    return {
        "i": lambda: rng.integers(-1000, 1000, rows, dtype=np.int32),
        "d": lambda: rng.standard_normal(rows),
        "u": lambda: rng.standard_normal((rows, 3)),
        "v": lambda: rng.standard_normal((rows, 4)).astype(np.float32),
        "c": lambda: (rng.standard_normal((rows, 6, 2)) + 1j * rng.standard_normal((rows, 6, 2))).astype(np.complex64),
        "f": lambda: rng.standard_normal((rows, 5)).astype(np.float32),
        "g": lambda: rng.random((rows, 5, 3)) < 0.3,
    }[name]()


def files(path):
    return {p.name: p.read_bytes() for p in Path(path).iterdir() if p.is_file() and p.name != "table.lock"}


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    base = tmp_path_factory.mktemp("direct")
    table(str(base / "le"), desc(), nrow=ROWS).close()
    tablecopy(str(base / "le"), str(base / "be"), valuecopy=True, _endian="big")
    return base


def put_both_ways(templates, tmp_path, endian, name, whole, part):
    """Puts `whole` and then `part` at MID[0] once in one piece per put and
    once a few rows at a time (through the edit buffer); the files must
    agree, and every handle must read the values."""
    expected = np.array(whole)
    expected[MID[0]:MID[0] + MID[1]] = part
    paths = []
    for way in ("direct", "buffered"):
        path = tmp_path / way
        tablecopy(str(templates / endian), str(path), valuecopy=True)
        t = table(str(path), readonly=False)
        # A buffered cell in the range: the later put wins.
        t.putcell(name, MID[0] + 5, column_values(name, 1, 3)[0])
        step = ROWS if way == "direct" else 1000
        for start, values in ((0, whole), (MID[0], part)):
            for k in range(0, len(values), step):
                t.putcol(name, values[k:k + step], startrow=start + k)
        got = t.getcol(name)
        np.testing.assert_array_equal(got, expected.astype(got.dtype))
        t.close()
        paths.append(path)
    assert files(paths[0]) == files(paths[1])
    got = table(str(paths[0])).getcol(name)
    np.testing.assert_array_equal(got, expected.astype(got.dtype))


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("name", ["i", "d", "u", "v", "c", "f", "g"])
def test_direct_put_matches_the_buffered_put(templates, tmp_path, endian, name):
    put_both_ways(templates, tmp_path, endian, name, column_values(name, ROWS, 1), column_values(name, MID[1], 2))


# Values that need converting: another dtype, a strided view.
@pytest.mark.parametrize("name, make", [
    ("f", lambda v: v.astype(np.float64)),
    ("i", lambda v: v.astype(np.int64)),
    ("c", lambda v: np.ascontiguousarray(v.transpose(0, 2, 1)).transpose(0, 2, 1)),
    ("g", lambda v: v.astype(np.uint8) * 3),
])
def test_direct_put_converts_as_the_buffer_does(templates, tmp_path, name, make):
    put_both_ways(templates, tmp_path, "le", name, make(column_values(name, ROWS, 1)),
                  make(column_values(name, MID[1], 2)))


def test_direct_put_falls_back_after_row_and_column_changes(tmp_path):
    path = tmp_path / "t"
    table(str(path), desc(), nrow=ROWS).close()
    t = table(str(path), readonly=False)
    t.removerows([0])
    d = column_values("d", ROWS - 1, 1)
    t.putcol("d", d)
    np.testing.assert_array_equal(t.getcol("d"), d)
    t.addcols(makescacoldesc("extra", 0))
    c = column_values("c", ROWS - 1, 2)
    t.putcol("c", c)
    t.putcell("c", 7, c[0])
    c[7] = c[0]
    t.close()
    t = table(str(path))
    np.testing.assert_array_equal(t.getcol("d"), d)
    np.testing.assert_array_equal(t.getcol("c"), c)


def test_a_large_put_is_refused_as_a_small_one(tmp_path):
    table(str(tmp_path / "t"), desc(), nrow=ROWS).close()
    before = files(tmp_path / "t")
    ro = table(str(tmp_path / "t"), readonly=True)
    rw = table(str(tmp_path / "t"), readonly=False)
    for rows in (10, ROWS):
        with pytest.raises(ValueError, match="^" + re.escape(f"table {ro.name()} is not writable: it was opened read-only") + "$"):
            ro.putcol("i", np.zeros(rows, np.int32))
        with pytest.raises(ValueError, match=re.escape("does not match column c fixed shape [6, 2]")):
            rw.putcol("c", np.zeros((rows, 2, 6), np.complex64))
    rw.close()
    assert files(tmp_path / "t") == before
