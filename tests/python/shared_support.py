"""Helpers of the tests of tables shared between processes, importable by the
other processes of a test as well: the cells of appended rows, the stand-in
for another program that keeps its descriptors on a table's files, and a
reader in a fresh process."""
import os
import pickle
import queue
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

HERE = str(Path(__file__).resolve().parent)


def cell(t, column, row):
    """The cell, or None where it is undefined."""
    try:
        return t.getcell(column, row)
    except RuntimeError:
        return None


def varied(value, tag):
    """A value of the same type and shape as `value` that differs per tag;
    texts grow past the 8 bytes a cell holds itself."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value) != bool(tag % 2)
    if isinstance(value, str):
        return f"{value}|appended row {tag}"
    if isinstance(value, (int, np.integer)):
        return value ^ (tag & 0x3F)
    if isinstance(value, (float, complex, np.floating, np.complexfloating)):
        return value + tag
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "b":
            return value ^ bool(tag % 2)
        if value.dtype.kind in "iu":
            return value ^ np.array(tag & 0x3F, value.dtype)
        if value.dtype.kind in "fc":
            return value + np.array(tag, value.dtype)
        if value.dtype.kind in "US":
            return np.char.add(value, f"|{tag}")
    if isinstance(value, list):
        return [varied(v, tag) for v in value]
    return value


def expected_row(originals, row):
    """The cells rows past the original ones get: row g holds row g mod n of
    the original table, varied by g."""
    n = len(next(iter(originals.values())))
    return {c: (None if cells[row % n] is None else varied(cells[row % n], row)) for c, cells in originals.items()}


def append_rows(t, original_rows, count):
    """Adds `count` rows and puts the cells expected_row gives them, taking
    the original cells from the table itself; returns the first new row."""
    start = t.nrows()
    t.addrows(count)
    for row in range(start, start + count):
        for c in t.colnames():
            v = cell(t, c, row % original_rows)
            if v is not None:
                t.putcell(c, row, varied(v, row))
    return start


def same_cell(got, want):
    if want is None or got is None:
        return got is None and want is None
    if isinstance(want, np.ndarray):
        return (isinstance(got, np.ndarray) and got.shape == want.shape and got.dtype == want.dtype
                and np.array_equal(got, want, equal_nan=want.dtype.kind in "fc"))
    if isinstance(want, float) and want != want:
        return isinstance(got, float) and got != got
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(same_cell, got, want))
    return type(got) is type(want) and got == want


def table_files(path):
    """The table's own files, table.lock left out."""
    return sorted(str(p) for p in Path(path).iterdir() if p.name.startswith("table.") and p.name != "table.lock")


def inodes(path):
    return {Path(p).name: os.stat(p).st_ino for p in table_files(path)}


class Holder:
    """Another process that opened the files of a table once and goes on
    reading and writing through those descriptors, as casacore does (the
    preloaded vornakel_pinned_files library answers its later opens of those
    paths with them), and has the table open with user locking; it runs one
    expression at a time."""

    SERVER = (
        "import sys\n"
        "sys.path[:0] = {dirs!r}\n"
        "import numpy as np\n"
        "from vornakel.tables import table\n"
        "from shared_support import append_rows, cell\n"
        "t = table({path!r}, readonly=False, lockoptions='user')\n"
        "print('ready', flush=True)\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        print('ok', repr(eval(line)), flush=True)\n"
        "    except Exception as e:\n"
        "        print('err', type(e).__name__, str(e).replace(chr(10), ' '), flush=True)\n"
    )

    def __init__(self, path, import_dirs, preload):
        code = self.SERVER.format(dirs=list(import_dirs) + [HERE], path=str(path))
        env = dict(os.environ, LD_PRELOAD=str(preload), VORNAKEL_PINNED_FILES="\n".join(table_files(path)))
        self.p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self._next(60)
        if ready != "ready":
            self.close()
            raise RuntimeError(f"the holding process did not start: {ready}")
        # Its descriptors are there, on the table's files.
        self.fds = self.run("sorted(__import__('os').listdir('/proc/self/fd'))")

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def run(self, expression, timeout=60):
        self.p.stdin.write(expression + "\n")
        self.p.stdin.flush()
        return self._next(timeout)

    def close(self):
        self.p.kill()
        self.p.wait()


READER = (
    "import pickle, sys\n"
    "sys.path[:0] = {dirs!r}\n"
    "from vornakel.tables import table\n"
    "from shared_support import cell\n"
    "t = table({path!r}, readonly=True)\n"
    "cells = {{c: [cell(t, c, r) for r in range(t.nrows())] for c in t.colnames()}}\n"
    "sys.stdout.buffer.write(pickle.dumps(cells))\n"
)


def read_in_fresh_process(path, import_dirs):
    """Every cell of the table as a process that opens it now reads it."""
    code = READER.format(dirs=list(import_dirs) + [HERE], path=str(path))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True)
    return pickle.loads(out.stdout)
