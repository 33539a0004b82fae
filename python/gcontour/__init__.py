# SPDX-License-Identifier: Apache-2.0
"""Contour maps of colour photos.

``detect(image)`` returns the contour mask of an 8-bit image as a NumPy array: 0 where a contour
runs, 255 elsewhere, 5 rows and 5 columns smaller than the image (mask pixel (r, c) belongs to
image pixel (r + 2, c + 2)). With the default options it is, bit for bit, the ``GC.bmp`` that the
``gc`` command writes for the same pixels. ``analyse(image)`` returns the mask with the searches'
thresholds, dimensions and traces and the phase times. ``boundaries(image)`` returns, beside the
mask and independent of it, a boundary probability of every pixel and one pixel wide contours.

Images are NumPy arrays or anything that NumPy reads through the buffer protocol, the array
interface or DLPack (OpenCV, imageio, PyTorch on the CPU, ...): H x W x 3 uint8 in blue-green-red
order (OpenCV's; ``channel_order="rgb"`` for imageio's and Pillow's arrays), H x W grey (equal
channels) or H x W x 4 (the fourth channel, alpha, is ignored); uint16 samples are read by their
high byte, as OpenCV reads a 16-bit file. A PIL image is read by its own mode (RGB, RGBA, L, P,
I;16, CMYK, ...) as the pixels it shows, the same pixels the command-line tools read from its file.

The detection runs without the GIL, so a thread pool runs several images at once; ``threads``
bounds the cores each call uses (0: all of them).

    >>> import cv2, gcontour
    >>> mask = gcontour.detect(cv2.imread("photo.jpg"))
    >>> cv2.imwrite("photo.mask.png", mask)
"""

# Imported under private names, so that dir(gcontour) and tab completion show the API alone.
import numbers as _numbers
import os as _os
import warnings as _warnings
from dataclasses import dataclass as _dataclass
from typing import Any as _Any, Literal as _Literal, Optional as _Optional, Tuple as _Tuple

import numpy as _np

from . import _gcontour
from ._notes import degenerate as _degenerate

__all__ = [
    "detect",
    "analyse",
    "boundaries",
    "Boundaries",
    "curves",
    "curves_from_probability",
    "Curves",
    "frame_mask",
    "BOUNDARY_THRESHOLD",
    "BOUNDARY_THRESHOLDS",
    "BOUNDARY_MODELS",
    "Result",
    "Search",
    "Measurement",
    "Timings",
    "ImageTooSmallError",
    "ImageTooLargeError",
    "DegenerateMaskWarning",
    "check_size",
    "image_too_small",
    "image_too_large",
    "too_small_message",
    "too_large_message",
    "version",
    "kernel_target",
    "MASK_MARGIN",
    "MINIMUM_SIDE",
    "MAXIMUM_PIXELS",
    "__version__",
]

ImageTooSmallError = _gcontour.ImageTooSmallError
ImageTooLargeError = _gcontour.ImageTooLargeError


class DegenerateMaskWarning(UserWarning):
    """``detect`` made a mask that is no outline: no contour pixel at all, or more than half of it
    contour (a flat image, a simple graphic). The same cases ``gc``, ``python -m gcontour`` and
    ``gc-batch`` warn about. Silence it with ``warnings.simplefilter("ignore",
    gcontour.DegenerateMaskWarning)``; ``analyse`` does not warn (its result says as much)."""


# The names of the models of ``boundaries``, as type checkers see them.
_ModelName = _Literal["accurate", "fast"]

#: The mask is this many rows and columns smaller than the image.
MASK_MARGIN: int = _gcontour.MASK_MARGIN
#: Images need at least this many rows and columns.
MINIMUM_SIDE: int = _gcontour.MINIMUM_SIDE
#: Images may have at most this many pixels (3 bytes a pixel stay below 2**32).
MAXIMUM_PIXELS: int = _gcontour.MAXIMUM_PIXELS

