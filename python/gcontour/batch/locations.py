# SPDX-License-Identifier: Apache-2.0
"""Where a path of gc-batch points: a local path or a URL that fsspec understands (a file:// URL
is a local path), a URL spelled as the place it names so that two spellings compare equal, paths
joined and split the way their kind is, the --storage-option pairs as keyword arguments, and a
store's failure in a few words for the log and for messages."""

from __future__ import annotations

import json
import os
import posixpath
import re
from typing import Any, Dict, List, Sequence

_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*)://")

# Protocols that reach the store of another name (fsspec maps both to one file system).
_PROTOCOL_ALIASES = {"s3a": "s3", "s3n": "s3", "gcs": "gs", "abfs": "az", "abfss": "az"}
_S3_PROTOCOLS = frozenset({"s3", "s3a", "s3n"})


def location(url: str) -> str:
    """A URL spelled as the place it names, so that two spellings of one place compare equal: the
    protocol in lower case with its aliases (s3a:// is s3://), repeated slashes, "." parts and a
    trailing slash dropped, ".." parts applied. The endpoint and credentials are the run's, the
    same for every URL."""
    m = _URL.match(url)
    if m is None:
        return url
    protocol = m.group(1).lower()
    parts: List[str] = []
    for part in url[m.end():].split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts:
                parts.pop()
            continue
        parts.append(part)
    return f"{_PROTOCOL_ALIASES.get(protocol, protocol)}://" + "/".join(parts)


def parse_options(pairs: Sequence[str]) -> Dict[str, Any]:
    """--storage-option KEY=VALUE pairs as keyword arguments: a value that reads as JSON (true,
    12, {"a": 1}) is taken as such, any other as a string; a dotted KEY (client_kwargs.region_name)
    makes nested dictionaries. Raises ValueError for a pair without "="."""
    options: Dict[str, Any] = {}
    for pair in pairs:
        key, sep, text = pair.partition("=")
        if not sep or not key:
            raise ValueError(f"--storage-option takes KEY=VALUE, not {pair!r}")
        try:
            value: Any = json.loads(text)
        except ValueError:
            value = text
        *parents, last = key.split(".")
        target = options
        for parent in parents:
            target = target.setdefault(parent, {})
            if not isinstance(target, dict):
                raise ValueError(f"--storage-option {key} conflicts with an earlier option")
        target[last] = value
    return options


def is_url(path: str) -> bool:
    """Whether `path` is a URL for fsspec (a file:// URL is not: it is a local path)."""
    m = _URL.match(path)
    return m is not None and m.group(1).lower() != "file"


def local_path(path: str) -> str:
    """`path` with a file:// prefix taken off; other paths as given."""
    m = _URL.match(path)
    if m is not None and m.group(1).lower() == "file":
        return path[len(m.group(0)):] or os.sep
    return path


def join(base: str, *parts: str) -> str:
    """`parts` under the directory `base`, with "/" for a URL and os.path.join for a local path."""
    if is_url(base):
        return posixpath.join(base.rstrip("/") + "/" if not base.endswith("://") else base, *parts)
    return os.path.join(base, *parts)


def dirname(path: str) -> str:
    return posixpath.dirname(path) if is_url(path) else os.path.dirname(path)


def describe(error: BaseException) -> str:
    """A short reason for a store's failure, for the log and for messages."""
    if isinstance(error, FileNotFoundError):
        return "no such object or bucket"
    if isinstance(error, PermissionError):
        return "access refused (check the credentials)"
    text = str(error).strip() or type(error).__name__
    name = type(error).__name__
    if "timeout" in name.lower() and "connect" not in name.lower():
        return f"no answer: {text}"  # botocore's ReadTimeoutError, or a check waited out
    if "connect" in name.lower() or "connect" in text.lower() or isinstance(error, (ConnectionError, TimeoutError)):
        return f"cannot connect: {text}"
    return f"{name}: {text}"


def is_connection_failure(error: BaseException) -> bool:
    """Whether a store's failure says that it could not be reached or did not answer (as against
    a refusal or a missing object)."""
    return describe(error).startswith(("cannot connect", "no answer"))
