"""Every reference table, opened read-only and writable, reads what the
reference implementation reads from it: cells, columns, row ranges and slices,
through the raw fill and through the cell path alike."""
import os
import re

import numpy as np
import pytest

from vornakel.tables import makescacoldesc, maketabdesc, table, tablecopy
from table_support import TABLE_FIXTURES, copy_fixture, decode, expected, needs_fixtures, same

pytestmark = needs_fixtures

DTYPES = {"boolean": "bool", "uchar": "uint8", "short": "int16", "ushort": "uint16", "int": "int32",
          "uint": "uint32", "int64": "int64", "float": "float32", "double": "float64",
          "complex": "complex64", "dcomplex": "complex128"}

# Reading IncrementalStMan text is not in the core yet.
KNOWN_GAP = "IncrementalStMan strings are not supported yet"


def cell_shape(cell):
    if isinstance(cell, np.ndarray):
        return cell.shape
    if isinstance(cell, dict):
        return tuple(cell["shape"])
    return (len(cell),) if isinstance(cell, list) else None


def differing_row(cells):
    """The first row whose cell's shape differs from the first defined cell's
    (getcol refuses such a column), or None."""
    shapes = [(r, cell_shape(c)) for r, c in enumerate(cells) if cell_shape(c) is not None]
    return next((r for r, shape in shapes if shape != shapes[0][1]), None)


def want_cell(value):
    """An expected cell as getcell gives it: string arrays of two or more axes
    as {"shape", "array"}."""
    v = decode(value)
    if isinstance(v, list) and v and isinstance(v[0], list):
        flat = [s for row in v for s in row]
        return {"shape": [len(v), len(v[0])], "array": flat}
    return v


def cells_equal(got, want):
    if isinstance(want, dict) and "shape" in want:
        return got == want
    return same(got, want)


@pytest.fixture(params=TABLE_FIXTURES)
def fixture_table(request, tmp_path):
    return request.param, copy_fixture(request.param, tmp_path)


@pytest.mark.parametrize("readonly", [True, False], ids=["readonly", "writable"])
def test_cells_columns_and_slices_read_as_expected(fixture_table, readonly):
    name, path = fixture_table
    exp = expected(name)
    t = table(str(path), readonly=readonly)
    # A saved reference table is never writable: it reads through its source.
    assert t.iswritable() is (not readonly and name != "ref_sorted.tab")
    assert t.nrows() == exp["nrows"] == len(t)
    assert t.colnames() == exp["colnames"] == t.colnames2()
    for column in exp["colnames"]:
        cells = exp["columns"][column]
        try:
            got = [t.getcell(column, r) for r in range(exp["nrows"])]
        except RuntimeError as e:
            if KNOWN_GAP in str(e):
                continue
            raise
        for r, (g, w) in enumerate(zip(got, cells)):
            assert cells_equal(g, want_cell(w)), (column, r, g, w)
        # getvarcol gives the same cells under r1, r2, ...
        var = t.getvarcol(column)
        assert list(var) == [f"r{k + 1}" for k in range(exp["nrows"])]
        for g, v in zip(got, var.values()):
            assert cells_equal(v, g)

        desc = exp["desc"][column]
        decoded = [want_cell(c) for c in cells]
        missing = next((r for r, c in enumerate(decoded) if c is None), None) if "ndim" in desc else None
        if missing is not None:
            # Zeros in place of a cell that holds no array would pass for data.
            for read in (lambda: t.getcol(column), lambda: t.getcolslice(column, [], [])):
                with pytest.raises(ValueError, match=f"^getcol: row {missing} of column {column} holds no array"):
                    read()
            continue
        row = differing_row(decoded) if "ndim" in desc else None
        if row is not None:
            # Cells of several shapes are never padded or cut into one array.
            with pytest.raises(ValueError, match=f"^getcol: row {row} of column {column} has shape"):
                t.getcol(column)
            continue
        col = t.getcol(column)
        if "ndim" not in desc:
            if desc["valueType"] == "string":
                assert col == decoded
            else:
                assert col.dtype == DTYPES[desc["valueType"]]
                want = np.array([complex(*c) if isinstance(c, tuple) else c for c in decoded],
                                dtype=DTYPES[desc["valueType"]])
                assert np.array_equal(col, want)
        elif desc["valueType"] == "string":
            shape = [len(decoded)] + [len(decoded[0])]
            assert col["shape"][: len(shape)] == shape
        elif all(isinstance(c, np.ndarray) and c.shape == decoded[0].shape for c in decoded):
            # Fixed-shape cells stack into one array (row axis first).
            assert col.dtype == decoded[0].dtype
            assert np.array_equal(col, np.stack(decoded))
            # A whole-range read from the end, and a slice of every cell.
            assert np.array_equal(t.getcol(column, -3), col[-3:])
            if col.ndim >= 2 and col.shape[1] > 1:
                blc = [1] + [0] * (col.ndim - 2)
                trc = [col.shape[1] - 1] + [n - 1 for n in col.shape[2:]]
                assert np.array_equal(t.getcolslice(column, blc, trc), col[:, 1:])
                assert np.array_equal(t.getcellslice(column, 2, blc, trc), col[2, 1:])
        else:
            raise AssertionError(f"{column}: cells of one shape that do not stack")


