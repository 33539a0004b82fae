# SPDX-License-Identifier: Apache-2.0
"""What python -m gcontour and gc-batch write for an image (--write): the thin contours (the
default), the mask, the boundary probability as an 8- or 16-bit image, or the curves (SVG, GeoJSON
or .npz), computed the same way for both."""

from typing import Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from . import BOUNDARY_MODELS, analyse, boundaries
from ._curves import CURVE_FORMATS, Curves, curves, curves_from_probability, encode

#: The choices of --write, the first the default.
WRITE_CHOICES = ("contours", "mask", "probability", "probability16", "curves")

#: The boundary model an output's name does not name.
DEFAULT_MODEL = "accurate"

#: What each --write names its output by, in both tools: NAME.mask.png, NAME.contours.png,
#: NAME.probability.png (8 or 16 bits alike), NAME.curves.svg.
OUTPUT_KINDS: Dict[str, str] = {"mask": "mask", "contours": "contours", "probability": "probability",
                                "probability16": "probability", "curves": "curves"}

# The formats each --write can be written in without a change of its pixels. The mask and the
# contours are 0 and 255 and the 8-bit probability every grey level: lossless formats only (WebP
# written lossless; a PPM as three equal channels). 16-bit grey: PNG and TIFF only.
_EIGHT_BITS = (".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm")
OUTPUT_EXTENSIONS: Dict[str, Tuple[str, ...]] = {
    "mask": _EIGHT_BITS, "contours": _EIGHT_BITS, "probability": _EIGHT_BITS,
    "probability16": (".png", ".tif", ".tiff"),
    "curves": tuple(CURVE_FORMATS),
}

#: The extension of each --write's output when none is given.
DEFAULT_EXTENSIONS: Dict[str, str] = {"curves": ".svg"}

# Lossy formats, as a refusal names them.
_LOSSY = {".jpg": "JPEG", ".jpeg": "JPEG", ".jpe": "JPEG", ".jfif": "JPEG", ".jp2": "JPEG 2000",
          ".j2k": "JPEG 2000", ".avif": "AVIF", ".heic": "HEIC", ".heif": "HEIF", ".jxl": "JPEG XL"}


def output_name(stem: str, what: str, extension: Optional[str] = None, model: str = DEFAULT_MODEL) -> str:
    """The name of the output of --write `what` for an image of stem `stem`: ``photo.mask.png``,
    ``photo.contours.png``, ``photo.probability.png``, ``photo.curves.svg``; a boundary output of a
    model other than the default names it (``photo.contours-fast.png``), so that the outputs of
    the two models never share a name. `extension` None: PNG (SVG for the curves)."""
    if extension is None:
        extension = DEFAULT_EXTENSIONS.get(what, ".png")
    suffix = "" if what == "mask" or model == DEFAULT_MODEL else f"-{model}"
    return f"{stem}.{OUTPUT_KINDS[what]}{suffix}{extension}"


def output_format_error(what: str, extension: str) -> Optional[str]:
    """None when an output with `extension` (".png", ".TIF", ...) holds --write `what` exactly;
    else the reason it does not, naming the extensions that do (for a usage error, before any
    work)."""
    allowed = OUTPUT_EXTENSIONS[what]
    ext = extension.lower()
    if ext in allowed:
        return None
    listed = ", ".join(allowed)
    if what == "curves":
        return f"--write curves is written as {listed} (SVG, GeoJSON or NumPy's .npz), not {extension or 'no extension'}"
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
    parser.add_argument("--write", choices=WRITE_CHOICES, default=WRITE_CHOICES[0],
                        help="what to write: the thin contours of the boundary map (the default; 0 = "
                        "contour, 255 elsewhere, the image's size); gc's mask; the probability as "
                        f"8-bit or 16-bit grey levels (16 bits: {sixteen_bits}); or the contours as "
                        "curves, sub-pixel polylines joined at their junctions (SVG, GeoJSON or .npz)")
    parser.add_argument("--model", choices=BOUNDARY_MODELS, default="accurate",
                        help="the boundary map's model (contours, probability and curves): the network "
                        "(accurate, the default) or the gradient model (fast, about a third of the time; "
                        "its outputs' names say so: NAME.contours-fast.png)")
    parser.add_argument("--threshold", type=float, default=None, metavar="T",
                        help="threshold of the thin contours and curves, in [0, 1] (default: the model's "
                        "calibrated one)")
    parser.add_argument("--polarity", choices=("dark", "light"), default="dark",
                        help="how the contours and the mask are drawn: dark (0) contours on a light (255) "
                        "ground (the default, as gc's mask), or light on dark")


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
            model: str = "accurate", overlay: bool = False, **targets) -> Map:
    """The map `what` (one of WRITE_CHOICES) of a decoded image; for the curves, `written` is a
    ``Curves`` and `drawn` the thin contours, or None unless `overlay` asks for them."""
    if what == "curves":
        if not overlay:
            return Map(curves(image, model=model, threads=threads, threshold=threshold), None, 0, None)
        found = boundaries(image, model=model, threads=threads, threshold=threshold)
        traced = curves_from_probability(found.probability, model=model, threshold=found.threshold, image=image)
        return Map(traced, found.contours, 0, None)
    if what == "mask":
        result = analyse(image, threads=threads, **targets)
        mask = np.asarray(result.mask)
        return Map(mask, mask, 2, result)
    found = boundaries(image, model=model, threads=threads, threshold=threshold)
    if what == "contours":
        return Map(found.contours, found.contours, 0, None)
    return Map(probability_image(found.probability, 16 if what == "probability16" else 8), found.contours, 0, None)


def with_polarity(written: np.ndarray, what: str, polarity: str) -> np.ndarray:
    """The mask or contours as --polarity draws them: as they are (dark), or inverted (light:
    255 on the contours, 0 elsewhere); other outputs as they are."""
    if polarity == "light" and what in ("mask", "contours"):
        return 255 - written
    return written


def encoded_output(cv2: Any, drawn: Map, what: str, extension: str, polarity: str = "dark") -> Optional[bytes]:
    """The bytes of the output of --write `what` in the format of `extension`; None when OpenCV
    cannot encode it."""
    if what == "curves":
        return encode(drawn.written, CURVE_FORMATS[extension.lower()])
    written = with_polarity(drawn.written, what, polarity)
    try:
        ok, data = cv2.imencode(extension, encodable(written, extension), encode_parameters(cv2, extension))
    except cv2.error:
        ok = False
    return data.tobytes() if ok else None
