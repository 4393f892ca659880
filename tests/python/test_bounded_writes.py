"""Writes to big tables through bounded paths: columns added to a table with
rows (their files made a few buckets or tiles at a time, the data managers
that do not take them left as they are), with the cells read back as the
value path lays them out."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import IMPORT_DIRS
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

ROWS = 97  # not a whole number of buckets or tiles


def base_table(path, rows=ROWS):
    desc = maketabdesc([
        makescacoldesc("TIME", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ism"),
        makescacoldesc("ANT", 0),
        makescacoldesc("FLAG_ROW", False),
        makearrcoldesc("UVW", 0.0, shape=[3]),
        makearrcoldesc("DATA", 0j, shape=[5, 4], valuetype="complex"),
    ])
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"],
                     "SPEC": {"DEFAULTTILESHAPE": [4, 3, 8]}}}
    t = table(str(path), desc, nrow=rows, dminfo=dminfo)
    rng = np.random.default_rng(3)
    cols = {"TIME": np.arange(rows) // 4 * 10.0, "ANT": rng.integers(0, 30, rows).astype(np.int32),
            "FLAG_ROW": rng.random(rows) < 0.3, "UVW": rng.standard_normal((rows, 3)),
            "DATA": (rng.standard_normal((rows, 5, 4)) + 1j * rng.standard_normal((rows, 5, 4))).astype(np.complex64)}
    for name, v in cols.items():
        t.putcol(name, v)
    t.close()
    return cols


def tiled(kind, tile):
    return lambda name: {"TYPE": kind, "NAME": f"T{name}", "SPEC": {"DEFAULTTILESHAPE": tile}}


# (description of the new column, dminfo maker or None, the cell every row reads)
ADDED = {
    "ssm double": (makescacoldesc("NEWD", 0.0), None, 0.0),
    "ssm bool": (makescacoldesc("NEWB", False), None, False),
    "ssm int64": (makescacoldesc("NEWL", 0, valuetype="int64"), None, 0),
    "ssm complex array": (makearrcoldesc("NEWC", 0j, shape=[4, 3], valuetype="complex"), None,
                          np.zeros((4, 3), np.complex64)),
    "ssm fixed bool array": (makearrcoldesc("NEWF", False, shape=[5], options=4), None, np.zeros(5, bool)),
    "ssm direct bool array": (makearrcoldesc("NEWG", False, shape=[7], options=5), None, np.zeros(7, bool)),
    "ssm direct float array": (makearrcoldesc("NEWH", 0.0, shape=[2, 3], valuetype="float", options=5), None,
                               np.zeros((2, 3), np.float32)),
    "ism int": (makescacoldesc("NEWI", 0, datamanagertype="IncrementalStMan", datamanagergroup="ism"), None, 0),
    "tiled shape float": (makearrcoldesc("NEWT", 0.0, shape=[3, 4], valuetype="float"),
                          tiled("TiledShapeStMan", [4, 3, 5]), np.zeros((3, 4), np.float32)),
    "tiled column bool": (makearrcoldesc("NEWTB", False, shape=[6, 2]),
                          tiled("TiledColumnStMan", [2, 6, 16]), np.zeros((6, 2), bool)),
}


def column_values(default, rows=ROWS):
    """Distinct cells of the default's type and shape for every row."""
    like = np.asarray(default)
    k = np.arange(rows * max(like.size, 1)).reshape((rows, *like.shape))
    if like.dtype == bool:
        return k % 3 == 1
    if np.iscomplexobj(like):
        return (k + 1j * (k + 0.5)).astype(like.dtype)
    return k.astype(like.dtype)


