"""Column and cell reads: row-argument rules, result forms, slices, buffers,
their errors, and the behaviour of large reads (pages, other threads)."""
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vornakel_testing as testing
from vornakel.tables import default_ms, makearrcoldesc, makescacoldesc, maketabdesc, table
from conftest import IMPORT_DIRS
from table_support import copy_fixture, needs_fixtures

pytestmark = needs_fixtures


@pytest.fixture
def scalars(tmp_path):
    return copy_fixture("ssm_scalars.tab", tmp_path)


@pytest.fixture
def arrays(tmp_path):
    return copy_fixture("ssm_arrays.tab", tmp_path)


def handles(path):
    return [table(str(path), readonly=True), table(str(path))]


I32 = [1073741824, -2147471303, 1073741822, -2147446613, 1073741820,
       -2147421923, 1073741818, -2147397233, 1073741816, -2147372543]


def test_row_arguments_of_getcol(scalars):
    cases = [  # (args, rows read)
        ((), range(10)),
        ((-2,), range(8, 10)),
        ((-20,), range(10)),
        ((3, 4), range(3, 7)),
        ((3, -1), range(3, 10)),
        ((10,), range(0)),
        ((0, 0), range(0)),
    ]
    for t in handles(scalars):
        for args, rows in cases:
            got = t.getcol("i32", *args)
            assert got.dtype == np.int32 and got.tolist() == [I32[r] for r in rows], args
            buf = np.zeros(len(rows), np.int32)
            t.getcolnp("i32", buf, *args)
            assert buf.tolist() == [I32[r] for r in rows]
    # A row increment reads every incr-th row; nrow counts the rows read.
    strided = [  # (args, keywords, rows read)
        ((), {"rowincr": 3}, [0, 3, 6, 9]),
        ((1, 3, 4), {}, [1, 5, 9]),
        ((2,), {"nrow": 2, "rowincr": 5}, [2, 7]),
        ((7,), {"rowincr": 2}, [7, 9]),
        ((9,), {"rowincr": 100}, [9]),
    ]
    for t in handles(scalars):
        for args, kw, rows in strided:
            assert t.getcol("i32", *args, **kw).tolist() == [I32[r] for r in rows], (args, kw)
            assert t.getcol("s", *args, **kw) == [t.getcell("s", r) for r in rows]
            assert t.getcolslice("i32", [], [], None, *args, **kw).tolist() == [I32[r] for r in rows]
            buf = np.zeros(len(rows), np.int32)
            t.getcolslicenp("i32", buf, [], [], None, *args, **kw)
            assert buf.tolist() == [I32[r] for r in rows]
        assert t.getcol("i32", -3, rowincr=2).tolist() == [I32[7], I32[9]]
        for incr in (0, -1):
            with pytest.raises(ValueError, match=f"^rowincr must be 1 or more, not {incr}$"):
                t.getcol("i32", rowincr=incr)
            with pytest.raises(ValueError, match="^rowincr must be 1 or more"):
                t.getcolslice("i32", [], [], rowincr=incr)
    # A range past the end is refused alike through both kinds of handle.
    for t in handles(scalars):
        with pytest.raises(ValueError, match=r"^row range 0\.\.13 is outside the table \(10 rows\)$"):
            t.getcol("i32", 0, 3, 6)
        with pytest.raises(ValueError, match=r"^row range 0\.\.20 is outside the table \(10 rows\)$"):
            t.getcol("i32", 0, 20)
    ro, rw = handles(scalars)
    # An empty range past the end: the column's dtype on a read-only handle
    # (also for strings: the cell path's empty form).
    assert ro.getcol("c64", 20).dtype == np.complex64 and ro.getcol("c64", 20).shape == (0,)


def test_empty_ranges_of_array_and_string_columns(arrays):
    ro, rw = handles(arrays)
    empty = ro.getcol("fixf32", 10)
    assert empty.shape == (0,) and empty.dtype == np.float32
    assert ro.getcol("fixstr", 10).dtype == np.int32  # no dtype for text: the cell path's empty form
    assert rw.getcol("fixf32", 10).dtype == np.float32  # one rule for both kinds of handle


