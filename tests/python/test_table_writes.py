"""Cell and column writes: putcell, putcol/putcolnp, putvarcol and
putcolslice, with the conversions of Python values into cells."""
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table
from table_support import TABLE_FIXTURES, copy_fixture, decode, expected, needs_fixtures, same
from write_support import as_read, fresh, fresh_cells, same_cell

DTYPES = {
    "boolean": np.bool_, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16, "int": np.int32,
    "uint": np.uint32, "int64": np.int64, "float": np.float32, "double": np.float64,
    "complex": np.complex64, "dcomplex": np.complex128, "string": object,
}
NUMERIC = [vt for vt in DTYPES if vt != "string"]
# The dtype a putcolslice patch is sent in: another width or kind that the
# column's type takes by conversion.
PATCH_DTYPES = {
    "boolean": np.bool_, "uchar": np.int32, "short": np.int32, "ushort": np.int64, "int": np.int64,
    "uint": np.int64, "int64": np.int32, "float": np.float64, "double": np.float32,
    "complex": np.complex128, "dcomplex": np.complex64,
}


def exact(message):
    return "^" + re.escape(message) + "$"


def values(vt, shape, seed):
    """Deterministic values of a column type: a NumPy array, or a scalar for
    the shape ()."""
    a = _values(vt, shape, seed)
    return a[()] if shape == () else a


def _values(vt, shape, seed):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape, dtype=np.int64))
    if vt == "string":
        texts = ["s" if i % 3 == 0 else f"text-{seed}-{i}-\u00e9" for i in range(n)]
        return np.array(texts, dtype=object).reshape(shape)
    if vt == "boolean":
        return (rng.integers(0, 2, n) == 1).reshape(shape)
    dt = np.dtype(DTYPES[vt])
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True).reshape(shape)
    if dt.kind == "c":
        return (rng.normal(size=n) + 1j * rng.normal(size=n)).astype(dt).reshape(shape)
    return rng.normal(size=n).astype(dt).reshape(shape)


def pyvalue(v):
    """A value as plain Python (lists for arrays, Python scalars)."""
    return v.tolist() if isinstance(v, np.ndarray) else v.item() if isinstance(v, np.generic) else v


# (name, kind, value type, data-manager type)
LAYOUT = (
    [(f"s_{vt}", "scalar", vt, "") for vt in DTYPES]
    + [(f"f_{vt}", "fixed", vt, "") for vt in DTYPES]
    + [(f"v_{vt}", "var", vt, "") for vt in DTYPES]
    + [(f"i_{vt}", "scalar", vt, "IncrementalStMan") for vt in NUMERIC]
    + [(f"tc_{vt}", "fixed", vt, "TiledColumnStMan") for vt in NUMERIC]
    + [(f"ts_{vt}", "fixed", vt, "TiledShapeStMan") for vt in NUMERIC]
)
CELL_SHAPES = {"scalar": [()] * 5, "fixed": [(2, 3)] * 5, "var": [(2, 4), (2, 4), (1, 2), (3, 3), (2, 5)]}
# What putcell can store: the value model's conversions give Bool, Int, Int64,
# Double, DComplex and String scalars and Bool, Int, Double and String arrays.
PUTCELL_SCALARS = {"boolean", "int", "int64", "double", "dcomplex", "string"}
PUTCELL_ARRAYS = {"boolean", "int", "double", "string"}


def column_desc(name, kind, vt, dm):
    group = "ism" if dm == "IncrementalStMan" else name if dm else ""
    if kind == "scalar":
        return makescacoldesc(name, 0, valuetype=vt, datamanagertype=dm, datamanagergroup=group)
    if kind == "fixed":
        return makearrcoldesc(name, 0, shape=[2, 3], valuetype=vt, datamanagertype=dm, datamanagergroup=group)
    return makearrcoldesc(name, 0, ndim=2, valuetype=vt, datamanagertype=dm, datamanagergroup=group)


def write_column(t, name, kind, vt, seed):
    """Writes five rows of a column through the four methods and returns the
    values the rows must hold."""
    shapes = CELL_SHAPES[kind]
    want = [values(vt, shapes[r], seed + r) for r in range(5)]
    is_str = vt == "string"
    # Rows 0 and 1: one bulk putcol.
    bulk = np.stack(want[:2])
    t.putcol(name, bulk.tolist() if is_str else bulk, nrow=2)
    # Row 2: putvarcol, whose key r1 names the start row.
    cell = want[2]
    t.putvarcol(name, {"r1": [pyvalue(cell)] if kind == "scalar" else (cell.tolist() if is_str else cell)},
                startrow=2)
    # Row 3: putcell where the value model gives the column's type, else the
    # row-keyed form of putcol.
    cell = want[3]
    if (vt in PUTCELL_SCALARS if kind == "scalar" else vt in PUTCELL_ARRAYS):
        t.putcell(name, 3, pyvalue(cell) if kind == "scalar" else cell)
    else:
        t.putcol(name, {"r3": [pyvalue(cell)] if kind == "scalar" else cell})
    # Row 4: whole cells through putcolslice, then for arrays of numbers a
    # block sent in another dtype.
    cell = want[4]
    whole = [pyvalue(cell)] if kind == "scalar" else cell[None].tolist() if is_str else cell[None]
    t.putcolslice(name, whole, [], [], startrow=4, nrow=1)
    if kind != "scalar" and not is_str:
        blc = [1, 1] if kind == "fixed" else [0, 2]
        patch = values(vt, (1, 1, 2) if kind == "fixed" else (1, 2, 3), seed + 99).astype(PATCH_DTYPES[vt])
        t.putcolslice(name, patch, blc, [-1, -1], startrow=4)
        r, c = patch.shape[1:]
        cell[blc[0]:blc[0] + r, blc[1]:blc[1] + c] = patch[0].astype(cell.dtype)
    return want


def test_every_type_and_kind_written_reads_back_in_a_fresh_process(tmp_path):
    path = tmp_path / "all.tab"
    # Rows come from addrows: every cell is written before the first flush.
    t = table(str(path), maketabdesc([column_desc(*c) for c in LAYOUT]))
    t.addrows(5)
    want = {name: write_column(t, name, kind, vt, 10 * i) for i, (name, kind, vt, _) in enumerate(LAYOUT)}
    # The same handle reads what is pending before anything is flushed.
    assert same_cell(t.getcell("f_double", 4), want["f_double"][4])
    t.flush()
    got = fresh_cells(path, [c[0] for c in LAYOUT])
    bad = [(name, r) for name in want for r in range(5) if not same_cell(got[name][r], want[name][r])]
    assert not bad, [(n, r, got[n][r], as_read(want[n][r])) for n, r in bad[:5]]
    dms = fresh(path, "{c: d['TYPE'] for d in t.getdminfo().values() for c in d['COLUMNS']}")
    assert {name: dms[name] for name, *_ in LAYOUT} == {name: dm or "StandardStMan" for name, _, _, dm in LAYOUT}


def bump(v):
    """Another value of the same type and shape."""
    if isinstance(v, np.ndarray):
        return ~v if v.dtype == bool else (v + 1).astype(v.dtype)
    if isinstance(v, dict):
        return {"shape": v["shape"], "array": [s + "x" for s in v["array"]]}
    if isinstance(v, list):
        return [s + "x" for s in v]
    if isinstance(v, bool):
        return not v
    if isinstance(v, str):
        return v + "x"
    return v + 1


