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


# ---------------------------------------------------------------- the sync record of table.lock
#
# Record locks belong to the process, and closing any descriptor of
# table.lock drops every one the process holds on it: a process that has the
# table open never opens the file itself. Its bytes are read and written by a
# short-lived process of their own.

SYNC_AT = 260

LOCK_FILE_IO = (
    "import os, sys\n"
    "path, at = sys.argv[1], int(sys.argv[2])\n"
    "fd = os.open(path, os.O_RDWR)\n"
    "if len(sys.argv) > 3:\n"
    "    os.pwrite(fd, bytes.fromhex(sys.argv[3]), at)\n"
    "    os.fsync(fd)\n"
    "else:\n"
    "    sys.stdout.write(os.pread(fd, 1 << 20, at).hex())\n"
    "os.close(fd)\n"
)


def _lock_file_io(path, *write):
    out = subprocess.run([sys.executable, "-c", LOCK_FILE_IO, str(Path(path) / "table.lock"), str(SYNC_AT), *write],
                         check=True, capture_output=True, text=True)
    return bytes.fromhex(out.stdout)


def decode_sync(record):
    """The fields of a sync record (the bytes from its length word on) as
    the observations name them; None without one."""
    import struct
    if len(record) < 4:
        return None
    (length,) = struct.unpack(">I", record[:4])
    b = record[4:4 + length]
    if length == 0 or len(b) < length:
        return None
    magic, _, name_len = struct.unpack(">III", b[:12])
    assert magic == 0xBEBEBEBE and b[12:12 + name_len] == b"sync", b.hex()
    at = 12 + name_len
    (version,) = struct.unpack(">I", b[at:at + 4])
    at += 4
    if version == 1:
        (rows,) = struct.unpack(">I", b[at:at + 4])
        at += 4
    else:
        (rows,) = struct.unpack(">Q", b[at:at + 8])
        at += 8
    columns, modify = struct.unpack(">iI", b[at:at + 8])
    at += 8
    out = {"rows": rows, "columns": columns, "modify": modify, "table_change": 0, "dm_changes": []}
    if columns >= 0:
        (out["table_change"],) = struct.unpack(">I", b[at:at + 4])
        at += 4
        _, block_len = struct.unpack(">II", b[at:at + 8])
        at += 8 + block_len + 4
        (n,) = struct.unpack(">I", b[at:at + 4])
        out["dm_changes"] = list(struct.unpack(f">{n}I", b[at + 4:at + 4 + 4 * n]))
    return out


def encode_sync(s):
    """The bytes of a sync record with its length word, as table.lock holds them."""
    import struct

    def obj(name, version, body):
        inner = struct.pack(">I", len(name)) + name + struct.pack(">I", version) + body
        return struct.pack(">I", len(inner) + 4) + inner

    wide = s["rows"] >= 1 << 32
    body = struct.pack(">Q" if wide else ">I", s["rows"]) + struct.pack(">iI", s["columns"], s["modify"])
    if s["columns"] >= 0:
        counters = s["dm_changes"]
        body += struct.pack(">I", s["table_change"]) + obj(
            b"Block", 1, struct.pack(f">I{len(counters)}I", len(counters), *counters))
    record = struct.pack(">I", 0xBEBEBEBE) + obj(b"sync", 2 if wide else 1, body)
    return struct.pack(">I", len(record)) + record


def read_sync(path):
    return decode_sync(_lock_file_io(path))


def write_sync(path, s):
    _lock_file_io(path, encode_sync(s).hex())


def _be32(n):
    return (n & 0xFFFFFFFF).to_bytes(4, "big")


def data_manager_files(path):
    """The bytes of the table's data files by data-manager number (table.fN...)."""
    import itertools
    files = {}
    for p in Path(path).iterdir():
        name = p.name
        if not name.startswith("table.f") or not p.is_file():
            continue
        digits = "".join(itertools.takewhile(str.isdigit, name[len("table.f"):]))
        if digits:
            files.setdefault(int(digits), {})[name] = p.read_bytes()
    return files


def data_managers(t):
    """(sequence number, columns) of each data manager, in table.dat's
    order (that of their sequence numbers)."""
    return sorted((v["SEQNR"], sorted(v["COLUMNS"])) for v in t.getdminfo().values())


