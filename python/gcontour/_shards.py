# SPDX-License-Identifier: Apache-2.0
"""gc-batch on WebDataset shards: tar files whose members are samples' fields, named
<key>.<extension> (the key is the member's name up to the first dot of its last part). Each input
shard gives an output shard of the same name holding <key>.mask.<format> (<key>.contours.<format>
or <key>.probability.<format> with --write) for the image of every
sample (and <key>.overlay.jpg with overlays), with the input's members copied through before
them when asked for. A sample's image is its first member whose extension is one image type
(jpg, png, ...).

Shards stream: members are read one at a time from the input and written one at a time to the
output, which becomes visible only when it is complete (a local file renamed into place, an
object completed at the end), so an interrupted shard leaves nothing and is redone whole."""

from __future__ import annotations

import contextlib
import glob
import io
import os
import posixpath
import re
import tarfile
import threading
import time
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

from . import _storage as storage
from ._batch_header import peek_size_of_bytes
from ._batch_inputs import IMAGE_EXTENSIONS, Job, UsageError
from ._batch_work import (
    Settings,
    _decode,
    compute_outputs,
    declared_too_large,
    library_failure,
    not_written_text,
    temporary_tag,
)
from ._files import commit, writing_temporary

# Set by the batch when it is interrupted: the shards being done in this process stop at their
# next member and leave no output.
stop = threading.Event()

_IMAGE_TYPES = frozenset(e[1:] for e in IMAGE_EXTENSIONS)


class _Stopped(Exception):
    pass


def brace_expand(pattern: str) -> List[str]:
    """The names a brace pattern stands for, in order: {000..012} is a range of numbers written
    with the width of its first bound, {a,b} a list; several braces multiply."""
    m = re.search(r"\{([^{}]*)\}", pattern)
    if m is None:
        return [pattern]
    head, body, rest = pattern[: m.start()], m.group(1), pattern[m.end():]
    numbers = re.fullmatch(r"(\d+)\.\.(\d+)", body)
    if numbers:
        first, last = int(numbers.group(1)), int(numbers.group(2))
        width = len(numbers.group(1))
        step = 1 if last >= first else -1
        values = [str(i).zfill(width) for i in range(first, last + step, step)]
    elif "," in body:
        values = body.split(",")
    else:
        return [head + "{" + body + "}" + tail for tail in brace_expand(rest)]
    return [head + value + tail for value in values for tail in brace_expand(rest)]


def _is_shard_name(name: str) -> bool:
    return name.lower().endswith(".tar")


def expand_shards(arguments: List[str], outdir: str) -> List[Tuple[str, str]]:
    """(shard, path relative to its root) for every shard the arguments name after brace
    expansion: a .tar file or object, a folder (its .tar files, searched recursively) or a glob
    pattern. A name that does not exist, or a pattern that matches nothing, is a UsageError."""
    skip = None if storage.is_url(outdir) else os.path.realpath(outdir)
    pairs: List[Tuple[str, str]] = []
    for argument in arguments:
        for name in brace_expand(argument):
            name = storage.local_path(name)
            if storage.is_url(name):
                try:
                    pairs.extend(storage.expand(name, _is_shard_name)[0])
                except storage.StoreError as e:
                    raise UsageError(str(e)) from None
            elif os.path.isdir(name):
                for directory, subdirs, files in os.walk(name):
                    subdirs[:] = sorted(d for d in subdirs
                                        if skip is None or os.path.realpath(os.path.join(directory, d)) != skip)
                    for file in sorted(files):
                        if _is_shard_name(file):
                            path = os.path.join(directory, file)
                            pairs.append((path, os.path.relpath(path, name)))
            elif os.path.lexists(name):
                pairs.append((name, os.path.basename(name)))
            elif not glob.has_magic(name):
                raise UsageError(f"{name}: no such file or directory")
            else:
                matches = sorted(glob.glob(name, recursive=True))
                if not matches:
                    raise UsageError(f"no file matches {name}")
                root = os.path.dirname(name.split("*")[0].split("?")[0].split("[")[0]) or os.curdir
                pairs.extend((m, os.path.relpath(m, root)) for m in matches if os.path.isfile(m))
    return pairs


