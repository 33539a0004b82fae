# SPDX-License-Identifier: Apache-2.0
"""What gc-batch says about a run: the --log file (checked before the run, added to, whole lines
only), the reporter that counts the records, writes them to the log, says the failures and
warnings and drives the progress bar, the stop when the store stops answering, and the summary."""

from __future__ import annotations

import contextlib
import json
import os
import stat
import sys
from typing import Any, Dict, List, Optional

from .._files import open_regular, printable, same_file, shown, write_all
from . import records, storage
from .cli import _PROGRAM, _UNANSWERED
from .inputs import Job, UsageError


class _StoreDown(BaseException):
    """The store stopped answering: `store` names it."""

    def __init__(self, store: str):
        super().__init__(store)
        self.store = store


def _unanswered(line: Dict[str, Any]) -> Optional[str]:
    """The store a failed record could not reach (its name), else None."""
    error = line.get("error") or ""
    if line["status"] != "failed" or not ("cannot connect: " in error or "no answer: " in error):
        return None
    url = next((p for p in (line.get("path"), line.get("output")) if p and storage.is_url(p)), None)
    return None if url is None else storage.store_name(url)


def _is_log(path: str) -> bool:
    """Whether the existing file at `path` may be appended to as a log: it is empty, not a
    regular file (a pipe, a terminal), or its first line is a gc-batch log line."""
    try:
        with open_regular(path) as f:
            if f is None:
                return True
            first = f.read(1 << 16).split(b"\n", 1)[0]
    except OSError:
        return True  # opening it for writing says what is wrong
    if not first:
        return True
    try:
        line = json.loads(first)
    except ValueError:
        return False
    return isinstance(line, dict) and ({"run", "gc-batch"} <= line.keys() or {"path", "status"} <= line.keys())


def _check_log(path: str, jobs: List[Job]) -> None:
    """UsageError when the log would replace an input, an output, an output's record (records) or
    a file that is not a log."""
    def place(name: str) -> str:  # folders by their real names: a link to OUTDIR is OUTDIR
        return os.path.normcase(os.path.realpath(name))

    where = place(path)
    try:
        info = os.stat(path)
    except OSError:
        info = None
    for job in jobs:
        kept = [o for o in job.outputs() if not storage.is_url(o)]
        for name in (job.source, *job.outputs(), *(records.record_path(o) for o in kept)):
            if info is not None and same_file(info, name):
                raise UsageError(f"the log {path} is the file {name} of this batch; name another file")
        if any(place(o) == where for o in job.outputs() if not storage.is_url(o)):
            raise UsageError(f"the log {path} is where the output of {job.source} goes; name another file")
        if any(place(records.record_path(o)) == where for o in kept):
            raise UsageError(f"the log {path} is where the record of the output of {job.source} goes "
                             f"(.<output name>{records.RECORD_ENDING}); name another file")
    if os.path.lexists(path) and not _is_log(path):
        raise UsageError(f"the log {path} exists and is not a gc-batch log; name a new file or an earlier log")


class _Log:
    """The --log file, one JSON line per record, after a line that starts the run; an earlier
    log is added to, not replaced. A line that cannot be written whole (a full disk, a file-size
    limit) is cut off again, and the log stops there: it holds whole lines only, and `error`
    says why it stopped."""

    def __init__(self, path: str, header: Dict[str, Any]):
        self.path = path
        self.error: Optional[str] = None
        self._handle: Optional[int] = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
        self._size = 0
        prefix = b""
        info = os.fstat(self._handle)
        if stat.S_ISREG(info.st_mode) and info.st_size:
            self._size = info.st_size
            with contextlib.suppress(OSError), open(path, "rb") as earlier:
                earlier.seek(self._size - 1)
                if earlier.read(1) != b"\n":
                    prefix = b"\n"  # an earlier run killed part-way through a line
        self._write(prefix + (json.dumps(header) + "\n").encode())

    def write(self, line: Dict[str, Any]) -> None:
        self._write((json.dumps(line) + "\n").encode())

    def _write(self, data: bytes) -> None:
        if self._handle is None:
            return
        try:
            write_all(self._handle, data)
            self._size += len(data)
        except OSError as e:
            self.error = e.strerror or str(e)
            with contextlib.suppress(OSError):
                os.ftruncate(self._handle, self._size)
            self.close()

    def close(self) -> None:
        if self._handle is not None:
            handle, self._handle = self._handle, None
            try:
                os.close(handle)
            except OSError as e:
                self.error = self.error or e.strerror or str(e)


