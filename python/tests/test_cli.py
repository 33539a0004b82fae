# SPDX-License-Identifier: Apache-2.0
"""python -m gcontour: the mask of each file, where and in what format it goes, its errors, and
what each command says when the extra it needs is not installed."""

from __future__ import annotations

import os
import resource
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
    os.mkfifo(tmp_path / "fifo.png")
    cases = [
        # (arguments, exit status, words on standard error)
        ([tmp_path / "missing.jpg"], 1, ["missing.jpg", "no such file"]),
        ([tmp_path / "in"], 1, ["in: a directory"]),
        ([tmp_path / "fifo.png"], 1, ["fifo.png: not a regular file"]),
        ([path, "-o", path], 2, ["would replace the image"]),
        ([path, "-o", tmp_path / "in" / "." / "scene.png"], 2, ["would replace the image"]),
        ([path, small, "-o", tmp_path / "x.png"], 2, ["single IMAGE"]),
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
    photo = path.read_bytes()
    for args, status, words in cases:
        done = run(*args, cwd=tmp_path)
        assert done.returncode == status, (args, done.stderr)
        for word in words:
            assert word in done.stderr, (args, done.stderr)
        assert done.stdout == ""
        assert path.read_bytes() == photo
    leftovers = [p.name for p in Path(tmp_path).rglob("*") if p.name.startswith(".")]
    assert leftovers == []


def test_long_output_name_and_a_write_past_the_size_limit(photo_file, tmp_path):
    """A name as long as a file name may be is written through a temporary file all the same; a
    write that a file-size limit stops ends with status 1 and leaves the older file whole."""
    path, image = photo_file
    out = tmp_path / ("m" * 251 + ".png")
    done = run(path, "-o", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(cv2.imread(str(out), cv2.IMREAD_UNCHANGED), gcontour.detect(image))

    older = tmp_path / "older.bmp"
    older.write_bytes(b"an older file")
    done = subprocess.run([sys.executable, "-m", "gcontour", str(path), "-o", str(older)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
    assert done.returncode == 1 and "older.bmp: File too large" in done.stderr, done.stderr
    assert older.read_bytes() == b"an older file"
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == sorted(["older.bmp", out.name])


def test_several_images_an_odd_name_and_the_version(photo_file, tmp_path):
    path, image = photo_file
    odd = os.fsencode(tmp_path / "in") + b"/odd\xff.png"  # a name that is not UTF-8
    with open(odd, "wb") as f:
        f.write(path.read_bytes())
    done = subprocess.run([sys.executable, "-m", "gcontour", odd, tmp_path / "missing.png", path], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert "missing.png: no such file" in done.stderr and "1 of 3 images failed: " in done.stderr
    for name in (b"odd\xff.contours.png", b"scene.contours.png"):
        written = cv2.imdecode(np.fromfile(os.path.join(os.fsencode(tmp_path), name), np.uint8), cv2.IMREAD_UNCHANGED)
        assert np.array_equal(written, gcontour.detect(image)), name
    assert "odd\\xff.contours.png: " in done.stdout
    assert run("--version", cwd=tmp_path).stdout == f"python -m gcontour {gcontour.__version__}\n"
    assert "examples:" in run("--help", cwd=tmp_path).stdout


BLOCKED = [
    # (module made unimportable, command, the extra it names)
    ("cv2", "from gcontour.__main__ import main; sys.exit(main(['in/scene.png']))", "gcontour[io]"),
    ("cv2", "from gcontour.batch import main; sys.exit(main(['in', '-o', 'out']))", "gcontour[batch]"),
    ("distributed", "from gcontour.batch import main; sys.exit(main(['in', '-o', 'out', '--scheduler', 'local']))",
     "gcontour[dask]"),
]


@pytest.mark.parametrize("module, command, extra", BLOCKED, ids=["python -m gcontour", "gc-batch", "--scheduler"])
def test_a_missing_extra_is_named_in_one_line(photo_file, tmp_path, module, command, extra):
    code = f"import sys; sys.modules[{module!r}] = None; {command}"
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 2 and extra in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "out").exists()


def test_the_package_imports_without_opencv():
    code = ("import sys; sys.modules['cv2'] = None; import numpy as np, gcontour, gcontour.batch; "
            "print(gcontour.detect(np.zeros((8, 8, 3), np.uint8)).shape)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "(3, 3)\n", done.stderr


@pytest.mark.parametrize("extension", [".jpg", ".JPEG", ".jpe", ".jp2", ".avif"])
def test_a_lossy_mask_format_is_a_usage_error(photo_file, tmp_path, extension):
    path, _ = photo_file
    done = run(path, "-o", f"mask{extension}", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    for words in ("lossy", ".png", ".bmp", ".tif", ".webp"):
        assert words in done.stderr, done.stderr
    assert not (tmp_path / f"mask{extension}").exists()


@pytest.mark.parametrize("extension", [".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm"])
def test_lossless_mask_formats_hold_the_mask_exactly(photo_file, tmp_path, extension):
    path, image = photo_file
    done = run(path, "-o", f"mask{extension}", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = cv2.imread(str(tmp_path / f"mask{extension}"), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(written, gcontour.detect(image))


FLAT = np.full((60, 80, 3), 128, np.uint8)


def test_a_search_that_does_not_converge_is_a_warning_in_gcs_words(photo_file, tmp_path):
    flat = tmp_path / "flat.png"
    assert cv2.imwrite(str(flat), FLAT)
    done = run(flat, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    contours = int((gcontour.detect(FLAT) == 0).sum())
    assert contours > 0.9 * 75 * 55  # mostly contour, as the warning says
    assert done.stdout.startswith(f"flat.contours.png: 75 x 55 mask, {contours} contour pixels, ")
    notes = [f"the {stage} search did not converge: dimension 2 at threshold 4, target {target} (tolerance 0.15); "
             "the mask has more contour than asked for (a flat or simple image gives a mask that is mostly contour)"
             for stage, target in (("rough", "1.7"), ("fine", "1.5"))]
    assert done.stderr.splitlines() == [f"gcontour: warning: {flat}: {note}" for note in notes]
    if gc_command() is not None:
        said = subprocess.run([gc_command(), str(flat)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert said.stderr.splitlines() == [f"gc: note: {note}" for note in notes]
    # Targets as given; a photo whose searches converge gets no warning.
    done = run(flat, "-o", "f.png", "--fine-dimension", "1.25", cwd=tmp_path)
    assert "target 1.25 (tolerance 0.15)" in done.stderr.splitlines()[1]
    path, image = photo_file
    result = gcontour.analyse(image)
    assert result.rough.converged and result.fine.converged
    done = run(path, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
