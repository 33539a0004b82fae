#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Times python -m gcontour.score on a BSDS500 split and checks its counts against the reference.

1. Maps: gcontour.boundaries(photo).probability of every photo of the split, written as 16-bit
   PNGs (the bits `gc-batch --write probability16` writes) to a temporary folder; --maps DIR
   scores a folder of maps instead.
2. Times the command, `python -m gcontour.score MAPS GT --jobs N`, as a user runs it: with the
   default suppression (soft maps thinned along their normals first) and with --no-nms (the maps
   as they are: the work the scorer did before suppression existed); prints wall seconds, the
   CPU seconds of the command and its processes, and the figures. --repeat R runs each R times
   and prints the median.
3. Checks: on every K-th photo (--check-every K, default 10; 0: none) the counts at every
   threshold from the compiled thinning and matching against the NumPy/SciPy reference
   (compiled=False, the scorer's earlier implementation), with and without suppression; prints
   the reference's CPU seconds per photo beside the compiled one's. Any difference is printed and
   the exit status is 1.

The machine (processor, cores, load average before and after) is printed first: on a shared
machine, other work shows as wall seconds well above CPU seconds / N.

    .venv/bin/python bench/score_bench.py /path/to/bsds500 [--split val] [--jobs 2]
        [--maps DIR] [--check-every 10] [--repeat 1]
"""

from __future__ import annotations

import argparse
import glob
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import gcontour
from gcontour import score
from gcontour._maps import probability_image


def machine() -> str:
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"{model}, {cores} cores available, gcontour {gcontour.__version__}"


def load() -> str:
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "?"


def write_maps(data: str, split: str, folder: str) -> int:
    """The boundary probability of every photo as a 16-bit PNG <id>.png; returns the count."""
    paths = sorted(glob.glob(os.path.join(data, "images", split, "*.jpg")))
    if not paths:
        sys.exit(f"score_bench: no photos in {os.path.join(data, 'images', split)}")
    for path in paths:
        probability = gcontour.boundaries(cv2.imread(path, cv2.IMREAD_COLOR)).probability
        stem = os.path.splitext(os.path.basename(path))[0]
        cv2.imwrite(os.path.join(folder, stem + ".png"), probability_image(probability, 16))
    return len(paths)


def run_command(maps: str, truth: str, jobs: int, extra: list) -> tuple:
    """(wall seconds, CPU seconds of the command and its processes, the figures' lines)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "gcontour.score", maps, truth, "--jobs", str(jobs), *extra],
                            capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit(f"score_bench: the scorer failed ({result.returncode}): {result.stderr.strip()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, result.stdout.strip().splitlines()


def check(pairs: list) -> tuple:
    """Compiled against reference counts on the given (id, map, truth) triples: (differences,
    compiled CPU seconds, reference CPU seconds)."""
    differences = []
    fast_s = slow_s = 0.0
    for image, prediction, truth_path in pairs:
        truth = score.Truth(score.load_ground_truth(truth_path))
        values = score.load_prediction(prediction)
        for suppression in (False, True):
            start = time.process_time()
            fast = score.score_image(values, truth, suppression=suppression)
            middle = time.process_time()
            slow = score.score_image(values, truth, suppression=suppression, compiled=False)
            fast_s += middle - start
            slow_s += time.process_time() - middle
            if not np.array_equal(fast.table(), slow.table()):
                rows = np.flatnonzero((fast.table() != slow.table()).any(axis=1))
                differences.append(f"{image} (suppression {suppression}): thresholds {fast.thresholds[rows].tolist()}: "
                                   f"{fast.table()[rows].tolist()} against {slow.table()[rows].tolist()}")
        print(f"  checked {image}", flush=True)
    return differences, fast_s, slow_s


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="the data set: images/<split>/*.jpg, groundTruth/<split>/*.mat")
    parser.add_argument("--split", default="val", help="the split (default: val)")
    parser.add_argument("--jobs", type=int, default=2, help="the scorer's processes (default: 2)")
    parser.add_argument("--maps", help="score this folder of maps instead of the boundary probability")
    parser.add_argument("--check-every", type=int, default=10, metavar="K",
                        help="check the counts of every K-th photo against the reference (default: 10; 0: none)")
    parser.add_argument("--repeat", type=int, default=1, metavar="R", help="runs of each timing (default: 1)")
    args = parser.parse_args()
    truth = os.path.join(args.data, "groundTruth", args.split)
    print(f"machine: {machine()}; load average {load()}", flush=True)
    with tempfile.TemporaryDirectory(prefix="score_bench.") as scratch:
        maps = args.maps
        if not maps:
            maps = scratch
            start = time.perf_counter()
            count = write_maps(args.data, args.split, maps)
            print(f"maps: the boundary probability of {count} photos as 16-bit PNG "
                  f"({time.perf_counter() - start:.1f} s)", flush=True)
        pairs = score.pair_files(maps, truth)
        print(f"{len(pairs)} photos of {args.split}, 99 thresholds, --jobs {args.jobs}", flush=True)
        for label, extra in (("default (suppressed)", []), ("--no-nms", ["--no-nms"])):
            runs = [run_command(maps, truth, args.jobs, extra) for _ in range(args.repeat)]
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            figures = " | ".join(line.strip() for line in runs[0][2] if line.startswith(("ODS", "OIS", "AP")))
            print(f"{label:<22} wall {wall:6.1f} s   CPU {cpu:6.1f} s   {figures}", flush=True)
        status = 0
        if args.check_every > 0:
            chosen = pairs[::args.check_every]
            print(f"checking {len(chosen)} photos against the reference (NumPy/SciPy), with and without suppression:",
                  flush=True)
            differences, fast_s, slow_s = check(chosen)
            runs = 2 * len(chosen)
            print(f"counts: {'all equal' if not differences else f'{len(differences)} differ'}; CPU s per photo "
                  f"and setting: compiled {fast_s / runs:.2f}, reference {slow_s / runs:.2f} "
                  f"({slow_s / max(fast_s, 1e-9):.0f} x)")
            for line in differences:
                print("  " + line)
            status = 1 if differences else 0
    print(f"load average after: {load()}")
    return status


if __name__ == "__main__":
    sys.exit(main())
