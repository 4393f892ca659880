"""Helpers for the table tests: fixture copies and the expected-value form."""
import json
import os
import pathlib
import shutil
import stat
import tempfile

import numpy as np
import pytest

import vornakel.tables as vt
from conftest import REFERENCE_TABLES

# Tables whose expected.json lists columns (the image tables list pixels).
TABLE_FIXTURES = sorted(
    p.name[: -len(".expected.json")]
    for p in REFERENCE_TABLES.glob("*.expected.json")
    if "columns" in json.loads(p.read_text())
) if REFERENCE_TABLES.is_dir() else []

needs_fixtures = pytest.mark.skipif(not REFERENCE_TABLES.is_dir(), reason="shared fixtures absent")


def _table_class():
    with tempfile.TemporaryDirectory(prefix="vornakel-probe-") as d:
        src = pathlib.Path(d) / "t.txt"
        src.write_text("a\nI\n")
        return type(vt.tablefromascii(str(pathlib.Path(d) / "t"), str(src)))


# The write methods of the table class are built beside the table functions.
needs_writes = pytest.mark.skipif(not hasattr(_table_class(), "putcol"), reason="table write methods not built yet")


def copy_fixture(name, dest):
    """Copies a fixture table (with the source of a saved reference table) into dest."""
    shutil.copytree(REFERENCE_TABLES / name, dest / name)
    if name == "ref_sorted.tab":
        shutil.copytree(REFERENCE_TABLES / "ssm_scalars.tab", dest / "ssm_scalars.tab")
    return dest / name


def writable_copy(name, dest):
    """Copies a fixture table to dest (not under it) with every entry writable by its owner."""
    shutil.copytree(REFERENCE_TABLES / name, dest)
    for root, dirs, files in os.walk(dest):
        for entry in dirs + files:
            p = os.path.join(root, entry)
            os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR)
    return dest


def expected(name):
    return json.loads((REFERENCE_TABLES / f"{name}.expected.json").read_text())


def decode(value):
    """The expected-value encoding as Python values and NumPy arrays."""
    if isinstance(value, dict):
        if "__array__" in value:
            return np.array(value["__array__"], dtype=value["dtype"]).reshape(value["shape"])
        if "__complex_array__" in value:
            re, im = (decode(part) for part in value["__complex_array__"])
            return (re + 1j * im).astype(value["dtype"])
        if "__complex__" in value:
            return complex(*value["__complex__"])
        return {k: decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode(v) for v in value]
    return value


def same(got, want):
    """Value equality with NumPy arrays compared by shape, dtype and elements."""
    if isinstance(want, np.ndarray):
        return (isinstance(got, np.ndarray) and got.shape == want.shape and got.dtype == want.dtype
                and np.array_equal(got, want))
    if isinstance(want, complex):
        return isinstance(got, complex) and got == want
    if isinstance(want, float):
        return isinstance(got, float) and got == want
    if isinstance(want, bool) or want is None:
        return got is want
    return type(got) is type(want) and got == want
