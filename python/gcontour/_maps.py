# SPDX-License-Identifier: Apache-2.0
"""What python -m gcontour and gc-batch write for an image (--write): the mask, the thin
contours, or the boundary probability as an 8- or 16-bit image, computed the same way for both."""

from typing import Any, NamedTuple, Optional

import numpy as np

from . import BOUNDARY_MODELS, analyse, boundaries

#: The choices of --write, the first the default.
WRITE_CHOICES = ("mask", "contours", "probability", "probability16")


def add_write_options(parser: Any, sixteen_bits: str) -> None:
    """--write, --model and --threshold, as python -m gcontour and gc-batch take them;
    `sixteen_bits` says which formats hold 16-bit grey."""
    parser.add_argument("--write", choices=WRITE_CHOICES, default="mask",
                        help="what to write: the mask (default); the thin contours of the boundary "
                        "map (0 = contour, 255 elsewhere, the image's size); or its probability as "
                        f"8-bit or 16-bit grey levels (16 bits: {sixteen_bits})")
    parser.add_argument("--model", choices=BOUNDARY_MODELS, default="accurate",
                        help="the boundary map's model (contours and probability): the network "
                        "(accurate, the default) or the gradient model (fast, about a third of the time)")
    parser.add_argument("--threshold", type=float, default=None, metavar="T",
                        help="threshold of the thin contours, in [0, 1] (default: the model's calibrated one)")


class Map(NamedTuple):
    """The image to write; the map with 0 on contour pixels that an overlay draws, and how far
    right of and below the image's first pixel it starts; the mask's analysis (None for the
    boundary outputs)."""

    written: np.ndarray
    drawn: np.ndarray
    offset: int
    result: Optional[Any]


def probability_image(probability: np.ndarray, bits: int) -> np.ndarray:
    """The probability (float32 in [0, 1]) as 8- or 16-bit grey levels, rounded to nearest:
    0 for 0, 255 (65535) for 1."""
    top = np.float32(255 if bits == 8 else 65535)
    levels = np.floor(probability * top + np.float32(0.5))
    return levels.astype(np.uint8 if bits == 8 else np.uint16)


def compute(image: np.ndarray, what: str, *, threads: int, threshold: Optional[float] = None,
            model: str = "accurate", **targets) -> Map:
    """The map `what` (one of WRITE_CHOICES) of a decoded image."""
    if what == "mask":
        result = analyse(image, threads=threads, **targets)
        mask = np.asarray(result.mask)
        return Map(mask, mask, 2, result)
    found = boundaries(image, model=model, threads=threads, threshold=threshold)
    if what == "contours":
        return Map(found.contours, found.contours, 0, None)
    return Map(probability_image(found.probability, 16 if what == "probability16" else 8), found.contours, 0, None)
