"""Writing a table that another process has open: the files keep their
inodes (that process holds descriptors on them), its appends through those
descriptors reach the table, and an append writes about the new rows'
bytes."""
import os
from pathlib import Path

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import BUILD_DIR, IMPORT_DIRS
from shared_support import (Holder, append_rows, cell, expected_row, inodes, read_in_fresh_process, read_sync,
                            same_cell, varied)
from table_support import needs_fixtures, writable_copy

PRELOAD = BUILD_DIR / "python-testing" / "vornakel_pinned_files.so"

pytestmark = [needs_fixtures,
              pytest.mark.skipif(not PRELOAD.is_file(), reason="the test library vornakel_pinned_files is not built")]

# The reference tables whose rows both processes can append to: String and
# fixed-length String columns, indirect and String arrays, both byte
# orders, casacore's TiledColumnStMan and TiledShapeStMan (cubes of two
# shapes) and a MeasurementSet. Not here: ism_scalars.tab (an
# IncrementalStMan String column cannot take rows) and tiledcellstman.tab
# (no TiledCellStMan rows can be added).
APPENDABLE = ["ssm_scalars.tab", "ssm_scalars_be.tab", "ssm_arrays.tab", "ssm_fixed_strings.tab",
              "tiledcolumnstman.tab", "tiledcolumnstman_be.tab", "tiledshapestman.tab", "small.ms"]


def originals_of(path):
    t = vt.table(str(path), readonly=True)
    cells = {c: [cell(t, c, r) for r in range(t.nrows())] for c in t.colnames()}
    t.close()
    return cells


@pytest.fixture
def holder_of():
    made = []

    def start(path):
        made.append(Holder(path, IMPORT_DIRS, PRELOAD))
        return made[-1]

    yield start
    for h in made:
        h.close()


