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
    "I": [("+12", 12), ("-5", -5), ("007", 7), ("2147483647", 2147483647), ("-2147483648", -2147483648)],
    "S": [("-300", -300), ("32767", 32767), ('"5"', 5)],
    "B": [("1", True), ("0", False), ("T", True), ("f", False), ("true", True), ("FALSE", False)],
    "D": [
        ("1e3", 1000.0), ("NaN", math.nan), ("nan", math.nan), (".5", 0.5), ("5.", 5.0), ("-inf", -math.inf),
        ("Infinity", math.inf), ("+INF", math.inf), ("+.5e-1", 0.05), ("2E+2", 200.0), ("1e400", math.inf),
        ("-0", -0.0),
    ],
    "R": [("0.1", f32(0.1)), ("-2.5", -2.5), ("1e39", math.inf)],
    "X": [("(1,-2)", complex(1, -2)), ("(0.5, 3)", complex(0.5, 3)), ("4", complex(4, 0))],
    "DX": [("(0.001,8)", complex(0.001, 8)), ("(-1e300,nan)", None)],
    "A": [("abc", "abc"), ("ωmega", "ωmega"), ("1e3", "1e3"), ('"a b"', "a b"), ('""', ""),
          (r'"say \"hi\" \\ bye"', 'say "hi" \\ bye')],
}


def as_python(v):
    return complex(*v) if isinstance(v, tuple) else v


@pytest.mark.parametrize("letter", sorted(TOKENS))
def test_token_rules(tmp_path, factory, letter):
    cases = TOKENS[letter]
    text = "v\n" + letter + "\n" + "".join(token + "\n" for token, _ in cases)
    table = load(tmp_path, text)
    got = [as_python(v) for v in table["columns"]["v"]]
    for (token, expected), value in zip(cases, got, strict=True):
        if expected is None:
            assert value.real == -1e300 and math.isnan(value.imag)
        elif isinstance(expected, complex):
            assert value == expected, (token, value)
        else:
            assert same(value, expected), (token, value, expected)
    if letter == "D":
        assert math.copysign(1, got[-1]) == -1.0  # -0 keeps its sign


def test_integers_beyond_32_bits_keep_their_value(tmp_path, factory):
    table = load(tmp_path, "u i\nI I\n4000000000 1\n-1099511627773 2\n")
    assert table["types"]["u"][0] == "Int64" and table["types"]["i"][0] == "Int"
    assert table["columns"]["u"] == [4000000000, -1099511627773]


@pytest.mark.parametrize("letter, token", [
    ("I", "3.7"), ("I", "1e3"), ("I", "0x10"), ("I", "+"), ("I", "1_000"), ("I", "99999999999999999999999"),
    ("S", "32768"), ("S", "x"), ("B", "2"), ("B", "maybe"), ("D", "abc"), ("D", "1,5"), ("D", "\u22121"),
    ("R", "x"), ("X", "(1;2)"), ("X", "(1,2"), ("DX", "(a,b)"),
])
def test_tokens_that_are_no_value_of_their_type_are_refused(tmp_path, factory, letter, token):
    src = make(tmp_path, f"n v\nI {letter}\n1 0\n2 {token}\n")
    with pytest.raises(ValueError, match=r"^ascii table line 4, column v \(" + letter + r"\): .* is not a "):
        tablefromascii(str(tmp_path / "t"), src)
    assert not (tmp_path / "t").exists()
    assert factory == []


def test_columns_rows_and_layout(tmp_path, factory):
    # Blank and white-space-only lines anywhere, CRLF endings, Unicode white space between tokens.
    text = ('\n \t\r\n i  x\u3000s \r\n\r\n I Xyz\u00a0Afoo\n\n1 (2.5,-3) abc extra\r\n   \n'
            '-7 (nan,1e3) "\u00e9 t\u00e9"\n\n \n')
    table = load(tmp_path, text)
    assert factory == [((str(tmp_path / "t"),), {})]
    assert table["nrows"] == 2
    assert table["colnames"] == ["i", "x", "s"]
    assert table["types"] == {
        "i": ("Int", False, "StandardStMan"),
        "x": ("Complex", False, "StandardStMan"),
        "s": ("String", False, "StandardStMan"),
    }
    cols = table["columns"]
    assert cols["i"] == [1, -7]
    x = [as_python(v) for v in cols["x"]]
    assert x[0] == complex(2.5, -3)
    assert math.isnan(x[1].real) and x[1].imag == 1000.0
    assert cols["s"] == ["abc", "\u00e9 t\u00e9"]


def test_type_letters(tmp_path, factory):
    table = load(tmp_path, "a b c d e f g h\nDouble R Int S X DX B A\n")
    assert table["nrows"] == 0  # no data rows: an empty table with the columns
    assert [table["types"][n][0] for n in "abcdefgh"] == [
        "double", "float", "Int", "Short", "Complex", "DComplex", "Bool", "String"]
    assert all(v == [] for v in table["columns"].values())


def test_a_hand_written_table_in_casacores_letters(tmp_path, factory):
    text = ('flag  sh   n            r     d      c       dc          name\n'
            'B     S    I            R     D      X       DX          A\n'
            'T     -3   4000000000   0.5   1e-3   (1,2)   (-1.5,0)    "EA 02"\n'
            'F     7    -1           2     2.5    (0,0)   (3,4)       ""\n')
    table = load(tmp_path, text)
    assert [table["types"][n][0] for n in ("flag", "sh", "n", "r", "d", "c", "dc", "name")] == [
        "Bool", "Short", "Int64", "float", "double", "Complex", "DComplex", "String"]
    cols = table["columns"]
    assert cols["flag"] == [True, False] and cols["sh"] == [-3, 7] and cols["n"] == [4000000000, -1]
    assert cols["r"] == [0.5, 2.0] and cols["d"] == [1e-3, 2.5]
    assert [as_python(v) for v in cols["c"]] == [1 + 2j, 0j]
    assert [as_python(v) for v in cols["dc"]] == [-1.5 + 0j, 3 + 4j]
    assert cols["name"] == ["EA 02", ""]


def test_a_repeated_name_keeps_its_place_and_takes_the_last_type_and_values(tmp_path, factory):
    table = load(tmp_path, "a b a\nI A D\n1 x 2.5\n3 y 4\n")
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
        ("a b\nI A\n1 x\n2\n", None),
        ('a b\nI A\n1 "x y\n', "ascii table line 3 opens a quote it does not close"),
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
    bad = make(tmp_path, b"a\nA\n\xff\n", "bad", mode="wb")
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