@pytest.mark.parametrize("case", sorted(ADDED))
@pytest.mark.parametrize("put", ["defaults", "with-puts", "with-putcol"])
def test_addcols_keeps_every_cell(tmp_path, case, put):
    path = tmp_path / "t.tab"
    cols = base_table(path)
    desc, dminfo, default = ADDED[case]
    name = desc["name"]
    # A new StandardStMan column joins its data manager in place, also with
    # cells put before the flush; the tiled data manager of DATA takes no part.
    kept = [p for p in path.iterdir() if "_TSM" in p.name or (case.startswith("ssm") and p.name.startswith("table.f"))]
    data_ino = {p.name: p.stat().st_ino for p in kept}
    t = table(str(path), readonly=False, ack=False)
    t.addcols(desc, dminfo=dminfo(name) if dminfo else None)
    want = np.array([default] * ROWS)
    if put == "with-putcol":
        want = column_values(default)
        t.putcol(name, want)
    elif put == "with-puts":
        # Cells put before the flush lie over the defaults.
        for r in (0, 31, 32, ROWS - 1):
            cell = np.ones_like(np.asarray(default)) if np.ndim(default) else type(default)(1)
            t.putcell(name, r, cell)
            want[r] = cell
    t.flush()
    t.close()

    t = table(str(path), ack=False)
    got = t.getcol(name)
    assert got.shape == want.shape and np.array_equal(got, want)
    for column, values in cols.items():
        assert np.array_equal(t.getcol(column), values), column
    t.close()
    for p, ino in data_ino.items():
        assert (path / p).stat().st_ino == ino, p



# Cells of 64 KiB: the records of one column go out in several runs.
BIG_CELLS = (makearrcoldesc("NEWBIG", 0.0, shape=[128, 64]), None, np.zeros((128, 64)))


@pytest.mark.parametrize("case", sorted(c for c in ADDED if c.startswith("ssm")) + ["big cells"])
def test_columns_put_before_their_first_flush_are_laid_as_a_patch_lays_them(tmp_path, case):
    """A new StandardStMan column with runs of cells (and a few more cells
    put one by one, over the column and beside it) put before the flush
    leaves the same file bytes as the same puts made after the column's
    first flush; the rows between the runs keep the default."""
    desc, _, default = BIG_CELLS if case == "big cells" else ADDED[case]
    name = desc["name"]
    values = column_values(default)
    want = np.array([default] * ROWS)
    for first, end in ((3, 40), (60, 90)):
        want[first:end] = values[first:end]
    want[5] = values[6]
    got = {}
    for way in ("before", "after"):
        path = tmp_path / way
        base_table(path)
        t = table(str(path), readonly=False, ack=False)
        t.addcols(desc)
        if way == "after":
            t.flush()
        for first, end in ((3, 40), (60, 90)):
            t.putcol(name, values[first:end], startrow=first, nrow=end - first)
        t.putcell(name, 5, values[6])
        t.putcell("ANT", 7, 1234)
        t.close()
        got[way] = {p.name: p.read_bytes() for p in path.iterdir() if p.name.startswith("table.f")}
        t = table(str(path), ack=False)
        assert np.array_equal(t.getcol(name), want)
        assert t.getcell("ANT", 7) == 1234
        t.close()
    assert got["before"].keys() == got["after"].keys()
    for f in got["before"]:
        assert got["before"][f] == got["after"][f], f


def test_array_file_columns_added_in_place_match_a_rewrite(tmp_path):
    """Columns whose cells the StandardStMan keeps in its array file (one
    with a shape but no fixed shape, one without a shape) join it in place,
    and the array file holds the same bytes as when a removed row makes the
    flush rewrite the data manager: a record of zeros per row in row order
    for the shaped column, none for the other, whose cells stay undefined."""
    rows = 23
    added = maketabdesc([makearrcoldesc("U", 0.0),
                         makearrcoldesc("C", 0j, shape=[3, 2], valuetype="complex")])
    got = {}
    for way in ("in place", "rewrite"):
        path = tmp_path / way.replace(" ", "_")
        t = table(str(path), maketabdesc([makescacoldesc("A", 0)]), nrow=rows)
        t.putcol("A", np.arange(rows, dtype=np.int32))
        t.close()
        ino = (path / "table.f0").stat().st_ino
        t = table(str(path), readonly=False, ack=False)
        t.addcols(added)
        if way == "rewrite":
            # A removed row: the data manager is laid out again.
            t.removerows([rows - 1])
            t.addrows(1)
            t.putcell("A", rows - 1, rows - 1)
        t.flush()
        t.close()
        if way == "in place":
            assert (path / "table.f0").stat().st_ino == ino
        t = table(str(path), ack=False)
        got[way] = ((path / "table.f0i").read_bytes(), [t.getcell("U", r) for r in range(rows)],
                    t.getcol("C"), t.getcol("A"))
        t.close()
    array_file, u, c, a = got["in place"]
    assert len(array_file) == 16 + rows * (4 + 8 + 6 * 8)
    assert array_file == got["rewrite"][0]
    assert u == got["rewrite"][1] == [None] * rows
    assert c.shape == (rows, 3, 2) and np.array_equal(c, got["rewrite"][2]) and not c.any()
    assert np.array_equal(a, np.arange(rows))



