# SPDX-License-Identifier: Apache-2.0
"""Scores boundary maps against people's outlines the way the boundary benchmark does (BSDS500).

A boundary map is an H x W array, larger = more boundary: 8- or 16-bit (read as value / 255 or
value / 65535), bool, or float in [0, 1]; ``dark=True`` for maps like gc's mask where 0 marks a
boundary. A soft map (more than two levels) whose boundaries are more than one pixel wide is
first thinned across its ridges by non-maximum suppression along the normal (:func:`suppress`;
``suppression=False`` scores it as it is). Each threshold t keeps the pixels with value >= t (99
thresholds k / 100 for a soft map; a map with no value but 0 and one other is binary, its nonzero
pixels scored once); the kept pixels are thinned to one-pixel lines; for each annotator, the
predicted and the true boundary pixels are matched one to one (a maximum-cardinality bipartite
matching) when they lie within ``tolerance`` x the image diagonal (0.0075, Euclidean). Recall
counts the matched true pixels of every annotator (cntR of sumR), precision the predicted pixels
matched in at least one annotation (cntP of sumP). Counts are summed over the images: ODS is the
best F = 2PR / (P + R) at one threshold for the whole set, OIS the F of the counts at each image's
own best threshold, AP the area under the precision-recall curve (see :func:`summarise`). A ratio
whose denominator is 0 is 0. The thinning and the matching run in the package's compiled module;
``compiled=False`` runs the same steps in NumPy and SciPy (slow; the reference they are checked
against).

In-process use (SciPy needed for .mat files; OpenCV for image files)::

    >>> from gcontour import score
    >>> truth = score.load_ground_truth("groundTruth/val/3096.mat")   # one bool map per annotator
    >>> counts = score.score_image(probability, truth)                # counts per threshold
    >>> score.summarise([counts, ...]).ods_f

Command line: ``python -m gcontour.score PRED_DIR GT_DIR [--dark] [--mask] [--no-nms] [--jobs N]
[--json PATH]``; exit status 0, 2 for bad arguments or data (a message, no traceback).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from dataclasses import asdict, dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "ScoreError",
    "Counts",
    "Summary",
    "TOLERANCE",
    "MAX_TOLERANCE",
    "MAX_THRESHOLDS",
    "PREDICTION_EXTENSIONS",
    "thresholds",
    "as_levels",
    "suppress",
    "is_thin",
    "thin",
    "Truth",
    "match_counts",
    "maximum_matching",
    "score_maps",
    "score_image",
    "summarise",
    "average_precision",
    "load_ground_truth",
    "load_prediction",
    "frame_mask",
    "pair_files",
    "score_files",
    "main",
]

#: The matching distance as a fraction of the image diagonal.
TOLERANCE = 0.0075
#: The largest matching distance taken, as a fraction of the image diagonal (37 pixels at 481 x 321).
MAX_TOLERANCE = 0.05
#: The most thresholds a soft map is cut at.
MAX_THRESHOLDS = 1000
#: The kinds of prediction file read: the image formats the package's tools write, and NumPy arrays.
PREDICTION_EXTENSIONS = (".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm", ".npy")
#: The names the package's tools give a map beside the image's own: <id>.<kind>.<ext>.
_MAP_KINDS = ("mask", "contours", "probability", "boundaries")


class ScoreError(ValueError):
    """Bad input to the scorer: a missing or unreadable file, mismatched sizes, an empty folder, a
    map of the wrong type. The message says which file and why."""


def _scipy():
    """SciPy's pieces the scorer uses, imported on first use so that ``import gcontour`` never
    needs SciPy."""
    try:
        from scipy.sparse import csr_matrix
        from scipy.sparse.csgraph import maximum_flow
    except ImportError as error:  # pragma: no cover - the test environment has SciPy
        raise ScoreError("the scorer needs SciPy: pip install 'gcontour[score]'") from error
    return csr_matrix, maximum_flow


# ---------------------------------------------------------------------------------------------
# Counts and their summary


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
            head = f"{'':4} {'P':>6} {'R':>6} {'F':>6}  ({self.images} images, binary maps)"
            ods = f"ODS  {self.ods_p:6.3f} {self.ods_r:6.3f} {self.ods_f:6.3f}"
        else:
            head = f"{'':4} {'P':>6} {'R':>6} {'F':>6}  threshold    ({self.images} images)"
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


# ---------------------------------------------------------------------------------------------
# Maps: levels, thresholds, thinning


def thresholds(n: int = 99) -> np.ndarray:
    """The n evenly spaced thresholds k / (n + 1), k = 1..n (0.01, ..., 0.99 for 99); n from 1 to
    :data:`MAX_THRESHOLDS`."""
    if not 1 <= n <= MAX_THRESHOLDS:
        raise ScoreError(f"the number of thresholds must be from 1 to {MAX_THRESHOLDS}, not {n}")
    return np.arange(1, n + 1, dtype=np.float64) / (n + 1)


def as_levels(prediction: np.ndarray, dark: bool = False) -> Tuple[np.ndarray, bool]:
    """A boundary map as float64 levels in [0, 1] (larger = more boundary) and whether it is
    binary. uint8 and uint16 maps are divided by 255 and 65535, bool maps are 0 and 1, float maps
    must lie in [0, 1]; ``dark`` turns each level v into 1 - v (0 = boundary, as in gc's mask).
    A map is binary when it holds no level but 0 and at most one other."""
    prediction = np.asarray(prediction)
    if prediction.ndim != 2:
        raise ScoreError(f"a boundary map must be 2-D (H x W), not of shape {prediction.shape}")
    if prediction.dtype == np.bool_:
        levels = prediction.astype(np.float64)
    elif prediction.dtype == np.uint8:
        levels = prediction / 255.0
    elif prediction.dtype == np.uint16:
        levels = prediction / 65535.0
    elif prediction.dtype.kind == "f":
        levels = prediction.astype(np.float64)
        if not np.all((levels >= 0) & (levels <= 1)):  # NaN fails too
            raise ScoreError("a float boundary map must lie in [0, 1] (no NaN)")
    else:
        raise ScoreError(f"a boundary map must be uint8, uint16, bool or float, not {prediction.dtype}")
    if dark:
        levels = 1.0 - levels
    values = np.unique(levels)
    binary = len(values) == 1 or (len(values) == 2 and values[0] == 0)
    return levels, binary


def _thinning_tables() -> Tuple[np.ndarray, np.ndarray]:
    """For the two passes of the thinning, which 3 x 3 neighbourhoods (bit 3 * (dy + 1) + (dx + 1)
    set when that neighbour is a boundary pixel, the centre bit 4) lose their centre. The rule
    (Lam, Lee and Suen's survey; Guo and Hall's parallel thinning): with the neighbours x1..x8
    counter-clockwise from the east (E, NE, N, NW, W, SW, S, SE), the centre goes when it
    connects exactly one run of neighbours (X_H = 1), when 2 <= min(n1, n2) <= 3 (n1 the pairs
    (x1 or x2), (x3 or x4), ...; n2 the pairs (x2 or x3), ...), and, in the first pass, when not
    ((x2 or x3 or not x8) and x1); in the second, not ((x6 or x7 or not x4) and x5)."""
    position = {1: (0, 1), 2: (-1, 1), 3: (-1, 0), 4: (-1, -1), 5: (0, -1), 6: (1, -1), 7: (1, 0), 8: (1, 1)}
    first = np.zeros(512, dtype=bool)
    second = np.zeros(512, dtype=bool)
    for code in range(512):
        if not code >> 4 & 1:
            continue
        x = {i: bool(code >> (3 * (dy + 1) + dx + 1) & 1) for i, (dy, dx) in position.items()}
        x[9] = x[1]
        crossings = sum(1 for i in range(1, 5) if not x[2 * i - 1] and (x[2 * i] or x[2 * i + 1]))
        n1 = sum(1 for k in range(1, 5) if x[2 * k - 1] or x[2 * k])
        n2 = sum(1 for k in range(1, 5) if x[2 * k] or x[2 * k + 1])
        if crossings != 1 or not 2 <= min(n1, n2) <= 3:
            continue
        first[code] = not ((x[2] or x[3] or not x[8]) and x[1])
        second[code] = not ((x[6] or x[7] or not x[4]) and x[5])
    return first, second


_THIN_FIRST, _THIN_SECOND = _thinning_tables()


def thin(boundary: np.ndarray) -> np.ndarray:
    """The boundary pixels (a 2-D bool map) thinned to one-pixel lines: the two passes of the
    thinning rule (:func:`_thinning_tables`) alternate until neither removes a pixel. Each pass
    looks only at boundary pixels with a 4-neighbour outside the boundary (only they can go) and
    removes its pixels all at once."""
    boundary = np.asarray(boundary, dtype=bool)
    rows, cols = boundary.shape
    width = cols + 2
    padded = np.zeros((rows + 2, width), dtype=np.uint8)
    padded[1:-1, 1:-1] = boundary
    flat = padded.reshape(-1)
    shifts = [(dy * width + dx, 3 * (dy + 1) + dx + 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    candidates = np.flatnonzero(flat)
    while True:
        removed_any = False
        for table in (_THIN_FIRST, _THIN_SECOND):
            here = candidates[flat[candidates] == 1]
            edge = ((flat[here - 1] == 0) | (flat[here + 1] == 0)
                    | (flat[here - width] == 0) | (flat[here + width] == 0))
            here = here[edge]
            code = np.zeros(len(here), dtype=np.int32)
            for shift, bit in shifts:
                code |= flat[here + shift].astype(np.int32) << bit
            gone = here[table[code]]
            if len(gone):
                flat[gone] = 0
                removed_any = True
        if not removed_any:
            break
        candidates = candidates[flat[candidates] == 1]
    return padded[1:-1, 1:-1].astype(bool)


def _compiled():
    """The package's compiled module (thinning, matching, suppression)."""
    from . import _gcontour
    return _gcontour


def _as_flags(boundary: np.ndarray) -> np.ndarray:
    """A map's nonzero pixels as a C-contiguous uint8 array of 0 and 1."""
    return np.ascontiguousarray(np.asarray(boundary) != 0).view(np.uint8)


def is_thin(boundary: np.ndarray) -> bool:
    """Whether a map's nonzero pixels are already one-pixel lines (:func:`thin` keeps them all)."""
    flags = _as_flags(boundary)
    if flags.size == 0:
        return True
    return bool(np.array_equal(_compiled()._score_thin(flags), flags))


def suppress(prediction: np.ndarray, dark: bool = False) -> np.ndarray:
    """A soft boundary map thinned across its ridges, as the boundary benchmark does before it
    thresholds a soft map: non-maximum suppression along the normal. The map is read as
    :func:`as_levels` reads it (float64 levels in [0, 1]); the normal's orientation comes from the
    map smoothed by a triangle filter of radius 4 (weights 1 2 3 4 5 4 3 2 1, mirrored at the
    borders), as atan(Oyy * sign(-Oxy) / (Oxx + 1e-5)) mod pi of its second derivatives (central
    differences, one-sided at the borders); a pixel is set to 0 when 1.01 x its level is below the
    map bilinearly interpolated one pixel away on either side along the normal; the 5 pixels
    nearest each border are then scaled by their distance to it / 5 (0 on the border). Returns a
    new float64 array of the map's shape."""
    levels, _ = as_levels(prediction, dark)
    return _compiled()._score_suppress(np.ascontiguousarray(levels))


# ---------------------------------------------------------------------------------------------
# Matching


class Truth:
    """One image's annotations prepared for matching: the image's shape, the annotators' maps
    (``boundaries``, annotators x H x W, 1 = boundary), the number of true pixels of each, and the
    matching radius in pixels (``tolerance`` x the diagonal, at most :data:`MAX_TOLERANCE`). Made
    once per image and reused for every threshold. The reference matching (``compiled=False``)
    also uses, built on first use, for every pixel of the padded image the index of each
    annotator's true pixel there among that annotator's (or -1), so that a predicted pixel's
    candidates are read at fixed offsets."""

    def __init__(self, boundaries: Sequence[np.ndarray], tolerance: float = TOLERANCE):
        boundaries = [np.asarray(b) != 0 for b in boundaries]
        if not boundaries:
            raise ScoreError("no annotations")
        shape = boundaries[0].shape
        if len(shape) != 2 or any(b.shape != shape for b in boundaries):
            raise ScoreError("the annotations of one image must be 2-D maps of one size, not "
                             + ", ".join("x".join(map(str, b.shape)) for b in boundaries))
        if 0 in shape:
            raise ScoreError(f"the annotations are empty maps ({shape[0]} x {shape[1]})")
        if not tolerance > 0:
            raise ScoreError(f"the tolerance must be positive, not {tolerance}")
        if tolerance > MAX_TOLERANCE:
            raise ScoreError(_tolerance_words(tolerance))
        self.shape = shape
        self.annotators = len(boundaries)
        self.radius = tolerance * math.hypot(*shape)
        self.boundaries = np.ascontiguousarray(np.stack(boundaries)).view(np.uint8)
        self.true_pixels = np.array([int(b.sum()) for b in boundaries], dtype=np.int64)
        self.columns = int(self.true_pixels.sum())
        reach = int(math.floor(self.radius))
        dy, dx = np.mgrid[-reach:reach + 1, -reach:reach + 1]
        squared = dy * dy + dx * dx
        within = squared <= self.radius * self.radius
        nearest = np.argsort(squared[within], kind="stable")
        self.reach = reach
        self.width = shape[1] + 2 * reach
        # Nearest first, so that each predicted pixel's candidates come in order of distance.
        self.offsets = (dy[within] * self.width + dx[within])[nearest].astype(np.int32)
        self._column: Optional[np.ndarray] = None
        self._any_true: Optional[np.ndarray] = None

    def _index(self) -> None:
        padded_size = (self.shape[0] + 2 * self.reach) * self.width
        if padded_size >= 2**31:
            raise ScoreError(f"a {self.shape[0]} x {self.shape[1]} image is too large for the reference matching")
        self._column = np.full((self.annotators, padded_size), -1, dtype=np.int32)
        for a, b in enumerate(self.boundaries):
            ys, xs = np.nonzero(b)
            self._column[a, (ys + self.reach) * self.width + xs + self.reach] = np.arange(len(ys))
        self._any_true = (self._column >= 0).any(axis=0)

    @property
    def column(self) -> np.ndarray:
        if self._column is None:
            self._index()
        return self._column

    @property
    def any_true(self) -> np.ndarray:
        if self._any_true is None:
            self._index()
        return self._any_true

    def padded_index(self, ys: np.ndarray, xs: np.ndarray) -> np.ndarray:
        return ((ys + self.reach) * self.width + xs + self.reach).astype(np.int32)


def _compiled_counts(levels: np.ndarray, cuts: np.ndarray, truth: Truth, thinning: bool) -> np.ndarray:
    """(cuts, 4) counts of {levels >= cut} for each cut from the compiled module."""
    return _compiled()._score_levels(np.ascontiguousarray(levels, dtype=np.float64),
                                     np.ascontiguousarray(cuts, dtype=np.float64),
                                     truth.boundaries, float(truth.radius), bool(thinning))


def match_counts(boundary: np.ndarray, truth: Truth, *, compiled: bool = True) -> Tuple[int, int, int, int]:
    """(cntR, sumR, cntP, sumP) of one binary, already thin boundary map against ``truth``: every
    annotator's true pixels are matched one to one with the predicted pixels within the radius,
    as many as possible (:func:`maximum_matching`, one bipartite graph per annotator), in the
    compiled module or, with ``compiled=False``, in NumPy and SciPy (the same counts)."""
    boundary = np.asarray(boundary, dtype=bool)
    if boundary.shape != truth.shape:
        raise ScoreError(f"a {boundary.shape[0]} x {boundary.shape[1]} map against "
                         f"{truth.shape[0]} x {truth.shape[1]} ground truth")
    if compiled:
        return tuple(int(v) for v in _compiled_counts(boundary, np.array([0.5]), truth, False)[0])
    sum_r = int(truth.true_pixels.sum())
    ys, xs = np.nonzero(boundary)
    predicted = len(ys)
    if predicted == 0 or truth.columns == 0:
        return 0, sum_r, 0, predicted
    # Every predicted pixel's positions within reach that hold a true pixel of some annotator,
    # pixel by pixel, each pixel's nearest first.
    reachable = truth.padded_index(ys, xs)[:, None] + truth.offsets[None, :]
    pixel, which = np.nonzero(truth.any_true[reachable])
    cnt_r = 0
    matched_any = np.zeros(predicted, dtype=bool)
    for annotator in range(truth.annotators):
        true = truth.column[annotator, reachable[pixel, which]]
        edge = true >= 0
        if not edge.any():
            continue
        matched = maximum_matching(pixel[edge], true[edge], predicted, int(truth.true_pixels[annotator]))
        cnt_r += int(matched.sum())
        matched_any |= matched
    return cnt_r, sum_r, int(matched_any.sum()), predicted


def _greedy(rows: np.ndarray, cols: np.ndarray, count: int, columns: int,
            rounds: int = 8) -> Tuple[np.ndarray, np.ndarray]:
    """A large matching found quickly, as (column of each row, row of each column; -1 when
    free): in each round every free row proposes to its first free column (a row's edges come
    nearest first) and every column proposed to takes the first row proposing."""
    row_match = np.full(count, -1, dtype=np.int64)
    col_match = np.full(columns, -1, dtype=np.int64)
    live = np.arange(len(rows))
    for _ in range(rounds):
        live = live[(row_match[rows[live]] < 0) & (col_match[cols[live]] < 0)]
        if len(live) == 0:
            break
        r, c = rows[live], cols[live]
        first = np.flatnonzero(np.concatenate(([True], r[1:] != r[:-1])))
        taken, proposal = np.unique(c[first], return_index=True)
        row_match[r[first][proposal]] = taken
        col_match[taken] = r[first][proposal]
    return row_match, col_match


def maximum_matching(rows: np.ndarray, cols: np.ndarray, count: int, columns: int) -> np.ndarray:
    """Which of ``count`` rows a maximum matching of the bipartite graph with edges
    (``rows[i]``, ``cols[i]``) matches (rows sorted, each row's edges in order of preference;
    columns 0..``columns`` - 1). A quick greedy matching (:func:`_greedy`) is completed by a
    unit-capacity maximum flow in its residual network (source -> free rows; rows -> columns
    along the edges outside the matching; a matched column -> its row; a free column -> sink),
    whose paths are the augmenting paths, solved by Dinic's method (SciPy's Hopcroft-Karp,
    maximum_bipartite_matching, can take seconds on the layered graphs that pixel lines make,
    as its depth-first search revisits dead ends). A row matched once stays matched."""
    csr_matrix, maximum_flow = _scipy()
    row_match, col_match = _greedy(rows, cols, count, columns)
    outside = cols != row_match[rows]
    free = np.flatnonzero((row_match < 0) & (np.bincount(rows, minlength=count) > 0))
    matched = row_match >= 0
    if len(free) == 0 or not (col_match < 0).any():
        return matched
    # Nodes: 0 the source, 1..count the rows, then the columns, then the sink.
    sink = count + columns + 1
    indptr = np.zeros(sink + 2, dtype=np.int64)
    indptr[1] = len(free)
    indptr[2:count + 2] = len(free) + np.cumsum(np.bincount(rows[outside], minlength=count))
    indptr[count + 2:] = indptr[count + 1] + np.arange(1, columns + 2).clip(max=columns)
    indices = np.concatenate([free + 1, cols[outside] + count + 1,
                              np.where(col_match >= 0, col_match + 1, sink)])
    network = csr_matrix((np.ones(len(indices), dtype=np.int32), indices.astype(np.int32),
                          indptr.astype(np.int32)), shape=(sink + 1, sink + 1))
    flow = maximum_flow(network, 0, sink, method="dinic").flow
    out = flow.getrow(0).tocoo()
    matched[out.col[out.data > 0] - 1] = True
    return matched


def score_maps(maps: Sequence[np.ndarray], truth: Union[Truth, Sequence[np.ndarray]],
               names: Optional[Sequence[float]] = None, *, thinning: bool = True,
               tolerance: float = TOLERANCE, compiled: bool = True) -> Counts:
    """Counts of several binary boundary maps of one image (for instance one detector at several
    settings, each setting then acting as a threshold): each map is thinned (unless ``thinning``
    is False) and matched against ``truth`` (a :class:`Truth` or the annotators' boundary maps).
    ``names`` labels the maps in the counts (default 0, 1, ...); maps that are the same object
    are scored once. ``compiled=False``: the NumPy and SciPy reference (the same counts)."""
    if not isinstance(truth, Truth):
        truth = Truth(truth, tolerance)
    table = np.zeros((len(maps), 4), dtype=np.int64)
    done: Dict[int, Tuple[int, int, int, int]] = {}
    for i, boundary in enumerate(maps):
        key = id(boundary)
        if key not in done:
            boundary = np.asarray(boundary) != 0
            if boundary.shape != truth.shape:
                raise ScoreError(f"a {boundary.shape[0]} x {boundary.shape[1]} map against "
                                 f"{truth.shape[0]} x {truth.shape[1]} ground truth")
            if compiled:
                done[key] = tuple(_compiled_counts(boundary, np.array([0.5]), truth, thinning)[0])
            else:
                done[key] = match_counts(thin(boundary) if thinning else boundary, truth, compiled=False)
        table[i] = done[key]
    names = np.arange(len(maps), dtype=np.float64) if names is None else np.asarray(names, dtype=np.float64)
    return Counts(names, table[:, 0], table[:, 1], table[:, 2], table[:, 3])


def _cuts(levels: Union[int, Sequence[float]]) -> np.ndarray:
    if isinstance(levels, (int, np.integer)):
        return thresholds(int(levels))
    cuts = np.asarray(levels, dtype=np.float64).reshape(-1)
    if len(cuts) > MAX_THRESHOLDS:
        raise ScoreError(f"at most {MAX_THRESHOLDS} thresholds, not {len(cuts)}")
    return cuts


def score_image(prediction: np.ndarray, truth: Union[Truth, Sequence[np.ndarray]],
                levels: Union[int, Sequence[float]] = 99, *, dark: bool = False,
                thinning: bool = True, tolerance: float = TOLERANCE,
                suppression: Optional[bool] = None, compiled: bool = True) -> Counts:
    """Counts of one boundary map against its annotations, per threshold. ``prediction`` is as
    :func:`as_levels` takes it; ``truth`` a :class:`Truth` or a list of the annotators' boundary
    maps (nonzero = boundary) of the same size; ``levels`` the number of evenly spaced thresholds
    or the thresholds themselves. ``suppression``: whether the map is first suppressed along its
    normals (:func:`suppress`); None (the default) suppresses soft maps (more than two levels)
    whose nonzero pixels are not already one-pixel lines, and leaves binary and thin maps as they
    are (``Counts.suppressed`` says which). A pixel is kept at threshold t when its level is >= t.
    Thresholds that keep the same pixels are matched once. A binary map gives the same counts at
    every threshold (its nonzero pixels). ``compiled=False``: the NumPy and SciPy reference of the
    thinning and matching (the same counts)."""
    values, binary = as_levels(prediction, dark)
    if not isinstance(truth, Truth):
        truth = Truth(truth, tolerance)
    if values.shape != truth.shape:
        raise ScoreError(f"a {values.shape[0]} x {values.shape[1]} map against "
                         f"{truth.shape[0]} x {truth.shape[1]} ground truth")
    return _count_levels(values, binary, truth, _cuts(levels), thinning=thinning, suppression=suppression,
                         compiled=compiled)


def _count_levels(values: np.ndarray, binary: bool, truth: Truth, cuts: np.ndarray, *, thinning: bool,
                  suppression: Optional[bool], compiled: bool = True) -> Counts:
    """score_image's work on levels that as_levels gave."""
    if suppression is None:
        suppression = not binary and not is_thin(values)
    if suppression:
        values = _compiled()._score_suppress(np.ascontiguousarray(values))
        binary = False
    if binary:
        # Every threshold keeps the nonzero pixels.
        cuts_kept = np.array([np.nextafter(0.0, 1.0)])
        group = np.zeros(len(cuts), dtype=np.int64)
    else:
        # Two thresholds keep the same pixels when no level lies between them.
        distinct = np.unique(values)
        group = np.searchsorted(distinct, cuts, side="left")
        _, first, group = np.unique(group, return_index=True, return_inverse=True)
        cuts_kept = cuts[first]
    if compiled:
        table = _compiled_counts(values, cuts_kept, truth, thinning)
    else:
        table = np.array([match_counts(thin(values >= cut) if thinning else values >= cut, truth, compiled=False)
                          for cut in cuts_kept], dtype=np.int64).reshape(-1, 4)
    table = table[group.reshape(-1)]
    return Counts(cuts, table[:, 0], table[:, 1], table[:, 2], table[:, 3], suppressed=bool(suppression))


# ---------------------------------------------------------------------------------------------
# Files


def _tolerance_words(tolerance: float) -> str:
    return (f"the tolerance is a fraction of the image diagonal, not pixels: at most {MAX_TOLERANCE} "
            f"(the default {TOLERANCE} reaches 4.3 pixels on a 481 x 321 photo), not {tolerance!r}")


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _read_pnm(path: str) -> Optional[np.ndarray]:
    """A binary PGM or PPM (P5, P6; 8 or 16 bits) read directly, or None when it is not one."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    fields: List[bytes] = []
    at = 2
    if data[:2] not in (b"P5", b"P6"):
        return None
    while len(fields) < 3:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            while at < len(data) and data[at:at + 1] not in (b"\n", b"\r"):
                at += 1
            continue
        end = at
        while end < len(data) and data[end:end + 1].isdigit():
            end += 1
        if end == at:
            return None
        fields.append(data[at:end])
        at = end
    at += 1  # the one whitespace after the maximum
    width, height, top = (int(f) for f in fields)
    channels = 1 if data[:2] == b"P5" else 3
    dtype = np.dtype(np.uint8) if top < 256 else np.dtype(">u2")
    count = width * height * channels
    if not 0 < top < 65536 or len(data) < at + count * dtype.itemsize:
        return None
    pixels = np.frombuffer(data, dtype=dtype, count=count, offset=at).astype(dtype.newbyteorder("="))
    return pixels.reshape(height, width, channels)[:, :, ::-1] if channels == 3 else pixels.reshape(height, width)


def _read_image(path: str) -> np.ndarray:
    """A grey image file as an array (8 or 16 bits as stored): colour files must hold equal
    channels; an alpha channel is ignored."""
    image = None
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        data = np.fromfile(path, dtype=np.uint8) if os.path.isfile(path) else None
        image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED) if data is not None and data.size else None
    if image is None and path.lower().endswith((".pgm", ".pnm", ".ppm")):
        image = _read_pnm(path)
    if image is None:
        if cv2 is None:
            raise ScoreError("reading image files needs OpenCV: pip install 'gcontour[score]'")
        raise ScoreError(f"{path}: not a readable image")
    if image.ndim == 3:
        if not all(np.array_equal(image[:, :, 0], image[:, :, c]) for c in range(1, min(3, image.shape[2]))):
            raise ScoreError(f"{path}: a boundary map must be grey (one channel), not colour")
        image = image[:, :, 0]
    return image


_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _cell_boundaries(cell) -> Optional[np.ndarray]:
    """The Boundaries map of one annotator's struct (a cell's 1 x 1 struct or a struct array's
    element), as bool, or None when it has none that is a 2-D numeric map."""
    names = getattr(getattr(cell, "dtype", None), "names", None)
    if not names or "Boundaries" not in names:
        return None
    value = cell["Boundaries"]
    if isinstance(cell, np.ndarray):  # a 1 x 1 struct: its field is a 1 x 1 array of the map
        if cell.size != 1:
            return None
        value = value.reshape(-1)[0]
    value = np.asarray(value)
    if value.ndim != 2 or value.dtype.kind not in "biuf" or 0 in value.shape:
        return None
    return value != 0


def _load_mat(path: str) -> List[np.ndarray]:
    """The annotators' Boundaries of a MATLAB file (v5/v7 by SciPy; v7.3, HDF5, by h5py)."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(520)
    except OSError as error:
        raise ScoreError(f"{path}: cannot be read ({error.strerror})") from None
    if not head:
        raise ScoreError(f"{path}: an empty file, not a .mat file")
    if head[512:520] == _HDF5_SIGNATURE or head.startswith(_HDF5_SIGNATURE):
        return _load_mat73(path)
    try:
        from scipy.io import loadmat
    except ImportError:
        raise ScoreError("reading .mat files needs SciPy: pip install 'gcontour[score]'") from None
    try:
        contents = loadmat(path)
    except Exception as error:  # SciPy raises several kinds for a file it cannot parse
        raise ScoreError(f"{path}: not a readable .mat file ({_one_line(error)})") from None
    if "groundTruth" not in contents:
        names = sorted(k for k in contents if not k.startswith("__"))
        raise ScoreError(f"{path}: no variable groundTruth (the file holds {', '.join(names) or 'nothing'})")
    cells = np.asarray(contents["groundTruth"])
    if cells.dtype == object:
        elements = [np.asarray(cell) for cell in cells.reshape(-1)]
    elif cells.dtype.names:
        elements = list(cells.reshape(-1))
    else:
        elements = []
    maps = [_cell_boundaries(cell) for cell in elements]
    if not maps or any(m is None for m in maps):
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map")
    return maps


