"""Opening a table whose data-manager files are damaged or missing: the open
succeeds, a read of a column of that data manager raises the error its
files give, and the columns of the other data managers read as ever."""
import os
import threading

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

# Column -> sequence number of its data manager: A and C in StandardStMan
# (table.f0, arrays in table.f0i), B in IncrementalStMan (table.f1).
DM_OF = {"A": 0, "B": 1, "C": 0}
VALUES = {"A": [0, 1, 2], "B": [0.0, 1.5, 3.0], "C": [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]}


def make(path):
    desc = maketabdesc([
        makescacoldesc("A", 0),
        makescacoldesc("B", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ism"),
        makearrcoldesc("C", 0.0, shape=[2]),
    ])
    t = table(str(path), desc, nrow=3)
    for name, values in VALUES.items():
        t.putcol(name, np.array(values))
    t.close()
    return path


def missing(path, name):
    os.remove(path / name)
    return f"storage error: {path}/{name}: No such file or directory (os error 2)"


def truncated(path, name, size):
    os.truncate(path / name, size)


DAMAGE = [  # (id, file, damage, message of a read of its columns)
    ("ssm missing", "table.f0", lambda p: missing(p, "table.f0"), None),
    ("ssm truncated", "table.f0", lambda p: truncated(p, "table.f0", 100),
     "storage error: index says bucket 0 but the file has no such bucket"),
    ("ism missing", "table.f1", lambda p: missing(p, "table.f1"), None),
    ("ism truncated", "table.f1", lambda p: truncated(p, "table.f1", 10),
     "storage error: buffer too short: need 4 bytes at offset 8, have 10"),
]


@pytest.mark.parametrize("readonly", [True, False], ids=["readonly", "writable"])
@pytest.mark.parametrize("case", DAMAGE, ids=[c[0] for c in DAMAGE])
def test_damaged_data_manager_fails_at_first_read_of_its_columns(tmp_path, case, readonly):
    _, file, damage, message = case
    path = make(tmp_path / "t.tab")
    message = damage(path) or message
    broken = int(file[len("table.f"):])
    t = table(str(path), readonly=readonly)
    try:
        assert t.nrows() == 3
        assert t.colnames() == ["A", "B", "C"]
        for column, seq in DM_OF.items():
            if seq != broken:
                assert t.getcol(column).tolist() == VALUES[column]
                assert t.getcell(column, 1) == pytest.approx(VALUES[column][1])
                continue
            # Every read says the same, the first and any after it.
            for read in (lambda: t.getcol(column), lambda: t.getcell(column, 0), lambda: t.getcol(column)):
                with pytest.raises(RuntimeError) as err:
                    read()
                assert str(err.value) == message
    finally:
        t.close()


def test_missing_table_dat_still_fails_at_open(tmp_path):
    path = make(tmp_path / "t.tab")
    os.remove(path / "table.dat")
    for readonly in (True, False):
        with pytest.raises(Exception, match="table.dat"):
            table(str(path), readonly=readonly)
    with pytest.raises(Exception):
        table(str(tmp_path / "absent.tab"), readonly=True)


def test_first_reads_from_many_threads_share_one_reader(tmp_path):
    # Threads that reach an unopened data manager at once all read its
    # cells; none sees it half opened.
    path = make(tmp_path / "t.tab")
    for _ in range(20):
        t = table(str(path), readonly=True)
        results, failures = {}, []
        start = threading.Barrier(6)

        def read(k):
            column = "ABC"[k % 3]
            try:
                start.wait()
                results[k] = t.getcol(column).tolist()
            except Exception as e:  # pragma: no cover - reported below
                failures.append(repr(e))

        threads = [threading.Thread(target=read, args=(k,)) for k in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        t.close()
        assert failures == []
        assert results == {k: VALUES["ABC"[k % 3]] for k in range(6)}
