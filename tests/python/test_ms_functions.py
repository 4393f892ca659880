"""MeasurementSet functions: default_ms, default_ms_subtable and the description dictionaries."""
import os
import pathlib

import pytest

import _vornakel_testing as T
from conftest import REFERENCE_TABLES
from record_bytes import RECORD, TYPE_CODES, keyword_records
from table_support import needs_fixtures
import vornakel.tables as tables
from vornakel.tables import complete_ms_desc, default_ms, default_ms_subtable, required_ms_desc

SUBTABLES = [
    "ANTENNA",
    "DATA_DESCRIPTION",
    "FEED",
    "FIELD",
    "FLAG_CMD",
    "HISTORY",
    "OBSERVATION",
    "POINTING",
    "POLARIZATION",
    "PROCESSOR",
    "SPECTRAL_WINDOW",
    "STATE",
]
SPECIAL = ["_define_hypercolumn_", "_keywords_", "_private_keywords_"]


@pytest.fixture
def factory(monkeypatch):
    """Stands in for the table factory and records its calls."""
    calls = []

    def table(*args, **kwargs):
        calls.append((args, kwargs))
        return ("table object", len(calls))

    monkeypatch.setattr(tables, "table", table, raising=False)
    return calls


def test_required_and_complete_descriptions():
    main = required_ms_desc()
    for name in (None, "main", "MAIN", "mAiN"):
        assert required_ms_desc(name) == main
        assert required_ms_desc(name=name) == main
    assert len(main) == 24 and list(main)[-3:] == SPECIAL
    assert list(main)[:3] == ["UVW", "FLAG", "FLAG_CATEGORY"]
    assert main["_keywords_"] == {"MS_VERSION": 2.0}
    assert main["_define_hypercolumn_"] == {} and main["_private_keywords_"] == {}
    uvw = main["UVW"]
    assert list(uvw) == [
        "valueType",
        "dataManagerType",
        "dataManagerGroup",
        "option",
        "maxlen",
        "comment",
        "ndim",
        "shape",
        "_c_order",
        "keywords",
    ]
    assert (uvw["valueType"], uvw["option"], uvw["ndim"], uvw["shape"], uvw["_c_order"]) == ("double", 5, 1, [3], True)
    assert uvw["keywords"] == {"QuantumUnits": ["m", "m", "m"], "MEASINFO": {"type": "uvw", "Ref": "ITRF"}}
    # An array column without a fixed shape has no "shape"; a scalar column no array keys.
    assert "shape" not in main["FLAG"] and main["FLAG"]["ndim"] == 2
    assert list(main["TIME"]) == ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment", "keywords"]
    assert main["TIME"]["keywords"]["MEASINFO"] == {"type": "epoch", "Ref": "UTC"}

    complete = complete_ms_desc("Main")
    assert len(complete) == 42 and list(complete)[-4] == "CORRECTED_WEIGHT_SPECTRUM"
    assert complete_ms_desc() == complete
    extra = set(complete_ms_desc("ANTENNA")) - set(required_ms_desc("ANTENNA"))
    assert extra == {"MEAN_ORBIT", "ORBIT_ID", "PHASED_ARRAY_ID"}
    for name in ("DOPPLER", "FLAG_CMD", "FREQ_OFFSET", "HISTORY", "OBSERVATION", "POLARIZATION", "STATE"):
        assert complete_ms_desc(name) == required_ms_desc(name)


@pytest.mark.parametrize("function", [required_ms_desc, complete_ms_desc])
def test_description_errors(function):
    for name in ("ms", "antenna", "MAINX", "", "mainn"):
        with pytest.raises(ValueError) as e:
            function(name)
        assert str(e.value) == f"descriptor for {name} could not be read from the vendored schema"
    with pytest.raises(TypeError, match="name"):
        function(5)


def test_default_ms_creates_the_measurementset(tmp_path, factory):
    path = tmp_path / "new.ms"
    assert default_ms(path) == ("table object", 1)
    assert factory == [((path,), {})]  # the argument itself, with the factory's defaults

    main = T.core_read(str(path))
    assert main["nrows"] == 0
    assert main["colnames"] == list(required_ms_desc())[:-3]
    assert main["keywords"] == {"MS_VERSION": 2.0, **{name: "././" + name for name in SUBTABLES}}
    assert sorted(e for e in os.listdir(path) if not e.startswith("table.")) == SUBTABLES
    for name in SUBTABLES:
        sub = T.core_read(str(path / name))
        assert sub["nrows"] == 0 and sub["keywords"] == {}
        assert sub["colnames"] == list(required_ms_desc(name))[:-3]
    raw = (path / "table.dat").read_bytes()
    for name in SUBTABLES:
        assert raw.count(b"././" + name.encode()) == 1


def test_default_ms_with_columns_and_dminfo(tmp_path, factory):
    data = {"valueType": "complex", "dataManagerType": "StandardStMan", "dataManagerGroup": "StandardStMan",
            "option": 0, "maxlen": 0, "comment": "", "ndim": 2, "_c_order": True, "keywords": {}}
    flag = dict(data, valueType="int", ndim=1)
    desc = {"DATA": data, "FLAG": flag, "_keywords_": {"IGNORED": 1}}
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["TIME"]}}
    default_ms(str(tmp_path / "a.ms"), tabdesc=desc, dminfo=dminfo)
    main = T.core_read(str(tmp_path / "a.ms"), cells=False)
    assert len(main["colnames"]) == 22 and main["colnames"][-1] == "DATA"
    assert main["colnames"][1] == "FLAG"
    assert main["types"]["FLAG"] == ("Int", True, "StandardStMan")
    assert main["types"]["DATA"] == ("Complex", True, "StandardStMan")
    assert main["types"]["TIME"][2] == "IncrementalStMan"
    assert "IGNORED" not in main["keywords"]


