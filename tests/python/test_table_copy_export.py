"""The table as a whole: copy, getsubtables and toascii (read back by tablefromascii)."""
import math
import os
import pickle
import shutil
import struct

import numpy as np
import pytest

import _vornakel_testing as T
import vornakel.tables as vt
from conftest import REFERENCE_TABLES
from table_support import needs_fixtures, needs_writes, same, writable_copy
from write_support import fresh


def from_ascii(tmp_path, text, name="a"):
    src = tmp_path / f"{name}.txt"
    src.write_text(text, encoding="utf-8")
    return vt.tablefromascii(str(tmp_path / name), str(src))


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---------------------------------------------------------------- toascii

def test_toascii_writes_the_documented_lines(tmp_path):
    t = from_ascii(tmp_path, "a b\nI D\n1 0.5\n-2 3.0\n")
    out = tmp_path / "out.txt"
    t.toascii(out)
    assert out.read_bytes() == b"a b\nI D\n1 0.5\n-2 3\n"
    t.toascii(str(out), columnnames=["b"])
    assert out.read_text() == "b\nD\n0.5\n3\n"
    t.toascii(str(out), ("b", "a"))
    assert out.read_text() == "b a\nD I\n0.5 1\n3 -2\n"

    # The letters come from the columns' types, rows or none.
    empty = from_ascii(tmp_path, "x y\nD X\n", name="empty")
    empty.toascii(str(out))
    assert out.read_text() == "x y\nD X\n"
    # A file name without a UTF-8 form is refused, not replaced by another.
    with pytest.raises(ValueError, match="not valid UTF-8"):
        t.toascii(str(tmp_path / "x\udcff.txt"))
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".txt") == ["a.txt", "empty.txt", "out.txt"]


def test_toascii_float_tokens(tmp_path):
    values = [1e20, -3.0, 0.1, 1e-7, -0.0, math.inf, -math.inf, 3.4028234663852886e38]
    text = "r d\nR D\n" + "".join(f"{v!r} {v!r}\n" for v in values) + "nan nan\n"
    t = from_ascii(tmp_path, text)
    out = tmp_path / "out.txt"
    t.toascii(str(out))
    rows = [line.split(" ") for line in out.read_text().splitlines()[2:]]
    assert rows[0] == ["100000000000000000000", "100000000000000000000"]
    assert rows[1] == ["-3", "-3"]
    assert rows[2] == ["0.1", "0.1"]            # the shortest text of float32(0.1) and of 0.1
    assert rows[3] == ["0.0000001", "0.0000001"]
    assert rows[4] == ["-0", "-0"]
    assert rows[5] == ["inf", "inf"] and rows[6] == ["-inf", "-inf"]
    assert rows[7][0] == "340282350000000000000000000000000000000"
    assert rows[8] == ["NaN", "NaN"]


@needs_fixtures
def test_toascii_round_trips_each_column_type(tmp_path):
    src = vt.table(str(REFERENCE_TABLES / "ssm_scalars.tab"), readonly=True)
    out = tmp_path / "scalars.txt"
    src.toascii(out)
    lines = out.read_text().splitlines()
    assert lines[0] == "b u8 i16 i32 u32 i64 f32 f64 c64 c128 s"
    assert lines[1] == "B S S I I I R D X DX A"
    assert lines[2] == '1 0 -300 1073741824 4000000000 3 -0.25 0 (0,0) (0,7) "0"'
    back = vt.tablefromascii(str(tmp_path / "back"), str(out))
    # Each column comes back as the type its letter names, with its values.
    types = {"b": "boolean", "u8": "short", "i16": "short", "i32": "int", "u32": "int64", "i64": "int64",
             "f32": "float", "f64": "double", "c64": "complex", "c128": "dcomplex", "s": "string"}
    for name, value_type in types.items():
        assert back.getcoldesc(name)["valueType"] == value_type, name
        want, got = src.getcol(name), back.getcol(name)
        if isinstance(want, list):
            assert got == want, name
        else:
            assert np.array_equal(np.asarray(got), want.astype(np.asarray(got).dtype)), name
            assert np.array_equal(np.asarray(got).astype(want.dtype), want), name

    texts = ["x", "ωmega", "EA 02", "", 'say "hi"', "back\\slash", "(1,2)", "  "]
    strings = from_ascii(tmp_path, "s n\nA I\n" + "x 1\n" * len(texts), name="strings")
    strings.putcol("s", texts)
    strings.toascii(out)
    assert out.read_text().splitlines()[4:7] == ['"EA 02" 1', '"" 1', r'"say \"hi\"" 1']
    again = vt.tablefromascii(str(tmp_path / "strings2"), str(out))
    assert again.getcol("s") == texts and again.getcol("n").tolist() == [1] * len(texts)