def slice_table(path, rows, column, dminfo=None):
    t = table(str(path), maketabdesc([column]), nrow=rows, dminfo=dminfo)
    name = column["name"]
    shape = tuple(column["desc"]["shape"])
    rng = np.random.default_rng(11)
    if column["desc"]["valueType"] == "boolean":
        values = rng.random((rows, *shape)) < 0.5
    else:
        dtype = {"complex": np.complex64, "double": np.float64, "int": np.int32, "float": np.float32}[
            column["desc"]["valueType"]]
        values = (rng.standard_normal((rows, *shape)) * 100).astype(dtype)
    t.putcol(name, values)
    t.close()
    return values


# (column, dminfo, blc, trc): tiles that cut the cells, slices across their edges
SLICED = {
    "tiled shape, tile cuts the cell": (
        makearrcoldesc("D", 0j, shape=[7, 4], valuetype="complex"),
        {"*1": {"TYPE": "TiledShapeStMan", "NAME": "T", "COLUMNS": ["D"], "SPEC": {"DEFAULTTILESHAPE": [3, 2, 5]}}},
        [1, 2], [5, 3]),
    "tiled column, one axis": (
        makearrcoldesc("D", 0.0, shape=[6, 5]),
        {"*1": {"TYPE": "TiledColumnStMan", "NAME": "T", "COLUMNS": ["D"], "SPEC": {"DEFAULTTILESHAPE": [5, 6, 4]}}},
        [2, 0], [2, 4]),
    "tiled bool": (
        makearrcoldesc("D", False, shape=[9, 2]),
        {"*1": {"TYPE": "TiledShapeStMan", "NAME": "T", "COLUMNS": ["D"], "SPEC": {"DEFAULTTILESHAPE": [2, 4, 7]}}},
        [3, 1], [8, 1]),
    "ssm fixed shape": (makearrcoldesc("D", 0, shape=[3, 4], options=4), None, [0, 1], [2, 2]),
    "ssm direct": (makearrcoldesc("D", 0.0, shape=[2, 3, 2], valuetype="float", options=5), None,
                   [1, 0, 1], [1, 2, 1]),
}


@pytest.mark.parametrize("case", sorted(SLICED))
@pytest.mark.parametrize("start,nrow", [(0, -1), (13, 41)])
@pytest.mark.parametrize("put_first", [False, True], ids=["stored", "pending-cell"])
def test_putcolslice_puts_the_slice_and_keeps_the_rest(tmp_path, case, start, nrow, put_first):
    column, dminfo, blc, trc = SLICED[case]
    rows = 77
    values = slice_table(tmp_path / "t.tab", rows, column, dminfo)
    count = rows - start if nrow < 0 else nrow
    box = tuple(slice(b, e + 1) for b, e in zip(blc, trc))
    part = np.ones((count,) + tuple(e - b + 1 for b, e in zip(blc, trc)), values.dtype)
    if values.dtype != bool:
        part = (np.arange(part.size).reshape(part.shape) + 3).astype(values.dtype)
    t = table(str(tmp_path / "t.tab"), readonly=False, ack=False)
    want = values.copy()
    if put_first:
        # A cell put earlier and still pending is the one the slice lands in.
        pending = np.zeros_like(values[0])
        t.putcell("D", start + 1, pending)
        want[start + 1] = pending
    want[(slice(start, start + count),) + box] = part
    t.putcolslice("D", part, blc, trc, startrow=start, nrow=nrow)
    assert np.array_equal(t.getcol("D"), want)
    t.close()
    assert np.array_equal(table(str(tmp_path / "t.tab"), ack=False).getcol("D"), want)


