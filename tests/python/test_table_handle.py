"""The table class and its factory: names, the write registry, creation,
flush and close, with blocks and the mapping slots."""
import inspect
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vornakel
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table
from conftest import IMPORT_DIRS
from table_support import copy_fixture, needs_fixtures

pytestmark = needs_fixtures


@pytest.fixture
def scalars(tmp_path):
    return copy_fixture("ssm_scalars.tab", tmp_path)


def test_the_class_has_no_constructor_and_the_factory_takes_its_name(scalars):
    t = table(str(scalars), readonly=True)
    cls = type(t)
    assert cls.__name__ == "table" and cls.__doc__ == "python-casacore-compatible `table` object."
    with pytest.raises(TypeError):
        cls()
    assert vornakel.tables.table is not cls and vornakel.tables.__all__[:2] == ["table", "table"]
    assert vornakel.tables.table.__text_signature__ == (
        "(name, tabledesc=None, nrow=0, dminfo=None, readonly=False, _ack=True, lockoptions=None, "
        "*_args, **_kwargs)")
    assert vornakel.tables.table.__module__ == "vornakel.tables"
    assert str(inspect.signature(cls.getcol)) == "(self, /, column, startrow=0, nrow=-1, rowincr=1)"
    assert cls.store_col_len.__doc__.startswith("Number of rows the shared writable store holds")
    # The attribute `name` is the method.
    assert t.name() == str(scalars)


def test_names_of_handles(scalars, tmp_path, monkeypatch):
    cases = [
        (str(scalars), str(scalars)),
        ("Table: " + str(scalars), str(scalars)),
        (str(scalars) + "//", str(scalars)),
        (str(scalars.parent) + "/./x/../ssm_scalars.tab", str(scalars)),
        (scalars, str(scalars)),  # os.PathLike
        (f"{scalars}::SUB", f"{scalars}::SUB"),
    ]
    for given, name in cases:
        for readonly in (True, False):
            assert table(given, readonly=readonly).name() == name, given
    monkeypatch.chdir(tmp_path)
    assert table("ssm_scalars.tab", readonly=True).name() == str(scalars)
    # parent::child reads the subtable below the parent.
    sub = table(f"{scalars}::SUB", readonly=True)
    assert sub.nrows() == table(str(scalars / "SUB"), readonly=True).nrows()
    for bad in (b"/tmp", 3, None):
        with pytest.raises(TypeError, match="^expected a str or os.PathLike$"):
            table(bad)


def test_argument_errors_come_before_anything_is_opened(tmp_path):
    missing = str(tmp_path / "nothing")
    cases = [
        (dict(tabledesc=[1]), TypeError, "^tabledesc must be a dict$"),
        (dict(readonly=1), TypeError, "readonly"),
        (dict(nrow="3"), TypeError, "nrow"),
        (dict(nrow=2**70), OverflowError, ""),
        (dict(_ack=None), TypeError, "_ack"),
        (dict(lockoptions=3), RuntimeError, "^lockoptions must be a string or a dict$"),
    ]
    for kwargs, exc, match in cases:
        with pytest.raises(exc, match=match):
            table(missing, **kwargs)
    assert not os.path.exists(missing)
    # Extra positional arguments and python-casacore's own keywords are taken
    # and ignored; dminfo without tabledesc is not looked at.
    with pytest.raises(RuntimeError):
        table(missing, None, 0, 42, True, True, None, "extra", memorytable=True)


def test_open_errors_name_the_failure(tmp_path):
    with pytest.raises(RuntimeError, match=r"\(os error 2\)"):
        table(str(tmp_path / "nothing"), readonly=True)
    with pytest.raises(RuntimeError, match=r"\(os error 2\)"):
        table(str(tmp_path / "nothing"))


