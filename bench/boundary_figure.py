#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The README's picture: a photo, gc's mask, the thin contours of gcontour.boundaries' two models
and OpenCV's Canny edges (grey, Gaussian blur of sigma 2, thresholds 40 and 100), side by side with
labels; then the same for the photo in grey and darkened (bench/bsds_bench.py's --degrade), the
photo letterboxed on black, and pictures no camera took: a chessboard, OpenCV's logo and its
drawing pic1.png (from Debian's opencv-doc), a row each; written as a JPEG.

    python bench/boundary_figure.py [PHOTO] [-o docs/images/boundaries.jpg] [--width 300]
"""

import argparse
import os
import sys

import cv2
import numpy as np

import gcontour

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
import pictures  # noqa: E402
from bsds_bench import degraded  # noqa: E402

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def panels(photo):
    mask = gcontour.detect(photo)
    full = np.full(photo.shape[:2], 255, np.uint8)
    top = gcontour.MASK_MARGIN // 2
    full[top:top + mask.shape[0], top:top + mask.shape[1]] = mask
    accurate = gcontour.boundaries(photo, model="accurate").contours
    fast = gcontour.boundaries(photo, model="fast").contours
    grey = cv2.GaussianBlur(cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY), (0, 0), 2.0)
    canny = 255 - cv2.Canny(grey, 40, 100)
    return [("photo", photo), ("gc mask", full), ("boundaries accurate", accurate),
            ("boundaries fast", fast), ("Canny", canny)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("photo", nargs="?", default="/usr/share/doc/opencv-doc/examples/data/fruits.jpg")
    parser.add_argument("-o", "--output", default=os.path.join(HERE, "docs", "images", "boundaries.jpg"))
    parser.add_argument("--width", type=int, default=300, help="width of each panel")
    args = parser.parse_args()
    photo = cv2.imread(args.photo, cv2.IMREAD_COLOR)
    h, w = photo.shape[:2]
    letterbox = np.zeros((h, w * 16 // 9 if w < h * 16 // 9 else w, 3), np.uint8)
    letterbox[:, (letterbox.shape[1] - w) // 2:][:, :w] = photo
    samples = os.path.dirname(args.photo)
    sources = [(kind, degraded(photo, kind)) for kind in ("colour", "grey", "dark")]
    sources += [("letterboxed", letterbox), ("chessboard", pictures.SUITE_BY_NAME["turned chessboard"].make().image)]
    for name in ("opencv-logo.png", "pic1.png"):
        image = cv2.imread(os.path.join(samples, name), cv2.IMREAD_COLOR)
        if image is not None:
            sources.append((name, image))
    rows = []
    for kind, source in sources:
        height = round(source.shape[0] * args.width / source.shape[1])
        row = []
        for label, image in panels(source):
            if image.ndim == 2:
                image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
            # Area averaging keeps one-pixel lines visible as grey where nearest-neighbour drops them.
            small = cv2.resize(image, (args.width, height), interpolation=cv2.INTER_AREA)
            band = np.full((28, args.width, 3), 255, np.uint8)
            text = label if label != "photo" else kind if kind.endswith(".png") or kind == "chessboard" \
                else f"photo ({kind})"
            cv2.putText(band, text, (8, 20), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (0, 0, 0), 1, cv2.LINE_AA)
            row.append(np.vstack([band, small]))
            row.append(np.full((height + 28, 6, 3), 255, np.uint8))
        rows.append(np.hstack(row[:-1]))
        rows.append(np.full((6, rows[-1].shape[1], 3), 255, np.uint8))
    figure = np.vstack(rows[:-1])
    ok, data = cv2.imencode(".jpg", figure, [cv2.IMWRITE_JPEG_QUALITY, 85])
    with open(args.output, "wb") as out:
        out.write(data.tobytes())
    print(f"{args.output}: {figure.shape[1]} x {figure.shape[0]}, {len(data) // 1024} KB")


if __name__ == "__main__":
    main()
