"""A flush that fails: it raises, keeps every pending edit, writes nothing
half and leaves the handle usable; the other data managers' edits are not
thrown away with the failing one. The failure is a real one: the writes run
in a child process whose files may not grow past a size limit, and a cell
that needs a larger file cannot be written."""
import os
import pickle
import subprocess
import sys
import textwrap

from conftest import IMPORT_DIRS
from table_support import needs_fixtures, writable_copy

pytestmark = needs_fixtures

LIMIT = 1 << 20  # bytes a file of the child may hold

PRELUDE = f"""
import os, pickle, resource, signal, subprocess, sys
import numpy as np
from vornakel.tables import makearrcoldesc, makedminfo, maketabdesc, table
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, {LIMIT}))
out = {{}}

def on_disk(path, expr):
    # What a fresh process reads now.
    code = ("import pickle, sys\\nfrom vornakel.tables import table\\n"
            f"t = table({{path!r}}, readonly=True)\\nsys.stdout.buffer.write(pickle.dumps({{expr}}))\\n")
    return pickle.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, check=True).stdout)

def failure(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e)
    return None
"""


def run_child(body):
    """Runs the script in a child process; returns its `out` dict and stderr."""
    code = PRELUDE + textwrap.dedent(body) + "\nsys.stdout.buffer.write(pickle.dumps(out))\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*IMPORT_DIRS, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, check=False)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout), done.stderr.decode()


def test_a_failing_data_manager_leaves_the_others_written(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    before = set(os.listdir(ms))
    out, err = run_child(f"""
        ms = {str(ms)!r}
        t = table(ms)
        stored = t.getcell("DATA", 0)
        t.putcol("SCAN_NUMBER", np.full(t.nrows(), 7, np.int32))
        # A cell of a new shape needs a tile file of 2 MiB: past the limit.
        big = np.ones((512, 512), np.complex64)
        t.putcell("DATA", 0, big)
        out["failure"] = failure(t.flush)
        # The handle goes on: reads show every pending edit, queries work.
        out["pending"] = (t.getcell("DATA", 0).shape, t.getcol("SCAN_NUMBER").tolist())
        out["query"] = t.query("SCAN_NUMBER == 7").nrows()
        out["disk"] = on_disk(ms, "(t.getcol('SCAN_NUMBER').tolist(), t.getcell('DATA', 0))")
        out["stored"] = stored
        # Once the cell is replaced the flush writes it.
        t.putcell("DATA", 0, np.full((8, 2), 2j, np.complex64))
        t.flush()
        t.close()
        out["fixed"] = on_disk(ms, "(t.getcol('SCAN_NUMBER').tolist(), t.getcell('DATA', 0))")
    """)
    kind, message = out["failure"]
    assert kind == "RuntimeError" and "table.f1_TSM2" in message and "File too large" in message
    assert out["pending"] == ((512, 512), [7] * 30)
    assert out["query"] == 30
    # The other data manager's edit is on disk; the failing one wrote nothing.
    scans, cell = out["disk"]
    assert scans == [7] * 30 and (cell == out["stored"]).all()
    scans, cell = out["fixed"]
    assert scans == [7] * 30 and cell.shape == (8, 2) and (cell == 2j).all()
    # No tile file was left behind by the failed flush, and nothing was lost at exit.
    assert set(os.listdir(ms)) - before <= {"table.lock"}
    assert "were not written" not in err


def test_a_failing_rewrite_writes_nothing_and_keeps_every_edit(tmp_path):
    scalars = writable_copy("ssm_scalars.tab", tmp_path / "ssm_scalars.tab")
    files = {p: (scalars / p).read_bytes() for p in os.listdir(scalars) if p.startswith("table.") and p != "table.lock"}
    out, err = run_child(f"""
        path = {str(scalars)!r}
        t = table(path)
        t.putcell("i32", 0, 12345)
        desc = maketabdesc(makearrcoldesc("NEWT", 0.0, ndim=1, datamanagertype="TiledShapeStMan",
                                          datamanagergroup="NT"))
        t.addcols(desc, makedminfo(desc))
        t.putcell("NEWT", 1, np.ones(1 << 18))  # 2 MiB of tiles
        out["failure"] = failure(t.flush)
        out["pending"] = (t.getcell("i32", 0), t.getcell("NEWT", 1).shape, t.getcell("NEWT", 2))
        out["query"] = t.query("i32 == 12345").nrows()
        out["disk"] = on_disk(path, "(t.getcell('i32', 0), t.colnames())")
        out["files"] = {{p: open(os.path.join(path, p), "rb").read() for p in os.listdir(path)
                        if p.startswith("table.") and p != "table.lock"}}
        t.putcell("NEWT", 1, np.ones(4))
        t.close()
        out["fixed"] = on_disk(path, "(t.getcell('i32', 0), [t.getcell('NEWT', r) for r in range(t.nrows())])")
    """)
    kind, message = out["failure"]
    assert kind == "RuntimeError" and "File too large" in message
    assert out["pending"] == (12345, (1 << 18,), None)
    # The rewrite wrote nothing: the table on disk is the one it replaces,
    # byte for byte.
    i32, names = out["disk"]
    assert i32 != 12345 and "NEWT" not in names
    assert out["files"] == files
    assert out["query"] == 0
    i32, newt = out["fixed"]
    assert i32 == 12345 and newt[1].tolist() == [1.0] * 4
    assert [r for r, v in enumerate(newt) if v is not None] == [1]
    assert "were not written" not in err


def test_unlock_and_close_whose_flush_fails(tmp_path):
    # unlock gives the lock back and keeps the edits; reading statements run
    # over the table as stored while a writing one reports the failure; close
    # ends the handle, and the table opens again in the same process.
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    out, err = run_child(f"""
        from vornakel.tables import taql
        ms = {str(ms)!r}
        t = table(ms, lockoptions="user")
        t.lock()
        t.putcol("SCAN_NUMBER", np.full(t.nrows(), 7, np.int32))
        t.putcell("DATA", 0, np.ones((512, 512), np.complex64))
        out["unlock"] = failure(t.unlock)
        out["haslock"] = t.haslock()
        out["pending"] = t.getcell("DATA", 0).shape
        if not out["haslock"]:
            out["disk"] = on_disk(ms, "(t.getcell('SCAN_NUMBER', 0), t.getcell('DATA', 0).shape)")
        out["reads"] = (t.sort("ANTENNA1").nrows(), taql("SELECT ANTENNA1 FROM $1 WHERE SCAN_NUMBER = 7", [t]).nrows(),
                        taql("COUNT FROM $1", [t]).getcol("count").tolist())
        out["update"] = failure(lambda: taql("UPDATE $1 SET ANTENNA1 = 1", [t]))
        out["close"] = failure(t.close)
        again = table(ms)
        out["reopened"] = (again.getcell("SCAN_NUMBER", 0), again.getcell("DATA", 0).shape,
                           int(again.getcol("ANTENNA1").max()))
        again.close()
    """)
    for step in ("unlock", "update", "close"):
        kind, message = out[step]
        assert kind == "RuntimeError" and "File too large" in message, step
    assert out["haslock"] is False and out["pending"] == (512, 512)
    # The data manager that could be written was; DATA stays as stored.
    assert out["disk"] == (7, (8, 2))
    assert out["reads"] == (30, 30, [30])
    # The failed UPDATE changed nothing; the reopened table is the one on disk.
    assert out["reopened"][:2] == (7, (8, 2)) and out["reopened"][2] > 1