# ref_sorted.tab is read-only (a selection); every cell of ism_scalars.tab is
# refused at the put (test_unflushable_edits.py).
@needs_fixtures
@pytest.mark.parametrize("name", [n for n in TABLE_FIXTURES if n not in ("ref_sorted.tab", "ism_scalars.tab")])
def test_writes_into_each_reference_table_land_in_place(tmp_path, name):
    path = copy_fixture(name, tmp_path)
    t = table(str(path))
    want = {}
    for column, cells in expected(name)["columns"].items():
        want[column] = []
        for row, cell in enumerate(decode(v) for v in cells):
            if cell is None:
                want[column].append(None)
                continue
            new = bump(cell)
            if isinstance(new, np.ndarray):
                t.putcol(column, new[None], startrow=row, nrow=1)
            elif isinstance(new, dict):
                t.putcol(column, {"shape": [1] + new["shape"], "array": new["array"]}, startrow=row, nrow=1)
            else:
                t.putcol(column, [new], startrow=row, nrow=1)
            want[column].append(new)
    t.flush()
    got = fresh_cells(path, {c: [r for r, v in enumerate(cells) if v is not None] for c, cells in want.items()})
    for column, cells in want.items():
        for row, cell in enumerate(cells):
            assert cell is None or same(got[column][row], cell), (column, row)


@pytest.fixture
def conv(tmp_path):
    cols = [makescacoldesc(n, 0, valuetype=vt) for n, vt in [
        ("I", "int"), ("I64", "int64"), ("D", "double"), ("F", "float"), ("S", "string"), ("B", "boolean"),
        ("C", "complex"), ("DC", "dcomplex")]]
    cols += [makescacoldesc("R", {}),
             makearrcoldesc("A", 0.0, shape=[2, 3]),
             makearrcoldesc("VA", 0.0, ndim=1),
             makearrcoldesc("SA", "", ndim=1),
             makearrcoldesc("IA", 0, ndim=1),
             makearrcoldesc("FA", 0, ndim=1, valuetype="float")]
    return table(str(tmp_path / "conv.tab"), maketabdesc(cols), nrow=8)