@needs_fixtures
def test_toascii_arrays_go_as_texts(tmp_path):
    t = vt.table(str(REFERENCE_TABLES / "ssm_arrays.tab"), readonly=True)
    out = tmp_path / "arrays.txt"
    t.toascii(out, columnnames=["fixf32", "fixbool"])
    lines = out.read_text().splitlines()
    assert lines[1] == "A A"
    assert lines[2] == ('"Array(ArrayValue { shape: [3, 4], data: Float([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, '
                        '8.0, 9.0, 10.0, 11.0]) })" "Array(ArrayValue { shape: [5], data: Bool([true, false, true, '
                        'false, true]) })"')
    back = vt.tablefromascii(str(tmp_path / "back"), str(out))
    assert back.getcol("fixbool")[0] == "Array(ArrayValue { shape: [5], data: Bool([true, false, true, false, true]) })"


@needs_writes
def test_toascii_refusals_leave_the_file_alone(tmp_path):
    t = from_ascii(tmp_path, "s\nA\nx\ny\n")
    out = tmp_path / "out.txt"
    with pytest.raises(KeyError, match="no such column: nope"):
        t.toascii(str(out), ["s", "nope"])
    assert not out.exists()
    with pytest.raises(TypeError):
        t.toascii(str(out), "s")
    with pytest.raises(TypeError):
        t.toascii(str(out), [1])
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        t.toascii(b"out.txt")
    # A line feed inside a value would start a row of its own: refused.
    out.write_text("keep")
    t.putcell("s", 1, "two\nlines")
    with pytest.raises(ValueError, match=r"row 1 of column s holds a line break"):
        t.toascii(str(out))
    assert out.read_text() == "keep"
    with pytest.raises(ValueError, match="cannot write"):
        t.putcell("s", 1, "y") or t.toascii(str(tmp_path / "missing-dir" / "out.txt"))


# ---------------------------------------------------------------- copy

