# SPDX-License-Identifier: Apache-2.0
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


RUN_OUT_OF_MEMORY = r"""
import resource, sys
import numpy as np
import gcontour

image = np.random.default_rng(3).integers(0, 256, (1500, 2000, 3), dtype=np.uint8)
gcontour.detect(image[:40, :40])  # the library's own set-up, done before any limit

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

hard = resource.getrlimit(resource.RLIMIT_AS)[1]
outcomes = []
limit = mapped()
while True:
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        gcontour.detect(image, threads=2)
    except MemoryError as error:
        outcomes.append("MemoryError " + str(error))
    except RuntimeError as error:
        outcomes.append("RuntimeError " + str(error))
    else:
        break
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    limit += 3 << 20
print("\n".join(outcomes))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_running_out_of_memory_raises():
    # Under a growing address-space limit, from what the process has mapped up to the first limit
    # a run fits in: each run either returns or raises MemoryError naming what could not be had
    # (RuntimeError for a worker thread that could not start); the process never dies.
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", RUN_OUT_OF_MEMORY], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = done.stdout.splitlines()
    assert len(outcomes) >= 3, outcomes
    for outcome in outcomes:
        assert outcome.startswith(("MemoryError out of memory ", "RuntimeError could not start a worker thread")), outcome
    assert any("allocating" in outcome and "bytes" in outcome for outcome in outcomes), outcomes
