"""TaQL from Python: reference and scratch results, errors, scratch lifecycle and sweep."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import IMPORT_DIRS
from table_support import REFERENCE_TABLES, copy_fixture, decode, expected, needs_fixtures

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


@pytest.mark.parametrize("where, offset, limit", [
    ("x % 7 = 3", 0, 5),            # stops within the first window of rows
    ("x % 7 = 3", 580, 20),         # the kept rows straddle a window's end
    ("x % 7 = 3", 1400, 100),       # OFFSET + LIMIT past the rows found
    ("x % 7 = 3 AND y > 0", 3, 0),  # LIMIT 0
    ("x > 9000 OR y = 2", 10, 700),
    ("y = 1 AND x < 5000", 0, 900),
])
def test_limit_without_order_keeps_the_first_rows_found(tmp_path, where, offset, limit):
    # Without ORDERBY the scan may stop once OFFSET + LIMIT rows are found:
    # the rows must be those of the whole selection, cut.
    n = 10_000
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("y", 0)])
    t = vt.table(str(tmp_path / "limit"), tabledesc=desc, nrow=n)
    x = np.arange(n, dtype=np.int32)
    y = (np.arange(n) // 3 % 4).astype(np.int32)
    t.putcol("x", x)
    t.putcol("y", y)
    t.flush()
    whole = t.query(where).rownumbers()
    cut = vt.taql(f"SELECT * FROM $1 WHERE {where} LIMIT {limit} OFFSET {offset}", [t])
    assert list(cut.rownumbers()) == list(whole[offset:offset + limit])
    t.close()


def test_selections_in_turn_show_their_own_rows(tmp_path):
    # A selection's row list may take over the room of the list of a
    # reference table let go before it: a later selection shows only its own
    # rows, fewer or more, and a reference table still open keeps its rows.
    n = 20_000
    desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("y", 0)])
    t = vt.table(str(tmp_path / "turns"), tabledesc=desc, nrow=n)
    x = np.arange(n, dtype=np.int32)
    y = (np.arange(n) * 7 % 10).astype(np.int32)
    t.putcol("x", x)
    t.putcol("y", y)
    t.flush()
    rows = np.arange(n)
    cases = [
        ("x >= 0", rows),
        ("y = 3", rows[y == 3]),
        ("y IN [1, 2] AND x < 15000", rows[((y == 1) | (y == 2)) & (x < 15000)]),
        ("x >= 0", rows),
        ("x % 1000 = 999", rows[x % 1000 == 999]),
        ("y > 2 AND x > 100", rows[(y > 2) & (x > 100)]),
        ("y IN ([SELECT y FROM $1 WHERE x < 3])", rows[np.isin(y, y[:3])]),
    ]
    held = t.query("y = 5")
    for where, want in cases:
        r = vt.taql(f"SELECT * FROM $1 WHERE {where}", [t])
        assert r.rownumbers().tolist() == want.tolist(), where
        assert r.query("y = 3").rownumbers().tolist() == want[y[want] == 3].tolist(), where
        r.close()
        cut = vt.taql(f"SELECT * FROM $1 WHERE {where} LIMIT 50 OFFSET 5", [t])
        assert cut.rownumbers().tolist() == want[5:55].tolist(), where
        cut.close()
    assert held.rownumbers().tolist() == rows[y == 5].tolist()
    held.close()
    t.close()


def test_sorted_selections_in_turn_show_their_own_order(tmp_path):
    # A sorted selection fills its reference table's row list in place, in
    # room and over key columns read into buffers a statement before let go:
    # each one shows its own order (ties in row order, or reversed when a
    # key is descending), tables of other lengths in between.
    def make(name, n):
        desc = vt.maketabdesc([vt.makescacoldesc("x", 0), vt.makescacoldesc("y", 0), vt.makescacoldesc("z", 0.0)])
        t = vt.table(str(tmp_path / name), tabledesc=desc, nrow=n)
        t.putcol("x", np.arange(n, dtype=np.int32))
        t.putcol("y", (np.arange(n) * 7 % 10).astype(np.int32))
        t.putcol("z", (np.arange(n) // 3 % 5) * 0.5)
        t.flush()
        return t

    def want(t, where, keys, offset=0, limit=None):
        cols = {c: t.getcol(c) for c in ("x", "y", "z")}
        rows = [r for r in range(t.nrows()) if where(cols, r)]
        desc = any(d for _, d in keys)
        rows.sort(key=lambda r: tuple(-cols[c][r] if d else cols[c][r] for c, d in keys) + (-r if desc else r,))
        return rows[offset:None if limit is None else offset + limit]

    cases = [
        ("ORDERBY x", lambda c, r: True, [("x", False)]),
        ("ORDERBY x DESC", lambda c, r: True, [("x", True)]),
        ("ORDERBY y, x", lambda c, r: True, [("y", False), ("x", False)]),
        ("ORDERBY y DESC, z", lambda c, r: True, [("y", True), ("z", False)]),
        ("WHERE y > 3 ORDERBY z, y", lambda c, r: c["y"][r] > 3, [("z", False), ("y", False)]),
        ("WHERE x < 9000 ORDERBY z DESC", lambda c, r: c["x"][r] < 9000, [("z", True)]),
        # Conditions that hold at the column's least or greatest value but
        # not at both, or everywhere on one table only (x runs 0 .. n - 1):
        # the rows dropped must stay dropped when no list is made.
        ("WHERE x >= 1 ORDERBY y", lambda c, r: c["x"][r] >= 1, [("y", False)]),
        ("WHERE 11999 >= x ORDERBY y DESC", lambda c, r: c["x"][r] <= 11999, [("y", True)]),
        ("WHERE x != 5 ORDERBY z", lambda c, r: c["x"][r] != 5, [("z", False)]),
        ("WHERE x != -1 ORDERBY z, y", lambda c, r: True, [("z", False), ("y", False)]),
        ("WHERE y = 3 ORDERBY z DESC, x", lambda c, r: c["y"][r] == 3, [("z", True), ("x", False)]),
        ("WHERE -1 < x ORDERBY y", lambda c, r: True, [("y", False)]),
        # Keys of more bits together than one counting pass takes, and a
        # key of doubles in a pass of its own before them.
        ("ORDERBY y, x DESC", lambda c, r: True, [("y", False), ("x", True)]),
        ("WHERE y > 3 ORDERBY x DESC, y, z", lambda c, r: c["y"][r] > 3, [("x", True), ("y", False), ("z", False)]),
        ("ORDERBY y, z DESC, x", lambda c, r: True, [("y", False), ("z", True), ("x", False)]),
    ]
    tables = [make("big", 20_000), make("short", 12_000)]
    held = vt.taql("SELECT * FROM $1 ORDERBY y, x", [tables[0]])
    for t in tables + tables[:1]:
        for tail, where, keys in cases:
            r = vt.taql(f"SELECT * FROM $1 {tail}", [t])
            assert r.rownumbers().tolist() == want(t, where, keys), tail
            r.close()
            cut = vt.taql(f"SELECT * FROM $1 {tail} LIMIT 50 OFFSET 5", [t])
            assert cut.rownumbers().tolist() == want(t, where, keys, 5, 50), tail
            cut.close()
    assert held.rownumbers().tolist() == want(tables[0], lambda c, r: True, [("y", False), ("x", False)])
    held.close()
    for t in tables:
        t.close()


@pytest.mark.parametrize("sql, rows", [
    ("SELECT * FROM $1 WHERE x >= 0 ORDERBY x, s", [1, 4, 0, 2, 3, 5]),
    ("SELECT * FROM $1 WHERE x IN ([SELECT x FROM $1 WHERE s = 'c'])", [3]),
    ("SELECT * FROM $1 WHERE flag LIMIT 2 OFFSET 1", [2, 5]),
    ("SELECT * FROM $1 WHERE x IN ([SELECT x FROM $2 WHERE x > 2])", [3, 5]),
])
@pytest.mark.parametrize("how", ["function", "method"])
def test_taql_plain_selections_are_reference_tables(small, tmp_path, sql, rows, how):
    # No scratch copy of the cells: the result shows the source's rows.
    if how == "function":
        r = vt.taql(sql, [small, small])
    elif "$2" in sql:
        return
    else:
        r = small.taql(sql)
    assert is_reference(r, small)
    assert list(r.rownumbers()) == rows
    assert list(r.getcol("s")) == [["b", "a", "b", "c", "a", "B"][i] for i in rows]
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


# Statements over tables written by casacore, each with its rows or its exact
# error: misspelt columns, texts against numbers, array cells and their
# shapes, complex arrays, group counts of flags and a long chain of terms.
NOSUCH = "attribute `NOSUCH` of table does not exist"
TIMES = " || ".join(f"TIME == {4800000000 + 20 * k}" for k in range(10000))
FLAGS_PER_ROW = [14, 20, 15, 24, 23, 22, 30, 17, 19, 19, 19, 18, 27, 18, 22, 19, 21, 24, 14, 22, 20, 27, 14, 19,
                 18, 13, 14, 19, 16, 22, 13, 6, 8, 10, 3, 11, 12, 5, 10, 10, 14, 14, 12, 17, 8, 7, 8, 13, 11, 10]


@needs_fixtures
@pytest.mark.parametrize("name, condition, want", [
    ("ssm_scalars.tab", "NOSUCH > 1", NOSUCH),
    ("ssm_scalars.tab", "i16 > 1000 AND NOSUCH", NOSUCH),
    ("ssm_scalars.tab", "s > 3", "TaQL error: cannot apply > to Str and Int"),
    ("ssm_scalars.tab", "s + 1 = 2", "TaQL error: cannot apply + to Str and Int"),
    ("ssm_scalars.tab", "s = 4", "TaQL error: cannot apply = to Str and Int"),
    ("ssm_scalars.tab", "s = '4' OR s > 'x5'", [2, 4, 6, 9]),
    ("tiledshapestman.tab", "shape(DATA)[1] == 8 AND ndim(FLAG) == 2", list(range(30, 50))),
    ("tiledshapestman.tab", "any(amplitude(DATA) > 2.5)", list(range(1, 50))),
    ("tiledshapestman.tab", "max(amplitude(DATA)) < 2.5", [0]),
    ("tiledshapestman.tab", "amplitude(DATA) > 2.5",
     "TaQL error: WHERE gives an array of shape [4, 16], not one truth value; any() or all() make one of it"),
    ("tiledshapestman.tab", "ntrue(FLAG) > 25", [6, 12, 21]),
    ("small.ms", TIMES, list(range(0, 30, 2))),
])
def test_query_over_reference_tables(tmp_path, name, condition, want):
    t = vt.table(str(copy_fixture(name, tmp_path)), readonly=True)
    if isinstance(want, str):
        with pytest.raises(RuntimeError) as e:
            t.query(condition)
        assert str(e.value) == want
    else:
        assert list(t.query(condition).rownumbers()) == want


@needs_fixtures
@pytest.mark.parametrize("name, statement, want", [
    ("ssm_scalars.tab", "SELECT i16 FROM $1 ORDERBY NOSUCH", NOSUCH),
    ("ssm_scalars.tab", "SELECT gcount() FROM $1 GROUPBY b HAVING gmax(NOSUCH) > 0", NOSUCH),
    ("ssm_scalars.tab", "UPDATE $1 SET i16 = NOSUCH WHERE FALSE", NOSUCH),
    ("ssm_scalars.tab", "SELECT rowid() FROM $1 WHERE 3 <= s", "TaQL error: cannot apply <= to Int and Str"),
    ("ssm_scalars.tab", "SELECT rowid() AS r FROM $1 WHERE s = 4", "TaQL error: cannot apply = to Str and Int"),
    ("tiledshapestman.tab", "SELECT shape(DATA) AS s, ndim(DATA) AS n FROM $1 WHERE rowid() IN [0, 30]",
     {"s": [[4, 16], [4, 8]], "n": [2, 2]}),
    ("tiledshapestman.tab", "SELECT nelements(FLAG) AS n, gntrue(FLAG) AS t, gnfalse(FLAG) AS f FROM $1 "
                            "GROUPBY nelements(FLAG)", {"n": [64, 32], "t": [589, 202], "f": [1331, 438]}),
    ("tiledshapestman.tab", "SELECT ntrue(FLAG) AS t FROM $1", {"t": FLAGS_PER_ROW}),
    ("ssm_arrays.tab", "SELECT amplitude(fixc64) AS a FROM $1 WHERE rowid() = 1",
     {"a": [np.hypot(np.arange(6.0).reshape(2, 3), 1.0)]}),
    ("ssm_arrays.tab", "CALC fixf32 * 2 - 1 FROM $1", {"col0": [np.arange(12.0).reshape(3, 4) * 2 - 1]}),
    ("ssm_arrays.tab", "CALC fixf32 + vari32 FROM $1", "TaQL error: +: array shapes [3, 4] and [1] differ"),
    ("small.ms", f"SELECT rowid() AS r FROM $1 WHERE {TIMES}", {"r": list(range(0, 30, 2))}),
    ("small.ms", "CALC " + "(" * 1001 + "1" + ")" * 1001 + " FROM $1",
     "TaQL parse error: expression nested deeper than 1000 levels"),
    # {path} is the table's path, under a folder named like a clause word
    # and a number.
    ("ssm_scalars.tab", "SELECT i16 AS v FROM {path} WHERE i16 > 300", {"v": [339]}),
    ("ssm_scalars.tab", "UPDATE {path} SET i16 = NOSUCH", NOSUCH),
])
def test_taql_over_reference_tables(tmp_path, name, statement, want):
    path = copy_fixture(name, tmp_path / "where" / "run-0.5")
    statement = statement.replace("{path}", str(path))
    t = vt.table(str(path), readonly=False)
    if isinstance(want, str):
        with pytest.raises(RuntimeError) as e:
            vt.taql(statement, [t])
        assert str(e.value) == want
        return
    r = vt.taql(statement, [t])
    for column, values in want.items():
        got = r.getcol(column)
        assert len(got) == len(values)
        for cell, value in zip(got, values):
            assert np.array_equal(cell, value), (column, cell, value)


@needs_fixtures
@pytest.mark.parametrize("name, statement, column, cells", [
    ("ssm_arrays.tab", "SELECT vari32 FROM $1 WHERE rowid() < 3", "vari32", [[0], [0, 2], [0, 3, 6]]),
    ("tiledshapestman.tab", "SELECT DATA FROM $1 WHERE rowid() IN [29, 30]", "DATA", None),
])
def test_result_column_of_several_shapes_is_read_as_on_a_table(tmp_path, name, statement, column, cells):
    t = vt.table(str(copy_fixture(name, tmp_path)), readonly=True)
    r = vt.taql(statement, [t])
    assert "shape" not in r.getcoldesc(column) or len(r.getcoldesc(column)["shape"]) == 0
    with pytest.raises(ValueError) as on_result:
        r.getcol(column)
    with pytest.raises(ValueError) as on_table:
        t.getcol(column)
    assert type(on_result.value) is type(on_table.value)
    got = list(r.getvarcol(column).values())
    if cells is None:
        assert [c.shape for c in got] == [(4, 16), (4, 8)]
        assert np.array_equal(got[1], t.getcell(column, 30))
    else:
        assert [list(np.ravel(c)) for c in got] == cells


@needs_fixtures
def test_statement_out_of_memory_is_a_taql_error(tmp_path):
    # Under an address-space limit, in a process of its own.
    t = copy_fixture("ssm_scalars.tab", tmp_path)
    script = f"""