def _load_mat73(path: str) -> List[np.ndarray]:
    try:
        import h5py
    except ImportError:
        raise ScoreError(f"{path}: a MATLAB v7.3 (HDF5) .mat file, which the scorer reads only with h5py "
                         "(pip install h5py); or save the file with -v7") from None
    try:
        with h5py.File(path, "r") as handle:
            if "groundTruth" not in handle:
                raise ScoreError(f"{path}: no variable groundTruth (the file holds {', '.join(sorted(handle)) or 'nothing'})")
            node = handle["groundTruth"]
            if isinstance(node, h5py.Group):  # a struct array: one dataset of references per field
                references = np.asarray(node["Boundaries"]).reshape(-1)
                datasets = [handle[r] for r in references]
            else:  # a cell array: references to one struct each
                datasets = [handle[r]["Boundaries"] for r in np.asarray(node).reshape(-1)]
            # MATLAB stores arrays column by column: the dataset is the map transposed.
            maps = [np.asarray(d).T != 0 for d in datasets]
    except ScoreError:
        raise
    except Exception as error:  # h5py raises several kinds for a file of another structure
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map "
                         f"({_one_line(error)})") from None
    if not maps or any(m.ndim != 2 or 0 in m.shape for m in maps):
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map")
    return maps


def load_ground_truth(path: str) -> List[np.ndarray]:
    """The annotators' boundary maps (bool, H x W) of one image: from the data set's ``.mat``
    file (the cell array ``groundTruth``, each cell's ``Boundaries``; MATLAB v7.3 files need
    h5py), from a PNG (nonzero = boundary, one annotator) or from a folder of PNGs (one annotator
    each, in name order). Anything unreadable is a :class:`ScoreError` naming the file."""
    if os.path.isdir(path):
        names = sorted(n for n in os.listdir(path) if n.lower().endswith(".png"))
        if not names:
            raise ScoreError(f"{path}: a ground-truth folder without PNG files")
        return [_read_image(os.path.join(path, n)) != 0 for n in names]
    if path.lower().endswith(".png"):
        return [_read_image(path) != 0]
    if path.lower().endswith(".mat"):
        return _load_mat(path)
    raise ScoreError(f"{path}: ground truth must be a .mat file, a .png or a folder of PNGs")


