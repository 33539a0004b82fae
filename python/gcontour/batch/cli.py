# SPDX-License-Identifier: Apache-2.0
"""gc-batch's command line: its name, its exit statuses, the parser of its options, and the check
of the target options and the thread count by the library itself."""

from __future__ import annotations

import argparse

from .._maps import add_write_options, output_format_error
from . import storage
from .inputs import MASK_FORMATS, UsageError

EXIT_OK = 0
EXIT_FAILURES = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

_PROGRAM = "gc-batch"


class _Given(float):
    """A number option's value that keeps its text as typed, for messages (repr-exact)."""

    text: str

    def __new__(cls, text: str) -> "_Given":
        value = super().__new__(cls, text)
        value.text = text
        return value

    def __repr__(self) -> str:
        return self.text

    __str__ = __repr__


def _number(text: str) -> _Given:
    return _Given(text)


_number.__name__ = "number"  # argparse's "invalid number value: 'x'"

# Inputs in a row that fail because the store could not be reached or did not answer, after
# which the run stops.
_UNANSWERED = 3


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=_PROGRAM,
        description="Contour maps of many images: each input's thin contours are written to "
        "OUTDIR/<its path relative to its root>.contours.<format> (.mask, .probability or .curves with "
        "--write; '-fast' after the kind for the fast model, so the two models' outputs never share a "
        "name). Inputs are image files, directories "
        "(searched recursively for the image types OpenCV reads) and glob patterns.",
        epilog="Exit statuses: 0 all done or skipped; 1 some inputs failed (or the log could not be "
        "written); 2 bad usage; 130 interrupted by Ctrl-C (SIGINT), 143 stopped by SIGTERM: run the "
        "same command again to go on.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image file, directory or glob pattern")
    p.add_argument("-o", "--output", required=True, metavar="OUTDIR", help="directory for the outputs")
    add_write_options(p, "png or tif")
    # Unset unless given, so that an option that has no effect with the chosen --write is refused.
    p.set_defaults(model=None, write=None, polarity=None)
    for action in p._actions:
        if action.dest == "threshold":
            action.type = _number
    p.add_argument("--format", choices=MASK_FORMATS, default=None,
                   help="output file format, all lossless (default bmp, the bytes gc writes, and png in "
                   "shards and for --write probability16, which bmp cannot hold; png is smaller); svg, geojson "
                   "or npz for --write curves (default svg)")
    p.add_argument("--overlay", action="store_true",
                   help="also write <name>.overlay.jpg: the photo with its contours drawn over it")
    p.add_argument("--rough-dimension", type=_number, default=None, metavar="D",
                   help="target dimension of the rough search (default 1.7)")
    p.add_argument("--fine-dimension", type=_number, default=None, metavar="D",
                   help="target dimension of the fine search (default 1.5)")
    p.add_argument("--tolerance", type=_number, default=None, metavar="E",
                   help="a search stops within this of its target (default 0.15)")
    p.add_argument("-j", "--jobs", type=int, default=None, metavar="N",
                   help="images done at once on this machine (default: the number of cores); "
                   "with --scheduler local, the number of worker processes; at most the number of "
                   "cores and of the images (or shards) to do")
    p.add_argument("-t", "--threads", type=int, default=None, metavar="T",
                   help="cores per detection (default: the cores divided by --jobs, at least 1; "
                   "1 on an external cluster)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster whose scheduler is at ADDRESS (inputs and OUTDIR "
                   "URLs, or on a file system the workers share), or 'local' for a Dask cluster of "
                   "--jobs processes on this machine")
    p.add_argument("--log", metavar="FILE.jsonl", help="write one JSON line per input to FILE")
    p.add_argument("--overwrite", action="store_true", help="redo inputs whose outputs exist")
    p.add_argument("--shards", action="store_true",
                   help="the inputs are WebDataset tar shards (files, URLs, folders, globs or brace "
                   "patterns like shards/{000000..000099}.tar); each gives an output shard of the "
                   "same name in OUTDIR holding <key>.mask.png for every sample's image; a shard "
                   "damaged or cut off fails whole, nothing of it written")
    p.add_argument("--keep-members", action="store_true",
                   help="with --shards, copy every member of the input shards into the output shards "
                   "(except members named as an output, a repeated name or a name with '..' or a "
                   "leading '/', links to what is not in the output, devices and FIFOs: left out and "
                   "reported); links and folders are copied as such")
    p.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the file system of URL inputs and outputs (e.g. endpoint_url="
                   "http://host:8333 or anon=true for s3://); may be repeated")
    from .. import __version__

    p.add_argument("--version", action="version", version=f"{_PROGRAM} {__version__}")
    p.add_argument("--store-timeout", type=float, default=storage.DEFAULT_TIMEOUT, metavar="SECONDS",
                   help="how long each request to an s3:// store waits for a connection, and then for "
                   f"each answer (default {storage.DEFAULT_TIMEOUT:g}); after {_UNANSWERED} inputs in a "
                   "row that cannot reach the store the run stops (status 1; run it again to go on)")
    p.add_argument("--max-pixels", type=int, default=None, metavar="N",
                   help="refuse images of more than N pixels, as declared by their headers before they "
                   "are decoded (default 268435456, 16384 x 16384; at most the library's limit, "
                   "1431655765): too-large")
    return p


