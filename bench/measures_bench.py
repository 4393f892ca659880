"""measures().measure() of a J2000 direction to AZEL from Python, per call,
as a ratio to the bare ERFA chain underneath it (the per-call figure of
`measures_bench --bare`, run in the same session on the same input).

    python3 bench/measures_bench.py [--calls N] [--repeat K]

Needs the benchmark build (-DVORNAKEL_BENCH=ON) in VORNAKEL_BUILD_DIR, or
pass --bare-ns with a figure measured otherwise.

Target: the ratio within 1.3x.
"""
import argparse
import os
import subprocess
import sys
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

from vornakel.measures import measures  # noqa: E402


def bare_ns(calls):
    tool = BUILD / "bench" / "measures_bench"
    if not tool.exists():
        sys.exit(f"{tool} is missing: configure with -DVORNAKEL_BENCH=ON, or pass --bare-ns")
    out = subprocess.run([str(tool), "--bare", str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--bare-ns", type=float)
    args = parser.parse_args()

    dm = measures()
    dm.do_frame(dm.position("WGS84", {"value": 6.60334, "unit": "deg"}, {"value": 52.91467, "unit": "deg"},
                            {"value": 0, "unit": "m"}))
    dm.do_frame(dm.epoch("UTC", {"value": 60000.5, "unit": "d"}))
    src = dm.direction("J2000", 1.0, 0.5)
    env = {"dm": dm, "src": src}
    dm.measure(src, "AZEL")  # the series is decoded here, outside the timing

    # Interleave the two measurements so that the machine's load hits both.
    ours, base = [], []
    for _ in range(args.repeat):
        base.append(args.bare_ns if args.bare_ns else bare_ns(args.calls // 5))
        seconds = timeit.timeit("dm.measure(src, 'AZEL')", globals=env, number=args.calls)
        ours.append(seconds / args.calls * 1e9)
    ours_ns, base_ns = min(ours), min(base)
    print(f"bare ERFA chain:          {base_ns / 1e3:.2f} us per call")
    print(f"measures().measure(...):  {ours_ns / 1e3:.2f} us per call ({args.calls} calls, best of {args.repeat})")
    print(f"ratio: {ours_ns / base_ns:.3f}x (target <= 1.3x)")


if __name__ == "__main__":
    main()
