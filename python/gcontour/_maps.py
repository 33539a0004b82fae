# SPDX-License-Identifier: Apache-2.0
"""What python -m gcontour and gc-batch write for an image (--write): the mask, the thin
contours, or the boundary probability as an 8- or 16-bit image, computed the same way for both."""

from typing import Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from . import BOUNDARY_MODELS, analyse, boundaries

#: The choices of --write, the first the default.
WRITE_CHOICES = ("mask", "contours", "probability", "probability16")

#: What each --write names its output by, in both tools: NAME.mask.png, NAME.contours.png,
#: NAME.probability.png (8 or 16 bits alike).
OUTPUT_KINDS: Dict[str, str] = {"mask": "mask", "contours": "contours", "probability": "probability",
                                "probability16": "probability"}

# The formats each --write can be written in without a change of its pixels. The mask and the
# contours are 0 and 255 and the 8-bit probability every grey level: lossless formats only (WebP
# written lossless; a PPM as three equal channels). 16-bit grey: PNG and TIFF only.
_EIGHT_BITS = (".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm")
OUTPUT_EXTENSIONS: Dict[str, Tuple[str, ...]] = {
    "mask": _EIGHT_BITS, "contours": _EIGHT_BITS, "probability": _EIGHT_BITS,
    "probability16": (".png", ".tif", ".tiff"),
}

# Lossy formats, as a refusal names them.
_LOSSY = {".jpg": "JPEG", ".jpeg": "JPEG", ".jpe": "JPEG", ".jfif": "JPEG", ".jp2": "JPEG 2000",
          ".j2k": "JPEG 2000", ".avif": "AVIF", ".heic": "HEIC", ".heif": "HEIF", ".jxl": "JPEG XL"}


def output_name(stem: str, what: str, extension: str = ".png") -> str:
    """The name of the output of --write `what` for an image of stem `stem`: ``photo.mask.png``,
    ``photo.contours.png``, ``photo.probability.png``."""
    return f"{stem}.{OUTPUT_KINDS[what]}{extension}"


def output_format_error(what: str, extension: str) -> Optional[str]:
    """None when an output with `extension` (".png", ".TIF", ...) holds --write `what` exactly;
    else the reason it does not, naming the extensions that do (for a usage error, before any
    work)."""
    allowed = OUTPUT_EXTENSIONS[what]
    ext = extension.lower()
    if ext in allowed:
        return None
    listed = ", ".join(allowed)
    if what == "probability16":
        return (f"--write probability16 writes 16-bit grey levels, which only PNG and TIFF hold; "
                f"{extension or 'no extension'} would not: use one of {listed}")
    held = "the mask's 0 and 255" if what == "mask" else ("the contours' 0 and 255" if what == "contours"
                                                         else "the probability's grey levels")
    if ext in _LOSSY:
        return (f"{extension} would be {_LOSSY[ext]}, a lossy format that changes {held}; "
                f"--write {what} is written only in lossless formats: {listed} (WebP lossless)")
    return f"--write {what} is written only in formats that hold {held} exactly: {listed} (WebP lossless), not {extension}"


def encode_parameters(cv2: Any, extension: str) -> list:
    """cv2.imencode's parameters for an output of `extension`: WebP lossless (quality above 100)."""
    return [cv2.IMWRITE_WEBP_QUALITY, 101] if extension.lower() == ".webp" else []


def encodable(written: np.ndarray, extension: str) -> np.ndarray:
    """The map as the encoder of `extension` takes it: a PPM holds colour, so three equal channels."""
    if extension.lower() == ".ppm" and written.ndim == 2:
        return np.repeat(written[:, :, None], 3, axis=2)
    return written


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
