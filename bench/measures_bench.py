"""measures().measure() of a J2000 direction to AZEL from Python, per call,
as a ratio to the same conversion called from C++: j2000_to_azel on the
same epoch, site and direction, timed by `measures_bench --core` in the same
run. The astrometry is the same work on both sides, so the ratio is what the
Python face adds: the call, reading the measure dictionary and the frame,
building the result.

    python3 bench/measures_bench.py [--calls N] [--repeat K]

Needs the benchmark build (-DVORNAKEL_BENCH=ON) in VORNAKEL_BUILD_DIR.

Goal: the ratio within 1.3x. Exit status 1 when the goal is missed.
"""
import argparse
import subprocess
import sys
import timeit

from bench_support import BUILD, report  # sets the module path first

from vornakel.measures import measures  # noqa: E402

GOAL = 1.3


def core_seconds(calls):
    tool = BUILD / "bench" / "measures_bench"
    if not tool.exists():
        sys.exit(f"{tool} is missing: configure with -DVORNAKEL_BENCH=ON and build")
    out = subprocess.run([str(tool), "--core", str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout.strip()) * 1e-9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    dm = measures()
    dm.do_frame(dm.position("WGS84", {"value": 6.60334, "unit": "deg"}, {"value": 52.91467, "unit": "deg"},
                            {"value": 0, "unit": "m"}))
    dm.do_frame(dm.epoch("UTC", {"value": 60000.5, "unit": "d"}))
    src = dm.direction("J2000", 1.0, 0.5)
    env = {"dm": dm, "src": src}
    dm.measure(src, "AZEL")  # the series is decoded here, outside the timing

    # Interleaved, so that the machine's load hits both; the best of each.
    ours, core = [], []
    for _ in range(args.repeat):
        core.append(core_seconds(args.calls))
        ours.append(timeit.timeit("dm.measure(src, 'AZEL')", globals=env, number=args.calls) / args.calls)
    print(f"per call, best of {args.repeat} runs of {args.calls}:")
    failed = report([("measures().measure(J2000 -> AZEL) / j2000_to_azel", min(ours), min(core), GOAL)])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
