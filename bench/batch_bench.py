#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Throughput of gc-batch against an OpenCV batch with the same parallelism.

Both batches are separate processes over the same folder of JPEG photos, timed from start to
exit: decode, then gc's detection (gc-batch) or grey + 5 x 5 Gaussian blur + Canny(50, 150) (the
OpenCV batch), then the mask written in the same format through a temporary file and a rename.
Both run --jobs images at once with one core each. Two sets of photos are made in a temporary
folder from OpenCV's sample photos (crops, flips and resizes): (a) 200 of 480 x 320 and (b) 24 of
4000 x 3000. The runs alternate; the medians of the repetitions and their ratio are printed, then
the median time of each step on one core (decode, gc's detection, the Canny pipeline, encoding
the mask), measured in this process, which tells where the difference comes from.

    python bench/batch_bench.py                 # both sets, 3 repetitions, --jobs = cores
    python bench/batch_bench.py --sets a --repeat 5 --jobs 2 --format png
    python bench/batch_bench.py --keep /tmp/sets   # keep (and reuse) the generated photos

Run it with the Python of the environment gcontour is installed in."""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SAMPLES = Path("/usr/share/doc/opencv-doc/examples/data")
PHOTOS = ("fruits.jpg", "baboon.jpg", "building.jpg", "home.jpg", "messi5.jpg", "orange.jpg", "apple.jpg",
          "butterfly.jpg", "HappyFish.jpg", "aero1.jpg", "starry_night.jpg", "board.jpg",
          "pic1.png", "graf1.png", "left01.jpg")
SETS = {"a": (200, 480, 320), "b": (24, 4000, 3000)}


def make_set(folder: Path, count: int, width: int, height: int) -> None:
    """`count` JPEG photos of width x height: crops of 60 to 100 % of a sample photo (at its aspect
    ratio where it can), some flipped, resized to the size."""
    import cv2
    import numpy as np

    sources = [im for im in (cv2.imread(str(SAMPLES / name)) for name in PHOTOS) if im is not None]
    if not sources:
        sys.exit(f"no sample photos in {SAMPLES} (Debian's opencv-doc)")
    rng = np.random.default_rng(count * 7919 + width)
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        photo = sources[i % len(sources)]
        h, w = photo.shape[:2]
        scale = rng.uniform(0.6, 1.0)
        ch = max(8, int(h * scale))
        cw = min(w, max(8, int(ch * width / height)))
        y, x = int(rng.integers(0, h - ch + 1)), int(rng.integers(0, w - cw + 1))
        view = photo[y : y + ch, x : x + cw]
        if i % 2:
            view = view[:, ::-1]
        if i % 3 == 2:
            view = view[::-1]
        resized = cv2.resize(np.ascontiguousarray(view), (width, height),
                             interpolation=cv2.INTER_AREA if width < cw else cv2.INTER_CUBIC)
        cv2.imwrite(str(folder / f"{i:04d}.jpg"), resized, [cv2.IMWRITE_JPEG_QUALITY, 90])


def canny_batch(source: str, outdir: str, jobs: int, mask_format: str) -> None:
    """The OpenCV batch: every JPEG in `source` to OUTDIR/<name>.<format>, `jobs` at once, OpenCV
    itself on one thread per image."""
    import cv2

    cv2.setNumThreads(1)
    os.makedirs(outdir, exist_ok=True)

    def one(name: str) -> None:
        image = cv2.imread(os.path.join(source, name), cv2.IMREAD_COLOR)
        grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        edges = cv2.Canny(cv2.GaussianBlur(grey, (5, 5), 0), 50, 150)
        ok, encoded = cv2.imencode("." + mask_format, edges)
        path = os.path.join(outdir, os.path.splitext(name)[0] + "." + mask_format)
        temporary = os.path.join(outdir, f".{os.path.basename(path)}.tmp")
        with open(temporary, "wb") as f:
            f.write(encoded.tobytes())
        os.replace(temporary, path)

    names = sorted(n for n in os.listdir(source) if n.endswith(".jpg"))
    with cf.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, names))


def stage_medians(source: Path, count: int) -> str:
    """Median milliseconds of each step for one image on one core, measured in this process on
    `count` of the photos, the two detectors alternating: where the batches' time goes."""
    import cv2
    import gcontour

    cv2.setNumThreads(1)
    steps = {"decode": [], "gc detect": [], "Canny": [], "encode mask": []}
    for path in sorted(source.glob("*.jpg"))[:count]:
        t0 = time.perf_counter()
        image = cv2.imread(str(path), cv2.IMREAD_COLOR)
        t1 = time.perf_counter()
        mask = gcontour.detect(image, threads=1)
        t2 = time.perf_counter()
        cv2.Canny(cv2.GaussianBlur(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), (5, 5), 0), 50, 150)
        t3 = time.perf_counter()
        cv2.imencode(".bmp", mask)
        t4 = time.perf_counter()
        for key, seconds in zip(steps, (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
            steps[key].append(seconds * 1000.0)
    return ", ".join(f"{key} {statistics.median(ms):.1f}" for key, ms in steps.items())


def timed(command, outdir: Path) -> float:
    shutil.rmtree(outdir, ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed ({done.returncode}):\n{done.stderr}")
    return seconds


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sets", default="ab", help="which sets: a (200 x 480x320), b (24 x 4000x3000)")
    p.add_argument("--repeat", type=int, default=3, help="runs of each batch per set (median)")
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="images at once")
    p.add_argument("--format", choices=("bmp", "png"), default="bmp")
    p.add_argument("--keep", metavar="DIR", help="make the sets in DIR and keep them")
    p.add_argument("--canny-batch", nargs=2, metavar=("SRC", "OUT"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.canny_batch:
        canny_batch(*args.canny_batch, args.jobs, args.format)
        return

    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="gc-batch-bench."))
    try:
        print(f"{args.jobs} images at once, one core each; {args.format} masks; median of {args.repeat} "
              f"alternating runs; whole commands timed")
        print(f"{'set':<22}{'gc-batch img/s':>16}{'OpenCV img/s':>15}{'ratio':>8}")
        steps = []
        for key in args.sets:
            count, width, height = SETS[key]
            source = work / f"{key}-{width}x{height}"
            if len(list(source.glob("*.jpg"))) != count:
                make_set(source, count, width, height)
            out = work / "out"
            ours = [sys.executable, "-m", "gcontour.batch", str(source), "-o", str(out), "--jobs", str(args.jobs),
                    "--threads", "1", "--format", args.format]
            theirs = [sys.executable, __file__, "--canny-batch", str(source), str(out), "--jobs", str(args.jobs),
                      "--format", args.format]
            timed(ours, out), timed(theirs, out)  # warm the page cache and the imports
            gc_times, cv_times = [], []
            for _ in range(args.repeat):
                gc_times.append(timed(ours, out))
                cv_times.append(timed(theirs, out))
            gc_rate = count / statistics.median(gc_times)
            cv_rate = count / statistics.median(cv_times)
            label = f"({key}) {count} x {width}x{height}"
            print(f"{label:<22}{gc_rate:>16.1f}{cv_rate:>15.1f}{gc_rate / cv_rate:>8.2f}", flush=True)
            steps.append(f"({key}) {stage_medians(source, 40 if width * height < 10**6 else 6)}")
            shutil.rmtree(out, ignore_errors=True)
        print("median ms per image on one core:")
        for line in steps:
            print("  " + line)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
