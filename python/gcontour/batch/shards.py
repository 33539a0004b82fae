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
its folder: such input members are left out and reported. Links are followed inside the
archive: an image member that links to an earlier image member gets that image's outputs (kept
for the shard's length in _Kept), and with --keep-members links and folders are copied as such;
what cannot be (a link out of the shard, a device, a FIFO) is left out and reported."""

from __future__ import annotations

import bz2
import contextlib
import gzip
import hashlib
import lzma
import math
import os
import posixpath
import tarfile
import tempfile
import threading
import time
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

from .._files import NotReadable, commit, discard, open_input, truncated_jpeg, writing_temporary
from .._header import PEEK_BYTES, peek_size_of_bytes
from .._maps import OUTPUT_KINDS, output_name
from . import records, storage
from .inputs import IMAGE_EXTENSIONS, Job
from .tar import CHUNK, Damaged, TarMember, TarReader, _SourceError, _Stopped
from .work import (
    TRUNCATED_TEXT,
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


def _unkeepable(member: TarMember, folder: bool = False) -> Optional[str]:
    """Why a member cannot be written to a tar archive as it is, or None: a name that a tar
    header cannot keep (a NUL would cut it short), that is empty or (but for a folder) names a
    folder, or a PAX time that is not a time."""
    if "\0" in member.name or "\0" in member.link:
        return "its name holds a NUL character, which a tar member's name cannot keep"
    if not member.name.strip("/") or (member.name.endswith("/") and not folder):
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


# What a member that is neither a file, a link nor a folder is, by its header's type.
_KINDS = {b"3": "a character device", b"4": "a block device", b"6": "a FIFO", b"S": "a sparse file"}


def _normal(name: str) -> str:
    """A member's name as the place it names in the archive ("./a//b" is "a/b")."""
    return posixpath.normpath(name) if name else name


def _link_target(member: TarMember) -> Optional[str]:
    """The member name a link leads to (a hard link's name is from the archive's top, a symbolic
    link's from its own folder), None when it leads out of the archive."""
    target = member.link
    if member.kind == b"2":
        if target.startswith("/"):
            return None
        target = posixpath.join(posixpath.dirname(member.name), target)
    target = _normal(target)
    if not target or target.startswith(("/", "../")) or target in (".", ".."):
        return None
    return target


def _unresolved(member: TarMember, linked: Optional[str], final: Optional[str], present: Optional[set] = None) -> str:
    """Why a link member's target is not there to take: it leads out of the shard, it is no file
    member before it, it is a file that is no sample's image (with `present` None: an image is
    wanted), or it is not in the output shard."""
    what = "a hard link" if member.kind == b"1" else "a symbolic link"
    if linked is None:
        return f"it is {what} to {member.link}, which leads out of the shard"
    if final is None:
        return f"it is {what} to {member.link}, which is no file member before it in the shard"
    if present is None:
        return f"it is {what} to {member.link}, which is no sample's image"
    return f"it is {what} to {member.link}, which is not in the output shard"


class _Kept:
    """What each image member of a shard gave (its failure, or its mask and overlay, and its
    warning), for later links to it: the bytes in a temporary file held in memory up to 32 MiB."""

    def __init__(self) -> None:
        self._file: Optional[Any] = None
        self._where: Dict[str, Tuple[Any, ...]] = {}

    def put(self, name: str, failure: Optional[Dict[str, Any]], mask: bytes, overlay: Optional[bytes],
            warning: Optional[str]) -> None:
        if failure is not None:
            self._where[name] = (failure, None, None, warning)
            return
        if self._file is None:
            self._file = tempfile.SpooledTemporaryFile(max_size=32 << 20)
        spans = []
        for content in (mask, overlay):
            if content is None:
                spans.append(None)
                continue
            self._file.seek(0, os.SEEK_END)
            spans.append((self._file.tell(), len(content)))
            self._file.write(content)
        self._where[name] = (None, spans[0], spans[1], warning)

    def get(self, name: str) -> Optional[Tuple[Optional[Dict[str, Any]], bytes, Optional[bytes], Optional[str]]]:
        found = self._where.get(name)
        if found is None:
            return None
        failure, *spans, warning = found
        contents = []
        for span in spans:
            if span is None:
                contents.append(None)
                continue
            self._file.seek(span[0])
            contents.append(self._file.read(span[1]))
        return failure, contents[0] or b"", contents[1], warning

    def drop(self, name: str) -> None:
        self._where.pop(name, None)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


def member_kind(settings: Settings) -> str:
    """The middle of an output member's name: what --write wrote ("mask", "contours", "probability")."""
    return OUTPUT_KINDS[settings.write]


