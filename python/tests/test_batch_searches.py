# SPDX-License-Identifier: Apache-2.0
"""gc-batch on images whose threshold searches do not converge (a flat image, a dark square on
white): each is done as any other and its log record says which search did not converge; only a
degenerate mask (the flat image's, mostly contour) is warned about, in python -m gcontour's words,
and counted in the summary; and gc-batch --version."""

from __future__ import annotations

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo
from gcontour._notes import mask_warning
from test_batch import read_log, run_batch, write_png

cv2 = pytest.importorskip("cv2")


def _square() -> np.ndarray:
    image = np.full((60, 80, 3), 255, np.uint8)
    cv2.rectangle(image, (30, 20), (49, 39), (30, 30, 30), -1)
    return image


# (file, image, whether the rough and the fine search converge with a fine target of 1.4): only
# the flat image's mask is degenerate; the square's is sound though its rough search ends outside
# its tolerance.
IMAGES = [
    ("flat.png", np.full((50, 70, 3), 128, np.uint8), False, False),
    ("square.png", _square(), False, True),
    ("photo.png", synthetic_photo(3, 90, 120), True, True),
]


def test_searches_are_logged_and_only_a_degenerate_mask_is_warned_about(tmp_path):
    src = tmp_path / "in"
    for name, image, _, _ in IMAGES:
        write_png(src / name, image)
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    done = run_batch(src, "-o", out, "--log", log, "--fine-dimension", "1.4")
    assert done.returncode == 0, done.stderr
    lines = read_log(log)
    warnings = [line for line in done.stderr.splitlines() if line.startswith("gc-batch: warning: ")]
    expected = []
    for name, image, rough, fine in IMAGES:
        line = lines[name]
        result = gcontour.analyse(image, fine_dimension=1.4)
        assert (result.rough.converged, result.fine.converged) == (rough, fine), name
        assert (line["status"], line["rough_converged"], line["fine_converged"]) == ("ok", rough, fine), line
        assert line["contour_pixels"] == result.contour_pixels, line
        assert (out / name).with_suffix(".mask.bmp").exists()
        if mask_warning(result) is not None:
            expected.append(f"gc-batch: warning: {src / name}: {mask_warning(result)}")
    assert warnings == expected and len(expected) == 1 and "flat.png: the mask is 9" in expected[0], warnings
    assert "3 inputs: 3 done, 0 skipped, 0 failed" in done.stdout
    assert done.stdout.rstrip().endswith("; 1 with a mask of mostly or no contour (the warnings above)")
    # Records of inputs that ran no search (skipped: done by the same options) carry the keys, empty.
    again = run_batch(src, "-o", out, "--log", log, "--fine-dimension", "1.4")
    assert again.returncode == 0 and "3 skipped" in again.stdout and "warning" not in again.stdout + again.stderr
    assert all(line["rough_converged"] is None and line["contour_pixels"] is None for line in read_log(log).values())


def test_version():
    done = run_batch("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"gc-batch {gcontour.__version__}\n", "")