import resource, vornakel.tables as vt
t = vt.table({str(t)!r}, readonly=False)
with open('/proc/self/statm') as f:
    now = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (now + (1 << 30), now + (1 << 30)))
try:
    vt.taql('ALTER TABLE $1 ADD COLUMN NA DOUBLE [NDIM=2, SHAPE=[100000,100000]]', [t])
except RuntimeError as e:
    print(e)
print(t.colnames() == vt.table({str(t)!r}).colnames(), 'NA' in t.colnames())
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True)
    assert out.stdout.splitlines() == ["TaQL error: array shape 100000x100000 is too large", "True False"]


# A failing expression fails the statement, comparisons with NaN follow
# IEEE, result columns are typed by their expression, SELECT INTO keeps every
# cell's shape, query refuses a table name and time texts name NaN: each
# Python entry over tables casacore wrote and over a table holding NaN, ±inf
# and -0.0.
NAN_VALUES = [np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, 1000.0, 2000.0]


@pytest.fixture
def nan_table(tmp_path):
    """D Double NAN_VALUES, I Int 0 .. 8."""
    desc = vt.maketabdesc([vt.makescacoldesc("D", 0.0), vt.makescacoldesc("I", 0)])
    t = vt.table(str(tmp_path / "nan"), tabledesc=desc, nrow=len(NAN_VALUES))
    t.putcol("D", np.array(NAN_VALUES))
    t.putcol("I", np.arange(len(NAN_VALUES), dtype=np.int32))
    t.flush()
    return t


