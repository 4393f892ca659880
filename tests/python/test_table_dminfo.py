"""Data-manager info from Python: getdminfo of the reference tables, and new
tables laid out by it."""
import re

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table
from table_support import TABLE_FIXTURES, copy_fixture, decode, expected, needs_fixtures, same
from write_support import fresh_cells

ENTRY_KEYS = ["TYPE", "NAME", "SEQNR", "SPEC", "COLUMNS"]
SPEC_KEYS = {
    "StandardStMan": ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE", "IndexLength"],
    "IncrementalStMan": ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE"],
    "TiledShapeStMan": ["MaxCacheSize", "DEFAULTTILESHAPE", "MAXIMUMCACHESIZE", "HYPERCUBES", "SEQNR", "IndexSize"],
}


def shape(v):
    return [int(x) for x in decode(v)]


def check_against_reference(got, want):
    assert sorted(got) == sorted(want) and list(got) == sorted(got)
    for key, w in want.items():
        g = got[key]
        assert list(g) == ENTRY_KEYS, key
        assert (g["TYPE"], g["NAME"], g["SEQNR"], g["COLUMNS"]) == (w["TYPE"], w["NAME"], w["SEQNR"], w["COLUMNS"])
        spec, wspec = g["SPEC"], w["SPEC"]
        if g["TYPE"] in ("StandardStMan", "IncrementalStMan"):
            assert list(spec) == SPEC_KEYS[g["TYPE"]] and spec == wspec
        elif g["TYPE"] == "TiledShapeStMan":
            assert list(spec) == SPEC_KEYS[g["TYPE"]]
            assert spec["MaxCacheSize"] == spec["MAXIMUMCACHESIZE"] == 0 and spec["SEQNR"] == wspec["SEQNR"]
            assert spec["DEFAULTTILESHAPE"] == shape(wspec["DEFAULTTILESHAPE"])
            assert spec["IndexSize"] == len(spec["HYPERCUBES"]) == len(wspec["HYPERCUBES"])
            for k, cube in wspec["HYPERCUBES"].items():
                assert spec["HYPERCUBES"][k] == {"CubeShape": shape(cube["CubeShape"]),
                                                 "TileShape": shape(cube["TileShape"]),
                                                 "CellShape": shape(cube["CellShape"]),
                                                 "BucketSize": cube["BucketSize"], "ID": {}}
        elif g["TYPE"] == "TiledColumnStMan":
            assert spec == {"DEFAULTTILESHAPE": shape(wspec["DEFAULTTILESHAPE"]),
                            "DEFAULTCUBESHAPE": shape(wspec["HYPERCUBES"]["*1"]["CubeShape"])}
        else:
            assert spec == {"SPEC": g["TYPE"]}


@needs_fixtures
@pytest.mark.parametrize("name", TABLE_FIXTURES)
def test_getdminfo_of_the_reference_tables(tmp_path, name):
    path = copy_fixture(name, tmp_path)
    want = expected(name)["dminfo"]
    for readonly in (True, False):
        check_against_reference(table(str(path), readonly=readonly).getdminfo(), want)


def layout(info):
    return sorted((d["TYPE"], d["NAME"], tuple(d["COLUMNS"])) for d in info.values())


# Tables whose every cell the writer can store again (the others hold strings
# in IncrementalStMan, or TiledCellStMan cells).
REFILLED = {"ref_sorted.tab", "ssm_arrays.tab", "ssm_scalars.tab", "ssm_scalars_be.tab", "tiledcolumnstman.tab",
            "tiledcolumnstman_be.tab", "tiledshapestman.tab"}


@needs_fixtures
@pytest.mark.parametrize("name", TABLE_FIXTURES)
def test_a_table_created_with_the_reported_dminfo_has_the_same_layout(tmp_path, name):
    source = table(str(copy_fixture(name, tmp_path)), readonly=True)
    info = source.getdminfo()
    path = tmp_path / "again.tab"
    if name == "tiledcellstman.tab":
        with pytest.raises(ValueError, match=re.escape('unsupported data-manager type "TiledCellStMan" in dminfo')):
            table(str(path), source._getdesc(), dminfo=info)
        return
    if name == "ism_scalars.tab":
        with pytest.raises(RuntimeError, match="IncrementalStMan string column s is not writable yet"):
            table(str(path), source._getdesc(), dminfo=info)
        return
    t = table(str(path), source._getdesc(), dminfo=info)
    assert layout(t.getdminfo()) == layout(info)
    if name not in REFILLED:
        return
    t.addrows(source.nrows())
    cells = {c: [decode(v) for v in vs] for c, vs in expected(name)["columns"].items()}
    for column, values in cells.items():
        for row, v in enumerate(values):
            if isinstance(v, np.ndarray):
                t.putcol(column, v[None], startrow=row, nrow=1)
            elif isinstance(v, dict):
                t.putcol(column, {"shape": [1] + v["shape"], "array": v["array"]}, startrow=row, nrow=1)
            elif v is not None:
                t.putcol(column, [v], startrow=row, nrow=1)
    t.flush()
    got = fresh_cells(path, {c: [r for r, v in enumerate(vs) if v is not None] for c, vs in cells.items()})
    for column, values in cells.items():
        for row, v in enumerate(values):
            assert v is None or same(got[column][row], v), (column, row)


def test_getdminfo_writes_pending_edits_first_and_orders_keys_as_text(tmp_path):
    columns = [makescacoldesc(f"c{i}", 0) for i in range(1, 12)]
    info = {f"*{i}": {"TYPE": "StandardStMan", "NAME": f"g{i}", "COLUMNS": [f"c{i}"]} for i in range(1, 12)}
    t = table(str(tmp_path / "eleven.tab"), maketabdesc(columns), nrow=2, dminfo=info)
    t.addcols(maketabdesc([makearrcoldesc("late", 0.0, shape=[3])]))
    got = t.getdminfo()
    assert list(got) == ["*1", "*10", "*11", "*12"] + [f"*{i}" for i in range(2, 10)]
    assert [got[f"*{i}"]["COLUMNS"] for i in range(1, 12)] == [[f"c{i}"] for i in range(1, 12)]
    assert any(d["COLUMNS"] == ["late"] for d in got.values())
    assert table(str(tmp_path / "eleven.tab"), readonly=True).colnames()[-1] == "late"


def test_getdminfo_and_copies_name_columns_as_they_are_now(tmp_path):
    # casacore renames a column in the description alone: the column set
    # entry keeps the name the column was made with. Such a table.dat is made
    # here by renaming column "A" to "B" in the description's bytes only.
    src = tmp_path / "src.tab"
    t = table(str(src), maketabdesc([makescacoldesc("A", 0), makescacoldesc("C", 0.0)]), nrow=2)
    t.putcol("A", np.array([5, 6], np.int32))
    t.close()
    dat = src / "table.dat"
    data = dat.read_bytes()
    entry = b"\x00\x00\x00\x01A"  # the name as a string: its length, then the letter
    first = data.find(entry)
    assert first > 0 and data.find(entry, first + 1) > first  # the description's, then the column set's
    dat.write_bytes(data[:first] + b"\x00\x00\x00\x01B" + data[first + len(entry):])

    t = table(str(src))
    assert t.colnames() == ["B", "C"]
    info = t.getdminfo()
    assert sorted(c for d in info.values() for c in d["COLUMNS"]) == ["B", "C"]
    t.close()
    from vornakel.tables import tablecopy
    tablecopy(str(src), str(tmp_path / "copy.tab"), dminfo=info)
    assert list(table(str(tmp_path / "copy.tab")).getcol("B")) == [5, 6]
