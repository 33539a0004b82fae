# SPDX-License-Identifier: Apache-2.0
"""gc-batch against inputs and leftovers that are not what they seem: files that are not regular
files (a FIFO, a socket, a device), broken links, names that are not UTF-8, link loops and files
reached by several names, temporary files of a killed run, cut-off outputs, an output name too
long for the file system. Each run is a child process with a timeout, so that a run that blocks
fails the test instead of holding it."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import time
from pathlib import Path

import pytest

cv2 = pytest.importorskip("cv2")

from test_batch import many, read_log, run_batch, scene, temporary_files, tree_files, write_png  # noqa: E402,F401


def test_files_that_are_not_regular_fail_alone_with_their_reason(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    write_png(src / "a.png", scene(1, 40, 50))
    odd = os.fsencode(src) + b"/bad\xff.png"  # not UTF-8
    with open(odd, "wb") as f:
        f.write(cv2.imencode(".png", scene(2, 40, 50))[1].tobytes())
    os.mkfifo(src / "fifo.jpg")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(src / "socket.jpg"))
    (src / "zero.jpg").symlink_to("/dev/zero")
    (src / "broken.jpg").symlink_to("nowhere.jpg")
    (src / "empty.jpg").write_bytes(b"")
    try:
        done = run_batch(src, "/dev/null", "-o", out, "--log", log, "--jobs", 2)
    finally:
        listener.close()
    assert done.returncode == 1, done.stderr
    reasons = {name: line["error"] for name, line in read_log(log).items()}
    assert reasons == {
        "a.png": None, "bad\udcff.png": None,
        "fifo.jpg": "error reading image: not a regular file",
        "socket.jpg": "error reading image: not a regular file",
        "zero.jpg": "error reading image: not a regular file",
        "null": "error reading image: not a regular file",
        "broken.jpg": "error reading image: broken link",
        "empty.jpg": "error reading image: an empty file",
    }
    # The odd name is kept losslessly in the log, and its mask is written under the same bytes.
    assert os.fsencode(read_log(log)["bad\udcff.png"]["path"]) == odd
    assert os.path.exists(os.fsencode(out) + b"/bad\xff.mask.bmp")
    assert "bad\\xff.png" not in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_fifo_among_the_inputs_does_not_hold_off_signals(tmp_path, many, signum, status):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    os.mkfifo(src / "00.jpg")  # taken first
    for photo in sorted(many.rglob("*.png")):
        (src / photo.name).symlink_to(photo)
    process = run_batch(src, "-o", out, "--jobs", 2, background=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(list(out.glob("*.mask.bmp"))) < 2:
        time.sleep(0.005)
    process.send_signal(signum)
    try:
        stdout, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert "interrupted" in stdout and temporary_files(out) == []


def test_searches_do_not_follow_links_to_folders_and_take_each_file_once(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_png(tmp_path / "in" / "a.png", scene(1, 30, 30))
    write_png(tmp_path / "in" / "sub" / "b.png", scene(2, 30, 30))
    write_png(tmp_path / "other" / "e.png", scene(3, 30, 30))
    (tmp_path / "in" / "loop").symlink_to(".")
    (tmp_path / "in" / "sub" / "up").symlink_to("..")
    os.link(tmp_path / "in" / "a.png", tmp_path / "in" / "hard.png")  # a second name of a.png
    (tmp_path / "in" / "link.png").symlink_to("a.png")  # and a third
    (tmp_path / "in" / "ext.png").symlink_to("../other/e.png")  # a file from elsewhere: an input
    for inputs in (["in"], ["in/**/*.png"], ["in/**"], ["in/**/*.png", "in"]):
        out = tmp_path / "out"
        done = run_batch(*inputs, "-o", out)
        assert done.returncode == 0, (inputs, done.stderr)
        assert tree_files(out) == ["a.mask.bmp", "ext.mask.bmp", "sub/b.mask.bmp"], inputs
        assert "3 inputs: 3 done" in done.stdout, inputs
        shutil.rmtree(out)


def test_a_run_removes_leftovers_of_a_killed_run_and_refuses_changed_outputs_unless_overwrite(tmp_path):
    src, out, clean, log = tmp_path / "in", tmp_path / "out", tmp_path / "clean", tmp_path / "log.jsonl"
    for name, size in (("a.png", (40, 50)), ("b.png", (60, 70)), ("c.png", (50, 40)), ("d.png", (30, 30))):
        write_png(src / name, scene(len(name) + size[0], *size))
    assert run_batch(src, "-o", clean, "--overlay").returncode == 0
    assert run_batch(src, "-o", out, "--overlay").returncode == 0
    (out / ".a.mask.bmp.0badc0de.0123456789ab.gc-batch.tmp").write_bytes(b"BM" + bytes(4000))
    (out / ".c.overlay.jpg.12345678.0123456789ab.gc-batch.tmp").write_bytes(b"\xff\xd8")
    (out / ".notes.12345678.0123456789ab.gc-batch.tmp").write_bytes(b"not ours")
    # Outputs changed since they were written (cut off, emptied, replaced by a FIFO): no longer
    # what their records say, so neither done nor replaced without --overwrite.
    (out / "b.mask.bmp").write_bytes(b"")
    (out / "d.mask.bmp").unlink()
    os.mkfifo(out / "d.mask.bmp")  # not read
    whole = (out / "c.overlay.jpg").read_bytes()
    (out / "c.overlay.jpg").write_bytes(whole[: len(whole) // 2])
    done = run_batch(src, "-o", out, "--overlay", "--log", log)
    assert done.returncode == 2 and not log.exists(), done.stderr
    for name in ("b.mask.bmp", "c.overlay.jpg", "d.mask.bmp"):
        assert f"{out / name} exists and gc-batch has no record of writing it" in done.stderr
    assert (out / "b.mask.bmp").read_bytes() == b""
    done = run_batch(src, "-o", out, "--overlay", "--log", log, "--overwrite")
    assert done.returncode == 0, done.stderr
    assert {n: line["status"] for n, line in read_log(log).items()} == {f"{n}.png": "ok" for n in "abcd"}
    assert [p.name for p in temporary_files(out)] == [".notes.12345678.0123456789ab.gc-batch.tmp"]
    (out / ".notes.12345678.0123456789ab.gc-batch.tmp").unlink()
    assert tree_files(out) == tree_files(clean)
    assert all((out / n).read_bytes() == (clean / n).read_bytes() for n in tree_files(clean))


def test_an_overlay_name_too_long_fails_its_input_under_its_own_name_and_leaves_no_mask(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    stem = "n" * 244  # the mask's name fits in 255 bytes, the overlay's does not
    write_png(src / f"{stem}.png", scene(4, 40, 50))
    write_png(src / "short.png", scene(5, 40, 50))
    done = run_batch(src, "-o", out, "--overlay", "--log", log)
    assert done.returncode == 1, done.stderr
    line = read_log(log)[f"{stem}.png"]
    assert line["reason"] == "not-written"
    assert line["error"] == f"could not write {out / stem}.overlay.jpg: File name too long"
    assert tree_files(out) == ["short.mask.bmp", "short.overlay.jpg"]
