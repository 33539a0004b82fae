# SPDX-License-Identifier: Apache-2.0
"""python -m gcontour: writes the contours of image files.

Reads each IMAGE as the gc command does (OpenCV's file reader, 8-bit colour: grey images as equal
channels, alpha dropped, 16 bits by their high byte, a damaged file decoded as far as gc decodes
it), finds its contours and writes the default model's thin contours, the image's size, 0 =
contour and 255 elsewhere (or, with --write, gc's mask, 5 pixels narrower and lower than the
image; the probability; the curves as SVG, GeoJSON or .npz), in the format of the output's
extension (PNG by default, SVG for the curves; formats that hold the output exactly only: a lossy
extension such as .jpg, or one that cannot hold 16 bits for --write probability16, is a usage
error, before any work). A boundary output of the fast model is named for it
(photo.contours-fast.png), so that it never replaces the accurate model's. Only regular files are read (a
directory, FIFO or device is refused at once), as bytes, so that a name that is not UTF-8 is read
like any other. Each output is written to a temporary name beside it, synced to the disk and
renamed into place; an output that would replace one of the images is refused before anything is
written. One line on standard output tells what was written for each image; errors go to standard
error, naming the image, and so does a warning for an image whose mask is degenerate (mostly
contour, as a flat image or a simple graphic gives, or empty). Without --write, the mask's search
targets ask for the mask; an option that has no effect on what --write writes (--model or
--threshold with the mask, the search targets with a boundary map, --polarity with the probability
or the curves) is a usage error. Exit status 0 when every output was written, 1 when some image failed (an unreadable or
unsupported image, an image too small or too large, an unwritable output; the others are still
done), 2 for bad arguments or a missing OpenCV (nothing done).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np

from . import MAXIMUM_PIXELS, ImageTooLargeError, ImageTooSmallError, __version__
from ._header import DEFAULT_MAX_PIXELS, peek_size, too_large_text
from ._maps import OUTPUT_EXTENSIONS, add_write_options, compute, encoded_output, output_format_error, output_name
from ._files import NotReadable, decode_image, opencv, read_input, shown, write_atomically
from ._notes import mask_warning

_PROGRAM = "gcontour"

# The formats of the mask, as the help and older callers name them.
LOSSLESS = OUTPUT_EXTENSIONS["mask"]

_EXAMPLES = """examples:
  python -m gcontour photo.jpg                 one pixel wide contours, ./photo.contours.png
  python -m gcontour a.jpg b.png c.tif         the contours of each, in the working directory
  python -m gcontour photo.jpg --model fast    the cheaper model, ./photo.contours-fast.png
  python -m gcontour photo.jpg --write curves  sub-pixel polylines, ./photo.curves.svg
  python -m gcontour photo.jpg --write curves -o photo.geojson   the same as GeoJSON
  python -m gcontour photo.jpg --write mask    gc's mask, ./photo.mask.png
  python -m gcontour photo.jpg --write mask -o mask.bmp   the bytes gc writes as GC.bmp
  python -m gcontour photo.jpg --fine-dimension 1.3   a mask with fewer contours
  python -m gcontour photo.jpg --write probability16  the boundary probability, ./photo.probability.png, 16-bit
