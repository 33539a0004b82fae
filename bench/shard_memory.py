# SPDX-License-Identifier: Apache-2.0
"""Peak memory of gc-batch on shards with one large member, against the member's size: a
gzip-compressed shard holding SIZE zero bytes named b.jpg (an image member, refused by its size
unless --max-pixels allows it), and a plain shard holding SIZE bytes named b.bin copied through
with --keep-members. Each run is a child process; its peak resident memory comes from
getrusage(RUSAGE_CHILDREN). The shards are made in a temporary folder (the plain one sparse, so
it takes no disk) and removed at the end.

    .venv/bin/python bench/shard_memory.py [--size-mb 1500] [--case image|keep] [--max-pixels N]"""

from __future__ import annotations

import argparse
import gzip
import os
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

_ZEROS = bytes(1 << 20)


def _header(name: str, size: int) -> bytes:
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = 1_700_000_000
    return info.tobuf(tarfile.PAX_FORMAT)


def sparse_shard(path: str, name: str, size: int) -> None:
    """A tar file of one member of `size` zero bytes, the data a hole in the file."""
    with open(path, "wb") as f:
        f.write(_header(name, size))
        f.seek(len(_header(name, size)) + (size + 511) // 512 * 512 + 1024 - 1)
        f.write(b"\0")


def gzip_shard(path: str, name: str, size: int) -> None:
    with gzip.open(path, "wb", compresslevel=6) as f:
        f.write(_header(name, size))
        left = size
        while left:
            f.write(_ZEROS[: min(left, len(_ZEROS))])
            left -= min(left, len(_ZEROS))
        f.write(bytes(-size % 512 + 1024))


def peak_of(command) -> tuple:
    """(exit status, seconds, peak resident MiB) of one child process run alone."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    if peak <= before:
        print("  (the peak is that of an earlier, larger child; run one case per process for its own)")
    return done.returncode, seconds, peak / 1024, done.stderr.strip().splitlines()[-1:] or [""]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=int, default=1500)
    parser.add_argument("--case", choices=("image", "keep"), action="append")
    parser.add_argument("--max-pixels", type=int, help="gc-batch's --max-pixels (an image member read whole)")
    args = parser.parse_args()
    size = args.size_mb << 20
    work = tempfile.mkdtemp(prefix="gc-shard-memory-")
    try:
        cases = {
            "image": ("b.jpg", gzip_shard, []),
            "keep": ("b.bin", sparse_shard, ["--keep-members"]),
        }
        for case in args.case or list(cases):
            name, make, options = cases[case]
            source = os.path.join(work, case, "s.tar")
            os.makedirs(os.path.dirname(source))
            make(source, name, size)
            out = os.path.join(work, case + "-out")
            command = [sys.executable, "-m", "gcontour.batch", "--shards", source, "-o", out, "--jobs", "1", *options]
            if args.max_pixels:
                command += ["--max-pixels", str(args.max_pixels)]
            status, seconds, peak, last = peak_of(command)
            print(f"{case}: member {name} of {args.size_mb} MiB, shard {os.path.getsize(source) >> 20} MiB on disk "
                  f"(apparent): status {status}, {seconds:.1f} s, peak resident {peak:.0f} MiB; {last[0]}")
            shutil.rmtree(out, ignore_errors=True)
            os.unlink(source)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
