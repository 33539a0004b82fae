# SPDX-License-Identifier: Apache-2.0
"""gc-batch: contour maps of many images, on this machine or on a Dask cluster.

    gc-batch INPUT... -o OUTDIR [--write WHAT] [--format bmp|png] [--overlay] [--jobs N] [--threads T]
             [--scheduler ADDRESS|local] [--log FILE.jsonl] [--overwrite] [target options]
             [--shards [--keep-members]] [--storage-option KEY=VALUE ...]
    gc-batch --help | --version

Each input's mask (or, with --write, its thin contours or boundary probability) goes to
OUTDIR/<path relative to its root>.<format> (the input's extension replaced), written under a temporary name, synced to the disk and renamed into place (with
--overlay, mask and overlay both or neither). An input whose outputs are complete is skipped
unless --overwrite, so an interrupted batch is finished by running it again; a run locks a local
OUTDIR (a second run into it is refused) and first removes the temporary files a killed run left.
Only regular files are read (a FIFO, socket or device fails as "not a regular file" without being
read); searches do not follow links to directories,
and a file reached by two names is done once. OUTDIR may not be, or hold, an input folder. The
log (--log) is added to, one line starting each run; names that are not UTF-8 are kept in it as
surrogate escapes. The images are done by a concurrent.futures executor: a thread pool of this
process (the library releases the GIL), or a Dask client's executor, which is sent paths, not
pixels.

Inputs and OUTDIR may also be URLs that fsspec understands (s3://bucket/photos/, gs://...): the
objects are listed, read and written through fsspec (_storage), each output object written whole,
and an object there counts as complete. With --shards the inputs are WebDataset tar shards, one
task each (_shards). Messages escape the control characters of names; after a few inputs in a
row that cannot reach their store the run stops (status 1), resumable.

Exit statuses: 0 every input done or skipped; 1 some inputs failed (all others were done), or
the log could not be written whole; 2 bad usage, a missing extra or an unreachable scheduler
(nothing was written); 130 interrupted (143 on SIGTERM)."""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import contextlib
import json
import logging
import os
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
import uuid

try:
    import fcntl
except ImportError:  # not on Windows: OUTDIR is not locked there
    fcntl = None
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from . import _storage as storage
from ._batch_inputs import MASK_FORMATS, Job, UsageError, expand_inputs, plan_jobs
from ._files import open_regular, printable, same_file, shown, temporary_prefixes, write_all
from ._maps import WRITE_CHOICES

EXIT_OK = 0
EXIT_FAILURES = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

_PROGRAM = "gc-batch"


