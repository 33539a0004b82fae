# SPDX-License-Identifier: Apache-2.0
"""Folders scored: predictions paired with their ground truth, each image scored in a process."""

from __future__ import annotations

import os
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._base import _MAP_KINDS, PREDICTION_EXTENSIONS, TOLERANCE, ScoreError, _compiled
from ._files import declared_shape, frame_mask, load_prediction
from ._maps import as_levels
from ._matching import Truth, _count_levels, _cuts
from ._summary import Counts, Summary, summarise
from ._truth import load_ground_truth, truth_sizes


#: Names whose maps mark boundaries with 0, as the package's tools write them: <id>.<kind>.<ext>.
DARK_KINDS = ("contours", "mask")
#: Bytes the compiled matching takes for each pair of a predicted and a true pixel within the
#: radius, and for each pixel of the image.
_PAIR_BYTES, _PIXEL_BYTES = 30, 14
#: Above this many pairs at the lowest threshold, a map is matched a threshold at a time so that
#: its progress can be shown; above this many bytes, a note gives the figure.
_LONG_PAIRS, _NOTED_BYTES = 10_000_000, 1 << 30


def _check_share(levels: np.ndarray, binary: bool, dark: bool, notes: Optional[List[str]] = None,
                 how: str = "--dark") -> None:
    """A map of which more than half would count as boundary: refused when it is binary (read the
    wrong way round, white background as boundary); noted when it is soft (a probability map
    may well be that wide at level 0.5), in ``notes``."""
    kept = np.count_nonzero(levels > 0) if binary else np.count_nonzero(levels >= 0.5)
    share = kept / max(levels.size, 1)
    if share <= 0.5:
        return
    if not binary:
        if notes is not None:
            flip = f"read with {how}: 0 = boundary; the other way without it" if dark else \
                "if 0 marks boundaries in it, add --dark"
            notes.append(f"{100 * share:.1f}% of the soft map is at level 0.5 or more; scored as it is ({flip})")
        return
    if dark:
        raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary (its nonzero pixels, read with "
                         f"{how}: 0 = boundary); for maps where larger values mark boundaries, "
                         + ("leave out --dark" if how == "--dark" else f"rename it or leave out {how}"))
    raise ScoreError(f"{100 * share:.1f}% of the map would count as boundary (its nonzero pixels); for maps where 0 "
                     "marks a boundary on a white background (gc's masks, --write contours) add --dark")


def _check_truth_share(annotations: List[np.ndarray], path: str) -> None:
    """Refuses ground truth of which an annotator marks more than half the pixels as boundary: a
    map saved the other way round (0 = boundary), whose matching would run for minutes first."""
    for i, boundary in enumerate(annotations):
        share = np.count_nonzero(boundary) / max(boundary.size, 1)
        if share > 0.5:
            who = f"annotator {i + 1} of {len(annotations)}" if len(annotations) > 1 else "the annotator"
            raise ScoreError(f"{path}: {who} marks {100 * share:.1f}% of the pixels as boundary: inverted ground "
                             "truth? Ground truth is nonzero = boundary on a background of 0")


def _size_error(found: Tuple[int, ...], shape: Tuple[int, int], truth_path: str) -> ScoreError:
    margin = _compiled().MASK_MARGIN
    hint = " (gc's mask of the photo? add --mask)" if tuple(found[:2]) == (shape[0] - margin, shape[1] - margin) else ""
    return ScoreError(f"a {found[0]} x {found[1]} map, but the ground truth {truth_path} is {shape[0]} x {shape[1]}{hint}")


def _check_declared(prediction: str, truth_path: str, mask: bool) -> None:
    """Compares the sizes the files declare in their headers before any map is read, so that a
    small file declaring a huge map is refused before it takes memory or time."""
    found = declared_shape(prediction)
    expected: Optional[Tuple[int, int]] = None
    for shape in truth_sizes(truth_path):
        shape = (int(shape[0]), int(shape[1]))
        if expected is None:
            expected = shape
            if found is None:
                continue
            if mask:
                margin = _compiled().MASK_MARGIN
                if len(found) != 2 or tuple(found) != (shape[0] - margin, shape[1] - margin):
                    got = " x ".join(map(str, found))
                    raise ScoreError(f"{prediction}: a {got} map, but a mask of a {shape[0]} x {shape[1]} photo is "
                                     f"{margin} pixels narrower and lower: {shape[0] - margin} x {shape[1] - margin}")
            elif len(found) >= 2 and tuple(found[:2]) != shape:
                raise ScoreError(f"{prediction}: {_size_error(found, shape, truth_path)}")
        elif shape != expected:
            raise ScoreError(f"{truth_path}: the annotations of one image must be 2-D maps of one size, not "
                             f"{expected[0]}x{expected[1]} and {shape[0]}x{shape[1]}")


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


def _is_dark_name(image: str, prediction: str) -> bool:
    """Whether a prediction is named <id>.contours.<ext> or <id>.mask.<ext>, as the package's
    tools name maps where 0 marks a boundary."""
    name = os.path.basename(prediction)
    return any(name.lower().startswith(f"{image}.{kind}.".lower()) for kind in DARK_KINDS)


def _gib(size: float) -> str:
    return f"{size / (1 << 30):.1f} GiB"