for folders of images, use gc-batch."""

# The search targets' defaults (None in the parser, so that one given with a boundary map is seen).
_TARGETS = {"rough_dimension": 1.7, "fine_dimension": 1.5, "tolerance": 0.15}


def default_output(image: str, what: str = "contours", model: str = "accurate") -> str:
    """The default output for IMAGE: its stem and ``.contours.png``, in the working directory
    (``photos/cat.jpg`` gives ``cat.contours.png``); ``.mask.png`` for the mask (like gc's
    ``GC.bmp`` but one per image), ``.probability.png`` for the probability, ``.curves.svg`` for
    the curves; a model other than the default named after the kind (``cat.contours-fast.png``)."""
    return output_name(Path(image).stem, what, model=model)


def _number(low: float, high: float, open_low: bool, interval: str, float32: bool = False):
    """An argparse type for a number low..high, checked as typed; its error names the value as
    typed (argparse puts the option before it)."""

    def number(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not ((low < value if open_low else low <= value) and value <= high):
            raise argparse.ArgumentTypeError(f"must be {interval}, got {text}")
        if float32 and value != 0 and float(np.float32(value)) == 0:
            raise argparse.ArgumentTypeError(f"{text} is 0 as a 32-bit float: the smallest positive one is 1e-45")
        return value

    return number


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= value < 2**31:
        raise argparse.ArgumentTypeError(f"must be 0 (all cores) or a positive number below 2**31, got {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour",
        description="Writes the thin contours of each IMAGE (0 = contour, 255 elsewhere, the image's size); "
        "or, with --write, gc's mask, the boundary probability or the curves.",
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("images", nargs="+", metavar="IMAGE",
                        help="an image file OpenCV reads (JPEG, PNG, BMP, TIFF, ...)")
    parser.add_argument(
        "-o", "--output", metavar="OUT",
        help="where to write the output of a single IMAGE; its extension sets the format, one that holds it "
        "exactly: .png, .bmp, .tif, .webp, .pgm, ... (16 bits: .png, .tif; curves: .svg, .geojson, .npz) "
        "(default: IMAGE's stem + '.contours.png', '.mask.png', '.probability.png' or '.curves.svg' in "
        "the working directory, '-fast' after the kind for the fast model)",
    )
    dimension = _number(0.0, 2.0, True, "in (0, 2]", float32=True)
    parser.add_argument("--rough-dimension", type=dimension, default=None, metavar="D",
                        help="target dimension of the mask's rough search, in (0, 2] (default: 1.7)")
    parser.add_argument("--fine-dimension", type=dimension, default=None, metavar="D",
                        help="target dimension of the mask's fine search, in (0, 2]; lower gives fewer "
                        "contours (default: 1.5)")
    parser.add_argument("--tolerance", type=_number(0.0, float("inf"), True, "positive", float32=True), default=None,
                        metavar="T", help="a search of the mask stops within this of its target (default: 0.15)")
    add_write_options(parser, "PNG or TIFF")
    for action in parser._actions:
        if action.dest == "threshold":
            action.type = _number(0.0, 1.0, False, "in [0, 1]")
    parser.set_defaults(model=None, write=None, polarity=None)  # unset unless given: see _check_effects
    parser.add_argument("--threads", type=_threads, default=0, metavar="N",
                        help="worker threads; 0 uses all cores (default: 0)")
    parser.add_argument("--max-pixels", type=int, default=DEFAULT_MAX_PIXELS, metavar="N",
                        help="refuse images of more than N pixels, as their headers declare them, before "
                        f"decoding them (default: {DEFAULT_MAX_PIXELS}, 16384 x 16384; at most the library's "
                        f"limit, {MAXIMUM_PIXELS})")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _check_effects(parser: argparse.ArgumentParser, args) -> None:
    """Refuses an option that would change nothing in what --write writes; then fills in the defaults.
    Without --write, a search target of the mask asks for the mask."""
    if args.write is None:
        targets = [name for name in _TARGETS if getattr(args, name) is not None]
        args.write = "mask" if targets and args.model is None and args.threshold is None else "contours"
    if args.polarity is not None and args.write not in ("mask", "contours"):
        parser.error(f"--polarity has no effect with --write {args.write}: it sets how the mask and the thin "
                     f"contours are drawn")
    if args.polarity is None:
        args.polarity = "dark"
    if args.write == "mask":
        for option, value in (("--threshold", args.threshold), ("--model", args.model)):
            if value is not None:
                what = ("the thin contours' threshold (--write contours or curves)" if option == "--threshold" else
                        "the boundary map's model (--write contours, probability, probability16 or curves)")
                parser.error(f"{option} has no effect with --write mask: it sets {what}")
    else:
        for name in _TARGETS:
            if getattr(args, name) is not None:
                parser.error(f"--{name.replace('_', '-')} has no effect with --write {args.write}: it sets a "
                             f"search of the mask (--write mask)")
        if args.threshold is not None and args.write not in ("contours", "curves"):
            parser.error(f"--threshold has no effect with --write {args.write}: the probability is the same at "
                         f"every threshold, which sets the thin contours (--write contours or curves)")
    for name, default in _TARGETS.items():
        if getattr(args, name) is None:
            setattr(args, name, default)
    if args.model is None:
        args.model = "accurate"


def _outputs(parser: argparse.ArgumentParser, args) -> List[str]:
    """The output of each image; exits with a usage error when one has no extension, two images
    share one, or one would replace an image."""
    if args.output is not None and len(args.images) > 1:
        parser.error(f"-o names the output of a single IMAGE; with several, each goes to "
                     f"{output_name('<its stem>', args.write)} in the working directory")
    outputs = ([args.output] if args.output is not None else
               [default_output(i, args.write, args.model) for i in args.images])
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
        unfit = output_format_error(args.write, extension)
        if unfit is not None:
            parser.error(f"the output {shown(output)!r}: {unfit}")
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
        if str(e) == "a directory":
            return fail(f"cannot read {name}: a directory; python -m gcontour reads image files: for the images "
                        f"in a folder, use gc-batch: gc-batch {name} -o OUTDIR")
        return fail(f"cannot read {name}: {e}")
    too_large = too_large_text(declared[0], declared[1], args.max_pixels) if declared is not None else None
    if too_large is not None:
        return fail(f"{name}: {too_large}")
    try:
        image = decode_image(data, cv2)
    except MemoryError:
        return fail(f"{name}: out of memory decoding the image")
    del data
    if image is None:
        return fail(f"cannot read {name}: not an image OpenCV decodes")
    too_large = too_large_text(image.shape[1], image.shape[0], args.max_pixels)  # a header the peek did not read
    if too_large is not None:
        return fail(f"{name}: {too_large}")
    try:
        start = time.perf_counter()
        drawn = compute(image, args.write, threads=args.threads, threshold=args.threshold, model=args.model,
                        rough_dimension=args.rough_dimension, fine_dimension=args.fine_dimension,
                        tolerance=args.tolerance)
        elapsed = time.perf_counter() - start
    except (ImageTooSmallError, ImageTooLargeError) as error:
        return fail(f"{name}: {error}")
    except (TypeError, ValueError) as error:  # the options are checked above: an image the library refuses
        return fail(f"{name}: {error}")
    except MemoryError as error:
        text = str(error)  # the library's messages already start "out of memory"
        return fail(f"{name}: {text}" if text.startswith("out of memory") else f"{name}: out of memory {text}".rstrip())

    extension = os.path.splitext(output)[1]
    encoded = encoded_output(cv2, drawn, args.write, extension, args.polarity)
    if encoded is None:
        return fail(f"cannot write {shown(output)}: OpenCV has no encoder for {extension!r}")
    try:
        write_atomically(output, encoded)
    except OSError as error:
        return fail(f"cannot write {shown(output)}: {error.strerror or error}")
    ms = f"{elapsed * 1000:.0f} ms"
    if args.write == "curves":
        traced = drawn.written
        rows, cols = traced.shape
        print(f"{shown(output)}: {cols} x {rows} curves, {len(traced)} curves, {len(traced.points)} points, "
              f"{len(traced.nodes)} nodes, {ms}", flush=True)
        return True
    rows, cols = drawn.written.shape
    if args.write in ("mask", "contours"):
        contours = int(np.count_nonzero(drawn.written == 0))
        print(f"{shown(output)}: {cols} x {rows} {args.write}, {contours} contour pixels, {ms}", flush=True)
    else:
        bits = 16 if args.write == "probability16" else 8
        print(f"{shown(output)}: {cols} x {rows} probability, {bits}-bit, {ms}", flush=True)
    if args.write == "mask":
        warning = mask_warning(drawn.result)
        if warning is not None:
            print(f"{_PROGRAM}: warning: {name}: {warning}", file=sys.stderr)
    return True


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    _check_effects(parser, args)
    try:
        cv2 = opencv()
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