def load_prediction(path: str) -> np.ndarray:
    """A boundary map from a file: an image the package's tools write (PNG, BMP, TIFF, WebP,
    PGM/PNM/PPM; 8- or 16-bit grey) or a ``.npy`` array (2-D: float in [0, 1], bool, uint8 or
    uint16)."""
    if path.lower().endswith(".npy"):
        try:
            return np.load(path, allow_pickle=False)
        except (OSError, ValueError, EOFError) as error:
            raise ScoreError(f"{path}: not a readable .npy array ({_one_line(error)})") from None
    return _read_image(path)


def frame_mask(mask: np.ndarray, shape: Tuple[int, int], dark: bool = True) -> np.ndarray:
    """gc's mask, (H - 5) x (W - 5), placed in its photo's H x W frame: ``gcontour.frame_mask``,
    with a ScoreError for a mask of the wrong shape."""
    from ._frame import frame_mask as framed

    try:
        return framed(mask, shape, dark)
    except ValueError as error:
        raise ScoreError(str(error)) from None


def _check_share(levels: np.ndarray, binary: bool, dark: bool) -> None:
    """Refuses a map of which more than half would count as boundary (a map read the wrong way
    round: white background as boundary)."""
    kept = np.count_nonzero(levels > 0) if binary else np.count_nonzero(levels >= 0.5)
    share = kept / max(levels.size, 1)
    if share <= 0.5:
        return
    where = "its nonzero pixels" if binary else "level 0.5 or more"
    if dark:
        raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary ({where}, read with --dark: "
                         "0 = boundary); leave out --dark for maps where larger values mark boundaries")
    raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary ({where}); for maps where 0 "
                     "marks a boundary on a white background (gc's masks, --write contours) add --dark")


