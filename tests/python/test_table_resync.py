"""A writable handle whose table another process changes meanwhile: it
follows the rows the other process added or removed when it takes the lock
(or flushes), its pending edits keep the lock and stay on their rows while
the other process waits, unlock always gives the lock back, close always
ends the handle, and edits never go into another table made at the same
path."""
import shutil
import subprocess
import sys

import pytest

from vornakel.tables import table
from conftest import IMPORT_DIRS
from table_support import copy_fixture, needs_fixtures
from test_table_locking import child  # noqa: F401 (a fixture: another process of ours)

pytestmark = needs_fixtures

ROWS = 10  # rows of the fixture


@pytest.fixture
def path(tmp_path):
    return str(copy_fixture("ssm_scalars.tab", tmp_path))


def i32(path):
    return table(path, readonly=True).getcol("i32").tolist()


def change_elsewhere(child, path, change):
    """Another process opens the table, appends a row holding 5 or removes
    rows 2 and 3, and closes it."""
    edit = {"append": "t.addrows(1); t.putcell('i32', t.nrows() - 1, 5)",
            "remove": "t.removerows([2, 3])"}[change]
    assert child.run(f"!t = table({path!r}, readonly=False); {edit}; t.close()") == "ok None"


@pytest.mark.parametrize("locking", ["default", "user"])
@pytest.mark.parametrize("change", ["append", "remove"])
def test_a_handle_follows_rows_another_process_added_or_removed(path, child, locking, change):
    t = table(path, readonly=False, lockoptions=locking)
    before = t.getcol("i32").tolist()
    change_elsewhere(child, path, change)
    now = before + [5] if change == "append" else before[:2] + before[4:]
    if locking == "user":
        t.lock()
        assert t.nrows() == len(now)
    # The next edits land: a cell of a row that exists, and a row added
    # after the rows the other process left.
    t.putcell("i32", 0, 111)
    t.addrows(1)
    t.putcell("i32", t.nrows() - 1, 222)
    if locking == "user":
        t.unlock()
        assert not t.haslock()
    else:
        t.flush()
    want = [111] + now[1:] + [222]
    assert i32(path) == want
    assert t.getcol("i32").tolist() == want
    # Close and reopen in the same process: the table as it is.
    t.close()
    t = table(path, readonly=False, lockoptions=locking)
    assert t.getcol("i32").tolist() == want
    if locking == "user":
        t.lock()
    t.putcell("i32", 1, 333)
    t.close()
    assert i32(path) == [111, 333] + want[2:]


@pytest.mark.parametrize("locking", ["default", "user"])
def test_edits_pending_when_another_process_removes_rows_stay_on_their_rows(path, child, locking):
    # Automatic locking: the first edit takes the write lock and keeps it
    # while edits are pending; the other process asks for it and waits, and
    # the next call here writes the edits and hands the lock over. User
    # locking: the other process waits until this one unlocks.
    options = {"option": "default", "interval": 0} if locking == "default" else "user"
    t = table(path, readonly=False, lockoptions=options)
    before = t.getcol("i32").tolist()
    if locking == "user":
        t.lock()
    t.putcell("i32", 0, 111)
    t.putcell("i32", ROWS - 1, 999)
    assert t.haslock()
    child.send(f"!t = table({path!r}, readonly=False); t.removerows([2, 3]); t.close()")
    assert child.readline(0.5) is None  # waiting for the lock
    if locking == "user":
        t.unlock()
        reply = child.readline(30)
    else:
        reply = None
        for _ in range(2000):
            t.nrows()
            reply = child.readline(0.005)
            if reply is not None:
                break
    assert reply == "ok None"
    assert not t.haslock()
    want = [111] + before[1:2] + before[4:ROWS - 1] + [999]
    assert i32(path) == want
    if locking == "user":
        t.lock()
    assert t.getcol("i32").tolist() == want
    t.putcell("i32", 1, 7)
    t.close()
    assert i32(path) == [111, 7] + want[2:]


