"""Taking turns on a table with a process that changes it the way casacore
does: rows it adds or removes show only in the data files and the sync
record of table.lock (table.dat keeps a stale row count, the table change
counter stays). A handle follows every such change, also after flushes of
its own; its pending edits stay on the rows they were made on; and no file
is removed while another process has the table open."""
import json
import os
from pathlib import Path

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import BUILD_DIR, IMPORT_DIRS, REFERENCE_TABLES
from shared_support import CasacoreLike, Holder, read_in_fresh_process, read_sync, table_files
from table_support import needs_fixtures, writable_copy

pytestmark = needs_fixtures

OBSERVED = REFERENCE_TABLES.parent / "sync-records" / "casacore-observed.json"
PRELOAD = BUILD_DIR / "python-testing" / "vornakel_pinned_files.so"
# Every call of a handle with automatic locking looks for another process
# that waits for the lock, so that a test need not make many calls first.
AUTO = {"option": "default", "interval": 0}


@pytest.fixture
def other():
    made = []

    def start(path):
        made.append(CasacoreLike(path, IMPORT_DIRS))
        return made[-1]

    yield start
    for p in made:
        p.close()


def ssm_copy(tmp_path):
    return str(writable_copy("ssm_scalars.tab", tmp_path / "t.tab"))


def fresh_i32(path):
    return read_in_fresh_process(path, IMPORT_DIRS)["i32"]


@pytest.mark.parametrize("theirs, change", [
    ("t.removerows([0, 1])", lambda rows: rows[2:]),
    ("(t.addrows(2), t.putcell('i32', t.nrows() - 2, 71), t.putcell('i32', t.nrows() - 1, 72))",
     lambda rows: rows + [71, 72]),
])
def test_a_handle_that_flushed_follows_the_rows_the_other_process_changed(tmp_path, other, theirs, change):
    path = ssm_copy(tmp_path)
    t = vt.table(path, readonly=False)
    rows = t.getcol("i32").tolist()
    cas = other(path)
    t.removerows([8])
    t.flush()
    del rows[8]
    cas.turn(theirs)
    rows = change(rows)
    # table.dat still names the row count of our flush; the record does not.
    assert read_sync(path)["rows"] == len(rows)
    assert t.nrows() == len(rows)
    assert t.getcol("i32").tolist() == rows
    n = t.nrows()
    t.addrows(1)
    t.putcell("i32", n, 4242)
    t.flush()
    rows.append(4242)
    assert t.getcol("i32").tolist() == rows
    t.close()
    assert fresh_i32(path) == rows


@pytest.mark.parametrize("readonly", [True, False])
def test_each_open_shows_the_table_as_the_other_process_left_it(tmp_path, other, readonly):
    """Opens of an unchanged table.dat share what the first made of it, and
    rows the other process adds or removes show only in the sync record:
    each open takes its rows from the record. A keyword changed to a value
    of the same length leaves table.dat as long as it was, and shows all
    the same."""
    path = ssm_copy(tmp_path)
    dat_path = Path(path) / "table.dat"
    t = vt.table(path, readonly=False)
    rows = t.getcol("i32").tolist()
    t.putkeyword("note", "aaaa")
    t.putcolkeyword("i32", "unit", "m")
    t.close()

    def opened():
        seen = []
        for _ in range(2):
            t = vt.table(path, readonly=readonly)
            seen.append((t.nrows(), t.getcol("i32").tolist(), t.getkeyword("note"), t.getcolkeyword("i32", "unit")))
            t.close()
        assert seen[0] == seen[1]
        return seen[0]

    assert opened() == (len(rows), rows, "aaaa", "m")
    dat = dat_path.read_bytes()
    cas = other(path)
    cas.turn("(t.addrows(2), t.putcell('i32', t.nrows() - 2, 71), t.putcell('i32', t.nrows() - 1, 72))")
    assert dat_path.read_bytes() == dat
    assert opened() == (len(rows) + 2, rows + [71, 72], "aaaa", "m")
    cas.turn("(t.putkeyword('note', 'bbbb'), t.putcolkeyword('i32', 'unit', 'k'))", schema=True)
    changed = dat_path.read_bytes()
    assert len(changed) == len(dat) and changed != dat
    assert opened() == (len(rows) + 2, rows + [71, 72], "bbbb", "k")
    cas.turn("t.removerows([0])")
    assert dat_path.read_bytes() == changed
    assert opened() == (len(rows) + 1, rows[1:] + [71, 72], "bbbb", "k")


