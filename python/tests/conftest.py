# SPDX-License-Identifier: Apache-2.0
"""Shared helpers of the gcontour tests: the conformance cases (images beside expected.json, photos
from Debian's opencv-doc), the gc command ($GC_EXE, else build/gc in the repository) and
synthetic photos."""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
CONFORMANCE = Path(os.environ.get("GC_CONFORMANCE", REPO.parent / "shared" / "conformance"))
PHOTOS = Path("/usr/share/doc/opencv-doc/examples/data")


def conformance_cases():
    """expected.json's cases, each with the path of its image (None when the image is missing)."""
    expected = CONFORMANCE / "expected.json"
    if not expected.exists():
        return []
    cases = []
    for case in json.loads(expected.read_text()):
        for folder in (CONFORMANCE / "images", PHOTOS):
            if (folder / case["image"]).exists():
                case = dict(case, path=folder / case["image"])
                break
        else:
            case = dict(case, path=None)
        cases.append(case)
    return cases


def sha256(array: np.ndarray) -> str:
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def gc_command():
    exe = os.environ.get("GC_EXE") or str(REPO / "build" / "gc")
    return exe if os.access(exe, os.X_OK) else None


def gc_mask(cv2, image_path: Path, workdir: Path) -> np.ndarray:
    """The GC.bmp that the gc command writes for a file, as an array."""
    workdir.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([gc_command(), str(image_path)], cwd=workdir, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return cv2.imread(str(workdir / "GC.bmp"), cv2.IMREAD_UNCHANGED)


def synthetic_photo(seed: int, rows: int, cols: int) -> np.ndarray:
    """A BGR image with the features photos have: smooth shading, edges of several strengths
    and noise. Made with NumPy alone, the same on every machine."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    image = np.empty((rows, cols, 3))
    for c in range(3):
        image[..., c] = 60 + 40 * np.sin(x / rng.uniform(7, 40) + c) + 30 * np.cos(y / rng.uniform(5, 30))
    for _ in range(8):
        cy, cx = rng.uniform(0, rows), rng.uniform(0, cols)
        radius = rng.uniform(3, max(4, min(rows, cols) / 3))
        inside = (y - cy) ** 2 + (x - cx) ** 2 < radius**2
        image[inside] += rng.uniform(-90, 90, 3)
    image += rng.normal(0, 4, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


@pytest.fixture(scope="session")
def photos():
    """A few synthetic photos of different sizes, shapes and contents."""
    sizes = [(120, 160), (97, 61), (240, 320), (33, 200), (200, 7), (6, 6)]
    return [synthetic_photo(seed, rows, cols) for seed, (rows, cols) in enumerate(sizes)]


def mask_run(args):
    """The arguments of a run of python -m gcontour or gc-batch made for gc's mask, the tools'
    output before the thin contours became their default: --write mask added, unless an option
    chooses what is written (--write, a boundary option) or the run only prints (--help)."""
    words = [str(a) for a in args]
    choosing = ("--write", "--model", "--threshold", "--polarity", "--help", "-h", "--version")
    if any(w == c or w.startswith(c + "=") for w in words for c in choosing):
        return list(args)
    return [*args, "--write", "mask"]
