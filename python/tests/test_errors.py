# SPDX-License-Identifier: Apache-2.0
"""Bad images and bad options: each gets its documented exception, with a message that names the
value, and never a crash; the size limits are the library's, with their own ValueError subclasses."""

from __future__ import annotations

from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import gcontour

GOOD = np.random.default_rng(0).integers(0, 256, (40, 50, 3), dtype=np.uint8)

# (what, image, options, exception, words the message must contain)
BAD_CALLS = [
    # Each with the line that converts it.
    ("float pixels", GOOD.astype(np.float32), {}, TypeError,
     ["uint8", "float32", "np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8)"]),
    ("32-bit pixels", GOOD.astype(np.uint32), {}, TypeError, ["uint8 or uint16", "uint32", "image.astype(np.uint8)"]),
    ("signed 16-bit pixels", GOOD.astype(np.int16), {}, TypeError, ["uint8 or uint16", "int16"]),
    ("signed bytes", GOOD.astype(np.int8), {}, TypeError, ["int8"]),
    ("bool pixels", GOOD > 100, {}, TypeError, ["bool", "np.where(image, 255, 0).astype(np.uint8)"]),
    ("a list of ints", GOOD.tolist(), {}, TypeError, ["list", "int64"]),
    # The usual slips get a hint: a file name, file bytes, and the None of cv2.imread's failure.
    ("a file name", "photo.jpg", {}, TypeError, ["not a file name", "'photo.jpg'", "cv2.imread(path)"]),
    ("a path", Path("photo.jpg"), {}, TypeError, ["not a file name", "photo.jpg", "cv2.imread(path)"]),
    ("file bytes", b"\xff\xd8\xff\xe0", {}, TypeError, ["not bytes", "cv2.imdecode"]),
    ("None", None, {}, TypeError, ["image is None", "no image was given", "cv2.imread returns None"]),
    ("one dimension", np.zeros(300, np.uint8), {}, ValueError, ["(300,)"]),
    ("four dimensions", np.zeros((2, 40, 50, 3), np.uint8), {}, ValueError, ["(2, 40, 50, 3)"]),
    ("two channels", GOOD[..., :2], {}, ValueError, ["(40, 50, 2)"]),
    ("five channels", np.zeros((40, 50, 5), np.uint8), {}, ValueError, ["(40, 50, 5)"]),
    ("channels first", np.zeros((3, 40, 50), np.uint8), {}, ValueError, ["(3, 40, 50)"]),
    ("empty", np.zeros((0, 0, 3), np.uint8), {}, gcontour.ImageTooSmallError, ["0 x 0", "at least 6"]),
    ("5 rows", GOOD[:5], {}, gcontour.ImageTooSmallError, ["50 x 5"]),
    ("5 columns", GOOD[:, :5], {}, gcontour.ImageTooSmallError, ["5 x 40"]),
    ("grey, 5 columns", GOOD[:, :5, 0], {}, gcontour.ImageTooSmallError, ["5 x 40"]),
    ("over the pixel limit", np.broadcast_to(np.zeros(3, np.uint8), (40000, 40000, 3)), {},
     gcontour.ImageTooLargeError, ["40000 x 40000", "1431655765"]),
    ("grey, one column of 2**31 rows", np.broadcast_to(np.zeros(1, np.uint8), (2**31, 1)), {},
     gcontour.ImageTooSmallError, ["1 x 2147483648"]),
    ("side over the int range", np.broadcast_to(np.zeros(1, np.uint8), (2**31, 6)), {},
     gcontour.ImageTooLargeError, ["6 x 2147483648"]),
    ("rough target 0", GOOD, {"rough_dimension": 0}, ValueError, ["rough_dimension", "0"]),
    ("rough target over 2", GOOD, {"rough_dimension": 2.5}, ValueError, ["rough_dimension", "2.5"]),
    ("fine target negative", GOOD, {"fine_dimension": -1}, ValueError, ["fine_dimension", "-1"]),
    ("fine target NaN", GOOD, {"fine_dimension": float("nan")}, ValueError, ["fine_dimension", "nan"]),
    ("fine target infinite", GOOD, {"fine_dimension": float("inf")}, ValueError, ["fine_dimension", "inf"]),
    ("tolerance 0", GOOD, {"tolerance": 0.0}, ValueError, ["tolerance", "0"]),
    ("tolerance NaN", GOOD, {"tolerance": float("nan")}, ValueError, ["tolerance", "nan"]),
    ("tolerance below the smallest float", GOOD, {"tolerance": 1e-50}, ValueError, ["tolerance", "1e-50"]),
    ("target below the smallest float", GOOD, {"fine_dimension": -1e-300}, ValueError, ["fine_dimension", "-1e-300"]),
    # Checked as given, not as the 32-bit float they would round to (2.0000001 is 2 there).
    ("target just over 2", GOOD, {"fine_dimension": 2.0000001}, ValueError, ["fine_dimension", "got 2.0000001"]),
    ("target a fraction just over 2", GOOD, {"rough_dimension": Fraction(2 * 10**30 + 1, 10**30)}, ValueError,
     ["rough_dimension", "got 2000000000000000000000000000001/1000000000000000000000000000000"]),
    ("tolerance just below 0", GOOD, {"tolerance": -1e-46}, ValueError, ["tolerance must be positive, got -1e-46"]),
    ("threads negative", GOOD, {"threads": -2}, ValueError, ["threads", "-2"]),
    ("threads over the int range", GOOD, {"threads": 2**40}, ValueError, ["threads", str(2**40)]),
    ("threads a float", GOOD, {"threads": 1.0}, TypeError, ["threads", "1.0"]),
    ("threads a bool", GOOD, {"threads": True}, TypeError, ["threads", "True"]),
    ("target a string", GOOD, {"rough_dimension": "1.7"}, TypeError, ["rough_dimension", "'1.7'"]),
    ("tolerance None", GOOD, {"tolerance": None}, TypeError, ["tolerance", "None"]),
    ("unknown channel order", GOOD, {"channel_order": "bgra"}, ValueError, ["channel_order", "'bgra'"]),
    ("channel order not a string", GOOD, {"channel_order": 3}, TypeError, ["channel_order", "3"]),
    ("soft not a bool", GOOD, {"soft": "yes"}, TypeError, ["soft", "'yes'"]),
]