def test_default_ms_errors(tmp_path, factory):
    p = tmp_path / "x.ms"
    cases = [
        (dict(path=5), TypeError, "expected a str or os.PathLike"),
        (dict(path=p, tabdesc=[1]), ValueError, "tabdesc must be a dict"),
        (dict(path=p, dminfo=[1]), TypeError, "dminfo must be a dict"),
        (dict(path=p, tabdesc={"DATA": {"valueType": "nonsense"}}), ValueError, None),
        (dict(path=str(tmp_path / "a\0b")), ValueError, f'path "{tmp_path}/a\\0b" contains a NUL character'),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as e:
            default_ms(**kwargs)
        if message:
            assert str(e.value) == message
    assert factory == []
    assert os.listdir(tmp_path) == []


def test_default_ms_subtable(tmp_path, factory):
    path = tmp_path / "ANT"
    assert default_ms_subtable("ANTENNA", path) == ("table object", 1)
    (args, kwargs), = factory
    assert args == (path,)
    assert kwargs == {"tabledesc": required_ms_desc("ANTENNA"), "nrow": 0}

    # With a description the name is not looked at; dminfo is passed on.
    own = {"C": {"valueType": "int"}}
    default_ms_subtable("NO_SUCH_TABLE", "x", own, {"*1": {}})
    assert factory[1] == (("x",), {"tabledesc": own, "nrow": 0, "dminfo": {"*1": {}}})
    default_ms_subtable("main", "m")
    assert factory[2][1]["tabledesc"] == required_ms_desc()

    with pytest.raises(ValueError, match="descriptor for NO_SUCH_TABLE could not be read"):
        default_ms_subtable("NO_SUCH_TABLE", "x")
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        default_ms_subtable("ANTENNA", 5)
    with pytest.raises(TypeError, match="name"):
        default_ms_subtable(None, "x")
    with pytest.raises(ValueError, match="contains a NUL character"):
        default_ms_subtable("ANTENNA", "a\0b", {"C": {"valueType": "int"}})
    assert len(factory) == 3


@pytest.mark.skipif(not callable(getattr(tables, "table", None)) or isinstance(tables.table, type),
                    reason="the table factory is not offered yet")
def test_default_ms_returns_a_writable_table(tmp_path):
    t = default_ms(pathlib.Path(tmp_path / "real.ms"))
    assert t.nrows() == 0
    assert "UVW" in t.colnames()


def keyword_types(path):
    """The field types of every non-empty column keyword set of a table.dat
    (the first two records are the table's keywords and private keywords)."""

    def types(record):
        return {k: (c, types(v) if c == RECORD else None) for k, (c, v) in record["fields"].items()}

    return [types(r) for r in keyword_records(path / "table.dat")[2:] if r["fields"]]


@needs_fixtures
def test_default_ms_writes_the_keywords_casacore_writes(tmp_path):
    # Keyword by keyword and type by type as in a MeasurementSet casacore
    # made: FLAG_CATEGORY's CATEGORY, MS_VERSION a Float, TabRefCodes UInt.
    path = tmp_path / "new.ms"
    default_ms(str(path)).close()
    reference = REFERENCE_TABLES / "small.ms"
    for name in ["", *SUBTABLES]:
        ours, theirs = keyword_types(path / name), keyword_types(reference / name)
        for kw in ours:
            assert kw in theirs, (name, kw)
    main = keyword_records(path / "table.dat")[0]["fields"]
    assert main["MS_VERSION"][0] == keyword_records(reference / "table.dat")[0]["fields"]["MS_VERSION"][0]
    t = tables.table(str(path))
    assert list(t.getcolkeyword("FLAG_CATEGORY", "CATEGORY")) == []


def test_default_ms_keeps_the_callers_keyword_values(tmp_path):
    # An array keyword stays an array, as table() with the same description
    # keeps it; integers keep their types.
    import numpy as np
    keywords = {"a": np.array([0.5, 0.25]), "n": 3, "s": np.int16(2)}
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0, keywords=keywords)])
    default_ms(str(tmp_path / "a.ms"), desc).close()
    tables.table(str(tmp_path / "b.tab"), desc, nrow=0).close()
    for name in ("a.ms", "b.tab"):
        got = tables.table(str(tmp_path / name)).getcolkeywords("X")
        assert isinstance(got["a"], np.ndarray) and list(got["a"]) == [0.5, 0.25], name
        assert got["n"] == 3 and got["s"] == 2
    ours = [r for r in keyword_records(tmp_path / "a.ms" / "table.dat") if "a" in r["fields"]]
    plain = [r for r in keyword_records(tmp_path / "b.tab" / "table.dat") if "a" in r["fields"]]
    assert ours == plain and ours[0]["fields"]["a"] == (TYPE_CODES["ArrayDouble"], [2])
