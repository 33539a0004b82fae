# SPDX-License-Identifier: Apache-2.0
"""gc-batch's OUTDIR: its preparation and its lock, the checks that tell a whole output (a file
of its format, a whole tar shard, an object in a store) from an empty or cut-off one, the
signature that tells an output written later from one that was there, and the sweep of the
temporary files that an interrupted or killed run left."""

from __future__ import annotations

import contextlib
import os
import tempfile

try:
    import fcntl
except ImportError:  # not on Windows: OUTDIR is not locked there
    fcntl = None
from typing import BinaryIO, Callable, Dict, List, Optional, Tuple

from .._files import open_regular, temporary_prefixes
from . import storage
from .inputs import Job, UsageError
from .tar import header_checksum_ok


def _prepare_outdir(outdir: str, run_id: str) -> None:
    """Creates OUTDIR and checks that a file can be made in it (an object, for a URL)."""
    if storage.is_url(outdir):
        try:
            storage.prepare_outdir(outdir, run_id)
        except storage.StoreError as e:
            raise UsageError(str(e)) from None
        return
    try:
        os.makedirs(outdir, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".gc-batch-probe.", dir=outdir)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise UsageError(f"cannot write to the output directory {outdir}: {e.strerror or e}") from None


# How each output format starts, and how a whole file of it ends (None: by its declared size).
_PNG_END = b"\x00\x00\x00\x00IEND\xaeB`\x82"
_FORMAT_MARKS = {".bmp": (b"BM", None), ".png": (b"\x89PNG\r\n\x1a\n", _PNG_END), ".jpg": (b"\xff\xd8", b"\xff\xd9")}


def _complete(path: str) -> bool:
    """Whether `path` is a whole output: a regular file that starts as its format does and ends
    where it should (a BMP at the size its header declares), so that an empty or cut-off file
    is redone."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in _FORMAT_MARKS:
        return _complete_tar(path)  # a shard's output, named as its input is, whatever that is
    start, end = _FORMAT_MARKS[extension]
    try:
        with open_regular(path) as f:
            if f is None:
                return False
            info = os.fstat(f.fileno())
            if info.st_size < 16:
                return False
            head = f.read(16)
            if end is None:
                return head[:2] == start and int.from_bytes(head[2:6], "little") == info.st_size
            f.seek(info.st_size - len(end))
            return head.startswith(start) and f.read(len(end)) == end
    except OSError:
        return False


def _complete_tar(path: str) -> bool:
    """Whether `path` is a whole tar file (a shard): a regular file whose members lead to the
    blocks that close an archive."""
    try:
        with open_regular(path) as f:
            return f is not None and tar_complete(f, os.fstat(f.fileno()).st_size)
    except OSError:
        return False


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
        if not header_checksum_ok(header):
            return False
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


def _done(job: Job) -> bool:
    return all(_complete(output) for output in job.outputs())


def _done_test(outdir: str) -> Callable[[Job], bool]:
    """_done for the outputs under OUTDIR. In a store, from one listing: an object there is whole
    (written by one PUT or an upload completed at the end); an empty one does not count."""
    if not storage.is_url(outdir):
        return _done
    try:
        sizes = storage.complete_objects(outdir)
    except Exception as e:
        raise UsageError(f"cannot list the output folder {outdir}: {storage.describe(e)}") from None
    return lambda job: all(sizes.get(output, 0) > 0 for output in job.outputs())


def _signature(job: Job) -> Tuple[Optional[Tuple[int, ...]], ...]:
    """What the job's outputs are now (file, time and size; None for a missing one), by which an
    output written later is told from one that was there."""
    found = []
    for output in job.outputs():
        try:
            info = os.stat(output)
            found.append((info.st_dev, info.st_ino, info.st_mtime_ns, info.st_size))
        except OSError:
            found.append(None)
    return tuple(found)


def _lock_outdir(outdir: str) -> Optional[int]:
    """Locks a local OUTDIR for this run (an flock on the directory itself, released when the run
    ends however it ends), so that a second run into it cannot take the first's files being
    written for leftovers; UsageError when another run holds it. Returns the descriptor for
    _unlock_outdir (None for a URL, or where the file system has no locks)."""
    if fcntl is None or storage.is_url(outdir):
        return None
    try:
        handle = os.open(outdir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(handle)
        raise UsageError(f"the output directory {outdir} is in use by another gc-batch run; run one at a "
                         "time per output directory") from None
    except OSError:
        os.close(handle)
        return None  # no locks on this file system
    return handle


def _unlock_outdir(handle: Optional[int]) -> None:
    if handle is not None:
        os.close(handle)


def _sweep(jobs: List[Job], run_id: Optional[str]) -> None:
    """Removes temporary files of the jobs' outputs from their directories: with a `run_id`,
    this run's (those that an interruption or a lost worker left); without, any run's (those
    that a killed run left), which is done before a run starts."""
    from .work import temporary_tag

    suffix = "." + temporary_tag(run_id) if run_id is not None else ".gc-batch.tmp"
    prefixes: Dict[str, set] = {}
    for job in jobs:
        for output in job.outputs():
            if storage.is_url(output):
                if run_id is not None:
                    prefixes.setdefault(storage.dirname(output), set())
                continue
            prefixes.setdefault(os.path.dirname(output) or os.curdir, set()).update(temporary_prefixes(output))
    storage.remove_temporaries(sorted(d for d in prefixes if storage.is_url(d)), suffix)
    for directory, starts in prefixes.items():
        if storage.is_url(directory):
            continue
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            name = entry.name
            if not name.endswith(suffix):
                continue
            # .<name or its hash>.<random>.<run>.gc-batch.tmp
            start = name[: -len(".gc-batch.tmp")].rsplit(".", 2)[0] + "."
            if run_id is not None or start in starts:
                with contextlib.suppress(OSError):
                    os.unlink(entry.path)
