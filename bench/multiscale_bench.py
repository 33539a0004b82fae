#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whether multi-scale inference pays: the accurate model's probability averaged over the photo at
several sizes (gcontour.boundaries(..., scales=...): each size resampled bilinearly there and
back), then suppressed, followed and thinned as the library does its own, and scored on a BSDS500
split (ODS / OIS / AP) beside the single-scale probability.

    .venv/bin/python bench/multiscale_bench.py /path/to/bsds500 [--split val] [--every 2]
"""
import argparse
import os
import sys

import cv2
import numpy as np

import gcontour
from gcontour import score

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fit_boundaries  # noqa: E402

VARIANTS = {"1": [1.0], "0.5,1,2": [0.5, 1.0, 2.0], "0.5,1": [0.5, 1.0], "1,1.5": [1.0, 1.5]}


def probability(image, scales):
    """The library's probability of the image averaged over `scales` (gcontour.boundaries'
    scales=, one thread)."""
    return gcontour.boundaries(image, scales=scales, threads=1).probability


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("dataset")
    p.add_argument("--split", default="val")
    p.add_argument("--every", type=int, default=2, help="every K-th photo of the split")
    args = p.parse_args()
    folder = os.path.join(args.dataset, "images", args.split)
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".jpg"))[::args.every]
    thresholds = fit_boundaries.THRESHOLDS
    counts = {k: [] for k in VARIANTS}
    for n in names:
        image = cv2.imread(os.path.join(folder, n + ".jpg"), cv2.IMREAD_COLOR)
        truth = score.Truth(score.load_ground_truth(os.path.join(args.dataset, "groundTruth", args.split, n + ".mat")))
        for k, scales in VARIANTS.items():
            p = probability(image, scales)
            ridge = gcontour._gcontour._probability_ridge(np.ascontiguousarray(p))
            maps = [fit_boundaries.hysteresis(ridge, t) for t in thresholds]
            counts[k].append(score.score_maps(maps, truth, thresholds))
    for k in VARIANTS:
        sm = score.summarise(counts[k])
        print(f"scales {k}: ODS {sm.ods_f:.3f} (at {sm.ods_threshold:g}) OIS {sm.ois_f:.3f} AP {sm.ap:.3f}")


if __name__ == "__main__":
    main()
