"""run_tests and run_benchmark: their reports at file descriptor 1, their
scratch paths, and the benchmark's decision whether to compare."""
import contextlib
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vornakel_testing as testing
import vornakel
import vornakel.tables as vt
from conftest import IMPORT_DIRS

LABELS = [
    "scalar double round-trip",
    "scalar int round-trip",
    "string round-trip (long + empty)",
    "fixed-shape array round-trip",
    "dcomplex coercion (complex64 -> complex128)",
    "variable array putvarcol/getvarcol",
    "record column create + reopen",
    "taql SELECT WHERE",
    "table.query() then sort()",
    "getkeyword(MS_VERSION) == 2.0",
    "default_ms subtables + TpTable keyword",
    "multidim string array write/read",
    "int16 -> int32 coercion",
    "addrows + flush persistence",
]
TAQL_LABELS = {"taql SELECT WHERE", "table.query() then sort()"}
needs_taql = pytest.mark.skipif(not hasattr(vt, "taql"), reason="vornakel.tables offers no taql yet")

HEADING = "\nvornakel benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):\n"
HEADER = "op                     vornakel ms casacore ms vornakel/core\n"
NOTE = ("\n(real casacore is not importable as a distinct module here \u2014 the shim aliases it; "
        "run with python-casacore installed alongside vornakel for the ratio)\n")
