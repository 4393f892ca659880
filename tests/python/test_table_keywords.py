"""Table and column keywords from Python, and subtable references."""
import re
import shutil
import struct

import numpy as np
import pytest

from vornakel.tables import default_ms, makescacoldesc, maketabdesc, table
from record_bytes import RECORD, TYPE_CODES, keyword_records, record_types
from table_support import copy_fixture, decode, expected, needs_fixtures, same
from write_support import fresh


def exact(message):
    return "^" + re.escape(message) + "$"


def same_tree(got, want, ordered=True):
    if isinstance(want, dict):
        keys_match = list(got) == list(want) if ordered else set(got) == set(want)
        return isinstance(got, dict) and keys_match and all(same_tree(got[k], want[k], ordered) for k in want)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same_tree(g, w) for g, w in zip(got, want))
    return same(got, want)


@needs_fixtures
def test_keywords_of_a_reference_table_change_and_persist(tmp_path):
    path = copy_fixture("ssm_scalars.tab", tmp_path)
    t = table(str(path))
    other = table(str(path))
    stored = decode(expected("ssm_scalars.tab")["keywords"])
    stored["SUB"] = stored["SUB"].replace("{FIXTURES}", str(tmp_path))
    got = t.getkeywords()
    assert same_tree(got, stored, ordered=False)  # the expected file sorts its keys
    assert t.getkeyword("missing") is None and t.getcolkeywords("nope") == {}
    assert t.getcolkeywords("f64") == {"QuantumUnits": ["Hz"]}

    order = list(got)
    t.putkeyword("k_int", 43)  # an existing keyword keeps its place
    t.putkeywords({"new": {"nested": [1.5, 2.5], "flag": True}, "cplx": 1 + 2j})
    t.removekeyword("k_str")
    t.removekeyword("absent")
    t.putcolkeyword("f64", "unit", "Jy")
    t.putcolkeywords("s", {"a": 1, "b": [True, False]})
    t.removecolkeyword("s", "note")
    t.removecolkeyword("s", "absent")
    want_order = [k for k in order if k != "k_str"] + ["new", "cplx"]
    # Another writable handle of the directory sees the changes at once.
    for h in (t, other):
        kw = h.getkeywords()
        assert list(kw) == want_order and kw["k_int"] == 43 and kw["cplx"] == 1 + 2j
        assert same_tree(kw["new"], {"nested": np.array([1.5, 2.5]), "flag": True})
        assert h.getcolkeywords("f64") == {"QuantumUnits": ["Hz"], "unit": "Jy"}
        assert same_tree(h.getcolkeywords("s"), {"a": 1, "b": np.array([True, False])})
    t.flush()
    kw = fresh(path, "t.getkeywords()")
    assert list(kw) == want_order and kw["k_int"] == 43 and kw["SUB"] == stored["SUB"]
    assert fresh(path, "t.getcolkeywords('f64')") == {"QuantumUnits": ["Hz"], "unit": "Jy"}
    assert same_tree(fresh(path, "t.getcolkeywords('s')"), {"a": 1, "b": np.array([True, False])})
    # Cells survive a change of table.dat alone.
    assert same(fresh(path, "t.getcell('f64', 3)"), decode(expected("ssm_scalars.tab")["columns"]["f64"][3]))


def test_subtable_keywords_are_stored_relative_and_resolve_inside_a_copy(tmp_path):
    top = tmp_path / "a"
    desc = maketabdesc([makescacoldesc("x", 0)])
    main, sub, sibling = top / "main.tab", top / "main.tab" / "SUB", top / "other.tab"
    t = table(str(main), desc, nrow=1)
    table(str(sub), desc, nrow=2).flush()
    table(str(sibling), desc, nrow=3).flush()
    t.putkeyword("SUB", table(str(sub), readonly=True))
    t.putkeyword("SUB2", table(f"{main}::SUB", readonly=True))  # a parent::child handle names the child
    t.putkeyword("SIB", "Table:  " + str(sibling) + " ")
    t.putkeyword("REL", "Table: ./ANTENNA")
    t.putkeyword("FAR", "Table: /elsewhere/x.tab")
    t.putcolkeyword("x", "REL", "Table: ./ANTENNA")  # column keywords keep plain strings
    assert t.getkeyword("SUB") == f"Table: {sub}" and t.getkeyword("SIB") == f"Table: {sibling}"
    t.flush()
    copy = tmp_path / "b"
    shutil.copytree(top, copy)
    c = table(str(copy / "main.tab"), readonly=True)
    kw = c.getkeywords()
    assert kw == {"SUB": f"Table: {copy}/main.tab/SUB", "SUB2": f"Table: {copy}/main.tab/SUB",
                  "SIB": f"Table: {copy}/other.tab", "REL": f"Table: {copy}/ANTENNA", "FAR": "Table: /elsewhere/x.tab"}
    assert c._getdesc()["_keywords_"] == kw
    assert c.getcolkeywords("x") == {"REL": "Table: ./ANTENNA"}
    assert table(kw["SUB"], readonly=True).nrows() == 2


