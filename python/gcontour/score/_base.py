# SPDX-License-Identifier: Apache-2.0
"""The scorer's constants, its error type and its imports on first use (SciPy, the compiled module)."""

from __future__ import annotations


#: The matching distance as a fraction of the image diagonal.
TOLERANCE = 0.0075
#: The largest matching distance taken, as a fraction of the image diagonal (37 pixels at 481 x 321).
MAX_TOLERANCE = 0.05
#: The most thresholds a soft map is cut at.
MAX_THRESHOLDS = 1000
#: The kinds of prediction file read: the image formats the package's tools write, and NumPy arrays.
PREDICTION_EXTENSIONS = (".png", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".pnm", ".ppm", ".npy")
#: The names the package's tools give a map beside the image's own: <id>.<kind>.<ext>.
_MAP_KINDS = ("mask", "contours", "probability", "boundaries")


class ScoreError(ValueError):
    """Bad input to the scorer: a missing or unreadable file, mismatched sizes, an empty folder, a
    map of the wrong type. The message says which file and why."""


def _scipy():
    """SciPy's pieces the scorer uses, imported on first use so that ``import gcontour`` never
    needs SciPy."""
    try:
        from scipy.sparse import csr_matrix
        from scipy.sparse.csgraph import maximum_flow
    except ImportError as error:  # pragma: no cover - the test environment has SciPy
        raise ScoreError("the scorer needs SciPy: pip install 'gcontour[score]'") from error
    return csr_matrix, maximum_flow


def _compiled():
    """The package's compiled module (thinning, matching, suppression)."""
    from .. import _gcontour
    return _gcontour


def _tolerance_words(tolerance: float) -> str:
    return (f"the tolerance is a fraction of the image diagonal, not pixels: at most {MAX_TOLERANCE} "
            f"(the default {TOLERANCE} reaches 4.3 pixels on a 481 x 321 photo), not {tolerance!r}")


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__
