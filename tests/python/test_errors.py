"""Errors as a program ported from python-casacore meets them: the errors
python-casacore raises as RuntimeError are also RuntimeErrors here, an error
of a cell value names its column, row, value and what the column holds, and an
open refused for want of write permission says how to open for reading."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import vornakel
import vornakel.tables as vt

# Each class, the type vornakel documents for it, and calls that raise it.
CLASSES = [
    (vt.NoSuchColumnError, KeyError, [
        lambda t, ro: t.getcol("CORRECTED_DATA"),
        lambda t, ro: t.putcell("NOPE", 0, 1),
        lambda t, ro: ro.getcoldesc("NOPE"),
        lambda t, ro: t["NOPE"],
        lambda t, ro: t.addcols(vt.maketabdesc([vt.makescacoldesc("Z", 0)]),
                                dminfo={"*1": {"TYPE": "StandardStMan", "COLUMNS": ["NOPE"]}}),
    ]),
    (vt.RowOutOfRangeError, ValueError, [
        lambda t, ro: t.getcell("A", 3),
        lambda t, ro: ro.getcell("A", -1),
        lambda t, ro: t.putcell("A", 3, 1),
        lambda t, ro: ro.getcol("A", 2, 5),
        lambda t, ro: t.putcol("A", np.arange(5)),
        lambda t, ro: t.removerows([7]),
        lambda t, ro: t.putvarcol("A", {"r9": 1}),
    ]),
    (vt.TableNotWritableError, ValueError, [
        lambda t, ro: ro.putcell("A", 0, 1),
        lambda t, ro: ro.addrows(1),
        lambda t, ro: t.query("A >= 0").putcol("A", np.arange(3)),
    ]),
    (vt.TableClosedError, ValueError, [
        lambda t, ro: (ro.close(), ro.getcol("A")),
        lambda t, ro: (ro.close(), ro.nrows()),
    ]),
]


@pytest.fixture
def tables(tmp_path):
    desc = vt.maketabdesc([vt.makescacoldesc("A", 0), vt.makescacoldesc("H", 0, valuetype="short"),
                           vt.makearrcoldesc("DATA", 0.0, shape=[2]), vt.makearrcoldesc("V", 0.0),
                           vt.makearrcoldesc("FLAG", False, ndim=2), vt.makescacoldesc("S", "")])
    t = vt.table(str(tmp_path / "t"), desc, nrow=3)
    t.flush()
    return t, vt.table(str(tmp_path / "t"), readonly=True)


@pytest.mark.parametrize("cls,documented,calls", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_error_classes_are_caught_as_runtime_errors_and_as_documented(tables, cls, documented, calls):
    assert issubclass(cls, documented) and issubclass(cls, RuntimeError)
    assert cls.__module__ == "vornakel.tables" and getattr(vt, cls.__name__) is cls and cls.__name__ in vt.__all__
    for call in calls:
        for caught in (documented, RuntimeError):
            t, ro = tables[0], vt.table(tables[0].name(), readonly=True)
            try:
                call(t, ro)
            except caught as e:
                assert type(e) is cls
            else:
                pytest.fail(f"{cls.__name__} not raised")


def test_a_python_casacore_fallback_keeps_working(tables):
    t, _ = tables
    try:
        data = t.getcol("CORRECTED_DATA")
    except RuntimeError:
        data = t.getcol("DATA")
    assert data.shape == (3, 2)


# call -> exception type, and the words its message must hold.
TEXTS = [
    (lambda t: t.putcell("DATA", 0, 1.5), TypeError,
     ["putcell", "float 1.5", "row 0", "column DATA", "double arrays of shape [2]"]),
    (lambda t: t.putcell("DATA", 1, [1, 2, 3]), ValueError,
     ["putcell", "list [1, 2, 3]", "row 1", "column DATA", "double arrays of shape [2]", "shape [3]"]),
    (lambda t: t.putcell("V", 2, "x"), TypeError, ["putcell", "str 'x'", "row 2", "column V", "double arrays"]),
    (lambda t: t.putcell("A", 0, "x"), TypeError, ["str 'x'", "row 0", "column A", "int scalars", "type string"]),
    (lambda t: t.putcell("S", 1, 3), TypeError, ["int 3", "row 1", "column S", "string scalars", "type int"]),
    (lambda t: t.putcell("H", 0, 70000), OverflowError, ["int 70000", "row 0", "column H", "short scalars"]),
    (lambda t: t.putcol("DATA", 1.5), TypeError, ["putcol", "float 1.5", "column DATA", "double arrays"]),
    (lambda t: t.putcol("DATA", np.zeros((3, 3))), ValueError,
     ["putcol", "array of dtype float64 with shape [3, 3]", "rows 0 to 2", "column DATA", "shape [2]", "row 0"]),
    (lambda t: t.putcol("A", ["1", 2, 3], startrow=0), TypeError,
     ["list ['1', 2, 3]", "rows 0 to 2", "column A", "int scalars", "row 0", "type string"]),
    (lambda t: t.putvarcol("DATA", {"r1": [1.0, 2.0], "r2": [1.0]}), ValueError,
     ["putvarcol", "column DATA", "row 1", "shape [1]"]),
    # A cell of other axes than the column's would read back as no array at all.
    (lambda t: t.putcol("FLAG", [True] * 3), ValueError,
     ["putcol", "list [True, True, True]", "rows 0 to 2", "column FLAG", "boolean arrays of 2 axes", "shape []"]),
    (lambda t: t.putcell("FLAG", 1, [True, False]), ValueError, ["putcell", "row 1", "column FLAG", "shape [2]"]),
    (lambda t: t.putcolslice("A", np.zeros((3, 1)), [0], [0]), TypeError,
     ["putcolslice", "rows 0 to 2", "column A", "int scalars", "array column"]),
    (lambda t: t.getcell("A", -1), vt.RowOutOfRangeError, ["row -1", "3 rows"]),
    (lambda t: t.getcellslice("DATA", 5, [0], [0]), vt.RowOutOfRangeError, ["row 5", "3 rows"]),
    (lambda t: t[2**70], vt.RowOutOfRangeError, [f"row {2**70}", "3 rows"]),
    (lambda t: t.putcol("A", np.arange(5)), vt.RowOutOfRangeError, ["5 rows from row 0", "3 rows"]),
]


@pytest.mark.parametrize("call,exc,words", TEXTS)
def test_error_texts(tables, call, exc, words):
    t, _ = tables
    before = {c: t.getvarcol(c) for c in t.colnames()}
    with pytest.raises(exc) as info:
        call(t)
    assert type(info.value) is exc or exc is vt.RowOutOfRangeError
    message = str(info.value)
    assert [w for w in words if w not in message] == [], message
    # A refused write stores nothing.
    assert {c: t.getvarcol(c) for c in t.colnames()}.keys() == before.keys()
    for c, cells in before.items():
        after = t.getvarcol(c)
        assert all(np.array_equal(after[k], v) for k, v in cells.items()), c


def unprivileged_user():
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("needs root to drop to an unprivileged user")
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody")


def test_a_table_that_cannot_be_written_names_readonly(tmp_path):
    user = unprivileged_user()
    # A directory the child can enter and read but not write, holding the
    # table and a copy of the module (the build may lie where it cannot read).
    place = tempfile.mkdtemp(prefix="vornakel-perm-")
    try:
        os.chmod(place, 0o755)
        shutil.copy(vornakel.__file__, place)
        path = os.path.join(place, "archive.tab")
        vt.table(path, vt.maketabdesc([vt.makescacoldesc("A", 0)]), nrow=2).close()
        code = textwrap.dedent(f"""
            import os, sys
            os.setgroups([])
            os.setgid({user.pw_gid})
            os.setuid({user.pw_uid})
            sys.path.insert(0, {place!r})
            import vornakel.tables as vt
            try:
                vt.table({path!r})
            except RuntimeError as e:
                print("refused:", e)
            print("read:", vt.table({path!r}, readonly=True).getcol("A").tolist())
            try:
                vt.table({path + "-missing"!r})
            except RuntimeError as e:
                print("missing:", e)
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=place)
        assert out.returncode == 0, out.stderr
        refused, read, missing = out.stdout.splitlines()
        assert refused.startswith(f"refused: {path}: Permission denied (os error 13)")
        assert "opens a table writable unless it is given readonly=True" in refused
        assert "readonly=True to open it for reading" in refused
        assert read == "read: [0, 0]"
        # Other failures to open say nothing of it.
        assert missing.startswith("missing: ") and "readonly" not in missing
    finally:
        shutil.rmtree(place)