def test_creating_a_table(tmp_path):
    desc = maketabdesc([makescacoldesc("x", 0.0), makearrcoldesc("a", 0, shape=[2, 3])])
    for nrow, rows in [(3, 3), (-1, 0), (0, 0)]:
        path = tmp_path / f"t{rows}{nrow}"
        t = table(str(path), desc, nrow=nrow)
        assert t.iswritable() and t.nrows() == rows and t.colnames() == ["x", "a"]
        assert table(str(path), readonly=True).nrows() == rows
    t = table(str(tmp_path / "ro"), desc, nrow=2, readonly=True)
    # Created through the factory with readonly: reported not writable, but
    # it holds the write state.
    assert not t.iswritable() and t.store_col_len(0) == 2
    assert np.array_equal(t.getcol("a"), np.zeros((2, 2, 3), np.int32))
    assert t.getcol("x").tolist() == [0.0, 0.0]
    # A column with a shape is stored FixedShape (option 4), as readers of
    # the format expect of a TiledColumnStMan column.
    data = makearrcoldesc("DATA", 0j, shape=[64, 4], datamanagertype="TiledColumnStMan")
    assert data["desc"]["option"] == 0
    table(str(tmp_path / "tiled"), maketabdesc([data, makearrcoldesc("v", 0.0, ndim=1)]), nrow=2).close()
    stored = table(str(tmp_path / "tiled"), readonly=True)
    assert stored.getcoldesc("DATA")["option"] == 4 and stored.getcoldesc("v")["option"] == 0
    assert stored.getdminfo()["*1"]["TYPE"] == "TiledColumnStMan"


def test_nul_in_a_name_and_impossible_shapes_are_refused_before_the_disk_is_touched(scalars, tmp_path):
    # The system would end the path at the NUL and use another one.
    for name in (str(scalars) + "\x00x", f"{scalars}::SUB\x00x", "Table: " + str(scalars) + "\x00"):
        for readonly in (True, False):
            with pytest.raises(ValueError, match="contains a NUL character"):
                table(name, readonly=readonly)
    desc = maketabdesc([makescacoldesc("x", 0)])
    with pytest.raises(ValueError, match="contains a NUL character"):
        table(str(tmp_path / "X\x00y"), desc)
    t = table(str(scalars), readonly=True)
    with pytest.raises(ValueError, match="contains a NUL character"):
        t.copy(str(tmp_path / "C\x00y"))
    assert sorted(os.listdir(tmp_path)) == ["ssm_scalars.tab"]
    # A shape with a negative extent or too many elements, given past makearrcoldesc.
    for shape, reason in (([2, -3], "has a negative extent"), ([2**40, 2**40], "has more elements"),
                          ([2**31, 2**31], "has more bytes than a cell can hold")):
        bad = maketabdesc([makearrcoldesc("a", 0.0, shape=[2, 3])])
        bad["a"]["shape"] = shape
        with pytest.raises(ValueError, match=f"^column a: shape \\[{shape[0]}, {shape[1]}\\] {reason}"):
            table(str(tmp_path / "S"), bad)
        assert not (tmp_path / "S").exists()
        w = table(str(scalars))
        with pytest.raises(ValueError, match=reason):
            w.addcols(bad)
        assert "a" not in w.colnames()


def test_dminfo_errors_at_creation(tmp_path):
    desc = maketabdesc([makescacoldesc("x", 0.0)])
    cases = [
        ({"*1": 5}, TypeError, "^dminfo values must be dicts with a list of COLUMNS$"),
        ({"*1": {"TYPE": "StandardStMan", "NAME": "s", "SPEC": {}, "COLUMNS": ["y"]}}, KeyError,
         'dminfo names column "y"'),
        ({"TYPE": "Foo"}, ValueError, 'unsupported data-manager type "Foo" in dminfo'),
        (5, TypeError, "^dminfo must be a dict$"),
    ]
    for i, (dminfo, exc, match) in enumerate(cases):
        with pytest.raises(exc, match=match):
            table(str(tmp_path / f"t{i}"), desc, dminfo=dminfo)
        assert not (tmp_path / f"t{i}").exists()


def test_two_writable_handles_share_one_write_state(scalars, tmp_path):
    a, b = table(str(scalars)), table(str(scalars) + "/")
    a.lock()
    assert b.haslock() and b.haslock(False)
    b.unlock()
    assert not a.haslock()
    # A read lock is a lock, not a write lock.
    a.lock(False)
    assert b.haslock(False) and not b.haslock()
    a.unlock()
    assert not b.haslock(False)
    # A symbolic link to the directory reaches the same write state.
    link = tmp_path / "link.tab"
    link.symlink_to(scalars)
    c = table(str(link))
    assert c.name() == str(link)
    a.lock()
    assert c.haslock()
    a.unlock()
    # Dropping every handle keeps the write state.
    del a, b, c
    d = table(str(scalars))
    d.lock()
    e = table(str(scalars))
    assert e.haslock()
    e.unlock()


def test_parent_child_handles_address_the_child_directory(scalars):
    sub = str(scalars / "SUB")
    r = table(f"{scalars}::SUB", readonly=True, lockoptions="user")
    r.lock(True)
    assert r.haslock() and table(sub, readonly=True, lockoptions="user").haslock()
    w = table(f"{scalars}::SUB")
    w.lock()
    assert table(sub).haslock()  # one write state for both names
    w.unlock()


