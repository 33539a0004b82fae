# SPDX-License-Identifier: Apache-2.0
"""What python -m gcontour and gc-batch say about a mask. A warning only where the mask itself is
degenerate (mask_warning): more than half of it contour, as a flat image or a simple graphic gives
(a light square on grey: every threshold the searches try marks nearly all pixels), or no contour
at all. A search that ends outside its tolerance on an image whose mask is sound (a cartoon, a
clean document) is no reason to warn: the facts of each search (threshold, dimension, converged)
go to gc-batch's log and stay in analyse()'s result."""

from __future__ import annotations

import math
from typing import Any, Optional

#: A mask with more than this share of contour pixels is degenerate: warned about.
DEGENERATE_SHARE = 0.5


def degenerate(contour_pixels: int, pixels: int) -> Optional[str]:
    """The warning for a mask of `pixels` pixels, `contour_pixels` of them contour, when it is
    degenerate (empty, or more than DEGENERATE_SHARE contour), in words that say what it looks
    like; else None."""
    if pixels <= 0:
        return None
    if contour_pixels == 0:
        return ("the mask has no contour pixel (all white): the detector found no edge in the image to "
                "outline")
    share = contour_pixels / pixels
    if share <= DEGENERATE_SHARE:
        return None
    percent = f"{math.floor(share * 1000) / 10:g}"
    return (f"the mask is {percent} % contour (nearly all black), not outlines: the image has too few "
            f"distinct edges for the detector (a flat image or a simple graphic)")


def mask_warning(result: Any) -> Optional[str]:
    """degenerate() of the mask of `result` (an analyse() Result)."""
    return degenerate(result.contour_pixels, result.mask.size)
