# SPDX-License-Identifier: Apache-2.0
"""How gc-batch runs its jobs: the executor (a thread pool of this process or a Dask client's),
the check of a scheduler before anything is written, the loop that keeps jobs submitted and
reports each record as it comes, and the signals that interrupt a run without losing a finished
output's record."""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import logging
import os
import signal
import socket
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional

from . import storage
from .cli import _PROGRAM, EXIT_INTERRUPTED, EXIT_TERMINATED
from .inputs import Job, UsageError


class _Interrupted(BaseException):
    """SIGINT or SIGTERM arrived; `status` is the exit status it asks for."""

    def __init__(self, status: int):
        super().__init__(status)
        self.status = status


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
    from .shards import stop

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
