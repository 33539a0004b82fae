# SPDX-License-Identifier: Apache-2.0
"""gc-batch on images whose threshold searches do not converge (a flat image, a dark square on
white): each is done as any other, its log record says which search did not converge, a warning in
gc's words names it, and the summary counts such images; and gc-batch --version."""

from __future__ import annotations

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo
from test_batch import read_log, run_batch, write_png

cv2 = pytest.importorskip("cv2")


def _square() -> np.ndarray:
    image = np.full((60, 80, 3), 255, np.uint8)
    cv2.rectangle(image, (30, 20), (49, 39), (30, 30, 30), -1)
    return image


# (file, image, whether the rough and the fine search converge with a fine target of 1.4)
IMAGES = [
    ("flat.png", np.full((50, 70, 3), 128, np.uint8), False, False),
    ("square.png", _square(), False, True),
    ("photo.png", synthetic_photo(3, 90, 120), True, True),
]


def test_unconverged_searches_are_logged_warned_and_counted(tmp_path):
    src = tmp_path / "in"
    for name, image, _, _ in IMAGES:
        write_png(src / name, image)
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    done = run_batch(src, "-o", out, "--log", log, "--fine-dimension", "1.4")
    assert done.returncode == 0, done.stderr
    lines = read_log(log)
    warnings = [line for line in done.stderr.splitlines() if line.startswith("gc-batch: warning: ")]
    for name, image, rough, fine in IMAGES:
        line = lines[name]
        result = gcontour.analyse(image, fine_dimension=1.4)
        assert (result.rough.converged, result.fine.converged) == (rough, fine), name
        assert (line["status"], line["rough_converged"], line["fine_converged"]) == ("ok", rough, fine), line
        assert (out / name).with_suffix(".mask.bmp").exists()
        for stage, target, converged in (("rough", "1.7", rough), ("fine", "1.4", fine)):
            said = [w for w in warnings if f"{name}: the {stage} search did not converge: " in w]
            assert len(said) == (0 if converged else 1), (name, stage, warnings)
            if said:
                assert f", target {target} (tolerance 0.15); the mask has " in said[0]
    assert len(warnings) == 3
    assert "3 inputs: 3 done, 0 skipped, 0 failed" in done.stdout
    assert done.stdout.rstrip().endswith("; 2 done with a search that did not converge (the warnings above)")
    # Records of inputs that ran no search carry the keys, empty.
    again = run_batch(src, "-o", out, "--log", log)
    assert again.returncode == 0 and "did not converge" not in again.stdout + again.stderr
    assert all(line["rough_converged"] is None for line in read_log(log).values())


def test_version():
    done = run_batch("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"gc-batch {gcontour.__version__}\n", "")
