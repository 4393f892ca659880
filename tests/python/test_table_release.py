"""A closed table lets go of its files: no descriptor, map or lock record of
them stays in the process, however the last handle went."""
import gc
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import vornakel.images as vi
from image_support import run_child
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql

pytestmark = pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc")


def held_files(directory):
    """Paths in `directory` this process has open or mapped."""
    root = str(directory)
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    with open("/proc/self/maps") as maps:
        mapped = {line.split(None, 5)[-1].strip() for line in maps if root in line}
    return {p for p in fds | mapped if p.startswith(root)}


def lock_records(directory):
    """The record locks anyone holds on directory/table.lock (the tests' own tables: only this process)."""
    st = os.stat(directory / "table.lock")
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as locks:
        return [line.strip() for line in locks if inode in line.split()]


def another_process_writes(directory):
    """Whether a fresh process takes the write lock of the table at its first try and writes a cell."""
    code, out = run_child(f"""
        from vornakel.tables import table
        t = table({str(directory)!r}, lockoptions="user")
        t.lock(True, 1)
        t.putcell(t.colnames()[0], 0, t.getcell(t.colnames()[0], 0))
        t.close()
        print("written")
    """)
    return code == 0 and "written" in out


def assert_let_go(directory):
    assert held_files(directory) == set()
    assert lock_records(directory) == []
    assert another_process_writes(directory)


def desc():
    return maketabdesc([makescacoldesc("A", 0),
                        makearrcoldesc("D", 0.0, shape=[4], datamanagertype="TiledColumnStMan")])


def write(path):
    t = table(str(path), desc(), nrow=10)
    t.putcol("A", np.arange(10, dtype=np.int32))
    t.putcol("D", np.ones((10, 4)))
    return t


@pytest.mark.parametrize("how", ["close", "del"])
def test_a_table_whose_last_handle_went_holds_no_file(tmp_path, how):
    path = tmp_path / "t.tab"
    t = write(path)
    u = table(str(path), readonly=False)
    assert list(u.getcol("A")) == list(range(10))
    if how == "close":
        t.close()
        u.close()
    del t, u
    gc.collect()
    assert held_files(path) == set()
    v = table(str(path))
    assert v.getcol("D").sum() == 40 and v.getcell("A", 9) == 9
    v.close()
    # Deleting and making it again gives the new table, not a kept state.
    shutil.rmtree(path)
    t = table(str(path), maketabdesc([makescacoldesc("B", "")]), nrow=2)
    assert t.colnames() == ["B"] and t.nrows() == 2
    t.close()


def test_one_handle_closing_leaves_the_other_working(tmp_path):
    path = tmp_path / "t.tab"
    t = write(path)
    u = table(str(path), readonly=False)
    t.close()
    u.putcell("A", 3, 42)
    u.flush()
    assert u.getcell("A", 3) == 42
    u.close()
    assert held_files(path) == set()
    with table(str(path)) as v:
        assert v.getcell("A", 3) == 42


def test_many_tables_opened_and_closed_leave_no_descriptors(tmp_path):
    before = len(os.listdir("/proc/self/fd"))
    for i in range(200):
        p = tmp_path / f"t{i}.tab"
        write(p).close()
        with table(str(p)) as t:
            t.getcol("D")
        shutil.rmtree(p)
    # The last closed object may still hold what it opened; once it goes,
    # nothing is left.
    del t
    assert len(os.listdir("/proc/self/fd")) <= before


def opened_and_closed(kind, path):
    """Objects of `kind` on the table at `path`, used and closed (an image, which has no close, dropped)."""
    if kind == "image":
        im = vi.image(str(path))
        im.getdata()
        im.putdata(np.zeros((1, 4, 4), np.float32), blc=[1, 0, 0])
        del im
        return []
    closed = []
    if kind == "read-only":
        t = table(str(path), readonly=True)
    elif kind == "permanent lock":
        t = table(str(path), lockoptions="permanent")
    elif kind == "user write lock, read-only":
        t = table(str(path), readonly=True, lockoptions="user")
        t.lock(True)
    elif kind == "subtable by name":
        t = table(f"{path}::SUB")
    else:
        t = table(str(path))
    closed.append(t)
    if kind == "subtable by name":
        t.getcol("B")
    else:
        t.getcol("A"), t.getcol("D"), t.getcolslice("D", [1], [2]), t.getcell("D", 9)
    if kind == "pending put":
        t.putcell("A", 3, 7)
    elif kind in ("query result", "sort result", "computed result"):
        r = {"query result": lambda: t.query("A > 2"), "sort result": lambda: t.sort("A"),
             "computed result": lambda: taql("SELECT A + 1 AS B, D FROM $1", [t])}[kind]()
        r.getcol("D")
        # The result keeps reading after its source closed, then closes too.
        t.close()
        assert r.nrows() > 0 and r.getcol("D").shape[1] == 4
        closed.append(r)
    for o in closed:
        o.close()
    return closed


@pytest.mark.parametrize("kind", ["writable", "read-only", "pending put", "permanent lock",
                                  "user write lock, read-only", "subtable by name", "query result",
                                  "sort result", "computed result", "image"])
def test_a_closed_object_kept_holds_nothing_another_process_waits_for(tmp_path, kind):
    path = tmp_path / ("t.im" if kind == "image" else "t.tab")
    if kind == "image":
        vi.image(str(path), shape=[2, 4, 4]).putdata(np.ones((2, 4, 4), np.float32))
    else:
        write(path).close()
        sub = table(str(path / "SUB"), maketabdesc([makescacoldesc("B", 0)]), nrow=3)
        sub.close()
    gc.collect()
    kept = opened_and_closed(kind, path)
    assert_let_go(path)
    for o in kept:
        with pytest.raises(ValueError, match="table is closed"):
            o.nrows()
    if kind == "pending put":
        assert table(str(path), readonly=True).getcell("A", 3) == 7


@pytest.mark.parametrize("statement", ["DELETE FROM $1 WHERE FALSE", "DELETE FROM $1 WHERE A > 100",
                                       "DELETE FROM $1 WHERE A == 3", "UPDATE $1 SET A = 0 WHERE FALSE",
                                       "INSERT INTO $1 SELECT * FROM $1 WHERE FALSE"])
def test_the_answer_of_an_edit_holds_none_of_the_table(tmp_path, statement):
    path = tmp_path / "t.tab"
    write(path).close()
    t = table(str(path))
    t.getcol("D")
    answer = taql(statement, [t])
    t.close()
    # Kept past the table's close, the answer still names the table and its
    # columns, and holds none of its files, maps or locks.
    assert_let_go(path)
    assert (answer.nrows(), answer.colnames(), answer.name()) == (0, ["A", "D"], str(path))
    assert answer.getcol("A").size == 0 and list(answer.rownumbers()) == []
    assert held_files(path) == set()
