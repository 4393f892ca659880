"""tableexists, tabledelete and tablecopy on real table directories."""
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import _vornakel_testing as T
from conftest import REFERENCE_TABLES
from table_support import writable_copy
from vornakel.tables import tablecopy, tabledelete, tableexists

needs_fixtures = pytest.mark.skipif(not REFERENCE_TABLES.is_dir(), reason="shared fixtures are absent")

NROW_OFFSET = 21  # the row count of a version-2 table.dat: after magic, length, "Table" and the version


def stored_nrow(table_dir):
    data = pathlib.Path(table_dir, "table.dat").read_bytes()
    return int.from_bytes(data[NROW_OFFSET : NROW_OFFSET + 4], "big")


def set_stored_nrow(table_dir, n):
    p = pathlib.Path(table_dir, "table.dat")
    data = bytearray(p.read_bytes())
    data[NROW_OFFSET : NROW_OFFSET + 4] = n.to_bytes(4, "big")
    p.write_bytes(bytes(data))


def replace_in_table_dat(table_dir, old, new):
    """Same-length edit of a stored text (keeps every AipsIO length valid)."""
    assert len(old) == len(new)
    p = pathlib.Path(table_dir, "table.dat")
    data = p.read_bytes()
    assert data.count(old) == 1
    p.write_bytes(data.replace(old, new))


