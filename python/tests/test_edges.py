# SPDX-License-Identifier: Apache-2.0
"""gcontour.detect on the awkward arrays callers hand it: negative strides on every axis, buffers
at odd addresses with row and pixel strides that are multiples of nothing, read-only and
memory-mapped files, rows that repeat or overlap. Each gives the mask of its packed copy, alone and
while other threads run the same calls with other thread counts; what cannot be read is refused
with an exception that names the problem."""

from __future__ import annotations

import mmap
from concurrent.futures import ThreadPoolExecutor
from itertools import cycle

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo
from test_detect import _dlpack_only

# Over the library's threshold for running a call on several threads, so that `threads` matters.
PHOTO = synthetic_photo(31, 263, 277)


def _flipped(photo, rows=False, cols=False, channels=False):
    """A view that shows `photo` through negative strides on the chosen axes."""
    index = (slice(None, None, -1 if rows else 1), slice(None, None, -1 if cols else 1),
             slice(None, None, -1 if channels else 1))[: photo.ndim]
    return np.ascontiguousarray(photo[index])[index]


def _in_buffer(photo, offset, row_stride, pixel_stride=3, channel_stride=1, writeable=True):
    """`photo`'s pixels laid out in a flat byte buffer that starts `offset` bytes in, with the
    given byte strides (the gaps hold other values); read-only when not `writeable`."""
    rows, cols, _ = photo.shape
    size = offset + (rows - 1) * row_stride + (cols - 1) * pixel_stride + 2 * channel_stride + 1
    buffer = bytearray(np.random.default_rng(offset).integers(0, 256, size, dtype=np.uint8).tobytes())
    flat = np.frombuffer(buffer, np.uint8)
    view = np.lib.stride_tricks.as_strided(flat[offset:], photo.shape, (row_stride, pixel_stride, channel_stride))
    view[...] = photo
    if writeable:
        return view
    return np.lib.stride_tricks.as_strided(np.frombuffer(bytes(buffer), np.uint8)[offset:], photo.shape,
                                           view.strides, writeable=False)


def _memmap(photo, folder, header=0, rows_bottom_up=False):
    """A raw BGR file of `photo` (after `header` bytes, rows stored bottom-up if asked) mapped
    read-only; the returned view shows the photo."""
    path = folder / f"photo-{header}-{int(rows_bottom_up)}.raw"
    stored = photo[::-1] if rows_bottom_up else photo
    path.write_bytes(b"H" * header + np.ascontiguousarray(stored).tobytes())
    mapped = np.memmap(path, np.uint8, mode="r", offset=header, shape=photo.shape)
    assert not mapped.flags.writeable
    return mapped[::-1] if rows_bottom_up else mapped


def _prime_at_least(n):
    while any(n % k == 0 for k in range(2, int(n**0.5) + 1)):
        n += 1
    return n


def _pixels(image):
    """The image as NumPy sees it (a DLPack producer through np.from_dlpack)."""
    return image if isinstance(image, np.ndarray) or not hasattr(image, "__dlpack__") else np.from_dlpack(image)