def test_keyword_refusals(tmp_path):
    path = tmp_path / "k.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=1)
    t.flush()
    ro = table(str(path), readonly=True)
    for call in (lambda: ro.putkeyword("a", 1), lambda: ro.putkeywords({"a": 1}), lambda: ro.removekeyword("a"),
                 lambda: ro.putcolkeyword("x", "a", 1), lambda: ro.removecolkeyword("x", "a")):
        with pytest.raises(ValueError, match=exact(f"table {ro.name()} is not writable: it was opened read-only")):
            call()
    for call in (lambda: t.putcolkeyword("nope", "a", 1), lambda: t.putcolkeywords("nope", {"a": 1}),
                 lambda: t.removecolkeyword("nope", "a"), lambda: ro.putcolkeyword("nope", "a", 1)):
        with pytest.raises(KeyError, match="no such column: nope"):
            call()
    # A value that cannot be stored names its keyword, in a dict of several too.
    mixed, alien = "cannot convert mixed list to a keyword array", "a value of type object cannot be stored in a table"
    for call, message in [(lambda: t.putkeyword("m", [1, "a"]), f"keyword m: {mixed}"),
                          (lambda: t.putkeywords({"a": 1, "o": object()}), f"keyword o: {alien}"),
                          (lambda: t.putcolkeyword("x", "m", [1, "a"]), f"keyword m: {mixed}"),
                          (lambda: t.putcolkeywords("x", {"c": 1, "o": object()}), f"keyword o: {alien}")]:
        with pytest.raises(TypeError, match=exact(message)):
            call()
    with pytest.raises(TypeError):
        t.putkeywords({"a": 1, "b": 2, 3: 4})
    with pytest.raises(TypeError):
        t.putcolkeywords("x", {"c": 1, 5: 2})
    with pytest.raises(TypeError, match="name"):
        t.putkeyword(1, 2)
    assert t.getkeywords() == {"a": 1, "b": 2} and t.getcolkeywords("x") == {"c": 1}


def test_keyword_values_keep_their_type_and_every_bit(tmp_path):
    path = tmp_path / "kv.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=1)
    values = {
        "i16": np.array([-3, 4], np.int16), "u8": np.array([1, 200], np.uint8),
        "u16": np.array([65535], np.uint16), "u32": np.array([2**32 - 1], np.uint32),
        "i64": np.array([5, 2**40]), "c64": np.array([1 + 2j], np.complex64), "c128": np.array([0.1 + 2j]),
        "strs": np.array(["a", "bc"]), "cscalar": np.complex64(5 + 6j), "big": [1, 2**40],
        "rec": {"m": np.arange(6, dtype=np.int16).reshape(2, 3)},
    }
    t.putkeywords(values)
    t.putcolkeyword("x", "c", np.complex64(1 - 1j))
    with pytest.raises(OverflowError):
        t.putkeyword("huge", 2**70)
    with pytest.raises(TypeError, match="float16"):
        t.putkeyword("half", np.zeros(2, np.float16))
    t.close()
    got = fresh(path, "(t.getkeywords(), t.getcolkeywords('x'))")
    want = dict(values, strs=["a", "bc"], cscalar=5 + 6j, big=np.array([1, 2**40]))
    assert same_tree(got[0], want) and got[1] == {"c": 1 - 1j}
    assert isinstance(got[0]["cscalar"], complex) and abs(got[0]["cscalar"]) == abs(5 + 6j)