#: The models of ``boundaries``: the network (the default) and the gradient model.
BOUNDARY_MODELS = ("accurate", "fast")
#: The calibrated default threshold of each model of ``boundaries``.
BOUNDARY_THRESHOLDS = {"accurate": _gcontour.BOUNDARY_THRESHOLD, "fast": _gcontour.FAST_BOUNDARY_THRESHOLD}
#: The calibrated default threshold of ``boundaries`` with its default model.
BOUNDARY_THRESHOLD: float = _gcontour.BOUNDARY_THRESHOLD

__version__: str = _gcontour.version()

_INT_LIMIT = 2**31


def version() -> str:
    """The version of the gc library inside this package, ``"MAJOR.MINOR.PATCH"``."""
    return _gcontour.version()


def kernel_target() -> str:
    """The form of the kernels that detection runs on this processor (``"avx2"``, ``"generic"``, ...)."""
    return _gcontour.kernel_target()


def image_too_small(rows: int, cols: int) -> bool:
    """True when an image of ``rows`` x ``cols`` pixels has a side of 5 pixels or less."""
    return _gcontour.image_too_small(rows, cols)


def image_too_large(rows: int, cols: int) -> bool:
    """True when an image of ``rows`` x ``cols`` pixels has more than ``MAXIMUM_PIXELS`` pixels."""
    return _gcontour.image_too_large(rows, cols)


def too_small_message(rows: int, cols: int) -> str:
    """The library's message for an image of ``rows`` x ``cols`` pixels that is too small (the
    text of ``ImageTooSmallError``, and of the ``gc`` command)."""
    return _gcontour.too_small_message(rows, cols)


def too_large_message(rows: int, cols: int) -> str:
    """The library's message for an image of ``rows`` x ``cols`` pixels that is too large."""
    return _gcontour.too_large_message(rows, cols)


def check_size(rows: int, cols: int) -> None:
    """Raises ``ImageTooSmallError`` or ``ImageTooLargeError`` (with the library's message) when
    ``detect`` would refuse an image of ``rows`` x ``cols`` pixels; for checking a file's
    declared size before decoding it."""
    if _gcontour.image_too_small(rows, cols):
        raise ImageTooSmallError(_gcontour.too_small_message(rows, cols))
    if _gcontour.image_too_large(rows, cols):
        raise ImageTooLargeError(_gcontour.too_large_message(rows, cols))


@_dataclass(frozen=True)
class Measurement:
    """One measurement of a threshold search.

    Attributes:
        rank: the rank into the ascending rough strengths that was tried.
        threshold: the strength at that rank, the threshold tried.
        boxes8: boxes of edge 8 that the mask at that threshold occupies.
        boxes4: boxes of edge 4 that it occupies.
        dimension: the box-counting dimension fitted through the two counts.
    """

    rank: int
    threshold: float
    boxes8: int
    boxes4: int
    dimension: float

    def __repr__(self) -> str:
        return (f"Measurement(rank={self.rank}, threshold={_float32_text(self.threshold)}, boxes8={self.boxes8}, "
                f"boxes4={self.boxes4}, dimension={_float32_text(self.dimension)})")


@_dataclass(frozen=True)
class Search:
    """A threshold search: where it settled (its last measurement) and every measurement.

    Attributes:
        rank: the rank of the threshold it settled on.
        threshold: the threshold it settled on.
        dimension: the dimension the mask reached at that threshold.
        converged: whether that dimension is within the tolerance of the target.
        trace: every measurement, in order (one to six).
    """

    rank: int
    threshold: float
    dimension: float
    converged: bool
    trace: _Tuple[Measurement, ...]

    def __repr__(self) -> str:
        return (f"Search(rank={self.rank}, threshold={_float32_text(self.threshold)}, "
                f"dimension={_float32_text(self.dimension)}, converged={self.converged}, trace={self.trace!r})")


@_dataclass(frozen=True)
class Timings:
    """Wall-clock milliseconds of the phases of one detection.

    Attributes:
        embedding_and_metric: rough strengths of the image reduced by 3 x 3.
        sort: ordering of the rough strengths.
        rough_search: the rough threshold search.
        fine_preparation: fine strengths in the band around the rough contours.
        fine_search: the fine threshold search.
        total: the whole detection (without converting the input).
    """

    embedding_and_metric: float
    sort: float
    rough_search: float
    fine_preparation: float
    fine_search: float
    total: float


