# SPDX-License-Identifier: Apache-2.0
"""The strict streaming tar reader of gc-batch's shards (TarReader): a tar archive, plain or
compressed with gzip, bzip2 or xz, read member by member, every header's checksum verified and
the archive made to reach the two zero blocks that close it, so that a damaged or cut-off shard
fails (Damaged) and is never taken for a shorter whole one."""

from __future__ import annotations

import bz2
import gzip
import lzma
import math
import zlib
from dataclasses import dataclass
from typing import Any, BinaryIO, Dict, Iterator, Optional, Union


class _Stopped(Exception):
    pass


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
    modification time (whole seconds; a PAX time that is not finite, inf or nan, as read),
    whether it is a regular file (else a link, a folder, ...), its header's type byte (b"1" a
    hard link, b"2" a symbolic link, b"5" a folder, ...) and, for a link, the name it links to."""

    name: str
    size: int
    mtime: Union[int, float]
    regular: bool
    kind: bytes = b"0"
    link: str = ""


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
        long_link: Optional[str] = None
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
                text = data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
                if kind == b"L":
                    long_name = text
                else:
                    long_link = text
                continue
            name = header[:100].split(b"\0", 1)[0]
            # The prefix field, as Python's tarfile (and so WebDataset's readers) takes it: whenever
            # it is not empty, whatever the magic, except in GNU's own header types.
            prefix = header[345:500].split(b"\0", 1)[0]
            if prefix and kind not in (b"L", b"K", b"S"):
                name = prefix + b"/" + name
            fields = dict(self._global, **pax)
            text = fields.get("path", long_name if long_name is not None else name.decode("utf-8", "surrogateescape"))
            try:
                size = int(fields["size"]) if "size" in fields else size
                if "mtime" in fields:  # a decimal, as tarfile reads it: "inf" and "nan" too
                    parsed = float(fields["mtime"])
                    mtime = int(parsed) if math.isfinite(parsed) else parsed
            except ValueError:
                raise self._damaged(f"the PAX header before byte {start} has a number that is not one") from None
            if size < 0:
                raise self._damaged(f"the header at byte {start} declares a negative size")
            self.members += 1
            has_data = kind not in _DATALESS_TYPES
            self._left = size if has_data else 0
            self._padding = -self._left % _BLOCK
            link = fields.get("linkpath", long_link if long_link is not None else
                              header[157:257].split(b"\0", 1)[0].decode("utf-8", "surrogateescape"))
            self._current = TarMember(text, size if has_data else 0, mtime, kind in _REGULAR_TYPES, kind, link)
            return self._current

    def _drain(self) -> None:
        """Reads a compressed stream to its end, so that its own checks (lengths, checksums) are made."""
        if self._compression is not None:
            while self._read(CHUNK):
                if self._stopped is not None and self._stopped():
                    raise _Stopped()
