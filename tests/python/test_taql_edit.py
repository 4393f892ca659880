"""TaQL statements that create, change and drop tables, seen from Python and from a fresh process."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import BUILD_DIR, IMPORT_DIRS
from shared_support import Holder, inodes, read_sync
from table_support import REFERENCE_TABLES, needs_fixtures, writable_copy


def fresh_read(path, script):
    """Runs `script` with `t` open on path in a new interpreter; returns what it prints as JSON."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    code = f"import json, vornakel.tables as vt\nt = vt.table({str(path)!r})\n{script}"
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.fixture
def small(tmp_path):
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("s", "")])
    t = vt.table(str(tmp_path / "small"), tabledesc=desc, nrow=4)
    t.putcol("x", np.array([1, 3, 3, 4], dtype=np.int32))
    t.putcol("s", ["a", "b", "c", "d"])
    t.flush()
    return t


def test_open_handle_sees_each_change(small, tmp_path):
    vt.taql("UPDATE $1 SET x = x * 10 WHERE x = 3", tables=[small])
    assert list(small.getcol("x")) == [1, 30, 30, 4]
    vt.taql("DELETE FROM $1 WHERE x = 30", tables=[small])
    assert small.nrows() == 2 and list(small.getcol("s")) == ["a", "d"]
    vt.taql("INSERT INTO $1 SELECT * FROM $1", tables=[small])
    vt.taql("ALTER TABLE $1 ADD COLUMN d R8 RENAME s TO name", tables=[small])
    assert small.colnames() == ["x", "name", "d"]
    got = fresh_read(small.name(), "print(json.dumps([t.getcol('x').tolist(), t.getcol('name'), t.nrows()]))")
    assert got == [[1, 4, 1, 4], ["a", "d", "a", "d"], 4]


def test_a_statement_failing_part_way_leaves_no_handle_behind_the_disk(small):
    # The first alteration is on disk when the second fails: every handle
    # sees it, so the next flush keeps the new column.
    other = vt.table(small.name())
    with pytest.raises(Exception, match="nothere"):
        vt.taql("ALTER TABLE $1 ADD COLUMN e INT DROP COLUMN nothere", tables=[small])
    assert small.colnames() == other.colnames() == ["x", "s", "e"]
    small.putcell("x", 0, 9)
    other.putcell("e", 1, 5)
    small.flush()
    got = fresh_read(small.name(), "print(json.dumps([t.colnames(), t.getcol('x').tolist(), t.getcol('e').tolist()]))")
    assert got == [["x", "s", "e"], [9, 3, 3, 4], [0, 5, 0, 0]]


def test_create_select_into_and_drop(small, tmp_path):
    os.chdir(tmp_path)
    made = vt.taql("CREATE TABLE new [a INT, b R8 [NDIM=1, SHAPE=[3]]] LIMIT 2")
    assert made.nrows() == 2 and made.getcell("b", 1).tolist() == [0.0, 0.0, 0.0]
    out = vt.taql("SELECT x, s INTO copy FROM $1 WHERE x > 1", tables=[small])
    assert list(out.getcol("x")) == [3, 3, 4]
    assert fresh_read(tmp_path / "copy", "print(json.dumps(t.getcol('s')))") == ["b", "c", "d"]
    vt.taql("DROPTABLE new, copy")
    assert not (tmp_path / "new").exists() and not (tmp_path / "copy").exists()
    with pytest.raises(RuntimeError, match="DROPTABLE requires an on-disk table path"):
        vt.taql("DROPTABLE $1", tables=[small])
    with pytest.raises(RuntimeError, match=r"trailing tokens after query: \[Ident\(\"WEHRE\"\)"):
        vt.taql("DELETE FROM $1 WEHRE x = 1", tables=[small])
    assert small.nrows() == 4


