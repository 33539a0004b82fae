# SPDX-License-Identifier: Apache-2.0
"""gc-batch: contour maps of many images, on this machine or on a Dask cluster.

    gc-batch INPUT... -o OUTDIR [--write WHAT] [--format bmp|png|tif] [--overlay] [--jobs N] [--threads T]
             [--scheduler ADDRESS|local] [--log FILE.jsonl] [--overwrite] [target options]
             [--shards [--keep-members]] [--storage-option KEY=VALUE ...]
    gc-batch --help | --version

Each input's mask (or, with --write, its thin contours or boundary probability) goes to
OUTDIR/<path relative to its root>.<mask|contours|probability>.<format> (the input's extension
replaced), written under a temporary name, synced to the disk and renamed into place (with
--overlay, mask and overlay both or neither), after a record beside it of what made it (records).
An input whose outputs are current (their records describe them, this run's options and the
input as it is) is skipped unless --overwrite, so an interrupted batch is finished by running it
again; one made otherwise is redone; a file at an output path that no record describes is
refused unless --overwrite. A run locks a local OUTDIR and the folders above it (a second run
into it, inside it or above it is refused) and first removes the temporary files a killed run left.
Only regular files are read (a FIFO, socket or device fails as "not a regular file" without being
read); searches do not follow links to directories,
and a file reached by two names is done once. OUTDIR may not be, or hold, an input folder. The
log (--log) is added to, one line starting each run; names that are not UTF-8 are kept in it as
surrogate escapes. The images are done by a concurrent.futures executor: a thread pool of this
process (the library releases the GIL), or a Dask client's executor, which is sent paths, not
pixels.

Inputs and OUTDIR may also be URLs that fsspec understands (s3://bucket/photos/, gs://...): the
objects are listed, read and written through fsspec (storage), each output object written whole
after its record. With --shards the inputs are WebDataset tar shards, one
task each (shards). Messages escape the control characters of names; after a few inputs in a
row that cannot reach their store the run stops (status 1), resumable.

Exit statuses: 0 every input done or skipped; 1 some inputs failed (all others were done), or
the log could not be written whole; 2 bad usage, a missing extra or an unreachable scheduler
(nothing was written); 130 interrupted (143 on SIGTERM)."""

# The modules, in the order a run uses them: cli (the command line), inputs and plan (the inputs
# found and mapped to their outputs), outputs (OUTDIR, its lock, whole outputs, the sweep of
# temporaries), run (the executors, the scheduler check, signals, the loop), which runs work (one
# image) or shards over tar (one shard), report (the log, the reporter, the summary); storage and
# locations are the object stores and the names of places.

from __future__ import annotations

import os
import signal
import sys
import threading
import time
import uuid
from dataclasses import replace
from typing import List, Optional

from .._files import printable
from . import storage
from .cli import EXIT_FAILURES, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE, _PROGRAM, _UNANSWERED, _check_targets, _parser, check_modes
from .inputs import Job, UsageError, expand_inputs, expand_shards
from .outputs import Outputs, _lock_outdir, _prepare_outdir, _signature, _sweep, _unlock_outdir
from .records import recipe
from .plan import plan_jobs, plan_shards
from .report import _check_log, _Log, _Reporter, _StoreDown, _summary
from .run import (
    _check_scheduler,
    _Executor,
    _ignore_signals,
    _Interrupted,
    _report_as_given,
    _run,
    _signals_interrupt,
)


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def batch(argv: Optional[List[str]] = None) -> int:
    """Runs gc-batch with the given arguments and returns its exit status."""
    args = _parser().parse_args(argv)
    try:
        from . import work  # noqa: F401  (OpenCV, the decoder and encoder, loaded here to say what is missing)
    except ImportError as e:
        if e.name != "cv2":
            raise
        print(f"{_PROGRAM}: gc-batch needs OpenCV: pip install 'gcontour[batch]'", file=sys.stderr)
        return EXIT_USAGE
    try:
        return _batch(args)
    except UsageError as e:
        for problem in e.args:  # one line each, names escaped
            print(f"{_PROGRAM}: {printable(str(problem))}", file=sys.stderr)
        return EXIT_USAGE


