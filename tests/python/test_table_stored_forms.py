"""Cells stored as other readers of the format expect them: String arrays of a
fixed shape, record columns, and tiled columns of a table whose rows come
later. Checked byte for byte against the layouts and the reference tables."""
import json
import os
import shutil
import stat
import struct

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql
from conftest import REFERENCE_TABLES, SHARED
from table_support import decode, expected, needs_fixtures, same, writable_copy
from write_support import fresh, fresh_cells

RECORDS = SHARED / "fixtures" / "record-columns" / "ssm_records.tab"
needs_records = pytest.mark.skipif(not RECORDS.is_dir(), reason="record-column fixture absent")


def writable_records(dest):
    shutil.copytree(RECORDS, dest)
    for root, dirs, files in os.walk(dest):
        for entry in dirs + files:
            p = os.path.join(root, entry)
            os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR)
    return dest


def ssm_header(data):
    """Bucket size and last string bucket of a StandardStMan file (little-endian, version 3)."""
    bucket_size, n_buckets = struct.unpack_from("<II", data, 30)
    last_string = struct.unpack_from("<i", data, 62)[0]
    assert len(data) == 512 + n_buckets * bucket_size
    return bucket_size, last_string


def string_bucket(path):
    """The one string bucket of the table's first data manager."""
    data = (path / "table.f0").read_bytes()
    bucket_size, last = ssm_header(data)
    assert last >= 0
    return data[512 + last * bucket_size: 512 + (last + 1) * bucket_size]


def strings_of(cell):
    """The strings of an array cell in stored order (the last axis fastest)."""
    return cell["array"] if isinstance(cell, dict) else list(cell)


def bucket_layout(columns):
    """What the string buckets hold for the cells of ssm_fixed_strings.tab,
    column by column: scalar texts of more than 8 bytes as they are, every
    fixed-shape String cell as its strings alone (big-endian length, bytes)."""
    out = b"".join(s.encode() for s in columns["s"] if len(s.encode()) > 8)
    for name in ("str2", "str23"):
        for cell in columns[name]:
            out += b"".join(struct.pack(">I", len(x.encode())) + x.encode() for x in strings_of(cell))
    return out


def rows_of(columns, rows):
    return {name: [cells[r] for r in rows] for name, cells in columns.items()}


def edit_putcell(t, cols, tmp_path):
    t.putcell("s", 0, "q")
    cols["s"][0] = "q"


def edit_update(t, cols, tmp_path):
    taql("UPDATE $1 SET s = 'a text changed in place' WHERE i = 1", tables=[t])
    cols["s"][1] = "a text changed in place"


def edit_delete(t, cols, tmp_path):
    taql("DELETE FROM $1 WHERE i = 2", tables=[t])
    cols.update(rows_of(cols, [0, 1, 3, 4, 5]))


def edit_insert(t, cols, tmp_path):
    taql("INSERT INTO $1 SELECT * FROM $1 WHERE i IN [3, 0]", tables=[t])
    cols.update(rows_of(cols, [0, 1, 2, 3, 4, 5, 0, 3]))


def edit_alter(t, cols, tmp_path):
    taql("ALTER TABLE $1 ADD COLUMN k I4", tables=[t])


def edit_copy(t, cols, tmp_path):
    t.query("i IN [0, 3, 5]").copy(str(tmp_path / "copy.tab"), deep=True)
    cols.update(rows_of(cols, [0, 3, 5]))
    return tmp_path / "copy.tab"


@needs_fixtures
@pytest.mark.parametrize("edit", [edit_putcell, edit_update, edit_delete, edit_insert, edit_alter, edit_copy],
                         ids=["putcell", "update", "delete", "insert", "alter", "copied-selection"])
