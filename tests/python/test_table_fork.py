"""A child forked (os.fork, multiprocessing's fork) from a process that has
tables open: what the child does with the handles it inherited, and what its
exit leaves of the parent's tables. Each case runs in a process of its own
with a timeout, so that a child that hangs fails the test."""
import subprocess
import sys

import pytest

from conftest import IMPORT_DIRS


def run(script, *args, timeout=60):
    try:
        out = subprocess.run([sys.executable, "-c", script.format(dirs=IMPORT_DIRS), *map(str, args)],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the processes froze")
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


# The parent has an edit pending and a query result open at the fork; the
# child ends with a normal interpreter exit once the parent has written the
# cell again and flushed.
EXIT_OF_CHILD = """
import os, sys
sys.path[:0] = {dirs!r}
import numpy as np
from vornakel.tables import makescacoldesc, maketabdesc, table, taql

path = sys.argv[1]
t = table(path, maketabdesc([makescacoldesc("V", 0.0)]), nrow=4)
t.close()
H = table(path, readonly=False)
H.putcell("V", 0, 1.0)
res = taql("SELECT V*2 AS W FROM $1", [H])
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(go_r, 1)
    sys.exit(0)
H.putcell("V", 0, 7.0)
H.flush()
os.write(go_w, b"x")
os.waitpid(pid, 0)
print(table(path).getcol("V").tolist() == [7.0, 0.0, 0.0, 0.0])
print(os.path.isdir(res.name()))
res.addrows(1)
res.putcell("W", 4, 9.0)
res.flush()
print(res.getcol("W").tolist() == [2.0, 0.0, 0.0, 0.0, 9.0])
"""


def test_exit_of_forked_child_leaves_parents_edits_and_results(tmp_path):
    # A child that only exits must not write the parent's pending edit over
    # what the parent wrote since, nor remove the parent's result directory.
    assert run(EXIT_OF_CHILD, tmp_path / "t.tab") == ["True", "True", "True"]


# In the child, a second writable opening of a table whose handle it
# inherited shares that handle's pending edits and rows, as in any process:
# both handles' edits reach the disk.
SECOND_OPENING_IN_CHILD = """
import os, sys
sys.path[:0] = {dirs!r}
from vornakel.tables import makescacoldesc, maketabdesc, table

path = sys.argv[1]
table(path, maketabdesc([makescacoldesc("V", 0.0)]), nrow=4).close()
H = table(path, readonly=False)
pid = os.fork()
if pid == 0:
    H.putcell("V", 0, 1.0)
    H.addrows(2)
    H.putcell("V", 4, 4.0)
    H2 = table(path, readonly=False)
    print(H2.getcell("V", 0), H2.nrows())
    H2.addrows(3)
    H2.putcell("V", 1, 2.0)
    H2.flush()
    H.flush()
    H.close()
    H2.close()
    print(table(path).getcol("V").tolist(), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print(status)
"""


def test_second_opening_in_forked_child_shares_inherited_handle(tmp_path):
    assert run(SECOND_OPENING_IN_CHILD, tmp_path / "t.tab") == [
        "1.0", "6", "[1.0,", "2.0,", "0.0,", "0.0,", "4.0,", "0.0,", "0.0,", "0.0,", "0.0]", "0"]


# The parent holds the write lock at the fork. The record lock stays the
# parent's: the child holds none, and its write waits for the parent's
# (permanent: taken at its first edit once the parent closes) or is refused
# (user locking without the lock), as in any other process.
LOCK_OF_PARENT = """
import os, sys, time
sys.path[:0] = {dirs!r}
from vornakel.tables import makescacoldesc, maketabdesc, table

path, mode = sys.argv[1], sys.argv[2]
table(path, maketabdesc([makescacoldesc("V", 0.0)]), nrow=4).close()
H = table(path, readonly=False, lockoptions=mode)
if mode == "user":
    H.lock(True)
pid = os.fork()
if pid == 0:
    print(H.haslock(True), flush=True)
    try:
        H.putcell("V", 0, 5.0)
        H.flush()
    except Exception as e:
        print("refused" if "write lock" in str(e) else e, flush=True)
    os._exit(0)
time.sleep(0.5)
H.putcell("V", 0, 6.0)
H.flush()
H.close()
os.waitpid(pid, 0)
print(table(path).getcol("V")[0])
"""


@pytest.mark.parametrize("mode,after", [("user", ["False", "refused", "6.0"]), ("permanent", ["False", "5.0"])])
def test_forked_child_holds_none_of_parents_write_lock(tmp_path, mode, after):
    assert run(LOCK_OF_PARENT, tmp_path / "t.tab", mode) == after


# The parent holds a box put of an image in memory (a whole plane, not yet
# in the tile file) at the fork. The child reads the image through a new
# object and through the one it inherited, and lets the latter go; the
# parent then puts another plane and closes the image.
HELD_BOX_PUTS = """
import os, sys
sys.path[:0] = {dirs!r}
import numpy as np
import vornakel.images as vi

path, shape = sys.argv[1], (4, 32, 32)
vi.image(path, shape=shape).putdata(np.zeros(shape, np.float32))
im = vi.image(path)
im.putdata(np.full((1, 32, 32), 3, np.float32), blc=[1, 0, 0])
names = sorted(n for n in os.listdir(path) if n.startswith("table."))

def files():
    return [open(os.path.join(path, n), "rb").read() for n in names]

before = files()
pid = os.fork()
if pid == 0:
    try:
        seen = vi.image(path).getdata(), im.getdata()
        del im
        os._exit(0 if all(v.shape == shape for v in seen) else 3)
    except BaseException:
        os._exit(2)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(files() == before)
im.putdata(np.full((1, 32, 32), 5, np.float32), blc=[2, 0, 0])
del im
want = np.zeros(shape, np.float32)
want[1], want[2] = 3, 5
print(np.array_equal(vi.image(path).getdata(), want))
"""


def test_forked_child_never_writes_the_box_puts_its_parent_holds(tmp_path):
    # The held plane is the parent's to write: a child that wrote it (and
    # announced it in table.lock) at its first read or its close would be a
    # second writer of the same tiles, putting back what the parent may
    # have changed since.
    assert run(HELD_BOX_PUTS, tmp_path / "held.im") == ["0", "True", "True"]
