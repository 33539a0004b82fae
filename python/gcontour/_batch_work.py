"""One image of a batch, done wherever the executor runs it (a thread of this process, or a Dask
worker that was sent the paths): header peek, decode, detection, and the mask (and overlay)
written to a temporary file in the output's directory and renamed into place. The result is the
image's log record, a plain dict; a bad input is a record, never an exception.

Bad inputs mean what gc's messages mean ("reason" in the record, gc's exit status in brackets):
unreadable (254), too-small (253), too-large (252), not-written (251), error (1)."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Any, Dict, Optional

import cv2
import numpy as np

import gcontour

from . import _storage as storage
from ._batch_header import peek_size, peek_size_of_bytes
from ._batch_inputs import Job
from ._files import write_atomically

# Contours are drawn in magenta (blue, green, red), a colour few photos have.
_OVERLAY_COLOUR = (255, 0, 255)
_OVERLAY_JPEG_QUALITY = 90
# The mask starts this many pixels right of and below the image's first pixel.
_MASK_OFFSET = 2


@dataclass(frozen=True)
class Settings:
    """What every image of one batch is done with. `run_id` names this run's temporary files."""

    mask_format: str = "bmp"
    overlay: bool = False
    rough_dimension: float = 1.7
    fine_dimension: float = 1.5
    tolerance: float = 0.15
    threads: int = 1
    run_id: str = "0"
    storage_options: Optional[Dict[str, Any]] = None

    def targets(self) -> Dict[str, float]:
        return {
            "rough_dimension": self.rough_dimension,
            "fine_dimension": self.fine_dimension,
            "tolerance": self.tolerance,
        }


def declared_too_large(path: str, data: Optional[bytes] = None) -> Optional[str]:
    """The library's too-large message when `path` (or the image `data`, when given) is a PNG,
    JPEG or BMP file whose header declares more pixels than the detector takes, else None.
    Decodes nothing."""
    size = peek_size(path) if data is None else peek_size_of_bytes(data)
    if size is None:
        return None
    width, height = size
    if not gcontour.image_too_large(height, width):
        return None
    return gcontour.too_large_message(height, width)


def temporary_tag(run_id: str) -> str:
    """The ending of the names this run's outputs are written under before they are renamed into
    place, by which the temporary files that a lost worker or an interruption left are found."""
    return f"{run_id}.gc-batch.tmp"


def write_output(path: str, data: bytes, run_id: str) -> None:
    """Writes `data` to `path` through a temporary file and a rename, creating the directory; on
    any failure or interruption the temporary file is removed and `path` left as it was."""
    if storage.is_url(path):
        storage.write_bytes(path, data, temporary_tag(run_id))
        return
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    write_atomically(path, data, temporary_tag(run_id))


def not_written_text(error: Exception, path: str) -> str:
    """Why an output could not be written: the file system's words for a local path, the store's
    (a refused request, a dropped connection) for a URL."""
    if isinstance(error, OSError) and not storage.is_url(path):
        return f"could not write {error.filename or path}: {error.strerror or error}"
    return f"could not write {path}: {storage.describe(error)}"


def _unreadable_text(path: str) -> str:
    """gc's "(!) Error reading images", with what the file system tells about the file."""
    if not os.path.lexists(path):
        detail = "no such file"
    elif os.path.isdir(path):
        detail = "a directory"
    elif not os.access(path, os.R_OK):
        detail = "permission denied"
    else:
        try:
            empty = os.path.getsize(path) == 0
        except OSError:
            empty = False
        detail = "an empty file" if empty else "damaged, or not an image OpenCV can decode"
    return f"error reading image: {detail}"


def _decode(path: str, data: Optional[bytes] = None) -> Optional[np.ndarray]:
    """The image as OpenCV's 8-bit BGR, as gc loads it, from the file `path` or from its bytes
    `data` when given; None when it cannot be decoded."""
    try:
        if data is None:
            image = cv2.imread(path, cv2.IMREAD_COLOR)
        else:
            image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR) if data else None
    except cv2.error:
        return None  # some damaged files make a decoder throw instead of returning nothing
    if image is None or image.size == 0:
        return None
    return image