def tree(root):
    """Relative path -> ("dir",) | ("file", bytes, mode) | ("link", target) | ("other",) under root."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            elif not os.path.isfile(p):
                out[rel] = ("other",)
            else:
                out[rel] = ("file", pathlib.Path(p).read_bytes(), stat.S_IMODE(os.stat(p).st_mode))
    return out


# ---------------------------------------------------------------- tableexists


def test_tableexists(tmp_path):
    table = tmp_path / "t"
    table.mkdir()
    (table / "table.dat").write_bytes(b"")
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "plain").mkdir()
    (tmp_path / "datdir").mkdir()
    (tmp_path / "datdir" / "table.dat").mkdir()
    (tmp_path / "link").symlink_to(table)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    cases = {
        table: True,
        tmp_path / "link": True,
        str(table) + "/": True,
        tmp_path / "missing": False,
        tmp_path / "file": False,
        tmp_path / "plain": False,
        tmp_path / "datdir": False,
        tmp_path / "dangling": False,
        "": False,
    }
    for path, expected in cases.items():
        assert tableexists(path) is expected, path
        assert tableexists(name=str(path)) is expected, path
    # A NUL would cut the path short: refused, not answered for another path.
    with pytest.raises(ValueError, match="contains a NUL character"):
        tableexists(str(table) + "\0")


@pytest.mark.parametrize("function", [tableexists, tabledelete])
def test_path_argument_types(function, tmp_path):
    class Fs:
        def __init__(self, value):
            self.value = value

        def __fspath__(self):
            return self.value

    with pytest.raises(TypeError, match=r"^expected a str or os.PathLike$"):
        function(5)
    with pytest.raises(TypeError, match=r"^expected a str or os.PathLike$"):
        function(None)
    with pytest.raises(TypeError):
        function(Fs(b"bytes"))
    # Text without a UTF-8 form is an error, never some other path.
    with pytest.raises(ValueError, match="not valid UTF-8"):
        function(str(tmp_path) + "/\udcff")
    with pytest.raises(ValueError, match="not valid UTF-8"):
        function(Fs("\udcff"))
    assert tableexists(Fs(str(tmp_path))) is False


# ---------------------------------------------------------------- tabledelete


def test_tabledelete_removes_trees_but_never_follows_links(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"keep")
    doomed = tmp_path / "doomed"
    (doomed / "sub" / "deeper").mkdir(parents=True)
    (doomed / "table.dat").write_bytes(b"t")
    (doomed / "sub" / "deeper" / "f").write_bytes(b"f")
    (doomed / "to_outside").symlink_to(outside)
    (doomed / "sub" / "file_link").symlink_to(outside / "keep")
    os.mkfifo(doomed / "pipe")
    assert tabledelete(pathlib.Path(doomed)) is None
    assert not os.path.lexists(doomed)
    assert (outside / "keep").read_bytes() == b"keep"

    # A link to a directory: only the link goes.
    link = tmp_path / "link"
    link.symlink_to(outside)
    tabledelete(str(link), checksubtables=True, ack=False)
    assert not os.path.lexists(link)
    assert (outside / "keep").read_bytes() == b"keep"

    # A directory that is not a table is refused, its files kept.
    with pytest.raises(RuntimeError) as e:
        tabledelete(str(outside))
    assert str(e.value) == f"cannot delete {outside}: not a table directory"
    assert (outside / "keep").read_bytes() == b"keep"

    # Nor is a directory whose table.dat is only a link to a file, as
    # DROPTABLE refuses it too.
    (outside / "table.dat").symlink_to(outside / "keep")
    with pytest.raises(RuntimeError) as e:
        tabledelete(str(outside))
    assert str(e.value) == f"cannot delete {outside}: not a table directory"
    assert (outside / "keep").read_bytes() == b"keep"


def test_tabledelete_errors(tmp_path, monkeypatch):
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    p = str(tmp_path)
    with pytest.raises(RuntimeError) as e:
        tabledelete(p + "/file")
    assert str(e.value) == f"cannot delete {p}/file: Not a directory (os error 20)"
    assert (tmp_path / "file").read_bytes() == b"x"
    for missing in (p + "/missing", p + "/dangling", ""):
        with pytest.raises(RuntimeError) as e:
            tabledelete(missing)
        assert str(e.value) == f"Table {missing} does not exist"
    with pytest.raises(ValueError, match="contains a NUL character"):
        tabledelete(p + "/file\0x")
    assert (tmp_path / "file").read_bytes() == b"x"
    assert os.path.lexists(tmp_path / "dangling")
    # "." cannot be removed by name; nothing inside it is touched first.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "table.dat").write_bytes(b"t")
    (tmp_path / "sub").mkdir()
    for name in (".", "./", "sub/..", p + "/."):
        with pytest.raises(RuntimeError, match=r"^cannot delete .*: Invalid argument \(os error 22\)$"):
            tabledelete(name)
    assert (tmp_path / "file").exists()
    # Flags are checked, in order, before the path is looked at.
    with pytest.raises(TypeError, match="checksubtables"):
        tabledelete(5, checksubtables=1, ack=1)
    with pytest.raises(TypeError, match="ack"):
        tabledelete(5, ack="yes")


# ---------------------------------------------------------------- tablecopy


@needs_fixtures
def test_tablecopy_copies_the_tree_and_updates_the_row_count(tmp_path):
    src = writable_copy("ssm_scalars.tab", tmp_path / "src")
    (src / ".hidden").write_bytes(b"h")
    (src / "other.lock").write_bytes(b"l")
    (src / "link").symlink_to(src / "table.f0")
    os.mkfifo(src / "pipe")
    os.chmod(src / "table.info", 0o640)
    before = T.core_read(str(src))
    assert before["nrows"] == 10
    # The live count sits in table.lock's sync record; table.dat lags behind.
    set_stored_nrow(src, 4)
    assert T.core_read(str(src), cells=False)["nrows"] == 10

    dst = tmp_path / "new" / "parents" / "copy"
    assert tablecopy(str(src), dst) is None
    assert stored_nrow(dst) == 10
    assert repr(T.core_read(str(dst))) == repr(before)

    expected = {
        k: v
        for k, v in tree(src).items()
        if not k.endswith(".lock") and k not in (".hidden", "link", "pipe", "table.dat")
    }
    got = tree(dst)
    got_dat = got.pop("table.dat")
    assert got == expected
    assert got["table.info"][2] == 0o640
    assert got_dat[1][NROW_OFFSET + 4 :] == (src / "table.dat").read_bytes()[NROW_OFFSET + 4 :]


@needs_fixtures
def test_tablecopy_ignored_arguments_change_nothing(tmp_path):
    src = REFERENCE_TABLES / "ssm_scalars.tab"
    tablecopy(src, tmp_path / "a")
    tablecopy(src, tmp_path / "b", valuecopy=True, _endian="big", _memorytable=True, _copynorows=True)
    assert tree(tmp_path / "a") == tree(tmp_path / "b")
    with pytest.raises(TypeError, match="dminfo must be a dict"):
        tablecopy(src, tmp_path / "c", dminfo=[1])
    assert not os.path.lexists(tmp_path / "c")  # a failed copy leaves nothing behind


@needs_fixtures
def test_tablecopy_deep_copies_referenced_siblings_only_inside_the_new_parent(tmp_path):
    here = tmp_path / "here"
    src = writable_copy("ssm_scalars.tab", here / "src")
    # Point the table keyword SUB at a directory beside the table.
    replace_in_table_dat(src, b"././SUB", b"./SIBLI")
    writable_copy("ssm_scalars.tab", here / "SIBLI")

    tablecopy(src, tmp_path / "shallow" / "t")
    assert not (tmp_path / "shallow" / "SIBLI").exists()
    assert (tmp_path / "shallow" / "t" / "SUB" / "table.dat").exists()  # inside the tree: always copied

    tablecopy(src, tmp_path / "deep" / "t", deep=True)
    assert repr(T.core_read(str(tmp_path / "deep" / "SIBLI"))) == repr(T.core_read(str(here / "SIBLI")))
    assert sorted(os.listdir(tmp_path / "deep" / "SIBLI")) == sorted(set(os.listdir(here / "SIBLI")) - {"table.lock"})
    # The sibling's own subtable SUB ("././SUB") lies inside it and came with its tree.
    assert not (tmp_path / "deep" / "SUB").exists()

    # Within one directory a relative reference points at the same place.
    tablecopy(src, here / "t2", deep=True)
    assert sorted(os.listdir(here)) == ["SIBLI", "src", "t2"]

    # An existing directory where the subtable would go is never written into.
    (tmp_path / "busy").mkdir()
    (tmp_path / "busy" / "SIBLI").mkdir()
    (tmp_path / "busy" / "SIBLI" / "table.dat").write_bytes(b"mine")
    with pytest.raises(RuntimeError) as e:
        tablecopy(src, tmp_path / "busy" / "t", deep=True)
    assert str(e.value) == f"Table {tmp_path}/busy/SIBLI already exists"
    assert (tmp_path / "busy" / "SIBLI" / "table.dat").read_bytes() == b"mine"
    assert not os.path.lexists(tmp_path / "busy" / "t")  # the failed copy is removed, what was there stays

    # A copy that fails after its subtables were made removes them too.
    with pytest.raises(RuntimeError, match="nope"):
        tablecopy(src, tmp_path / "failed" / "t", deep=True,
                  dminfo={"*1": {"TYPE": "StandardStMan", "NAME": "x", "COLUMNS": ["nope"]}})
    assert os.listdir(tmp_path / "failed") == []


@needs_fixtures
def test_tablecopy_deep_never_writes_outside_the_new_parent(tmp_path):
    src = writable_copy("ssm_scalars.tab", tmp_path / "a" / "src")
    replace_in_table_dat(src, b"././SUB", b"../ESCA")
    writable_copy("ssm_scalars.tab", tmp_path / "ESCA")
    (tmp_path / "b").mkdir()
    tablecopy(src, tmp_path / "b" / "c" / "t", deep=True)
    assert sorted(os.listdir(tmp_path)) == ["ESCA", "a", "b"]
    assert sorted(os.listdir(tmp_path / "b")) == ["c"]
    assert sorted(os.listdir(tmp_path / "b" / "c")) == ["t"]


@needs_fixtures
def test_tablecopy_skips_a_sibling_named_like_an_inner_subtable(tmp_path):
    # "././SUB" is the SUB inside the table, not a directory SUB beside it.
    src = writable_copy("ssm_scalars.tab", tmp_path / "a" / "src")
    (tmp_path / "a" / "SUB").mkdir()
    (tmp_path / "a" / "SUB" / "unrelated").write_bytes(b"u")
    tablecopy(src, tmp_path / "b" / "t", deep=True)
    assert sorted(os.listdir(tmp_path / "b")) == ["t"]


def test_tablecopy_errors(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"f")  # no table.dat needed
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "taken").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "srclink").symlink_to(src)
    p = str(tmp_path)
    cases = [
        ((p + "/missing", p + "/t"), RuntimeError, f"Table {p}/missing does not exist"),
        ((p + "/file", p + "/t"), RuntimeError, f"Table {p}/file does not exist"),
        ((p + "/src\0", p + "/t"), ValueError, f'path "{p}/src\\0" contains a NUL character'),
        ((p + "/src", p + "/t\0"), ValueError, f'path "{p}/t\\0" contains a NUL character'),
        ((p + "/src", p + "/taken"), RuntimeError, f"Table {p}/taken already exists"),
        ((p + "/src", p + "/file"), RuntimeError, f"Table {p}/file already exists"),
        ((p + "/src", p + "/src/inner"), RuntimeError, f"cannot copy {p}/src into {p}/src/inner, which lies inside it"),
        (
            (p + "/src", p + "/srclink/x/inner"),
            RuntimeError,
            f"cannot copy {p}/src into {p}/srclink/x/inner, which lies inside it",
        ),
        ((p + "/src", p + "/dangling"), RuntimeError, f'cannot create "{p}/dangling": File exists (os error 17)'),
        ((p + "/src", p + "/file/t"), RuntimeError, None),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as e:
            tablecopy(*args)
        if message is not None:
            assert str(e.value) == message, args
    assert sorted(os.listdir(src)) == ["f"]
    assert not (tmp_path / "nowhere").exists()
    assert not (tmp_path / "t").exists()
    # Flags and _endian are checked, in order, before the paths.
    for kwargs, name in (
        ({"deep": 1}, "deep"),
        ({"valuecopy": "x"}, "valuecopy"),
        ({"_endian": 5}, "_endian"),
        ({"_memorytable": None}, "_memorytable"),
        ({"_copynorows": 0}, "_copynorows"),
    ):
        with pytest.raises(TypeError, match=name):
            tablecopy(1, 2, **kwargs)


def test_tablecopy_never_replaces_and_keeps_odd_names(tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_bytes(b"1")
    os.mkdir(os.fsencode(src) + b"/bad\xffname")
    tablecopy(src, tmp_path / "dst")
    assert (tmp_path / "dst" / "d" / "f").read_bytes() == b"1"
    assert (tmp_path / "dst" / "bad\ufffdname").is_dir()


@needs_fixtures
def test_tablecopy_with_dminfo_relays_the_copy(tmp_path):
    src = REFERENCE_TABLES / "ssm_scalars.tab"
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "moved", "SPEC": {}, "COLUMNS": ["i32"]}}
    tablecopy(src, tmp_path / "t", dminfo=dminfo)
    before, after = T.core_read(str(src)), T.core_read(str(tmp_path / "t"))
    assert after["types"]["i32"] == ("Int", False, "IncrementalStMan")
    assert after["types"]["f64"] == ("double", False, "StandardStMan")
    assert repr(after["columns"]) == repr(before["columns"])

    bad = {"*1": {"TYPE": "IncrementalStMan", "NAME": "x", "SPEC": {}, "COLUMNS": ["nope"]}}
    with pytest.raises(RuntimeError) as e:
        tablecopy(src, tmp_path / "u", dminfo=bad)
    assert str(e.value) == (
        f"tablecopy: applying dminfo to {tmp_path}/u: storage error: "
        'dminfo names column "nope", which is not among the columns being created'
    )
    assert not os.path.lexists(tmp_path / "u")  # a failed copy leaves nothing behind


def test_trees_deeper_than_the_walk_bound_are_refused(tmp_path):
    src = tmp_path / "src"
    deep = os.path.join(os.fsencode(src), b"\xff", *([b"d"] * 257))
    os.makedirs(deep)
    with pytest.raises(RuntimeError) as e:
        tablecopy(src, tmp_path / "dst")
    message = str(e.value)
    assert message.startswith(f'cannot read "{src}/\\xFF/d/d/')
    assert message.endswith('": directory tree deeper than 256 levels')
    (src / "table.dat").write_bytes(b"t")
    with pytest.raises(RuntimeError) as e:
        tabledelete(src)
    assert str(e.value) == f"cannot delete {src}: directory tree deeper than 256 levels"


def big_table(path, rows):
    """A table of one Double column whose data file spans several MiB."""
    from vornakel.tables import makescacoldesc, maketabdesc, table

    t = table(str(path), maketabdesc([makescacoldesc("x", 0.0)]), nrow=rows, ack=False)
    t.putcol("x", np.arange(rows, dtype=np.float64))
    t.close()


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no tmpfs at /dev/shm")
def test_tablecopy_between_filesystems_copies_every_byte(tmp_path):
    # The kernel copies within one filesystem only; across two the bytes go through a buffer.
    src = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm")) / "src"
    try:
        big_table(src, 600_000)
        if os.stat(src).st_dev == os.stat(tmp_path).st_dev:
            pytest.skip("/dev/shm is on the filesystem of the test's directory")
        tablecopy(src, tmp_path / "dst")
        assert {k: v for k, v in tree(tmp_path / "dst").items()} == {
            k: v for k, v in tree(src).items() if not k.endswith(".lock")}
    finally:
        shutil.rmtree(src.parent)


def test_failed_tablecopy_removes_only_what_it_made(tmp_path):
    big_table(tmp_path / "src", 100_000)
    parent = tmp_path / "parent"
    parent.mkdir()
    (parent / "mine").write_bytes(b"kept")
    # A file size limit stops the copy in the middle of the data file.
    code = (
        "import resource, signal, sys\n"
        "from vornakel.tables import tablecopy\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
        "try:\n"
        f"    tablecopy({str(tmp_path / 'src')!r}, {str(parent / 't')!r})\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert re.fullmatch(f'cannot copy to "{parent}/t/table\\.f0": File too large \\(os error 27\\)\n', out.stdout)
    assert sorted(os.listdir(parent)) == ["mine"] and (parent / "mine").read_bytes() == b"kept"
