# SPDX-License-Identifier: Apache-2.0
"""gc-batch on WebDataset shards: tar files whose members are samples' fields, named
<key>.<extension> (the key is the member's name up to the first dot of its last part). Each input
shard gives an output shard of the same name holding <key>.mask.<format> (<key>.contours.<format>
or <key>.probability.<format> with --write) for the image of every
sample (and <key>.overlay.jpg with overlays), with the input's members copied through before
them when asked for. A sample's image is its first member whose extension is one image type
(jpg, png, ...).

Shards stream: members are read one at a time from the input, in pieces (an image member whole,
once its size says it can be an image within the pixel limit), and written one at a time to the
output, which becomes visible only when it is complete (a local file renamed into place, an
object completed at the end), so an interrupted shard leaves nothing and is redone whole. The
input is read strictly (TarReader): a shard that is damaged or cut off fails whole, and nothing
of it is written. The output never holds two members of one name, nor a name that climbs out of
its folder: such input members are left out and reported."""

from __future__ import annotations

import bz2
import contextlib
import gzip
import hashlib
import lzma
import math
import os
import tarfile
import threading
import time
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

from .._files import NotReadable, commit, discard, open_input, writing_temporary
from .._header import PEEK_BYTES, peek_size_of_bytes
from .._maps import OUTPUT_KINDS, output_name
from . import records, storage
from .inputs import IMAGE_EXTENSIONS, Job
from .tar import CHUNK, Damaged, TarMember, TarReader, _SourceError, _Stopped
from .work import (
    Settings,
    compute_outputs,
    decode_within,
    declared_too_large,
    library_failure,
    member_bytes_limit,
    not_written_text,
    temporary_tag,
    write_record,
)

# Set by the batch when it is interrupted: the shards being done in this process stop at their next
# member or piece of one (1 MiB) and leave no output.
stop = threading.Event()

_IMAGE_TYPES = frozenset(e[1:] for e in IMAGE_EXTENSIONS)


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
        with open_input(path) as f:  # a FIFO or device is refused, not waited on or read forever
            yield f


class _Hashing:
    """A writer that passes what it is given on and keeps its size and MD5 (an object's record)."""

    def __init__(self, sink: BinaryIO):
        self._sink = sink
        self.md5 = hashlib.md5()
        self.size = 0

    def write(self, data: Any) -> int:
        self._sink.write(data)
        self.md5.update(data)
        self.size += len(data)
        return len(data)

    def flush(self) -> None:
        pass


@contextlib.contextmanager
def _writing(path: str, tag: str, made: Dict[str, Any], source: Optional[Dict[str, Any]]) -> Iterator[BinaryIO]:
    """A file that becomes `path` only when the block ends normally, its record (`made`, the
    recipe; `source`, the input's identity) written just before."""
    if storage.is_url(path):
        with storage.open_write(path, tag) as f:
            hashing = _Hashing(f)
            yield hashing  # type: ignore[misc]
            identity = {"size": hashing.size, "md5": hashing.md5.hexdigest()}
            storage.write_bytes(records.record_path(path), records.make(made, source, identity, records.earlier(path)),
                                tag)
        return
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with writing_temporary(path, tag) as (f, temporary):
        yield f
    try:
        write_record(path, temporary, made, source, tag.split(".", 1)[0])
    except BaseException:
        discard(temporary)
        raise
    commit(temporary, path)


class _Pieces:
    """A file-like reader of what `pieces` (bytes, then readers) hold, for tarfile to copy a
    member from in bounded pieces; checks for a stop between them."""

    def __init__(self, *pieces: Any):
        self._pieces = [memoryview(p) if isinstance(p, (bytes, bytearray)) else p for p in pieces]

    def read(self, n: int = CHUNK) -> bytes:
        if stop.is_set():
            raise _Stopped()
        n = CHUNK if n is None or n < 0 else min(n, CHUNK)
        while self._pieces:
            head = self._pieces[0]
            if isinstance(head, memoryview):
                if len(head):
                    self._pieces[0] = head[n:]
                    return bytes(head[:n])
            else:
                data = head.read(n)
                if data:
                    return data
            self._pieces.pop(0)
        return b""


def _info(name: str, size: int, mtime: int) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = mtime
    info.mode = 0o644
    return info


def _climbs_out(name: str) -> bool:
    """Whether an extractor would put a member of this name outside its folder: an absolute
    name, or one with a ".." part ("\\" taken as a separator too)."""
    parts = name.replace("\\", "/").split("/")
    return name.startswith(("/", "\\")) or ".." in parts or (len(parts[0]) >= 2 and parts[0][1] == ":")


