# SPDX-License-Identifier: Apache-2.0
"""Folders scored: predictions paired with their ground truth, each image scored in a process."""

from __future__ import annotations

import os
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._base import _MAP_KINDS, PREDICTION_EXTENSIONS, TOLERANCE, ScoreError, _compiled
from ._files import frame_mask, load_prediction
from ._maps import as_levels
from ._matching import Truth, _count_levels, _cuts
from ._summary import Counts, Summary, summarise
from ._truth import load_ground_truth


def _check_share(levels: np.ndarray, binary: bool, dark: bool) -> None:
    """Refuses a map of which more than half would count as boundary (a map read the wrong way
    round: white background as boundary)."""
    kept = np.count_nonzero(levels > 0) if binary else np.count_nonzero(levels >= 0.5)
    share = kept / max(levels.size, 1)
    if share <= 0.5:
        return
    where = "its nonzero pixels" if binary else "level 0.5 or more"
    if dark:
        raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary ({where}, read with --dark: "
                         "0 = boundary); leave out --dark for maps where larger values mark boundaries")
    raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary ({where}); for maps where 0 "
                     "marks a boundary on a white background (gc's masks, --write contours) add --dark")


def pair_files(pred_dir: str, gt_dir: str, notes: Optional[List[str]] = None) -> List[Tuple[str, str, str]]:
    """(id, prediction, ground truth) for every image with ground truth in ``gt_dir`` (``<id>.mat``,
    ``<id>.png`` or a folder ``<id>/``), its prediction in ``pred_dir`` named ``<id>.<ext>`` or,
    as the package's tools name their outputs, ``<id>.<kind>.<ext>`` (kind: mask, contours,
    probability or boundaries), ext one of :data:`PREDICTION_EXTENSIONS`. Raises
    :class:`ScoreError` when a folder is missing or empty, a prediction is missing or an image has
    two. Files left aside (other kinds, or maps of images without ground truth) are described in
    ``notes`` when given."""
    for name, folder in (("prediction", pred_dir), ("ground-truth", gt_dir)):
        if not os.path.isdir(folder):
            raise ScoreError(f"{folder}: no such {name} folder")
    truths: Dict[str, str] = {}
    for name in sorted(os.listdir(gt_dir)):
        if name.startswith("."):
            continue
        full = os.path.join(gt_dir, name)
        stem, ext = os.path.splitext(name)
        if os.path.isdir(full):
            stem = name
        elif ext.lower() not in (".mat", ".png"):
            continue
        if stem in truths:
            raise ScoreError(f"{gt_dir}: two ground truths for {stem}")
        truths[stem] = full
    if not truths:
        raise ScoreError(f"{gt_dir}: no ground truth (<id>.mat, <id>.png or a folder <id>/ of PNGs)")
    by_image: Dict[str, List[str]] = {}
    others: List[str] = []
    for name in sorted(os.listdir(pred_dir)):
        if name.startswith(".") or not os.path.isfile(os.path.join(pred_dir, name)):
            continue
        ext = next((e for e in PREDICTION_EXTENSIONS if name.lower().endswith(e)), None)
        if ext is None:
            others.append(name)
            continue
        stem = name[:len(name) - len(ext)]
        base, dot, kind = stem.rpartition(".")
        if dot and kind.lower() in _MAP_KINDS and stem not in truths and base in truths:
            stem = base
        by_image.setdefault(stem, []).append(name)
    pairs = []
    missing = []
    for image, truth in truths.items():
        found = by_image.pop(image, [])
        if not found:
            missing.append(image)
        elif len(found) > 1:
            raise ScoreError(f"{pred_dir}: {len(found)} predictions for {image} ({', '.join(found)}); keep one")
        else:
            pairs.append((image, os.path.join(pred_dir, found[0]), truth))
    if missing:
        shown = ", ".join(missing[:5]) + (f" and {len(missing) - 5} more" if len(missing) > 5 else "")
        kinds = ", ".join(PREDICTION_EXTENSIONS[:-1]) + " or " + PREDICTION_EXTENSIONS[-1]
        raise ScoreError(f"{pred_dir}: no prediction (<id> or <id>.<kind>, then {kinds}) for {len(missing)} of "
                         f"{len(truths)} images: {shown}")
    if notes is not None:
        unused = sorted(n for names in by_image.values() for n in names)
        for files, one, many in ((others, "file of another kind", "files of other kinds"),
                                 (unused, "map of an image without ground truth", "maps of images without ground truth")):
            what = one if len(files) == 1 else many
            if files:
                shown = ", ".join(files[:3]) + (f" and {len(files) - 3} more" if len(files) > 3 else "")
                notes.append(f"{pred_dir}: left aside {len(files)} {what}: {shown}")
    return pairs


