"""Shared pytest set-up: finds the extension module under test.

By default that is the module built in VORNAKEL_BUILD_DIR (build/ of this
checkout when unset). With VORNAKEL_TEST_INSTALLED=1 it is the one installed in
the running interpreter's site-packages, and the build directory only lends
the test-only module `_vornakel_testing`."""
import os
import site
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
# A worktree beside the others has no ../shared of its own.
SHARED = Path(os.environ.get("VORNAKEL_SHARED_DIR") or ROOT.parent / "shared")
REFERENCE_TABLES = SHARED / "fixtures" / "reference-tables"
INSTALLED = os.environ.get("VORNAKEL_TEST_INSTALLED") == "1"

# What a Python process of this run puts in front of its path; tests that
# start another interpreter hand it the same list. The test module's own
# directory comes first, ahead of a stale copy that older builds left beside
# vornakel.
IMPORT_DIRS = [str(BUILD_DIR / "python-testing")] + ([] if INSTALLED else [str(BUILD_DIR / "python")])
sys.path[:0] = IMPORT_DIRS

if INSTALLED:
    import vornakel

    site_dirs = {Path(p).resolve() for p in site.getsitepackages()}
    site_dirs |= {Path(sysconfig.get_path(key)).resolve() for key in ("platlib", "purelib")}
    if Path(vornakel.__file__).resolve().parent not in site_dirs:
        raise ImportError(f"VORNAKEL_TEST_INSTALLED=1, but vornakel comes from {vornakel.__file__}, "
                          f"not from the site-packages of {sys.executable}")


def pytest_sessionfinish(session, exitstatus):
    # An area without tests yet is not a failure.
    if exitstatus == 5:
        session.exitstatus = 0