def _unkeepable(member: TarMember) -> Optional[str]:
    """Why a member cannot be written to a tar archive as it is, or None: a name that a tar
    header cannot keep (a NUL would cut it short), that is empty or names a folder, or a PAX time
    that is not a time."""
    if "\0" in member.name:
        return "its name holds a NUL character, which a tar member's name cannot keep"
    if not member.name.strip("/") or member.name.endswith("/"):
        return "its name is empty or ends with '/' (a folder's name)"
    if not math.isfinite(member.mtime):
        return f"its modification time ({member.mtime}) is out of range"
    return None


# How an output shard is compressed, by the end of its name (the input's name): an output is what
# its name says; any other name is a plain tar.
_PACKERS = (((".gz", ".tgz"), lambda sink: gzip.GzipFile(filename="", mode="wb", fileobj=sink, mtime=0, compresslevel=6)),
            ((".bz2", ".tbz", ".tbz2", ".tb2"), lambda sink: bz2.BZ2File(sink, "wb")),
            ((".xz", ".txz"), lambda sink: lzma.LZMAFile(sink, "wb")))


@contextlib.contextmanager
def _packed(name: str, sink: BinaryIO) -> Iterator[BinaryIO]:
    """`sink` compressed as `name` says (gzip for .gz and .tgz, bzip2, xz; the same bytes every
    time: no time or name in a gzip header), or `sink` itself for a plain tar."""
    lower = name.lower()
    for endings, packer in _PACKERS:
        if lower.endswith(endings):
            packed = packer(sink)
            try:
                yield packed
            except BaseException:
                with contextlib.suppress(Exception):
                    packed.close()
                raise
            packed.close()
            return
    yield sink


def _read_image(reader: TarReader, member: TarMember,
                settings: Settings) -> Tuple[Optional[Dict[str, Any]], Optional[bytearray], bytes]:
    """(failure, data, prefix) for an image member: its bytes read whole, or a failure with
    data None when its size (from the tar header) is more than an image within the pixel limit
    takes, or the size its header declares (peeked from its first bytes, `prefix`) is too many
    pixels; the rest of such a member is left unread."""
    limit = member_bytes_limit(settings.max_pixels)
    if member.size > limit:
        return ({"member": member.name, "reason": "too-large",
                 "error": f"a member of {member.size} bytes is more than an image of at most {settings.max_pixels} "
                 f"pixels takes ({limit} bytes): not read"}, None, b"")
    prefix = reader.read(min(member.size, PEEK_BYTES))
    too_large = declared_too_large(peek_size_of_bytes(prefix), settings.max_pixels) if prefix else None
    if too_large is not None:
        return {"member": member.name, "reason": "too-large", "error": too_large}, None, prefix
    data = bytearray(member.size)
    data[: len(prefix)] = prefix
    at = len(prefix)
    while at < member.size:
        if stop.is_set():
            raise _Stopped()
        piece = reader.read(CHUNK)
        data[at : at + len(piece)] = piece
        at += len(piece)
    return None, data, prefix


def _analyse(name: str, data: bytearray, settings: Settings) -> Tuple[Optional[Dict[str, Any]], bytes, Optional[bytes]]:
    """(failure, mask bytes, overlay bytes) for one image member read whole: failure is None, or a
    dict with the member, reason and error, as the log gives them."""

    def failed(reason: str, error: str) -> Tuple[Dict[str, Any], bytes, None]:
        return {"member": name, "reason": reason, "error": error}, b"", None

    if not data:
        return failed("unreadable", "error reading image: an empty member")
    try:
        image, refused = decode_within(data, settings.max_pixels)  # MemoryError when the decoder runs out
        if refused is not None:
            return failed(*refused)
        _, encoded, overlay = compute_outputs(image, settings)
    except Exception as e:
        return failed(*library_failure(e))
    return None, encoded, overlay


def member_kind(settings: Settings) -> str:
    """The middle of an output member's name: what --write wrote ("mask", "contours", "probability")."""
    return OUTPUT_KINDS[settings.write]


def shard_record(job: Job, status: str, *, reason: Optional[str] = None, error: Optional[str] = None,
                 **fields: Any) -> Dict[str, Any]:
    """A shard's log record with every key present, in a fixed order."""
    line: Dict[str, Any] = {"path": job.source, "output": job.mask, "status": status, "reason": reason,
                            "error": error, "members": None, "images": None, "images_failed": None,
                            "failures": [], "ms": None}
    line.update(fields)
    return line


