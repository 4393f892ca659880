"""putcol of many rows of a NumPy array of the column's own type is held as a
typed block until the flush; the files and what every handle reads are those
of the same values put a few rows at a time. Nothing of it reaches the files
or other processes before the flush (but on a table this process made and has
not flushed yet, whose tiled columns take their values in place at once, and
in long puts of rows added since the last flush into tiled columns, which go
to their place past the rows the table counts), and pending edits past the
write buffer's bound are flushed by themselves, so that a loop of puts runs
in bounded memory."""
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import IMPORT_DIRS, REFERENCE_TABLES
from table_support import needs_fixtures
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, tablecopy

ROWS = 9000
MID = (3001, 4500)  # starts and ends inside a bucket and a tile
SSM = dict(datamanagertype="StandardStMan", datamanagergroup="ssm")
ISM = dict(datamanagertype="IncrementalStMan", datamanagergroup="ism")


def desc():
    return maketabdesc([
        makescacoldesc("i", 0, **SSM),
        makescacoldesc("d", 0.0, **SSM),
        makearrcoldesc("u", 0.0, shape=[3], **SSM),
        makearrcoldesc("v", 0.0, shape=[4], valuetype="float", options=5, **SSM),
        makearrcoldesc("c", 0j, shape=[6, 2], valuetype="complex", datamanagertype="TiledColumnStMan",
                       datamanagergroup="tc"),
        makearrcoldesc("f", 0.0, shape=[5], valuetype="float", datamanagertype="TiledColumnStMan",
                       datamanagergroup="tf"),
        makearrcoldesc("g", False, shape=[5, 3], datamanagertype="TiledColumnStMan", datamanagergroup="tg"),
    ])


def column_values(name, rows, seed):
    rng = np.random.default_rng(seed)
    return {
        "i": lambda: rng.integers(-1000, 1000, rows, dtype=np.int32),
        "d": lambda: rng.standard_normal(rows),
        "u": lambda: rng.standard_normal((rows, 3)),
        "v": lambda: rng.standard_normal((rows, 4)).astype(np.float32),
        "c": lambda: (rng.standard_normal((rows, 6, 2)) + 1j * rng.standard_normal((rows, 6, 2))).astype(np.complex64),
        "f": lambda: rng.standard_normal((rows, 5)).astype(np.float32),
        "g": lambda: rng.random((rows, 5, 3)) < 0.3,
    }[name]()


def files(path):
    return {p.name: p.read_bytes() for p in Path(path).iterdir() if p.is_file() and p.name != "table.lock"}


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    base = tmp_path_factory.mktemp("blocks")
    table(str(base / "le"), desc(), nrow=ROWS).close()
    tablecopy(str(base / "le"), str(base / "be"), valuecopy=True, _endian="big")
    return base


def put_both_ways(templates, tmp_path, endian, name, whole, part):
    """Puts `whole` and then `part` at MID[0] once in one piece per put and
    once a few rows at a time (through the edit buffer); the files must
    agree, and every handle must read the values."""
    expected = np.array(whole)
    expected[MID[0]:MID[0] + MID[1]] = part
    paths = []
    for way in ("block", "cells"):
        path = tmp_path / way
        tablecopy(str(templates / endian), str(path), valuecopy=True)
        t = table(str(path), readonly=False)
        # A buffered cell in the range: the later put wins.
        t.putcell(name, MID[0] + 5, column_values(name, 1, 3)[0])
        step = ROWS if way == "block" else 1000
        for start, values in ((0, whole), (MID[0], part)):
            for k in range(0, len(values), step):
                t.putcol(name, values[k:k + step], startrow=start + k, nrow=len(values[k:k + step]))
        got = t.getcol(name)
        np.testing.assert_array_equal(got, expected.astype(got.dtype))
        t.close()
        paths.append(path)
    assert files(paths[0]) == files(paths[1])
    got = table(str(paths[0])).getcol(name)
    np.testing.assert_array_equal(got, expected.astype(got.dtype))


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("name", ["i", "d", "u", "v", "c", "f", "g"])
def test_block_put_matches_puts_in_pieces(templates, tmp_path, endian, name):
    put_both_ways(templates, tmp_path, endian, name, column_values(name, ROWS, 1), column_values(name, MID[1], 2))


