"""Threads of one process on one table: a query statement beside reads and
writes never freezes the process, also on a single CPU, where a thread that
waits for a table while holding the interpreter lock would stop every other."""
import os
import subprocess
import sys

import pytest

from conftest import IMPORT_DIRS

# Runs in a process of its own, pinned to one CPU: a freeze is seen as a
# timeout and the process is killed.
RACE = """
import os, sys, threading, time
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import makescacoldesc, maketabdesc, table, taql

os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
path, same, seconds = sys.argv[1], sys.argv[2] == "same", float(sys.argv[3])
cols = [makescacoldesc("ID", 0), makescacoldesc("V", 0)]
t = table(path, maketabdesc(cols), nrow=100)
t.putcol("ID", np.arange(100, dtype=np.int32))
t.flush()
other = t if same else table(path, readonly=False)
stop = time.monotonic() + seconds
counts = [0, 0]
errors = []

def updates():
    while time.monotonic() < stop:
        taql("UPDATE $1 SET V = ID*1000 + 2 WHERE ID < 50", [t])
        counts[0] += 1

def reads_and_writes():
    while time.monotonic() < stop:
        v = other.getcol("V")
        other.putcol("V", v[50:] + 1, startrow=50)
        other.getcell("ID", 3)
        counts[1] += 1

def run(f):
    try:
        f()
    except Exception as e:
        errors.append(repr(e))

threads = [threading.Thread(target=run, args=(f,)) for f in (updates, reads_and_writes)]
for th in threads:
    th.start()
for th in threads:
    th.join()
assert not errors, errors
assert min(counts) > 0, counts
t.flush()
v = table(path, readonly=True).getcol("V")
assert (v[:50] == np.arange(50) * 1000 + 2).all(), v[:50]
print("done", counts)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs os.sched_setaffinity")
@pytest.mark.parametrize("handles", ["same", "separate"])
def test_a_query_beside_reads_and_writes_never_freezes_one_cpu(tmp_path, handles):
    script = RACE.format(dirs=IMPORT_DIRS)
    try:
        out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "t.tab"), handles, "3"],
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the process froze")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("done")


# Another thread puts cells while statements change the same table, named by
# its path or listed, through a handle the statements hold or one opened
# while they run: every put survives the statements' reading the table
# again. A statement that removes or adds rows between a handle's puts and
# its flush leaves those puts unwritten, and the flush says so; any other
# put must be there, and the table readable.
PUTS_BESIDE_EDITS = """
import sys, threading
sys.path[:0] = {dirs!r}
from vornakel.tables import makescacoldesc, maketabdesc, table, taql

path, form = sys.argv[1], sys.argv[2]
statement = form.split(", ")[1] if ", " in form else "update"
n = 2000 if form == "opened anew" else 400
cols = maketabdesc([makescacoldesc("x", 0), makescacoldesc("b", 0)])
t = table(path, cols, nrow=n)
t.putcol("x", list(range(n)))
t.flush()
# The row the statements remove and add back, the last; the others are put.
src = table(path + ".row", cols, nrow=1)
src.putcell("x", 0, n - 1)
src.close()
puts = range(n) if statement == "update" else range(n - 1)
stop = False
errors = []

def edits():
    try:
        while not stop:
            if statement != "update":
                taql(f"DELETE FROM '{{path}}' WHERE ROWID() == {{n - 1}}")
                if statement == "delete and insert":
                    taql(f"INSERT INTO '{{path}}' SELECT x, b FROM '{{path}}.row'")
            elif form != "read-only handle":
                taql(f"UPDATE '{{path}}' SET x = x + 1")
            else:
                taql("UPDATE $1 SET x = x + 1", [table(path, readonly=True)])
    except Exception as e:
        errors.append(repr(e))

th = threading.Thread(target=edits)
if form.startswith("opened anew"):
    # Each handle is opened while a statement may be running: the
    # statement does not hold it.
    t.close()
th.start()
refused = set()
for r in puts:
    if form.startswith("opened anew"):
        if r % 10 == 0:
            u = table(path, readonly=False)
        u.putcell("b", r, 1)
        if r % 10 == 9 or r == puts[-1]:
            try:
                u.close()
            except RuntimeError as e:
                if "were not written" not in str(e):
                    raise
                refused.update(range(r - r % 10, r + 1))
    else:
        t.putcell("b", r, 1)