def _left_out(name: str, why: str) -> Dict[str, Any]:
    return {"member": name, "reason": "left-out", "error": f"member left out: {why}"}


def process_shard(job: Job, settings: Settings, keep_members: bool = False) -> Dict[str, Any]:
    """Does every image of one shard and writes its output shard; returns the shard's record:
    "ok" with the number of members and images, and the failures among them (an image that
    fails has no mask in the output; a member left out is one too), or "failed" with a reason
    when the shard could not be read or written whole (nothing is written then)."""
    storage.configure(settings.storage_options, settings.store_timeout)
    start = time.perf_counter()
    failures: List[Dict[str, Any]] = []
    images = 0
    stage = "reading"
    reader: Optional[TarReader] = None
    outputs = {f"{member_kind(settings)}.{settings.mask_format}"} | ({"overlay.jpg"} if settings.overlay else set())

    def ms() -> float:
        return round((time.perf_counter() - start) * 1000.0, 1)

    def read_failure(text: str) -> Dict[str, Any]:
        members = reader.members if reader is not None else 0
        return shard_record(job, "failed", reason="unreadable", error=f"error reading shard: {text}",
                            members=members, ms=ms())

    source = records.source_identity(job.source)  # looked at before it is read
    made = records.recipe(settings, shard=True, keep_members=keep_members)
    try:
        with _reading(job.source) as raw:
            reader = TarReader(raw, stop.is_set)
            stage = "writing"
            with _writing(job.mask, temporary_tag(settings.run_id), made, source) as sink, _packed(job.mask, sink) as packed, \
                    tarfile.open(fileobj=packed, mode="w|", format=tarfile.PAX_FORMAT) as target:
                seen = set()
                written = set()
                stage = "reading"
                for member in reader:
                    if stop.is_set():
                        raise _Stopped()
                    if not member.regular:
                        continue
                    key, extension = split_key(member.name)
                    image = extension.lower() in _IMAGE_TYPES and key not in seen
                    if not image and not keep_members:
                        continue
                    if _climbs_out(member.name):
                        failures.append(_left_out(member.name, "its name leads out of the shard's folder "
                                                  "(absolute, or with a '..' part)"))
                        continue
                    odd = _unkeepable(member)
                    if odd is not None:
                        failures.append(_left_out(member.name, odd))
                        continue
                    if keep_members and extension.lower() in outputs:
                        failures.append(_left_out(member.name, "gc-batch writes a member of this name"))
                        continue
                    if keep_members and member.name in written:
                        failures.append(_left_out(member.name, "a second member of the same name"))
                        continue
                    if not image:
                        stage = "writing"
                        target.addfile(_info(member.name, member.size, member.mtime), _Pieces(reader))
                        written.add(member.name)
                        stage = "reading"
                        continue
                    seen.add(key)
                    images += 1
                    failure, data, prefix = _read_image(reader, member, settings)
                    stage = "writing"
                    if keep_members:
                        copied = _Pieces(memoryview(data)) if data is not None else _Pieces(prefix, reader)
                        target.addfile(_info(member.name, member.size, member.mtime), copied)
                        written.add(member.name)
                    if failure is None:
                        failure, mask, overlay = _analyse(member.name, data, settings)
                    del data
                    if failure is not None:
                        failures.append(failure)
                    else:
                        made = ((output_name(key, settings.write, f".{settings.mask_format}", settings.model), mask),
                                (f"{key}.overlay.jpg", overlay))
                        for name, content in made:
                            if content is not None:
                                target.addfile(_info(name, len(content), member.mtime), _Pieces(content))
                                written.add(name)
                    stage = "reading"
                stage = "writing"
    except _Stopped:
        raise
    except Damaged as e:
        return read_failure(f"damaged: {e} ({e.members} members read)")
    except NotReadable as e:
        return read_failure(str(e))
    except _SourceError as e:
        return read_failure(storage.describe(e.error) if storage.is_url(job.source) else _os_text(e.error))
    except Exception as e:
        if stage == "writing":
            return shard_record(job, "failed", reason="not-written", error=not_written_text(e, job.mask),
                                members=reader.members if reader is not None else 0, ms=ms())
        return read_failure(storage.describe(e) if storage.is_url(job.source) else _os_text(e))
    images_failed = sum(1 for f in failures if f["reason"] != "left-out")
    return shard_record(job, "ok", members=reader.members, images=images, images_failed=images_failed,
                        failures=failures, ms=ms())


def _os_text(e: BaseException) -> str:
    return f"{e.strerror or e}" if isinstance(e, OSError) else f"{type(e).__name__}: {e}"
