"""Reads as python-casacore scripts write them, on the reference tables."""
import pytest

from vornakel.tables import table
from table_support import copy_fixture, needs_fixtures

pytestmark = needs_fixtures


@pytest.fixture
def arrays(tmp_path):
    return copy_fixture("ssm_arrays.tab", tmp_path)


def handles(path):
    return [table(str(path), readonly=True), table(str(path))]


def test_empty_ranges_anywhere(arrays):
    # No rows asked for: an empty result wherever the range would start, for
    # columns of every kind alike (String columns raised a range error).
    for t in handles(arrays):
        for column in t.colnames():
            for args in ((11, 0), (100,), (100, -1), (10, 0)):
                got = t.getcol(column, *args)
                assert len(got) == 0, (column, args)
