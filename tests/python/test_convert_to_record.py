"""Python and NumPy values to record values (seen through the test module's
tagged form: ("Int", 5), ("Array", element kind, shape, elements), ...)."""
import decimal
import fractions

import numpy as np
import pytest

import _vornakel_testing as t


def refused_exactly(convert, value, error, message):
    """convert(value) raises exactly `error`, with `message` when one is given."""
    with pytest.raises(error) as e:
        convert(value)
    assert type(e.value) is error
    if message:
        assert str(e.value) == message


class Text:
    def __str__(self):
        return "text form"


@pytest.mark.parametrize(
    "value,want",
    [
        (None, ("String", "")),
        (True, ("Bool", True)),
        (False, ("Bool", False)),
        ("é\x00x", ("String", "é\x00x")),
        (2147483647, ("Int", 2147483647)),
        (2147483648, ("Int64", 2147483648)),
        (-2147483648, ("Int", -2147483648)),
        (-2147483649, ("Int64", -2147483649)),
        (2**63 - 1, ("Int64", 2**63 - 1)),
        (-(2**63), ("Int64", -(2**63))),
        (1.5, ("Double", 1.5)),
        (-0.0, ("Double", -0.0)),
        (1 - 2j, ("DComplex", 1 - 2j)),
        (np.int64(5), ("Int", 5)),
        (np.int8(-3), ("Int", -3)),
        (np.uint64(2**63 - 1), ("Int64", 2**63 - 1)),
        (np.bool_(True), ("Bool", True)),
        (np.float16(0.5), ("Double", 0.5)),
        (np.float32(1.5), ("Double", 1.5)),
        (np.float64(0.25), ("Double", 0.25)),
        (np.complex64(5 + 6j), ("DComplex", 5 + 6j)),
        (np.complex128(3j), ("DComplex", 3j)),
        (np.str_("s"), ("String", "s")),
        (np.array(7, dtype=np.int32), ("Int", 7)),
        (np.array(2.5, dtype=np.float32), ("Double", 2.5)),
        (np.array(1 + 2j, dtype=np.complex64), ("DComplex", 1 + 2j)),
        (np.array(True), ("Bool", True)),
        (np.array("txt"), ("String", "txt")),
        (np.array(None, dtype=object), ("String", "")),
        (decimal.Decimal("1.5"), ("Double", 1.5)),
        (fractions.Fraction(1, 4), ("Double", 0.25)),
        # Arrays stay arrays of their own element type, one element or many.
        (np.array([7]), ("Array", "Int64", [1], [7])),
        (np.array([1, 2, 3], dtype=np.uint8), ("Array", "UChar", [3], [1, 2, 3])),
        (np.array(["a", "bé"]), ("Array", "String", [2], ["a", "bé"])),
        (np.array([1.5, 2.5], dtype=">f8"), ("Array", "Double", [2], [1.5, 2.5])),
        (np.array([1, -2], dtype=">i2"), ("Array", "Short", [2], [1, -2])),
    ],
)
def test_scalars(value, want):
    got = t.to_record(value)
    assert got == want and type(got[1]) is type(want[1])


