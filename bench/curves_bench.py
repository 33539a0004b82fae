# SPDX-License-Identifier: Apache-2.0
"""The curves against their peers and their cost.

1. Sub-pixel: disks of radius 20 to 200 at contrasts 60 to 255; the root mean square distance from
   the true circle of gcontour.curves' points, of the points from the probability alone (its
   peaks: curves_from_probability without the image), of the thin contours' pixel centres, of OpenCV's
   findContours (the region border of the thin contours, integer points) and of scikit-image's
   find_contours (sub-pixel iso-lines of the probability at the contours' threshold).
2. Topology: a square, a T-junction and a chessboard: curves, closed ones, junctions (3 or more
   ends) and ends, for each.
   Coverage: on the picture suite and a photo, the thin-contour pixels within 1 px of a curve and
   the curve points within 1 px of a contour pixel.
3. Cost: gcontour.boundaries and gcontour.curves at one thread, 481 x 321 and 12 MP (a warm-up,
   then the median of several), and the ratio.

    .venv/bin/pip install '.[test,bench]'
    .venv/bin/python bench/curves_bench.py [--repeats 5] [--skip-large]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

import cv2  # noqa: E402
import gcontour  # noqa: E402
import pictures  # noqa: E402

try:
    from skimage import measure  # noqa: E402
except ImportError:  # the bench extra has it
    measure = None

FRUITS = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg"


def rms(points, cx, cy, radius):
    if len(points) == 0:
        return float("nan")
    return float(np.sqrt(np.mean((np.hypot(points[:, 0] - cx, points[:, 1] - cy) - radius) ** 2)))


def subpixel() -> None:
    print("Sub-pixel: RMS distance from the true circle (px)")
    print(f"{'radius':>6} {'disk/ground':>12} {'curves':>8} {'peaks':>8} {'pixels':>8} {'findContours':>13} "
          f"{'find_contours':>14}")
    for radius in (20, 50, 100, 200):
        for fg, bg in ((0, 255), (255, 0), (100, 160), (60, 120)):
            image, cx, cy = pictures.disk(radius, fg, bg)
            found = gcontour.boundaries(image)
            traced = gcontour.curves(image)
            peaks = gcontour.curves_from_probability(found.probability)  # without the image
            ys, xs = np.nonzero(found.contours == 0)
            pixels = np.stack([xs, ys], axis=1).astype(np.float64)
            borders, _ = cv2.findContours((found.contours == 0).astype(np.uint8), cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
            border = np.vstack([b.reshape(-1, 2) for b in borders]).astype(np.float64) if borders else np.zeros((0, 2))
            if measure is not None:
                lines = measure.find_contours(found.probability, found.threshold)
                iso = np.vstack([line[:, ::-1] for line in lines]) if lines else np.zeros((0, 2))
                iso_text = f"{rms(iso, cx, cy, radius):14.3f}"
            else:
                iso_text = f"{'(no skimage)':>14}"
            print(f"{radius:6d} {f'{fg}/{bg}':>12} {rms(traced.points, cx, cy, radius):8.3f} "
                  f"{rms(peaks.points, cx, cy, radius):8.3f} "
                  f"{rms(pixels, cx, cy, radius):8.3f} {rms(border, cx, cy, radius):13.3f} {iso_text}")


def topology() -> None:
    c = pictures.Canvas(200, 240, (255,) * 3)
    c.fill(pictures.rectangle(60, 100, 120, 200), (0,) * 3)
    c.fill(pictures.rectangle(180, 50, 120, 100), (128,) * 3)
    cases = {
        "square (1 loop)": pictures.SUITE_BY_NAME["black square on white"].make().image,
        "T-junction (3 curves, 1 junction)": c.finish().image,
        "chessboard 0/255 (35 crossings, 24 ends)": pictures.SUITE_BY_NAME["chessboard 0/255"].make().image,
        "fruits.jpg": cv2.imread(FRUITS),
    }
    print("\nTopology: curves (closed), junctions, ends; findContours' borders of the thin contours; "
          "find_contours' iso-lines of the probability")
    for name, image in cases.items():
        if image is None:
            continue
        found = gcontour.boundaries(image)
        traced = gcontour.curves(image)
        borders, _ = cv2.findContours((found.contours == 0).astype(np.uint8), cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
        ones, _ = cv2.findContours(found.contours, cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
        iso = len(measure.find_contours(found.probability, found.threshold)) if measure is not None else "-"
        print(f"  {name}: {len(traced)} curves ({int(traced.closed.sum())} closed), "
              f"{int(np.count_nonzero(traced.node_degree >= 3))} junctions, "
              f"{int(np.count_nonzero(traced.node_degree == 1))} ends; findContours {len(borders)} "
              f"(of the contour pixels), {len(ones)} (of the map as written, 0 on contours); find_contours {iso}")


def coverage() -> None:
    print("\nCoverage: thin-contour pixels within 1 px of a curve (the polylines sampled every quarter "
          "pixel), the farthest pixel, and the farthest curve point (nodes included) from a contour pixel")
    cases = {name: pictures.SUITE_BY_NAME[name].make().image for name in pictures.SUITE_BY_NAME}
    cases["fruits.jpg"] = cv2.imread(FRUITS)
    total = within = 0
    for name, image in cases.items():
        if image is None:
            continue
        traced = gcontour.curves(image)
        ys, xs = np.nonzero(gcontour.boundaries(image).contours == 0)
        if len(xs) == 0:
            continue
        pixels = np.stack([xs, ys], axis=1).astype(np.float64)
        covered = pictures.nearest(pixels, pictures.dense_polylines(traced))
        away = pictures.nearest(traced.points.astype(np.float64), pixels)
        total += len(pixels)
        within += int(np.count_nonzero(covered <= 1.0 + 0.02))
        print(f"  {name:28} {len(pixels):6d} pixels: {np.mean(covered <= 1.0 + 0.02):7.2%} within 1 px, "
              f"farthest {covered.max():.2f}; points: farthest {away.max():.2f}")
    print(f"  all: {within} of {total} pixels within 1 px")


def interleaved_ms(first, second, repeats):
    """The medians of `repeats` runs of each after a warm-up, one of each in turn, so that a shared
    machine's changing load falls on both alike."""
    first()
    second()
    times = ([], [])
    for _ in range(repeats):
        for run, out in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            run()
            out.append((time.perf_counter() - start) * 1000)
    return statistics.median(times[0]), statistics.median(times[1])


