# SPDX-License-Identifier: Apache-2.0
"""docs/images/curves.jpg: OpenCV's fruits photo, dimmed, with gcontour.curves drawn over it, each
curve in its own colour (anti-aliased, at the points' sub-pixel positions), and its junctions and
ends as dots.

    .venv/bin/python bench/curves_figure.py [--out docs/images/curves.jpg]
"""

import argparse

import cv2
import numpy as np

import gcontour

FRUITS = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default="docs/images/curves.jpg")
    args = parser.parse_args()
    photo = cv2.imread(FRUITS)
    traced = gcontour.curves(photo)
    scale = 2  # drawn at twice the size, so that the sub-pixel positions show
    canvas = cv2.resize((photo * 0.45).astype(np.uint8), None, fx=scale, fy=scale, interpolation=cv2.INTER_CUBIC)
    rng = np.random.default_rng(3)
    for i, points in enumerate(traced):
        hue = int(rng.integers(0, 180))
        colour = cv2.cvtColor(np.uint8([[[hue, 230, 255]]]), cv2.COLOR_HSV2BGR)[0, 0].tolist()
        fixed = np.round(((points + 0.5) * scale - 0.5) * 16).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(canvas, [fixed], bool(traced.closed[i]), colour, 2, cv2.LINE_AA, shift=4)
    for (x, y), degree in zip(traced.nodes, traced.node_degree):
        centre = (int(round(((x + 0.5) * scale - 0.5) * 16)), int(round(((y + 0.5) * scale - 0.5) * 16)))
        cv2.circle(canvas, centre, 4 * 16, (255, 255, 255) if degree >= 3 else (160, 160, 160), -1, cv2.LINE_AA, shift=4)
    cv2.imwrite(args.out, canvas, [cv2.IMWRITE_JPEG_QUALITY, 88])
    print(f"{args.out}: {len(traced)} curves, {len(traced.points)} points, {len(traced.nodes)} nodes")


if __name__ == "__main__":
    main()