@needs_fixtures
def test_copy_reads_back_equal(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    # What a writer that died during a rewrite left behind is no part of the table.
    (ms / ".table.f1_TSM1.vornakel-tmp-1234-5").write_bytes(b"\0" * 4096)
    src = vt.table(str(ms), readonly=True)
    # MODEL_DATA and CORRECTED_DATA of small.ms hold no cells.
    names = [c for c in src.colnames() if c not in ("MODEL_DATA", "CORRECTED_DATA")]

    def column(t, name):
        try:
            return t.getcol(name)
        except ValueError as e:  # FLAG, WEIGHT, ...: cells that hold no array, None each
            assert "holds no array" in str(e)
            return [v if v is None else v.tolist() for v in t.getvarcol(name).values()]

    want = {c: column(src, c) for c in names}
    for i, (deep, valuecopy) in enumerate([(False, False), (True, False), (False, True), (True, True)]):
        dest = tmp_path / f"copy{i}.ms"
        copied = src.copy(dest, deep=deep, valuecopy=valuecopy)
        assert copied.iswritable() and copied.nrows() == src.nrows()
        copied.close()
        got = vt.table(str(dest), readonly=True)
        assert got.nrows() == src.nrows() and got.colnames() == src.colnames()
        for name in names:
            have = column(got, name)
            assert have == want[name] if isinstance(have, list) else np.array_equal(have, want[name]), name
        assert sorted(e for e in os.listdir(dest) if not e.endswith(".lock")) == sorted(
            e for e in os.listdir(ms) if not e.endswith(".lock") and "vornakel-tmp" not in e)
        assert T.core_read(str(dest / "ANTENNA"))["nrows"] == T.core_read(str(ms / "ANTENNA"))["nrows"]

    with pytest.raises(RuntimeError, match="already exists"):
        src.copy(str(tmp_path / "copy0.ms"))
    with pytest.raises(TypeError):
        src.copy(str(tmp_path / "x"), valuecopy=1)
    with pytest.raises(TypeError):
        src.copy(str(tmp_path / "x"), _endian=None)
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        src.copy(42)
    # A subtable opened as parent::child copies its own directory.
    vt.table(f"{ms}::ANTENNA", readonly=True).copy(str(tmp_path / "ant"))
    assert T.core_read(str(tmp_path / "ant"))["colnames"] == T.core_read(str(ms / "ANTENNA"))["colnames"]


@needs_writes
def test_copy_holds_pending_edits_and_returns_the_new_table(tmp_path):
    t = from_ascii(tmp_path, "n\nI\n1\n2\n")
    t.putcol("n", np.array([7, 8], np.int32))
    c = t.copy(str(tmp_path / "c"))
    # The edits were written to the source first, as a flush writes them.
    assert T.core_read(str(tmp_path / "c"))["columns"]["n"] == [7, 8]
    assert T.core_read(t.name())["columns"]["n"] == [7, 8]
    # The copy comes back open for writing, a table of its own.
    assert c.name() == str(tmp_path / "c") and c.iswritable()
    c.putcell("n", 0, 9)
    c.flush()
    assert t.getcol("n").tolist() == [7, 8] and c.getcol("n").tolist() == [9, 8]
    t.putcol("n", np.array([5, 6], np.int32))
    d = t.copy(str(tmp_path / "d"), dminfo={"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["n"]}})
    got = T.core_read(str(tmp_path / "d"))
    assert got["columns"]["n"] == [5, 6] and got["types"]["n"][2] == "IncrementalStMan"
    assert d.getcol("n").tolist() == [5, 6]


@needs_fixtures
def test_tablecopy_by_path_holds_the_pending_edits_of_table_objects(tmp_path):
    src = writable_copy("ssm_scalars.tab", tmp_path / "ssm_scalars.tab")
    t = vt.table(str(src), readonly=False)
    t.putcell("s", 3, "changed")
    sub = vt.table(str(src / "SUB"), readonly=False)
    sub.putcell("NAME", 1, "renamed")
    vt.tablecopy(str(src), str(tmp_path / "dst"), deep=True)
    assert fresh(tmp_path / "dst", "t.getcell('s', 3)") == "changed"
    assert fresh(tmp_path / "dst" / "SUB", "t.getcol('NAME')") == ["first", "renamed"]


@needs_fixtures
def test_deep_copy_holds_pending_edits_and_comes_back_writable(tmp_path):
    src = writable_copy("ssm_scalars.tab", tmp_path / "ssm_scalars.tab")
    t = vt.table(str(src))
    t.putcol("i32", np.full(t.nrows(), 42, np.int32))
    t.putcell("s", 3, "changed")
    c = t.copy(str(tmp_path / "dst"), deep=True)
    assert c.iswritable() and c.getcol("i32").tolist() == [42] * 10 and c.getcell("s", 3) == "changed"
    c.close()
    # What another process reads of the copy, subtable and all.
    assert fresh(tmp_path / "dst", "(t.getcol('i32').tolist(), t.getcell('s', 3), "
                                   "sorted(t.getkeywords()))") == ([42] * 10, "changed", sorted(t.getkeywords()))
    assert (tmp_path / "dst" / "SUB" / "table.dat").read_bytes() == (src / "SUB" / "table.dat").read_bytes()


@needs_fixtures
def test_copy_of_a_reference_table_holds_its_rows(tmp_path):
    writable_copy("ssm_scalars.tab", tmp_path / "ssm_scalars.tab")
    writable_copy("ref_sorted.tab", tmp_path / "ref_sorted.tab")
    ref = vt.table(str(tmp_path / "ref_sorted.tab"), readonly=True)
    # Its subtables are those of the table it selects from.
    assert ref.getsubtables() == [os.path.join(os.path.realpath(tmp_path / "ssm_scalars.tab"), "SUB")]
    ref.copy(str(tmp_path / "plain.tab"))
    shutil.rmtree(tmp_path / "ssm_scalars.tab")  # the copy stands on its own
    got = T.core_read(str(tmp_path / "plain.tab"))
    assert got["nrows"] == 5
    assert got["columns"]["i32"] == ref.getcol("i32").tolist()
    assert got["columns"]["s"] == ref.getcol("s")


# ---------------------------------------------------------------- getsubtables

@needs_fixtures
def test_getsubtables(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    names = ["ANTENNA", "DATA_DESCRIPTION", "FEED", "FIELD", "FLAG_CMD", "HISTORY", "OBSERVATION", "POINTING",
             "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW", "STATE"]
    real = os.path.realpath(ms)
    want = sorted(os.path.join(real, n) for n in names)
    assert sorted(vt.table(str(ms), readonly=True).getsubtables()) == want
    assert sorted(vt.table(str(ms)).getsubtables()) == want
    # Through a symbolic link: the canonical directory.
    os.symlink(ms, tmp_path / "link.ms")
    assert sorted(vt.table(str(tmp_path / "link.ms"), readonly=True).getsubtables()) == want
    assert vt.table(f"{ms}::ANTENNA", readonly=True).getsubtables() == []


@needs_fixtures
def test_getsubtables_refuses_a_path_without_utf8_form(tmp_path):
    odd = os.fsencode(tmp_path) + b"/\xff.tab"
    shutil.copytree(os.fsencode(REFERENCE_TABLES / "ssm_scalars.tab"), odd)
    os.symlink(odd, tmp_path / "link.tab")
    t = vt.table(str(tmp_path / "link.tab"), readonly=True)
    with pytest.raises(ValueError, match=r"not valid UTF-8"):
        t.getsubtables()


@needs_fixtures
@pytest.mark.parametrize("deep", [False, True])
@pytest.mark.parametrize("select", ["query", "sort"])
def test_copy_of_a_selection_holds_the_subtables_and_info(tmp_path, select, deep):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    t = vt.table(str(ms), readonly=True)
    view = t.query("ANTENNA1 = 1") if select == "query" else t.sort("TIME DESC")
    new = tmp_path / "new.ms"
    view.copy(str(new), deep=deep).close()
    subtables = sorted(os.path.basename(p) for p in t.getsubtables())
    assert subtables
    assert (new / "table.info").read_bytes() == (ms / "table.info").read_bytes()
    copy = vt.table(str(new), readonly=True)
    assert copy.nrows() == view.nrows() > 0
    # The keywords name the copy's own subtables, which hold the source's rows.
    real = os.path.realpath(new)
    assert sorted(copy.getsubtables()) == [os.path.join(real, n) for n in subtables]
    shutil.rmtree(ms)
    for name in subtables:
        assert repr(T.core_read(str(new / name))) == repr(T.core_read(str(REFERENCE_TABLES / "small.ms" / name))), name


@pytest.mark.parametrize("deep", [False, True])
def test_copy_of_a_selection_of_a_table_without_info_has_none(tmp_path, deep):
    t = vt.table(str(tmp_path / "t.tab"), vt.maketabdesc([vt.makescacoldesc("x", 0)]), nrow=3)
    t.putcol("x", np.array([5, 6, 7], np.int32))
    t.flush()
    assert not (tmp_path / "t.tab" / "table.info").exists()
    t.query("x > 5").copy(str(tmp_path / "new.tab"), deep=deep).close()
    assert not (tmp_path / "new.tab" / "table.info").exists()
    assert vt.table(str(tmp_path / "new.tab")).getcol("x").tolist() == [6, 7]


# ---------------------------------------------------------------- copies are their files

def carried_files(root):
    """Relative path -> bytes of every file a copy of the tree at root holds."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            if not name.startswith(".") and not name.endswith(".lock"):
                p = os.path.join(dirpath, name)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root)] = f.read()
    return out


def all_cells(path):
    """Every cell of the table at path (or the error it reads with), pickled."""
    t = vt.table(str(path), ack=False)
    out = {}
    for name in t.colnames():
        cells = []
        for row in range(t.nrows()):
            try:
                cells.append(t.getcell(name, row))
            except (RuntimeError, ValueError) as e:
                cells.append(str(e))
        out[name] = cells
    # Subtable keywords read back as absolute paths: the same once the table's own is taken out.
    here = (str(path), os.path.realpath(path))
    out["keywords"] = repr(t.getkeywords()).replace(here[1], "<table>").replace(here[0], "<table>")
    t.close()
    return pickle.dumps(out)


def edited_cell(t, row):
    """A column whose cell at row reads, and a different value for it of the same shape and type."""
    for name in t.colnames():
        try:
            v = t.getcell(name, row)
        except (RuntimeError, ValueError):
            continue
        if isinstance(v, np.ndarray) and v.dtype.kind in "biufc":
            return name, ~v if v.dtype == bool else v + 1
        if isinstance(v, (int, float, complex)) and not isinstance(v, bool):
            return name, v + 1
        if isinstance(v, str):
            return name, v + "x"
    raise AssertionError("no column of that row reads")


@needs_fixtures
@pytest.mark.parametrize("how", ["copy", "tablecopy"])
@pytest.mark.parametrize("name", ["tiledshapestman.tab", "tiledcolumnstman_be.tab", "tiledcellstman.tab",
                                  "ssm_arrays.tab", "ssm_scalars_be.tab", "small.ms", "img.image"])
def test_copy_of_a_written_table_is_its_files_and_stays_editable(tmp_path, name, how):
    src = writable_copy(name, tmp_path / name)
    dst = tmp_path / "copy"
    if how == "copy":
        vt.table(str(src), readonly=False, ack=False).copy(str(dst), deep=True).close()
    else:
        vt.tablecopy(str(src), str(dst), deep=True)
    before = carried_files(src)
    assert carried_files(dst) == before
    assert all_cells(dst) == all_cells(src)
    subtables = vt.table(str(src), ack=False).getsubtables()
    assert [s.replace(str(src.resolve()), str(dst.resolve())) for s in subtables] == \
        vt.table(str(dst), ack=False).getsubtables()
    for sub in subtables:
        rel = os.path.relpath(sub, src.resolve())
        assert all_cells(dst / rel) == all_cells(sub), rel

    t = vt.table(str(dst), readonly=False, ack=False)
    n = t.nrows()
    column, value = edited_cell(t, n - 1)
    # TiledCellStMan cells are written in place only: those tables take no new rows.
    grows = name not in ("tiledcellstman.tab", "img.image")
    t.addrows(int(grows))
    row = n if grows else n - 1
    t.putcell(column, row, value)
    t.flush()
    t.close()
    got_n, got = fresh(dst, f"(t.nrows(), t.getcell({column!r}, {row}))")
    assert got_n == n + grows and same(got, value)
    assert carried_files(src) == before  # the source is untouched


@needs_writes
def test_copy_holds_pending_rows_of_tiled_columns(tmp_path):
    desc = vt.maketabdesc([vt.makescacoldesc("TIME", 0.0),
                           vt.makearrcoldesc("DATA", 0j, shape=[8, 4], valuetype="complex"),
                           vt.makearrcoldesc("FLAG", False, shape=[8, 4])])
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "td", "COLUMNS": ["DATA"],
                     "SPEC": {"DEFAULTTILESHAPE": [4, 8, 16]}},
              "*2": {"TYPE": "TiledShapeStMan", "NAME": "tf", "COLUMNS": ["FLAG"],
                     "SPEC": {"DEFAULTTILESHAPE": [4, 8, 128]}}}
    t = vt.table(str(tmp_path / "src"), desc, nrow=100, dminfo=dminfo, ack=False)
    rng = np.random.default_rng(3)
    data = (rng.standard_normal((150, 8, 4)) + 1j).astype(np.complex64)
    flag = rng.random((150, 8, 4)) < 0.5
    t.putcol("DATA", data[:100])
    t.flush()
    # Unflushed: rows added, cells put, old cells changed.
    t.addrows(50)
    t.putcol("DATA", data[100:], startrow=100)
    t.putcol("FLAG", flag)
    t.putcol("TIME", np.arange(150.0))
    c = t.copy(str(tmp_path / "dst"))
    c.close()
    got = fresh(tmp_path / "dst", "(t.nrows(), t.getcol('DATA'), t.getcol('FLAG'), t.getcol('TIME'))")
    assert got[0] == 150
    assert np.array_equal(got[1], data) and np.array_equal(got[2], flag) and np.array_equal(got[3], np.arange(150.0))
    assert carried_files(tmp_path / "dst") == carried_files(tmp_path / "src")
