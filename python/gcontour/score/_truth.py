# SPDX-License-Identifier: Apache-2.0
"""Ground truth: the data set's .mat files (MATLAB v5/v7, and v7.3 through h5py), PNGs and folders
of PNGs, one map per annotator."""

from __future__ import annotations

import os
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
    except ScoreError:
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