# A column of a name given before could never be read by name: the table is
# refused before anything is written, also over a table standing there.
@pytest.mark.parametrize("columns", ["[a INT, a R8]", "[a INT, b S, a R8 [NDIM=1, SHAPE=[2]]]"])
@pytest.mark.parametrize("standing", [False, True], ids=["new", "over a table"])
def test_create_table_refuses_a_column_name_given_twice(tmp_path, columns, standing):
    path = tmp_path / "t"
    if standing:
        vt.taql(f"CREATE TABLE '{path}' [x INT] LIMIT 2")
        before = {p.name: p.read_bytes() for p in path.iterdir()}
    with pytest.raises(RuntimeError) as e:
        vt.taql(f"CREATE TABLE '{path}' {columns} LIMIT 2")
    assert str(e.value) == "TaQL error: Column name a multiply used in table description"
    if standing:
        assert {p.name: p.read_bytes() for p in path.iterdir()} == before
    else:
        assert not path.exists()


PRELOAD = BUILD_DIR / "python-testing" / "vornakel_pinned_files.so"


def make_over(path, how, source):
    if how == "ascii":
        text = source.parent / "rows.txt"
        text.write_text("x y\nI I\n1 5\n2 5\n3 5\n")
        vt.tablefromascii(str(path), str(text))
    else:
        vt.taql(how.format(path=path, source=source))


def source_and_old(tmp_path):
    """Tables x, y of int: "source" with x 1..3, "old" with x 7..16; their paths."""
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("y", 0)])
    source = tmp_path / "source"
    t = vt.table(str(source), tabledesc=desc, nrow=3)
    t.putcol("x", np.array([1, 2, 3], dtype=np.int32))
    t.close()
    path = tmp_path / "old"
    t = vt.table(str(path), tabledesc=desc, nrow=10)
    t.putcol("x", np.arange(7, 17, dtype=np.int32))
    t.close()
    return source, path


@pytest.mark.parametrize("how, want", [
    ("CREATE TABLE '{path}' [x INT, y INT] LIMIT 3", [0, 0, 0]),
    ("CREATE TABLE '{path}' [x INT, z R8 [NDIM=1, SHAPE=[2]]] LIMIT 3", [0, 0, 0]),
    ("SELECT x INTO '{path}' FROM '{source}'", [1, 2, 3]),
    ("SELECT x, y INTO '{path}' FROM '{source}' WHERE x > 1", [2, 3]),
    ("ascii", [1, 2, 3]),
])
@pytest.mark.parametrize("held", [False, True], ids=["alone", "held elsewhere"])
def test_a_table_made_where_one_stands_takes_its_place(tmp_path, how, want, held):
    if held and not PRELOAD.is_file():
        pytest.skip("the test library vornakel_pinned_files is not built")
    source, path = source_and_old(tmp_path)
    before = read_sync(path)
    holder = Holder(path, IMPORT_DIRS, PRELOAD) if held else None
    try:
        files = inodes(path)
        if holder and not how.startswith("CREATE"):
            # Laid out whole, the new table would go over files the other
            # process reads, and a failure part way would leave it neither
            # table: it is refused with the old table untouched.
            with pytest.raises(RuntimeError, match="in use by another process and cannot be replaced"):
                make_over(path, how, source)
            assert read_sync(path) == before and inodes(path) == files
            assert holder.run("(t.lock(), t.nrows(), t.getcol('x').tolist()[:2], t.unlock())[1:3]") == \
                "ok (10, [7, 8])"
            return
        make_over(path, how, source)
        # The old rows are gone and the row count is the new table's, for a
        # process that opens it now and for one that had it open.
        got = fresh_read(path, "print(json.dumps([t.nrows(), t.getcol('x').tolist()]))")
        assert got == [len(want), want]
        after = read_sync(path)
        assert after["rows"] == len(want)
        assert after["modify"] > before["modify"] and after["table_change"] > before["table_change"]
        if holder:
            assert holder.run("(t.lock(), t.nrows(), t.getcol('x').tolist(), t.unlock())[1:3]") == \
                f"ok {(len(want), want)!r}"
            # Its descriptors still name the table's files.
            now = inodes(path)
            assert {n: now[n] for n in files if n in now} == {n: files[n] for n in files if n in now}
    finally:
        if holder:
            holder.close()



