# SPDX-License-Identifier: Apache-2.0
"""Scores boundary maps against people's outlines the way the boundary benchmark does (BSDS500).

A boundary map is an H x W array, larger = more boundary: 8- or 16-bit (read as value / 255 or
value / 65535), bool, or float in [0, 1]; ``dark=True`` for maps like gc's mask where 0 marks a
boundary. Each threshold t keeps the pixels with value >= t (99 thresholds k / 100 for a soft
map; a map with no value but 0 and one other is binary, its nonzero pixels scored once); the kept
pixels are thinned to one-pixel lines; for each annotator, the predicted and the true boundary
pixels are matched one to one (a maximum-cardinality bipartite matching) when they lie within
``tolerance`` x the image diagonal (0.0075, Euclidean). Recall counts the matched true pixels of
every annotator (cntR of sumR), precision the predicted pixels matched in at least one annotation
(cntP of sumP). Counts are summed over the images: ODS is the best F = 2PR / (P + R) at one
threshold for the whole set, OIS the F of the counts at each image's own best threshold, AP the
area under the precision-recall curve (see :func:`summarise`). A ratio whose denominator is 0 is 0.

In-process use (SciPy needed; OpenCV only for PNG files)::

    >>> from gcontour import score
    >>> truth = score.load_ground_truth("groundTruth/val/3096.mat")   # one bool map per annotator
    >>> counts = score.score_image(probability, truth)                # counts per threshold
    >>> score.summarise([counts, ...]).ods_f

Command line: ``python -m gcontour.score PRED_DIR GT_DIR [--dark] [--jobs N] [--json PATH]``;
exit status 0, 2 for bad arguments or data (a message, no traceback).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import asdict, dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "ScoreError",
    "Counts",
    "Summary",
    "TOLERANCE",
    "thresholds",
    "as_levels",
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
    "pair_files",
    "score_files",
    "main",
]

#: The matching distance as a fraction of the image diagonal.
TOLERANCE = 0.0075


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
    predicted pixels (after thinning). ``thresholds`` names the thresholds (or settings)."""

    thresholds: np.ndarray
    cnt_r: np.ndarray
    sum_r: np.ndarray
    cnt_p: np.ndarray
    sum_p: np.ndarray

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
    counts."""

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

    def table(self) -> str:
        """A short table of the figures."""
        ap = "   -  " if math.isnan(self.ap) else f"{self.ap:6.3f}"
        return "\n".join([
            f"{'':4} {'P':>6} {'R':>6} {'F':>6}  threshold    ({self.images} images)",
            f"ODS  {self.ods_p:6.3f} {self.ods_r:6.3f} {self.ods_f:6.3f}  {self.ods_threshold:g}",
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
    )


# ---------------------------------------------------------------------------------------------
# Maps: levels, thresholds, thinning


def thresholds(n: int = 99) -> np.ndarray:
    """The n evenly spaced thresholds k / (n + 1), k = 1..n (0.01, ..., 0.99 for 99)."""
    if n < 1:
        raise ScoreError(f"the number of thresholds must be at least 1, not {n}")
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


# ---------------------------------------------------------------------------------------------
# Matching


class Truth:
    """One image's annotations prepared for matching: the image's shape, the matching radius in
    pixels (``tolerance`` x the diagonal), and for every pixel of the padded image the index of
    each annotator's true pixel there among that annotator's (or -1), so that a predicted pixel's candidates are read
    at fixed offsets. Made once per image and reused for every threshold."""

    def __init__(self, boundaries: Sequence[np.ndarray], tolerance: float = TOLERANCE):
        boundaries = [np.asarray(b) != 0 for b in boundaries]
        if not boundaries:
            raise ScoreError("no annotations")
        shape = boundaries[0].shape
        if len(shape) != 2 or any(b.shape != shape for b in boundaries):
            raise ScoreError("the annotations of one image must be 2-D maps of one size, not "
                             + ", ".join("x".join(map(str, b.shape)) for b in boundaries))
        if not tolerance > 0:
            raise ScoreError(f"the tolerance must be positive, not {tolerance}")
        self.shape = shape
        self.annotators = len(boundaries)
        self.radius = tolerance * math.hypot(*shape)
        reach = int(math.floor(self.radius))
        dy, dx = np.mgrid[-reach:reach + 1, -reach:reach + 1]
        squared = dy * dy + dx * dx
        within = squared <= self.radius * self.radius
        nearest = np.argsort(squared[within], kind="stable")
        self.reach = reach
        self.width = shape[1] + 2 * reach
        # Nearest first, so that each predicted pixel's candidates come in order of distance.
        self.offsets = (dy[within] * self.width + dx[within])[nearest].astype(np.int32)
        padded_size = (shape[0] + 2 * reach) * self.width
        if padded_size >= 2**31:
            raise ScoreError(f"a {shape[0]} x {shape[1]} image is too large to score")
        self.column = np.full((self.annotators, padded_size), -1, dtype=np.int32)
        self.true_pixels = np.array([int(b.sum()) for b in boundaries], dtype=np.int64)
        for a, b in enumerate(boundaries):
            ys, xs = np.nonzero(b)
            self.column[a, (ys + reach) * self.width + xs + reach] = np.arange(len(ys))
        self.columns = int(self.true_pixels.sum())
        self.any_true = (self.column >= 0).any(axis=0)

    def padded_index(self, ys: np.ndarray, xs: np.ndarray) -> np.ndarray:
        return ((ys + self.reach) * self.width + xs + self.reach).astype(np.int32)


def match_counts(boundary: np.ndarray, truth: Truth) -> Tuple[int, int, int, int]:
    """(cntR, sumR, cntP, sumP) of one binary, already thin boundary map against ``truth``: every
    annotator's true pixels are matched one to one with the predicted pixels within the radius,
    as many as possible (:func:`maximum_matching`, one bipartite graph per annotator)."""
    boundary = np.asarray(boundary, dtype=bool)
    if boundary.shape != truth.shape:
        raise ScoreError(f"a {boundary.shape[0]} x {boundary.shape[1]} map against "
                         f"{truth.shape[0]} x {truth.shape[1]} ground truth")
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
               tolerance: float = TOLERANCE) -> Counts:
    """Counts of several binary boundary maps of one image (for instance one detector at several
    settings, each setting then acting as a threshold): each map is thinned (unless ``thinning``
    is False) and matched against ``truth`` (a :class:`Truth` or the annotators' boundary maps).
    ``names`` labels the maps in the counts (default 0, 1, ...); maps that are the same object
    are scored once."""
    if not isinstance(truth, Truth):
        truth = Truth(truth, tolerance)
    table = np.zeros((len(maps), 4), dtype=np.int64)
    done: Dict[int, Tuple[int, int, int, int]] = {}
    for i, boundary in enumerate(maps):
        key = id(boundary)
        if key not in done:
            boundary = np.asarray(boundary) != 0
            done[key] = match_counts(thin(boundary) if thinning else boundary, truth)
        table[i] = done[key]
    names = np.arange(len(maps), dtype=np.float64) if names is None else np.asarray(names, dtype=np.float64)
    return Counts(names, table[:, 0], table[:, 1], table[:, 2], table[:, 3])


def score_image(prediction: np.ndarray, truth: Union[Truth, Sequence[np.ndarray]],
                levels: Union[int, Sequence[float]] = 99, *, dark: bool = False,
                thinning: bool = True, tolerance: float = TOLERANCE) -> Counts:
    """Counts of one boundary map against its annotations, per threshold. ``prediction`` is as
    :func:`as_levels` takes it; ``truth`` a :class:`Truth` or a list of the annotators' boundary
    maps (nonzero = boundary) of the same size; ``levels`` the number of evenly spaced thresholds
    or the thresholds themselves. A pixel is kept at threshold t when its level is >= t.
    Thresholds that keep the same pixels are matched once. A binary map gives the same counts at
    every threshold (its nonzero pixels)."""
    values, binary = as_levels(prediction, dark)
    if not isinstance(truth, Truth):
        truth = Truth(truth, tolerance)
    if values.shape != truth.shape:
        raise ScoreError(f"a {values.shape[0]} x {values.shape[1]} map against "
                         f"{truth.shape[0]} x {truth.shape[1]} ground truth")
    cuts = thresholds(levels) if isinstance(levels, (int, np.integer)) else np.asarray(levels, dtype=np.float64)
    if binary:
        one = values > 0
        return score_maps([one] * len(cuts), truth, cuts, thinning=thinning)
    # Two thresholds keep the same pixels when no level lies between them.
    distinct = np.unique(values)
    group = np.searchsorted(distinct, cuts, side="left")
    maps: Dict[int, np.ndarray] = {}
    ordered = []
    for cut, g in zip(cuts, group):
        if g not in maps:
            maps[g] = values >= cut
        ordered.append(maps[g])
    return score_maps(ordered, truth, cuts, thinning=thinning)


# ---------------------------------------------------------------------------------------------
# Files


def _read_png(path: str) -> np.ndarray:
    try:
        import cv2
    except ImportError:
        raise ScoreError("reading PNG files needs OpenCV: pip install 'gcontour[score]'") from None
    data = np.fromfile(path, dtype=np.uint8) if os.path.isfile(path) else None
    image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED) if data is not None and data.size else None
    if image is None:
        raise ScoreError(f"{path}: not a readable image")
    if image.ndim == 3:
        if not all(np.array_equal(image[:, :, 0], image[:, :, c]) for c in range(1, min(3, image.shape[2]))):
            raise ScoreError(f"{path}: a boundary map must be grey (one channel), not colour")
        image = image[:, :, 0]
    return image


def load_ground_truth(path: str) -> List[np.ndarray]:
    """The annotators' boundary maps (bool, H x W) of one image: from the data set's ``.mat``
    file (the cell array ``groundTruth``, each cell's ``Boundaries``), from a PNG (nonzero =
    boundary, one annotator) or from a folder of PNGs (one annotator each, in name order)."""
    if os.path.isdir(path):
        names = sorted(n for n in os.listdir(path) if n.lower().endswith(".png"))
        if not names:
            raise ScoreError(f"{path}: a ground-truth folder without PNG files")
        return [_read_png(os.path.join(path, n)) != 0 for n in names]
    if path.lower().endswith(".png"):
        return [_read_png(path) != 0]
    if path.lower().endswith(".mat"):
        try:
            from scipy.io import loadmat
        except ImportError:
            raise ScoreError("reading .mat files needs SciPy: pip install 'gcontour[score]'") from None
        try:
            cells = loadmat(path)["groundTruth"]
            return [np.asarray(cell["Boundaries"][0, 0]) != 0 for cell in cells.reshape(-1)]
        except (OSError, ValueError, KeyError, IndexError, TypeError) as error:
            raise ScoreError(f"{path}: no groundTruth cells with Boundaries ({error})") from None
    raise ScoreError(f"{path}: ground truth must be a .mat file, a .png or a folder of PNGs")


def load_prediction(path: str) -> np.ndarray:
    """A boundary map from a file: a PNG (8- or 16-bit grey) or a ``.npy`` array (2-D: float in
    [0, 1], bool, uint8 or uint16)."""
    if path.lower().endswith(".npy"):
        try:
            return np.load(path, allow_pickle=False)
        except (OSError, ValueError) as error:
            raise ScoreError(f"{path}: not a readable .npy array ({error})") from None
    return _read_png(path)


def pair_files(pred_dir: str, gt_dir: str) -> List[Tuple[str, str, str]]:
    """(id, prediction, ground truth) for every image with ground truth in ``gt_dir`` (``<id>.mat``,
    ``<id>.png`` or a folder ``<id>/``), its prediction ``<id>.png`` or ``<id>.npy`` in
    ``pred_dir``; raises :class:`ScoreError` when a folder is missing or empty or a prediction
    is missing."""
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
    pairs = []
    missing = []
    for image, truth in truths.items():
        found = [os.path.join(pred_dir, image + ext) for ext in (".png", ".npy")
                 if os.path.isfile(os.path.join(pred_dir, image + ext))]
        if not found:
            missing.append(image)
        elif len(found) > 1:
            raise ScoreError(f"{pred_dir}: both {image}.png and {image}.npy; keep one")
        else:
            pairs.append((image, found[0], truth))
    if missing:
        shown = ", ".join(missing[:5]) + (f" and {len(missing) - 5} more" if len(missing) > 5 else "")
        raise ScoreError(f"{pred_dir}: no prediction (<id>.png or <id>.npy) for {len(missing)} of "
                         f"{len(truths)} images: {shown}")
    return pairs


def _score_file(job) -> Counts:
    image, prediction, truth, levels, dark, thinning, tolerance = job
    annotations = load_ground_truth(truth)
    values = load_prediction(prediction)
    shape = annotations[0].shape
    if np.ndim(values) >= 2 and np.shape(values)[:2] != shape:
        raise ScoreError(f"{prediction}: a {np.shape(values)[0]} x {np.shape(values)[1]} map, but "
                         f"the ground truth {truth} is {shape[0]} x {shape[1]}")
    try:
        return score_image(values, Truth(annotations, tolerance), levels, dark=dark,
                           thinning=thinning)
    except ScoreError as error:
        raise ScoreError(f"{prediction}: {error}") from None


def score_files(pred_dir: str, gt_dir: str, levels: Union[int, Sequence[float]] = 99, *,
                dark: bool = False, thinning: bool = True, tolerance: float = TOLERANCE,
                jobs: int = 0) -> Tuple[Summary, Dict[str, Counts]]:
    """Scores every prediction in ``pred_dir`` against ``gt_dir`` (see :func:`pair_files`) in
    ``jobs`` processes (0: one per core) and returns the summary and each image's counts."""
    pairs = pair_files(pred_dir, gt_dir)
    work = [(image, p, t, levels, dark, thinning, tolerance) for image, p, t in pairs]
    if not jobs:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    if jobs == 1 or len(work) == 1:
        results = [_score_file(w) for w in work]
    else:
        import multiprocessing

        pool = ProcessPoolExecutor(max_workers=min(jobs, len(work)),
                                   mp_context=multiprocessing.get_context("spawn"))
        try:
            results = list(pool.map(_score_file, work))
        finally:
            # On an error, the images not yet started are dropped rather than scored in vain.
            pool.shutdown(wait=True, cancel_futures=True)
    per_image = {image: counts for (image, _, _), counts in zip(pairs, results)}
    return summarise(results), per_image


# ---------------------------------------------------------------------------------------------
# Command line


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour.score",
        description="Scores boundary maps against people's outlines as the boundary benchmark\n"
        "(BSDS500) does: ODS, OIS and AP of the precision and recall of boundary pixels\n"
        "matched one to one within a tolerance. Exit status 2 for bad arguments or data.",
        epilog="examples:\n  python -m gcontour.score results/ BSDS500/groundTruth/val/\n"
        "  python -m gcontour.score masks/ BSDS500/groundTruth/val/ --dark   (0 = contour; gc's\n"
        "      masks padded back to the photo's size first, mask pixel (r, c) at (r + 2, c + 2))",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("pred_dir", metavar="PRED_DIR",
                        help="boundary maps <id>.png (8- or 16-bit grey) or <id>.npy (float in [0, 1]), "
                        "larger = more boundary; a map with only 0 and one other value is binary")
    parser.add_argument("gt_dir", metavar="GT_DIR",
                        help="ground truth: <id>.mat (the data set's), <id>.png (nonzero = boundary) "
                        "or a folder <id>/ of PNGs, one per annotator")
    parser.add_argument("--dark", action="store_true",
                        help="maps where 0 = boundary (gc's masks): each level v is read as max - v")
    parser.add_argument("--thresholds", type=int, default=99, metavar="N",
                        help="thresholds k / (N + 1), k = 1..N, for soft maps (default: 99)")
    parser.add_argument("--tolerance", type=float, default=TOLERANCE, metavar="D",
                        help="matching distance as a fraction of the image diagonal (default: 0.0075)")
    parser.add_argument("--no-thin", dest="thinning", action="store_false",
                        help="score the thresholded maps as they are, without thinning them")
    parser.add_argument("--jobs", type=int, default=0, metavar="N",
                        help="processes scoring images at once; 0: one per core (default: 0)")
    parser.add_argument("--json", metavar="PATH",
                        help="also write the figures, the curve and each image's best F as JSON "
                        "('-': standard output)")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    program = parser.prog
    if args.thresholds < 1:
        parser.error(f"--thresholds must be at least 1, not {args.thresholds}")
    if not args.tolerance > 0:
        parser.error(f"--tolerance must be positive, not {args.tolerance}")
    if args.jobs < 0:
        parser.error(f"--jobs must be 0 or more, not {args.jobs}")
    start = time.perf_counter()
    try:
        summary, per_image = score_files(args.pred_dir, args.gt_dir, args.thresholds, dark=args.dark,
                                         thinning=args.thinning, tolerance=args.tolerance,
                                         jobs=args.jobs)
    except ScoreError as error:
        print(f"{program}: error: {error}", file=sys.stderr)
        return 2
    seconds = time.perf_counter() - start
    out = sys.stderr if args.json == "-" else sys.stdout
    print(summary.table(), file=out)
    print(f"{seconds:.1f} s", file=out)
    if args.json:
        best = {}
        for image, counts in per_image.items():
            f = _f(_ratio(counts.cnt_p, counts.sum_p), _ratio(counts.cnt_r, counts.sum_r))
            best[image] = float(f.max())
        report = asdict(summary)
        report["image_best_f"] = best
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
