# SPDX-License-Identifier: Apache-2.0
"""Prediction files: grey images and .npy arrays read, gc's masks placed in their photos' frames."""

from __future__ import annotations

import os
from typing import List, Optional, Tuple

import numpy as np

from ._base import ScoreError, _compiled, _one_line


def _read_pnm(path: str) -> Optional[np.ndarray]:
    """A binary PGM or PPM (P5, P6; 8 or 16 bits) read directly, or None when it is not one."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    fields: List[bytes] = []
    at = 2
    if data[:2] not in (b"P5", b"P6"):
        return None
    while len(fields) < 3:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            while at < len(data) and data[at:at + 1] not in (b"\n", b"\r"):
                at += 1
            continue
        end = at
        while end < len(data) and data[end:end + 1].isdigit():
            end += 1
        if end == at:
            return None
        fields.append(data[at:end])
        at = end
    at += 1  # the one whitespace after the maximum
    width, height, top = (int(f) for f in fields)
    channels = 1 if data[:2] == b"P5" else 3
    dtype = np.dtype(np.uint8) if top < 256 else np.dtype(">u2")
    count = width * height * channels
    if not 0 < top < 65536 or len(data) < at + count * dtype.itemsize:
        return None
    pixels = np.frombuffer(data, dtype=dtype, count=count, offset=at).astype(dtype.newbyteorder("="))
    return pixels.reshape(height, width, channels)[:, :, ::-1] if channels == 3 else pixels.reshape(height, width)


def _read_image(path: str) -> np.ndarray:
    """A grey image file as an array (8 or 16 bits as stored): colour files must hold equal
    channels; an alpha channel is ignored."""
    image = None
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        data = np.fromfile(path, dtype=np.uint8) if os.path.isfile(path) else None
        image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED) if data is not None and data.size else None
    if image is None and path.lower().endswith((".pgm", ".pnm", ".ppm")):
        image = _read_pnm(path)
    if image is None:
        if cv2 is None:
            raise ScoreError("reading image files needs OpenCV: pip install 'gcontour[score]'")
        raise ScoreError(f"{path}: not a readable image")
    if image.ndim == 3:
        if not all(np.array_equal(image[:, :, 0], image[:, :, c]) for c in range(1, min(3, image.shape[2]))):
            raise ScoreError(f"{path}: a boundary map must be grey (one channel), not colour")
        image = image[:, :, 0]
    return image




def load_prediction(path: str) -> np.ndarray:
    """A boundary map from a file: an image the package's tools write (PNG, BMP, TIFF, WebP,
    PGM/PNM/PPM; 8- or 16-bit grey) or a ``.npy`` array (2-D: float in [0, 1], bool, uint8 or
    uint16)."""
    if path.lower().endswith(".npy"):
        try:
            return np.load(path, allow_pickle=False)
        except (OSError, ValueError, EOFError) as error:
            raise ScoreError(f"{path}: not a readable .npy array ({_one_line(error)})") from None
    return _read_image(path)


def frame_mask(mask: np.ndarray, shape: Tuple[int, int], dark: bool = True) -> np.ndarray:
    """gc's mask, (H - 5) x (W - 5), placed in its photo's H x W frame: ``gcontour.frame_mask``,
    with a ScoreError for a mask of the wrong shape."""
    from .._frame import frame_mask as framed

    try:
        return framed(mask, shape, dark)
    except ValueError as error:
        raise ScoreError(str(error)) from None


def _png_shape(head: bytes) -> Optional[Tuple[int, int]]:
    """(height, width) from a PNG's first 24 bytes (its signature and IHDR), or None."""
    if len(head) >= 24 and head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
        return int.from_bytes(head[20:24], "big"), int.from_bytes(head[16:20], "big")
    return None


def _npy_header(handle) -> Optional[Tuple[Tuple[int, ...], np.dtype]]:
    """A .npy file's declared shape and dtype from its header (the data not read), or None."""
    from numpy.lib import format as npy

    try:
        version = npy.read_magic(handle)
        reader = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
        shape, _, dtype = reader(handle)
    except (ValueError, OSError, EOFError):
        return None
    return tuple(int(n) for n in shape), dtype


def declared_shape(path: str) -> Optional[Tuple[int, ...]]:
    """The shape a prediction file declares in its header, read without decoding its pixels: a
    PNG's IHDR, a binary PGM/PPM's header, a .npy array's header (refused when the file is
    shorter than the data it declares). None for other formats or headers not understood; the
    decoder then has the last word."""
    try:
        with open(path, "rb") as handle:
            if path.lower().endswith(".npy"):
                header = _npy_header(handle)
                if header is None:
                    return None
                shape, dtype = header
                needed = handle.tell() + int(np.prod(shape, dtype=object)) * dtype.itemsize
                if not dtype.hasobject and os.fstat(handle.fileno()).st_size < needed:
                    raise ScoreError(f"{path}: a .npy array that declares {' x '.join(map(str, shape))} "
                                     f"{dtype} ({needed} bytes) in a file of {os.fstat(handle.fileno()).st_size}")
                return shape
            head = handle.read(64)
    except OSError:
        return None
    png = _png_shape(head)
    if png is not None:
        return png
    if head[:2] in (b"P5", b"P6"):
        fields = head[2:].split(b"#")[0].split()
        if len(fields) >= 2 and fields[0].isdigit() and fields[1].isdigit():
            return int(fields[1]), int(fields[0])
    return None