@pytest.mark.parametrize("name", APPENDABLE)
def test_appends_of_two_processes_reach_the_table(tmp_path, holder_of, name):
    path = writable_copy(name, tmp_path / name)
    originals = originals_of(path)
    n = len(next(iter(originals.values())))
    k = max(2, n // 10)
    files = inodes(path)
    holder = holder_of(path)

    ours = vt.table(str(path), readonly=False, lockoptions="user")
    assert ours.ismultiused()
    ours.lock()
    append_rows(ours, n, k)
    ours.unlock()
    # Probing and flushing kept this process's own use lock.
    assert holder.run("t.ismultiused()") == "ok True"
    assert inodes(path) == files

    # The other process takes the lock, sees our rows through the
    # descriptors it opened at the start, and appends through them.
    assert holder.run("t.lock()") == "ok None"
    assert holder.run("t.nrows()") == f"ok {n + k}"
    assert holder.run(f"append_rows(t, {n}, {k})") == f"ok {n + k}"
    assert holder.run("t.unlock()") == "ok None"
    ours.close()
    holder.close()

    got = read_in_fresh_process(path, IMPORT_DIRS)
    for c, want in originals.items():
        assert len(got[c]) == n + 2 * k, c
        for row in range(n + 2 * k):
            expected = want[row] if row < n else expected_row(originals, row)[c]
            assert same_cell(got[c][row], expected), f"{c} row {row}: {got[c][row]!r} != {expected!r}"
    # Files of rows in cell shapes not seen before may be new; none was replaced.
    after = inodes(path)
    assert {f: after[f] for f in files} == files


def taql_edits(name):
    """A TaQL UPDATE and an INSERT on the table."""
    update = {"ssm_scalars.tab": "s = 'a text updated by TaQL'", "ssm_arrays.tab": "varstr = varstr",
              "tiledcolumnstman.tab": "WEIGHT = WEIGHT", "tiledshapestman.tab": "FLAG = FLAG"}[name]
    return [f"UPDATE $1 SET {update} WHERE rowid() < 3", "INSERT INTO $1 SELECT * FROM $1 WHERE rowid() < 2"]


@pytest.mark.parametrize("name", ["ssm_scalars.tab", "ssm_arrays.tab", "tiledcolumnstman.tab", "tiledshapestman.tab"])
def test_every_write_keeps_the_files_of_a_table_another_process_has_open(tmp_path, holder_of, name):
    path = writable_copy(name, tmp_path / name)
    originals = originals_of(path)
    n = len(next(iter(originals.values())))
    files = inodes(path)
    holder = holder_of(path)
    t = vt.table(str(path), readonly=False)

    def check(what):
        assert {f: i for f, i in inodes(path).items() if f in files} == files, what

    append_rows(t, n, 3)
    t.flush()
    check("append")
    for c in t.colnames():
        v = cell(t, c, 1)
        if v is not None:
            t.putcell(c, 1, varied(v, 1000))
    t.flush()
    check("cell updates")
    for statement in taql_edits(name):
        vt.taql(statement, tables=[t])
        check(statement)
    rows = t.nrows()
    # Removed rows renumber the rest: the table is written anew, into the
    # same files. (The table writer lays out one cell shape per tiled
    # column, so the two shapes of tiledshapestman.tab keep it from that.)
    if name != "tiledshapestman.tab":
        t.removerows([0])
        t.flush()
        check("removerows")
        rows -= 1
    assert t.nrows() == rows
    t.close()

    # The other process, which kept its descriptors, reads what this one wrote.
    assert holder.run("t.lock(False)") == "ok None"
    assert holder.run("t.nrows()") == f"ok {rows}"
    for c in originals:
        assert holder.run(f"cell(t, {c!r}, 0) is not None or True") == "ok True"
    got = read_in_fresh_process(path, IMPORT_DIRS)
    for c in originals:
        mine = [holder.run(f"repr(cell(t, {c!r}, {r}))") for r in (0, rows - 1)]
        theirs = [f"ok {repr(repr(got[c][r]))}" for r in (0, rows - 1)]
        assert mine == theirs, c


def test_a_table_nobody_else_has_open_is_still_replaced_whole(tmp_path):
    path = writable_copy("ssm_scalars.tab", tmp_path / "t")
    before = inodes(path)
    t = vt.table(str(path), readonly=False)
    assert not t.ismultiused()
    t.removerows([0])
    t.flush()
    t.close()
    after = inodes(path)
    assert after["table.f0"] != before["table.f0"]
    assert after["table.dat"] != before["table.dat"]


def written_bytes():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    pytest.skip("no write counter in /proc/self/io")


def new_rows_bytes(t, first, count):
    """The bytes the cells of rows first .. first + count - 1 hold."""
    total = 0
    for c in t.colnames():
        for r in range(first, first + count):
            v = cell(t, c, r)
            if isinstance(v, np.ndarray):
                total += v.nbytes if v.dtype.kind != "b" else (v.size + 7) // 8
            elif isinstance(v, str):
                total += len(v.encode())
            elif v is not None:
                total += np.asarray(v).nbytes
    return total


@pytest.mark.parametrize("name, fixed", [
    # casacore's tiled files: the new rows' cells, the two headers, the row counts.
    ("tiledcolumnstman.tab", 1024),
    # StandardStMan buckets of 4228 bytes: the last bucket and a new one,
    # the index twice (a reader never meets half an index) and the cells
    # patched in spans of up to two buckets; four tiled headers; the row counts.
    ("small.ms", 6 * 4228 + 4096),
])
def test_appending_a_tenth_writes_about_the_new_rows(tmp_path, name, fixed):
    path = writable_copy(name, tmp_path / name)
    t = vt.table(str(path), readonly=False)
    n = t.nrows()
    k = n // 10
    table_bytes = sum(p.stat().st_size for p in Path(path).iterdir() if p.is_file())
    before = written_bytes()
    append_rows(t, n, k)
    t.flush()
    written = written_bytes() - before
    cells = new_rows_bytes(t, n, k)
    t.close()
    assert cells <= written <= cells + fixed, (written, cells)
    assert written < table_bytes / 4



def test_image_writes_keep_the_files_of_an_image_another_process_has_open(tmp_path, holder_of):
    # The reference image keeps its pixels in TiledCellStMan, which takes no
    # writes; an image of ours keeps them in TiledShapeStMan.
    import vornakel.images as vi
    path = tmp_path / "new.im"
    data = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    im = vi.image(str(path), shape=[2, 3, 4])
    im.putdata(data)
    del im
    files = inodes(path)
    holder = holder_of(path)
    im = vi.image(str(path))
    im.putdata(data * 2 + 1)
    del im
    assert {f: i for f, i in inodes(path).items() if f in files} == files
    want = data * 2 + 1
    # The other process reads the new pixels through the descriptors it kept.
    assert holder.run("t.lock(False)") == "ok None"
    assert holder.run("t.getcell('map', 0).tolist()") == f"ok {want.tolist()!r}"


# A column renamed in each kind of data manager: StandardStMan (scalar and
# indirect array), IncrementalStMan, TiledShapeStMan, TiledColumnStMan and
# TiledCellStMan.
RENAMED = [("small.ms", "ANTENNA1"), ("small.ms", "DATA"), ("ssm_arrays.tab", "varf64"),
           ("ism_scalars.tab", "i32"), ("tiledcolumnstman.tab", "DATA"), ("tiledcellstman.tab", "DATA")]


@pytest.mark.parametrize("name, column", RENAMED)
def test_a_rename_changes_only_the_description(tmp_path, holder_of, name, column):
    # A name is not stored in any data file: casacore renames a column in
    # table.dat alone. Copying the column's cells into a new data manager
    # would rewrite (and while the table is held, double) them.
    path = writable_copy(name, tmp_path / name)
    originals = originals_of(path)
    data = {p.name: p.read_bytes() for p in path.iterdir() if p.name.startswith("table.f")}
    files = inodes(path)
    holder = holder_of(path)
    before = read_sync(path)
    t = vt.table(str(path), readonly=False)
    vt.taql(f"ALTER TABLE $1 RENAME COLUMN {column} TO RENAMED", tables=[t])
    t.close()

    assert {p.name: p.read_bytes() for p in path.iterdir() if p.name.startswith("table.f")} == data
    assert inodes(path) == files
    # Announced as a change of table.dat alone.
    assert read_sync(path) == dict(before, modify=before["modify"] + 1, table_change=before["table_change"] + 1)
    got = read_in_fresh_process(path, IMPORT_DIRS)
    assert list(got) == [("RENAMED" if c == column else c) for c in originals]
    for c, want in originals.items():
        cells = got["RENAMED" if c == column else c]
        assert all(same_cell(g, w) for g, w in zip(cells, want)) and len(cells) == len(want), c
    assert holder.run("(t.lock(False), 'RENAMED' in t.colnames(), t.unlock())[1]") == "ok True"