def test_turns_of_appends_and_removals_under_user_locks(tmp_path, other):
    path = ssm_copy(tmp_path)
    t = vt.table(path, readonly=False, lockoptions="user")
    cas = other(path)
    t.lock()
    rows = t.getcol("i32").tolist()

    def ours(edit):
        t.lock()
        assert t.getcol("i32").tolist() == rows
        edit()
        t.unlock()
        assert t.getcol("i32").tolist() == rows

    def appended_and_two_removed():
        t.addrows(2)
        t.putcol("i32", [501, 502], startrow=t.nrows() - 2)
        rows.extend([501, 502])
        last = t.nrows() - 1
        t.removerows([7, last])
        del rows[last]
        del rows[7]

    ours(appended_and_two_removed)
    cas.turn("t.removerows([0, t.nrows() - 1])")
    rows = rows[1:-1]

    def first_two_removed():
        t.removerows([0, 1])
        del rows[:2]

    ours(first_two_removed)
    cas.turn("(t.addrows(1), t.putcell('i32', t.nrows() - 1, 601))")
    rows.append(601)
    t.lock()
    assert t.nrows() == len(rows)
    assert t.getcol("i32").tolist() == rows
    t.unlock()
    t.close()
    assert fresh_i32(path) == rows


def test_incremental_rows_removed_here_and_appended_there_keep_their_ids(tmp_path, other):
    path = str(tmp_path / "ism.tab")
    desc = vt.maketabdesc([vt.makescacoldesc("ID", 0, datamanagertype="IncrementalStMan"),
                           vt.makescacoldesc("V", 0, datamanagertype="IncrementalStMan")])
    t = vt.table(path, desc, nrow=10)
    t.putcol("ID", list(range(10)))
    t.putcol("V", [r // 3 for r in range(10)])
    t.close()
    t = vt.table(path, readonly=False)
    cas = other(path)
    ids = list(range(10))
    for ours, theirs in ((3, 100), (9, 101)):
        t.removerows([t.getcol("ID").tolist().index(ours)])
        t.flush()
        ids.remove(ours)
        cas.turn(f"(t.addrows(1), t.putcell('ID', t.nrows() - 1, {theirs}), t.putcell('V', t.nrows() - 1, 7))")
        ids.append(theirs)
        assert t.getcol("ID").tolist() == ids
    t.close()
    assert read_in_fresh_process(path, IMPORT_DIRS)["ID"] == ids


def test_a_measurement_set_updated_and_grown_on_both_sides(tmp_path, other):
    path = str(writable_copy("small.ms", tmp_path / "small.ms"))
    t = vt.table(path, readonly=False)
    scans = t.getcol("SCAN_NUMBER").tolist()
    cas = other(path)
    for turn in range(3):
        # Ours: an update and a removal (casacore removes no rows of a
        # MeasurementSet with tiled columns, so only this side does).
        t.putcell("SCAN_NUMBER", 1, 1000 + turn)
        scans[1] = 1000 + turn
        t.removerows([2])
        del scans[2]
        t.flush()
        # Theirs: an update and an append.
        cas.turn(f"(t.putcell('SCAN_NUMBER', 0, {2000 + turn}), t.addrows(1), "
                 f"t.putcell('SCAN_NUMBER', t.nrows() - 1, {3000 + turn}))")
        scans[0] = 2000 + turn
        scans.append(3000 + turn)
        assert t.nrows() == len(scans)
        assert t.getcol("SCAN_NUMBER").tolist() == scans
    t.close()
    got = read_in_fresh_process(path, IMPORT_DIRS)
    assert got["SCAN_NUMBER"] == scans
    assert all(len(cells) == len(scans) for cells in got.values())


def wait_for_reply_while(cas, call):
    """Calls `call` until the other process answers; its answer."""
    for _ in range(2000):
        call()
        line = cas._next(0.005)
        if line is not None:
            return line
    return None


def test_a_pending_edit_stays_on_its_row_while_the_other_process_waits(tmp_path, other):
    path = ssm_copy(tmp_path)
    t = vt.table(path, readonly=False, lockoptions=AUTO)
    rows = t.getcol("i32").tolist()
    cas = other(path)
    t.putcell("i32", 5, 555)
    assert t.haslock()
    # The other process asks for the lock and waits; at our next call the
    # edit is written and the lock handed over.
    cas.send("turn", "t.removerows([0])")
    reply = wait_for_reply_while(cas, t.nrows)
    assert reply is not None and reply.startswith("ok "), reply
    rows[5] = 555
    del rows[0]
    assert not t.haslock()
    assert t.getcol("i32").tolist() == rows
    assert t.getcell("i32", 4) == 555
    t.close()
    assert fresh_i32(path) == rows


def test_an_edit_without_the_user_lock_is_refused_and_changes_nothing(tmp_path, other):
    path = ssm_copy(tmp_path)
    t = vt.table(path, readonly=False, lockoptions="user")
    rows = t.getcol("i32").tolist()
    cas = other(path)
    for edit in (lambda: t.putcell("i32", 5, 555), lambda: t.addrows(1), lambda: t.removerows([1])):
        with pytest.raises(RuntimeError, match=r"lock it for writing first \(lock\(\)\); nothing was changed"):
            edit()
    cas.turn("t.removerows([0])")
    del rows[0]
    t.lock()
    t.putcell("i32", 4, 555)
    t.unlock()
    rows[4] = 555
    t.close()
    assert fresh_i32(path) == rows


needs_pinning = pytest.mark.skipif(not PRELOAD.is_file(), reason="the test library vornakel_pinned_files is not built")


@needs_pinning
def test_a_hypercube_emptied_while_shared_keeps_its_files_until_a_rewrite_alone(tmp_path):
    # Rows 30 to 49 are the hypercube of the second cell shape.
    path = writable_copy("tiledshapestman.tab", tmp_path / "t.tab")
    names = [Path(p).name for p in table_files(path)]
    holder = Holder(path, IMPORT_DIRS, PRELOAD)
    try:
        t = vt.table(str(path), readonly=False)
        flags = t.getcol("FLAG", 0, 30)
        t.removerows(list(range(30, 50)))
        t.flush()
        assert [n for n in names if not (path / n).exists()] == []
        got = read_in_fresh_process(path, IMPORT_DIRS)
        assert len(got["FLAG"]) == 30
        assert all((got["FLAG"][r] == flags[r]).all() for r in range(30))
        # The other process reads the table as it is now.
        assert holder.run("t.lock(False)") == "ok None"
        assert holder.run("t.nrows()") == "ok 30"
        assert holder.run("t.unlock()") == "ok None"
    finally:
        holder.close()
    # Alone now: a rewrite takes the files no data manager names.
    t.removerows([0])
    t.flush()
    t.close()
    left = {Path(p).name for p in table_files(path)}
    assert "table.f0_TSM2" not in left and "table.f1_TSM2" not in left
    got = read_in_fresh_process(path, IMPORT_DIRS)
    assert len(got["FLAG"]) == 29
    assert all((got["FLAG"][r] == flags[r + 1]).all() for r in range(29))


# ---------------------------------------------------------------- the stand-in against the observations

def observations():
    if not OBSERVED.is_file():
        return []
    return [e for e in json.loads(OBSERVED.read_text()) if "casacore refused" not in e]


# The change each observation names, as the stand-in makes it (and whether
# it changes columns or keywords): C is the first column. casacore's
# IncrementalStMan wrote nothing for the put it was observed making, as for
# a value equal to the one stored.
def operation(entry):
    op = entry["op"]
    if op == "putcell one scalar cell" and entry["table"] == "ism_scalars.tab":
        return "t.putcell(t.colnames()[0], 0, t.getcell(t.colnames()[0], 0))", False
    return {
        "putcell one scalar cell": ("t.putcell(t.colnames()[0], 0, varied(t.getcell(t.colnames()[0], 0), 1))", False),
        "addrows(3)": ("t.addrows(3)", False),
        "removerows([0])": ("t.removerows([0])", False),
        "removerows([last])": ("t.removerows([t.nrows() - 1])", False),
        "addcols (scalar, StandardStMan)": ("add_scalar_column(t, 'NEWCOL')", True),
        "removecols([C])": ("t.removecols([t.colnames()[0]])", True),
        "putkeyword": ("t.putkeyword('NEWKEY', 1)", True),
        "lock+unlock, nothing changed": ("None", False),
    }[op]


# Without the observations (no shared data) the parameter set is empty and
# the test is skipped.
@pytest.mark.parametrize("entry", [pytest.param(e, id=f"{e['table']}:{e['op']}") for e in observations()])
def test_the_stand_in_announces_each_change_as_casacore_did(tmp_path, other, entry):
    path = str(writable_copy(entry["table"], tmp_path / entry["table"]))
    # A handle of ours has the table open: the stand-in writes in place.
    ours = vt.table(path, readonly=True, lockoptions="user")
    inodes = {Path(p).name: os.stat(p).st_ino for p in table_files(path)}
    contents = {Path(p).name: Path(p).read_bytes() for p in table_files(path)}
    assert read_sync(path) == entry["before"]
    cas = other(path)
    expression, schema = operation(entry)
    if entry["table"] == "ism_scalars.tab" and not schema and expression != "None":
        # This system's writer refuses every change of rows or cells of that
        # table (an IncrementalStMan String column), and so does the stand-in.
        pytest.skip("the stand-in cannot write the IncrementalStMan String column of ism_scalars.tab")
    if entry["table"] == "small.ms" and entry["op"].startswith("removecols"):
        # casacore keeps the StandardStMan that loses the column (its
        # counter moves); this system's writer lays it out anew under a new
        # sequence number, after the others: the counters cannot agree.
        pytest.skip("the writer under the stand-in lays the StandardStMan out anew")
    assert cas.turn(expression, schema) == entry["after"]
    assert read_sync(path) == entry["after"]
    now = {Path(p).name: Path(p).read_bytes() for p in table_files(path)}
    changed = {n for n in now if now[n] != contents.get(n)}
    assert changed <= set(entry["files changed"]) | {n for n in changed if n.startswith("table.f")}
    assert ("table.dat" in changed) == ("table.dat" in entry["files changed"])
    for name in changed & set(inodes):
        assert os.stat(Path(path) / name).st_ino == inodes[name], f"{name} was replaced"
    # Every process reads the table as the record has it.
    ours.lock(False)
    assert ours.nrows() == entry["after"]["rows"] and len(ours.colnames()) == entry["after"]["columns"]
    ours.unlock()
    ours.close()
    got = read_in_fresh_process(path, IMPORT_DIRS)
    assert len(got) == entry["after"]["columns"]
    assert all(len(cells) == entry["after"]["rows"] for cells in got.values())


# A TaQL UPDATE of one cell is a cell write: the record must change as
# casacore's own put of that cell changed it. The first column (the one the
# observation changed), its new value as TaQL makes it, and as NumPy does.
UPDATED_FIRST_CELL = {
    "ssm_scalars.tab": ("NOT b", lambda v: not v),
    "tiledcolumnstman.tab": ("-DATA", lambda v: -v),
    "small.ms": ("UVW + 1", lambda v: v + 1),
}


@pytest.mark.parametrize("entry", [pytest.param(e, id=e["table"]) for e in observations()
                                   if e["op"] == "putcell one scalar cell" and e["table"] in UPDATED_FIRST_CELL])
def test_an_update_announces_its_cells_as_casacore_announced_a_put(tmp_path, other, entry):
    path = str(writable_copy(entry["table"], tmp_path / entry["table"]))
    assert read_sync(path) == entry["before"]
    inodes = {Path(p).name: os.stat(p).st_ino for p in table_files(path)}
    contents = {Path(p).name: Path(p).read_bytes() for p in table_files(path)}
    expression, expected = UPDATED_FIRST_CELL[entry["table"]]
    t = vt.table(path, readonly=False)
    column = t.colnames()[0]
    old, second = t.getcell(column, 0), t.getcell(column, 1)
    # The other process has read the cell (and may cache it) before the update.
    cas = other(path)
    read = f"np.asarray(t.getcell({column!r}, 0)).tolist()"
    assert cas.run(read) == np.asarray(old).tolist()
    vt.taql(f"UPDATE $1 SET {column} = {expression} WHERE rowid() = 0", [t])
    t.flush()
    assert read_sync(path) == entry["after"]
    now = {Path(p).name: Path(p).read_bytes() for p in table_files(path)}
    assert {n for n in now if now[n] != contents.get(n)} == set(entry["files changed"])
    for name in entry["files changed"]:
        assert os.stat(Path(path) / name).st_ino == inodes[name], f"{name} was replaced"
    # This handle, the other process and a new one read the new cell, and
    # the next row as it was.
    new = np.asarray(expected(old))
    assert np.array_equal(t.getcell(column, 0), new) and np.array_equal(t.getcell(column, 1), second)
    assert cas.run(f"(t.lock(False), {read}, t.unlock())[1]") == new.tolist()
    t.close()
    assert np.array_equal(np.asarray(read_in_fresh_process(path, IMPORT_DIRS)[column][0]), new)
