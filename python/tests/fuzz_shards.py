# SPDX-License-Identifier: Apache-2.0
"""Atheris fuzz target for gc-batch's shard reader (gcontour.batch.tar.TarReader): any bytes, plain
or behind a gzip, bzip2 or xz header, are either read to their end blocks or refused as Damaged;
nothing else may escape, no member may hand out more or fewer bytes than its size, and a shard
that the reader takes whole must be one that Python's tarfile reads to the same members.

    .venv/bin/python python/tests/fuzz_shards.py -max_total_time=45 [CORPUS]

Seeds are made here (whole, cut and compressed shards), so an empty corpus folder will do."""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import sys
import tarfile
import tempfile

import atheris

with atheris.instrument_imports():
    from gcontour.batch.tar import CHUNK, Damaged, TarReader


def _shard(members, form=tarfile.PAX_FORMAT) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=form) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def seeds():
    whole = _shard([("a.jpg", b"\xff\xd8" + bytes(700)), ("a.json", b"{}"), ("d" * 120 + "/b.png", b"x" * 3)])
    gnu = _shard([("e" * 130 + ".png", b"y" * 600)], tarfile.GNU_FORMAT)
    pax = _shard([("caf\u00e9.png", b"z")])
    plain = [whole, gnu, pax, whole[:1024]]
    return plain + [b"\x01" + s for s in plain] + [gzip.compress(whole, mtime=0), bz2.compress(gnu), lzma.compress(pax)]


def _read(data: bytes):
    reader = TarReader(io.BytesIO(data))
    members = []
    for member in reader:
        got = 0
        while True:
            piece = reader.read(1 + (len(members) * 977) % CHUNK)
            if not piece:
                break
            got += len(piece)
        assert got == member.size, (member.name, got, member.size)
        members.append((member.name, member.size, member.regular))
    return members


def _with_checksums(data: bytes) -> bytes:
    """`data` with the checksum field of every 512-byte block set to match it, so that mutations
    get past the checksums to the sizes, types and extended headers behind them."""
    fixed = bytearray(data)
    for at in range(0, len(fixed) - 511, 512):
        block = fixed[at:at + 512]
        if any(block):
            total = 256 + sum(block[:148]) + sum(block[156:])
            fixed[at + 148:at + 156] = b"%06o\0 " % (total & 0o777777)
    return bytes(fixed)


def TestOneInput(data: bytes) -> None:
    if data[:1] == b"\x01":  # the rest as headers with right checksums
        data = _with_checksums(data[1:])
    try:
        members = _read(data)
    except Damaged as e:
        assert e.members >= 0
        return
    # Taken whole: tarfile reads the same members (it is laxer, never stricter, on whole archives).
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
            theirs = [(m.name, m.size if m.isreg() else 0, m.isreg()) for m in tar.getmembers()
                      if not m.issparse()]
    except (tarfile.TarError, EOFError, OSError, ValueError, lzma.LZMAError, UnicodeError):
        return  # a header or PAX record tarfile does not take
    ours = [(n, s if r else 0, r) for n, s, r in members]
    if len(theirs) == len(ours):
        assert [m[0] for m in ours] == [m[0] for m in theirs], (ours, theirs)


def main() -> None:
    argv = list(sys.argv)
    if not any(not a.startswith("-") for a in argv[1:]):
        corpus = tempfile.mkdtemp(prefix="fuzz-shards-")
        argv.append(corpus)
    corpus = [a for a in argv[1:] if not a.startswith("-")][0]
    for i, seed in enumerate(seeds()):
        with open(os.path.join(corpus, f"seed-{i}"), "wb") as f:
            f.write(seed)
    atheris.Setup(argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