class _Interrupted(BaseException):
    """SIGINT or SIGTERM arrived; `status` is the exit status it asks for."""

    def __init__(self, status: int):
        super().__init__(status)
        self.status = status


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=_PROGRAM,
        description="Contour maps of many images: each input's mask is written to "
        "OUTDIR/<its path relative to its root>.<format>. Inputs are image files, directories "
        "(searched recursively for the image types OpenCV reads) and glob patterns.",
        epilog="Exit statuses: 0 all done or skipped, 1 some inputs failed (or the log could not be "
        "written), 2 bad usage, 130 interrupted.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image file, directory or glob pattern")
    p.add_argument("-o", "--output", required=True, metavar="OUTDIR", help="directory for the outputs")
    p.add_argument("--format", choices=MASK_FORMATS, default=None,
                   help="mask file format (default bmp, the bytes gc writes, and png in shards; png "
                   "is smaller)")
    p.add_argument("--write", choices=WRITE_CHOICES, default="mask",
                   help="what each output holds: the mask (default); the thin contours of the "
                   "boundary map (0 = contour, 255 elsewhere, the image's size); or its probability "
                   "as 8-bit or 16-bit grey levels (16 bits: png only)")
    p.add_argument("--threshold", type=float, default=None, metavar="T",
                   help="threshold of the thin contours, in [0, 1] (default: the calibrated one)")
    p.add_argument("--overlay", action="store_true",
                   help="also write <name>.overlay.jpg: the photo with its contours drawn over it")
    p.add_argument("--rough-dimension", type=float, default=1.7, metavar="D",
                   help="target dimension of the rough search (default 1.7)")
    p.add_argument("--fine-dimension", type=float, default=1.5, metavar="D",
                   help="target dimension of the fine search (default 1.5)")
    p.add_argument("--tolerance", type=float, default=0.15, metavar="E",
                   help="a search stops within this of its target (default 0.15)")
    p.add_argument("-j", "--jobs", type=int, default=None, metavar="N",
                   help="images done at once on this machine (default: the number of cores); "
                   "with --scheduler local, the number of worker processes")
    p.add_argument("-t", "--threads", type=int, default=None, metavar="T",
                   help="cores per detection (default: the cores divided by --jobs, at least 1; "
                   "1 on an external cluster)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster whose scheduler is at ADDRESS (inputs and OUTDIR "
                   "URLs, or on a file system the workers share), or 'local' for a Dask cluster of "
                   "--jobs processes on this machine")
    p.add_argument("--log", metavar="FILE.jsonl", help="write one JSON line per input to FILE")
    p.add_argument("--overwrite", action="store_true", help="redo inputs whose outputs exist")
    p.add_argument("--shards", action="store_true",
                   help="the inputs are WebDataset tar shards (files, URLs, folders, globs or brace "
                   "patterns like shards/{000000..000099}.tar); each gives an output shard of the "
                   "same name in OUTDIR holding <key>.mask.png for every sample's image; a shard "
                   "damaged or cut off fails whole, nothing of it written")
    p.add_argument("--keep-members", action="store_true",
                   help="with --shards, copy every member of the input shards into the output shards "
                   "(except members named as an output, a repeated name or a name with '..' or a "
                   "leading '/': left out and reported)")
    p.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the file system of URL inputs and outputs (e.g. endpoint_url="
                   "http://host:8333 or anon=true for s3://); may be repeated")
    from . import __version__

    p.add_argument("--version", action="version", version=f"{_PROGRAM} {__version__}")
    p.add_argument("--store-timeout", type=float, default=storage.DEFAULT_TIMEOUT, metavar="SECONDS",
                   help="how long each request to an s3:// store waits for a connection, and then for "
                   f"each answer (default {storage.DEFAULT_TIMEOUT:g}); after {_UNANSWERED} inputs in a "
                   "row that cannot reach the store the run stops (status 1; run it again to go on)")
    p.add_argument("--max-pixels", type=int, default=None, metavar="N",
                   help="refuse images of more than N pixels, as declared by their headers before they "
                   "are decoded (default 268435456, 16384 x 16384; at most the library's limit, "
                   "1431655765): too-large")
    return p


def _check_targets(settings) -> None:
    """Lets the library judge the target options and the thread count on a 6 × 6 image, so that
    bad values are refused before any work with the library's own message."""
    import numpy as np

    import gcontour

    try:
        gcontour.detect(np.zeros((6, 6, 3), np.uint8), threads=settings.threads, **settings.targets())
        if settings.write != "mask":
            gcontour.boundaries(np.zeros((6, 6, 3), np.uint8), threads=settings.threads, threshold=settings.threshold)
    except (TypeError, ValueError) as e:
        raise UsageError(str(e)) from None


def _prepare_outdir(outdir: str, run_id: str) -> None:
    """Creates OUTDIR and checks that a file can be made in it (an object, for a URL)."""
    if storage.is_url(outdir):
        try:
            storage.prepare_outdir(outdir, run_id)
        except storage.StoreError as e:
            raise UsageError(str(e)) from None
        return
    try:
        os.makedirs(outdir, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".gc-batch-probe.", dir=outdir)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise UsageError(f"cannot write to the output directory {outdir}: {e.strerror or e}") from None


# How each output format starts, and how a whole file of it ends (None: by its declared size).
_PNG_END = b"\x00\x00\x00\x00IEND\xaeB`\x82"
_FORMAT_MARKS = {".bmp": (b"BM", None), ".png": (b"\x89PNG\r\n\x1a\n", _PNG_END), ".jpg": (b"\xff\xd8", b"\xff\xd9")}


