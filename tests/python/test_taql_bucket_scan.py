"""A WHERE of comparisons joined by AND, OR and NOT over scalar columns of a
StandardStMan is decided on the cells where they lie in its buckets: the
rows kept are those the comparisons give on the columns' values, with the
columns spread over two StandardStMans or an IncrementalStMan, and in
tables casacore wrote (buckets of its layout, either byte order)."""
import numpy as np
import pytest

from table_support import copy_fixture, expected, needs_fixtures
from vornakel.tables import makescacoldesc, maketabdesc, table

# Two windows of rows and part of a third.
ROWS = 10_000


@pytest.fixture(scope="module")
def spread(tmp_path_factory):
    path = tmp_path_factory.mktemp("bucket-scan") / "t"
    desc = maketabdesc([makescacoldesc("i", 0), makescacoldesc("d", 0.0), makescacoldesc("f", 0.0, valuetype="float"),
                        makescacoldesc("h", 0, valuetype="short"), makescacoldesc("c", 0, valuetype="uchar"),
                        makescacoldesc("l", 0, valuetype="int64"), makescacoldesc("j", 0),
                        makescacoldesc("m", 0), makescacoldesc("b", True), makescacoldesc("bm", True)])
    dminfo = {"*1": {"TYPE": "StandardStMan", "NAME": "ssm", "COLUMNS": ["i", "d", "f", "h", "c", "l", "b"]},
              "*2": {"TYPE": "StandardStMan", "NAME": "other", "COLUMNS": ["j"]},
              "*3": {"TYPE": "IncrementalStMan", "NAME": "ism", "COLUMNS": ["m", "bm"]}}
    t = table(str(path), desc, nrow=ROWS, dminfo=dminfo)
    rng = np.random.default_rng(7)
    d = rng.integers(-8, 8, ROWS) * 0.25
    d[rng.random(ROWS) < 0.05] = np.nan
    d[rng.random(ROWS) < 0.02] = -0.0
    t.putcol("i", rng.integers(-5, 6, ROWS).astype(np.int32))
    t.putcol("d", d)
    t.putcol("f", (rng.integers(-4, 4, ROWS) * 0.5).astype(np.float32))
    t.putcol("h", rng.integers(-3, 4, ROWS).astype(np.int16))
    t.putcol("c", rng.integers(0, 256, ROWS).astype(np.uint8))
    t.putcol("l", rng.integers(-3, 3, ROWS) * 2**40)
    t.putcol("j", rng.integers(0, 4, ROWS).astype(np.int32))
    t.putcol("m", (np.arange(ROWS) // 700 % 3).astype(np.int32))
    t.putcol("b", rng.random(ROWS) < 0.5)
    t.putcol("bm", np.arange(ROWS) // 300 % 2 == 0)
    t.close()
    return table(str(path), readonly=True)


# Each condition with the same test in NumPy over the columns' values (c
# as a plain integer, so that its literals out of the UChar range compare
# as numbers do).
SPREAD = [
    ("i = 3 AND h = 0", lambda v: (v["i"] == 3) & (v["h"] == 0)),
    ("i < 2.5 AND d >= 0", lambda v: (v["i"] < 2.5) & (v["d"] >= 0)),
    ("NOT (d < 0) AND c > 200", lambda v: ~(v["d"] < 0) & (v["c"] > 200)),
    ("d != 1.5 OR f = 0.5", lambda v: (v["d"] != 1.5) | (v["f"] == 0.5)),
    ("d <= -0.0 AND NOT (f > -1)", lambda v: (v["d"] <= 0) & ~(v["f"] > -1)),
    ("c >= 256 OR h < -40000 OR l = 1099511627776", lambda v: v["l"] == 2**40),
    ("l > -1e12 AND l < 3e12 AND i != 0", lambda v: (v["l"] > -1e12) & (v["l"] < 3e12) & (v["i"] != 0)),
    ("i = 1 AND j = 2", lambda v: (v["i"] == 1) & (v["j"] == 2)),
    ("m = 1 AND c < 30 OR NOT (i > -4)", lambda v: (v["m"] == 1) & (v["c"] < 30) | ~(v["i"] > -4)),
    # Bool columns alone, beside the numbers' storage manager and in another.
    ("i > 2 AND b", lambda v: (v["i"] > 2) & v["b"]),
    ("i > 2 AND bm AND NOT b", lambda v: (v["i"] > 2) & v["bm"] & ~v["b"]),
    ("NOT bm AND c < 100 OR b AND d > 1", lambda v: ~v["bm"] & (v["c"] < 100) | v["b"] & (v["d"] > 1)),
]


def test_the_rows_kept_are_those_the_comparisons_give(spread):
    v = {c: spread.getcol(c) for c in ("i", "d", "f", "h", "l", "j", "m", "b", "bm")}
    v["c"] = spread.getcol("c").astype(np.int64)
    for condition, want in SPREAD:
        rows = np.flatnonzero(want(v))
        assert 0 < len(rows) < ROWS, condition
        assert np.array_equal(spread.query(condition).rownumbers(), rows), condition


# Over ten rows of every scalar type in one bucket.
WRITTEN = [
    ("i16 > -100 AND i32 < 0", lambda v: (v["i16"] > -100) & (v["i32"] < 0)),
    ("u32 >= 3999999995 AND NOT (f32 > 9)", lambda v: (v["u32"] >= 3999999995) & ~(v["f32"] > 9)),
    ("i64 < -3e12 OR u8 = 37", lambda v: (v["i64"] < -3e12) | (v["u8"] == 37)),
    ("f64 > 1e11 AND f32 < 11.5 AND i16 != 197", lambda v: (v["f64"] > 1e11) & (v["f32"] < 11.5) & (v["i16"] != 197)),
]


@needs_fixtures
@pytest.mark.parametrize("name", ["ssm_scalars.tab", "ssm_scalars_be.tab"])
def test_tables_casacore_wrote_keep_the_same_rows(tmp_path, name):
    t = table(str(copy_fixture(name, tmp_path)), readonly=True)
    v = {c: np.array(x) for c, x in expected(name)["columns"].items() if c in ("u8", "i16", "i32", "u32", "i64",
                                                                             "f32", "f64")}
    for condition, want in WRITTEN:
        rows = np.flatnonzero(want(v))
        assert 0 < len(rows) < t.nrows(), condition
        assert list(t.query(condition).rownumbers()) == list(rows), condition
