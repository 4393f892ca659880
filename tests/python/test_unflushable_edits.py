"""Edits that no flush could ever write are refused when they are made, with
a RuntimeError naming the table, the column or data manager and why, and
nothing of them is buffered; every other edit is taken and written. The
tables are copies of ism_scalars.tab (one IncrementalStMan data manager,
with a String column s) and tiledcellstman.tab (a TiledCellStMan column DATA
whose rows hold cells of shapes (3, 5) and (4, 5) in turn)."""
import os

import numpy as np
import pytest

from table_support import needs_fixtures, writable_copy
from vornakel.tables import makescacoldesc, maketabdesc, table, tablecopy, taql
from write_support import fresh

pytestmark = needs_fixtures

ISM = "ism_scalars.tab"
CELL = "tiledcellstman.tab"
PINNED_ISM = "IncrementalStMan data manager GIncrementalStMan, and vornakel can neither read nor write"
IN_PLACE = "vornakel writes TiledCellStMan cells only in place, each at the shape its row holds"


def files(path):
    return {p: (path / p).read_bytes() for p in os.listdir(path) if p.startswith("table.") and p != "table.lock"}


def state(t):
    """What a handle shows of the table's shape and first cell."""
    return t.nrows(), t.colnames(), np.asarray(t.getcell(t.colnames()[0], 0)).tolist()


def add_own(t):
    t.addcols(maketabdesc(makescacoldesc("x", 0)))


def add_to_ism(t):
    t.addcols(maketabdesc(makescacoldesc("x", 0, datamanagertype="IncrementalStMan",
                                         datamanagergroup="GIncrementalStMan")))


def cells(shape, value, rows=None):
    return np.full(shape if rows is None else (rows, *shape), value, np.float32)


# fixture, what is done first (taken), the edit, words of its refusal
REFUSED = [
    (ISM, None, lambda t: t.putcell("i32", 0, 5), ["cannot put cells into column i32", PINNED_ISM, "String column s"]),
    (ISM, None, lambda t: t.putcell("s", 0, "text"), ["cannot put cells into column s"]),
    (ISM, None, lambda t: t.putcol("i32", np.arange(10, dtype=np.int32)), ["cannot put cells into column i32"]),
    (ISM, None, lambda t: t.putcol("f64", [1.5] * 10), ["cannot put cells into column f64"]),
    (ISM, None, lambda t: t.addrows(1), ["cannot add rows", "rewrite " + PINNED_ISM]),
    (ISM, None, lambda t: t.removerows([1]), ["cannot remove rows"]),
    (ISM, None, lambda t: t.removecols("i32"), ["cannot remove column i32"]),
    (ISM, None, add_to_ism, ["cannot add column x"]),
    (ISM, lambda t: (add_own(t), t.putcell("x", 3, 9)), lambda t: t.addrows(1), ["cannot add rows"]),
    (CELL, None, lambda t: t.putcell("DATA", 0, cells((2, 5), 1)),
     ["cannot put a cell of shape [2, 5] into row 0 of column DATA", "the row holds a cell of shape [3, 5]", IN_PLACE]),
    # The first row takes the cell; the second does not, and neither is stored.
    (CELL, None, lambda t: t.putcol("DATA", cells((3, 5), 1, rows=2), nrow=2),
     ["into row 1 of column DATA", "the row holds a cell of shape [4, 5]"]),
    (CELL, None, lambda t: t.putvarcol("DATA", {"r1": cells((3, 5), 1, 1), "r2": cells((3, 5), 1, 1)}),
     ["cannot put a cell of shape [3, 5] into row 1"]),
    (CELL, None, lambda t: t.addrows(2), ["cannot add rows", "TiledCellStMan data manager TSM (column DATA)", IN_PLACE]),
    (CELL, None, lambda t: t.removerows([0, 1]), ["cannot remove rows"]),
    (CELL, lambda t: t.putcell("DATA", 0, cells((3, 5), 7)), add_own,
     ["cannot add column x", "cells put into column DATA since the last flush wait to be written: flush them first"]),
    (CELL, add_own, lambda t: t.putcell("DATA", 0, cells((3, 5), 7)),
     ["cannot put cells into column DATA", "columns were added or removed since the last flush"]),
]


@pytest.mark.parametrize("fixture, first, edit, words", REFUSED)
def test_refused_edits_leave_nothing_buffered(tmp_path, fixture, first, edit, words):
    path = writable_copy(fixture, tmp_path / fixture)
    stored = files(path)
    t = table(str(path))
    if first:
        first(t)
    before = state(t)
    with pytest.raises(RuntimeError) as refused:
        edit(t)
    # Not the caller's value: a layout vornakel cannot write.
    assert type(refused.value) is RuntimeError
    message = str(refused.value)
    assert message.startswith(f"{path}: ") and message.endswith("; nothing was changed")
    for w in words:
        assert w in message
    # The handle goes on as it was, and what was taken before is written.
    assert state(t) == before
    t.close()
    if first:
        assert fresh(path, "(t.nrows(), t.colnames())") == before[:2]
    else:
        assert files(path) == stored