def test_threads_opening_one_directory_share_one_write_state(tmp_path):
    paths = [copy_fixture("ssm_scalars.tab", tmp_path / str(i)) for i in range(4)]
    for path in paths:
        handles = []
        threads = [threading.Thread(target=lambda: handles.append(table(str(path)))) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        handles[0].lock()
        assert all(h.haslock() for h in handles)
        handles[0].unlock()


def test_a_directory_replaced_on_disk_gets_a_new_write_state(scalars, tmp_path):
    a = table(str(scalars))
    a.lock()
    shutil.rmtree(scalars)
    copy_fixture("ssm_scalars.tab", tmp_path)
    b = table(str(scalars))
    assert not b.haslock() and a.haslock()
    assert b.nrows() == 10


def run_child(code, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS), TMPDIR=str(tmp_path))
    head = "import os, shutil, sys\nimport numpy as np\nfrom vornakel.tables import table, taql\n"
    return subprocess.run([sys.executable, "-c", head + textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)


# Child programs that write and never flush or close (os._exit skips the exit hook).
WRITE = "t = table(P)\nt.putcol('x', np.array([7, 8, 9], np.int32))\n"
LEFT_BEHIND = [  # (after the write, what reaches the disk, whether a warning names the table)
    ("", [7, 8, 9], False),
    ("del t\nos._exit(0)", [7, 8, 9], False),
    ("u = table(P)\ndel t\nos._exit(0)", [1, 2, 3], False),  # u still holds the edits
    ("u = table(P)\ndel t\ndel u\nos._exit(0)", [7, 8, 9], False),
    ("keep = [t, table(P)]", [7, 8, 9], False),
    # The flush fails: the directory became a file.
    ("shutil.rmtree(P)\nopen(P, 'w').close()", None, True),
    ("shutil.rmtree(P)\nopen(P, 'w').close()\ndel t\nprint('after del', file=sys.stderr)\nos._exit(0)",
     None, True),
]


@pytest.mark.parametrize("after,stored,warned", LEFT_BEHIND)
def test_edits_reach_the_disk_when_the_last_handle_goes(tmp_path, after, stored, warned):
    path = tmp_path / "t.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=3)
    t.putcol("x", np.array([1, 2, 3], np.int32))
    t.close()
    p = run_child(f"P = {str(path)!r}\n" + WRITE + after, tmp_path)
    assert p.returncode == 0, p.stderr
    if stored is not None:
        assert table(str(path), readonly=True).getcol("x").tolist() == stored
    warning = f"vornakel: warning: pending edits of table {path} were not written: "
    if warned:
        assert p.stderr.startswith(warning) and p.stderr.count(warning) == 1, p.stderr
        if "after del" in after:
            assert p.stderr.endswith("after del\n")
    else:
        assert p.stderr == ""


def test_edits_of_a_query_result_are_not_kept(tmp_path):
    path = tmp_path / "t.tab"
    table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=3).close()
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    p = run_child(f"""
        t = table({str(path)!r})
        r = taql("SELECT x + 1 AS y FROM $1", [t])
        r.putcol("y", [5, 6, 7])
        print(len(os.listdir({str(scratch)!r})))
        """, scratch)
    # The result lived in a scratch directory until the end, unwritten, and
    # went without a word.
    assert (p.returncode, p.stdout, p.stderr) == (0, "1\n", "")
    assert os.listdir(scratch) == []


# A call of every method of the class, with arguments it accepts.
CALLS = {
    "name": (), "iswritable": (), "nrows": (), "colnames": (), "colnames2": (), "getcoldesc": ("i32",),
    "getkeyword": ("k",), "getkeywords": (), "getcolkeywords": ("i32",), "getcolkeyword": ("i32", "k"), "getdminfo": (),
    "addcols": (maketabdesc([makescacoldesc("n", 0)]),), "removecols": (["u8"],), "removecol": ("u8",),
    "addrows": (1,), "removerows": ([0],), "putcell": ("i32", 0, 1), "putcol": ("i32", [1]),
    "putcolnp": ("i32", np.ones(1, np.int32)), "putvarcol": ("i32", {"r1": 1}),
    "putcolslice": ("i32", np.ones(1, np.int32), [], []), "putkeyword": ("k", 1), "putkeywords": ({"k": 1},),
    "removekeyword": ("k",), "putcolkeyword": ("i32", "k", 1), "putcolkeywords": ("i32", {"k": 1}),
    "removecolkeyword": ("i32", "k"), "_getdesc": (), "lock": (), "unlock": (), "haslock": (), "lockoptions": (),
    "ismultiused": (), "flush": (), "setmaxcachesize": ("i32", 1), "getcol": ("i32",),
    "getcolnp": ("i32", np.zeros(10, np.int32)), "getcolslice": ("i32", [], []),
    "getcolslicenp": ("i32", np.zeros(10, np.int32), [], []), "getcell": ("i32", 0),
    "getcellslice": ("i32", 0, [], []), "getvarcol": ("i32",), "store_col_len": (0,), "rownumbers": (),
    "__enter__": (), "add_imaging_columns_impl": (), "remove_imaging_columns_impl": (),
    "channel_selection_rows": (), "getsubtables": (), "copy": ("/nonexistent/copy",), "toascii": ("/nonexistent/a",),
    "select_run": ("SELECT * FROM $1",), "query": ("i32 > 0",), "select": ("i32 > 0",), "sort": ("i32",),
    "taql": ("SELECT * FROM $1",), "materialise_result": (),
}