def _score_file(job) -> Counts:
    image, prediction, truth_path, levels, dark, thinning, tolerance, suppression, mask = job
    annotations = load_ground_truth(truth_path)
    try:
        truth = Truth(annotations, tolerance)
    except ScoreError as error:
        raise ScoreError(f"{truth_path}: {error}") from None
    values = load_prediction(prediction)
    shape = truth.shape
    try:
        if mask:
            values = frame_mask(values, shape, dark)
        elif np.ndim(values) >= 2 and np.shape(values)[:2] != shape:
            margin = _compiled().MASK_MARGIN
            hint = " (gc's mask of the photo? add --mask)" if np.shape(values)[:2] == (shape[0] - margin, shape[1] - margin) else ""
            raise ScoreError(f"a {np.shape(values)[0]} x {np.shape(values)[1]} map, but the ground truth "
                             f"{truth_path} is {shape[0]} x {shape[1]}{hint}")
        levels_found, binary = as_levels(values, dark)
        _check_share(levels_found, binary, dark)
        return _count_levels(levels_found, binary, truth, _cuts(levels), thinning=thinning, suppression=suppression)
    except ScoreError as error:
        raise ScoreError(f"{prediction}: {error}") from None


def score_files(pred_dir: str, gt_dir: str, levels: Union[int, Sequence[float]] = 99, *,
                dark: bool = False, thinning: bool = True, tolerance: float = TOLERANCE,
                jobs: int = 0, suppression: Optional[bool] = None, mask: bool = False,
                progress: Optional[Callable[[int, int], None]] = None,
                pairs: Optional[List[Tuple[str, str, str]]] = None) -> Tuple[Summary, Dict[str, Counts]]:
    """Scores every prediction in ``pred_dir`` against ``gt_dir`` (see :func:`pair_files`, or the
    given ``pairs``) in ``jobs`` processes (0: one per core) and returns the summary and each
    image's counts. ``mask``: the predictions are gc's masks, placed in their photos' frames
    (:func:`frame_mask`). A map of which more than half would count as boundary is refused (read
    the wrong way round: see ``dark``). ``progress(done, total)`` is called as images finish."""
    if pairs is None:
        pairs = pair_files(pred_dir, gt_dir)
    work = [(image, p, t, levels, dark, thinning, tolerance, suppression, mask) for image, p, t in pairs]
    if not jobs:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    results: List[Optional[Counts]] = [None] * len(work)
    if jobs == 1 or len(work) == 1:
        for i, w in enumerate(work):
            results[i] = _score_file(w)
            if progress:
                progress(i + 1, len(work))
    else:
        import multiprocessing

        pool = ProcessPoolExecutor(max_workers=min(jobs, len(work)),
                                   mp_context=multiprocessing.get_context("spawn"))
        try:
            index = {pool.submit(_score_file, w): i for i, w in enumerate(work)}
            pending = set(index)
            while pending:
                finished, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in finished:
                    results[index[future]] = future.result()
                    if progress:
                        progress(len(work) - len(pending), len(work))
        finally:
            # On an error, the images not yet started are dropped rather than scored in vain.
            pool.shutdown(wait=True, cancel_futures=True)
    per_image = {image: counts for (image, _, _), counts in zip(pairs, results)}
    return summarise(results), per_image
