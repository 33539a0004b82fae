# SPDX-License-Identifier: Apache-2.0
"""The batch tool's inputs: command-line inputs (files, directories searched recursively, glob
patterns; for shards, brace patterns too) expanded into (input path, path relative to its root)
pairs, which plan maps to their outputs; and what a job is (Job).

A file named on the command line has its own directory as root; a directory is its own root; a
glob pattern's root is the part before its first wildcard. Directories are searched for the image
extensions OpenCV decodes; files named or matched by a pattern are taken whatever their name.
Searches (directories and `**`) do not follow links to directories, so a link loop is not a
maze; a link to a file is an input like any other. One file reached by several names (links,
hard links; the same device and inode) is one input, under the first name found. The output
directory may lie inside an input folder (it is not searched), but not be one or hold one.
Inputs and OUTDIR may be URLs (storage), searched the same way in the store."""

from __future__ import annotations

import fnmatch
import glob
import os
import re
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Set, Tuple

from . import storage

# File name extensions of the formats OpenCV decodes, lower case.
IMAGE_EXTENSIONS = frozenset(
    ".bmp .dib .jpg .jpeg .jpe .jp2 .png .webp .avif .gif .pbm .pgm .ppm .pxm .pnm .pfm .sr .ras "
    ".tif .tiff .exr .hdr .pic".split()
)

# The formats of --format: gc's BMP bytes, and the lossless formats that hold every --write (PNG,
# and TIFF, both of which hold 16-bit grey).
MASK_FORMATS = ("bmp", "png", "tif", "tiff", "svg", "geojson", "npz")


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


def _walk_images(root: str, skip: Optional[str], keep: Callable[[str], bool] = _is_image_name) -> Iterable[str]:
    """Image files (those whose names `keep` takes) under `root`, in sorted order, without
    descending into `skip` (the output directory, whose files would otherwise come back as inputs
    on the next run)."""
    for directory, subdirs, files in os.walk(root):
        kept = []
        for d in sorted(subdirs):
            full = os.path.join(directory, d)
            if skip is not None and os.path.realpath(full) == skip:
                continue
            kept.append(d)
        subdirs[:] = kept
        for name in sorted(files):
            if keep(name):
                yield os.path.join(directory, name)


def _match(patterns: List[str], parts: List[str]) -> bool:
    """Whether the path components `parts` match the pattern components, "**" standing for any
    number of components; as glob does, a name that starts with "." is matched only by a
    pattern component that does, and "**" does not cross such a name."""
    if not patterns:
        return not parts
    head = patterns[0]
    if head == "**":
        for i in range(len(parts) + 1):
            if i > 0 and parts[i - 1].startswith("."):
                break
            if _match(patterns[1:], parts[i:]):
                return True
        return False
    if not parts or (parts[0].startswith(".") and not head.startswith(".")):
        return False
    return fnmatch.fnmatchcase(parts[0], head) and _match(patterns[1:], parts[1:])


def _glob_recursive(pattern: str, skip: Optional[str]) -> List[str]:
    """What a pattern with a "**" component matches, found by a search below its root that
    does not follow links to directories (nor matches them), in sorted order."""
    parts = pattern.split(os.sep)
    n = 0
    while n < len(parts) - 1 and not glob.has_magic(parts[n]):
        n += 1
    prefix = os.sep.join(parts[:n]) or (os.sep if pattern.startswith(os.sep) else "")
    wanted = [p for p in parts[n:] if p]
    matches = []
    for directory, subdirs, files in os.walk(prefix or os.curdir):
        relative = os.path.relpath(directory, prefix or os.curdir)
        here = [] if relative == os.curdir else relative.split(os.sep)
        kept = []
        for d in subdirs:
            full = os.path.join(directory, d)
            if os.path.islink(full) or (skip is not None and os.path.realpath(full) == skip):
                continue
            kept.append(d)
            if _match(wanted, here + [d]):
                matches.append(os.path.join(prefix, *here, d))
        subdirs[:] = sorted(kept)
        matches.extend(os.path.join(prefix, *here, f) for f in files if _match(wanted, here + [f]))
    return sorted(matches)