class _Reporter:
    """Counts the records, writes the log lines and the failures, and drives the progress bar."""

    def __init__(self, total: int, log: Optional[_Log]):
        self.counts = {"ok": 0, "skipped": 0, "failed": 0}
        self.images = {"ok": 0, "failed": 0}  # the images of the shards done
        self.degenerate = 0  # images done whose mask is degenerate (warned about)
        self.truncated = 0  # images done from a JPEG cut short (warned about)
        self.left_out = 0  # members of the shards done that were left out
        self.unanswered = 0  # inputs in a row that could not reach their store
        self.store_down: Optional[str] = None
        self.log = log
        self.bar = None
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return  # no bar without tqdm; the summary comes all the same
            self.bar = tqdm(total=total, file=sys.stderr, unit="img", dynamic_ncols=True, smoothing=0.1)

    def __call__(self, job: Job, line: Dict[str, Any]) -> None:
        status = line["status"]
        self.counts[status] += 1
        if self.log is not None and self.log.error is None:
            self.log.write(line)
            if self.log.error is not None:
                self._say(f"{_PROGRAM}: cannot write the log {self.log.path}: {self.log.error}; "
                          "the inputs from here on are not logged")
        if status == "failed":
            self._say(f"{_PROGRAM}: {shown(line['path'])}: {line['error']}")
        self._warn_degenerate(line)
        if line.get("warning"):
            self.truncated += 1
            self._say(f"{_PROGRAM}: warning: {shown(line['path'])}: {line['warning']}")
        for failure in line.get("failures") or ():
            self._say(f"{_PROGRAM}: {shown(line['path'])}: {failure['member']}: {failure['error']}")
        for warning in line.get("warnings") or ():
            self.truncated += 1
            self._say(f"{_PROGRAM}: warning: {shown(line['path'])}: {warning['member']}: {warning['warning']}")
        if line.get("images") is not None:
            self.images["failed"] += line["images_failed"]
            self.images["ok"] += line["images"] - line["images_failed"]
            self.left_out += len(line["failures"]) - line["images_failed"]
        if self.bar is not None:
            if status == "skipped":
                self.bar.total -= 1
            else:
                if status == "failed":
                    self.bar.set_postfix_str(f"{self.counts['failed']} failed", refresh=False)
                self.bar.update(1)
        store = _unanswered(line)
        self.unanswered = self.unanswered + 1 if store is not None else 0
        if self.unanswered >= _UNANSWERED and self.store_down is None:
            self.store_down = store
            raise _StoreDown(store)

    def _warn_degenerate(self, line: Dict[str, Any]) -> None:
        """A warning for a done image whose mask is degenerate (mostly contour, or none), in the
        words python -m gcontour uses; the searches' own facts stay in the log record. Thin contours
        (a record with a model) are what they are: no warning."""
        if line.get("contour_pixels") is None or line.get("model") is not None:
            return
        from .. import MASK_MARGIN
        from .._notes import degenerate

        pixels = (line["width"] - MASK_MARGIN) * (line["height"] - MASK_MARGIN)
        note = degenerate(line["contour_pixels"], pixels)
        if note is None:
            return
        self.degenerate += 1
        self._say(f"{_PROGRAM}: warning: {shown(line['path'])}: {note}")

    def _say(self, text: str) -> None:
        text = printable(text)  # names hold no escape sequences or line breaks for the terminal
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _summary(counts: Dict[str, int], total: int, seconds: float, interrupted: bool,
             images: Optional[Dict[str, int]] = None, degenerate: int = 0,
             word: str = "interrupted", truncated: int = 0) -> str:
    """The last line of a run. The rate counts the images done (none when none was: failures are
    no throughput)."""
    processed = counts["ok"] + counts["failed"]
    head = f"{_PROGRAM}: {word}:" if interrupted else f"{_PROGRAM}:"
    left = total - processed - counts["skipped"]
    tail = f", {left} not done" if interrupted else ""
    cut = f"; {truncated} from a JPEG cut short, decoded as far as it goes (the warnings above)" if truncated else ""
    if images is None:
        rate = f" ({counts['ok'] / seconds:.1f} images/s)" if counts["ok"] and seconds > 0 else ""
        warned = f"; {degenerate} with a mask of mostly or no contour (the warnings above)" if degenerate else ""
        return (f"{head} {total} inputs: {counts['ok']} done, {counts['skipped']} skipped, "
                f"{counts['failed']} failed{tail} in {seconds:.1f} s{rate}{warned}{cut}")
    rate = f" ({images['ok'] / seconds:.1f} images/s)" if images["ok"] and seconds > 0 else ""
    return (f"{head} {total} shards: {counts['ok']} done, {counts['skipped']} skipped, "
            f"{counts['failed']} failed{tail}; their images: {images['ok']} done, {images['failed']} failed; "
            f"in {seconds:.1f} s{rate}{cut}")
