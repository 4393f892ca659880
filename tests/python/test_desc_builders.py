"""makescacoldesc, makearrcoldesc, makecoldesc, maketabdesc and makedminfo."""
import re

import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, makecoldesc, makedminfo, makescacoldesc, maketabdesc

SCALAR_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment", "keywords"]
ARRAY_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "ndim", "shape", "_c_order", "option", "maxlen",
              "comment", "keywords"]


def test_scalar_column_description_defaults():
    d = makescacoldesc("x", 1.5)
    assert list(d) == ["name", "desc"]
    assert d["name"] == "x"
    assert list(d["desc"].items()) == [
        ("valueType", "double"), ("dataManagerType", ""), ("dataManagerGroup", ""), ("option", 0), ("maxlen", 0),
        ("comment", ""), ("keywords", {})]


def test_every_argument_lands_in_its_key():
    kw = {"unit": "Hz"}
    d = makearrcoldesc("DATA", 0j, 2, [4, 8], "TiledShapeStMan", "grp", 4, 16, "a comment", "", kw)["desc"]
    assert list(d) == ARRAY_KEYS
    assert [d[k] for k in ARRAY_KEYS] == [
        "dcomplex", "TiledShapeStMan", "grp", 2, [4, 8], True, 4, 16, "a comment", kw]
    assert d["keywords"] is kw
    kw["more"] = 1  # the description holds the very dict
    assert d["keywords"]["more"] == 1
    s = makescacoldesc(columnname="c", value="s", keywords=None, comment="k", options=1, maxlen=8)["desc"]
    assert list(s) == SCALAR_KEYS and (s["valueType"], s["comment"], s["option"], s["maxlen"]) == ("string", "k", 1, 8)


@pytest.mark.parametrize(
    "value,value_type",
    [
        (True, "boolean"), (False, "boolean"), (1, "int"), (2**80, "int"), (1.5, "double"),
        (np.float64(2.0), "double"), (1j, "dcomplex"), (np.complex128(1), "dcomplex"), ("", "string"),
        (np.str_("a"), "string"), ({}, "record"),
    ],
)
def test_value_type_derivation(value, value_type):
    assert makescacoldesc("c", value)["desc"]["valueType"] == value_type
    assert makearrcoldesc("c", value)["desc"]["valueType"] == value_type


@pytest.mark.parametrize("value", [[1], (1,), None, np.int32(1), np.int64(1), np.bool_(True), np.float32(1),
                                   np.zeros(2), b"x"])
def test_value_type_cannot_be_derived(value):
    with pytest.raises(TypeError) as e:
        makescacoldesc("c", value)
    assert str(e.value) == "Value type could not be derived for " + repr(value)
    # An explicit value type is taken without looking at the value.
    assert makescacoldesc("c", value, valuetype="float")["desc"]["valueType"] == "float"
    assert makearrcoldesc("c", value, valuetype="xyz")["desc"]["valueType"] == "xyz"


@pytest.mark.parametrize(
    "ndim,shape,want_ndim,want_shape",
    [
        (0, (3, 4), 2, [3, 4]),
        (0, [3, 4], 2, [3, 4]),
        (5, [3, 4], 5, [3, 4]),
        (-1, [7], 1, [7]),
        (0, None, 0, []),
        (3, None, 3, []),
        (0, [], 0, []),
        (0, np.array([2, 3]), 2, [2, 3]),
    ],
)
def test_array_ndim_and_shape(ndim, shape, want_ndim, want_shape):
    d = makearrcoldesc("c", 1, ndim, shape)["desc"]
    assert (d["ndim"], d["shape"], d["_c_order"]) == (want_ndim, want_shape, True)
    assert type(d["shape"]) is list


@pytest.mark.parametrize("value,valuetype,shape,refused", [
    (0.0, "", [2**31, 2**31], True),  # 2**65 bytes
    (0, "dcomplex", [2**29, 2**30], True),  # 2**63 bytes, one past the largest size
    (0, "dcomplex", [2**29, 2**29], False),
    (True, "", [2**31, 2**31], False),  # one byte per element
    ("", "", [2**31, 2**31], False),  # strings count a byte each here
])
def test_cells_whose_size_in_bytes_overflows_are_refused(value, valuetype, shape, refused):
    if not refused:
        assert makearrcoldesc("c", value, shape=shape, valuetype=valuetype)["desc"]["shape"] == shape
        return
    with pytest.raises(ValueError, match=re.escape(f"makearrcoldesc: shape {shape} has more bytes than a cell can hold")):
        makearrcoldesc("c", value, shape=shape, valuetype=valuetype)


