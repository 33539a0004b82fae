"""gc-batch: contour maps of many images, on this machine or on a Dask cluster.

    gc-batch INPUT... -o OUTDIR [--format bmp|png] [--overlay] [--jobs N] [--threads T]
             [--scheduler ADDRESS|local] [--log FILE.jsonl] [--overwrite] [target options]
             [--shards [--keep-members]] [--storage-option KEY=VALUE ...]

Each input's mask goes to OUTDIR/<path relative to its root>.<format> (the input's extension
replaced), written under a temporary name and renamed into place. An input whose outputs exist is
skipped unless --overwrite, so an interrupted batch is finished by running it again. The images
are done by a concurrent.futures executor: a thread pool of this process (the library releases
the GIL), or a Dask client's executor, which is sent paths, not pixels.

Inputs and OUTDIR may also be URLs that fsspec understands (s3://bucket/photos/, gs://...): the
objects are listed, read and written through fsspec (_storage), each output object written whole.
With --shards the inputs are WebDataset tar shards, one task each (_shards).

Exit statuses: 0 every input done or skipped; 1 some inputs failed (all others were done), or
the log could not be written whole; 2 bad usage (nothing was done); 130 interrupted (143 on
SIGTERM)."""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import contextlib
import json
import logging
import os
import signal
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import replace
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from . import _storage as storage
from ._batch_inputs import MASK_FORMATS, Job, UsageError, expand_inputs, plan_jobs
from ._files import write_all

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
                   help="cores per detection (default 1 when several images are done at once, "
                   "else all)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster whose scheduler is at ADDRESS (inputs and OUTDIR "
                   "on a file system the workers share), or 'local' for a Dask cluster of "
                   "--jobs processes on this machine")
    p.add_argument("--log", metavar="FILE.jsonl", help="write one JSON line per input to FILE")
    p.add_argument("--overwrite", action="store_true", help="redo inputs whose outputs exist")
    p.add_argument("--shards", action="store_true",
                   help="the inputs are WebDataset tar shards (files, URLs, folders, globs or brace "
                   "patterns like shards/{000000..000099}.tar); each gives an output shard of the "
                   "same name in OUTDIR holding <key>.mask.png for every sample's image")
    p.add_argument("--keep-members", action="store_true",
                   help="with --shards, copy every member of the input shards into the output shards")
    p.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the file system of URL inputs and outputs (e.g. endpoint_url="
                   "http://host:8333 or anon=true for s3://); may be repeated")
    return p


def _check_targets(settings) -> None:
    """Lets the library judge the target options and the thread count on a 6 × 6 image, so that
    bad values are refused before any work with the library's own message."""
    import numpy as np

    import gcontour

    try:
        gcontour.detect(np.zeros((6, 6, 3), np.uint8), threads=settings.threads, **settings.targets())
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


def _done_test(outdir: str) -> Callable[[Job], bool]:
    """Tells whether a job's outputs all exist. In a store, from one listing of OUTDIR: an object
    there is whole (written by one PUT or a completed upload); an empty one does not count."""
    if not storage.is_url(outdir):
        return lambda job: all(os.path.exists(output) for output in job.outputs())
    try:
        sizes = storage.complete_objects(outdir)
    except Exception as e:
        raise UsageError(f"cannot list the output folder {outdir}: {storage.describe(e)}") from None
    return lambda job: all(sizes.get(output, 0) > 0 for output in job.outputs())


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


class _Executor:
    """The executor the images run on, the number of images to keep submitted, and how to stop it
    (`close`, after which no worker of ours is running any more)."""

    def __init__(self, args):
        self.executor = None
        self._client = None
        self._cluster = None
        if args.scheduler is None:
            jobs = args.jobs
            self.executor = cf.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix=_PROGRAM)
            self.window = 2 * jobs
            return
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            raise UsageError("--scheduler needs Dask: pip install 'dask[distributed]'") from None
        try:
            if args.scheduler == "local":
                # The worker processes start with SIGINT ignored: a Ctrl-C at the terminal reaches
                # the whole process group, and it is this process that stops them.
                with _sigint_ignored():
                    self._cluster = LocalCluster(n_workers=args.jobs, threads_per_worker=1, processes=True,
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
         task: Callable[..., Dict[str, Any]], failed: Callable[..., Dict[str, Any]], *extra: Any) -> None:
    """Submits task(job, settings, *extra) for the jobs, at most `executor.window` at a time, and
    reports each record as it comes. A job whose future fails (its worker lost too often, the task
    cancelled) is reported with the record failed(job, "failed", ...). On an interruption the
    shards being done here stop, and the futures not yet done are cancelled before it goes on."""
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
            for future in done:
                job = pending.pop(future)
                try:
                    line = future.result()
                except Exception as e:
                    line = failed(job, "failed", reason="error", error=f"{type(e).__name__}: {e}")
                _report_as_given(job, line, report)
    except BaseException:
        stop.set()
        executor.cancel(list(pending))
        # The images that were being done when the batch stopped, and were finished, count.
        for future, job in pending.items():
            if future.done() and not future.cancelled() and future.exception() is None:
                _report_as_given(job, future.result(), report)
        raise


