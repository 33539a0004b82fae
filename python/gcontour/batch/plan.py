# SPDX-License-Identifier: Apache-2.0
"""gc-batch's jobs: each input mapped to its outputs under the output directory (an image's mask
and overlay, a shard's output shard), with the collisions found before any work: two inputs
written to one output, or an output that would replace an input."""

from __future__ import annotations

import os
from typing import Dict, Iterable, List, Optional, Tuple

from .._maps import output_name
from . import storage
from .inputs import MASK_FORMATS, Job, UsageError


def _file_key(path: str) -> Optional[Tuple[int, int]]:
    """(device, inode) of the file at `path`, None when there is none."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _output_stem(outdir: str, relative: str) -> str:
    """OUTDIR/<relative path without its extension>; a relative path that climbs out of its root
    (a pattern like ../x/*.jpg has root ..) stays inside OUTDIR."""
    parts = [p for p in os.path.normpath(relative).split(os.sep) if p not in ("", os.curdir, os.pardir)]
    if storage.is_url(outdir):
        return os.path.splitext(storage.join(outdir, *parts))[0] if parts else storage.join(outdir, "image")
    stem = os.path.splitext(os.path.join(*parts))[0] if parts else "image"
    return os.path.join(outdir, stem)


def _output_key(path: str) -> str:
    return storage.location(path) if storage.is_url(path) else os.path.normcase(os.path.abspath(path))


def _identity(path: str) -> str:
    """What tells two names of one file apart from two files: the URL's location (its spelling
    normalised) for an object, the real path for a local file."""
    return storage.location(path) if storage.is_url(path) else os.path.normcase(os.path.realpath(path))


def location_key(path: str) -> str:
    """_identity: one key for every name of one file or object."""
    return _identity(path)


def plan_jobs(pairs: Iterable[Tuple[str, str]], outdir: str, mask_format: str, overlay: bool,
              write: str = "mask", model: str = "accurate") -> List[Job]:
    """The jobs for the pairs: OUTDIR/<relative path>.<kind>.<format> (kind: mask, contours,
    probability or curves, as `write` says, with '-fast' after it for the fast model) and, with `overlay`,
    OUTDIR/<relative path>.overlay.jpg (the input's extension replaced). Raises UsageError naming
    every output that two inputs map to, and every output that would replace an input. A file
    named twice with the same outputs (a directory and a file in it) is done once."""
    if mask_format not in MASK_FORMATS:
        raise UsageError(f"unknown format {mask_format!r}: choose {', '.join(MASK_FORMATS)}")
    jobs: List[Job] = []
    owners: Dict[str, Tuple[str, str]] = {}
    real_sources = [_identity(source) for source, _ in pairs]
    sources = set(real_sources)
    source_files = set()
    for source, _ in pairs:
        if storage.is_url(source):
            continue
        try:
            info = os.stat(source)
            source_files.add((info.st_dev, info.st_ino))
        except OSError:
            pass
    problems: List[str] = []
    for (source, relative), real in zip(pairs, real_sources):
        stem = _output_stem(outdir, relative)
        job = Job(source, output_name(stem, write, f".{mask_format}", model), f"{stem}.overlay.jpg" if overlay else None)
        key = _output_key(job.mask)
        if key in owners and owners[key][1] == real:
            continue  # the same file named twice
        for output in job.outputs():
            key = _output_key(output)
            if key in owners:
                problems.append(f"{owners[key][0]} and {source} would both be written to {output}")
            else:
                owners[key] = (source, real)
            if _identity(output) in sources or (not storage.is_url(output) and _file_key(output) in source_files):
                problems.append(f"the output for {source} would replace the input {output}")
        jobs.append(job)
    if problems:
        raise UsageError(*problems)
    return jobs


def plan_shards(pairs: List[Tuple[str, str]], outdir: str) -> List[Job]:
    """A job per shard, its output OUTDIR/<path relative to its root>; two shards written to one
    output, or an output that would replace an input, are a UsageError."""
    jobs: List[Job] = []
    owners: Dict[str, str] = {}
    sources = {location_key(source) for source, _ in pairs}
    problems = []
    for source, relative in pairs:
        parts = [p for p in relative.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
        output = storage.join(outdir, *parts)
        key = location_key(output)
        if key in owners:
            if owners[key] != source:
                problems.append(f"{owners[key]} and {source} would both be written to {output}")
            continue
        if key in sources:
            problems.append(f"the output for {source} would replace the input {output}")
        owners[key] = source
        jobs.append(Job(source, output, None))
    if problems:
        raise UsageError(*problems)
    return jobs
