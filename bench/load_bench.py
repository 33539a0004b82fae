#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Benchmarks gcontour on a quiet machine and on a busy one, and prints medians and ratios.

The load is this program's own: one busy process per core it may run on, each ending by itself
after --load-seconds at the latest and stopped as soon as its part is done (Ctrl-C included).

1. gcontour.detect with threads=0 (every core) and threads=1, beside OpenCV's grey + 5 x 5
   Gaussian blur + Canny(50, 150) on its own threads, the three alternating call by call, at
   481 x 321, 640 x 480, 1920 x 1080 and 4000 x 3000: quiet, then under the load, and again for
   each of --rounds rounds (the medians take every round's calls, so a drift of the machine's
   speed during the run falls on both states alike).
2. A fork pool: after a call in the parent with the default threads, each worker of a
   multiprocessing pool started with fork detects the same image with the default threads; every
   child's mask must equal the parent's, and the run must end.
3. With --commands LABEL=COMMAND ..., the same quiet/loaded comparison of whole programs that print
   "GC time (ms): N" (the gc command, built against other runtimes or with other settings) in
   place of 1 and 2: how the scheduler was chosen.

Where both pipelines' buffers come from weighs on their times as much as the load does: a block
the C library maps afresh for a call costs a fault on its first touch of every page, and whether
it maps one or reuses its heap changes as the process runs. --malloc fixes it, as bench/gc_bench's
two tables do: "reused" (the default: every block under 32 MiB kept and reused between calls, as
in a long-running program) or "fresh" (every block of 128 KiB or more mapped for the call and
unmapped after it); "default" leaves the C library to choose.

The images are one photo resized, as bench/gc_bench does: OpenCV's sample building.jpg (Debian's
opencv-doc) unless --photo names another, or a generated scene when it is missing. Run with the
interpreter where gcontour is installed:

    .venv/bin/python bench/load_bench.py [--photo PATH] [--repeats N] [--rounds R] [--malloc REGIME]
    .venv/bin/python bench/load_bench.py --commands "tbb=build/gc fruits.jpg" \\
        "passive=env OMP_WAIT_POLICY=passive other/gc fruits.jpg"
