# SPDX-License-Identifier: Apache-2.0
"""Ground truth: the data set's .mat files (MATLAB v5/v7, and v7.3 through h5py), PNGs and folders
of PNGs, one map per annotator."""

from __future__ import annotations

import os
import struct
import zlib
from typing import List, Optional

import numpy as np

from ._base import ScoreError, _one_line
from ._files import _read_image

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _cell_boundaries(cell) -> Optional[np.ndarray]:
    """The Boundaries map of one annotator's struct (a cell's 1 x 1 struct or a struct array's
    element), as bool, or None when it has none that is a 2-D numeric map."""
    names = getattr(getattr(cell, "dtype", None), "names", None)
    if not names or "Boundaries" not in names:
        return None
    value = cell["Boundaries"]
    if isinstance(cell, np.ndarray):  # a 1 x 1 struct: its field is a 1 x 1 array of the map
        if cell.size != 1:
            return None
        value = value.reshape(-1)[0]
    value = np.asarray(value)
    if value.ndim != 2 or value.dtype.kind not in "biuf" or 0 in value.shape:
        return None
    return value != 0


def _load_mat(path: str) -> List[np.ndarray]:
    """The annotators' Boundaries of a MATLAB file (v5/v7 by SciPy; v7.3, HDF5, by h5py)."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(520)
    except OSError as error:
        raise ScoreError(f"{path}: cannot be read ({error.strerror})") from None
    if not head:
        raise ScoreError(f"{path}: an empty file, not a .mat file")
    if head[512:520] == _HDF5_SIGNATURE or head.startswith(_HDF5_SIGNATURE):
        return _load_mat73(path)
    try:
        from scipy.io import loadmat
    except ImportError:
        raise ScoreError("reading .mat files needs SciPy: pip install 'gcontour[score]'") from None
    try:
        contents = loadmat(path)
    except MemoryError:
        raise  # the command's own message, not a wrong reason
    except Exception as error:  # SciPy raises several kinds for a file it cannot parse
        raise ScoreError(f"{path}: not a readable .mat file ({_one_line(error)})") from None
    if "groundTruth" not in contents:
        names = sorted(k for k in contents if not k.startswith("__"))
        raise ScoreError(f"{path}: no variable groundTruth (the file holds {', '.join(names) or 'nothing'})")
    cells = np.asarray(contents["groundTruth"])
    if cells.dtype == object:
        elements = [np.asarray(cell) for cell in cells.reshape(-1)]
    elif cells.dtype.names:
        elements = list(cells.reshape(-1))
    else:
        elements = []
    maps = [_cell_boundaries(cell) for cell in elements]
    if not maps or any(m is None for m in maps):
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map")
    return maps


def _load_mat73(path: str) -> List[np.ndarray]:
    try:
        import h5py
    except ImportError:
        raise ScoreError(f"{path}: a MATLAB v7.3 (HDF5) .mat file, which the scorer reads only with h5py "
                         "(pip install h5py); or save the file with -v7") from None
    try:
        with h5py.File(path, "r") as handle:
            if "groundTruth" not in handle:
                raise ScoreError(f"{path}: no variable groundTruth (the file holds {', '.join(sorted(handle)) or 'nothing'})")
            node = handle["groundTruth"]
            if isinstance(node, h5py.Group):  # a struct array: one dataset of references per field
                references = np.asarray(node["Boundaries"]).reshape(-1)
                datasets = [handle[r] for r in references]
            else:  # a cell array: references to one struct each
                datasets = [handle[r]["Boundaries"] for r in np.asarray(node).reshape(-1)]
            # MATLAB stores arrays column by column: the dataset is the map transposed.
            maps = [np.asarray(d).T != 0 for d in datasets]
    except (ScoreError, MemoryError):
        raise
    except Exception as error:  # h5py raises several kinds for a file of another structure
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map "
                         f"({_one_line(error)})") from None
    if not maps or any(m.ndim != 2 or 0 in m.shape for m in maps):
        raise ScoreError(f"{path}: groundTruth is not a cell array of structs with a 2-D Boundaries map")
    return maps


def load_ground_truth(path: str) -> List[np.ndarray]:
    """The annotators' boundary maps (bool, H x W) of one image: from the data set's ``.mat``
    file (the cell array ``groundTruth``, each cell's ``Boundaries``; MATLAB v7.3 files need
    h5py), from a PNG (nonzero = boundary, one annotator) or from a folder of PNGs (one annotator
    each, in name order). Anything unreadable is a :class:`ScoreError` naming the file."""
    if os.path.isdir(path):
        names = sorted(n for n in os.listdir(path) if n.lower().endswith(".png"))
        if not names:
            raise ScoreError(f"{path}: a ground-truth folder without PNG files")
        return [_read_image(os.path.join(path, n)) != 0 for n in names]
    if path.lower().endswith(".png"):
        return [_read_image(path) != 0]
    if path.lower().endswith(".mat"):
        return _load_mat(path)
    raise ScoreError(f"{path}: ground truth must be a .mat file, a .png or a folder of PNGs")


# ---------------------------------------------------------------------------------------------
# Declared sizes: what a ground truth says its maps measure, read before any map is.

_MI_INT32, _MI_UINT32, _MI_MATRIX, _MI_COMPRESSED = 5, 6, 14, 15
_CELL_CLASS, _STRUCT_CLASS = 1, 2
#: The most bytes the header walk reads for one name or list of sizes (real ones are tens).
_MAX_HEADER_FIELD = 1 << 16


class _Malformed(Exception):
    """A .mat file whose structure the header walk does not follow; the full reader reports it."""


class _Raw:
    """The bytes of an open file, counted."""

    def __init__(self, handle, size: int):
        self.handle, self.pos, self.end = handle, 0, size

    def read(self, n: int) -> bytes:
        data = self.handle.read(n)
        if len(data) != n:
            raise _Malformed()
        self.pos += n
        return data

    def skip(self, n: int) -> None:
        if self.pos + n > self.end:
            raise _Malformed()
        self.handle.seek(n, os.SEEK_CUR)
        self.pos += n


class _Inflated:
    """The inflated bytes of a compressed element, ``size`` bytes of the file from where it is
    open, produced a piece at a time: skipping data inflates it into a small buffer and drops
    it, so a map that declares gigabytes never takes them."""

    _PIECE = 1 << 20

    def __init__(self, handle, size: int):
        self.handle, self.left, self.pos = handle, size, 0
        self.inflater = zlib.decompressobj()

    def _some(self, want: int) -> bytes:
        while True:
            tail = self.inflater.unconsumed_tail
            if not tail:
                if self.left <= 0 or self.inflater.eof:
                    raise _Malformed()
                tail = self.handle.read(min(65536, self.left))
                if not tail:
                    raise _Malformed()
                self.left -= len(tail)
            try:
                data = self.inflater.decompress(tail, want)
            except zlib.error:
                raise _Malformed() from None
            if data:
                self.pos += len(data)
                return data

    def read(self, n: int) -> bytes:
        parts, got = [], 0
        while got < n:
            part = self._some(n - got)
            parts.append(part)
            got += len(part)
        return b"".join(parts)

    def skip(self, n: int) -> None:
        while n > 0:
            n -= len(self._some(min(n, self._PIECE)))


def _tag(stream, order: str):
    """(type, bytes, data of a small element or None) of the next data element."""
    raw = stream.read(8)
    kind, size = struct.unpack(order + "II", raw)
    if kind >> 16:  # a small element: its size in the upper half, its data in the tag's second word
        return kind & 0xFFFF, kind >> 16, raw[4:4 + (kind >> 16)]
    return kind, size, None


def _field(stream, order: str) -> bytes:
    """The data of the next element, not a matrix, its padding to 8 bytes skipped."""
    kind, size, small = _tag(stream, order)
    if small is not None:
        return small
    if size > _MAX_HEADER_FIELD:
        raise _Malformed()
    data = stream.read(size)
    stream.skip(-size % 8)
    return data


def _matrix(stream, order: str, size: int, field: str, only: Optional[bytes] = None):
    """Yields (field name, sizes) for every numeric array inside a matrix element of ``size``
    bytes whose tag has been read, in file order, skipping their data; with ``only``, nothing
    unless the matrix is named so."""
    end = stream.pos + size
    flags = _field(stream, order)
    dims_raw = _field(stream, order)
    if len(flags) < 4 or len(dims_raw) % 4:
        raise _Malformed()
    kind = struct.unpack(order + "I", flags[:4])[0] & 0xFF
    dims = struct.unpack(order + f"{len(dims_raw) // 4}i", dims_raw)
    name = _field(stream, order).split(b"\0")[0]  # empty inside cells and structs
    if only is not None and name != only:
        return
    count = 1
    for d in dims:
        count *= max(d, 0)
    if kind == _CELL_CLASS:
        for _ in range(count):
            yield from _element(stream, order, field)
    elif kind == _STRUCT_CLASS:
        length_raw = _field(stream, order)
        names_raw = _field(stream, order)
        length = struct.unpack(order + "i", length_raw[:4])[0] if len(length_raw) >= 4 else 0
        if length <= 0 or len(names_raw) % length:
            raise _Malformed()
        names = [names_raw[i:i + length].split(b"\0")[0].decode("latin-1")
                 for i in range(0, len(names_raw), length)]
        for _ in range(count):
            for name in names:
                yield from _element(stream, order, name)
    else:
        yield field, tuple(dims)
    if stream.pos > end:
        raise _Malformed()
    stream.skip(end - stream.pos)


def _element(stream, order: str, field: str):
    kind, size, small = _tag(stream, order)
    if kind != _MI_MATRIX or small is not None:
        raise _Malformed()
    if size:
        yield from _matrix(stream, order, size, field)


def _mat5_sizes(path: str):
    """Yields (field name, sizes) for the numeric arrays inside the variable groundTruth of a
    MATLAB v5/v7 file, in file order, from the headers of its elements; raises _Malformed where
    the walk cannot follow the file. Variables of other names are passed over unread."""
    with open(path, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        header = handle.read(128)
        if len(header) < 128 or header[126:128] not in (b"IM", b"MI"):
            raise _Malformed()
        order = "<" if header[126:128] == b"IM" else ">"
        raw = _Raw(handle, size - 128)
        while raw.pos + 8 <= raw.end:
            kind, length, small = _tag(raw, order)
            if small is not None or raw.pos + length > raw.end:
                raise _Malformed()
            following = raw.pos + length + (0 if kind == _MI_COMPRESSED else -length % 8)
            if kind == _MI_COMPRESSED:
                stream = _Inflated(handle, length)
                inner, inner_size, _ = _tag(stream, order)
                if inner != _MI_MATRIX:
                    raise _Malformed()
                yield from _matrix(stream, order, inner_size, "groundTruth", b"groundTruth")
            elif kind == _MI_MATRIX:
                yield from _matrix(raw, order, length, "groundTruth", b"groundTruth")
            handle.seek(128 + following)
            raw.pos = following


def truth_sizes(path: str):
    """Yields the (rows, columns) each annotator's map declares, from headers alone (the maps
    not read), as far as they can be learnt: a PNG's IHDR, a folder's PNGs, the Boundaries of a
    .mat file (v5/v7 from its element headers; v7.3 from its datasets' shapes, with h5py). Stops
    early, without a word, where the headers are not understood: the reader then reports them."""
    from ._files import _png_shape

    if os.path.isdir(path):
        files = [os.path.join(path, n) for n in sorted(os.listdir(path)) if n.lower().endswith(".png")]
    elif path.lower().endswith(".png"):
        files = [path]
    elif path.lower().endswith(".mat"):
        files = []
        try:
            with open(path, "rb") as handle:
                head = handle.read(520)
        except OSError:
            return
        if head[512:520] == _HDF5_SIGNATURE or head.startswith(_HDF5_SIGNATURE):
            yield from _mat73_sizes(path)
            return
        try:
            for field, dims in _mat5_sizes(path):
                if field == "Boundaries" and len(dims) == 2:
                    yield dims
        except (_Malformed, OSError, ValueError, struct.error):
            return
        return
    else:
        return
    for name in files:
        try:
            with open(name, "rb") as handle:
                shape = _png_shape(handle.read(24))
        except OSError:
            return
        if shape is None:
            return
        yield shape


def _mat73_sizes(path: str):
    """The Boundaries datasets' shapes of a v7.3 file (h5py reads them without the data)."""
    try:
        import h5py
    except ImportError:
        return
    try:
        with h5py.File(path, "r") as handle:
            node = handle.get("groundTruth")
            if node is None:
                return
            if isinstance(node, h5py.Group):
                if not isinstance(node.get("Boundaries"), h5py.Dataset) or node["Boundaries"].size > 1 << 16:
                    return
                datasets = [handle[r] for r in np.asarray(node["Boundaries"]).reshape(-1)]
            else:
                if node.size > 1 << 16:
                    return
                datasets = [handle[r]["Boundaries"] for r in np.asarray(node).reshape(-1)]
            shapes = [tuple(reversed(d.shape)) for d in datasets]  # MATLAB's order: column by column
    except Exception:  # h5py raises several kinds for a file of another structure
        return
    yield from shapes
