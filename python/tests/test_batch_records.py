# SPDX-License-Identifier: Apache-2.0
"""gc-batch's outputs know what made them: a run redoes an output whose options, input or version
changed, never takes or replaces a file it has no record of writing (unless --overwrite), and a run
killed between an output's record and its rename still resumes. Also: runs into nested output
folders exclude each other, and what an interrupted run and --help say."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from conftest import mask_run  # noqa: E402
from gcontour import batch  # noqa: E402
from gcontour.batch.outputs import _lock_outdir, _unlock_outdir  # noqa: E402
from test_batch import record_files, run_batch, scene, temporary_files, tree_files, write_png  # noqa: E402

FAST = ["--write", "contours", "--model", "fast"]


def _replace_photo(src: Path, out: Path) -> None:
    write_png(src / "a.png", scene(99, 40, 50))


def _touch_photo(src: Path, out: Path) -> None:
    os.utime(src / "a.png", ns=(0, 1_000_000_000))


def _older_version(src: Path, out: Path) -> None:
    record = out / ".a.mask.bmp.gc-batch.json"
    data = json.loads(record.read_text())
    data["made"]["version"] = "0.9.0"
    record.write_text(json.dumps(data))


def _older_identity(src: Path, out: Path) -> None:
    record = out / ".a.mask.bmp.gc-batch.json"
    data = json.loads(record.read_text())
    data["input"] = {"size": data["input"]["size"], "mtime_ns": data["input"]["mtime_ns"]}
    record.write_text(json.dumps(data))


def _record_gone(src: Path, out: Path) -> None:
    (out / ".a.mask.bmp.gc-batch.json").unlink()


def _output_changed(src: Path, out: Path) -> None:
    (out / "a.mask.bmp").write_bytes(cv2.imencode(".bmp", np.zeros((9, 9), np.uint8))[1].tobytes())


def _unrelated_file(src: Path, out: Path) -> None:
    write_png(out / "a.mask.png", scene(7, 30, 30))


# (first run's options, None for no first run; the change between the runs; the second run's
# options; its status and summary; the outputs then)
CASES = {
    "same command": ([], None, [], 0, "0 done, 1 skipped", ["a.mask.bmp"]),
    "contours after masks": ([], None, FAST, 0, "1 done, 0 skipped", ["a.contours-fast.bmp", "a.mask.bmp"]),
    "another threshold": (FAST, None, [*FAST, "--threshold", "0.3"], 0, "1 done, 0 skipped", ["a.contours-fast.bmp"]),
    "another format": ([], None, ["--format", "png"], 0, "1 done, 0 skipped", ["a.mask.bmp", "a.mask.png"]),
    "input replaced": ([], _replace_photo, [], 0, "1 done, 0 skipped", ["a.mask.bmp"]),
    "input touched": ([], _touch_photo, [], 0, "1 done, 0 skipped", ["a.mask.bmp"]),
    "older version": ([], _older_version, [], 0, "1 done, 0 skipped", ["a.mask.bmp"]),
    "record of the input's size and time alone": ([], _older_identity, [], 0, "1 done, 0 skipped", ["a.mask.bmp"]),
    "record gone": ([], _record_gone, [], 2, "a.mask.bmp exists and gc-batch has no record of writing it", None),
    "output changed": ([], _output_changed, [], 2, "a.mask.bmp exists and gc-batch has no record of writing it", None),
    "unrelated file": (None, _unrelated_file, ["--format", "png"], 2,
                       "a.mask.png exists and gc-batch has no record of writing it", None),
}


@pytest.mark.parametrize("first, change, second, status, said, outputs", CASES.values(), ids=CASES.keys())
def test_an_output_is_redone_when_what_made_it_changed_and_foreign_files_are_kept(
        tmp_path, first, change, second, status, said, outputs):
    src, out, fresh = tmp_path / "in", tmp_path / "out", tmp_path / "fresh"
    write_png(src / "a.png", scene(1, 40, 50))
    out.mkdir()
    if first is not None:
        assert run_batch(src / "a.png", "-o", out, *first).returncode == 0
    if change is not None:
        change(src, out)
    before = {name: (out / name).read_bytes() for name in tree_files(out)}
    done = run_batch(src / "a.png", "-o", out, *second)
    assert done.returncode == status, done.stderr
    assert said in (done.stdout if status == 0 else done.stderr)
    assert run_batch(src / "a.png", "-o", fresh, *second).returncode == 0
    if status == 0:
        assert tree_files(out) == outputs
    else:  # nothing replaced; --overwrite replaces it
        assert {name: (out / name).read_bytes() for name in tree_files(out)} == before
        assert run_batch(src / "a.png", "-o", out, *second, "--overwrite").returncode == 0
    for name in tree_files(fresh):
        assert (out / name).read_bytes() == (fresh / name).read_bytes(), name
    assert record_files(out) == [f".{name}.gc-batch.json" for name in tree_files(out)]


def _swap(a: Path, b: Path) -> None:
    a.rename(a.with_name("swap"))
    b.rename(a)
    a.with_name("swap").rename(b)


def _rewrite_keeping_time(a: Path, b: Path) -> None:
    kept = a.stat()
    a.write_bytes(b.read_bytes())
    os.utime(a, ns=(kept.st_atime_ns, kept.st_mtime_ns))


@pytest.mark.parametrize("change, said", [(_swap, "2 done, 0 skipped"), (_rewrite_keeping_time, "1 done, 1 skipped")],
                         ids=["swapped", "rewritten-in-place"])
def test_inputs_of_one_size_and_time_are_told_apart(tmp_path, change, said):
    """Same-size photos with equal times (FAT's 2-second times, a tar's whole seconds): swapped by
    renames, or one rewritten in place with its time put back, they are other inputs."""
    src, out, fresh = tmp_path / "in", tmp_path / "out", tmp_path / "fresh"
    src.mkdir()
    for name, seed in (("a.bmp", 1), ("b.bmp", 2)):
        cv2.imwrite(str(src / name), scene(seed, 40, 50))
        os.utime(src / name, ns=(1_000_000_000, 1_000_000_000))
    assert (src / "a.bmp").stat().st_size == (src / "b.bmp").stat().st_size
    assert run_batch(src, "-o", out).returncode == 0
    change(src / "a.bmp", src / "b.bmp")
    done = run_batch(src, "-o", out)
    assert done.returncode == 0 and said in done.stdout, done.stdout
    assert run_batch(src, "-o", fresh).returncode == 0
    for name in ("a.mask.bmp", "b.mask.bmp"):
        assert (out / name).read_bytes() == (fresh / name).read_bytes(), name


def test_a_shard_made_otherwise_is_redone(tmp_path):
    from test_batch_shards import member_names, samples, tar_bytes

    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    (src / "a.tar").write_bytes(tar_bytes(samples(2)))
    assert run_batch("--shards", src, "-o", out).returncode == 0
    done = run_batch("--shards", src, "-o", out, *FAST)
    assert done.returncode == 0 and "1 shards: 1 done, 0 skipped" in done.stdout, done.stdout
    assert member_names(out / "a.tar") == ["s00.contours-fast.png", "s01.contours-fast.png"]
    assert "0 done, 1 skipped" in run_batch("--shards", src, "-o", out, *FAST).stdout


KILLED = r"""
import os, sys
from gcontour import batch
from gcontour.batch import work