def pair_files(pred_dir: str, gt_dir: str, notes: Optional[List[str]] = None) -> List[Tuple[str, str, str]]:
    """(id, prediction, ground truth) for every image with ground truth in ``gt_dir`` (``<id>.mat``,
    ``<id>.png`` or a folder ``<id>/``), its prediction in ``pred_dir`` named ``<id>.<ext>`` or,
    as the package's tools name their outputs, ``<id>.<kind>.<ext>`` (kind: mask, contours,
    probability or boundaries), ext one of :data:`PREDICTION_EXTENSIONS`. Raises
    :class:`ScoreError` when a folder is missing or empty, a prediction is missing or an image has
    two. Files left aside (other kinds, or maps of images without ground truth) are described in
    ``notes`` when given."""
    for name, folder in (("prediction", pred_dir), ("ground-truth", gt_dir)):
        if not os.path.isdir(folder):
            raise ScoreError(f"{folder}: no such {name} folder")
    truths: Dict[str, str] = {}
    for name in sorted(os.listdir(gt_dir)):
        if name.startswith("."):
            continue
        full = os.path.join(gt_dir, name)
        stem, ext = os.path.splitext(name)
        if os.path.isdir(full):
            stem = name
        elif ext.lower() not in (".mat", ".png"):
            continue
        if stem in truths:
            raise ScoreError(f"{gt_dir}: two ground truths for {stem}")
        truths[stem] = full
    if not truths:
        raise ScoreError(f"{gt_dir}: no ground truth (<id>.mat, <id>.png or a folder <id>/ of PNGs)")
    by_image: Dict[str, List[str]] = {}
    others: List[str] = []
    for name in sorted(os.listdir(pred_dir)):
        if name.startswith(".") or not os.path.isfile(os.path.join(pred_dir, name)):
            continue
        ext = next((e for e in PREDICTION_EXTENSIONS if name.lower().endswith(e)), None)
        if ext is None:
            others.append(name)
            continue
        stem = name[:len(name) - len(ext)]
        base, dot, kind = stem.rpartition(".")
        if dot and kind.lower() in _MAP_KINDS and stem not in truths and base in truths:
            stem = base
        by_image.setdefault(stem, []).append(name)
    pairs = []
    missing = []
    for image, truth in truths.items():
        found = by_image.pop(image, [])
        if not found:
            missing.append(image)
        elif len(found) > 1:
            raise ScoreError(f"{pred_dir}: {len(found)} predictions for {image} ({', '.join(found)}); keep one")
        else:
            pairs.append((image, os.path.join(pred_dir, found[0]), truth))
    if missing:
        shown = ", ".join(missing[:5]) + (f" and {len(missing) - 5} more" if len(missing) > 5 else "")
        kinds = ", ".join(PREDICTION_EXTENSIONS[:-1]) + " or " + PREDICTION_EXTENSIONS[-1]
        raise ScoreError(f"{pred_dir}: no prediction (<id> or <id>.<kind>, then {kinds}) for {len(missing)} of "
                         f"{len(truths)} images: {shown}")
    if notes is not None:
        unused = sorted(n for names in by_image.values() for n in names)
        for files, one, many in ((others, "file of another kind", "files of other kinds"),
                                 (unused, "map of an image without ground truth", "maps of images without ground truth")):
            what = one if len(files) == 1 else many
            if files:
                shown = ", ".join(files[:3]) + (f" and {len(files) - 3} more" if len(files) > 3 else "")
                notes.append(f"{pred_dir}: left aside {len(files)} {what}: {shown}")
    return pairs


