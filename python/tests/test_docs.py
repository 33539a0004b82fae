# SPDX-License-Identifier: Apache-2.0
"""The documentation runs as printed: every fenced Python block of README.md and docs/*.md runs in
a fresh interpreter in a folder holding the photos the examples name, and the README tour's
cheap shell commands (build/gc, python -m gcontour, gc-batch on a folder) run there too, each
with the status and the files or lines the README shows. A block or command that cannot run here
(a cluster's or an object store's address) is skipped by an explicit rule with its reason."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PHOTOS, REPO, gc_command, synthetic_photo

cv2 = pytest.importorskip("cv2")

if not (REPO / "README.md").exists():  # the tests copied out of the source tree (.ci/wheels)
    pytest.skip("the documentation is not beside the tests", allow_module_level=True)

DOCS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]

# What cannot run here, by a piece of the block or command: (piece, reason).
SKIPS = [
    ("tcp://", "needs a Dask scheduler at that address"),
    ("s3://", "needs an object store at that address"),
]


def _skip_reason(text: str):
    return next((reason for piece, reason in SKIPS if piece in text), None)


def _blocks(text: str):
    """(line number, language, body) of each fenced block of Markdown `text`, in order; the
    language is "" for a bare fence."""
    opened = None
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("```"):
            if opened is not None:
                opened[2].append(line)
        elif opened is None:
            opened = (number, line[3:].strip(), [])
        else:
            yield opened[0], opened[1], "".join(body + "\n" for body in opened[2])
            opened = None


def _fenced(path: Path, language: str):
    """(line number, body) of each block fenced as ```language in `path` (``` alone for "")."""
    for number, fence, body in _blocks(path.read_text(encoding="utf-8")):
        if fence == language:
            yield number, body


def python_blocks():
    return [pytest.param(body, id=f"{path.relative_to(REPO)}:{line}")
            for path in DOCS for line, body in _fenced(path, "python")]


def _tour():
    """The README's tour: the text from its heading to the next one."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return text.split("\n## A tour\n", 1)[1].split("\n## ", 1)[0]


def tour_commands():
    """(command, expected output lines or None, comment) for each shell line of the tour: in a
    block that shows a prompt, the lines after "$ " and what they print; else every line."""
    commands = []
    for _, fence, body in _blocks(_tour()):
        if fence:
            continue
        lines = body.splitlines()
        if any(line.startswith("$ ") for line in lines):
            for i, line in enumerate(lines):
                if line.startswith("$ "):
                    output = []
                    for following in lines[i + 1:]:
                        if following.startswith("$ "):
                            break
                        output.append(following)
                    commands.append((line[2:], output, ""))
        else:
            for line in lines:
                command, _, comment = line.partition("  #")
                if command.strip():
                    commands.append((command.strip(), None, comment.strip()))
    return [pytest.param(*c, id=c[0]) for c in commands]


@pytest.fixture
def workdir(tmp_path):
    """A folder with what the examples read: photo.jpg (one of OpenCV's sample photos where they
    are installed, else a synthetic one), other.png, and photos/ with a copy of photo.jpg."""
    sample = PHOTOS / "fruits.jpg"
    if sample.exists():
        shutil.copy(sample, tmp_path / "photo.jpg")
    else:
        assert cv2.imwrite(str(tmp_path / "photo.jpg"), synthetic_photo(1, 240, 320))
    assert cv2.imwrite(str(tmp_path / "other.png"), synthetic_photo(2, 120, 160))
    (tmp_path / "photos").mkdir()
    shutil.copy(tmp_path / "photo.jpg", tmp_path / "photos" / "photo.jpg")
    return tmp_path


def test_the_docs_have_examples_and_every_skip_is_used():
    blocks = [p.values[0] for p in python_blocks()]
    assert len(blocks) >= 3
    commands = [p.values[0] for p in tour_commands()]
    assert any(c.startswith("build/gc ") for c in commands)
    assert any("-m gcontour" in c for c in commands) and any("gc-batch" in c for c in commands)
    for piece, _ in SKIPS:
        assert any(piece in text for text in blocks + commands), f"the skip {piece!r} matches nothing"


@pytest.mark.parametrize("code", python_blocks())
def test_python_example_runs(code, workdir):
    reason = _skip_reason(code)
    if reason:
        pytest.skip(reason)
    done = subprocess.run([sys.executable, "-c", code], cwd=workdir, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


def _program(word: str):
    """A command word of the README as it runs here: the gc just built, this interpreter, and the
    gc-batch beside it (or its module, where the package is not installed as scripts)."""
    if word == "build/gc":
        exe = gc_command()
        if exe is None:
            pytest.skip("no gc executable ($GC_EXE or build/gc)")
        return [exe]
    if word == ".venv/bin/python":
        return [sys.executable]
    if word == ".venv/bin/gc-batch":
        script = Path(sys.executable).parent / "gc-batch"
        return [str(script)] if script.exists() else [sys.executable, "-m", "gcontour.batch"]
    raise AssertionError(f"the tour runs {word!r}: say here how it runs in the tests")


@pytest.mark.parametrize("command, output, comment", tour_commands())
def test_tour_command_runs(command, output, comment, workdir):
    reason = _skip_reason(command)
    if reason:
        pytest.skip(reason)
    words = shlex.split(command)
    for word in words[1:]:
        if word.startswith("/") and not os.path.exists(word):
            pytest.skip(f"{word} is not on this machine")
    done = subprocess.run(_program(words[0]) + words[1:], cwd=workdir, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    if output is not None:
        # As printed, but for the time, which varies.
        timed = [re.sub(r"^GC time \(ms\): \d+$", "GC time (ms): N", line) for line in done.stdout.splitlines()]
        assert timed == [re.sub(r"^GC time \(ms\): \d+$", "GC time (ms): N", line) for line in output]
    if comment.startswith("writes "):
        for name in re.split(r",\s*", comment[len("writes "):]):
            assert (workdir / name).is_file(), (name, sorted(os.listdir(workdir)))

