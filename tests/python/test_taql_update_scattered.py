"""TaQL UPDATE of scalar columns at scattered rows: the cells land where a
putcol of the same values puts them, byte for byte, in either byte order,
and the sync record announces the change as a cell write does."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import IMPORT_DIRS
from shared_support import read_sync
from vornakel.tables import makescacoldesc, maketabdesc, table, tablecopy, taql

ROWS = 3000
# Small buckets: the rows of a column cross many bucket edges.
DMINFO = {"*1": {"TYPE": "StandardStMan", "NAME": "ssm", "COLUMNS": ["i", "d", "b", "h", "c", "l"],
                 "SPEC": {"BUCKETSIZE": 400}},
          "*2": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["t"]}}


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    base = tmp_path_factory.mktemp("scattered")
    desc = maketabdesc([makescacoldesc("i", 0), makescacoldesc("d", 0.0), makescacoldesc("b", False),
                        makescacoldesc("t", 0.0), makescacoldesc("h", 0, valuetype="short"),
                        makescacoldesc("c", 0, valuetype="uchar"), makescacoldesc("l", 0, valuetype="int64")])
    t = table(str(base / "le"), desc, nrow=ROWS, dminfo=DMINFO)
    rng = np.random.default_rng(4)
    t.putcol("i", rng.integers(-1000, 1000, ROWS).astype(np.int32))
    t.putcol("d", rng.standard_normal(ROWS))
    t.putcol("b", rng.random(ROWS) < 0.5)
    t.putcol("t", np.arange(ROWS) // 10 * 10.0)
    t.putcol("h", rng.integers(-3000, 3000, ROWS).astype(np.int16))
    t.putcol("c", rng.integers(0, 200, ROWS).astype(np.uint8))
    t.putcol("l", rng.integers(-2**40, 2**40, ROWS))
    t.close()
    tablecopy(str(base / "le"), str(base / "be"), valuecopy=True, _endian="big")
    # A cell written back as it was gives the copy a sync record.
    t = table(str(base / "be"), readonly=False, ack=False)
    t.putcell("i", 0, t.getcell("i", 0))
    t.close()
    assert read_sync(base / "be") is not None
    return base


def data_files(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir()) if p.name.startswith("table.f")}


def fresh_column(path, name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    code = (f"import json, vornakel.tables as vt\nt = vt.table({str(path)!r})\n"
            f"print(json.dumps(t.getcol({name!r}).tolist()))")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


rowid = np.arange(ROWS)
ONE_PERCENT = rowid % 100 == 7
HALF = rowid % 2 == 1


# (column, new value, WHERE, rows chosen, the new values of all rows from the
# old ones); every row of a column crosses every bucket edge.
CASES = [
    ("i", "i + 1000", "rowid() % 100 = 7", ONE_PERCENT, lambda v: v + 1000),
    ("i", "i * 3 - rowid()", "rowid() % 2 = 1", HALF, lambda v: v * 3 - rowid),
    ("i", "-i", "rowid() >= 0", rowid >= 0, lambda v: -v),
    ("i", "i + 1", "i > 500", lambda v: v > 500, lambda v: v + 1),
    # A few rows of many: the values come from those rows' cells alone,
    # with the row numbers of the chosen rows, and a condition on the column
    # set sees its values from before the statement.
    ("i", "i * 3 - rowid() % 7", "rowid() % 100 = 7", ONE_PERCENT, lambda v: v * 3 - rowid % 7),
    ("i", "i - 2000 + rowid()", "i > 975", lambda v: v > 975, lambda v: v - 2000 + rowid),
    ("d", "d * 2 + 0.5", "rowid() % 100 = 7", ONE_PERCENT, lambda v: v * 2 + 0.5),
    ("d", "d - 1", "rowid() % 2 = 1", HALF, lambda v: v - 1),
    ("d", "rowid()", "rowid() >= 0", rowid >= 0, lambda v: rowid.astype(float)),
    ("b", "True", "rowid() % 100 = 7", ONE_PERCENT, lambda v: np.ones_like(v)),
    ("b", "NOT b", "rowid() % 2 = 1", HALF, lambda v: ~v),
    ("b", "NOT b", "rowid() >= 0", rowid >= 0, lambda v: ~v),
    ("t", "t + 1", "rowid() % 2 = 1", HALF, lambda v: v + 1),
    # Cells of every width of whole bytes.
    ("h", "h * 2 - rowid() % 7", "rowid() % 2 = 1", HALF, lambda v: v * 2 - rowid % 7),
    ("c", "c + 50", "rowid() % 100 = 7", ONE_PERCENT, lambda v: v + 50),
    ("c", "c + rowid() % 3", "rowid() % 2 = 1", HALF, lambda v: v + rowid % 3),
    ("l", "l * 3 + rowid()", "rowid() % 2 = 1", HALF, lambda v: v * 3 + rowid),
]


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("column, value, where, chosen, new", CASES,
                         ids=[f"{c[0]}={c[1]} where {c[2]}" for c in CASES])
def test_an_update_of_scattered_rows_writes_the_cells_a_putcol_writes(templates, tmp_path, endian, column, value,
                                                                      where, chosen, new):
    updated, put = tmp_path / "updated", tmp_path / "put"
    shutil.copytree(templates / endian, updated)
    shutil.copytree(templates / endian, put)
    before = read_sync(updated)

    t = table(str(updated), readonly=False, ack=False)
    old = t.getcol(column)
    if callable(chosen):
        chosen = chosen(old)
    want = old.copy()
    want[chosen] = new(old)[chosen]
    taql(f"UPDATE $1 SET {column} = {value} WHERE {where}", [t])
    # The handle that ran the statement reads the new cells.
    np.testing.assert_array_equal(t.getcol(column), want)
    t.close()

    p = table(str(put), readonly=False, ack=False)
    p.putcol(column, want)
    p.close()
    if column == "t":
        # IncrementalStMan intervals follow the order of the puts.
        assert fresh_column(updated, column) == want.tolist()
    else:
        assert data_files(updated) == data_files(put)

    # As for a cell write: the modify counter and the counter of the data
    # manager written, nothing else.
    after = read_sync(updated)
    written = 1 if column == "t" else 0
    bumped = [c + (k == written) for k, c in enumerate(before["dm_changes"])]
    assert after == dict(before, modify=before["modify"] + 1, dm_changes=bumped)


def test_an_update_refused_at_a_scattered_row_writes_nothing(templates, tmp_path):
    path = tmp_path / "t"
    shutil.copytree(templates / "le", path)
    t = table(str(path), readonly=False, ack=False)
    t.putcell("i", 1501, 2147483000)
    t.flush()
    files, sync = data_files(path), read_sync(path)
    with pytest.raises(RuntimeError, match=r"column i: Int cannot hold 2147484000: .* \(row 1501\)"):
        taql("UPDATE $1 SET i = i + 1000 WHERE rowid() % 100 = 1", [t])
    t.close()
    assert data_files(path) == files and read_sync(path) == sync