stop = True
th.join()
t.close()
assert not errors, errors
after = table(path, readonly=True)
b = after.getcol("b")
lost = [r for r in puts if r not in refused and b[r] != 1]
assert not lost, ("puts lost", lost, "refused", sorted(refused))
assert len(refused) < len(puts), "every put was refused"
if statement != "update":
    assert list(after.getcol("x")[: n - 1]) == list(range(n - 1))
print(True)
"""


@pytest.mark.parametrize(
    "form", ["path", "read-only handle", "opened anew", "opened anew, delete", "opened anew, delete and insert"]
)
def test_puts_of_another_thread_survive_statements_editing_the_table(tmp_path, form):
    script = PUTS_BESIDE_EDITS.format(dirs=IMPORT_DIRS)
    try:
        out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "t.tab"), form],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the process froze")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]


# Readers of one column beside a thread that lays other tables over the
# table's path (SELECT ... INTO), with the column at other positions and
# another row count: each read shows one of the two tables whole. A read
# that took the rows or the column's position from one and the cells from
# the other gave another column's cells or failed on rows that were gone.
def test_reads_beside_a_table_replaced_under_them_show_one_table_whole(tmp_path):
    import threading
    import time

    import numpy as np

    from vornakel.tables import makescacoldesc, maketabdesc, table, taql

    def make(path, n, order):
        start = {"A": 100, "B": 200.5, "C": 300, "D": 400.5}
        t = table(str(path), maketabdesc([makescacoldesc(c, start[c]) for c in order]), nrow=n)
        for c in order:
            t.putcol(c, (np.arange(n) + start[c]).astype(np.int32 if c in "AC" else np.float64))
        t.flush()
        return t

    path = tmp_path / "t"
    t = make(path, 10, "ABCD")
    sources = [tmp_path / "s10", tmp_path / "s20"]
    make(sources[0], 10, "ABCD").close()
    make(sources[1], 20, "CDBA").close()

    def whole(v, start, n):
        v = np.asarray(v, dtype=float)
        return any(len(v) == min(n, rows - start) and (v == np.arange(start, start + len(v)) + 400.5).all()
                   for rows in (10, 20))

    reads = {
        "getcol": lambda: whole(t.getcol("D"), 0, 99),
        "getcol rows": lambda: whole(t.getcol("D", 2, 5), 2, 5),
        "getcolnp": lambda: (t.getcolnp("D", buf := np.zeros(5), 3, 5), whole(buf, 3, 5))[1],
        "getcell": lambda: whole([t.getcell("D", 9)], 9, 1),
        "getcolslice": lambda: whole(t.getcolslice("D", [], [], startrow=1, nrow=4), 1, 4),
        "getvarcol": lambda: whole(list(t.getvarcol("D", 0, 3).values()), 0, 3),
        "subscript": lambda: whole(t["D"], 0, 99),
    }
    stop = time.monotonic() + 1.5
    wrong, errors, cycles = [], [], [0]

    def reader():
        while time.monotonic() < stop and not wrong:
            for name, read in reads.items():
                try:
                    if not read():
                        wrong.append(name)
                except Exception as e:
                    errors.append(f"{name}: {e!r}")

    def replacer():
        while time.monotonic() < stop and cycles[0] < 2000:
            taql(f"SELECT * INTO {path} FROM {sources[cycles[0] % 2]}")
            cycles[0] += 1

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=replacer)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert cycles[0] > 10
    assert not wrong and not errors, (sorted(set(wrong)), errors[:5])


def run_together(bodies):
    """Runs each function in a thread of its own, all at once, to the end."""
    import threading

    threads = [threading.Thread(target=f) for f in bodies]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


# Writers into columns A and E beside a thread that removes each column in
# turn and adds it back refilled (removecols + addcols, through the writers'
# handle and another one of the table), so that the columns keep moving
# under the writes. A write stores into the column it names or fails as
# missing (KeyError); a write that took the column's position in one step
# and stored in the next put its values into whichever column had moved
# there, or failed with the complaints of that other column.
def test_writes_beside_columns_removed_and_added_go_to_the_column_named(tmp_path):
    import threading
    import time

    import numpy as np

    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

    n = 20
    # Each column holds values of its own thousands: A 1000 + row, B 2000 + row, ...
    # A misplaced write shows as values of another column's thousands.
    columns = {"A": (1, None), "B": (2, None), "C": (3, None), "E": (5, [4]), "F": (6, [4])}

    def desc(c):
        return makearrcoldesc(c, 0, shape=columns[c][1]) if columns[c][1] else makescacoldesc(c, 0)

    def values(c):
        v = np.arange(n, dtype=np.int32) + 1000 * columns[c][0]
        return np.repeat(v[:, None], 4, axis=1) if columns[c][1] else v

    t = table(str(tmp_path / "t"), maketabdesc([desc(c) for c in columns]), nrow=n)
    for c in columns:
        t.putcol(c, values(c))
    t.flush()
    other = table(str(tmp_path / "t"), readonly=False)
    writes = [
        lambda i: t.putcell("A", i % n, 1000 + i % n),
        lambda i: t.putcol("A", values("A")[3:8], startrow=3, nrow=5),
        lambda i: t.putcol("A", {"r4": 1004}),
        lambda i: t.putcell("E", i % n, values("E")[i % n]),
        lambda i: t.putcolslice("E", values("E")[:, 1:3], [1], [2]),
        lambda i: t.putvarcol("E", {"r1": values("E")[0]}),
    ]
    done = threading.Event()
    wrong, errors, counts = [], [], [0, 0]

    def writer():
        i = 0
        while not done.is_set():
            try:
                writes[i % len(writes)](i)
                counts[1] += 1
            except KeyError as e:
                if "no such column" not in str(e):
                    errors.append(repr(e))
            except Exception as e:
                errors.append(repr(e))
            i += 1

    def churner():
        order = list(columns)
        stop = time.monotonic() + 1.5
        try:
            while time.monotonic() < stop and counts[0] < 400 and not wrong:
                h = (t, other)[counts[0] % 2]
                c = order.pop(0)
                h.removecols([c])
                h.addcols(desc(c))
                h.putcol(c, values(c))
                order.append(c)
                counts[0] += 1
                for c in h.colnames():
                    # 0: a cell of a column just added, or what a slice
                    # put read of one and wrote back.
                    v = np.asarray(h.getcol(c))
                    if ((v != 0) & (v // 1000 != columns[c][0])).any():
                        wrong.append((c, v))
        finally:
            done.set()

    run_together([writer, writer, writer, churner])
    assert not wrong and not errors, (wrong[:2], sorted(set(errors))[:5])
    assert counts[0] > 20 and counts[1] > 100, counts


# A slice put reads the cells it changes and stores them whole. Beside it a
# thread fills the column with 9, removes it and adds it back empty under
# the same name: the fresh column holds 0 but where the slice puts 1. A
# store that found its column by name alone wrote the old column's 9 from
# the cells it read into the new column (the block path for a float64
# value, the cell path for a float32 one).
@pytest.mark.parametrize("dtype", ["float64", "float32"], ids=["block", "cell"])
def test_slice_puts_beside_a_column_replaced_keep_the_old_cells_out_of_the_new(tmp_path, dtype):
    import threading
    import time

    import numpy as np

    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

    n = 500
    d = makearrcoldesc("x", 0.0, shape=[2])
    t = table(str(tmp_path / "t"), maketabdesc([makescacoldesc("k", 0), d]), nrow=n)
    done = threading.Event()
    wrong, errors, counts = [], [], [0, 0]

    def slicer():
        one = np.ones((n, 1), dtype=dtype)
        while not done.is_set():
            try:
                t.putcolslice("x", one, [0], [0])
                counts[1] += 1
                # Room for the churner, which would otherwise wait on the
                # two slicers for most of its turn.
                time.sleep(0.0002)
            except KeyError as e:
                if "no such column" not in str(e):
                    errors.append(repr(e))
            except Exception as e:
                errors.append(repr(e))

    def churner():
        nine = np.full((n, 2), 9.0)
        stop = time.monotonic() + 2.0
        try:
            while time.monotonic() < stop and counts[0] < 400 and not wrong:
                t.removecols(["x"])
                t.addcols(d)
                t.putcol("x", nine)
                t.removecols(["x"])
                t.addcols(d)
                time.sleep(0.0005)
                v = t.getcol("x")
                counts[0] += 1
                if (v[:, 1] != 0).any() or not np.isin(v[:, 0], [0, 1]).all():
                    wrong.append(v[:2].tolist())
        finally:
            done.set()

    run_together([slicer, slicer, churner])
    t.close()
    assert not wrong and not errors, (wrong[:2], sorted(set(errors))[:5])
    assert counts[0] > 20 and counts[1] > 20, counts


# A slice put reads the cells it changes and stores them whole. Beside it a
# thread removes rows near the start, so that the rows after them move up.
# Element 0 of each cell holds its row's number at the start, as column id
# does, and the slice (element 1) leaves it alone: a put that read its
# cells before a removal and stored them after wrote each into the row that
# had moved up into its place, where id no longer matches (the block path
# for an int32 value, the cell path for an int64 one).
@pytest.mark.parametrize("dtype", ["int32", "int64"], ids=["block", "cell"])
def test_slice_puts_beside_rows_removed_store_each_cell_in_its_own_row(tmp_path, dtype):
    import threading
    import time

    import numpy as np

    from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

    n = 1000
    t = table(str(tmp_path / "t"), maketabdesc([makescacoldesc("id", 0), makearrcoldesc("a", 0, shape=[4])]),
              nrow=n)
    t.putcol("id", np.arange(n, dtype=np.int32))
    cells = np.zeros((n, 4), np.int32)
    cells[:, 0] = np.arange(n)
    t.putcol("a", cells)
    t.flush()
    done = threading.Event()
    errors, puts = [], [0]

    def slicer():
        while not done.is_set():
            try:
                puts[0] += 1
                t.putcolslice("a", np.full((2, 1), puts[0], dtype), [1], [1], startrow=500, nrow=2)
            except Exception as e:
                errors.append(repr(e))

    def remover():
        try:
            for k in range(300):
                # About one removal a put, each while the slicer runs.
                while puts[0] < k and not errors:
                    time.sleep(0.0001)
                t.removerows([k % 7])
                t.flush()
        finally:
            done.set()

    run_together([slicer, remover])
    ids, firsts = t.getcol("id"), t.getcol("a")[:, 0]
    moved = [(int(r), int(ids[r]), int(firsts[r])) for r in np.flatnonzero(ids != firsts)]
    assert not moved and not errors, (moved[:5], sorted(set(errors))[:5])
    assert puts[0] > 20, puts


# Daemon threads still calling the module when the program exits: the
# interpreter ends each one as it takes the interpreter lock back, by
# unwinding its stack, and the process still exits as the program said.
DAEMONS_AT_EXIT = """
import sys, threading, time
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql

path = sys.argv[1]
cols = [makescacoldesc("ID", 0), makescacoldesc("V", 0.0), makearrcoldesc("A", 0.0, shape=[4])]
t = table(path, maketabdesc(cols), nrow=2000)
t.putcol("ID", np.arange(2000, dtype=np.int32))
t.close()

def reads():
    t = table(path)
    while True:
        t.getcol("V")
        t.getcol("A")

def writes():
    t = table(path, readonly=False)
    while True:
        t.putcol("V", np.arange(2000.0))
        t.flush()

def queries():
    while True:
        taql("SELECT ID FROM $1 WHERE V > 10", [table(path)])

def opens():
    while True:
        table(path).close()

for f in (reads, writes, queries, opens):
    for _ in range(2):
        threading.Thread(target=f, daemon=True).start()
time.sleep(0.2)
sys.exit(0)
"""


def test_daemon_threads_calling_at_exit_let_the_process_exit(tmp_path):
    script = DAEMONS_AT_EXIT.format(dirs=IMPORT_DIRS)
    procs = [subprocess.Popen([sys.executable, "-c", script, str(tmp_path / f"t{i}.tab")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(6)]
    failures = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            pytest.fail("a process froze at exit")
        if p.returncode != 0 or "terminate" in err:
            failures.append((p.returncode, err[-500:]))
    assert not failures, failures


# Children forked (as multiprocessing forks) while the parent's threads
# read, write and flush, query, open and close a table: each child opens the
# same table, or uses the handle the parent's threads use, and reads, writes
# and flushes it. A mutex some parent thread held at the fork has no owner in
# the child; a child that waits for one never ends, and is killed once the
# batch's time is up. An inherited handle that such a thread was changing is
# refused with an error that says so.
FORKS_BESIDE_THREADS = """
import multiprocessing as mp, sys, threading, time
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import makescacoldesc, maketabdesc, table, taql

