# SPDX-License-Identifier: Apache-2.0
"""Boundary maps as levels: the thresholds, the thinning to one-pixel lines (the NumPy reference of
the compiled one) and the suppression along the normal."""

from __future__ import annotations

from typing import Tuple

import numpy as np

from ._base import MAX_THRESHOLDS, ScoreError, _compiled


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
    elif prediction.dtype.kind == "u" and prediction.dtype.itemsize == 2:  # either byte order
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
