"""The factory's keyword arguments, and the errors of opening a table: each
names what it is about."""
import re

import pytest

from vornakel.tables import makescacoldesc, maketabdesc, table, taql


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