def _report_as_given(job: Job, line: Dict[str, Any], report: Callable[[Job, Dict[str, Any]], None]) -> None:
    """Reports a record with the paths as the command line gave them (workers get absolute ones)."""
    line.update(path=job.source, output=job.mask)
    if job.overlay is not None:
        line["overlay"] = job.overlay
    report(job, line)


def _sweep(jobs: List[Job], run_id: str) -> None:
    """Removes this run's temporary files from the directories of the jobs' outputs: those that
    an interruption or a lost worker left."""
    from ._batch_work import temporary_tag

    suffix = "." + temporary_tag(run_id)
    directories = {storage.dirname(output) or os.curdir for job in jobs for output in job.outputs()}
    storage.remove_temporaries(sorted(d for d in directories if storage.is_url(d)), suffix)
    for directory in directories:
        if storage.is_url(directory):
            continue
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            if entry.name.endswith(suffix):
                with contextlib.suppress(OSError):
                    os.unlink(entry.path)


class _Log:
    """The --log file, one JSON line per record. A line that cannot be written whole (a full disk,
    a file-size limit) is cut off again, and the log stops there: it holds whole lines only, and
    `error` says why it stopped."""

    def __init__(self, path: str):
        self.path = path
        self.error: Optional[str] = None
        self._handle: Optional[int] = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        self._size = 0

    def write(self, line: Dict[str, Any]) -> None:
        if self._handle is None:
            return
        data = (json.dumps(line) + "\n").encode()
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
            self._say(f"{_PROGRAM}: {line['path']}: {line['error']}")
        for failure in line.get("failures") or ():
            self._say(f"{_PROGRAM}: {line['path']}: {failure['member']}: {failure['error']}")
        if line.get("images") is not None:
            self.images["failed"] += line["images_failed"]
            self.images["ok"] += line["images"] - line["images_failed"]
        if self.bar is not None:
            if status == "skipped":
                self.bar.total -= 1
            else:
                if status == "failed":
                    self.bar.set_postfix_str(f"{self.counts['failed']} failed", refresh=False)
                self.bar.update(1)

    def _say(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _summary(counts: Dict[str, int], total: int, seconds: float, interrupted: bool,
             images: Optional[Dict[str, int]] = None) -> str:
    processed = counts["ok"] + counts["failed"]
    head = f"{_PROGRAM}: interrupted:" if interrupted else f"{_PROGRAM}:"
    left = total - processed - counts["skipped"]
    tail = f", {left} not done" if interrupted else ""
    if images is None:
        rate = processed / seconds if seconds > 0 else 0.0
        return (f"{head} {total} inputs: {counts['ok']} done, {counts['skipped']} skipped, "
                f"{counts['failed']} failed{tail} in {seconds:.1f} s ({rate:.1f} images/s)")
    rate = (images["ok"] + images["failed"]) / seconds if seconds > 0 else 0.0
    return (f"{head} {total} shards: {counts['ok']} done, {counts['skipped']} skipped, "
            f"{counts['failed']} failed{tail}; their images: {images['ok']} done, {images['failed']} failed; "
            f"in {seconds:.1f} s ({rate:.1f} images/s)")


@contextlib.contextmanager
def _signals_interrupt() -> Iterator[None]:
    """SIGINT and SIGTERM raise _Interrupted in the main thread while the batch runs; later ones
    are ignored, so that the clean-up (bounded: the images being done are finished) is not cut
    short."""

    def handler(signum, frame):
        _ignore_signals()
        raise _Interrupted(EXIT_INTERRUPTED if signum == signal.SIGINT else EXIT_TERMINATED)

    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread receives signals
        return
    previous = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, h in previous.items():
            signal.signal(s, h)


def _ignore_signals() -> None:
    """Cleaning up after an interruption is not itself interrupted."""
    if threading.current_thread() is not threading.main_thread():
        return
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_IGN)


