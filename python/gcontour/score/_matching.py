# SPDX-License-Identifier: Apache-2.0
"""One image's counts: the annotations prepared for matching, the one-to-one matching within the
radius (compiled, or the NumPy/SciPy reference), and the counts of a map at every threshold."""

from __future__ import annotations

import math
from typing import Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np

from ._base import MAX_THRESHOLDS, MAX_TOLERANCE, TOLERANCE, ScoreError, _compiled, _scipy, _tolerance_words
from ._maps import as_levels, is_thin, thin, thresholds
from ._summary import Counts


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


def pair_estimate(kept: np.ndarray, truth: Truth) -> int:
    """About how many pairs of a predicted pixel (``kept``, bool) and a true pixel lie within the
    radius, for the annotator with the most: the predicted pixels in the square around each true
    pixel (side 2 x reach + 1, from a summed-area table) summed, x pi / 4 for the disc within
    it. The compiled matching's memory grows with this figure (one annotator at a time)."""
    rows, cols = kept.shape
    table = np.zeros((rows + 1, cols + 1), dtype=np.int64)
    np.cumsum(np.cumsum(kept, axis=0, dtype=np.int64), axis=1, out=table[1:, 1:])
    reach = truth.reach
    most = 0
    for boundary in truth.boundaries:
        ys, xs = np.nonzero(boundary)
        y0, y1 = np.clip(ys - reach, 0, rows), np.clip(ys + reach + 1, 0, rows)
        x0, x1 = np.clip(xs - reach, 0, cols), np.clip(xs + reach + 1, 0, cols)
        most = max(most, int((table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0]).sum()))
    return int(most * math.pi / 4)


def _count_levels(values: np.ndarray, binary: bool, truth: Truth, cuts: np.ndarray, *, thinning: bool,
                  suppression: Optional[bool], compiled: bool = True,
                  budget: Optional[Callable[[int, int], int]] = None,
                  progress: Optional[Callable[[int, int], None]] = None) -> Counts:
    """score_image's work on levels that as_levels gave. ``budget(pairs, pixels)``, given the
    :func:`pair_estimate` at the lowest threshold kept, may refuse the work (by raising) and
    returns how many thresholds to match a call (0: all at once); ``progress(done, total)`` is
    called after each call."""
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
    step = len(cuts_kept)
    if budget is not None and len(cuts_kept):
        step = budget(pair_estimate(values >= cuts_kept[0], truth), values.size) or len(cuts_kept)
    if compiled:
        parts = []
        for start in range(0, len(cuts_kept), step):
            parts.append(_compiled_counts(values, cuts_kept[start:start + step], truth, thinning))
            if progress is not None and step < len(cuts_kept):
                progress(min(start + step, len(cuts_kept)), len(cuts_kept))
        table = np.concatenate(parts) if parts else np.zeros((0, 4), dtype=np.int64)
    else:
        table = np.array([match_counts(thin(values >= cut) if thinning else values >= cut, truth, compiled=False)
                          for cut in cuts_kept], dtype=np.int64).reshape(-1, 4)
    table = table[group.reshape(-1)]
    return Counts(cuts, table[:, 0], table[:, 1], table[:, 2], table[:, 3], suppressed=bool(suppression))
