#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Benchmarks gcontour in one Python process and prints medians and ratios.

1. gcontour.detect (default options, all cores) beside OpenCV's grey + 5 x 5 Gaussian blur +
   Canny(50, 150) (OpenCV's own threads), at 640 x 480, 4000 x 3000 and 6000 x 4000, the two
   alternating call by call and the sizes interleaved, so that both see the same machine.
2. Two threads at once, each call with threads=1, beside the same calls one after the other:
   what releasing the GIL gives a thread pool.
3. What the package adds to the library's own time (Result.timings.total) for an OpenCV image,
   which is read in place, and for an RGB view of it, which is copied first.

The images are one photo resized, as bench/gc_bench does: OpenCV's sample building.jpg
(Debian's opencv-doc) unless --photo names another, or a generated scene when it is missing. Run with the interpreter where gcontour is installed:

    .venv/bin/python bench/python_bench.py [--photo PATH] [--repeats N] [--quick]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

import gcontour

PHOTO = "/usr/share/doc/opencv-doc/examples/data/building.jpg"


def scene(rows: int, cols: int, photo_path: str = PHOTO) -> np.ndarray:
    """The photo resized to rows x cols as bench/gc_bench does it (INTER_AREA), or a generated
    scene when the photo is missing."""
    photo = cv2.imread(photo_path, cv2.IMREAD_COLOR) if os.path.exists(photo_path) else None
    if photo is None:
        rng = np.random.default_rng(1)
        photo = cv2.GaussianBlur(rng.integers(0, 256, (480, 512, 3), dtype=np.uint8), (9, 9), 0)
    return cv2.resize(photo, (cols, rows), interpolation=cv2.INTER_AREA)


def opencv_edges(image: np.ndarray) -> np.ndarray:
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    return cv2.Canny(cv2.GaussianBlur(grey, (5, 5), 0), 50, 150)


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def compare_with_opencv(photo, sizes, repeats) -> None:
    images = {size: scene(*size, photo) for size in sizes}
    times = {(size, name): [] for size in sizes for name in ("gcontour", "opencv")}
    for size, image in images.items():  # first calls: page faults, thread start, weight matrices
        gcontour.detect(image)
        opencv_edges(image)
    for repeat in range(max(repeats.values())):
        for size, image in images.items():
            if repeat >= repeats[size]:
                continue
            pair = [("gcontour", lambda: gcontour.detect(image)), ("opencv", lambda: opencv_edges(image))]
            for name, call in pair if repeat % 2 == 0 else pair[::-1]:
                times[(size, name)].append(seconds(call))
    print(f"gcontour.detect vs OpenCV grey + GaussianBlur 5x5 + Canny(50, 150), alternating; "
          f"gcontour {gcontour.__version__} ({gcontour.kernel_target()}), OpenCV {cv2.__version__} "
          f"({cv2.getNumThreads()} threads), {os.cpu_count()} cores")
    print(f"{'size':>11}  {'runs':>4}  {'gcontour ms':>11}  {'OpenCV ms':>9}  {'ratio':>6}")
    for size in sizes:
        ours = statistics.median(times[(size, "gcontour")]) * 1000
        theirs = statistics.median(times[(size, "opencv")]) * 1000
        print(f"{size[1]:>5} x {size[0]:<4}  {len(times[(size, 'gcontour')]):>4}  {ours:>11.1f}  {theirs:>9.1f}"
              f"  {ours / theirs:>6.2f}")


def compare_two_threads(photo, size, count, repeats) -> None:
    images = [scene(size[0] + 8 * i, size[1] - 8 * i, photo) for i in range(count)]
    call = lambda image: gcontour.detect(image, threads=1)  # noqa: E731
    for image in images[:2]:
        call(image)
    sequential, threaded = [], []
    with ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(call, images[:2]))
        for _ in range(repeats):
            sequential.append(seconds(lambda: [call(image) for image in images]))
            threaded.append(seconds(lambda: list(pool.map(call, images))))
    one, two = statistics.median(sequential) * 1000, statistics.median(threaded) * 1000
    print(f"\n{count} images of about {size[1]} x {size[0]}, threads=1 each, {repeats} runs alternating")
    print(f"  in sequence: {one:.0f} ms   two threads: {two:.0f} ms   speed-up: {one / two:.2f}x")


def package_overhead(photo, size, repeats) -> None:
    image = scene(*size, photo)
    rgb = image[..., ::-1]
    calls = {"BGR, in place": lambda: gcontour.analyse(image),
             "RGB view, copied": lambda: gcontour.analyse(rgb, channel_order="rgb")}
    for call in calls.values():
        call()
    extra = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call()
            extra[name].append((time.perf_counter() - start) * 1000 - result.timings.total)
    print(f"\ntime of the call beyond the library's own, {size[1]} x {size[0]}, median of {repeats}")
    for name, values in extra.items():
        print(f"  {name}: {statistics.median(values):.2f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=0, help="runs per size (default: 31, 9, 7 by size)")
    parser.add_argument("--photo", default=PHOTO, help="the photo to resize (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="640 x 480 and fewer runs only")
    args = parser.parse_args()
    sizes = [(480, 640)] if args.quick else [(480, 640), (3000, 4000), (4000, 6000)]
    repeats = {(480, 640): 31, (3000, 4000): 9, (4000, 6000): 7}
    if args.quick:
        repeats = {(480, 640): 9}
    if args.repeats:
        repeats = {size: args.repeats for size in sizes}
    print(f"photo: {args.photo}; load average before: {os.getloadavg()[0]:.2f}")
    compare_with_opencv(args.photo, sizes, repeats)
    compare_two_threads(args.photo, (750, 1000), 8, 3 if args.quick else 7)
    package_overhead(args.photo, (480, 640) if args.quick else (3000, 4000), 5 if args.quick else 9)
    print(f"load average after: {os.getloadavg()[0]:.2f} (the machine is shared: compare ratios within a run)")


if __name__ == "__main__":
    main()
