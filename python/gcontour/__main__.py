# SPDX-License-Identifier: Apache-2.0
"""python -m gcontour: writes the contour masks of image files.

Reads each IMAGE as the gc command does (OpenCV, 8-bit colour: grey images as equal channels, alpha
dropped), finds its contours and writes the mask, 5 pixels narrower and lower than the image, 0 =
contour and 255 = background, in the format of the output's extension (PNG by default; lossless
formats only: a lossy extension such as .jpg is a usage error). Only
regular files are read (a directory, FIFO or device is refused at once), as bytes, so that a name
that is not UTF-8 is read like any other. Each output is written to a temporary name beside it,
synced to the disk and renamed into place; an output that would replace one of the images is
refused before anything is written. One line on standard output tells what was written for each
image; errors go to standard error, naming the image, and so does a warning for an image whose
threshold search did not converge (a flat image or a simple graphic: the mask is then mostly
contour). Exit status 0 when every mask was written, 1
when some image failed (an unreadable or unsupported image, an image too small or too large, an
unwritable output; the others are still done), 2 for bad arguments or a missing OpenCV (nothing
done).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from pathlib import Path
from typing import List, Optional, Sequence

from . import MAXIMUM_PIXELS, ImageTooLargeError, ImageTooSmallError, __version__
from ._header import DEFAULT_MAX_PIXELS, peek_size, too_large_text
from ._maps import add_write_options, compute
from ._files import NotReadable, read_input, shown, write_atomically
from ._notes import unconverged_searches

_PROGRAM = "gcontour"

# Masks are 0 and 255 only: a lossy format would write other grey levels. Only the lossless
# formats OpenCV writes are taken (WebP written lossless); a lossy extension is a usage error.
LOSSLESS = (".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm")
_LOSSY = {".jpg": "JPEG", ".jpeg": "JPEG", ".jpe": "JPEG", ".jfif": "JPEG", ".jp2": "JPEG 2000",
          ".j2k": "JPEG 2000", ".avif": "AVIF", ".heic": "HEIC", ".heif": "HEIF"}

_EXAMPLES = """examples:
  python -m gcontour photo.jpg                 writes ./photo.contours.png
  python -m gcontour photo.jpg -o mask.bmp     the bytes gc writes as GC.bmp
  python -m gcontour a.jpg b.png c.tif         one mask for each, in the working directory
  python -m gcontour photo.jpg --fine-dimension 1.3   fewer contours
  python -m gcontour photo.jpg --write contours       one pixel wide boundaries, ./photo.boundaries.png
  python -m gcontour photo.jpg --write probability16  the boundary probability, 16-bit PNG
