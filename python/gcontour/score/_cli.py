# SPDX-License-Identifier: Apache-2.0
"""The command line: python -m gcontour.score PRED_DIR GT_DIR."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import asdict
from typing import Dict, List, Optional, Sequence, Tuple

from .._files import printable
from ._base import MAX_THRESHOLDS, MAX_TOLERANCE, TOLERANCE, ScoreError, _compiled, _tolerance_words
from ._driver import _cores, pair_files, score_files
from ._summary import Counts, _f, _ratio


class _Progress:
    """A one-line progress bar on a terminal: images done and the time left."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.perf_counter()
        self.width = 0

        self.done = self.total = 0
        self.inside: Dict[str, Tuple[int, int]] = {}

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        self._draw()

    def detail(self, image: str, done: int, total: int) -> None:
        """Thresholds done of an image whose matching is long (shown until it is finished)."""
        if done >= total:
            self.inside.pop(image, None)
        else:
            self.inside[image] = (done, total)
        self._draw()

    def _draw(self) -> None:
        done, total = self.done, self.total
        elapsed = time.perf_counter() - self.start
        left = int(round(elapsed / done * (total - done))) if done else 0
        filled = 30 * done // max(total, 1)
        text = f"scoring [{'#' * filled}{'.' * (30 - filled)}] {done}/{total} images"
        text += f", {left // 60}:{left % 60:02d} left" if done else ""
        for image, (at, of) in list(self.inside.items())[:2]:
            text += f"; {printable(image)}: {at}/{of} thresholds"
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def close(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m gcontour.score",
        description="Scores boundary maps against people's outlines as the boundary benchmark\n"
        "(BSDS500) does: ODS, OIS and AP of the precision and recall of boundary pixels\n"
        "matched one to one within a tolerance. Soft maps are first thinned across their\n"
        "ridges by non-maximum suppression. Exit status 2 for bad arguments or data.",
        epilog="examples (/path/to/bsds500: where the data set is unpacked):\n"
        "  python -m gcontour.score results/ /path/to/bsds500/groundTruth/val/\n"
        "  gc-batch photos/ -o prob/ --write probability16 && python -m gcontour.score prob/ /path/to/bsds500/groundTruth/val/\n"
        "  gc-batch photos/ -o masks/ --format png && python -m gcontour.score masks/ /path/to/bsds500/groundTruth/val/ --mask\n"
        "  python -m gcontour.score contours/ /path/to/bsds500/groundTruth/val/ --dark   (--write contours: 0 = contour;\n"
        "  maps named <id>.contours.<ext> or <id>.mask.<ext> are read so without --dark)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("pred_dir", metavar="PRED_DIR",
                        help="boundary maps <id>.<ext> or <id>.<kind>.<ext> (kind: mask, contours, probability, "
                        "boundaries; ext: .png, .bmp, .tif, .tiff, .webp, .pgm, .pnm, .ppm: 8- or 16-bit grey; "
                        ".npy: float in [0, 1]), larger = more boundary; a map with only 0 and one other value "
                        "is binary")
    parser.add_argument("gt_dir", metavar="GT_DIR",
                        help="ground truth: <id>.mat (the data set's), <id>.png (nonzero = boundary) "
                        "or a folder <id>/ of PNGs, one per annotator")
    parser.add_argument("--dark", action="store_true",
                        help="maps where 0 = boundary (gc's masks, --write contours): each level v is read as max - v")
    parser.add_argument("--mask", action="store_true",
                        help="the maps are gc's masks, 5 pixels narrower and lower than the photo: each is placed "
                        "in the photo's frame (mask pixel (r, c) at (r + 2, c + 2), background around it); "
                        "implies --dark")
    parser.add_argument("--no-nms", dest="nms", action="store_false",
                        help="score soft maps as they are, without the non-maximum suppression along the normal "
                        "that thins their ridges first (binary and thin maps are never suppressed)")
    parser.add_argument("--thresholds", type=int, default=99, metavar="N",
                        help=f"thresholds k / (N + 1), k = 1..N, for soft maps; N from 1 to {MAX_THRESHOLDS} "
                        "(default: 99)")
    parser.add_argument("--tolerance", type=float, default=TOLERANCE, metavar="D",
                        help="matching distance as a fraction of the image diagonal, not pixels: above 0, at "
                        f"most {MAX_TOLERANCE} (default: {TOLERANCE}, 4.3 pixels at 481 x 321)")
    parser.add_argument("--no-thin", dest="thinning", action="store_false",
                        help="score the thresholded maps as they are, without thinning them")
    parser.add_argument("--jobs", type=int, default=0, metavar="N",
                        help="processes scoring images at once; 0 (or more than the cores): one per core "
                        "(default: 0)")
    parser.add_argument("--json", metavar="PATH",
                        help="also write the figures, the curve and each image's best F as JSON "
                        "('-': standard output); never one of the files scored")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_compiled().version()}")
    return parser


