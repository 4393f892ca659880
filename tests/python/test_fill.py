"""The column-buffer fill: cells copied into a caller's NumPy array."""
import numpy as np
import pytest

import _vornakel_testing as t

F32_01 = float(np.float32(0.1))

# One sample cell of each kind; as a scalar cell and as a one-element array cell.
SAMPLES = {
    "Bool": True,
    "UChar": 200,
    "Short": -3,
    "UShort": 65535,
    "Int": -70000,
    "UInt": 4000000000,
    "Int64": 2**40 + 5,
    "Float": 0.1,
    "Double": 0.1,
    "Complex": 1 + 2j,
    "DComplex": 0.1 + 1e300j,
    "String": "x",
}

# dtype -> {kind: value written for a scalar cell}; kinds not listed write zero.
SCALAR = {
    "float64": {"Bool": 1.0, "Int": -70000.0, "Float": F32_01, "Double": 0.1},
    "float32": {"Int": -70000.0, "Float": F32_01, "Double": F32_01},
    "int64": {"Bool": 1, "UChar": 200, "Int": -70000, "Int64": 2**40 + 5},
    "int32": {"Bool": 1, "UChar": 200, "Short": -3, "Int": -70000, "Int64": 5},
    "int16": {"UChar": 200, "Short": -3, "Int": -4464},
    "uint64": {"Int": 2**64 - 70000, "UInt": 4000000000},
    "uint32": {"Int": 2**32 - 70000, "UInt": 4000000000},
    "uint16": {"UChar": 200, "UShort": 65535, "Int": 61072},
    "uint8": {"Bool": 1, "UChar": 200},
    "bool": {"Bool": True, "UChar": True, "Int": True},
    "complex128": {"Complex": 1 + 2j, "DComplex": 0.1 + 1e300j},
    "complex64": {"Complex": 1 + 2j, "DComplex": complex(F32_01, float("inf"))},
}

# dtype -> {kind: value written for an array element}.
ELEMENT = {
    "float64": {"Int": -70000.0, "Float": F32_01, "Double": 0.1},
    "float32": {"Float": F32_01, "Double": F32_01},
    "int64": {"UChar": 200, "Short": -3, "Int": -70000, "Int64": 2**40 + 5},
    "int32": {"Bool": 1, "UChar": 200, "Short": -3, "Int": -70000, "Int64": 5},
    "int16": {"Short": -3, "Int": -4464},
    "uint64": {"Int": 2**64 - 70000, "UInt": 4000000000},
    "uint32": {"Int": 2**32 - 70000, "UInt": 4000000000},
    "uint16": {"UChar": 200, "UShort": 65535},
    "uint8": {"UChar": 200},
    "bool": {"Bool": True, "UChar": True},
    "complex128": {"Complex": 1 + 2j, "DComplex": 0.1 + 1e300j},
    "complex64": {"Complex": 1 + 2j, "DComplex": complex(F32_01, float("inf"))},
}


def sentinel(dtype, n):
    """A buffer whose every element is non-zero, so that writes of zero show."""
    return np.full(n, 7, dtype=dtype)


@pytest.mark.parametrize("dtype", list(SCALAR))
def test_conversion_tables(dtype):
    kinds = list(SAMPLES)
    scalars = [(k, SAMPLES[k]) for k in kinds]
    arrays = [("Array", k, [1], [SAMPLES[k]]) for k in kinds]
    for cells, table in ((scalars, SCALAR), (arrays, ELEMENT)):
        buf = sentinel(dtype, len(kinds))
        t.fill(buf, cells, 1)
        want = np.array([table[dtype].get(k, 0) for k in kinds], dtype=dtype)
        assert buf.tolist() == want.tolist(), (dtype, cells[0][0])


def test_short_and_long_columns():
    buf = np.full(5, -1.0)
    t.fill(buf, [("Double", 1.0), ("Double", 2.0), ("Double", 3.0)], 1)
    assert buf.tolist() == [1.0, 2.0, 3.0, -1.0, -1.0]
    t.fill(buf, [("Double", float(i)) for i in range(7)], 1)
    assert buf.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]