def _score_file(job) -> Counts:
    image, prediction, truth_path, levels, dark, thinning, tolerance, suppression, mask = job
    annotations = load_ground_truth(truth_path)
    try:
        truth = Truth(annotations, tolerance)
    except ScoreError as error:
        raise ScoreError(f"{truth_path}: {error}") from None
    values = load_prediction(prediction)
    shape = truth.shape
    try:
        if mask:
            values = frame_mask(values, shape, dark)
        elif np.ndim(values) >= 2 and np.shape(values)[:2] != shape:
            margin = _compiled().MASK_MARGIN
            hint = " (gc's mask of the photo? add --mask)" if np.shape(values)[:2] == (shape[0] - margin, shape[1] - margin) else ""
            raise ScoreError(f"a {np.shape(values)[0]} x {np.shape(values)[1]} map, but the ground truth "
                             f"{truth_path} is {shape[0]} x {shape[1]}{hint}")
        levels_found, binary = as_levels(values, dark)
        _check_share(levels_found, binary, dark)
        return _count_levels(levels_found, binary, truth, _cuts(levels), thinning=thinning, suppression=suppression)
    except ScoreError as error:
        raise ScoreError(f"{prediction}: {error}") from None


def score_files(pred_dir: str, gt_dir: str, levels: Union[int, Sequence[float]] = 99, *,
                dark: bool = False, thinning: bool = True, tolerance: float = TOLERANCE,
                jobs: int = 0, suppression: Optional[bool] = None, mask: bool = False,
                progress: Optional[Callable[[int, int], None]] = None,
                pairs: Optional[List[Tuple[str, str, str]]] = None) -> Tuple[Summary, Dict[str, Counts]]:
    """Scores every prediction in ``pred_dir`` against ``gt_dir`` (see :func:`pair_files`, or the
    given ``pairs``) in ``jobs`` processes (0: one per core) and returns the summary and each
    image's counts. ``mask``: the predictions are gc's masks, placed in their photos' frames
    (:func:`frame_mask`). A map of which more than half would count as boundary is refused (read
    the wrong way round: see ``dark``). ``progress(done, total)`` is called as images finish."""
    if pairs is None:
        pairs = pair_files(pred_dir, gt_dir)
    work = [(image, p, t, levels, dark, thinning, tolerance, suppression, mask) for image, p, t in pairs]
    if not jobs:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    results: List[Optional[Counts]] = [None] * len(work)
    if jobs == 1 or len(work) == 1:
        for i, w in enumerate(work):
            results[i] = _score_file(w)
            if progress:
                progress(i + 1, len(work))
    else:
        import multiprocessing

        pool = ProcessPoolExecutor(max_workers=min(jobs, len(work)),
                                   mp_context=multiprocessing.get_context("spawn"))
        try:
            index = {pool.submit(_score_file, w): i for i, w in enumerate(work)}
            pending = set(index)
            while pending:
                finished, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in finished:
                    results[index[future]] = future.result()
                    if progress:
                        progress(len(work) - len(pending), len(work))
        finally:
            # On an error, the images not yet started are dropped rather than scored in vain.
            pool.shutdown(wait=True, cancel_futures=True)
    per_image = {image: counts for (image, _, _), counts in zip(pairs, results)}
    return summarise(results), per_image


