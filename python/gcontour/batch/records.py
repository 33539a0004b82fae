# SPDX-License-Identifier: Apache-2.0
"""What made each output: a record beside it, `.<output name>.gc-batch.json` in the output's own
folder (a file, or an object in a store), written before the output is put in place. It holds
what the output was made with (the package's version, --write, --format, the model and threshold
or the mask's targets; for a shard, --keep-members and --overlay too), what the input was (its
size, modification time, inode and change time, or a store's ETag), and what the output is (its size and modification
time; for an object its size and MD5, which is a single PUT's ETag). A file at an output path is
this tool's when it is what its record says; it is current when its record's recipe and input are
this run's, so a run redoes an output whose options or input changed and skips the others; and
a file there that no record accounts for (an unrelated file, one of an older version without
records, one changed since) is neither counted done nor replaced without --overwrite.

Beside the new output's identity a record keeps the identity of the output it replaces, when that
was this tool's, so that a run killed between writing the record and putting the output in place
leaves an output that is still known as this tool's (and is redone)."""

from __future__ import annotations

import hashlib
import json
import os
import posixpath
from typing import Any, Dict, List, Optional

from . import storage

# How a record's name ends; records are hidden (start with ".").
RECORD_ENDING = ".gc-batch.json"
_NAME_MAX = 255


def record_path(output: str) -> str:
    """Where the record of `output` is: `.<name>.gc-batch.json` beside it (the name's hash when
    that would be too long for a file name)."""
    split = posixpath.split if storage.is_url(output) else os.path.split
    join = posixpath.join if storage.is_url(output) else os.path.join
    directory, name = split(output)
    record = f".{name}{RECORD_ENDING}"
    if len(os.fsencode(record)) > _NAME_MAX:
        record = f".{hashlib.sha1(os.fsencode(name)).hexdigest()}{RECORD_ENDING}"
    return join(directory, record)


def recipe(settings: Any, shard: bool = False, keep_members: bool = False) -> Dict[str, Any]:
    """What an output of this run is made with: everything its bytes depend on (not the thread
    count, the pixel limit or the store's time-out)."""
    import gcontour

    made: Dict[str, Any] = {"version": gcontour.__version__, "write": settings.write, "format": settings.mask_format}
    if settings.write == "mask":
        made.update(settings.targets())
    else:
        made.update(model=settings.model, threshold=settings.threshold)
    if getattr(settings, "polarity", "dark") != "dark":
        made.update(polarity=settings.polarity)
    if shard:
        made.update(overlay=bool(settings.overlay), keep_members=bool(keep_members))
    return made


def source_identity(path: str) -> Optional[Dict[str, Any]]:
    """What an input is now: for a local file its size, modification time, inode and change time
    (ctime), so that two files of one size and time swapped by renames (new inodes, new change
    times) or rewritten in place with the time put back (a new change time) are other inputs; for
    an object its size and the store's ETag (a digest of its content), or its time where the store
    gives no ETag. None when it cannot be looked at. A record of a version that kept the size and
    time alone never matches: its output is redone."""
    try:
        if storage.is_url(path):
            info = storage.info(path)
            tag = info.get("ETag") or info.get("etag")
            seen = {"size": int(info.get("size") or 0)}
            if tag:
                seen["etag"] = str(tag).strip('"')
            else:
                seen["mtime"] = str(info.get("LastModified") or info.get("mtime") or info.get("created"))
            return seen
        found = os.stat(path)
    except Exception:
        return None
    seen = {"size": found.st_size, "mtime_ns": found.st_mtime_ns, "ctime_ns": found.st_ctime_ns}
    if found.st_ino:  # 0 where the file system numbers no files
        seen["ino"] = found.st_ino
    return seen


def file_identity(found: os.stat_result) -> Dict[str, Any]:
    """A local output's identity: its size and modification time (kept by the rename into place,
    and by copies that keep times)."""
    return {"size": found.st_size, "mtime_ns": found.st_mtime_ns}


def bytes_identity(data: bytes) -> Dict[str, Any]:
    """An object's identity: its size and MD5 (the ETag of an object sent by one PUT)."""
    return {"size": len(data), "md5": hashlib.md5(data).hexdigest()}


def make(made: Dict[str, Any], source: Optional[Dict[str, Any]], identity: Dict[str, Any],
         earlier: List[Dict[str, Any]]) -> bytes:
    return (json.dumps({"gc-batch": made.get("version"), "made": made, "input": source, "output": identity,
                        "earlier": earlier}, sort_keys=True) + "\n").encode()


def read(output: str) -> Optional[Dict[str, Any]]:
    """The record of `output`, None when there is none or it is not one."""
    path = record_path(output)
    try:
        if storage.is_url(path):
            data = storage.read_bytes(path)
        else:
            with open(path, "rb") as f:
                data = f.read(1 << 20)
        record = json.loads(data)
    except Exception:
        return None
    if not isinstance(record, dict) or not isinstance(record.get("output"), dict):
        return None
    return record


def matches(identity: Dict[str, Any], seen: Optional[Dict[str, Any]]) -> bool:
    """Whether what is at an output path now (`seen`: size and time, or size and the store's
    ETag) is the file a record's `identity` describes. A multipart upload's ETag is no MD5: the
    size alone is compared then."""
    if seen is None or identity.get("size") != seen.get("size"):
        return False
    if "mtime_ns" in identity:
        return identity["mtime_ns"] == seen.get("mtime_ns")
    etag = seen.get("etag")
    if etag and "-" not in etag and "md5" in identity:
        return etag == identity["md5"]
    return "md5" in identity


def seen_file(path: str) -> Optional[Dict[str, Any]]:
    """What is at a local output path: its identity, None when nothing (or not a regular file)."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    if not os.path.isfile(path):
        return {"size": -1}  # a folder, a FIFO: never an output
    return file_identity(found)


def state(record: Optional[Dict[str, Any]], seen: Optional[Dict[str, Any]], made: Dict[str, Any],
          source: Optional[Dict[str, Any]]) -> str:
    """What the file at an output path is: "missing"; "current" (this tool's, made as this run
    makes it, from the input as it is); "stale" (this tool's, made otherwise or from another
    input, or left over by a run killed as it replaced it); "other model" (this tool's, made by
    another boundary model than this run's: replaced only with --overwrite); "foreign" (nothing
    says this tool wrote it)."""
    if seen is None:
        return "missing"
    if record is None:
        return "foreign"
    if matches(record["output"], seen):
        if record.get("made") == made and source is not None and record.get("input") == source:
            return "current"
        earlier_model = (record.get("made") or {}).get("model")
        if earlier_model is not None and made.get("model") is not None and earlier_model != made["model"]:
            return "other model"
        return "stale"
    if any(isinstance(e, dict) and matches(e, seen) for e in record.get("earlier") or ()):
        return "stale"
    return "foreign"


def earlier(output: str, seen: Optional[Dict[str, Any]] = None) -> List[Dict[str, Any]]:
    """The identity of the output now at `output` when it is this tool's (for the new record),
    else nothing."""
    if seen is None:
        seen = seen_file(output) if not storage.is_url(output) else storage.seen_object(output)
    if seen is None:
        return []
    record = read(output)
    if record is None or state(record, seen, {}, None) == "foreign":
        return []
    if matches(record["output"], seen):
        return [record["output"]]
    return [e for e in record.get("earlier") or () if isinstance(e, dict) and matches(e, seen)][:1]
