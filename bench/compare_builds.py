#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares two builds of bench/gc_bench on the same machine in the same minutes.

Each round runs both programs once per size (3 runs after a warm-up, reused buffers), the order
swapped every round, so a drift of the machine's speed falls on both alike; the figures are the
medians over the rounds of gc's time, its fine preparation, and the Canny pipeline measured in the
same process.

    python3 bench/compare_builds.py OLD/build/bench/gc_bench build/bench/gc_bench [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import tempfile

SIZES = ["640x480", "1920x1080", "4000x3000", "6000x4000"]


def reused_row(program: str, size: str, workdir: str) -> dict:
    """gc_bench's reused-buffer figures for one size: gc ms, fine preparation ms, Canny ms."""
    out = subprocess.run([program, "", "3", size], capture_output=True, text=True, check=True, cwd=workdir).stdout
    fields = out[out.index("reused"):].strip().splitlines()[-1].split()
    return {"gc": float(fields[1]), "fineprep": float(fields[6]), "canny": float(fields[8])}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=15, help="runs of each program per size (a third at 6000x4000)")
    parser.add_argument("--sizes", nargs="+", default=SIZES)
    args = parser.parse_args()
    programs = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())} at the start")
    print(f"{'size':>10} {'build':>6} {'gc ms':>7} {'fineprep':>8} {'canny ms':>8} {'gc/canny':>8} {'after/before':>12}")
    with tempfile.TemporaryDirectory() as workdir:
        for size in args.sizes:
            w, h = (int(v) for v in size.split("x"))
            rounds = max(3, args.rounds if w * h < 20_000_000 else args.rounds // 3)
            rows = {name: [] for name in programs}
            for r in range(rounds):
                order = list(programs) if r % 2 == 0 else list(programs)[::-1]
                for name in order:
                    rows[name].append(reused_row(programs[name], size, workdir))
            med = {name: {k: statistics.median(row[k] for row in rows[name]) for k in ("gc", "fineprep", "canny")}
                   for name in programs}
            for name in programs:
                m = med[name]
                change = f"{m['gc'] / med['before']['gc']:12.3f}" if name == "after" else ""
                print(f"{size:>10} {name:>6} {m['gc']:7.2f} {m['fineprep']:8.2f} {m['canny']:8.2f} "
                      f"{m['gc'] / m['canny']:8.2f} {change}")
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())} at the end")


if __name__ == "__main__":
    main()
