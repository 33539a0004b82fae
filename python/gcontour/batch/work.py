# SPDX-License-Identifier: Apache-2.0
"""One image of a batch, done wherever the executor runs it (a thread of this process, or a Dask
worker that was sent the paths): header peek, decode, detection, and the mask (and overlay)
written to a temporary file in the output's directory and renamed into place. The result is the
image's log record, a plain dict; a bad input is a record, never an exception.

Bad inputs mean what gc's messages mean ("reason" in the record, gc's exit status in brackets):
unreadable (254), too-small (253), too-large (252), not-written (251), error (1). Only regular
files are read (anything else is "not a regular file", refused without being opened for reading),
and they are read as bytes and decoded as gc decodes the same file (the shared decode_image, so
that a damaged file gives the same image in every interface, and a file's name, whatever its
bytes, never reaches the decoder). An input or output that is a URL is read or written whole
through storage instead."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, replace
from typing import Any, Dict, Optional, Tuple

import numpy as np

import gcontour

from .. import _maps
from .._files import (NotReadable, commit, decode_image, discard, opencv, read_input, truncated_jpeg, write_atomically,
                      write_temporary)
from .._header import DEFAULT_MAX_PIXELS, PEEK_BYTES, peek_size, peek_size_of_bytes, too_large_text
from . import records, storage
from .inputs import Job

# OpenCV without its own log lines ("[ WARN:0@0.1] ... premature end of data", "[ERROR:...]"):
# every failure is reported in gc-batch's words; OPENCV_LOG_LEVEL set in the environment wins.
cv2 = opencv()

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
    write: str = "mask"  # or another of _maps.WRITE_CHOICES
    threshold: Optional[float] = None
    model: str = "accurate"  # the boundary map's model (another --write than mask)
    polarity: str = "dark"  # how the mask and the contours are drawn: "dark" (0) or "light" (255) contours
    rough_dimension: float = 1.7
    fine_dimension: float = 1.5
    tolerance: float = 0.15
    threads: int = 1
    run_id: str = "0"
    storage_options: Optional[Dict[str, Any]] = None
    max_pixels: int = DEFAULT_MAX_PIXELS
    store_timeout: float = storage.DEFAULT_TIMEOUT

    def targets(self) -> Dict[str, float]:
        return {
            "rough_dimension": self.rough_dimension,
            "fine_dimension": self.fine_dimension,
            "tolerance": self.tolerance,
        }


def declared_too_large(size: Optional[Tuple[int, int]], max_pixels: int = DEFAULT_MAX_PIXELS) -> Optional[str]:
    """The too-large message when `size`, the (width, height) a file's header declares (None when
    it declares none the peek reads), is more pixels than `max_pixels` or the detector takes."""
    if size is None:
        return None
    return too_large_text(size[0], size[1], max_pixels)


def member_bytes_limit(max_pixels: int) -> int:
    """The most bytes an image file of at most `max_pixels` pixels is taken to hold: 4 bytes a
    pixel (an uncompressed 8-bit RGBA file) and 64 MiB of metadata."""
    return 4 * max_pixels + (64 << 20)


def temporary_tag(run_id: str) -> str:
    """The ending of the names this run's outputs are written under before they are renamed into
    place, by which the temporary files that a lost worker or an interruption left are found."""
    return f"{run_id}.gc-batch.tmp"


def read_source(path: str) -> Tuple[bytes, Optional[Tuple[int, int]]]:
    """The bytes of an input and the size its header declares (None when the peek reads none);
    NotReadable with the reason when it cannot be read."""
    if not storage.is_url(path):
        return read_input(path, peek_size)
    try:
        data = storage.read_bytes(path)
    except Exception as e:  # gone, refused, or the connection dropped after fsspec's retries
        raise NotReadable(storage.describe(e)) from None
    if not data:
        raise NotReadable("an empty object")
    return data, peek_size_of_bytes(memoryview(data)[:PEEK_BYTES])


def _write_objects(files: Tuple[Tuple[str, bytes], ...], run_id: str, made: Optional[Dict[str, Any]],
                   source: Optional[Dict[str, Any]]) -> None:
    """write_outputs for URLs: each object written whole, in order, after its record; when one
    fails, those written before it are removed again."""
    written = []
    try:
        for path, data in files:
            if made is not None:
                record = records.make(made, source, records.bytes_identity(data), records.earlier(path))
                storage.write_bytes(records.record_path(path), record, temporary_tag(run_id))
            storage.write_bytes(path, data, temporary_tag(run_id))
            written.append(path)
    except BaseException:
        for path in written:
            storage.remove(path)
        raise


def not_written_text(error: Exception, path: str) -> str:
    """Why an output could not be written: the file system's words for a local path, the store's
    (a refused request, a dropped connection) for a URL."""
    if isinstance(error, OSError) and not storage.is_url(path):
        return f"could not write {error.filename or path}: {error.strerror or error}"
    return f"could not write {path}: {storage.describe(error)}"


def write_outputs(files: Tuple[Tuple[str, bytes], ...], run_id: str, made: Optional[Dict[str, Any]] = None,
                  source: Optional[Dict[str, Any]] = None) -> None:
    """Writes every (path, data) through a temporary file synced to the disk, then (with `made`,
    the recipe, and `source`, the input's identity) the record of each, then renames them into
    place, creating the directories: all or none. On any failure or interruption the
    temporary files are removed, the outputs already renamed by this call removed too, and
    OSError names the output (not the temporary name) that could not be written."""
    if storage.is_url(files[0][0]):
        _write_objects(files, run_id, made, source)
        return
    temporaries = []
    renamed = []
    try:
        for path, data in files:
            try:
                directory = os.path.dirname(path)
                if directory:
                    os.makedirs(directory, exist_ok=True)
                temporaries.append(write_temporary(path, data, temporary_tag(run_id)))
            except OSError as e:
                raise OSError(e.errno, e.strerror, path) from None
        if made is not None:
            for (path, _), temporary in zip(files, temporaries):
                write_record(path, temporary, made, source, run_id)
        for (path, _), temporary in zip(files, temporaries):
            commit(temporary, path)
            renamed.append(path)
    except BaseException:
        for temporary in temporaries:
            discard(temporary)
        for path in renamed:
            discard(path)
        raise


def write_record(path: str, temporary: str, made: Dict[str, Any], source: Optional[Dict[str, Any]],
                 run_id: str) -> None:
    """Writes the record of the local output `path`, whose bytes are in the file `temporary`
    (synced, to be renamed into place: its size and time stay), before it is put in place."""
    try:
        record = records.make(made, source, records.file_identity(os.stat(temporary)), records.earlier(path))
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    kept = records.record_path(path)
    try:
        write_atomically(kept, record, temporary_tag(run_id))
    except OSError as e:  # named as the record (a folder of its name, say), not as the output
        raise OSError(e.errno, e.strerror, kept) from None


# The warning of a JPEG cut short, which the decoder reads as far as it goes (libjpeg's "Premature
# end of JPEG file", which names no file).
TRUNCATED_TEXT = "truncated: the JPEG data ends before its end marker; decoded as far as it goes"


def decode_within(data: Any, max_pixels: int) -> Tuple[Optional[np.ndarray], Optional[Tuple[str, str]]]:
    """(image, None) for bytes that decode to an image of at most `max_pixels` pixels, else
    (None, (reason, error)) as the log gives them: unreadable, or too-large for a decoded image
    larger than the limit (one whose header the peek could not read)."""
    image = decode_image(data, cv2)
    if image is None:
        return None, ("unreadable", "error reading image: damaged, or not an image OpenCV can decode")
    height, width = image.shape[:2]
    too_large = too_large_text(width, height, max_pixels)
    if too_large is not None:
        return None, ("too-large", too_large)
    return image, None


def _overlay(image: np.ndarray, mask: np.ndarray, offset: int = _MASK_OFFSET) -> np.ndarray:
    """The photo with the mask's contour pixels painted over it, thickened on large photos so that
    they stay visible when the photo is shown scaled down."""
    contours = mask == 0
    radius = max(image.shape[:2]) // 1500
    if radius > 0:
        kernel = np.ones((2 * radius + 1, 2 * radius + 1), np.uint8)
        contours = cv2.dilate(contours.astype(np.uint8), kernel).astype(bool)
    painted = image.copy()
    rows, cols = mask.shape
    region = painted[offset : offset + rows, offset : offset + cols]
    region[contours] = _OVERLAY_COLOUR
    return painted


def _encode(extension: str, image: np.ndarray, params=()) -> bytes:
    ok, encoded = cv2.imencode(extension, image, list(params))
    if not ok:
        raise OSError(f"could not encode {extension[1:].upper()}")
    return encoded.tobytes()


def encode_outputs(image: np.ndarray, mask: np.ndarray, mask_format: str, overlay: bool,
                   drawn: Optional[_maps.Map] = None, write: str = "mask",
                   polarity: str = "dark") -> Tuple[bytes, Optional[bytes]]:
    """The mask (or the map `drawn` writes) encoded as `mask_format`, and with `overlay` the photo
    with its contours drawn over it as a JPEG (else None)."""
    extension = "." + mask_format
    if drawn is not None and isinstance(drawn.written, _maps.Curves):
        encoded = _maps.encode(drawn.written, _maps.CURVE_FORMATS[extension])
    else:
        written = mask if drawn is None else _maps.with_polarity(drawn.written, write, polarity)
        encoded = _encode(extension, _maps.encodable(written, extension), _maps.encode_parameters(cv2, extension))
    if not overlay:
        return encoded, None
    painted = _overlay(image, mask) if drawn is None else _overlay(image, drawn.drawn, drawn.offset)
    return encoded, _encode(".jpg", painted, (cv2.IMWRITE_JPEG_QUALITY, _OVERLAY_JPEG_QUALITY))


def compute_outputs(image: np.ndarray, settings: Settings) -> Tuple[Dict[str, Any], bytes, Optional[bytes]]:
    """(the log's fields of what was found, the output's bytes, the overlay's bytes or None) of an
    image: for a mask the searches' results, else the model, the threshold and the thin contours'
    pixels."""
    drawn = _maps.compute(image, settings.write, threads=settings.threads, threshold=settings.threshold,
                          model=settings.model, overlay=settings.overlay, **settings.targets())
    if drawn.result is not None:
        found = _search_values(drawn.result)
    else:
        threshold = gcontour.BOUNDARY_THRESHOLDS[settings.model] if settings.threshold is None else settings.threshold
        found = {"model": settings.model, "threshold": _float32(threshold)}
        if settings.write == "curves":
            found["curves"] = int(len(drawn.written.closed))
            found["curve_points"] = int(len(drawn.written.points))
        else:
            found["contour_pixels"] = int(np.count_nonzero(drawn.drawn == 0))
    return (found, *encode_outputs(image, drawn.drawn, settings.mask_format, settings.overlay, drawn,
                                   settings.write, settings.polarity))


def library_failure(error: Exception) -> Tuple[str, str]:
    """The log's reason and error text for an exception of the library's analyse()."""
    if isinstance(error, gcontour.ImageTooSmallError):
        return "too-small", str(error)
    if isinstance(error, gcontour.ImageTooLargeError):
        return "too-large", str(error)
    if isinstance(error, MemoryError):
        return "error", "out of memory"
    return "error", f"{type(error).__name__}: {error}"  # its own failures (resources, runtime)


def _float32(value: Any) -> float:
    """A float32 as the shortest decimal that reads back as the same float32."""
    return float(str(np.float32(value)))


def _search_values(result: Any) -> Dict[str, Any]:
    values: Dict[str, Any] = {}
    for search in ("rough", "fine"):
        for field in ("threshold", "dimension"):
            values[f"{search}_{field}"] = _float32(getattr(getattr(result, search), field))
        values[f"{search}_converged"] = bool(getattr(result, search).converged)
    values["contour_pixels"] = int(result.contour_pixels)
    return values


def record(job: Job, status: str, *, reason: Optional[str] = None, error: Optional[str] = None,
           **fields: Any) -> Dict[str, Any]:
    """A log record with every key present, in a fixed order."""
    line: Dict[str, Any] = {"path": job.source, "output": job.mask}
    if job.overlay is not None:
        line["overlay"] = job.overlay
    line.update(status=status, reason=reason, error=error, width=None, height=None,
                rough_threshold=None, rough_dimension=None, rough_converged=None, fine_threshold=None,
                fine_dimension=None, fine_converged=None, model=None, threshold=None, contour_pixels=None,
                warning=None, ms=None)
    line.update(fields)
    return line


def process_image(job: Job, settings: Settings) -> Dict[str, Any]:
    """Does one image and returns its record: status "ok" with the image's size, the searches'
    thresholds, reached dimensions and whether each converged (for thin contours or the probability:
    the model and threshold), the contour pixels, a warning for a JPEG cut short, and the
    milliseconds spent, or "failed" with a reason and an error text; nothing is written for a failed image (an overlay only after its mask)."""
    start = time.perf_counter()

    def failed(reason: str, error: str, **fields: Any) -> Dict[str, Any]:
        ms = round((time.perf_counter() - start) * 1000.0, 1)
        return record(job, "failed", reason=reason, error=error, ms=ms, **fields)

    storage.configure(settings.storage_options, settings.store_timeout)
    try:
        source = records.source_identity(job.source)  # looked at before it is read
        try:
            data, declared = read_source(job.source)
        except NotReadable as e:
            return failed("unreadable", f"error reading image: {e}")
        too_large = declared_too_large(declared, settings.max_pixels)
        if too_large is not None:
            return failed("too-large", too_large)
        image, refused = decode_within(data, settings.max_pixels)
        truncated = TRUNCATED_TEXT if image is not None and truncated_jpeg(data) else None
        del data
        if image is None:
            return failed(*refused)
        height, width = image.shape[:2]
        size = {"width": width, "height": height}
        try:
            found, encoded, overlay = compute_outputs(image, replace(settings, overlay=job.overlay is not None))
        except (gcontour.ImageTooSmallError, gcontour.ImageTooLargeError) as e:
            return failed(*library_failure(e), **size)
        del image
        files = ((job.mask, encoded),) if overlay is None else ((job.mask, encoded), (job.overlay, overlay))
        try:
            write_outputs(files, settings.run_id, records.recipe(settings), source)
        except Exception as e:
            if not isinstance(e, OSError) and not storage.is_url(job.mask):
                raise
            return failed("not-written", not_written_text(e, job.mask), **size)
        ms = round((time.perf_counter() - start) * 1000.0, 1)
        return record(job, "ok", ms=ms, **size, **found, warning=truncated)
    except Exception as e:  # the library's own failures (memory, resources, runtime), as gc's "gc: error: "
        return failed(*library_failure(e))
