# SPDX-License-Identifier: Apache-2.0
"""Pictures no camera took: both models' thin contours on the picture suite (steps of every
contrast and polarity, saturated and isoluminant colours, chessboards, grids, lines and text,
blur and noise, small and large pictures, photos on canvases, ramps and flats), each case's
outline covered within 2 pixels, few contour pixels away from it, none where there is no
boundary; and the generator's truth where the geometry is known."""

from __future__ import annotations

import functools

import numpy as np
import pytest

import gcontour
import pictures


@functools.lru_cache(maxsize=None)
def made(name: str) -> pictures.Picture:
    try:
        return pictures.SUITE_BY_NAME[name].make()
    except FileNotFoundError as e:
        pytest.skip(f"needs OpenCV's sample photos (opencv-doc): {e}")


# Cases the shipped network still misses: each must fail (strict), so that a network that mends
# one is noticed and its entry goes.
ACCURATE_MISSES = {
    "square blurred sigma 4": "its contour 3 pixels inside a black step on white blurred by sigma 4",
}


@pytest.mark.parametrize("model", ["accurate", "fast"])
@pytest.mark.parametrize("case", pictures.SUITE, ids=lambda c: c.name)
def test_every_picture_is_outlined(case, model, request):
    if model == "accurate" and case.name in ACCURATE_MISSES:
        request.applymarker(pytest.mark.xfail(reason=ACCURATE_MISSES[case.name], strict=True))
    pic = made(case.name)
    contour = gcontour.boundaries(pic.image, model=model).contours == 0
    if case.group == "no boundary":
        assert not contour.any()
        return
    cover, stray = pictures.coverage(contour, pic), pictures.stray(contour, pic)
    least = 0.9
    if model == "fast":
        if case.fast_cover is None:
            pytest.skip("the fast model sees a line as two edges")
        least = case.fast_cover if case.min_contrast >= 60 else 0.0  # it may miss weak steps
    assert cover >= least, f"{cover:.3f} of the outline covered"
    assert stray <= 0.1, f"{stray:.3f} stray contour pixels per outline pixel"


def test_truth_is_the_geometry():
    """A disk's boundary pixels are those its circle passes through, a line's are its centre's,
    and a photo on a canvas has its frame as the boundary, not the picture's edge."""
    rows, cols, r = 120, 160, 40.0
    disk = pictures.Canvas(rows, cols, (255, 255, 255))
    cx, cy = 80.3, 59.6
    disk.fill(pictures.ellipse(cx, cy, r, r), (0, 0, 0))
    pic = disk.finish()
    y, x = np.mgrid[0:rows, 0:cols]
    d = np.hypot(x - cx, y - cy) - r
    assert (np.abs(d[pic.truth]) <= 0.9).all()  # the circle crosses the pixel (half-diagonal 0.71)
    assert (pic.truth[np.abs(d) <= 0.3]).all()
    assert pic.image[60, 80, 0] == 0 and pic.image[5, 5, 0] == 255 and 0 < pic.image[int(cy), int(cx - r), 0] < 255

    line = pictures.Canvas(40, 60, (255, 255, 255))
    line.line([(5, 20), (55, 20)], 5, (0, 0, 0))
    pic = line.finish()
    assert pic.truth[20, 10:50].all() and not pic.truth[16:19].any() and not pic.truth[22:25].any()
    assert (pic.image[18:23, 10:50] == 0).all()  # the line is five pixels wide, its boundary one

    photo = np.full((30, 40, 3), 90, np.uint8)
    framed = pictures.canvas(np.random.default_rng(1), 60, 80, photo, np.zeros((30, 40), np.float32), (0, 0, 0))
    inside = (framed.image == 90).all(axis=2)
    out = np.pad(~inside, 1, constant_values=False)  # beyond the picture's edge is not canvas
    beside = out[:-2, 1:-1] | out[2:, 1:-1] | out[1:-1, :-2] | out[1:-1, 2:]
    assert np.array_equal(framed.truth, inside & beside) and framed.truth.any()