def rows_or_error(call):
    try:
        return list(call().rownumbers())
    except RuntimeError as e:
        return str(e)


COMPLEX_ABS = "TaQL error: abs(Arr([Float(0.4532230496406555), Float(1.0)]))"


@needs_fixtures
@pytest.mark.parametrize("condition, want", [
    ("max(abs(DATA)) > 0", COMPLEX_ABS),
    ("sqrt('x') > 0", 'TaQL error: SQRT on non-number Str("x")'),
    ("TIME = max([select TIME from $1])", 'TaQL error: MAX on non-number Subtable(colnames: ["TIME"], nrows: 30)'),
    ("ANTENNA1 = 1 / (rowid() - 29)", "TaQL error: division by zero"),
    ("ANTENNA1 IN ([SELECT ANTENNA1 FROM $1 WHERE ANTENNA2 = 3])", list(range(2, 30, 3))),
])
def test_query_raises_a_failing_condition_and_refuses_a_table_name(tmp_path, condition, want):
    t = vt.table(str(copy_fixture("small.ms", tmp_path)), readonly=True)
    assert rows_or_error(lambda: t.query(condition)) == want
    # python-casacore's second argument names a table to write the rows to.
    with pytest.raises(TypeError, match=r"query: name 'sel\.tab' is not taken.*SELECT \.\.\. INTO"):
        t.query("ANTENNA1 = 1", "sel.tab")
    with pytest.raises(TypeError, match="name 'sel.tab'"):
        t.query("ANTENNA1 = 1", name="sel.tab")
    for name in (pathlib.Path("sel.tab"), b"sel.tab"):
        with pytest.raises(TypeError, match=r"sel\.tab'\)? is not taken"):
            t.query("ANTENNA1 = 1", name)
    assert not (tmp_path / "sel.tab").exists() and not os.path.exists("sel.tab")
    assert t.query("ANTENNA1 = 1", None).nrows() == t.query("ANTENNA1 = 1", "").nrows() == 10


