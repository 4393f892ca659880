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