def cost(repeats: int, skip_large: bool) -> None:
    photo = cv2.imread(FRUITS)
    sizes = [(321, 481)] + ([] if skip_large else [(3000, 4000)])
    print("\nCost, one thread (medians of", repeats, "after a warm-up, the two calls in turn)")
    print(f"{'size':>12} {'boundaries ms':>14} {'curves ms':>10} {'ratio':>6} {'curves/boundaries memory':>25}")
    for rows, cols in sizes:
        image = cv2.resize(photo, (cols, rows), interpolation=cv2.INTER_LINEAR)
        b, c = interleaved_ms(lambda: gcontour.boundaries(image, threads=1),
                              lambda: gcontour.curves(image, threads=1), repeats)
        traced = gcontour.curves(image, threads=1)
        held = sum(getattr(traced, n).nbytes for n in ("points", "offsets", "closed", "ends", "nodes", "node_degree",
                                                       "length", "mean_probability", "least_probability"))
        print(f"{f'{cols} x {rows}':>12} {b:14.1f} {c:10.1f} {c / b:6.3f} "
              f"{f'{held / 1e6:.2f} MB of curves; the map {rows * cols * 5 / 1e6:.0f} MB':>25}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--skip-large", action="store_true", help="leave out the 12 MP photo")
    args = parser.parse_args()
    print(f"kernels: {gcontour.kernel_target()}")
    subpixel()
    topology()
    coverage()
    cost(args.repeats, args.skip_large)


if __name__ == "__main__":
    main()
