# SPDX-License-Identifier: Apache-2.0
"""gcontour.detect and analyse give gc's masks: on the conformance cases (hashes and both searches'
traces), against the gc command on generated files, and for every input layout the package takes
(views used in place, views and channel orders that are copied, grey, alpha, foreign arrays)."""

from __future__ import annotations

import numpy as np
import pytest

import gcontour
from conftest import conformance_cases, gc_command, gc_mask, sha256, synthetic_photo

cv2 = pytest.importorskip("cv2")

CASES = conformance_cases()


@pytest.mark.skipif(not CASES, reason="no conformance cases beside the repository")
@pytest.mark.parametrize("case", CASES, ids=[c["image"] for c in CASES])
def test_conformance_case(case):
    if case["path"] is None:
        pytest.skip(f"{case['image']} not found (apt-get install opencv-doc)")
    image = cv2.imread(str(case["path"]), cv2.IMREAD_COLOR)
    result = gcontour.analyse(image)
    assert result.mask.shape == (case["height"] - 5, case["width"] - 5)
    assert [[m.rank, m.boxes8, m.boxes4] for m in result.rough.trace] == case["rough"]
    assert [[m.rank, m.boxes8, m.boxes4] for m in result.fine.trace] == case["fine"]
    assert result.contour_pixels == case["contour_pixels"]
    assert sha256(result.mask) == case["mask_sha256"]
    assert np.array_equal(gcontour.detect(image), result.mask)


@pytest.mark.skipif(gc_command() is None, reason="no gc executable ($GC_EXE or build/gc)")
def test_same_mask_as_gc_command(photos, tmp_path):
    """PNG files (lossless) of colour, grey and alpha images: detect on the pixels equals the
    GC.bmp that gc writes for the file (gc reads grey as equal channels and drops alpha)."""
    rng = np.random.default_rng(7)
    inputs = []
    for i, photo in enumerate(photos):
        inputs.append((f"colour{i}", photo, photo))
    grey = cv2.cvtColor(photos[2], cv2.COLOR_BGR2GRAY)
    inputs.append(("grey", grey, grey))
    bgra = np.dstack([photos[0], rng.integers(0, 256, photos[0].shape[:2], dtype=np.uint8)])
    inputs.append(("alpha", bgra, bgra))
    for name, pixels, array in inputs:
        path = tmp_path / f"{name}.png"
        assert cv2.imwrite(str(path), pixels)
        expected = gc_mask(cv2, path, tmp_path / name)
        assert np.array_equal(gcontour.detect(array), expected), name


def _dlpack_only(array):
    """An object that offers its pixels through DLPack and nothing else."""

    class Producer:
        def __dlpack__(self, **kwargs):
            return array.__dlpack__(**kwargs)

        def __dlpack_device__(self):
            return array.__dlpack_device__()

    return Producer()


def _readonly(array):
    view = array.view()
    view.flags.writeable = False
    return view


def _padded_rows(array):
    big = np.zeros((array.shape[0], array.shape[1] + 7, 3), np.uint8)
    big[:, : array.shape[1]] = array
    return big[:, : array.shape[1]]


def _region(array):
    big = np.full((array.shape[0] + 9, array.shape[1] + 13, 3), 77, np.uint8)
    big[4 : 4 + array.shape[0], 11 : 11 + array.shape[1]] = array
    return big[4 : 4 + array.shape[0], 11 : 11 + array.shape[1]]


def _every_other_row(array):
    big = np.zeros((2 * array.shape[0], array.shape[1], 3), np.uint8)
    big[::2] = array
    big[1::2] = 255 - array
    return big[::2]


def _every_other_column(array):
    big = np.zeros((array.shape[0], 2 * array.shape[1], 3), np.uint8)
    big[:, ::2] = array
    big[:, 1::2] = 255 - array
    return big[:, ::2]


def _with_alpha(array, order):
    alpha = np.random.default_rng(3).integers(0, 256, array.shape[:2], dtype=np.uint8)
    return np.dstack([array if order == "bgr" else array[..., ::-1], alpha])


