"""TaQL parse speed: tokenizing and parsing a SELECT whose IN set holds a
list of numbers, against json.loads of the same list text, best of several
runs each, in the same process run.

    python3 bench/taql_parse_bench.py [--repeat K]

Targets: with 100,000 numbers the parse takes at most 3x json.loads; ten
times the numbers take at most 12x the time.

The parse of 1,000,000 numbers holds over 100 MiB of tokens and tree, in
blocks that glibc returns to the kernel when they are freed, so every run
faults its memory in again; the "warm" figures keep freed memory with the
allocator between runs and show the parser's own cost. The line "page-fault
limit" is the time of filling that much fresh memory once, measured here.
Nothing is written on either side. Exit status 1 only when a goal is missed.
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_support import BUILD, best, exit_status, report

BENCH = BUILD / "bench" / "taql_parse_bench"


def number_list(n):
    # Integers of varied length with every fourth number a float.
    parts = []
    for i in range(n):
        v = (i * 7919) % 1000003
        parts.append(f"{v}.25" if i % 4 == 3 else str(v))
    return "[" + ", ".join(parts) + "]"


def run_bench(path, repeat, n, *extra):
    out = subprocess.run([str(BENCH), str(path), str(repeat), *extra], check=True, capture_output=True,
                         text=True).stdout
    parse_s, count = out.split()
    assert int(count) == n, (count, n)
    return float(parse_s)


def measure(n, repeat, tmp):
    text = number_list(n)
    path = Path(tmp) / f"list{n}.txt"
    path.write_text(text)
    cold = run_bench(path, repeat, n)
    warm = run_bench(path, repeat, n, "warm")
    json_s = best(lambda: json.loads(text), repeat)
    return cold, warm, json_s


def fault_in(mib):
    """Best time of filling `mib` MiB of freshly mapped memory."""
    import mmap

    def once():
        m = mmap.mmap(-1, mib << 20)
        for off in range(0, mib << 20, mmap.PAGESIZE):
            m[off] = 1
        m.close()

    return best(once, 3)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    if not BENCH.exists():
        sys.exit(f"{BENCH} is missing: configure with -DVORNAKEL_BENCH=ON and build")
    with tempfile.TemporaryDirectory() as tmp:
        s_cold, s_warm, s_json = measure(100_000, args.repeat, tmp)
        b_cold, b_warm, b_json = measure(1_000_000, max(3, args.repeat // 3), tmp)
    # Tokens (48 bytes each, two per number) and set elements (64 bytes each).
    limit = fault_in((1_000_000 * (2 * 48 + 64)) >> 20)
    for label, n, cold, warm, js in (("100,000", 1e5, s_cold, s_warm, s_json),
                                     ("1,000,000", 1e6, b_cold, b_warm, b_json)):
        print(f"{label:>9} numbers: parse {cold * 1e3:8.2f} ms (warm {warm * 1e3:8.2f} ms)"
              f"   json.loads {js * 1e3:8.2f} ms   ratio {cold / js:5.2f} (warm {warm / js:5.2f})")
    print(f"page-fault limit: filling the parse's memory once takes {limit * 1e3:8.2f} ms")
    missed = report([
        ("parse of 100,000 numbers / json.loads", s_cold, s_json, 3.0),
        ("parse of 1,000,000 numbers / of 100,000", b_cold, s_cold, 12.0,
         f"  [warm {b_warm / s_warm:.2f}x; json.loads {b_json / s_json:.2f}x]"),
    ])
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
