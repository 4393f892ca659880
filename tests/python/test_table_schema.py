"""Descriptions, columns and rows from Python: getcoldesc, _getdesc, addcols,
removecols, removecol, addrows and removerows."""
import os
import re

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makecoldesc, makescacoldesc, maketabdesc, table, taql
from table_support import TABLE_FIXTURES, copy_fixture, decode, expected, needs_fixtures, same
from write_support import fresh, fresh_cells

pytestmark = needs_fixtures

SCALAR_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment", "keywords"]


def exact(message):
    return "^" + re.escape(message) + "$"


def with_fixture_dir(value, folder):
    """An expected value with {FIXTURES} standing for the folder of the copy."""
    if isinstance(value, str):
        return value.replace("{FIXTURES}", str(folder))
    if isinstance(value, dict):
        return {k: with_fixture_dir(v, folder) for k, v in value.items()}
    return value


def same_tree(got, want):
    """Equal values; dict keys compared as sets (the expected files sort them)."""
    if isinstance(want, dict):
        return isinstance(got, dict) and set(got) == set(want) and all(same_tree(got[k], want[k]) for k in want)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same_tree(g, w) for g, w in zip(got, want))
    return same(got, want)


@pytest.mark.parametrize("name", TABLE_FIXTURES)
def test_descriptions_of_the_reference_tables(tmp_path, name):
    path = copy_fixture(name, tmp_path)
    want = decode(expected(name)["desc"])
    for readonly in (True, False):
        t = table(str(path), readonly=readonly)
        desc = t._getdesc()
        columns = t.colnames()
        assert list(desc) == columns + ["_keywords_", "_private_keywords_", "_define_hypercolumn_"]
        assert desc["_define_hypercolumn_"] == {}
        assert same_tree(desc["_keywords_"], with_fixture_dir(want["_keywords_"], tmp_path))
        assert same_tree(desc["_private_keywords_"], want["_private_keywords_"])
        for column in columns:
            got, w = t.getcoldesc(column), want[column]
            assert list(got) == list(desc[column]) and same_tree(got, desc[column])
            if "ndim" in got:
                keys = SCALAR_KEYS[:6] + ["ndim"] + (["shape"] if "shape" in got else []) + ["_c_order", "keywords"]
            else:
                keys = SCALAR_KEYS
            assert list(got) == keys, column
            # Data-manager type and group are those of the data manager that
            # holds the column, also where table.dat describes it with
            # another (MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT of small.ms).
            for key in keys:
                if key == "shape":
                    assert got["shape"] == list(w["shape"]), column
                elif key != "keywords":
                    assert got[key] == w[key], (column, key)
            assert same_tree(got["keywords"], w["keywords"]), column
    with pytest.raises(KeyError, match="no such column: nope"):
        t.getcoldesc("nope")
    with pytest.raises(TypeError, match="actual"):
        t._getdesc(1)


@pytest.fixture
def scalars(tmp_path):
    return copy_fixture("ssm_scalars.tab", tmp_path)


def stored(name, rows=None):
    """The expected cells of a fixture by column, optionally only some rows."""
    cols = {c: [decode(v) for v in cells] for c, cells in expected(name)["columns"].items()}
    if rows is not None:
        cols = {c: [cells[r] for r in rows] for c, cells in cols.items()}
    return cols


def assert_cells(path, want):
    got = fresh_cells(path, list(want))
    for column, cells in want.items():
        assert len(got[column]) == len(cells), column
        for r, cell in enumerate(cells):
            assert cell is None or same(got[column][r], cell), (column, r, got[column][r], cell)


