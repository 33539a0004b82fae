# SPDX-License-Identifier: Apache-2.0
"""gc's mask put back in its photo's frame (``gcontour.frame_mask``)."""

from typing import Tuple

import numpy as np

from . import MASK_MARGIN


def frame_mask(mask: np.ndarray, shape: Tuple[int, int], dark: bool = True) -> np.ndarray:
    """gc's mask, (H - 5) x (W - 5), placed in its photo's H x W frame: mask pixel (r, c) at photo
    pixel (r + 2, c + 2), the frame around it background (the type's largest value when ``dark``,
    where 0 marks a boundary; else 0). Raises ValueError when the mask's shape is not the photo's
    less 5 rows and columns."""
    mask = np.asarray(mask)
    expected = (shape[0] - MASK_MARGIN, shape[1] - MASK_MARGIN)
    if mask.ndim != 2 or mask.shape != expected:
        got = " x ".join(map(str, mask.shape))
        raise ValueError(f"a {got} map, but a mask of a {shape[0]} x {shape[1]} photo is {MASK_MARGIN} pixels "
                         f"narrower and lower: {expected[0]} x {expected[1]}")
    if not dark:
        fill = 0
    elif mask.dtype == np.bool_:
        fill = True
    elif mask.dtype.kind == "f":
        fill = 1.0
    elif mask.dtype.kind in "ui":
        fill = np.iinfo(mask.dtype).max
    else:
        fill = 0
    framed = np.full(shape, fill, dtype=mask.dtype)
    top = MASK_MARGIN // 2
    framed[top:top + expected[0], top:top + expected[1]] = mask
    return framed
