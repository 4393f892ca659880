"""A closed table lets go of its files: no descriptor, map or lock record of
them stays in the process, however the last handle went."""
import gc
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

pytestmark = pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc")


def held_files(directory):
    """Paths in `directory` this process has open or mapped."""
    root = str(directory)
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    with open("/proc/self/maps") as maps:
        mapped = {line.split(None, 5)[-1].strip() for line in maps if root in line}
    return {p for p in fds | mapped if p.startswith(root)}


def desc():
    return maketabdesc([makescacoldesc("A", 0),
                        makearrcoldesc("D", 0.0, shape=[4], datamanagertype="TiledColumnStMan")])


def write(path):
    t = table(str(path), desc(), nrow=10)
    t.putcol("A", np.arange(10, dtype=np.int32))
    t.putcol("D", np.ones((10, 4)))
    return t


@pytest.mark.parametrize("how", ["close", "del"])
def test_a_table_whose_last_handle_went_holds_no_file(tmp_path, how):
    path = tmp_path / "t.tab"
    t = write(path)
    u = table(str(path), readonly=False)
    assert list(u.getcol("A")) == list(range(10))
    if how == "close":
        t.close()
        u.close()
    del t, u
    gc.collect()
    assert held_files(path) == set()
    v = table(str(path))
    assert v.getcol("D").sum() == 40 and v.getcell("A", 9) == 9
    v.close()
    # Deleting and making it again gives the new table, not a kept state.
    shutil.rmtree(path)
    t = table(str(path), maketabdesc([makescacoldesc("B", "")]), nrow=2)
    assert t.colnames() == ["B"] and t.nrows() == 2
    t.close()


def test_one_handle_closing_leaves_the_other_working(tmp_path):
    path = tmp_path / "t.tab"
    t = write(path)
    u = table(str(path), readonly=False)
    t.close()
    u.putcell("A", 3, 42)
    u.flush()
    assert u.getcell("A", 3) == 42
    u.close()
    assert held_files(path) == set()
    with table(str(path)) as v:
        assert v.getcell("A", 3) == 42


def test_many_tables_opened_and_closed_leave_no_descriptors(tmp_path):
    before = len(os.listdir("/proc/self/fd"))
    for i in range(200):
        p = tmp_path / f"t{i}.tab"
        write(p).close()
        with table(str(p)) as t:
            t.getcol("D")
        shutil.rmtree(p)
    # The last closed object may still hold what it opened; once it goes,
    # nothing is left.
    del t
    assert len(os.listdir("/proc/self/fd")) <= before