@_dataclass(frozen=True, eq=False)
class Result:
    """What ``analyse`` finds in one image.

    Attributes:
        mask: uint8 array of shape (H - 5, W - 5); 0 = contour, 255 = background, exactly what
            ``detect`` returns.
        strength: float32 array of the mask's shape with the fine strength of every pixel (0
            where the fine stage computes none), only with ``soft=True``; else None. The mask is 0
            exactly where ``strength >= fine.threshold``.
        rough: the rough search, over the image reduced by 3 x 3 (``rough.threshold``,
            ``rough.dimension``, ``rough.trace``, ...).
        fine: the fine search, at full resolution in the band around the rough contours.
        timings: the phase times in milliseconds.
    """

    mask: _np.ndarray
    strength: _Optional[_np.ndarray]
    rough: Search
    fine: Search
    timings: Timings

    @property
    def contour_pixels(self) -> int:
        """The number of contour pixels (zeros) in the mask."""
        return int(_np.count_nonzero(self.mask == 0))

    def __repr__(self) -> str:
        rows, cols = self.mask.shape
        return (
            f"Result(mask=<{rows}x{cols} uint8, {self.contour_pixels} contour pixels>, "
            f"strength={'None' if self.strength is None else '<float32>'}, rough={self.rough!r}, "
            f"fine={self.fine!r}, timings={self.timings!r})"
        )


def _is_pil_image(image: _Any) -> bool:
    """True for a PIL (Pillow) image, told by its class's module, without importing Pillow."""
    return any((getattr(c, "__module__", None) or "").split(".")[0] == "PIL" for c in type(image).__mro__) \
        and hasattr(image, "mode") and hasattr(image, "convert")


# Modes whose pixels have no one 8-bit reading: the line that converts them.
_PIL_REFUSED = {
    "I": "a PIL image of mode 'I' (32-bit integers) has no one 8-bit reading: for 16-bit samples (0 to 65535, "
         "as older Pillow opens a 16-bit PNG) pass np.asarray(image).astype(np.uint16), for 0 to 255 "
         "image.convert('L')",
    "F": "a PIL image of mode 'F' (32-bit floats) has no one 8-bit reading: for values from 0 to 255 pass "
         "image.convert('L'), for 0 to 1 np.clip(np.asarray(image) * 255 + 0.5, 0, 255).astype(np.uint8)",
}


def _cmyk_to_rgb(cmyk: _np.ndarray) -> _np.ndarray:
    """A CMYK image as Pillow holds it (ink amounts, 255 = full ink) as red-green-blue, with the
    integer arithmetic of OpenCV's JPEG reader, so that a CMYK JPEG gives the pixels gc reads."""
    ink = 255 - cmyk.astype(_np.int32)  # the samples as the file stores them (Adobe's inverted CMYK)
    k = ink[..., 3:4]
    return (k - (((255 - ink[..., :3]) * k) >> 8)).astype(_np.uint8)


def _from_pil(image: _Any) -> _Tuple[_np.ndarray, bool]:
    """The pixels a PIL image shows, as an array the library reads, and whether it is in red-green-
    blue order. Grey modes give grey, colour modes their colours (alpha and palette transparency
    dropped, as gc drops alpha), a palette image its palette's colours, 16-bit grey its high bytes;
    a mode without one 8-bit reading is a TypeError with the line that converts it."""
    mode = image.mode
    if mode in _PIL_REFUSED:
        raise TypeError(_PIL_REFUSED[mode])
    if mode in ("RGB", "RGBA", "RGBX", "L"):
        return _np.asarray(image), True
    if mode == "LA":
        return _np.asarray(image)[..., 0], True
    if mode == "La":  # premultiplied: the grey it shows is its straight (LA) reading
        return _np.asarray(image.convert("LA"))[..., 0], True
    if mode == "RGBa":
        return _np.asarray(image.convert("RGBA")), True
    if mode.startswith("I;16"):
        return _np.asarray(image), True  # uint16 in the array's byte order, read by its high byte
    if mode == "1":
        return _np.asarray(image.convert("L")), True
    if mode in ("P", "PA"):
        indices = _np.asarray(image)
        if indices.ndim == 3:
            indices = indices[..., 0]
        palette = _np.zeros((256, 3), _np.uint8)
        colours = _np.frombuffer(bytes(image.getpalette("RGB") or b""), _np.uint8).reshape(-1, 3)[:256]
        palette[: len(colours)] = colours
        return palette[indices], True
    if mode == "CMYK":
        return _cmyk_to_rgb(_np.asarray(image)), True
    try:
        return _np.asarray(image.convert("RGB")), True  # YCbCr, LAB, HSV, premultiplied alpha, ...
    except (ValueError, OSError) as error:
        raise TypeError(f"a PIL image of mode {mode!r} has no conversion to colour here ({error}): pass "
                        f"np.asarray(image.convert('RGB')) with channel_order='rgb'") from error