def announce_as_casacore(path, schema, before, dat_before, files_before, dms_before, dms_after):
    """After a flush of ours under the write lock, leaves table.dat and the
    sync record as casacore leaves them for the same change. Rows added or
    removed and cells put (not `schema`) show only in the data files and the
    record: table.dat is put back as it was, with its stale row count, and
    the table change counter stays. Columns or keywords changed (`schema`)
    rewrite table.dat and raise the table change counter. The modify counter
    goes up once, and the counter of each data manager whose files or
    columns changed; a data manager new to the table starts at 1. A change
    that wrote nothing leaves the record as it was."""
    ours = read_sync(path)
    dat_path = Path(path) / "table.dat"
    dat = dat_path.read_bytes()
    files = data_manager_files(path)
    if not schema and dat != dat_before:
        with open(dat_path, "r+b") as f:  # in place, as casacore never rewrote it
            f.write(dat_before)
            f.truncate(len(dat_before))
            os.fsync(f.fileno())
    old = {seq: (at, columns) for at, (seq, columns) in enumerate(dms_before)}
    counters = []
    for seq, columns in dms_after:
        if seq not in old:
            counters.append(1)
            continue
        at, was = old[seq]
        counters.append(before["dm_changes"][at] + (files.get(seq) != files_before.get(seq) or columns != was))
    changed = (schema and dat != dat_before) or files != files_before
    record = dict(before, rows=ours["rows"], columns=ours["columns"], dm_changes=counters)
    if changed:
        record["modify"] = before["modify"] + 1
        if schema:
            record["table_change"] = before["table_change"] + 1
    else:
        record = before
    write_sync(path, record)
    return record


def add_scalar_column(t, name):
    """A scalar column added as casacore adds one without a data manager
    named: into the table's StandardStMan when it has one."""
    from vornakel.tables import makescacoldesc, maketabdesc
    info = t.getdminfo()
    ssm = [v for v in info.values() if v["TYPE"] == "StandardStMan"]
    desc = maketabdesc([makescacoldesc(name, 0)])
    if ssm:
        t.addcols(desc, dminfo={"TYPE": "StandardStMan", "NAME": ssm[0]["NAME"], "SPEC": ssm[0].get("SPEC", {})})
    else:
        t.addcols(desc)


class CasacoreLike:
    """Another process that has the table open with user locking and
    changes it the way casacore does (see announce_as_casacore): each turn
    takes the write lock (waiting for it, in the request list), makes one
    change, flushes, leaves the files and the record as casacore would, and
    gives the lock back."""

    SERVER = (
        "import sys\n"
        "sys.path[:0] = {dirs!r}\n"
        "import numpy as np\n"
        "from vornakel.tables import makescacoldesc, maketabdesc, table\n"
        "from shared_support import (add_scalar_column, announce_as_casacore, append_rows, cell, data_managers,\n"
        "                            data_manager_files, read_sync, varied)\n"
        "path = {path!r}\n"
        "t = table(path, readonly=False, lockoptions='user')\n"
        "print('ready', flush=True)\n"
        "for line in sys.stdin:\n"
        "    kind, _, expression = line.rstrip('\\n').partition(' ')\n"
        "    try:\n"
        "        if kind in ('turn', 'schema'):\n"
        "            t.lock()\n"
        "            try:\n"
        "                before = read_sync(path)\n"
        "                dat = open(path + '/table.dat', 'rb').read()\n"
        "                files = data_manager_files(path)\n"
        "                dms = data_managers(t)\n"
        "                eval(expression)\n"
        "                t.flush()\n"
        "                record = announce_as_casacore(path, kind == 'schema', before, dat, files, dms,\n"
        "                                              data_managers(t))\n"
        "            finally:\n"
        "                t.unlock()\n"
        "            print('ok', repr(record), flush=True)\n"
        "        else:\n"
        "            print('ok', repr(eval(expression)), flush=True)\n"
        "    except Exception as e:\n"
        "        print('err', type(e).__name__, str(e).replace(chr(10), ' '), flush=True)\n"
    )

    def __init__(self, path, import_dirs):
        code = self.SERVER.format(dirs=list(import_dirs) + [HERE], path=str(path))
        self.p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self._next(60)
        if ready != "ready":
            self.close()
            raise RuntimeError(f"the casacore-like process did not start: {ready}")

    _read = Holder._read
    _next = Holder._next

    def send(self, kind, expression):
        self.p.stdin.write(f"{kind} {expression}\n")
        self.p.stdin.flush()

    def reply(self, timeout=60):
        line = self._next(timeout)
        if line is None or not line.startswith("ok "):
            raise AssertionError(f"the casacore-like process answered {line!r}")
        import ast
        return ast.literal_eval(line[3:])

    def turn(self, expression, schema=False, timeout=60):
        """One change (of columns or keywords when `schema`), under the
        lock; answers the sync record it left."""
        self.send("schema" if schema else "turn", expression)
        return self.reply(timeout)

    def run(self, expression, timeout=60):
        self.send("eval", expression)
        return self.reply(timeout)

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