def test_added_columns_are_seen_at_once_and_persist(scalars):
    t = table(str(scalars))
    other = table(str(scalars))
    t.addcols(maketabdesc([makescacoldesc("n1", 0), makearrcoldesc("n2", 0.0, shape=[2])]))
    t.addcols(makecoldesc("n3", makescacoldesc("x", "")["desc"]))
    t.addcols(dict(name="n4", valueType="float", dataManagerType="TiledShapeStMan", dataManagerGroup="MiXed",
                   option=0, maxlen=0, comment="", ndim=1, shape=[3], _c_order=True, keywords={"unit": "m"}))
    t.addcols(maketabdesc([makearrcoldesc("n5", 0.0, shape=[4, 8])]),
              dminfo={"*1": {"TYPE": "TiledShapeStMan", "NAME": "tiles", "SPEC": {"DEFAULTTILESHAPE": [8, 4, 16]},
                             "COLUMNS": ["n5"]}})
    new = ["n1", "n2", "n3", "n4", "n5"]
    assert other.colnames()[-5:] == new
    assert other.getcoldesc("n4")["dataManagerGroup"] == "mixed"
    assert other.getcoldesc("n2")["shape"] == [2] and other.getcoldesc("n4")["keywords"] == {"unit": "m"}
    t.putcol("n1", np.arange(10))
    t.putcol("n5", np.ones((10, 4, 8)))
    refused = [
        (lambda: t.addcols({"name": 3, "desc": {}}), TypeError, exact("addcols: 'name' must be a string")),
        (lambda: t.addcols({"name": "z", "desc": {}, "other": 1}), ValueError,
         exact("addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)")),
        (lambda: t.addcols(maketabdesc([makescacoldesc("f64", 0)])), RuntimeError,
         exact("addcols: column f64 already exists")),
        (lambda: t.addcols(maketabdesc([makescacoldesc("z", 0)]), dminfo=[1]), TypeError,
         exact("dminfo must be a dict")),
        (lambda: t.addcols(maketabdesc([makescacoldesc("z", 0)]),
                           dminfo={"*1": {"TYPE": "StandardStMan", "COLUMNS": ["zz"]}}),
         KeyError, exact('\'dminfo names column "zz", which is not among the columns being created\'')),
        (lambda: t.addcols({"z": {"dataManagerType": ""}}), RuntimeError, "valueType"),
        (lambda: t.addcols([1]), TypeError, "coldesc"),
        (lambda: table(str(scalars), readonly=True).addcols(maketabdesc([makescacoldesc("z", 0)])), ValueError,
         exact(f"table {scalars} is not writable: it was opened read-only")),
    ]
    for call, exc, pattern in refused:
        with pytest.raises(exc, match=pattern):
            call()
    assert t.colnames()[-5:] == new and "z" not in t.colnames()
    t.flush()
    assert fresh(scalars, "t.colnames()") == t.colnames()
    assert fresh(scalars, "t.getcoldesc('n4')['dataManagerGroup']") == "mixed"
    layout = fresh(scalars, "{c: (d['TYPE'], d['NAME']) for d in t.getdminfo().values() for c in d['COLUMNS']}")
    assert layout["n5"] == ("TiledShapeStMan", "tiles") and layout["n4"] == ("TiledShapeStMan", "mixed")
    want = stored("ssm_scalars.tab")
    want["n1"] = list(range(10))
    want["n5"] = [np.ones((4, 8))] * 10
    assert_cells(scalars, want)


def test_a_column_of_open_dimensionality_is_stored_with_ndim_minus_one(scalars):
    t = table(str(scalars))
    t.addcols(maketabdesc([makearrcoldesc("open", 0), makearrcoldesc("two", 0.0, ndim=2)]))
    t.close()
    assert fresh(scalars, "[t.getcoldesc(c)['ndim'] for c in ('open', 'two')]") == [-1, 2]


def test_removed_columns(scalars):
    t = table(str(scalars))
    with pytest.raises(KeyError, match="no such column: nope"):
        t.removecols(["i16", "nope"])
    ro = table(str(scalars), readonly=True)
    with pytest.raises(KeyError, match="no such column: nope"):
        ro.removecol("nope")
    with pytest.raises(ValueError, match=exact(f"table {scalars} is not writable: it was opened read-only")):
        ro.removecols("i16")
    with pytest.raises(TypeError, match="columns"):
        t.removecols(5)
    assert "i16" in t.colnames()
    t.removecols(["i16", "u8", "i16"])
    t.removecol("s")
    with pytest.raises(KeyError, match="no such column: s"):
        t.getcoldesc("s")
    kept = [c for c in ro.colnames() if c not in ("i16", "u8", "s")]
    assert t.colnames() == kept
    t.flush()
    assert fresh(scalars, "t.colnames()") == kept
    want = stored("ssm_scalars.tab")
    assert_cells(scalars, {c: want[c] for c in kept})


@pytest.mark.parametrize("name", ["ssm_scalars.tab", "ssm_arrays.tab", "tiledcolumnstman.tab"])
def test_rows_removed_and_added(tmp_path, name):
    path = copy_fixture(name, tmp_path)
    t = table(str(path))
    n = t.nrows()
    first = t.colnames()[0]
    # A cell put before the removal moves with its row; one put after lands
    # on the renumbered row.
    before = stored(name)[first][3]
    t.putcolslice(first, [before] if not isinstance(before, np.ndarray) else before[None], [], [], startrow=2, nrow=1)
    t.removerows([5, 1, 5])
    assert t.nrows() == n - 2
    t.removerows(np.array([0], dtype=np.int64))
    t.removerows(range(0))
    t.removerows(r for r in ())
    rows = [r for r in range(n) if r not in (0, 1, 5)]
    want = stored(name, rows)
    want[first][0] = before  # the old row 2
    for column, cells in want.items():
        assert all(c is None or same(t.getcell(column, r), c) for r, c in enumerate(cells)), column
    refused = [
        (lambda: t.removerows([n - 3]), ValueError, f"row {n - 3} is out of range (table has {n - 3} rows)"),
        (lambda: t.removerows("1"), TypeError, "rownrs must be a sequence of integers"),
        (lambda: t.removerows([0, -1]), ValueError, f"row -1 is out of range (table has {n - 3} rows)"),
        (lambda: t.removerows(3), TypeError, "rownrs must be a sequence of integers"),
        (lambda: t.addrows(-1), OverflowError, None),
        (lambda: t.addrows("1"), TypeError, None),
        (lambda: table(str(path), readonly=True).removerows([0]), ValueError,
         f"table {path} is not writable: it was opened read-only"),
    ]
    for call, exc, message in refused:
        with pytest.raises(exc, match=exact(message) if message else None):
            call()
    t.addrows(0)
    t.addrows(2)
    assert t.nrows() == n - 1
    for cells in want.values():
        cells += [None, None]  # the added rows hold default values
    t.flush()
    assert fresh(path, "t.nrows()") == n - 1
    assert_cells(path, want)
    if name == "ssm_scalars.tab":
        added = fresh(path, f"[t.getcell(c, r) for c in t.colnames() for r in ({n - 3}, {n - 2})]")
        assert all(v in (0, 0.0, (0.0, 0.0), "", False) for v in added)


