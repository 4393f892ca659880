"""The README is true: its Python examples run as written where the demo has
left its tables, the demo needs nothing but the checkout, and the files and
folders it names are there."""
import doctest
import os
import re
import subprocess
import sys

import vornakel.images as images
import vornakel.tables as vt
from vornakel.measures import measures
from conftest import IMPORT_DIRS, ROOT
from table_support import _table_class

README = (ROOT / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else None]


def run_demo(where):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    out = subprocess.run([sys.executable, str(ROOT / "demo" / "demo.py"), str(where)], env=env, cwd=where,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_the_demo_makes_its_tables_and_tells_a_short_story(tmp_path):
    out = run_demo(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sky.fits", "sky.im", "small.ms"]
    steps = re.split(r"\n\n(?=\d\. )", out.strip())
    assert [s.split(".")[0] for s in steps[1:]] == ["1", "2", "3", "4", "5"], out
    # A few readable lines per step, no dumps.
    assert all(len(s.splitlines()) <= 6 for s in steps), out
    assert max(len(line) for line in out.splitlines()) <= 120, out
    assert out.rstrip().endswith("done")


def test_the_python_examples_run_as_written(tmp_path, monkeypatch):
    run_demo(tmp_path)
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(README, {}, "README.md", str(ROOT / "README.md"), 0)
    assert len(test.examples) > 20
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)


def test_the_files_and_folders_it_names_are_there():
    named = set(re.findall(r"(?<![\w/.])((?:bench|demo|scripts|\.ci)/[\w.]+)", README))
    assert named and all((ROOT / p).exists() for p in named), sorted(p for p in named if not (ROOT / p).exists())
    for program in re.findall(r"\./build/bench/(\w+)", README):
        assert (ROOT / "bench" / f"{program}.cpp").exists(), program
    # Every folder of the checkout is described.
    layout = section("Folder layout")
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if tracked.returncode == 0 and tracked.stdout:
        folders = {line.split("/")[0] for line in tracked.stdout.splitlines() if "/" in line}
    else:  # not a git checkout: what is on disk, less what the set-up makes
        folders = {p.name for p in ROOT.iterdir() if p.is_dir() and not p.name.startswith((".git", ".venv", "build"))}
    assert {f for f in folders if f"`{f}/`" not in layout} == set()


def test_the_names_it_calls_absent_are_absent():
    absent = section("Differences from python-casacore").split("Behaviour that differs")[0]
    bullets = {b.split(":")[0].strip("` "): b for b in re.split(r"\n- ", absent)[1:]}

    def names(bullet):
        # What follows the label, less the asides that name what there is instead.
        return set(re.findall(r"`(\w+)`", re.sub(r"\(there is [^)]*\)", "", bullet.split(":", 1)[1])))

    module_names, method_names = names(bullets["vornakel.tables"]), names(bullets["table` methods"])
    assert {"tablecolumn", "tableiter", "msconcat", "tableiswritable", "tablecreatedesc"} <= module_names
    assert {"col", "row", "iter", "iscelldefined", "getcolkeyword", "coldesc", "getcellnp", "selectrows"} <= method_names
    assert sorted(n for n in module_names if hasattr(vt, n)) == []
    assert sorted(n for n in method_names if hasattr(_table_class(), n)) == []
    # The measures and image bullets name what there is, then what is absent ("such as ...").
    for label, cls in (("`measures` methods", measures), ("`image` methods", images.image)):
        there, absent = next(b for b in bullets.values() if b.startswith(label))[len(label):].split("(such as")
        assert [n for n in re.findall(r"`(\w+)`", there) if not hasattr(cls, n)] == [], label
        assert [n for n in re.findall(r"`(\w+)`", absent) if hasattr(cls, n)] == [], label
