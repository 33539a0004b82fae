# SPDX-License-Identifier: Apache-2.0
"""Where gc-batch's inputs and outputs live: local paths, handled with os as always, or URLs that
fsspec understands (s3://bucket/key, gs://..., memory://...), handled through the file system that
fsspec makes for the protocol with this run's storage options. A file:// URL is a local path.

An object store has no rename, so an output object is written whole: one PUT, or a multipart
upload completed only when every byte is sent, on the protocols whose files are written that way
(WHOLE_OBJECT_PROTOCOLS); on any other protocol under a temporary name, moved into place at the
end. A write that fails or is interrupted leaves no object behind."""

from __future__ import annotations

import contextlib
import os
import posixpath
import secrets
import threading
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Sequence, Tuple

# The places' own rules (locations), named here too: storage.is_url, storage.join, ...
from .locations import (_S3_PROTOCOLS, _URL, describe, dirname, is_connection_failure, is_url, join,  # noqa: F401
                        local_path, location, parse_options)

# Protocols whose files appear only when closed, whole (a PUT, or an upload completed at the end).
WHOLE_OBJECT_PROTOCOLS = frozenset({"s3", "s3a", "gs", "gcs", "az", "abfs", "abfss"})

# Seconds an S3 request waits for a connection, and then for each answer, unless told otherwise.
DEFAULT_TIMEOUT = 10.0

# The storage options of this process's run, and its time-out, set by configure() (in the workers too).
_options: Dict[str, Any] = {}
_timeout: float = DEFAULT_TIMEOUT


class StoreError(Exception):
    """A store that cannot be used: a missing bucket, refused credentials, an endpoint that does
    not answer. The message names the URL."""


def configure(options: Optional[Dict[str, Any]], timeout: float = DEFAULT_TIMEOUT) -> None:
    """Sets the storage options (keyword arguments of the protocol's file system) and the time-out
    of each request (for s3://: botocore's connect and read time-outs, unless the options set
    them) for the URLs this process opens."""
    global _options, _timeout
    _options = dict(options or {})
    _timeout = timeout


def _with_timeouts(url: str, options: Dict[str, Any], attempts: Optional[int] = None) -> Dict[str, Any]:
    """`options` for `url`, with the run's time-outs (and at most `attempts` attempts of each
    request) in botocore's configuration for s3://, where the options do not set them; raises
    StoreError when config_kwargs is not a set of keyword arguments."""
    m = _URL.match(url)
    if m is None or m.group(1).lower() not in _S3_PROTOCOLS:
        return options
    config = options.get("config_kwargs") or {}
    if not isinstance(config, dict):
        raise StoreError(f"--storage-option config_kwargs takes keyword arguments of botocore's Config "
                         f"(config_kwargs.NAME=VALUE), not {config!r}")
    config = dict(config)
    config.setdefault("connect_timeout", _timeout)
    config.setdefault("read_timeout", _timeout)
    if attempts is not None and "retries" not in config:
        config["retries"] = {"max_attempts": attempts}
    return dict(options, config_kwargs=config)


def filesystem(url: str):
    """(file system, path within it) for a URL. fsspec keeps one instance per protocol and
    options, so this is cheap after the first call."""
    try:
        import fsspec.core  # noqa: F401
    except ImportError:
        raise StoreError(f"{url}: reading and writing URLs needs fsspec and the protocol's package: "
                         "pip install 'gcontour[s3]' (for s3://)") from None
    return _filesystem(url, _with_timeouts(url, _options))


def _filesystem(url: str, options: Dict[str, Any]):
    from fsspec.core import url_to_fs

    try:
        return url_to_fs(url, **options)
    except ImportError as e:
        raise StoreError(f"{url}: the protocol's package is missing ({e}); for s3:// pip install "
                         "'gcontour[s3]'") from None
    except Exception as e:  # options the file system does not take
        raise StoreError(f"{url}: {describe(e)}") from None


def store_name(url: str) -> str:
    """Where the store of `url` is, for a message: its endpoint when the options or the
    environment name one (an S3-compatible server), else the protocol and bucket."""
    m = _URL.match(url)
    if m is not None and m.group(1).lower() in _S3_PROTOCOLS:
        client = _options.get("client_kwargs")
        endpoint = _options.get("endpoint_url") or (client.get("endpoint_url") if isinstance(client, dict) else None) \
            or os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
        if endpoint:
            return str(endpoint)
    top = location(url).split("://", 1)
    return f"{top[0]}://{top[1].split('/', 1)[0]}" if len(top) == 2 else url