def data_files(path):
    """Inode and bytes of each data file of a table directory."""
    out = {}
    for f in sorted(path.iterdir()):
        if f.name.startswith("table.f"):
            out[f.name] = (f.stat().st_ino, f.read_bytes())
    return out


TILED_FILES = ["table.f1", "table.f1_TSM1", "table.f2", "table.f3", "table.f4", "table.f4_TSM1"]
ALL_FILES = ["table.f0", "table.f0i"] + TILED_FILES
NEW_TILED = makearrcoldesc("SPARE", 0j, ndim=2, valuetype="complex", datamanagertype="TiledShapeStMan",
                           datamanagergroup="spare")

# Structural edits of small.ms, whose table.dat binds MODEL_DATA,
# CORRECTED_DATA and IMAGING_WEIGHT to other groups than the data managers
# that hold them: (edit, rows kept, columns gone, data files kept as they were).
SMALL_MS_EDITS = {
    "addcols, own data manager": (lambda t: t.addcols(NEW_TILED), range(30), [], ALL_FILES),
    "addcols, into StandardStMan": (lambda t: t.addcols(makescacoldesc("SPARE", 1.5)), range(30), [], TILED_FILES),
    "removecols, alone in its data manager": (lambda t: t.removecols(["MODEL_DATA"]), range(30), ["MODEL_DATA"],
                                              ["table.f0", "table.f0i", "table.f1", "table.f1_TSM1", "table.f3",
                                               "table.f4", "table.f4_TSM1"]),
    "removecols, from StandardStMan": (lambda t: t.removecols(["FLAG_CATEGORY", "WEIGHT"]), range(30),
                                       ["FLAG_CATEGORY", "WEIGHT"], TILED_FILES),
    "removerows": (lambda t: t.removerows([0, 7, 29]), [r for r in range(30) if r not in (0, 7, 29)], [], []),
    "addrows": (lambda t: t.addrows(3), range(30), [], []),
    "TaQL DELETE": (lambda t: taql("DELETE FROM $1 WHERE ANTENNA1 = 1", tables=[t]), None, [], []),
    "TaQL ALTER TABLE": (lambda t: taql("ALTER TABLE $1 ADD COLUMN SPARE I4 DROP COLUMN CORRECTED_DATA",
                                        tables=[t]), range(30), ["CORRECTED_DATA"],
                         ["table.f1", "table.f1_TSM1", "table.f2", "table.f4", "table.f4_TSM1"]),
}


@pytest.mark.parametrize("edit", SMALL_MS_EDITS)
def test_structural_edits_of_small_ms(tmp_path, edit):
    change, rows, gone, untouched = SMALL_MS_EDITS[edit]
    path = copy_fixture("small.ms", tmp_path)
    os.chmod(path, 0o755)
    for f in path.iterdir():
        if f.is_file():
            os.chmod(f, 0o644)
    original = table(str(path), readonly=True)
    cells = {c: [original.getcell(c, r) for r in range(30)] for c in original.colnames()}
    if rows is None:
        rows = [r for r in range(30) if cells["ANTENNA1"][r] != 1]
    original.close()
    before = data_files(path)

    t = table(str(path))
    change(t)
    t.flush()
    t.close()

    t = table(str(path), readonly=True)
    assert t.nrows() == len(rows) + (3 if edit == "addrows" else 0)
    assert [c for c in cells if c not in gone] == [c for c in t.colnames() if c in cells]
    for column, stored in cells.items():
        if column in gone:
            continue
        for new_row, old_row in enumerate(rows):
            got, want = t.getcell(column, new_row), stored[old_row]
            assert got is None if want is None else same(got, want), (column, old_row)
    # The data managers an edit does not concern keep their files; a data
    # manager that lost its only column loses its files.
    after = data_files(path)
    for name in untouched:
        assert after[name] == before[name], name
    if edit == "removecols, alone in its data manager":
        assert "table.f2" not in after
    # The description binds every column to its data manager from now on.
    dminfo = t.getdminfo()
    holder = {c: (dm["TYPE"], dm["NAME"]) for dm in dminfo.values() for c in dm["COLUMNS"]}
    for column in t.colnames():
        d = t.getcoldesc(column)
        assert (d["dataManagerType"], d["dataManagerGroup"]) == holder[column], column
