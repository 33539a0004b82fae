# SPDX-License-Identifier: Apache-2.0
"""gc-batch when its writes fail: a file-size limit (writes past it fail with EFBIG; the limit's
signal must not kill the batch), an output directory made read-only part-way, one replaced by a
file part-way. Each output that cannot be written is logged as failed (not-written), the other
inputs are done, no temporary or cut-off file is left, and a second run with room writes the
rest: byte for byte what an undisturbed run writes.

The batch runs in a child process through a small driver that can disturb the output tree after
a given number of images (one worker, so the order is fixed), and that first puts SIGXFSZ back to
its default, killing, action, as a program that embeds Python may leave it. Root ignores
permission bits: run as root, the child drops the capabilities that let it, and the read-only
cases are skipped where that cannot be done."""

from __future__ import annotations

import ctypes
import json
import os
import resource
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

cv2 = pytest.importorskip("cv2")

from conftest import mask_run  # noqa: E402
from gcontour import batch  # noqa: E402
from test_batch import assert_same_outputs, scene, temporary_files, tree_files, write_png  # noqa: E402

DRIVER = r"""
import json, os, signal, sys
from gcontour import batch
from gcontour.batch import work

signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
plan = json.loads(sys.argv[1])
if plan:
    process_image, done = work.process_image, []

    def disturbed(job, settings):
        line = process_image(job, settings)
        done.append(job)
        if len(done) == plan["after"]:
            if plan["action"] == "read-only":
                os.chmod(plan["directory"], 0o555)
            else:
                os.rename(plan["directory"], plan["directory"] + ".moved")
                open(plan["directory"], "w").close()
        return line

    work.process_image = disturbed
sys.exit(batch.main(sys.argv[2:]))
"""

# Inputs: in/NN.png, then in/b/NN.png (the order a batch takes them in); 01 and 03 are the large
# ones. Outputs of an undisturbed run, in bytes: masks as BMP 2.7 k to 25 k, as PNG 0.2 k to 2.7 k;
# overlays 1.5 k to 14 k.
SIZES = [(40, 50), (150, 170), (60, 45), (130, 160)]
INPUTS = [f"{folder}{i:02d}.png" for folder in ("", "b/") for i in range(len(SIZES))]

# (name, options, file-size limit in bytes, disturbance (after that many images, what, which
# output directory), earlier outputs present)
CASES = [
    ("size limit", [], 16384, None, False),
    ("size limit, PNG masks and overlays", ["--format", "png", "--overlay"], 6000, None, False),
    ("size limit, over earlier outputs", ["--overwrite"], 24000, None, True),
    ("output directory made read-only", [], None, (2, "read-only", "."), False),
    ("subdirectory made read-only", ["--overlay"], None, (5, "read-only", "b"), False),
    ("subdirectory replaced by a file", ["--format", "png"], None, (5, "replaced", "b"), False),
]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("writes") / "in"
    for seed, name in enumerate(INPUTS):
        write_png(root / name, scene(seed, *SIZES[seed % len(SIZES)]))
    return root


@pytest.fixture(scope="module")
def undisturbed(source, tmp_path_factory):
    """The outputs of an undisturbed run, by the output options."""
    runs = {}

    def outputs(options):
        key = tuple(o for o in options if o != "--overwrite")
        if key not in runs:
            out = tmp_path_factory.mktemp("undisturbed")
            assert batch.main(mask_run([str(source), "-o", str(out), "--jobs", "1", *key])) == 0
            runs[key] = out
        return runs[key]

    return outputs


def _drop_permission_override():
    """Run in the child before it starts the batch: takes CAP_DAC_OVERRIDE and
    CAP_DAC_READ_SEARCH out of its bounding set, so that the batch, even as root, is held by
    permission bits."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture(scope="module")
def read_only_holds(tmp_path_factory):
    """The function to run in the child for read-only directories to stop it (None when not root);
    skips the test when a child cannot be stopped by them."""
    drop = _drop_permission_override if os.geteuid() == 0 else None
    folder = tmp_path_factory.mktemp("read-only")
    folder.chmod(0o555)
    try:
        probe = subprocess.run([sys.executable, "-c", f"open({str(folder / 'x')!r}, 'w')"], preexec_fn=drop,
                               capture_output=True, text=True)
    except (OSError, subprocess.SubprocessError) as e:
        pytest.skip(f"cannot drop the capabilities that override permission bits: {e}")
    finally:
        folder.chmod(0o755)
    if probe.returncode == 0:
        pytest.skip("a read-only directory does not stop this user's writes")
    return drop


def run_driver(args, *, limit=None, disturbance=None, before_exec=None):
    def preexec():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if before_exec is not None:
            before_exec()

    return subprocess.run([sys.executable, "-c", DRIVER, json.dumps(disturbance), *map(str, mask_run(args))],
                          preexec_fn=preexec, capture_output=True, text=True, timeout=120)


def read_log(path: Path, source: Path):
    """The log's records by input path relative to `source`; every line must be whole JSON."""
    text = path.read_text()
    assert text == "" or text.endswith("\n"), "the log ends in a cut-off line"
    return {Path(line["path"]).relative_to(source).as_posix(): line
            for line in map(json.loads, text.splitlines()) if "run" not in line}