# (name, layout of the BGR image, channel_order): each must give the packed BGR image's mask.
LAYOUTS = [
    ("rows padded (in place)", _padded_rows, "bgr"),
    ("region of a larger image (in place)", _region, "bgr"),
    ("every other row (in place)", _every_other_row, "bgr"),
    ("rows bottom-up", lambda a: np.ascontiguousarray(a[::-1])[::-1], "bgr"),
    ("columns right-to-left", lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1], "bgr"),
    ("every other column", _every_other_column, "bgr"),
    ("Fortran order", np.asfortranarray, "bgr"),
    ("channel-major", lambda a: np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0), "bgr"),
    ("read-only", _readonly, "bgr"),
    ("RGB packed", lambda a: np.ascontiguousarray(a[..., ::-1]), "rgb"),
    ("RGB view", lambda a: a[..., ::-1], "rgb"),
    ("RGB, order in capitals", lambda a: np.ascontiguousarray(a[..., ::-1]), "RGB"),
    ("BGRA", lambda a: _with_alpha(a, "bgr"), "bgr"),
    ("RGBA", lambda a: _with_alpha(a, "rgb"), "rgb"),
    ("RGBA region", lambda a: np.pad(_with_alpha(a, "rgb"), ((1, 2), (3, 4), (0, 0)))[1:-2, 3:-4], "rgb"),
    ("memoryview", memoryview, "bgr"),
    ("bytes buffer", lambda a: np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape), "bgr"),
    ("DLPack producer", _dlpack_only, "bgr"),
]


@pytest.mark.parametrize("name, layout, order", LAYOUTS, ids=[n for n, _, _ in LAYOUTS])
def test_layouts_give_the_packed_mask(photos, name, layout, order):
    for photo in photos[:3]:
        expected = gcontour.detect(photo)
        arranged = layout(photo.copy())
        snapshot = np.array(arranged) if isinstance(arranged, np.ndarray) else None
        assert np.array_equal(gcontour.detect(arranged, channel_order=order), expected)
        if snapshot is not None:
            assert np.array_equal(arranged, snapshot), "the input was changed"


def test_grey_is_three_equal_channels(photos):
    grey = cv2.cvtColor(photos[2], cv2.COLOR_BGR2GRAY)
    expected = gcontour.detect(np.repeat(grey[..., None], 3, axis=2))
    for arranged in (grey, grey[..., None], np.asfortranarray(grey), np.ascontiguousarray(grey[::-1])[::-1]):
        for order in ("bgr", "rgb"):
            assert np.array_equal(gcontour.detect(arranged, channel_order=order), expected)


def test_channel_order_matters(photos):
    """Red and blue swapped is another image: the order is not ignored."""
    photo = photos[2]
    assert not np.array_equal(gcontour.detect(photo), gcontour.detect(photo, channel_order="rgb"))


def test_analyse_agrees_with_detect_and_its_strengths(photos):
    for photo in photos:
        result = gcontour.analyse(photo, soft=True)
        assert np.array_equal(result.mask, gcontour.detect(photo))
        assert result.mask.dtype == np.uint8 and result.mask.flags.c_contiguous
        assert result.strength.dtype == np.float32 and result.strength.shape == result.mask.shape
        assert np.array_equal(result.mask == 0, result.strength >= np.float32(result.fine.threshold))
        assert set(np.unique(result.mask)) <= {0, 255}
        for search in (result.rough, result.fine):
            last = search.trace[-1]
            assert 1 <= len(search.trace) <= 6
            # NaN when the mask has no contour: equal as NaN.
            np.testing.assert_equal((search.rank, search.threshold, search.dimension),
                                    (last.rank, last.threshold, last.dimension))
        assert abs(result.fine.dimension - 1.5) <= 0.15 or not result.fine.converged
        assert result.timings.total >= result.timings.sort >= 0
        assert gcontour.analyse(photo).strength is None


def test_targets_change_the_mask_as_they_say():
    photo = synthetic_photo(11, 300, 400)
    default = gcontour.analyse(photo)
    explicit = gcontour.analyse(photo, rough_dimension=1.7, fine_dimension=1.5, tolerance=0.15)
    assert np.array_equal(default.mask, explicit.mask)
    lower = gcontour.analyse(photo, fine_dimension=1.2)
    higher = gcontour.analyse(photo, fine_dimension=1.8)
    assert lower.contour_pixels < default.contour_pixels < higher.contour_pixels
    assert lower.fine.dimension < default.fine.dimension < higher.fine.dimension


def test_thread_counts_give_the_same_mask(photos):
    for photo in photos[:3]:
        masks = [gcontour.detect(photo, threads=n) for n in (0, 1, 2, 3)]
        assert all(np.array_equal(m, masks[0]) for m in masks)


def test_masks_are_fresh_arrays(photos):
    """Each call returns its own writable array; changing one changes no other."""
    first = gcontour.detect(photos[0])
    second = gcontour.detect(photos[0])
    first[:] = 1
    assert np.array_equal(second, gcontour.detect(photos[0]))


def test_large_copies():
    """Copies of a larger image, on huge pages, with the call's thread counts."""
    photo = synthetic_photo(21, 610, 730)
    expected = gcontour.detect(photo)
    for name, layout, order in LAYOUTS:
        if name in ("RGB view", "BGRA", "every other column", "channel-major", "rows bottom-up"):
            for threads in (0, 1, 2):
                assert np.array_equal(gcontour.detect(layout(photo), channel_order=order, threads=threads),
                                      expected), (name, threads)


