"""Helpers of the Python benchmarks: the built module on the path, best-of
timing, the physical references (copying files out of the page cache;
writing bytes with tofile and an fsync, as durable as a table flush), bytes
written, and one verdict per goal.

Every benchmark follows one rule: each figure is a ratio to a reference of
equal durability measured in the same run (an fsync wherever the table
engine fsyncs), each goal gets a verdict, and the exit status is nonzero
only when a goal is missed (`exit_status`).
"""
import os
import subprocess
import sys
import textwrap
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


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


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


def fsync_path(path):
    """fsync of a file or a directory."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def tofile_fsync(arr, path):
    """Writes the array to a new file with tofile and makes it durable as a
    flush makes a table: the file, then its directory."""
    arr.tofile(path)
    fsync_path(path)
    fsync_path(Path(path).parent)


def append_fsync(arr, path):
    """Appends the array's bytes to an existing file with tofile, then fsyncs
    the file."""
    with open(path, "ab") as f:
        arr.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def durable_write(nbytes, path, repeat, append_to=0):
    """Best time of writing nbytes with tofile + fsync: to a new file, or
    appended to a file of `append_to` bytes already on disk (made afresh
    before each run, outside the clock). The reference of any write that a
    flush or close makes durable."""
    buf = np.ones(max(nbytes, 0), np.uint8)
    path = Path(path)
    times = []
    for _ in range(repeat):
        path.unlink(missing_ok=True)
        if append_to:
            tofile_fsync(np.zeros(append_to, np.uint8), path)
            times.append(timed(lambda: append_fsync(buf, path)))
        else:
            os.sync()  # earlier runs' bytes reach the disk outside the clock
            times.append(timed(lambda: tofile_fsync(buf, path)))
    path.unlink(missing_ok=True)
    return min(times)


def written_bytes():
    """Bytes this process has sent towards the storage layer so far
    (write_bytes of /proc/self/io: page-cache pages it dirtied), or None
    where the kernel does not count them."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("write_bytes"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measured(f):
    """(seconds, bytes written or None) of one call of f."""
    before = written_bytes()
    t = timed(f)
    after = written_bytes()
    return t, (after - before if before is not None and after is not None else None)


def verdict(ratio, goal):
    return "ok" if ratio <= goal else "MISSED"


def megabytes(n):
    return "n/a" if n is None else f"{n / 1e6:.1f} MB"


def report(rows):
    """Prints each row (name, ours, reference, goal ratio or None, optional
    note, optional unit: seconds unless "bytes") with its ratio and
    verdict; returns how many goals were missed. A row without a goal is
    shown for information only."""
    failed = 0
    for name, t, ref, goal, *rest in rows:
        extra = rest[0] if rest and rest[0] else ""
        unit = rest[1] if len(rest) > 1 else "s"
        ratio = t / ref
        if goal is None:
            tail = "(no goal)"
        else:
            failed += ratio > goal
            tail = f"(goal {goal}x) {verdict(ratio, goal)}"
        if unit == "bytes":
            figures = f"{t / 1e6:9.3f} MB / {ref / 1e6:9.3f} MB"
        elif max(t, ref) < 1e-3:
            figures = f"{t * 1e6:9.3f} us / {ref * 1e6:9.3f} us"
        else:
            figures = f"{t * 1e3:9.3f} ms / {ref * 1e3:9.3f} ms"
        print(f"  {name:<56} {figures} = {ratio:5.2f}x {tail}{extra}")
    return failed


# What every child process of a benchmark runs first: the built module and
# the benchmarks on the path, and the figures a child reports of its work.
CHILD_HEAD = textwrap.dedent(f"""
    import sys, time
    sys.path.insert(0, {str(BUILD / 'python')!r})
    sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})

    def status(key):
        # A figure of /proc/self/status, in kB.
        return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key)][0]

    def start_clock(forget_peak=False):
        # The resident size before the work, and the clock. With
        # forget_peak, the peak so far (making the work's inputs) no longer
        # counts.
        global _rss, _t0
        if forget_peak:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        _rss = status("VmRSS")
        _t0 = time.perf_counter()

    def stop_clock(*more):
        # Prints the seconds since start_clock, the resident growth from then
        # to the peak in bytes, and `more`.
        dt = time.perf_counter() - _t0
        print(dt, (status("VmHWM") - _rss) * 1024, *more)
""")


def run_in_child(*parts):
    """Runs CHILD_HEAD and the code parts (each dedented) in a fresh
    interpreter; the figures of the last line it printed (stop_clock's:
    seconds, resident growth in bytes, then what the child added), whole
    numbers as int. RuntimeError with the child's stderr when it fails."""
    code = CHILD_HEAD + "\n".join(textwrap.dedent(p) for p in parts)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    last = out.stdout.strip().splitlines()[-1].split()
    return tuple(int(x) if x.lstrip("-").isdigit() else float(x) for x in last)


def exit_status(missed):
    """Prints the closing verdict; the process's exit status (1 only when a
    goal was missed)."""
    print("every goal met" if missed == 0 else f"{missed} goal{'s' if missed != 1 else ''} missed")
    return 1 if missed else 0