OPS = ["putcol", "getcol", "taql WHERE+ORDERBY"]


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """TMPDIR for the run: an empty directory of its own."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


def run_at_fd1(function, capfd):
    """Calls function with sys.stdout redirected; (result, what reached fd 1)."""
    capfd.readouterr()
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        result = function()
    assert redirected.getvalue() == ""
    return result, capfd.readouterr().out


def check_lines(out):
    """The per-check lines as {label: line}, after checking order and summary."""
    lines = out.splitlines(keepends=True)
    assert len(lines) == 15
    by_label = {}
    for label, line in zip(LABELS, lines):
        assert line in (f"ok   {label}\n", f"FAIL {label}: check returned false\n") or \
            line.startswith(f"FAIL {label}: ") and line.endswith("\n")
        by_label[label] = line
    failed = sum(line.startswith("FAIL") for line in lines[:14])
    assert lines[14] == f"vornakel self-test: {14 - failed} passed, {failed} failed\n"
    return by_label, failed


def test_checks_pass(scratch, capfd):
    result, out = run_at_fd1(vornakel.run_tests, capfd)
    by_label, failed = check_lines(out)
    assert result == failed
    for label in LABELS:
        if label not in TAQL_LABELS:
            assert by_label[label] == f"ok   {label}\n"
    assert list(scratch.iterdir()) == []


@needs_taql
def test_all_checks_pass(scratch, capfd):
    result, out = run_at_fd1(vornakel.run_tests, capfd)
    assert out == "".join(f"ok   {label}\n" for label in LABELS) + "vornakel self-test: 14 passed, 0 failed\n"
    assert result == 0
    assert list(scratch.iterdir()) == []


def test_unwritable_tmpdir_fails_every_check(tmp_path, monkeypatch, capfd):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_bytes(b"x")
    monkeypatch.setenv("TMPDIR", str(not_a_dir))
    result, out = run_at_fd1(vornakel.run_tests, capfd)
    by_label, failed = check_lines(out)
    assert failed == result == 14
    assert all(line != f"FAIL {label}: check returned false\n" for label, line in by_label.items())
    assert not_a_dir.read_bytes() == b"x" and sorted(tmp_path.iterdir()) == [not_a_dir]


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Misreporting:
    """A table handle whose listed methods misreport."""

    def __init__(self, inner, overrides):
        self._inner, self._overrides = inner, overrides

    def __getattr__(self, name):
        if name in self._overrides:
            return lambda *a, **k: self._overrides[name](self._inner, *a, **k)
        return getattr(self._inner, name)


def raiser(exc):
    def f(*_a, **_k):
        raise exc
    return f


@pytest.mark.parametrize("overrides,expected", [
    ({"getcol": lambda t, c: t.getcol(c) + 1},
     {"scalar double round-trip": "check returned false", "scalar int round-trip": "check returned false",
      "fixed-shape array round-trip": "check returned false", "int16 -> int32 coercion": "check returned false",
      "addrows + flush persistence": "check returned false"}),
    ({"nrows": raiser(RuntimeError("rows unknown"))},
     {"scalar double round-trip": "RuntimeError: rows unknown",
      "addrows + flush persistence": "RuntimeError: rows unknown"}),
    ({"nrows": lambda t: 4}, {"scalar double round-trip": "check returned false"}),
    ({"nrows": raiser(BadStr())}, {"scalar double round-trip": "BadStr: <exception str() failed>"}),
    ({"colnames": lambda t: []}, {"record column create + reopen": "check returned false",
                                  "default_ms subtables + TpTable keyword": "check returned false"}),
    ({"getkeyword": lambda t, k: "2.0"}, {"getkeyword(MS_VERSION) == 2.0": "TypeError: expected a float, got str"}),
])
def test_false_and_error_paths(scratch, monkeypatch, capfd, overrides, expected):
    real = vt.table
    monkeypatch.setattr(vt, "table", lambda *a, **k: Misreporting(real(*a, **k), overrides))
    result, out = run_at_fd1(vornakel.run_tests, capfd)
    by_label, failed = check_lines(out)
    assert result == failed
    for label, text in expected.items():
        assert by_label[label] == f"FAIL {label}: {text}\n"
    assert list(scratch.iterdir()) == []


def run_child(code, env_extra=None, path_extra=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(list(path_extra) + IMPORT_DIRS), **(env_extra or {}))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=300)
    return p.returncode, p.stdout, p.stderr


def test_without_numpy_both_raise_and_print_nothing(tmp_path):
    code, out, err = run_child("""
        import sys
        sys.modules["numpy"] = None
        import vornakel
        for f in (vornakel.run_tests, vornakel.run_benchmark):
            try:
                f()
            except ImportError as e:
                print("ImportError", e.name, file=sys.stderr)
    """, {"TMPDIR": str(tmp_path)})
    assert (code, out) == (0, "")
    assert err.splitlines() == ["ImportError numpy", "ImportError numpy"]
    assert list(tmp_path.iterdir()) == []


def test_signatures_and_arguments():
    assert vornakel.run_tests.__text_signature__ == "()"
    # The module installs no console script, so the docstring names none.
    assert vornakel.run_tests.__doc__.startswith("Run the self-test battery")
    assert "console script" not in vornakel.run_tests.__doc__
    assert vornakel.run_benchmark.__text_signature__ == "()"
    assert vornakel.run_benchmark.__doc__ == "Run the built-in benchmark and print its figures."
    for f in (vornakel.run_tests, vornakel.run_benchmark):
        with pytest.raises(TypeError):
            f(1)
        with pytest.raises(TypeError):
            f(x=1)


@pytest.mark.parametrize("rows,expected", [
    ([("putcol", 1.234, None), ("getcol", 0.005, None), ("taql WHERE+ORDERBY", 12.0, None)],
     "putcol                        1.23         n/a         n/a\n"
     "getcol                        0.01         n/a         n/a\n"
     "taql WHERE+ORDERBY           12.00         n/a         n/a\n" + NOTE),
    ([("putcol", 2.0, 1.0), ("getcol", 123456789.0, 0.5), ("a name longer than 22 chars", 1.5, 0.0)],
     "putcol                        2.00        1.00        2.00\n"
     "getcol                 123456789.00        0.50 246913578.00\n"
     "a name longer than 22 chars        1.50        0.00  1500000.00\n"),
])
def test_report_format(rows, expected):
    assert testing.benchmark_report(20000, rows) == HEADING + HEADER + expected


def bench_line(line):
    """Rebuilds a report line from its own figures: equal when the widths are right."""
    name, fields = line[:22].rstrip(), line[23:].split()
    assert name in OPS and len(fields) == 3
    if fields[1:] == ["n/a", "n/a"]:
        return f"{name:<22} {float(fields[0]):>11.2f} {'n/a':>11} {'n/a':>11}\n"
    own, other, ratio = map(float, fields)
    return f"{name:<22} {own:>11.2f} {other:>11.2f} {ratio:>11.2f}\n"


def check_report(out, compared):
    assert out.startswith(HEADING + HEADER)
    body = out[len(HEADING + HEADER):]
    if not compared:
        assert body.endswith(NOTE)
        body = body[:-len(NOTE)]
    lines = body.splitlines(keepends=True)
    assert [line[:22].rstrip() for line in lines] == OPS
    for line in lines:
        assert line == bench_line(line)
        assert (line.split()[-1] != "n/a") == compared


def stand_in(root, body):
    """A casacore package ahead of the path; without a body it has no tables
    module, as on a machine without python-casacore, whatever this one has."""
    pkg = root / "casacore"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    if body is not None:
        (pkg / "tables.py").write_text(textwrap.dedent(body))
    return root


ALIAS = """
    from vornakel.tables import table, taql
