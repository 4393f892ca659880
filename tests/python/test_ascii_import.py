"""tablefromascii: the text format, its token rules and errors, and the tables it creates."""
import math
import struct

import pytest

import _vornakel_testing as T
import vornakel.tables as tables
from vornakel.tables import tablefromascii


@pytest.fixture
def factory(monkeypatch):
    calls = []

    def table(*args, **kwargs):
        calls.append((args, kwargs))
        return "table object"

    monkeypatch.setattr(tables, "table", table, raising=False)
    return calls


def make(tmp_path, text, name="t", mode="w"):
    src = tmp_path / (name + ".txt")
    if mode == "wb":
        src.write_bytes(text)
    else:
        src.write_text(text, encoding="utf-8", newline="")
    return src


def load(tmp_path, text, name="t"):
    tablefromascii(str(tmp_path / name), make(tmp_path, text, name))
    return T.core_read(str(tmp_path / name))


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


TOKENS = {
    "I": [
        ("3.7", 0), ("+12", 12), ("-5", -5), ("007", 7), ("2147483647", 2147483647),
        ("-2147483648", -2147483648), ("2147483648", 0), ("-2147483649", 0), ("99999999999999999999999", 0),
        ("1_000", 0), ("0x10", 0), ("+", 0), ("-", 0), ("12a", 0), ("1e3", 0), ("\u0661\u0662", 0), ("--1", 0),
    ],
    "D": [
        ("1e3", 1000.0), ("NaN", math.nan), ("nan", math.nan), ("abc", 0.0), (".5", 0.5), ("5.", 5.0),
        ("-inf", -math.inf), ("Infinity", math.inf), ("+INF", math.inf), ("+.5e-1", 0.05), ("2E+2", 200.0),
        ("1e400", math.inf), ("1e", 0.0), ("e5", 0.0), (".", 0.0), ("0x1p3", 0.0), ("1,5", 0.0),
        ("\u22121", 0.0), ("1.5.", 0.0), ("infinit", 0.0), ("+-1", 0.0), ("-0", -0.0),
    ],
    "R": [("0.1", f32(0.1)), ("-2.5", -2.5), ("x", 0.0), ("1e39", math.inf)],
    "S": [("abc", "abc"), ("ωmega", "ωmega"), ("1e3", "1e3"), ('"q"', '"q"')],
}


@pytest.mark.parametrize("letter", sorted(TOKENS))
def test_token_rules(tmp_path, factory, letter):
    cases = TOKENS[letter]
    text = "v\n" + letter + "\n" + "".join(token + "\n" for token, _ in cases)
    table = load(tmp_path, text)
    got = table["columns"]["v"]
    for (token, expected), value in zip(cases, got, strict=True):
        assert same(value, expected), (token, value, expected)
    if letter == "D":
        assert math.copysign(1, got[-1]) == -1.0  # -0 keeps its sign


def test_columns_rows_and_layout(tmp_path, factory):
    # Blank and white-space-only lines anywhere, CRLF endings, Unicode white space between tokens.
    text = "\n \t\r\n i  x\u3000s \r\n\r\n I Xyz\u00a0Sfoo\n\n1 2.5 -3 abc extra\r\n   \n-7 nan 1e3 \u00e9t\u00e9\n\n \n"
    table = load(tmp_path, text)
    assert factory == [((str(tmp_path / "t"),), {})]
    assert table["nrows"] == 2
    assert table["colnames"] == ["i", "x", "s"]
    assert table["types"] == {
        "i": ("Int", False, "StandardStMan"),
        "x": ("DComplex", False, "StandardStMan"),
        "s": ("String", False, "StandardStMan"),
    }
    cols = table["columns"]
    assert cols["i"] == [1, -7]
    x = [complex(*v) if isinstance(v, tuple) else v for v in cols["x"]]
    assert x[0] == complex(2.5, -3)
    assert math.isnan(x[1].real) and x[1].imag == 1000.0
    assert cols["s"] == ["abc", "\u00e9t\u00e9"]


def test_type_letters(tmp_path, factory):
    table = load(tmp_path, "a b c d e\nDouble R Int S X\n")
    assert table["nrows"] == 0  # no data rows: an empty table with the columns
    assert [table["types"][n][0] for n in "abcde"] == ["double", "float", "Int", "String", "DComplex"]
    assert all(v == [] for v in table["columns"].values())


def test_a_repeated_name_keeps_its_place_and_takes_the_last_type_and_values(tmp_path, factory):
    table = load(tmp_path, "a b a\nI S D\n1 x 2.5\n3 y 4\n")
    assert table["colnames"] == ["a", "b"]
    assert table["types"]["a"][0] == "double" and table["types"]["b"][0] == "String"
    assert table["columns"] == {"a": [2.5, 4.0], "b": ["x", "y"]}


def test_format_errors_leave_nothing_on_disk(tmp_path, factory):
    cases = [
        ("", "empty ascii table"),
        (" \n\t\n\r\n", "empty ascii table"),
        ("a b\n", "missing type line"),
        ("\n a b \n\n", "missing type line"),
        ("a b\nI\n", "header/type column count mismatch"),
        ("a\nI D\n", "header/type column count mismatch"),
        ("a b\nI d\n", "unknown ascii type d"),
        ("a\nint\n", "unknown ascii type int"),
        ("a\n\u00c9\n", "unknown ascii type \u00c9"),
        ("a b\nI S\n1 x\n2\n", None),
        ("a\nX\n1\n", None),
    ]
    for i, (text, message) in enumerate(cases):
        src = make(tmp_path, text, f"in{i}")
        target = tmp_path / f"out{i}"
        with pytest.raises(ValueError) as e:
            tablefromascii(str(target), src)
        if message is not None:
            assert str(e.value) == message
        assert not target.exists()
    assert factory == []


def test_file_and_argument_errors(tmp_path, factory):
    missing = tmp_path / "missing.txt"
    with pytest.raises(ValueError) as e:
        tablefromascii(str(tmp_path / "t"), missing)
    assert str(e.value) == f"cannot read {missing}: No such file or directory (os error 2)"
    bad = make(tmp_path, b"a\nS\n\xff\n", "bad", mode="wb")
    with pytest.raises(ValueError, match=f"^cannot read {bad}: "):
        tablefromascii(str(tmp_path / "t"), bad)
    with pytest.raises(ValueError, match=r'^path ".*bad.txt\\0" contains a NUL character$'):
        tablefromascii(str(tmp_path / "t"), str(bad) + "\0")
    good = make(tmp_path, "a\nI\n1\n", "good")
    with pytest.raises(ValueError, match="contains a NUL character"):
        tablefromascii(str(tmp_path / "x\0y"), good)
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="ack"):
        tablefromascii(5, 6, ack=1)
    with pytest.raises(TypeError, match="^expected a str or os.PathLike$"):
        tablefromascii(5, bad)
    with pytest.raises(TypeError, match="^expected a str or os.PathLike$"):
        tablefromascii(str(tmp_path / "t"), 5)
    assert not (tmp_path / "t").exists()
    assert factory == []
    # ack is otherwise ignored; a path-like target is passed on as a str.
    assert tablefromascii(tmp_path / "g", good, ack=False) == "table object"
    assert factory == [((str(tmp_path / "g"),), {})]
