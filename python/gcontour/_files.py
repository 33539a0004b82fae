# SPDX-License-Identifier: Apache-2.0
"""Files for python -m gcontour and gc-batch: inputs read whole, and only when they are regular files
(a FIFO, socket or device is refused without being read, so that nothing blocks on it); outputs
written whole or not at all: the bytes go to a new hidden file in the output's directory, reach the
disk, and the file is renamed over the output (and the directory synced). On any failure (a full
disk, a file-size limit, a directory made read-only or replaced) or interruption the hidden file is
removed and the output left as it was. Also the loop that writes all of a buffer to a file
descriptor, which gc-batch's log uses too; OpenCV imported quietly (opencv()); and the one decoding
of an image's bytes (decode_image()) that both tools share with gc. Paths are str, names that are not UTF-8 in Python's
surrogate escapes (as os.fsdecode gives them), which the os functions turn back into the bytes."""

from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import secrets
import stat
from typing import Any, BinaryIO, Callable, Iterator, Optional, Tuple, Union

# The longest file name most file systems take, in bytes.
_NAME_MAX = 255


def temporary_name(path: str, tag: str) -> str:
    """A fresh name beside `path` to write it under: ".<name>.<random>.<tag>" (so every name of
    one tag ends with ".<tag>"), with <name> replaced by its hash when the whole would be too
    long for a file name."""
    directory, name = os.path.split(path)
    token = secrets.token_hex(4)
    temporary = f".{name}.{token}.{tag}"
    if len(os.fsencode(temporary)) > _NAME_MAX:
        temporary = f".{hashlib.sha1(os.fsencode(name)).hexdigest()}.{token}.{tag}"
    return os.path.join(directory, temporary)


def temporary_prefixes(path: str) -> Tuple[str, str]:
    """The two ways temporary_name(path, ...) can start, by which earlier runs' leftovers are found."""
    name = os.path.basename(path)
    return f".{name}.", f".{hashlib.sha1(os.fsencode(name)).hexdigest()}."


def write_all(handle: int, data: bytes) -> None:
    """Writes every byte of `data` to the file descriptor `handle`, through as many writes as the
    kernel needs; raises OSError (EFBIG past a file-size limit, ENOSPC, ...) when one fails."""
    remaining = memoryview(data).cast("B")
    while remaining:
        remaining = remaining[os.write(handle, remaining):]


class NotReadable(Exception):
    """An input that is not read, with the words that say why ("no such file", "a directory", ...)."""


# Control characters (C0, DEL, C1), which a terminal would act on, as they are escaped in messages.
_CONTROLS = {c: (repr(chr(c))[1:-1] if c < 0x80 else f"\\x{c:02x}") for c in (*range(0x20), *range(0x7F, 0xA0))}


def printable(text: str) -> str:
    """`text` safe to print on a terminal as one line: control characters (escape sequences, new
    lines) as \\n, \\x1b, ..., and bytes of names that are not UTF-8 (surrogate escapes) as \\xNN."""
    try:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a lone surrogate that stands for no byte
        text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text.translate(_CONTROLS)


def shown(path: str) -> str:
    """`path` as text for a message: bytes that are not UTF-8 as \\xNN escapes, control
    characters escaped (printable)."""
    return printable(os.fsencode(path).decode("utf-8", "backslashreplace"))


def _missing(path: str) -> str:
    return "broken link" if os.path.islink(path) else "no such file"


def _not_regular(mode: int) -> Optional[str]:
    if stat.S_ISREG(mode):
        return None
    return "a directory" if stat.S_ISDIR(mode) else "not a regular file"


# Opening a FIFO this way does not wait for a writer, nor a terminal become the controlling one.
_READ_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)


