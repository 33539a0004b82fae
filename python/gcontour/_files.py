"""Output files written whole or not at all, for python -m gcontour and gc-batch: the bytes go to a
new hidden file in the output's directory, which is renamed over the output once every byte is
written. On any failure (a full disk, a file-size limit, a directory made read-only or replaced)
or interruption the hidden file is removed and the output left as it was. Also the loop that
writes all of a buffer to a file descriptor, which gc-batch's log uses too."""

from __future__ import annotations

import contextlib
import hashlib
import os
import secrets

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


def write_all(handle: int, data: bytes) -> None:
    """Writes every byte of `data` to the file descriptor `handle`, through as many writes as the
    kernel needs; raises OSError (EFBIG past a file-size limit, ENOSPC, ...) when one fails."""
    remaining = memoryview(data).cast("B")
    while remaining:
        remaining = remaining[os.write(handle, remaining):]


def write_atomically(path: str, data: bytes, tag: str = "tmp") -> None:
    """Writes `data` to `path` through a new file named by temporary_name(path, tag) (permissions as
    the umask says, like any new file) and a rename. Raises OSError when it cannot; `path` is
    then as it was and the temporary file gone."""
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
        try:
            write_all(handle, data)
        finally:
            os.close(handle)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
