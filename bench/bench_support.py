"""Helpers of the Python benchmarks: the built module on the path, best-of
timing, and the physical limit of copying files out of the page cache."""
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VORNAKEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

import numpy as np  # noqa: E402


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def page_cache_copy(files, repeat):
    """Best time of reading the files into memory (os.preadv into NumPy
    buffers, made once), and the number of bytes read."""
    bufs = [np.empty(Path(p).stat().st_size, np.uint8) for p in files]

    def copy():
        for p, b in zip(files, bufs):
            fd = os.open(p, os.O_RDONLY | os.O_CLOEXEC)
            try:
                done, view = 0, memoryview(b)
                while done < len(b):
                    n = os.preadv(fd, [view[done:]], done)
                    if n <= 0:
                        break
                    done += n
            finally:
                os.close(fd)

    copy()  # into the page cache
    return best(copy, repeat), sum(b.size for b in bufs)


def report(rows):
    """Prints each row (name, time, limit time, target ratio, optional note)
    with its ratio; returns how many are over their target."""
    failed = 0
    for name, t, ref, target, *note in rows:
        ratio = t / ref
        ok = ratio <= target
        failed += not ok
        print(f"  {name:<46} {t * 1e3:9.3f} ms / {ref * 1e3:9.3f} ms = {ratio:5.2f}x "
              f"(target {target}x) {'ok' if ok else 'SLOW'}{note[0] if note and note[0] else ''}")
    return failed
