# SPDX-License-Identifier: Apache-2.0
"""Arrays whose views reach outside their memory: every byte a view addresses must lie inside what
its owner exported (an array owning its data, a buffer), checked before any pixel is read; a view
that reaches outside is a ValueError, and memory known only from an __array_interface__ is never
taken on trust. Views that stay inside are read, and give the mask of their packed copy."""

from __future__ import annotations

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import gcontour

RNG = np.random.default_rng(7)
PHOTO = RNG.integers(0, 256, (30, 40, 3), dtype=np.uint8)


class Interface:
    """An object known to NumPy only by the __array_interface__ it claims."""

    def __init__(self, interface, base=None):
        self.__array_interface__ = interface
        if base is not None:
            self.base = base


def claimed(array, **changes):
    return Interface(dict(array.__array_interface__, **changes))


OUTSIDE = [
    ("as_strided past the end", lambda: as_strided(np.zeros((20, 20, 3), np.uint8), (200, 20, 3), (60, 3, 1))),
    ("row stride past the end", lambda: as_strided(PHOTO, (30, 40, 3), (121, 3, 1))),
    ("one byte past the end", lambda: as_strided(PHOTO[1:], (30, 40, 3), (120, 3, 1))),
    ("negative strides before the start", lambda: as_strided(PHOTO[5:], (30, 40, 3), (-120, 3, 1))),
    ("negative pixel stride before the start", lambda: as_strided(PHOTO[:, 3:], (30, 40, 3), (120, -3, 1))),
    ("grey, past the end", lambda: as_strided(PHOTO[..., 0].copy(), (300, 40), (40, 1))),
    ("past the end of a bytes object", lambda: as_strided(np.frombuffer(bytes(3600), np.uint8), (30, 41, 3), (123, 3, 1))),
    ("as_strided past the end of an array from DLPack",
     lambda: as_strided(np.from_dlpack(PHOTO), (31, 40, 3), (120, 3, 1))),
    ("interface over a buffer too small", lambda: Interface(
        {"shape": (30, 40, 3), "typestr": "|u1", "data": bytearray(3599), "version": 3})),
]

UNVERIFIABLE = [
    ("interface claiming more rows", lambda: claimed(PHOTO, shape=(3000, 40, 3))),
    ("interface claiming any address", lambda: Interface(
        {"shape": (30, 40, 3), "typestr": "|u1", "data": (16, True), "version": 3})),
    ("interface with a base that holds nothing", lambda: Interface(
        dict(PHOTO.__array_interface__), base=object())),
]


@pytest.mark.parametrize("make", [c[1] for c in OUTSIDE], ids=[c[0] for c in OUTSIDE])
def test_view_reaching_outside_is_refused(make):
    with pytest.raises(ValueError, match="reach outside the memory of its base"):
        gcontour.detect(make())


@pytest.mark.parametrize("make", [c[1] for c in UNVERIFIABLE], ids=[c[0] for c in UNVERIFIABLE])
def test_memory_known_only_from_an_interface_is_refused(make):
    with pytest.raises(ValueError, match="cannot be verified"):
        gcontour.detect(make())


INSIDE = [
    ("rows and columns reversed", lambda: PHOTO[::-1, ::-1]),
    ("every other row and column", lambda: PHOTO[::2, ::2]),
    ("transposed", lambda: PHOTO.transpose(1, 0, 2)),
    ("RGB channels reversed", lambda: PHOTO[..., ::-1]),
    ("grey from one channel", lambda: PHOTO[..., 1]),
    ("as_strided exactly to the end", lambda: as_strided(PHOTO[1:], (29, 40, 3), (120, 3, 1))),
    ("as_strided with negative strides inside", lambda: as_strided(PHOTO[29:, 39:], (30, 40, 3), (-120, -3, 1))),
    ("rows overlapping", lambda: as_strided(PHOTO, (58, 40, 3), (60, 3, 1))),
    ("one row broadcast", lambda: np.broadcast_to(PHOTO[:1], (30, 40, 3))),
    ("an array from DLPack, reversed", lambda: np.from_dlpack(PHOTO)[::-1]),
    ("over a bytes object, offset", lambda: np.frombuffer(PHOTO.tobytes() + b"xyz", np.uint8, 3600, 3).reshape(30, 40, 3)),
    ("over a memoryview of a bytearray", lambda: np.asarray(memoryview(bytearray(PHOTO.tobytes()))).reshape(30, 40, 3)),
    ("interface over a buffer", lambda: np.asarray(Interface(
        {"shape": (30, 40, 3), "typestr": "|u1", "data": bytearray(PHOTO.tobytes()), "version": 3}))),
]


@pytest.mark.parametrize("make", [c[1] for c in INSIDE], ids=[c[0] for c in INSIDE])
def test_view_inside_is_read_as_its_packed_copy(make):
    view = make()
    packed = np.array(view, copy=True, order="C")
    assert np.array_equal(gcontour.detect(view), gcontour.detect(packed))


def test_random_views_of_a_bounded_buffer():
    # Shapes, strides (either sign) and start offsets drawn at random over a 600-byte buffer:
    # refused exactly when a byte falls outside it, else the mask of the packed copy.
    rng = np.random.default_rng(2024)
    memory = rng.integers(0, 256, 600, dtype=np.uint8)
    refused = accepted = 0
    for _ in range(300):
        rows, cols = (int(n) for n in rng.integers(6, 14, 2))
        channels = int(rng.choice([1, 3, 4]))
        strides = [int(s) for s in rng.integers(-60, 61, 3)]
        start = int(rng.integers(0, 600))
        shape = (rows, cols, channels) if channels > 1 else (rows, cols)
        strides = strides[: len(shape)]
        reach = [(n - 1) * s for n, s in zip(shape, strides)]
        first = start + sum(r for r in reach if r < 0)
        last = start + sum(r for r in reach if r > 0)
        view = as_strided(memory[start:], shape, strides)
        if first < 0 or last >= memory.size:
            with pytest.raises(ValueError, match="reach outside"):
                gcontour.detect(view)
            refused += 1
        else:
            assert np.array_equal(gcontour.detect(view), gcontour.detect(np.array(view, order="C")))
            accepted += 1
    assert refused > 50 and accepted > 50