def _overlay(image: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The photo with the mask's contour pixels painted over it, thickened on large photos so that
    they stay visible when the photo is shown scaled down."""
    contours = mask == 0
    radius = max(image.shape[:2]) // 1500
    if radius > 0:
        kernel = np.ones((2 * radius + 1, 2 * radius + 1), np.uint8)
        contours = cv2.dilate(contours.astype(np.uint8), kernel).astype(bool)
    painted = image.copy()
    rows, cols = mask.shape
    region = painted[_MASK_OFFSET : _MASK_OFFSET + rows, _MASK_OFFSET : _MASK_OFFSET + cols]
    region[contours] = _OVERLAY_COLOUR
    return painted


def _encode(extension: str, image: np.ndarray, params=()) -> bytes:
    ok, encoded = cv2.imencode(extension, image, list(params))
    if not ok:
        raise OSError(f"could not encode {extension[1:].upper()}")
    return encoded.tobytes()


def _float32(value: Any) -> float:
    """A float32 as the shortest decimal that reads back as the same float32."""
    return float(str(np.float32(value)))


def _search_values(result: Any) -> Dict[str, float]:
    values = {}
    for search in ("rough", "fine"):
        for field in ("threshold", "dimension"):
            values[f"{search}_{field}"] = _float32(getattr(getattr(result, search), field))
    return values


def record(job: Job, status: str, *, reason: Optional[str] = None, error: Optional[str] = None,
           **fields: Any) -> Dict[str, Any]:
    """A log record with every key present, in a fixed order."""
    line: Dict[str, Any] = {"path": job.source, "output": job.mask}
    if job.overlay is not None:
        line["overlay"] = job.overlay
    line.update(status=status, reason=reason, error=error, width=None, height=None,
                rough_threshold=None, rough_dimension=None, fine_threshold=None,
                fine_dimension=None, ms=None)
    line.update(fields)
    return line


def process_image(job: Job, settings: Settings) -> Dict[str, Any]:
    """Does one image and returns its record: status "ok" with the image's size, the searches'
    thresholds and reached dimensions and the milliseconds spent, or "failed" with a reason and
    an error text; nothing is written for a failed image (an overlay only after its mask)."""
    start = time.perf_counter()

    def failed(reason: str, error: str, **fields: Any) -> Dict[str, Any]:
        ms = round((time.perf_counter() - start) * 1000.0, 1)
        return record(job, "failed", reason=reason, error=error, ms=ms, **fields)

    storage.configure(settings.storage_options)
    try:
        data = None
        if storage.is_url(job.source):
            try:
                data = storage.read_bytes(job.source)
            except Exception as e:
                return failed("unreadable", f"error reading image: {storage.describe(e)}")
        too_large = declared_too_large(job.source, data)
        if too_large is not None:
            return failed("too-large", too_large)
        image = _decode(job.source, data)
        if image is None:
            if data is not None:
                detail = "an empty object" if not data else "damaged, or not an image OpenCV can decode"
                return failed("unreadable", f"error reading image: {detail}")
            return failed("unreadable", _unreadable_text(job.source))
        height, width = image.shape[:2]
        size = {"width": width, "height": height}
        try:
            result = gcontour.analyse(image, threads=settings.threads, **settings.targets())
        except gcontour.ImageTooSmallError as e:
            return failed("too-small", str(e), **size)
        except gcontour.ImageTooLargeError as e:
            return failed("too-large", str(e), **size)
        mask = np.asarray(result.mask)
        encoded = _encode("." + settings.mask_format, mask)
        overlay = None
        if job.overlay is not None:
            overlay = _encode(".jpg", _overlay(image, mask), (cv2.IMWRITE_JPEG_QUALITY, _OVERLAY_JPEG_QUALITY))
        del image
        try:
            write_output(job.mask, encoded, settings.run_id)
            if overlay is not None:
                write_output(job.overlay, overlay, settings.run_id)
        except Exception as e:
            return failed("not-written", not_written_text(e, job.mask), **size)
        ms = round((time.perf_counter() - start) * 1000.0, 1)
        return record(job, "ok", ms=ms, **size, **_search_values(result))
    except MemoryError:
        return failed("error", "out of memory")
    except Exception as e:  # the library's own failures (resources, runtime), as gc's "gc: error: "
        return failed("error", f"{type(e).__name__}: {e}")
