"""Repeated calls in one process do not grow its memory: a few hundred small images, with the
soft strengths, copied layouts and failing calls among them, leave the resident size where the
first ones put it."""

from __future__ import annotations

import gc
import os

import numpy as np
import pytest

import gcontour
from conftest import synthetic_photo


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_resident_size_stays_put():
    images = [synthetic_photo(200 + i, 48 + 13 * i, 64 + 11 * i) for i in range(12)]

    def rounds(count):
        for i in range(count):
            image = images[i % len(images)]
            gcontour.detect(image)
            gcontour.analyse(image[..., ::-1], channel_order="rgb", soft=True)
            with pytest.raises(ValueError):
                gcontour.detect(image[:5])
            with pytest.raises(ValueError):
                gcontour.detect(image, fine_dimension=3.0)

    rounds(60)
    gc.collect()
    before = resident_bytes()
    rounds(300)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 4 * 2**20, f"resident size grew by {grown / 2**20:.1f} MiB over 300 rounds"