@pytest.mark.parametrize("how", ["flush", "close", "exit"])
def test_edits_never_go_into_a_table_made_anew_at_the_path(tmp_path, how):
    path = str(tmp_path / "t.tab")
    from vornakel.tables import makescacoldesc, maketabdesc
    desc = maketabdesc([makescacoldesc("i", 0)])
    script = (
        "import shutil, sys\n"
        f"sys.path[:0] = {IMPORT_DIRS!r}\n"
        "from vornakel.tables import makescacoldesc, maketabdesc, table\n"
        "path, how = sys.argv[1], sys.argv[2]\n"
        "desc = maketabdesc([makescacoldesc('i', 0)])\n"
        "t = table(path, desc, nrow=3)\n"
        "t.putcol('i', [1, 2, 3])\n"
        "t.close()\n"
        "t = table(path, readonly=False)\n"
        "t.putcell('i', 0, 111)\n"
        "shutil.rmtree(path)\n"
        # The table now at the path, made by another process.
        "import subprocess\n"
        "subprocess.run([sys.executable, '-c', 'import sys; sys.path[:0] = %r; "
        "from vornakel.tables import makescacoldesc, maketabdesc, table; "
        "n = table(sys.argv[1], maketabdesc([makescacoldesc(\"i\", 0)]), nrow=3); "
        "n.putcol(\"i\", [7, 8, 9]); n.close()' % (sys.path[:3],), path], check=True)\n"
        "if how == 'exit':\n"
        "    sys.exit(0)\n"
        "for step in ([t.flush] if how == 'flush' else []) + [t.close]:\n"
        "    try:\n"
        "        step()\n"
        "    except RuntimeError as e:\n"
        "        print('raised', e)\n"
        # The handle ended all the same.
        "try:\n"
        "    t.nrows()\n"
        "    print('open')\n"
        "except ValueError:\n"
        "    print('closed')\n"
    )
    out = subprocess.run([sys.executable, "-c", script, path, how], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert table(path, readonly=True).getcol("i").tolist() == [7, 8, 9]
    said = out.stderr if how == "exit" else out.stdout
    assert path in said and "was replaced" in said, (out.stdout, out.stderr)
    if how != "exit":
        assert out.stdout.count("raised") == (2 if how == "flush" else 1)
        assert out.stdout.endswith("closed\n")


@pytest.mark.parametrize("readonly", [True, False])
@pytest.mark.parametrize("locking", ["default", "user"])
def test_reads_and_lock_see_rows_another_process_added_or_removed(path, child, readonly, locking):
    t = table(path, readonly=readonly, lockoptions=locking)
    before = t.getcol("i32").tolist()

    def seen():
        if locking == "user":
            t.lock(False)
        try:
            return t.getcol("i32").tolist()
        finally:
            if locking == "user":
                t.unlock()

    def elsewhere_while_reading(edit):
        # A reader under automatic locking holds a read lock and gives it up
        # when another process asks for it: this one goes on reading while
        # the other waits.
        child.send(f"!t = table({path!r}, readonly=False); {edit}; t.close()")
        for _ in range(2000):
            seen()
            reply = child.readline(0.005)
            if reply is not None:
                return reply
        return None

    assert elsewhere_while_reading("t.addrows(1); t.putcell('i32', t.nrows() - 1, 5)") == "ok None"
    assert seen() == before + [5]
    assert elsewhere_while_reading("t.removerows([2, 3])") == "ok None"
    assert seen() == before[:2] + before[4:] + [5]
    t.close()


def wide_table(path):
    """A table of many columns of several kinds and storage managers, keyword
    records on the table and its columns, and subtables named by keywords."""
    import numpy as np
    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc
    cols = []
    for i in range(24):
        dm = {"datamanagertype": "IncrementalStMan", "datamanagergroup": "ism"} if i % 3 == 2 and i % 4 < 2 else {}
        if i % 4 == 3:
            cols.append(makearrcoldesc(f"A{i}", 0.0, shape=[2, 3]))
        else:
            cols.append(makescacoldesc(f"C{i}", [0, 0.5, "", True][i % 4], keywords={"unit": f"u{i}"}, **dm))
    t = table(path, maketabdesc(cols), nrow=4)
    for i in range(24):
        name = t.colnames()[i]
        value = t.getcell(name, 0)
        for row in range(4):
            cell = (value + row + i if not isinstance(value, (str, bool, np.bool_)) else
                    f"{name}:{row}" if isinstance(value, str) else bool((row + i) % 2))
            t.putcell(name, row, cell)
    for k in range(6):
        t.putkeyword(f"K{k}", {"n": k, "v": [1.0, 2.0 * k], "s": "text", "r": {"a": np.arange(k + 1)}})
    for s in range(3):
        sub = f"{path}/SUB{s}"
        table(sub, maketabdesc([makescacoldesc("X", 0)]), nrow=s + 1).close()
        t.putkeyword(f"SUB{s}", f"Table: {sub}")
    t.close()


def plain(v):
    """Nested values with arrays as (dtype, shape, elements), so that == compares them."""
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if hasattr(v, "dtype") and hasattr(v, "tolist"):
        return (str(v.dtype), getattr(v, "shape", ()), v.tolist())
    return v


def snapshot(t):
    return plain((t.nrows(), t._getdesc(), t.getdminfo(), t.getkeywords(),
                  {c: (t.getcolkeywords(c), t.getcol(c)) for c in t.colnames()}))


@pytest.mark.parametrize("readonly", [True, False])
def test_a_wide_table_opens_as_it_was_written_and_follows_another_process(tmp_path, child, readonly):
    """Opened read-only or for writing, a table of many columns, keyword
    records and subtables shows the description, data managers, keywords
    and cells it was written with; reopened after another process added a
    row, a keyword and changed a cell, it shows those changes, and a handle
    opened for writing writes into the table as it now is."""
    path = str(tmp_path / "wide.tab")
    wide_table(path)
    t = table(path, readonly=readonly)
    before = snapshot(t)
    assert before == snapshot(table(path, readonly=not readonly))
    assert before[0] == 4 and all(f"C{i}" in before[1] or f"A{i}" in before[1] for i in range(24))
    assert table(before[3]["SUB2"], readonly=True).nrows() == 3
    t.close()
    assert child.run(f"!t = table({path!r}, readonly=False); t.addrows(1); t.putcell('C1', 4, 9.5); "
                     "t.putcell('C0', 0, -7); t.putkeyword('K9', 'new'); t.close()") == "ok None"
    t = table(path, readonly=readonly)
    assert t.nrows() == 5 and t.getcell("C1", 4) == 9.5 and t.getcell("C0", 0) == -7
    assert t.getkeyword("K9") == "new" and plain(t.getkeyword("K5")) == before[3]["K5"]
    columns = lambda desc: {k: v for k, v in desc.items() if k != "_keywords_"}  # noqa: E731
    assert columns(plain(t._getdesc())) == columns(before[1]) and t.getcol("C2")[:4] == before[4]["C2"][1][:4]
    if not readonly:
        t.putcell("C0", 4, 11)
        t.flush()
        assert child.run(f"table({path!r}).getcol('C0').tolist()") == f"ok {[-7, 1, 2, 3, 11]!r}"
    t.close()