def _batch(args) -> int:
    from .work import Settings, process_image, record
    from .shards import process_shard, shard_record, stop

    if args.keep_members and not args.shards:
        raise UsageError("--keep-members goes with --shards")
    try:
        options = storage.parse_options(args.storage_option)
    except ValueError as e:
        raise UsageError(str(e)) from None
    storage.configure(options, args.store_timeout)
    stop.clear()
    args.output = storage.local_path(args.output)
    check_modes(args)
    if args.format is None:
        args.format = ("svg" if args.write == "curves" else
                       "png" if args.shards or args.write == "probability16" else "bmp")
    # With a store, two images (or shards) per core: one's requests wait while the other computes.
    args.overlap = 2 if any(storage.is_url(p) for p in (*args.inputs, args.output)) else 1
    if args.jobs is None:
        args.jobs = _cores()
    if args.jobs < 1:
        raise UsageError(f"--jobs must be at least 1, not {args.jobs}")
    if not 0 < args.store_timeout <= 3600:
        raise UsageError(f"--store-timeout must be more than 0 seconds and at most 3600, not {args.store_timeout}")
    import gcontour

    from .work import DEFAULT_MAX_PIXELS

    max_pixels = DEFAULT_MAX_PIXELS if args.max_pixels is None else args.max_pixels
    if not 1 <= max_pixels <= gcontour.MAXIMUM_PIXELS:
        raise UsageError(f"--max-pixels must be from 1 to {gcontour.MAXIMUM_PIXELS} (the library's limit), "
                         f"not {max_pixels}")
    threads = args.threads
    if threads is None:
        threads = 1 if args.scheduler not in (None, "local") else max(1, _cores() // args.jobs)
    given = {name: float(getattr(args, name)) for name in ("rough_dimension", "fine_dimension", "tolerance")
             if getattr(args, name) is not None}
    settings = Settings(mask_format=args.format, overlay=args.overlay, write=args.write,
                        threshold=None if args.threshold is None else float(args.threshold),
                        model=args.model or "accurate", polarity=args.polarity, threads=threads, **given,
                        run_id=uuid.uuid4().hex[:12], storage_options=options, max_pixels=max_pixels,
                        store_timeout=args.store_timeout)
    _check_targets(settings)
    if args.shards:
        jobs = plan_shards(expand_shards(args.inputs, args.output), args.output)
        task, record, extra = process_shard, shard_record, (args.keep_members,)
    else:
        jobs = plan_jobs(expand_inputs(args.inputs, args.output), args.output, args.format, args.overlay,
                         args.write, settings.model)
        task, extra = process_image, ()
    if args.log:
        _check_log(args.log, jobs)
    if args.scheduler is not None:
        _check_scheduler(args.scheduler)
    _prepare_outdir(args.output, settings.run_id)
    lock = _lock_outdir(args.output)  # released in the finally below, or at once on a usage error
    try:
        _sweep(jobs, None)
        skipped, todo = _sort_jobs(jobs, Outputs(args.output, recipe(settings, args.shards, args.keep_members)),
                                   args.overwrite)
        import gcontour

        header = {"run": settings.run_id, "gc-batch": gcontour.__version__,
                  "started": time.strftime("%Y-%m-%dT%H:%M:%S%z")}
        try:
            log = _Log(args.log, header) if args.log else None
        except OSError as e:
            raise UsageError(f"cannot write the log {args.log}: {e.strerror or e}") from None
    except BaseException:
        _unlock_outdir(lock)
        raise

    # No more workers than images (or shards) to do, nor than cores: --jobs 1000 on a few images
    # starts a few workers, not a thousand; the cores left over go to each detection's threads.
    args.jobs = max(1, min(args.jobs, len(todo), _cores()))
    if args.threads is None and args.scheduler in (None, "local"):
        settings = replace(settings, threads=max(1, _cores() // args.jobs))
    start = time.perf_counter()
    reporter = _Reporter(len(jobs), log)
    for job in skipped:
        reporter(job, record(job, "skipped"))
    outputs = Outputs(args.output, recipe(settings, args.shards, args.keep_members)) \
        if not storage.is_url(args.output) else None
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
                    if outputs.done(job) and _signature(job) != before[job]:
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
                   reporter.images if args.shards else None, reporter.degenerate,
                   word="stopped" if store_down is not None else "interrupted", truncated=reporter.truncated), flush=True)
    if interrupted is not None:
        print(f"{_PROGRAM}: {'interrupted' if interrupted.status == EXIT_INTERRUPTED else 'stopped'}: what was done "
              "is kept; run the same command again to go on", file=sys.stderr)
        return interrupted.status
    log_lost = log is not None and log.error is not None
    failures = reporter.counts["failed"] or reporter.images["failed"] or reporter.left_out or store_down
    return EXIT_FAILURES if failures or log_lost else EXIT_OK


# How many files no record accounts for are named when a run refuses them.
_FOREIGN_NAMED = 10


def _sort_jobs(jobs: List[Job], outputs: Outputs, overwrite: bool):
    """(skipped, todo): the jobs whose outputs are all current, and the others. UsageError naming
    the files at output paths that no record accounts for, or that another boundary model made,
    unless `overwrite`."""
    if overwrite:
        return [], list(jobs)
    skipped: List[Job] = []
    todo: List[Job] = []
    foreign: List[str] = []
    other_model: List[str] = []
    for job in jobs:
        states = outputs.states(job)
        if all(state == "current" for state in states):
            skipped.append(job)
            continue
        foreign.extend(output for output, state in zip(job.outputs(), states) if state == "foreign")
        other_model.extend(output for output, state in zip(job.outputs(), states) if state == "other model")
        todo.append(job)
    if foreign:
        named = [f"{output} exists and gc-batch has no record of writing it (another file, an output of an "
                 "older version, or one changed since): it is neither taken as done nor replaced; --overwrite "
                 "replaces it" for output in foreign[:_FOREIGN_NAMED]]
        if len(foreign) > _FOREIGN_NAMED:
            named.append(f"and {len(foreign) - _FOREIGN_NAMED} more such files")
        raise UsageError(*named)
    if other_model:
        named = [f"{output} was written by another boundary model than --model's: it is not replaced; "
                 "--overwrite replaces it" for output in other_model[:_FOREIGN_NAMED]]
        if len(other_model) > _FOREIGN_NAMED:
            named.append(f"and {len(other_model) - _FOREIGN_NAMED} more such files")
        raise UsageError(*named)
    return skipped, todo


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
