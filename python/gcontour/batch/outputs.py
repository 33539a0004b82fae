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
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

from .._files import temporary_prefixes
from . import storage
from .inputs import Job, UsageError
from .tar import header_checksum_ok
from . import records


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


class Outputs:
    """Tells what each job's outputs are (records.state): "current" ones are skipped, "stale" and
    missing ones redone, "foreign" ones (files no record accounts for) refused unless --overwrite.
    In a store, what is there comes from one listing of OUTDIR."""

    def __init__(self, outdir: str, made: Dict[str, Any]):
        self.made = made
        self.listing: Optional[Dict[str, Dict[str, Any]]] = None
        if storage.is_url(outdir):
            try:
                self.listing = storage.complete_objects(outdir)
            except Exception as e:
                raise UsageError(f"cannot list the output folder {outdir}: {storage.describe(e)}") from None

    def _seen(self, output: str) -> Optional[Dict[str, Any]]:
        if self.listing is None:
            return records.seen_file(output)
        seen = self.listing.get(output)
        return seen if seen is not None and seen.get("size", 0) > 0 else None

    def states(self, job: Job) -> List[str]:
        seen = [self._seen(output) for output in job.outputs()]
        if all(s is None for s in seen):
            return ["missing"] * len(seen)
        source = records.source_identity(job.source)
        return [records.state(records.read(output) if s is not None else None, s, self.made, source)
                for output, s in zip(job.outputs(), seen)]

    def done(self, job: Job) -> bool:
        """Whether every output of the job is current."""
        return all(state == "current" for state in self.states(job))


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


def _open_directory(path: str) -> Optional[int]:
    try:
        return os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None


def _lock_outdir(outdir: str) -> List[int]:
    """Locks a local OUTDIR and the tree below it for this run: an exclusive flock on the
    directory and a shared one on each folder above it, all released when the run ends however it
    ends. So two runs into one OUTDIR, or into folders one inside the other, never run at once,
    and the temporary files a run finds below its OUTDIR at its start are no live run's.
    UsageError when another run holds what this one needs. Returns the descriptors for
    _unlock_outdir (none for a URL, or where the file system has no locks)."""
    if fcntl is None or storage.is_url(outdir):
        return []
    held: List[int] = []
    real = os.path.realpath(outdir)
    above = []
    parent = os.path.dirname(real)
    while parent and parent not in above and parent != real:
        above.append(parent)
        if os.path.dirname(parent) == parent:
            break
        parent = os.path.dirname(parent)
    for directory, mode in ((real, fcntl.LOCK_EX), *((d, fcntl.LOCK_SH) for d in above)):
        handle = _open_directory(directory)
        if handle is None:
            continue  # a folder above that cannot be opened: no run can lock it either
        try:
            fcntl.flock(handle, mode | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(handle)
            _unlock_outdir(held)
            if directory == real:
                raise UsageError(f"the output directory {outdir} is in use by another gc-batch run (into it or a "
                                 "folder inside it); run one at a time per output directory") from None
            raise UsageError(f"the output directory {outdir} is in use by another gc-batch run: it lies inside "
                             f"{directory}, that run's output directory; run one at a time per output "
                             "directory") from None
        except OSError:
            os.close(handle)
            continue  # no locks on this file system
        held.append(handle)
    return held


def _unlock_outdir(handles: List[int]) -> None:
    for handle in handles:
        with contextlib.suppress(OSError):
            os.close(handle)
    handles.clear()


def _sweep(jobs: List[Job], run_id: Optional[str]) -> None:
    """Removes temporary files of the jobs' outputs from their directories: with a `run_id`,
    this run's (those that an interruption or a lost worker left); without, any run's (those
    that a killed run left), which is done before a run starts."""
    from .work import temporary_tag

    suffix = "." + temporary_tag(run_id) if run_id is not None else ".gc-batch.tmp"
    prefixes: Dict[str, set] = {}
    for job in jobs:
        for output in (*job.outputs(), *(records.record_path(o) for o in job.outputs())):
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
