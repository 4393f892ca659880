"""Helpers for the write tests: reading a table back in a fresh process and
the Python form in which cells read back."""
import os
import pickle
import subprocess
import sys

import numpy as np

from conftest import IMPORT_DIRS


def fresh(path, expr):
    """Evaluates `expr` (with `t` a read-only handle of the table at `path`,
    opened without waiting for the lock: pending edits of the caller hold
    the write lock) in a new Python process and returns its result."""
    code = (
        "import pickle, sys\n"
        "from vornakel.tables import table\n"
        f"t = table({str(path)!r}, readonly=True, lockoptions='nolock')\n"
        f"sys.stdout.buffer.write(pickle.dumps({expr}))\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*IMPORT_DIRS, env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, check=False)
    assert out.returncode == 0, out.stderr.decode()
    return pickle.loads(out.stdout)


def fresh_cells(path, columns):
    """Cells read by getcell in a new process: `columns` is a list of column
    names (every row) or a dict of column name to row numbers."""
    if isinstance(columns, dict):
        wanted = {c: list(rows) for c, rows in columns.items()}
        return fresh(path, f"{{c: {{r: t.getcell(c, r) for r in rows}} for c, rows in {wanted!r}.items()}}")
    return fresh(path, f"{{c: [t.getcell(c, r) for r in range(t.nrows())] for c in {list(columns)!r}}}")


def as_read(value):
    """The form in which getcell returns a value that was written."""
    if isinstance(value, np.ndarray):
        if value.dtype == object:
            if value.ndim < 2:
                return [str(s) for s in value.ravel()]
            return {"shape": list(value.shape), "array": [str(s) for s in value.ravel()]}
        return value
    if isinstance(value, (complex, np.complexfloating)):
        return complex(value)
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    return value


def same_cell(got, want):
    """getcell's result equals the written value (NumPy arrays by shape,
    dtype and elements)."""
    want = as_read(want)
    if isinstance(want, np.ndarray):
        return (isinstance(got, np.ndarray) and got.shape == want.shape and got.dtype == want.dtype
                and np.array_equal(got, want))
    return type(got) is type(want) and got == want