def test_table_failures_are_runtime_errors_naming_their_cause(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    desc = vt.maketabdesc([vt.makescacoldesc("A", 0)])
    t = vt.table(str(tmp_path / "t"), desc, nrow=1)
    under_a_file = tmp_path / "file"
    cases = [
        (lambda: vt.tabledelete(str(tmp_path / "missing")), f"Table {tmp_path}/missing does not exist"),
        (lambda: vt.tablecopy(str(tmp_path / "missing"), str(tmp_path / "c")), f"Table {tmp_path}/missing does not exist"),
        (lambda: t.addcols(desc), "addcols: column A already exists"),
        # A directory that cannot be made says why, not that it is missing.
        (lambda: vt.table(str(under_a_file / "new.tab"), desc), f"{under_a_file}/new.tab: Not a directory (os error 20)"),
        (lambda: vt.default_ms(str(under_a_file / "new.ms")), f"{under_a_file}/new.ms: Not a directory (os error 20)"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value) == message
    assert t.colnames() == ["A"] and sorted(os.listdir(tmp_path)) == ["file", "t"]


def test_a_table_made_where_it_may_not_be_written_names_the_permission():
    user = unprivileged_user()
    place = tempfile.mkdtemp(prefix="vornakel-perm-")
    try:
        os.chmod(place, 0o755)
        shutil.copy(vornakel.__file__, place)
        code = textwrap.dedent(f"""
            import os, sys
            os.setgroups([])
            os.setgid({user.pw_gid})
            os.setuid({user.pw_uid})
            sys.path.insert(0, {place!r})
            import vornakel.tables as vt
            for call in (lambda: vt.table({place + "/new.tab"!r}, vt.maketabdesc([vt.makescacoldesc("A", 0)])),
                         lambda: vt.default_ms({place + "/new.ms"!r})):
                try:
                    call()
                except RuntimeError as e:
                    print(type(e).__name__, e)
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=place)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [f"RuntimeError {place}/new.tab: Permission denied (os error 13)",
                                           f"RuntimeError {place}/new.ms: Permission denied (os error 13)"]
        assert sorted(os.listdir(place)) == [os.path.basename(vornakel.__file__)]
    finally:
        shutil.rmtree(place)
