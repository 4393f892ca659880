"""Helpers of the image tests: small FITS files and a child interpreter."""
import os
import subprocess
import sys
import textwrap

from conftest import IMPORT_DIRS


def card(key, value=None):
    text = key.ljust(8) if value is None else f"{key:<8}= {value}"
    return text.ljust(80)[:80]


def write_fits(path, cards, data=b""):
    """A FITS file of the given cards (END added) and data bytes, each padded
    to whole blocks."""
    header = "".join(card(*c) if isinstance(c, tuple) else card(c) for c in cards) + card("END")
    header += " " * (-len(header) % 2880)
    data += b"\0" * (-len(data) % 2880)
    path.write_bytes(header.encode() + data)
    return path


def cube_cards(ctypes, bitpix=-32, shape=None):
    shape = shape or [2] * len(ctypes)
    cards = [("SIMPLE", "T"), ("BITPIX", str(bitpix)), ("NAXIS", str(len(ctypes)))]
    cards += [(f"NAXIS{i + 1}", str(n)) for i, n in enumerate(shape)]
    for i, ctype in enumerate(ctypes):
        cards += [(f"CTYPE{i + 1}", f"'{ctype}'"), (f"CRVAL{i + 1}", "1.0"), (f"CDELT{i + 1}", "0.5"),
                  (f"CRPIX{i + 1}", "1.0")]
    return cards


def run_child(code, timeout=60):
    """Runs code in a fresh interpreter with the built module; (returncode, output)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(IMPORT_DIRS))
    try:
        p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    return p.returncode, p.stdout + p.stderr
