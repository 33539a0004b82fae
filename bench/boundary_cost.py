#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Cost of gcontour.boundaries (both models) beside gcontour.detect and OpenCV's Canny pipeline (grey, Gaussian
blur of sigma 2, Canny), one thread each, on a BSDS500-sized photo (481 x 321) and on the same
photo enlarged to 12 MP (4000 x 3000): the median of several runs after a warm-up of the
wall-clock time of each call, all in one run, and the peak memory each adds to a fresh process (the high-water mark of its resident
memory during one call, less what was resident before it, the image already loaded). With
--load the times are measured again on a busy machine: one busy process per core, started and
stopped by this program (bench/load_bench.py's load), the calls alternating as when quiet.

    python bench/boundary_cost.py [PHOTO] [--runs N] [--load]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

# One thread for NumPy's BLAS and OpenMP too: their idle workers spin (sched_yield) after a call,
# and on a loaded machine took cores from the calls timed (the accurate model's wall-clock time
# at 481 x 321 doubled). Set before NumPy and OpenCV load them.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import cv2
import numpy as np

import gcontour

DEFAULT_PHOTO = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg"
SIZES = ((321, 481), (3000, 4000))


def canny(image):
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    return cv2.Canny(cv2.GaussianBlur(grey, (0, 0), 2.0), 40, 100)


CALLS = {
    "detect": lambda image: gcontour.detect(image, threads=1),
    "accurate": lambda image: gcontour.boundaries(image, model="accurate", threads=1),
    "fast": lambda image: gcontour.boundaries(image, model="fast", threads=1),
    "canny": canny,
}


def photo(path, rows, cols):
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        sys.exit(f"boundary_cost: cannot read {path}")
    return np.ascontiguousarray(cv2.resize(image, (cols, rows), interpolation=cv2.INTER_CUBIC))


def medians_ms(image, runs):
    """The median wall-clock ms of each call, the calls taking turns run by run (a call on a large
    image runs on a thread of its own while the calling thread watches for Ctrl-C, so the calling
    thread's processor time is not the call's)."""
    times = {name: [] for name in CALLS}
    for call in CALLS.values():
        call(image)
    for _ in range(runs):
        for name, call in CALLS.items():
            start = time.perf_counter()
            call(image)
            times[name].append((time.perf_counter() - start) * 1e3)
    return {name: statistics.median(t) for name, t in times.items()}


def peak_mb(path, rows, cols, name):
    """Peak resident memory one call adds, in MB, measured in a fresh process: the high-water
    mark is reset (/proc/self/clear_refs) once the image is loaded, then read after the call."""
    code = (
        "import sys; sys.path.insert(0, %r); import boundary_cost as b; import cv2; "
        "cv2.setNumThreads(1); image = b.photo(%r, %d, %d); "
        "hwm = lambda: int([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]); "
        "rss = lambda: int([l for l in open('/proc/self/status') if l.startswith('VmRSS')][0].split()[1]); "
        "open('/proc/self/clear_refs', 'w').write('5'); before = rss(); b.CALLS[%r](image); "
        "print(hwm() - before)"
    ) % (os.path.dirname(os.path.abspath(__file__)), path, rows, cols, name)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return int(out.strip()) / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("photo", nargs="?", default=DEFAULT_PHOTO)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--load", action="store_true", help="measure the times again under a load")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    print(f"one thread; {gcontour.kernel_target()} kernels; medians of {args.runs} runs after a warm-up "
          "(wall-clock ms)")
    print(f"{'size':>11} {'call':<11} {'ms':>9} {'x detect':>9} {'peak MB':>8} {'x detect':>9}")
    for rows, cols in SIZES:
        image = photo(args.photo, rows, cols)
        runs = args.runs if rows * cols < 1e6 else max(3, args.runs // 3)
        ms = medians_ms(image, runs)
        mb = {name: peak_mb(args.photo, rows, cols, name) for name in CALLS}
        for name in CALLS:
            print(f"{cols:>5} x {rows:<5} {name:<11} {ms[name]:9.1f} {ms[name] / ms['detect']:9.2f} "
                  f"{mb[name]:8.1f} {mb[name] / max(mb['detect'], 1e-9):9.2f}", flush=True)
    if not args.load:
        return
    import load_bench

    print(f"under load: one busy process per core ({load_bench.cores()})")
    print(f"{'size':>11} {'call':<11} {'ms':>9} {'x detect':>9}")
    for rows, cols in SIZES:
        image = photo(args.photo, rows, cols)
        runs = args.runs if rows * cols < 1e6 else max(3, args.runs // 3)
        with load_bench.busy_machine(120.0):
            ms = medians_ms(image, runs)
        for name in CALLS:
            print(f"{cols:>5} x {rows:<5} {name:<11} {ms[name]:9.1f} {ms[name] / ms['detect']:9.2f}", flush=True)


if __name__ == "__main__":
    main()
