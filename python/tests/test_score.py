# SPDX-License-Identifier: Apache-2.0
# gcontour.score on hand-made cases: lines on a 300 x 400 image (diagonal 500, so the default
# tolerance reaches 3.75 pixels) whose counts are known by hand; the command's errors.
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
cv2 = pytest.importorskip("cv2")
import scipy.io  # noqa: E402

from gcontour import score  # noqa: E402

SHAPE = (300, 400)


def lines(*segments, shape=SHAPE):
    """A bool map with the given horizontal segments (row, first column, last column)."""
    image = np.zeros(shape, dtype=bool)
    for row, first, last in segments:
        image[row, first:last + 1] = True
    return image


def counts(prediction, truth, **options):
    return tuple(int(v[0]) for v in (lambda c: (c.cnt_r, c.sum_r, c.cnt_p, c.sum_p))(
        score.score_image(prediction, truth, [0.5], **options)))


@pytest.mark.parametrize("truth, prediction, matched", [
    (lines((100, 50, 349)), lines((100, 50, 349)), 300),
    (lines((100, 50, 349)), lines((103, 50, 349)), 300),    # 3 <= 3.75
    (lines((100, 50, 349)), lines((96, 50, 349)), 0),       # 4 > 3.75
    (lines((100, 50, 50)), lines((97, 52, 52)), 1),         # sqrt(13) = 3.61
    (lines((100, 50, 50)), lines((103, 53, 53)), 0),        # sqrt(18) = 4.24
    (lines((100, 50, 50)), lines((100, 54, 54)), 0),
])
def test_a_shifted_line_is_matched_within_the_tolerance_only(truth, prediction, matched):
    n = int(truth.sum())
    assert counts(prediction, [truth]) == (matched, n, matched, n)


@pytest.mark.parametrize("name, prediction, truth, expected", [
    # Recall sums both annotators (200 of 100 + 150); precision counts a predicted pixel matched
    # in either annotation (200 of 250: the far segment is matched in neither).
    ("two annotators",
     lines((101, 50, 149), (101, 200, 299), (250, 0, 49)),
     [lines((100, 50, 149)), lines((102, 200, 299), (280, 300, 349))],
     (200, 250, 200, 250)),
    # One to one: two predicted lines within reach of one true line share its 100 pixels.
    ("one to one", lines((100, 50, 149), (102, 50, 149)), [lines((101, 50, 149))], (100, 100, 100, 200)),
    ("empty prediction", lines(), [lines((100, 50, 149))], (0, 100, 0, 0)),
    ("empty ground truth", lines((100, 50, 149)), [lines()], (0, 0, 0, 100)),
])
def test_counts_known_by_hand(name, prediction, truth, expected):
    assert counts(prediction, truth) == expected


def test_a_thick_band_is_thinned_to_a_line_and_scores_as_one():
    band = np.zeros(SHAPE, dtype=bool)
    band[98:103, 50:350] = True
    thin = score.thin(band)
    assert thin[:, 60:340].sum(axis=0).tolist() == [1] * 280      # one pixel a column inside
    assert thin[100, 60:340].all()                                 # on the middle row
    assert np.array_equal(score.thin(thin), thin)                  # a fixpoint
    assert thin.sum() <= 300
    cnt_r, sum_r, cnt_p, sum_p = counts(band, [lines((100, 50, 349))])
    assert cnt_p == sum_p and cnt_r >= 295 and sum_r == 300
    # Without thinning the band's five rows all count as predicted pixels.
    assert counts(band, [lines((100, 50, 349))], thinning=False) == (300, 300, 300, 1500)


@pytest.mark.parametrize("pattern", [
    lines((10, 10, 20)),                                                       # a one-pixel line stays
    np.eye(40, dtype=bool),                                                    # a diagonal stays 8-connected
    lines((10, 10, 10)),                                                       # a single pixel stays
])
def test_thin_keeps_lines_that_are_already_thin(pattern):
    assert np.array_equal(score.thin(pattern), pattern)


def test_thin_keeps_a_filled_square_connected():
    square = np.zeros((40, 40), dtype=bool)
    square[5:35, 5:35] = True
    thin = score.thin(square)
    assert 0 < thin.sum() < 100
    count, _ = cv2.connectedComponents(thin.astype(np.uint8), connectivity=8)
    assert count == 2  # the background and one skeleton