def read_input(path: str, peek: Optional[Callable[[str], object]] = None) -> Tuple[bytes, object]:
    """The bytes of the regular file at `path` and what `peek` (given a name of the opened file)
    returned before they were read, or NotReadable. Anything but a regular file (a FIFO, a socket,
    a device such as /dev/zero) is refused from its metadata without being read, and the file is
    opened without blocking, so that no call here waits on a writer."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise NotReadable(_missing(path)) from None
    except OSError as e:
        raise NotReadable(_os_words(e)) from None
    reason = _not_regular(mode)
    if reason is not None:
        raise NotReadable(reason)
    try:
        handle = os.open(path, _READ_FLAGS)
    except FileNotFoundError:
        raise NotReadable(_missing(path)) from None
    except OSError as e:
        raise NotReadable(_os_words(e)) from None
    try:
        info = os.fstat(handle)
        reason = _not_regular(info.st_mode)  # replaced since it was looked at
        if reason is not None:
            raise NotReadable(reason)
        if info.st_size == 0:
            raise NotReadable("an empty file")
        peeked = None
        if peek is not None:
            # The opened file by a plain name, so that the name's own bytes never matter.
            own = f"/proc/self/fd/{handle}"
            if os.path.exists(own):
                peeked = peek(own)
            else:
                name = os.fsdecode(path)
                with contextlib.suppress(UnicodeEncodeError):
                    name.encode("utf-8")
                    peeked = peek(name)
        chunks = []
        while True:
            try:
                chunk = os.read(handle, 1 << 22)
            except OSError as e:
                raise NotReadable(_os_words(e)) from None
            if not chunk:
                break
            chunks.append(chunk)
        data = b"".join(chunks)
        if not data:
            raise NotReadable("an empty file")
        return data, peeked
    finally:
        os.close(handle)


def _os_words(e: OSError) -> str:
    if e.errno in (errno.EACCES, errno.EPERM):
        return "permission denied"
    if e.errno == errno.ELOOP:
        return "a link loop"
    return (e.strerror or str(e)).lower()


def same_file(a: Union[str, os.stat_result], b: str) -> bool:
    """True when `a` (a path, or what os.stat said of one) and `b` both exist and are one file
    (device and inode)."""
    try:
        return os.path.samestat(a if isinstance(a, os.stat_result) else os.stat(a), os.stat(b))
    except OSError:
        return False


@contextlib.contextmanager
def open_input(path: str) -> Iterator[BinaryIO]:
    """The regular file at `path` opened for reading, as read_input opens it (without blocking:
    a FIFO, socket or device is refused from its metadata, never read); NotReadable with the
    reason when it is not a regular file or cannot be opened."""
    try:
        reason = _not_regular(os.stat(path).st_mode)
        handle = None if reason else os.open(path, _READ_FLAGS)
    except FileNotFoundError:
        raise NotReadable(_missing(path)) from None
    except OSError as e:
        raise NotReadable(_os_words(e)) from None
    if handle is None:
        raise NotReadable(reason)
    with os.fdopen(handle, "rb") as f:
        reason = _not_regular(os.fstat(handle).st_mode)  # replaced since it was looked at
        if reason is not None:
            raise NotReadable(reason)
        yield f


@contextlib.contextmanager
def open_regular(path: str) -> Iterator[Optional[BinaryIO]]:
    """The file at `path` opened for reading without blocking, or None when it is not a regular
    file (a FIFO there does not wait for a writer); OSError when it cannot be opened."""
    handle = os.open(path, _READ_FLAGS)
    with os.fdopen(handle, "rb", buffering=0) as f:
        yield f if stat.S_ISREG(os.fstat(handle).st_mode) else None


def _fsync_directory(directory: str) -> None:
    """Makes a rename in `directory` reach the disk (where the system lets a directory be synced)."""
    try:
        handle = os.open(directory or os.curdir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        with contextlib.suppress(OSError):
            os.fsync(handle)
    finally:
        os.close(handle)


@contextlib.contextmanager
def writing_temporary(path: str, tag: str = "tmp") -> Iterator[Tuple[BinaryIO, str]]:
    """A new file named by temporary_name(path, tag) (permissions as the umask says, like any new
    file), open for the block to write, and its name, for commit(). It is synced to the disk when
    the block ends; on any failure or interruption it is removed again. OSError when it cannot
    be made or written."""
    for _ in range(8):
        temporary = temporary_name(path, tag)
        try:
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue  # another writer drew the same random name
    else:
        raise FileExistsError(f"no free temporary name beside {path}")
    try:
        with os.fdopen(handle, "wb") as f:
            yield f, temporary
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        discard(temporary)
        raise


def write_temporary(path: str, data: bytes, tag: str = "tmp") -> str:
    """Writes `data` to a new file of writing_temporary(path, tag) and returns its name, for
    commit(). Raises OSError when it cannot, the temporary file then gone."""
    with writing_temporary(path, tag) as (f, temporary):
        f.write(data)
    return temporary


def commit(temporary: str, path: str) -> None:
    """Renames a file of write_temporary() into place and syncs the directory; raises OSError
    naming `path` (not the temporary name) when it cannot, the temporary file then gone."""
    try:
        os.replace(temporary, path)
    except OSError as e:
        discard(temporary)
        raise OSError(e.errno, e.strerror, path) from None
    except BaseException:
        discard(temporary)
        raise
    _fsync_directory(os.path.dirname(path))


def discard(path: str) -> None:
    with contextlib.suppress(OSError):
        os.unlink(path)


def write_atomically(path: str, data: bytes, tag: str = "tmp") -> None:
    """Writes `data` to `path` through a temporary file (write_temporary) and a rename (commit).
    Raises OSError when it cannot; `path` is then as it was and the temporary file gone."""
    commit(write_temporary(path, data, tag), path)


def opencv() -> Any:
    """OpenCV's module, with its own log lines ([ WARN:...], [ERROR:...]) silenced: the tools
    report every failure themselves, once, in their own words. An OPENCV_LOG_LEVEL set in the
    environment is left as it is (to see OpenCV's lines when looking into a problem). Raises
    ImportError when OpenCV is not installed."""
    chosen = os.environ.get("OPENCV_LOG_LEVEL")
    if chosen is None:
        os.environ["OPENCV_LOG_LEVEL"] = "SILENT"  # read when OpenCV loads, if it has not yet
    import cv2

    if chosen is None:  # OpenCV already loaded by the caller: set its level directly as well
        with contextlib.suppress(Exception):  # a build without the logging API keeps its default
            logging = getattr(getattr(cv2, "utils", None), "logging", None)
            if logging is not None and hasattr(logging, "setLogLevel"):
                logging.setLogLevel(getattr(logging, "LOG_LEVEL_SILENT", 0))
            elif hasattr(cv2, "setLogLevel"):
                cv2.setLogLevel(0)
    return cv2


def decode_image(data: bytes, cv2: Any = None) -> Any:
    """The image in `data` (a file's bytes) as gc reads the same file: 8-bit blue-green-red, a
    grey image as three equal channels, alpha dropped, 16-bit samples as OpenCV makes them 8-bit
    (a PNG's by their high byte), EXIF orientation applied; None when it is not an image OpenCV
    decodes. The bytes go through OpenCV's file reader (cv2.imread, which gc calls), by way of an
    anonymous in-memory file, and not through its in-memory decoder (cv2.imdecode): the two differ
    on damaged files (a JPEG cut short is decoded as far as it goes by the one and refused by the
    other), and every interface gives the same answer for the same file. Only when that file
    cannot be written (a file-size limit below the image, no memory for it) is the in-memory
    decoder used, which reads every sound file alike. MemoryError when the decoder runs out of
    memory."""
    if cv2 is None:
        cv2 = opencv()
    try:
        if hasattr(os, "memfd_create"):
            handle = os.memfd_create("gcontour-image", getattr(os, "MFD_CLOEXEC", 0))
            try:
                write_all(handle, data)
                return read_image(f"/proc/self/fd/{handle}", cv2)
            finally:
                os.close(handle)
        import tempfile

        with tempfile.NamedTemporaryFile(prefix=".gcontour-image.") as f:
            f.write(data)
            f.flush()
            return read_image(f.name, cv2)
    except OSError:
        pass  # no room for the file (a file-size limit, a full disk): the in-memory decoder
    import numpy as np

    try:
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    except cv2.error:
        return None
    return image if image is not None and image.size else None


def truncated_jpeg(data: Union[bytes, bytearray]) -> bool:
    """Whether `data` is a JPEG cut short: its compressed data ends before the end-of-image
    marker. libjpeg decodes such a file as far as it goes and says only "Premature end of JPEG
    file", naming none, so the tools name the file themselves. The segments before the first scan
    are stepped over by their lengths, so that an EXIF thumbnail's own end marker does not count;
    after it, a 0xFF 0xD9 pair is the end marker (the scan's own 0xFF bytes are followed by 0)."""
    if data[:3] != b"\xff\xd8\xff":
        return False
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            return False  # damaged otherwise, not cut short: left to the decoder
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1  # a fill byte
        elif marker == 0x01 or 0xD0 <= marker <= 0xD8:
            at += 2  # markers without a length
        elif marker == 0xD9:
            return False  # an end before any scan: nothing to decode
        elif marker == 0xDA:
            return data.rfind(b"\xff\xd9", at + 2) < 0  # from the end, where a whole file has it
        else:
            at += 2 + (data[at + 2] << 8 | data[at + 3])
    return True


def read_image(name: str, cv2: Any = None) -> Any:
    """The image in the file `name` as gc reads it (decode_image's reading), or None."""
    if cv2 is None:
        cv2 = opencv()
    try:
        image = cv2.imread(name, cv2.IMREAD_COLOR)
    except cv2.error as error:
        if "Insufficient memory" in str(error) or "Failed to allocate" in str(error):
            raise MemoryError("decoding the image") from None
        return None  # some damaged files make a decoder throw instead of returning nothing
    if image is None or image.size == 0:
        return None
    return image