def made_with_keywords(path):
    t = table(str(path), maketabdesc([makescacoldesc("x", 0, keywords={"unit": "Jy", "m": {"ref": "UTC"}})]), nrow=1)
    t.putkeywords({"K": 7, "rec": {"a": 1, "deep": {"b": [1.5, 2.5], "deeper": {"c": "t"}}, "e": {}}})
    t.putcolkeyword("x", "extra", {"n": 2})
    t.close()
    return [path / "table.dat"]


def made_as_measurement_set(path):
    default_ms(str(path)).close()
    return sorted(path.glob("**/table.dat"))


@pytest.mark.parametrize("make", [made_with_keywords, made_as_measurement_set])
def test_records_we_make_are_of_variable_structure_at_every_level(tmp_path, make):
    # casacore adds, changes and removes fields only in records of variable
    # structure (record type 1); a sub-record of that type is a complete
    # object of its own, never stored inline.
    files = make(tmp_path / "t.tab")
    assert files
    for f in files:
        records = keyword_records(f)
        assert records, f
        for r in records:
            assert set(record_types(r)) == {1}, (f, r)


def test_keyword_integers_are_stored_in_the_type_casacore_python_gives_them(tmp_path):
    # A Python int is an Int64 whatever its size; NumPy integers keep their
    # own width (no signed 8-bit type in a table: Short).
    path = tmp_path / "t.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=1)
    cases = {"py": (7, "Int64"), "big": (2**40, "Int64"), "neg": (-1, "Int64"), "flag": (True, "Bool"),
             "i8": (np.int8(-3), "Short"), "u8": (np.uint8(200), "UChar"), "i16": (np.int16(-3), "Short"),
             "u16": (np.uint16(65535), "UShort"), "i32": (np.int32(-5), "Int"), "u32": (np.uint32(2**32 - 1), "UInt"),
             "i64": (np.int64(5), "Int64"), "zero_d": (np.array(9, np.int16), "Short"),
             "nested": ({"n": 3}, "Record")}
    t.putkeywords({k: v for k, (v, _) in cases.items()})
    t.putcolkeyword("x", "c", 4)
    t.close()
    table_kw, col_kw = (keyword_records(path / "table.dat")[i] for i in (0, 2))  # 1: private keywords
    assert {k: code for k, (code, _) in table_kw["fields"].items()} == {k: TYPE_CODES[n] for k, (_, n) in cases.items()}
    assert table_kw["fields"]["nested"][1]["fields"]["n"][0] == TYPE_CODES["Int64"]
    assert col_kw["fields"]["c"][0] == TYPE_CODES["Int64"]
    got = fresh(path, "t.getkeywords()")
    assert got == {k: (v if isinstance(v, dict) else int(v)) for k, (v, _) in cases.items()}


@needs_fixtures
def test_records_of_a_reference_table_keep_their_types_through_an_edit(tmp_path):
    path = copy_fixture("ssm_scalars.tab", tmp_path)
    before = keyword_records(path / "table.dat")
    t = table(str(path), readonly=False)
    t.putkeyword("added", {"x": 1})
    t.putcolkeyword("f64", "unit", "Jy")
    t.close()
    after = keyword_records(path / "table.dat")
    assert len(after) == len(before)
    for old, new in zip(before, after):
        assert record_types(new)[:len(record_types(old))] == record_types(old)
        assert {k: v for k, v in new["fields"].items() if k in old["fields"]} == old["fields"]
    assert after[0]["fields"]["added"][1]["type"] == 1


def test_an_array_keyword_without_axes_reads_as_an_empty_array(tmp_path):
    # casacore stores a keyword put as None as an Int array of no axes, which
    # holds no element. Such a keyword is made here from an empty Int array
    # of one axis by dropping that axis from its bytes.
    path = tmp_path / "t.tab"
    t = table(str(path), maketabdesc([makescacoldesc("x", 0)]), nrow=1)
    t.putkeywords({"none": np.zeros(0, np.int32), "after": "kept"})
    t.close()
    dat = path / "table.dat"
    data = bytearray(dat.read_bytes())
    head = data.find(b"Array<void>") - 8  # the object's length word
    body = head + 8 + len(b"Array<void>") + 4  # after the version
    assert struct.unpack_from(">III", data, body) == (1, 0, 0)  # ndim 1, extent 0, count 0
    (length,) = struct.unpack_from(">I", data, head)
    struct.pack_into(">I", data, head, length - 4)
    data[body:body + 12] = struct.pack(">II", 0, 0)
    dat.write_bytes(bytes(data))
    assert keyword_records(dat)[0]["fields"]["none"] == (TYPE_CODES["ArrayInt"], [])
    got = table(str(path)).getkeywords()
    assert got["after"] == "kept"
    assert isinstance(got["none"], np.ndarray) and got["none"].size == 0 and got["none"].dtype == np.int32