# fixture, the edits, what a fresh process reads then, and what it must read;
# `kept` names files that must keep their bytes.
ACCEPTED = [
    # Keywords go into table.dat alone.
    (ISM, lambda t: (t.putkeyword("k", 1), t.putcolkeyword("i32", "unit", "m")),
     "(t.getkeyword('k'), t.getcolkeywords('i32')['unit'])", (1, "m"), ["table.f0"]),
    # A column of a data manager of its own, with cells, beside it.
    (ISM, lambda t: (add_own(t), t.putcell("x", 3, 9)), "(t.getcell('x', 3), t.getcell('x', 2))", (9, 0),
     ["table.f0"]),
    # Without its String column it is laid out anew as any data manager.
    (ISM, lambda t: (t.removecols("s"), t.putcell("i32", 0, 77), t.addrows(2)),
     "(t.nrows(), 's' in t.colnames(), t.getcell('i32', 0))", (12, False, 77), []),
    (ISM, lambda t: t.removecols(["i32", "s"]), "t.colnames()",
     ["b", "u8", "i16", "u32", "i64", "f32", "f64", "c64", "c128"], []),
    # Cells of the row's shape go in place.
    (CELL, lambda t: (t.putcell("DATA", 0, cells((3, 5), 7)), t.putcell("DATA", 1, cells((4, 5), 8))),
     "(t.getcell('DATA', 0).tolist(), t.getcell('DATA', 1).tolist())",
     (cells((3, 5), 7).tolist(), cells((4, 5), 8).tolist()), []),
    (CELL, lambda t: t.putvarcol("DATA", {"r1": cells((3, 5), 1, 1), "r2": cells((4, 5), 2, 1)}, startrow=4),
     "(float(t.getcell('DATA', 4).sum()), float(t.getcell('DATA', 5).sum()))", (15.0, 40.0), []),
    (CELL, lambda t: t.putcolslice("DATA", cells((1, 2), 9, rows=2), [0, 0], [0, 1], 2, 2),
     "(t.getcell('DATA', 2)[0, :3].tolist(), t.getcell('DATA', 3)[0, :3].tolist())", None, []),
    # A column beside it, and its cells once the column is flushed.
    (CELL, lambda t: (add_own(t), t.flush(), t.putcell("DATA", 0, cells((3, 5), 7)), t.putcell("x", 0, 5)),
     "(float(t.getcell('DATA', 0).sum()), t.getcell('x', 0))", (105.0, 5), []),
    # Without the TiledCellStMan column the table is laid out anew.
    (CELL, lambda t: (add_own(t), t.removecols("DATA"), t.addrows(2)), "(t.colnames(), t.nrows())", (["x"], 52), []),
]


@pytest.mark.parametrize("fixture, edits, expr, want, kept", ACCEPTED)
def test_accepted_edits_are_written(tmp_path, fixture, edits, expr, want, kept):
    path = writable_copy(fixture, tmp_path / fixture)
    stored = files(path)
    t = table(str(path))
    if want is None:
        # Cells whose first three elements the slice sets to 9.
        want = tuple([9.0, 9.0, float(v)] for v in (t.getcell("DATA", 2)[0, 2], t.getcell("DATA", 3)[0, 2]))
    edits(t)
    t.close()
    assert fresh(path, expr) == want
    for name in kept:
        assert (path / name).read_bytes() == stored[name], name


@pytest.mark.parametrize("fixture, statement, words", [
    (ISM, "UPDATE $1 SET i32 = 5", ["cannot put cells into column i32", PINNED_ISM]),
    (ISM, "INSERT INTO $1 (i32) SELECT i32 FROM $1 LIMIT 1", ["cannot add rows"]),
    (ISM, "DELETE FROM $1 WHERE rownumber() == 1", ["cannot remove rows"]),
    (ISM, "ALTER TABLE $1 DROP COLUMN i32", ["cannot remove column i32"]),
    (CELL, "UPDATE $1 SET DATA = ARRAY(ARRAY(1., 2., 3., 4., 5.), ARRAY(1., 2., 3., 4., 5.)) WHERE rownumber() == 0",
     ["cannot put a cell of shape [2, 5] into row 0 of column DATA", IN_PLACE]),
    (CELL, "DELETE FROM $1 WHERE rownumber() == 0", ["cannot remove rows"]),
    (ISM, "ALTER TABLE $1 ADD COLUMN x I4", None),
    # A rename changes table.dat alone, whatever the data managers hold.
    (ISM, "ALTER TABLE $1 RENAME COLUMN i32 TO j32", None),
    (CELL, "ALTER TABLE $1 RENAME COLUMN DATA TO D", None),
    (ISM, "ALTER TABLE $1 DROP COLUMN s", None),
    (CELL, "UPDATE $1 SET DATA = DATA + 1", None),
])
def test_taql_edits(tmp_path, fixture, statement, words):
    path = writable_copy(fixture, tmp_path / fixture)
    stored = files(path)
    t = table(str(path))
    if words is None:
        taql(statement, tables=[t])
        t.close()
        assert files(path) != stored
        return
    with pytest.raises(RuntimeError) as refused:
        taql(statement, tables=[t])
    for w in words:
        assert w in str(refused.value)
    t.close()
    assert files(path) == stored


def test_cells_moved_to_another_data_manager_are_written(tmp_path):
    # A copy laid out anew after a dminfo record reads every cell of the
    # TiledCellStMan column and writes it with the data manager it names.
    copy = tmp_path / "copy.tab"
    tablecopy(str(writable_copy(CELL, tmp_path / CELL)), str(copy),
              dminfo={"*1": {"TYPE": "TiledShapeStMan", "NAME": "T", "SPEC": {}, "COLUMNS": ["DATA"]}})
    dminfo, shapes = fresh(copy, "(t.getdminfo()['*1']['TYPE'], [t.getcell('DATA', r).shape for r in range(4)])")
    assert dminfo == "TiledShapeStMan" and shapes == [(3, 5), (4, 5)] * 2