def _json_clash(path: str, pairs: List[Tuple[str, str, str]]) -> Optional[str]:
    """The input that writing ``path`` would replace (the same name, or the same file through a
    link), or None."""
    target = os.path.realpath(path)
    try:
        status = os.stat(path)
    except OSError:
        status = None
    inputs: List[str] = []
    for _, prediction, truth in pairs:
        inputs.append(prediction)
        if os.path.isdir(truth):
            inputs.extend(os.path.join(truth, n) for n in sorted(os.listdir(truth)))
        else:
            inputs.append(truth)
    for name in inputs:
        if os.path.realpath(name) == target:
            return name
        if status is not None:
            try:
                if os.path.samestat(status, os.stat(name)):
                    return name
            except OSError:
                pass
    return None


def _suppression_words(per_image: Dict[str, Counts], enabled: bool) -> str:
    total = len(per_image)
    suppressed = sum(1 for c in per_image.values() if c.suppressed)
    if not enabled:
        return "suppression: off (--no-nms): soft maps scored as they are"
    if suppressed == total:
        return (f"suppression: the {total} maps are soft: each thinned by non-maximum suppression along its "
                "normals before the thresholds (--no-nms: as they are)")
    if suppressed == 0:
        return f"suppression: none: the {total} maps are binary or already thin"
    return (f"suppression: {suppressed} soft maps thinned by non-maximum suppression along their normals "
            f"before the thresholds; {total - suppressed} binary or thin maps as they are")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    program = parser.prog
    if not 1 <= args.thresholds <= MAX_THRESHOLDS:
        parser.error(f"--thresholds must be from 1 to {MAX_THRESHOLDS}, not {args.thresholds}")
    if not args.tolerance > 0:
        parser.error(f"--tolerance must be positive, not {args.tolerance!r}")
    if args.tolerance > MAX_TOLERANCE:
        parser.error("--" + _tolerance_words(args.tolerance).removeprefix("the "))
    if args.jobs < 0:
        parser.error(f"--jobs must be 0 or more, not {args.jobs}")
    dark = args.dark or args.mask
    cores = _cores()
    if args.jobs > cores:
        print(f"{program}: note: --jobs {args.jobs}: at most one process per core, {cores} used", file=sys.stderr)
    start = time.perf_counter()
    notes: List[str] = []
    try:
        pairs = pair_files(args.pred_dir, args.gt_dir, notes)
        if args.json and args.json != "-":
            clash = _json_clash(args.json, pairs)
            if clash:
                parser.error(f"--json {printable(args.json)} would replace {printable(clash)}, one of the files scored")
            folder = os.path.dirname(os.path.abspath(args.json))
            if os.path.isdir(args.json) or not os.path.isdir(folder):
                parser.error(f"--json {printable(args.json)}: " + ("a folder" if os.path.isdir(args.json) else "no such folder"))
        for note in notes:
            print(f"{program}: note: {printable(note)}", file=sys.stderr)
        notes = []
        bar = _Progress(sys.stderr) if sys.stderr.isatty() else None
        try:
            summary, per_image = score_files(args.pred_dir, args.gt_dir, args.thresholds, dark=dark,
                                             thinning=args.thinning, tolerance=args.tolerance,
                                             jobs=args.jobs, suppression=None if args.nms else False,
                                             mask=args.mask, progress=bar, pairs=pairs, notes=notes,
                                             detail=bar.detail if bar else None)
        finally:
            if bar:
                bar.close()
        for note in notes:
            print(f"{program}: note: {printable(note)}", file=sys.stderr)
    except ScoreError as error:
        print(f"{program}: error: {printable(str(error))}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"{program}: error: out of memory (fewer --jobs, or smaller maps)", file=sys.stderr)
        return 1
    seconds = time.perf_counter() - start
    out = sys.stderr if args.json == "-" else sys.stdout
    print(_suppression_words(per_image, args.nms), file=out)
    print(summary.table(), file=out)
    print(f"time: {seconds:.1f} s (wall, reading and scoring)", file=out)
    if args.json:
        best = {}
        for image, counts in per_image.items():
            f = _f(_ratio(counts.cnt_p, counts.sum_p), _ratio(counts.cnt_r, counts.sum_r))
            best[image] = float(f.max())
        report = asdict(summary)
        if summary.binary:
            report["ods_threshold"] = None  # a binary map's counts are the same at every threshold
        if math.isnan(summary.ap):
            report["ap"] = None  # JSON has no NaN
        report["image_best_f"] = best
        report["suppressed_images"] = sum(1 for c in per_image.values() if c.suppressed)
        report["seconds"] = round(seconds, 3)
        text = json.dumps(report, indent=1, allow_nan=False)
        if args.json == "-":
            print(text)
        else:
            try:
                with open(args.json, "w") as handle:
                    handle.write(text + "\n")
            except OSError as error:
                print(f"{program}: error: {printable(args.json)}: {error.strerror}", file=sys.stderr)
                return 2
    return 0