def test_putcolslice_over_many_blocks(tmp_path):
    """A slice over more rows than the put holds at once (blocks of rows,
    the buffer written out on the way) lands on every row, from a start
    that is no block or tile boundary."""
    rows = 40_000
    column = makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex")
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "T", "COLUMNS": ["DATA"],
                     "SPEC": {"DEFAULTTILESHAPE": [4, 64, 64]}}}
    values = slice_table(tmp_path / "t.tab", rows, column, dminfo)
    start = 1001
    part = np.full((rows - start, 11, 4), 1 + 2j, np.complex64)
    part[:, 0, 0] = np.arange(rows - start)
    t = table(str(tmp_path / "t.tab"), readonly=False, ack=False)
    t.putcolslice("DATA", part, [10, 0], [20, 3], startrow=start)
    t.close()
    want = values
    want[start:, 10:21, :] = part
    assert np.array_equal(table(str(tmp_path / "t.tab"), ack=False).getcol("DATA"), want)


def test_indirect_cells_rewritten_in_place_past_what_is_kept_in_memory(tmp_path):
    """A putcol over an indirect array column whose records (beside those
    of a second column) span more than the patch keeps in memory rewrites
    every record in place: the array file keeps its size and every cell of
    both columns reads back."""
    rows, shape = 300, (128, 256)  # 256 KiB records, 75 MiB in all
    path = tmp_path / "big.tab"
    t = table(str(path), maketabdesc([makearrcoldesc("BIG", 0.0, shape=list(shape)),
                                      makearrcoldesc("SMALL", 0, shape=[3])]), nrow=rows, ack=False)
    small = np.arange(rows * 3, dtype=np.int32).reshape(rows, 3)
    t.putcol("BIG", np.zeros((rows, *shape)))
    t.putcol("SMALL", small)
    t.close()
    size = (path / "table.f0i").stat().st_size
    big = np.arange(rows * shape[0] * shape[1], dtype=np.float64).reshape(rows, *shape)
    t = table(str(path), readonly=False, ack=False)
    t.putcol("BIG", big)
    t.close()
    assert (path / "table.f0i").stat().st_size == size
    t = table(str(path), ack=False)
    assert np.array_equal(t.getcol("BIG"), big)
    assert np.array_equal(t.getcol("SMALL"), small)
    t.close()


# A whole column of an added column put before the flush, and what follows
# before the close: (edit before the put, edit after it), each given the
# table, the column's name and its values.
PLACED_PUTS = {
    "nothing else": (None, None),
    "read back": (None, lambda t, n, v: np.testing.assert_array_equal(t.getcol(n), v)),
    "a cell put over it": (None, lambda t, n, v: t.putcell(n, 5, v[9])),
    "a run put over it": (None, lambda t, n, v: t.putcol(n, v[:10], startrow=200, nrow=10)),
    "put again": (None, lambda t, n, v: t.putcol(n, v[::-1].copy())),
    "rows added": (None, lambda t, n, v: t.addrows(3)),
    "another column added and put": (None, lambda t, n, v: (t.addcols(makescacoldesc("Q", 0.0)),
                                                            t.putcol("Q", np.arange(t.nrows(), dtype=float)))),
    "the column removed": (None, lambda t, n, v: t.removecols([n])),
    "a column added before it removed": (lambda t: t.addcols(makescacoldesc("A", 0)),
                                         lambda t, n, v: t.removecols(["A"])),
    "unlocked": (None, lambda t, n, v: t.unlock()),
}

# (the added column, the file its cells go into, its default cell, the rows
# that make the put long enough to be placed)
PLACED_COLUMNS = {
    "array file": (makearrcoldesc("P", 0j, shape=[64, 4], valuetype="complex"), "table.f1i",
                   np.zeros((64, 4), np.complex64), 400),
    "buckets": (makearrcoldesc("P", 0.0, shape=[4, 4], valuetype="float", options=5), "table.f1",
                np.zeros((4, 4), np.float32), 4100),
}


