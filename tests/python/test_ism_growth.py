"""IncrementalStMan data managers as the format's own writer makes and grows
them: a data manager made without rows has the header, bucket and index
that writer gives one (so that either library can add rows to it), and
added rows store nothing of their own: they read the value stored last."""
import shutil
import stat

import numpy as np
import pytest

from conftest import SHARED
from test_table_locking import sync_record
from vornakel.tables import makescacoldesc, maketabdesc, table

EMPTY = SHARED / "fixtures" / "ism-empty"
needs_empty = pytest.mark.skipif(not EMPTY.is_dir(), reason="shared fixtures absent")

DMINFO = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {"BUCKETSIZE": 32768}}}


def empty_table(path):
    desc = maketabdesc([makescacoldesc("A", 0, valuetype="short"), makescacoldesc("B", 0.0)])
    table(str(path), desc, nrow=0, dminfo=DMINFO).close()
    return path


def editable(src, dest):
    shutil.copytree(src, dest)
    for p in [dest, *dest.iterdir()]:
        p.chmod(p.stat().st_mode | stat.S_IWUSR)
    return dest


def grow(path):
    """What the reference table went through: 3 rows added, then put."""
    t = table(str(path), readonly=False)
    t.addrows(3)
    t.putcol("A", np.array([1, 2, 3], np.int16))
    t.putcol("B", np.array([0.5, 0.5, 2.5]))
    t.close()


@needs_empty
def test_a_new_data_manager_without_rows_is_the_one_the_format_writer_makes(tmp_path):
    ours = (empty_table(tmp_path / "e.tab") / "table.f0").read_bytes()
    theirs = (EMPTY / "ism_empty.tab" / "table.f0").read_bytes()
    # Header (512 bytes), bucket 0 with each column's first value, index.
    assert len(ours) == len(theirs)
    assert ours[:512] == theirs[:512]
    assert ours[512:512 + 32768] == theirs[512:512 + 32768]
    assert ours[512 + 32768:] == theirs[512 + 32768:]
    t = table(str(tmp_path / "e.tab"))
    assert t.nrows() == 0 and t.getcol("A").tolist() == []


@needs_empty
@pytest.mark.parametrize("start", ["ours", "theirs"])
def test_rows_added_to_a_data_manager_without_rows_are_stored_as_the_format_writer_stores_them(tmp_path, start):
    path = tmp_path / "g.tab"
    if start == "ours":
        empty_table(path)
    else:
        editable(EMPTY / "ism_empty.tab", path)
    grow(path)
    want = (EMPTY / "ism_grown.tab" / "table.f0").read_bytes()
    assert (path / "table.f0").read_bytes() == want
    assert sync_record(path)[0] == 3 == sync_record(EMPTY / "ism_grown.tab")[0]
    t = table(str(path))
    assert t.getcol("A").tolist() == [1, 2, 3] and t.getcol("B").tolist() == [0.5, 0.5, 2.5]


@needs_empty
def test_the_grown_reference_table_reads_its_rows_from_the_sync_record(tmp_path):
    t = table(str(EMPTY / "ism_grown.tab"))
    assert t.nrows() == 3
    assert t.getcol("A").tolist() == [1, 2, 3] and t.getcol("B").tolist() == [0.5, 0.5, 2.5]


def ism_table(path, values):
    desc = maketabdesc([makescacoldesc("I", 0, datamanagertype="IncrementalStMan", datamanagergroup="ism"),
                        makescacoldesc("D", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ism")])
    t = table(str(path), desc, nrow=len(values))
    t.putcol("I", np.array(values, np.int32))
    t.putcol("D", np.array(values, np.float64) / 2)
    t.close()
    return path


# (stored values, rows added, puts after adding {row: I}, I as read after)
ADDED = [
    ([5, 6], 2, {}, [5, 6, 6, 6]),
    ([5, 6], 3, {3: 9}, [5, 6, 6, 9, 6]),
    ([5, 6], 2, {1: 7}, [5, 7, 6, 6]),
    # Past one bucket's rows: every new bucket starts with the last value.
    ([1] * 1000 + [4], 3000, {2500: 8}, [1] * 1000 + [4] * 1500 + [8] + [4] * 1500),
    ([], 2, {}, [0, 0]),
]


@pytest.mark.parametrize("stored, added, puts, want", ADDED)
def test_added_rows_read_the_value_stored_last(tmp_path, stored, added, puts, want):
    path = ism_table(tmp_path / "i.tab", stored)
    t = table(str(path), readonly=False)
    t.addrows(added)
    for row, value in puts.items():
        t.putcell("I", row, value)
    # Before the flush as after it, and in a fresh open.
    assert t.getcol("I").tolist() == want
    assert [t.getcell("I", r) for r in range(len(want))] == want
    t.flush()
    assert t.getcol("I").tolist() == want
    t.close()
    t = table(str(path))
    assert t.getcol("I").tolist() == want
    assert t.getcol("D").tolist()[len(stored):] == [stored[-1] / 2 if stored else 0.0] * added