def _as_array(image: _Any) -> _np.ndarray:
    """The image as a NumPy array without a copy where NumPy can: an ndarray as it is, DLPack
    producers through np.from_dlpack, anything else through np.asarray (buffer protocol, array
    interface); uint16 samples by their high byte, as OpenCV reads a 16-bit file as 8 bits.
    Raises TypeError for what is not a uint8 or uint16 array in host memory, with a hint for the
    two usual slips: None (what cv2.imread returns for a file it cannot read) and a file name."""
    if image is None:
        raise TypeError(
            "image is None: no image was given. cv2.imread returns None for a file it cannot read "
            "(missing, unreadable, or not an image): check the path and the file"
        )
    if isinstance(image, (str, _os.PathLike)):
        raise TypeError(
            f"image must be pixels, not a file name ({image!r}): read the file first, e.g. "
            f"cv2.imread(path) (blue-green-red) or np.asarray(PIL.Image.open(path).convert('RGB')) "
            f"with channel_order='rgb'; python -m gcontour and gc-batch take file names"
        )
    if isinstance(image, bytes):
        raise TypeError(
            "image must be pixels, not bytes: decode a file's contents first, e.g. "
            "cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)"
        )
    if isinstance(image, _np.ndarray):
        array = image
    elif hasattr(image, "__dlpack__"):
        try:
            array = _np.from_dlpack(image)
        except (BufferError, RuntimeError, TypeError, ValueError) as error:
            raise TypeError(
                f"image: a {type(image).__name__} that NumPy cannot read through DLPack "
                f"(it must be in host memory): {error}"
            ) from error
    else:
        try:
            array = _np.asarray(image)
        except (TypeError, ValueError) as error:
            raise TypeError(f"image must be a uint8 array, got a {type(image).__name__}: {error}") from error
    if array.dtype.kind == "u" and array.dtype.itemsize == 2:
        return _eight_bits(array)  # either byte order: the values, not the bytes
    if array.dtype != _np.uint8:
        raise TypeError(
            f"image must be a uint8 or uint16 array, got a {type(image).__name__} of dtype {array.dtype} "
            f"and shape {array.shape}{_conversion_hint(array.dtype)}"
        )
    return array


def _conversion_hint(dtype: _np.dtype) -> str:
    """The line that converts pixels of `dtype` to uint8, after a colon; empty for other dtypes."""
    if dtype.kind == "f":
        return (": for values from 0 to 1 pass np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8), for 0 to "
                "255 np.clip(image + 0.5, 0, 255).astype(np.uint8)")
    if dtype.kind == "b":
        return ": pass np.where(image, 255, 0).astype(np.uint8)"
    if dtype.kind in "iu":
        return ": for values from 0 to 255 pass image.astype(np.uint8), for 16-bit ones image.astype(np.uint16)"
    return ""


def _eight_bits(array: _np.ndarray) -> _np.ndarray:
    """16-bit samples as 8 bits, each its high byte (v >> 8): what OpenCV's imread gives for a 16-bit
    PNG or TIFF read as colour, so that an array read with cv2.IMREAD_UNCHANGED gives the mask gc
    gives for its file."""
    return (array >> 8).astype(_np.uint8)