# Options that have an effect only with some --write modes.
_TARGET_OPTIONS = (("rough_dimension", "--rough-dimension"), ("fine_dimension", "--fine-dimension"),
                   ("tolerance", "--tolerance"))


def check_modes(args) -> None:
    """UsageError for an option that has no effect with the chosen --write (the thin contours'
    --threshold and --model with masks, the detector's targets with the boundary map, --threshold
    with the probability alone), a --threshold out of [0, 1], and a --format that cannot hold what
    --write writes; values are named as given."""
    problems = []
    if args.write is None:  # the thin contours, or the mask when only its targets are given
        targets = [name for name, _ in _TARGET_OPTIONS if getattr(args, name) is not None]
        args.write = "mask" if targets and args.model is None and args.threshold is None else "contours"
    if args.polarity is not None and args.write not in ("mask", "contours"):
        problems.append(f"--polarity {args.polarity} has no effect with --write {args.write}: it sets how the "
                        "mask and the thin contours are drawn")
    if args.polarity is None:
        args.polarity = "dark"
    if args.write == "mask":
        for option, value in (("--threshold", args.threshold), ("--model", args.model)):
            if value is not None:
                problems.append(f"{option} {value} has no effect with --write mask: it is an option of the "
                                "boundary map (--write contours, probability, probability16 or curves)")
    else:
        for name, option in _TARGET_OPTIONS:
            value = getattr(args, name)
            if value is not None:
                problems.append(f"{option} {value} has no effect with --write {args.write}: it is a target of "
                                "the mask's searches (--write mask)")
        if args.threshold is not None and args.write not in ("contours", "curves") and not args.overlay:
            problems.append(f"--threshold {args.threshold} has no effect with --write {args.write} without "
                            "--overlay: the probability is written whole (the threshold makes the thin contours)")
    if args.threshold is not None and not 0.0 <= args.threshold <= 1.0:  # NaN too
        problems.append(f"--threshold must be from 0 to 1, not {args.threshold}")
    if args.format is not None and output_format_error(args.write, f".{args.format}") is not None:
        allowed = [name for name in MASK_FORMATS if output_format_error(args.write, f".{name}") is None]
        problems.append(f"--format {args.format} cannot hold --write {args.write} "
                        f"({'16-bit grey' if args.write == 'probability16' else 'its values'}); "
                        f"formats that can: {', '.join(allowed)}")
    if problems:
        raise UsageError(*problems)


def _option_names(text: str) -> str:
    """A library message with its parameter names spelt as gc-batch's options."""
    for name, option in (*_TARGET_OPTIONS, ("threads", "--threads")):
        text = text.replace(name, option)
    return text


def _check_targets(settings) -> None:
    """Lets the library judge the target options and the thread count on a 6 × 6 image, so that
    bad values are refused before any work with the library's own message."""
    import numpy as np

    import gcontour

    try:
        gcontour.analyse(np.zeros((6, 6, 3), np.uint8), threads=settings.threads, **settings.targets())
        if settings.write != "mask":
            gcontour.boundaries(np.zeros((6, 6, 3), np.uint8), model=settings.model, threads=settings.threads,
                                threshold=settings.threshold)
    except (TypeError, ValueError) as e:
        raise UsageError(_option_names(str(e))) from None
