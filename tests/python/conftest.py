"""Shared pytest set-up: finds the built extension module."""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
SHARED = ROOT.parent / "shared"
REFERENCE_TABLES = SHARED / "fixtures" / "reference-tables"

for candidate in (BUILD / "python", BUILD):
    if candidate.is_dir():
        sys.path.insert(0, str(candidate))


def pytest_sessionfinish(session, exitstatus):
    # An area without tests yet is not a failure.
    if exitstatus == 5:
        session.exitstatus = 0