path, children = sys.argv[1], int(sys.argv[2])
t = table(path, maketabdesc([makescacoldesc("ID", 0), makescacoldesc("V", 0.0)]), nrow=500)
t.putcol("ID", np.arange(500, dtype=np.int32))
t.close()
stop = False
shared = table(path, readonly=False)

def reads():
    u = table(path)
    while not stop:
        u.getcol("V")
        shared.getcol("ID")

def writes():
    u = table(path, readonly=False)
    while not stop:
        u.putcol("V", np.arange(500.0))
        u.flush()
        shared.putcell("V", 0, 1.0)
        shared.flush()

def opens():
    while not stop:
        table(path).close()

def queries():
    while not stop:
        taql("SELECT ID FROM $1 WHERE V > 3", [table(path)])

def child(i):
    if i % 2:
        try:
            assert shared.getcol("ID").tolist() == list(range(500))
            shared.putcell("V", i % 500, float(i))
            shared.flush()
        except RuntimeError as e:
            if "in use by another thread when this process was forked" not in str(e):
                raise
        return
    u = table(path, readonly=False)
    u.getcol("V")
    u.putcell("V", i % 500, float(i))
    u.flush()
    u.close()

threads = [threading.Thread(target=f) for f in (reads, writes, opens, queries) for _ in range(2)]
for th in threads:
    th.start()