@pytest.mark.parametrize("dtype, true_level, false_level", [
    (np.float32, 0.8, 0.3), (np.uint8, 204, 77), (np.uint16, 52428, 19661), (np.dtype(">u2"), 52428, 19661)])
def test_a_soft_map_keeps_different_pixels_at_different_thresholds(dtype, true_level, false_level):
    truth = [lines((100, 50, 149))]
    soft = np.zeros(SHAPE, dtype=dtype)
    soft[100, 50:150] = true_level     # on the true line
    soft[200, 50:150] = false_level    # a weaker false line
    c = score.score_image(soft, truth)  # 99 thresholds
    assert c.thresholds[0] == 0.01 and c.thresholds[-1] == 0.99
    kept = dict(zip(np.round(c.thresholds, 2), c.sum_p))
    assert kept[0.01] == kept[0.30] == 200 and kept[0.31] == kept[0.8] == 100 and kept[0.81] == 0
    s = score.summarise([c])
    assert (s.ods_threshold, s.ods_p, s.ods_r, s.ods_f) == (0.31, 1.0, 1.0, 1.0)
    assert s.ois_f == 1.0
    # The curve: recall 1 at precision 0.5 and 1 (the highest taken), recall 0 at precision 0.
    assert s.ap == pytest.approx(0.5)


def test_dark_maps_and_binary_maps():
    truth = [lines((100, 50, 149))]
    mask = np.full(SHAPE, 255, dtype=np.uint8)
    mask[100, 50:150] = 0      # gc's mask: 0 = contour
    c = score.score_image(mask, truth, dark=True)
    assert set(c.sum_p) == {100} and set(c.cnt_p) == {100}    # binary: the same at every threshold
    s = score.summarise([c])
    assert s.ods_f == 1.0 and math.isnan(s.ap)
    # A binary map scores its nonzero pixels whatever their value.
    assert counts(lines((100, 50, 149)).astype(np.uint8), truth) == (100, 100, 100, 100)


def test_summarise_ods_ois_and_ap():
    def image(*table):
        t = np.array(table, dtype=np.int64)
        return score.Counts(np.array([0.25, 0.75]), *t.T)
    # Each image is perfect at one threshold and all wrong at the other: each threshold sums to
    # P = R = 0.5 (ODS 0.5, the first of equals), each image's own best sums to F = 1 (OIS).
    s = score.summarise([image((10, 10, 10, 10), (0, 10, 0, 10)), image((0, 10, 0, 10), (10, 10, 10, 10))])
    assert (s.ods_threshold, s.ods_p, s.ods_r, s.ods_f, s.ois_f, s.images) == (0.25, 0.5, 0.5, 0.5, 1.0, 2)
    assert math.isnan(s.ap)  # one recall only
    assert score.average_precision([1.0, 0.5, 0.0], [0.2, 0.6, 1.0]) == pytest.approx(0.3 + 0.1)


def test_load_ground_truth_from_mat_png_and_folders(tmp_path):
    a, b = lines((100, 50, 149)), lines((120, 0, 9))
    cells = np.empty((1, 2), dtype=object)
    for i, boundaries in enumerate((a, b)):
        cells[0, i] = {"Segmentation": np.ones(SHAPE, np.uint16), "Boundaries": boundaries.astype(np.uint8)}
    scipy.io.savemat(tmp_path / "x.mat", {"groundTruth": cells})
    os.mkdir(tmp_path / "y")
    cv2.imwrite(str(tmp_path / "y" / "1.png"), a.astype(np.uint8) * 255)
    cv2.imwrite(str(tmp_path / "y" / "2.png"), b.astype(np.uint8))
    cv2.imwrite(str(tmp_path / "z.png"), a.astype(np.uint8) * 255)
    for name, expected in (("x.mat", [a, b]), ("y", [a, b]), ("z.png", [a])):
        loaded = score.load_ground_truth(str(tmp_path / name))
        assert [m.dtype for m in loaded] == [np.bool_] * len(expected)
        assert all(np.array_equal(m, e) for m, e in zip(loaded, expected))


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "gcontour.score", *map(str, args)],
                          capture_output=True, text=True, env=env)


