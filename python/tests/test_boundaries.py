# SPDX-License-Identifier: Apache-2.0
"""gcontour.boundaries, both models: the same bits for every thread count, layout and interface
(the package, python -m gcontour --write --model, gc-batch --write --model with files and shards),
what flat and simple images give, the network against a NumPy forward pass of its weights, and
bad inputs refused as detect refuses them."""

from __future__ import annotations

import io
import json
import subprocess
import sys
import tarfile
from pathlib import Path

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo
from gcontour._maps import output_name, probability_image
from network_reference import forward
import pictures

MODELS = ("accurate", "fast")


def same(a: gcontour.Boundaries, b: gcontour.Boundaries) -> bool:
    return a.probability.tobytes() == b.probability.tobytes() and np.array_equal(a.contours, b.contours)


@pytest.fixture(scope="module")
def photo():
    return synthetic_photo(11, 900, 700)  # over 2**19 pixels: the threads are used


@pytest.mark.parametrize("model", MODELS)
def test_maps_have_the_image_shape_and_their_ranges(photo, model):
    found = gcontour.boundaries(photo, model=model)
    assert found.probability.shape == found.contours.shape == photo.shape[:2]
    assert found.probability.dtype == np.float32 and found.contours.dtype == np.uint8
    assert 0.0 <= found.probability.min() and found.probability.max() <= 1.0
    assert set(np.unique(found.contours)) == {0, 255}
    assert found.model == model
    assert found.threshold == pytest.approx(gcontour.BOUNDARY_THRESHOLDS[model])
    assert f"model='{model}'" in repr(found)
    assert gcontour.BOUNDARY_THRESHOLD == gcontour.BOUNDARY_THRESHOLDS["accurate"]


def test_reprs_show_32_bit_values_as_their_shortest_decimals():
    image = synthetic_photo(2, 60, 80)
    assert ", threshold=0.7, model='fast')" in repr(gcontour.boundaries(image, model="fast", threshold=0.7))
    result = gcontour.analyse(image)
    shown = repr(result)
    for search in (result.rough, result.fine):
        assert f"threshold={str(np.float32(search.threshold))}, dimension={str(np.float32(search.dimension))}" in shown
        for measurement in search.trace:
            assert f"threshold={str(np.float32(measurement.threshold))}, boxes8=" in shown
    assert "0.699999" not in repr(gcontour.boundaries(image, model="fast", threshold=0.7))
    assert eval(str(np.float32(result.fine.dimension))) == pytest.approx(result.fine.dimension, rel=1e-7)


@pytest.mark.parametrize("model", MODELS)
def test_same_bits_for_threads_and_layouts(photo, model):
    one = gcontour.boundaries(photo, model=model, threads=1)
    for threads in (2, 0):
        assert same(gcontour.boundaries(photo, model=model, threads=threads), one), threads
    assert same(gcontour.boundaries(np.ascontiguousarray(photo[:, :, ::-1]), model=model, channel_order="rgb"), one)
    wide = np.zeros((photo.shape[0], photo.shape[1] + 30, 3), np.uint8)
    wide[:, 10 : 10 + photo.shape[1]] = photo
    assert same(gcontour.boundaries(wide[:, 10 : 10 + photo.shape[1]], model=model), one)
    grey = photo[:, :, 1].copy()
    assert same(gcontour.boundaries(grey, model=model), gcontour.boundaries(np.dstack([grey] * 3), model=model))


def test_the_default_model_is_the_network(photo):
    assert same(gcontour.boundaries(photo), gcontour.boundaries(photo, model="accurate"))
    assert not same(gcontour.boundaries(photo), gcontour.boundaries(photo, model="fast"))


@pytest.mark.parametrize("shape", [(6, 6), (7, 40), (33, 17), (121, 160), (321, 481)])
def test_network_follows_its_reference_forward_pass(shape):
    # float32 in a fixed order against float64: the logits agree to about 1e-5 of their scale.
    rows, cols = shape
    image = synthetic_photo(rows * 7 + cols, rows, cols) if min(shape) >= 16 else \
        np.random.default_rng(rows).integers(0, 256, (rows, cols, 3), dtype=np.uint8)
    weights = gcontour._gcontour._network_weights().ravel()
    channels, blocks = (16, 32, 64, 64), (2, 3, 3, 3)
    want = forward(weights, image, channels, blocks)
    got = gcontour.boundaries(image).probability
    assert np.abs(got - want).max() < 2e-5


