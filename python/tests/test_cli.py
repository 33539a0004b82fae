"""python -m gcontour: the mask of one file, where and in what format it goes, and its errors."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import gcontour
from conftest import gc_command, gc_mask, synthetic_photo

cv2 = pytest.importorskip("cv2")


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "gcontour", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


@pytest.fixture
def photo_file(tmp_path):
    path = tmp_path / "in" / "scene.png"
    path.parent.mkdir()
    image = synthetic_photo(5, 150, 210)
    assert cv2.imwrite(str(path), image)
    return path, image


def test_default_output_in_working_directory(photo_file, tmp_path):
    path, image = photo_file
    work = tmp_path / "work"
    work.mkdir()
    done = run(path, cwd=work)
    assert done.returncode == 0, done.stderr
    written = cv2.imread(str(work / "scene.contours.png"), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(written, gcontour.detect(image))
    assert "scene.contours.png" in done.stdout
    assert sorted(os.listdir(work)) == ["scene.contours.png"]
    umask = os.umask(0)
    os.umask(umask)
    assert (work / "scene.contours.png").stat().st_mode & 0o777 == 0o666 & ~umask


def test_output_and_targets(photo_file, tmp_path):
    path, image = photo_file
    out = tmp_path / "masks" / "low.bmp"
    out.parent.mkdir()
    out.write_bytes(b"an older file")
    done = run(path, "-o", out, "--fine-dimension", "1.2", "--rough-dimension", "1.6", "--tolerance", "0.1",
               "--threads", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:2] == b"BM"
    expected = gcontour.detect(image, fine_dimension=1.2, rough_dimension=1.6, tolerance=0.1)
    assert np.array_equal(cv2.imread(str(out), cv2.IMREAD_UNCHANGED), expected)
    assert sorted(os.listdir(out.parent)) == ["low.bmp"]


@pytest.mark.skipif(gc_command() is None, reason="no gc executable ($GC_EXE or build/gc)")
def test_bmp_output_is_gc_file(tmp_path):
    """-o NAME.bmp writes the bytes of gc's GC.bmp, for a colour and a grey file."""
    photo = synthetic_photo(9, 120, 90)
    for name, pixels in (("colour.png", photo), ("grey.png", cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY))):
        path = tmp_path / name
        assert cv2.imwrite(str(path), pixels)
        done = run(path, "-o", "mask.bmp", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        gc_mask(cv2, path, tmp_path / "gc")
        assert (tmp_path / "mask.bmp").read_bytes() == (tmp_path / "gc" / "GC.bmp").read_bytes(), name


def test_errors(photo_file, tmp_path):
    path, _ = photo_file
    small = tmp_path / "small.png"
    assert cv2.imwrite(str(small), np.zeros((5, 40, 3), np.uint8))
    not_an_image = tmp_path / "notes.png"
    not_an_image.write_text("not an image")
    read_only = tmp_path / "read-only"
    read_only.mkdir()
    read_only.chmod(0o555)
    cases = [
        # (arguments, exit status, words on standard error)
        ([tmp_path / "missing.jpg"], 1, ["missing.jpg", "no such file"]),
        ([not_an_image], 1, ["notes.png", "not an image"]),
        ([small], 1, ["too small", "40 x 5"]),
        ([path, "--fine-dimension", "2.5"], 2, ["fine_dimension", "2.5"]),
        ([path, "--tolerance", "nan"], 2, ["tolerance", "nan"]),
        ([path, "--threads", "-1"], 2, ["threads", "-1"]),
        ([path, "--threads", "two"], 2, ["--threads", "two"]),
        ([path, "-o", tmp_path / "mask"], 2, ["extension"]),
        ([path, "-o", tmp_path / "mask.xyz"], 1, ["mask.xyz", ".xyz"]),
        ([path, "-o", tmp_path / "no-folder" / "mask.png"], 1, ["mask.png"]),
        ([], 2, ["IMAGE"]),
    ]
    if os.geteuid() != 0:  # root writes into read-only folders
        cases.append(([path, "-o", read_only / "mask.png"], 1, ["mask.png", "ermission"]))
    for args, status, words in cases:
        done = run(*args, cwd=tmp_path)
        assert done.returncode == status, (args, done.stderr)
        for word in words:
            assert word in done.stderr, (args, done.stderr)
        assert done.stdout == ""
    leftovers = [p.name for p in Path(tmp_path).rglob("*") if p.name.startswith(".")]
    assert leftovers == []