def test_the_package_shows_its_api_alone():
    """dir(gcontour), what tab completion offers, holds the API and the package's modules only."""
    import types

    public = {name for name in dir(gcontour) if not name.startswith("_")}
    modules = {name for name in public if isinstance(getattr(gcontour, name), types.ModuleType)}
    assert public - modules == set(gcontour.__all__) - {"__version__"}
    assert all(getattr(gcontour, name).__name__ == f"gcontour.{name}" for name in modules)


# Files that other readers hold in their own forms: a PIL image by its mode, a 16-bit file as
# uint16. Each must give the pixels the command-line tools read from the same file (their decoding,
# and gc's), so the same probability (which any pixel changes) and the same mask.
def _palette(indices, rng):
    from PIL import Image

    image = Image.fromarray(indices, "P")
    image.putpalette(bytes(rng.integers(0, 256, 3 * 200, dtype=np.uint8)))
    return image


def _pil_file(mode):
    """A function of (photo, rng, path) that saves a file that Pillow opens in `mode`."""
    from PIL import Image

    def make(photo, rng, path):
        rgb = np.ascontiguousarray(photo[..., ::-1])
        grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
        alpha = rng.integers(0, 256, photo.shape[:2], dtype=np.uint8)
        if mode == "RGB":
            Image.fromarray(rgb).save(path)
        elif mode == "RGBA":
            Image.fromarray(np.dstack([rgb, alpha])).save(path)
        elif mode == "L":
            Image.fromarray(grey).save(path)
        elif mode == "LA":
            Image.fromarray(np.dstack([grey, alpha]), "LA").save(path)
        elif mode == "P":
            _palette((grey // 2 + (photo[..., 0] > 128) * 72).astype(np.uint8), rng).save(path)
        elif mode == "P with transparency":
            _palette(grey // 2, rng).save(path, transparency=bytes(range(0, 256, 3)))
        elif mode == "1":
            Image.fromarray(grey > 100).save(path)
        elif mode == "I;16":
            assert cv2.imwrite(str(path), grey.astype(np.uint16) * 257 + rng.integers(0, 257, grey.shape).astype(np.uint16))
        elif mode == "RGB from 16 bits":
            assert cv2.imwrite(str(path), photo.astype(np.uint16) * 256 + rng.integers(0, 256, photo.shape).astype(np.uint16))
        elif mode == "CMYK":
            Image.fromarray(np.dstack([255 - rgb, alpha // 4]), "CMYK").save(path, quality=95)
    return make


PIL_MODES = [("RGB", "png"), ("RGBA", "png"), ("L", "png"), ("LA", "png"), ("P", "png"),
             ("P with transparency", "png"), ("1", "png"), ("I;16", "png"), ("RGB from 16 bits", "png"),
             ("CMYK", "jpg")]


@pytest.mark.parametrize("mode, extension", PIL_MODES, ids=[m for m, _ in PIL_MODES])
def test_a_pil_image_gives_the_pixels_of_its_file(photos, tmp_path, mode, extension):
    Image = pytest.importorskip("PIL.Image")
    from gcontour._files import decode_image

    photo = photos[0]
    path = tmp_path / f"image.{extension}"
    _pil_file(mode)(photo, np.random.default_rng(5), path)
    opened = Image.open(path)
    assert opened.mode == mode.split(" ")[0] if mode != "RGB from 16 bits" else opened.mode == "RGB"
    read = decode_image(path.read_bytes())  # what python -m gcontour and gc-batch read
    want = gcontour.boundaries(read, model="fast", threads=1)
    got = gcontour.boundaries(opened, model="fast", threads=1)
    assert np.array_equal(got.probability, want.probability)
    # channel_order applies to arrays only: the image says its own.
    mask = gcontour.detect(opened, channel_order="bgr")
    assert np.array_equal(mask, gcontour.detect(read))
    if gc_command() is not None:
        assert np.array_equal(mask, gc_mask(cv2, path, tmp_path / "gc"))


def _sixteen(pixels, rng):
    """8-bit pixels as 16-bit samples with low bytes of noise (which the reading must drop)."""
    return pixels.astype(np.uint16) * 256 + rng.integers(0, 256, pixels.shape).astype(np.uint16)


SIXTEEN_BITS = [
    ("colour", lambda photo, rng: _sixteen(photo, rng)),
    ("grey", lambda photo, rng: _sixteen(cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY), rng)),
    ("colour and alpha", lambda photo, rng: np.dstack([_sixteen(photo, rng),
                                                       rng.integers(0, 65536, photo.shape[:2], dtype=np.uint16)])),
]


@pytest.mark.parametrize("what, make", SIXTEEN_BITS, ids=[w for w, _ in SIXTEEN_BITS])
def test_sixteen_bit_arrays_read_as_the_tools_read_their_file(photos, tmp_path, what, make):
    """A 16-bit PNG read whole (cv2.IMREAD_UNCHANGED) gives the mask gc gives for the file, and
    the same in both byte orders and as a view of a larger array."""
    from gcontour._files import decode_image

    path = tmp_path / "sixteen.png"
    assert cv2.imwrite(str(path), make(photos[2], np.random.default_rng(11)))
    array = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert array.dtype == np.uint16
    read = decode_image(path.read_bytes())  # what python -m gcontour and gc-batch read
    expected = gcontour.detect(read)
    margin = ((2, 2), (3, 3)) + ((0, 0),) * (array.ndim - 2)
    for form in (array, array.astype(array.dtype.newbyteorder(">")), np.pad(array, margin)[2:-2, 3:-3]):
        assert np.array_equal(gcontour.detect(form), expected)
    assert np.array_equal(gcontour.boundaries(array, model="fast").probability,
                          gcontour.boundaries(read, model="fast").probability)
    if gc_command() is not None:
        assert np.array_equal(expected, gc_mask(cv2, path, tmp_path / "gc"))


PIL_REFUSED = [
    # (mode, how the pixels are made, the conversion the message names)
    ("I", lambda grey: grey.astype(np.int32) * 257, "np.asarray(image).astype(np.uint16)"),
    ("F", lambda grey: grey.astype(np.float32), "image.convert('L')"),
]


@pytest.mark.parametrize("mode, make, conversion", PIL_REFUSED, ids=[m for m, _, _ in PIL_REFUSED])
def test_a_pil_mode_without_one_reading_names_its_conversion(photos, mode, make, conversion):
    Image = pytest.importorskip("PIL.Image")
    grey = cv2.cvtColor(photos[0], cv2.COLOR_BGR2GRAY)
    image = Image.fromarray(make(grey), mode)
    for call in (gcontour.detect, gcontour.boundaries):
        with pytest.raises(TypeError) as raised:
            call(image)
        assert conversion in str(raised.value) and f"mode {mode!r}" in str(raised.value)
        assert "\n" not in str(raised.value)
    # The conversion named works.
    np_ = np  # the names the message uses
    converted = eval(conversion, {"np": np_, "image": image})
    gcontour.detect(converted)


def test_pillow_is_imported_only_for_a_pil_image():
    import subprocess
    import sys

    code = ("import sys, numpy as np, gcontour; gcontour.detect(np.zeros((8, 8, 3), np.uint8)); "
            "gcontour.boundaries(np.zeros((8, 8), np.uint16), model='fast'); print('PIL' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "False\n", done.stderr


@pytest.mark.parametrize("mode, straight", [("La", "LA"), ("RGBa", "RGBA")])
def test_a_premultiplied_pil_image_reads_as_its_straight_form(photos, mode, straight):
    """Pillow's premultiplied modes: the colours with the alpha divided out, alpha dropped."""
    Image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(8)
    photo = cv2.cvtColor(photos[0], cv2.COLOR_BGR2RGB)
    colour = photo if straight == "RGBA" else cv2.cvtColor(photos[0], cv2.COLOR_BGR2GRAY)[..., None]
    alpha = rng.integers(1, 256, photo.shape[:2], dtype=np.uint8)[..., None]
    stored = (colour.astype(np.int32) * alpha // 255).astype(np.uint8)  # as the mode holds it
    image = Image.frombytes(mode, (photo.shape[1], photo.shape[0]), np.dstack([stored, alpha]).tobytes())
    want = gcontour.detect(image.convert(straight))
    assert np.array_equal(gcontour.detect(image), want)
    assert np.array_equal(gcontour.boundaries(image, model="fast").contours,
                          gcontour.boundaries(image.convert(straight), model="fast").contours)


def test_detect_warns_of_a_degenerate_mask(photos):
    """A flat image, or one whose mask has no contour: a DegenerateMaskWarning (a UserWarning) with
    the words the commands print, the mask returned all the same; a photo: no warning; analyse
    never warns."""
    import warnings

    noise = np.random.default_rng(0).integers(0, 256, (8, 60, 3), dtype=np.uint8)  # a mask of 3 rows
    cases = [(np.zeros((40, 50, 3), np.uint8), "88 % contour (nearly all black)"), (noise, "no contour pixel"),
             (photos[0], None)]
    for image, words in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            mask = gcontour.detect(image)
            gcontour.analyse(image)
        assert mask.shape == (image.shape[0] - 5, image.shape[1] - 5)
        if words is None:
            assert caught == []
        else:
            assert [w.category for w in caught] == [gcontour.DegenerateMaskWarning]
            assert issubclass(gcontour.DegenerateMaskWarning, UserWarning)
            assert words in str(caught[0].message) and caught[0].filename == __file__