@pytest.mark.parametrize(
    "value,error,message",
    [
        # Integers beyond 64 bits are never cut to their low bits.
        (2**63, OverflowError, "Python int larger than 64 bits cannot be stored in a table"),
        (2**64, OverflowError, None),
        (2**70, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        (10**400, OverflowError, None),
        (np.uint64(2**64 - 1), OverflowError, None),
        ([1, 2**64], OverflowError, None),
        # Values without a table form are refused, never stored as their text.
        (object(), TypeError, "a value of type object cannot be stored in a table"),
        (b"ab", TypeError, "a value of type bytes cannot be stored in a table"),
        (bytearray(b"ab"), TypeError, "a value of type bytearray cannot be stored in a table"),
        (Text(), TypeError, "a value of type Text cannot be stored in a table"),
        (np.bytes_(b"x"), TypeError, None),
        (np.longdouble(1), TypeError, None),
        (np.datetime64("2020-01-01"), TypeError, None),
        (np.zeros(2, dtype=np.float16), TypeError, "a NumPy array of dtype float16 cannot be stored in a table"),
        (np.zeros(2, dtype=np.int8), TypeError, "a NumPy array of dtype int8 cannot be stored in a table"),
        (np.zeros(2, dtype=np.uint64), TypeError, "a NumPy array of dtype uint64 cannot be stored in a table"),
        (np.zeros(2, dtype="S3"), TypeError, "a NumPy array of dtype |S3 cannot be stored in a table"),
        ({"k": [b"x"]}, TypeError, "a value of type bytes cannot be stored in a table"),
        # An object array holds texts: a number or a text that cannot be
        # encoded is refused, never stored as an empty text.
        (np.array([1, 2], dtype=object), TypeError, "an element of an object array is of type int, not str"),
        (np.array(["a", 2.5], dtype=object), TypeError, "an element of an object array is of type float, not str"),
        ({"k": np.array(["a", b"x"], dtype=object)}, TypeError,
         "an element of an object array is of type bytes, not str"),
        (np.array(["a", "\ud800"], dtype=object), UnicodeEncodeError, None),
    ],
)
def test_values_without_a_table_form_are_refused(value, error, message):
    refused_exactly(t.to_record, value, error, message)


@pytest.mark.parametrize(
    "value,want",
    [
        ([], ("Array", "Int", [0], [])),
        ((1, 2), ("Array", "Int", [2], [1, 2])),
        ([1, 2**40 + 3, -1], ("Array", "Int64", [3], [1, 2**40 + 3, -1])),
        ([1.5, np.float32(2.5)], ("Array", "Double", [2], [1.5, 2.5])),
        ([True, False], ("Array", "Bool", [2], [True, False])),
        (["a", None], ("Array", "String", [2], ["a", ""])),
        (("x",), ("Array", "String", [1], ["x"])),
    ],
)
def test_lists(value, want):
    assert t.to_record(value) == want


@pytest.mark.parametrize("value", [[1.0, 2], [True, 1], [1, None], [[1]], [{}], [1j], ["a", 1]])
def test_mixed_lists(value):
    with pytest.raises(TypeError) as e:
        t.to_record(value)
    assert str(e.value) == "cannot convert mixed list to a keyword array"


M = np.arange(6.0).reshape(2, 3)


@pytest.mark.parametrize(
    "array,want",
    [
        (np.array([5, 2**40], dtype=np.int64), ("Array", "Int64", [2], [5, 2**40])),
        (np.array([-3, 4], dtype=np.int16), ("Array", "Short", [2], [-3, 4])),
        (np.array([200], dtype=np.uint8), ("Array", "UChar", [1], [200])),
        (np.array([65535], dtype=np.uint16), ("Array", "UShort", [1], [65535])),
        (np.array([2**32 - 1], dtype=np.uint32), ("Array", "UInt", [1], [2**32 - 1])),
        (np.array([1 + 2j], dtype=np.complex64), ("Array", "Complex", [1], [1 + 2j])),
        (np.array([0.1 + 2j]), ("Array", "DComplex", [1], [0.1 + 2j])),
        (np.array([["a", "b"], ["c", "d"]]), ("Array", "String", [2, 2], ["a", "b", "c", "d"])),
        (np.array([1, -2], dtype=np.int32), ("Array", "Int", [2], [1, -2])),
        (np.array([0.5, 1.25], dtype=np.float32), ("Array", "Double", [2], [0.5, 1.25])),
        (np.array([True, False]), ("Array", "Bool", [2], [True, False])),
        (M, ("Array", "Double", [2, 3], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])),
        (M.T, ("Array", "Double", [3, 2], [0.0, 3.0, 1.0, 4.0, 2.0, 5.0])),
        (np.asfortranarray(M), ("Array", "Double", [2, 3], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])),
        (M[::-1, ::2], ("Array", "Double", [2, 2], [3.0, 5.0, 0.0, 2.0])),
        (np.zeros((2, 0)), ("Array", "Double", [2, 0], [])),
        (np.array(["a", None], dtype=object), ("Array", "String", [2], ["a", ""])),
    ],
)
def test_numpy_arrays(array, want):
    assert t.to_record(array) == want


def test_unaligned_array_is_read_by_value():
    raw = bytearray(8 * 3 + 1)
    view = np.frombuffer(raw, dtype=np.float64, count=3, offset=1)
    assert not view.flags.aligned
    raw[1:] = np.array([1.5, -2.0, 3.25]).tobytes()
    assert t.to_record(view) == ("Array", "Double", [3], [1.5, -2.0, 3.25])


def test_record_order_reverses_the_shape():
    # Arrays inside records keep casacore's order, fastest axis first.
    assert t.to_record(M, "record") == ("Array", "Double", [3, 2], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    rec = t.to_record({"k": M, "s": {"shape": [2, 3], "array": list("abcdef")}})
    assert rec == ("Record", [
        ("k", ("Array", "Double", [3, 2], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])),
        ("s", ("Array", "String", [3, 2], list("abcdef"))),
    ])