def batch(argv: Optional[List[str]] = None) -> int:
    """Runs gc-batch with the given arguments and returns its exit status."""
    args = _parser().parse_args(argv)
    try:
        import cv2  # noqa: F401  (the decoder and encoder, loaded here to say what is missing)
    except ImportError:
        print(f"{_PROGRAM}: OpenCV's Python package is missing: pip install opencv-python-headless (or opencv-python)", file=sys.stderr)
        return EXIT_USAGE
    try:
        return _batch(args)
    except UsageError as e:
        for line in str(e).splitlines():
            print(f"{_PROGRAM}: {line}", file=sys.stderr)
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
    storage.configure(options)
    stop.clear()
    args.output = storage.local_path(args.output)
    if args.format is None:
        args.format = "png" if args.shards else "bmp"
    if args.jobs is None:
        args.jobs = _cores()
    if args.jobs < 1:
        raise UsageError(f"--jobs must be at least 1, not {args.jobs}")
    threads = args.threads
    if threads is None:
        threads = 1 if (args.jobs > 1 or (args.scheduler not in (None, "local"))) else 0
    settings = Settings(mask_format=args.format, overlay=args.overlay, rough_dimension=args.rough_dimension,
                        fine_dimension=args.fine_dimension, tolerance=args.tolerance, threads=threads,
                        run_id=uuid.uuid4().hex[:12], storage_options=options)
    _check_targets(settings)
    if args.shards:
        jobs = plan_shards(expand_shards(args.inputs, args.output), args.output)
        task, failed, extra = process_shard, shard_record, (args.keep_members,)
    else:
        jobs = plan_jobs(expand_inputs(args.inputs, args.output), args.output, args.format, args.overlay)
        task, failed, extra = process_image, record, ()
    _prepare_outdir(args.output, settings.run_id)
    try:
        log = _Log(args.log) if args.log else None
    except OSError as e:
        raise UsageError(f"cannot write the log {args.log}: {e.strerror or e}") from None

    start = time.perf_counter()
    reporter = _Reporter(len(jobs), log)
    todo: List[Job] = []
    done = _done_test(args.output) if not args.overwrite else None
    for job in jobs:
        if done is not None and done(job):
            reporter(job, failed(job, "skipped"))
        else:
            todo.append(job)
    interrupted: Optional[_Interrupted] = None
    executor: Optional[_Executor] = None
    try:
        with _signals_interrupt():
            try:
                if todo:
                    executor = _Executor(args)
                    _run(executor, todo, settings, reporter, task, failed, *extra)
            except _Interrupted as e:
                interrupted = e
            except KeyboardInterrupt:
                interrupted = _Interrupted(EXIT_INTERRUPTED)
            finally:
                _ignore_signals()
                if executor is not None:
                    executor.close()
                _sweep(todo, settings.run_id)
    finally:
        reporter.close()
        if log is not None:
            stopped = log.error is not None
            log.close()
            if log.error is not None and not stopped:
                print(f"{_PROGRAM}: cannot write the log {log.path}: {log.error}", file=sys.stderr)
    seconds = time.perf_counter() - start
    print(_summary(reporter.counts, len(jobs), seconds, interrupted is not None,
                   reporter.images if args.shards else None), flush=True)
    if interrupted is not None:
        return interrupted.status
    log_lost = log is not None and log.error is not None
    failures = reporter.counts["failed"] or reporter.images["failed"]
    return EXIT_FAILURES if failures or log_lost else EXIT_OK


def main(argv: Optional[List[str]] = None) -> int:
    """The gc-batch command."""
    if hasattr(signal, "SIGXFSZ") and threading.current_thread() is threading.main_thread():
        # A write past a file-size limit fails with EFBIG (the output reported as not written)
        # instead of the signal killing the batch; Python's start-up does this too, an embedding
        # program may not.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return batch(argv)


if __name__ == "__main__":
    sys.exit(main())