def _check_outdir(arguments: Iterable[str], outdir: str) -> None:
    """UsageError when OUTDIR is an input folder (a directory or a pattern's root) or holds one:
    its outputs would be found again as inputs by the next run."""
    out = os.path.realpath(outdir)
    for argument in arguments:
        if os.path.isdir(argument):
            root = argument
        elif glob.has_magic(argument) and not os.path.lexists(argument):
            root = _glob_root(argument)
        else:
            continue
        if _inside(os.path.realpath(root), out):
            where = "is" if os.path.realpath(root) == out else "holds"
            of = "" if root == argument else f" (of {argument})"
            raise UsageError(f"the output directory {outdir} {where} the input folder {root}{of}: its outputs "
                             "would be inputs of the next run; choose an output directory outside it")


def expand_inputs(arguments: Iterable[str], outdir: Optional[str] = None,
                  keep: Callable[[str], bool] = _is_image_name) -> List[Tuple[str, str]]:
    """(input path, path relative to its root) for every input the arguments name, in the order
    given (directories and patterns in sorted order). A path that exists is a file or directory,
    whatever characters it holds; otherwise a pattern with wildcards must match something, and a
    name without them must exist (else UsageError). A file reached again by another name is left
    out. Raises UsageError when OUTDIR is, or holds, an input folder. Folders are searched for the
    files whose names `keep` takes (the image types by default)."""
    arguments = [storage.local_path(a) for a in arguments]
    skip = None
    if outdir is not None and not storage.is_url(outdir):
        _check_outdir([a for a in arguments if not storage.is_url(a)], outdir)
        skip = os.path.realpath(outdir)
    pairs: List[Tuple[str, str]] = []
    seen: Set[Tuple[int, int]] = set()

    def add(path: str, root: str) -> None:
        try:
            info = os.stat(path)
        except OSError:
            info = None  # a broken link or a file that went: it fails with its reason
        if info is not None:
            key = (info.st_dev, info.st_ino)
            if key in seen:
                return
            seen.add(key)
        pairs.append((path, os.path.relpath(path, root)))

    for argument in arguments:
        if storage.is_url(argument):
            pairs.extend(_expand_url(argument, outdir, keep))
            continue
        if os.path.isdir(argument):
            for path in _walk_images(argument, skip, keep):
                add(path, argument)
        elif os.path.lexists(argument):
            add(argument, os.path.dirname(argument) or os.curdir)
        elif not glob.has_magic(argument):
            raise UsageError(f"{argument}: no such file or directory")
        else:
            recursive = "**" in argument.split(os.sep)
            matches = _glob_recursive(argument, skip) if recursive else sorted(glob.glob(argument))
            if not matches:
                raise UsageError(f"no file matches {argument}")
            root = _glob_root(argument)
            for match in matches:
                if skip is not None and _inside(os.path.realpath(match), skip):
                    continue  # earlier outputs are not inputs
                if os.path.isdir(match):
                    for path in _walk_images(match, skip, keep):
                        add(path, root)
                else:
                    add(match, root)
    return pairs


def _expand_url(argument: str, outdir: Optional[str],
                keep: Callable[[str], bool] = _is_image_name) -> List[Tuple[str, str]]:
    """expand_inputs for a URL, with the same rules for an OUTDIR in the same store: it may lie
    inside an input folder (it is not searched) but not be one or hold one. Locations are
    compared as storage.location spells them, so that another spelling of one place (s3a://,
    b//x, a trailing slash) is seen through."""
    try:
        pairs, root = storage.expand(argument, keep)
    except storage.StoreError as e:
        raise UsageError(str(e)) from None
    if outdir is None or not storage.is_url(outdir):
        return pairs
    out = storage.location(outdir)
    if root is not None and (storage.location(root) + "/").startswith(out + "/"):
        where = "is" if storage.location(root) == out else "holds"
        raise UsageError(f"the output directory {outdir} {where} the input folder {root}: its outputs "
                         "would be inputs of the next run; choose an output directory outside it")
    if root is None:
        return pairs  # an object named on its own is an input wherever it is
    return [p for p in pairs if not storage.location(p[0]).startswith(out + "/")]  # earlier outputs are not inputs


