# SPDX-License-Identifier: Apache-2.0
"""gc-batch end to end: trees of generated images (and crops of two of OpenCV's sample photos),
bad files among them, compared byte for byte with the GC.bmp that `gc` writes for the same file;
interruption and resumption; the output options; usage errors; and a Dask cluster on 127.0.0.1
with a worker killed part-way.

`gc` is $GC_EXE, else build/gc in the repository; the tests that compare with it are skipped
without it."""

from __future__ import annotations

import json
import logging
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from conftest import mask_run  # noqa: E402
from gcontour import batch  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
SAMPLES = Path("/usr/share/doc/opencv-doc/examples/data")


def _gc_exe():
    exe = os.environ.get("GC_EXE") or str(REPO / "build" / "gc")
    return exe if os.access(exe, os.X_OK) else None


needs_gc = pytest.mark.skipif(_gc_exe() is None, reason="no gc executable ($GC_EXE or build/gc)")


def scene(seed: int, height: int, width: int) -> np.ndarray:
    """A synthetic photo: shapes of random colours on a background, light noise, a slight blur."""
    rng = np.random.default_rng(seed)
    image = np.empty((height, width, 3), np.uint8)
    image[:] = rng.integers(0, 256, 3)
    for _ in range(10):
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        x, y = int(rng.integers(0, width)), int(rng.integers(0, height))
        r = int(rng.integers(3, max(4, min(height, width) // 3)))
        if rng.random() < 0.5:
            cv2.circle(image, (x, y), r, colour, -1)
        else:
            cv2.rectangle(image, (x - r, y - r // 2), (x + r, y + r // 2), colour, -1)
    noisy = image + rng.normal(0.0, 6.0, image.shape)
    return cv2.GaussianBlur(np.clip(noisy, 0, 255).astype(np.uint8), (3, 3), 0)


def write_png(path: Path, image: np.ndarray) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    assert cv2.imwrite(str(path), image)
    return path


def png_header_only(path: Path, width: int, height: int, crc_change: int = 0) -> Path:
    """A PNG that declares width × height pixels and holds nothing else (its IHDR checksum off by
    crc_change, for a corrupt header)."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    crc = (zlib.crc32(b"IHDR" + ihdr) + crc_change) & 0xFFFFFFFF
    chunk = struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr + struct.pack(">I", crc)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk)
    return path


def run_gc(path: Path, workdir: Path):
    """gc's exit status, standard error and GC.bmp's bytes (None when it wrote none) for one file."""
    workdir.mkdir(parents=True, exist_ok=True)
    out = workdir / "GC.bmp"
    if out.exists():
        out.unlink()
    done = subprocess.run([_gc_exe(), str(path.resolve())], cwd=workdir, capture_output=True, text=True)
    return done.returncode, done.stderr, (out.read_bytes() if out.exists() else None)


def run_batch(*args, background=False):
    """gc-batch as a separate process (as a user runs it); with `background`, the Popen."""
    command = [sys.executable, "-m", "gcontour.batch", *map(str, mask_run(args))]
    if background:
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


def log_lines(path: Path):
    """The log's lines: records, and the line that starts each run (with a "run" key)."""
    return [json.loads(line) for line in path.read_text().splitlines()]


def read_log(path: Path):
    """The latest record of each input, by file name."""
    return {Path(line["path"]).name: line for line in log_lines(path) if "run" not in line}


RECORD = ".gc-batch.json"  # how the record beside each output is named: .<output name>.gc-batch.json


def tree_files(root: Path):
    """The outputs under root (not their records)."""
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file() and not p.name.endswith(RECORD))


def record_files(root: Path):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*" + RECORD))


def temporary_files(root: Path):
    return [p for p in root.rglob("*") if p.name.endswith(".tmp") or (".gc-batch" in p.name and not p.name.endswith(RECORD))]


def assert_same_outputs(a: Path, b: Path):
    assert tree_files(a) == tree_files(b)
    for name in tree_files(a):
        assert (a / name).read_bytes() == (b / name).read_bytes(), name


MANY = 40


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """40 generated photos of 560 × 420 in two folders: enough work to interrupt part-way."""
    root = tmp_path_factory.mktemp("many")
    for i in range(MANY):
        write_png(root / f"set{i % 2}" / f"p{i:02d}.png", scene(100 + i, 420, 560))
    return root


@needs_gc
def test_tree_with_bad_files_matches_gc_and_logs_the_failures(tmp_path):
    src = tmp_path / "in"
    good = [write_png(src / name, image) for name, image in (
        ("a.png", scene(1, 64, 96)),
        ("sub/b.png", scene(2, 121, 77)),
        ("sub/deeper/c.png", scene(3, 6, 40)),  # the smallest height there is
        ("grey.png", cv2.cvtColor(scene(4, 50, 70), cv2.COLOR_BGR2GRAY)),
    )]
    # Crops of real photos, decoded here and stored losslessly, so that no second decoder is involved.
    for name, crop in (("fruits.jpg", np.s_[100:340, 60:380]), ("building.jpg", np.s_[:300, 200:620])):
        photo = cv2.imread(str(SAMPLES / name))
        if photo is not None:
            good.append(write_png(src / "photos" / f"{Path(name).stem}.png", photo[crop]))
    whole = (src / "a.png").read_bytes()
    (src / "damaged.png").write_bytes(whole[: len(whole) // 2])
    # A JPEG cut short is decoded as far as it goes, as gc does, and named as truncated.
    jpeg = cv2.imencode(".jpg", scene(6, 80, 90))[1].tobytes()
    (src / "cut.jpg").write_bytes(jpeg[: len(jpeg) * 2 // 3])
    good.append(src / "cut.jpg")
    (src / "empty.jpg").write_bytes(b"")
    (src / "sub/text.jpg").write_text("not an image\n")
    write_png(src / "sub/small.png", scene(5, 5, 40))
    png_header_only(src / "huge.png", 50000, 40000)
    png_header_only(src / "corrupt.png", 50000, 40000, crc_change=1)  # not believed: left to the decoder
    (src / "notes.txt").write_text("not an image type: not an input\n")
    bad = {"damaged.png": "unreadable", "empty.jpg": "unreadable", "text.jpg": "unreadable",
           "small.png": "too-small", "huge.png": "too-large", "corrupt.png": "unreadable"}
    gc_status = {"unreadable": 254, "too-small": 253, "too-large": 252}

    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    done = run_batch(src, "-o", out, "--log", log, "--jobs", 2)
    assert done.returncode == 1, done.stderr
    lines = read_log(log)
    assert set(lines) == {p.name for p in good} | set(bad)
    for path in good:
        line = lines[path.name]
        mask = out / path.relative_to(src).with_suffix(".mask.bmp")
        status, _, expected = run_gc(path, tmp_path / "gc")
        assert status == 0 and line["status"] == "ok", line
        assert mask.read_bytes() == expected, path
        assert line["output"] == str(mask)
        height, width = cv2.imread(str(path), cv2.IMREAD_UNCHANGED).shape[:2]
        assert (line["width"], line["height"]) == (width, height)
        assert all(isinstance(line[k], float) for k in
                   ("rough_threshold", "fine_threshold", "rough_dimension", "fine_dimension"))
        assert line["ms"] > 0
        assert (line["warning"] or "").startswith("truncated: ") == (path.name == "cut.jpg"), line
    assert "cut.jpg: truncated: the JPEG data ends before its end marker" in done.stderr
    assert "; 1 from a JPEG cut short, decoded as far as it goes" in done.stdout
    for name, reason in bad.items():
        line = lines[name]
        assert (line["status"], line["reason"]) == ("failed", reason), line
        source = Path(line["path"])
        status, stderr, written = run_gc(source, tmp_path / "gc")
        assert status == gc_status[reason] and written is None
        if reason != "unreadable":  # gc's own words, without its "gc: "
            assert stderr.strip() == f"gc: {line['error']}"
        assert f"{line['path']}: {line['error']}" in done.stderr
        assert not Path(line["output"]).exists()
    assert f"{len(good) + 6} inputs: {len(good)} done, 0 skipped, 6 failed" in done.stdout
    assert temporary_files(out) == []


def interrupt_after_outputs(process, out: Path, count: int, timeout: float):
    """Sends SIGINT once `count` masks stand in `out` (or the time is up); the process's output."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and len(list(out.rglob("*.bmp"))) < count:
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    return process.communicate(timeout=timeout)


def test_interrupted_batch_leaves_no_temporary_files_and_a_second_run_finishes_it(tmp_path, many):
    clean = tmp_path / "clean"
    assert run_batch(many, "-o", clean, "--jobs", 2).returncode == 0
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    process = run_batch(many, "-o", out, "--jobs", 2, "--log", log, background=True)
    stdout, stderr = interrupt_after_outputs(process, out, 2, timeout=60)
    assert process.returncode == 130, stderr
    assert "interrupted" in stdout
    assert temporary_files(out) == []
    finished = tree_files(out)
    assert 2 <= len(finished) < MANY
    for name in finished:
        assert (out / name).read_bytes() == (clean / name).read_bytes(), name
    # The log lists what was finished, the images being done when the signal came included.
    logged = sorted(Path(line["output"]).relative_to(out).as_posix() for line in read_log(log).values())
    assert logged == finished

    first = log_lines(log)
    again = run_batch(many, "-o", out, "--jobs", 2, "--log", log)
    assert again.returncode == 0, again.stderr
    statuses = [line["status"] for line in read_log(log).values()]
    assert statuses.count("skipped") == len(finished) and statuses.count("ok") == MANY - len(finished)
    # The second run's lines follow the first's, after a line that starts the run.
    lines = log_lines(log)
    assert lines[: len(first)] == first and len(lines) == len(first) + 1 + MANY
    assert [sorted(line) for line in (lines[0], lines[len(first)])] == [["gc-batch", "run", "started"]] * 2
    assert_same_outputs(out, clean)
    assert temporary_files(out) == []
    idle = run_batch(many, "-o", out)  # nothing to do: no rate
    assert idle.returncode == 0 and "images/s" not in idle.stdout, idle.stdout


@needs_gc
def test_png_format_overlay_and_overwrite(tmp_path):
    src = tmp_path / "in"
    write_png(src / "x" / "one.png", scene(11, 90, 120))
    write_png(src / "two.png", scene(12, 70, 60))
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    args = [src / "x" / "one.png", src / "two.png", "-o", out, "--format", "png", "--overlay", "--log", log]
    assert run_batch(*args).returncode == 0
    # A file named on the command line has its own folder as root.
    assert tree_files(out) == ["one.mask.png", "one.overlay.jpg", "two.mask.png", "two.overlay.jpg"]
    for name in ("one", "two"):
        source = next(src.rglob(f"{name}.png"))
        _, _, expected = run_gc(source, tmp_path / "gc")
        mask = cv2.imread(str(out / f"{name}.mask.png"), cv2.IMREAD_UNCHANGED)
        assert mask.dtype == np.uint8 and mask.ndim == 2
        assert np.array_equal(mask, cv2.imdecode(np.frombuffer(expected, np.uint8), cv2.IMREAD_UNCHANGED))
        photo = cv2.imread(str(source))
        overlay = cv2.imread(str(out / f"{name}.overlay.jpg")).astype(int)
        assert overlay.shape == photo.shape
        contours = overlay[2:-3, 2:-3][mask == 0]
        assert len(contours) > 0
        magenta = np.array([255, 0, 255])
        assert np.abs(contours - magenta).mean() < 60  # the contour pixels are painted over

    assert run_batch(*args).returncode == 0
    assert {line["status"] for line in read_log(log).values()} == {"skipped"}
    (out / "two.overlay.jpg").unlink()  # a missing overlay is redone with its mask
    assert run_batch(*args).returncode == 0
    assert [read_log(log)[n]["status"] for n in ("one.png", "two.png")] == ["skipped", "ok"]
    stale = cv2.imencode(".png", np.zeros((3, 3), np.uint8))[1].tobytes()  # whole, though not this mask
    (out / "one.mask.png").write_bytes(stale)
    refused = run_batch(*args)
    assert refused.returncode == 2 and "has no record of writing it" in refused.stderr, refused.stderr
    assert (out / "one.mask.png").read_bytes() == stale
    assert run_batch(*args, "--overwrite").returncode == 0
    assert {line["status"] for line in read_log(log).values()} == {"ok"}
    assert (out / "one.mask.png").read_bytes() != stale
    assert temporary_files(out) == []


def test_inputs_mirror_their_roots_and_the_output_folder_is_not_an_input(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for name in ("d/a.png", "d/s/b.jpg", "d/s/t/c.PNG", "e/f/g.png", "e/f/h.png"):
        write_png(tmp_path / name, scene(len(name), 24, 24))
    cases = [
        (["d"], ["a.mask.bmp", "s/b.mask.bmp", "s/t/c.mask.bmp"]),
        (["d/s/b.jpg", "e"], ["b.mask.bmp", "f/g.mask.bmp", "f/h.mask.bmp"]),
        (["e/*/g.png"], ["f/g.mask.bmp"]),
        (["**/t/*.PNG"], ["d/s/t/c.mask.bmp"]),
        (["d", "d/a.png"], ["a.mask.bmp", "s/b.mask.bmp", "s/t/c.mask.bmp"]),  # one file named twice
    ]
    for inputs, outputs in cases:
        out = tmp_path / "out"
        assert batch.main(mask_run([*inputs, "-o", str(out)])) == 0, inputs
        assert tree_files(out) == outputs, inputs
        for p in out.rglob("*"):
            if p.is_file():
                p.unlink()
    # An output folder inside an input folder, or under a pattern, is not searched on the next run.
    for args in (["d", "-o", "d/out"], ["**/*.png", "-o", "pngs", "--format", "png"]):
        assert batch.main(mask_run(args)) == 0
        capsys.readouterr()
        assert batch.main(mask_run(args)) == 0
        assert "3 inputs: 0 done, 3 skipped" in capsys.readouterr().out, args


def photo(t):
    write_png(t / "p" / "x.png", scene(1, 20, 20))


@pytest.mark.parametrize(
    "make, args, message",
    [
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), write_png(t / "q" / "x.png", scene(2, 20, 20))],
         ["p", "q", "-o", "out"], "would both be written to out/x.mask.bmp"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), write_png(t / "p" / "x.jpg", scene(2, 20, 20))],
         ["p", "-o", "out"], "would both be written to out/x.mask.bmp"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), write_png(t / "p" / "x.mask.bmp", scene(2, 20, 20))],
         ["p/x.png", "p/x.mask.bmp", "-o", "p"], "would replace the input p/x.mask.bmp"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), (t / "q").mkdir(),
                    os.link(t / "p/x.png", t / "q/x.mask.bmp")],
         ["p/x.png", "-o", "q", "--overwrite"], "the output for p/x.png would replace the input q/x.mask.bmp"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "p"], "is the input folder p:"),
        (lambda t: [write_png(t / "p" / "s" / "x.png", scene(1, 20, 20))], ["p/s", "-o", "p"],
         "holds the input folder p/s:"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p/*.png", "-o", "./p"],
         "is the input folder p (of p/*.png)"),
        (lambda t: [], ["nosuch.jpg", "-o", "out"], "nosuch.jpg: no such file"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), write_png(t / "p" / "y.png", scene(1, 20, 20))],
         ["--log", "p/x.png", "p/y.png", "-o", "out"], "the log p/x.png exists and is not a gc-batch log"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "out", "--log", "p/x.png"],
         "the log p/x.png is the file p/x.png"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "out", "--log", "out/x.mask.bmp"],
         "the log out/x.mask.bmp is where the output of p/x.png goes"),
        (photo, ["p", "-o", "out", "--log", "out/.x.mask.bmp.gc-batch.json"],
         "the log out/.x.mask.bmp.gc-batch.json is where the record of the output of p/x.png goes"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), (t / "out").write_text("")],
         ["p", "-o", "out"], "cannot write to the output directory out"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20)), (t / "file").write_text("")],
         ["p", "-o", "file/out"], "cannot write to the output directory file/out"),
        (lambda t: [], ["nothing/*.png", "-o", "out"], "no file matches nothing/*.png"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "out", "--tolerance", "-1"],
         "tolerance"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "out", "--jobs", "0"], "--jobs"),
        (lambda t: [write_png(t / "p" / "x.png", scene(1, 20, 20))], ["p", "-o", "out", "--log", "no/such/log"],
         "cannot write the log no/such/log"),
        # Options that have no effect with the chosen --write, values named as given.
        (photo, ["p", "-o", "out", "--write", "mask", "--threshold", "nan"], "--threshold nan has no effect with --write mask"),
        (photo, ["p", "-o", "out", "--write", "mask", "--threshold", "-3"], "--threshold -3 has no effect with --write mask"),
        (photo, ["p", "-o", "out", "--write", "mask", "--model", "fast"], "--model fast has no effect with --write mask"),
        (photo, ["p", "-o", "out", "--write", "contours", "--threshold", "1.0000001"],
         "--threshold must be from 0 to 1, not 1.0000001"),
        (photo, ["p", "-o", "out", "--write", "contours", "--threshold", "NaN"], "--threshold must be from 0 to 1, not NaN"),
        (photo, ["p", "-o", "out", "--write", "contours", "--tolerance", "0.20"],
         "--tolerance 0.20 has no effect with --write contours"),
        (photo, ["p", "-o", "out", "--write", "probability", "--threshold", "0.5"],
         "--threshold 0.5 has no effect with --write probability without --overlay"),
        (photo, ["p", "-o", "out", "--write", "probability16", "--format", "bmp"],
         "--format bmp cannot hold --write probability16 (16-bit grey); formats that can: png, tif, tiff"),
        (photo, ["p", "-o", "out", "--shards", "--format", "bmp", "--write", "probability16"],
         "--format bmp cannot hold --write probability16"),
        (photo, ["--shards", "s{0..99999999}.tar", "-o", "out"],
         "s{0..99999999}.tar stands for 100000000 shard names; at most 1000000 are taken in one run"),
        (photo, ["--shards", "s{0..999}{0..999}.tar", "s{0..9}.tar", "-o", "out"],
         "the shard patterns up to s{0..9}.tar stand for 1000010 names"),
    ],
    ids=["two-roots", "two-extensions", "replaces-input", "replaces-input-by-link", "outdir-is-input-folder",
         "outdir-holds-input-folder", "outdir-is-pattern-root", "missing-input", "log-is-a-photo", "log-is-an-input",
         "log-is-an-output", "log-is-a-record", "outdir-is-a-file", "outdir-under-a-file",
         "glob-matches-nothing", "bad-tolerance", "no-jobs", "unwritable-log",
         "threshold-nan-with-mask", "threshold-negative-with-mask", "model-with-mask", "threshold-above-1",
         "threshold-nan", "tolerance-with-contours", "threshold-with-probability", "probability16-as-bmp",
         "probability16-bmp-shards", "brace-range-too-long", "brace-patterns-too-long"],
)
def test_bad_usage_is_refused_before_any_work(tmp_path, monkeypatch, capsys, make, args, message):
    monkeypatch.chdir(tmp_path)
    make(tmp_path)
    before = {name: (tmp_path / name).read_bytes() for name in tree_files(tmp_path)}
    assert batch.main(mask_run(args)) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == err.count("gc-batch: "), err  # our own lines only
    assert {name: (tmp_path / name).read_bytes() for name in tree_files(tmp_path)} == before
    assert batch.main(mask_run(args)) == 2, "a second run answers as the first"


def test_an_output_that_cannot_be_written_fails_alone(tmp_path, capsys):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    write_png(src / "a.png", scene(1, 30, 30))
    write_png(src / "sub" / "b.png", scene(2, 30, 30))
    out.mkdir()
    (out / "sub").write_text("a file where a folder should be")
    assert batch.main(mask_run([str(src), "-o", str(out), "--log", str(log), "--jobs", "2"])) == 1
    lines = read_log(log)
    assert lines["a.png"]["status"] == "ok" and (out / "a.mask.bmp").exists()
    assert (lines["b.png"]["status"], lines["b.png"]["reason"]) == ("failed", "not-written")
    assert str(out / "sub") in lines["b.png"]["error"]
    assert "1 done, 0 skipped, 1 failed" in capsys.readouterr().out


def test_a_record_path_that_is_a_folder_is_named_and_no_rate_is_claimed(tmp_path, capsys):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    write_png(src / "a.png", scene(1, 30, 30))
    (out / ".a.mask.bmp.gc-batch.json").mkdir(parents=True)
    assert batch.main([str(src), "-o", str(out), "--log", str(log), "--write", "mask"]) == 1
    line = read_log(log)["a.png"]
    assert line["reason"] == "not-written", line
    assert line["error"].startswith(f"could not write {out / '.a.mask.bmp.gc-batch.json'}: "), line
    assert not (out / "a.mask.bmp").exists()
    said = capsys.readouterr().out
    assert "1 inputs: 0 done, 0 skipped, 1 failed" in said and "images/s" not in said, said


@pytest.mark.parametrize("images, cores, asked, jobs, threads", [(3, 4, 1000, 3, 1), (6, 4, 1000, 4, 1),
                                                                 (1, 8, None, 1, 8), (5, 8, 2, 2, 4)])
def test_jobs_are_bounded_by_the_images_and_the_cores(tmp_path, monkeypatch, images, cores, asked, jobs, threads):
    """--jobs 1000 on a few images starts a few workers; the cores left over go to each image."""
    for i in range(images):
        write_png(tmp_path / "in" / f"{i}.png", scene(i, 20, 20))
    started = []
    monkeypatch.setattr(batch, "_cores", lambda: cores)
    monkeypatch.setattr(batch, "_run", lambda executor, todo, settings, *rest: started.append(
        (executor.executor._max_workers, settings.threads)))
    given = [] if asked is None else ["--jobs", str(asked)]
    assert batch.main([str(tmp_path / "in"), "-o", str(tmp_path / "out"), *given]) == 0
    assert started == [(jobs, threads)]


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=logging.CRITICAL)
    client = distributed.Client(cluster)
    yield cluster, client
    client.close()
    cluster.close()


def test_dask_cluster_gives_the_local_bytes_and_survives_a_killed_worker(tmp_path, many, dask_cluster):
    cluster, client = dask_cluster
    local = tmp_path / "local"
    assert run_batch(many, "-o", local, "--format", "png").returncode == 0

    remote = tmp_path / "remote"
    done = run_batch(many, "-o", remote, "--format", "png", "--scheduler", cluster.scheduler_address)
    assert done.returncode == 0, done.stderr
    assert_same_outputs(remote, local)

    process = run_batch(many, "-o", remote, "--format", "png", "--overwrite", "--log", tmp_path / "log.jsonl",
                        "--scheduler", cluster.scheduler_address, background=True)
    started = time.time()
    while time.time() - started < 60:
        if any(p.stat().st_mtime > started for p in remote.rglob("*.png")):
            break
        time.sleep(0.005)
    victim = next(iter(client.run(os.getpid).values()))
    os.kill(victim, signal.SIGKILL)
    unfinished = sum(p.stat().st_mtime <= started for p in remote.rglob("*.png"))
    stdout, stderr = process.communicate(timeout=120)
    assert unfinished > 0, "the batch ended before the worker was killed"
    assert process.returncode == 0, stderr
    assert {line["status"] for line in read_log(tmp_path / "log.jsonl").values()} == {"ok"}
    assert all(p.stat().st_mtime > started for p in remote.rglob("*.png"))
    assert_same_outputs(remote, local)
    assert temporary_files(remote) == []
    client.wait_for_workers(2, timeout=60)


def test_local_dask_cluster(tmp_path, many):
    pytest.importorskip("distributed")
    src = tmp_path / "in"
    for i in range(4):
        write_png(src / f"{i}.png", scene(i, 40, 50))
    local, dask = tmp_path / "local", tmp_path / "dask"
    assert run_batch(src, "-o", local).returncode == 0
    done = run_batch(src, "-o", dask, "--scheduler", "local", "--jobs", 1)
    assert done.returncode == 0, done.stderr
    assert "4 inputs: 4 done" in done.stdout
    assert_same_outputs(dask, local)


def test_interrupted_local_dask_cluster_counts_every_output_it_left(tmp_path, many):
    pytest.importorskip("distributed")
    out = tmp_path / "out"
    process = run_batch(many, "-o", out, "--scheduler", "local", "--jobs", 2, background=True)
    stdout, stderr = interrupt_after_outputs(process, out, 4, timeout=120)
    assert process.returncode == 130, stderr
    written = len(tree_files(out))
    assert 4 <= written < MANY and f"{MANY} inputs: {written} done" in stdout, stdout


def test_a_scheduler_that_refuses_fails_at_once(tmp_path):
    pytest.importorskip("distributed")
    write_png(tmp_path / "in" / "a.png", scene(1, 30, 30))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # free once closed: nothing listens there
    done = subprocess.run([sys.executable, "-m", "gcontour.batch", str(tmp_path / "in"), "-o", str(tmp_path / "out"),
                           "--scheduler", f"tcp://127.0.0.1:{port}"], capture_output=True, text=True, timeout=15)
    assert done.returncode == 2 and f"cannot reach the Dask scheduler tcp://127.0.0.1:{port}" in done.stderr
