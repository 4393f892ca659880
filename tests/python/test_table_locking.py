"""Table locking from Python: lock options, lock, unlock, haslock,
ismultiused, and other processes taking part through table.lock."""
import queue
import subprocess
import sys
import threading
import time

import pytest

from vornakel.tables import makescacoldesc, table
from conftest import IMPORT_DIRS, REFERENCE_TABLES
from table_support import copy_fixture, needs_fixtures

pytestmark = needs_fixtures

I32_1 = -2147471303  # row 1 of column i32 of the fixture

UNKNOWN = ("'{}' is an unknown lock option; valid are "
           "default,auto,autonoread,user,usernoread,permanent,permanentwait")


@pytest.fixture
def path(tmp_path):
    return str(copy_fixture("ssm_scalars.tab", tmp_path))


class Child:
    """Another process with its own handles, driven one statement at a time."""

    SERVER = (
        "import sys, traceback\n"
        f"sys.path[:0] = {IMPORT_DIRS!r}\n"
        "from vornakel.tables import table\n"
        "env = {'table': table}\n"
        "print('ready', flush=True)\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        r = exec(line[1:], env) if line.startswith('!') else eval(line, env)\n"
        "        print('ok', repr(r), flush=True)\n"
        "    except Exception as e:\n"
        "        print('err', type(e).__name__, str(e).replace(chr(10), ' '), flush=True)\n"
    )

    def __init__(self):
        self.p = subprocess.Popen([sys.executable, "-c", self.SERVER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.readline(30) == "ready"

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())

    def readline(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, statement):
        self.p.stdin.write(statement + "\n")
        self.p.stdin.flush()

    def run(self, statement, timeout=30):
        self.send(statement)
        return self.readline(timeout)

    def close(self):
        self.p.kill()
        self.p.wait()


@pytest.fixture
def child():
    c = Child()
    yield c
    c.close()


def test_lockoptions_argument(path):
    cases = [
        (None, ("default", 5, 0)),
        ("nolock", ("nolock", 5, 0)),  # accepted though the message does not list it
        ("autonoread", ("autonoread", 5, 0)),
        ({"interval": 0.5}, ("default", 1, 0)),
        ({"interval": -3}, ("default", 0, 0)),
        ({"interval": float("nan"), "maxwait": 7}, ("default", 0, 7)),
        ({"interval": 1e20}, ("default", 4294967295, 0)),
        ({"option": "user", "other": 1}, ("user", 5, 0)),
        ({"something": 1}, ("default", 5, 0)),
    ]
    for given, (word, interval, maxwait) in cases:
        t = table(path, readonly=True, lockoptions=given)
        assert t.lockoptions() == {"option": word, "interval": interval, "maxwait": maxwait}, given
    errors = [
        ("Auto", "^" + UNKNOWN.format("Auto").replace(".", r"\.") + "$"),
        ({"option": "x"}, "^'x' is an unknown lock option"),
        ({"option": 5}, "^TypeError: "),
        ({"maxwait": -1}, "^OverflowError: "),
        ({"maxwait": 2**33}, "^OverflowError: "),
        ({"interval": "5"}, "^TypeError: "),
        (3, "^lockoptions must be a string or a dict$"),
    ]
    for given, match in errors:
        with pytest.raises(RuntimeError, match=match):
            table(path, readonly=True, lockoptions=given)


def test_lock_state_within_one_process(path, tmp_path):
    ro = table(path, readonly=True)  # default: a read lock while open
    assert ro.haslock(False) and not ro.haslock(True)
    ro.lock(True)
    assert ro.haslock(True)
    ro.unlock()  # a write lock taken by a reader stays
    assert ro.haslock(True)
    with pytest.raises(TypeError, match="write"):
        ro.lock(1)
    with pytest.raises(OverflowError):
        ro.lock(True, -1)
    del ro

    for readonly in (True, False):
        other = copy_fixture("ssm_scalars.tab", tmp_path / f"n{readonly}")
        n = table(str(other), readonly=readonly, lockoptions="nolock")
        assert not n.haslock() and not n.ismultiused()
        n.lock()
        # A reader without lock file changes nothing; a writer records the lock.
        assert n.haslock() is (not readonly)
        n.unlock()
        assert not n.haslock()

    w = table(path)
    assert not w.haslock() and not w.ismultiused()
    w.lock(False)
    assert not w.haslock()  # a writer answers for its write lock only
    w.lock()
    assert w.haslock() and w.haslock(False)
    w.unlock()  # flushes (nothing is pending) and gives the lock up
    assert not w.haslock() and w.getcol("i16")[0] == -300


def test_an_idle_writable_handle_holds_no_lock(path, child):
    w = table(path)
    assert w.nrows() == 10 and not w.haslock(False)
    assert child.run(f"!o = table({path!r}); o.lock(True, 1)") == "ok None"
    assert child.run("o.unlock()") == "ok None"


def test_nolock_reader_ignores_a_writer_elsewhere(path, child):
    assert child.run(f"!w = table({path!r}); w.lock()") == "ok None"
    t0 = time.monotonic()
    t = table(path, readonly=True, lockoptions="nolock")
    assert t.getcol("i16")[0] == -300 and time.monotonic() - t0 < 5
    assert child.run("w.haslock()") == "ok True"


def test_default_reader_blocks_a_writer_and_gives_way_on_request(path, child):
    r = table(path, readonly=True, lockoptions={"option": "auto", "interval": 0})
    assert r.haslock(False)
    # One try fails while the read lock is held.
    reply = child.run(f"!w = table({path!r}); w.lock(True, 1)")
    assert reply.startswith("err RuntimeError storage error: Error (gave up acquiring the lock) when acquiring write-lock on")
    # A waiting writer enters a request; the reader's next inspection gives the lock up.
    child.send("w.lock(True, 0)")
    deadline = time.monotonic() + 30
    while r.haslock(False) and time.monotonic() < deadline:
        assert r.nrows() == 10
        time.sleep(0.05)
    assert not r.haslock(False)
    assert child.readline(30) == "ok None"
    # The reader's next read waits for its read lock again: it runs once the
    # writer lets go.
    done = threading.Event()
    worker = threading.Thread(target=lambda: (r.getcol("i16"), done.set()))
    worker.start()
    assert not done.wait(1.0)
    assert child.run("w.unlock()") == "ok None"
    assert done.wait(30)
    worker.join()
    assert r.haslock(False)


def test_user_reader_holds_no_lock_until_asked(path, child):
    u = table(path, readonly=True, lockoptions="user")
    assert not u.haslock(False)
    assert child.run(f"!w = table({path!r}); w.lock(True, 1)") == "ok None"
    # Attempts run out while the writer holds on; the message names the table.
    with pytest.raises(RuntimeError, match=r"^Error \(gave up acquiring the lock\) when acquiring read-lock on " + path):
        u.lock(False, 1)
    assert child.run("w.unlock()") == "ok None"
    u.lock(False, 1)
    assert u.haslock(False)
    assert child.run("w.lock(True, 1)").startswith("err RuntimeError storage error: Error (gave up")
    u.unlock()
    assert not u.haslock(False)
    assert child.run("w.lock(True, 1)") == "ok None"


def test_a_user_locked_writer_reads_what_another_process_wrote_under_the_lock(path, child):
    w = table(path, lockoptions="user")
    w.lock(False, 1)
    assert w.getcell("s", 0) == "0" and w.getcell("i32", 1) == I32_1
    w.unlock()  # gives the read lock back: the other process can write
    assert not w.haslock(False)
    longer = "a text far longer than the one stored before"
    assert child.run(f"!o = table({path!r}, lockoptions='user'); o.lock(True, 1)") == "ok None"
    assert child.run(f"!o.putcell('s', 0, {longer!r}); o.putcell('i32', 1, 5); o.unlock()") == "ok None"
    # The other process's sync record tells this handle to read the table again.
    w.lock(False, 1)
    assert w.getcell("s", 0) == longer and w.getcell("i32", 1) == 5
    w.unlock()


def test_an_open_that_waited_sees_every_row_the_writer_released(path, child):
    n = 10
    assert child.run(f"!o = table({path!r}, lockoptions='user'); o.lock(True, 1)") == "ok None"
    seen = {}

    def open_and_read(kind, readonly):
        try:
            t = table(path, readonly=readonly)
            seen[kind] = (t.nrows(), t.getcell("i32", n + 99), t.getcell("s", n + 99))
            t.close()
        except Exception as e:  # reported through the comparison below
            seen[kind] = repr(e)

    openers = [threading.Thread(target=open_and_read, args=(kind, readonly))
               for kind, readonly in (("read-only", True), ("writable", False))]
    for o in openers:
        o.start()
    time.sleep(0.5)
    assert seen == {}  # both wait for the writer
    assert child.run(f"!o.addrows(100); o.putcell('i32', {n + 99}, 4242); o.putcell('s', {n + 99}, 'last');"
                     " o.unlock()") == "ok None"
    for o in openers:
        o.join(30)
    assert seen == {"read-only": (n + 100, 4242, "last"), "writable": (n + 100, 4242, "last")}


def test_permanent_locks_and_multi_use(path, child):
    p = table(path, readonly=True, lockoptions="permanent")
    assert p.haslock(False) and not p.ismultiused()
    assert child.run(f"!r = table({path!r}, readonly=True, lockoptions='nolock')") == "ok None"
    reply = child.run(f"table({path!r}, lockoptions='permanent')")
    assert reply == f"err RuntimeError storage error: Permanent lock on table {path} could not be acquired"
    assert child.run(f"!r2 = table({path!r}, readonly=True, lockoptions='user')") == "ok None"
    assert p.ismultiused()
    # A permanent writer in this process holds the write lock from the start.
    del p
    w = table(path, lockoptions="permanent")
    assert w.haslock()
    assert child.run(f"r2.lock(False, 1)").startswith("err RuntimeError Error (gave up acquiring the lock)")


def test_a_permanent_lock_outlives_a_taql_change(path, child):
    # The statement writes under its own lock and then reloads the handle's
    # table; the handle's permanent lock must come through both.
    from vornakel.tables import taql
    assert child.run(f"!r = table({path!r}, readonly=True, lockoptions='user')") == "ok None"
    w = table(path, lockoptions="permanent")
    taql("UPDATE $1 SET " + w.colnames()[0] + " = " + w.colnames()[0], tables=[w])
    assert w.haslock()
    assert child.run("r.lock(False, 1)").startswith("err RuntimeError Error (gave up acquiring the lock)")


def test_waiting_for_a_lock_lets_other_threads_run(path, child):
    t = table(path, readonly=True, lockoptions="user")  # opening waits while a writer holds on
    assert child.run(f"!w = table({path!r}); w.lock()") == "ok None"
    ticks, stop = [], threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        t0 = time.monotonic()
        with pytest.raises(RuntimeError, match="gave up acquiring the lock"):
            t.lock(False, 2)
        waited = time.monotonic() - t0
    finally:
        stop.set()
        worker.join()
    assert waited >= 0.9 and len(ticks) > 100


TURNS = """
import sys, time
import numpy as np
sys.path[:0] = {dirs!r}
from vornakel.tables import table
path, me, appends = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = table(path, lockoptions="user")
done, deadline = 0, time.monotonic() + 60
while done < appends and time.monotonic() < deadline:
    t.lock(True)
    n = t.nrows()
    if n % 2 == me:  # the two processes append in turn
        assert t.getcol("x").tolist() == list(range(n)), (me, n)
        assert t.getcol("a").tolist() == [[float(i)] * 3 for i in range(n)], (me, n)
        t.addrows(1)
        t.putcell("x", n, n)
        t.putcell("a", n, np.full(3, float(n)))
        done += 1
    t.unlock()
sys.exit(0 if done == appends else 3)
"""


def sync_record(path):
    """The fields of table.lock's sync record (big-endian AipsIO at 264)."""
    raw = open(f"{path}/table.lock", "rb").read()
    be = lambda at: int.from_bytes(raw[at:at + 4], "big")
    version = be(264 + 16)
    at = 264 + 20 + (4 if version == 1 else 8)
    rows = be(264 + 20) if version == 1 else int.from_bytes(raw[284:292], "big")
    columns, modify, table_change = be(at), be(at + 4), be(at + 8)
    block = at + 12 + 4 + 4 + 5 + 4  # past the Block object's length, name and version
    counters = [be(block + 4 + 4 * i) for i in range(be(block))]
    return rows, columns, modify, table_change, counters


def test_two_processes_appending_in_turn_under_user_locks(tmp_path):
    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc
    path = str(tmp_path / "turns.tab")
    cols = [makescacoldesc("x", 0, datamanagertype="IncrementalStMan", datamanagergroup="I"),
            makearrcoldesc("a", 0.0, shape=[3])]
    # The reader of the record, on a record the reference implementation wrote.
    assert sync_record(REFERENCE_TABLES / "small.ms") == (30, 25, 3, 2, [2, 2, 1, 1, 1])
    table(path, maketabdesc(cols)).close()
    assert sync_record(path) == (0, 2, 1, 1, [1, 1])
    appends = 75
    script = TURNS.format(dirs=IMPORT_DIRS)
    procs = [subprocess.Popen([sys.executable, "-c", script, path, str(me), str(appends)]) for me in (0, 1)]
    try:
        codes = [p.wait(timeout=120) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    assert codes == [0, 0]
    rows, columns, modify, table_change, counters = sync_record(path)
    # Every append grew both data managers in place and raised both counters;
    # the description never changed.
    assert (rows, columns, table_change, counters) == (2 * appends, 2, 1, [1 + 2 * appends] * 2)
    assert modify >= 1 + 2 * appends
    t = table(path, readonly=True)
    assert t.getcol("x").tolist() == list(range(2 * appends))


# (fixture, edit refused before it stored anything): the write lock the
# edit took is given back at once, not held until a flush that the script,
# having caught the error, may never make.
REFUSED_EDITS = [
    ("tiledcellstman.tab", lambda t: t.addrows(2)),
    ("ssm_scalars.tab", lambda t: t.putcol("i32", ["a"] * 10)),
    ("ssm_scalars.tab", lambda t: t.addcols(makescacoldesc("i32", 1))),
    ("ssm_scalars.tab", lambda t: t.putcell("i32", 10, 1)),
]


@pytest.mark.parametrize("name,edit", REFUSED_EDITS, ids=["addrows", "putcol", "addcols", "putcell"])
def test_a_refused_edit_leaves_the_table_to_other_processes(tmp_path, child, name, edit):
    p = str(copy_fixture(name, tmp_path))
    t = table(p)
    with pytest.raises(Exception):
        edit(t)
    assert not t.haslock(True)
    assert child.run(f"!t = table({p!r}, lockoptions='user')") == "ok None"
    assert child.run("t.lock(True, 1)") == "ok None"
    assert child.run("t.haslock(True)") == "ok True"
    assert child.run("t.unlock()") == "ok None"
    # The table is as it was, and this handle edits it again as before.
    t.flush()
    assert t.nrows() == table(p, readonly=True).nrows()
    t.putcell(t.colnames()[0], 0, t.getcell(t.colnames()[0], 0))
    assert t.haslock(True)
    t.flush()
    assert not t.haslock(True)