def killed(temporary, path):
    os._exit(9)  # after the output's record, before its rename

work.commit = killed
sys.exit(batch.main(sys.argv[1:]))
"""


def test_a_run_killed_between_record_and_rename_resumes(tmp_path):
    src, out, fresh = tmp_path / "in", tmp_path / "out", tmp_path / "fresh"
    write_png(src / "a.png", scene(1, 40, 50))
    assert run_batch(src, "-o", out, *FAST).returncode == 0
    again = [src, "-o", out, *FAST, "--threshold", "0.3", "--jobs", 1]
    killed = subprocess.run([sys.executable, "-c", KILLED, *map(str, mask_run(again))], capture_output=True, text=True)
    assert killed.returncode == 9, killed.stderr
    done = run_batch(*again)
    assert done.returncode == 0 and "1 done, 0 skipped" in done.stdout, done.stderr
    assert run_batch(src, "-o", fresh, *FAST, "--threshold", "0.3").returncode == 0
    assert (out / "a.contours-fast.bmp").read_bytes() == (fresh / "a.contours-fast.bmp").read_bytes()
    assert temporary_files(out) == []


@pytest.mark.parametrize("locked, outdir", [("out/sub", "out"), ("out", "out/sub")], ids=["inside", "above"])
def test_a_run_refuses_an_outdir_inside_or_above_a_live_run(tmp_path, monkeypatch, capsys, locked, outdir):
    monkeypatch.chdir(tmp_path)
    write_png(tmp_path / "in" / "sub" / "a.png", scene(1, 30, 30))
    (tmp_path / "out" / "sub").mkdir(parents=True)
    live = tmp_path / "out" / "sub" / ".a.mask.bmp.0badc0de.0123456789ab.gc-batch.tmp"  # the live run's
    live.write_bytes(b"BM")
    inputs = "in" if outdir == "out" else "in/sub"  # a.png's output is out/sub/a.mask.bmp either way
    held = _lock_outdir(locked)
    try:
        assert batch.main(mask_run([inputs, "-o", outdir])) == 2
    finally:
        _unlock_outdir(held)
    assert "is in use by another gc-batch run" in capsys.readouterr().err
    assert live.exists() and tree_files(tmp_path / "out") == ["sub/" + live.name]
    assert batch.main(mask_run([inputs, "-o", outdir])) == 0  # once that run is over
    assert not live.exists()


def test_an_interrupted_run_says_the_same_command_goes_on_and_help_lists_every_status(tmp_path, many):
    out = tmp_path / "out"
    process = run_batch(many, "-o", out, "--jobs", 1, background=True)
    while not list(out.rglob("*.mask.bmp")) and process.poll() is None:
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130
    assert "gc-batch: interrupted: what was done is kept; run the same command again to go on" in stderr
    shown = run_batch("--help").stdout
    assert all(f"{status} " in shown for status in (0, 1, 2, 130, 143)), shown


def test_opencv_log_lines_never_reach_the_user(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    image = scene(2, 200, 300)
    for extension in ("jp2", "hdr", "webp"):
        data = cv2.imencode(f".{extension}", image if extension != "hdr" else image.astype(np.float32) / 255)[1]
        (src / f"cut-{extension}.{extension}").write_bytes(data.tobytes()[:40] + bytes(100))
    done = run_batch(src, "-o", tmp_path / "out")
    assert done.returncode == 1
    assert [line for line in done.stderr.splitlines() if not line.startswith("gc-batch: ")] == []


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    root = tmp_path_factory.mktemp("many")
    for i in range(12):
        write_png(root / f"p{i:02d}.png", scene(100 + i, 420, 560))
    return root


def test_old_outputs_are_neither_taken_nor_replaced(tmp_path):
    """An earlier version's output (NAME.bmp, no record) stays as it is: the new name is written."""
    src, out = tmp_path / "in", tmp_path / "out"
    write_png(src / "a.png", scene(1, 40, 50))
    out.mkdir()
    shutil.copy(src / "a.png", out / "a.bmp")
    done = run_batch(src, "-o", out)
    assert done.returncode == 0 and "1 done" in done.stdout
    assert tree_files(out) == ["a.bmp", "a.mask.bmp"] and (out / "a.bmp").read_bytes() == (src / "a.png").read_bytes()