def test_row_arguments_of_slices_and_getvarcol(arrays):
    for t in handles(arrays):
        full = t.getcol("fixf32")
        # A negative start row means row 0 here, not rows from the end.
        assert np.array_equal(t.getcolslice("fixf32", [0, 0], [1, 1], startrow=-3), full[:, :2, :2])
        # The legacy form: start row and count right after trc.
        assert np.array_equal(t.getcolslice("fixf32", [0, 0], [2, 3], 3, 2), full[3:5])
        # Increments, and a negative corner meaning whole cells.
        assert np.array_equal(t.getcolslice("fixf32", [0, 0], [2, 3], [2, 2]), full[:, ::2, ::2])
        assert np.array_equal(t.getcolslice("fixf32", [-1], [2]), full)
        buf = np.zeros((2, 2, 2), np.float32)
        assert t.getcolslicenp("fixf32", buf, [0, 1], [1, 2], None, 4, 2) is None
        assert np.array_equal(buf, full[4:6, 0:2, 1:3])
        whole = np.zeros_like(full)
        t.getcolslicenp("fixf32", whole, [0, 0], [2, 3])
        assert np.array_equal(whole, full)
        v = t.getvarcol("vari32", 5, 2)
        assert list(v) == ["r1", "r2"] and v["r1"].tolist() == [0] and v["r2"].tolist() == [0, 7]
        with pytest.raises(ValueError, match=r"^row 10 is out of range \(table has 10 rows\)$"):
            t.getvarcol("vari32", 8, 5)
        for inc in ("x", 1.5, ["a"]):
            with pytest.raises(TypeError, match="inc must be a sequence of ints .python-casacore. or an int"):
                t.getcolslice("fixf32", [0, 0], [1, 1], inc)
        with pytest.raises(RuntimeError, match=r"^slice \[0, 0\]\.\.\[5, 5\] does not fit the cell shape \[3, 4\]$"):
            t.getcolslice("fixf32", [0, 0], [5, 5])
        assert np.array_equal(t.getcellslice("fixf32", 2, [1, 1], [2, 3]), full[2, 1:3, 1:4])
        assert np.array_equal(t.getcellslice("fixf32", 2, [-1, 0], [0, 0]), full[2])