def _protocol(fs) -> str:
    protocol = fs.protocol
    return (protocol[0] if isinstance(protocol, (tuple, list)) else protocol).lower()


def _url(fs, path: str) -> str:
    return fs.unstrip_protocol(path)


def _quick(url: str):
    """(file system, path) for `url` that gives up soon on an endpoint that refuses connections
    or does not answer: for s3://, botocore's retries cut to two attempts (unless the options set
    them), each bounded by the time-outs, and s3fs's own retries of a request that timed out left
    out (this file system instance serves the check alone)."""
    filesystem(url)  # says what is missing first
    fs, path = _filesystem(url, _with_timeouts(url, _options, attempts=2))
    if _protocol(fs) in _S3_PROTOCOLS and hasattr(fs, "retries"):
        fs.retries = 1
    return fs, path


def _within(seconds: float, call):
    """call() in a thread of its own, waited for `seconds` at most: TimeoutError after that (the
    thread, blocked on a store that does not answer, is left to end with the process)."""
    outcome: Dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = call()
        except BaseException as e:  # handed to the caller
            outcome["error"] = e

    worker = threading.Thread(target=run, name="gc-batch-store-check", daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        raise TimeoutError(f"nothing in {seconds:g} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def check_reachable(url: str) -> None:
    """Asks the store about the bucket (or top folder) of `url`; raises StoreError naming the URL
    when it is missing, the credentials are refused or the endpoint does not answer (within two
    time-outs: one to connect, one for the answer)."""
    fs, path = _quick(url)
    top = path.strip("/").split("/", 1)[0]
    if not top:
        return
    try:
        _within(2 * _timeout, lambda: fs.info(top))
    except FileNotFoundError:
        raise StoreError(f"{url}: no such bucket {top}") from None
    except Exception as e:
        raise StoreError(f"{url}: {describe(e)}") from None


def _has_magic(text: str) -> bool:
    return any(c in text for c in "*?[")


def expand(argument: str, keep) -> Tuple[List[Tuple[str, str]], Optional[str]]:
    """(URL, path relative to its root) for a URL argument, as for a local one, and the root when
    the argument is a folder or a pattern (None for one object): a folder (a prefix with objects
    under it) gives the objects under it for which keep(name) is true, sorted; a pattern gives its
    matches (its root the part before the first wildcard); an object is its own input with its
    folder as root. Raises StoreError for a store that cannot be reached, an object that is not
    there and a pattern that matches nothing."""
    check_reachable(argument)
    fs, path = filesystem(argument)
    try:
        if _has_magic(path):
            matches = sorted(p for p in fs.glob(path) if not fs.isdir(p))
            if not matches:
                raise StoreError(f"no object matches {argument}")
            fixed = []
            for part in path.split("/")[:-1]:
                if _has_magic(part):
                    break
                fixed.append(part)
            root = "/".join(fixed)
            return [(_url(fs, p), posixpath.relpath(p, root)) for p in matches], _url(fs, root)
        if fs.isdir(path):
            root = path.rstrip("/")
            found = sorted(p for p in fs.find(root) if keep(posixpath.basename(p)))
            return [(_url(fs, p), posixpath.relpath(p, root)) for p in found], _url(fs, root)
        if not fs.isfile(path):
            raise FileNotFoundError(path)
        return [(argument, posixpath.basename(path.rstrip("/")))], None
    except StoreError:
        raise
    except FileNotFoundError:
        raise StoreError(f"{argument}: no such object or folder") from None
    except Exception as e:
        raise StoreError(f"{argument}: {describe(e)}") from None


def prepare_outdir(url: str, run_id: str) -> None:
    """Checks that objects can be written under `url`: the bucket exists, the credentials allow a
    write (a probe object, written and removed)."""
    check_reachable(url)
    fs, path = filesystem(url)
    folder = path.rstrip("/")
    probe = posixpath.join(folder, f".gc-batch-probe.{run_id}")
    try:
        fs.pipe_file(probe, b"")
        fs.rm_file(probe)
    except Exception as e:
        raise StoreError(f"cannot write to the output folder {url}: {describe(e)}") from None
    # Probes of earlier runs that were killed between the write and the removal.
    with contextlib.suppress(Exception):
        for entry in fs.ls(folder, detail=False, refresh=True):
            if posixpath.basename(entry).startswith(".gc-batch-probe."):
                fs.rm_file(entry)


def _seen(info: Dict[str, Any]) -> Dict[str, Any]:
    seen: Dict[str, Any] = {"size": int(info.get("size") or 0)}
    tag = info.get("ETag") or info.get("etag")
    if tag:
        seen["etag"] = str(tag).strip('"')
    return seen


def complete_objects(url: str) -> Dict[str, Dict[str, Any]]:
    """URL → what is there (size, and the ETag when the store gives one) for every object under
    the folder `url` (one listing), for telling which outputs exist; empty when there are none."""
    fs, path = filesystem(url)
    try:
        found = fs.find(path.rstrip("/"), detail=True)
    except FileNotFoundError:
        return {}
    return {_url(fs, p): _seen(info) for p, info in found.items() if info.get("type") != "directory"}


def info(url: str) -> Dict[str, Any]:
    """What the store says of the object `url` (size, ETag, time, ...), asked afresh."""
    fs, path = filesystem(url)
    with contextlib.suppress(Exception):
        fs.invalidate_cache(path)
    return fs.info(path)


def seen_object(url: str) -> Optional[Dict[str, Any]]:
    """What is at `url` now (size and ETag), None when nothing is."""
    try:
        return _seen(info(url))
    except FileNotFoundError:
        return None
    except Exception:
        return None


def read_bytes(url: str) -> bytes:
    fs, path = filesystem(url)
    return fs.cat_file(path)


def open_read(url: str) -> BinaryIO:
    """A streaming binary file for reading `url`."""
    fs, path = filesystem(url)
    return fs.open(path, "rb")


def _temporary(path: str, tag: str) -> str:
    head, name = posixpath.split(path)
    return posixpath.join(head, f".{name}.{secrets.token_hex(4)}.{tag}")


def write_bytes(url: str, data: bytes, tag: str) -> None:
    """Writes the object `url` whole, through open_write."""
    with open_write(url, tag) as f:
        f.write(data)


def _abandon(handle) -> None:
    """Drops a file open for writing without making its object: the multipart upload aborted, the
    buffer thrown away."""
    with contextlib.suppress(Exception):
        handle.discard()
    # fsspec's buffered files write what they hold when closed (also when collected): mark this
    # one closed so that nothing is ever sent.
    with contextlib.suppress(Exception):
        handle.buffer = None
    with contextlib.suppress(Exception):
        handle.closed = True


@contextlib.contextmanager
def open_write(url: str, tag: str) -> Iterator[BinaryIO]:
    """A binary file that becomes the object `url` only when the block ends normally; on an
    exception (or an interruption) no object is left and `url` is as it was."""
    fs, path = filesystem(url)
    whole = _protocol(fs) in WHOLE_OBJECT_PROTOCOLS
    target = path if whole else _temporary(path, tag)
    handle = fs.open(target, "wb")
    try:
        yield handle
    except BaseException:
        _abandon(handle)
        if not whole:
            with contextlib.suppress(Exception):
                fs.rm_file(target)
        raise
    try:
        handle.close()
        if not whole:
            fs.mv(target, path)
    except BaseException:
        if not whole:
            with contextlib.suppress(Exception):
                fs.rm_file(target)
        raise


def remove(url: str) -> None:
    """Removes the object `url` when it is there; never raises."""
    with contextlib.suppress(Exception):
        fs, path = filesystem(url)
        fs.rm_file(path)


def remove_temporaries(folders: Sequence[str], suffix: str) -> None:
    """Removes the objects in `folders` whose names end with `suffix` (temporary objects left by
    an interruption on protocols that need them)."""
    for folder in folders:
        with contextlib.suppress(Exception):
            fs, path = filesystem(folder)
            if _protocol(fs) in WHOLE_OBJECT_PROTOCOLS:
                continue
            for entry in fs.ls(path, detail=False):
                if entry.endswith(suffix):
                    fs.rm_file(entry)