def test_flush_close_and_with_blocks(scalars, tmp_path):
    t = table(str(scalars))
    assert t.flush() is None and t.close() is None and t.close() is None
    with table(str(scalars)) as w:
        assert w.nrows() == 10
    with pytest.raises(ZeroDivisionError):
        with table(str(scalars), readonly=True) as r:
            1 / 0
    assert r.getcol("i16")[0] == -300
    ro = table(str(scalars), readonly=True)
    assert ro.haslock(False)
    # A handle closed inside its with block is left alone at the end of it.
    with ro:
        ro.close()
    assert not table(str(scalars), readonly=True).ismultiused()


def test_a_closed_handle_refuses_every_method_but_close(scalars):
    cls = type(table(str(scalars), readonly=True))
    assert [m for m in dir(cls) if not m.startswith("_") and m not in CALLS] == ["close"]
    for readonly in (True, False):
        t = table(str(scalars), readonly=readonly)
        if not readonly:
            t.putcell("i32", 0, 5)  # pending: close flushes it
        t.close()
        for name, args in CALLS.items():
            with pytest.raises(ValueError, match="^table is closed$"):
                getattr(t, name)(*args)
        for call in (lambda: len(t), lambda: t["i32"], lambda: t[0], lambda: bool(t)):
            with pytest.raises(ValueError, match="^table is closed$"):
                call()
        t.close()
    # Only what was written before close reached the disk.
    assert table(str(scalars), readonly=True).getcell("i32", 0) == 5


def test_length_truth_and_store_col_len(scalars, tmp_path):
    ro, rw = table(str(scalars), readonly=True), table(str(scalars))
    assert len(ro) == len(rw) == 10 and bool(ro)
    assert ro.store_col_len(0) == 0 and rw.store_col_len(0) == 10 and rw.store_col_len(11) == 0
    with pytest.raises(OverflowError):
        rw.store_col_len(-1)
    assert ro.setmaxcachesize("i16", 5) is None
    with pytest.raises(TypeError, match="_col"):
        ro.setmaxcachesize(1, 5)
    # A table without columns: a writable handle counts 0 rows.
    path = tmp_path / "empty.tab"
    table(str(path), maketabdesc([]), nrow=4)
    assert table(str(path), readonly=True).nrows() == 4
    w = table(str(path))
    assert w.nrows() == 0 and len(w) == 0 and not w


def test_a_loop_of_large_reads_and_closes_keeps_no_heap_resident(tmp_path):
    # Each read fills the heap holes the last close gave back and frees its
    # cells again: the free bytes come back to the same figure, and only the
    # resident size shows that the pages are in use once more.
    out = run_child("""
        from vornakel.tables import makearrcoldesc, maketabdesc
        def anonymous_mb():
            with open('/proc/self/statm') as f:
                _, resident, shared = map(int, f.read().split()[:3])
            return (resident - shared) * os.sysconf('SC_PAGE_SIZE') / 1e6
        path = os.path.join(os.environ['TMPDIR'], 'var.tab')
        rows = 40000  # 2 KB cells: 80 MB of holes
        t = table(path, maketabdesc([makearrcoldesc('DATA', 0.0, ndim=2)]), nrow=rows)
        t.putcol('DATA', np.ones((rows, 64, 4)))
        t.close()
        before = anonymous_mb()
        for _ in range(3):
            t = table(path)
            cells = t.getcol('DATA')
            del cells
            t.close()
        print(anonymous_mb() - before)
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 40, out.stdout