"""
DISTINCT = """
    import vornakel.tables as _vt

    class _Handle:
        def __init__(self, inner):
            self.inner = inner

        def __getattr__(self, name):
            return getattr(self.inner, name)

    # As python-casacore's table(), it announces a new table unless ack=False.
    def table(*args, ack=True, **kwargs):
        if ack:
            print("Successful creation of default-locked table", args[0])
        return _Handle(_vt.table(*args, **kwargs))

    def taql(query, tables=()):
        return _vt.taql(query, tables=[t.inner for t in tables])
"""
FAILING_TAQL = DISTINCT + """
    def taql(query, tables=()):
        raise RuntimeError("stand-in taql failed")
"""
NO_TABLE = """
    taql = None
"""
BENCH = """
    import sys, vornakel
    try:
        print("result", vornakel.run_benchmark(), file=sys.stderr)
    except Exception as e:
        print(f"raised {type(e).__name__}: {e}", file=sys.stderr)
"""


@needs_taql
@pytest.mark.parametrize("module,compared", [(None, False), (ALIAS, False), (DISTINCT, True)])
def test_benchmark_comparison_decision(tmp_path, module, compared):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    code, out, err = run_child(BENCH, {"TMPDIR": str(scratch)}, [str(stand_in(tmp_path, module))])
    assert (code, err) == (0, "result None\n")
    check_report(out, compared)
    assert list(scratch.iterdir()) == []


@needs_taql
@pytest.mark.parametrize("module,raised,left", [
    (FAILING_TAQL, "RuntimeError: stand-in taql failed", ["vornakel-bench-casacore-"]),
    (NO_TABLE, "AttributeError: module 'casacore.tables' has no attribute 'table'", []),
])
def test_benchmark_failing_comparison(tmp_path, module, raised, left):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    code, out, err = run_child(BENCH, {"TMPDIR": str(scratch)}, [str(stand_in(tmp_path, module))])
    assert (code, out, err) == (0, "", f"raised {raised}\n")
    assert [p.name[:len(prefix)] for p, prefix in zip(scratch.iterdir(), left)] == left
    assert len(list(scratch.iterdir())) == len(left)


def test_benchmark_failing_operation_leaves_its_scratch(scratch, monkeypatch, capfd):
    monkeypatch.setattr(vt, "taql", raiser(KeyError("own taql failed")), raising=False)
    with pytest.raises(KeyError, match="own taql failed"):
        run_at_fd1(vornakel.run_benchmark, capfd)
    assert capfd.readouterr().out == ""
    left = list(scratch.iterdir())
    assert len(left) == 1 and left[0].name.startswith(f"vornakel-bench-vornakel-{os.getpid()}-")
    with pytest.raises(KeyError):  # a second run leaves its own, never the first one's
        vornakel.run_benchmark()
    assert len(list(scratch.iterdir())) == 2 and left[0].exists()