def _pixels(image: _Any, rgb: bool) -> _Tuple[_np.ndarray, bool]:
    """The array the library reads and its channel order: a PIL image by its mode, anything else
    by _as_array in the order the caller gave."""
    if _is_pil_image(image):
        array, rgb = _from_pil(image)
        return _as_array(array), rgb
    return _as_array(image), rgb


def _number(name: str, value: _Any) -> float:
    if isinstance(value, (bool, _np.bool_)) or not isinstance(value, _numbers.Real):
        raise TypeError(f"{name} must be a number, got {value!r} ({type(value).__name__})")
    return float(value)


def _within(name: str, value: _Any, low: float, high: float, open_low: bool, interval: str) -> float:
    """`value` as a float after checking it, as given (not as the library's 32-bit float, into
    whose range a value just outside may round), against low..high; ValueError naming the value
    as given otherwise (NaN included)."""
    number = _number(name, value)
    inside = (low < number if open_low else low <= number) and number <= high
    if inside:
        try:  # the value itself, for numbers finer than a float (a Fraction just above the top)
            inside = bool((low < value if open_low else low <= value) and value <= high)
        except TypeError:
            pass
    if not inside:
        raise ValueError(f"{name} must be {interval}, got {value}")
    return number


def _dimension(name: str, value: _Any) -> float:
    return _within(name, value, 0.0, 2.0, True, "in (0, 2]")


def _tolerance(value: _Any) -> float:
    return _within("tolerance", value, 0.0, float("inf"), True, "positive")


def _threshold(value: _Any) -> float:
    return _within("threshold", value, 0.0, 1.0, False, "in [0, 1]")


def _float32_text(value: float) -> str:
    """A value the library holds as a 32-bit float, as the shortest decimal that reads back as it
    (0.7, not 0.699999988079071)."""
    return str(_np.float32(value))


def _threads(value: _Any) -> int:
    if isinstance(value, (bool, _np.bool_)) or not isinstance(value, _numbers.Integral):
        raise TypeError(f"threads must be an int, got {value!r} ({type(value).__name__})")
    value = int(value)
    if not -_INT_LIMIT <= value < _INT_LIMIT:
        raise ValueError(f"threads must be 0 (all cores) or a positive int below 2**31, got {value}")
    return value


def _is_rgb(channel_order: _Any) -> bool:
    if not isinstance(channel_order, str):
        raise TypeError(f"channel_order must be 'bgr' or 'rgb', got {channel_order!r} ({type(channel_order).__name__})")
    order = channel_order.lower()
    if order not in ("bgr", "rgb"):
        raise ValueError(f"channel_order must be 'bgr' or 'rgb', got {channel_order!r}")
    return order == "rgb"


def _run(image, rough_dimension, fine_dimension, tolerance, threads, channel_order, soft):
    if not isinstance(soft, (bool, _np.bool_)):
        raise TypeError(f"soft must be True or False, got {soft!r} ({type(soft).__name__})")
    rgb = _is_rgb(channel_order)
    rough = _dimension("rough_dimension", rough_dimension)
    fine = _dimension("fine_dimension", fine_dimension)
    tol = _tolerance(tolerance)
    count = _threads(threads)
    array, rgb = _pixels(image, rgb)
    return _gcontour.detect(array, rgb, rough, fine, tol, count, bool(soft))


