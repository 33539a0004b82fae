# SPDX-License-Identifier: Apache-2.0
"""Image sizes declared by PNG, BMP and JPEG headers, read by the gc command's own header peek
(the same C++ code, compiled into the extension module), so that an image too large for the
detector is declined before the decoder allocates for it, and a corrupt header is left to the
decoder as gc leaves it; and the pixel limit of gc-batch and python -m gcontour, below the
library's."""

from __future__ import annotations

from typing import Optional, Tuple

from . import _gcontour

# The pixel limit of gc-batch and python -m gcontour unless raised: 16384 x 16384, more than any
# camera makes, so that a small file that declares a huge image is refused before it is decoded.
DEFAULT_MAX_PIXELS = 1 << 28

# Bytes of an image in memory handed to the header peek: enough for the headers it reads (a JPEG's
# frame header comes after its metadata segments), without a copy of a whole large image.
PEEK_BYTES = 1 << 20


def too_large_text(width: int, height: int, max_pixels: int) -> Optional[str]:
    """The too-large message for an image of width x height pixels: the library's when it is
    more than the detector takes, else ours when it is more than `max_pixels`; None when it fits."""
    if _gcontour.image_too_large(height, width):
        return _gcontour.too_large_message(height, width)
    if width * height <= max_pixels:
        return None
    return (f"image of {width} x {height} pixels is too large: at most {max_pixels} pixels are taken "
            f"(--max-pixels raises the limit, up to {_gcontour.MAXIMUM_PIXELS})")


def peek_size(path: str) -> Optional[Tuple[int, int]]:
    """(width, height) declared by a PNG, BMP or JPEG file's header, or None when the file cannot
    be opened, is none of these, or its header is not valid as far as it is read. Reads a few
    bytes; decodes nothing."""
    return _gcontour.peek_image_size(str(path))



def peek_size_of_bytes(data: bytes) -> Optional[Tuple[int, int]]:
    """peek_size for an image held in memory (an object read from a store, a shard's member): the
    bytes are handed to the same code through an anonymous in-memory file."""
    import os
    import tempfile

    from ._files import write_all

    if hasattr(os, "memfd_create"):
        handle = os.memfd_create("gc-batch-peek", os.MFD_CLOEXEC)
        try:
            write_all(handle, data)
            return _gcontour.peek_image_size(f"/proc/self/fd/{handle}")
        finally:
            os.close(handle)
    with tempfile.NamedTemporaryFile(prefix=".gc-batch-peek.") as f:
        f.write(data)
        f.flush()
        return _gcontour.peek_image_size(f.name)
