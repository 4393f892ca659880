"""The factory's keyword arguments, and the errors of opening a table: each
names what it is about."""
import os
import re

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table, taql
from table_support import needs_fixtures, writable_copy


def exact(text):
    return "^" + re.escape(text) + "$"


def small_table(path):
    table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=1).close()
    return path


def test_python_casacore_keywords_are_taken_and_others_refused(tmp_path):
    path = small_table(tmp_path / "t.tab")
    # python-casacore's own keywords that change nothing here.
    t = table(str(path), readonly=True, ack=False, memorytable=False, concatsubtables=[], endian="big",
              _columnnames=[], _datatypes=[], _oper=0, _delete=False)
    assert not t.iswritable()
    t.close()
    refused = [
        ("readOnly", "table() got an unexpected keyword argument 'readOnly' (did you mean 'readonly'?)"),
        ("lockOptions", "table() got an unexpected keyword argument 'lockOptions' (did you mean 'lockoptions'?)"),
        ("read_only", "table() got an unexpected keyword argument 'read_only'"),
        ("_ack_", "table() got an unexpected keyword argument '_ack_'"),
    ]
    for keyword, message in refused:
        with pytest.raises(TypeError, match=exact(message)):
            table(str(path), **{keyword: True})
    # Refused before anything is opened or made.
    with pytest.raises(TypeError, match="readOnly"):
        table(str(tmp_path / "new.tab"), maketabdesc([makescacoldesc("x", 0)]), readOnly=True)
    assert not (tmp_path / "new.tab").exists()


def test_open_errors_name_the_table(tmp_path, monkeypatch):
    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_text("")
    (tmp_path / "dat").mkdir()
    (tmp_path / "dat" / "table.dat").mkdir()
    (tmp_path / "garbled").mkdir()
    (tmp_path / "garbled" / "table.dat").write_bytes(b"garbage\n")
    cases = [
        ("missing", "No such file or directory (os error 2)"),
        ("file", "Not a directory (os error 20)"),
        ("empty", "table.dat: No such file or directory (os error 2)"),
        ("dat", "table.dat: Is a directory (os error 21)"),
        ("garbled", "table.dat: bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x67617262"),
    ]
    monkeypatch.chdir(tmp_path)
    for name, reason in cases:
        for readonly in (True, False):
            # A relative name is reported as the absolute path it stands for.
            with pytest.raises(RuntimeError, match=exact(f"cannot open table {tmp_path / name}: {reason}")):
                table(name, readonly=readonly)
        # A query names the table once, as the open did.
        with pytest.raises(RuntimeError, match=exact(f"TaQL error: cannot open table {tmp_path / name}: {reason}")):
            taql(f"SELECT * FROM {name}")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dat", "empty", "file", "garbled"]


def tree_bytes(path):
    """Every file below `path` (lock files aside) with its bytes."""
    return {p.relative_to(path): p.read_bytes() for p in sorted(path.rglob("*"))
            if p.is_file() and p.name != "table.lock"}


@needs_fixtures
def test_memorytable_never_writes_at_its_name(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    before = tree_bytes(ms)
    desc = maketabdesc([makescacoldesc("a", 0), makearrcoldesc("v", 0.0, ndim=1)])
    t = table(str(ms), desc, nrow=3, memorytable=True)
    where = t.name()
    # It reads, writes, flushes and is queried as any table.
    assert t.nrows() == 3 and t.colnames() == ["a", "v"] and t.iswritable()
    t.putcol("a", np.arange(3, dtype=np.int32))
    t.putcell("v", 1, np.array([1.5, 2.5]))
    t.addrows(1)
    t.flush()
    assert t.getcol("a").tolist() == [0, 1, 2, 0] and t.getcell("v", 1).tolist() == [1.5, 2.5]
    assert t.getcell("v", 0) is None
    assert t.query("a > 0").getcol("a").tolist() == [1, 2]
    assert taql("SELECT a FROM $1 WHERE a == 2", [t]).nrows() == 1
    # The MeasurementSet at that name is as it was, subtables and all.
    assert tree_bytes(ms) == before
    assert os.path.isdir(where) and not os.path.samefile(where, ms)
    t.close()
    assert not os.path.exists(where)
    # Without a description the keyword changes nothing: the table opens.
    assert table(str(ms), memorytable=True).nrows() == 30