@pytest.mark.parametrize(
    "value,want",
    [
        ({"shape": [2, 2], "array": list("abcd"), "x": 1}, ("Array", "String", [2, 2], list("abcd"))),
        ({"array": [], "shape": (3,)}, ("Array", "String", [3], [])),
        ({"shape": [2, 3], "array": ["a"]}, ("Array", "String", [2, 3], ["a"])),
        ({"shape": [2], "array": [1, 2]},
         ("Record", [("shape", ("Array", "Int", [1], [2])), ("array", ("Array", "Int", [2], [1, 2]))])),
        ({"shape": [-1], "array": ["a"]},
         ("Record", [("shape", ("Array", "Int", [1], [-1])), ("array", ("Array", "String", [1], ["a"]))])),
        ({"shape": [1], "array": np.array(["a"], dtype=object)},
         ("Record", [("shape", ("Array", "Int", [1], [1])), ("array", ("Array", "String", [1], ["a"]))])),
        ({"b": 1, "a": {"c": None}}, ("Record", [("b", ("Int64", 1)), ("a", ("Record", [("c", ("String", ""))]))])),
    ],
)
def test_dicts(value, want):
    assert t.to_record(value) == want


def test_dict_errors_travel_out():
    with pytest.raises(TypeError, match="keyword names must be strings"):
        t.to_record({1: 2})
    with pytest.raises(TypeError, match="keyword names must be strings"):
        t.to_table_record({"\ud800": 1})
    with pytest.raises(TypeError, match="cannot convert mixed list"):
        t.to_record({"a": {"b": [1, "x"]}})
    with pytest.raises(UnicodeEncodeError):
        t.to_record({"a": "\udc00"})


