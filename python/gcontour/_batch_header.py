"""Image sizes read from PNG (IHDR), BMP (BITMAPINFOHEADER and later) and JPEG (the first
start-of-frame marker) headers, so that an image too large for the detector is declined before
the decoder allocates for it. Only sizes are read; everything else is left to the decoder. The
rules are gc's own header peek, byte for byte."""

from __future__ import annotations

import struct
from typing import BinaryIO, Optional, Tuple

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


# Reads the width and height of a PNG's IHDR chunk; None when the file is no PNG.
def _png_size(f: BinaryIO) -> Optional[Tuple[int, int]]:
    h = f.read(24)
    if len(h) != 24 or h[:8] != _PNG_SIGNATURE or h[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", h[16:24])
    return width, height


# Reads the width and height of a BMP's info header (40 bytes or more); rows stored top-down
# have a negative height. None when the file is no such BMP.
def _bmp_size(f: BinaryIO) -> Optional[Tuple[int, int]]:
    h = f.read(26)
    if len(h) != 26 or h[:2] != b"BM":
        return None
    header_size, width, height = struct.unpack("<iii", h[14:26])
    if header_size < 40:  # the old OS/2 header keeps 16-bit sizes elsewhere
        return None
    return width, abs(height)


# Walks a JPEG's markers up to the first start-of-frame and reads its height and width; None when
# the file is no JPEG or a scan or its end comes first.
def _jpeg_size(f: BinaryIO) -> Optional[Tuple[int, int]]:
    if f.read(2) != b"\xff\xd8":
        return None
    while True:
        c = f.read(1)
        if c != b"\xff":
            return None
        while c == b"\xff":
            c = f.read(1)
        if not c:
            return None
        marker = c[0]
        if marker == 0xD8 or 0xD0 <= marker <= 0xD7 or marker == 0x01:
            continue  # markers without a length
        h = f.read(2)
        if len(h) != 2:
            return None
        (length,) = struct.unpack(">H", h)
        if length < 2:
            return None
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h = f.read(5)
            if length < 7 or len(h) != 5:
                return None
            height, width = struct.unpack(">HH", h[1:5])
            return width, height
        if marker in (0xD9, 0xDA):
            return None  # end of image or a scan before any frame
        f.seek(length - 2, 1)


def peek_size(path: str) -> Optional[Tuple[int, int]]:
    """(width, height) declared by a PNG, BMP or JPEG file's header, or None when the file cannot
    be opened or is none of these. Reads a few bytes; decodes nothing."""
    try:
        with open(path, "rb") as f:
            for parse in (_png_size, _bmp_size, _jpeg_size):
                f.seek(0)
                size = parse(f)
                if size is not None:
                    return size
    except (OSError, ValueError):
        pass
    return None
