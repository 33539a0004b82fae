# SPDX-License-Identifier: Apache-2.0
"""Fits the boundary model of gcontour.boundaries on a data set of photos with human-drawn
boundaries laid out as BSDS500 (images/{train,val}/*.jpg, groundTruth/{train,val}/*.mat), and
writes src/kernels/boundary_model.h.

    python bench/fit_boundaries.py DATASET_PATH                              # 1. the weights
    pip install .                                                             # 2. rebuild
    python bench/fit_boundaries.py DATASET_PATH --threshold-only --every 2   # 3. the threshold
    pip install .

The features are the library's own (gcontour._gcontour._boundary_features), so the fit sees
exactly what the library computes. Step 1 samples from each training photo, with a fixed seed, as
many boundary pixels (marked by any annotator) as pixels farther than one pixel from every marked
one, each boundary pixel weighted by the square of the fraction of the photo's annotators who
marked it (scaled so that the photo's boundary pixels weigh as much as its others), and each
other pixel within three pixels of a marked one weighted three times the farther ones; fits a
logistic model of the features and their pairwise products by Newton's method (iteratively
reweighted least squares, weighted, a very small ridge); and writes the weights into the header,
keeping its threshold. Step 3 runs the rebuilt library's suppression and hysteresis
(gcontour._gcontour._boundary_ridge) on the training photos (every K-th) at thresholds 0.30 to
0.98 and writes the one of best F over them (ODS, with gcontour.score) into the header. Both
steps are deterministic: running them again writes the same header. Needs NumPy, SciPy and
OpenCV (pip install 'gcontour[score]'), and the package built from this tree.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boundary_model  # noqa: E402

SEED = 25
SAMPLES = 4000  # boundary pixels and as many others per photo, at most
RIDGE = 1e-5
MARGIN = 1.0  # pixels: others lie farther than this from every marked boundary
# A boundary pixel's weight is the fraction of the annotators who marked it to this power, so that
# the pixels most people agree on count most; with the ridge of 1e-5, +0.009 ODS on BSDS500 val
# over unweighted pixels and a ridge of 1e-3 (docs/boundaries.md, "How well").
AGREEMENT_POWER = 2.0
# Other pixels this near a marked one (pixels) weigh NEAR_WEIGHT times the farther ones: the fit
# learns to keep the probability low beside a boundary (on BSDS500 val a much better AP, the same
# ODS).
NEAR = 3.0
NEAR_WEIGHT = 3.0
# Synthetic pictures with exact boundaries (steps of every contrast, colours, graphics, blur,
# noise, ramps) fitted beside the photos, so that clean steps of moderate contrast, which photos
# rarely show, are boundaries too; together they weigh this fraction of the photos' samples.
PICTURES = 300
PICTURE_WEIGHT = 0.1


def load_boundaries(mat_path):
    """The annotators' boundary maps of one photo, as a list of bool arrays."""
    from gcontour import score

    return [np.asarray(b, dtype=bool) for b in score.load_ground_truth(mat_path)]


def photos(root, split):
    names = sorted(f[:-4] for f in os.listdir(os.path.join(root, "images", split)) if f.endswith(".jpg"))
    for name in names:
        yield name, os.path.join(root, "images", split, name + ".jpg"), os.path.join(
            root, "groundTruth", split, name + ".mat"
        )


def design(features):
    """Rows [1, f_i, f_i·f_j (i ≤ j, i outer)] in the order of boundaryScore (float64)."""
    f = features.astype(np.float64)
    n, k = f.shape
    cols = [np.ones(n)] + [f[:, i] for i in range(k)]
    for i in range(k):
        for j in range(i, k):
            cols.append(f[:, i] * f[:, j])
    return np.stack(cols, axis=1)


def sample(root, split, pictures=0):
    import cv2
    from scipy.ndimage import distance_transform_edt

    import gcontour

    rng = np.random.default_rng(SEED)
    xs, ys, ws = [], [], []
    for name, image_path, gt_path in photos(root, split):
        image = cv2.imread(image_path, cv2.IMREAD_COLOR)
        features = gcontour._gcontour._boundary_features(image, False, 0)
        boundaries = load_boundaries(gt_path)
        votes = np.zeros(image.shape[:2], dtype=np.int64)
        for b in boundaries:
            votes += b
        marked = votes > 0
        distance = distance_transform_edt(~marked)
        far = distance > MARGIN
        pos = np.flatnonzero(marked)
        neg = np.flatnonzero(far)
        count = min(SAMPLES, pos.size, neg.size)
        pos = rng.choice(pos, count, replace=False)
        neg = rng.choice(neg, count, replace=False)
        flat = features.reshape(features.shape[0], -1)
        xs += [flat[:, pos].T, flat[:, neg].T]
        ys += [np.ones(count), np.zeros(count)]
        agreement = (votes.ravel()[pos] / len(boundaries)) ** AGREEMENT_POWER
        near = np.where(distance.ravel()[neg] <= NEAR, NEAR_WEIGHT, 1.0)
        ws += [agreement / agreement.mean(), near / near.mean()]
    if pictures:
        x, y, w = sample_pictures(pictures, sum(w.sum() for w in ws))
        xs.append(x)
        ys.append(y)
        ws.append(w)
    return np.concatenate(xs), np.concatenate(ys), np.concatenate(ws)