@pytest.mark.parametrize("readonly", [True, False], ids=["readonly", "writable"])
def test_raw_fill_equals_the_cell_path(fixture_table, readonly):
    """getcol takes the raw fill wherever a column allows it; a whole-cell
    getcolslice always takes the cell path. Both give identical arrays."""
    name, path = fixture_table
    t = table(str(path), readonly=readonly)
    for column in t.colnames():
        try:
            fast = t.getcol(column)
        except RuntimeError as e:
            if KNOWN_GAP in str(e):
                continue
            raise
        except ValueError as e:
            # Cells of several shapes, or one that holds no array: named alike.
            with pytest.raises(ValueError, match="^" + re.escape(str(e)) + "$"):
                t.getcolslice(column, [], [])
            continue
        slow = t.getcolslice(column, [], [])
        if isinstance(fast, np.ndarray):
            assert isinstance(slow, np.ndarray) and fast.dtype == slow.dtype and fast.shape == slow.shape, column
            assert np.array_equal(fast, slow), column
            # Rows from the middle, both ways.
            assert np.array_equal(t.getcol(column, 1, 2), t.getcolslice(column, [], [], None, 1, 2))
            # getcolnp fills a caller's buffer with the same values.
            buf = np.zeros_like(fast)
            assert t.getcolnp(column, buf) is None
            assert np.array_equal(buf, fast)
        else:
            assert fast == slow


def test_both_handles_read_identical_arrays(tmp_path):
    for name in TABLE_FIXTURES:
        path = copy_fixture(name, tmp_path / name.replace(".", "_"))
        ro, rw = table(str(path), readonly=True), table(str(path))
        for column in ro.colnames():
            try:
                a = ro.getcol(column)
            except ValueError as e:
                with pytest.raises(ValueError, match="^" + re.escape(str(e)) + "$"):
                    rw.getcol(column)
                continue
            except RuntimeError as e:
                assert KNOWN_GAP in str(e)
                continue
            b = rw.getcol(column)
            if isinstance(a, np.ndarray):
                assert a.dtype == b.dtype and np.array_equal(a, b), (name, column)
            else:
                assert a == b


@pytest.mark.parametrize("readonly", [True, False], ids=["readonly", "writable"])
def test_tiled_columns_without_hypercubes_hold_no_arrays(tmp_path, readonly):
    """MODEL_DATA and CORRECTED_DATA of small.ms sit in tiled data managers
    that hold no hypercube: every cell is undefined, read as None like the
    undefined cells of other data managers (FLAG here)."""
    t = table(str(copy_fixture("small.ms", tmp_path)), readonly=readonly)
    n = t.nrows()
    for column in ("MODEL_DATA", "CORRECTED_DATA"):
        assert expected("small.ms")["columns"][column] == [None] * n
        assert [t.getcell(column, r) for r in range(n)] == [None] * n
        assert list(t.getvarcol(column, 3, 2).values()) == [None, None]
        # No zeros stand in for them in a column read, as for FLAG.
        for read in (lambda: t.getcol(column, 28, 2), lambda: t.getcolslice(column, [], [], None, 28, 2)):
            with pytest.raises(ValueError, match=f"^getcol: row 28 of column {column} holds no array"):
                read()
        with pytest.raises(RuntimeError, match="does not fit the cell shape"):
            t.getcellslice(column, 0, [0, 0], [0, 0])
    with pytest.raises(ValueError, match="^getcol: row 0 of column FLAG holds no array"):
        t.getcol("FLAG")