@pytest.mark.parametrize("name", ["tiledcolumnstman.tab", "tiledcolumnstman_be.tab", "ism_scalars.tab"])
def test_column_reads_equal_the_cells(tmp_path, name):
    # Whole columns, strided rows and slices read in bulk equal the cells
    # read one at a time, on both kinds of handle, also after a put.
    path = copy_fixture(name, tmp_path)
    for t in handles(path):
        if t.iswritable() and name.startswith("tiled"):  # this writer keeps no strings in IncrementalStMan
            first = t.colnames()[0]
            t.putcell(first, 1, t.getcell(first, 2))
        n = t.nrows()
        for col in t.colnames():
            if t.getcoldesc(col)["valueType"] == "string":
                continue
            cells = [t.getcell(col, r) for r in range(n)]
            if cells[0] is None:
                continue
            got = t.getcol(col)
            assert np.array_equal(got, np.array(cells)), col
            assert np.array_equal(t.getcol(col, 1, -1, 2), np.array(cells[1::2])), col
            if np.ndim(cells[0]) == 0:
                continue
            shape = np.shape(cells[0])
            blc = [e // 3 for e in shape]
            trc = [e - 1 for e in shape]
            inc = [2] * len(shape)
            box = tuple(slice(b, e + 1, k) for b, e, k in zip(blc, trc, inc))
            want = np.array([c[box] for c in cells])
            assert np.array_equal(t.getcolslice(col, blc, trc, inc), want), col
            assert np.array_equal(t.getcolslice(col, blc, trc, inc, 1, -1, 3), want[1::3]), col
        t.close()


@pytest.mark.parametrize("name", ["ssm_scalars.tab", "ssm_scalars_be.tab"])
def test_string_columns_read_in_bulk_equal_the_cells(tmp_path, name):
    # Long, non-ASCII and empty text; row ranges; pending cells of a writable handle.
    path = copy_fixture(name, tmp_path)
    ro, rw = handles(path)
    empty_forms = []
    for t in (ro, rw):
        empty_forms.append(type(t.getcol("s", 10)))
        stored = [t.getcell("s", r) for r in range(10)]
        assert t.getcol("s") == stored and t.getcol("s", 2, 3, 3) == stored[2::3]
        if t is rw:
            rw.putcell("s", 2, "pending \u00e9")
            rw.putcell("s", 4, "")
        cells = [t.getcell("s", r) for r in range(10)]
        assert t.getcol("s") == cells
        assert t.getcol("s", 1, 5, 2) == cells[1::2]
        assert t.getcol("s", -3) == cells[7:]
        t.close()
    assert cells[2] == "pending \u00e9" and cells[4] == ""
    assert empty_forms[0] is empty_forms[1]


def test_repeated_and_distinct_strings_read_in_bulk(tmp_path):
    # Values that repeat (shared between rows) mixed with ones that do not,
    # past the point where a column of mostly distinct values stops sharing.
    values = [f"n{i % 300}" if i % 3 else f"unique {i} \u00e9" * (i % 4) for i in range(9000)]
    t = table(str(tmp_path / "t"), maketabdesc([makescacoldesc("S", "")]), nrow=len(values))
    t.putcol("S", values)
    t.close()
    t = table(str(tmp_path / "t"))
    assert t.getcol("S") == values
    assert t.getcol("S", 5, 4000, 2) == values[5:8005:2]


def test_result_forms(arrays, scalars):
    for t in handles(arrays):
        assert t.getcol("fixstr") == {"shape": [10, 2], "array": [s for r in range(10) for s in (f"a{r}", "b" * 2 * r)]}
        assert t.getcell("fixstr", 1) == ["a1", "bb"]
        # Cells of several shapes are never padded or cut: getvarcol reads them.
        with pytest.raises(ValueError, match=r"^getcol: row 1 of column vari32 has shape \[2\], unlike row 0 "):
            t.getcol("vari32")
        with pytest.raises(ValueError, match=r"^getcol: row 3 of column vari32 has shape \[4\], unlike row 2 "):
            t.getcolslice("vari32", [], [], None, 2, 3)
        assert t.getcol("vari32", 0, 2, 5).shape == (2, 1)  # rows 0 and 5 share a shape
        assert [v.shape for v in t.getvarcol("vari32").values()][:3] == [(1,), (2,), (3,)]
        assert t.getcell("varf64", 3) is None  # a cell that holds no array
    for t in handles(scalars):
        assert t.getcol("s")[:2] == ["0", "x1"]
        assert t.getcell("c128", 1) == 0.001 + 8j and t.getcell("b", 0) is True
        assert isinstance(t.getcell("u32", 0), int)


def test_array_reads_refuse_cells_that_hold_no_array(tmp_path, arrays):
    # Zeros standing in for a cell never written would pass for data: getcol
    # and getcolslice name the first such row, getcell and getvarcol give None.
    ms = copy_fixture("small.ms", tmp_path)
    fixed = tmp_path / "fixed.tab"  # a fixed-shape column, read raw, with row 2 never written
    desc = maketabdesc([makearrcoldesc("A", 0.0, shape=[3])])
    testing.create_table(str(fixed), desc, [[np.full(3, 1.0), np.full(3, 2.0), {"shape": [], "array": []},
                                            np.full(3, 4.0), np.full(3, 5.0)]])
    cases = [  # (table, column, getcol's row arguments, row named)
        (ms, "FLAG", (), 0), (ms, "WEIGHT", (), 0), (ms, "SIGMA", (3,), 3), (ms, "MODEL_DATA", (), 0),
        (arrays, "varf64", (1, -1, 2), 3), (arrays, "varf64", (4, 6), 7),
        (fixed, "A", (), 2), (fixed, "A", (0, -1, 2), 2), (fixed, "A", (1, 3), 2),
    ]
    for path, column, rows, row in cases:
        for t in handles(path):
            message = f"^getcol: row {row} of column {column} holds no array; getvarcol and getcell read such cells"
            with pytest.raises(ValueError, match=message):
                t.getcol(column, *rows)
            corner = [0] * t.getcoldesc(column)["ndim"]
            with pytest.raises(ValueError, match=message):
                t.getcolslice(column, corner, corner, None, *rows)
            assert t.getcell(column, row) is None
            assert t.getvarcol(column, row, 1) == {"r1": None}
    for t in handles(fixed):
        assert t.getcol("A", 3).tolist() == [[4.0] * 3, [5.0] * 3]
        # The buffer form writes zeros for it.
        buf = np.full((5, 3), 7.0)
        t.getcolnp("A", buf)
        assert buf[:, 0].tolist() == [1.0, 2.0, 0.0, 4.0, 5.0]


def test_subscripts_and_errors(scalars):
    for t in handles(scalars):
        assert t["i32"].tolist() == I32
        assert t[True]["i32"] == I32[1] and list(t[2]) == t.colnames()
        for key in (1.5, None):
            with pytest.raises(TypeError, match=r"^table key must be a column name \(str\) or a row number \(int\)$"):
                t[key]
        for row in (10, -3, 2**70):
            for read in (lambda: t[row], lambda: t.getcell("i32", row)):
                with pytest.raises(ValueError, match=rf"^row {row} is out of range \(table has 10 rows\)$"):
                    read()
        for read in (lambda: t["nope"], lambda: t.getcol("nope"), lambda: t.getcell("nope", 0),
                     lambda: t.getvarcol("nope"), lambda: t.getcolslice("nope", [], [])):
            with pytest.raises(KeyError, match="no such column: nope"):
                read()
        with pytest.raises(TypeError, match="column"):
            t.getcol(3)


def test_getcolnp_buffers(scalars, arrays):
    ro = table(str(scalars), readonly=True)
    # Another dtype or size is not served by the raw fill: the cell path converts.
    buf = np.zeros(10, np.float64)
    ro.getcolnp("i32", buf)
    assert buf.tolist() == [float(x) for x in I32]
    short = np.zeros(4, np.int32)
    ro.getcolnp("i32", short)
    assert short.tolist() == I32[:4]
    with pytest.raises(ValueError, match="^getcolnp: non-contiguous buffer$"):
        ro.getcolnp("i32", np.zeros(20, np.int32)[::2])
    with pytest.raises(TypeError, match="^getcolnp: unsupported buffer dtype"):
        ro.getcolnp("i32", np.zeros(10, np.int8))
    frozen = np.zeros(10, np.int32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        ro.getcolnp("i32", frozen)
    # A Fortran-ordered buffer is filled in memory order.
    ra = table(str(arrays), readonly=True)
    f = np.zeros((10, 3, 4), np.float32, order="F")
    ra.getcolnp("fixf32", f)
    assert np.array_equal(f.ravel(order="K"), ra.getcol("fixf32").ravel())


# ---------------------------------------------------------------- large reads


def test_large_reads_return_the_stored_values(tmp_path):
    """Reads long enough to be copied through the page cache rather than the
    mapping, of tiled and StandardStMan columns, whole and from the middle."""
    import _vornakel_testing as testing
    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc

    rng = np.random.default_rng(7)
    n = 60000
    data = (rng.standard_normal((n, 16, 4)) + 1j * rng.standard_normal((n, 16, 4))).astype(np.complex64)
    spec = rng.standard_normal((n, 8)).astype(np.float64)
    ints = rng.integers(-2**31, 2**31, n).astype(np.int32)
    desc = maketabdesc([
        makearrcoldesc("DATA", 0j, shape=[16, 4], valuetype="complex", datamanagertype="TiledColumnStMan", options=4),
        makearrcoldesc("SPEC", 0.0, shape=[8], options=4),
        makescacoldesc("I", 0),
        makescacoldesc("D", 0.0),
    ])
    path = str(tmp_path / "values.tab")
    testing.create_table(path, desc, [list(data), list(spec), [int(x) for x in ints], [x / 3 for x in ints.tolist()]])
    want = {"DATA": data, "SPEC": spec, "I": ints, "D": ints / 3}
    for t in handles(path):
        for column, values in want.items():
            got = t.getcol(column)
            assert got.dtype == values.dtype and np.array_equal(got, values), column
            assert np.array_equal(t.getcol(column, 12345, 30000), values[12345:42345]), column
            buf = np.empty_like(values)
            t.getcolnp(column, buf)
            assert np.array_equal(buf, values), column

BIG_ROWS = 40000  # 64 x 4 complex64 cells: about 80 MB of tiles


@pytest.fixture(scope="module")
def big_table(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.tab"
    code = f"""
        import sys
        sys.path[:0] = {IMPORT_DIRS!r}
        from vornakel.tables import table, makearrcoldesc, maketabdesc
        d = maketabdesc([makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                                         datamanagertype="TiledColumnStMan", options=4)])
        table({str(path)!r}, d, nrow={BIG_ROWS})
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(code)], check=True, timeout=300)
    return path


def rss_file_kb():
    for line in open("/proc/self/status"):
        if line.startswith("RssFile:"):
            return int(line.split()[1])
    pytest.skip("no RssFile in /proc/self/status")


def test_a_large_read_does_not_keep_the_file_resident(big_table):
    t = table(str(big_table), readonly=True)
    size_kb = sum(f.stat().st_size for f in big_table.iterdir()) // 1024
    before = rss_file_kb()
    data = t.getcol("DATA")
    after = rss_file_kb()
    assert data.shape == (BIG_ROWS, 64, 4) and data.dtype == np.complex64
    assert after - before < size_kb // 8, (before, after, size_kb)


def test_other_threads_run_during_a_large_getcol(big_table):
    t = table(str(big_table), readonly=True)
    t.getcol("DATA")  # warm the page cache
    stamps, stop = [], threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.monotonic())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    worker = threading.Thread(target=spin)
    worker.start()
    try:
        time.sleep(0.05)
        best = 0
        for _ in range(5):
            t0 = time.monotonic()
            t.getcol("DATA")
            t1 = time.monotonic()
            margin = 0.002  # a few switch intervals at either end
            if t1 - t0 > 3 * margin:
                best = max(best, len([s for s in stamps if t0 + margin < s < t1 - margin]))
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(interval)
    assert best > 20


def test_readers_in_other_threads_never_see_a_half_written_append(tmp_path):
    """A thread appends rows to a table (addrows, then its cells, then flush);
    reader threads with their own read-only handles, opening anew or reading
    an open handle again, see either the rows before an append with their
    cells or the rows after it with theirs."""
    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc
    path = str(tmp_path / "grow.tab")
    cols = [makescacoldesc("x", 0), makescacoldesc("y", 0, datamanagertype="IncrementalStMan", datamanagergroup="I"),
            makearrcoldesc("a", 0.0, shape=[3], datamanagertype="TiledColumnStMan", datamanagergroup="T")]
    w = table(path, maketabdesc(cols), nrow=1)
    w.putcol("x", [1]), w.putcol("y", [1]), w.putcol("a", np.ones((1, 3)))
    w.flush()
    stop = threading.Event()
    bad, reads = [], [0]

    def check(r, locked):
        n = r.nrows()
        x, y, a = r.getcol("x"), r.getcol("y"), r.getcol("a")
        # A handle under a lock of its own reads the table as it was when the
        # lock was taken; one without reads each time the table as this
        # process's writer left it last, so its reads may come from later
        # appends, one after another, each whole.
        if locked:
            same = len(x) == len(y) == len(a) == n
        else:
            same = n <= len(x) <= len(y) <= len(a)
        if not (same and (x == np.arange(1, len(x) + 1)).all() and (y == np.arange(1, len(y) + 1)).all()
                and (a == np.arange(1, len(a) + 1)[:, None]).all()):
            bad.append((n, x[-2:].tolist(), y[-2:].tolist(), a[-2:, 0].tolist()))
        reads[0] += 1

    def reader(reopen):
        kept = table(path, readonly=True, lockoptions="user")
        while not stop.is_set():
            try:
                if reopen:
                    check(table(path, readonly=True), False)
                else:
                    kept.lock(False)  # reads the table again under the read lock
                    check(kept, True)
                    kept.unlock()
            except Exception as e:  # a thread's error would otherwise only be warned of
                bad.append(repr(e))
                return

    threads = [threading.Thread(target=reader, args=(k % 2 == 0,)) for k in range(4)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 15
    appended = 0
    try:
        for n in range(2, 80):
            if time.monotonic() > deadline or bad:
                break
            w.addrows(1)
            w.putcell("x", n - 1, n)
            w.putcell("y", n - 1, n)
            w.putcell("a", n - 1, np.full(3, float(n)))
            w.flush()
            appended += 1
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert not bad, bad[:3]
    assert appended > 10 and reads[0] > 20
    # The writer's own thread still sees its pending edits through a reader it opens.
    w.putcell("x", 0, 7)
    assert table(path, readonly=True).getcell("x", 0) == 7


@pytest.mark.parametrize("shape, rows", [((64, 32), 200), ((160, 128), 12), ((64, 32), 700)])
def test_large_default_layout_records_read_in_bulk_equal_the_cells(tmp_path, shape, rows):
    # Results of megabytes (runs of records longer than one read, cells
    # sent on with streaming stores), records too large to gather (160 KiB
    # cells) and results large enough to be shared out between two threads
    # (11 MiB) read as the cells do, whole, in chunks and as slices.
    path = tmp_path / "big.ms"
    t = default_ms(str(path), maketabdesc([makearrcoldesc("DATA", 0j, shape=list(shape), valuetype="complex")]))
    t.addrows(rows)
    rng = np.random.default_rng(7)
    data = (rng.standard_normal((rows,) + shape) + 1j * rng.standard_normal((rows,) + shape)).astype(np.complex64)
    flag = rng.random((rows,) + shape) < 0.3
    half = rows // 2
    for s, n in ((0, half), (half, rows - half)):  # DATA and FLAG records alternate in halves
        t.putcol("DATA", data[s:s + n], s, n)
        t.putcol("FLAG", flag[s:s + n], s, n)
    t.close()
    t = table(str(path), readonly=True)
    assert np.array_equal(np.stack([t.getcell("DATA", r) for r in range(rows)]), data)
    assert np.array_equal(t.getcol("DATA"), data)
    assert np.array_equal(t.getcol("FLAG"), flag)
    assert np.array_equal(np.concatenate([t.getcol("DATA", s, min(5, rows - s)) for s in range(0, rows, 5)]), data)
    assert np.array_equal(t.getcolslice("DATA", [3, 1], [40, 30], [2, 1]), data[:, 3:41:2, 1:31])
    assert np.array_equal(t.getcolslice("FLAG", [0, 2], [shape[0] - 1, 9]), flag[:, :, 2:10])
    # Rows of selections (every other row, a sorted one, one of a selection).
    every = t.query("rowid() % 2 == 1")
    assert np.array_equal(every.getcol("DATA"), data[1::2])
    assert np.array_equal(every.getcol("FLAG"), flag[1::2])
    backwards = t.sort("rowid() DESC")
    assert np.array_equal(backwards.getcol("DATA"), data[::-1])
    inner = every.query("rowid() % 3 == 0")
    assert np.array_equal(inner.getcol("DATA"), data[1::2][::3])
    for s in (every, backwards, inner):
        s.close()
    t.close()


def test_chunked_reads_of_records_follow_each_chunks_cells(tmp_path):
    # Short reads in a row reuse the shape the last one found; a chunk
    # that reaches rows holding no array, or whose cells have another
    # shape, reads and fails as a first read of it does.
    path = tmp_path / "d.ms"
    t = default_ms(str(path), maketabdesc([makearrcoldesc("DATA", 0j, shape=[8, 4], valuetype="complex")]))
    t.addrows(30)
    flag = np.random.default_rng(3).random((30, 8, 4)) < 0.3
    t.putcol("FLAG", flag[:20], 0, 20)
    for r in range(25, 30):
        t.putcell("FLAG", r, flag[r, :3, :])  # another shape; rows 20..24 hold no array
    t.close()
    for then in ("missing", "other shape"):
        t = table(str(path), readonly=True)
        for s in range(0, 20, 5):
            assert np.array_equal(t.getcol("FLAG", s, 5), flag[s:s + 5])
        if then == "missing":
            with pytest.raises(ValueError, match=r"^getcol: row 20 of column FLAG holds no array"):
                t.getcol("FLAG", 17, 5)
        assert np.array_equal(t.getcol("FLAG", 25, 5), flag[25:30, :3])
        assert np.array_equal(t.getcol("FLAG", 5, 5), flag[5:10])
        t.close()
    # A selection names the row of its own that holds no array.
    t = table(str(path), readonly=True)
    picked = t.query("rowid() in [2, 9, 21, 4]")
    assert np.array_equal(picked.getcol("FLAG", 0, 2), flag[[2, 4]])
    with pytest.raises(ValueError, match=r"^getcol: row 3 of column FLAG holds no array"):
        picked.getcol("FLAG")
    picked.close()
    t.close()


def test_default_layout_arrays_read_in_bulk_equal_the_cells(tmp_path):
    # default_ms keeps DATA and FLAG as records of table.f0i: whole columns,
    # chunks, slices and buffers read in bulk equal the cells, on both kinds
    # of handle; cells of another shape and cells never written are named
    # as the cell path names them, and pending cells show through.
    path = tmp_path / "d.ms"
    t = default_ms(str(path), maketabdesc([makearrcoldesc("DATA", 0j, shape=[8, 4], valuetype="complex")]))
    t.addrows(30)
    rng = np.random.default_rng(5)
    data = (rng.standard_normal((30, 8, 4)) + 1j * rng.standard_normal((30, 8, 4))).astype(np.complex64)
    flag = rng.random((30, 8, 4)) < 0.3
    for s in (0, 10):  # DATA and FLAG records alternate in chunks
        t.putcol("DATA", data[s:s + 10], s, 10)
        t.putcol("FLAG", flag[s:s + 10], s, 10)
    t.putcol("DATA", data[20:], 20, 10)
    for r in range(20, 25):
        t.putcell("FLAG", r, flag[r, :, :2])  # another shape; rows 25.. hold no array
    t.close()
    for t in handles(path):
        assert np.array_equal(t.getcol("DATA"), data)
        assert np.array_equal(t.getcol("DATA", 3, 17), data[3:20])
        assert np.array_equal(t.getcol("FLAG", 0, 20), flag[:20])
        assert np.array_equal(np.concatenate([t.getcol("FLAG", s, 3) for s in range(0, 18, 3)]), flag[:18])
        assert np.array_equal(t.getcol("FLAG", 20, 5), flag[20:25, :, :2])
        assert np.array_equal(t.getcolslice("DATA", [2, 1], [6, 3]), data[:, 2:7, 1:4])
        assert np.array_equal(t.getcolslice("FLAG", [1, 0], [7, 3], [2, 1], 0, 20), flag[:20, 1:8:2, :])
        buf = np.zeros((20, 8, 4), bool)
        t.getcolnp("FLAG", buf, 0, 20)
        assert np.array_equal(buf, flag[:20])
        with pytest.raises(ValueError, match=r"^getcol: row 20 of column FLAG has shape \[8, 2\], unlike row 19 "):
            t.getcol("FLAG", 19, 2)
        with pytest.raises(ValueError, match=r"^getcol: row 25 of column FLAG holds no array"):
            t.getcol("FLAG", 22)
        if t.iswritable():
            t.putcell("FLAG", 1, ~flag[1])
            assert np.array_equal(t.getcol("FLAG", 0, 3), np.stack([flag[0], ~flag[1], flag[2]]))
        t.close()