@pytest.mark.parametrize("condition, want", [
    ("D >= 1000", [2, 7, 8]),
    ("D = D", [2, 3, 4, 5, 6, 7, 8]),
    ("D != 1", [0, 1, 2, 3, 4, 5, 7, 8]),
    ("D = 0", [4, 5]),
    ("D IN [1, 1000]", [6, 7]),
    ("D NOT IN [1, 1000]", [0, 1, 2, 3, 4, 5, 8]),
    ("I >= acos(D)", [4, 5, 6]),
    ("D > 0 AND 1 / I > 0", "TaQL error: division by zero"),
])
def test_select_compares_nan_as_ieee_does(nan_table, condition, want):
    assert rows_or_error(lambda: nan_table.select(condition)) == want


@pytest.mark.parametrize("keys, want", [
    ("D", [3, 4, 5, 6, 7, 8, 2, 0, 1]),
    ("D DESC", [1, 0, 2, 8, 7, 6, 5, 4, 3]),
    ("D + 0, I DESC", [3, 5, 4, 6, 7, 8, 2, 1, 0]),
    ("sqrt(str(D))", 'TaQL error: SQRT on non-number Str("NaN")'),
    ("1 / (I - 3)", "TaQL error: division by zero"),
])
def test_sort_keeps_numbers_in_order_around_nan_and_raises_a_failing_key(nan_table, keys, want):
    assert rows_or_error(lambda: nan_table.sort(keys)) == want


