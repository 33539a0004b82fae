# SPDX-License-Identifier: Apache-2.0
"""The header peek compiled into the extension: sizes from the headers of the formats OpenCV
decodes, and None at once for anything that is not a regular file (nothing waits on a FIFO)."""

from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys

import pytest

from gcontour import _gcontour

HEADERS = [
    ("GIF", b"GIF89a" + struct.pack("<HH", 32767, 32767) + b"\0\0\0;", (32767, 32767)),
    ("WebP canvas", b"RIFF" + struct.pack("<I", 22) + b"WEBPVP8X" + struct.pack("<I", 10) + bytes(4)
     + (20000 - 1).to_bytes(3, "little") + (30000 - 1).to_bytes(3, "little"), (20000, 30000)),
    ("TIFF", b"II*\0" + struct.pack("<IH", 8, 2) + struct.pack("<HHII", 256, 4, 1, 70000)
     + struct.pack("<HHII", 257, 4, 1, 50000) + bytes(4), (70000, 50000)),
    ("JPEG 2000 codestream", b"\xff\x4f\xff\x51" + struct.pack(">HH", 41, 0) + struct.pack(">8I", 20000, 20000, 0, 0,
     20000, 20000, 0, 0) + struct.pack(">H", 1) + b"\x07\x01\x01", (20000, 20000)),
    ("PPM", b"P6\n# hand-made\n40000 30000\n255\n", (40000, 30000)),
    ("Radiance HDR", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 300 +X 400\n", (400, 300)),
    ("text", b"just some words\n", None),
]


@pytest.mark.parametrize("data, size", [c[1:] for c in HEADERS], ids=[c[0] for c in HEADERS])
def test_sizes_from_headers(tmp_path, data, size):
    path = tmp_path / "in"
    path.write_bytes(data)
    assert _gcontour.peek_image_size(str(path)) == size
    assert _gcontour.peek_image_size(path) == size
    assert _gcontour.peek_image_size(os.fsencode(path)) == size


def test_name_that_is_not_utf8(tmp_path):
    name = os.fsencode(tmp_path) + b"/bad\xff.ppm"
    with open(name, "wb") as f:
        f.write(b"P6\n7 9\n255\n" + bytes(7 * 9 * 3))
    assert _gcontour.peek_image_size(name) == (7, 9)
    assert _gcontour.peek_image_size(os.fsdecode(name)) == (7, 9)


def test_not_regular_files_return_none_at_once(tmp_path):
    # In a child that a timeout ends: a peek that waited on the FIFO would hold it forever.
    os.mkfifo(tmp_path / "fifo.jpg")
    os.mkdir(tmp_path / "folder.png")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(tmp_path / "socket.png"))
    server.listen(1)
    paths = [str(tmp_path / n) for n in ("fifo.jpg", "folder.png", "socket.png", "missing.png")]
    paths += ["/dev/zero", "/dev/null"]
    code = (
        "import sys\nfrom gcontour import _gcontour\n"
        "print([_gcontour.peek_image_size(p) for p in sys.argv[1:]])"
    )
    try:
        done = subprocess.run([sys.executable, "-c", code, *paths], capture_output=True, text=True, timeout=60)
    finally:
        server.close()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr([None] * len(paths))
