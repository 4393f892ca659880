"""Record values to Python objects and NumPy arrays (built from the test
module's tagged form)."""
import json

import numpy as np
import pytest

import _vornakel_testing as t
from conftest import REFERENCE_TABLES


def same(got, want):
    """Equal, and of the same Python type (NumPy arrays: same dtype and shape)."""
    if isinstance(want, np.ndarray):
        return isinstance(got, np.ndarray) and got.dtype == want.dtype and got.shape == want.shape and (
            got == want).all()
    return type(got) is type(want) and got == want


@pytest.mark.parametrize(
    "value,want",
    [
        (("Bool", True), True),
        (("UChar", 255), 255),
        (("Short", -3), -3),
        (("UShort", 65535), 65535),
        (("Int", -(2**31)), -(2**31)),
        (("UInt", 4294967295), 4294967295),
        (("Int64", -(2**63)), -(2**63)),
        (("Float", 0.1), 0.10000000149011612),
        (("Double", 0.1), 0.1),
        (("Complex", 1.5 - 2j), 1.5 - 2j),
        (("DComplex", 0.1 + 0.2j), 0.1 + 0.2j),
        (("String", "é"), "é"),
        (("Table", "./SUBT"), "./SUBT"),
        (("Record", [("b", ("Int", 1)), ("a", ("Record", [("t", ("Table", "./X"))]))]), {"b": 1, "a": {"t": "./X"}}),
    ],
)
def test_scalars(value, want):
    assert same(t.to_python(value), want)


@pytest.mark.parametrize(
    "value,want",
    [
        (("Array", "Int", [2, 3], [1, 2, 3, 4, 5, 6]), np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32)),
        (("Array", "Double", [4], [1.5, 2.5]), np.array([1.5, 2.5, 0, 0])),
        (("Array", "Double", [4], [1, 2, 3, 4, 5, 6]), np.array([1.0, 2, 3, 4])),
        # An array of no axes holds no elements, whatever the stream carries.
        (("Array", "Float", [], [7.5, 1]), np.zeros(0, dtype=np.float32)),
        (("Array", "Int", [], []), np.zeros(0, dtype=np.int32)),
        (("Array", "Bool", [2], [True, False]), np.array([True, False])),
        (("Array", "UChar", [1], [200]), np.array([200], dtype=np.uint8)),
        (("Array", "Short", [1], [-2]), np.array([-2], dtype=np.int16)),
        (("Array", "UShort", [1], [65535]), np.array([65535], dtype=np.uint16)),
        (("Array", "UInt", [1], [4294967295]), np.array([4294967295], dtype=np.uint32)),
        (("Array", "Int64", [1], [2**40]), np.array([2**40], dtype=np.int64)),
        (("Array", "Complex", [1], [1 + 2j]), np.array([1 + 2j], dtype=np.complex64)),
        (("Array", "DComplex", [1], [1 + 2j]), np.array([1 + 2j])),
        (("Array", "Double", [2, 0], []), np.zeros((2, 0))),
        (("Array", "String", [3], ["a", "b", "c"]), ["a", "b", "c"]),
        (("Array", "String", [], ["a"]), ["a"]),
        (("Array", "String", [2, 2], list("abcd")), {"shape": [2, 2], "array": list("abcd")}),
        (("Array", "String", [2, 2], list("abcde")), {"shape": [2, 2], "array": list("abcde")}),
    ],
)
def test_arrays(value, want):
    assert same(t.to_python(value), want)


def test_arrays_are_writeable_and_independent():
    value = ("Array", "Double", [2, 2], [1, 2, 3, 4])
    a = t.to_python(value)
    assert a.flags.writeable and a.flags.c_contiguous
    a[0, 0] = 99
    assert t.to_python(value)[0, 0] == 1
    del a  # frees the storage it was handed


def test_arrays_inside_records_are_stored_fastest_axis_first():
    # A keyword written from the NumPy array [[0, 1, 2], [3, 4, 5]] is stored
    # with extents [3, 2] over the same element order.
    stored = ("Array", "Double", [3, 2], [0, 1, 2, 3, 4, 5])
    want = np.array([[0.0, 1, 2], [3, 4, 5]])
    assert same(t.record_to_dict(("Record", [("k", stored)]))["k"], want)
    assert same(t.to_python(stored, "record"), want)
    assert same(t.to_python(("Record", [("r", ("Record", [("k", stored)]))]))["r"]["k"], want)
    strings = ("Array", "String", [3, 2], list("abcdef"))
    assert t.to_python(strings, "record") == {"shape": [2, 3], "array": list("abcdef")}
    # Through the converter and back, a keyword keeps its shape and order.
    back = t.record_to_dict(t.to_table_record({"k": want, "s": {"shape": [2, 3], "array": list("abcdef")}}))
    assert same(back["k"], want) and back["s"] == {"shape": [2, 3], "array": list("abcdef")}


def test_shape_overflow():
    with pytest.raises(ValueError, match="too large"):
        t.to_python(("Array", "Int", [2**32 - 1] * 3, []))