@pytest.mark.parametrize("model", MODELS)
def test_flat_image_has_no_contour_and_a_square_its_outline(model):
    flat = np.full((40, 50, 3), 77, np.uint8)
    assert not (gcontour.boundaries(flat, model=model).contours == 0).any()
    if model == "fast":
        assert not (gcontour.boundaries(flat, model=model, threshold=0.0).contours == 0).any()
    square = np.full((60, 80, 3), 110, np.uint8)
    square[15:45, 20:50] = 200
    contours = gcontour.boundaries(square, model=model).contours == 0
    # Each side crossed once, away from the corners, and nothing far from the square's edge.
    assert (contours[20:40, :40].sum(axis=1) == 1).all() and (contours[20:40, 40:].sum(axis=1) == 1).all()
    assert (contours[:30, 25:45].sum(axis=0) == 1).all() and (contours[30:, 25:45].sum(axis=0) == 1).all()
    assert not contours[20:40, 24:46].any() and not contours[:10].any() and not contours[:, :15].any()


@pytest.mark.parametrize("model", MODELS)
def test_threshold_orders_the_contours(photo, model):
    """A lower threshold keeps the contours of a higher one: a contour pixel within one pixel of
    each (both models thin after hysteresis, and a wider set may thin to a neighbour), but for a
    few that join a line at the lower threshold as a spur, and go: within a spur's reach."""

    def near(contours, reach):
        padded = np.pad(contours, reach)
        rows, cols = contours.shape
        out = np.zeros_like(contours)
        for dy in range(2 * reach + 1):
            for dx in range(2 * reach + 1):
                out |= padded[dy:dy + rows, dx:dx + cols]
        return out

    previous = None
    for threshold in (1.0, 0.5, 0.2, 0.0):
        contours = gcontour.boundaries(photo, model=model, threshold=threshold).contours == 0
        if previous is not None:
            assert np.count_nonzero(~near(contours, 1)[previous]) <= 0.002 * np.count_nonzero(previous), threshold
            assert near(contours, 6)[previous].all(), threshold
        previous = contours


@pytest.mark.parametrize(
    "image, kwargs, error, text",
    [
        (np.zeros((20, 20, 3), np.float32), {}, TypeError, "uint8"),
        (np.zeros((20, 20, 2), np.uint8), {}, ValueError, "shape"),
        (np.zeros((5, 20, 3), np.uint8), {}, gcontour.ImageTooSmallError, "too small"),
        (np.zeros((20, 20, 3), np.uint8), {"threads": -1}, ValueError, "threads"),
        (np.zeros((20, 20, 3), np.uint8), {"threads": 1.5}, TypeError, "threads"),
        (np.zeros((20, 20, 3), np.uint8), {"channel_order": "bgra"}, ValueError, "channel_order"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": -0.1}, ValueError, "threshold"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": 1.5}, ValueError, "threshold"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": float("nan")}, ValueError, "threshold"),
        # As given, not as the 32-bit float it rounds to (1 and -0.0).
        (np.zeros((20, 20, 3), np.uint8), {"threshold": 1.0000001}, ValueError,
         r"threshold must be in \[0, 1\], got 1\.0000001$"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": -1e-46}, ValueError, r"got -1e-46$"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": np.float64("nan")}, ValueError, r"got nan$"),
        (np.zeros((20, 20, 3), np.uint8), {"threshold": "0.5"}, TypeError, "threshold"),
        (np.zeros((20, 20, 3), np.uint8), {"model": "best"}, ValueError, "model"),
        (np.zeros((20, 20, 3), np.uint8), {"model": None}, TypeError, "model"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (0.1,)}, ValueError, r"a scale must be in \[0.25, 2\], got 0.1"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (1, float("nan"))}, ValueError, "got nan"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (1,) * 9}, ValueError, "at most 8 scales"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (0.5,), "model": "fast"}, ValueError, "accurate model"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": "1"}, TypeError, "sequence of numbers"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (True,)}, TypeError, "numbers"),
        (np.zeros((20, 20, 3), np.uint8), {"scales": (0.25,)}, gcontour.ImageTooSmallError,
         "the scale 0.25 makes the 20 x 20 image 5 x 5"),
    ],
)
def test_bad_inputs_raise_as_for_detect(image, kwargs, error, text):
    with pytest.raises(error, match=text) as raised:
        gcontour.boundaries(image, **kwargs)
    if "threshold" not in kwargs and "model" not in kwargs and "scales" not in kwargs:
        with pytest.raises(error) as expected:
            gcontour.detect(image, **kwargs)
        assert str(raised.value) == str(expected.value)


