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
