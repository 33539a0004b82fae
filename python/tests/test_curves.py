# SPDX-License-Identifier: Apache-2.0
"""gcontour.curves on pictures with exact boundaries (sub-pixel points on disks, a square's loop,
a T-junction, a chessboard's grid), against the thin contours it traces, across thread counts and
from a given probability; its formats (SVG, also in a real browser where Chromium is installed,
GeoJSON, .npz); and the tools' --write curves, default outputs, model names and --polarity."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import gcontour
import pictures
from gcontour import _curves


# (radius, disk, ground): sizes 20 to 200 and contrasts 60 to 255, both polarities.
DISKS = [(20, 0, 255), (20, 100, 160), (50, 255, 0), (50, 60, 120), (90, 200, 140), (200, 0, 255), (200, 120, 60)]


@pytest.mark.parametrize("radius, fg, bg", DISKS)
def test_disk_points_lie_on_the_circle(radius, fg, bg):
    image, cx, cy = pictures.disk(radius, fg, bg)
    curves = gcontour.curves(image)
    assert len(curves) == 1 and curves.closed.tolist() == [True] and len(curves.nodes) == 0
    error = np.hypot(curves.points[:, 0] - cx, curves.points[:, 1] - cy) - radius
    contours = gcontour.boundaries(image).contours
    ys, xs = np.nonzero(contours == 0)
    centres = np.hypot(xs - cx, ys - cy) - radius
    rms, pixel_rms = np.sqrt(np.mean(error**2)), np.sqrt(np.mean(centres**2))
    # The image's own step: about 0.1 px against the pixel centres' 0.46 to 0.56 (docs/curves.md).
    assert rms <= 0.2 and rms <= 0.4 * pixel_rms, (rms, pixel_rms)
    # From the probability alone, its peaks: 0.23 to 0.33 px.
    peaks = gcontour.curves_from_probability(gcontour.boundaries(image).probability).points
    peak_rms = np.sqrt(np.mean((np.hypot(peaks[:, 0] - cx, peaks[:, 1] - cy) - radius) ** 2))
    assert rms < peak_rms <= 0.35 and peak_rms <= 0.7 * pixel_rms, (peak_rms, pixel_rms)
    assert curves.length[0] == pytest.approx(2 * np.pi * radius, rel=0.02)


def test_a_square_is_one_closed_curve_with_its_four_corners():
    case = pictures.SUITE_BY_NAME["black square on white"]
    curves = gcontour.curves(case.make().image, simplify=1.0)
    assert curves.closed.tolist() == [True] and len(curves.nodes) == 0
    # The square of side 200 centred on (199.7, 150.2).
    corners = np.array([[99.7, 50.2], [299.7, 50.2], [299.7, 250.2], [99.7, 250.2]])
    # The contours round a corner by a pixel or two; the simplified loop keeps a point or two
    # there and none between.
    assert pictures.nearest(corners, curves.points).max() <= 2.5
    assert len(curves.points) <= 10
    assert curves.length[0] == pytest.approx(800, rel=0.02)


def test_a_t_junction_is_three_curves_at_one_node():
    c = pictures.Canvas(200, 240, (255,) * 3)
    c.fill(pictures.rectangle(60, 100, 120, 200), (0,) * 3)      # the left half black
    c.fill(pictures.rectangle(180, 50, 120, 100), (128,) * 3)    # the right half's top grey
    curves = gcontour.curves(c.finish().image)
    junctions = np.flatnonzero(curves.node_degree >= 3)
    assert len(curves) == 3 and len(junctions) == 1 and curves.node_degree[junctions[0]] == 3
    assert all(junctions[0] in ends for ends in curves.ends.tolist())
    assert np.hypot(*(curves.nodes[junctions[0]] - [119.5, 99.5])) <= 2.0


def test_a_chessboard_is_its_grid():
    curves = gcontour.curves(pictures.SUITE_BY_NAME["chessboard 0/255"].make().image)
    # Cells of 40 on 320 x 240, edges between pixels: 7 x 5 crossings, 24 lines ending at the edge.
    crossings = curves.nodes[curves.node_degree == 4]
    assert len(crossings) == 35 and np.count_nonzero(curves.node_degree == 1) == 24
    assert len(curves) == (35 * 4 + 24) // 2
    truth = np.array([[x - 0.5, y - 0.5] for x in range(40, 320, 40) for y in range(40, 240, 40)])
    assert pictures.nearest(truth, crossings).max() <= 2.0  # a junction sits on a pixel; the crossing between four


@pytest.mark.parametrize("name", ["black disk on white", "white square on black", "turned chessboard", "text",
                                  "lines 1 to 5 px", "photo on black"])
def test_curves_follow_the_thin_contours(name):
    image = pictures.SUITE_BY_NAME[name].make().image
    curves = gcontour.curves(image)
    ys, xs = np.nonzero(gcontour.boundaries(image).contours == 0)
    pixels = np.stack([xs, ys], axis=1).astype(np.float64)
    # Every contour pixel within 1 px of a curve (the polylines sampled every quarter pixel, so a
    # little over), and every point, nodes included, within 1 px of a contour pixel.
    assert pictures.nearest(pixels, pictures.dense_polylines(curves)).max() <= 1.0 + 0.02
    assert pictures.nearest(curves.points.astype(np.float64), pixels).max() <= 1.0 + 1e-4


def test_the_same_bits_for_every_thread_count_and_from_the_probability():
    from conftest import synthetic_photo

    photo = synthetic_photo(5, 900, 700)
    for model in ("accurate", "fast"):
        one = gcontour.curves(photo, model=model, threads=1)
        many = gcontour.curves(photo, model=model, threads=4)
        found = gcontour.boundaries(photo, model=model)
        given = gcontour.curves_from_probability(found.probability, model=model, image=photo)
        for other in (many, given):
            for name in ("points", "offsets", "closed", "ends", "nodes", "length", "mean_probability"):
                assert getattr(one, name).tobytes() == getattr(other, name).tobytes(), (model, name)
        peaks = gcontour.curves_from_probability(found.probability, model=model)  # without the image
        assert one.offsets.tobytes() == peaks.offsets.tobytes() and one.ends.tobytes() == peaks.ends.tobytes()
        assert np.abs(one.points - peaks.points).max() <= 2.0
        assert one.threshold == given.threshold and one.model == model
        assert one.points.dtype == np.float32 and one.points.shape[1] == 2
        assert one.offsets[0] == 0 and one.offsets[-1] == len(one.points)
        assert ((one.least_probability <= one.mean_probability) & (one.mean_probability <= 1)).all()


def test_simplify_keeps_curves_within_its_tolerance():
    image, _, _ = pictures.disk(60, 0, 255)
    full = gcontour.curves(image)
    for tolerance in (0.5, 2.0):
        thin = gcontour.curves(image, simplify=tolerance)
        assert len(thin.points) < len(full.points)
        # (+ 0.02: the polyline is measured at samples a quarter pixel apart)
        assert pictures.nearest(full.points.astype(np.float64), pictures.dense_polylines(thin)).max() <= tolerance + 0.02


@pytest.mark.parametrize("call, error", [
    (lambda: gcontour.curves(np.zeros((8, 8, 3), np.uint8), simplify=-1), ValueError),
    (lambda: gcontour.curves(np.zeros((8, 8, 3), np.uint8), simplify="1"), TypeError),
    (lambda: gcontour.curves(np.zeros((8, 8, 3), np.uint8), model="best"), ValueError),
    (lambda: gcontour.curves(np.zeros((8, 8, 3), np.uint8), threshold=2), ValueError),
    (lambda: gcontour.curves(np.zeros((3, 8, 3), np.uint8)), gcontour.ImageTooSmallError),
    (lambda: gcontour.curves_from_probability(np.zeros((1, 8), np.float32)), ValueError),
    (lambda: gcontour.curves_from_probability(np.zeros((4, 4, 3), np.float32)), ValueError),
    (lambda: gcontour.curves_from_probability(np.zeros((4, 4), bool)), TypeError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


@pytest.fixture(scope="module")
def square_curves():
    return gcontour.curves(pictures.SUITE_BY_NAME["turned chessboard"].make().image)


def test_svg_has_a_path_a_curve_in_the_photo_size(square_curves):
    root = ET.fromstring(square_curves.svg())
    assert (root.get("width"), root.get("height")) == ("320", "240")
    paths = root.findall(".//{http://www.w3.org/2000/svg}path")
    assert len(paths) == len(square_curves)
    first = paths[0].get("d").replace("M", "").replace("L", "").replace("Z", "").split()
    assert np.allclose(np.array(first, float).reshape(-1, 2), square_curves.curve(0), atol=1e-3)


def test_geojson_and_npz_hold_the_curves(square_curves, tmp_path):
    collection = json.loads(_curves.encode(square_curves, "geojson"))
    lines = [f for f in collection["features"] if f["geometry"]["type"] in ("LineString", "Polygon")]
    nodes = [f for f in collection["features"] if f["geometry"]["type"] == "Point"]
    assert len(lines) == len(square_curves) and len(nodes) == len(square_curves.nodes)
    for feature, points, closed in zip(lines, square_curves, square_curves.closed):
        coordinates = feature["geometry"]["coordinates"]
        if closed:
            assert feature["geometry"]["type"] == "Polygon" and coordinates[0][0] == coordinates[0][-1]
        else:
            assert np.allclose(coordinates, points, atol=1e-3)
    square_curves.save(tmp_path / "c.npz")
    loaded = _curves.load(tmp_path / "c.npz")
    for name in ("points", "offsets", "closed", "ends", "nodes", "node_degree", "length"):
        assert np.array_equal(getattr(loaded, name), getattr(square_curves, name)), name
    assert loaded.shape == square_curves.shape and loaded.model == square_curves.model
    with pytest.raises(ValueError, match=".svg, .geojson or .npz"):
        square_curves.save(tmp_path / "c.png")


def _browser():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(_browser() is None, reason="no Chromium (Debian's chromium package) to open the SVG in")
def test_the_svg_opens_in_a_browser_as_the_contours_look(tmp_path):
    import cv2

    image, _, _ = pictures.disk(60, 0, 255)
    curves = gcontour.curves(image)
    rows, cols = curves.shape
    (tmp_path / "c.svg").write_text(curves.svg(width=1.5))
    shot = tmp_path / "shot.png"
    subprocess.run([_browser(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    f"--window-size={cols},{rows}", f"--screenshot={shot}", (tmp_path / "c.svg").as_uri()],
                   capture_output=True, timeout=120, check=False)
    drawn = cv2.imread(str(shot), cv2.IMREAD_GRAYSCALE)
    assert drawn is not None and drawn.shape == (rows, cols)
    dark = np.stack(np.nonzero(drawn < 128)[::-1], axis=1).astype(np.float64)
    ys, xs = np.nonzero(gcontour.boundaries(image).contours == 0)
    contour = np.stack([xs, ys], axis=1).astype(np.float64)
    assert len(dark) > 0.5 * len(contour)
    assert pictures.nearest(dark, contour).max() <= 2.0 and pictures.nearest(contour, dark).max() <= 2.0


def run(*args, cwd):
    return subprocess.run([sys.executable, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)


def test_the_tools_write_contours_by_default_and_curves_when_asked(tmp_path):
    import cv2

    image, _, _ = pictures.disk(40, 0, 255)
    cv2.imwrite(str(tmp_path / "disk.png"), image)
    expected = gcontour.boundaries(image).contours
    done = run("-m", "gcontour", "disk.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(cv2.imread(str(tmp_path / "disk.contours.png"), cv2.IMREAD_GRAYSCALE), expected)
    for args, name in ((["--model", "fast"], "disk.contours-fast.png"), (["--write", "mask"], "disk.mask.png"),
                       (["--fine-dimension", "1.3"], "disk.mask.png"), (["--write", "curves"], "disk.curves.svg"),
                       (["--write", "curves", "--model", "fast"], "disk.curves-fast.svg"),
                       (["--write", "curves", "-o", "d.geojson"], "d.geojson"),
                       (["--polarity", "light", "-o", "light.png"], "light.png")):
        done = run("-m", "gcontour", "disk.png", *args, cwd=tmp_path)
        assert done.returncode == 0 and (tmp_path / name).exists(), (args, done.stderr)
    light = cv2.imread(str(tmp_path / "light.png"), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(light, 255 - expected)
    assert json.loads((tmp_path / "d.geojson").read_text())["type"] == "FeatureCollection"
    refused = run("-m", "gcontour", "disk.png", "--write", "curves", "--polarity", "light", cwd=tmp_path)
    assert refused.returncode == 2 and "--polarity has no effect" in refused.stderr
    refused = run("-m", "gcontour", "disk.png", "--write", "curves", "-o", "c.png", cwd=tmp_path)
    assert refused.returncode == 2 and ".svg, .geojson, .npz" in refused.stderr

    out = tmp_path / "out"
    for args in ([], ["--model", "fast"], ["--write", "curves", "--format", "npz"]):
        done = run("-m", "gcontour.batch", "disk.png", "-o", out, *args, cwd=tmp_path)
        assert done.returncode == 0, (args, done.stderr)
    names = sorted(p.name for p in out.iterdir() if not p.name.startswith("."))
    assert names == ["disk.contours-fast.bmp", "disk.contours.bmp", "disk.curves.npz"]
    assert np.array_equal(cv2.imread(str(out / "disk.contours.bmp"), cv2.IMREAD_GRAYSCALE), expected)
    loaded = _curves.load(out / "disk.curves.npz")
    assert np.array_equal(loaded.points, gcontour.curves(image).points)


def test_frame_mask_is_public():
    image, _, _ = pictures.disk(20, 0, 255)
    mask = gcontour.detect(image)
    framed = gcontour.frame_mask(mask, image.shape[:2])
    assert framed.shape == image.shape[:2] and np.array_equal(framed[2:-3, 2:-3], mask)
    assert (framed[:2] == 255).all()
    with pytest.raises(ValueError, match="narrower and lower"):
        gcontour.frame_mask(mask, (image.shape[0], image.shape[1] + 1))


def test_an_output_of_another_model_is_not_replaced_without_overwrite(tmp_path):
    from test_batch_shards import member_names, samples, tar_bytes

    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    (src / "a.tar").write_bytes(tar_bytes(samples(2)))  # an output shard has its input's name
    assert run("-m", "gcontour.batch", "--shards", src, "-o", out, cwd=tmp_path).returncode == 0
    accurate = (out / "a.tar").read_bytes()
    refused = run("-m", "gcontour.batch", "--shards", src, "-o", out, "--model", "fast", cwd=tmp_path)
    assert refused.returncode == 2 and "written by another boundary model" in refused.stderr, refused.stderr
    assert (out / "a.tar").read_bytes() == accurate
    done = run("-m", "gcontour.batch", "--shards", src, "-o", out, "--model", "fast", "--overwrite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert member_names(out / "a.tar") == ["s00.contours-fast.png", "s01.contours-fast.png"]
