#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints, for each case of the picture suite (python/tests/pictures.py: steps of every contrast,
colours, graphics, blur and noise, scale, photos on canvases, ramps), how well the thin contours of
both models and OpenCV's Canny cover its exact boundary:

- cover: the fraction of the true boundary pixels with a contour pixel within 2 pixels (goal
  >= 0.9; the fast model may miss steps of contrast under 60);
- stray: contour pixels farther than 2 pixels from every true boundary pixel, per true boundary
  pixel (goal <= 0.1); on pictures with no boundary (ramps, flat), the count of contour pixels
  (goal 0).

Then the same by class: the least cover and the most stray of its cases. Canny runs on the grey
picture blurred by a Gaussian of sigma 1 with thresholds 40 and 100 (L1 gradient), a setting
that outlines steps of about 50 levels and more.

    .venv/bin/python bench/picture_bench.py [--threads N] [--cases SUBSTRING]
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
import pictures  # noqa: E402

CANNY = (1.0, 40.0, 100.0)  # sigma, low, high


def canny(image):
    import cv2

    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    blurred = cv2.GaussianBlur(grey, (0, 0), CANNY[0])
    return cv2.Canny(blurred, CANNY[1], CANNY[2], L2gradient=False) > 0


def detectors(threads):
    import gcontour

    return {
        "accurate": lambda im: gcontour.boundaries(im, threads=threads).contours == 0,
        "fast": lambda im: gcontour.boundaries(im, model="fast", threads=threads).contours == 0,
        "canny": canny,
    }


def meets(name, case, cover, stray):
    """Whether a detector meets the suite's goal on a case."""
    if name == "fast" and case.min_contrast < 60:
        return stray <= (0 if case.group == "no boundary" else 0.1)
    if name == "fast" and case.fast_cover is None:
        return False
    if case.group == "no boundary":
        return stray == 0
    return cover >= 0.9 and stray <= 0.1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--cases", default="", help="only the cases whose name contains this")
    args = p.parse_args()
    found = detectors(args.threads)
    rows = []
    t0 = time.time()
    head = f"{'case':28} {'group':15} {'true px':>8}" + "".join(f" {n + ' cover':>15} {'stray':>7}" for n in found)
    print(head)
    for case in pictures.SUITE:
        if args.cases not in case.name:
            continue
        try:
            pic = case.make()
        except FileNotFoundError as e:
            print(f"{case.name:28} skipped: {e}")
            continue
        line = f"{case.name:28} {case.group:15} {int((pic.truth & pic.care).sum()):8d}"
        for name, detect in found.items():
            contour = detect(pic.image)
            cover, stray = pictures.coverage(contour, pic), pictures.stray(contour, pic)
            ok = meets(name, case, cover, stray)
            rows.append((case, name, cover, stray, ok))
            mark = "" if ok else "*"
            stray_text = f"{int(stray)}" if case.group == "no boundary" else f"{stray:.3f}"
            line += f" {cover:15.3f} {stray_text + mark:>7}"
        print(line, flush=True)
    print(f"\n* misses the goal (cover >= 0.9 within 2 px, stray <= 0.1 per true pixel, none on ramps and flats;"
          f" the fast model may miss steps under 60 levels).  [{time.time() - t0:.0f} s]")
    print(f"\n{'class':15}" + "".join(f" {n + ' least cover':>20} {'most stray':>10} {'met':>5}" for n in found))
    for group in dict.fromkeys(c.group for c, *_ in rows):
        line = f"{group:15}"
        for name in found:
            mine = [(c, cv, st, ok) for c, n, cv, st, ok in rows if c.group == group and n == name]
            line += f" {min(cv for _, cv, _, _ in mine):20.3f} {max(st for _, _, st, _ in mine):10.3f}" \
                    f" {sum(ok for *_, ok in mine):>2}/{len(mine):<2}"
        print(line)
    for name in found:
        mine = [ok for _, n, _, _, ok in rows if n == name]
        print(f"{name}: {sum(mine)} of {len(mine)} cases meet the goal")


if __name__ == "__main__":
    main()
