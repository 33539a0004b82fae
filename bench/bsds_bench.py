#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Scores boundary detectors on BSDS500 with gcontour.score and prints ODS / OIS / AP and times.

1. gc's mask (gcontour.detect, default options): binary, 0 = contour, 5 pixels smaller than the
   photo, padded back so that mask pixel (r, c) sits at photo pixel (r + 2, c + 2).
2. OpenCV's Canny pipeline: grey, Gaussian blur of sigma, Canny(low = 0.4 * high, high). sigma is
   chosen on the tuning split (ODS over the swept high thresholds, each setting scored as one
   threshold of the curve); on the scored split the same sweep gives ODS / OIS / AP, and the
   F of the one setting (sigma, high) chosen on the tuning split is printed beside them.

Each detector is one entry of DETECTORS: a function photo -> maps, where maps is one 2-D map (a
soft map in [0, 1] scored at 99 thresholds, or a binary one) or a list of binary maps, one per
setting. Adding a detector is one function and one line, for instance:

    def boundaries(photo):
        return gcontour.boundaries(photo, threads=1).probability

    DETECTORS["boundaries"] = (boundaries, None)

3. gcontour.boundaries, both models: "boundaries" (the accurate one, the default) and
   "boundaries-fast", their thin contours at thresholds 0.02 ... 0.98 (each a setting; the F at
   the model's default threshold printed beside), and "boundary-probability" and
   "boundary-probability-fast", the probability as a soft map.

--degrade grey or dark scores every detector on the photos as a user may bring them: in grey
(BT.601 luma in all three channels), or darkened (each value v -> 255 * 0.35 * (v / 255)^1.4);
--degrade canvas on each photo pasted on a black canvas (a sixth of its size more on every side,
as a product shot or a letterbox shows it), the maps cut back to the photo with their outermost 2
pixels cleared (there lies the canvas's frame, a boundary the photo's own truth does not have).

Columns: ODS F, P and R and the threshold (or setting) it is at; OIS F; AP; the detector's
milliseconds per photo for every setting it is scored at, not one call (Canny: its 24 high
thresholds; the thin contours: their 49 thresholds; one call for gc's mask and the soft maps);
the scorer's seconds summed over the processes; the wall time of the split.

Every detector takes about 1.5 minutes of wall time with --jobs 4 (Canny alone about 1, most of
it tuning on the 200 train photos) on a 15-core machine shared with other work.

    .venv/bin/python bench/bsds_bench.py /path/to/bsds500 [--split val] [--tune-split train]
        [--jobs N] [--only gc,canny] [--tune-every K] [--every K] [--degrade grey|dark|canvas]
"""

from __future__ import annotations

import argparse
import glob
import multiprocessing
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from functools import partial

import cv2
import numpy as np

import gcontour
from gcontour import score

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fit_boundaries  # noqa: E402

CANNY_SIGMAS = (1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0)
CANNY_RATIO = 0.4
# High thresholds of Canny on the 8-bit blurred grey photo (L1 gradient of 3 x 3 Sobel).
CANNY_HIGHS = tuple(float(h) for h in np.unique(np.round(np.geomspace(8, 400, 24))))


def gc_mask(photo: np.ndarray) -> np.ndarray:
    """gc's default mask as a full-size boundary map (True on contour pixels)."""
    mask = gcontour.detect(photo, threads=1)
    top = gcontour.MASK_MARGIN // 2
    full = np.zeros(photo.shape[:2], dtype=bool)
    full[top:top + mask.shape[0], top:top + mask.shape[1]] = mask == 0
    return full


def canny(photo: np.ndarray, sigma: float, highs=CANNY_HIGHS) -> list:
    """Canny's edges of the blurred grey photo, one binary map per high threshold."""
    grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
    blurred = cv2.GaussianBlur(grey, (0, 0), sigma)
    return [cv2.Canny(blurred, CANNY_RATIO * high, high) > 0 for high in highs]


def boundaries(photo: np.ndarray, model: str = "accurate") -> list:
    """gcontour.boundaries' thin contours at each of fit_boundaries.THRESHOLDS (the hysteresis
    of the library's ridge map, bit for bit the contours the library gives at that threshold)."""
    return fit_boundaries.contour_maps(photo, model)


def boundary_probability(photo: np.ndarray, model: str = "accurate") -> np.ndarray:
    """gcontour.boundaries' probability as a soft map (thresholds and thinning by the scorer)."""
    return gcontour.boundaries(photo, model=model, threads=1).probability


#: name -> (function photo -> maps, names of the maps when a list: the settings).
DETECTORS = {
    "gc": (gc_mask, None),
    "boundaries": (boundaries, fit_boundaries.THRESHOLDS),
    "boundaries-fast": (partial(boundaries, model="fast"), fit_boundaries.THRESHOLDS),
    "boundary-probability": (boundary_probability, None),
    "boundary-probability-fast": (partial(boundary_probability, model="fast"), None),
}
#: the model of each contour detector above, for the F at its default threshold.
MODELS = {"boundaries": "accurate", "boundaries-fast": "fast"}

DEGRADATIONS = ("colour", "grey", "dark", "canvas")


def on_canvas(photo: np.ndarray) -> tuple:
    """The photo on a black canvas a sixth of its size wider on every side, and where it lies."""
    h, w = photo.shape[:2]
    top, left = h // 6, w // 6
    out = np.zeros((h + 2 * top, w + 2 * left, 3), np.uint8)
    out[top:top + h, left:left + w] = photo
    return out, (top, left, h, w)


def off_canvas(maps, where):
    """The maps of a photo on its canvas cut back to the photo, the outermost 2 pixels cleared."""
    top, left, h, w = where

    def cut(m):
        m = np.array(m[top:top + h, left:left + w])
        m[:2] = 0
        m[-2:] = 0
        m[:, :2] = 0
        m[:, -2:] = 0
        return m

    return [cut(m) for m in maps] if isinstance(maps, list) else cut(maps)


def degraded(photo: np.ndarray, kind: str) -> np.ndarray:
    """The photo as a user may bring it: "grey" (BT.601 luma in all three channels), "dark" (each
    value v -> 255 * 0.35 * (v / 255)^1.4, rounded), or "colour", as it is."""
    if kind == "grey":
        return cv2.cvtColor(cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
    if kind == "dark":
        lut = np.round(255.0 * 0.35 * (np.arange(256) / 255.0) ** 1.4).astype(np.uint8)
        return lut[photo]
    return photo


def photos(data: str, split: str):
    """(photo path, ground-truth path) of every photo of the split."""
    paths = sorted(glob.glob(os.path.join(data, "images", split, "*.jpg")))
    if not paths:
        sys.exit(f"bsds_bench: no photos in {os.path.join(data, 'images', split)}")
    pairs = []
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        pairs.append((path, os.path.join(data, "groundTruth", split, stem + ".mat")))
    return pairs


def _one(job):
    """Runs one detector on one photo and scores it: (counts, detector seconds, scorer seconds)."""
    detector, names, photo_path, truth_path, degrade = job
    cv2.setNumThreads(1)
    photo = cv2.imread(photo_path, cv2.IMREAD_COLOR)
    where = None
    if degrade == "canvas":
        photo, where = on_canvas(photo)
    else:
        photo = degraded(photo, degrade)
    start = time.perf_counter()
    maps = detector(photo)
    detected = time.perf_counter()
    if where is not None:
        maps = off_canvas(maps, where)
    truth = score.Truth(score.load_ground_truth(truth_path))
    if isinstance(maps, list):
        counts = score.score_maps(maps, truth, names)
    else:
        counts = score.score_image(maps, truth)
    return counts, detected - start, time.perf_counter() - detected


def run(detector, names, pairs, jobs: int, degrade: str = "colour"):
    """Counts of every photo, and the summed detector and scorer seconds and the wall time."""
    work = [(detector, names, p, t, degrade) for p, t in pairs]
    start = time.perf_counter()
    with ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(_one, work))
    wall = time.perf_counter() - start
    return ([r[0] for r in results], sum(r[1] for r in results), sum(r[2] for r in results), wall)


def report(name: str, summary: score.Summary, detect_s: float, score_s: float, wall: float, extra: str = ""):
    binary = np.isnan(summary.ap)  # one point: a binary map
    ap = "  -  " if binary else f"{summary.ap:.3f}"
    at = "binary" if binary else f"{summary.ods_threshold:g}"
    print(f"{name:<28} {summary.ods_f:.3f} {summary.ods_p:.3f} {summary.ods_r:.3f} "
          f"{at:>8}  {summary.ois_f:.3f}  {ap}  "
          f"{detect_s / summary.images * 1e3:7.1f} {score_s:7.1f} {wall:7.1f}  {extra}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="the data set: images/<split>/*.jpg, groundTruth/<split>/*.mat")
    parser.add_argument("--split", default="val", help="the split scored (default: val)")
    parser.add_argument("--tune-split", default="train", help="the split Canny is tuned on (default: train)")
    parser.add_argument("--tune-every", type=int, default=1, metavar="K",
                        help="tune on every K-th photo of the tuning split (default: 1, all)")
    parser.add_argument("--only", default="", help="comma-separated detectors (default: all: gc, canny, ...)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="processes (default: cores)")
    parser.add_argument("--every", type=int, default=1, metavar="K",
                        help="score every K-th photo of the split (default: 1, all; for quick screens)")
    parser.add_argument("--degrade", default="colour", choices=DEGRADATIONS,
                        help="score the photos in grey or darkened (default: colour, as they are)")
    args = parser.parse_args()
    chosen = set(filter(None, args.only.split(","))) or set(DETECTORS) | {"canny"}

    pairs = photos(args.data, args.split)[::args.every]
    print(f"BSDS500 {args.split} ({args.degrade}): {len(pairs)} photos, {args.jobs} processes; "
          f"tolerance {score.TOLERANCE} x diagonal")
    print(f"{'detector':<28} {'ODS':>5} {'P':>5} {'R':>5} {'at':>8}  {'OIS':>5}  {'AP':>5}  "
          f"{'ms/photo':>7} {'score s':>7} {'wall s':>7}")
    for name, (detector, names) in DETECTORS.items():
        if name in chosen:
            counts, detect_s, score_s, wall = run(detector, names, pairs, args.jobs, args.degrade)
            summary = score.summarise(counts)
            extra = ""
            if name in MODELS:  # F at the calibrated default, one of the thresholds scored
                default = gcontour.BOUNDARY_THRESHOLDS[MODELS[name]]
                at = [row for row in summary.curve if abs(row[0] - default) < 1e-6]
                extra = f"F {at[0][3]:.3f} at the default {default:g}" if at else ""
            report(name, summary, detect_s, score_s, wall, extra)

    if "canny" in chosen:
        tune = photos(args.data, args.tune_split)[::args.tune_every]
        best = None
        for sigma in CANNY_SIGMAS:
            counts, detect_s, score_s, wall = run(partial(canny, sigma=sigma), CANNY_HIGHS, tune, args.jobs,
                                                  args.degrade)
            summary = score.summarise(counts)
            report(f"  canny sigma {sigma:g} ({args.tune_split})", summary, detect_s, score_s, wall)
            if best is None or summary.ods_f > best[1].ods_f:
                best = (sigma, summary)
        sigma, tuned = best
        high = tuned.ods_threshold
        counts, detect_s, score_s, wall = run(partial(canny, sigma=sigma), CANNY_HIGHS, pairs, args.jobs,
                                              args.degrade)
        summary = score.summarise(counts)
        at_tuned = next(c for c in summary.curve if c[0] == high)
        report(f"canny sigma {sigma:g}", summary, detect_s, score_s, wall,
               f"F {at_tuned[3]:.3f} at high {high:g} (tuned on {args.tune_split})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
