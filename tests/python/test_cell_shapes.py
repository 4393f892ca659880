"""Cells of every shape a column's description allows: tiled columns that
hold cells of several shapes, cells never written (which stay undefined
through the rewrites), empty arrays, and the never-written cells of
fixed-shape String columns. Each is read back by a fresh process."""
import re

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makedminfo, makescacoldesc, maketabdesc, table, taql
from table_support import needs_fixtures, writable_copy
from write_support import fresh

pytestmark = needs_fixtures


def shapes(path, column, rows=None):
    """The shape of each cell (None for one that holds no array), read by a fresh process."""
    rows = "range(t.nrows())" if rows is None else repr(list(rows))
    return fresh(path, f"[None if t.getcell({column!r}, r) is None else tuple(t.getcell({column!r}, r).shape) "
                       f"for r in {rows}]")


def test_a_cell_of_another_shape_beside_other_edits(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    t = table(str(ms))
    stored = t.getcol("DATA")
    t.putcol("SCAN_NUMBER", np.full(t.nrows(), 7, np.int32))
    cell = (np.arange(9) + 1j).reshape(3, 3).astype(np.complex64)
    t.putcell("DATA", 0, cell)
    t.close()
    got = fresh(ms, "(t.getcol('SCAN_NUMBER').tolist(), t.getcell('DATA', 0), "
                    "[t.getcell('DATA', r) for r in range(1, t.nrows())], "
                    "t.getdminfo())")
    scans, first, rest, dminfo = got
    assert scans == [7] * 30
    assert first.shape == (3, 3) and np.array_equal(first, cell)
    assert all(np.array_equal(r, s) for r, s in zip(rest, stored[1:]))
    # The cell went to a hypercube of its own; the stored one keeps its
    # tiles (row 0's old place stays unused), as the format's writer does.
    data = next(d for d in dminfo.values() if "DATA" in d["COLUMNS"])
    cubes = sorted(tuple(c["CubeShape"]) for c in data["SPEC"]["HYPERCUBES"].values())
    assert cubes == [(2, 8, 30), (3, 3, 1)]


def test_a_tiled_column_added_and_given_one_cell(tmp_path):
    scalars = writable_copy("ssm_scalars.tab", tmp_path / "ssm_scalars.tab")
    t = table(str(scalars))
    t.putcell("i32", 0, 12345)
    desc = maketabdesc(makearrcoldesc("NEWT", 0.0, ndim=1, datamanagertype="TiledShapeStMan",
                                      datamanagergroup="NT"))
    t.addcols(desc, makedminfo(desc))
    t.putcell("NEWT", 1, np.ones(4))
    assert t.getcell("NEWT", 0) is None and t.getcell("NEWT", 1).tolist() == [1.0] * 4
    t.close()
    assert fresh(scalars, "t.getcell('i32', 0)") == 12345
    assert shapes(scalars, "NEWT") == [None, (4,)] + [None] * 8
    assert fresh(scalars, "t.getcell('NEWT', 1).tolist()") == [1.0] * 4
    # Cells put later into rows that hold none join the hypercube of their shape.
    t = table(str(scalars))
    t.putcell("NEWT", 5, np.full(4, 2.0))
    t.putcell("NEWT", 7, np.arange(3.0))
    t.close()
    assert shapes(scalars, "NEWT") == [None, (4,), None, None, None, (4,), None, (3,), None, None]
    assert fresh(scalars, "t.getcell('NEWT', 7).tolist()") == [0.0, 1.0, 2.0]


def test_cells_of_two_shapes_and_undefined_cells_in_one_tiled_column(tmp_path):
    path = writable_copy("tiledshapestman.tab", tmp_path / "t.tab")
    t = table(str(path))
    want = {r: t.getcell("DATA", r) for r in range(50)}
    small = np.full((2, 2), 3 - 1j, np.complex64)
    big = np.full((4, 16), 5j, np.complex64)
    t.putcell("DATA", 5, small)
    t.addrows(4)
    t.putcell("DATA", 51, big)
    t.putcell("DATA", 53, small * 2)
    want.update({5: small, 50: None, 51: big, 52: None, 53: small * 2})
    t.flush()
    got = fresh(path, "[t.getcell('DATA', r) for r in range(t.nrows())]")
    assert len(got) == 54
    for r, w in want.items():
        assert (got[r] is None) if w is None else (got[r].shape == w.shape and np.array_equal(got[r], w)), r
    # Rows added and left alone hold no cell in every column without a fixed shape.
    assert shapes(path, "FLAG", [50, 52]) == [None, None]
    t.close()


@pytest.mark.parametrize("edit", ["addrows", "insert", "removerows", "select into", "tablecopy"])
def test_undefined_cells_stay_undefined_through_rewrites(tmp_path, edit):
    path = writable_copy("tiledshapestman.tab", tmp_path / "t.tab")
    t = table(str(path))
    t.addrows(2)  # rows 50 and 51: no cell
    t.putcell("DATA", 51, np.ones((4, 8), np.complex64))
    t.flush()
    before = shapes(path, "DATA")
    assert before[50] is None and before[51] == (4, 8)
    target = path
    if edit == "addrows":
        t.addrows(2)
        want = before + [None, None]
    elif edit == "insert":
        taql("INSERT INTO $1 (FLAG) SELECT FLAG FROM $1 WHERE rowid() IN [0, 50]", [t])
        want = before + [None, None]
    elif edit == "removerows":
        t.removerows([0, 51])
        want = before[1:51]
    elif edit == "select into":
        target = tmp_path / "selected"
        taql(f"SELECT DATA, FLAG INTO {target} FROM $1 WHERE rowid() >= 48", [t])
        want = before[48:]
    else:
        target = tmp_path / "copied"
        t.copy(str(target), dminfo={"*1": {"TYPE": "TiledShapeStMan", "NAME": "X", "COLUMNS": ["DATA"],
                                           "SPEC": {"DEFAULTTILESHAPE": [4, 4, 16]}}})
        want = before
    t.close()
    assert shapes(target, "DATA") == want


def test_empty_arrays_are_cells_of_their_shape(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    t = table(str(ms))
    t.putcell("WEIGHT", 0, np.zeros(0, np.float32))
    t.putcell("SIGMA", 0, [])
    t.putcol("FLAG", np.zeros((3, 0, 4), bool), startrow=2, nrow=3)
    t.putvarcol("SIGMA", {"r1": np.zeros(0, np.float32), "r2": np.ones(2, np.float32)}, startrow=4)
    assert t.getcell("WEIGHT", 0).shape == (0,) and t.getcell("FLAG", 3).shape == (0, 4)
    t.close()
    got = fresh(ms, "[(t.getcell('WEIGHT', 0).shape, t.getcell('WEIGHT', 0).dtype.name),"
                    " t.getcell('SIGMA', 0).shape, [t.getcell('FLAG', r) is None or t.getcell('FLAG', r).shape"
                    " for r in range(1, 6)], t.getcell('SIGMA', 4).shape, t.getcell('SIGMA', 5).tolist(),"
                    " t.getcell('WEIGHT', 1)]")
    # The cells around them hold no array, as the MeasurementSet was written.
    assert got == [((0,), "float32"), (0,), [True, (0, 4), (0, 4), (0, 4), True], (0,), [1.0, 1.0], None]
    # A column of empty cells reads as one array with an empty axis.
    assert fresh(ms, "t.getcol('FLAG', 2, 3).shape") == (3, 0, 4)


def test_fixed_shape_string_cells_never_written_read_as_empty_texts(tmp_path):
    path = tmp_path / "s.tab"
    t = table(str(path), maketabdesc([makearrcoldesc("s2", "", shape=[2], options=4), makescacoldesc("i", 0)]),
              nrow=1)
    t.putcell("s2", 0, np.array(["a", "b"]))
    t.addrows(1)
    assert t.getcell("s2", 1) == ["", ""]
    t.close()
    assert fresh(path, "(t.getcell('s2', 1), t.getcol('s2'))") == (["", ""], {"shape": [2, 2],
                                                                               "array": ["a", "b", "", ""]})
    assert fresh(path, "t.query('i == 0').getcol('s2')") == {"shape": [2, 2], "array": ["a", "b", "", ""]}


def test_cells_that_can_never_be_stored_are_refused_at_the_put(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    t = table(str(ms))
    before = {c: t.getcol(c) for c in ("UVW", "SCAN_NUMBER", "ANTENNA1")}
    data = [t.getcell("DATA", r) for r in range(30)]
    in_data = "of column DATA, which holds complex arrays of 2 axes: "
    uvw = "of column UVW, which holds double arrays of shape [3]: "
    refused = [
        # The column's number of axes, fixed shape, element type; an axis of
        # length 0 that tiles cannot hold.
        (lambda: t.putcell("DATA", 3, np.ones(4, np.complex64)), ValueError,
         f"in row 3 {in_data}the cell would have shape [4]"),
        (lambda: t.putcol("DATA", np.ones((2, 8, 2, 1), np.complex64), startrow=5, nrow=2), ValueError,
         f"in rows 5 to 6 {in_data}row 5: the cell would have shape [8, 2, 1]"),
        (lambda: t.putcell("DATA", 4, np.zeros((0, 2), np.complex64)), ValueError,
         f"in row 4 {in_data}cell shape [0, 2] has an axis of length 0, which the column's tiled data manager "
         "(TiledShapeStMan) cannot hold"),
        (lambda: t.putvarcol("UVW", {"r1": np.ones(3), "r2": np.ones(4)}, startrow=10), ValueError,
         f"in rows 10 to 11 {uvw}row 11: the cell would have shape [4]"),
        (lambda: t.putcol("UVW", np.ones((30, 2))), ValueError, f"in rows 0 to 29 {uvw}row 0"),
        (lambda: t.putcol("SCAN_NUMBER", [1, 2, "x"], nrow=3), TypeError,
         "in rows 0 to 2 of column SCAN_NUMBER, which holds int scalars: row 2: the cell would be a value of type "
         "string"),
        (lambda: t.putcol("ANTENNA1", [1, 2, np.ones(2)], startrow=7, nrow=3), TypeError,
         "in rows 7 to 9 of column ANTENNA1, which holds int scalars: row 9"),
    ]
    for call, error, message in refused:
        with pytest.raises(error, match=re.escape(message)):
            call()
    # A statement is refused the same way, before it changes anything.
    with pytest.raises(RuntimeError, match=re.escape("column DATA: cell shape [3] does not match the column's 2 axes (row 0)")):
        taql("UPDATE $1 SET DATA = array(1.0, 2.0, 3.0) WHERE rowid() < 2", [t])
    # None of their cells was buffered: the table reads as before, and the
    # flush has nothing to write.
    for c, v in before.items():
        assert np.array_equal(t.getcol(c), v), c
    assert all(np.array_equal(t.getcell("DATA", r), data[r]) for r in range(30))
    # getvarcol's form of a cell, a leading row axis of extent 1, is taken:
    # the cell is stored with the column's axes.
    t.putvarcol("DATA", {"r1": np.full((1, 8, 2), 3j, np.complex64)}, startrow=6)
    t.close()
    assert fresh(ms, "t.getcol('SCAN_NUMBER').tolist()") == before["SCAN_NUMBER"].tolist()
    assert fresh(ms, "t.getcell('DATA', 6).shape") == (8, 2)