def _resampled(plane: np.ndarray, rows: int, cols: int) -> np.ndarray:
    """Bilinear resampling with the library's arithmetic, in float32: output (x, y) takes the input
    at ((x + 0.5) * in / out - 0.5, ...), clamped to the edge."""
    one = np.float32(1)

    def taps(n_in, n_out):
        p = (np.arange(n_out, dtype=np.float32) + np.float32(0.5)) * (np.float32(n_in) / np.float32(n_out)) - np.float32(0.5)
        p = np.clip(p, np.float32(0), np.float32(n_in - 1))
        lower = np.minimum(p.astype(np.int64), max(n_in - 2, 0))
        return lower, np.minimum(lower + 1, n_in - 1), (p - lower.astype(np.float32)).astype(np.float32)

    y0, y1, wy = taps(plane.shape[0], rows)
    x0, x1, wx = taps(plane.shape[1], cols)
    f = plane.astype(np.float32)
    if f.ndim == 3:
        wx, wy = wx[:, None], wy[:, None, None]
    else:
        wy = wy[:, None]
    a = f[y0][:, x0] * (one - wx) + f[y0][:, x1] * wx
    b = f[y1][:, x0] * (one - wx) + f[y1][:, x1] * wx
    return a * (one - wy) + b * wy


def test_scales_average_the_probability_at_each_size(photo):
    """scales=(1,) is the default's bits; (0.5, 1, 2) is the mean of the network's probability of
    the photo resampled to each size and back (NumPy, the same float32 steps), the same bits for
    every thread count, and still outlines a disk."""
    image = photo[:97, :130]
    one = gcontour.boundaries(image)
    same = gcontour.boundaries(image, scales=(1,))
    assert np.array_equal(one.probability, same.probability) and np.array_equal(one.contours, same.contours)
    rows, cols = image.shape[:2]
    total = np.zeros((rows, cols), np.float32)
    for s in (0.5, 1.0, 2.0):
        r, c = max(1, int(rows * s + 0.5)), max(1, int(cols * s + 0.5))  # halves away from 0
        resized = image if s == 1 else np.clip(_resampled(image, r, c) + np.float32(0.5), 0, 255).astype(np.uint8)
        p = gcontour._gcontour._network_probability(np.ascontiguousarray(resized), False, 1)
        total = total + (p if s == 1 else _resampled(p, rows, cols))
    expected = total / np.float32(3)
    found = [gcontour.boundaries(image, scales=(0.5, 1, 2), threads=t) for t in (1, 3)]
    np.testing.assert_allclose(found[0].probability, expected, atol=2e-6, rtol=0)
    assert np.array_equal(found[0].probability, found[1].probability)
    assert np.array_equal(found[0].contours, found[1].contours)
    assert found[0].threshold == np.float32(0.68) and one.threshold == gcontour.BOUNDARY_THRESHOLDS["accurate"]
    disk, cx, cy = pictures.disk(30, 40, 220)
    contours = gcontour.boundaries(disk, scales=(0.5, 1, 2)).contours == 0
    ys, xs = np.nonzero(contours)
    assert len(xs) > 150 and np.abs(np.hypot(xs - cx, ys - cy) - 30).max() <= 2.0


def expected_output(image: np.ndarray, what: str, model: str) -> np.ndarray:
    found = gcontour.boundaries(image, model=model)
    if what == "contours":
        return found.contours
    return probability_image(found.probability, 16 if what == "probability16" else 8)


@pytest.mark.parametrize("what, model, form", [("contours", "accurate", "png"), ("probability", "fast", "tif"),
                                               ("probability16", "accurate", "tiff"), ("contours", "fast", "bmp")])