def test_fixed_shape_string_arrays_rewritten_as_the_reference_writes_them(tmp_path, edit):
    name = "ssm_fixed_strings.tab"
    path = writable_copy(name, tmp_path / name)
    cols = {c: [decode(v) for v in cells] for c, cells in expected(name)["columns"].items()}
    reference = string_bucket(REFERENCE_TABLES / name)
    assert reference[16:16 + struct.unpack_from(">i", reference, 4)[0]] == bucket_layout(cols)

    t = table(str(path), readonly=False)
    out = edit(t, cols, tmp_path) or path
    t.close()

    if edit in (edit_update, edit_insert):
        # These patch the table in place: the reference's strings stay where
        # they were, and the new cells' bytes follow them in the chain of
        # string buckets (the free room of the last one first, then buckets
        # appended), encoded as the reference encodes them.
        data = (out / "table.f0").read_bytes()
        bucket_size, _ = ssm_header(data)
        _, at = ssm_header((REFERENCE_TABLES / name / "table.f0").read_bytes())
        stream = b""
        while at >= 0:
            b = data[512 + at * bucket_size: 512 + (at + 1) * bucket_size]
            _, used, _, at = struct.unpack_from(">iiii", b)
            stream += b[16:16 + used]
        new_rows = [1] if edit is edit_update else [6, 7]
        added = rows_of(cols, new_rows)
        if edit is edit_update:
            added = {"s": added["s"], "str2": [], "str23": []}
        old = reference[16:16 + struct.unpack_from(">i", reference, 4)[0]]
        assert stream == old + bucket_layout(added)
        assert fresh_cells(out, ["i", "s", "str2", "str23"]) == cols
        return
    bucket = string_bucket(out)
    content = bucket_layout(cols)
    assert struct.unpack_from(">iiii", bucket) == (0, len(content), len(bucket) - 16 - len(content), -1)
    assert bucket[16:16 + len(content)] == content
    assert not bucket[16 + len(content):].strip(b"\0")
    if edit is edit_putcell:
        # Cells that did not change: the reference's very bucket.
        assert bucket == reference
    got = fresh_cells(out, ["i", "s", "str2", "str23"])
    assert got == cols


def test_variable_shape_string_arrays_keep_their_axes(tmp_path):
    desc = maketabdesc([makearrcoldesc("v", "", ndim=1), makearrcoldesc("f", "", shape=[2])])
    t = table(str(tmp_path / "t"), desc, nrow=1)
    t.putcell("v", 0, np.array(["ab", "c"]))
    t.putcell("f", 0, np.array(["ab", "c"]))
    t.close()
    bucket = string_bucket(tmp_path / "t")
    strings = struct.pack(">I", 2) + b"ab" + struct.pack(">I", 1) + b"c"
    content = struct.pack(">III", 1, 2, 1) + strings + strings
    # The cells were put after the table was made, so their bytes follow
    # whatever the creation stored for the new rows.
    used = struct.unpack_from(">i", bucket, 4)[0]
    assert bucket[16 + used - len(content): 16 + used] == content
    assert fresh_cells(tmp_path / "t", ["v", "f"]) == {"v": [["ab", "c"]], "f": [["ab", "c"]]}


# ---------------------------------------------------------------- record columns

def same_record(got, want):
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(
            same_record(got[k], want[k]) for k in want)
    return same(got, want)


def record_cells(f0i, f0, rows):
    """The stored bytes of each record cell: the cells are 8-byte offsets at
    128 in the one data bucket; each record one axis of bytes."""
    out = []
    for r in range(rows):
        at = struct.unpack_from("<q", f0, 512 + 128 + 8 * r)[0]
        ndim, n = struct.unpack_from("<II", f0i, at)
        assert ndim == 1
        out.append(f0i[at + 8: at + 8 + n])
    return out


@needs_records
@pytest.mark.parametrize("readonly", [True, False], ids=["readonly", "writable"])
def test_record_column_of_the_reference_reads_as_expected(tmp_path, readonly):
    exp = json.loads(RECORDS.with_name("ssm_records.tab.expected.json").read_text())["columns"]
    exp = {k: [decode(c) for c in v] for k, v in exp.items()}
    path = writable_records(tmp_path / "r.tab")
    t = table(str(path), readonly=readonly)
    assert t.colnames() == ["i", "rec"]
    for r, want in enumerate(exp["rec"]):
        assert same_record(t.getcell("rec", r), want), r
    assert all(same_record(g, w) for g, w in zip(t.getvarcol("rec").values(), exp["rec"]))
    col = t.getcol("rec")
    assert len(col) == 4 and all(same_record(g, w) for g, w in zip(col, exp["rec"]))
    assert t.getcol("i").tolist() == exp["i"]