# ---------------------------------------------------------------------------------------------
# Command line


class _Progress:
    """A one-line progress bar on a terminal: images done and the time left."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.perf_counter()
        self.width = 0

    def __call__(self, done: int, total: int) -> None:
        elapsed = time.perf_counter() - self.start
        left = int(round(elapsed / done * (total - done))) if done else 0
        filled = 30 * done // max(total, 1)
        text = (f"scoring [{'#' * filled}{'.' * (30 - filled)}] {done}/{total} images, "
                f"{left // 60}:{left % 60:02d} left")
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def close(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour.score",
        description="Scores boundary maps against people's outlines as the boundary benchmark\n"
        "(BSDS500) does: ODS, OIS and AP of the precision and recall of boundary pixels\n"
        "matched one to one within a tolerance. Soft maps are first thinned across their\n"
        "ridges by non-maximum suppression. Exit status 2 for bad arguments or data.",
        epilog="examples:\n  python -m gcontour.score results/ BSDS500/groundTruth/val/\n"
        "  gc-batch photos/ -o prob/ --write probability16 && python -m gcontour.score prob/ BSDS500/groundTruth/val/\n"
        "  gc-batch photos/ -o masks/ --format png && python -m gcontour.score masks/ BSDS500/groundTruth/val/ --mask\n"
        "  python -m gcontour.score contours/ BSDS500/groundTruth/val/ --dark   (--write contours: 0 = contour)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("pred_dir", metavar="PRED_DIR",
                        help="boundary maps <id>.<ext> or <id>.<kind>.<ext> (kind: mask, contours, probability, "
                        "boundaries; ext: .png, .bmp, .tif, .tiff, .webp, .pgm, .pnm, .ppm: 8- or 16-bit grey; "
                        ".npy: float in [0, 1]), larger = more boundary; a map with only 0 and one other value "
                        "is binary")
    parser.add_argument("gt_dir", metavar="GT_DIR",
                        help="ground truth: <id>.mat (the data set's), <id>.png (nonzero = boundary) "
                        "or a folder <id>/ of PNGs, one per annotator")
    parser.add_argument("--dark", action="store_true",
                        help="maps where 0 = boundary (gc's masks, --write contours): each level v is read as max - v")
    parser.add_argument("--mask", action="store_true",
                        help="the maps are gc's masks, 5 pixels narrower and lower than the photo: each is placed "
                        "in the photo's frame (mask pixel (r, c) at (r + 2, c + 2), background around it); "
                        "implies --dark")
    parser.add_argument("--no-nms", dest="nms", action="store_false",
                        help="score soft maps as they are, without the non-maximum suppression along the normal "
                        "that thins their ridges first (binary and thin maps are never suppressed)")
    parser.add_argument("--thresholds", type=int, default=99, metavar="N",
                        help=f"thresholds k / (N + 1), k = 1..N, for soft maps; N from 1 to {MAX_THRESHOLDS} "
                        "(default: 99)")
    parser.add_argument("--tolerance", type=float, default=TOLERANCE, metavar="D",
                        help="matching distance as a fraction of the image diagonal, not pixels: above 0, at "
                        f"most {MAX_TOLERANCE} (default: {TOLERANCE}, 4.3 pixels at 481 x 321)")
    parser.add_argument("--no-thin", dest="thinning", action="store_false",
                        help="score the thresholded maps as they are, without thinning them")
    parser.add_argument("--jobs", type=int, default=0, metavar="N",
                        help="processes scoring images at once; 0: one per core (default: 0)")
    parser.add_argument("--json", metavar="PATH",
                        help="also write the figures, the curve and each image's best F as JSON "
                        "('-': standard output); never one of the files scored")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_compiled().version()}")
    return parser


def _json_clash(path: str, pairs: List[Tuple[str, str, str]]) -> Optional[str]:
    """The input that writing ``path`` would replace (the same name, or the same file through a
    link), or None."""
    target = os.path.realpath(path)
    try:
        status = os.stat(path)
    except OSError:
        status = None
    inputs: List[str] = []
    for _, prediction, truth in pairs:
        inputs.append(prediction)
        if os.path.isdir(truth):
            inputs.extend(os.path.join(truth, n) for n in sorted(os.listdir(truth)))
        else:
            inputs.append(truth)
    for name in inputs:
        if os.path.realpath(name) == target:
            return name
        if status is not None:
            try:
                if os.path.samestat(status, os.stat(name)):
                    return name
            except OSError:
                pass
    return None


def _suppression_words(per_image: Dict[str, Counts], enabled: bool) -> str:
    total = len(per_image)
    suppressed = sum(1 for c in per_image.values() if c.suppressed)
    if not enabled:
        return "suppression: off (--no-nms): soft maps scored as they are"
    if suppressed == total:
        return (f"suppression: the {total} maps are soft: each thinned by non-maximum suppression along its "
                "normals before the thresholds (--no-nms: as they are)")
    if suppressed == 0:
        return f"suppression: none: the {total} maps are binary or already thin"
    return (f"suppression: {suppressed} soft maps thinned by non-maximum suppression along their normals "
            f"before the thresholds; {total - suppressed} binary or thin maps as they are")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    program = parser.prog
    if not 1 <= args.thresholds <= MAX_THRESHOLDS:
        parser.error(f"--thresholds must be from 1 to {MAX_THRESHOLDS}, not {args.thresholds}")
    if not args.tolerance > 0:
        parser.error(f"--tolerance must be positive, not {args.tolerance!r}")
    if args.tolerance > MAX_TOLERANCE:
        parser.error("--" + _tolerance_words(args.tolerance).removeprefix("the "))
    if args.jobs < 0:
        parser.error(f"--jobs must be 0 or more, not {args.jobs}")
    dark = args.dark or args.mask
    start = time.perf_counter()
    notes: List[str] = []
    try:
        pairs = pair_files(args.pred_dir, args.gt_dir, notes)
        if args.json and args.json != "-":
            clash = _json_clash(args.json, pairs)
            if clash:
                parser.error(f"--json {args.json} would replace {clash}, one of the files scored")
            folder = os.path.dirname(os.path.abspath(args.json))
            if os.path.isdir(args.json) or not os.path.isdir(folder):
                parser.error(f"--json {args.json}: " + ("a folder" if os.path.isdir(args.json) else "no such folder"))
        for note in notes:
            print(f"{program}: note: {note}", file=sys.stderr)
        bar = _Progress(sys.stderr) if sys.stderr.isatty() else None
        try:
            summary, per_image = score_files(args.pred_dir, args.gt_dir, args.thresholds, dark=dark,
                                             thinning=args.thinning, tolerance=args.tolerance,
                                             jobs=args.jobs, suppression=None if args.nms else False,
                                             mask=args.mask, progress=bar, pairs=pairs)
        finally:
            if bar:
                bar.close()
    except ScoreError as error:
        print(f"{program}: error: {error}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"{program}: error: out of memory (fewer --jobs, or smaller maps)", file=sys.stderr)
        return 1
    seconds = time.perf_counter() - start
    out = sys.stderr if args.json == "-" else sys.stdout
    print(_suppression_words(per_image, args.nms), file=out)
    print(summary.table(), file=out)
    print(f"{seconds:.1f} s", file=out)
    if args.json:
        best = {}
        for image, counts in per_image.items():
            f = _f(_ratio(counts.cnt_p, counts.sum_p), _ratio(counts.cnt_r, counts.sum_r))
            best[image] = float(f.max())
        report = asdict(summary)
        report["image_best_f"] = best
        report["suppressed_images"] = sum(1 for c in per_image.values() if c.suppressed)
        report["seconds"] = round(seconds, 3)
        text = json.dumps(report, indent=1)
        if args.json == "-":
            print(text)
        else:
            try:
                with open(args.json, "w") as handle:
                    handle.write(text + "\n")
            except OSError as error:
                print(f"{program}: error: {args.json}: {error.strerror}", file=sys.stderr)
                return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