def test_command_and_batch_write_the_same_bits(tmp_path, what, model, form):
    cv2 = pytest.importorskip("cv2")
    image = synthetic_photo(4, 120, 170)
    source = tmp_path / "in" / "scene.png"
    source.parent.mkdir()
    assert cv2.imwrite(str(source), image)
    want = expected_output(image, what, model)
    chosen = [] if model == "accurate" else ["--model", model]  # the default is the network

    command = [sys.executable, "-m", "gcontour", str(source), "--write", what, "-o", str(tmp_path / "cli.png"), *chosen]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(cv2.imread(str(tmp_path / "cli.png"), cv2.IMREAD_UNCHANGED), want)

    log = tmp_path / "log.jsonl"
    batch = [sys.executable, "-m", "gcontour.batch", str(source.parent), "-o", str(tmp_path / "out"),
             "--write", what, "--format", form, *chosen, "--log", str(log)]
    done = subprocess.run(batch, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    written = tmp_path / "out" / output_name("scene", what, f".{form}", model)
    assert np.array_equal(cv2.imread(str(written), cv2.IMREAD_UNCHANGED), want)
    # The log says what made the map: the model, the threshold, and the thin contours' pixels.
    line = json.loads(log.read_text().splitlines()[-1])
    found = gcontour.boundaries(image, model=model)
    assert (line["model"], line["threshold"], line["contour_pixels"]) == (
        model, float(str(np.float32(found.threshold))), int(np.count_nonzero(found.contours == 0)))

    shards = tmp_path / "shards"
    shards.mkdir()
    ok, encoded = cv2.imencode(".png", image)
    with tarfile.open(shards / "000000.tar", "w") as tar:
        info = tarfile.TarInfo("sample.png")
        info.size = len(encoded)
        tar.addfile(info, io.BytesIO(encoded.tobytes()))
    done = subprocess.run([sys.executable, "-m", "gcontour.batch", "--shards", str(shards / "000000.tar"), "-o",
                           str(tmp_path / "sharded"), "--write", what, *chosen], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    with tarfile.open(tmp_path / "sharded" / "000000.tar") as tar:
        member = tar.extractfile(output_name("sample", what, ".png", model)).read()
    assert np.array_equal(cv2.imdecode(np.frombuffer(member, np.uint8), cv2.IMREAD_UNCHANGED), want)


def test_batch_refuses_sixteen_bits_in_bmp_and_a_bad_threshold(tmp_path):
    pytest.importorskip("cv2")
    source = tmp_path / "in"
    source.mkdir()
    for args, text in ((["--write", "probability16", "--format", "bmp"], "formats that can: png, tif, tiff"),
                       (["--write", "contours", "--threshold", "2"], "threshold"),
                       (["--write", "contours", "--model", "best"], "--model")):
        done = subprocess.run([sys.executable, "-m", "gcontour.batch", str(source), "-o", str(tmp_path / "out"), *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 2 and text in done.stderr, done.stderr


@pytest.mark.parametrize("bits, top", [(8, 255), (16, 65535)])
def test_probability_levels_round_to_nearest(bits, top):
    p = np.array([[0.0, 1.0, 0.5, 1.0 / (2 * top), 0.49 / top]], np.float32)
    levels = probability_image(p, bits)
    assert levels.dtype == (np.uint8 if bits == 8 else np.uint16)
    assert levels.tolist() == [[0, top, round(0.5 * top + 0.01), 1, 0]]


def test_ridge_of_the_probability_gives_the_contours(photo):
    """The accurate model's suppressed probability (what the training script calibrates the
    threshold on), through hysteresis and the scorer's thinning, is the library's contours."""
    from scipy.ndimage import label

    from gcontour import score

    found = gcontour.boundaries(photo)
    ridge = gcontour._gcontour._probability_ridge(np.ascontiguousarray(found.probability))
    t = np.float32(found.threshold)
    weak = (ridge > 0) & (ridge >= t * np.float32(0.5))
    labels, _ = label(weak, structure=np.ones((3, 3)))
    strong = np.unique(labels[(ridge > 0) & (ridge >= t)])
    contours = score.thin(np.isin(labels, strong[strong > 0]))
    # Then the spurs and small loops thinning leaves go, and thinning again takes what that frees.
    pruned = gcontour._gcontour._prune_contours(np.where(contours, 0, 255).astype(np.uint8)) == 0
    assert 0 < np.count_nonzero(contours & ~pruned) <= 0.05 * np.count_nonzero(contours)
    assert not (pruned & ~contours).any()
    assert np.array_equal(score.thin(pruned), found.contours == 0)
    with pytest.raises(ValueError, match="at least 2"):
        gcontour._gcontour._probability_ridge(np.zeros((1, 9), np.float32))


_INTERRUPTED_CALL = """
import os, signal, sys, threading
import numpy as np
import gcontour

def threads():
    return len(os.listdir("/proc/self/task"))

# A wide image that takes the accurate model seconds on one thread.
image = np.random.default_rng(0).integers(0, 256, (6, 4_000_000, 3), dtype=np.uint8)
small = image[:, :4000].copy()
expected = gcontour.boundaries(small, threads=1)
before = threads()
# Ctrl-C half a second into the call, from a timer of this process (a signal from the test's own
# process could come late on a busy machine, after the call).
timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
out = None
try:
    timer.start()
    out = getattr(gcontour, sys.argv[1])(image, threads=1)
except KeyboardInterrupt:
    print("interrupted" if out is None else "after the call", flush=True)
timer.join()
again = gcontour.boundaries(small, threads=1)
same = np.array_equal(again.contours, expected.contours) and np.array_equal(again.probability, expected.probability)
print("same again" if same else "different again", threads() - before, flush=True)
"""


@pytest.mark.parametrize("call", ["boundaries", "curves"])
def test_ctrl_c_stops_a_long_call_with_keyboard_interrupt(call):
    """SIGINT part-way through a call of seconds raises KeyboardInterrupt from inside the call (not
    once it has returned), with no thread of the call left running, and the next call gives the
    bits it always gives."""
    done = subprocess.run([sys.executable, "-c", _INTERRUPTED_CALL, call], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == ["interrupted", "same again 0"], done.stderr