def plan_shards(pairs: List[Tuple[str, str]], outdir: str) -> List[Job]:
    """A job per shard, its output OUTDIR/<path relative to its root>; two shards written to one
    output, or an output that would replace an input, are a UsageError."""
    jobs: List[Job] = []
    owners: Dict[str, str] = {}
    sources = {source for source, _ in pairs}
    problems = []
    for source, relative in pairs:
        parts = [p for p in relative.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
        output = storage.join(outdir, *parts)
        if output in owners:
            if owners[output] != source:
                problems.append(f"{owners[output]} and {source} would both be written to {output}")
            continue
        if output in sources or (not storage.is_url(output) and os.path.realpath(output) in
                                 {os.path.realpath(s) for s in sources if not storage.is_url(s)}):
            problems.append(f"the output for {source} would replace the input {output}")
        owners[output] = source
        jobs.append(Job(source, output, None))
    if problems:
        raise UsageError("\n".join(problems))
    return jobs


def tar_complete(f: BinaryIO, size: int) -> bool:
    """Whether the tar file open as `f` (`size` bytes) is whole: its headers, each followed by
    the blocks of its member, lead to the two zero blocks that close an archive inside the file."""
    offset = 0
    while offset + 1024 <= size:
        f.seek(offset)
        header = f.read(512)
        if len(header) < 512:
            return False
        if header == bytes(512):
            return f.read(512) == bytes(512)
        field = header[124:136]
        if field[0] & 0x80:  # base-256, for members of 8 GiB or more
            length = int.from_bytes(field[1:], "big")
        else:
            try:
                length = int(field.split(b"\0", 1)[0].strip() or b"0", 8)
            except ValueError:
                return False
        offset += 512 + (length + 511) // 512 * 512
    return False


def split_key(name: str) -> Tuple[str, str]:
    """(key, extension) of a member name by the WebDataset convention: the key runs to the first
    dot of the last part of the name."""
    directory, _, base = name.rpartition("/")
    stem, dot, extension = base.partition(".")
    return (f"{directory}/{stem}" if directory else stem), extension


@contextlib.contextmanager
def _reading(path: str) -> Iterator[BinaryIO]:
    if storage.is_url(path):
        with storage.open_read(path) as f:
            yield f
    else:
        with open(path, "rb") as f:
            yield f


@contextlib.contextmanager
def _writing(path: str, tag: str) -> Iterator[BinaryIO]:
    """A file that becomes `path` only when the block ends normally."""
    if storage.is_url(path):
        with storage.open_write(path, tag) as f:
            yield f
        return
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with writing_temporary(path, tag) as (f, temporary):
        yield f
    commit(temporary, path)


def _member(name: str, data: bytes, like: tarfile.TarInfo) -> Tuple[tarfile.TarInfo, io.BytesIO]:
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = like.mtime
    info.mode = 0o644
    return info, io.BytesIO(data)


def _analyse(name: str, data: bytes, settings: Settings) -> Tuple[Optional[Dict[str, Any]], bytes, Optional[bytes]]:
    """(failure, mask bytes, overlay bytes) for one image member: failure is None, or a dict with
    the member, reason and error, as the log gives them."""

    def failed(reason: str, error: str) -> Tuple[Dict[str, Any], bytes, None]:
        return {"member": name, "reason": reason, "error": error}, b"", None

    too_large = declared_too_large(peek_size_of_bytes(data))
    if too_large is not None:
        return failed("too-large", too_large)
    image = _decode(data)
    if image is None:
        return failed("unreadable", "error reading image: " +
                      ("an empty member" if not data else "damaged, or not an image OpenCV can decode"))
    try:
        _, encoded, overlay = compute_outputs(image, settings)
    except Exception as e:
        return failed(*library_failure(e))
    return None, encoded, overlay


def member_kind(settings: Settings) -> str:
    """The middle of an output member's name: what --write wrote ("mask", "contours", "probability")."""
    return "probability" if settings.write == "probability16" else settings.write


def shard_record(job: Job, status: str, *, reason: Optional[str] = None, error: Optional[str] = None,
                 **fields: Any) -> Dict[str, Any]:
    """A shard's log record with every key present, in a fixed order."""
    line: Dict[str, Any] = {"path": job.source, "output": job.mask, "status": status, "reason": reason,
                            "error": error, "images": None, "images_failed": None, "failures": [], "ms": None}
    line.update(fields)
    return line


def process_shard(job: Job, settings: Settings, keep_members: bool = False) -> Dict[str, Any]:
    """Does every image of one shard and writes its output shard; returns the shard's record:
    "ok" with the number of images and the failures among them (an image that fails has no mask
    in the output), or "failed" with a reason when the shard could not be read or written whole
    (nothing is written then)."""
    storage.configure(settings.storage_options)
    start = time.perf_counter()
    failures: List[Dict[str, Any]] = []
    images = 0
    stage = "reading"

    def ms() -> float:
        return round((time.perf_counter() - start) * 1000.0, 1)

    try:
        with _reading(job.source) as raw, tarfile.open(fileobj=raw, mode="r|*") as source:
            stage = "writing"
            with _writing(job.mask, temporary_tag(settings.run_id)) as sink, \
                    tarfile.open(fileobj=sink, mode="w|", format=tarfile.PAX_FORMAT) as target:
                seen = set()
                stage = "reading"
                for member in source:
                    if stop.is_set():
                        raise _Stopped()
                    if not member.isfile():
                        continue
                    key, extension = split_key(member.name)
                    image = extension.lower() in _IMAGE_TYPES and key not in seen
                    if not image and not keep_members:
                        continue
                    data = source.extractfile(member).read()
                    stage = "writing"
                    if keep_members:
                        target.addfile(*_member(member.name, data, member))
                    if image:
                        seen.add(key)
                        images += 1
                        failure, mask, overlay = _analyse(member.name, data, settings)
                        del data
                        if failure is not None:
                            failures.append(failure)
                        else:
                            target.addfile(*_member(f"{key}.{member_kind(settings)}.{settings.mask_format}", mask, member))
                            if overlay is not None:
                                target.addfile(*_member(f"{key}.overlay.jpg", overlay, member))
                    stage = "reading"
                stage = "writing"
    except _Stopped:
        raise
    except tarfile.TarError as e:
        return shard_record(job, "failed", reason="unreadable", error=f"error reading shard: {e}", ms=ms())
    except Exception as e:
        if stage == "writing":
            return shard_record(job, "failed", reason="not-written", error=not_written_text(e, job.mask), ms=ms())
        detail = storage.describe(e) if storage.is_url(job.source) else (
            f"{e.strerror or e}" if isinstance(e, OSError) else f"{type(e).__name__}: {e}")
        return shard_record(job, "failed", reason="unreadable", error=f"error reading shard: {detail}", ms=ms())
    return shard_record(job, "ok", images=images, images_failed=len(failures), failures=failures, ms=ms())
