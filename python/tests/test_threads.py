# SPDX-License-Identifier: Apache-2.0
"""Several threads calling gcontour at once get exactly what sequential calls give, and so do the
workers of a pool that forks them."""

from __future__ import annotations

import multiprocessing
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo

IMAGES = [synthetic_photo(100 + i, 180 + 17 * i, 260 - 9 * i) for i in range(8)]


def _same(a: gcontour.Result, b: gcontour.Result) -> bool:
    return (
        np.array_equal(a.mask, b.mask)
        and np.array_equal(a.strength, b.strength)
        and a.rough.trace == b.rough.trace
        and a.fine.trace == b.fine.trace
    )


def test_pool_gives_the_sequential_results():
    sequential = [gcontour.analyse(image, threads=1, soft=True) for image in IMAGES]
    for workers, threads in ((8, 1), (4, 1), (3, 2), (2, 0)):
        with ThreadPoolExecutor(max_workers=workers) as pool:
            for _ in range(2):
                results = list(pool.map(lambda image: gcontour.analyse(image, threads=threads, soft=True), IMAGES))
                assert all(_same(r, s) for r, s in zip(results, sequential)), (workers, threads)


def test_pool_on_one_shared_image_and_views_of_it():
    """Calls that read the same pixels at once, in place and through copies, do not disturb each
    other."""
    image = IMAGES[3]
    calls = [
        lambda: gcontour.detect(image, threads=1),
        lambda: gcontour.detect(image[..., ::-1], channel_order="rgb", threads=1),
        lambda: gcontour.detect(image[10:-10, 20:-20], threads=1),
        lambda: gcontour.detect(image[:, :, 0], threads=1),
    ] * 2
    expected = [call() for call in calls]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = [f.result() for f in [pool.submit(call) for call in calls]]
    assert all(np.array_equal(r, e) for r, e in zip(results, expected))


def _detect_default(image: np.ndarray) -> np.ndarray:
    return gcontour.detect(image)


def _run_parallel_opencv() -> None:
    cv2 = pytest.importorskip("cv2")
    cv2.setNumThreads(0)
    big = np.zeros((1500, 2000, 3), np.uint8)
    for _ in range(3):
        cv2.Canny(cv2.GaussianBlur(cv2.cvtColor(big, cv2.COLOR_BGR2GRAY), (5, 5), 0), 50, 150)


@pytest.mark.parametrize("parent_runs", ["gcontour", "opencv and gcontour", "nothing"])
def test_fork_pool_workers_detect_with_the_default_threads(parent_runs):
    """Workers forked after the parent's own parallel calls (whose threads do not exist in the
    children) return, each with the parent's mask."""
    image = synthetic_photo(21, 800, 1000)  # large enough for the parallel loops
    if "opencv" in parent_runs:
        _run_parallel_opencv()
    expected = gcontour.detect(image) if parent_runs != "nothing" else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # Python 3.12+: fork of a threaded process
        with multiprocessing.get_context("fork").Pool(2) as pool:
            masks = pool.map_async(_detect_default, [image] * 4).get(timeout=120)
    if expected is None:
        expected = gcontour.detect(image)
    assert all(np.array_equal(mask, expected) for mask in masks)