@pytest.mark.parametrize("how", ["CREATE TABLE '{path}' [a R8, b R8] LIMIT 3", "SELECT x AS a INTO '{path}' FROM '{source}'",
                                 "ascii"])
def test_a_handle_with_pending_edits_follows_the_table_made_over_its_own(tmp_path, how):
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("y", 0)])
    source = tmp_path / "source"
    vt.table(str(source), tabledesc=desc, nrow=3).close()
    path = tmp_path / "old"
    vt.table(str(path), tabledesc=desc, nrow=5).close()
    handle = vt.table(str(path), readonly=False)
    handle.putcell("x", 0, 99)
    if how == "ascii":
        text = tmp_path / "rows.txt"
        text.write_text("a b\nD D\n1.5 2.5\n3.5 4.5\n5.5 6.5\n")
        vt.tablefromascii(str(path), str(text))
    else:
        make_over(path, how, source)
    # The handle reads the new table, and its flush does not bring the old
    # description back.
    assert handle.nrows() == 3 and "x" not in handle.colnames()
    handle.flush()
    handle.close()
    assert "x" not in fresh_read(path, "print(json.dumps(t.colnames()))")

@needs_fixtures
@pytest.mark.parametrize("name", ["ssm_scalars.tab", "small.ms", "tiledcolumnstman.tab"])
def test_delete_keeps_the_other_rows(tmp_path, name):
    path = tmp_path / name
    writable_copy(name, path)
    t = vt.table(str(path), readonly=False)
    before = {}
    for c in t.colnames():
        try:
            before[c] = t.getcol(c)
        except (RuntimeError, ValueError):  # cells that hold no array, or that getcol cannot stack
            pass
    n = t.nrows()
    gone = 2
    try:
        vt.taql("DELETE FROM $1 WHERE rowid() < 2", tables=[t])
    except RuntimeError as e:
        # A layout the table engine cannot rewrite is refused with the table intact.
        assert name == "small.ms" and "is not supported" in str(e)
        gone = 0
    assert t.nrows() == n - gone
    col = next(iter(before))
    script = (f"c = t.getcol({col!r})\n"
              "print(json.dumps([t.nrows(), repr(c.tolist() if hasattr(c, 'tolist') else c)]))")
    rows, text = fresh_read(path, script)
    assert rows == n - gone
    kept = before[col][gone:]
    assert text == repr(kept.tolist() if hasattr(kept, "tolist") else kept)


