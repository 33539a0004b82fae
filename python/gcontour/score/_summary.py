# SPDX-License-Identifier: Apache-2.0
"""Counts of images per threshold and their summary over a data set: ODS, OIS, AP."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import List, Sequence

import numpy as np

from ._base import ScoreError


@dataclass
class Counts:
    """The counts of one image, one entry per threshold (int64 arrays of equal length):
    ``cnt_r`` matched true pixels summed over annotators, ``sum_r`` true pixels summed over
    annotators, ``cnt_p`` predicted pixels matched in at least one annotation, ``sum_p``
    predicted pixels (after thinning). ``thresholds`` names the thresholds (or settings);
    ``suppressed`` says whether the map was suppressed along its normals first."""

    thresholds: np.ndarray
    cnt_r: np.ndarray
    sum_r: np.ndarray
    cnt_p: np.ndarray
    sum_p: np.ndarray
    suppressed: bool = False

    def table(self) -> np.ndarray:
        """The counts as a (thresholds, 4) array: cntR, sumR, cntP, sumP."""
        return np.stack([self.cnt_r, self.sum_r, self.cnt_p, self.sum_p], axis=1)


def _ratio(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return np.divide(a, b, out=np.zeros(np.broadcast(a, b).shape), where=b > 0)


def _f(p, r):
    p = np.asarray(p, dtype=np.float64)
    r = np.asarray(r, dtype=np.float64)
    return _ratio(2 * p * r, p + r)


def _images(count: int) -> str:
    return f"{count} image" + ("" if count == 1 else "s")


@dataclass
class Summary:
    """The data set's figures. ``ods_*``: precision, recall and F at the best single threshold
    ``ods_threshold``; ``ois_*``: the same with each image at its own best threshold; ``ap``: the
    area under the precision-recall curve (NaN when the curve has fewer than two recalls, as for
    a binary map); ``curve``: per threshold, [threshold, precision, recall, F] of the summed
    counts; ``binary``: every image has the same counts at every threshold (binary maps: the
    curve is one point, and ``ods_threshold`` names no real choice)."""

    images: int
    ods_threshold: float
    ods_p: float
    ods_r: float
    ods_f: float
    ois_p: float
    ois_r: float
    ois_f: float
    ap: float
    curve: List[List[float]] = field(default_factory=list)
    binary: bool = False

    def table(self) -> str:
        """A short table of the figures (no threshold column for binary maps)."""
        ap = "   -  " if math.isnan(self.ap) else f"{self.ap:6.3f}"
        if self.binary:
            head = f"{'':4} {'P':>6} {'R':>6} {'F':>6}  ({_images(self.images)}, binary maps)"
            ods = f"ODS  {self.ods_p:6.3f} {self.ods_r:6.3f} {self.ods_f:6.3f}"
        else:
            head = f"{'':4} {'P':>6} {'R':>6} {'F':>6}  threshold    ({_images(self.images)})"
            ods = f"ODS  {self.ods_p:6.3f} {self.ods_r:6.3f} {self.ods_f:6.3f}  {self.ods_threshold:g}"
        return "\n".join([
            head,
            ods,
            f"OIS  {self.ois_p:6.3f} {self.ois_r:6.3f} {self.ois_f:6.3f}",
            f"AP   {ap}",
        ])


def average_precision(precision: Sequence[float], recall: Sequence[float]) -> float:
    """The area under a precision-recall curve given as points: the points in order of recall
    (at a recall reached more than once, its highest precision) joined by straight lines, from
    the least recall the curve reaches to the largest (the trapezoidal rule; recalls outside that
    span add nothing, so a curve that stops at recall 0.6 has at most 0.6). NaN for fewer than
    two distinct recalls."""
    precision = np.asarray(precision, dtype=np.float64)
    recall = np.asarray(recall, dtype=np.float64)
    levels, inverse = np.unique(recall, return_inverse=True)
    if len(levels) < 2:
        return float("nan")
    best = np.full(len(levels), -np.inf)
    np.maximum.at(best, inverse, precision)
    return float(np.sum(np.diff(levels) * (best[1:] + best[:-1]) / 2))


def summarise(counts: Sequence[Counts]) -> Summary:
    """ODS, OIS and AP of the images' counts (all with the same thresholds): ODS at the threshold
    whose summed counts give the highest F (the first of equals); OIS sums each image's counts at
    its own best-F threshold (the first of equals); AP is :func:`average_precision` of the summed
    counts' curve."""
    counts = list(counts)
    if not counts:
        raise ScoreError("no images to summarise")
    names = np.asarray(counts[0].thresholds)
    tables = np.stack([c.table() for c in counts])  # images x thresholds x 4
    if any(c.table().shape != tables[0].shape for c in counts):
        raise ScoreError("the images' counts have different thresholds")
    total = tables.sum(axis=0)
    precision = _ratio(total[:, 2], total[:, 3])
    recall = _ratio(total[:, 0], total[:, 1])
    f = _f(precision, recall)
    best = int(np.argmax(f))
    per_image_f = _f(_ratio(tables[:, :, 2], tables[:, :, 3]), _ratio(tables[:, :, 0], tables[:, :, 1]))
    chosen = tables[np.arange(len(counts)), np.argmax(per_image_f, axis=1)].sum(axis=0)
    ois_p = float(_ratio(chosen[2], chosen[3]))
    ois_r = float(_ratio(chosen[0], chosen[1]))
    curve = [[float(t), float(p), float(r), float(ff)]
             for t, p, r, ff in zip(names, precision, recall, f)]
    return Summary(
        images=len(counts),
        ods_threshold=float(names[best]),
        ods_p=float(precision[best]), ods_r=float(recall[best]), ods_f=float(f[best]),
        ois_p=ois_p, ois_r=ois_r, ois_f=float(_f(ois_p, ois_r)),
        ap=average_precision(precision, recall),
        curve=curve,
        binary=bool((tables == tables[:, :1, :]).all()),
    )