# The most names one brace pattern may stand for (a million shards): a pattern is counted before
# it is expanded, so that a slip of a digit is a usage error, not all of memory.
MOST_BRACE_NAMES = 1_000_000


def _brace_parts(pattern: str) -> List[Tuple[str, Optional[Tuple[int, int, int, Optional[List[str]]]]]]:
    """The pattern as (fixed text, brace) pieces: a brace is (first, last, width, None) for a range
    of numbers, (0, 0, 0, values) for a list, None after the last piece."""
    parts: List[Tuple[str, Optional[Tuple[int, int, int, Optional[List[str]]]]]] = []
    rest = pattern
    while True:
        m = re.search(r"\{([^{}]*)\}", rest)
        if m is None:
            parts.append((rest, None))
            return parts
        head, body, rest = rest[: m.start()], m.group(1), rest[m.end():]
        numbers = re.fullmatch(r"(\d+)\.\.(\d+)", body)
        if numbers:
            parts.append((head, (int(numbers.group(1)), int(numbers.group(2)), len(numbers.group(1)), None)))
        elif "," in body:
            parts.append((head, (0, 0, 0, body.split(","))))
        else:
            parts.append((head + "{" + body + "}", (0, 0, 0, [""])))


def _brace_count(brace: Tuple[int, int, int, Optional[List[str]]]) -> int:
    first, last, _, values = brace
    return len(values) if values is not None else abs(last - first) + 1


def _brace_values(brace: Tuple[int, int, int, Optional[List[str]]]) -> Iterator[str]:
    first, last, width, values = brace
    if values is not None:
        yield from values
        return
    step = 1 if last >= first else -1
    for i in range(first, last + step, step):
        yield str(i).zfill(width)


def brace_count(pattern: str) -> int:
    """How many names brace_expand(pattern) gives, counted without making them."""
    count = 1
    for _, brace in _brace_parts(pattern):
        if brace is not None:
            count *= _brace_count(brace)
    return count


def brace_expand(pattern: str) -> Iterator[str]:
    """The names a brace pattern stands for, in order, one at a time: {000..012} is a range of
    numbers written with the width of its first bound, {a,b} a list; several braces multiply."""
    parts = _brace_parts(pattern)

    def expand(i: int) -> Iterator[str]:
        head, brace = parts[i]
        if brace is None:
            yield head
            return
        for value in _brace_values(brace):
            for tail in expand(i + 1):
                yield head + value + tail

    return expand(0)


def _is_shard_name(name: str) -> bool:
    return name.lower().endswith(".tar")


def expand_shards(arguments: List[str], outdir: str) -> List[Tuple[str, str]]:
    """(shard, path relative to its root) for every shard the arguments name after brace
    expansion, by the rules of the images' search (expand_inputs): a file or object, a folder
    (its .tar files, searched recursively without following links to folders, OUTDIR left out)
    or a glob pattern; a file reached by two names is taken once. A name that does not exist, a
    pattern that matches nothing, or an OUTDIR that is or holds an input folder is a UsageError."""
    total = 0
    for argument in arguments:
        count = brace_count(argument)
        total += count
        if total > MOST_BRACE_NAMES:
            what = f"{argument} stands for {count} shard names" if count == total else \
                f"the shard patterns up to {argument} stand for {total} names"
            raise UsageError(f"{what}; at most {MOST_BRACE_NAMES} are taken in one run (split the range over "
                             "several runs)")
    names = [name for argument in arguments for name in brace_expand(argument)]
    return expand_inputs(names, outdir, keep=_is_shard_name)