"""

from __future__ import annotations

import argparse
import ctypes
import multiprocessing
import os
import re
import shlex
import statistics
import subprocess
import sys
import time
import warnings
from contextlib import contextmanager

import cv2
import numpy as np

import gcontour

from python_bench import PHOTO, opencv_edges, scene  # the same photo sizes and Canny pipeline

SIZES = [(321, 481), (480, 640), (1080, 1920), (3000, 4000)]


def cores() -> int:
    return len(os.sched_getaffinity(0))


def processor() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def load_average() -> str:
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


BUSY = "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n    pass\n"


@contextmanager
def busy_machine(seconds: float):
    """One busy process per core while the block runs; each ends by itself after `seconds`."""
    workers = [subprocess.Popen([sys.executable, "-c", BUSY.format(seconds=seconds)]) for _ in range(cores())]
    try:
        time.sleep(0.5)  # let them start spinning
        yield
    finally:
        for w in workers:
            w.kill()
        for w in workers:
            w.wait()


M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3  # glibc's mallopt parameters


def fix_malloc(regime: str) -> None:
    """Where the C library takes blocks from for the rest of the run (see --malloc)."""
    if regime == "default":
        return
    libc = ctypes.CDLL(None)
    mmap_threshold, trim_threshold = (32 << 20, 1 << 30) if regime == "reused" else (128 << 10, 128 << 10)
    if not (libc.mallopt(M_MMAP_THRESHOLD, mmap_threshold) and libc.mallopt(M_TRIM_THRESHOLD, trim_threshold)):
        sys.exit("mallopt failed: --malloc needs glibc")
    libc.malloc_trim(0)


def timed(calls: dict, repeats: int, times: dict) -> None:
    """Appends the seconds of `repeats` calls of each kind to times[name], the calls alternating one
    after another. The order turns by one each time, so that each kind follows every other equally
    often: a call right after OpenCV's, whose threads spin a while before they sleep, is slower
    for it."""
    for call in calls.values():  # first calls: page faults, thread start, weight matrices
        call()
    names = list(calls)
    for i in range(repeats):
        for name in names[i % len(names):] + names[:i % len(names)]:
            start = time.perf_counter()
            calls[name]()
            times.setdefault(name, []).append(time.perf_counter() - start)


def compare(photo: str, repeats: int, rounds: int, load_seconds: float) -> None:
    images = {size: scene(*size, photo) for size in SIZES}
    samples = {}
    for round_ in range(rounds):
        for state in ("quiet", "load"):
            context = busy_machine(load_seconds) if state == "load" else _nothing()
            with context:
                for size, image in images.items():
                    count = max(3, repeats if size[0] * size[1] < 4_000_000 else repeats // 3)
                    timed({
                        "threads=0": lambda: gcontour.detect(image, threads=0),
                        "threads=1": lambda: gcontour.detect(image, threads=1),
                        "canny": lambda: opencv_edges(image),
                    }, -(-count // rounds), samples.setdefault((state, size), {}))
            print(f"  round {round_ + 1}: {state} done (load average {load_average()})", file=sys.stderr)
    results = {key: {name: statistics.median(t) for name, t in times.items()} for key, times in samples.items()}
    print(f"{'size':>11} {'state':>6} {'t=0 ms':>9} {'t=1 ms':>9} {'canny ms':>9} {'t0/t1':>6} "
          f"{'gc/canny':>8} {'load/quiet':>10}")
    for size in SIZES:
        quiet = results["quiet", size]
        for state in ("quiet", "load"):
            m = results[state, size]
            ratio = m["threads=0"] / m["canny"]
            drift = ratio / (quiet["threads=0"] / quiet["canny"])
            print(f"{size[1]:>5}x{size[0]:<5} {state:>6} {1e3 * m['threads=0']:9.1f} {1e3 * m['threads=1']:9.1f} "
                  f"{1e3 * m['canny']:9.1f} {m['threads=0'] / m['threads=1']:6.2f} {ratio:8.2f} "
                  f"{drift if state == 'load' else 1.0:10.2f}")


@contextmanager
def _nothing():
    yield


def _detect_default(image: np.ndarray) -> np.ndarray:
    return gcontour.detect(image)


def fork_pool(photo: str, timeout: float) -> None:
    image = scene(1080, 1920, photo)
    expected = gcontour.detect(image)  # the parent's own call, on every core
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # Python 3.12+: fork of a threaded process
        with multiprocessing.get_context("fork").Pool(cores()) as pool:
            masks = pool.map_async(_detect_default, [image] * (4 * cores())).get(timeout=timeout)
    same = sum(np.array_equal(mask, expected) for mask in masks)
    print(f"fork pool: {cores()} workers, {len(masks)} calls of 1920x1080 after one in the parent: "
          f"{same}/{len(masks)} masks equal the parent's, {time.perf_counter() - start:.2f} s")
    if same != len(masks):
        sys.exit(1)


GC_TIME = re.compile(r"GC time \(ms\): *([0-9.]+)")


def compare_commands(commands: list[str], repeats: int, load_seconds: float) -> None:
    """Each LABEL=COMMAND run `repeats` times, alternating, quiet and under load: medians of the
    time each prints."""
    labelled = [c.split("=", 1) for c in commands]
    rows = {}
    for state in ("quiet", "load"):
        context = busy_machine(load_seconds) if state == "load" else _nothing()
        with context:
            times = {label: [] for label, _ in labelled}
            for _ in range(repeats + 1):
                for label, command in labelled:
                    out = subprocess.run(shlex.split(command), capture_output=True, text=True, check=True).stdout
                    times[label].append(float(GC_TIME.search(out).group(1)))
            rows[state] = {label: statistics.median(t[1:]) for label, t in times.items()}
    print(f"{'command':>16} {'quiet ms':>9} {'load ms':>9}")
    for label, _ in labelled:
        print(f"{label:>16} {rows['quiet'][label]:9.1f} {rows['load'][label]:9.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photo", default=PHOTO)
    parser.add_argument("--repeats", type=int, default=15,
                        help="calls of each kind per size and state, over all rounds")
    parser.add_argument("--rounds", type=int, default=3, help="quiet then loaded, this many times")
    parser.add_argument("--malloc", choices=["reused", "fresh", "default"], default="reused",
                        help="where the C library takes large blocks from (see above)")
    parser.add_argument("--load-seconds", type=float, default=900,
                        help="the longest the busy processes live, should this program be killed")
    parser.add_argument("--commands", nargs="+", metavar="LABEL=COMMAND",
                        help="compare these programs in place of gcontour")
    args = parser.parse_args()
    print(f"{processor()}, {cores()} cores; load average {load_average()} at the start")
    fix_malloc(args.malloc)
    if args.commands:
        compare_commands(args.commands, args.repeats, args.load_seconds)
    else:
        print(f"gcontour {gcontour.__version__} ({gcontour.kernel_target()} kernels), OpenCV {cv2.__version__} "
              f"({cv2.getNumThreads()} threads); medians of {args.repeats} calls (a third of them at 4000x3000) "
              f"over {args.rounds} rounds of quiet then loaded; load: one busy process per core; "
              f"malloc: {args.malloc}")
        compare(args.photo, args.repeats, args.rounds, args.load_seconds)
        fork_pool(args.photo, timeout=300)
    print(f"load average {load_average()} at the end")


if __name__ == "__main__":
    main()
