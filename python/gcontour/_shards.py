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
import lzma
import os
import re
import tarfile
import threading
import time
import zlib
from dataclasses import dataclass
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

from . import _storage as storage
from ._batch_header import PEEK_BYTES, peek_size_of_bytes
from ._batch_inputs import IMAGE_EXTENSIONS, Job, UsageError, expand_inputs, location_key
from ._batch_work import (
    Settings,
    compute_outputs,
    decode_within,
    declared_too_large,
    library_failure,
    member_bytes_limit,
    not_written_text,
    temporary_tag,
)
from ._files import NotReadable, commit, open_input, writing_temporary

# Set by the batch when it is interrupted: the shards being done in this process stop at their next
# member or piece of one (1 MiB) and leave no output.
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
    expansion, by the rules of the images' search (expand_inputs): a file or object, a folder
    (its .tar files, searched recursively without following links to folders, OUTDIR left out)
    or a glob pattern; a file reached by two names is taken once. A name that does not exist, a
    pattern that matches nothing, or an OUTDIR that is or holds an input folder is a UsageError."""
    names = [name for argument in arguments for name in brace_expand(argument)]
    return expand_inputs(names, outdir, keep=_is_shard_name)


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


def split_key(name: str) -> Tuple[str, str]:
    """(key, extension) of a member name by the WebDataset convention: the key runs to the first
    dot of the last part of the name."""
    directory, _, base = name.rpartition("/")
    stem, dot, extension = base.partition(".")
    return (f"{directory}/{stem}" if directory else stem), extension


# Strict streaming tar reading: every header's checksum is verified and the archive has to reach
# the two zero blocks that close it, so that a damaged or cut-off shard is never taken for a
# shorter whole one (Python's tarfile, streaming, takes a bad or missing header for the end).
_BLOCK = 512
# Data is read and copied in pieces of at most this many bytes.
CHUNK = 1 << 20
# The longest extended header (PAX records, a GNU long name) taken.
_LONGEST_EXTENDED = 1 << 20
_REGULAR_TYPES = (b"0", b"\0", b"7")
# Types whose size field counts no data blocks (links, devices, folders, FIFOs), as tarfile reads them.
_DATALESS_TYPES = (b"1", b"2", b"3", b"4", b"5", b"6")
_COMPRESSIONS = ((b"\x1f\x8b", "gzip", lambda f: gzip.GzipFile(fileobj=f, mode="rb")),
                 (b"BZh", "bzip2", lambda f: bz2.BZ2File(f, "rb")),
                 (b"\xfd7zXZ\x00", "xz", lambda f: lzma.LZMAFile(f, "rb")))


class Damaged(Exception):
    """A shard that is not a whole tar archive; `members` is how many members were read first."""

    def __init__(self, reason: str, members: int):
        super().__init__(reason)
        self.members = members


class _SourceError(Exception):
    """A failure of the underlying file or object (not of the archive), carried through a
    decompressor unchanged."""

    def __init__(self, error: BaseException):
        super().__init__(error)
        self.error = error


class _Source:
    """The raw stream with its first bytes, read ahead to tell the compression, put back."""

    def __init__(self, raw: BinaryIO):
        self._raw = raw
        self._head = self._read(8)

    def _read(self, n: int) -> bytes:
        try:
            return self._raw.read(n)
        except Exception as e:
            raise _SourceError(e) from None

    def head(self) -> bytes:
        return self._head

    def read(self, n: int = -1) -> bytes:
        if self._head:
            if n is None or n < 0:
                data, self._head = self._head + self._read(-1), b""
                return data
            data, self._head = self._head[:n], self._head[n:]
            return data
        return self._read(n if n is not None else -1)

    def readable(self) -> bool:
        return True


@dataclass
class TarMember:
    """A member of a shard: its name (UTF-8, other bytes as surrogate escapes), size in bytes,
    modification time, and whether it is a regular file (else a link, a folder, ...)."""

    name: str
    size: int
    mtime: int
    regular: bool


def _number(field: bytes) -> int:
    """A numeric header field: octal digits, or base-256 when its first byte has the high bit."""
    if field[:1] in (b"\x80", b"\xff"):
        value = int.from_bytes(field[1:], "big")
        return value - (1 << (8 * len(field) - 8)) if field[:1] == b"\xff" else value
    text = field.split(b"\0", 1)[0].strip(b" ")
    if not text:
        return 0
    if not all(48 <= c <= 55 for c in text):
        raise ValueError("not an octal number")
    return int(text, 8)


def header_checksum_ok(header: bytes) -> bool:
    """Whether a 512-byte header's checksum field matches its bytes, summed as unsigned bytes (or
    as signed ones, as some old writers did) with the field itself counted as spaces."""
    try:
        stored = _number(header[148:156])
    except ValueError:
        return False
    rest = header[:148] + header[156:]
    unsigned = 256 + sum(rest)
    signed = unsigned - 256 * sum(1 for b in rest if b > 127)
    return stored in (unsigned, signed)


def _pax_records(data: bytes) -> Dict[str, str]:
    """The "LENGTH KEY=VALUE\\n" records of a PAX extended header; ValueError when one does not fit."""
    records: Dict[str, str] = {}
    at = 0
    while at < len(data) and data[at] != 0:
        space = data.find(b" ", at)
        if space < 0 or not data[at:space].isdigit():
            raise ValueError("a PAX record without its length")
        length = int(data[at:space])
        record = data[space + 1:at + length]
        if at + length > len(data) or not record.endswith(b"\n") or b"=" not in record:
            raise ValueError("a PAX record that does not fit its length")
        key, _, value = record[:-1].partition(b"=")
        records[key.decode("utf-8", "surrogateescape")] = value.decode("utf-8", "surrogateescape")
        at += length
    return records


class TarReader:
    """A tar archive (plain, or compressed with gzip, bzip2 or xz) read member by member from a
    binary stream, strictly: a header that fails its checksum or cannot be parsed, an archive that
    ends inside a header or a member or without its two zero end blocks, and a damaged compressed
    stream raise Damaged with the reason and the number of members read. Iterating gives each
    member; read() gives its data in pieces, and what is not read is skipped for the next one.
    Failures of the stream itself (a file or object that cannot be read) pass through as they are."""

    def __init__(self, raw: BinaryIO, stopped: Optional[Any] = None):
        self._stopped = stopped  # a callable: true when reading is to stop (raises _Stopped)
        source = _Source(raw)
        self._stream: Any = source
        self._compression = None
        for magic, name, opener in _COMPRESSIONS:
            if source.head().startswith(magic):
                self._stream = opener(source)
                self._compression = name
        self.members = 0
        self._offset = 0  # of the next byte read, in the uncompressed archive
        self._left = 0  # bytes of the current member's data not read yet
        self._padding = 0  # and the padding up to its next block
        self._current: Optional[TarMember] = None
        self._global: Dict[str, str] = {}

    def _damaged(self, reason: str) -> Damaged:
        return Damaged(reason, self.members)

    def _read(self, n: int) -> bytes:
        """Up to n bytes, fewer only at the end of the archive's stream."""
        pieces = []
        wanted = n
        while wanted > 0:
            try:
                piece = self._stream.read(wanted)
            except _SourceError:
                raise
            except (EOFError, OSError, zlib.error, lzma.LZMAError) as e:
                raise self._damaged(f"its {self._compression} stream is damaged ({e})") from None
            if not piece:
                break
            pieces.append(piece)
            wanted -= len(piece)
        data = b"".join(pieces) if len(pieces) != 1 else pieces[0]
        self._offset += len(data)
        return data

    def _block(self, what: str) -> bytes:
        start = self._offset
        block = self._read(_BLOCK)
        if len(block) < _BLOCK:
            if not block and start == 0:
                raise self._damaged("it is empty")
            if not block and what == "a header":
                raise self._damaged("it ends without the two zero blocks that close an archive")
            raise self._damaged(f"it ends inside {what} at byte {start}")
        return block

    def read(self, n: int = CHUNK) -> bytes:
        """Up to n bytes of the current member's data (at most CHUNK), b"" at its end."""
        n = min(n if n is not None and n >= 0 else CHUNK, CHUNK, self._left)
        if n <= 0:
            return b""
        if self._stopped is not None and self._stopped():
            raise _Stopped()
        data = self._read(n)
        if len(data) < n:
            name = self._current.name if self._current is not None else "?"
            raise self._damaged(f"it ends inside the data of the member {name!r}")
        self._left -= n
        return data

    def _skip_rest(self) -> None:
        while self._left:
            self.read(CHUNK)
        if self._padding:
            if len(self._read(self._padding)) < self._padding:
                raise self._damaged("it ends inside the padding of a member")
            self._padding = 0

    def _extended(self, size: int, kind: str) -> bytes:
        if size > _LONGEST_EXTENDED:
            raise self._damaged(f"an extended header ({kind}) of {size} bytes")
        self._left, self._padding = size, -size % _BLOCK
        data = b"".join(iter(lambda: self.read(CHUNK), b""))
        self._skip_rest()
        return data

    def __iter__(self) -> Iterator[TarMember]:
        return self

    def __next__(self) -> TarMember:
        self._skip_rest()
        pax: Dict[str, str] = {}
        long_name: Optional[str] = None
        while True:
            start = self._offset
            header = self._block("a header")
            if header == bytes(_BLOCK):
                if self._block("the end blocks") != bytes(_BLOCK):
                    raise self._damaged(f"a lone zero block at byte {start}")
                self._drain()
                raise StopIteration
            if not header_checksum_ok(header):
                what = "it is not a tar archive" if start == 0 else f"the header at byte {start} fails its checksum"
                raise self._damaged(what)
            kind = header[156:157]
            try:
                size = _number(header[124:136])
                mtime = _number(header[136:148])
            except ValueError:
                raise self._damaged(f"the header at byte {start} has a number that is not one") from None
            if size < 0:
                raise self._damaged(f"the header at byte {start} declares a negative size")
            if kind in (b"x", b"g"):
                try:
                    records = _pax_records(self._extended(size, "PAX"))
                except ValueError as e:
                    raise self._damaged(f"the PAX header at byte {start} is damaged: {e}") from None
                (pax if kind == b"x" else self._global).update(records)
                continue
            if kind in (b"L", b"K"):
                data = self._extended(size, "GNU long name")
                if kind == b"L":
                    long_name = data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
                continue
            name = header[:100].split(b"\0", 1)[0]
            if header[257:263] == b"ustar\0" and header[345]:
                name = header[345:500].split(b"\0", 1)[0] + b"/" + name
            fields = dict(self._global, **pax)
            text = fields.get("path", long_name if long_name is not None else name.decode("utf-8", "surrogateescape"))
            try:
                size = int(fields["size"]) if "size" in fields else size
                mtime = int(float(fields["mtime"])) if "mtime" in fields else mtime
            except ValueError:
                raise self._damaged(f"the PAX header before byte {start} has a number that is not one") from None
            if size < 0:
                raise self._damaged(f"the header at byte {start} declares a negative size")
            self.members += 1
            has_data = kind not in _DATALESS_TYPES
            self._left = size if has_data else 0
            self._padding = -self._left % _BLOCK
            self._current = TarMember(text, size if has_data else 0, mtime, kind in _REGULAR_TYPES)
            return self._current

    def _drain(self) -> None:
        """Reads a compressed stream to its end, so that its own checks (lengths, checksums) are made."""
        if self._compression is not None:
            while self._read(CHUNK):
                if self._stopped is not None and self._stopped():
                    raise _Stopped()


@contextlib.contextmanager
def _reading(path: str) -> Iterator[BinaryIO]:
    if storage.is_url(path):
        with storage.open_read(path) as f:
            yield f
    else:
        with open_input(path) as f:  # a FIFO or device is refused, not waited on or read forever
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
    image, refused = decode_within(data, settings.max_pixels)
    if refused is not None:
        return failed(*refused)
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

    try:
        with _reading(job.source) as raw:
            reader = TarReader(raw, stop.is_set)
            stage = "writing"
            with _writing(job.mask, temporary_tag(settings.run_id)) as sink, \
                    tarfile.open(fileobj=sink, mode="w|", format=tarfile.PAX_FORMAT) as target:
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
                        made = ((f"{key}.{member_kind(settings)}.{settings.mask_format}", mask), (f"{key}.overlay.jpg", overlay))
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