def detect(
    image: _Any,
    *,
    rough_dimension: float = 1.7,
    fine_dimension: float = 1.5,
    tolerance: float = 0.15,
    threads: int = 0,
    channel_order: str = "bgr",
) -> _np.ndarray:
    """Finds the contours of an image; returns the mask.

    Args:
        image: H x W x 3 uint8 pixels (blue, green, red unless ``channel_order="rgb"``), H x W
            grey (treated as three equal channels), or H x W x 4 (alpha ignored). A NumPy array
            or any object NumPy reads through the buffer protocol, the array interface or DLPack.
            uint16 samples are read by their high byte (``v >> 8``), as OpenCV reads a 16-bit
            PNG. A PIL image is read by its mode as the pixels it shows (RGB, RGBA, L, LA, P,
            I;16, CMYK, ...; ``channel_order`` does not apply), the pixels ``gc`` reads from its
            file; modes I and F are refused with the line that converts them.
            A view whose pixels are 3 adjacent bytes in blue-green-red order is read in place,
            whatever its row stride (a region of a larger image, every other row, ...); other
            layouts are copied first. H and W must be at least 6.
        rough_dimension: target box-counting dimension of the rough search, in (0, 2].
        fine_dimension: target dimension of the fine search, in (0, 2]; lower gives fewer
            contour pixels.
        tolerance: a search stops once its dimension is within this of its target; > 0.
        threads: worker threads for this call; 0 uses all cores. Use 1 in each worker of a
            thread pool or a cluster so that the calls do not compete for cores.
        channel_order: ``"bgr"`` (OpenCV) or ``"rgb"`` (Pillow, imageio, Matplotlib).

    Returns:
        A new uint8 array of shape (H - 5, W - 5): 0 = contour, 255 = background. Mask pixel
        (r, c) belongs to image pixel (r + 2, c + 2). With the default options this is exactly
        the ``GC.bmp`` that the ``gc`` command writes for the same pixels.

    Raises:
        TypeError: the image is not a uint8 or uint16 array or a PIL image of a mode read here
            (the message names its type and dtype, or the conversion; for None, what
            ``cv2.imread`` returns for a file it cannot read, and for a file name, it says so), or
            an option has the wrong type.
        ValueError: the image's shape is not one of the above, or an option is out of range
            (checked as given, not as the 32-bit float the library holds; NaN is out of range).
        ImageTooSmallError: a side of 5 pixels or less (a ValueError).
        ImageTooLargeError: more than ``MAXIMUM_PIXELS`` pixels (a ValueError).
        MemoryError: memory ran out.
        KeyboardInterrupt: Ctrl-C (SIGINT) stopped the call; it stops within a fraction of a
            second, and keeps nothing.

    Warns:
        DegenerateMaskWarning: the mask has no contour pixel, or is more than half contour
            (a flat image or a simple graphic); the mask is returned all the same.

    The GIL is released while the detection runs.
    """
    mask = _run(image, rough_dimension, fine_dimension, tolerance, threads, channel_order, False)[0]
    warning = _degenerate(int(_np.count_nonzero(mask == 0)), mask.size)
    if warning is not None:
        _warnings.warn(warning, DegenerateMaskWarning, stacklevel=2)
    return mask


def analyse(
    image: _Any,
    *,
    rough_dimension: float = 1.7,
    fine_dimension: float = 1.5,
    tolerance: float = 0.15,
    threads: int = 0,
    channel_order: str = "bgr",
    soft: bool = False,
) -> Result:
    """Finds the contours of an image; returns the mask with how it was found.

    Takes the same arguments as ``detect``, and ``soft``: also return the fine strength of every
    mask pixel (``Result.strength``, float32), for a mask at another threshold or a soft contour
    map. Raises what ``detect`` raises.

    Returns:
        A ``Result``: ``mask`` (what ``detect`` returns), ``strength`` (or None), the rough and
        fine searches (``threshold``, ``dimension``, ``rank``, ``converged``, ``trace``) and the
        phase ``timings`` in milliseconds.
    """
    mask, strength, rough, fine, timings = _run(
        image, rough_dimension, fine_dimension, tolerance, threads, channel_order, soft
    )
    return Result(mask, strength, _search(rough), _search(fine), Timings(*timings))


def _search(values) -> Search:
    rank, threshold, dimension, converged, trace = values
    return Search(rank, threshold, dimension, converged, tuple(Measurement(*m) for m in trace))


@_dataclass(frozen=True, eq=False)
class Boundaries:
    """What ``boundaries`` finds in one image.

    Attributes:
        probability: float32 array of the image's shape (H, W), in [0, 1]: the probability that a
            boundary passes through each pixel.
        contours: uint8 array of shape (H, W): 0 on the one pixel wide contours, 255 elsewhere.
        threshold: the threshold the contours were made with.
        model: the model that made them, ``"accurate"`` or ``"fast"``.
    """

    probability: _np.ndarray
    contours: _np.ndarray
    threshold: float
    model: _ModelName = "accurate"

    def __repr__(self) -> str:
        rows, cols = self.contours.shape
        count = int(_np.count_nonzero(self.contours == 0))
        return (f"Boundaries(<{rows}x{cols}>, {count} contour pixels, threshold={_float32_text(self.threshold)}, "
                f"model={self.model!r})")