def test_conversions_and_refusals_of_values_into_cells(conv):
    t = conv
    x = np.arange(12.0).reshape(2, 2, 3)
    stored = [
        # NumPy values are brought to the column's dtype.
        (lambda: t.putcol("I", np.array([1, 2], dtype=np.int16), nrow=2), "I", [1, 2]),
        (lambda: t.putcol("I", np.array([1.7, -2.7]), nrow=2), "I", [1, -2]),
        (lambda: t.putcol("B", np.array([3, 0]), nrow=2), "B", [True, False]),
        (lambda: t.putcol("DC", np.array([1 + 2j], dtype=np.complex64), nrow=1), "DC", [1 + 2j]),
        (lambda: t.putcol("C", np.array([0.1 + 2j]), nrow=1), "C", [complex(float(np.float32(0.1)), 2.0)]),
        # Lists are cast item by item.
        (lambda: t.putcol("I", [7, -1], nrow=2), "I", [7, -1]),
        (lambda: t.putcol("F", [0.1, 2], nrow=2), "F", [float(np.float32(0.1)), 2.0]),
        # Every element of an array for a scalar column is one cell.
        (lambda: t.putcol("D", np.arange(6.0).reshape(2, 3), nrow=6), "D", [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        # An array for an array column is split along its first axis.
        (lambda: t.putcol("A", x, nrow=2), "A", [x[0], x[1]]),
        (lambda: t.putcol("A", np.asfortranarray(x[::-1]), nrow=2), "A", [x[1], x[0]]),
        # Elements in the other byte order are the same numbers.
        (lambda: t.putcol("A", x.astype(">f8"), nrow=2), "A", [x[0], x[1]]),
        (lambda: t.putcol("A", x[:1], startrow=5, nrow=1), "A", None),
        (lambda: t.putcol("VA", np.array([["1.5", "2"]]), nrow=1), "VA", [np.array([1.5, 2.0])]),
        (lambda: t.putcol("SA", [["a", "b"], ["c", None]], nrow=2), "SA", [["a", "b"], ["c", ""]]),
        (lambda: t.putcol("SA", np.array([["x", "y"]]), nrow=1), "SA", [["x", "y"]]),
        (lambda: t.putvarcol("SA", {"r1": {"shape": [3], "array": ["p", "q", "r"]}}), "SA", [["p", "q", "r"]]),
        (lambda: t.putcell("D", 0, 1.5), "D", [1.5]),
        (lambda: t.putcell("I", 0, 5), "I", [5]),
        (lambda: t.putcell("I64", 0, 2**40), "I64", [2**40]),
        # putcell converts as putcol does for one row.
        (lambda: t.putcell("F", 1, 1.5), "F", [float(np.float32(0.1)), 1.5]),
        (lambda: t.putcell("S", 0, "Table: x"), "S", ["Table: x"]),
        (lambda: t.putcell("I64", 1, 5), "I64", [2**40, 5]),
        (lambda: t.putcell("FA", 0, np.ones(2, np.float32)), "FA", [np.ones(2, np.float32)]),
        (lambda: t.putcol("R", [{"a": 1}, {"b": "x"}], nrow=2), "R", [{"a": 1}, {"b": "x"}]),
        (lambda: t.putcell("R", 0, {"c": 2.5}), "R", [{"c": 2.5}]),
        # A 0-d array or an array without elements gives no cell for an array column.
        (lambda: t.putcol("VA", np.array(5.0), nrow=1), "VA", None),
    ]
    for call, column, want in stored:
        call()
        if want is None:
            continue
        for r, w in enumerate(want):
            assert same_cell(t.getcell(column, r), w), (column, r)
    # A write of rows 5.. with nrow 1 touched row 5 only.
    assert same_cell(t.getcell("A", 5), x[0]) and same_cell(t.getcell("A", 6), np.zeros((2, 3)))
    assert t.getcol("I").dtype == np.int32 and t.getcol("DC").dtype == np.complex128

    a_holds = "of column A, which holds double arrays of shape [2, 3]"
    refused = [
        (lambda: t.putcell("A", 0, np.zeros((3, 2))), ValueError,
         f"putcell: cannot store an array of dtype float64 with shape [3, 2] in row 0 {a_holds}: "
         "the cell would have shape [3, 2]"),
        (lambda: t.putcol("A", np.zeros((1, 6)), nrow=1), ValueError,
         f"putcol: cannot store an array of dtype float64 with shape [1, 6] in row 0 {a_holds}: "
         "the cell would have shape [6]"),
        (lambda: t.putcol("A", np.zeros((1, 2, 3), dtype="datetime64[s]"), nrow=1), TypeError,
         f"putcol: cannot store an array of dtype datetime64[s] with shape [1, 2, 3] in row 0 {a_holds}: "
         "a value of dtype datetime64[s] does not go in a column of type double"),
        (lambda: t.putcol("A", np.float64(5), nrow=1), TypeError,
         f"putcol: cannot store numpy.float64 5.0 in row 0 {a_holds}"),
        (lambda: t.putcol("A", 5, nrow=1), TypeError, f"putcol: cannot store int 5 in row 0 {a_holds}"),
        (lambda: t.putcol("I", [1, [2, 3]], nrow=2), TypeError,
         "putcol: cannot store list [1, [2, 3]] in rows 0 to 1 of column I, which holds int scalars: "
         "row 1: the cell would be an array of type int with shape [2]"),
        (lambda: t.putcol("I", [1, 2.5], nrow=2), TypeError,
         "putcol: cannot store list [1, 2.5] in rows 0 to 1 of column I, which holds int scalars: "
         "row 1: the cell would be a value of type double"),
        (lambda: t.putvarcol("I", {"r1": {"shape": [2], "array": ["a", "b"]}}), TypeError,
         "putvarcol: cannot store dict {'shape': [2], 'array': ['a', 'b']} in row 0 of column I, which holds int "
         "scalars: an array does not go in a scalar cell"),
        (lambda: t.putcol("D", np.array(["1.5"]), nrow=1), TypeError,
         "putcol: cannot store an array of dtype <U3 with shape [1] in row 0 of column D, which holds double scalars: "
         "the cell would be a value of type string"),
        # An integer the column cannot hold is refused, not cut to its low bits.
        (lambda: t.putcell("I", 0, 2**40), OverflowError,
         "putcell: cannot store int 1099511627776 in row 0 of column I, which holds int scalars: "
         "1099511627776 does not fit in a value of type int"),
        (lambda: t.putcol("I", [2**40 + 7, -1], nrow=2), OverflowError,
         "putcol: cannot store list [1099511627783, -1] in rows 0 to 1 of column I, which holds int scalars: "
         "1099511627783 does not fit in a value of type int"),
        (lambda: t.putcell("I", 0, 2.5), TypeError,
         "putcell: cannot store float 2.5 in row 0 of column I, which holds int scalars: "
         "the cell would be a value of type double"),
        (lambda: t.putcol("R", [1], nrow=1), TypeError,
         "putcol: cannot store list [1] in row 0 of column R, which holds records: the cell would be a value of type int"),
        (lambda: t.putcol("SA", np.array([["a", 5]], dtype=object), nrow=1), TypeError,
         "putcol: cannot store an array of dtype object with shape [1, 2] in row 0 of column SA, which holds string "
         "arrays of 1 axis: an element is of type int, not str"),
        (lambda: t.putcol("SA", [[b"raw"]], nrow=1), TypeError,
         "putcol: cannot store list [[b'raw']] in row 0 of column SA, which holds string arrays of 1 axis: "
         "an element is of type bytes, not str"),
        # A value that gives no cell is refused, never stored as a zero.
        (lambda: t.putvarcol("I", {"r1": []}), TypeError,
         "putvarcol: cannot store list [] in row 0 of column I, which holds int scalars: it holds no value for the cell"),
        (lambda: t.putcol("D", {"r1": np.array([])}), TypeError,
         "putcol: cannot store an array of dtype float64 with shape [0] in row 1 of column D, which holds double "
         "scalars: it holds no value for the cell"),
        # A string-array dict holds as many strings as its shape has places:
        # a cell of another count could never be written, and its failed
        # flush would hold back every other pending edit.
        (lambda: t.putcell("SA", 0, {"shape": [2], "array": ["a", "b", "c"]}), ValueError,
         "putcell: cannot store dict {'shape': [2], 'array': ['a', 'b', 'c']} in row 0 of column SA, which holds "
         "string arrays of 1 axis: it holds 3 strings, more than its shape [2] takes"),
        (lambda: t.putcell("SA", 0, {"shape": [3], "array": ["a"]}), ValueError,
         "putcell: cannot store dict {'shape': [3], 'array': ['a']} in row 0 of column SA, which holds "
         "string arrays of 1 axis: it holds 1 strings, fewer than its shape [3] needs"),
        (lambda: t.putvarcol("SA", {"r1": {"shape": [0], "array": ["a"]}}), ValueError,
         "putvarcol: cannot store dict {'r1': {'shape': [0], 'array': ['a']}} in row 0 of column SA, which holds "
         "string arrays of 1 axis: it holds 1 strings, more than its shape [0] takes"),
        (lambda: t.putcol("SA", {"shape": [1, 2], "array": ["a", "b", "c"]}, nrow=1), ValueError,
         "putcol: cannot store dict {'shape': [1, 2], 'array': ['a', 'b', 'c']} in row 0 of column SA, which holds "
         "string arrays of 1 axis: it holds 3 strings, more than its shape [1, 2] takes"),
        (lambda: t.putcell("I", 8, 1), RuntimeError, "row 8 is out of range (table has 8 rows)"),
        (lambda: t.putcell("X", 0, {1: 2}), KeyError, "'no such column: X'"),
    ]
    columns = {c: t.getcol(c) for c in ("I", "D")}
    for call, exc, message in refused:
        with pytest.raises(exc, match=exact(message)):
            call()
    # A refused write stores nothing, not even the cells before the one at fault.
    assert all(np.array_equal(t.getcol(c), v) for c, v in columns.items())


F32 = float(np.float32(0.1))
# (valueType, kind, Python value, cell read back): kind "s" scalar, "f" an
# array column of fixed shape [2], "v" one of variable shape.
SAME_ROAD = [
    ("boolean", "s", True, True), ("boolean", "s", np.bool_(False), False),
    ("uchar", "s", 200, 200), ("uchar", "s", np.uint8(7), 7),
    ("short", "s", -3, -3), ("short", "s", np.int16(5), 5),
    ("ushort", "s", 65535, 65535),
    ("int", "s", -7, -7), ("int", "s", np.int64(3), 3),
    ("uint", "s", 4000000000, 4000000000),
    ("int64", "s", 5, 5), ("int64", "s", 2**40, 2**40), ("int64", "s", np.int32(-1), -1),
    ("float", "s", 1.5, 1.5), ("float", "s", np.float32(0.25), 0.25), ("float", "s", 0.1, F32),
    ("double", "s", 0.1, 0.1), ("double", "s", 3, 3.0), ("double", "s", np.float32(0.5), 0.5),
    ("complex", "s", 1 + 2j, 1 + 2j), ("complex", "s", np.complex64(3 - 1j), 3 - 1j), ("complex", "s", 2.5, 2.5 + 0j),
    ("dcomplex", "s", 0.1 + 0.2j, 0.1 + 0.2j), ("dcomplex", "s", np.complex64(1 + 1j), 1 + 1j),
    ("string", "s", "é", "é"),
    ("boolean", "f", [True, False], np.array([True, False])),
    ("uchar", "f", np.array([1, 200], np.uint8), np.array([1, 200], np.uint8)),
    ("short", "f", np.array([-1, 2]), np.array([-1, 2], np.int16)),
    ("ushort", "f", [1, 65535], np.array([1, 65535], np.uint16)),
    ("int", "f", np.array([1, 2], np.int16), np.array([1, 2], np.int32)),
    ("uint", "f", [4000000000, 1], np.array([4000000000, 1], np.uint32)),
    ("int64", "f", np.array([2**40, -1]), np.array([2**40, -1], np.int64)),
    ("float", "f", np.array([1.5, 0.1], np.float32), np.array([1.5, 0.1], np.float32)),
    ("float", "f", [1.5, 0.1], np.array([1.5, 0.1], np.float32)),
    ("double", "f", np.array([0.5, 2.0], np.float32), np.array([0.5, 2.0])),
    ("complex", "f", np.array([1 + 2j, 3j], np.complex64), np.array([1 + 2j, 3j], np.complex64)),
    ("dcomplex", "f", [1j, 2], np.array([1j, 2], np.complex128)),
    ("string", "f", ["a", "b"], ["a", "b"]),
    ("double", "v", np.arange(3.0), np.arange(3.0)),
    ("int", "v", [1, 2, 3, 4], np.array([1, 2, 3, 4], np.int32)),
    ("float", "v", np.ones(1, np.float32), np.ones(1, np.float32)),
    ("complex", "v", np.array([1 + 1j], np.complex64), np.array([1 + 1j], np.complex64)),
    ("string", "v", ["x", "yz", ""], ["x", "yz", ""]),
]


INT_COLUMNS = {"U8": "uchar", "SH": "short", "I": "int", "UI": "uint", "I64": "int64"}
INT_RANGES = {"uchar": (0, 2**8 - 1), "short": (-2**15, 2**15 - 1), "int": (-2**31, 2**31 - 1),
              "uint": (0, 2**32 - 1), "int64": (-2**63, 2**63 - 1)}
NUMPY_INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def past_range_cases():
    """(column, NumPy integer) for every integer width holding a value just
    outside an integer column's range."""
    cases = []
    for column, vt in INT_COLUMNS.items():
        low, high = INT_RANGES[vt]
        for dtype in NUMPY_INTS:
            info = np.iinfo(dtype)
            cases += [(column, dtype(v)) for v in (low - 1, high + 1) if info.min <= v <= info.max]
    return cases


def test_puts_refuse_values_the_column_would_store_otherwise(tmp_path):
    cols = [makescacoldesc(c, 0, valuetype=vt) for c, vt in INT_COLUMNS.items()]
    cols += [makescacoldesc("F", 0.0, valuetype="float"), makescacoldesc("D", 0.0),
             makearrcoldesc("IA", 0, shape=[2]), makearrcoldesc("SA", 0, ndim=1, valuetype="short"),
             makearrcoldesc("FA", 0.0, shape=[2], valuetype="float"), makearrcoldesc("DA", 0.0, ndim=1)]
    path = tmp_path / "refuse.tab"
    t = table(str(path), maketabdesc(cols), nrow=4)
    names = t.colnames()
    for c in names:
        t.putcol(c, np.ones((4, 2)) if c.endswith("A") else np.ones(4))
    before = {c: t.getcol(c) for c in names}

    complex_cases = []
    for c in ("F", "D", "I", "SH"):
        complex_cases += [
            (lambda c=c: t.putcell(c, 1, 3 + 4j), c, "complex (3+4j)"),
            (lambda c=c: t.putcell(c, 1, np.complex64(3 + 4j)), c, "numpy.complex64 (3+4j)"),
            (lambda c=c: t.putcol(c, np.array([3 + 4j, 1, 1, 1j])), c, "an array of dtype complex128 with shape [4]"),
            (lambda c=c: t.putcol(c, [1, 1, 3 + 4j], startrow=1), c, "list [1, 1, (3+4j)]"),
        ]
    for c in ("FA", "DA", "IA"):
        complex_cases += [
            (lambda c=c: t.putcell(c, 0, np.array([3 + 4j, 1 - 1j])), c, "an array of dtype complex128 with shape [2]"),
            (lambda c=c: t.putcell(c, 0, [1, 1j]), c, "list [1, 1j]"),
            (lambda c=c: t.putcol(c, np.full((1, 2), 1j, np.complex64), nrow=1), c,
             "an array of dtype complex64 with shape [1, 2]"),
        ]
    for call, column, given in complex_cases:
        with pytest.raises(TypeError, match=f"cannot store {re.escape(given)} in rows? .* of column {column}, "):
            call()

    row_cases = [
        # A short value without nrow: every row from the start row is meant.
        (lambda: t.putcol("I", np.ones(3)), "rows 0 to 3 of column I", "it gives 3 rows, not the 4 rows the table "
                                                                        "has from row 0 on"),
        (lambda: t.putcol("IA", np.zeros((2, 2)), startrow=1), "rows 1 to 3 of column IA",
         "it gives 2 rows, not the 3 rows the table has from row 1 on"),
        (lambda: t.putcolslice("DA", np.zeros((1, 1)), [1], [1]), "rows 0 to 3 of column DA",
         "it gives 1 row, not the 4 rows the table has from row 0 on"),
        # nrow names the rows: a value of fewer or more rows is refused.
        (lambda: t.putcol("I", [-1, -2], startrow=0, nrow=4), "rows 0 to 3 of column I",
         "it gives 2 rows, not the 4 that nrow names"),
        (lambda: t.putcol("D", [1.0, 2.0, 3.0], startrow=1, nrow=2), "rows 1 to 2 of column D",
         "it gives 3 rows, not the 2 that nrow names"),
        (lambda: t.putcol("FA", np.zeros((1, 2)), nrow=3), "rows 0 to 2 of column FA",
         "it gives 1 row, not the 3 that nrow names"),
        (lambda: t.putcol("F", 2.5, nrow=2), "rows 0 to 1 of column F", "it gives 1 row, not the 2 that nrow names"),
        (lambda: t.putcolslice("DA", np.zeros((3, 1)), [1], [1], nrow=2), "rows 0 to 1 of column DA",
         "it gives 3 rows, not the 2 that nrow names"),
    ]
    for call, where, why in row_cases:
        with pytest.raises(ValueError, match=f" in {re.escape(where)}, which holds .*: {re.escape(why)}"):
            call()

    overflow_cases = []
    for column, v in past_range_cases():
        overflow_cases += [(lambda c=column, v=v: t.putcell(c, 2, v), column, v),
                           (lambda c=column, v=v: t.putcol(c, np.array([0, 0, 0, v], v.dtype)), column, v),
                           (lambda c=column, v=v: t.putcol(c, [0, v], startrow=2), column, v)]
    for v in (np.int32(2**15), np.int64(-2**15 - 1), np.uint16(2**15)):
        overflow_cases += [(lambda v=v: t.putcell("SA", 1, np.array([0, v])), "SA", v),
                           (lambda v=v: t.putcolslice("SA", np.array([[v]]), [1], [1], startrow=3), "SA", v)]
    for v in (np.int64(2**31), np.uint32(2**31), np.int64(-2**31 - 1)):
        overflow_cases += [(lambda v=v: t.putcell("IA", 1, [1, v]), "IA", v),
                           (lambda v=v: t.putcol("IA", np.array([[0, 0]] * 3 + [[v, 0]])), "IA", v)]
    overflow_cases.append((lambda: t.putcell("IA", 1, [1, 2**40]), "IA", 2**40))
    for call, column, v in overflow_cases:
        with pytest.raises(OverflowError, match=f"of column {column}, .*: ({v} does not fit in a value of type "
                                                "|Python int larger than 64 bits)"):
            call()

    # A real number keeps its integer part; NaN has none, and a part past the range does not fit.
    real_cases = [
        (lambda: t.putcol("I", np.array([1.5, np.nan, 0, 0])), ValueError, "I", "NaN has no value of type int"),
        (lambda: t.putcell("I", 0, np.float64(2**31)), OverflowError, "I", "2147483648.0 does not fit"),
        (lambda: t.putcell("I64", 0, np.float64(2**63)), OverflowError, "I64", "9.223372036854776e+18 does not fit"),
        (lambda: t.putcell("UI", 0, np.float32(-1)), OverflowError, "UI", "-1.0 does not fit"),
        (lambda: t.putcell("IA", 0, [1.0, np.inf]), OverflowError, "IA", "inf does not fit"),
        (lambda: t.putcol("SH", np.array([0, 0, 0, -32769.0])), OverflowError, "SH", "-32769.0 does not fit"),
        (lambda: t.putcol("IA", np.full((4, 2), 1e300)), OverflowError, "IA", "1e+300 does not fit"),
    ]
    for call, error, column, why in real_cases:
        with pytest.raises(error, match=f"of column {column}, .*: {re.escape(why)}"):
            call()

    # Nothing was stored, and the handle writes and reads on.
    assert all(np.array_equal(t.getcol(c), v) for c, v in before.items())
    t.putcell("U8", 1, np.float64(-0.5))
    t.putcell("I", 1, np.float64(2**31 - 0.5))
    assert t.getcell("U8", 1) == 0 and t.getcell("I", 1) == 2**31 - 1
    t.putcol("I", [-1, -2], startrow=2, nrow=2)
    t.putcell("U8", 0, np.int64(255))
    t.putcol("I64", np.array([2**63 - 1] * 4, dtype=np.uint64))
    t.putcol("FA", np.full((4, 2), 1.5 + 0j).real)
    t.close()
    got = fresh(path, "{c: t.getcol(c) for c in ('I', 'U8', 'I64', 'FA')}")
    assert got["I"].tolist() == [1, 2**31 - 1, -1, -2] and got["U8"].tolist() == [255, 0, 1, 1]
    assert got["I64"].tolist() == [2**63 - 1] * 4 and got["FA"].tolist() == [[1.5, 1.5]] * 4


def test_putcell_and_putcol_store_the_same_values(tmp_path):
    cols = []
    for i, (vt, kind, _, _) in enumerate(SAME_ROAD):
        value = "" if vt == "string" else 0
        if kind == "s":
            cols.append(makescacoldesc(f"c{i}", value, valuetype=vt))
        else:
            cols.append(makearrcoldesc(f"c{i}", value, valuetype=vt, **({"shape": [2]} if kind == "f" else {"ndim": 1})))
    path = tmp_path / "same.tab"
    t = table(str(path), maketabdesc(cols), nrow=2)
    for i, (_, _, value, _) in enumerate(SAME_ROAD):
        t.putcell(f"c{i}", 0, value)
        t.putcol(f"c{i}", [value], startrow=1, nrow=1)
    t.close()
    got = fresh_cells(path, [f"c{i}" for i in range(len(SAME_ROAD))])
    for i, (vt, kind, value, want) in enumerate(SAME_ROAD):
        assert same_cell(got[f"c{i}"][0], want) and same_cell(got[f"c{i}"][1], want), (vt, kind, value, got[f"c{i}"])


def test_writes_through_read_only_handles_are_refused(conv, tmp_path):
    conv.flush()
    ro = table(conv.name(), readonly=True)
    for call in (lambda: ro.putcell("I", 0, 1), lambda: ro.putcol("I", [1] * 8),
                 lambda: ro.putvarcol("I", {"r1": 1}),
                 lambda: ro.putcolslice("A", np.ones((1, 1, 1)), [0, 0], [0, 0], nrow=1)):
        with pytest.raises(ValueError, match=exact(f"table {ro.name()} is not writable: it was opened read-only")):
            call()
    # Conversion errors come first in the bulk form; dictionary forms that
    # store nothing raise nothing.
    with pytest.raises(TypeError, match="a complex value does not go in a column of type double$"):
        ro.putcol("A", np.ones((1, 2, 3), dtype=np.complex64), nrow=1)
    ro.putvarcol("I", {})


def test_putcol_forms(conv):
    t = conv
    # Bulk: every row from the start row, or nrow rows; a negative start row is row 0.
    t.putcol("I", np.arange(6), startrow=2)
    assert t.getcol("I").tolist() == [0, 0, 0, 1, 2, 3, 4, 5]
    t.putcol("I", [9], startrow=-3, nrow=1)
    assert t.getcell("I", 0) == 9
    before = t.getcol("I")[6:].tolist()
    with pytest.raises(RuntimeError, match=exact("putcol: 4 rows from row 6 run past the end of the table "
                                                 "(it has 8 rows)")):
        t.putcol("I", [1, 2, 3, 4], startrow=6)
    assert t.getcol("I")[6:].tolist() == before  # nothing stored
    with pytest.raises(TypeError, match="nrow does not say how many rows it is for$"):
        t.putcol("I", 5)
    # Row-keyed: one leading r, sorted by row, later duplicates win; other keys skipped.
    t.putcol("D", {"r0": 1.5, "r2": [2.5], "x1": 9.0, "": 1.0, "r+1": 3.5, "r1": 4.5}, startrow=1)
    assert t.getcol("D")[1:4].tolist() == [1.5, 4.5, 2.5]
    t.putcol("D", {"r1": 5.5, "r+1": 6.5})
    assert t.getcell("D", 1) == 6.5
    for key in ("r", "r-1", "r+", "rx", "r1.0", f"r{2**64}"):
        with pytest.raises(ValueError, match=exact(f"bad row key {key}")):
            t.putcol("D", {key: 1.0})
    with pytest.raises(TypeError):
        t.putcol("D", {1: 1.0})
    # String-array form: the first axis counts rows, which must be those the put is for.
    t.putcol("SA", {"shape": [2, 3], "array": list("abcdef")}, startrow=1, nrow=2)
    assert [t.getcell("SA", r) for r in (1, 2)] == [["a", "b", "c"], ["d", "e", "f"]]
    for nrow, why in ((7, "it gives 2 rows, not the 7 that nrow names"),
                      (0, "it gives 2 rows, not the 7 rows the table has from row 1 on")):
        with pytest.raises(ValueError, match=re.escape(f"of column SA, which holds string arrays of 1 axis: {why}")):
            t.putcol("SA", {"shape": [2, 1], "array": ["v", "w"]}, startrow=1, nrow=nrow)
    assert t.getcell("SA", 1) == ["a", "b", "c"]
    with pytest.raises(ValueError, match=re.escape("of column SA, which holds string arrays of 1 axis: it holds 5 strings, "
                                                   "fewer than its shape [2, 3] needs")):
        t.putcol("SA", {"shape": [2, 3], "array": list("vwxyz")})
    assert t.getcell("SA", 0) != ["v", "w", "x"]  # nothing of it was stored
    with pytest.raises(TypeError, match=r"of column SA, which holds string arrays of 1 axis: its 'array' must hold str$"):
        t.putcol("SA", {"shape": [2], "array": [1, 2]})
    with pytest.raises(ValueError, match=r"of column SA, which holds string arrays of 1 axis: its shape is empty$"):
        t.putcol("SA", {"shape": [], "array": []})
    # putcolnp is the same operation.
    t.putcolnp("VA", np.ones((2, 4)), startrow=6)
    assert t.getcell("VA", 7).tolist() == [1.0] * 4


def test_putvarcol_keys_count_rows_from_the_start_row(conv):
    t = conv
    a, b = np.array([1.0, 2.0]), np.array([3.0])
    t.putvarcol("VA", {"r3": a, "r1": b}, startrow=2)
    assert same_cell(t.getcell("VA", 2), b) and same_cell(t.getcell("VA", 4), a)
    # What getvarcol gives for some rows goes back to the same rows.
    got = t.getvarcol("VA", 2, 3)
    assert got["r2"] is None
    t.putvarcol("VA", {k: v for k, v in got.items() if v is not None}, startrow=5)
    assert same_cell(t.getcell("VA", 5), b) and same_cell(t.getcell("VA", 7), a)
    t.putvarcol("I", {"5": 7, "rr6": 8}, startrow=0, nrow=99)
    assert t.getcol("I")[4:6].tolist() == [7, 8]
    with pytest.raises(ValueError, match=exact("bad row key x5")):
        t.putvarcol("I", {"x5": 1})
    t.putvarcol("I", {})
    with pytest.raises(TypeError, match="rows"):
        t.putvarcol("I", [1])


def test_row_keys_outside_the_rows_written_store_nothing(conv):
    t = conv  # 8 rows

    def cells():
        return t.getcol("I").tolist(), [v if v is None else v.tolist() for v in t.getvarcol("VA").values()]

    before = cells()
    for call, message in [
        # A key naming a row the write does not reach is refused by name,
        # also with every entry before it in order.
        (lambda: t.putvarcol("VA", {"r99": np.ones(2)}), "putvarcol: row key r99 is outside rows 0 to 7 (keys r1 to r8)"),
        (lambda: t.putvarcol("I", {"r1": 41, "r9": 42}), "putvarcol: row key r9 is outside rows 0 to 7 (keys r1 to r8)"),
        (lambda: t.putvarcol("I", {"r1": 41, "r2": 42}, startrow=7),
         "putvarcol: row key r2 is outside rows 7 to 7 (keys r1 to r1)"),
        (lambda: t.putvarcol("I", {"r1": 41, "r0": 42}), "putvarcol: row key r0 is outside rows 0 to 7 (keys r1 to r8)"),
        (lambda: t.putvarcol("I", {"r1": 41, "r3": 42}, startrow=2, nrow=2),
         "putvarcol: row key r3 is outside rows 2 to 3 (keys r1 to r2)"),
        (lambda: t.putvarcol("I", {"r1": 41}, startrow=8),
         "putvarcol: row key r1 is outside the table: it has no rows from row 8 on"),
        (lambda: t.putcol("I", {"r0": 1, "r9": 2}), "putcol: row key r9 is outside rows 0 to 7 (keys r0 to r7)"),
        (lambda: t.putcol("I", {"r0": 1, "r2": 2}, startrow=6), "putcol: row key r2 is outside rows 6 to 7 (keys r0 to r1)"),
        (lambda: t.putcol("I", {"r0": 1, "r1": 2}, startrow=3, nrow=1),
         "putcol: row key r1 is outside rows 3 to 3 (keys r0 to r0)"),
    ]:
        with pytest.raises(ValueError, match=exact(message)):
            call()
        assert cells() == before
    # A value the column refuses stores nothing either.
    with pytest.raises(TypeError, match=re.escape("row 1: the cell would be a value of type double")):
        t.putvarcol("I", {"r1": 41, "r2": 2.5})
    assert cells() == before


@pytest.fixture
def slices(tmp_path):
    cols = [makearrcoldesc("M", 0.0, shape=[4, 6]), makearrcoldesc("SH", 0, shape=[2, 3], valuetype="short"),
            makearrcoldesc("UI", 0, shape=[2, 3], valuetype="uint"),
            makearrcoldesc("FL", 0, shape=[2, 3], valuetype="float"), makearrcoldesc("VAR", 0.0, ndim=2),
            makearrcoldesc("STR", "", shape=[2]), makescacoldesc("I", 0)]
    return table(str(tmp_path / "slices.tab"), maketabdesc(cols), nrow=4)


def test_putcolslice(slices):
    t = slices
    base = np.arange(4 * 4 * 6, dtype=float).reshape(4, 4, 6)
    t.putcolslice("M", base, [0, 0], [-1, -1])  # whole cells: putcol
    assert np.array_equal(t.getcol("M"), base)
    block = -np.arange(2 * 2 * 3, dtype=float).reshape(2, 2, 3) - 1
    t.putcolslice("M", block, [1, 2], [-1, -1], startrow=1, nrow=2)
    want = base.copy()
    want[1:3, 1:3, 2:5] = block
    assert np.array_equal(t.getcol("M"), want)
    t.putcolslice("M", block[:1, :, :2], [2, 4], [3, 5], startrow=3)
    want[3, 2:4, 4:6] = block[0, :, :2]
    assert np.array_equal(t.getcol("M"), want)
    t.putcolslice("M", block[:1], [0, 0], [1, 2], startrow=0, nrow=1)
    want[0, 0:2, 0:3] = block[0]
    assert np.array_equal(t.getcol("M"), want)
    # Short and UInt columns take other integer widths within their range; Float takes float64.
    t.putcolslice("SH", np.array([[[7, -8]]], dtype=np.int32), [1, 1], [-1, -1], nrow=1)
    t.putcolslice("SH", np.array([[[-32768]]], dtype=np.int32), [0, 0], [0, 0], startrow=1, nrow=1)
    t.putcolslice("UI", np.array([[[2**32 - 1]]], dtype=np.int64), [0, 2], [-1, -1], nrow=1)
    t.putcolslice("FL", np.array([[[0.1]]]), [1, 2], [-1, -1], nrow=1)
    assert t.getcell("SH", 0).tolist() == [[0, 0, 0], [0, 7, -8]]
    assert t.getcell("SH", 1)[0, 0] == -32768
    assert t.getcell("UI", 0).tolist() == [[0, 0, 2**32 - 1], [0, 0, 0]] and t.getcell("UI", 0).dtype == np.uint32
    assert t.getcell("FL", 0)[1, 2] == np.float32(0.1)
    refused = [
        (lambda: t.putcolslice("SH", np.array([[[1.5]]]), [0, 0], [0, 0], nrow=1), TypeError,
         "putcolslice: cannot store an array of dtype float64 with shape [1, 1, 1] in row 0 of column SH, which holds "
         "short arrays of shape [2, 3]: elements of type double do not go in it"),
        (lambda: t.putcolslice("M", block, [0, 0], [1, 1]), ValueError,
         "putcolslice: its cells, of shape [2, 3], do not match the slice [0, 0]..[1, 1]"),
        (lambda: t.putcolslice("M", block, [3, 4], [-1, -1], nrow=2), ValueError,
         "putcolslice: the slice [3, 4]..[4, 6] does not fit its cell, of shape [4, 6]"),
        (lambda: t.putcolslice("M", block, [1], [-1]), ValueError,
         "putcolslice: blc and trc need 2 entries, one per cell axis of the value"),
        (lambda: t.putcolslice("M", block.tolist(), [1, 1], [-1, -1]), TypeError,
         "putcolslice: a slice is written from a NumPy array"),
        (lambda: t.putcolslice("M", np.array(1.0), [1, 1], [-1, -1], nrow=1), ValueError, "putcolslice: it has no axes"),
        (lambda: t.putcolslice("STR", np.array([["a"]], dtype=object), [1], [-1]), TypeError,
         "putcolslice: no column holds its dtype"),
        (lambda: t.putcolslice("I", np.array([[1]]), [1], [-1], nrow=1), TypeError,
         "putcolslice: a slice goes only in an array column"),
        (lambda: t.putcolslice("VAR", np.ones((1, 1, 1)), [0, 0], [0, 0], nrow=1), ValueError,
         "putcolslice: it holds no array to write a slice into"),
        (lambda: t.putcolslice("M", np.ones((1, 1, 1)), [0, 0], [0, 0], startrow=4), RuntimeError,
         "row 4 is out of range (table has 4 rows)"),
    ]
    for call, exc, message in refused:
        # The beginning names the value, the rows and the column; the end says why.
        why = message.partition(": ")[2]
        with pytest.raises(exc, match=(exact(message) if "cannot store" in message or not why
                                       else f"^putcolslice: cannot store .*: {re.escape(why)}$")):
            call()
    assert np.array_equal(t.getcol("M"), want)
    # A list with corners that select whole cells goes to putcol.
    t.putcolslice("STR", [["p", "q"]], [], [], startrow=2, nrow=1)
    assert t.getcell("STR", 2) == ["p", "q"]
    # A variable-shape cell takes a slice once it holds an array.
    t.putcol("VAR", np.zeros((1, 2, 5)), nrow=1)
    t.putcolslice("VAR", np.ones((1, 2, 2)), [0, 3], [-1, -1], nrow=1)
    assert t.getcell("VAR", 0).tolist() == [[0, 0, 0, 1, 1], [0, 0, 0, 1, 1]]
    t.flush()
    assert np.array_equal(fresh(t.name(), "t.getcol('M')"), want)
    ro = table(t.name(), readonly=True)
    with pytest.raises(ValueError, match=exact(f"table {ro.name()} is not writable: it was opened read-only")):
        ro.putcolslice("M", block, [1, 2], [-1, -1], nrow=2)


def test_pending_writes_are_shared_and_reach_a_read_only_open(tmp_path):
    path = tmp_path / "shared.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0.0)]), nrow=3)
    t.flush()
    other = table(str(path))
    t.putcol("x", [1.0, 2.0, 3.0])
    assert other.getcol("x").tolist() == [1.0, 2.0, 3.0]
    del t  # another handle holds the edits: they stay pending
    assert fresh(path, "t.getcol('x').tolist()") == [0.0, 0.0, 0.0]
    assert table(str(path), readonly=True).getcol("x").tolist() == [1.0, 2.0, 3.0]
    assert fresh(path, "t.getcol('x').tolist()") == [1.0, 2.0, 3.0]
    other.putcol("x", [4.0], startrow=1, nrow=1)
    del other  # the last handle goes: its edits are written
    assert fresh(path, "t.getcol('x').tolist()") == [1.0, 4.0, 3.0]


def test_values_given_in_python_and_numpy_habits(tmp_path):
    cols = [makescacoldesc("I", 0), makescacoldesc("U8", 0, valuetype="uchar"), makescacoldesc("D", 0.0),
            makearrcoldesc("IA", 0, shape=[2]), makearrcoldesc("UA", 0, ndim=1, valuetype="uint"),
            makearrcoldesc("DA", 0.0, shape=[2, 3]), makearrcoldesc("VD", 0.0, ndim=2),
            makearrcoldesc("C", 0j, shape=[2], valuetype="complex")]
    path = tmp_path / "habits.tab"
    t = table(str(path), maketabdesc(cols), nrow=2)
    m = np.arange(6.0).reshape(2, 3) + 0.5
    stored = [
        # A tuple is a sequence like a list, for a cell or for a column.
        (lambda: t.putcell("IA", 0, (7, -8)), "IA", 0, np.array([7, -8], np.int32)),
        (lambda: t.putcell("DA", 0, ((1, 2, 3), (4, 5, 6))), "DA", 0, np.arange(1.0, 7.0).reshape(2, 3)),
        (lambda: t.putcell("VD", 0, ([1.0], [2.0], [3.0])), "VD", 0, np.array([[1.0], [2.0], [3.0]])),
        (lambda: t.putcol("IA", (np.array([1, 2]), np.array([3, 4]))), "IA", 1, np.array([3, 4], np.int32)),
        (lambda: t.putvarcol("UA", {"r2": (5, 6, 7)}), "UA", 1, np.array([5, 6, 7], np.uint32)),
        # Elements in the other byte order are the same numbers, in a column
        # of their own type as in any other.
        (lambda: t.putcol("D", np.array([1.5, -2.5], ">f8")), "D", 1, -2.5),
        (lambda: t.putcell("IA", 1, np.array([2**31 - 1, -5], ">i4")), "IA", 1, np.array([2**31 - 1, -5], np.int32)),
        (lambda: t.putcol("DA", np.stack([m, -m]).astype(">f8")), "DA", 1, -m),
        (lambda: t.putvarcol("VD", {"r2": m.astype(">f8")}), "VD", 1, m),
        (lambda: t.putcolslice("DA", m[None, :, 1:].astype(">f8") + 10, [0, 1], [1, 2], startrow=0, nrow=1), "DA", 0,
         np.array([[0.5, 11.5, 12.5], [3.5, 14.5, 15.5]])),
        (lambda: t.putcolslice("C", np.array([[1 + 2j]], ">c8"), [1], [1], startrow=1, nrow=1), "C", 1,
         np.array([0, 1 + 2j], np.complex64)),
        # An object array of numbers within the column's range.
        (lambda: t.putcol("I", np.array([2**31 - 1, -2**31], dtype=object)), "I", 1, -2**31),
        (lambda: t.putcell("U8", 0, np.array(255, dtype=object)), "U8", 0, 255),
        # Other numbers in range are taken as int() takes them.
        (lambda: t.putcell("IA", 1, np.array([Decimal(-7), Fraction(9, 2)], dtype=object)), "IA", 1,
         np.array([-7, 4], np.int32)),
    ]
    for call, column, row, want in stored:
        call()
        assert same_cell(t.getcell(column, row), want), (column, row, t.getcell(column, row))

    def cells():
        return {c: [np.asarray(v).tolist() for v in t.getvarcol(c).values()] for c in t.colnames()}

    before = cells()

    days = np.array(["2020-01-01", "2021-01-01"], dtype="datetime64[D]")
    refused = [
        # A date or time span is a count of units the column does not keep.
        (lambda: t.putcol("I", days), TypeError, "I", "a value of dtype datetime64[D] does not go in a column of type int"),
        (lambda: t.putcell("U8", 0, days[0]), TypeError, "U8",
         "a value of dtype datetime64[D] does not go in a column of type uchar"),
        (lambda: t.putcell("IA", 0, days), TypeError, "IA", "a value of dtype datetime64[D] does not go in a column "
                                                          "of type int"),
        (lambda: t.putvarcol("VD", {"r1": np.ones((1, 2), "timedelta64[s]")}), TypeError, "VD",
         "a value of dtype timedelta64[s] does not go in a column of type double"),
        # An object array's numbers are checked as the numbers they are, not
        # cut to their low bits as NumPy's cast of them cuts them.
        (lambda: t.putcol("I", np.array([2**40, 1], dtype=object)), OverflowError, "I",
         "1099511627776 does not fit in a value of type int"),
        (lambda: t.putcol("U8", np.array([1, -1], dtype=object)), OverflowError, "U8",
         "-1 does not fit in a value of type uchar"),
        (lambda: t.putcell("IA", 0, np.array([np.uint64(2**63), 1], dtype=object)), OverflowError, "IA",
         "9223372036854775808 does not fit in a value of type int"),
        (lambda: t.putcell("UA", 0, np.array([1.5, -3.0], dtype=object)), OverflowError, "UA",
         "-3.0 does not fit in a value of type uint"),
        (lambda: t.putcol("I", np.array([float("nan"), 1], dtype=object)), ValueError, "I", "NaN has no value of type int"),
        # So are numbers of other kinds, as the int each gives, and text,
        # which int() would read a number from, is no number.
        (lambda: t.putcell("UA", 0, [Decimal(3), Decimal(-1)]), OverflowError, "UA",
         "-1 does not fit in a value of type uint"),
        (lambda: t.putcol("I", np.array([Fraction(2**33 + 7), 1], dtype=object)), OverflowError, "I",
         "8589934599 does not fit in a value of type int"),
        (lambda: t.putcol("U8", np.array(["99999999999", 1], dtype=object)), TypeError, "U8",
         "an element of type str does not go in a column of type uchar"),
    ]
    for call, error, column, why in refused:
        with pytest.raises(error, match=f"of column {column}, .*: {re.escape(why)}$"):
            call()
    assert cells() == before, "a refused put stored cells"

    # An object array in a keyword holds texts; any other element is refused.
    for put in (lambda v: t.putkeyword("k", v), lambda v: t.putcolkeyword("D", "k", v)):
        with pytest.raises(TypeError, match="an element of an object array is of type int, not str$"):
            put(np.array([1, 2], dtype=object))
        put(np.array(["a", None], dtype=object))
    t.close()
    got = fresh(path, "(t.getcol('DA'), t.getcell('C', 1), t.getkeyword('k'), t.getcolkeyword('D', 'k'))")
    assert np.array_equal(got[0], np.stack([np.array([[0.5, 11.5, 12.5], [3.5, 14.5, 15.5]]), -m]))
    assert np.array_equal(got[1], np.array([0, 1 + 2j], np.complex64)) and got[2] == got[3] == ["a", ""]


def test_arrays_of_another_order_layout_or_dtype_are_stored_as_their_values(tmp_path):
    # Such arrays are put, whole or as slices, as blocks in the column's
    # dtype; rows removed since the last flush leave the buffer no block to
    # take, and the same values go in cell by cell.
    rng = np.random.default_rng(5)
    d = rng.normal(size=4) * 1e3
    c = (rng.normal(size=(4, 2, 3)) + 1j * rng.normal(size=(4, 2, 3))).astype(np.complex64)
    forms = [
        ("D", d.astype(">f8")),
        ("D", rng.integers(-2**31, 2**31, 4, dtype=np.int32)),
        ("D", np.arange(-8, 8, dtype=">i4")[::4]),  # swapped, strided and cast at once
        ("D", np.repeat(d, 2)[::2]),
        ("F", d),
        ("F", d.astype(">f4")[::-1]),
        ("IA", np.array([[1, -2], [2**31 - 1, -2**31]] * 2, dtype=">i8")),
        ("IA", np.array([[1, 2]] * 4, dtype=np.uint8)),
        ("B", np.array([0, 3, -1, 0], dtype=">i2")),
    ]
    for col in ("CS", "CT"):
        forms += [(col, c.astype(">c8")), (col, c.astype(np.complex128)), (col, c.real.copy()),
                  (col, np.asfortranarray(c)), (col, c.astype(">c16")[:, ::-1, ::2].repeat(2, axis=2)[:, :, :3])]

    class Listed(np.ndarray):
        # Its slices are lists: what is stored is what its buffer holds.
        def __getitem__(self, key):
            return np.asarray(self)[key].tolist()

    # putcolslice: (column, value, blc, trc)
    slices = [("IA", np.array([[5], [-6], [7], [-8]], dtype=">i2"), [1], [1])]
    for col in ("CS", "CT"):
        part = c[:, :, 1:] * 3
        slices += [(col, part.astype(">c8"), [0, 1], [1, 2]), (col, part.astype(np.complex128), [0, 1], [1, 2]),
                   (col, part.real.astype(np.float64), [0, 1], [1, 2]),
                   (col, np.arange(-8, 8, dtype=np.int16).reshape(4, 2, 2), [0, 1], [1, 2]),
                   (col, np.asfortranarray(part[:, :1]), [1, 1], [1, 2])]
        slices += [(col, v.view(Listed), [0, 1], [1, 2])
                   for v in (part + 1, part.astype(np.complex128) - 1, np.asfortranarray(part) * 2)]
    cols = [makescacoldesc("D", 0.0), makescacoldesc("F", 0.0, valuetype="float"), makescacoldesc("B", False),
            makearrcoldesc("IA", 0, shape=[2]),
            makearrcoldesc("CS", 0j, shape=[2, 3], valuetype="complex"),
            makearrcoldesc("CT", 0j, shape=[2, 3], valuetype="complex", datamanagertype="TiledShapeStMan",
                           datamanagergroup="tiled")]
    rows = 4 * (len(forms) + len(slices))
    for name, remove in (("block.tab", False), ("cells.tab", True)):
        path = tmp_path / name
        t = table(str(path), maketabdesc(cols), nrow=rows + 1)
        t.flush()
        if remove:
            t.removerows([rows])
        wanted = {}
        for i, (col, value) in enumerate(forms):
            t.putcol(col, value, startrow=4 * i, nrow=4)
            wanted[col, 4 * i] = value.astype(t.getcol(col, startrow=0, nrow=1).dtype.newbyteorder("="))
        for i, (col, value, blc, trc) in enumerate(slices, start=len(forms)):
            t.putcolslice(col, value, blc, trc, startrow=4 * i, nrow=4)
            want = np.zeros_like(t.getcol(col, startrow=0, nrow=4))
            want[(slice(None), *(slice(b, e + 1) for b, e in zip(blc, trc)))] = value
            wanted[col, 4 * i] = want
        t.close()
        got = fresh(path, f"{{(c, r): t.getcol(c, startrow=r, nrow=4) for c, r in {list(wanted)!r}}}")
        bad = [k for k, w in wanted.items() if not (got[k].dtype == w.dtype and np.array_equal(got[k], w))]
        assert not bad, (name, [(k, got[k], wanted[k]) for k in bad])


def test_texts_of_a_fixed_length_column_are_stored_whole_or_refused(tmp_path):
    # A column of texts of fixed length (maxlen) keeps maxlen bytes of each
    # text and reads it up to its first zero byte: a text it would cut is
    # refused at the put, by putcell, putcol and TaQL alike.
    from vornakel.tables import taql
    path = tmp_path / "maxlen.tab"
    t = table(str(path), maketabdesc([makescacoldesc("S", "", maxlen=4),
                                      makearrcoldesc("SA", "", shape=[1], maxlen=4)]), nrow=3)
    t.putcol("S", ["abcd", "éé", ""])
    t.putcell("SA", 0, ["abcdefgh"])  # array texts are stored whole, maxlen or not
    too_long = "a text of {} bytes does not fit the column's texts of at most 4 bytes (maxlen)"
    refused = [
        (lambda: t.putcell("S", 0, "abcde"), ValueError, too_long.format(5)),
        (lambda: t.putcol("S", ["ok", "ééé", "x"]), ValueError, "row 1: " + too_long.format(6)),
        (lambda: t.putvarcol("S", {"r3": "a\x00b"}), ValueError,
         "a text with a zero byte (at byte 1) would end there in the column's texts of fixed length (maxlen 4)"),
        (lambda: taql("UPDATE $1 SET S = 'abcde'", [t]), RuntimeError, f"column S: {too_long.format(5)} (row 0)"),
    ]
    for call, error, why in refused:
        with pytest.raises(error, match=f"{re.escape(why)}$"):
            call()
    assert t.getcol("S") == ["abcd", "éé", ""]
    t.close()
    assert fresh(path, "(t.getcol('S'), t.getcell('SA', 0))") == (["abcd", "éé", ""], ["abcdefgh"])