def test_dict_changed_during_conversion():
    class Grows:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d["new"] = 1
            return 1.0

    d = {}
    d["a"] = Grows(d)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        t.to_table_record(d)

    class Rekeys:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            del self.d["a"]
            self.d["c"] = 3
            return 1.0

    d = {}
    d["a"] = Rekeys(d)
    d["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        t.to_table_record(d)


def test_list_changed_during_conversion():
    class Shrinks:
        def __init__(self, items):
            self.items = items

        def __float__(self):
            del self.items[1:]
            return 2.0

    items = [1.0]
    items.append(Shrinks(items))
    items.append(3.0)
    items.append(4.0)
    # Items are visited up to the list's current length; the removed ones are gone.
    assert t.to_record(items) == ("Array", "Double", [2], [1.0, 2.0])


def test_nesting_is_bounded():
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        t.to_record(d)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        t.to_record(deep)


@pytest.mark.parametrize(
    "value,error,message",
    [
        ({"array": ["a"]}, ValueError, "missing 'shape'"),
        ({"shape": [1]}, ValueError, "missing 'array'"),
        ({"shape": "2", "array": []}, TypeError, None),
        ({"shape": 2, "array": []}, TypeError, None),
        ({"shape": [1.0], "array": []}, TypeError, None),
        ({"shape": [-1], "array": []}, OverflowError, "number too small to fit in target type"),
        ({"shape": [2**32], "array": []}, OverflowError, "number too large to fit in target type"),
        ({"shape": [2**64], "array": []}, OverflowError, None),
        ({"shape": [1], "array": "a"}, TypeError, None),
        ({"shape": [1], "array": ["a", 1]}, TypeError, None),
        (5, ValueError, "expected a string {shape,array} dict"),
        (np.array(["a"]), ValueError, "expected a string {shape,array} dict"),
        (np.array([["a"], [5]], dtype=object), TypeError, "an element of an object array is of type int, not str"),
    ],
)
def test_string_array_errors(value, error, message):
    refused_exactly(t.to_string_array, value, error, message)


def test_string_arrays():
    assert t.to_string_array({"shape": [2, 1], "array": ("a", "b")}) == ("Array", "String", [2, 1], ["a", "b"])
    assert t.to_string_array({"shape": [2, 1], "array": ["a", "b"]}, "record") == (
        "Array", "String", [1, 2], ["a", "b"])
    obj = np.array([["a", "b"], ["c", None]], dtype=object)
    assert t.to_string_array(obj) == ("Array", "String", [2, 2], ["a", "b", "c", ""])
    assert t.to_string_array(obj.T) == ("Array", "String", [2, 2], ["a", "c", "b", ""])


@pytest.mark.parametrize(
    "array,kind,values",
    [
        (np.array([1.5, 2.5]), "Double", [1.5, 2.5]),
        (np.array([0.5], dtype=np.float32), "Float", [0.5]),
        (np.array([2**40]), "Int64", [2**40]),
        (np.array([-1], dtype=np.int32), "Int", [-1]),
        (np.array([200], dtype=np.uint8), "UChar", [200]),
        (np.array([[1, 2], [3, 4]], dtype=np.uint16), "UShort", [1, 2, 3, 4]),
        (np.array([[1, 2], [3, 4]], dtype=np.uint16).T, "UShort", [1, 3, 2, 4]),
        (np.array([-2, 3], dtype=np.int16), "Short", [-2, 3]),
        (np.array([7], dtype=np.uint32), "UInt", [7]),
        (np.array([True, False]), "Bool", [True, False]),
        (np.array([1 + 2j]), "DComplex", [1 + 2j]),
        (np.array([1 + 2j], dtype=np.complex64), "Complex", [1 + 2j]),
    ],
)
def test_numpy_flat(array, kind, values):
    assert t.numpy_flat(array) == [(kind, v) for v in values]


@pytest.mark.parametrize("value", [np.zeros((2, 2), dtype=np.int8), np.zeros(2, dtype=">f8"), [1.0], 1.0,
                                   np.zeros(2, dtype=object)])
def test_numpy_flat_not_handled(value):
    assert t.numpy_flat(value) is None


@pytest.mark.parametrize(
    "value,code,want",
    [
        (("Int", 300), 2, ("UChar", 44)),
        (("Int64", -1), 2, ("UChar", 255)),
        (("Int", 65535), 3, ("Short", -1)),
        (("Int", -1), 4, ("UShort", 65535)),
        (("Int64", 2**40 + 5), 5, ("Int", 5)),
        (("Int", -1), 6, ("UInt", 4294967295)),
        (("Int", -7), 29, ("Int64", -7)),
        (("Int", 16777217), 7, ("Float", 16777216.0)),
        (("Double", 0.1), 7, ("Float", float(np.float32(0.1)))),
        (("Double", 1e300), 7, ("Float", float("inf"))),
        (("Int64", 2**53 + 1), 8, ("Double", 2.0**53)),
        (("Double", 2.5), 9, ("Complex", 2.5 + 0j)),
        (("DComplex", 0.1 + 1e300j), 9, ("Complex", complex(float(np.float32(0.1)), float("inf")))),
        (("Double", 2.5), 10, ("DComplex", 2.5 + 0j)),
        (("Int", 3), 10, ("DComplex", 3 + 0j)),
        (("Bool", True), 0, ("Bool", True)),
        # Unchanged: the caller's type check reports these.
        (("Double", 2.5), 5, ("Double", 2.5)),
        (("Int", 1), 0, ("Int", 1)),
        (("String", "1"), 8, ("String", "1")),
        (("DComplex", 1j), 8, ("DComplex", 1j)),
        (("Int", 1), 11, ("Int", 1)),
        (("Int", 1), 13, ("Int", 1)),
    ],
)
def test_cast_scalar_to(value, code, want):
    assert t.cast(value, code) == want


def test_reads_are_refused_while_an_array_is_written():
    a = np.arange(10.0)
    claim = t.hold_claim(a, True)
    try:
        for read in (t.to_record, t.numpy_flat):
            with pytest.raises(ValueError, match="being written"):
                read(a)
        with pytest.raises(ValueError):
            t.to_record(a[3:5])  # a view into the claimed memory
        with pytest.raises(ValueError):
            t.to_record(a[4:5])  # float() would read it too
        with pytest.raises(ValueError):
            t.to_record({"k": [1.0, a]})  # found anywhere inside a value
        assert t.to_record(np.arange(3.0)) == ("Array", "Double", [3], [0.0, 1.0, 2.0])
    finally:
        claim.release()
    assert t.to_record(a[3:5]) == ("Array", "Double", [2], [3.0, 4.0])
    shared = t.hold_claim(a, False)
    try:
        assert t.numpy_flat(a[:1]) == [("Double", 0.0)]  # reads share
        with pytest.raises(ValueError):
            t.hold_claim(a[5:], True)
    finally:
        shared.release()


def test_axis_longer_than_32_bits_is_refused():
    # Cutting the length to 32 bits would describe another array.
    with pytest.raises(ValueError, match="too long"):
        t.to_record(np.zeros((0, 2**32 + 3)))
