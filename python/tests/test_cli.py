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
from conftest import PHOTOS, gc_command, gc_mask, mask_run, synthetic_photo
from gcontour._maps import probability_image

cv2 = pytest.importorskip("cv2")


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "gcontour", *map(str, mask_run(args))], cwd=cwd, capture_output=True,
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
    written = cv2.imread(str(work / "scene.mask.png"), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(written, gcontour.detect(image))
    assert "scene.mask.png" in done.stdout
    assert sorted(os.listdir(work)) == ["scene.mask.png"]
    umask = os.umask(0)
    os.umask(umask)
    assert (work / "scene.mask.png").stat().st_mode & 0o777 == 0o666 & ~umask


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
        ([tmp_path / "in"], 1, ["in: a directory", "use gc-batch"]),
        ([tmp_path / "fifo.png"], 1, ["fifo.png: not a regular file"]),
        ([path, "-o", path], 2, ["would replace the image"]),
        ([path, "-o", tmp_path / "in" / "." / "scene.png"], 2, ["would replace the image"]),
        ([path, small, "-o", tmp_path / "x.png"], 2, ["single IMAGE"]),
        ([not_an_image], 1, ["notes.png", "not an image"]),
        ([small], 1, ["too small", "40 x 5"]),
        # Options named as typed, values as given, before any work (the missing image is not looked at).
        ([path, "--fine-dimension", "2.5"], 2, ["--fine-dimension", "2.5"]),
        ([tmp_path / "missing.jpg", "--fine-dimension", "2.0000001"], 2, ["--fine-dimension", "got 2.0000001"]),
        ([path, "--rough-dimension", "1e-50"], 2, ["--rough-dimension", "1e-50 is 0 as a 32-bit float"]),
        ([path, "--tolerance", "nan"], 2, ["--tolerance", "nan"]),
        ([path, "--threads", "-1"], 2, ["--threads", "-1"]),
        ([path, "--threads", "two"], 2, ["--threads", "two"]),
        ([path, "--write", "contours", "--threshold", "1.0000001"], 2, ["--threshold", "got 1.0000001"]),
        ([path, "--write", "contours", "--threshold=-1e-46"], 2, ["--threshold", "got -1e-46"]),
        ([path, "--write", "contours", "--threshold", "nan"], 2, ["--threshold", "got nan"]),
        ([path, "-o", tmp_path / "mask"], 2, ["extension"]),
        ([path, "-o", tmp_path / "mask.xyz"], 2, ["mask.xyz", "not .xyz", ".png"]),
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
        assert "_dimension" not in done.stderr and "threads must" not in done.stderr, done.stderr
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
    done = subprocess.run([sys.executable, "-m", "gcontour", *mask_run([odd, tmp_path / "missing.png", path])], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert "missing.png: no such file" in done.stderr and "1 of 3 images failed: " in done.stderr
    for name in (b"odd\xff.mask.png", b"scene.mask.png"):
        written = cv2.imdecode(np.fromfile(os.path.join(os.fsencode(tmp_path), name), np.uint8), cv2.IMREAD_UNCHANGED)
        assert np.array_equal(written, gcontour.detect(image)), name
    assert "odd\\xff.mask.png: " in done.stdout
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


@pytest.mark.parametrize("extension", [".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm"])
def test_lossless_mask_formats_hold_the_mask_exactly(photo_file, tmp_path, extension):
    path, image = photo_file
    done = run(path, "-o", f"mask{extension}", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = cv2.imread(str(tmp_path / f"mask{extension}"), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(written, gcontour.detect(image))


FLAT = np.full((60, 80, 3), 128, np.uint8)


def _cartoon():
    """Flat regions with crisp outlines, as a cartoon or a clean document has: a search ends
    outside its tolerance, yet the mask is a few per cent contour and right."""
    image = np.full((120, 160, 3), 235, np.uint8)
    cv2.rectangle(image, (20, 15), (70, 60), (40, 90, 200), -1)
    cv2.circle(image, (115, 70), 30, (30, 160, 60), -1)
    cv2.putText(image, "gc", (25, 105), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (20, 20, 20), 2)
    return image


def test_a_warning_only_for_a_mask_that_is_mostly_contour(photo_file, tmp_path):
    flat = tmp_path / "flat.png"
    assert cv2.imwrite(str(flat), FLAT)
    done = run(flat, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    contours = int((gcontour.detect(FLAT) == 0).sum())
    assert contours > 0.9 * 75 * 55
    assert done.stdout.startswith(f"flat.mask.png: 75 x 55 mask, {contours} contour pixels, ")
    percent = f"{np.floor(contours / (75 * 55) * 1000) / 10:g}"
    assert done.stderr.splitlines() == [
        f"gcontour: warning: {flat}: the mask is {percent} % contour (nearly all black), not outlines: the image "
        "has too few distinct edges for the detector (a flat image or a simple graphic)"]
    # A search that ends outside its tolerance on an image whose mask is sound says nothing, nor
    # does a photo whose searches converge.
    cartoon = _cartoon()
    result = gcontour.analyse(cartoon)
    assert not (result.rough.converged and result.fine.converged)
    assert result.contour_pixels < 0.2 * result.mask.size
    assert cv2.imwrite(str(tmp_path / "cartoon.png"), cartoon)
    path, image = photo_file
    for quiet in (tmp_path / "cartoon.png", path):
        done = run(quiet, cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, ""), quiet


@pytest.mark.skipif(gc_command() is None, reason="no gc executable ($GC_EXE or build/gc) to compare with")
@pytest.mark.parametrize("name, image", [("flat", FLAT), ("tiny", FLAT[:8, :8]), ("cartoon", None)])
def test_gc_notes_a_degenerate_mask_in_the_same_words(tmp_path, name, image):
    # A mask mostly contour, one without any (8 x 8 pixels leave 3 x 3, off every edge), and a
    # sound mask whose search missed its target: gc's note and the warning agree after their
    # prefixes, and both are silent on the sound one.
    path = tmp_path / f"{name}.png"
    assert cv2.imwrite(str(path), _cartoon() if image is None else image)
    ours = run(path, cwd=tmp_path)
    said = subprocess.run([gc_command(), str(path)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert (ours.returncode, said.returncode) == (0, 0), ours.stderr + said.stderr
    warning = [line.removeprefix(f"gcontour: warning: {path}: ") for line in ours.stderr.splitlines()]
    note = [line.removeprefix("gc: note: ") for line in said.stderr.splitlines()]
    assert warning == note
    assert len(note) == (0 if name == "cartoon" else 1)

# The default name of each --write's output, the same scheme as gc-batch's.
NAMES = [("mask", "scene.mask.png"), ("contours", "scene.contours.png"), ("probability", "scene.probability.png"),
         ("probability16", "scene.probability.png")]


def test_each_output_is_named_by_what_it_holds(photo_file, tmp_path):
    path, image = photo_file
    found = gcontour.boundaries(image)
    contours = int((found.contours == 0).sum())
    lines = {
        "mask": f"scene.mask.png: 205 x 145 mask, {int((gcontour.detect(image) == 0).sum())} contour pixels, ",
        "contours": f"scene.contours.png: 210 x 150 contours, {contours} contour pixels, ",
        "probability": "scene.probability.png: 210 x 150 probability, 8-bit, ",
        "probability16": "scene.probability.png: 210 x 150 probability, 16-bit, ",
    }
    for what, name in NAMES:
        work = tmp_path / what
        work.mkdir()
        done = run(path, "--write", what, cwd=work)
        assert done.returncode == 0, done.stderr
        assert os.listdir(work) == [name]
        assert done.stdout.startswith(lines[what]) and done.stdout.endswith(" ms\n"), done.stdout
        depth = cv2.imread(str(work / name), cv2.IMREAD_UNCHANGED).dtype
        assert depth == (np.uint16 if what == "probability16" else np.uint8)


# (--write, the output's extension, taken): a format that cannot hold the output exactly is a
# usage error before any work, naming the ones that can.
FORMATS = [
    ("probability16", ".bmp", False), ("probability16", ".webp", False), ("probability16", ".pgm", False),
    ("probability16", ".jpg", False), ("probability16", ".TIF", True), ("probability", ".pbm", False),
    ("probability", ".jpg", False), ("probability", ".ppm", True), ("contours", ".jp2", False),
    ("contours", ".webp", True), ("mask", ".pbm", False), ("mask", ".ppm", True), ("mask", ".xyz", False),
]


@pytest.mark.parametrize("what, extension, taken", FORMATS, ids=[f"{w}{e}" for w, e, _ in FORMATS])
def test_an_output_format_is_checked_against_what_is_written(photo_file, tmp_path, what, extension, taken):
    path, image = photo_file
    out = tmp_path / f"out{extension}"
    if not taken:
        done = run(tmp_path / "missing.png", "--write", what, "-o", out, cwd=tmp_path)  # refused before reading
        assert done.returncode == 2, done.stderr
        listed = (".png", ".tif") if what == "probability16" else (".png", ".bmp", ".tif", ".webp", ".pgm")
        assert all(word in done.stderr for word in (f"--write {what}", *listed)), done.stderr
        assert not out.exists()
        return
    done = run(path, "--write", what, "-o", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)
    if written.ndim == 3:  # a PPM holds colour: three equal channels
        assert (written == written[..., :1]).all()
        written = written[..., 0]
    found = gcontour.boundaries(image)
    want = {"mask": gcontour.detect(image), "contours": found.contours,
            "probability": probability_image(found.probability, 8)}[what] if what != "probability16" \
        else probability_image(found.probability, 16)
    assert np.array_equal(written, want)


# Options that change nothing in what --write writes are usage errors, whatever their value.
NO_EFFECT = [
    (["--write", "mask", "--threshold", "0.5"], "--threshold has no effect with --write mask"),
    (["--threshold", "nan"], "--threshold"),
    (["--threshold", "-3"], "--threshold"),
    (["--write", "mask", "--model", "fast"], "--model has no effect with --write mask"),
    (["--write", "curves", "--polarity", "light"], "--polarity has no effect with --write curves"),
    (["--write", "probability", "--threshold", "0.5"], "--threshold has no effect with --write probability"),
    (["--write", "probability16", "--threshold", "0.5"], "--threshold has no effect with --write probability16"),
    (["--write", "contours", "--fine-dimension", "1.2"], "--fine-dimension has no effect with --write contours"),
    (["--write", "probability", "--tolerance", "0.1"], "--tolerance has no effect with --write probability"),
    (["--write", "contours", "--rough-dimension", "1.6"], "--rough-dimension has no effect with --write contours"),
]


@pytest.mark.parametrize("options, words", NO_EFFECT, ids=[" ".join(o) for o, _ in NO_EFFECT])
def test_an_option_without_effect_is_a_usage_error(photo_file, tmp_path, options, words):
    path, _ = photo_file
    done = run(path, *options, cwd=tmp_path)
    assert done.returncode == 2 and words in done.stderr, done.stderr
    assert os.listdir(tmp_path) == ["in"]


@pytest.fixture(scope="module")
def truncated_jpeg(tmp_path_factory):
    """A photo's JPEG cut at 60 % of its bytes, inside the scan data: OpenCV's file reader decodes
    its upper part and leaves the rest, its in-memory decoder (some versions) refuses it whole."""
    source = PHOTOS / "fruits.jpg"
    if not source.exists():
        pytest.skip(f"no {source} (Debian's opencv-doc)")
    data = source.read_bytes()
    cut = tmp_path_factory.mktemp("truncated") / "cut.jpg"
    cut.write_bytes(data[: len(data) * 6 // 10])
    image, whole = cv2.imread(str(cut)), cv2.imread(str(source))
    assert image is not None and image.shape == whole.shape
    assert np.array_equal(image[:200], whole[:200]) and not np.array_equal(image[-20:], whole[-20:])
    return cut


def _by_gc(cut, work):
    if gc_command() is None:
        pytest.skip("no gc executable ($GC_EXE or build/gc)")
    gc_mask(cv2, cut, work)
    return work / "GC.bmp"


def _by_module(cut, work):
    done = run(cut, "-o", "cut.bmp", cwd=work)
    assert (done.returncode, done.stdout.startswith("cut.bmp: 507 x 475 mask, ")) == (0, True), done.stderr
    assert "WARN" not in done.stderr and "ERROR" not in done.stderr, done.stderr
    return work / "cut.bmp"


def _by_batch(cut, work):
    done = subprocess.run([sys.executable, "-m", "gcontour.batch", *mask_run([str(cut), "-o", "out"])], cwd=work,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and "1 done, 0 skipped, 0 failed" in done.stdout, done.stdout + done.stderr
    assert "WARN" not in done.stderr and "ERROR" not in done.stderr, done.stderr
    return work / "out" / "cut.mask.bmp"


# Every interface that reads a file, each giving its BMP of the mask.
READERS = {"gc": _by_gc, "python -m gcontour": _by_module, "gc-batch": _by_batch}


@pytest.mark.parametrize("reader", READERS)
def test_a_truncated_jpeg_is_read_alike_by_every_interface(truncated_jpeg, tmp_path, reader):
    """A JPEG cut short is decoded as far as it goes (status 0), by gc, python -m gcontour and
    gc-batch alike, giving the bytes of the library's mask of the image OpenCV's file reader
    gives (gcontour.detect(cv2.imread(path)), as the library's documentation reads a file)."""
    expected = cv2.imencode(".bmp", gcontour.detect(cv2.imread(str(truncated_jpeg))))[1].tobytes()
    assert READERS[reader](truncated_jpeg, tmp_path).read_bytes() == expected


def test_opencv_log_lines_are_silenced():
    code = ("import numpy as np; from gcontour._files import opencv; cv2 = opencv(); cv2.imread('/no/such.png'); "
            "cv2.imencode('.ppm', np.zeros((4, 4), np.uint8))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if k != "OPENCV_LOG_LEVEL"})
    assert done.returncode == 0 and done.stderr == "", done.stderr


def test_out_of_memory_is_said_once(tmp_path, monkeypatch, capsys):
    """The library's MemoryError text starts "out of memory" already: printed as it is."""
    cv2 = pytest.importorskip("cv2")
    import gcontour.__main__ as command

    path = tmp_path / "photo.png"
    cv2.imwrite(str(path), synthetic_photo(1, 40, 50))

    def out_of_memory(*args, **kwargs):
        raise MemoryError("out of memory in the boundary map of a 50 x 40 image")

    monkeypatch.setattr(command, "compute", out_of_memory)
    assert command.main([str(path), "-o", str(tmp_path / "out.png")]) == 1
    assert capsys.readouterr().err.endswith(": out of memory in the boundary map of a 50 x 40 image\n")
