"""quantity("1.5 km/s") calls per second from Python, as a ratio to
float("1.5") in the same run (the floor for any call that reads a number
from a text and returns a new object).

    python3 bench/quantity_bench.py [--calls N] [--repeat K]

Target: the ratio within 3x.
"""
import argparse
import os
import sys
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

from vornakel.quanta import quantity  # noqa: E402


def best_rate(stmt, env, calls, repeat):
    times = timeit.repeat(stmt, globals=env, number=calls, repeat=repeat)
    return calls / min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    env = {"quantity": quantity, "text": "1.5 km/s", "number": "1.5"}
    floor = best_rate("float(number)", env, args.calls, args.repeat)
    rate = best_rate("quantity(text)", env, args.calls, args.repeat)
    print(f'float("1.5"):         {floor / 1e6:.2f} M calls/s')
    print(f'quantity("1.5 km/s"): {rate / 1e6:.2f} M calls/s')
    print(f"ratio: {floor / rate:.2f}x (target <= 3x)")


if __name__ == "__main__":
    main()
