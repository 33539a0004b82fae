# SPDX-License-Identifier: Apache-2.0
"""gc-batch against hostile shards and runs on this machine: damaged and cut-off archives, shards
that are not regular files, link loops under `**`, OUTDIR inside the searched folder, members
that shadow outputs or climb out, members larger than any image, names holding escape
sequences, two runs into one OUTDIR, and the pixel limit of gc-batch and python -m gcontour.
Each run is a child process with a timeout, so that a run that blocks fails the test."""

from __future__ import annotations

import bz2
import gzip
import io
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import zlib
from pathlib import Path

import pytest

cv2 = pytest.importorskip("cv2")

import gcontour  # noqa: E402
from gcontour.batch.tar import Damaged, TarReader  # noqa: E402
from conftest import mask_run  # noqa: E402
from test_batch import many, scene, temporary_files, tree_files  # noqa: E402,F401


def run_batch(*args, timeout=120, cwd=None):
    return subprocess.run([sys.executable, "-m", "gcontour.batch", *map(str, mask_run(args))], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def png(seed: int, height: int = 40, width: int = 50) -> bytes:
    return cv2.imencode(".png", scene(seed, height, width))[1].tobytes()


def tar_bytes(members, compress=None) -> bytes:
    """A tar archive of (name, bytes) members, as a WebDataset writer makes it."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1_700_000_000
            tar.addfile(info, io.BytesIO(data))
    data = buffer.getvalue()
    return gzip.compress(data, mtime=0) if compress == "gzip" else data


def png_header(width: int, height: int) -> bytes:
    """A PNG that declares width x height pixels and holds nothing else."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))


def samples(count: int, first: int = 0):
    return [m for k in range(first, first + count) for m in ((f"s{k:02d}.png", png(k)), (f"s{k:02d}.json", b"{}"))]


def log_records(path: Path):
    return [json.loads(line) for line in path.read_text().splitlines() if "run" not in json.loads(line)]


def member_names(path: Path):
    with tarfile.open(path) as tar:
        return tar.getnames()


def header_offsets(data: bytes):
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return [m.offset for m in tar.getmembers()]


def _flip_in_header(data: bytes, member: int) -> bytes:
    damaged = bytearray(data)
    damaged[header_offsets(data)[member] + 3] ^= 0x20  # a letter of its name changes case
    return bytes(damaged)


def _end(data: bytes) -> int:
    """Where the end blocks of an uncompressed archive start."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        tar.getmembers()
        return tar.offset


WHOLE = tar_bytes(samples(4))


@pytest.mark.parametrize(
    "data, reason, members",
    [
        (_flip_in_header(WHOLE, 5), "the header at byte {offset} fails its checksum", 5),
        (WHOLE[: _end(WHOLE)], "it ends without the two zero blocks that close an archive", 8),
        (WHOLE[: _end(WHOLE) + 512], "it ends inside the end blocks", 8),
        (WHOLE[: header_offsets(WHOLE)[4] + 612], "it ends inside the data of the member 's02.png'", 5),
        (WHOLE[: _end(WHOLE)] + b"x" * 1024, "the header at byte {end} fails its checksum", 8),
        (WHOLE[: _end(WHOLE)] + bytes(512) + b"x" * 512, "a lone zero block at byte {end}", 8),
        (gzip.compress(WHOLE, mtime=0)[:-300], "its gzip stream is damaged", None),
        (png(1), "it is not a tar archive", 0),
        (b"", "it is empty", 0),
    ],
    ids=["flipped-header", "cut-at-member-boundary", "one-end-block", "cut-in-member", "garbage-for-end",
         "lone-zero-block", "gzip-cut", "not-a-tar", "empty"],
)
def test_a_damaged_shard_fails_whole_and_nothing_of_it_is_written(tmp_path, data, reason, members):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    (src / "good.tar").write_bytes(WHOLE)
    (src / "bad.tar").write_bytes(data)
    done = run_batch("--shards", src, "-o", out, "--keep-members", "--log", log)
    assert done.returncode == 1, done.stderr
    lines = {Path(line["path"]).name: line for line in log_records(log)}
    assert lines["good.tar"]["status"] == "ok"
    bad = lines["bad.tar"]
    text = reason.format(offset=header_offsets(WHOLE)[5] if "{offset}" in reason else 0, end=_end(WHOLE))
    assert (bad["status"], bad["reason"]) == ("failed", "unreadable"), bad
    assert bad["error"].startswith(f"error reading shard: damaged: {text}"), bad["error"]
    if members is not None:
        assert bad["members"] == members and bad["error"].endswith(f"({members} members read)")
    assert f"{src / 'bad.tar'}: {bad['error']}" in done.stderr
    assert tree_files(out) == ["good.tar"] and temporary_files(out) == []
    assert "1 done, 0 skipped, 1 failed" in done.stdout


def test_compressed_and_gnu_shards_are_read_whole(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    long_name = "d" * 120 + "/s07.png"  # a GNU long name, or a PAX path
    members = samples(3) + [(long_name, png(7))]
    (src / "plain.tar").write_bytes(tar_bytes(members))
    (src / "packed.tar").write_bytes(tar_bytes(members, compress="gzip"))
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1_700_000_000
            tar.addfile(info, io.BytesIO(data))
    (src / "gnu.tar").write_bytes(buffer.getvalue())
    done = run_batch("--shards", src, "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert "3 shards: 3 done" in done.stdout and "their images: 12 done, 0 failed" in done.stdout
    for name in ("packed.tar", "gnu.tar"):
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "out" / "plain.tar").read_bytes()


def test_shards_that_are_not_regular_files_are_refused_at_once(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    (src / "good.tar").write_bytes(WHOLE)
    os.mkfifo(src / "fifo.tar")
    (src / "zero.tar").symlink_to("/dev/zero")
    (src / "dir.tar").mkdir()
    started = time.monotonic()
    done = run_batch("--shards", src / "fifo.tar", src / "zero.tar", src / "good.tar", "/dev/null", "-o", out,
                     "--log", log, timeout=60)
    assert time.monotonic() - started < 30
    assert done.returncode == 1, done.stderr
    errors = {Path(line["path"]).name: line["error"] for line in log_records(log)}
    assert errors == {"fifo.tar": "error reading shard: not a regular file",
                      "zero.tar": "error reading shard: not a regular file",
                      "null": "error reading shard: not a regular file", "good.tar": None}
    assert tree_files(out) == ["good.tar"] and "Traceback" not in done.stderr


def test_shard_searches_do_not_follow_links_to_folders_and_leave_out_outdir(tmp_path):
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    (src / "a.tar").write_bytes(WHOLE)
    (src / "sub" / "b.tar").write_bytes(tar_bytes(samples(1)))
    (src / "loop").symlink_to(".")
    (src / "sub" / "up").symlink_to("..")
    (src / "sub" / "again.tar").symlink_to("../a.tar")  # a second name of a.tar: done once
    for inputs, out in (([src], src / "out"), ([f"{src}/**/*.tar"], src / "out2"), ([f"{src}/**"], tmp_path / "o3")):
        for run in ("first", "second"):
            started = time.monotonic()
            done = run_batch("--shards", *inputs, "-o", out, timeout=60)
            assert time.monotonic() - started < 30
            assert done.returncode == 0, (inputs, run, done.stderr)
            assert tree_files(out) == ["a.tar", "sub/b.tar"], (inputs, run)
            expected = "2 shards: 2 done, 0 skipped" if run == "first" else "2 shards: 0 done, 2 skipped"
            assert expected in done.stdout, (inputs, run, done.stdout)
        shutil.rmtree(out)


@pytest.mark.parametrize(
    "options, extra, left_out",
    [
        (["--keep-members"], [("s00.mask.png", b"not the mask")], ["s00.mask.png"]),
        (["--keep-members", "--overlay"], [("s01.overlay.jpg", b"not the overlay")], ["s01.overlay.jpg"]),
        (["--keep-members", "--format", "bmp"], [("s00.mask.bmp", b"BM"), ("s00.mask.png", b"kept")], ["s00.mask.bmp"]),
        (["--keep-members"], [("s00.json", b"second")], ["s00.json"]),
        ([], [("s00.mask.png", b"not the mask")], []),
    ],
    ids=["mask", "overlay", "bmp-mask", "duplicate", "without-keep-members"],
)
def test_no_two_members_of_one_name_the_outputs_win(tmp_path, options, extra, left_out):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    (src / "a.tar").write_bytes(tar_bytes(extra + samples(2)))
    done = run_batch("--shards", src, "-o", out, "--log", log, *options)
    assert done.returncode == (1 if left_out else 0), done.stderr
    names = member_names(out / "a.tar")
    assert len(names) == len(set(names)), names
    made = (".mask.bmp" if "bmp" in options else ".mask.png", ".overlay.jpg" if "--overlay" in options else "-")
    with tarfile.open(out / "a.tar") as tar:
        for name in names:
            data = tar.extractfile(name).read()
            if name.endswith(made):
                assert data[:2] in (b"\x89P", b"BM", b"\xff\xd8") and len(data) > 40, name  # what gc-batch made
    (line,) = log_records(log)
    assert [(f["member"], f["reason"]) for f in line["failures"]] == [(n, "left-out") for n in left_out]
    assert (line["images"], line["images_failed"]) == (2, 0)
    for name in left_out:
        assert f"a.tar: {name}: member left out: " in done.stderr


@pytest.mark.parametrize("options", [[], ["--keep-members"]], ids=["masks", "keep-members"])
def test_members_whose_names_climb_out_are_left_out(tmp_path, options):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    climbing = ["../../x.png", "/abs/y.png", "a/../../z.png", "..\\w.png", "c:/v.png"]
    (src / "a.tar").write_bytes(tar_bytes([(name, png(3)) for name in climbing] + samples(1)))
    done = run_batch("--shards", src, "-o", out, "--log", log, *options)
    assert done.returncode == 1, done.stderr
    names = member_names(out / "a.tar")
    assert names == (["s00.png", "s00.mask.png", "s00.json"] if options else ["s00.mask.png"])
    (line,) = log_records(log)
    assert [f["member"] for f in line["failures"]] == [n for n in climbing if options or "\\" not in n]
    assert {f["reason"] for f in line["failures"]} == {"left-out"} and line["images_failed"] == 0


def _sparse_shard(path: Path, name: str, size: int) -> None:
    """A shard whose one member of `size` zero bytes is a hole in the file: large, yet no disk."""
    info = tarfile.TarInfo(name)
    info.size = size
    with open(path, "wb") as f:
        f.write(info.tobuf(tarfile.PAX_FORMAT))
        f.seek(512 + (size + 511) // 512 * 512 + 1024 - 1)
        f.write(b"\0")


def test_a_member_larger_than_any_image_within_the_limit_is_not_read_and_copied_in_pieces(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    size = 100 << 20
    _sparse_shard(src / "big.tar", "b.jpg", size)
    (src / "huge.tar").write_bytes(tar_bytes([("h.png", png_header(20000, 20000))]))
    done = run_batch("--shards", src, "-o", out, "--log", log, "--keep-members", "--max-pixels", 1_000_000)
    assert done.returncode == 1, done.stderr
    failures = {f["member"]: f for line in log_records(log) for f in line["failures"]}
    assert failures["b.jpg"]["reason"] == "too-large"
    assert failures["b.jpg"]["error"] == (f"a member of {size} bytes is more than an image of at most 1000000 pixels "
                                          f"takes ({4_000_000 + (64 << 20)} bytes): not read")
    assert failures["h.png"]["reason"] == "too-large"  # by the size its header declares
    with tarfile.open(out / "big.tar") as tar:
        (member,) = tar.getmembers()
        assert (member.name, member.size) == ("b.jpg", size)  # copied through whole


def test_names_holding_control_characters_are_escaped_in_messages(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    forged = "x\n\x1b[2Jgc-batch: 1 inputs: 1 done, 0 skipped, 0 failed in 1 s\n"
    (src / f"{forged}.jpg").write_bytes(b"not an image")
    (src / "a.tar").write_bytes(tar_bytes([(f"{forged}.png", b"not an image")]))
    for args in ([src], ["--shards", src], [src / f"{forged}.gif"]):
        done = run_batch(*args, "-o", out)
        assert done.returncode in (1, 2), done.stderr
        assert "\x1b" not in done.stderr and "\\x1b[2J" in done.stderr, done.stderr
        assert all(line.startswith("gc-batch: ") for line in done.stderr.splitlines()), done.stderr
        assert "1 inputs: 1 done" not in done.stdout


def test_a_second_run_into_one_outdir_is_refused_while_the_first_runs(tmp_path, many):
    src, out = tmp_path / "in", tmp_path / "out"
    for copy in range(4):  # 160 inputs: the first run lasts seconds
        shutil.copytree(many, src / f"c{copy}")
    command = [src, "-o", out, "--jobs", "1", "--threads", "1", "--overlay"]
    first = subprocess.Popen([sys.executable, "-m", "gcontour.batch", *map(str, mask_run(command))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not list(out.rglob("*.bmp")):
            time.sleep(0.01)
        second = run_batch(*command)
        stdout, stderr = first.communicate(timeout=120)
    finally:
        first.kill()
    assert second.returncode == 2, second.stderr
    assert f"gc-batch: the output directory {out} is in use by another gc-batch run" in second.stderr
    assert first.returncode == 0, stderr
    assert "160 inputs: 160 done" in stdout and temporary_files(out) == []
    assert "0 done, 160 skipped" in run_batch(*command).stdout  # and free again when it ends


def _gif(width: int, height: int) -> bytes:
    """A 29-byte GIF that declares width x height pixels."""
    return b"GIF89a" + struct.pack("<HH", width, height) + b"\x00\x00\x00" + b",\x00\x00\x00\x00" + \
        struct.pack("<HH", width, height) + b"\x00\x02\x02\x44\x01\x00;"


@pytest.mark.parametrize("tool", ["gc-batch", "gcontour"])
def test_the_tools_refuse_images_beyond_their_pixel_limit_unless_raised(tmp_path, tool):
    src = tmp_path / "in"
    src.mkdir()
    (src / "bomb.gif").write_bytes(_gif(32767, 32767))
    (src / "wide.png").write_bytes(png_header(20000, 15000))

    def run(name, *options):
        if tool == "gcontour":
            command = [sys.executable, "-m", "gcontour", src / name, "-o", tmp_path / "m.png", *options]
        else:
            command = [sys.executable, "-m", "gcontour.batch", src / name, "-o", tmp_path / "out", *options]
        return subprocess.run(list(map(str, command)), capture_output=True, text=True, timeout=60)

    limit = "at most 268435456 pixels are taken (--max-pixels raises the limit, up to 1431655765)"
    for name, size in (("bomb.gif", "32767 x 32767"), ("wide.png", "20000 x 15000")):
        done = run(name)
        assert done.returncode == 1 and f"image of {size} pixels is too large: {limit}" in done.stderr, done.stderr
    done = run("wide.png", "--max-pixels", 400_000_000)  # allowed now: the decoder finds no pixels
    assert done.returncode == 1 and "too large" not in done.stderr, done.stderr
    done = run("wide.png", "--max-pixels", gcontour.MAXIMUM_PIXELS + 1)
    assert done.returncode == 2 and "--max-pixels must be from 1 to 1431655765" in done.stderr, done.stderr


def test_a_shard_named_anyhow_is_taken_by_its_content(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    (src / "x.shard").write_bytes(WHOLE)
    for expected in ("1 shards: 1 done", "1 shards: 0 done, 1 skipped"):
        done = run_batch("--shards", src / "x.shard", "-o", out)
        assert done.returncode == 0 and expected in done.stdout, done.stderr
    assert member_names(out / "x.shard") == [f"s{k:02d}.mask.png" for k in range(4)]


def test_the_reader_reads_what_tarfile_writes_and_rejects_each_damaged_header():
    for data in (WHOLE, tar_bytes(samples(2), compress="gzip")):
        reader = TarReader(io.BytesIO(data))
        names = []
        for member in reader:
            names.append(member.name)
            assert len(b"".join(iter(reader.read, b""))) == member.size
        assert names == [name for name, _ in samples(4 if data is WHOLE else 2)]
    for offset in header_offsets(WHOLE):
        for at in (0, 124, 148, 156, 511):  # name, size, checksum, type, end of the header
            damaged = bytearray(WHOLE)
            damaged[offset + at] ^= 0x01
            with pytest.raises(Damaged):
                for _ in TarReader(io.BytesIO(bytes(damaged))):
                    pass


def test_the_reader_names_members_as_tarfile_does_from_the_prefix_field():
    # A header whose prefix field is set without the ustar magic (as some writers and the fuzzer
    # make): tarfile, and so WebDataset's readers, join prefix and name all the same.
    header = bytearray(512)
    header[100:108] = b"0000644\0"
    header[124:136] = b"00000000001\0"
    header[136:148] = b"00000000000\0"
    header[156:157] = b"0"
    header[345:352] = b"sub/dir"
    header[0:5] = b"a.jpg"
    header[148:156] = b"%06o\0 " % (256 + sum(header[:148]) + sum(header[156:]))
    data = bytes(header) + b"x" + bytes(511) + bytes(1024)
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        expected = [m.name for m in tar.getmembers()]
    assert [member.name for member in TarReader(io.BytesIO(data))] == expected == ["sub/dir/a.jpg"]


def _pax_member(name: str, data: bytes, pax=None) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.size, info.mtime = len(data), 1_700_000_000
    info.pax_headers = dict(pax or {})
    return info


@pytest.mark.parametrize("options", [[], ["--keep-members"]], ids=["masks", "keep-members"])
def test_members_a_tar_header_cannot_keep_are_left_out_with_their_reason(tmp_path, options):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log.jsonl"
    src.mkdir()
    odd = [  # (the member's PAX records, its name as read, the reason's words)
        ({"path": "a\x00b.png"}, "a\x00b.png", "holds a NUL character"),
        ({"path": "n\x00.json"}, "n\x00.json", "holds a NUL character"),
        ({"mtime": "inf"}, "t1.png", "modification time (inf) is out of range"),
        ({"mtime": "nan"}, "t2.png", "modification time (nan) is out of range"),
    ]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for pax, name, _ in odd:
            data = png(5) if name.endswith(".png") else b"{}"
            tar.addfile(_pax_member(name if "path" not in pax else "x.png", data, pax), io.BytesIO(data))
        for name, data in samples(1):
            tar.addfile(_pax_member(name, data), io.BytesIO(data))
    (src / "a.tar").write_bytes(buffer.getvalue())
    done = run_batch("--shards", src, "-o", out, "--log", log, *options)
    assert done.returncode == 1, done.stderr
    assert member_names(out / "a.tar") == (["s00.png", "s00.mask.png", "s00.json"] if options else ["s00.mask.png"])
    (line,) = log_records(log)
    expected = [(name, why) for _, name, why in odd if options or name.endswith(".png")]
    assert [(f["member"], f["reason"]) for f in line["failures"]] == [(n, "left-out") for n, _ in expected]
    for failure, (_, why) in zip(line["failures"], expected):
        assert why in failure["error"]
    assert "a\\x00b.png: member left out" in done.stderr and "Traceback" not in done.stderr


def test_an_output_shard_is_compressed_as_its_name_says(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    plain = tar_bytes(samples(2))
    names = {"g.tar.gz": gzip.compress(plain), "t.tgz": gzip.compress(plain), "x.tar.xz": lzma.compress(plain),
             "b.tar.bz2": bz2.compress(plain), "packed.tar": gzip.compress(plain), "p.tar": plain}
    modes = {"g.tar.gz": "r:gz", "t.tgz": "r:gz", "x.tar.xz": "r:xz", "b.tar.bz2": "r:bz2", "packed.tar": "r:",
             "p.tar": "r:"}
    for name, data in names.items():
        (src / name).write_bytes(data)
    done = run_batch("--shards", *(src / name for name in names), "-o", out)
    assert done.returncode == 0, done.stderr
    first = {}
    for name, mode in modes.items():
        with tarfile.open(out / name, mode) as tar:  # what its name says, and nothing else
            assert tar.getnames() == ["s00.mask.png", "s01.mask.png"], name
        first[name] = (out / name).read_bytes()
    again = run_batch("--shards", *(src / name for name in names), "-o", out, "--overwrite")
    assert again.returncode == 0, again.stderr
    assert {name: (out / name).read_bytes() for name in names} == first  # the same bytes every time


def test_a_member_the_decoder_has_no_memory_for_fails_alone(monkeypatch):
    from gcontour.batch import shards, work

    def exhausted(data, cv2=None):
        raise MemoryError("decoding the image")

    monkeypatch.setattr(work, "decode_image", exhausted)
    failure, encoded, overlay = shards._analyse("big.png", bytearray(b"\x89PNG"), work.Settings())
    assert (failure, encoded, overlay) == ({"member": "big.png", "reason": "error", "error": "out of memory"}, b"", None)


def linked_shard() -> bytes:
    """A shard as GNU tar writes repeated files (hard links) with a folder, symbolic links in and
    out of it, a link to a member that is no image, and a FIFO."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(name, kind=tarfile.REGTYPE, data=b"", link=""):
            info = tarfile.TarInfo(name)
            info.type, info.size, info.linkname, info.mtime = kind, len(data), link, 1_700_000_000
            tar.addfile(info, io.BytesIO(data) if data else None)
        add("d", tarfile.DIRTYPE)
        add("d/s0.png", data=png(0))
        add("d/s0.json", data=b"{}")
        add("d/s1.png", tarfile.LNKTYPE, link="d/s0.png")
        add("d/s1.json", tarfile.LNKTYPE, link="d/s0.json")
        add("d/s2.png", tarfile.SYMTYPE, link="s0.png")
        add("d/s3.png", tarfile.SYMTYPE, link="../../etc/passwd")
        add("d/s4.png", tarfile.LNKTYPE, link="d/s0.json")
        add("d/s5.png", tarfile.FIFOTYPE)
        jpeg = cv2.imencode(".jpg", scene(6, 40, 50))[1].tobytes()
        add("s6.jpg", data=jpeg[: len(jpeg) * 2 // 3])  # cut short: done, and said
    return buffer.getvalue()


@pytest.mark.parametrize("options, copied", [
    ([], []),
    (["--keep-members"], [("d", tarfile.DIRTYPE, ""), ("d/s0.png", tarfile.REGTYPE, ""), ("d/s0.json", tarfile.REGTYPE, ""),
                          ("d/s1.png", tarfile.LNKTYPE, "d/s0.png"), ("d/s1.json", tarfile.LNKTYPE, "d/s0.json"),
                          ("d/s2.png", tarfile.SYMTYPE, "s0.png"), ("d/s4.png", tarfile.LNKTYPE, "d/s0.json")]),
], ids=["masks", "keep-members"])
def test_links_are_resolved_inside_the_shard_and_what_is_left_out_is_said(tmp_path, options, copied):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.tar").write_bytes(linked_shard())
    out, log = tmp_path / "out", tmp_path / "log.jsonl"
    done = run_batch("--shards", tmp_path / "in", "-o", out, "--log", log, *options)
    assert done.returncode == 1, done.stderr
    with tarfile.open(out / "a.tar") as tar:
        members = {m.name: m for m in tar.getmembers()}
        masks = {name: tar.extractfile(name).read() for name in members if name.endswith(".mask.png")}
    assert sorted(masks) == ["d/s0.mask.png", "d/s1.mask.png", "d/s2.mask.png", "s6.mask.png"]
    assert masks["d/s1.mask.png"] == masks["d/s2.mask.png"] == masks["d/s0.mask.png"]
    assert [(m.name, m.type, m.linkname) for m in members.values() if not m.name.endswith(".mask.png")] == copied + (
        [("s6.jpg", tarfile.REGTYPE, "")] if copied else [])
    line = log_records(log)[0]
    assert [w["member"] for w in line["warnings"]] == ["s6.jpg"] and "a.tar: s6.jpg: truncated: " in done.stderr
    failures = {f["member"]: f["error"] for f in line["failures"]}
    assert failures == {
        "d/s3.png": "member left out: no mask: it is a symbolic link to ../../etc/passwd, which leads out of the shard",
        "d/s4.png": "member left out: no mask: it is a hard link to d/s0.json, which is no sample's image",
        "d/s5.png": "member left out: it is a FIFO, not a file"}
    assert all(f"a.tar: {member}: {error}" in done.stderr for member, error in failures.items())