@pytest.mark.parametrize("column", sorted(PLACED_COLUMNS))
@pytest.mark.parametrize("case", list(PLACED_PUTS))
def test_a_whole_put_of_an_added_column_goes_to_its_place_at_once(tmp_path, column, case):
    """A putcol of every row of a column added in place (hundreds of kB)
    goes at once where the flush lays its cells, past what the files name:
    the stored files read as before until the flush, and whatever follows
    the put, the table ends byte for byte as with the same cells put in two
    halves, which wait in the buffer."""
    desc, cells_file, default, rows = PLACED_COLUMNS[column]
    before, after = PLACED_PUTS[case]
    values = column_values(default, rows)
    got = {}
    for way in ("whole", "halves"):
        path = tmp_path / way
        cols = base_table(path, rows)
        stored = {p.name: p.read_bytes() for p in path.iterdir() if p.name.startswith("table.")}
        t = table(str(path), readonly=False, ack=False)
        if before:
            before(t)
        t.addcols(desc)
        if way == "whole":
            t.putcol("P", values)
        else:
            t.putcol("P", values[:rows // 2], startrow=0, nrow=rows // 2)
            t.putcol("P", values[rows // 2:], startrow=rows // 2, nrow=rows - rows // 2)
        grown = (path / cells_file).stat().st_size > len(stored[cells_file])
        assert grown == (way == "whole")
        assert (path / "table.dat").read_bytes() == stored["table.dat"]
        if after:
            after(t, "P", values)
        t.close()
        got[way] = {p.name: p.read_bytes() for p in path.iterdir() if p.name.startswith("table.f") or p.name == "table.dat"}
        t = table(str(path), ack=False)
        for name, v in cols.items():
            assert np.array_equal(t.getcol(name, 0, rows), v), name
        got[way]["P"] = t.getcol("P").tobytes() if "P" in t.colnames() else None
        t.close()
    assert got["whole"].keys() == got["halves"].keys()
    for name in got["whole"]:
        assert got["whole"][name] == got["halves"][name], name
    if case == "nothing else":
        assert got["whole"]["P"] == values.tobytes()


@pytest.mark.parametrize("together", [True, False], ids=["one addcols", "two addcols"])
def test_two_added_array_file_columns_put_whole_before_one_flush(tmp_path, together):
    """The second column's cells lengthen the array file past what a plan
    made at the first put counts on: both columns must survive the flush."""
    desc = PLACED_COLUMNS["array file"][0]
    rows = PLACED_COLUMNS["array file"][3]
    path = tmp_path / "t"
    base_table(path, rows)
    p = column_values(np.zeros((64, 4), np.complex64), rows)
    q = p[::-1].copy()
    t = table(str(path), readonly=False, ack=False)
    second = dict(desc, name="Q")
    if together:
        t.addcols(maketabdesc([desc, second]))
        t.putcol("P", p)
        t.putcol("Q", q)
    else:
        t.addcols(desc)
        t.putcol("P", p)
        t.addcols(second)
        t.putcol("Q", q)
    t.flush()
    t.close()
    t = table(str(path), ack=False)
    assert np.array_equal(t.getcol("P"), p) and np.array_equal(t.getcol("Q"), q)
    t.close()


@pytest.mark.parametrize("column", sorted(PLACED_COLUMNS))
def test_a_flush_that_fails_after_naming_placed_cells_keeps_them(tmp_path, column):
    """A whole put of an added column placed past the files' ends, then a
    flush that writes the data manager's header and fails at table.dat
    (written in place, as another process holds the table open): the
    header names the placed cells, so they stay in the file; the stored
    columns read on, and the flush at the close writes the column."""
    desc, _, default, rows = PLACED_COLUMNS[column]
    values = column_values(default, rows)
    path = tmp_path / "t"
    cols = base_table(path, rows)
    other = subprocess.Popen(
        [sys.executable, "-c", f"import sys; sys.path[:0] = {IMPORT_DIRS!r}; from vornakel.tables import table; "
         "t = table(sys.argv[1], ack=False); t.getcol('ANT'); t.unlock(); print(1, flush=True); sys.stdin.readline()",
         str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "1"
        t = table(str(path), readonly=False, ack=False)
        t.addcols(desc)
        t.putcol("P", values)
        # table.dat as a link: the write in place refuses it.
        os.rename(path / "table.dat", path / "table.dat.real")
        os.symlink("table.dat.real", path / "table.dat")
        with pytest.raises(Exception):
            t.flush()
        os.unlink(path / "table.dat")
        os.rename(path / "table.dat.real", path / "table.dat")
        check = table(str(path), ack=False)
        for name, v in cols.items():
            assert np.array_equal(check.getcol(name, 0, rows), v), name
        check.close()
    finally:
        other.communicate("\n")
    t.close()
    t = table(str(path), ack=False)
    for name, v in cols.items():
        assert np.array_equal(t.getcol(name, 0, rows), v), name
    assert np.array_equal(t.getcol("P"), values)