# Values that need converting: another dtype, a strided view.
@pytest.mark.parametrize("name, make", [
    ("f", lambda v: v.astype(np.float64)),
    ("i", lambda v: v.astype(np.int64)),
    ("c", lambda v: np.ascontiguousarray(v.transpose(0, 2, 1)).transpose(0, 2, 1)),
    ("g", lambda v: v.astype(np.uint8) * 3),
])
def test_block_put_converts_as_the_buffer_does(templates, tmp_path, name, make):
    put_both_ways(templates, tmp_path, "le", name, make(column_values(name, ROWS, 1)),
                  make(column_values(name, MID[1], 2)))


def test_block_put_falls_back_after_row_and_column_changes(tmp_path):
    path = tmp_path / "t"
    table(str(path), desc(), nrow=ROWS).close()
    t = table(str(path), readonly=False)
    t.removerows([0])
    d = column_values("d", ROWS - 1, 1)
    t.putcol("d", d)
    np.testing.assert_array_equal(t.getcol("d"), d)
    t.addcols(makescacoldesc("extra", 0))
    c = column_values("c", ROWS - 1, 2)
    t.putcol("c", c)
    t.putcell("c", 7, c[0])
    c[7] = c[0]
    t.close()
    t = table(str(path))
    np.testing.assert_array_equal(t.getcol("d"), d)
    np.testing.assert_array_equal(t.getcol("c"), c)


def test_a_large_put_is_refused_as_a_small_one(tmp_path):
    table(str(tmp_path / "t"), desc(), nrow=ROWS).close()
    before = files(tmp_path / "t")
    ro = table(str(tmp_path / "t"), readonly=True)
    rw = table(str(tmp_path / "t"), readonly=False)
    for rows in (10, ROWS):
        with pytest.raises(ValueError, match="^" + re.escape(f"table {ro.name()} is not writable: it was opened read-only") + "$"):
            ro.putcol("i", np.zeros(rows, np.int32), nrow=rows)
        with pytest.raises(ValueError, match=re.escape("of column c, which holds complex arrays of shape [6, 2]: row 0: "
                                                       "the cell would have shape [2, 6]")):
            rw.putcol("c", np.zeros((rows, 2, 6), np.complex64), nrow=rows)
    rw.close()
    assert files(tmp_path / "t") == before


def read_elsewhere(path, column, env=None):
    """The column's bytes as another process reads them now, without
    waiting for the lock (pending edits here hold the write lock)."""
    code = (f"import sys\nsys.path[:0] = {IMPORT_DIRS!r}\nfrom vornakel.tables import table\n"
            f"sys.stdout.buffer.write(table({str(path)!r}, ack=False, lockoptions='nolock').getcol({column!r})"
            f".tobytes())\n")
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, env=env).stdout


def test_puts_reach_files_and_other_processes_at_flush(tmp_path):
    path = tmp_path / "t"
    table(str(path), desc(), nrow=ROWS).close()
    before = files(path)
    t = table(str(path), readonly=False)
    d = column_values("d", ROWS, 1)
    c = column_values("c", ROWS, 2)
    t.putcol("d", d)
    for k in range(0, ROWS, 1000):
        t.putcol("c", c[k:k + 1000], startrow=k, nrow=1000)
    t.putcol("d", d[:10] + 1, startrow=ROWS - 10)
    d[-10:] = d[:10] + 1
    # This handle reads its puts: whole, strided, and across two blocks.
    np.testing.assert_array_equal(t.getcol("c"), c)
    np.testing.assert_array_equal(t.getcol("c", startrow=5, nrow=100, rowincr=3), c[5:305:3])
    np.testing.assert_array_equal(t.getcol("d", startrow=ROWS - 20), d[-20:])
    assert read_elsewhere(path, "d") == np.zeros(ROWS).tobytes()
    assert read_elsewhere(path, "c") == np.zeros_like(c).tobytes()
    assert files(path) == before
    t.flush()
    assert read_elsewhere(path, "d") == d.tobytes()
    assert read_elsewhere(path, "c") == c.tobytes()
    t.close()


def tile_file(t, column):
    for dm in t.getdminfo().values():
        if column in dm["COLUMNS"]:
            return f"table.f{dm['SEQNR']}_TSM0"
    raise KeyError(column)