def deleted_files_held(directory):
    """Files of `directory` this process still holds open or mapped after they were removed."""
    prefix = str(directory) + "/"
    held = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix) and target.endswith(" (deleted)"):
            held.add(target)
    with open("/proc/self/maps") as f:
        for line in f:
            target = line.rstrip("\n").split(None, 5)[-1]
            if target.startswith(prefix) and target.endswith(" (deleted)"):
                held.add(target)
    return held


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize("how", ["taql", "removerows"])
def test_a_large_removal_lets_go_of_the_replaced_files(tmp_path, how):
    # Tables this large are let go of on a helper thread after the rewrite:
    # the rows kept must read back at once, and the replaced files must not
    # stay open or mapped, or their blocks would never be freed.
    import time
    nrows = 36_000  # DATA alone maps more than 64 MiB
    desc = vt.maketabdesc([
        vt.makescacoldesc("x", 0),
        vt.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex", datamanagertype="TiledColumnStMan",
                          datamanagergroup="data"),
    ])
    path = tmp_path / "large"
    t = vt.table(str(path), tabledesc=desc, nrow=nrows)
    x = np.arange(nrows, dtype=np.int32)
    t.putcol("x", x)
    t.putcol("DATA", np.broadcast_to((x + 1j * x).astype(np.complex64)[:, None, None], (nrows, 64, 4)))
    t.close()
    t = vt.table(str(path), readonly=False)
    if how == "taql":
        vt.taql("DELETE FROM $1 WHERE rowid() % 10 = 3", tables=[t])
    else:
        t.removerows(np.arange(3, nrows, 10))
        t.flush()
    kept = x[x % 10 != 3]
    assert t.nrows() == kept.size
    assert np.array_equal(t.getcol("x"), kept)
    assert np.array_equal(t.getcol("DATA")[:, 5, 2], (kept + 1j * kept).astype(np.complex64))
    deadline = time.monotonic() + 10
    while deleted_files_held(path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert deleted_files_held(path) == set()
    t.close()
    assert fresh_read(path, "print(json.dumps([t.nrows(), int(t.getcell('x', 3))]))") == [kept.size, int(kept[3])]



def copied_by(how, src, dst, removed):
    """The table `how` makes of the table at src (changed in place, or a copy at dst)."""
    if how == "insert":
        t = vt.table(str(src), readonly=False)
        vt.taql("INSERT INTO $1 SELECT * FROM $1", [t])
        t.close()
        return src
    t = vt.table(str(src), readonly=how != "rewrite")
    if how == "rewrite":
        # A column goes: the table is laid out anew.
        t.removecols(removed)
        t.close()
        return src
    if how == "select into":
        vt.taql(f"SELECT * INTO {dst} FROM $1", [t])
    elif how == "selection copy":
        t.query("rowid() >= 0").copy(str(dst), deep=True).close()
    elif how == "sorted copy":
        t.sort("rowid()").copy(str(dst), deep=False).close()
    elif how == "deep copy":
        t.copy(str(dst), deep=True).close()
    elif how == "tablecopy":
        vt.tablecopy(str(src), str(dst))
    t.close()
    return dst


def tiled_with_gaps(path):
    """A TiledShapeStMan column V whose rows 1, 3 and 4 hold no array, beside a scalar x."""
    desc = vt.maketabdesc([vt.makearrcoldesc("V", 0.0, ndim=1), vt.makescacoldesc("x", 0)])
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "tsm", "SPEC": {}, "COLUMNS": ["V"]}}
    t = vt.table(str(path), desc, nrow=6, dminfo=dminfo)
    for row in (0, 2, 5):
        t.putcell("V", row, np.arange(3.0) + row)
    t.close()
    return path


def tiled_rows(t, column):
    """The rows the hypercubes of a tiled column's data manager hold."""
    spec = next(dm for dm in t.getdminfo().values() if column in dm["COLUMNS"])["SPEC"]
    return sum(int(cube["CubeShape"][-1]) for cube in spec["HYPERCUBES"].values())


# Cells that hold no array, written by casacore (rows 3 and 7 of a
# StandardStMan column, every row of a TiledShapeStMan column) or beside
# cells of a TiledShapeStMan, are stored
# as casacore stores them: a zero reference in the bucket, no row in any
# hypercube. A record of no axes would be a defined, empty array to
# casacore, though our reader takes it for no array as well.
@needs_fixtures
@pytest.mark.parametrize("name, column, undefined, removed", [
    ("ssm_arrays.tab", "varf64", (3, 7), "fixf32"),
    ("small.ms", "MODEL_DATA", tuple(range(30)), "CORRECTED_DATA"),
    (None, "V", (1, 3, 4), "x"),
])
@pytest.mark.parametrize("how", ["insert", "rewrite", "select into", "selection copy", "sorted copy", "deep copy",
                                 "tablecopy"])