def test_array_cells():
    buf = np.full((3, 4), -1, dtype=np.int32)
    cells = [("Array", "Int", [2, 2], [1, 2, 3, 4]),
             ("Array", "Int", [2], [5, 6]),
             ("Array", "Int", [6], [7, 8, 9, 10, 11, 12])]
    t.fill(buf, cells, 4)
    assert buf.tolist() == [[1, 2, 3, 4], [5, 6, -1, -1], [7, 8, 9, 10]]
    # A Fortran-ordered buffer receives the same flat sequence in its memory order.
    f = np.asfortranarray(np.full((3, 4), -1, dtype=np.int32))
    t.fill(f, cells, 4)
    assert f.ravel(order="K").tolist() == [1, 2, 3, 4, 5, 6, -1, -1, 7, 8, 9, 10]
    assert f[1, 0] == f.ravel(order="F")[1 + 3 * 0] == 2
    # Surplus cells and elements beyond the buffer are dropped.
    small = np.zeros(6, dtype=np.int32)
    t.fill(small, cells, 4)
    assert small.tolist() == [1, 2, 3, 4, 5, 6]


def test_scalar_and_array_cells_mixed():
    buf = np.full(4, -1.0)
    t.fill(buf, [("Double", 1.0), ("Array", "Double", [2], [2.0, 3.0])], 2)
    assert buf.tolist() == [1.0, -1.0, 2.0, 3.0]
    # With no per-cell count, scalar cell i fills element i and array cells are passed over.
    buf = np.full(3, -1.0)
    t.fill(buf, [("Double", 1.0), ("Array", "Double", [1], [9.0]), ("Double", 3.0)], 0)
    assert buf.tolist() == [1.0, -1.0, 3.0]


def test_zero_dimensional_and_unaligned_buffers():
    buf = np.array(-1.0)
    t.fill(buf, [("Double", 2.5)], 1)
    assert buf == 2.5
    raw = bytearray(8 * 3 + 1)
    view = np.frombuffer(raw, dtype=np.float64, count=3, offset=1)
    assert view.flags.writeable and not view.flags.aligned
    t.fill(view, [("Double", 1.5), ("Int", 2), ("Float", 0.5)], 1)
    assert view.tolist() == [1.5, 2.0, 0.5]


@pytest.mark.parametrize(
    "buffer,error,message",
    [
        (np.zeros(2, dtype=np.float16), TypeError, "getcolnp: unsupported buffer dtype float16"),
        (np.zeros(2, dtype=">f8"), TypeError, "getcolnp: unsupported buffer dtype >f8"),
        (np.zeros(2, dtype=np.int8), TypeError, "getcolnp: unsupported buffer dtype int8"),
        (np.float64(1.0), TypeError, "getcolnp: unsupported buffer dtype float64"),
        ([0.0, 0.0], AttributeError, None),
        (np.zeros((4, 4))[:, ::2], ValueError, "getcolnp: non-contiguous buffer"),
    ],
)
def test_refused_buffers(buffer, error, message):
    before = np.array(buffer, copy=True)
    with pytest.raises(error) as e:
        t.fill(buffer, [("Double", 1.0)] * 2, 1)
    assert type(e.value) is error
    if message:
        assert str(e.value) == message
    assert (np.asarray(buffer) == before).all()


def test_read_only_and_claimed_buffers():
    buf = np.zeros(3)
    buf.flags.writeable = False
    with pytest.raises(ValueError):
        t.fill(buf, [("Double", 1.0)], 1)
    assert buf.tolist() == [0.0, 0.0, 0.0]
    buf = np.zeros(3)
    for exclusive in (False, True):
        claim = t.hold_claim(buf[1:], exclusive)
        try:
            with pytest.raises(ValueError):
                t.fill(buf, [("Double", 1.0)], 1)
        finally:
            claim.release()
    assert buf.tolist() == [0.0, 0.0, 0.0]
    t.fill(buf, [("Double", 1.0)], 1)  # released, also after the refusals
    assert buf.tolist() == [1.0, 0.0, 0.0]