@pytest.fixture
def data(tmp_path):
    """Two images' ground truth (a .mat-free mix: a PNG and a folder) and predictions (a 16-bit
    PNG and a float .npy)."""
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir(), pred.mkdir(), (gt / "b").mkdir()
    cv2.imwrite(str(gt / "a.png"), lines((100, 50, 149)).astype(np.uint8) * 255)
    cv2.imwrite(str(gt / "b" / "1.png"), lines((100, 50, 149)).astype(np.uint8) * 255)
    cv2.imwrite(str(gt / "b" / "2.png"), lines((150, 50, 149)).astype(np.uint8) * 255)
    soft = np.zeros(SHAPE, np.uint16)
    soft[100, 50:150], soft[200, 50:150] = 60000, 20000
    cv2.imwrite(str(pred / "a.png"), soft)
    np.save(pred / "b.npy", lines((101, 50, 149)).astype(np.float32))
    return pred, gt


def test_command_scores_folders_in_parallel_and_writes_json(data, tmp_path):
    pred, gt = data
    result = run(pred, gt, "--jobs", "2", "--json", tmp_path / "r.json")
    assert result.returncode == 0, result.stderr
    assert "ODS" in result.stdout and "OIS" in result.stdout and "AP" in result.stdout
    report = json.loads((tmp_path / "r.json").read_text())
    # a: 100 of 100 true, 100 of 100 predicted above 20000 / 65535; b: 100 of 200 true, all 100 predicted.
    assert report["images"] == 2 and report["ods_r"] == pytest.approx(200 / 300) and report["ods_p"] == 1.0
    assert report["image_best_f"] == {"a": 1.0, "b": pytest.approx(2 / 3)}


@pytest.mark.parametrize("change, words", [
    (lambda pred, gt: os.remove(pred / "b.npy"), "for 1 of 2 images: b"),
    (lambda pred, gt: [os.remove(gt / "a.png"), shutil.rmtree(gt / "b")], "no ground truth"),
    (lambda pred, gt: np.save(pred / "b.npy", np.zeros((30, 40), np.float32)), "a 30 x 40 map, but the ground truth"),
    (lambda pred, gt: np.save(pred / "b.npy", np.full(SHAPE, 2.0)), "must lie in [0, 1]"),
    (lambda pred, gt: np.save(pred / "b.npy", np.zeros(SHAPE, np.int32)), "not int32"),
    (lambda pred, gt: (pred / "a.png").write_bytes(b"not a png"), "a.png: not a readable image"),
    (lambda pred, gt: cv2.imwrite(str(gt / "b" / "2.png"), np.zeros((10, 10), np.uint8)), "one size"),
])
def test_command_errors_are_messages_with_status_2(data, change, words):
    pred, gt = data
    change(pred, gt)
    result = run(pred, gt, "--jobs", "1")
    assert result.returncode == 2, result.stdout
    assert words in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("args, words", [
    (["missing", "."], "missing: no such prediction folder"),
    ([".", "."], "no ground truth"),
    ([".", ".", "--thresholds", "0"], "--thresholds must be from 1 to 1000"),
])
def test_command_argument_errors(tmp_path, capsys, args, words):
    os.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit:
        sys.exit(score.main(args))
    assert exit.value.code == 2 and words in capsys.readouterr().err


@pytest.mark.parametrize("seed", range(4))
def test_matching_is_maximum_on_random_pixels(seed):
    # Against SciPy's Hopcroft-Karp on graphs built from all pairwise distances: the counts
    # of a maximum matching, and cntP between the largest single annotation's and their sum.
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import maximum_bipartite_matching
    rng = np.random.default_rng(seed)
    shape = (40, 60)                      # diagonal 72.1: radius 0.05 x 72.1 = 3.6 pixels
    prediction = rng.random(shape) < 0.08
    truth = [rng.random(shape) < rng.uniform(0.02, 0.1) for _ in range(3)]
    cnt_r, sum_r, cnt_p, sum_p = score.match_counts(prediction, score.Truth(truth, 0.05))
    predicted = np.argwhere(prediction)
    per_annotator = []
    for t in truth:
        true = np.argwhere(t)
        near = np.hypot(*(predicted[:, None, :] - true[None, :, :]).transpose(2, 0, 1)) <= 0.05 * math.hypot(*shape)
        per_annotator.append(int((maximum_bipartite_matching(csr_matrix(near), perm_type="column") >= 0).sum()))
    assert (cnt_r, sum_r, sum_p) == (sum(per_annotator), sum(t.sum() for t in truth), prediction.sum())
    assert max(per_annotator) <= cnt_p <= sum(per_annotator)


