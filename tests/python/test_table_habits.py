"""Reads as python-casacore scripts write them, on the reference tables: open
slice corners, empty ranges, caller buffers that do not fit the column."""
import numpy as np
import pytest

from vornakel.tables import table
from table_support import copy_fixture, needs_fixtures

pytestmark = needs_fixtures


@pytest.fixture
def arrays(tmp_path):
    return copy_fixture("ssm_arrays.tab", tmp_path)


def handles(path):
    return [table(str(path), readonly=True), table(str(path))]


# (blc, trc, inc, numpy index of one cell): a negative corner entry opens its
# axis to the cell's first or last index, the other axes keep their bounds.
OPEN_CORNERS = [
    ([0, 1], [-1, -1], None, np.s_[:, 1:]),
    ([-1, 2], [1, -1], None, np.s_[:2, 2:]),
    ([1, -1], [-1, 0], None, np.s_[1:, :1]),
    ([-1, -1], [-1, -1], [2, 3], np.s_[::2, ::3]),
    ([-1, -1], [-1, -1], None, np.s_[:, :]),
]


@pytest.mark.parametrize("blc,trc,inc,index", OPEN_CORNERS)
def test_open_corners_cut_each_axis(arrays, blc, trc, inc, index):
    for t in handles(arrays):
        full = t.getcol("fixf32")
        want = full[(slice(None),) + index]
        got = t.getcolslice("fixf32", blc, trc, inc)
        assert got.shape == want.shape and np.array_equal(got, want), t.iswritable()
        buf = np.zeros(want.shape, np.float32)
        t.getcolslicenp("fixf32", buf, blc, trc, inc)
        assert np.array_equal(buf, want)
        if inc is None:
            assert np.array_equal(t.getcellslice("fixf32", 4, blc, trc), full[4][index])
        # Cells of several shapes are each cut to their own bounds.
        for row in (1, 2, 5):
            cell = t.getcell("varf64", row)
            assert np.array_equal(t.getcellslice("varf64", row, [0, 1], [-1, -1]), cell[:, 1:])
        # A corner of another rank than the cells' still means whole cells.
        assert np.array_equal(t.getcolslice("fixf32", [-1], [2]), full)


def test_empty_ranges_anywhere(arrays):
    # No rows asked for: an empty result wherever the range would start, for
    # columns of every kind alike.
    for t in handles(arrays):
        for column in t.colnames():
            for args in ((11, 0), (100,), (100, -1), (10, 0)):
                got = t.getcol(column, *args)
                assert len(got) == 0, (column, args)


# (column, buffer, exception, message start): buffers that would take the
# cells' values only as zeros or in the wrong places are refused, untouched.
REFUSED_BUFFERS = [
    ("fixf32", np.zeros((10, 3, 4), np.int32), TypeError,
     "getcolnp: column fixf32 holds Float values, which a buffer of dtype int32 cannot take"),
    ("fixc64", np.zeros((10, 2, 3), np.float64), TypeError,
     "getcolnp: column fixc64 holds Complex values, which a buffer of dtype float64 cannot take"),
    ("varstr", np.zeros(10, np.int32), TypeError, "getcolnp: column varstr holds String values"),
    ("fixf32", np.zeros((10, 4, 3), np.float32), ValueError,
     "getcolnp: a buffer of shape [10, 4, 3] does not hold cells of shape [3, 4] row by row"),
    ("fixf32", np.zeros((10, 3, 5), np.float32), ValueError,
     "getcolnp: a buffer of shape [10, 3, 5] does not hold cells of shape [3, 4] row by row"),
    ("fixf32", [0.0] * 120, TypeError, "getcolnp: buf must be a numpy.ndarray, not list"),
]


@pytest.mark.parametrize("column,buf,error,message", REFUSED_BUFFERS)
def test_buffers_that_do_not_fit_are_refused(arrays, column, buf, error, message):
    for t in handles(arrays):
        before = np.array(buf, copy=True)
        with pytest.raises(error) as e:
            t.getcolnp(column, buf)
        assert type(e.value) is error and str(e.value).startswith(message)
        assert np.array_equal(np.asarray(buf), before)
    # Buffers that do fit are filled, converted where the values allow it.
    t = table(str(arrays), readonly=True)
    full = t.getcol("fixf32")
    for buf in (np.zeros((10, 3, 4)), np.zeros((10, 12), np.float32), np.zeros(120, np.float32)):
        t.getcolnp("fixf32", buf)
        assert np.array_equal(buf.reshape(full.shape), full)
    box = np.zeros((10, 2, 2), np.float64)
    t.getcolslicenp("fixf32", box, [0, 0], [1, 1])
    assert np.array_equal(box, full[:, :2, :2])
    with pytest.raises(ValueError, match=r"^getcolnp: a buffer of shape \[10, 9\] does not hold cells of shape \[2, 2\]"):
        t.getcolslicenp("fixf32", np.zeros((10, 9), np.float32), [0, 0], [1, 1])