@pytest.mark.parametrize(
    "call,error,argument",
    [
        (lambda: makescacoldesc(1, 1), TypeError, "columnname"),
        (lambda: makescacoldesc("c", 1, datamanagertype=None), TypeError, "datamanagertype"),
        (lambda: makescacoldesc("c", 1, options="1"), TypeError, "options"),
        (lambda: makescacoldesc("c", 1, maxlen=1.0), TypeError, "maxlen"),
        (lambda: makescacoldesc("c", 1, options=2**63), OverflowError, None),
        (lambda: makescacoldesc("c", 1, keywords=[]), TypeError, "keywords"),
        (lambda: makescacoldesc("c", 1, comment=b""), TypeError, "comment"),
        (lambda: makearrcoldesc("c", 1, ndim="2"), TypeError, "ndim"),
        (lambda: makearrcoldesc("c", 1, shape="34"), TypeError, "shape"),
        (lambda: makearrcoldesc("c", 1, shape=5), TypeError, "shape"),
        (lambda: makearrcoldesc("c", 1, shape=[1.5]), TypeError, "shape"),
        (lambda: makearrcoldesc("c", 1, shape=[2**64]), OverflowError, None),
        (lambda: makearrcoldesc("c", 1, shape=[2, -1]), ValueError, None),
        (lambda: makearrcoldesc("c", 1, shape=[2**62, 4]), ValueError, None),
        (lambda: makescacoldesc("c"), TypeError, "value"),
        (lambda: makescacoldesc("c", 1, bogus=1), TypeError, "bogus"),
        (lambda: makescacoldesc("c", 1, "", "", 0, 0, "", "", None, 1), TypeError, None),
        (lambda: makecoldesc("c"), TypeError, "desc"),
        (lambda: makedminfo([]), TypeError, "tabdesc"),
        (lambda: makedminfo({}, []), TypeError, "group_spec"),
    ],
)
def test_argument_errors(call, error, argument):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error
    if argument:
        assert repr(argument) in str(e.value)


def test_makecoldesc_wraps_without_copying():
    desc = {"anything": [1]}
    d = makecoldesc("c", desc)
    assert list(d) == ["name", "desc"] and d["name"] == "c" and d["desc"] is desc
    assert makecoldesc("c", 5)["desc"] == 5


def test_maketabdesc():
    a, b = makescacoldesc("a", 1), makearrcoldesc("b", 1.0)
    t = maketabdesc([a, b])
    assert list(t) == ["a", "b"] and t["a"] is a["desc"] and t["b"] is b["desc"]
    assert list(maketabdesc((b, a))) == ["b", "a"]
    assert list(maketabdesc(a)) == ["a"]
    assert maketabdesc() == {} and maketabdesc(None) == {} and maketabdesc([]) == {}
    with pytest.raises(TypeError) as e:
        maketabdesc("a")
    assert str(e.value) == "maketabdesc expects a dict or a list of column descriptions"
    with pytest.raises(ValueError) as e:
        maketabdesc([a, makescacoldesc("a", "s")])
    assert str(e.value) == "Column name a multiply used in table description"
    with pytest.raises(KeyError):
        maketabdesc([{"desc": {}}])
    with pytest.raises(KeyError):
        maketabdesc([{"name": "x"}])
    with pytest.raises(TypeError):
        maketabdesc([5])
    with pytest.raises(TypeError):
        maketabdesc([{"name": 1, "desc": {}}])


def col(group=None, dmtype=None):
    d = makescacoldesc("c", 1)["desc"]
    if group is not None:
        d["dataManagerGroup"] = group
    if dmtype is not None:
        d["dataManagerType"] = dmtype
    return d


def test_makedminfo_default_group():
    tabdesc = {"a": {"valueType": "int"}, "b": col(), "_keywords_": {}, "_private_keywords_": {},
               "_define_hypercolumn_": {}}
    assert makedminfo(tabdesc) == {
        "*1": {"COLUMNS": ["a", "b"], "TYPE": "StandardStMan", "NAME": "StandardStMan", "SPEC": {}, "SEQNR": 0}}
    assert list(makedminfo(tabdesc)["*1"]) == ["COLUMNS", "TYPE", "NAME", "SPEC", "SEQNR"]


def test_makedminfo_groups_in_first_seen_order():
    spec = {"T": {"DEFAULTTILESHAPE": [4, 4]}}
    tabdesc = {
        "x": col("S", "IncrementalStMan"),
        "y": col("", ""),                     # empty texts mean StandardStMan
        "z": col("T", "TiledShapeStMan"),
        "w": col("S", "IncrementalStMan"),
        7: col("Q", "Q"),                     # not a str key: skipped
        "v": "not a dict",                    # skipped
        "u": {"dataManagerGroup": 3},         # not a str: StandardStMan
    }
    info = makedminfo(tabdesc, spec)
    assert list(info) == ["*1", "*2", "*3"]
    assert info["*1"] == {"COLUMNS": ["x", "w"], "TYPE": "IncrementalStMan", "NAME": "S", "SPEC": {}, "SEQNR": 0}
    assert info["*2"]["COLUMNS"] == ["y", "u"] and info["*2"]["NAME"] == "StandardStMan"
    assert info["*3"]["SPEC"] is spec["T"] and info["*3"]["SEQNR"] == 2


def test_makedminfo_mismatched_type():
    with pytest.raises(ValueError) as e:
        makedminfo({"a": col("G", "TiledShapeStMan"), "b": col("G", "StandardStMan")})
    assert str(e.value) == ("Mismatched dataManagerType 'StandardStMan' for dataManagerGroup 'G' "
                            "Previously, the type was 'TiledShapeStMan'")