def outputs_of(name: str, options) -> list:
    stem = name[: -len(".png")]
    mask = stem + (".mask.png" if "png" in options else ".mask.bmp")
    return [mask, stem + ".overlay.jpg"] if "--overlay" in options else [mask]


def stale(data: bytes) -> bytes:
    """Earlier output of the same size and other bytes."""
    return data[::-1]


@pytest.mark.parametrize("name, options, limit, disturbance, earlier", CASES, ids=[c[0] for c in CASES])
def test_failed_writes_are_logged_and_a_second_run_finishes(tmp_path, source, undisturbed, request,
                                                            name, options, limit, disturbance, earlier):
    clean = undisturbed(options)
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    if earlier:
        shutil.copytree(clean, out)
        for p in out.rglob("*"):
            if p.is_file():
                p.write_bytes(stale(p.read_bytes()))
    plan, before_exec, expected_failed = None, None, set()
    if limit is not None:
        expected_failed = {n for n in INPUTS if any((clean / o).stat().st_size > limit for o in outputs_of(n, options))}
    if disturbance is not None:
        after, action, directory = disturbance
        target = (out / directory).resolve()
        plan = {"after": after, "action": action, "directory": str(target)}
        if action == "read-only":
            before_exec = request.getfixturevalue("read_only_holds")
        expected_failed = {n for n in INPUTS[after:] if (out / n).parent.resolve().is_relative_to(target)}
    assert expected_failed and expected_failed != set(INPUTS), "the case must fail some writes, not all"

    try:
        done = run_driver([source, "-o", out, "--jobs", 1, "--log", log, *options], limit=limit,
                          disturbance=plan, before_exec=before_exec)
    finally:
        if disturbance is not None and action == "read-only":
            target.chmod(0o755)
        elif disturbance is not None:
            target.unlink()
            Path(f"{target}.moved").rename(target)
    assert done.returncode == 1, f"status {done.returncode}: {done.stderr}"
    assert "Traceback" not in done.stderr
    lines = read_log(log, source)
    assert set(lines) == set(INPUTS)
    failed = {n for n, line in lines.items() if line["status"] == "failed"}
    assert failed == expected_failed
    for n in failed:
        assert lines[n]["reason"] == "not-written", lines[n]
        assert f"{lines[n]['path']}: could not write" in done.stderr
    assert all(lines[n]["status"] == "ok" for n in set(INPUTS) - failed)
    assert temporary_files(tmp_path) == []
    # Every file is whole: what the undisturbed run wrote, or the earlier output left as it was.
    for n in INPUTS:
        for o in outputs_of(n, options):
            if (out / o).exists():
                expected = (clean / o).read_bytes()
                assert (out / o).read_bytes() in ((expected, stale(expected)) if n in failed else (expected,)), o
            else:
                assert n in failed, o

    assert batch.main(mask_run([str(source), "-o", str(out), "--jobs", "1", "--log", str(log), *options])) == 0
    statuses = {n: line["status"] for n, line in read_log(log, source).items()}
    assert statuses == {n: "ok" if n in failed or earlier else "skipped" for n in INPUTS}
    assert_same_outputs(out, clean)
    assert temporary_files(tmp_path) == []


def test_log_cut_short_by_the_size_limit_keeps_whole_lines(tmp_path, source, undisturbed):
    """A log that reaches the limit stops at its last whole line, says so, and the batch goes on:
    every mask that fits is written and the status tells that something failed."""
    options = ["--format", "png"]
    clean = undisturbed(options)
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    limit = 1000  # three log lines; the small masks fit, the large ones do not
    done = run_driver([source, "-o", out, "--jobs", 1, "--log", log, *options], limit=limit)
    assert done.returncode == 1, done.stderr
    assert f"cannot write the log {log}: File too large" in done.stderr
    assert "Traceback" not in done.stderr
    lines = read_log(log, source)
    assert 0 < len(lines) < len(INPUTS) and log.stat().st_size <= limit
    fits = {n for n in INPUTS if (clean / outputs_of(n, options)[0]).stat().st_size <= limit}
    assert tree_files(out) == sorted(outputs_of(n, options)[0] for n in fits)
    assert all((out / f).read_bytes() == (clean / f).read_bytes() for f in tree_files(out))
    assert temporary_files(tmp_path) == []

    assert batch.main(mask_run([str(source), "-o", str(out), "--jobs", "1", "--log", str(log), *options])) == 0
    assert_same_outputs(out, clean)
