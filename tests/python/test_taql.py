"""TaQL from Python: reference and scratch results, errors, scratch lifecycle and sweep."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import IMPORT_DIRS
from table_support import copy_fixture, needs_fixtures

SCRATCH_PREFIX = os.path.join(tempfile.gettempdir(), f"vornakel-taql-{os.getpid()}-")


@pytest.fixture
def small(tmp_path):
    """A writable table: x Int [2 1 2 3 1 5], flag Bool, s String."""
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("flag", False),
                           vt.makescacoldesc("s", "")])
    t = vt.table(str(tmp_path / "small"), tabledesc=desc, nrow=6)
    t.putcol("x", np.array([2, 1, 2, 3, 1, 5], dtype=np.int32))
    t.putcol("flag", np.array([True, False, True, False, False, True]))
    t.putcol("s", ["b", "a", "b", "c", "a", "B"])
    t.flush()
    return t


def is_reference(result, source):
    return not result.iswritable() and result.name() == source.name()


def is_scratch(result):
    return result.iswritable() and result.name().startswith(SCRATCH_PREFIX)


@pytest.mark.parametrize("sql, rows", [
    ("select * from $1", [0, 1, 2, 3, 4, 5]),
    ("SELECT * FROM $1 WHERE x > 1 LIMIT 2 OFFSET 1", [2, 3]),
    ("SELECT * FROM $1 ORDERBY x DESC", [5, 3, 2, 0, 4, 1]),
    ("SELECT x, flag, s FROM $1 WHERE s = 'a';", [1, 4]),
])
def test_plain_selections_are_reference_tables(small, sql, rows):
    r = small.select_run(sql)
    assert is_reference(r, small)
    assert r.nrows() == len(rows)
    assert list(r.getcol("x")) == [[2, 1, 2, 3, 1, 5][i] for i in rows]
    with pytest.raises(Exception, match="reference"):
        r.putcell("x", 0, 7)


@pytest.mark.parametrize("sql, names", [
    ("SELECT x FROM $1", ["x"]),
    ("SELECT s, flag, x FROM $1", ["s", "flag", "x"]),
    ("SELECT x AS x, flag, s FROM $1", ["x", "flag", "s"]),
    ("SELECT UNIQUE * FROM $1", ["x", "flag", "s"]),
    ("SELECT x FROM $1 GROUPBY x", ["x"]),
    ("SELECT x FROM $1 GROUPBY x HAVING gcount() > 1", ["x"]),
    ("CALC 1 + 2 FROM $1", ["col0"]),
    ("COUNT FROM $1", ["count"]),
])
def test_other_statements_are_scratch_tables(small, sql, names):
    r = small.select_run(sql)
    assert is_scratch(r)
    assert r.colnames() == names


def test_from_path_gives_a_scratch_table(small):
    r = small.select_run(f"SELECT * FROM '{small.name()}'")
    assert is_scratch(r) and r.nrows() == 6


def test_query_of_a_query_composes_rows(small):
    q = small.query("x > 1")
    qq = q.query("s = 'b'")
    assert is_reference(qq, small)
    assert qq.nrows() == 2
    assert list(qq.rownumbers()) == [0, 2]  # rows of the first source
    assert list(qq.getcol("x")) == [2, 2]
    assert list(small.sort("x DESC, s").getcol("s")) == ["B", "c", "b", "b", "a", "a"]
    assert list(small.select("flag", _sort=True).getcol("x")) == [2, 2, 5]


def test_bool_column_against_false_selects_false_rows(small):
    assert list(small.query("flag = FALSE").getcol("x")) == [1, 3, 1]
    assert list(small.query("flag IN (0)").getcol("x")) == [1, 3, 1]


def test_pending_edits_are_seen(small):
    small.putcell("x", 0, 100)
    assert list(small.query("x > 50").getcol("x")) == [100]
    assert vt.taql("COUNT FROM $1 WHERE x = 100", [small]).getcol("count")[0] == 1
    assert list(small.taql("SELECT x FROM $1 WHERE x > 50").getcol("x")) == [100]


def test_one_table_listed_twice_does_not_wait(small, tmp_path):
    second = vt.table(small.name())  # shares the write state
    reader = vt.table(small.name(), readonly=True)
    r = vt.taql("SELECT x FROM $1 WHERE x IN ([SELECT x FROM $2 WHERE s = 'c'])", [small, small])
    assert list(r.getcol("x")) == [3]
    r = vt.taql("COUNT FROM $3", [small, second, reader, second])
    assert r.getcol("count")[0] == 6


def test_result_columns(small):
    empty = vt.taql("SELECT x, s FROM $1 WHERE x > 100", [small])
    assert empty.nrows() == 0
    assert empty.getcoldesc("x")["valueType"] == "int"
    r = vt.taql("SELECT s, x + 0.5 AS y, growid() AS g FROM $1 GROUPBY s", [small])
    assert r.getcoldesc("s")["valueType"] == "string"
    assert r.getcoldesc("s")["maxlen"] == 0
    assert r.getcoldesc("y")["valueType"] == "double"
    assert list(r.getcol("y")) == [2.5, 1.5, 3.5, 5.5]
    assert [list(v) for v in r.getvarcol("g").values()] == [[0, 2], [1, 4], [3], [5]]


@pytest.mark.parametrize("call, exc, message", [
    (lambda t: vt.taql("SHOW", (t,)), TypeError, "tables"),
    (lambda t: vt.taql("SHOW", [1]), ValueError, "taql: expected table objects"),
    (lambda t: vt.taql("SHOW", [t, "x"]), ValueError, "taql: expected table objects"),
    (lambda t: vt.taql("SELECT * FROM $1"), RuntimeError, r"table \$N references an out-of-range table \(got 1\)"),
    (lambda t: vt.taql(1), TypeError, "query"),
    (lambda t: vt.taql("SHOW", style=1), TypeError, "style"),
    (lambda t: vt.taql("SHOW", _readonly=1), TypeError, "_readonly"),
    (lambda t: t.select("x > 1", _sort=1), TypeError, "_sort"),
    (lambda t: t.select("x > 1", _only_unnamed=None), TypeError, "_only_unnamed"),
    (lambda t: t.sort("x", _addtoprefix="no"), TypeError, "_addtoprefix"),
    (lambda t: t.query(1), TypeError, "query"),
    (lambda t: t.select_run(b"SELECT"), TypeError, "sql"),
    (lambda t: t.select_run("SELECT * FROM $1 x"), RuntimeError,
     r"TaQL parse error: trailing tokens after query: \[Ident\(\"x\"\)\]"),
    (lambda t: t.select_run("SELECT * FROM $1;;"), RuntimeError, "trailing tokens after query"),
    (lambda t: t.query("x >"), RuntimeError, "TaQL parse error"),
    (lambda t: t.sort("1/0"), RuntimeError, "TaQL error: division by zero"),
    (lambda t: t.select_run("SELECT nosuch FROM $1"), RuntimeError, "attribute `nosuch` of table does not exist"),
    (lambda t: t.taql("SELECT * FROM $2"), RuntimeError, r"\(got 2\)"),
])
def test_errors(small, call, exc, message):
    with pytest.raises(exc, match=message):
        call(small)


def test_scratch_lifecycle(small):
    a = vt.taql("SELECT x FROM $1", [small])
    b = vt.taql("SELECT x FROM $1", [small])
    assert a.name() != b.name()
    assert a.name().startswith(SCRATCH_PREFIX) and a.name()[len(SCRATCH_PREFIX):].isdigit()
    assert oct(os.stat(a.name()).st_mode & 0o777) == "0o700"
    other = vt.table(a.name())  # a second handle keeps the directory
    path = a.name()
    del a
    assert os.path.isdir(path)
    del other
    assert not os.path.exists(path)
    c = vt.taql("SHOW")
    assert vt._cleanup_scratch() >= 2
    assert not os.path.exists(b.name()) and not os.path.exists(c.name())
    assert vt._cleanup_scratch() == 0


def test_sweep_spares_links_live_processes_and_other_owners(tmp_path):
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    old = time.time() - 2 * 86400
    entries = {
        "stale": f"vornakel-taql-{dead.pid}-1",
        "young": f"vornakel-taql-{dead.pid}-2",
        "live": "vornakel-taql-1-3",
        "badpid": "vornakel-taql-x1-4",
        "other": f"vornakel-taql-{dead.pid}-5",
        "link": f"vornakel-taql-{dead.pid}-6",
    }
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep").write_text("")
    for key, name in entries.items():
        p = tmp_path / name
        if key == "link":
            p.symlink_to(target)
            os.utime(p, (old, old), follow_symlinks=False)
            continue
        p.mkdir()
        (p / "file").write_text("")
        if key != "young":
            os.utime(p, (old, old))
    if os.geteuid() == 0:
        os.chown(tmp_path / entries["other"], 65534, 65534)
    else:
        entries.pop("other")
    script = "import vornakel.tables as vt; vt.taql('SHOW'); vt.taql('SHOW')"
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    subprocess.run([sys.executable, "-c", script], env=env, check=True)
    left = {key for key, name in entries.items() if os.path.lexists(tmp_path / name)}
    assert left == set(entries) - {"stale"}
    assert (target / "keep").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("vornakel-taql-") and
            p.name not in entries.values()] == []


@needs_fixtures
def test_reference_ms(tmp_path):
    ms = copy_fixture("small.ms", tmp_path)
    t = vt.table(str(ms), readonly=True)
    q = t.query("ANTENNA1 = 1")
    assert q.nrows() == 10 and list(q.getcol("ANTENNA1")) == [1] * 10
    a = t.getcol("TIME")
    s = t.sort("TIME DESC")
    assert list(s.getcol("TIME")) == sorted(a, reverse=True)
    g = vt.taql("SELECT ANTENNA1, gcount() AS n FROM $1 GROUPBY ANTENNA1", [t])
    assert list(g.getcol("n")) == [10, 10, 10]
    m = q.materialise_result()
    assert m.iswritable() and np.array_equal(m.getcol("DATA"), q.getcol("DATA"))
    kw = vt.taql("SELECT ANTENNA1 FROM $1 LIMIT 1", [t]).getkeyword("ANTENNA")
    assert kw == f"Table: {ms}/ANTENNA"