for folders of images, use gc-batch."""


_SUFFIXES = {"mask": ".contours.png", "contours": ".boundaries.png", "probability": ".probability.png",
             "probability16": ".probability.png"}


def default_output(image: str, what: str = "mask") -> str:
    """The default output for IMAGE: its stem and ``.contours.png``, in the working directory
    (``photos/cat.jpg`` gives ``cat.contours.png``), like gc's ``GC.bmp`` but one per image;
    ``.boundaries.png`` for the thin contours, ``.probability.png`` for the probability."""
    return Path(image).stem + _SUFFIXES[what]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour",
        description="Writes the contour mask of each IMAGE: 0 = contour, 255 = background, "
        "5 pixels narrower and lower than the image; or, with --write, its boundary map.",
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("images", nargs="+", metavar="IMAGE",
                        help="an image file OpenCV reads (JPEG, PNG, BMP, TIFF, ...)")
    parser.add_argument(
        "-o", "--output", metavar="OUT",
        help="where to write the mask of a single IMAGE; its extension sets the format, a lossless one: "
        ".png, .bmp, .tif, .webp, .pgm, ... (default: IMAGE's stem + '.contours.png' in the working directory)",
    )
    parser.add_argument("--rough-dimension", type=float, default=1.7, metavar="D",
                        help="target dimension of the rough search, in (0, 2] (default: 1.7)")
    parser.add_argument("--fine-dimension", type=float, default=1.5, metavar="D",
                        help="target dimension of the fine search, in (0, 2]; lower gives fewer "
                        "contours (default: 1.5)")
    parser.add_argument("--tolerance", type=float, default=0.15, metavar="T",
                        help="a search stops within this of its target (default: 0.15)")
    add_write_options(parser, "PNG or TIFF")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="worker threads; 0 uses all cores (default: 0)")
    parser.add_argument("--max-pixels", type=int, default=DEFAULT_MAX_PIXELS, metavar="N",
                        help="refuse images of more than N pixels, as their headers declare them, before "
                        f"decoding them (default: {DEFAULT_MAX_PIXELS}, 16384 x 16384; at most the library's "
                        f"limit, {MAXIMUM_PIXELS})")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _outputs(parser: argparse.ArgumentParser, args) -> List[str]:
    """The output of each image; exits with a usage error when one has no extension, two images
    share one, or one would replace an image."""
    if args.output is not None and len(args.images) > 1:
        parser.error("-o names the output of a single IMAGE; with several, each mask goes to "
                     "<its stem>.contours.png in the working directory")
    outputs = [args.output] if args.output is not None else [default_output(i, args.write) for i in args.images]
    images = {}
    for image in args.images:
        images[os.path.normcase(os.path.abspath(image))] = image
        with contextlib.suppress(OSError):
            info = os.stat(image)
            images[(info.st_dev, info.st_ino)] = image
    seen = {}
    for image, output in zip(args.images, outputs):
        extension = os.path.splitext(output)[1]
        if not extension:
            parser.error(f"the output {shown(output)!r} has no extension to choose its format by")
        if extension.lower() in _LOSSY:
            parser.error(f"the output {shown(output)!r} would be {_LOSSY[extension.lower()]}, a lossy format that "
                         f"turns the mask's 0 and 255 into other grey levels; masks are written only in lossless "
                         f"formats: {', '.join(LOSSLESS)} (WebP lossless)")
        key = os.path.normcase(os.path.abspath(output))
        if key in seen:
            parser.error(f"{shown(seen[key])} and {shown(image)} would both be written to {shown(output)}")
        seen[key] = image
        keys = [key]
        with contextlib.suppress(OSError):
            info = os.stat(output)
            keys.append((info.st_dev, info.st_ino))
        for k in keys:
            if k in images:
                parser.error(f"the output {shown(output)} would replace the image {shown(images[k])}")
    return outputs


def _one(cv2, image_path: str, output: str, args, parser) -> bool:
    """Writes the mask of one image; says what went wrong and returns False when it cannot."""
    name = shown(image_path)

    def fail(text: str) -> bool:
        print(f"{_PROGRAM}: {text}", file=sys.stderr)
        return False

    try:
        data, declared = read_input(image_path, peek_size)
    except NotReadable as e:
        return fail(f"cannot read {name}: {e}")
    too_large = too_large_text(declared[0], declared[1], args.max_pixels) if declared is not None else None
    if too_large is not None:
        return fail(f"{name}: {too_large}")
    try:
        import numpy as np

        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    except cv2.error:
        image = None
    del data
    if image is None or image.size == 0:
        return fail(f"cannot read {name}: not an image OpenCV decodes")
    too_large = too_large_text(image.shape[1], image.shape[0], args.max_pixels)  # a header the peek did not read
    if too_large is not None:
        return fail(f"{name}: {too_large}")
    try:
        start = time.perf_counter()
        mask = compute(image, args.write, threads=args.threads, threshold=args.threshold, model=args.model,
                       rough_dimension=args.rough_dimension, fine_dimension=args.fine_dimension,
                       tolerance=args.tolerance)
        elapsed = time.perf_counter() - start
    except (ImageTooSmallError, ImageTooLargeError) as error:
        return fail(f"{name}: {error}")
    except ValueError as error:
        parser.error(str(error))
    except MemoryError as error:
        return fail(f"{name}: out of memory {error}".rstrip())

    extension = os.path.splitext(output)[1]
    params = [cv2.IMWRITE_WEBP_QUALITY, 101] if extension.lower() == ".webp" else []  # above 100: lossless
    try:
        ok, encoded = cv2.imencode(extension, mask.written, params)
    except cv2.error:
        ok = False
    if not ok:
        return fail(f"cannot write {shown(output)}: OpenCV has no encoder for {extension!r}")
    try:
        write_atomically(output, encoded.tobytes())
    except OSError as error:
        return fail(f"cannot write {shown(output)}: {error.strerror or error}")
    rows, cols = mask.written.shape
    contours = int((mask.drawn == 0).sum())
    kind = "mask" if args.write == "mask" else "boundary map"
    print(f"{shown(output)}: {cols} x {rows} {kind}, {contours} contour pixels, {elapsed * 1000:.0f} ms", flush=True)
    if mask.result is not None:
        for note in unconverged_searches(mask.result, args.rough_dimension, args.fine_dimension, args.tolerance):
            print(f"{_PROGRAM}: warning: {name}: {note}", file=sys.stderr)
    return True


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")  # no decoder warnings on the terminal
    try:
        import cv2
    except ImportError:
        print(f"{_PROGRAM}: python -m gcontour needs OpenCV to read image files: pip install 'gcontour[io]'",
              file=sys.stderr)
        return 2
    if not 1 <= args.max_pixels <= MAXIMUM_PIXELS:
        parser.error(f"--max-pixels must be from 1 to {MAXIMUM_PIXELS} (the library's limit), not {args.max_pixels}")
    outputs = _outputs(parser, args)
    failed = [image for image, output in zip(args.images, outputs) if not _one(cv2, image, output, args, parser)]
    if failed and len(args.images) > 1:
        print(f"{_PROGRAM}: {len(failed)} of {len(args.images)} images failed: {', '.join(map(shown, failed))}",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