fork = mp.get_context("fork")
hung, failed = 0, []
for first in range(0, children, 10):
    batch = [fork.Process(target=child, args=(i,)) for i in range(first, min(children, first + 10))]
    for p in batch:
        p.start()
        time.sleep(0.003)
    deadline = time.monotonic() + 15
    for p in batch:
        p.join(max(0.0, deadline - time.monotonic()))
        if p.is_alive():
            hung += 1
            p.kill()
            p.join()
        elif p.exitcode != 0:
            failed.append(p.exitcode)
    if hung:
        break
stop = True
for th in threads:
    th.join()
shared.close()
print(hung, failed)
"""


def run_forks(script, *args):
    """Runs a script of forks beside threads; answers what it prints."""
    try:
        out = subprocess.run([sys.executable, "-c", script.format(dirs=IMPORT_DIRS), *map(str, args)],
                             capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the parent froze")
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_children_forked_beside_busy_threads_use_the_table(tmp_path):
    assert run_forks(FORKS_BESIDE_THREADS, tmp_path / "t.tab", 100) == ["0", "[]"]


# The same with an image: the parent's threads read it whole and put planes
# into it; each child reads it and puts a plane through the object it
# inherited. A thread reading at the fork leaves the image whole.
FORKS_BESIDE_IMAGE_THREADS = """
import multiprocessing as mp, sys, threading
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.images import image

im = image(sys.argv[1], shape=(4, 32, 32))
im.putdata(np.ones((4, 32, 32), np.float32))
stop = False

def reads():
    while not stop:
        assert im.getdata().shape == (4, 32, 32)

def puts():
    while not stop:
        im.putdata(np.zeros((1, 32, 32), np.float32), blc=[1, 0, 0])

def child(i):
    try:
        assert im.getdata()[3].tolist() == np.ones((32, 32)).tolist()
        im.putdata(np.full((1, 32, 32), 2, np.float32), blc=[2, 0, 0])
    except RuntimeError as e:
        if "in use by another thread when this process was forked" not in str(e):
            raise

threads = [threading.Thread(target=f) for f in (reads, puts)]
for th in threads:
    th.start()
hung, failed = 0, []
for i in range(20):
    p = mp.get_context("fork").Process(target=child, args=(i,))
    p.start()
    p.join(15)
    if p.is_alive():
        hung += 1
        p.kill()
        p.join()
        break
    if p.exitcode != 0:
        failed.append(p.exitcode)
stop = True
for th in threads:
    th.join()
print(hung, failed)
"""


def test_children_forked_beside_busy_threads_use_the_image(tmp_path):
    assert run_forks(FORKS_BESIDE_IMAGE_THREADS, tmp_path / "im") == ["0", "[]"]


# Threads opening and closing read-only handles of a few tables: each open
# of a table whose lock file went with its last handle makes the lock file
# anew, and looks among the others for one of the same directory.
OPENS_OF_DISTINCT_TABLES = """
import sys, threading
sys.path[:0] = {dirs!r}
from vornakel.tables import makescacoldesc, maketabdesc, table
paths = [sys.argv[1] + f"/t{{i}}.tab" for i in range(16)]
for p in paths:
    table(p, maketabdesc([makescacoldesc("V", 0.0)]), nrow=2).close()
def churn(k):
    for i in range(k, k + 2000 * 5, 5):
        table(paths[i % 16], readonly=True).close()
threads = [threading.Thread(target=churn, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print("done")
"""


def test_threads_opening_and_closing_tables_in_turn(tmp_path):
    script = OPENS_OF_DISTINCT_TABLES.format(dirs=IMPORT_DIRS)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "done"), out.stderr[-500:]
