"""python -m gcontour: writes the contour mask of one image file.

Reads IMAGE as the gc command does (OpenCV, 8-bit colour: grey images as equal channels, alpha
dropped), finds its contours and writes the mask, 5 pixels narrower and lower than the image, 0 =
contour and 255 = background, in the format of the output's extension (PNG by default). The output
is written to a temporary name beside it and renamed into place. One line on standard output tells
what was written; errors go to standard error. Exit status 0 when written, 1 on an error (an
unreadable or unsupported image, an image too small or too large, an unwritable output), 2 for bad
arguments.
"""

from __future__ import annotations

import argparse
import os
import secrets
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

from . import ImageTooLargeError, ImageTooSmallError, detect


def default_output(image: str) -> str:
    """The default output for IMAGE: its stem and ``.contours.png``, in the working directory
    (``photos/cat.jpg`` gives ``cat.contours.png``), like gc's ``GC.bmp`` but one per image."""
    return Path(image).stem + ".contours.png"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour",
        description="Writes the contour mask of IMAGE: 0 = contour, 255 = background, "
        "5 pixels narrower and lower than the image.",
    )
    parser.add_argument("image", metavar="IMAGE", help="an image file OpenCV reads (JPEG, PNG, BMP, TIFF, ...)")
    parser.add_argument(
        "-o", "--output", metavar="OUT",
        help="where to write the mask; its extension sets the format (default: IMAGE's stem + "
        "'.contours.png' in the working directory)",
    )
    parser.add_argument("--rough-dimension", type=float, default=1.7, metavar="D",
                        help="target dimension of the rough search, in (0, 2] (default: 1.7)")
    parser.add_argument("--fine-dimension", type=float, default=1.5, metavar="D",
                        help="target dimension of the fine search, in (0, 2]; lower gives fewer "
                        "contours (default: 1.5)")
    parser.add_argument("--tolerance", type=float, default=0.15, metavar="T",
                        help="a search stops within this of its target (default: 0.15)")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="worker threads; 0 uses all cores (default: 0)")
    return parser


def _write_atomically(path: str, data: bytes) -> None:
    """Writes data to a fresh temporary file beside path (permissions as the umask says, like
    any new file), then renames it to path."""
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        import cv2
    except ImportError:
        print("gcontour: reading image files needs OpenCV's Python package: pip install opencv-python-headless (or opencv-python)", file=sys.stderr)
        return 1
    output = args.output if args.output is not None else default_output(args.image)
    extension = os.path.splitext(output)[1]
    if not extension:
        parser.error(f"the output {output!r} has no extension to choose its format by")

    if not os.path.isfile(args.image):
        print(f"gcontour: cannot read {args.image}: no such file", file=sys.stderr)
        return 1
    image = cv2.imread(args.image, cv2.IMREAD_COLOR)
    if image is None:
        print(f"gcontour: cannot read {args.image}: not an image OpenCV decodes", file=sys.stderr)
        return 1
    try:
        start = time.perf_counter()
        mask = detect(image, rough_dimension=args.rough_dimension, fine_dimension=args.fine_dimension,
                      tolerance=args.tolerance, threads=args.threads)
        elapsed = time.perf_counter() - start
    except (ImageTooSmallError, ImageTooLargeError) as error:
        print(f"gcontour: {args.image}: {error}", file=sys.stderr)
        return 1
    except ValueError as error:
        parser.error(str(error))
    except MemoryError as error:
        print(f"gcontour: {args.image}: out of memory {error}".rstrip(), file=sys.stderr)
        return 1

    try:
        ok, encoded = cv2.imencode(extension, mask)
    except cv2.error:
        ok = False
    if not ok:
        print(f"gcontour: cannot write {output}: OpenCV has no encoder for {extension!r}", file=sys.stderr)
        return 1
    try:
        _write_atomically(output, encoded.tobytes())
    except OSError as error:
        print(f"gcontour: cannot write {output}: {error.strerror or error}", file=sys.stderr)
        return 1
    rows, cols = mask.shape
    contours = int((mask == 0).sum())
    print(f"{output}: {cols} x {rows} mask, {contours} contour pixels, {elapsed * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