def shard_record(job: Job, status: str, *, reason: Optional[str] = None, error: Optional[str] = None,
                 **fields: Any) -> Dict[str, Any]:
    """A shard's log record with every key present, in a fixed order."""
    line: Dict[str, Any] = {"path": job.source, "output": job.mask, "status": status, "reason": reason,
                            "error": error, "members": None, "images": None, "images_failed": None,
                            "failures": [], "warnings": [], "ms": None}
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
    warnings: List[Dict[str, Any]] = []
    kept = _Kept()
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
                seen = set()  # the keys of the samples whose image was found
                written = set()  # the names in the output
                present = set()  # and the places they name, for the links to them
                resolved: Dict[str, str] = {}  # a member's place -> the file member it holds (links followed)
                stage = "reading"

                def add(info: tarfile.TarInfo, content: Optional[_Pieces] = None) -> None:
                    nonlocal stage
                    stage = "writing"
                    target.addfile(info, content)
                    written.add(info.name)
                    present.add(_normal(info.name))
                    stage = "reading"

                def give(member: TarMember, key: str, outcome: Tuple[Any, ...]) -> None:
                    """The outputs of the sample `key`, whose image is `member`, from its outcome."""
                    failure, mask, overlay, warning = outcome
                    if warning is not None:
                        warnings.append({"member": member.name, "warning": warning})
                    if failure is not None:
                        failures.append(dict(failure, member=member.name))
                        return
                    for name, content in ((output_name(key, settings.write, f".{settings.mask_format}", settings.model), mask),
                                          (f"{key}.overlay.jpg", overlay)):
                        if content is not None:
                            add(_info(name, len(content), member.mtime), _Pieces(content))

                for member in reader:
                    if stop.is_set():
                        raise _Stopped()
                    key, extension = split_key(member.name)
                    here = _normal(member.name)
                    link = member.kind in (b"1", b"2")
                    folder = member.kind == b"5"
                    image = extension.lower() in _IMAGE_TYPES and key not in seen and not folder
                    linked = _link_target(member) if link else None
                    final = resolved.get(linked) if linked is not None else None
                    # A later member of a name replaces what the name held (as an extractor does).
                    resolved.pop(here, None)
                    kept.drop(here)
                    if member.regular or final is not None:
                        resolved[here] = here if member.regular else final
                    if not (member.regular or link or folder):
                        if keep_members or image:
                            what = _KINDS.get(member.kind, f"a member of type {member.kind.decode('latin-1')!r}")
                            failures.append(_left_out(member.name, f"it is {what}, not a file"))
                        continue
                    outcome = kept.get(final) if link and image and final is not None else None
                    said = link and image and outcome is None
                    if said:
                        failures.append(_left_out(member.name, "no mask: " + _unresolved(member, linked, final)))
                        image = False
                    if not image and not keep_members:
                        continue
                    if _climbs_out(member.name):
                        failures.append(_left_out(member.name, "its name leads out of the shard's folder "
                                                  "(absolute, or with a '..' part)"))
                        continue
                    odd = _unkeepable(member, folder)
                    if odd is not None:
                        failures.append(_left_out(member.name, odd))
                        continue
                    if keep_members and extension.lower() in outputs:
                        failures.append(_left_out(member.name, "gc-batch writes a member of this name"))
                        continue
                    name = member.name.rstrip("/") if folder else member.name
                    if keep_members and name in written:
                        failures.append(_left_out(member.name, "a second member of the same name"))
                        continue
                    if folder:
                        info = _info(name, 0, member.mtime)
                        info.type, info.mode = tarfile.DIRTYPE, 0o755
                        add(info)
                        continue
                    if link:
                        if keep_members:
                            if final is None or linked not in present:
                                if not (said and final is None):  # said once
                                    failures.append(_left_out(member.name, _unresolved(member, linked, final, present)))
                            else:
                                info = _info(name, 0, member.mtime)
                                info.type = tarfile.LNKTYPE if member.kind == b"1" else tarfile.SYMTYPE
                                info.linkname = member.link
                                add(info)
                        if image:
                            seen.add(key)
                            images += 1
                            give(member, key, outcome)
                        continue
                    if not image:
                        add(_info(member.name, member.size, member.mtime), _Pieces(reader))
                        continue
                    seen.add(key)
                    images += 1
                    failure, data, prefix = _read_image(reader, member, settings)
                    if keep_members:
                        copied = _Pieces(memoryview(data)) if data is not None else _Pieces(prefix, reader)
                        add(_info(member.name, member.size, member.mtime), copied)
                    mask, overlay, warning = b"", None, None
                    if failure is None:
                        failure, mask, overlay = _analyse(member.name, data, settings)
                        if failure is None and truncated_jpeg(data):
                            warning = TRUNCATED_TEXT
                    del data
                    kept.put(here, failure, mask, overlay, warning)
                    give(member, key, (failure, mask, overlay, warning))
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
    finally:
        kept.close()
    images_failed = sum(1 for f in failures if f["reason"] != "left-out")
    return shard_record(job, "ok", members=reader.members, images=images, images_failed=images_failed,
                        failures=failures, warnings=warnings, ms=ms())


def _os_text(e: BaseException) -> str:
    return f"{e.strerror or e}" if isinstance(e, OSError) else f"{type(e).__name__}: {e}"