@needs_records
@pytest.mark.parametrize("statement, rows", [
    ("SELECT rec FROM $1", [0, 1, 2, 3]),
    ("SELECT i, rec FROM $1 WHERE i > 1 ORDERBY i DESC", [3, 2]),
    ("SELECT rec AS r FROM $1 LIMIT 1", [0]),
])
def test_a_selection_of_a_record_column_gives_its_records(tmp_path, statement, rows):
    # The result table holds the records in a record column; a column of
    # another type cannot hold them, and the selection failed.
    exp = [decode(c) for c in json.loads(RECORDS.with_name("ssm_records.tab.expected.json").read_text())["columns"]["rec"]]
    src = table(str(writable_records(tmp_path / "r.tab")), readonly=True)
    got = taql(statement, [src])
    name = got.colnames()[-1]
    assert got.getcoldesc(name)["valueType"] == "record"
    assert all(same_record(got.getcell(name, k), exp[r]) for k, r in enumerate(rows))
    assert [same_record(c, exp[r]) for c, r in zip(got.getcol(name), rows)] == [True] * len(rows)


@needs_records
def test_records_rewritten_keep_the_reference_bytes(tmp_path):
    """A changed record cell makes the data manager be written anew: the
    records not changed keep the reference's bytes, and the new one reads back."""
    path = writable_records(tmp_path / "r.tab")
    before = record_cells((RECORDS / "table.f0i").read_bytes(), (RECORDS / "table.f0").read_bytes(), 4)
    t = table(str(path), readonly=False)
    new = {"c": np.arange(3.0), "nested": {"z": np.array([1, 2], np.int16)}}
    t.putcell("rec", 0, new)
    t.close()
    after = record_cells((path / "table.f0i").read_bytes(), (path / "table.f0").read_bytes(), 4)
    assert after[1:] == before[1:]
    assert b"Array<double>" in after[0] and b"Array<Short>" in after[0]
    got = fresh(path, "t.getcell('rec', 0)")
    assert same_record(got, new)


def test_record_cells_keep_their_types(tmp_path):
    cells = [
        {"c": np.arange(3.0)},
        {"i": np.array([[1, 2], [3, 4]], np.int32), "z": 1 + 2j, "b": True, "text": "a text of more than 8 bytes",
         "sub": {"f": np.float32(1.5), "u": np.array([7], np.uint8), "deeper": {"s": np.array(["x", "yz"])}}},
        {},
    ]
    desc = maketabdesc([makescacoldesc("rec", {})])
    t = table(str(tmp_path / "t"), desc, nrow=len(cells))
    for r, cell in enumerate(cells):
        t.putcell("rec", r, cell)
    t.close()
    # The records lie in the array file, each the cell's offset in it.
    assert (tmp_path / "t" / "table.f0i").is_file()
    got = fresh_cells(tmp_path / "t", ["rec"])["rec"]
    assert same_record(got[0], {"c": np.arange(3.0)})
    want = dict(cells[1], sub={"f": 1.5, "u": np.array([7], np.uint8), "deeper": {"s": ["x", "yz"]}})
    assert got[1].keys() == want.keys()
    assert same_record(got[1]["i"], want["i"]) and got[1]["z"] == 1 + 2j and got[1]["b"] is True
    assert got[1]["text"] == want["text"]
    assert got[1]["sub"]["f"] == 1.5 and same(got[1]["sub"]["u"], want["sub"]["u"])
    assert list(got[1]["sub"]["deeper"]["s"]) == ["x", "yz"]
    assert got[2] == {}


# ---------------------------------------------------------------- tiled columns without rows

@needs_fixtures
def test_tiled_column_without_rows_has_a_header_without_hypercube(tmp_path):
    desc = maketabdesc([makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex",
                                       datamanagertype="TiledShapeStMan", datamanagergroup="modeldata")])
    path = tmp_path / "t.ms"
    table(str(path), desc, nrow=0).close()
    # MODEL_DATA of the reference MeasurementSet (data manager 2, 30 rows
    # without cells), but for its sequence number and row count.
    want = bytearray((REFERENCE_TABLES / "small.ms" / "table.f2").read_bytes())
    assert want[0x36:0x3e] == struct.pack(">II", 2, 30)
    want[0x36:0x3e] = struct.pack(">II", 0, 0)
    assert (path / "table.f0").read_bytes() == bytes(want)
    assert not (path / "table.f0_TSM1").exists()

    t = table(str(path), readonly=False)
    t.addrows(3)
    data = (np.arange(18) * (1 - 1j)).reshape(3, 2, 3).astype(np.complex64)
    t.putcol("DATA", data)
    t.close()
    got = fresh(path, "t.getcol('DATA')")
    assert got.dtype == np.complex64 and np.array_equal(got, data)
