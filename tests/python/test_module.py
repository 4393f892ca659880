"""Module start-up: what importing vornakel builds, once per process."""
import importlib
import importlib.metadata
import inspect
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import tomllib

import pytest

import vornakel
from conftest import IMPORT_DIRS, INSTALLED, ROOT

ROOT_ALL = ["__version__", "numpy_dtype", "casa_type", "run_tests", "run_benchmark", "tables", "quanta", "measures", "images"]
TABLES_ALL = [
    "table",
    "table",
    "taql",
    "_cleanup_scratch",
    "_flush_pending",
    "default_ms",
    "default_ms_subtable",
    "required_ms_desc",
    "complete_ms_desc",
    "tablefromascii",
    "makescacoldesc",
    "makearrcoldesc",
    "makecoldesc",
    "maketabdesc",
    "makedminfo",
    "tableexists",
    "tabledelete",
    "tablecopy",
    "addImagingColumns",
    "removeImagingColumns",
    "NoSuchColumnError",
    "RowOutOfRangeError",
    "TableNotWritableError",
    "TableClosedError",
]
SIGNATURES = {
    vornakel.numpy_dtype: "(casa_type)",
    vornakel.casa_type: "(numpy_dtype)",
    vornakel.tables._cleanup_scratch: "()",
    vornakel.tables._flush_pending: "()",
    vornakel.tables.taql: '(query, tables=None, style="Python", _readonly=None)',
    vornakel.tables.makescacoldesc: '(columnname, value, datamanagertype="", datamanagergroup="", options=0, '
    'maxlen=0, comment="", valuetype="", keywords=None)',
    vornakel.tables.makearrcoldesc: '(columnname, value, ndim=0, shape=None, datamanagertype="", '
    'datamanagergroup="", options=0, maxlen=0, comment="", valuetype="", keywords=None)',
    vornakel.tables.makecoldesc: "(columnname, desc)",
    vornakel.tables.maketabdesc: "(descs=None)",
    vornakel.tables.makedminfo: "(tabdesc, group_spec=None)",
    vornakel.tables.default_ms: "(path, tabdesc=None, dminfo=None)",
    vornakel.tables.default_ms_subtable: "(name, path, tabdesc=None, dminfo=None)",
    vornakel.tables.tablefromascii: "(path, ascii_file, ack=True)",
    vornakel.tables.required_ms_desc: "(name=None)",
    vornakel.tables.complete_ms_desc: "(name=None)",
    vornakel.tables.tableexists: "(name)",
    vornakel.tables.tabledelete: "(tablename, checksubtables=False, ack=True)",
    vornakel.tables.tablecopy: '(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, '
    '_endian="aipsrc", _memorytable=False, _copynorows=False)',
    vornakel.tables.addImagingColumns: "(msname, ack=True)",
    vornakel.tables.removeImagingColumns: "(msname)",
}


def run_python(code):
    """Runs code in a fresh interpreter that finds the module under test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_root_module_contents():
    assert vornakel.__version__ == "3.8.34"
    assert vornakel.__all__ == ROOT_ALL
    assert vornakel.tables.__all__ == TABLES_ALL
    assert vornakel.__doc__.strip()
    for name in ("tables", "quanta", "measures", "images"):
        sub = getattr(vornakel, name)
        assert sys.modules["vornakel." + name] is sub
        assert sub.__doc__.strip(), name
    # Everything in __all__ is really there.
    for module in (vornakel, vornakel.tables):
        for name in module.__all__:
            assert hasattr(module, name)


def test_project_version_is_the_module_version():
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert vornakel.__version__ == version
    if INSTALLED:
        assert importlib.metadata.version("vornakel") == version


def test_text_signatures_docstrings_and_modules():
    for function, signature in SIGNATURES.items():
        assert function.__text_signature__ == signature
        # The signature line is not part of the visible docstring.
        assert function.__doc__ and not function.__doc__.startswith(function.__name__ + "(")
        # inspect understands every signature.
        assert str(inspect.signature(function)).replace("'", '"') == signature
    assert vornakel.numpy_dtype.__module__ == "vornakel"


def test_repeated_import_returns_the_same_module():
    tables = vornakel.tables
    saved = sys.modules.pop("vornakel")
    try:
        again = importlib.import_module("vornakel")
        assert again is saved
        assert again.tables is tables
        assert again.__all__ == ROOT_ALL  # not rebuilt: nothing was added twice
    finally:
        sys.modules["vornakel"] = saved
    import vornakel.tables as t

    assert t is tables


def test_exit_hooks_are_registered_with_atexit():
    out = run_python(
        """
        import atexit
        seen = []
        register = atexit.register
        atexit.register = lambda f, *a, **k: (seen.append(f), register(f, *a, **k))[1]
        import vornakel
        # The last registered runs first: edits are written before the
        # scratch directories go.
        print(seen[:2] == [vornakel.tables._cleanup_scratch, vornakel.tables._flush_pending])
        # Tiles of images written box by box are made durable at exit.
        print(*[f.__name__ for f in seen[2:]])
        """
    )
    assert out.split() == ["True", "_sync_pending"]
    assert isinstance(vornakel.tables._cleanup_scratch(), int)
    assert vornakel.tables._flush_pending() is None
    for f in (vornakel.tables._cleanup_scratch, vornakel.tables._flush_pending):
        with pytest.raises(TypeError):
            f(1)


def test_import_touches_no_numpy():
    out = run_python(
        """
        import sys, vornakel
        vornakel.tables.makescacoldesc("c", 1)
        vornakel.numpy_dtype("int")
        print("numpy" in sys.modules)
        """
    )
    assert out.split() == ["False"]


def test_numpy_api_loaded_on_first_use():
    out = run_python(
        """
        import _vornakel_testing as t
        print(t.numpy_loaded())
        t.to_record(5)                       # no NumPy object involved
        print(t.numpy_loaded())
        a = t.to_python(("Array", "Int", [2], [1, 2]))
        print(t.numpy_loaded(), type(a).__module__, a.tolist())
        """
    )
    assert out.split() == ["False", "False", "True", "numpy", "[1,", "2]"]


def test_sub_interpreter_is_refused(tmp_path):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    result = tmp_path / "result"
    code = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {IMPORT_DIRS!r}
        try:
            import vornakel
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        with open({str(result)!r}, "w") as f:
            f.write(outcome)
        """
    )
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    outcome = result.read_text()
    assert outcome.startswith("ImportError: ")
    assert "sub-interpreter" in outcome
    # The first interpreter's module is untouched.
    assert vornakel.numpy_dtype("DOUBLE") == "float64"
    assert vornakel.__all__ == ROOT_ALL


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_initialiser_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", vornakel.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_vornakel"]


@pytest.mark.parametrize("name", ["tables", "quanta", "measures", "images"])
def test_submodules_carry_their_dotted_names(name):
    sub = getattr(vornakel, name)
    dotted = "vornakel." + name
    assert sub.__name__ == dotted and repr(sub).startswith(f"<module '{dotted}'")
    assert importlib.import_module(dotted) is sub and sys.modules[dotted] is sub
    # What a porter reads when a name is missing.
    with pytest.raises(AttributeError, match=f"^module '{dotted}' has no attribute 'tableinfo'$"):
        sub.tableinfo
    for attr in dict.fromkeys(sub.__all__):
        value = getattr(sub, attr)
        if callable(value):
            assert value.__module__ == dotted, attr
            # pickle finds a function or class again through its module.
            if not attr.startswith("_"):
                assert pickle.loads(pickle.dumps(value)) is value, attr