def test_importing_the_scorer_does_not_import_scipy():
    code = "import sys, gcontour, gcontour.score; assert 'scipy' not in sys.modules, 'scipy imported'"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr


# ---------------------------------------------------------------------------------------------
# The compiled steps against the NumPy/SciPy reference, suppression, files, and the command's
# guards.


def wavy_lines(shape, seed, count=6):
    """Random curved lines drawn one to three pixels thick: the layered pixel graphs where the
    greedy matching leaves work for the augmenting paths."""
    rng = np.random.default_rng(seed)
    image = np.zeros(shape, np.uint8)
    for _ in range(count):
        points = np.stack([rng.integers(0, shape[1], 5), rng.integers(0, shape[0], 5)], axis=1)
        cv2.polylines(image, [points.astype(np.int32)], False, 255, int(rng.integers(1, 4)))
    return image


@pytest.mark.parametrize("seed", range(6))
def test_compiled_counts_equal_the_reference(seed):
    # The same counts, cntP included (which pixels a maximum matching takes), as the NumPy and
    # SciPy path, on random pixels and on drawn lines at every threshold of a soft map.
    rng = np.random.default_rng(seed)
    shape = (40 + 7 * seed, 61 - 3 * seed)
    pixels = rng.random(shape) < 0.1
    annotations = [rng.random(shape) < rng.uniform(0.02, 0.1) for _ in range(3)]
    truth = score.Truth(annotations, 0.05)
    assert score.match_counts(pixels, truth) == score.match_counts(pixels, truth, compiled=False)
    assert np.array_equal(score._compiled()._score_thin(pixels.view(np.uint8)).astype(bool), score.thin(pixels))
    shape = (90, 130)
    soft = cv2.GaussianBlur(wavy_lines(shape, seed).astype(np.float32) / 255, (0, 0), 1.5)
    soft = np.clip(soft + rng.random(shape).astype(np.float32) * 0.05, 0, 1)
    annotations = [wavy_lines(shape, seed) > 0, cv2.dilate(wavy_lines(shape, seed), np.ones((2, 2))) > 0]
    for suppression in (False, True):
        fast = score.score_image(soft, annotations, 30, suppression=suppression)
        slow = score.score_image(soft, annotations, 30, suppression=suppression, compiled=False)
        assert np.array_equal(fast.table(), slow.table()) and fast.suppressed == slow.suppressed == suppression


def test_suppression_keeps_the_ridge_of_a_soft_line():
    # A soft line three pixels across, slightly tilted (a line exactly along a row gives the
    # orientation 0 of atan(Oyy * sign(-Oxy) / ...), as in the benchmark: photos never do), and a
    # diagonal one: one pixel a column kept (two where the ridge crosses between rows), as it was.
    soft = np.fromfunction(lambda y, x: np.exp(-0.5 * ((y - 30 - 0.05 * x) / 2.0) ** 2), (60, 80))
    out = score.suppress(soft)
    assert out.dtype == np.float64 and out.shape == soft.shape
    kept = np.count_nonzero(out[:, 10:70], axis=0)
    assert set(kept) == {1, 2} and kept.sum() <= 63
    assert [int(np.argmax(out[:, x])) for x in (10, 40, 69)] == [30, 32, 33]
    inner = out[5:-5, 5:-5] > 0
    assert np.array_equal(out[5:-5, 5:-5][inner], soft[5:-5, 5:-5][inner])
    # The border ramp: the d-th column from a side scaled by d / 5.
    assert out[30, 0] == 0 and out[30, 2] == pytest.approx(0.4 * soft[30, 2])
    diagonal = np.fromfunction(lambda y, x: np.exp(-0.5 * ((x - y) / 2.0) ** 2), (60, 60))
    kept = score.suppress(diagonal)[8:52, 8:52]
    assert (np.count_nonzero(kept, axis=1) == 1).all() and kept.diagonal().all()