def _score_file(job) -> Tuple[Counts, List[str]]:
    """One image's counts and the notes on it, for :func:`score_files` (in a worker process)."""
    (image, prediction, truth_path, levels, dark, thinning, tolerance, suppression, mask,
     memory_limit, queue) = job
    notes: List[str] = []
    how = "--mask" if mask else "--dark"
    if not dark and _is_dark_name(image, prediction):
        dark, how = True, f"its name ({os.path.basename(prediction)})"
    _check_declared(prediction, truth_path, mask)
    annotations = load_ground_truth(truth_path)
    try:
        truth = Truth(annotations, tolerance)
    except ScoreError as error:
        raise ScoreError(f"{truth_path}: {error}") from None
    _check_truth_share(annotations, truth_path)
    del annotations
    values = load_prediction(prediction)
    shape = truth.shape

    def budget(pairs: int, pixels: int) -> int:
        need = _PAIR_BYTES * pairs + _PIXEL_BYTES * pixels
        words = (f"at tolerance {tolerance:g} ({truth.radius:.1f} pixels on this {shape[0]} x {shape[1]} image) "
                 f"the matching lists about {pairs:.3g} pairs of predicted and true pixels at the lowest "
                 f"threshold: about {_gib(need)} of memory")
        if memory_limit and need > memory_limit:
            raise ScoreError(f"{words}, more than the {_gib(memory_limit)} each process may take; lower "
                             "--tolerance (or --jobs)")
        if need > _NOTED_BYTES:
            notes.append(words)
        return 1 if pairs > _LONG_PAIRS else 0

    def progress(done: int, total: int) -> None:
        if queue is not None:
            queue.put((image, done, total))

    try:
        if mask:
            values = frame_mask(values, shape, dark)
        elif np.ndim(values) >= 2 and np.shape(values)[:2] != shape:
            raise _size_error(np.shape(values), shape, truth_path)
        levels_found, binary = as_levels(values, dark)
        del values
        _check_share(levels_found, binary, dark, notes, how)
        counts = _count_levels(levels_found, binary, truth, _cuts(levels), thinning=thinning,
                               suppression=suppression, budget=budget, progress=progress)
    except ScoreError as error:
        raise ScoreError(f"{prediction}: {error}") from None
    return counts, [f"{prediction}: {note}" for note in notes]


def _cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 0


def score_files(pred_dir: str, gt_dir: str, levels: Union[int, Sequence[float]] = 99, *,
                dark: bool = False, thinning: bool = True, tolerance: float = TOLERANCE,
                jobs: int = 0, suppression: Optional[bool] = None, mask: bool = False,
                progress: Optional[Callable[[int, int], None]] = None,
                pairs: Optional[List[Tuple[str, str, str]]] = None,
                notes: Optional[List[str]] = None,
                detail: Optional[Callable[[str, int, int], None]] = None,
                memory_limit: Optional[int] = None) -> Tuple[Summary, Dict[str, Counts]]:
    """Scores every prediction in ``pred_dir`` against ``gt_dir`` (see :func:`pair_files`, or the
    given ``pairs``) in ``jobs`` processes (0 or more than the cores: one per core) and returns
    the summary and each image's counts. ``mask``: the predictions are gc's masks, placed in
    their photos' frames (:func:`frame_mask`); maps named ``<id>.contours.<ext>`` or
    ``<id>.mask.<ext>`` are read with ``dark`` (0 = boundary). The sizes the files declare are
    compared before any map is read. Refused: a binary map of which more than half would count
    as boundary (read the wrong way round: see ``dark``), ground truth of which an annotator
    marks more than half, and an image whose matching would take more than ``memory_limit``
    bytes (default: the machine's memory shared among the processes; 0: no limit), estimated
    from its pairs of pixels within the radius at the lowest threshold. Notes (a soft map of
    which more than half is at 0.5 or more, a matching estimated above 1 GiB) go to ``notes``.
    ``progress(done, total)`` is called as images finish; ``detail(image, done, total)`` as the
    thresholds of an image with a long matching (more than ten million pairs) are done."""
    if pairs is None:
        pairs = pair_files(pred_dir, gt_dir)
    cores = _cores()
    jobs = cores if not jobs or jobs > cores else jobs
    workers = max(1, min(jobs, len(pairs)))
    if memory_limit is None:
        memory_limit = _physical_memory() // workers
    results: List[Optional[Counts]] = [None] * len(pairs)
    found: List[List[str]] = [[] for _ in pairs]

    def job(i: int, queue) -> tuple:
        image, p, t = pairs[i]
        return (image, p, t, levels, dark, thinning, tolerance, suppression, mask, memory_limit, queue)

    if workers == 1:
        class Direct:
            def put(self, item):
                if detail:
                    detail(*item)

        for i in range(len(pairs)):
            results[i], found[i] = _score_file(job(i, Direct()))
            if progress:
                progress(i + 1, len(pairs))
    else:
        import multiprocessing

        context = multiprocessing.get_context("spawn")
        manager = context.Manager() if detail else None
        queue = manager.Queue() if manager else None
        pool = ProcessPoolExecutor(max_workers=workers, mp_context=context)

        def drain() -> None:
            while queue is not None and not queue.empty():
                detail(*queue.get())

        try:
            index = {pool.submit(_score_file, job(i, queue)): i for i in range(len(pairs))}
            pending = set(index)
            while pending:
                finished, pending = wait(pending, timeout=0.5 if queue else None, return_when=FIRST_COMPLETED)
                drain()
                for future in finished:
                    results[index[future]], found[index[future]] = future.result()
                    if progress:
                        progress(len(pairs) - len(pending), len(pairs))
        finally:
            # On an error, the images not yet started are dropped rather than scored in vain.
            pool.shutdown(wait=True, cancel_futures=True)
            if manager is not None:
                manager.shutdown()
    if notes is not None:
        notes.extend(note for image_notes in found for note in image_notes)
    per_image = {image: counts for (image, _, _), counts in zip(pairs, results)}
    return summarise(results), per_image