def test_small_ms_laid_out_anew_keeps_every_cell(tmp_path):
    src = copy_fixture("small.ms", tmp_path)
    tablecopy(str(src), str(tmp_path / "copy"), dminfo={"*1": {"TYPE": "IncrementalStMan", "NAME": "ism",
                                                               "COLUMNS": ["TIME", "ANTENNA1"]}})
    a, b = table(str(src), readonly=True), table(str(tmp_path / "copy"), readonly=True)
    assert a.colnames() == b.colnames()
    for column in a.colnames():
        x = [a.getcell(column, r) for r in range(a.nrows())]
        y = [b.getcell(column, r) for r in range(b.nrows())]
        assert all(cells_equal(p, q) if p is not None else q is None for p, q in zip(x, y)), column


def test_big_endian_tables_read_as_their_little_endian_twins(tmp_path):
    for be, le in [("ssm_scalars_be.tab", "ssm_scalars.tab"), ("tiledcolumnstman_be.tab", "tiledcolumnstman.tab")]:
        a, b = table(str(copy_fixture(be, tmp_path)), readonly=True), table(str(copy_fixture(le, tmp_path)), readonly=True)
        for column in a.colnames():
            x, y = a.getcol(column), b.getcol(column)
            if le == "ssm_scalars.tab":
                assert (x == y) if isinstance(x, list) else (x.dtype == y.dtype and np.array_equal(x, y))
            else:
                want = np.stack([want_cell(c) for c in expected(be)["columns"][column]])
                assert x.dtype == want.dtype and np.array_equal(x, want)


def test_reference_table_reads_its_rows_in_its_own_order(tmp_path):
    path = copy_fixture("ref_sorted.tab", tmp_path)
    t = table(str(path), readonly=True)
    rows = t.rownumbers()
    assert rows.dtype == np.uint64 and rows.tolist() == [9, 8, 7, 6, 5]
    src = table(str(tmp_path / "ssm_scalars.tab"), readonly=True)
    for column in ("i32", "f64", "c64", "u8", "b"):
        assert np.array_equal(t.getcol(column), src.getcol(column)[9:4:-1])
        assert np.array_equal(t.getcol(column, 1, 3), src.getcol(column)[8:5:-1])
    # A plain table numbers its rows from 0.
    assert src.rownumbers().tolist() == list(range(10))


def test_writes_on_a_saved_reference_table_are_refused_and_change_nothing(tmp_path):
    path = copy_fixture("ref_sorted.tab", tmp_path)
    for root, _, files in os.walk(tmp_path):
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)

    def snapshot():
        return {p: p.read_bytes() for p in sorted(tmp_path.rglob("*")) if p.is_file()}

    before = snapshot()
    t = table(str(path))  # writable is asked for: the handle reads through its source
    assert not t.iswritable() and t.rownumbers().tolist() == [9, 8, 7, 6, 5]
    refusal = "^this is a reference table"
    for call in (lambda: t.putcell("i32", 0, 99), lambda: t.putcol("i32", [1, 2, 3, 4, 5]), lambda: t.addrows(1),
                 lambda: t.putkeyword("k", 1), lambda: t.removerows([0]),
                 lambda: t.addcols(maketabdesc([makescacoldesc("n", 0)]))):
        with pytest.raises(ValueError, match=refusal):
            call()
    t.flush()
    t.close()
    source = table(str(tmp_path / "ssm_scalars.tab"), readonly=True)
    assert table(str(path), readonly=True).getcol("i32").tolist() == source.getcol("i32")[9:4:-1].tolist()
    assert snapshot() == before