@pytest.mark.parametrize("what, image, options, error, words", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_call_raises(what, image, options, error, words):
    call = gcontour.analyse if "soft" in options else gcontour.detect
    with pytest.raises(error) as raised:
        call(image, **options)
    assert type(raised.value) is error, f"{type(raised.value).__name__}: {raised.value}"
    for word in words:
        assert word in str(raised.value), str(raised.value)


def test_size_errors_are_value_errors_with_the_library_messages():
    assert issubclass(gcontour.ImageTooSmallError, ValueError)
    assert issubclass(gcontour.ImageTooLargeError, ValueError)
    with pytest.raises(gcontour.ImageTooSmallError, match="image of 6 x 5 pixels is too small"):
        gcontour.check_size(5, 6)
    with pytest.raises(gcontour.ImageTooLargeError, match="at most 1431655765 pixels"):
        gcontour.check_size(40000, 40000)
    gcontour.check_size(6, 6)
    assert gcontour.too_large_message(3, 500_000_000) == "image of 500000000 x 3 pixels is too large: at most " \
        "1431655765 pixels are supported"
    assert gcontour.too_small_message(5, 6) == "image of 6 x 5 pixels is too small: width and height must be " \
        "at least 6 pixels"
    side = gcontour.MAXIMUM_PIXELS // 3
    assert not gcontour.image_too_large(3, side) and gcontour.image_too_large(3, side + 1)
    assert gcontour.image_too_small(5, 100) and not gcontour.image_too_small(6, 6)


def test_usable_after_errors():
    """Failed calls leave nothing behind that changes later results."""
    expected = gcontour.detect(GOOD)
    for _, image, options, _, _ in BAD_CALLS:
        try:
            gcontour.analyse(image, **options)
        except (TypeError, ValueError):
            pass
    assert np.array_equal(gcontour.detect(GOOD), expected)
