# SPDX-License-Identifier: Apache-2.0
"""Image sizes declared by PNG, BMP and JPEG headers, read by the gc command's own header peek
(the same C++ code, compiled into the extension module), so that an image too large for the
detector is declined before the decoder allocates for it, and a corrupt header is left to the
decoder as gc leaves it."""

from __future__ import annotations

from typing import Optional, Tuple

from . import _gcontour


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