@needs_fixtures
def test_dotted_keyword_names_reach_into_records(tmp_path):
    path = copy_fixture("small.ms", tmp_path)
    t = table(str(path), readonly=False)
    assert t.getcolkeyword("UVW", "MEASINFO.Ref") == "ITRF" and t.getcolkeyword("UVW", "MEASINFO") == {
        "type": "uvw", "Ref": "ITRF"}
    assert t.getcolkeyword("UVW", "MEASINFO.missing") is None and t.getkeyword("MS_VERSION") == 2.0
    t.putcolkeyword("UVW", "MEASINFO.Ref", "J2000")
    t.putcolkeyword("TIME", "MEASINFO.extra.note", "made")  # records on the way are made
    t.removecolkeyword("TIME", "MEASINFO.type")
    t.putkeyword("PIPE", {"ver": 2, "steps": {"flag": True, "cal": 1}})
    t.putkeyword("PIPE.ver", 3)
    t.putkeyword("PIPE.steps.image", "done")
    t.putkeyword("NEW.a.b", 1.5)
    t.removekeyword("PIPE.steps.cal")
    t.removekeyword("PIPE.steps.absent")  # a missing last field is no error, as without dots
    assert t.getkeyword("PIPE.ver") == 3 and t.getkeyword("PIPE.steps") == {"flag": True, "image": "done"}
    # A name that leads through a missing record or a value that is not a
    # record is refused by every method, and changes nothing.
    before = (t.getkeywords(), t.getcolkeywords("UVW"))
    refused = [
        (lambda: t.getkeyword("NOPE.x"), RuntimeError, "keyword NOPE.x: there is no keyword NOPE"),
        (lambda: t.removekeyword("PIPE.gone.x"), RuntimeError, "keyword PIPE.gone.x: there is no keyword PIPE.gone"),
        (lambda: t.getcolkeyword("UVW", "QuantumUnits.x"), RuntimeError,
         "keyword QuantumUnits.x: QuantumUnits is not a record"),
        (lambda: t.getkeyword("PIPE.ver.x"), RuntimeError, "keyword PIPE.ver.x: PIPE.ver is not a record"),
        (lambda: t.putkeyword("PIPE.ver.x", 1), RuntimeError, "keyword PIPE.ver.x: PIPE.ver is not a record"),
        (lambda: t.putkeyword("MS_VERSION.x", 1), RuntimeError, "keyword MS_VERSION.x: MS_VERSION is not a record"),
        (lambda: t.putcolkeyword("UVW", "MEASINFO.Ref.x", 1), RuntimeError,
         "keyword MEASINFO.Ref.x: MEASINFO.Ref is not a record"),
        (lambda: t.removecolkeyword("UVW", "NOPE.x"), RuntimeError, "keyword NOPE.x: there is no keyword NOPE"),
        (lambda: t.getkeyword("PIPE..ver"), ValueError, 'keyword name "PIPE..ver" has an empty part'),
        (lambda: t.putkeyword(".x", 1), ValueError, 'keyword name ".x" has an empty part'),
        (lambda: t.getcolkeyword("NOPE", "a"), KeyError, "'no such column: NOPE'"),
    ]
    for call, error, message in refused:
        with pytest.raises(error, match=exact(message)):
            call()
    assert (t.getkeywords(), t.getcolkeywords("UVW")) == before
    t.close()
    # Another process reads the records, with no keyword named with a dot.
    got = fresh(path, "(t.getkeywords(), t.getcolkeywords('UVW'), t.getcolkeywords('TIME'), t.getkeyword('PIPE.ver'))")
    keywords, uvw, time_kw, ver = got
    assert not [k for k in keywords if "." in k] and ver == 3
    assert keywords["PIPE"] == {"ver": 3, "steps": {"flag": True, "image": "done"}}
    assert keywords["NEW"] == {"a": {"b": 1.5}}
    assert uvw["MEASINFO"] == {"type": "uvw", "Ref": "J2000"}
    assert time_kw["MEASINFO"]["extra"] == {"note": "made"} and "type" not in time_kw["MEASINFO"]
