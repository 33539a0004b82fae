"""The batch tool's inputs and outputs: command-line inputs (files, directories searched
recursively, glob patterns) expanded into (input path, path relative to its root) pairs, and each
pair mapped to its outputs under the output directory, with the collisions found before any work.

A file named on the command line has its own directory as root; a directory is its own root; a
glob pattern's root is the part before its first wildcard. Directories are searched for the image
extensions OpenCV decodes; files named or matched by a pattern are taken whatever their name."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

from . import _storage as storage

# File name extensions of the formats OpenCV decodes, lower case.
IMAGE_EXTENSIONS = frozenset(
    ".bmp .dib .jpg .jpeg .jpe .jp2 .png .webp .avif .gif .pbm .pgm .ppm .pxm .pnm .pfm .sr .ras "
    ".tif .tiff .exr .hdr .pic".split()
)

MASK_FORMATS = ("bmp", "png")


class UsageError(Exception):
    """A problem with the command line or the output directory, found before any work."""


@dataclass(frozen=True)
class Job:
    """One input and where its outputs go. `overlay` is None unless overlays are asked for."""

    source: str
    mask: str
    overlay: Optional[str]

    def outputs(self) -> Tuple[str, ...]:
        return (self.mask,) if self.overlay is None else (self.mask, self.overlay)


def _is_image_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in IMAGE_EXTENSIONS


def _glob_root(pattern: str) -> str:
    """The leading directories of `pattern` that hold no wildcard."""
    parts = pattern.split(os.sep)
    fixed: List[str] = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    root = os.sep.join(fixed)
    if not root and pattern.startswith(os.sep):
        root = os.sep
    return root or os.curdir


def _inside(path: str, directory: str) -> bool:
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def _walk_images(root: str, skip: Optional[str]) -> Iterable[str]:
    """Image files under `root`, in sorted order, without descending into `skip` (the output
    directory, whose files would otherwise come back as inputs on the next run)."""
    for directory, subdirs, files in os.walk(root):
        kept = []
        for d in sorted(subdirs):
            full = os.path.join(directory, d)
            if skip is not None and os.path.realpath(full) == skip:
                continue
            kept.append(d)
        subdirs[:] = kept
        for name in sorted(files):
            if _is_image_name(name):
                yield os.path.join(directory, name)


def expand_inputs(arguments: Iterable[str], outdir: Optional[str] = None) -> List[Tuple[str, str]]:
    """(input path, path relative to its root) for every input the arguments name, in the order
    given (directories and patterns in sorted order). A path that exists is a file or directory,
    whatever characters it holds; otherwise a pattern with wildcards must match something (else
    UsageError); anything else is kept as a file, so that a missing file fails like an unreadable
    one."""
    skip = os.path.realpath(outdir) if outdir is not None and not storage.is_url(outdir) else None
    pairs: List[Tuple[str, str]] = []

    def add(path: str, root: str) -> None:
        pairs.append((path, os.path.relpath(path, root)))

    for argument in arguments:
        argument = storage.local_path(argument)
        if storage.is_url(argument):
            try:
                found = storage.expand(argument, _is_image_name)
            except storage.StoreError as e:
                raise UsageError(str(e)) from None
            # Earlier outputs in a folder under the input folder are not inputs.
            prefix = outdir.rstrip("/") + "/" if outdir is not None and storage.is_url(outdir) else None
            pairs.extend(p for p in found if prefix is None or not p[0].startswith(prefix))
            continue
        if os.path.isdir(argument):
            for path in _walk_images(argument, skip):
                add(path, argument)
        elif os.path.lexists(argument) or not glob.has_magic(argument):
            add(argument, os.path.dirname(argument) or os.curdir)
        else:
            matches = sorted(glob.glob(argument, recursive=True))
            if not matches:
                raise UsageError(f"no file matches {argument}")
            root = _glob_root(argument)
            for match in matches:
                if skip is not None and _inside(os.path.realpath(match), skip):
                    continue  # earlier outputs are not inputs
                if os.path.isdir(match):
                    for path in _walk_images(match, skip):
                        add(path, root)
                else:
                    add(match, root)
    return pairs


def _output_stem(outdir: str, relative: str) -> str:
    """OUTDIR/<relative path without its extension>; a relative path that climbs out of its root
    (a pattern like ../x/*.jpg has root ..) stays inside OUTDIR."""
    parts = [p for p in os.path.normpath(relative).split(os.sep) if p not in ("", os.curdir, os.pardir)]
    if storage.is_url(outdir):
        return os.path.splitext(storage.join(outdir, *parts))[0] if parts else storage.join(outdir, "image")
    stem = os.path.splitext(os.path.join(*parts))[0] if parts else "image"
    return os.path.join(outdir, stem)


def _output_key(path: str) -> str:
    return path if storage.is_url(path) else os.path.normcase(os.path.abspath(path))


def _identity(path: str) -> str:
    """What tells two names of one file apart from two files: the URL itself for an object, the
    real path for a local file."""
    return path if storage.is_url(path) else os.path.normcase(os.path.realpath(path))


def plan_jobs(pairs: Iterable[Tuple[str, str]], outdir: str, mask_format: str, overlay: bool) -> List[Job]:
    """The jobs for the pairs: OUTDIR/<relative path>.<format> and, with `overlay`,
    OUTDIR/<relative path>.overlay.jpg (the input's extension replaced). Raises UsageError naming
    every output that two inputs map to, and every output that would replace an input. A file
    named twice with the same outputs (a directory and a file in it) is done once."""
    if mask_format not in MASK_FORMATS:
        raise UsageError(f"unknown format {mask_format!r}: choose bmp or png")
    jobs: List[Job] = []
    owners: Dict[str, Tuple[str, str]] = {}
    real_sources = [_identity(source) for source, _ in pairs]
    sources = set(real_sources)
    problems: List[str] = []
    for (source, relative), real in zip(pairs, real_sources):
        stem = _output_stem(outdir, relative)
        job = Job(source, f"{stem}.{mask_format}", f"{stem}.overlay.jpg" if overlay else None)
        key = _output_key(job.mask)
        if key in owners and owners[key][1] == real:
            continue  # the same file named twice
        for output in job.outputs():
            key = _output_key(output)
            if key in owners:
                problems.append(f"{owners[key][0]} and {source} would both be written to {output}")
            else:
                owners[key] = (source, real)
            if _identity(output) in sources:
                problems.append(f"the output for {source} would replace the input {output}")
        jobs.append(job)
    if problems:
        raise UsageError("\n".join(problems))
    return jobs