def test_a_new_tables_tiled_puts_go_to_their_place_at_once(tmp_path):
    """The puts into the tiled columns of a table made here and not flushed
    since are written in place at once, unless cells of the column wait in
    the buffer (they would then be written over them at the flush). The
    table ends as the same puts into a table made and closed before."""
    new, old = tmp_path / "new", tmp_path / "old"
    table(str(old), desc(), nrow=ROWS).close()
    values = {n: column_values(n, ROWS, 7) for n in "icfg"}
    cell = np.full(5, 9, np.float32)
    t = table(str(new), desc(), nrow=ROWS)
    before = files(new)
    t.putcell("f", 5, cell)
    for name, v in values.items():
        t.putcol(name, v[:ROWS // 2], nrow=ROWS // 2)
        t.putcol(name, v[ROWS // 2:], startrow=ROWS // 2)
    changed = {name for name, data in files(new).items() if before.get(name) != data}
    assert changed == {tile_file(t, "c"), tile_file(t, "g")}
    for name, v in values.items():
        np.testing.assert_array_equal(t.getcol(name), v)
    assert read_elsewhere(new, "c") == values["c"].tobytes()
    t.close()
    o = table(str(old), readonly=False)
    o.putcell("f", 5, cell)
    for name, v in values.items():
        o.putcol(name, v)
    o.close()
    assert files(new) == files(old)


BOUNDED = """
import resource, sys
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import table
t = table({path!r}, readonly=False, ack=False)
chunk = np.ones(({chunk}, {width}), np.float32)
def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmData:"):
            return int(line.split()[1]) * 1024
t.putcol("x", chunk, startrow=0, nrow={chunk})
t.flush()
# Room for the bound, a chunk and the flush's own needs, far less than the
# column: a buffer that kept every put could not stay within it. The limit
# is on the process's own memory: the table's files it maps for reading
# are the page cache's, not the writer's.
limit = vm() + {room}
resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
for start in range(0, {rows}, {chunk}):
    t.putcol("x", chunk * (start // {chunk}), startrow=start, nrow={chunk})
t.close()
print("done", flush=True)
"""


def test_a_loop_of_puts_past_the_bound_runs_in_bounded_memory(tmp_path):
    rows, width, chunk = 16384, 1024, 512  # a 64 MiB column, 2 MiB a put
    bound = 4 << 20
    path = tmp_path / "big"
    d = maketabdesc([makearrcoldesc("x", 0.0, shape=[width], valuetype="float",
                                    datamanagertype="TiledColumnStMan", datamanagergroup="x")])
    table(str(path), d, nrow=rows).close()
    code = BOUNDED.format(dirs=IMPORT_DIRS, path=str(path), chunk=chunk, width=width, rows=rows,
                          room=bound * 4 + (24 << 20))
    env = dict(os.environ, VORNAKEL_WRITE_BUFFER=str(bound))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0 and out.stdout.strip() == "done", out.stderr
    got = table(str(path), ack=False).getcol("x")
    np.testing.assert_array_equal(got[:, 0], np.repeat(np.arange(rows // chunk, dtype=np.float32), chunk))



# A child that puts a large column, closes the table and reports how much of
# its own memory (anonymous resident: heap and private maps, not the table
# files' pages) it kept, after the first close and after each later
# open-put-close of the same table.
AFTER_CLOSE = """
import os, sys
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table
def anonymous_mb():
    with open("/proc/self/statm") as f:
        _, resident, shared = map(int, f.read().split()[:3])
    return (resident - shared) * os.sysconf("SC_PAGE_SIZE") / 1e6
rows, kind, way = {rows}, {kind!r}, {way!r}
if kind == "ism":
    desc = maketabdesc([makescacoldesc("x", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="i")])
    value = np.ones(rows * 256)
else:
    desc = maketabdesc([makearrcoldesc("x", 0.0, shape=[64, 4], datamanagertype=kind, datamanagergroup="g")])
    value = np.ones((rows, 64, 4))
before = anonymous_mb()
t = table({path!r}, desc, nrow=0 if way == "addrows" else len(value))
if way == "addrows":
    t.addrows(len(value))
if way == "putcolslice":
    t.putcolslice("x", value, [0, 0], [63, 3])
else:
    t.putcol("x", value)
t.close()
kept = [anonymous_mb() - before]
for _ in range(3):
    t = table({path!r}, readonly=False, ack=False)
    t.putcol("x", value)
    t.close()
    kept.append(anonymous_mb() - before)
print(" ".join(f"{{k:.0f}}" for k in kept))
"""


@pytest.mark.parametrize("kind, way", [
    ("StandardStMan", "putcol"),
    ("StandardStMan", "addrows"),
    ("StandardStMan", "putcolslice"),
    ("TiledShapeStMan", "putcol"),
    ("TiledShapeStMan", "addrows"),
    ("TiledShapeStMan", "putcolslice"),
    ("ism", "putcol"),
])
def test_a_closed_table_keeps_none_of_a_large_puts_memory(tmp_path, kind, way):
    """The memory a large put took is the process's again once the table is
    closed, and a loop of opening, putting and closing does not add to it."""
    rows = 64000  # 131 MB of cells
    code = AFTER_CLOSE.format(dirs=IMPORT_DIRS, path=str(tmp_path / "t"), rows=rows, kind=kind, way=way)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    kept = [float(k) for k in out.stdout.split()]
    assert max(kept) < 40, out.stdout


# Appends: rows added and put by blocks land in the files as the same rows put
# a few at a time do. Two indirect array columns share the array file (growth
# lays their records out bucket by bucket, interleaved), and small buckets
# give the index a chain of many buckets that growth rewrites.
APPEND_ROWS, ADDED = 3000, 1700
APPEND_DMINFO = {"*1": {"TYPE": "StandardStMan", "NAME": "ssm", "COLUMNS": ["i", "g", "u", "w"],
                        "SPEC": {"BUCKETSIZE": 400}}}


def append_desc():
    return maketabdesc([
        makescacoldesc("i", 0, **SSM),
        makescacoldesc("g", False, **SSM),
        makearrcoldesc("u", 0.0, shape=[3], **SSM),
        makearrcoldesc("w", 0.0, shape=[2], valuetype="float", **SSM),
        makearrcoldesc("c", 0j, shape=[6, 2], valuetype="complex", datamanagertype="TiledColumnStMan",
                       datamanagergroup="tc"),
    ])


def append_values(name, rows, seed):
    rng = np.random.default_rng(seed)
    return {
        "i": lambda: rng.integers(-1000, 1000, rows, dtype=np.int32),
        "g": lambda: rng.random(rows) < 0.5,
        "u": lambda: rng.standard_normal((rows, 3)),
        "w": lambda: rng.standard_normal((rows, 2)).astype(np.float32),
        "c": lambda: (rng.standard_normal((rows, 6, 2)) + 1j * rng.standard_normal((rows, 6, 2))).astype(np.complex64),
    }[name]()


@pytest.fixture(scope="module")
def append_templates(tmp_path_factory):
    base = tmp_path_factory.mktemp("appends")
    t = table(str(base / "le"), append_desc(), nrow=APPEND_ROWS, dminfo=APPEND_DMINFO)
    for name in ("i", "g", "u", "w", "c"):
        t.putcol(name, append_values(name, APPEND_ROWS, 1))
    t.close()
    tablecopy(str(base / "le"), str(base / "be"), valuecopy=True, _endian="big")
    return base


@pytest.mark.parametrize("endian", ["le", "be"])
def test_a_long_put_of_added_rows_goes_to_its_place_at_once(append_templates, tmp_path, endian):
    """A long putcol of added rows of a tiled column goes to its place in the
    tile file at once, past the rows the table counts: another process reads
    the table as it was until the flush, and the table ends byte for byte as
    with the same cells put a few rows at a time, which wait in the buffer."""
    added = 4000  # 384 kB of cells in one put
    c = append_values("c", added, 3)
    paths = {}
    for way in ("whole", "pieces"):
        path = tmp_path / way
        tablecopy(str(append_templates / endian), str(path), valuecopy=True)
        t = table(str(path), readonly=False)
        tiles = path / tile_file(t, "c")
        before = tiles.read_bytes()
        t.addrows(added)
        step = added if way == "whole" else 100
        for k in range(0, added, step):
            t.putcol("c", c[k:k + step], startrow=APPEND_ROWS + k, nrow=len(c[k:k + step]))
        assert (tiles.read_bytes() != before) == (way == "whole")
        assert read_elsewhere(path, "c") == append_values("c", APPEND_ROWS, 1).tobytes()
        t.close()
        paths[way] = path
    assert files(paths["whole"]) == files(paths["pieces"])
    t = table(str(paths["whole"]))
    np.testing.assert_array_equal(t.getcol("c", startrow=APPEND_ROWS), c)


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("names, first, count", [
    (("i", "g", "u", "w", "c"), 0, ADDED),  # every new row of every column
    (("u", "w"), 0, ADDED),  # both columns of the array file
    (("u",), 0, ADDED),  # one of them: the other's records stay as growth made them
    (("w", "i"), 333, 700),  # new rows partly put, inside buckets
])
def test_appended_rows_put_by_blocks_match_puts_in_pieces(append_templates, tmp_path, endian, names, first, count):
    values = {name: append_values(name, count, 2) for name in names}
    paths = []
    for way in ("block", "cells"):
        path = tmp_path / way
        tablecopy(str(append_templates / endian), str(path), valuecopy=True)
        t = table(str(path), readonly=False)
        t.addrows(ADDED)
        step = count if way == "block" else 100
        for name, v in values.items():
            for k in range(0, count, step):
                t.putcol(name, v[k:k + step], startrow=APPEND_ROWS + first + k, nrow=len(v[k:k + step]))
        t.close()
        paths.append(path)
    assert files(paths[0]) == files(paths[1])
    t = table(str(paths[0]))
    assert t.nrows() == APPEND_ROWS + ADDED
    for name in ("i", "g", "u", "w", "c"):
        got = t.getcol(name, startrow=APPEND_ROWS + first, nrow=count)
        if name in values:
            np.testing.assert_array_equal(got, values[name].astype(got.dtype))
        old = t.getcol(name, nrow=APPEND_ROWS)
        np.testing.assert_array_equal(old, append_values(name, APPEND_ROWS, 1).astype(old.dtype))
    t.close()


# Growth writes the put cells of new rows itself, where it would otherwise
# write each column's default for the put to overwrite. The files must be
# those of rows appended with defaults and put afterwards (a second flush
# patches them in place): array records in the same order, buckets and
# bits in the same places, IncrementalStMan buckets encoded alike.
GROWTH_ROWS, GROWN = 2000, 900
GROWTH_DMINFO = {"*1": {"TYPE": "StandardStMan", "NAME": "ssm", "COLUMNS": ["i", "b", "u", "w", "p", "q", "s"],
                        "SPEC": {"BUCKETSIZE": 512}},
                 "*2": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["t", "n"],
                        "SPEC": {"BUCKETSIZE": 1024}}}


def growth_desc():
    tiled = dict(datamanagertype="TiledColumnStMan")
    return maketabdesc([
        makescacoldesc("t", 0.0, **ISM),
        makescacoldesc("n", 0, **ISM),
        makescacoldesc("i", 0, **SSM),
        makescacoldesc("b", False, **SSM),
        makescacoldesc("s", "a default longer than eight bytes", **SSM),
        makearrcoldesc("u", 0.0, shape=[3], **SSM),  # array records
        makearrcoldesc("w", False, shape=[5], **SSM),  # array records of packed bits
        makearrcoldesc("p", 0.0, shape=[2], valuetype="float", options=5, **SSM),  # direct, in the bucket
        makearrcoldesc("q", False, shape=[3, 2], options=5, **SSM),  # direct bits
        makearrcoldesc("c", 0j, shape=[4, 2], valuetype="complex", datamanagergroup="tc", **tiled),
        makearrcoldesc("f", False, shape=[4, 2], datamanagergroup="tf", **tiled),
    ])


def random_cells(dtype, shape, rows, seed):
    rng = np.random.default_rng(seed)
    full = (rows,) + tuple(shape)
    if dtype == np.bool_:
        return rng.random(full) < 0.5
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.standard_normal(full) + 1j * rng.standard_normal(full)).astype(dtype)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(max(info.min, -10**6), min(info.max, 10**6), full, dtype=dtype)
    return rng.standard_normal(full).astype(dtype)


def numeric_columns(t):
    """(name, dtype, cell shape) of the columns whose cells read as one
    NumPy array of numbers or Bools."""
    out = []
    for name in t.colnames():
        try:
            v = t.getcol(name)
        except Exception:
            continue
        if isinstance(v, np.ndarray) and v.dtype.kind in "biufc":
            out.append((name, v.dtype, v.shape[1:]))
    return out


def every_new_row(first, added):
    def put(t, columns):
        for k, (name, dtype, shape) in enumerate(columns):
            t.putcol(name, random_cells(dtype, shape, added, 5 + k), startrow=first)
    return [added, put]


def part_of_new_rows(first, added):
    # A block inside the new rows, one straddling old and new rows, single
    # cells beside them, an old row: the other new rows keep their defaults.
    def put(t, columns):
        for k, (name, dtype, shape) in enumerate(columns):
            v = random_cells(dtype, shape, added, 5 + k)
            t.putcol(name, v[100:400], startrow=first + 100, nrow=300)
            t.putcol(name, v[:20], startrow=first - 10, nrow=20)
            t.putcell(name, first + added - 3, v[-3])
            t.putcell(name, 5, v[7])
    return [added, put]


def two_appends(first, added):
    half = added // 2

    def put_rows(start, n, seed):
        def put(t, columns):
            for k, (name, dtype, shape) in enumerate(columns):
                t.putcol(name, random_cells(dtype, shape, n, seed + k), startrow=start, nrow=n)
        return put
    return [half, put_rows(first, half, 5), added - half, put_rows(first + half, added - half, 50)]


def append_and_put(path, added, case, flushes):
    """Runs the case's steps (rows to add, puts) in one flush, or adds every
    row in a first flush and puts them in a second."""
    t = table(str(path), readonly=False)
    columns = numeric_columns(t)
    steps = case(t.nrows(), added)
    if flushes == 2:
        steps = [s for s in steps if isinstance(s, int)] + ["flush"] + [s for s in steps if not isinstance(s, int)]
    for step in steps:
        if step == "flush":
            t.flush()
        elif isinstance(step, int):
            t.addrows(step)
        else:
            step(t, columns)
    t.close()


@pytest.fixture(scope="module")
def growth_templates(tmp_path_factory):
    base = tmp_path_factory.mktemp("growth")
    t = table(str(base / "le"), growth_desc(), nrow=GROWTH_ROWS, dminfo=GROWTH_DMINFO)
    for k, (name, dtype, shape) in enumerate(numeric_columns(t)):
        t.putcol(name, random_cells(dtype, shape, GROWTH_ROWS, 11 + k))
    t.close()
    tablecopy(str(base / "le"), str(base / "be"), valuecopy=True, _endian="big")
    return base


GROWTH_CASES = [every_new_row, part_of_new_rows, two_appends]


def check_growth_writes_what_a_later_put_writes(source, tmp_path, case, added):
    paths = {}
    for flushes in (1, 2):
        path = tmp_path / f"flushes{flushes}"
        # A copy of the files as they are: a table copy would write them in
        # the host's byte order.
        shutil.copytree(source, path)
        for p in [path, *path.rglob("*")]:
            p.chmod(p.stat().st_mode | stat.S_IWUSR)
        append_and_put(path, added, case, flushes)
        paths[flushes] = path
    one, two = files(paths[1]), files(paths[2])
    assert one.keys() == two.keys()
    for name in one:
        assert one[name] == two[name], name
    t = table(str(paths[1]), ack=False)
    u = table(str(paths[2]), ack=False)
    assert t.nrows() == u.nrows()
    for name, _, _ in numeric_columns(t):
        np.testing.assert_array_equal(t.getcol(name), u.getcol(name))
    t.close()
    u.close()


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("case", GROWTH_CASES, ids=lambda f: f.__name__)
def test_growth_writes_the_put_cells_of_new_rows_as_a_later_put(growth_templates, tmp_path, endian, case):
    check_growth_writes_what_a_later_put_writes(growth_templates / endian, tmp_path, case, GROWN)


@needs_fixtures
# (ism_scalars.tab holds a String column, which IncrementalStMan files
# cannot be written with yet.)
@pytest.mark.parametrize("name", ["ssm_scalars_be.tab", "ssm_arrays.tab", "tiledcolumnstman_be.tab", "small.ms"])
@pytest.mark.parametrize("case", [every_new_row, part_of_new_rows], ids=lambda f: f.__name__)
def test_growth_of_reference_tables_writes_the_put_cells_as_a_later_put(tmp_path, name, case):
    check_growth_writes_what_a_later_put_writes(REFERENCE_TABLES / name, tmp_path, case, 600)