def boundaries(
    image: _Any,
    *,
    model: _ModelName = "accurate",
    threads: int = 0,
    threshold: _Optional[float] = None,
    channel_order: str = "bgr",
    scales: _Optional[_Any] = None,
) -> Boundaries:
    """The boundary probability and thin contours of an image, beside the mask.

    With ``model="accurate"`` (the default) the probability is the output of a small
    convolutional network built into the library, trained on photos with human-drawn boundaries
    (and grey, dark, low-contrast and noisy versions of them) and on synthetic pictures with exact
    boundaries (steps, colours, graphics, drawings, photos on canvases); with ``model="fast"`` it is a
    logistic model of the lightness and colour gradients at four scales, smoothed by a Gaussian of
    sigma 1, at about a third of the time. The contours are the probability's ridges (suppressed
    across the boundary to one pixel) kept by hysteresis: a ridge pixel at or above ``threshold``
    starts a contour that follows 8-connected ridge pixels at or above half of it. The same bits
    as the C++ library's ``gc::boundaries``, for every thread count.

    Args:
        image: as for ``detect``.
        model: ``"accurate"`` or ``"fast"``.
        threads: worker threads for this call; 0 uses all cores.
        threshold: in [0, 1], checked as given (1.0000001 is refused, though a 32-bit float holds
            it as 1); None uses the model's calibrated default (``BOUNDARY_THRESHOLDS[model]``).
            Lower gives more contours.
        channel_order: ``"bgr"`` (OpenCV) or ``"rgb"`` (Pillow, imageio, Matplotlib).
        scales: the accurate model only: sizes of the image to make the probability at (1 its
            own, 0.5 half, 2 double; each in [0.25, 2], at most 8), resampled bilinearly there
            and back and averaged; ``(0.5, 1, 2)`` outlines photos better at about five times
            the network's work. None or ``(1,)``: the image at its own size alone. With several
            sizes the default threshold is 0.68 (calibrated for ``(0.5, 1, 2)``).

    Returns:
        A ``Boundaries`` with ``probability`` (float32, H x W) and ``contours`` (uint8, H x W).

    Raises:
        What ``detect`` raises for the image and ``threads``; TypeError or ValueError for a
        threshold that is not a number in [0, 1] or a model that is not one of the two.

    The GIL is released while the work runs.
    """
    if not isinstance(model, str):
        raise TypeError(f"model must be 'accurate' or 'fast', got {type(model).__name__}")
    if model not in BOUNDARY_MODELS:
        raise ValueError(f"model must be 'accurate' or 'fast', got {model!r}")
    rgb = _is_rgb(channel_order)
    level = None if threshold is None else _threshold(threshold)
    count = _threads(threads)
    array, rgb = _pixels(image, rgb)
    sizes = _scales(scales)
    probability, contours, used = _gcontour.boundaries(array, rgb, count, level, model, sizes)
    return Boundaries(probability, contours, used, model)


def _scales(scales: _Any) -> list:
    """The scales as a list of floats (empty for None), refusing what is not a sequence of real
    numbers; their range is the library's to check."""
    if scales is None:
        return []
    if isinstance(scales, (str, bytes)) or not hasattr(scales, "__iter__"):
        raise TypeError(f"scales must be a sequence of numbers, got {type(scales).__name__}")
    out = []
    for s in scales:
        if isinstance(s, bool) or not isinstance(s, (int, float, _np.integer, _np.floating)):
            raise TypeError(f"scales must be numbers, got {type(s).__name__}")
        out.append(float(s))
    return out


from ._curves import Curves, curves, curves_from_probability  # noqa: E402  (they use the helpers above)
from ._frame import frame_mask  # noqa: E402