def _grey(photo):
    return (photo[..., 0] // 3 + photo[..., 1] // 3 + photo[..., 2] // 3).astype(np.uint8)


def _with_alpha(photo):
    return np.dstack([photo, np.full(photo.shape[:2], 128, np.uint8)])


# (name, arrangement of the photo given a scratch folder, channel order). Those marked "same
# pixels" show the photo itself and must also give its mask.
cols3 = 3 * PHOTO.shape[1]
LAYOUTS = [
    ("rows and columns flipped (same pixels)", lambda p, d: _flipped(p, rows=True, cols=True), "bgr"),
    ("every axis flipped, RGB (same pixels)", lambda p, d: _flipped(p[..., ::-1], True, True, True), "rgb"),
    ("BGRA, rows and columns flipped (same pixels)", lambda p, d: _flipped(_with_alpha(p), True, True), "bgr"),
    ("grey, rows and columns flipped", lambda p, d: _flipped(_grey(p), rows=True, cols=True), "bgr"),
    ("region, rows bottom-up (same pixels)",
     lambda p, d: np.pad(p[::-1], ((3, 4), (5, 6), (0, 0)))[3:-4, 5:-6][::-1], "bgr"),
    ("odd address, packed rows (same pixels)", lambda p, d: _in_buffer(p, 1, cols3), "bgr"),
    ("odd address, read-only (same pixels)", lambda p, d: _in_buffer(p, 3, cols3, writeable=False), "bgr"),
    ("row stride 3W + 1 (same pixels)", lambda p, d: _in_buffer(p, 5, cols3 + 1), "bgr"),
    ("row stride 3W + 1, bottom-up, read-only (same pixels)",
     lambda p, d: _in_buffer(p[::-1], 7, cols3 + 1, writeable=False)[::-1], "bgr"),
    ("pixels 7 bytes apart, row stride prime (same pixels)",
     lambda p, d: _in_buffer(p, 1, _prime_at_least(7 * p.shape[1]), pixel_stride=7), "bgr"),
    ("channels 2 bytes apart, pixels 7 (same pixels)",
     lambda p, d: _in_buffer(p, 2, 7 * p.shape[1] + 3, pixel_stride=7, channel_stride=2), "bgr"),
    ("pixels 7 bytes apart, columns right-to-left (same pixels)",
     lambda p, d: _in_buffer(p[:, ::-1], 1, 7 * p.shape[1] + 2, pixel_stride=7)[:, ::-1], "bgr"),
    ("memory-mapped file, read-only (same pixels)", lambda p, d: _memmap(p, d), "bgr"),
    ("memory-mapped file after an odd header (same pixels)", lambda p, d: _memmap(p, d, header=5), "bgr"),
    ("memory-mapped file, rows stored bottom-up (same pixels)", lambda p, d: _memmap(p, d, 3, True), "bgr"),
    ("memory-mapped file, every other column",
     lambda p, d: _memmap(np.ascontiguousarray(np.repeat(p, 2, axis=1)), d, header=1)[:, ::2], "bgr"),
    ("memoryview of flipped rows (same pixels)", lambda p, d: memoryview(_flipped(p, rows=True)), "bgr"),
    ("DLPack, rows and columns flipped (same pixels)",
     lambda p, d: _dlpack_only(_flipped(p, rows=True, cols=True)), "bgr"),
    ("one row repeated (row stride 0)", lambda p, d: np.broadcast_to(p[40], p.shape), "bgr"),
    ("overlapping rows (row stride 3 bytes), read-only",
     lambda p, d: np.lib.stride_tricks.as_strided(p.reshape(-1), p.shape, (3, 3, 1), writeable=False), "bgr"),
]


@pytest.fixture(scope="module")
def arranged(tmp_path_factory):
    """Each layout of PHOTO with its expected mask (that of its packed, writable copy), and the
    snapshot of its pixels to check that they were left as they were."""
    folder = tmp_path_factory.mktemp("edges")
    photo_mask = gcontour.detect(PHOTO)
    cases = []
    for name, make, order in LAYOUTS:
        image = make(PHOTO.copy(), folder)
        packed = np.array(_pixels(image), copy=True, order="C")
        assert packed.flags.c_contiguous and packed.flags.writeable and packed.shape[:2] == PHOTO.shape[:2]
        expected = gcontour.detect(packed, channel_order=order)
        if "(same pixels)" in name:
            assert np.array_equal(expected, photo_mask), name
        cases.append((name, image, order, expected, packed))
    return cases


def test_layouts_give_the_mask_of_their_packed_copy(arranged):
    for name, image, order, expected, packed in arranged:
        for threads in (1, 0):
            assert np.array_equal(gcontour.detect(image, channel_order=order, threads=threads), expected), name
        assert np.array_equal(np.asarray(_pixels(image)), packed), f"{name}: the input was changed"


def test_concurrent_calls_with_other_thread_counts(arranged):
    """Four threads at once, every layout with every thread count, each call beside calls with
    other counts: each gets its sequential mask."""
    calls = [(case, threads) for case in arranged for threads in (0, 1, 2, 3)]
    calls = calls[::2] + calls[1::2]  # neighbours in the queue differ in layout and thread count

    def run(call):
        (name, image, order, expected, _), threads = call
        return name, threads, np.array_equal(gcontour.detect(image, channel_order=order, threads=threads), expected)

    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(2):
            failed = [(name, threads) for name, threads, same in pool.map(run, calls) if not same]
            assert failed == []


def test_one_memory_map_read_by_threads_with_other_counts(tmp_path):
    """The same read-only mapping, read by four threads at once with thread counts 0 to 3."""
    image = _memmap(PHOTO, tmp_path, header=7)
    expected = gcontour.detect(PHOTO)
    counts = cycle((0, 1, 2, 3))
    with ThreadPoolExecutor(max_workers=4) as pool:
        masks = list(pool.map(lambda n: gcontour.detect(image, threads=n), [next(counts) for _ in range(16)]))
    assert all(np.array_equal(mask, expected) for mask in masks)


def _raw_mmap(folder):
    path = folder / "photo.raw"
    path.write_bytes(PHOTO.tobytes())
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)


# (what, the image given a scratch folder, exception, words its message must contain)
REFUSED = [
    ("a raw mmap object (flat bytes)", _raw_mmap, ValueError, [f"({PHOTO.size},)"]),
    ("a memory-mapped file of 16-bit floats",
     lambda d: np.memmap(_memmap(PHOTO, d).filename, np.float16, mode="r", shape=(263, 277)), TypeError,
     ["uint8", "float16"]),
    ("two channels, flipped", lambda d: _flipped(PHOTO[..., :2], True, True, True), ValueError, ["(263, 277, 2)"]),
    ("five rows, bottom-up, at an odd address", lambda d: _in_buffer(PHOTO[:5], 1, cols3 + 1)[::-1],
     gcontour.ImageTooSmallError, ["277 x 5"]),
    ("a flipped view of a float memory map",
     lambda d: np.memmap(d / "f.raw", np.float32, mode="w+", shape=(8, 8, 3))[::-1, ::-1], TypeError,
     ["uint8", "float32"]),
]


@pytest.mark.parametrize("what, make, error, words", REFUSED, ids=[r[0] for r in REFUSED])
def test_unreadable_layouts_are_refused_clearly(tmp_path, what, make, error, words):
    image = make(tmp_path)
    with pytest.raises(error) as raised:
        gcontour.detect(image)
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), str(raised.value)