@needs_fixtures
def test_taql_types_result_columns_by_expression_and_select_into_keeps_shapes(tmp_path):
    s = vt.table(str(copy_fixture("ssm_scalars.tab", tmp_path)), readonly=True)
    # i32 is positive in the even rows: each order puts the other branch first.
    for statement, values in [
        ("SELECT iif(i32 > 0, 2.5, 1) AS x FROM $1 LIMIT 3", [2.5, 1, 2.5]),
        ("SELECT iif(i32 < 0, 2.5, 1) AS x FROM $1 LIMIT 3", [1, 2.5, 1]),
        ("SELECT iif(i32 < 0, 2.5, 1) AS x FROM $1 WHERE i32 > 0 LIMIT 2", [1, 1]),
        ("SELECT iif(i32 > 0, 2.5, 1) AS x INTO {out}/gt FROM $1 LIMIT 3", [2.5, 1, 2.5]),
        ("SELECT iif(i32 < 0, 2.5, 1) AS x INTO {out}/lt FROM $1 LIMIT 3", [1, 2.5, 1]),
        # No row to type the column by: the expression still does.
        ("SELECT iif(i32 > 0, 2.5, 1) AS x FROM $1 WHERE FALSE", []),
        ("SELECT iif(i32 > 0, 2.5, 1) AS x INTO {out}/none FROM $1 WHERE FALSE", []),
    ]:
        r = vt.taql(statement.format(out=tmp_path), [s])
        assert r.getcoldesc("x")["valueType"] == "double", statement
        assert r.getcol("x").tolist() == values, statement
    with pytest.raises(RuntimeError, match="^TaQL error: result column x mixes String and Int64 values$"):
        vt.taql(f"SELECT iif(i32 > 0, s, abs(i16)) AS x INTO {tmp_path / 'no'} FROM $1", [s])
    assert not (tmp_path / "no").exists()

    # A variable-shape column, its cells of 1, 3, 2 and 3 axes, copied by
    # SELECT INTO and read back by a fresh process.
    v = vt.table(str(tmp_path / "v"), vt.maketabdesc([vt.makearrcoldesc("v", 0.0, ndim=-1)]), nrow=4)
    shapes = [(3,), (1, 5, 1), (1, 3), (1, 1, 5)]
    for row, shape in enumerate(shapes):
        v.putcell("v", row, np.arange(np.prod(shape), dtype=float).reshape(shape) + row)
    v.flush()
    vt.taql(f"SELECT v, v + 1 AS w INTO {tmp_path / 'vout'} FROM $1", [v])
    script = f"""
import vornakel.tables as vt
t = vt.table({str(tmp_path / 'vout')!r}, readonly=True)
print(t.getcoldesc('v')['ndim'], t.getcoldesc('w')['ndim'])
print([t.getcell(c, r).shape for c in ('v', 'w') for r in range(t.nrows())])
print(all((t.getcell('v', r) + 1 == t.getcell('w', r)).all() for r in range(t.nrows())))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True)
    assert out.stdout.splitlines() == ["-1 -1", str(shapes + shapes), "True"]


# SELECT ... INTO over tables casacore wrote: a column selected as it stands
# keeps its source's description (type, shape, options, keywords, data-manager
# kind), the table keeps the source's keywords, and a computed column is
# described by its values as before.
@needs_fixtures
@pytest.mark.parametrize("name, statement, kept, rows", [
    ("small.ms", "SELECT UVW, DATA, IMAGING_WEIGHT, ANTENNA1, TIME AS T, TIME + 1 AS T1 INTO {out} FROM $1 "
     "WHERE ANTENNA1 >= 1", {"UVW": "UVW", "DATA": "DATA", "IMAGING_WEIGHT": "IMAGING_WEIGHT",
                             "ANTENNA1": "ANTENNA1", "T": "TIME"}, "ANTENNA1 >= 1"),
    ("ism_scalars.tab", "SELECT f64, i32, f64 * 2 AS T1 INTO {out} FROM $1 WHERE rowid() >= 3",
     {"f64": "f64", "i32": "i32"}, "rowid() >= 3"),
])
def test_select_into_keeps_the_description_of_columns_as_they_stand(tmp_path, name, statement, kept, rows):
    src = vt.table(str(REFERENCE_TABLES / name), readonly=True)
    want = expected(name)
    out = tmp_path / "sel.tab"
    vt.taql(statement.format(out=out), [src])
    t = vt.table(str(out), readonly=False)
    chosen = list(src.query(rows).rownumbers())
    assert t.nrows() == len(chosen)
    for column, source in kept.items():
        got, desc = t.getcoldesc(column), want["desc"][source]
        for key in ("valueType", "option", "ndim", "dataManagerType"):
            assert got.get(key) == desc.get(key), (column, key)
        if "shape" in desc:
            assert list(got["shape"]) == decode(desc["shape"]).tolist(), column
        assert decode(want["colkeywords"][source]) == {k: (v.tolist() if isinstance(v, np.ndarray) else v)
                                                       for k, v in t.getcolkeywords(column).items()}, column
        for new_row, row in enumerate(chosen[:3]):
            a, b = t.getcell(column, new_row), src.getcell(source, row)
            assert np.array_equal(a, b) and np.asarray(a).dtype == np.asarray(b).dtype, (column, row)
    computed = t.getcoldesc("T1")
    assert (computed["option"], computed["dataManagerType"], t.getcolkeywords("T1")) == (0, "StandardStMan", {})
    # The table's keywords are the source's, subtables still the source's own.
    keywords = t.getkeywords()
    assert sorted(keywords) == sorted(want["keywords"])
    for key, value in decode(want["keywords"]).items():
        if isinstance(value, str) and value.startswith("Table: "):
            assert keywords[key] == value.replace("{FIXTURES}", str(REFERENCE_TABLES)), key
            assert vt.table(keywords[key].removeprefix("Table: "), readonly=True).nrows() >= 0
    # A fixed shape is a fixed shape: a cell of another shape is refused.
    for column, source in kept.items():
        if want["desc"][source]["option"] & 4:
            with pytest.raises((RuntimeError, ValueError)):
                t.putcell(column, 0, np.zeros(99, t.getcell(column, 0).dtype))
    t.close()


def stored_cell(t, column, row):
    try:
        return t.getcell(column, row)
    except RuntimeError as e:
        return str(e)


# Every kind of column casacore wrote, copied whole by SELECT * INTO: each
# cell as it was, each description as it was, and the data manager of the
# same kind except a TiledCellStMan, whose columns go to a StandardStMan;
# rows chosen in the table's order, sorted back to front, or through a
# reference table.
@needs_fixtures
@pytest.mark.parametrize("name", ["ssm_arrays.tab", "ssm_fixed_strings.tab", "ssm_scalars_be.tab",
                                  "tiledcolumnstman.tab", "tiledcolumnstman_be.tab", "tiledshapestman.tab",
                                  "tiledcellstman.tab", "small.ms"])
@pytest.mark.parametrize("tail, chosen, through_query", [
    ("WHERE rowid() % 3 != 1", lambda n: [r for r in range(n) if r % 3 != 1], False),
    ("ORDERBY rowid() DESC", lambda n: list(range(n - 1, -1, -1)), False),
    ("WHERE rowid() % 2 = 0", lambda n: list(range(0, n, 2)), True),
])
def test_select_star_into_copies_every_kind_of_column_as_it_stands(tmp_path, name, tail, chosen, through_query):
    src = vt.table(str(REFERENCE_TABLES / name), readonly=True)
    out = tmp_path / "sel.tab"
    if through_query:
        # A reference table over every row but the last, as the source.
        src = src.query(f"rowid() < {src.nrows() - 1}")
    vt.taql(f"SELECT * INTO {out} FROM $1 {tail}", [src])
    t = vt.table(str(out))
    rows = chosen(src.nrows())
    assert t.nrows() == len(rows) and t.colnames() == src.colnames()
    for column in src.colnames():
        got, want = t.getcoldesc(column), src.getcoldesc(column)
        if want["dataManagerType"] == "TiledCellStMan":
            want["dataManagerType"] = "StandardStMan"
        for key in ("valueType", "option", "ndim", "shape", "maxlen", "comment", "keywords", "dataManagerType"):
            assert repr(got.get(key)) == repr(want.get(key)), (column, key)
        assert all(repr(stored_cell(t, column, k)) == repr(stored_cell(src, column, r))
                   for k, r in enumerate(rows)), column


def test_taql_names_nan_and_infinities_in_time_and_angle_texts(nan_table):
    r = vt.taql("SELECT hms(D) AS h, dms(D) AS d, cdatetime(D) AS c FROM $1 WHERE I < 4", [nan_table])
    for column in ("h", "d", "c"):
        assert list(r.getcol(column)) == ["nan", "nan", "inf", "-inf"]
    assert vt.taql("CALC hms(0/0.0), cdatetime(0/0.0) FROM $1", [nan_table]).getcol("col0")[0] == "nan"


def test_table_taql_changes_nothing_when_an_expression_fails(nan_table):
    before = nan_table.getcol("I").tolist()
    for statement in ["UPDATE $1 SET I = 1 / (I - 8)", "DELETE FROM $1 WHERE 1 / (I - 8) > 0",
                      "UPDATE $1 SET I = 0 WHERE sqrt(str(D)) > 0"]:
        with pytest.raises(RuntimeError, match="division by zero|SQRT on non-number"):
            nan_table.taql(statement)
        assert nan_table.getcol("I").tolist() == before
        assert vt.table(nan_table.name(), readonly=True).getcol("I").tolist() == before
    nan_table.taql("DELETE FROM $1 WHERE I >= acos(D)")
    assert nan_table.getcol("I").tolist() == [0, 1, 2, 3, 7, 8]


def table_bytes(path):
    return {p.relative_to(path): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


OUT_OF_RANGE = "TaQL error: array index {} is out of range for an array of length {}"
INT_RANGE = "TaQL error: column {}: Int cannot hold {}: it holds -2147483648 to 2147483647 (row {})"
NO_TWO_INDEXES = ("TaQL error: cannot index an array of shape [8, 2] with the one index [3]: "
                  "this dialect takes one index per array and has no [i, j]")


# Values a statement cannot give or store are refused with the values named,
# wherever they stand, and a refused statement leaves the table's files as
# they were. vari32 holds rows of 1, 2, 3, 4, 5, 1, ... elements; DATA cells
# of small.ms have two axes.
@needs_fixtures
@pytest.mark.parametrize("name, statement, message", [
    ("ssm_arrays.tab", "SELECT vari32[5] FROM $1 WHERE rowid() = 2", OUT_OF_RANGE.format(5, 3)),
    ("ssm_arrays.tab", "SELECT vari32[-4] FROM $1 WHERE rowid() = 2", OUT_OF_RANGE.format(-4, 3)),
    ("ssm_arrays.tab", "SELECT rowid() FROM $1 WHERE vari32[2] > 0", OUT_OF_RANGE.format(2, 1)),
    ("ssm_arrays.tab", "SELECT rowid() FROM $1 ORDERBY vari32[1]", OUT_OF_RANGE.format(1, 1)),
    ("ssm_arrays.tab", "SELECT gcount() FROM $1 GROUPBY vari32[4]", OUT_OF_RANGE.format(4, 1)),
    ("ssm_arrays.tab", "SELECT vari32[1] FROM $1 GROUPBY nelements(vari32)", OUT_OF_RANGE.format(1, 1)),
    ("ssm_arrays.tab", "UPDATE $1 SET fixf32 = fixf32 + vari32[1]", OUT_OF_RANGE.format(1, 1)),
    ("small.ms", "SELECT UVW[3] FROM $1", OUT_OF_RANGE.format(3, 3)),
    ("small.ms", "SELECT DATA[3] FROM $1", NO_TWO_INDEXES),
    ("small.ms", "SELECT rowid() FROM $1 WHERE amplitude(DATA[3]) > 0", NO_TWO_INDEXES),
    ("small.ms", "SELECT rowid() FROM $1 WHERE ANTENNA1 = '1'", "TaQL error: cannot apply = to Int and Str"),
    ("small.ms", "SELECT rowid() FROM $1 WHERE ANTENNA1 != '1'", "TaQL error: cannot apply != to Int and Str"),
    ("small.ms", "SELECT rowid() FROM $1 WHERE '1' < ANTENNA1", "TaQL error: cannot apply < to Str and Int"),
    ("small.ms", "SELECT rowid() FROM $1 WHERE ANTENNA1 IN ('1', '2')", "TaQL error: cannot apply IN to Int and Str"),
    ("small.ms", "SELECT rowid() FROM $1 WHERE ANTENNA1 IN (1, '2')", "TaQL error: cannot apply IN to Int and Str"),
    ("small.ms", "DELETE FROM $1 WHERE ANTENNA1 = '1'", "TaQL error: cannot apply = to Int and Str"),
    ("small.ms", "UPDATE $1 SET ANTENNA1 = 4.8e9 WHERE rowid() = 3", INT_RANGE.format("ANTENNA1", "4800000000.0", 3)),
    ("small.ms", "UPDATE $1 SET ANTENNA1 = -4.8e9", INT_RANGE.format("ANTENNA1", "-4800000000.0", 0)),
    ("small.ms", "UPDATE $1 SET ANTENNA2 = 1e300 WHERE ANTENNA1 = 2", INT_RANGE.format("ANTENNA2", "1e300", 2)),
    ("small.ms", "UPDATE $1 SET ANTENNA1 = 0/0.0", "TaQL error: column ANTENNA1: Int cannot hold NaN (row 0)"),
    ("small.ms", "UPDATE $1 SET ANTENNA1 = 2147483647 + rowid()", INT_RANGE.format("ANTENNA1", 2147483648, 1)),
    ("small.ms", "INSERT INTO $1 (ANTENNA1) SELECT TIME FROM $1", INT_RANGE.format("ANTENNA1", "4800000000.0", 30)),
    ("ssm_scalars.tab", "UPDATE $1 SET u8 = 256", "TaQL error: column u8: UChar cannot hold 256: it holds 0 to 255 (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET i64 = -1e19",
     "TaQL error: column i64: Int64 cannot hold -1e19: it holds -9223372036854775808 to 9223372036854775807 (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET f32 = 1e300",
     "TaQL error: column f32: Float cannot hold 1e300: past the range of a 32-bit float (row 0)"),
    ("ssm_arrays.tab", "UPDATE $1 SET vari32 = vari32 + 1/0.0 WHERE rowid() = 1",
     "TaQL error: column vari32: Int cannot hold inf (row 1)"),
    # Nor does a value of a kind the column has no conversion for become
    # zero: a text for a number, a complex number (a pair of reals) for a
    # real number or a text, an array for a scalar.
    ("ssm_scalars.tab", "UPDATE $1 SET i32 = s",
     "TaQL error: column i32: Int cannot hold Str(\"0\"): a text is not a number (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET b = 'x' WHERE rowid() = 4",
     "TaQL error: column b: Bool cannot hold Str(\"x\"): a text is not a number (row 4)"),
    ("ssm_scalars.tab", "UPDATE $1 SET f64 = c128 WHERE rowid() = 2",
     "TaQL error: column f64: Double cannot hold the complex number (0.002, 9.0): "
     "a complex number has no value of this type (row 2)"),
    ("ssm_scalars.tab", "UPDATE $1 SET i16 = complex(1, 2)",
     "TaQL error: column i16: Short cannot hold the complex number (1.0, 2.0): "
     "a complex number has no value of this type (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET s = c64",
     "TaQL error: column s: String cannot hold the complex number (0.0, 0.0): "
     "a complex number has no value of this type (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET u32 = array(1, 2)",
     "TaQL error: column u32: UInt cannot hold an array of 2 values: it holds one value a row (row 0)"),
    ("ssm_scalars.tab", "UPDATE $1 SET c128 = array(1, 2, 3)",
     "TaQL error: column c128: DComplex cannot hold an array of 3 values: a complex number is a pair of reals (row 0)"),
    ("ssm_scalars.tab", "INSERT INTO $1 (f32) SELECT c64 FROM $1",
     "TaQL error: column f32: Float cannot hold the complex number (0.0, 0.0): "
     "a complex number has no value of this type (row 10)"),
    ("ssm_arrays.tab", "UPDATE $1 SET varf64 = fixstr",
     "TaQL error: column varf64: Double cannot hold Str(\"a0\"): a text is not a number (row 0)"),
    # A result column holds arrays or scalars, not both, whichever comes first.
    ("ssm_arrays.tab", "SELECT iif(rowid() = 1, vari32, 0) AS x FROM $1",
     "TaQL error: result column x mixes Int64 and ArrayInt64 values"),
    ("ssm_arrays.tab", "SELECT iif(rowid() = 0, vari32, 'a') AS x FROM $1",
     "TaQL error: result column x mixes ArrayInt64 and String values"),
    ("ssm_arrays.tab", "SELECT iif(gcount() > 2, gaggr(fixf32), 0.5) AS x FROM $1 GROUPBY nelements(vari32) = 1",
     "TaQL error: result column x mixes Double and ArrayDouble values"),
])
def test_values_that_cannot_be_given_are_refused(tmp_path, name, statement, message):
    path = copy_fixture(name, tmp_path)
    before = table_bytes(path)
    t = vt.table(str(path), readonly=False)
    with pytest.raises(RuntimeError) as e:
        vt.taql(statement, [t])
    assert str(e.value) == message
    t.close()
    assert table_bytes(path) == before


# A NaN is no value to a reduction: over NaN, 0.0 and 1.5 the group and the
# plain extremes are 1.5 and 0.0, and the other reductions pass over it too.
@needs_fixtures
@pytest.mark.parametrize("statement, want", [
    ("SELECT gmax(f64) AS hi, gmin(f64) AS lo FROM $1 WHERE rowid() < 3 GROUPBY b OR NOT b", [1.5, 0.0]),
    ("SELECT gsum(f64) AS hi, gmedian(f64) AS lo FROM $1 WHERE rowid() < 3 GROUPBY 1", [1.5, 0.75]),
    ("SELECT max(varf64) AS hi, min(varf64) AS lo FROM $2 WHERE rowid() = 0", [1.5, 0.0]),
    ("SELECT sum(varf64) AS hi, mean(varf64) AS lo FROM $2 WHERE rowid() = 0", [1.5, 0.75]),
])
def test_reductions_pass_over_nan(tmp_path, statement, want):
    scalars = vt.table(str(copy_fixture("ssm_scalars.tab", tmp_path)), readonly=False)
    scalars.putcol("f64", np.array([np.nan, 0.0, 1.5]), startrow=0, nrow=3)
    arrays = vt.table(str(copy_fixture("ssm_arrays.tab", tmp_path)), readonly=False)
    arrays.putcell("varf64", 0, np.array([[np.nan, 0.0, 1.5]]))
    r = vt.taql(statement, [scalars, arrays])
    assert [r.getcol("hi").tolist(), r.getcol("lo").tolist()] == [[want[0]], [want[1]]]


# A result with no rows types its computed columns as rows would: each
# expression's column has one type with rows, without them, and in the table
# SELECT ... INTO writes without them.
@needs_fixtures
@pytest.mark.parametrize("expression, value_type", [
    ("-abs(TIME)", "double"),
    ("cmonth(TIME/86400)", "string"),
    ("year(TIME/86400)", "int64"),
    ("abs(ANTENNA1) + 1", "int64"),
    ("sqrt(ANTENNA1)", "double"),
    ("max(UVW)", "double"),
    ("sum(FLAG)", "int64"),
    ("UVW[0] > 0", "boolean"),
    ("strlength(upper(cdate(TIME/86400)))", "int64"),
    ("isnan(INTERVAL)", "boolean"),
])
def test_a_result_without_rows_types_its_columns_as_rows_would(tmp_path, expression, value_type):
    t = vt.table(str(copy_fixture("small.ms", tmp_path)), readonly=False)
    t.putcol("FLAG", np.zeros((30, 8, 2), bool))
    types = []
    for where in ("rowid() < 2", "FALSE"):
        r = vt.taql(f"SELECT {expression} AS x FROM $1 WHERE {where}", [t])
        types.append(r.getcoldesc("x")["valueType"])
    out = tmp_path / "out.tab"
    vt.taql(f"SELECT {expression} AS x INTO {out} FROM $1 WHERE FALSE", [t])
    types.append(vt.table(str(out)).getcoldesc("x")["valueType"])
    assert types == [value_type] * 3


@needs_fixtures
@pytest.mark.parametrize("expression, value_type", [
    ("gmax(ANTENNA1)", "int64"),
    ("gmean(ANTENNA1)", "double"),
    ("gcount()", "int64"),
    ("gfirst(TIME)", "double"),
])
def test_a_grouped_result_without_groups_types_its_columns_as_groups_would(tmp_path, expression, value_type):
    t = vt.table(str(copy_fixture("small.ms", tmp_path)), readonly=True)
    types = [vt.taql(f"SELECT {expression} AS x FROM $1 WHERE {where} GROUPBY ANTENNA2", [t]).getcoldesc("x")["valueType"]
             for where in ("TRUE", "FALSE")]
    assert types == [value_type] * 2