def sample_pictures(count, photo_weight):
    """Samples of `count` synthetic pictures with exact boundaries (python/tests/pictures.py, 320 ×
    320, every class): all boundary pixels of each (up to SAMPLES) and as many pixels farther than
    MARGIN from them; weighted so that the pictures together weigh PICTURE_WEIGHT of the photos."""
    import cv2

    import gcontour

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
    import pictures

    rng = np.random.default_rng(SEED + 1)
    xs, ys, ws = [], [], []
    for _ in range(count):
        pic = pictures.random_picture(rng, 320, 320)
        features = gcontour._gcontour._boundary_features(pic.image, False, 0)
        flat = features.reshape(features.shape[0], -1)
        truth = pic.truth & pic.care
        far = cv2.distanceTransform((~pic.truth).astype(np.uint8), cv2.DIST_L2, cv2.DIST_MASK_PRECISE) > MARGIN
        pos = np.flatnonzero(truth)
        neg = np.flatnonzero(far & pic.care)
        n_pos = min(SAMPLES, pos.size)
        n_neg = min(SAMPLES, neg.size) if pos.size == 0 else min(n_pos, neg.size)
        pos = rng.choice(pos, n_pos, replace=False)
        neg = rng.choice(neg, n_neg, replace=False)
        xs += [flat[:, pos].T, flat[:, neg].T]
        ys += [np.ones(n_pos), np.zeros(n_neg)]
        ws += [np.ones(n_pos), np.ones(n_neg)]
    w = np.concatenate(ws)
    return np.concatenate(xs), np.concatenate(ys), w * (PICTURE_WEIGHT * photo_weight / w.sum())


def fit(x, y, weights, iterations=30):
    """Logistic regression of samples x (features) with labels y and sample weights by Newton's
    method, with a ridge (not on the bias)."""
    a = design(x)
    w = np.zeros(a.shape[1])
    penalty = np.full(a.shape[1], RIDGE * weights.sum())
    penalty[0] = 0.0
    for _ in range(iterations):
        z = a @ w
        p = 1.0 / (1.0 + np.exp(-z))
        g = a.T @ (weights * (p - y)) + penalty * w
        h = (a * (weights * p * (1 - p))[:, None]).T @ a + np.diag(penalty)
        step = np.linalg.solve(h, g)
        w -= step
        if np.max(np.abs(step)) < 1e-10:
            break
    return w


def hysteresis(ridge, threshold):
    """The library's contours of a ridge map (True on contour pixels)."""
    from scipy.ndimage import label

    weak = (ridge > 0) & (ridge >= np.float32(threshold) * np.float32(0.5))
    labels, _ = label(weak, structure=np.ones((3, 3)))
    strong = np.unique(labels[(ridge > 0) & (ridge >= np.float32(threshold))])
    return np.isin(labels, strong[strong > 0])


#: The thresholds the contours are scored at, for choosing the default and in bench/bsds_bench.py.
THRESHOLDS = np.round(np.arange(0.02, 1.0, 0.02), 2)


def contour_maps(image, model="fast"):
    """The library's contours of a photo at every one of THRESHOLDS (True on contour pixels), by the
    fast model (the one fitted here) or the accurate one: the hysteresis of its suppressed
    probability. The accurate model's contours are thinned after that, as the scorer thins every
    map it scores, so scored they are the library's contours bit for bit."""
    import gcontour

    ridge = gcontour._gcontour._boundary_ridge(image, False, 1, model)
    return [hysteresis(ridge, t) for t in THRESHOLDS]


# The default is chosen among the thresholds from this one on: the denser maps below it are slow
# to match and far from the best F of a class-balanced model.
CHOICES_FROM = 0.3


def _photo_counts(job):
    import cv2

    from gcontour import score

    image_path, gt_path = job
    image = cv2.imread(image_path, cv2.IMREAD_COLOR)
    truth = score.Truth(score.load_ground_truth(gt_path))
    maps = contour_maps(image)
    return score.score_maps([m for m, t in zip(maps, THRESHOLDS) if t >= CHOICES_FROM], truth,
                            THRESHOLDS[THRESHOLDS >= CHOICES_FROM], thinning=False)


def choose_threshold(root, split, every=1, jobs=1):
    """The threshold of best F over the split's photos (every `every`-th one), ODS with the
    package's scorer, in `jobs` processes."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    from gcontour import score

    work = [(image_path, gt_path) for _, image_path, gt_path in photos(root, split)][::every]
    with ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn")) as pool:
        counts = list(pool.map(_photo_counts, work))
    summary = score.summarise(counts)
    return summary.ods_threshold, summary.ods_f


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dataset", help="the data set's folder (images/, groundTruth/)")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--header", default=os.path.join(here, "src", "kernels", "boundary_model.h"))
    parser.add_argument("--split", default="train", help="the split to fit on and to choose the threshold on")
    parser.add_argument("--threshold-only", action="store_true", help="keep the weights, choose the threshold")
    parser.add_argument("--every", type=int, default=1, metavar="K",
                        help="choose the threshold on every K-th photo of the split (default: 1, all)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="processes for the scoring")
    parser.add_argument("--pictures", type=int, default=PICTURES,
                        help="synthetic pictures fitted beside the photos (default: %(default)s; 0: photos only)")
    args = parser.parse_args()

    note = "bench/fit_boundaries.py on the %s split" % args.split
    if not args.threshold_only:
        x, y, weights = sample(args.dataset, args.split, args.pictures)
        print("fitting on %d pixels" % len(y), file=sys.stderr)
        w = fit(x, y, weights)
        boundary_model.write_header(args.header, w, boundary_model.read_threshold(args.header), note)
        print("weights written to %s; rebuild the package, then run with --threshold-only" % args.header)
        return
    threshold, f = choose_threshold(args.dataset, args.split, args.every, args.jobs)
    boundary_model.write_header(args.header, boundary_model.read_weights(args.header), threshold, note)
    print("threshold %.2f (F %.3f on %s) written to %s" % (threshold, f, args.split, args.header))


if __name__ == "__main__":
    main()