def _complete(path: str) -> bool:
    """Whether `path` is a whole output: a regular file that starts as its format does and ends
    where it should (a BMP at the size its header declares), so that an empty or cut-off file
    is redone."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in _FORMAT_MARKS:
        return _complete_tar(path)  # a shard's output, named as its input is, whatever that is
    start, end = _FORMAT_MARKS[extension]
    try:
        with open_regular(path) as f:
            if f is None:
                return False
            info = os.fstat(f.fileno())
            if info.st_size < 16:
                return False
            head = f.read(16)
            if end is None:
                return head[:2] == start and int.from_bytes(head[2:6], "little") == info.st_size
            f.seek(info.st_size - len(end))
            return head.startswith(start) and f.read(len(end)) == end
    except OSError:
        return False


def _complete_tar(path: str) -> bool:
    """Whether `path` is a whole tar file (a shard): a regular file whose members lead to the
    blocks that close an archive."""
    from ._shards import tar_complete

    try:
        with open_regular(path) as f:
            return f is not None and tar_complete(f, os.fstat(f.fileno()).st_size)
    except OSError:
        return False


def _done(job: Job) -> bool:
    return all(_complete(output) for output in job.outputs())


def _done_test(outdir: str) -> Callable[[Job], bool]:
    """_done for the outputs under OUTDIR. In a store, from one listing: an object there is whole
    (written by one PUT or an upload completed at the end); an empty one does not count."""
    if not storage.is_url(outdir):
        return _done
    try:
        sizes = storage.complete_objects(outdir)
    except Exception as e:
        raise UsageError(f"cannot list the output folder {outdir}: {storage.describe(e)}") from None
    return lambda job: all(sizes.get(output, 0) > 0 for output in job.outputs())


def _signature(job: Job) -> Tuple[Optional[Tuple[int, ...]], ...]:
    """What the job's outputs are now (file, time and size; None for a missing one), by which an
    output written later is told from one that was there."""
    found = []
    for output in job.outputs():
        try:
            info = os.stat(output)
            found.append((info.st_dev, info.st_ino, info.st_mtime_ns, info.st_size))
        except OSError:
            found.append(None)
    return tuple(found)


# Inputs in a row that fail because the store could not be reached or did not answer, after
# which the run stops.
_UNANSWERED = 3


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


def _lock_outdir(outdir: str) -> Optional[int]:
    """Locks a local OUTDIR for this run (an flock on the directory itself, released when the run
    ends however it ends), so that a second run into it cannot take the first's files being
    written for leftovers; UsageError when another run holds it. Returns the descriptor for
    _unlock_outdir (None for a URL, or where the file system has no locks)."""
    if fcntl is None or storage.is_url(outdir):
        return None
    try:
        handle = os.open(outdir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(handle)
        raise UsageError(f"the output directory {outdir} is in use by another gc-batch run; run one at a "
                         "time per output directory") from None
    except OSError:
        os.close(handle)
        return None  # no locks on this file system
    return handle


def _unlock_outdir(handle: Optional[int]) -> None:
    if handle is not None:
        os.close(handle)


def _absolute(path: Optional[str]) -> Optional[str]:
    return path if path is None or storage.is_url(path) else os.path.abspath(path)


def _absolute_job(job: Job) -> Job:
    return Job(_absolute(job.source), _absolute(job.mask), _absolute(job.overlay))


@contextlib.contextmanager
def _sigint_ignored() -> Iterator[None]:
    """SIGINT ignored in the block, so that the processes it starts inherit that."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


# A scheduler that neither accepts nor refuses a connection in this many seconds is taken as
# unreachable; one that refuses it is at once.
_CONNECT_SECONDS = 10


