"""quantity("1.5 km/s") calls per second from Python, as a ratio to
float("1.5") in the same run (the floor for any call that reads a number
from a text and returns a new object).

    python3 bench/quantity_bench.py [--calls N] [--repeat K]

Goal: the ratio within 3x (both sides compute only). Exit status 1 only
when the goal is missed.
"""
import argparse
import sys
import timeit

from bench_support import exit_status, report  # sets the module path first

from vornakel.quanta import quantity  # noqa: E402


def best_time(stmt, env, calls, repeat):
    return min(timeit.repeat(stmt, globals=env, number=calls, repeat=repeat)) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    env = {"quantity": quantity, "text": "1.5 km/s", "number": "1.5"}
    floor = best_time("float(number)", env, args.calls, args.repeat)
    ours = best_time("quantity(text)", env, args.calls, args.repeat)
    print(f"per call, best of {args.repeat} runs of {args.calls}:")
    missed = report([('quantity("1.5 km/s") / float("1.5")', ours, floor, 3.0,
                      f"  [{1 / ours / 1e6:.2f} M calls/s]")])
    return exit_status(missed)


if __name__ == "__main__":
    sys.exit(main())