def test_an_undefined_array_cell_stays_undefined_in_the_files(tmp_path, how, name, column, undefined, removed):
    from _vornakel_testing import ssm_cell_refs

    src = writable_copy(name, tmp_path / "src.tab") if name else tiled_with_gaps(tmp_path / "src.tab")
    source = vt.table(str(src))
    n = source.nrows()
    want = [None if r in undefined else source.getcell(column, r) for r in range(n)]
    source.close()
    path = copied_by(how, src, tmp_path / "dst.tab", removed)
    t = vt.table(str(path))
    rows = t.nrows()
    got = [t.getcell(column, r) for r in range(rows)]
    assert [g is None for g in got] == [w is None for w in want] * (rows // n)
    assert all(np.array_equal(g, want[r % n]) for r, g in enumerate(got) if g is not None)
    if t.getcoldesc(column)["dataManagerType"] == "StandardStMan":
        refs = ssm_cell_refs(str(path), column)
        assert [r for r, ref in enumerate(refs) if ref == 0] == [r for r in range(rows) if r % n in undefined], refs
    else:
        assert tiled_rows(t, column) == rows - rows // n * len(undefined)


def test_a_handle_reads_the_cells_an_update_moved(tmp_path):
    # Cells that no longer fit where they were (a longer string, an array of
    # another shape) move to new places in their data manager's files, and
    # an IncrementalStMan value splits its interval: the handle that gave
    # the statement reads them all there, as a new process does.
    desc = vt.maketabdesc([vt.makescacoldesc("T", 0.0, datamanagertype="IncrementalStMan"),
                           vt.makescacoldesc("s", ""), vt.makearrcoldesc("v", 0, ndim=1)])
    t = vt.table(str(tmp_path / "t"), desc, nrow=6)
    t.putcol("T", np.array([1.0, 1, 1, 2, 2, 2]))
    t.putcol("s", ["a", "b", "c", "d", "e", "f"])
    for r in range(6):
        t.putcell("v", r, np.arange(r + 1, dtype=np.int32))
    t.flush()
    vt.taql("UPDATE $1 SET T = 7 WHERE rowid() = 1", [t])
    vt.taql("UPDATE $1 SET s = 'a string much longer than the one before' WHERE rowid() = 2", [t])
    vt.taql("UPDATE $1 SET v = array(9, 20, 31) WHERE rowid() = 0", [t])
    want = [[1.0, 7.0, 1.0, 2.0, 2.0, 2.0], ["a", "b", "a string much longer than the one before", "d", "e", "f"],
            [[9, 20, 31], [0, 1], [0, 1, 2]]]
    assert [t.getcol("T").tolist(), t.getcol("s"), [t.getcell("v", r).tolist() for r in range(3)]] == want
    script = "print(json.dumps([t.getcol('T').tolist(), t.getcol('s'), [t.getcell('v', r).tolist() for r in range(3)]]))"
    t.close()
    assert fresh_read(tmp_path / "t", script) == want


def _add_and_put(t):
    t.addcols(vt.maketabdesc([vt.makescacoldesc("n", 0.0)]))
    t.putcol("n", np.array([0.5, 1.5, 2.5, 3.5]))


def _put_cell(t):
    t.putcell("s", 0, "z")


def _add_rows(t):
    t.addrows(1)
    t.putcell("x", 4, 7)


# The pending edits of a table object, then a statement naming the same table
# by its path or through a read-only handle: the statement runs over the
# edits, and the object's close writes neither less nor the description the
# statement changed back.
@pytest.mark.parametrize("via", ["path", "read-only handle", "read-only handle as parent::child"])
@pytest.mark.parametrize(
    "edit, statement, want",
    [
        (_add_and_put, "UPDATE {t} SET x = x + 1", [[2, 4, 4, 5], ["a", "b", "c", "d"], [0.5, 1.5, 2.5, 3.5], 4]),
        (_put_cell, "DELETE FROM {t} WHERE x = 4", [[1, 3, 3], ["z", "b", "c"], None, 3]),
        (_add_rows, "ALTER TABLE {t} ADD COLUMN e INT", [[1, 3, 3, 4, 7], ["a", "b", "c", "d", ""], None, 5]),
        (_add_and_put, "UPDATE {t} SET n = n * 2 WHERE x = 3", [[1, 3, 3, 4], ["a", "b", "c", "d"], [0.5, 3.0, 5.0, 3.5], 4]),
    ],
)
def test_a_statement_runs_over_the_pending_edits_of_a_table_object(small, via, edit, statement, want):
    path = small.name()
    small.close()
    parent, child = os.path.split(path)
    reader = vt.table(f"{parent}::{child}" if via.endswith("child") else path, readonly=True)
    t = vt.table(path, readonly=False)
    edit(t)
    if via == "path":
        vt.taql(statement.format(t=f"'{path}'"))
    else:
        vt.taql(statement.format(t="$1"), tables=[reader])
    t.close()
    got = fresh_read(
        path,
        "print(json.dumps([t.getcol('x').tolist(), t.getcol('s'),"
        " t.getcol('n').tolist() if 'n' in t.colnames() else None, t.nrows()]))",
    )
    assert got == want


def test_a_selection_by_path_reads_the_pending_edits(small):
    path = small.name()
    small.close()
    t = vt.table(path, readonly=False)
    _add_and_put(t)
    got = vt.taql(f"SELECT n FROM '{path}' WHERE x = 3")
    assert list(got.getcol("n")) == [1.5, 2.5]


@needs_fixtures
def test_a_selection_of_a_saved_reference_table_reads_the_pending_edits_of_its_source(tmp_path):
    for name in ["ssm_scalars.tab", "ref_sorted.tab"]:
        writable_copy(name, tmp_path / name)
    t = vt.table(str(tmp_path / "ssm_scalars.tab"), readonly=False)
    t.putcell("i32", 9, 999)
    got = vt.taql(f"SELECT i32 FROM '{tmp_path / 'ref_sorted.tab'}'").getcol("i32").tolist()
    assert 999 in got


def _remove_through_table_object(path, source):
    t = vt.table(str(path), readonly=False)
    t.removerows([0])
    t.close()


def _delete_and_create(path, source):
    vt.tabledelete(str(path))
    vt.taql(f"CREATE TABLE '{path}' [x INT] LIMIT 3")


def _delete_and_make(path, source):
    vt.tabledelete(str(path))
    vt.table(str(path), vt.maketabdesc([vt.makescacoldesc("x", 0)]), nrow=3).close()


def _remove_and_copy(path, source):
    shutil.rmtree(path)
    vt.tablecopy(str(source), str(path))


# A change of the table by this process, by path, through the read-only
# handle as $1, or through a table object, and the columns and values of x
# it leaves. The handle holds its read lock throughout; no other process
# asks for it.
@pytest.mark.parametrize("how, listed, want", [
    ("SELECT x INTO '{path}' FROM '{path}' WHERE x > 14", False, (["x"], [15, 16])),
    ("SELECT x INTO '{path}' FROM $1 WHERE x > 14", True, (["x"], [15, 16])),
    ("SELECT x INTO '{path}' FROM '{source}'", False, (["x"], [1, 2, 3])),
    ("CREATE TABLE '{path}' [x INT, y INT] LIMIT 3", False, (["x", "y"], [0, 0, 0])),
    ("ascii", False, (["x", "y"], [1, 2, 3])),
    ("DELETE FROM '{path}' WHERE x > 9", False, (["x", "y"], [7, 8, 9])),
    ("DELETE FROM $1 WHERE x > 9", True, (["x", "y"], [7, 8, 9])),
    ("UPDATE '{path}' SET x = -x WHERE x > 14", False, (["x", "y"], list(range(7, 15)) + [-15, -16])),
    ("UPDATE $1 SET x = -x WHERE x > 14", True, (["x", "y"], list(range(7, 15)) + [-15, -16])),
    ("ALTER TABLE '{path}' DROP COLUMN y", False, (["x"], list(range(7, 17)))),
    ("ALTER TABLE $1 DROP COLUMN y", True, (["x"], list(range(7, 17)))),
    (_remove_through_table_object, False, (["x", "y"], list(range(8, 17)))),
    # Made anew after a removal: a new lock file, not the one the handle
    # read, or a copy noted as taking the removed table's place.
    (_delete_and_create, False, (["x"], [0, 0, 0])),
    (_delete_and_make, False, (["x"], [0, 0, 0])),
    (_remove_and_copy, False, (["x", "y"], [1, 2, 3])),
])
def test_a_read_only_handle_reads_the_table_as_this_process_left_it(tmp_path, how, listed, want):
    source, path = source_and_old(tmp_path)
    reader = vt.table(str(path), readonly=True)
    assert reader.nrows() == 10
    if callable(how):
        how(path, source)
    elif listed:
        vt.taql(how.format(path=path), tables=[reader])
    else:
        make_over(path, how, source)
    # The first read after the change already shows it: the description
    # as well as the rows and cells.
    assert (reader.colnames(), reader.getcol("x").tolist()) == want
    assert reader.nrows() == len(want[1])
    assert fresh_read(path, "print(json.dumps([t.colnames(), t.getcol('x').tolist()]))") == list(want)
    reader.close()


# A reader of a subtable follows when its parent is removed and made again
# with subtables of its own.
@pytest.mark.parametrize("remove", [lambda p: vt.tabledelete(str(p)), shutil.rmtree])
def test_a_read_only_handle_of_a_subtable_follows_its_table_made_again(tmp_path, remove):
    def make(p, base):
        for where, n in ((p, 3), (p / "SUB", 2)):
            t = vt.table(str(where), vt.maketabdesc([vt.makescacoldesc("V", 0.0)]), nrow=n)
            t.putcol("V", base + np.arange(float(n)))
            t.close()
    source, path = tmp_path / "src.tab", tmp_path / "t.tab"
    make(source, 100)
    make(path, 0)
    reader = vt.table(str(path / "SUB"), readonly=True)
    assert reader.getcol("V").tolist() == [0.0, 1.0]
    remove(path)
    vt.tablecopy(str(source), str(path))
    assert reader.getcol("V").tolist() == [100.0, 101.0]
    reader.close()


def _put_and_flush(path):
    w = vt.table(str(path), readonly=False)
    w.putcol("x", np.full(10, -1, dtype=np.int32))
    w.flush()
    return w


def _add_and_flush(path):
    w = vt.table(str(path), readonly=False)
    w.addrows(2)
    w.flush()
    return w


IN_PLACE = pytest.mark.xfail(strict=True, reason="cells this process writes in place show through the read lock")


# A writer of this process beside a read-only handle under lock(False): the
# handle reads the table as it was when the lock was taken until unlock(),
# then as the writer left it. The writer's own lock never waits for the
# handle (the record locks are the process's), so a script that does both in
# one thread goes through. The rows and columns of x after the change.
@pytest.mark.parametrize("how, want", [
    pytest.param(_put_and_flush, (["x", "y"], [-1] * 10), marks=IN_PLACE),
    (_add_and_flush, (["x", "y"], list(range(7, 17)) + [0, 0])),
    pytest.param("UPDATE '{path}' SET x = -1", (["x", "y"], [-1] * 10), marks=IN_PLACE),
    ("DELETE FROM '{path}' WHERE x > 9", (["x", "y"], [7, 8, 9])),
    ("ALTER TABLE '{path}' DROP COLUMN y", (["x"], list(range(7, 17)))),
])
def test_a_read_lock_keeps_the_table_as_read_until_unlock(tmp_path, how, want):
    _, path = source_and_old(tmp_path)
    reader = vt.table(str(path), readonly=True)
    reader.lock(False)
    before = (reader.colnames(), reader.getcol("x").tolist())
    assert before == (["x", "y"], list(range(7, 17)))
    writer = how(path) if callable(how) else vt.taql(how.format(path=path))
    assert (reader.colnames(), reader.getcol("x").tolist()) == before and reader.nrows() == 10
    reader.unlock()
    assert (reader.colnames(), reader.getcol("x").tolist()) == want
    assert fresh_read(path, "print(json.dumps([t.colnames(), t.getcol('x').tolist()]))") == list(want)
    if writer is not None:
        writer.close()
    reader.close()