def _check_scheduler(address: str) -> None:
    """Raises UsageError, before anything is written, when Dask's distributed package is missing
    or a TCP scheduler address refuses connections or does not answer (so that the batch does
    not wait out the client's own, longer, retries)."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise UsageError("--scheduler needs Dask's distributed package: pip install 'gcontour[dask]'") from None
    if address == "local":
        return
    protocol, _, rest = address.rpartition("://")
    if protocol not in ("", "tcp", "tls"):
        return
    host, _, port = rest.rpartition(":")
    if not host or not port.isdigit():
        return  # left to the client, which says what is wrong with it
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=_CONNECT_SECONDS).close()
    except OSError as e:
        raise UsageError(f"cannot reach the Dask scheduler {address}: {e.strerror or e}") from None


class _Executor:
    """The executor the images run on, the number of images to keep submitted, and how to stop it
    (`close`, after which no worker of ours is running any more)."""

    def __init__(self, args):
        self.executor = None
        self._client = None
        self._cluster = None
        if args.scheduler is None:
            jobs = args.jobs
            self.executor = cf.ThreadPoolExecutor(max_workers=jobs * args.overlap, thread_name_prefix=_PROGRAM)
            self.window = 2 * jobs * args.overlap
            return
        from distributed import Client, LocalCluster  # there: _check_scheduler said so before
        try:
            if args.scheduler == "local":
                # The worker processes start with SIGINT ignored: a Ctrl-C at the terminal reaches
                # the whole process group, and it is this process that stops them.
                with _sigint_ignored():
                    self._cluster = LocalCluster(n_workers=args.jobs, threads_per_worker=args.overlap, processes=True,
                                                 dashboard_address=None, silence_logs=logging.ERROR)
                self._client = Client(self._cluster)
            else:
                self._client = Client(args.scheduler, timeout="30s")
        except (OSError, TimeoutError, ValueError) as e:
            self.close()
            raise UsageError(f"cannot reach the Dask scheduler {args.scheduler}: {e}") from None
        slots = sum(self._client.nthreads().values())
        self.executor = self._client.get_executor(pure=False)
        self.window = max(4 * slots, 16)

    def cancel(self, futures) -> None:
        for f in futures:
            f.cancel()
        if self._client is None:
            self.executor.shutdown(wait=True, cancel_futures=True)
        else:
            self.executor.shutdown(wait=False)

    def close(self) -> None:
        if self._client is None and self._cluster is None:
            if self.executor is not None:
                self.executor.shutdown(wait=True)
            return
        with contextlib.suppress(Exception):
            if self._client is not None:
                self._client.close()
        with contextlib.suppress(Exception):
            if self._cluster is not None:
                self._cluster.close()


def _run(executor: _Executor, jobs: List[Job], settings, report: Callable[[Job, Dict[str, Any]], None],
         unsettled: List[Job], task: Callable[..., Dict[str, Any]], record: Callable[..., Dict[str, Any]],
         *extra: Any) -> None:
    """Submits task(job, settings, *extra) for the jobs, at most `executor.window` at a time, and
    reports each record as it comes. A job whose future fails (its worker lost too often, the task
    cancelled) is reported with record(job, "failed", ...). On an interruption the shards being
    done in this process stop, the futures not yet done are cancelled before it goes on, and the
    jobs submitted but not reported are put in `unsettled`: a cluster's worker may have finished
    them without the result having come back."""
    from ._shards import stop

    pending: Dict[cf.Future, Job] = {}
    queue: Iterator[Job] = iter(jobs)
    try:
        while True:
            while len(pending) < executor.window:
                job = next(queue, None)
                if job is None:
                    break
                pending[executor.executor.submit(task, _absolute_job(job), settings, *extra)] = job
            if not pending:
                return
            done, _ = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
            with _interruption_held():
                for future in done:
                    job = pending.pop(future)
                    try:
                        line = future.result()
                    except Exception as e:
                        line = record(job, "failed", reason="error", error=f"{type(e).__name__}: {e}")
                    _report_as_given(job, line, report)
    except BaseException:
        stop.set()
        executor.cancel(list(pending))
        # The images that were being done when the batch stopped, and were finished, count.
        for future, job in pending.items():
            if future.done() and not future.cancelled() and future.exception() is None:
                _report_as_given(job, future.result(), report)
            else:
                unsettled.append(job)
        raise


def _report_as_given(job: Job, line: Dict[str, Any], report: Callable[[Job, Dict[str, Any]], None]) -> None:
    """Reports a record with the paths as the command line gave them (workers get absolute ones)."""
    line.update(path=job.source, output=job.mask)
    if job.overlay is not None:
        line["overlay"] = job.overlay
    report(job, line)


def _sweep(jobs: List[Job], run_id: Optional[str]) -> None:
    """Removes temporary files of the jobs' outputs from their directories: with a `run_id`,
    this run's (those that an interruption or a lost worker left); without, any run's (those
    that a killed run left), which is done before a run starts."""
    from ._batch_work import temporary_tag

    suffix = "." + temporary_tag(run_id) if run_id is not None else ".gc-batch.tmp"
    prefixes: Dict[str, set] = {}
    for job in jobs:
        for output in job.outputs():
            if storage.is_url(output):
                if run_id is not None:
                    prefixes.setdefault(storage.dirname(output), set())
                continue
            prefixes.setdefault(os.path.dirname(output) or os.curdir, set()).update(temporary_prefixes(output))
    storage.remove_temporaries(sorted(d for d in prefixes if storage.is_url(d)), suffix)
    for directory, starts in prefixes.items():
        if storage.is_url(directory):
            continue
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            name = entry.name
            if not name.endswith(suffix):
                continue
            # .<name or its hash>.<random>.<run>.gc-batch.tmp
            start = name[: -len(".gc-batch.tmp")].rsplit(".", 2)[0] + "."
            if run_id is not None or start in starts:
                with contextlib.suppress(OSError):
                    os.unlink(entry.path)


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
    """UsageError when the log would replace an input, an output or a file that is not a log."""
    where = os.path.normcase(os.path.abspath(path))
    try:
        info = os.stat(path)
    except OSError:
        info = None
    for job in jobs:
        for name in (job.source, *job.outputs()):
            if info is not None and same_file(info, name):
                raise UsageError(f"the log {path} is the file {name} of this batch; name another file")
        if any(os.path.normcase(os.path.abspath(o)) == where for o in job.outputs()):
            raise UsageError(f"the log {path} is where the output of {job.source} goes; name another file")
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

    def __init__(self, total: int, log: Optional[_Log], targets: Optional[Dict[str, float]] = None):
        self.counts = {"ok": 0, "skipped": 0, "failed": 0}
        self.images = {"ok": 0, "failed": 0}  # the images of the shards done
        self.unconverged = 0  # images done whose rough or fine search did not converge
        self.targets = targets or {"rough_dimension": 1.7, "fine_dimension": 1.5, "tolerance": 0.15}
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
        self._warn_unconverged(line)
        for failure in line.get("failures") or ():
            self._say(f"{_PROGRAM}: {shown(line['path'])}: {failure['member']}: {failure['error']}")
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

    def _warn_unconverged(self, line: Dict[str, Any]) -> None:
        """A warning for each search of a done image that ended outside its tolerance."""
        from ._notes import unconverged

        stages = [stage for stage in ("rough", "fine") if line.get(f"{stage}_converged") is False]
        if not stages:
            return
        self.unconverged += 1
        for stage in stages:
            note = unconverged(stage, line[f"{stage}_dimension"], line[f"{stage}_threshold"],
                               self.targets[f"{stage}_dimension"], self.targets["tolerance"])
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
             images: Optional[Dict[str, int]] = None, unconverged: int = 0,
             word: str = "interrupted") -> str:
    processed = counts["ok"] + counts["failed"]
    head = f"{_PROGRAM}: {word}:" if interrupted else f"{_PROGRAM}:"
    left = total - processed - counts["skipped"]
    tail = f", {left} not done" if interrupted else ""
    if images is None:
        rate = f" ({processed / seconds:.1f} images/s)" if processed and seconds > 0 else ""
        searches = (f"; {unconverged} done with a search that did not converge (the warnings above)"
                    if unconverged else "")
        return (f"{head} {total} inputs: {counts['ok']} done, {counts['skipped']} skipped, "
                f"{counts['failed']} failed{tail} in {seconds:.1f} s{rate}{searches}")
    done = images["ok"] + images["failed"]
    rate = f" ({done / seconds:.1f} images/s)" if done and seconds > 0 else ""
    return (f"{head} {total} shards: {counts['ok']} done, {counts['skipped']} skipped, "
            f"{counts['failed']} failed{tail}; their images: {images['ok']} done, {images['failed']} failed; "
            f"in {seconds:.1f} s{rate}")


@contextlib.contextmanager
def _signals_interrupt() -> Iterator[None]:
    """SIGINT and SIGTERM raise _Interrupted in the main thread while the batch runs; later ones
    are ignored, so that the clean-up (bounded: the images being done are finished) is not cut
    short."""

    def handler(signum, frame):
        _ignore_signals()
        status = EXIT_INTERRUPTED if signum == signal.SIGINT else EXIT_TERMINATED
        if _held.depth:
            _held.status = status  # raised when the records being reported are all reported
            return
        raise _Interrupted(status)

    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread receives signals
        return
    previous = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, h in previous.items():
            signal.signal(s, h)


class _Held:
    """While `depth` > 0 an interruption waits: a result taken from its future is reported before
    the batch stops, so that no finished output goes unlogged."""

    depth = 0
    status: Optional[int] = None


_held = _Held()


@contextlib.contextmanager
def _interruption_held() -> Iterator[None]:
    _held.depth += 1
    try:
        yield
    finally:
        _held.depth -= 1
        if _held.depth == 0 and _held.status is not None:
            status, _held.status = _held.status, None
            raise _Interrupted(status)


def _ignore_signals() -> None:
    """Cleaning up after an interruption is not itself interrupted."""
    if threading.current_thread() is not threading.main_thread():
        return
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_IGN)


def batch(argv: Optional[List[str]] = None) -> int:
    """Runs gc-batch with the given arguments and returns its exit status."""
    args = _parser().parse_args(argv)
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")  # no decoder warnings on the terminal
    try:
        import cv2  # noqa: F401  (the decoder and encoder, loaded here to say what is missing)
    except ImportError:
        print(f"{_PROGRAM}: gc-batch needs OpenCV: pip install 'gcontour[batch]'", file=sys.stderr)
        return EXIT_USAGE
    try:
        return _batch(args)
    except UsageError as e:
        for problem in e.args:  # one line each, names escaped
            print(f"{_PROGRAM}: {printable(str(problem))}", file=sys.stderr)
        return EXIT_USAGE


def _batch(args) -> int:
    from ._batch_work import Settings, process_image, record
    from ._shards import expand_shards, plan_shards, process_shard, shard_record, stop

    if args.keep_members and not args.shards:
        raise UsageError("--keep-members goes with --shards")
    try:
        options = storage.parse_options(args.storage_option)
    except ValueError as e:
        raise UsageError(str(e)) from None
    storage.configure(options, args.store_timeout)
    stop.clear()
    args.output = storage.local_path(args.output)
    if args.format is None:
        args.format = "png" if args.shards or args.write == "probability16" else "bmp"
    if args.write == "probability16" and args.format != "png":
        raise UsageError("--write probability16 needs --format png: BMP has no 16-bit grey")
    # With a store, two images (or shards) per core: one's requests wait while the other computes.
    args.overlap = 2 if any(storage.is_url(p) for p in (*args.inputs, args.output)) else 1
    if args.jobs is None:
        args.jobs = _cores()
    if args.jobs < 1:
        raise UsageError(f"--jobs must be at least 1, not {args.jobs}")
    if not 0 < args.store_timeout <= 3600:
        raise UsageError(f"--store-timeout must be more than 0 seconds and at most 3600, not {args.store_timeout}")
    import gcontour

    from ._batch_work import DEFAULT_MAX_PIXELS

    max_pixels = DEFAULT_MAX_PIXELS if args.max_pixels is None else args.max_pixels
    if not 1 <= max_pixels <= gcontour.MAXIMUM_PIXELS:
        raise UsageError(f"--max-pixels must be from 1 to {gcontour.MAXIMUM_PIXELS} (the library's limit), "
                         f"not {max_pixels}")
    threads = args.threads
    if threads is None:
        threads = 1 if args.scheduler not in (None, "local") else max(1, _cores() // args.jobs)
    settings = Settings(mask_format=args.format, overlay=args.overlay, write=args.write, threshold=args.threshold,
                        rough_dimension=args.rough_dimension,
                        fine_dimension=args.fine_dimension, tolerance=args.tolerance, threads=threads,
                        run_id=uuid.uuid4().hex[:12], storage_options=options, max_pixels=max_pixels,
                        store_timeout=args.store_timeout)
    _check_targets(settings)
    if args.shards:
        jobs = plan_shards(expand_shards(args.inputs, args.output), args.output)
        task, record, extra = process_shard, shard_record, (args.keep_members,)
    else:
        jobs = plan_jobs(expand_inputs(args.inputs, args.output), args.output, args.format, args.overlay)
        task, extra = process_image, ()
    if args.log:
        _check_log(args.log, jobs)
    if args.scheduler is not None:
        _check_scheduler(args.scheduler)
    _prepare_outdir(args.output, settings.run_id)
    try:
        import gcontour

        header = {"run": settings.run_id, "gc-batch": gcontour.__version__,
                  "started": time.strftime("%Y-%m-%dT%H:%M:%S%z")}
        log = _Log(args.log, header) if args.log else None
    except OSError as e:
        raise UsageError(f"cannot write the log {args.log}: {e.strerror or e}") from None

    start = time.perf_counter()
    lock = _lock_outdir(args.output)  # released in the finally below
    _sweep(jobs, None)
    reporter = _Reporter(len(jobs), log, settings.targets())
    todo: List[Job] = []
    done = _done_test(args.output) if not args.overwrite else None
    for job in jobs:
        if done is not None and done(job):
            reporter(job, record(job, "skipped"))
        else:
            todo.append(job)
    before = {job: _signature(job) for job in todo}
    unsettled: List[Job] = []
    interrupted: Optional[_Interrupted] = None
    store_down: Optional[_StoreDown] = None
    executor: Optional[_Executor] = None
    try:
        with _signals_interrupt():
            try:
                if todo:
                    executor = _Executor(args)
                    _run(executor, todo, settings, reporter, unsettled, task, record, *extra)
            except _Interrupted as e:
                interrupted = e
            except _StoreDown as e:
                store_down = e
            except KeyboardInterrupt:
                interrupted = _Interrupted(EXIT_INTERRUPTED)
            finally:
                _ignore_signals()
                if executor is not None:
                    executor.close()
                # A job a worker finished, whose result did not come back before the workers
                # were stopped, is done all the same: its outputs are whole and new.
                # (In a store, such a job is not claimed: it is redone by the next run.)
                for job in unsettled if not storage.is_url(args.output) else ():
                    if _done(job) and _signature(job) != before[job]:
                        _report_as_given(job, record(job, "ok"), reporter)
                _sweep(todo, settings.run_id)
    finally:
        _unlock_outdir(lock)
        reporter.close()
        if log is not None:
            stopped = log.error is not None
            log.close()
            if log.error is not None and not stopped:
                print(f"{_PROGRAM}: cannot write the log {log.path}: {log.error}", file=sys.stderr)
    seconds = time.perf_counter() - start
    if store_down is not None:
        print(f"{_PROGRAM}: the store at {printable(store_down.store)} is not answering: {_UNANSWERED} inputs in a "
              "row could not reach it; stopped (run the same command again to go on)", file=sys.stderr)
    print(_summary(reporter.counts, len(jobs), seconds, interrupted is not None or store_down is not None,
                   reporter.images if args.shards else None, reporter.unconverged,
                   word="stopped" if store_down is not None else "interrupted"), flush=True)
    if interrupted is not None:
        return interrupted.status
    log_lost = log is not None and log.error is not None
    failures = reporter.counts["failed"] or reporter.images["failed"] or reporter.left_out or store_down
    return EXIT_FAILURES if failures or log_lost else EXIT_OK


def main(argv: Optional[List[str]] = None) -> int:
    """The gc-batch command."""
    if hasattr(signal, "SIGXFSZ") and threading.current_thread() is threading.main_thread():
        # A write past a file-size limit fails with EFBIG (the output reported as not written)
        # instead of the signal killing the batch; Python's start-up does this too, an embedding
        # program may not.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        return batch(argv)
    except KeyboardInterrupt:  # before the batch started (while the inputs were searched)
        print(f"{_PROGRAM}: interrupted before any work", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