@pytest.mark.parametrize(
    "reference,table_dir,want",
    [
        ("./SUBT", "/data/t.ms", "Table: /data/SUBT"),
        ("././SUBT", "/data/t.ms", "Table: /data/t.ms/SUBT"),
        ("/abs/x/../T", "/data/t.ms", "Table: /abs/T"),
        ("t.ms/ANTENNA", "/data/t.ms", "Table: /data/t.ms/ANTENNA"),
        ("ANTENNA", "/data/t.ms", "Table: /data/t.ms/ANTENNA"),
        ("./SUBT", None, "./SUBT"),
    ],
)
def test_table_references(reference, table_dir, want):
    record = ("Record", [("SUB", ("Table", reference)), ("nest", ("Record", [("T", ("Table", reference))]))])
    d = t.record_to_dict(record, table_dir)
    assert d == {"SUB": want, "nest": {"T": want}}


def test_record_to_dict_keeps_field_order():
    record = ("Record", [("z", ("Int", 1)), ("a", ("String", "x")), ("m", ("Bool", False))])
    assert list(t.record_to_dict(record).items()) == [("z", 1), ("a", "x"), ("m", False)]


def np_array(values, dtype):
    return np.array(values, dtype=dtype)


@pytest.mark.parametrize(
    "cells,want",
    [
        ([], np_array([], np.int32)),
        ([("Double", 1.5), ("Int", 2), ("Float", 0.5)], np_array([1.5, 0, 0.5], np.float64)),
        ([("UChar", 7), ("UChar", 200), ("Int", 1)], np_array([7, 200, 0], np.uint8)),
        ([("Int64", 2**40), ("Int", -1), ("UChar", 200), ("UInt", 5)], np_array([2**40, -1, 200, 0], np.int64)),
        ([("Bool", True), ("Int", 1)], np_array([True, False], np.bool_)),
        ([("Short", 5), ("Int", 70000), ("UShort", 1)], np_array([5, 4464, 0], np.int16)),
        ([("UShort", 5), ("UChar", 1)], np_array([5, 0], np.uint16)),
        ([("UInt", 5), ("Int", -1), ("Int64", 1)], np_array([5, 4294967295, 0], np.uint32)),
        ([("Int", 5), ("Int64", 2**40 + 7), ("Double", 1.0)], np_array([5, 7, 0], np.int32)),
        ([("Float", 0.5), ("Double", 1.0)], np_array([0.5, 0], np.float32)),
        ([("Complex", 1j), ("DComplex", 2j)], np_array([1j, 0], np.complex64)),
        ([("DComplex", 2j), ("Complex", 1j), ("Double", 1.0)], np_array([2j, 1j, 0], np.complex128)),
        ([("Record", []), ("Int", 3)], np_array([0, 3], np.int32)),
        ([("Array", "Int", [1], [1]), ("Int", 3)], np_array([0, 3], np.int32)),
    ],
)
def test_scalar_columns(cells, want):
    assert same(t.cells_to_array(cells), want)


def test_text_columns():
    cells = [("String", "a"), ("Table", "./T"), ("Int", 5), ("Bool", True), ("Float", 0.1), ("Double", 1e21),
             ("Complex", 1 + 2j), ("Record", [("a", ("Int", 1)), ("b", ("String", 'q"'))]),
             ("Array", "Int", [2], [1, 2]), ("Double", -0.0)]
    assert t.cells_to_array(cells) == [
        "a", "./T", "5", "true", "0.10000000149011612", "1000000000000000000000", "[1, 2]",
        '{"a":1,"b":"q\\""}', '{"shape":[2],"array":[1,2]}', "-0"]
    assert t.cells_to_array([("Table", "./T"), ("String", "s")]) == ["./T", "s"]


@pytest.mark.skipif(not REFERENCE_TABLES.is_dir(), reason="needs the shared reference tables")
def test_keywords_of_a_reference_table():
    table = REFERENCE_TABLES / "ssm_scalars.tab"
    expected = json.loads((REFERENCE_TABLES / "ssm_scalars.tab.expected.json").read_text())["keywords"]
    got = t.table_keywords(str(table))
    assert list(got) == ["k_int", "k_dbl", "k_str", "k_arr", "k_rec", "SUB"]
    assert got["SUB"] == expected["SUB"].replace("{FIXTURES}", str(REFERENCE_TABLES))
    arr = expected["k_arr"]
    assert same(got["k_arr"], np.array(arr["__array__"], dtype=arr["dtype"]))
    assert same(got["k_rec"]["c"]["d"], np.array([1, 2, 3], dtype=np.int32))
    assert (got["k_int"], got["k_dbl"], got["k_str"], got["k_rec"]["a"], got["k_rec"]["b"]) == (
        42, 2.5, "hello", 1, "two")
    # Writing the same NumPy array as a keyword gives back what is stored on disk.
    stored = dict(t.table_keywords(str(table), tagged=True)[1])
    assert dict(t.to_table_record({"k_arr": got["k_arr"]})[1])["k_arr"] == stored["k_arr"]
