"""One table of NumPy element types behind every conversion: each NumPy dtype,
pushed through each entry point that takes arrays, is taken or refused as
that table says."""
import re

import numpy as np
import pytest

import _vornakel_testing as testing
import vornakel.images as vi
from vornakel.tables import makearrcoldesc, maketabdesc, table

TABLE = {name: (table_type, size, use) for name, table_type, size, use in testing.numpy_table()}

DTYPES = [np.dtype(code) for code in ("?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "q", "Q", "f2", "f4",
                                      "f8", "g", "c8", "c16", "G", "M8[s]", "m8[s]", "S3", "U3", "V4", "O",
                                      ">f8", ">i4", ">c8")]
NUMERIC = [dt for dt in DTYPES if dt.kind in "biufc"]


def exact(message):
    return "^" + re.escape(message) + "$"


def row(dt):
    """The table's row of a dtype; a dtype in the other byte order has none."""
    return TABLE.get(dt.name) if dt.isnative else None


def use_of(dt):
    r = row(dt)
    return r[2] if r else None


def native_row(dt):
    """The row of the same values in the machine's byte order."""
    return row(dt.newbyteorder("=") if dt.byteorder != "|" else dt)


def refused_by_records(dt):
    return use_of(dt) == "buffer" or (native_row(dt) is None and dt.kind not in "UO")


def sample(dt, shape):
    n = int(np.prod(shape))
    if dt.kind in "biufc":
        return (np.arange(n) % 3 + 1).astype(dt).reshape(shape)
    if dt.kind in "SUO":
        return np.array(["ab"] * n, dtype=dt).reshape(shape)
    return np.zeros(shape, dt)


@pytest.fixture(scope="module")
def tab(tmp_path_factory):
    path = tmp_path_factory.mktemp("dtypes") / "t.tab"
    return table(str(path), maketabdesc([makearrcoldesc("A", 0j, shape=[2], valuetype="dcomplex")]), nrow=2)


def test_the_table():
    assert TABLE == {
        "bool": ("Bool", 1, "value"), "uint8": ("UChar", 1, "value"), "int16": ("Short", 2, "value"),
        "uint16": ("UShort", 2, "value"), "int32": ("Int", 4, "value"), "uint32": ("UInt", 4, "value"),
        "int64": ("Int64", 8, "value"), "uint64": (None, 8, "buffer"), "float32": ("Float", 4, "value"),
        "float64": ("Double", 8, "value"), "complex64": ("Complex", 8, "value"),
        "complex128": ("DComplex", 16, "value"), "object": ("String", 8, "text"),
    }
    assert all(np.dtype(name).itemsize == size for name, (_, size, _) in TABLE.items())


@pytest.mark.parametrize("dt", DTYPES, ids=str)
def test_keyword_values(tab, dt):
    # A record has no type to cast to: a dtype with a row is stored as its
    # table type (float32 arrays as Double, like float32 scalars), the other
    # byte order as the native dtype, str arrays as String; the rest is refused.
    value = sample(dt, (2,))
    if refused_by_records(dt):
        message = f"keyword k: a NumPy array of dtype {dt} cannot be stored in a table"
        with pytest.raises(TypeError, match=exact(message)):
            tab.putkeyword("k", value)
        return
    tab.putkeyword("k", value)
    got = tab.getkeyword("k")
    if dt.kind in "UO":
        assert [str(s) for s in np.ravel(got)] == ["ab", "ab"]
    else:
        want = np.dtype("float64") if dt.name == "float32" else dt.newbyteorder("=")
        assert got.dtype == want and np.array_equal(got, value)


@pytest.mark.parametrize("dt", DTYPES, ids=str)
def test_getcolnp_buffers(tab, dt):
    tab.putcol("A", np.array([[1 + 2j, 3], [4, 5j]]))
    buffer = np.zeros((2, 2), dt)
    if use_of(dt) not in ("value", "buffer"):
        with pytest.raises(TypeError, match=exact(f"getcolnp: unsupported buffer dtype {dt}")):
            tab.getcolnp("A", buffer)
        return
    tab.getcolnp("A", buffer)
    if dt.kind == "c":
        assert buffer.tolist() == [[1 + 2j, 3], [4, 5j]]


@pytest.mark.parametrize("dt", NUMERIC, ids=str)
def test_column_writes(tab, dt):
    value = sample(dt, (2, 2))
    want = value.astype(np.complex128)
    tab.putcol("A", np.zeros((2, 2), complex))
    # putcol and putcell cast any numeric dtype, in either byte order, to the
    # column's type.
    tab.putcol("A", value)
    assert np.array_equal(tab.getcol("A"), want)
    tab.putcell("A", 1, value[0])
    assert np.array_equal(tab.getcell("A", 1), want[0])
    # putcolslice takes the dtypes with a row as their table type (the other
    # byte order as the same values in the machine's), which then converts to
    # the column's type or is refused.
    tab.putcol("A", np.zeros((2, 2), complex))
    patch = value[:, :1]
    if (native_row(dt) or (None, 0, None))[2] != "value":
        with pytest.raises(TypeError, match=exact(f"putcolslice: cannot store an array of dtype {dt} with shape [2, 1] "
                                                  "in rows 0 to 1 of column A, which holds dcomplex arrays of shape "
                                                  "[2]: no column holds its dtype")):
            tab.putcolslice("A", patch, [1], [1])
    elif native_row(dt)[0] == "Bool":
        with pytest.raises(TypeError, match="of column A, .*: elements of type boolean do not go in it$"):
            tab.putcolslice("A", patch, [1], [1])
    else:
        tab.putcolslice("A", patch, [1], [1])
        assert np.array_equal(tab.getcol("A")[:, 1], want[:, 0])


@pytest.mark.parametrize("dt", DTYPES, ids=str)
def test_image_putdata(tmp_path, dt):
    # The dtypes with a row are taken as their table type and then follow the
    # image's own rules (Float stored, Bool and complex refused); the rest
    # goes through the record conversion above.
    im = vi.image(str(tmp_path / "p.im"), shape=[2])
    value = sample(dt, (2,))
    if refused_by_records(dt):
        with pytest.raises(TypeError, match=exact(f"a NumPy array of dtype {dt} cannot be stored in a table")):
            im.putdata(value)
    elif dt.kind in "UO" or native_row(dt)[0] in ("Bool", "Complex", "DComplex"):
        kind = "String" if dt.kind in "UO" else native_row(dt)[0]
        with pytest.raises(RuntimeError, match=re.escape(f"invalid data type Array<{kind}>")):
            im.putdata(value)
    else:
        im.putdata(value)
        assert np.array_equal(im.getdata(), value.astype(np.float32))