def test_soft_maps_are_suppressed_by_default_and_binary_or_thin_maps_are_not():
    truth = [lines((100, 50, 349))]
    band = np.fromfunction(lambda y, x: np.exp(-0.5 * ((y - 100 - 0.002 * x) / 2.0) ** 2), SHAPE)
    band[:, :50] = band[:, 350:] = 0
    # Without thinning, the ridge alone is kept (and a few pixels where the line ends).
    c = score.score_image(band, truth, [0.05], thinning=False)
    assert c.suppressed and int(c.cnt_r[0]) == 300 and int(c.sum_p[0]) <= 360
    c = score.score_image(band, truth, [0.05], thinning=False, suppression=False)
    assert not c.suppressed and int(c.sum_p[0]) > 2900
    thin_soft = np.zeros(SHAPE, np.float32)
    thin_soft[100, 50:350] = np.linspace(0.1, 1, 300)
    assert not score.score_image(thin_soft, truth).suppressed                  # already one pixel wide
    assert not score.score_image(lines((100, 50, 349)), truth).suppressed      # binary


def test_a_large_prediction_is_matched_in_memory_bounded_by_the_image():
    # 12 MP, 40,000 predicted pixels, a 37-pixel radius: the dense candidate matrix of the
    # reference would take gigabytes; the compiled matching keeps pairs that exist.
    code = """
import resource, numpy as np
from gcontour import score
shape = (3000, 4000)
prediction = np.zeros(shape, np.uint8)
prediction[200:3000:300, :] = 255
truth = np.zeros(shape, bool)
truth[201:3000:300, :] = True
counts = score.score_image(prediction, [truth], tolerance=0.0075)
assert counts.cnt_r[0] == 40000 and counts.sum_p[0] == 40000, counts
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout.split()[-1]) < 1024 * 1024  # KiB: under 1 GiB


def write_mat(path, value):
    scipy.io.savemat(path, value)


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_bytes(b""), "an empty file"),
    (lambda p: p.write_bytes(b"MATLAB 7.3 MAT-file, Platform: GLNXA64".ljust(512) + b"\x89HDF\r\n\x1a\n" + b"\0" * 64),
     "v7.3"),
    (lambda p: p.write_bytes(b"MATLAB 5.0 MAT-file".ljust(128, b" ") + b"\x01\x02garbage"), "not a readable .mat file"),
    (lambda p: write_mat(p, {"other": np.ones((3, 3))}), "no variable groundTruth (the file holds other)"),
    (lambda p: write_mat(p, {"groundTruth": np.ones((3, 3))}), "not a cell array of structs with a 2-D Boundaries"),
    (lambda p: write_mat(p, {"groundTruth": np.array([[{"Segmentation": np.ones((3, 3))}]], dtype=object)}),
     "not a cell array of structs with a 2-D Boundaries"),
])
def test_unreadable_ground_truth_is_one_line_and_status_2(data, make, words):
    pred, gt = data
    os.remove(gt / "a.png")
    make(gt / "a.mat")
    h5py_there = subprocess.run([sys.executable, "-c", "import h5py"], capture_output=True).returncode == 0
    result = run(pred, gt, "--jobs", "1")
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1 and "a.mat" in result.stderr
    assert words in result.stderr or (words == "v7.3" and h5py_there)


@pytest.mark.parametrize("args, words", [
    (["--thresholds", "1000000000"], "--thresholds must be from 1 to 1000, not 1000000000"),
    (["--tolerance", "5"], "--tolerance is a fraction of the image diagonal, not pixels: at most 0.05"),
    (["--json", "{pred}/a.png"], "would replace {pred}/a.png, one of the files scored"),
    (["--json", "{gt}/b/2.png"], "one of the files scored"),
    (["--json", "{pred}/link.json"], "would replace {pred}/b.npy"),
])
def test_command_guards_its_inputs_and_bounds(data, args, words):
    pred, gt = data
    os.link(pred / "b.npy", pred / "link.json")
    before = (pred / "a.png").read_bytes()
    args = [a.format(pred=pred, gt=gt) for a in args]
    result = run(pred, gt, "--jobs", "1", *args)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert words.format(pred=pred, gt=gt) in result.stderr
    assert (pred / "a.png").read_bytes() == before


def test_white_background_maps_need_dark_and_masks_are_placed_in_their_frame(tmp_path):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir(), pred.mkdir()
    truth = lines((100, 50, 149))
    cv2.imwrite(str(gt / "a.png"), truth.astype(np.uint8) * 255)
    contours = np.where(lines((101, 50, 149)), 0, 255).astype(np.uint8)    # --write contours: 0 = contour
    cv2.imwrite(str(pred / "a.png"), contours)
    result = run(pred, gt, "--jobs", "1")
    assert result.returncode == 2 and "of the map would count as boundary" in result.stderr and "add --dark" in result.stderr
    result = run(pred, gt, "--jobs", "1", "--dark", "--json", "-")
    assert result.returncode == 0, result.stderr
    full = json.loads(result.stdout)
    assert full["ods_f"] == 1.0 and full["binary"] and "0.01" not in result.stderr
    assert full["ods_threshold"] is None and full["ap"] is None    # JSON: no NaN, no threshold of a binary map
    assert "(1 image, binary maps)" in result.stderr and "suppression: none" in result.stderr
    # Named as the package's tools name contours (0 = contour), the map is read with --dark.
    os.rename(pred / "a.png", pred / "a.contours.png")
    result = run(pred, gt, "--jobs", "1", "--json", "-")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["image_best_f"] == full["image_best_f"]
    # The same contours as gc's mask, 5 pixels narrower and lower, pixel (r, c) at (r + 2, c + 2).
    os.remove(pred / "a.contours.png")
    cv2.imwrite(str(pred / "a.bmp"), contours[2:-3, 2:-3])
    result = run(pred, gt, "--jobs", "1", "--mask", "--json", "-")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["image_best_f"] == full["image_best_f"]
    cv2.imwrite(str(pred / "a.bmp"), contours)
    result = run(pred, gt, "--jobs", "1", "--mask")
    assert result.returncode == 2 and "295 x 395" in result.stderr


@pytest.mark.parametrize("name, write", [
    ("a.bmp", lambda p, m: cv2.imwrite(str(p), m)),
    ("a.tif", lambda p, m: cv2.imwrite(str(p), m)),
    ("a.tiff", lambda p, m: cv2.imwrite(str(p), m.astype(np.uint16) * 257)),
    ("a.pgm", lambda p, m: p.write_bytes(b"P5\n# gc\n%d %d\n255\n" % (m.shape[1], m.shape[0]) + m.tobytes())),
    ("a.ppm", lambda p, m: p.write_bytes(b"P6 %d %d 65535\n" % (m.shape[1], m.shape[0])
                                         + np.repeat(m.astype(">u2") * 257, 3).tobytes())),
    ("a.webp", lambda p, m: cv2.imwrite(str(p), m, [cv2.IMWRITE_WEBP_QUALITY, 101])),
    ("a.probability.png", lambda p, m: cv2.imwrite(str(p), m)),
])
def test_every_format_the_tools_write_is_read(tmp_path, name, write):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir(), pred.mkdir()
    cv2.imwrite(str(gt / "a.png"), lines((100, 50, 149)).astype(np.uint8) * 255)
    soft = np.zeros(SHAPE, np.uint8)
    soft[100, 50:150], soft[200, 50:150] = 200, 100
    write(pred / name, soft)
    (pred / "notes.txt").write_text("x")
    result = run(pred, gt, "--jobs", "1", "--json", "-")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["ods_f"] == 1.0
    assert "left aside 1 file of another kind: notes.txt" in result.stderr


def test_version_and_progress():
    result = run("--version")
    assert result.returncode == 0 and result.stdout.strip() == "python -m gcontour.score " + score._compiled().version()
    import io
    stream = io.StringIO()
    bar = score._Progress(stream)
    bar(1, 4)
    bar.detail("3096", 40, 99)         # an image with a long matching, a threshold at a time
    bar(4, 4)
    bar.close()
    assert "1/4 images" in stream.getvalue() and "4/4 images, 0:00 left" in stream.getvalue()
    assert "; 3096: 40/99 thresholds" in stream.getvalue()


# ---------------------------------------------------------------------------------------------
# Hostile and inverted inputs: sizes checked from the headers before any map is read, inverted
# ground truth named at once, soft maps scored whatever their share, and the work of a tolerance
# estimated before it is done.


def mat5_bomb(path, rows, cols):
    """A MATLAB v5 file whose groundTruth holds one annotator's Boundaries of rows x cols zeros,
    compressed: a few megabytes on disk that inflate to rows x cols bytes."""
    import struct
    import zlib

    def element(kind, data):
        return struct.pack("<II", kind, len(data)) + data + b"\0" * (-len(data) % 8)

    def matrix_head(cls, dims, logical=False):
        flags = element(6, struct.pack("<II", cls | (0x200 if logical else 0), 0))
        return flags + element(5, struct.pack("<2i", *dims)) + element(1, b"")

    data_size = rows * cols
    boundaries_body = matrix_head(9, (rows, cols), logical=True) + struct.pack("<II", 2, data_size)
    boundaries_size = len(boundaries_body) + data_size + (-data_size % 8)
    struct_body = (matrix_head(2, (1, 1)) + struct.pack("<HHi", 5, 4, 32)
                   + element(1, b"Boundaries".ljust(32, b"\0")))
    struct_size = len(struct_body) + 8 + boundaries_size
    cell_head = (element(6, struct.pack("<II", 1, 0)) + element(5, struct.pack("<2i", 1, 1))
                 + element(1, b"groundTruth"))
    cell_size = len(cell_head) + 8 + struct_size
    packer = zlib.compressobj(1)
    parts = [packer.compress(struct.pack("<II", 14, cell_size) + cell_head + struct.pack("<II", 14, struct_size)
                             + struct_body + struct.pack("<II", 14, boundaries_size) + boundaries_body)]
    zeros = bytes(1 << 20)
    left = data_size + (-data_size % 8)
    while left:
        parts.append(packer.compress(zeros[:min(left, len(zeros))]))
        left -= min(left, len(zeros))
    parts.append(packer.flush())
    packed = b"".join(parts)
    header = b"MATLAB 5.0 MAT-file, hostile".ljust(116) + b"\0" * 8 + struct.pack("<H", 0x0100) + b"IM"
    path.write_bytes(header + struct.pack("<II", 15, len(packed)) + packed)


def hdf5_bomb(path, rows, cols):
    """A v7.3-like .mat (HDF5) of a few kilobytes whose one annotator's Boundaries declares rows x
    cols, never written (read back, every chunk is its fill value)."""
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as handle:
        struct_group = handle.create_group("#refs#").create_group("a")
        struct_group.create_dataset("Boundaries", shape=(cols, rows), dtype="f8", chunks=(1000, 1000),
                                    compression="gzip")
        handle.create_dataset("groundTruth", data=np.array([[struct_group.ref]], dtype=h5py.ref_dtype))


def run_measured(*args):
    """The command run in a child, and the child's peak memory in MiB (its VmHWM: ru_maxrss would
    count the test process it was forked from)."""
    code = ("import runpy, sys; sys.argv = ['gcontour.score', *sys.argv[1:]]\n"
            "try:\n    runpy.run_module('gcontour.score', run_name='__main__')\n"
            "finally:\n    peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
            "    print(int(peak.split()[1]) // 1024, file=sys.stderr)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env)
    *lines, peak = result.stderr.rstrip("\n").split("\n")
    return result.returncode, "\n".join(lines), int(peak)


NPY_BOMB = (b"\x93NUMPY\x01\x00v\x00{'descr': '<f8', 'fortran_order': False, 'shape': (30000, 30000), }"
            .ljust(127) + b"\n")


@pytest.mark.parametrize("make, words", [
    (lambda gt, pred: mat5_bomb(gt / "a.mat", 20000, 20000), "a 300 x 400 map, but the ground truth {gt}/a.mat is 20000 x 20000"),
    (lambda gt, pred: hdf5_bomb(gt / "a.mat", 30000, 30000), "a 300 x 400 map, but the ground truth {gt}/a.mat is 30000 x 30000"),
    (lambda gt, pred: (pred / "b.npy").write_bytes(NPY_BOMB), "{pred}/b.npy: a .npy array that declares 30000 x 30000 float64"),
])
def test_sizes_are_compared_from_the_headers_before_any_map_is_read(data, make, words):
    pred, gt = data
    if "a.mat" in words:
        os.remove(gt / "a.png")
    make(gt, pred)
    status, err, peak = run_measured(pred, gt, "--jobs", "1")
    assert status == 2 and "Traceback" not in err, err
    assert words.format(gt=gt, pred=pred) in err
    assert peak < 400, f"{peak} MiB"


def test_inverted_ground_truth_is_named_at_once(data):
    pred, gt = data
    cv2.imwrite(str(gt / "a.png"), np.where(lines((100, 50, 149)), 0, 255).astype(np.uint8))
    result = run(pred, gt, "--jobs", "1")
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert f"{gt}/a.png: the annotator marks 99.9% of the pixels as boundary: inverted ground truth?" in result.stderr


def test_a_wide_soft_map_is_scored_with_a_note(data):
    # A probability map above 0.5 on most of its pixels is a soft map, not one read the wrong way
    # round: scored, with a note; the same share in a binary map is refused.
    pred, gt = data
    soft = np.full(SHAPE, 40000, np.uint16)
    soft[100, 50:150], soft[200, 50:150] = 65535, 20000
    cv2.imwrite(str(pred / "a.png"), soft)
    result = run(pred, gt, "--jobs", "1", "--json", "-")
    assert result.returncode == 0, result.stderr
    assert "a.png: 99.9% of the soft map is at level 0.5 or more; scored as it is" in result.stderr
    np.save(pred / "b.npy", np.ones(SHAPE, bool))
    result = run(pred, gt, "--jobs", "1")
    assert result.returncode == 2 and "100.0% of the map would count as boundary" in result.stderr


def test_messages_escape_control_characters_in_names(data):
    pred, gt = data
    np.save(pred / "b.npy", np.zeros((30, 40), np.float32))
    os.rename(pred, pred.with_name("pred\x1b[31m\n"))
    result = run(pred.with_name("pred\x1b[31m\n"), gt, "--jobs", "1")
    assert result.returncode == 2 and "\x1b" not in result.stderr and result.stderr.count("\n") == 1
    assert "pred\\x1b[31m\\n/b.npy: a 30 x 40 map" in result.stderr


def test_the_work_of_a_tolerance_is_estimated_before_it_is_done():
    # A dense soft map at the largest tolerance: the pairs within the radius are counted from a
    # summed-area table first, and a budget refuses the work with the figure.
    truth = score.Truth([lines(*[(r, 0, 399) for r in range(0, 300, 3)])], 0.05)
    kept = np.ones(SHAPE, bool)
    estimate = score._matching.pair_estimate(kept, truth)
    radius = 0.05 * 500
    assert estimate == pytest.approx(40000 * math.pi * radius ** 2, rel=0.35)
    seen = []

    def budget(pairs, pixels):
        seen.append((pairs, pixels))
        raise score.ScoreError(f"about {pairs} pairs")

    soft = np.random.default_rng(0).random(SHAPE)
    with pytest.raises(score.ScoreError, match="about"):
        score._matching._count_levels(soft, False, truth, score.thresholds(9), thinning=True, suppression=False,
                                      budget=budget)
    assert seen[0][1] == 120000 and seen[0][0] > 10 ** 7
    # Matched a threshold at a time, with progress, the counts are the same as all at once.
    steps = []
    one = score._matching._count_levels(soft, False, score.Truth([lines((100, 50, 149))]), score.thresholds(9),
                                        thinning=True, suppression=False, budget=lambda p, n: 1,
                                        progress=lambda done, total: steps.append((done, total)))
    whole = score.score_image(soft, [lines((100, 50, 149))], 9, suppression=False)
    assert np.array_equal(one.table(), whole.table()) and steps[-1] == (9, 9) and len(steps) == 9


def test_command_refuses_a_tolerance_beyond_its_memory_and_caps_jobs(data):
    pred, gt = data
    result = run(pred, gt, "--jobs", "100000", "--tolerance", "0.05")
    assert result.returncode == 0, result.stderr
    assert "--jobs 100000: at most one process per core" in result.stderr
    assert score.score_files(str(pred), str(gt), jobs=1, tolerance=0.05, memory_limit=0)[0].images == 2
    with pytest.raises(score.ScoreError, match="more than the 0.0 GiB each process may take; lower --tolerance"):
        score.score_files(str(pred), str(gt), jobs=1, tolerance=0.05, memory_limit=1)
